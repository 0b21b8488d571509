// Binding of the energy-distance kernel.
#include <string>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/energy.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

double energy_distance(nb::handle x_obj, nb::handle y_obj, int n_threads) {
    const char* func = "energy_distance";
    MatrixArg x = matrix_arg(x_obj, func, "x", ElemType::Float64);
    MatrixArg y = matrix_arg(y_obj, func, "y", ElemType::Float64);
    if (x.cols != y.cols)
        throw nb::value_error(("energy_distance(): 'x' and 'y' must have the same number of columns, got " +
                               std::to_string(x.cols) + " and " + std::to_string(y.cols))
                                  .c_str());
    if (x.cols == 0) throw nb::value_error("energy_distance(): 'x' and 'y' have no columns; need at least one");
    if (x.rows == 0) throw nb::value_error("energy_distance(): argument 'x' has no rows; need a non-empty sample");
    if (y.rows == 0) throw nb::value_error("energy_distance(): argument 'y' has no rows; need a non-empty sample");
    nb::gil_scoped_release release;
    return trelvo::energy_distance(static_cast<const double*>(x.data), x.rows,
                                   static_cast<const double*>(y.data), y.rows, x.cols, n_threads);
}

}  // namespace

void bind_energy(nb::module_& m) {
    m.def("energy_distance", &energy_distance, nb::arg("x").none(), nb::arg("y").none(), nb::arg("n_threads") = 0,
          nb::sig("def energy_distance(x: numpy.ndarray, y: numpy.ndarray, n_threads: int = 0) -> float"),
          "Energy distance 2*mean(Dxy) - mean(Dxx) - mean(Dyy) of two samples\n"
          "(n x p and m x p float64) with Euclidean distances; no square root.");
}
