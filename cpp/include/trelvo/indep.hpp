// Kernels of the randomized (conditional) independence tests on random
// Fourier features: the kernel width (median pairwise distance) and the
// covariance products of the feature matrices.
//
// All matrices are row-major: rows are samples, columns are variables.
// n_threads <= 0 means default_thread_count(). Sums over samples are kept per
// fixed block of rows and added in block order, so every result is the same,
// bit for bit, for every thread count.
#pragma once

#include <cstddef>

namespace trelvo {

// Median of the Euclidean distances between the m rows of a (m x k) taken in
// pairs i > j: m * (m - 1) / 2 values. Each distance is evaluated as numpy
// evaluates sqrt(sum(abs(a[j] - a[i]) ** 2)) over the last axis (numpy's
// pairwise summation of the squared differences, then a correctly rounded
// square root), and the median is that of numpy.median (the mean of the two
// middle values for an even count), so the result equals, bit for bit,
// numpy.median(scipy.spatial.distance_matrix(a, a)[numpy.tril_indices(m, -1)]).
//
// For k >= 2 it holds one buffer of the m * (m - 1) / 2 squared distances (no
// m x m matrix); the middle values are selected in it, and only they are
// square-rooted (the root is monotone). For k == 1 no buffer is needed: the
// sorted values give the squared distances in order along each row of pairs,
// and the middle ones are found by counting. Returns NaN when m < 2 (no
// pair) or when any distance is NaN; 0 when k == 0.
double median_pair_distance(const double* a, std::size_t m, std::size_t k, int n_threads);

// Sample covariance (divisor n - 1) between each column i of a (n x p) and
// each column j of b (n x q): out[i * q + j], out is p x q. The same block as
// numpy.cov(numpy.hstack([a, b]), rowvar=False)[:p, p:] up to rounding.
// Two passes over the rows: the column means, then, per block of rows, one
// dot product of centred columns per cell. n < 2 gives NaN (numpy's 0
// degrees of freedom).
void cross_covariance(const double* a, const double* b, std::size_t n, std::size_t p,
                      std::size_t q, double* out, int n_threads);

// Second-moment matrix of the element-wise products of the columns of x
// (n x p) and y (n x q), without centring:
//   out[s * pq + t] = (1 / n) * sum_r u[r, s] * u[r, t],  u[r, j * p + i] = x[r, i] * y[r, j],
// out is pq x pq with pq = p * q, exactly symmetric. Equals (1 / n) * res.T @ res
// with res the n x pq matrix of those products, up to rounding; res is not
// formed. The matrix is sum_r (x_r x_r^T) kron (y_r y_r^T), so only the
// p (p + 1) / 2 * q (q + 1) / 2 distinct sums are formed, one dot product of
// column products each. n == 0 gives NaN.
void null_covariance(const double* x, const double* y, std::size_t n, std::size_t p,
                     std::size_t q, double* out, int n_threads);

// One candidate's share of a randomized (conditional) independence test, in
// one call. Inputs (row-major, n rows):
//   four_x   n x q   the candidate's random Fourier features, not yet standardised;
//   f_yz     n x (q + f)  the standardised features of the target side, followed
//                    by those of the conditioning set (f may be 0);
//   z_i_czz  n x f   the conditioning features times the inverse of their covariance;
//   proj     f x q   that inverse times the conditioning/target cross-covariance;
//   res_y    n x q   the target side's residual features.
// Steps: f_x = the columns of four_x centred and divided by their population
// standard deviations (a zero deviation read as 1); C = cross_covariance(f_x,
// f_yz), split into Cxy (q x q) and Cxz (q x f); then
//   cxy_z = Cxy - Cxz * proj                       (q x q),
//   res_x = f_x - z_i_czz * Cxz^T, less its column means when `centre`,
//   cov   = null_covariance(res_x, res_y)          (q^2 x q^2).
// Each step matches its numpy evaluation up to rounding.
void condindep_statistics(const double* four_x, const double* f_yz, const double* z_i_czz,
                          const double* proj, const double* res_y, std::size_t n, std::size_t q,
                          std::size_t f, bool centre, double* cxy_z, double* cov, int n_threads);

}  // namespace trelvo
