// Bindings of the k-medoids steps.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/kmedoids.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

// A square, finite float64 distance matrix.
MatrixArg distance_arg(nb::handle obj, const char* func) {
    MatrixArg d = matrix_arg(obj, func, "d", ElemType::Float64);
    if (d.rows != d.cols)
        throw nb::value_error((std::string(func) + "(): argument 'd' must be a square distance matrix, got shape (" +
                               std::to_string(d.rows) + ", " + std::to_string(d.cols) + ")")
                                  .c_str());
    const double* p = static_cast<const double*>(d.data);
    bool finite = true;
    {
        nb::gil_scoped_release release;
        for (std::size_t i = 0, n = d.rows * d.cols; i < n; ++i)
            if (!std::isfinite(p[i])) {
                finite = false;
                break;
            }
    }
    if (!finite)
        throw nb::value_error((std::string(func) + "(): argument 'd' must hold finite distances (NaN or inf found)").c_str());
    return d;
}

// The medoid indices: a 1-D int64 array of k >= min_k entries below m, copied.
std::vector<std::int64_t> medoids_arg(nb::handle obj, const char* func, std::size_t m, std::size_t min_k,
                                      bool distinct) {
    const std::string where = std::string(func) + "(): argument 'medoids'";
    nb::ndarray<nb::ro> arr;
    if (!nb::try_cast(obj, arr, /*convert=*/false) || arr.device_type() != nb::device::cpu::value)
        throw nb::type_error((where + " must be a 1-D numpy array of dtype int64, got " + Py_TYPE(obj.ptr())->tp_name).c_str());
    if (arr.dtype() != nb::dtype<std::int64_t>())
        throw nb::type_error((where + " must have dtype int64 (convert with medoids.astype(np.int64))").c_str());
    if (arr.ndim() != 1)
        throw nb::value_error((where + " must be 1-D, got " + std::to_string(arr.ndim()) + " dimensions").c_str());
    const std::size_t k = arr.shape(0);
    if (k > 1 && arr.stride(0) != 1) throw nb::value_error((where + " must be C-contiguous").c_str());
    if (k > 0 && reinterpret_cast<std::uintptr_t>(arr.data()) % alignof(std::int64_t) != 0)
        throw nb::value_error((where + " must be aligned to its element size").c_str());
    if (k < min_k)
        throw nb::value_error((where + " must hold at least " + std::to_string(min_k) + " medoids, got " +
                               std::to_string(k)).c_str());
    if (k > m)
        throw nb::value_error((where + " holds " + std::to_string(k) + " medoids, more than the " +
                               std::to_string(m) + " points").c_str());
    std::vector<std::int64_t> out(k);
    if (k) std::memcpy(out.data(), arr.data(), k * sizeof(std::int64_t));
    std::vector<char> seen(m, 0);
    for (std::int64_t v : out) {
        if (v < 0 || static_cast<std::size_t>(v) >= m)
            throw nb::value_error((where + " holds index " + std::to_string(v) + ", outside [0, " + std::to_string(m) +
                                   ")").c_str());
        if (distinct && seen[static_cast<std::size_t>(v)])
            throw nb::value_error((where + " holds index " + std::to_string(v) + " twice; medoids must be distinct").c_str());
        seen[static_cast<std::size_t>(v)] = 1;
    }
    return out;
}

nb::object kmedoids_swap(nb::handle d_obj, nb::handle medoids_obj, int n_threads) {
    const char* func = "kmedoids_swap";
    MatrixArg d = distance_arg(d_obj, func);
    std::vector<std::int64_t> medoids = medoids_arg(medoids_obj, func, d.rows, 2, true);
    std::int64_t medoid = -1, h = -1;
    bool found;
    {
        nb::gil_scoped_release release;
        found = trelvo::kmedoids_best_swap(static_cast<const double*>(d.data), d.rows, medoids.data(), medoids.size(),
                                           &medoid, &h, n_threads);
    }
    if (!found) return nb::none();
    return nb::make_tuple(medoid, h);
}

nb::object kmedoids_alternate(nb::handle d_obj, nb::handle medoids_obj, int n_threads) {
    const char* func = "kmedoids_alternate";
    MatrixArg d = distance_arg(d_obj, func);
    std::vector<std::int64_t> medoids = medoids_arg(medoids_obj, func, d.rows, 1, false);
    {
        nb::gil_scoped_release release;
        trelvo::kmedoids_alternate_step(static_cast<const double*>(d.data), d.rows, medoids.data(), medoids.size(),
                                        n_threads);
    }
    std::int64_t* out = allocate<std::int64_t>(medoids.size());
    if (!medoids.empty()) std::memcpy(out, medoids.data(), medoids.size() * sizeof(std::int64_t));
    return owning_array(out, {medoids.size()});
}

}  // namespace

void bind_kmedoids(nb::module_& m) {
    m.def("kmedoids_swap", &kmedoids_swap, nb::arg("d").none(), nb::arg("medoids").none(), nb::arg("n_threads") = 0,
          nb::sig("def kmedoids_swap(d: numpy.ndarray, medoids: numpy.ndarray, n_threads: int = 0) "
                  "-> tuple[int, int] | None"),
          "The best 'pam' swap (medoid index, non-medoid index) on the m x m distance\n"
          "matrix d, or None when no swap lowers the total cost.");
    m.def("kmedoids_alternate", &kmedoids_alternate, nb::arg("d").none(), nb::arg("medoids").none(),
          nb::arg("n_threads") = 0,
          nb::sig("def kmedoids_alternate(d: numpy.ndarray, medoids: numpy.ndarray, n_threads: int = 0) "
                  "-> numpy.ndarray"),
          "The medoids (int64) after one 'alternate' update on the m x m distance matrix d.");
}
