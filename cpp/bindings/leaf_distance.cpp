// Bindings of the leaf-index Hamming kernels.
#include <string>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/leaf_distance.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

void check_same_trees(const MatrixArg& a, const MatrixArg& b, const char* func, const char* b_name) {
    if (a.cols == 0)
        throw nb::value_error((std::string(func) + "(): argument 'a' has no columns; leaf-index rows need at least one tree").c_str());
    if (b.cols != a.cols)
        throw nb::value_error((std::string(func) + "(): 'a' and '" + b_name + "' must have the same number of columns (trees), got " +
                               std::to_string(a.cols) + " and " + std::to_string(b.cols))
                                  .c_str());
}

nb::object leaf_hamming(nb::handle a_obj, nb::handle b_obj, int n_threads) {
    const char* func = "leaf_hamming";
    MatrixArg a = matrix_arg(a_obj, func, "a", ElemType::Int32);
    MatrixArg b = matrix_arg(b_obj, func, "b", ElemType::Int32);
    check_same_trees(a, b, func, "b");
    double* out = allocate<double>(checked_product(a.rows, b.rows, func));
    nb::object result = owning_array(out, {a.rows, b.rows});
    {
        nb::gil_scoped_release release;
        trelvo::leaf_hamming(static_cast<const std::int32_t*>(a.data), a.rows,
                             static_cast<const std::int32_t*>(b.data), b.rows, a.cols, out, n_threads);
    }
    return result;
}

nb::tuple nearest_rows(nb::handle a_obj, nb::handle c_obj, int n_threads) {
    const char* func = "nearest_rows";
    MatrixArg a = matrix_arg(a_obj, func, "a", ElemType::Int32);
    MatrixArg c = matrix_arg(c_obj, func, "centers", ElemType::Int32);
    check_same_trees(a, c, func, "centers");
    if (c.rows == 0) throw nb::value_error("nearest_rows(): argument 'centers' has no rows; need at least one center");
    std::int64_t* index = allocate<std::int64_t>(a.rows);
    nb::object index_arr = owning_array(index, {a.rows});
    double* dist = allocate<double>(a.rows);
    nb::object dist_arr = owning_array(dist, {a.rows});
    {
        nb::gil_scoped_release release;
        trelvo::nearest_rows(static_cast<const std::int32_t*>(a.data), a.rows,
                             static_cast<const std::int32_t*>(c.data), c.rows, a.cols, index, dist, n_threads);
    }
    return nb::make_tuple(index_arr, dist_arr);
}

}  // namespace

void bind_leaf_distance(nb::module_& m) {
    m.def("leaf_hamming", &leaf_hamming, nb::arg("a").none(), nb::arg("b").none(), nb::arg("n_threads") = 0,
          nb::sig("def leaf_hamming(a: numpy.ndarray, b: numpy.ndarray, n_threads: int = 0) -> numpy.ndarray"),
          "Hamming distances (fraction of differing positions) between the rows of\n"
          "a (n x T int32) and b (m x T int32), as an n x m float64 array.");
    m.def("nearest_rows", &nearest_rows, nb::arg("a").none(), nb::arg("centers").none(), nb::arg("n_threads") = 0,
          nb::sig("def nearest_rows(a: numpy.ndarray, centers: numpy.ndarray, n_threads: int = 0) "
                  "-> tuple[numpy.ndarray, numpy.ndarray]"),
          "Index (int64) and Hamming distance (float64) of the nearest row of centers\n"
          "for each row of a; the lowest index wins ties.");
}
