// Bindings of the cut-off sweep kernel.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/cutoffs.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

std::string where(const char* func) { return std::string(func) + "(): "; }

nb::object cutoff_counts(nb::handle proba_obj, nb::handle y_obj, nb::handle weights_obj, nb::handle cutoffs_obj,
                         int n_threads) {
    const char* func = "cutoff_counts";
    VectorArg proba = vector_arg(proba_obj, func, "proba", ElemType::Float64);
    VectorArg y = vector_arg(y_obj, func, "y", ElemType::Float64);
    const ElemType weight_type =
        elem_type_of(weights_obj, ElemType::Float64) == ElemType::UInt8 ? ElemType::UInt8 : ElemType::Float64;
    MatrixArg weights = matrix_arg(weights_obj, func, "weights", weight_type);
    VectorArg cutoffs = vector_arg(cutoffs_obj, func, "cutoffs", ElemType::Float64);
    const std::size_t n = proba.size;
    if (y.size != n)
        throw nb::value_error((where(func) + "argument 'y' has length " + std::to_string(y.size) +
                               ", but 'proba' has length " + std::to_string(n))
                                  .c_str());
    if (weights.cols != n)
        throw nb::value_error((where(func) + "argument 'weights' has " + std::to_string(weights.cols) +
                               " columns, but 'proba' has length " + std::to_string(n) +
                               " (weights is one row of n weights per weighting)")
                                  .c_str());
    const std::size_t k = weights.rows, m = cutoffs.size;
    const std::size_t total = checked_product(checked_product(m, k, func), 4, func);
    double* out = allocate<double>(total);
    nb::object result = owning_array(out, {m, k, std::size_t(4)});
    std::string error;
    {
        nb::gil_scoped_release release;
        try {
            if (weight_type == ElemType::UInt8)
                trelvo::cutoff_counts(static_cast<const double*>(proba.data), static_cast<const double*>(y.data),
                                      static_cast<const std::uint8_t*>(weights.data), n, k,
                                      static_cast<const double*>(cutoffs.data), m, out, n_threads);
            else
                trelvo::cutoff_counts(static_cast<const double*>(proba.data), static_cast<const double*>(y.data),
                                      static_cast<const double*>(weights.data), n, k,
                                      static_cast<const double*>(cutoffs.data), m, out, n_threads);
        } catch (const std::domain_error& e) {
            error = e.what();
        }
    }
    if (!error.empty()) throw nb::value_error((where(func) + error).c_str());
    return result;
}

}  // namespace

void bind_cutoffs(nb::module_& m) {
    m.def("cutoff_counts", &cutoff_counts, nb::arg("proba").none(), nb::arg("y").none(), nb::arg("weights").none(),
          nb::arg("cutoffs").none(), nb::arg("n_threads") = 0,
          nb::sig("def cutoff_counts(proba: numpy.ndarray, y: numpy.ndarray, weights: numpy.ndarray, "
                  "cutoffs: numpy.ndarray, n_threads: int = 0) -> numpy.ndarray"),
          "Weighted decision counts (sum w, sum w*d, sum w*y, sum w*d*y) of every weight row at\n"
          "every cut-off, d = proba > cutoff; float64 array (cut-offs, rows, 4). The weights are\n"
          "float64, or uint8 memberships (whole numbers, exact sums).");
}
