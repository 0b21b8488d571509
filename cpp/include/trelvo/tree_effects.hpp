// Effects of shallow tree ensembles: piecewise functions of one feature (a
// main effect) or of two (a pairwise interaction).
//
// An effect has, per feature, an ascending array of boundaries b[0] < b[1] <
// ... < b[m] with b[0] = -inf and b[m] = +inf, which cut the feature's axis
// into m intervals; a pair's m1 x m2 cells are numbered c = i1 * m2 + i2
// (row-major). Each interval or cell holds either one constant or the
// parameters of a linear function of the feature values.
//
// The accumulate kernels build the cell values of one effect from tree
// leaves, each leaf adding its values to a range (a rectangle, for a pair) of
// cells. effect_eval evaluates many effects on the rows of a data matrix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelvo {

// out (n_cells x k, row-major) = zeros, then for every leaf i in order
// 0, ..., n - 1: out[c, j] += values[i * k + j] for lb[i] <= c < ub[i] and
// every channel j < k. Every cell sums its leaves in leaf order, as the
// literal loop does, so the result is that loop's, bit for bit.
//
// The cells are shared out in contiguous ranges; each range walks all the
// leaves and adds each leaf to the cells of it that the leaf covers. A thread is used
// per two million or so additions at most (thread start-up would cost more
// than smaller work saves), so small effects run on the calling thread. The
// result does not depend on n_threads (<= 0 means default_thread_count()).
//
// Precondition (checked by the caller): 0 <= lb[i] <= ub[i] <= n_cells.
void effect_accumulate_main(std::size_t n_cells, const std::int64_t* lb, const std::int64_t* ub,
                            const double* values, std::size_t n, std::size_t k, double* out, int n_threads);

// The same for a pair: out is n1 x n2 x k (row-major) and leaf i adds its
// values to the cells [lb1[i], ub1[i]) x [lb2[i], ub2[i]). The rows of the
// grid (the first feature's intervals) are shared out among the threads.
//
// Precondition: 0 <= lb1[i] <= ub1[i] <= n1 and 0 <= lb2[i] <= ub2[i] <= n2.
void effect_accumulate_pair(std::size_t n1, std::size_t n2, const std::int64_t* lb1, const std::int64_t* ub1,
                            const std::int64_t* lb2, const std::int64_t* ub2, const double* values,
                            std::size_t n, std::size_t k, double* out, int n_threads);

// A table of n_effects effects. Effect e reads column f1[e] and, for a
// pair, column f2[e] (-1 for a main effect). Its boundaries on the first
// feature are bounds1[offsets1[e] .. offsets1[e + 1]) (m1 + 1 values), on
// the second bounds2[offsets2[e] .. offsets2[e + 1]) (m2 + 1 values; a main
// effect ignores its slice and has m2 = 1). Its parameters are
// params[param_offsets[e] ..]: one per cell for constant effects; for
// linear ones (coef, intercept) per interval of a main effect and (coef1,
// coef2, intercept) per cell of a pair.
struct EffectTable {
    std::size_t n_effects = 0;
    const std::int64_t* f1 = nullptr;
    const std::int64_t* f2 = nullptr;
    const double* bounds1 = nullptr;
    const std::int64_t* offsets1 = nullptr;
    const double* bounds2 = nullptr;
    const std::int64_t* offsets2 = nullptr;
    const double* params = nullptr;
    const std::int64_t* param_offsets = nullptr;
};

// x is n_rows x p, row-major; out (n_rows x n_effects, row-major) gets the
// value of every effect on every row.
//
// The interval of a value v is i with b[i] < v <= b[i + 1] when
// right_include, else b[i] <= v < b[i + 1] (numpy's searchsorted(b, v,
// side="left" or "right") - 1), clipped to [0, m - 1]; with float32 the
// value is rounded to float32 (and back) for that comparison only. A
// constant effect gives params[off + c]; a linear main effect coef * x1 +
// intercept, a linear pair (coef1 * x1 + coef2 * x2) + intercept, each
// product and sum rounded on its own, x taken as given (never rounded). A
// NaN in either of an effect's columns gives NaN.
//
// Effects that read the same column through equal boundaries share one
// search per row. Rows go in blocks to the threads; every output is
// computed on its own, so the result does not depend on n_threads.
//
// Precondition (checked by the caller): the table is valid, i.e. offsets
// non-decreasing and within their arrays, columns in [0, p), boundaries
// strictly ascending from -inf to +inf, and parameter counts as above.
void effect_eval(const double* x, std::size_t n_rows, std::size_t p, const EffectTable& effects, bool linear,
                 bool right_include, bool float32, double* out, int n_threads);

}  // namespace trelvo
