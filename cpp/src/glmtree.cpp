#include "trelvo/glmtree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "trelvo/parallel.hpp"

namespace trelvo {
namespace {

// Least number of additions per thread: thread start-up costs more than
// smaller work saves.
constexpr double kWorkPerThread = 1 << 21;
// A thread computes the terms of a block of rows once and then adds them to
// the bins of every feature it owns; a block holds about this many terms
// (128 KiB) and at most kMaxBlockRows rows.
constexpr std::size_t kScratchTerms = 1 << 14;
constexpr std::size_t kMaxBlockRows = 256;
// The terms of a row are padded to a multiple of this (the widest vector),
// and threads share them out in multiples of it.
constexpr std::size_t kLanes = 4;

// Vectors of doubles where the compiler offers vector types: a pair (an
// SSE2 or NEON register) everywhere, four (an AVX register) on x86 when the
// processor has AVX. Their additions are lane by lane, each lane rounded as
// a double alone, so every width gives the same sums.
#if defined(__GNUC__) || defined(__clang__)
#define TRELVO_GLMTREE_VECTORS 1
#define TRELVO_GLMTREE_INLINE inline __attribute__((always_inline))
#define TRELVO_GLMTREE_RESTRICT __restrict__
typedef double Pair __attribute__((vector_size(16)));
#if defined(__x86_64__) || defined(__i386__)
#define TRELVO_GLMTREE_AVX 1
typedef double Quad __attribute__((vector_size(32)));
#endif
#else
#define TRELVO_GLMTREE_INLINE inline
#define TRELVO_GLMTREE_RESTRICT
#endif

// The terms of a row, in the order of the outputs: the upper triangle of
// hz z^T (row-major), hz r, then (h r) r, then zeros up to a multiple of
// kLanes. Term e is u[ia[e]] * w[ic[e]] with, for the row's features xi,
// u = (hz[0], ..., hz[p], hz[p] * r, 0) and w = (xi[0], ..., xi[p - 1], 1, r, 0),
// hz[a] = h * z[a]. Multiplying by the constant 1 is exact, so these are
// the products numpy forms from the extended matrix (hz[p] = h).
struct Layout {
    std::size_t p = 0, d = 0, tri = 0, k = 0, width = 0;
    std::vector<std::uint32_t> ia, ic;

    explicit Layout(std::size_t n_features)
        : p(n_features), d(n_features + 1), tri(triangle_size(d)), k(tri + d + 1),
          width((k + kLanes - 1) / kLanes * kLanes), ia(width), ic(width) {
        std::size_t e = 0;
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t c = a; c < d; ++c, ++e) ia[e] = a, ic[e] = c;
        for (std::size_t a = 0; a < d; ++a, ++e) ia[e] = a, ic[e] = d;
        ia[e] = d, ic[e] = d, ++e;
        for (; e < width; ++e) ia[e] = d + 1, ic[e] = d + 1;
    }
};

// acc[0 .. width) += t[0 .. width), width a multiple of kLanes, with vectors
// Vec (void: one double at a time).
template <typename Vec>
TRELVO_GLMTREE_INLINE void add_terms(double* acc, const double* t, std::size_t width) {
#ifdef TRELVO_GLMTREE_VECTORS
    if constexpr (!std::is_void_v<Vec>) {
        constexpr std::size_t L = sizeof(Vec) / sizeof(double);
        for (std::size_t e = 0; e < width; e += L) {
            Vec a, b;
            std::memcpy(&a, acc + e, sizeof(Vec));
            std::memcpy(&b, t + e, sizeof(Vec));
            a += b;
            std::memcpy(acc + e, &a, sizeof(Vec));
        }
        return;
    }
#endif
    for (std::size_t e = 0; e < width; ++e) acc[e] += t[e];
}

// t[e] = u[ia[e]] * w[ic[e]] for e < cw.
TRELVO_GLMTREE_INLINE void row_terms(const double* TRELVO_GLMTREE_RESTRICT u, const double* TRELVO_GLMTREE_RESTRICT w,
                                     const std::uint32_t* ia, const std::uint32_t* ic, std::size_t cw,
                                     double* TRELVO_GLMTREE_RESTRICT t) {
    for (std::size_t e = 0; e < cw; ++e) t[e] = u[ia[e]] * w[ic[e]];
}

struct Job {
    const double* x;
    std::size_t n, n_bins;
    const double* r;
    const double* h;
    const Layout* layout;
};

// One share of the work: the features [f0, f1) and the terms [e0, e1).
struct Share {
    std::size_t f0, f1, e0, e1;
};

// The sums of a share: acc ((f1 - f0) x n_bins x (e1 - e0), zeroed by the
// caller) and, when the share starts at term 0, the counts of its features.
template <typename Vec, typename Code>
TRELVO_GLMTREE_INLINE void accumulate_share(const Job& job, const Code* codes, const Share& s, std::size_t block_rows,
                                            double* terms, double* uw, double* acc, std::int64_t* count) {
    const Layout& lay = *job.layout;
    const std::size_t p = lay.p, d = lay.d, n_bins = job.n_bins, cw = s.e1 - s.e0;
    const std::uint32_t* ia = lay.ia.data() + s.e0;
    const std::uint32_t* ic = lay.ic.data() + s.e0;
    double* u = uw;
    double* w = uw + d + 2;
    u[d + 1] = 0.0;
    w[p] = 1.0;
    w[d + 1] = 0.0;
    for (std::size_t i0 = 0; i0 < job.n; i0 += block_rows) {
        const std::size_t rows = std::min(block_rows, job.n - i0);
        for (std::size_t q = 0; q < rows; ++q) {
            const std::size_t i = i0 + q;
            const double* xi = job.x + i * p;
            const double h = job.h[i], r = job.r[i];
            for (std::size_t a = 0; a < p; ++a) {
                u[a] = h * xi[a];
                w[a] = xi[a];
            }
            u[p] = h;  // h * 1
            u[d] = u[p] * r;
            w[d] = r;
            row_terms(u, w, ia, ic, cw, terms + q * cw);
        }
        for (std::size_t j = s.f0; j < s.f1; ++j) {
            const Code* code = codes + i0 * p + j;
            double* accj = acc + (j - s.f0) * n_bins * cw;
            for (std::size_t q = 0; q < rows; ++q)
                add_terms<Vec>(accj + static_cast<std::size_t>(code[q * p]) * cw, terms + q * cw, cw);
            if (s.e0 == 0) {
                std::int64_t* cj = count + j * n_bins;
                for (std::size_t q = 0; q < rows; ++q) ++cj[code[q * p]];
            }
        }
    }
}

template <typename Code>
using Accumulate = void (*)(const Job&, const Code*, const Share&, std::size_t, double*, double*, double*,
                            std::int64_t*);

template <typename Code>
void accumulate_plain(const Job& job, const Code* codes, const Share& s, std::size_t block_rows, double* terms,
                      double* uw, double* acc, std::int64_t* count) {
#ifdef TRELVO_GLMTREE_VECTORS
    accumulate_share<Pair>(job, codes, s, block_rows, terms, uw, acc, count);
#else
    accumulate_share<void>(job, codes, s, block_rows, terms, uw, acc, count);
#endif
}

#ifdef TRELVO_GLMTREE_AVX
template <typename Code>
__attribute__((target("avx"))) void accumulate_avx(const Job& job, const Code* codes, const Share& s,
                                                   std::size_t block_rows, double* terms, double* uw, double* acc,
                                                   std::int64_t* count) {
    accumulate_share<Quad>(job, codes, s, block_rows, terms, uw, acc, count);
}
#endif

// The widest accumulation that the processor runs.
template <typename Code>
Accumulate<Code> pick_accumulate() {
#ifdef TRELVO_GLMTREE_AVX
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return accumulate_avx<Code>;
#endif
    return accumulate_plain<Code>;
}

template <typename Code>
void bin_stats(const double* x, std::size_t n, std::size_t p, const Code* codes, const double* r, const double* h,
               std::size_t n_bins, std::int64_t* count, double* zz, double* zr, double* rr, int n_threads) {
    std::fill(count, count + p * n_bins, 0);
    if (n == 0 || p == 0) {
        const std::size_t d = p + 1;
        std::fill(zz, zz + p * n_bins * triangle_size(d), 0.0);
        std::fill(zr, zr + p * n_bins * d, 0.0);
        std::fill(rr, rr + p * n_bins, 0.0);
        return;
    }
    const Layout lay(p);
    const std::size_t d = lay.d, tri = lay.tri;

    // The work is shared out on a grid: ranges of terms (all features each)
    // first, then, when there are more threads than ranges of kLanes terms,
    // ranges of features too. A thread computes each row's terms of its
    // range once, however many features it adds them to.
    const std::size_t quads = lay.width / kLanes;
    int threads = resolve_threads(n_threads, quads * p);
    const double work = static_cast<double>(n) * static_cast<double>(p) * static_cast<double>(lay.k);
    const double by_work = std::floor(work / kWorkPerThread);
    if (by_work < threads) threads = std::max(1, static_cast<int>(by_work));
    const std::size_t t = static_cast<std::size_t>(threads);
    const std::size_t term_parts = std::min(t, quads);
    const std::size_t feature_parts = std::min(p, (t + term_parts - 1) / term_parts);
    std::vector<Share> shares;
    for (std::size_t fp = 0; fp < feature_parts; ++fp)
        for (std::size_t tp = 0; tp < term_parts; ++tp)
            shares.push_back(Share{p * fp / feature_parts, p * (fp + 1) / feature_parts,
                                   quads * tp / term_parts * kLanes, quads * (tp + 1) / term_parts * kLanes});

    const Accumulate<Code> accumulate = pick_accumulate<Code>();
    const Job job{x, n, n_bins, r, h, &lay};
    parallel_for(shares.size(), threads, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t id = first; id < last; ++id) {
            const Share& s = shares[id];
            const std::size_t cw = s.e1 - s.e0, features = s.f1 - s.f0;
            const std::size_t block_rows = std::clamp<std::size_t>(kScratchTerms / cw, 1, kMaxBlockRows);
            std::unique_ptr<double[]> terms(new double[block_rows * cw]);
            std::unique_ptr<double[]> uw(new double[2 * (d + 2)]);
            std::unique_ptr<double[]> acc(new double[features * n_bins * cw]());
            accumulate(job, codes, s, block_rows, terms.get(), uw.get(), acc.get(), count);
            for (std::size_t j = s.f0; j < s.f1; ++j)
                for (std::size_t b = 0; b < n_bins; ++b) {
                    const double* a = acc.get() + ((j - s.f0) * n_bins + b) * cw;
                    const std::size_t cell = j * n_bins + b;
                    for (std::size_t e = s.e0; e < s.e1; ++e) {
                        const double v = a[e - s.e0];
                        if (e < tri)
                            zz[cell * tri + e] = v;
                        else if (e < tri + d)
                            zr[cell * d + (e - tri)] = v;
                        else if (e == tri + d)
                            rr[cell] = v;
                    }
                }
        }
    });
}

}  // namespace

void glmtree_bin_stats(const double* x, std::size_t n, std::size_t p, const std::int32_t* codes,
                       const double* r, const double* h, std::size_t n_bins, std::int64_t* count, double* zz,
                       double* zr, double* rr, int n_threads) {
    bin_stats(x, n, p, codes, r, h, n_bins, count, zz, zr, rr, n_threads);
}

void glmtree_bin_stats(const double* x, std::size_t n, std::size_t p, const std::int64_t* codes,
                       const double* r, const double* h, std::size_t n_bins, std::int64_t* count, double* zz,
                       double* zr, double* rr, int n_threads) {
    bin_stats(x, n, p, codes, r, h, n_bins, count, zz, zr, rr, n_threads);
}

}  // namespace trelvo
