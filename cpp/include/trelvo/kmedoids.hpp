// k-medoids steps on a precomputed distance matrix.
//
// Both steps reproduce the numpy formulation of the clustering exactly: every
// sum over points is numpy's pairwise summation of the same terms in the same
// order, and ties go to the lowest index, so medoids and labels match it bit
// for bit, whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelvo {

// numpy's pairwise sum of a[0..n) (the order np.sum uses on a contiguous row).
double pairwise_sum(const double* a, std::size_t n);

// One "pam" step. d is m x m row-major with finite entries; medoids holds k >= 2
// distinct indices below m. Scans every non-medoid h in increasing order and,
// for each, every medoid position i, computing the change of the total cost
// when medoid i is replaced by h. Returns true with the medoid index (the value
// medoids[i]) and h of the first strictly best swap whose change is negative,
// false when no swap lowers the cost.
bool kmedoids_best_swap(const double* d, std::size_t m, const std::int64_t* medoids, std::size_t k,
                        std::int64_t* medoid_out, std::int64_t* h_out, int n_threads);

// One "alternate" step, in place. Labels are the nearest medoid of each point
// (lowest position on ties), fixed for the whole step; then each medoid moves to
// the member of its cluster with the smallest summed distance to the members
// when that is strictly smaller than its own (a medoid that is not a member of
// its cluster is compared through the first member's sum). medoids holds k >= 1
// indices below m.
void kmedoids_alternate_step(const double* d, std::size_t m, std::int64_t* medoids, std::size_t k,
                             int n_threads);

}  // namespace trelvo
