// Bindings of the kernels of the randomized independence tests.
#include <string>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/indep.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

void check_same_rows(const MatrixArg& a, const MatrixArg& b, const char* func, const char* a_name,
                     const char* b_name) {
    if (a.rows != b.rows)
        throw nb::value_error((std::string(func) + "(): '" + a_name + "' and '" + b_name +
                               "' must have the same number of rows (samples), got " + std::to_string(a.rows) +
                               " and " + std::to_string(b.rows))
                                  .c_str());
}

double median_pair_distance(nb::handle a_obj, int n_threads) {
    const char* func = "median_pair_distance";
    MatrixArg a = matrix_arg(a_obj, func, "a", ElemType::Float64);
    // The kernel holds the m * (m - 1) / 2 distances.
    if (a.rows > 1) checked_product(a.rows, a.rows - 1, func);
    nb::gil_scoped_release release;
    return trelvo::median_pair_distance(static_cast<const double*>(a.data), a.rows, a.cols, n_threads);
}

nb::object cross_covariance(nb::handle a_obj, nb::handle b_obj, int n_threads) {
    const char* func = "cross_covariance";
    MatrixArg a = matrix_arg(a_obj, func, "a", ElemType::Float64);
    MatrixArg b = matrix_arg(b_obj, func, "b", ElemType::Float64);
    check_same_rows(a, b, func, "a", "b");
    checked_product(a.rows, a.cols + b.cols, func);
    double* out = allocate<double>(checked_product(a.cols, b.cols, func));
    nb::object result = owning_array(out, {a.cols, b.cols});
    {
        nb::gil_scoped_release release;
        trelvo::cross_covariance(static_cast<const double*>(a.data), static_cast<const double*>(b.data), a.rows,
                                 a.cols, b.cols, out, n_threads);
    }
    return result;
}

nb::object null_covariance(nb::handle x_obj, nb::handle y_obj, int n_threads) {
    const char* func = "null_covariance";
    MatrixArg x = matrix_arg(x_obj, func, "x", ElemType::Float64);
    MatrixArg y = matrix_arg(y_obj, func, "y", ElemType::Float64);
    check_same_rows(x, y, func, "x", "y");
    checked_product(x.rows, x.cols + y.cols, func);
    const std::size_t pq = checked_product(x.cols, y.cols, func);
    double* out = allocate<double>(checked_product(pq, pq, func));
    nb::object result = owning_array(out, {pq, pq});
    {
        nb::gil_scoped_release release;
        trelvo::null_covariance(static_cast<const double*>(x.data), static_cast<const double*>(y.data), x.rows,
                                x.cols, y.cols, out, n_threads);
    }
    return result;
}

void check_shape(const MatrixArg& a, std::size_t rows, std::size_t cols, const char* func, const char* name,
                 const char* what) {
    if (a.rows != rows || a.cols != cols)
        throw nb::value_error((std::string(func) + "(): argument '" + name + "' must have shape (" +
                               std::to_string(rows) + ", " + std::to_string(cols) + ") (" + what + "), got (" +
                               std::to_string(a.rows) + ", " + std::to_string(a.cols) + ")")
                                  .c_str());
}

nb::tuple condindep_statistics(nb::handle four_x_obj, nb::handle f_yz_obj, nb::handle z_i_czz_obj,
                               nb::handle proj_obj, nb::handle res_y_obj, bool centre, int n_threads) {
    const char* func = "condindep_statistics";
    MatrixArg four_x = matrix_arg(four_x_obj, func, "four_x", ElemType::Float64);
    MatrixArg f_yz = matrix_arg(f_yz_obj, func, "f_yz", ElemType::Float64);
    MatrixArg z_i_czz = matrix_arg(z_i_czz_obj, func, "z_i_czz", ElemType::Float64);
    MatrixArg proj = matrix_arg(proj_obj, func, "proj", ElemType::Float64);
    MatrixArg res_y = matrix_arg(res_y_obj, func, "res_y", ElemType::Float64);
    const std::size_t n = four_x.rows, q = four_x.cols, f = z_i_czz.cols;
    check_same_rows(four_x, f_yz, func, "four_x", "f_yz");
    check_same_rows(four_x, z_i_czz, func, "four_x", "z_i_czz");
    check_same_rows(four_x, res_y, func, "four_x", "res_y");
    check_shape(f_yz, n, q + f, func, "f_yz", "four_x's columns plus z_i_czz's");
    check_shape(proj, f, q, func, "proj", "z_i_czz's columns by four_x's");
    check_shape(res_y, n, q, func, "res_y", "like four_x");
    checked_product(n, q + f, func);
    const std::size_t qq = checked_product(q, q, func);
    double* cxy_z = allocate<double>(qq);
    nb::object cxy_z_arr = owning_array(cxy_z, {q, q});
    double* cov = allocate<double>(checked_product(qq, qq, func));
    nb::object cov_arr = owning_array(cov, {qq, qq});
    {
        nb::gil_scoped_release release;
        trelvo::condindep_statistics(static_cast<const double*>(four_x.data), static_cast<const double*>(f_yz.data),
                                     static_cast<const double*>(z_i_czz.data), static_cast<const double*>(proj.data),
                                     static_cast<const double*>(res_y.data), n, q, f, centre, cxy_z, cov, n_threads);
    }
    return nb::make_tuple(cxy_z_arr, cov_arr);
}

}  // namespace

void bind_indep(nb::module_& m) {
    m.def("median_pair_distance", &median_pair_distance, nb::arg("a").none(), nb::arg("n_threads") = 0,
          nb::sig("def median_pair_distance(a: numpy.ndarray, n_threads: int = 0) -> float"),
          "Median of the Euclidean distances between the rows of a (m x k float64)\n"
          "taken in pairs i > j, equal to numpy.median of the strictly lower triangle\n"
          "of scipy.spatial.distance_matrix(a, a).");
    m.def("cross_covariance", &cross_covariance, nb::arg("a").none(), nb::arg("b").none(), nb::arg("n_threads") = 0,
          nb::sig("def cross_covariance(a: numpy.ndarray, b: numpy.ndarray, n_threads: int = 0) -> numpy.ndarray"),
          "Sample covariances (divisor n - 1) between the columns of a (n x p) and\n"
          "of b (n x q), as a p x q float64 array.");
    m.def("null_covariance", &null_covariance, nb::arg("x").none(), nb::arg("y").none(), nb::arg("n_threads") = 0,
          nb::sig("def null_covariance(x: numpy.ndarray, y: numpy.ndarray, n_threads: int = 0) -> numpy.ndarray"),
          "(1/n) res.T @ res for res[:, j*p + i] = x[:, i] * y[:, j] (x n x p, y n x q),\n"
          "as a pq x pq float64 array; res is not formed.");
    m.def("condindep_statistics", &condindep_statistics, nb::arg("four_x").none(), nb::arg("f_yz").none(),
          nb::arg("z_i_czz").none(), nb::arg("proj").none(), nb::arg("res_y").none(), nb::arg("centre"),
          nb::arg("n_threads") = 0,
          nb::sig("def condindep_statistics(four_x: numpy.ndarray, f_yz: numpy.ndarray, z_i_czz: numpy.ndarray, "
                  "proj: numpy.ndarray, res_y: numpy.ndarray, centre: bool, n_threads: int = 0) "
                  "-> tuple[numpy.ndarray, numpy.ndarray]"),
          "One candidate's conditional cross-covariance (q x q) and null covariance\n"
          "(q^2 x q^2) from its raw random features four_x (n x q).");
}
