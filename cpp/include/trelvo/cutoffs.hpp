// Weighted decision counts over a sweep of probability cut-offs.
//
// The decision of a row at cut-off c is d = 1 when its probability exceeds
// c (strictly), else 0; a NaN probability, or a NaN cut-off, decides 0. For
// every cut-off and every weight row w the kernel gives the four sums that
// the fairness and performance metrics of 0/1 decisions are built from:
// (sum w, sum w*d, sum w*y, sum w*d*y).
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelvo {

// proba and y have n entries; weights is k x n, row-major; cutoffs has m
// entries. out (m x k x 4, row-major) gets, at [i, j], the four sums of
// weight row j at cut-off i.
//
// The distinct cut-offs are sorted once; one pass over the rows (in
// parallel, by blocks of rows) puts each row in the bucket of the number of
// cut-offs below its probability (a grid lookup, or a binary search) and
// sums w and w*y of every weight row per bucket. The rows above cut-off s
// are those of the buckets above s, so running sums over the buckets give
// every cut-off: O(n * (k + log m) + m * (k + log m)) time, no memory per
// row, the weights read in order. Every sum is compensated (Neumaier), so it
// is accurate to a few units in the last place of the largest partial sum,
// and exact for whole numbers below 2**53. The blocks depend on n, k and the
// number of distinct cut-offs only and are combined in a fixed order, so
// results are identical, bit for bit, for every n_threads (<= 0 means
// default_thread_count()). When no probability is NaN, a cut-off below
// every probability gives sum w*d == sum w and sum w*d*y == sum w*y exactly.
//
// y and the weights must be finite: std::domain_error names the first entry
// that is not.
void cutoff_counts(const double* proba, const double* y, const double* weights, std::size_t n,
                   std::size_t k, const double* cutoffs, std::size_t m, double* out, int n_threads);

// The same for whole-number weights 0 ... 255 (memberships): the sums are
// exact. When every y is 0 or 1 they are counted in integers, one byte read
// per weight; otherwise they are summed as the double weights would be, with
// the same results bit for bit. y must be finite (std::domain_error).
void cutoff_counts(const double* proba, const double* y, const std::uint8_t* weights, std::size_t n,
                   std::size_t k, const double* cutoffs, std::size_t m, double* out, int n_threads);

}  // namespace trelvo
