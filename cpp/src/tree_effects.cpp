#include "trelvo/tree_effects.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "trelvo/hashing.hpp"
#include "trelvo/parallel.hpp"

namespace trelvo {
namespace {

// Least number of additions per accumulating thread.
constexpr double kWorkPerThread = 1 << 21;
// Blocks of cells (or grid rows) per thread, so that uneven leaves even out.
constexpr std::size_t kBlocksPerThread = 4;
// effect_eval: rows per block handed to a thread, and per chunk of a block
// (the rows whose intervals are kept at once: about kScratchEntries
// intervals, 32 KiB, over all the distinct cuts).
constexpr std::size_t kBlockRows = 1024;
constexpr std::size_t kScratchEntries = 1 << 12;
constexpr std::size_t kMinChunkRows = 8;
constexpr std::size_t kMaxChunkRows = 256;
// The interval index of a NaN value.
constexpr std::size_t kMissing = std::numeric_limits<std::size_t>::max();

// dst[c * k + j] += v[j] for c < count, j < k.
inline void add_range(double* dst, std::size_t count, const double* v, std::size_t k) {
    if (k == 1) {
        const double a = v[0];
        for (std::size_t c = 0; c < count; ++c) dst[c] += a;
    } else if (k == 2) {
        const double a = v[0], b = v[1];
        for (std::size_t c = 0; c < count; ++c) {
            dst[2 * c] += a;
            dst[2 * c + 1] += b;
        }
    } else {
        for (std::size_t c = 0; c < count; ++c)
            for (std::size_t j = 0; j < k; ++j) dst[c * k + j] += v[j];
    }
}

// How the accumulation of `work` additions over `units` cells (or grid
// rows) is shared out: each thread gets at least kWorkPerThread additions
// (thread start-up costs more than small work saves), and a few blocks of
// units, so that uneven leaves even out. One thread takes all units at once.
struct Split {
    int threads = 1;
    std::size_t block = 1;
};

Split accumulate_split(std::size_t units, double work, int n_threads) {
    int t = resolve_threads(n_threads, units);
    const double by_work = std::floor(work / kWorkPerThread);
    if (by_work < t) t = std::max(1, static_cast<int>(by_work));
    if (t <= 1) return {1, std::max<std::size_t>(units, 1)};
    const std::size_t blocks = static_cast<std::size_t>(t) * kBlocksPerThread;
    return {t, std::max<std::size_t>((units + blocks - 1) / blocks, 1)};
}

// Rows searched side by side: their searches do not wait on each other.
constexpr std::size_t kLanes = 8;

// bins[j] = the number of the n sorted inner boundaries below v[j] (b < v
// when RightInclude, else b <= v) for j < L. The v are not NaN, the
// boundaries hold none. Branch-free: each step is masked in, so random data
// costs no mispredicted jumps.
template <bool RightInclude, std::size_t L>
inline void count_below(const double* inner, std::size_t n, const double* v, std::size_t* bins) {
    std::size_t lo[L] = {};
    if (n == 0) {
        for (std::size_t j = 0; j < L; ++j) bins[j] = 0;
        return;
    }
    while (n > 1) {
        const std::size_t half = n / 2;
        for (std::size_t j = 0; j < L; ++j) {
            const double b = inner[lo[j] + half - 1];
            const std::size_t below = RightInclude ? b < v[j] : b <= v[j];
            lo[j] += half & (std::size_t(0) - below);
        }
        n -= half;
    }
    for (std::size_t j = 0; j < L; ++j) {
        const double b = inner[lo[j]];
        bins[j] = lo[j] + (RightInclude ? b < v[j] : b <= v[j]);
    }
}

// A column and the inner boundaries it is cut at; effects whose column and
// boundaries agree share one.
struct Cut {
    std::size_t column = 0;
    const double* inner = nullptr;  // b[1], ..., b[m - 1]
    std::size_t n_inner = 0;
};

// v rounded to the nearest float (ties to even) and back. Beyond the float
// range, where a cast is undefined, values round to the largest float up to
// the midpoint between it and 2**128 and to infinity from there on, as IEEE
// rounding (and numpy's astype) has them.
inline double round_to_float(double v) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    constexpr double kMidpoint = kLargest + 0x1p103;  // 2**128 - 2**103, exact in a double
    const double a = std::fabs(v);
    if (a > kLargest) return std::copysign(a >= kMidpoint ? std::numeric_limits<double>::infinity() : kLargest, v);
    return static_cast<double>(static_cast<float>(v));
}

// bins[r - begin] = interval of x[r, cut.column] (kMissing for NaN) for
// rows [begin, end).
template <bool RightInclude, bool Float32>
void search_cut(const double* x, std::size_t p, std::size_t begin, std::size_t end, const Cut& cut,
                std::size_t* bins) {
    const double* col = x + cut.column;
    double v[kLanes];
    bool missing[kLanes];
    auto load = [&](std::size_t r, std::size_t j) {
        double value = col[r * p];
        missing[j] = std::isnan(value);
        if (Float32) value = round_to_float(value);
        v[j] = missing[j] ? 0.0 : value;
    };
    std::size_t r = begin;
    for (; r + kLanes <= end; r += kLanes, bins += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) load(r + j, j);
        count_below<RightInclude, kLanes>(cut.inner, cut.n_inner, v, bins);
        for (std::size_t j = 0; j < kLanes; ++j)
            if (missing[j]) bins[j] = kMissing;
    }
    for (; r < end; ++r, ++bins) {
        load(r, 0);
        count_below<RightInclude, 1>(cut.inner, cut.n_inner, v, bins);
        if (missing[0]) *bins = kMissing;
    }
}

using SearchCut = void (*)(const double*, std::size_t, std::size_t, std::size_t, const Cut&, std::size_t*);

SearchCut pick_search(bool right_include, bool float32) {
    if (right_include) return float32 ? search_cut<true, true> : search_cut<true, false>;
    return float32 ? search_cut<false, true> : search_cut<false, false>;
}

// A hash of the cut's column and boundary values (-0.0 taken as 0.0, as
// the comparisons take it).
std::uint64_t hash_cut(const Cut& cut) {
    std::uint64_t h = mix64(cut.column * 0x9e3779b97f4a7c15ULL + cut.n_inner);
    for (std::size_t i = 0; i < cut.n_inner; ++i) {
        const double b = cut.inner[i] == 0.0 ? 0.0 : cut.inner[i];
        std::uint64_t bits;
        std::memcpy(&bits, &b, sizeof bits);
        h = hash_combine(h, bits);
    }
    return h;
}

bool same_cut(const Cut& a, const Cut& b) {
    return a.column == b.column && a.n_inner == b.n_inner && std::equal(a.inner, a.inner + a.n_inner, b.inner);
}

// Numbers the distinct cuts of the table: cut1[e] and cut2[e] (kMissing
// for a main effect) index `cuts`.
void distinct_cuts(const EffectTable& t, std::vector<Cut>& cuts, std::vector<std::size_t>& cut1,
                   std::vector<std::size_t>& cut2) {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
    auto number = [&](const Cut& cut) {
        std::vector<std::size_t>& same_hash = by_hash[hash_cut(cut)];
        for (std::size_t id : same_hash)
            if (same_cut(cuts[id], cut)) return id;
        cuts.push_back(cut);
        same_hash.push_back(cuts.size() - 1);
        return cuts.size() - 1;
    };
    cut1.resize(t.n_effects);
    cut2.resize(t.n_effects);
    for (std::size_t e = 0; e < t.n_effects; ++e) {
        const std::size_t m1 = static_cast<std::size_t>(t.offsets1[e + 1] - t.offsets1[e]) - 1;
        cut1[e] = number(Cut{static_cast<std::size_t>(t.f1[e]), t.bounds1 + t.offsets1[e] + 1, m1 - 1});
        if (t.f2[e] < 0) {
            cut2[e] = kMissing;
        } else {
            const std::size_t m2 = static_cast<std::size_t>(t.offsets2[e + 1] - t.offsets2[e]) - 1;
            cut2[e] = number(Cut{static_cast<std::size_t>(t.f2[e]), t.bounds2 + t.offsets2[e] + 1, m2 - 1});
        }
    }
}

}  // namespace

void effect_accumulate_main(std::size_t n_cells, const std::int64_t* lb, const std::int64_t* ub,
                            const double* values, std::size_t n, std::size_t k, double* out, int n_threads) {
    double work = 0.0;
    for (std::size_t i = 0; i < n; ++i) work += static_cast<double>(ub[i] - lb[i]) * static_cast<double>(k);
    const Split split = accumulate_split(n_cells, work, n_threads);
    parallel_for(n_cells, split.threads, split.block, [&](std::size_t begin, std::size_t end) {
        std::fill(out + begin * k, out + end * k, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t lo = std::max(static_cast<std::size_t>(lb[i]), begin);
            const std::size_t hi = std::min(static_cast<std::size_t>(ub[i]), end);
            if (lo < hi) add_range(out + lo * k, hi - lo, values + i * k, k);
        }
    });
}

void effect_accumulate_pair(std::size_t n1, std::size_t n2, const std::int64_t* lb1, const std::int64_t* ub1,
                            const std::int64_t* lb2, const std::int64_t* ub2, const double* values,
                            std::size_t n, std::size_t k, double* out, int n_threads) {
    double work = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        work += static_cast<double>(ub1[i] - lb1[i]) * static_cast<double>(ub2[i] - lb2[i]) *
                static_cast<double>(k);
    const std::size_t row = n2 * k;
    const Split split = accumulate_split(n1, work, n_threads);
    parallel_for(n1, split.threads, split.block, [&](std::size_t begin, std::size_t end) {
        std::fill(out + begin * row, out + end * row, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t lo = std::max(static_cast<std::size_t>(lb1[i]), begin);
            const std::size_t hi = std::min(static_cast<std::size_t>(ub1[i]), end);
            const std::size_t first = static_cast<std::size_t>(lb2[i]);
            const std::size_t count = static_cast<std::size_t>(ub2[i] - lb2[i]);
            if (count == 0) continue;
            const double* v = values + i * k;
            for (std::size_t r = lo; r < hi; ++r) add_range(out + r * row + first * k, count, v, k);
        }
    });
}

void effect_eval(const double* x, std::size_t n_rows, std::size_t p, const EffectTable& effects, bool linear,
                 bool right_include, bool float32, double* out, int n_threads) {
    const std::size_t n_effects = effects.n_effects;
    if (n_rows == 0 || n_effects == 0) return;
    std::vector<Cut> cuts;
    std::vector<std::size_t> cut1, cut2;
    distinct_cuts(effects, cuts, cut1, cut2);
    const std::size_t n_cuts = cuts.size();
    // m2 of every pair, for the cell number i1 * m2 + i2.
    std::vector<std::size_t> m2(n_effects, 1);
    for (std::size_t e = 0; e < n_effects; ++e)
        if (cut2[e] != kMissing) m2[e] = cuts[cut2[e]].n_inner + 1;
    const SearchCut search = pick_search(right_include, float32);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t chunk_rows = std::clamp(kScratchEntries / n_cuts, kMinChunkRows, kMaxChunkRows);

    // Rows [begin, begin + rows): bins[c * rows + (r - begin)] is the
    // interval of row r under cut c; each effect then runs over the rows.
    auto eval_chunk = [&](std::size_t begin, std::size_t rows, std::size_t* bins) {
        for (std::size_t c = 0; c < n_cuts; ++c) search(x, p, begin, begin + rows, cuts[c], bins + c * rows);
        for (std::size_t e = 0; e < n_effects; ++e) {
            const double* q = effects.params + effects.param_offsets[e];
            const std::size_t* b1 = bins + cut1[e] * rows;
            const double* x1 = x + begin * p + effects.f1[e];
            double* o = out + begin * n_effects + e;
            if (cut2[e] == kMissing) {
                for (std::size_t r = 0; r < rows; ++r) {
                    const std::size_t i1 = b1[r];
                    double value = nan;
                    if (i1 != kMissing) value = linear ? q[2 * i1] * x1[r * p] + q[2 * i1 + 1] : q[i1];
                    o[r * n_effects] = value;
                }
                continue;
            }
            const std::size_t* b2 = bins + cut2[e] * rows;
            const double* x2 = x + begin * p + effects.f2[e];
            const std::size_t width = m2[e];
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t i1 = b1[r], i2 = b2[r];
                double value = nan;
                if (i1 != kMissing && i2 != kMissing) {
                    const std::size_t c = i1 * width + i2;
                    if (!linear) {
                        value = q[c];
                    } else {
                        const double* w = q + 3 * c;
                        value = (w[0] * x1[r * p] + w[1] * x2[r * p]) + w[2];
                    }
                }
                o[r * n_effects] = value;
            }
        }
    };
    parallel_for(n_rows, n_threads, kBlockRows, [&](std::size_t begin, std::size_t end) {
        std::vector<std::size_t> bins(chunk_rows * n_cuts);
        for (std::size_t r = begin; r < end; r += chunk_rows)
            eval_chunk(r, std::min(chunk_rows, end - r), bins.data());
    });
}

}  // namespace trelvo
