// Kernels for slicing a sample into segments and scoring each segment.
//
// A segmentation is given as (offsets, order): the rows of segment s are
// order[offsets[s]], ..., order[offsets[s + 1] - 1]. group_segments builds
// it from one integer code per row; segment_scores and segment_fairness
// evaluate a metric on the rows of every segment. Segments are independent,
// so results never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelvo {

// out[i] = number of edges <= values[i] (the bin of values[i] for the
// non-decreasing inner edges). NaN values go to the last bin (n_edges).
void segment_index(const double* values, std::size_t n, const double* edges, std::size_t n_edges,
                   std::int64_t* out, int n_threads);

// As above for int64 values (such as datetimes viewed as int64); the
// smallest int64 (the missing-date marker) goes to the first bin (0).
void segment_index(const std::int64_t* values, std::size_t n, const std::int64_t* edges,
                   std::size_t n_edges, std::int64_t* out, int n_threads);

// First pass of the counting sort: offsets (n_groups + 1 entries) such that
// segment s holds offsets[s + 1] - offsets[s] rows; codes outside
// [0, n_groups) are in no segment.
void segment_offsets(const std::int64_t* codes, std::size_t n, std::size_t n_groups, std::int64_t* offsets);
void segment_offsets(const std::int32_t* codes, std::size_t n, std::size_t n_groups, std::int64_t* offsets);

// Second pass: order (offsets[n_groups] entries) lists the rows of each
// segment in increasing row order.
void segment_order(const std::int64_t* codes, std::size_t n, std::size_t n_groups,
                   const std::int64_t* offsets, std::int64_t* order);
void segment_order(const std::int32_t* codes, std::size_t n, std::size_t n_groups,
                   const std::int64_t* offsets, std::int64_t* order);

enum class ScoreMetric { MSE, MAE, R2, ACC, AUC, F1, LogLoss, Brier };

// out[s] = the metric on the rows of segment s (NaN where it is undefined:
// an empty segment, a single class under AUC, fewer than two rows under R2;
// F1 is 0 on an empty segment, as on one without positive labels or predictions).
// weights may be null. Classification metrics need y in {0, 1}; ACC and F1
// also predictions in {0, 1}, LogLoss and Brier predictions in [0, 1].
// Every value must be finite and every weight positive; otherwise
// std::domain_error is thrown. offsets and order must be valid (indices in
// [0, n)).
void segment_scores(ScoreMetric metric, const double* y, const double* pred, const double* weights,
                    std::size_t n, const std::int64_t* offsets, std::size_t n_groups,
                    const std::int64_t* order, double* out, int n_threads);

// segment_scores over a batch of n_features segmentations of the same n
// rows, each given by one code per row (int64 or int32): segment s of
// feature f holds the rows i with codes[f][i] == s, in increasing row
// order, for s in [0, n_groups[f]); other codes put the row in no segment
// of f. out[f] (n_groups[f] entries) equals segment_scores on
// group_segments(codes[f], n_groups[f]), bit for bit, whatever n_threads.
// AUC sorts the scores once for the whole batch, then makes one pass over
// the sorted rows per feature. Domain as for segment_scores
// (std::domain_error).
void segment_scores_batch(ScoreMetric metric, const double* y, const double* pred, const double* weights,
                          std::size_t n, const std::int64_t* const* codes, const std::size_t* n_groups,
                          std::size_t n_features, double* const* out, int n_threads);
void segment_scores_batch(ScoreMetric metric, const double* y, const double* pred, const double* weights,
                          std::size_t n, const std::int32_t* const* codes, const std::size_t* n_groups,
                          std::size_t n_features, double* const* out, int n_threads);

enum class FairnessMetric { AIR, SMD, PR, RR };

// out[s] = the fairness metric on the rows of segment s, the protected and
// reference masks acting as row weights. favorable_label is 0 or 1. PR and
// RR need y and pred in {0, 1}; every y and pred must be finite
// (std::domain_error otherwise).
void segment_fairness(FairnessMetric metric, const double* y, const double* pred,
                      const std::uint8_t* protected_mask, const std::uint8_t* reference_mask,
                      int favorable_label, std::size_t n, const std::int64_t* offsets,
                      std::size_t n_groups, const std::int64_t* order, double* out, int n_threads);

// The same for k groups at once: protected_masks and reference_masks are
// k x n, row-major, and out (k x n_groups, row-major) gets at [g, s] what
// the call above gives for the masks of group g, bit for bit. When every
// segment lists its rows in increasing order and no row is in two segments
// (as group_segments makes them), the rows are read in one sequential pass
// per block of segments for all groups together, not gathered segment by
// segment. Results do not depend on n_threads.
void segment_fairness(FairnessMetric metric, const double* y, const double* pred,
                      const std::uint8_t* protected_masks, const std::uint8_t* reference_masks,
                      std::size_t k, int favorable_label, std::size_t n, const std::int64_t* offsets,
                      std::size_t n_groups, const std::int64_t* order, double* out, int n_threads);

}  // namespace trelvo
