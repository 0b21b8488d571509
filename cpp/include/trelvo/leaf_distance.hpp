// Hamming distances between leaf-index vectors of a tree ensemble.
//
// A row holds, for each of T trees, the id of the leaf the sample reaches.
// The distance of two rows is the fraction of the T positions where they
// differ: count / T, computed as one correctly rounded division of two
// exact integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelvo {

// out[i * m + j] = (number of t with a[i*T + t] != b[j*T + t]) / T.
// a is n x T, b is m x T, out is n x m, all row-major. T must be > 0.
// Each output entry is computed on its own, so the result does not depend
// on n_threads (<= 0 means default_thread_count()).
//
// When the ids of every tree span fewer than 2^8 (or 2^16) values over a and
// b, both are first recoded to 8-bit (16-bit) codes per tree, which leaves
// equality unchanged; this takes (n + m) * T bytes (twice that for 16 bits)
// besides the output. Wider ids are compared in place.
void leaf_hamming(const std::int32_t* a, std::size_t n,
                  const std::int32_t* b, std::size_t m,
                  std::size_t n_trees, double* out, int n_threads);

// For each row i of a (n x T) the index of the nearest row of centers
// (k x T) by the distance above; on ties the lowest index wins.
// Writes index[i] and distance[i]. Needs T > 0 and k > 0. Uses no memory
// beyond the outputs and a fixed per-thread scratch.
void nearest_rows(const std::int32_t* a, std::size_t n,
                  const std::int32_t* centers, std::size_t k,
                  std::size_t n_trees, std::int64_t* index, double* distance,
                  int n_threads);

}  // namespace trelvo
