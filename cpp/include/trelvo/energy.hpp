// Energy distance between two multivariate samples.
#pragma once

#include <cstddef>

namespace trelvo {

// 2 * mean(Dxy) - mean(Dxx) - mean(Dyy) with Euclidean distances, each mean
// over all entries of the full matrix (Dxx is n x n with its zero diagonal).
// x is n x p and y is m x p, row-major; n, m, p must be > 0.
//
// No distance matrix is formed: each thread holds one transposed tile of
// rows (O(p) doubles). The symmetric matrices are summed over their upper
// triangle. Partial sums are fixed per block of rows, compensated, and
// combined pairwise in block order, so the result is identical for every
// thread count. NaN anywhere in the input gives NaN.
double energy_distance(const double* x, std::size_t n,
                       const double* y, std::size_t m,
                       std::size_t p, int n_threads);

// Sum of ||x_i - y_j|| over all i < n, j < m.
double sum_cross_distances(const double* x, std::size_t n,
                           const double* y, std::size_t m,
                           std::size_t p, int n_threads);

// Sum of ||x_i - x_j|| over all i < j < n (half of the full matrix's sum).
double sum_pair_distances(const double* x, std::size_t n, std::size_t p,
                          int n_threads);

}  // namespace trelvo
