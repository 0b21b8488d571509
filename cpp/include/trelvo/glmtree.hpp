// Per-bin statistics for the split search of depth-one trees with linear
// (ridge) leaves.
//
// Each row i of a data matrix x (n x p) is extended by a constant to
// z_i = (x_i0, ..., x_i,p-1, 1), of length d = p + 1. A split of feature j
// between two of its bins sends a row to one side by its bin code
// codes[i, j]; a weighted linear fit on either side needs only sums over the
// side's rows of h_i z_i z_i^T, h_i z_i r_i and h_i r_i^2, so the kernel
// collects these sums once per (feature, bin), and the search over split
// points runs on prefix sums of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelvo {

// Entries of the upper triangle (diagonal included) of a d x d matrix.
constexpr std::size_t triangle_size(std::size_t d) { return d * (d + 1) / 2; }

// For every feature j < p and bin b < n_bins, over the rows i with
// codes[i * p + j] == b, in row order:
//   count[j * n_bins + b]             number of rows;
//   zz[(j * n_bins + b) * T + t]      sum of hz[a] * z[c] for the t-th pair
//                                     (a, c), a <= c, of the upper triangle
//                                     in row-major order (T = d (d + 1) / 2);
//   zr[(j * n_bins + b) * d + a]      sum of hz[a] * r_i;
//   rr[j * n_bins + b]                sum of (h_i * r_i) * r_i,
// with hz[a] = h_i * z[a] (so hz[p] = h_i). Every sum starts at 0 and adds
// its rows one by one in row order, each product rounded on its own, which
// is what np.add.at over the rows gives, bit for bit.
//
// The threads share out the sums on a grid of features and of ranges of the
// T + d + 1 statistics (no thread for less than about two million
// additions); each sum is built by one thread, in row order, so the result
// does not depend on n_threads (<= 0 means default_thread_count()). A
// thread computes the products of a row once for all the features it adds
// them to.
//
// Precondition (checked by the caller): 0 <= codes[k] < n_bins for every
// entry.
void glmtree_bin_stats(const double* x, std::size_t n, std::size_t p, const std::int32_t* codes,
                       const double* r, const double* h, std::size_t n_bins, std::int64_t* count, double* zz,
                       double* zr, double* rr, int n_threads);
void glmtree_bin_stats(const double* x, std::size_t n, std::size_t p, const std::int64_t* codes,
                       const double* r, const double* h, std::size_t n_bins, std::int64_t* count, double* zz,
                       double* zr, double* rr, int n_threads);

}  // namespace trelvo
