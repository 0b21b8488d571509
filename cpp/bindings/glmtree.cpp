// Bindings of the split statistics of depth-one trees with linear leaves.
#include <cstdint>
#include <string>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/glmtree.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

// Largest number of bins accepted (far above any useful histogram).
constexpr std::int64_t kMaxBins = std::int64_t(1) << 24;

[[noreturn]] void fail(const char* func, const std::string& message) {
    throw nb::value_error((std::string(func) + "(): " + message).c_str());
}

// Every code in [0, n_bins); the message names the first one outside.
template <typename Code>
void check_codes(const Code* codes, std::size_t n, std::size_t p, std::int64_t n_bins, const char* func) {
    const std::size_t size = n * p;
    for (std::size_t k = 0; k < size; ++k) {
        const std::int64_t c = static_cast<std::int64_t>(codes[k]);
        if (c < 0 || c >= n_bins)
            fail(func, "argument 'codes' entry [" + std::to_string(k / p) + ", " + std::to_string(k % p) +
                           "] is " + std::to_string(c) + ", outside [0, n_bins) = [0, " + std::to_string(n_bins) +
                           ")");
    }
}

void check_length(const VectorArg& a, std::size_t n, const char* func, const char* name) {
    if (a.size != n)
        fail(func, std::string("argument '") + name + "' has length " + std::to_string(a.size) +
                       ", but 'X' has " + std::to_string(n) + " rows");
}

nb::tuple glmtree_bin_stats(nb::handle x_obj, nb::handle codes_obj, nb::handle r_obj, nb::handle h_obj,
                            std::int64_t n_bins, int n_threads) {
    const char* func = "glmtree_bin_stats";
    MatrixArg x = matrix_arg(x_obj, func, "X", ElemType::Float64);
    const ElemType elem = elem_type_of(codes_obj, ElemType::Int64) == ElemType::Int32 ? ElemType::Int32
                                                                                        : ElemType::Int64;
    MatrixArg codes = matrix_arg(codes_obj, func, "codes", elem);
    VectorArg r = vector_arg(r_obj, func, "r", ElemType::Float64);
    VectorArg h = vector_arg(h_obj, func, "h", ElemType::Float64);
    const std::size_t n = x.rows, p = x.cols;
    if (codes.rows != n || codes.cols != p)
        fail(func, "argument 'codes' has shape (" + std::to_string(codes.rows) + ", " + std::to_string(codes.cols) +
                       "), but 'X' has shape (" + std::to_string(n) + ", " + std::to_string(p) +
                       ") (one code per value)");
    check_length(r, n, func, "r");
    check_length(h, n, func, "h");
    if (n_bins < 1 || n_bins > kMaxBins)
        fail(func, "argument 'n_bins' must be in [1, 2**24], got " + std::to_string(n_bins));
    if (elem == ElemType::Int32)
        check_codes(static_cast<const std::int32_t*>(codes.data), n, p, n_bins, func);
    else
        check_codes(static_cast<const std::int64_t*>(codes.data), n, p, n_bins, func);

    const std::size_t bins = static_cast<std::size_t>(n_bins), d = p + 1;
    const std::size_t cells = checked_product(p, bins, func);
    const std::size_t tri = checked_product(d, d + 1, func) / 2;  // trelvo::triangle_size(d), checked
    std::int64_t* count = allocate<std::int64_t>(cells);
    nb::object count_arr = owning_array(count, {p, bins});
    double* zz = allocate<double>(checked_product(cells, tri, func));
    nb::object zz_arr = owning_array(zz, {p, bins, tri});
    double* zr = allocate<double>(checked_product(cells, d, func));
    nb::object zr_arr = owning_array(zr, {p, bins, d});
    double* rr = allocate<double>(cells);
    nb::object rr_arr = owning_array(rr, {p, bins});
    {
        nb::gil_scoped_release release;
        if (elem == ElemType::Int32)
            trelvo::glmtree_bin_stats(static_cast<const double*>(x.data), n, p,
                                      static_cast<const std::int32_t*>(codes.data), static_cast<const double*>(r.data),
                                      static_cast<const double*>(h.data), bins, count, zz, zr, rr, n_threads);
        else
            trelvo::glmtree_bin_stats(static_cast<const double*>(x.data), n, p,
                                      static_cast<const std::int64_t*>(codes.data), static_cast<const double*>(r.data),
                                      static_cast<const double*>(h.data), bins, count, zz, zr, rr, n_threads);
    }
    return nb::make_tuple(count_arr, zz_arr, zr_arr, rr_arr);
}

}  // namespace

void bind_glmtree(nb::module_& m) {
    m.def("glmtree_bin_stats", &glmtree_bin_stats, nb::arg("X").none(), nb::arg("codes").none(),
          nb::arg("r").none(), nb::arg("h").none(), nb::arg("n_bins"), nb::arg("n_threads") = 0,
          nb::sig("def glmtree_bin_stats(X: numpy.ndarray, codes: numpy.ndarray, r: numpy.ndarray, "
                  "h: numpy.ndarray, n_bins: int, n_threads: int = 0) -> tuple[numpy.ndarray, numpy.ndarray, "
                  "numpy.ndarray, numpy.ndarray]"),
          "Per (feature, bin) sums of a weighted linear fit on z = (x, 1): (count int64[p, n_bins],\n"
          "zz float64[p, n_bins, d(d+1)/2], zr float64[p, n_bins, d], rr float64[p, n_bins]), d = p + 1.");
}
