#include "trelvo/leaf_distance.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "trelvo/parallel.hpp"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(TRELVO_NO_SIMD)
#include <emmintrin.h>
#define TRELVO_LEAF_SSE2 1
#endif

namespace trelvo {
namespace {

// Rows of the first operand handled by one work item of leaf_hamming.
constexpr std::size_t kRowBlock = 32;
// Rows of the first operand per block of nearest_rows.
constexpr std::size_t kNearestBlock = 64;
// Rows per block when scanning the ids for their range.
constexpr std::size_t kScanBlock = 1024;

// Rows of the second operand per tile: about 24 KiB of ids, so a tile stays
// in L1 while the rows of a block are compared with it.
std::size_t tile_rows(std::size_t row_bytes) {
    std::size_t rows = (24576 / std::max<std::size_t>(row_bytes, 1)) & ~std::size_t(3);
    return std::clamp<std::size_t>(rows, 4, 512);
}

#ifdef TRELVO_LEAF_SSE2
// Per element type: the equality mask of 16 bytes of ids, adding a mask to a
// lane counter, how many masks a counter absorbs, and the sum of its lanes.
template <typename E>
struct Simd;

template <>
struct Simd<std::uint8_t> {
    static constexpr std::size_t kMaxSteps = 255;
    static __m128i eq(__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); }
    static __m128i add(__m128i acc, __m128i mask) { return _mm_sub_epi8(acc, mask); }
    static std::int64_t total(__m128i acc) {
        alignas(16) std::uint64_t l[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(l), _mm_sad_epu8(acc, _mm_setzero_si128()));
        return static_cast<std::int64_t>(l[0] + l[1]);
    }
};

template <>
struct Simd<std::uint16_t> {
    static constexpr std::size_t kMaxSteps = 32767;  // lanes stay valid int16 for madd
    static __m128i eq(__m128i a, __m128i b) { return _mm_cmpeq_epi16(a, b); }
    static __m128i add(__m128i acc, __m128i mask) { return _mm_sub_epi16(acc, mask); }
    static std::int64_t total(__m128i acc) {
        alignas(16) std::int32_t l[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(l), _mm_madd_epi16(acc, _mm_set1_epi16(1)));
        return std::int64_t(l[0]) + l[1] + l[2] + l[3];
    }
};

template <>
struct Simd<std::int32_t> {
    static constexpr std::size_t kMaxSteps = std::size_t(1) << 30;
    static __m128i eq(__m128i a, __m128i b) { return _mm_cmpeq_epi32(a, b); }
    static __m128i add(__m128i acc, __m128i mask) { return _mm_sub_epi32(acc, mask); }
    static std::int64_t total(__m128i acc) {
        alignas(16) std::int32_t l[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(l), acc);
        return std::int64_t(l[0]) + l[1] + l[2] + l[3];
    }
};
#endif

// Number of differing positions among the first `len` ids of NX rows of x
// (row r at x + r * stride) against NY rows of y (row c at y + c * stride),
// written to diff[r * NY + c]. Each row is loaded once per step and compared
// with every row of the other side.
template <typename E, int NX, int NY>
void count_diff(const E* x, const E* y, std::size_t stride, std::size_t len, std::int64_t* diff) {
    std::int64_t equal[NX * NY] = {};
    std::size_t t = 0;
#ifdef TRELVO_LEAF_SSE2
    constexpr std::size_t kLanes = 16 / sizeof(E);
    const std::size_t n_vec = len / kLanes;
    std::size_t v = 0;
    while (v < n_vec) {
        const std::size_t stop = std::min(n_vec, v + Simd<E>::kMaxSteps);
        __m128i acc[NX * NY];
        for (int q = 0; q < NX * NY; ++q) acc[q] = _mm_setzero_si128();
        for (; v < stop; ++v) {
            __m128i xv[NX];
            for (int r = 0; r < NX; ++r)
                xv[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + r * stride + v * kLanes));
            for (int c = 0; c < NY; ++c) {
                const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + c * stride + v * kLanes));
                for (int r = 0; r < NX; ++r) acc[r * NY + c] = Simd<E>::add(acc[r * NY + c], Simd<E>::eq(xv[r], yv));
            }
        }
        for (int q = 0; q < NX * NY; ++q) equal[q] += Simd<E>::total(acc[q]);
    }
    t = n_vec * kLanes;
#endif
    for (; t < len; ++t)
        for (int r = 0; r < NX; ++r)
            for (int c = 0; c < NY; ++c) equal[r * NY + c] += (x[r * stride + t] == y[c * stride + t]);
    for (int q = 0; q < NX * NY; ++q) diff[q] = static_cast<std::int64_t>(len) - equal[q];
}

// count / T for every count 0..T: the same correctly rounded division a
// reference computes, done once per count instead of once per pair.
class Fractions {
public:
    explicit Fractions(std::size_t T) : T_(static_cast<double>(T)) {
        if (T <= kMaxTable) {
            table_.resize(T + 1);
            for (std::size_t c = 0; c <= T; ++c) table_[c] = static_cast<double>(c) / T_;
        }
    }
    double operator()(std::int64_t c) const {
        return table_.empty() ? static_cast<double>(c) / T_ : table_[static_cast<std::size_t>(c)];
    }

private:
    static constexpr std::size_t kMaxTable = std::size_t(1) << 16;
    double T_;
    std::vector<double> table_;
};

// Writes out[i * m + j] for rows i of a and j of b with the given row stride
// (in ids) and number of compared ids per row. Padding ids beyond T must be
// equal in a and b.
template <typename E>
void hamming_tiles(const E* a, std::size_t n, const E* b, std::size_t m, std::size_t stride,
                   std::size_t len, const Fractions& frac, double* out, int n_threads) {
    const std::size_t cb = tile_rows(stride * sizeof(E));
    const std::size_t n_rb = (n + kRowBlock - 1) / kRowBlock;
    // A work item is a block of rows of a against all of b, so that each
    // thread fills whole output rows (first touches of fresh output pages are
    // then contiguous per thread). With too few row blocks to feed every
    // thread, items are split further by column chunks.
    const int threads = resolve_threads(n_threads, n_rb);
    const std::size_t chunk = n_rb >= 4 * static_cast<std::size_t>(threads) ? m : cb;
    const std::size_t n_cc = (m + chunk - 1) / chunk;

    parallel_for(n_rb * n_cc, n_threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t i0 = (item / n_cc) * kRowBlock, i1 = std::min(n, i0 + kRowBlock);
            const std::size_t c0 = (item % n_cc) * chunk, c1 = std::min(m, c0 + chunk);
            for (std::size_t j0 = c0; j0 < c1; j0 += cb) {
                const std::size_t j1 = std::min(c1, j0 + cb);
                std::size_t i = i0;
                for (; i + 2 <= i1; i += 2) {
                    const E* x = a + i * stride;
                    double* r0 = out + i * m;
                    double* r1 = r0 + m;
                    std::size_t j = j0;
                    for (; j + 4 <= j1; j += 4) {
                        std::int64_t c[8];
                        count_diff<E, 2, 4>(x, b + j * stride, stride, len, c);
                        for (std::size_t q = 0; q < 4; ++q) {
                            r0[j + q] = frac(c[q]);
                            r1[j + q] = frac(c[4 + q]);
                        }
                    }
                    for (; j < j1; ++j) {
                        std::int64_t c[2];
                        count_diff<E, 2, 1>(x, b + j * stride, stride, len, c);
                        r0[j] = frac(c[0]);
                        r1[j] = frac(c[1]);
                    }
                }
                for (; i < i1; ++i) {
                    const E* x = a + i * stride;
                    double* row = out + i * m;
                    std::size_t j = j0;
                    for (; j + 4 <= j1; j += 4) {
                        std::int64_t c[4];
                        count_diff<E, 1, 4>(x, b + j * stride, stride, len, c);
                        for (std::size_t q = 0; q < 4; ++q) row[j + q] = frac(c[q]);
                    }
                    for (; j < j1; ++j) {
                        std::int64_t c[1];
                        count_diff<E, 1, 1>(x, b + j * stride, stride, len, c);
                        row[j] = frac(c[0]);
                    }
                }
            }
        }
    });
}

// Smallest and largest id of each position over the rows of a and b.
void id_ranges(const std::int32_t* a, std::size_t n, const std::int32_t* b, std::size_t m, std::size_t T,
               std::vector<std::int32_t>& lo, std::vector<std::int32_t>& hi, int n_threads) {
    const std::size_t rows = n + m;
    const std::size_t n_blocks = (rows + kScanBlock - 1) / kScanBlock;
    std::vector<std::int32_t> blo(n_blocks * T), bhi(n_blocks * T);
    parallel_for(rows, n_threads, kScanBlock, [&](std::size_t r0, std::size_t r1) {
        std::int32_t* l = blo.data() + (r0 / kScanBlock) * T;
        std::int32_t* h = bhi.data() + (r0 / kScanBlock) * T;
        std::fill(l, l + T, std::numeric_limits<std::int32_t>::max());
        std::fill(h, h + T, std::numeric_limits<std::int32_t>::min());
        for (std::size_t r = r0; r < r1; ++r) {
            const std::int32_t* row = r < n ? a + r * T : b + (r - n) * T;
            for (std::size_t t = 0; t < T; ++t) {
                l[t] = std::min(l[t], row[t]);
                h[t] = std::max(h[t], row[t]);
            }
        }
    });
    lo.assign(T, std::numeric_limits<std::int32_t>::max());
    hi.assign(T, std::numeric_limits<std::int32_t>::min());
    for (std::size_t k = 0; k < n_blocks; ++k)
        for (std::size_t t = 0; t < T; ++t) {
            lo[t] = std::min(lo[t], blo[k * T + t]);
            hi[t] = std::max(hi[t], bhi[k * T + t]);
        }
}

// Recode ids as E (id - lo[t], an injective map per position, so equality is
// unchanged) into rows of `stride` ids, the padding set to 0 on both sides.
template <typename E>
std::unique_ptr<E[]> recode(const std::int32_t* src, std::size_t rows, std::size_t T, std::size_t stride,
                            const std::vector<std::int32_t>& lo, int n_threads) {
    std::unique_ptr<E[]> dst(new E[std::max<std::size_t>(rows * stride, 1)]);
    parallel_for(rows, n_threads, kScanBlock, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            const std::int32_t* s = src + r * T;
            E* d = dst.get() + r * stride;
            for (std::size_t t = 0; t < T; ++t)
                d[t] = static_cast<E>(static_cast<std::int64_t>(s[t]) - static_cast<std::int64_t>(lo[t]));
            for (std::size_t t = T; t < stride; ++t) d[t] = 0;
        }
    });
    return dst;
}

template <typename E>
void hamming_recoded(const std::int32_t* a, std::size_t n, const std::int32_t* b, std::size_t m, std::size_t T,
                     const std::vector<std::int32_t>& lo, const Fractions& frac, double* out, int n_threads) {
    constexpr std::size_t kLanes = 16 / sizeof(E);
    const std::size_t stride = (T + kLanes - 1) / kLanes * kLanes;
    const auto ca = recode<E>(a, n, T, stride, lo, n_threads);
    const auto cb = recode<E>(b, m, T, stride, lo, n_threads);
    // The padding is equal on both sides, so comparing whole padded rows and
    // subtracting nothing gives the differences over the T real ids.
    hamming_tiles<E>(ca.get(), n, cb.get(), m, stride, stride, frac, out, n_threads);
}

void check_trees(std::size_t n_trees) {
    if (n_trees == 0) throw std::invalid_argument("leaf-index rows must have at least one tree (T > 0)");
}

}  // namespace

void leaf_hamming(const std::int32_t* a, std::size_t n, const std::int32_t* b, std::size_t m,
                  std::size_t n_trees, double* out, int n_threads) {
    check_trees(n_trees);
    if (n == 0 || m == 0) return;
    const std::size_t T = n_trees;
    const Fractions frac(T);

    // Leaf ids of one tree usually span a small range: compared as 8- or
    // 16-bit codes, a 16-byte step covers 4x or 2x as many trees.
    std::vector<std::int32_t> lo, hi;
    id_ranges(a, n, b, m, T, lo, hi, n_threads);
    std::int64_t span = 0;
    for (std::size_t t = 0; t < T; ++t) span = std::max<std::int64_t>(span, std::int64_t(hi[t]) - lo[t]);

    if (span <= std::numeric_limits<std::uint8_t>::max())
        hamming_recoded<std::uint8_t>(a, n, b, m, T, lo, frac, out, n_threads);
    else if (span <= std::numeric_limits<std::uint16_t>::max())
        hamming_recoded<std::uint16_t>(a, n, b, m, T, lo, frac, out, n_threads);
    else
        hamming_tiles<std::int32_t>(a, n, b, m, T, T, frac, out, n_threads);
}

void nearest_rows(const std::int32_t* a, std::size_t n, const std::int32_t* centers, std::size_t k,
                  std::size_t n_trees, std::int64_t* index, double* distance, int n_threads) {
    check_trees(n_trees);
    if (k == 0) throw std::invalid_argument("nearest_rows needs at least one center (k > 0)");
    if (n == 0) return;
    const std::size_t T = n_trees;
    const std::size_t cb = tile_rows(T * sizeof(std::int32_t));

    // Works on the caller's ids directly: beyond the outputs, a block keeps
    // only its running minima.
    parallel_for(n, n_threads, kNearestBlock, [&](std::size_t i0, std::size_t i1) {
        std::int64_t best[kNearestBlock];
        std::int64_t best_idx[kNearestBlock];
        std::fill(best, best + (i1 - i0), std::numeric_limits<std::int64_t>::max());
        std::fill(best_idx, best_idx + (i1 - i0), 0);
        // Centers are visited in increasing index and replace the best only
        // when strictly nearer, so the first minimum wins.
        for (std::size_t j0 = 0; j0 < k; j0 += cb) {
            const std::size_t j1 = std::min(k, j0 + cb);
            for (std::size_t i = i0; i < i1; ++i) {
                const std::int32_t* x = a + i * T;
                std::int64_t& bc = best[i - i0];
                std::int64_t& bi = best_idx[i - i0];
                std::size_t j = j0;
                std::int64_t c[4];
                for (; j + 4 <= j1; j += 4) {
                    count_diff<std::int32_t, 1, 4>(x, centers + j * T, T, T, c);
                    for (std::size_t q = 0; q < 4; ++q)
                        if (c[q] < bc) {
                            bc = c[q];
                            bi = static_cast<std::int64_t>(j + q);
                        }
                }
                for (; j < j1; ++j) {
                    count_diff<std::int32_t, 1, 1>(x, centers + j * T, T, T, c);
                    if (c[0] < bc) {
                        bc = c[0];
                        bi = static_cast<std::int64_t>(j);
                    }
                }
            }
        }
        const double denom = static_cast<double>(T);
        for (std::size_t i = i0; i < i1; ++i) {
            index[i] = best_idx[i - i0];
            distance[i] = static_cast<double>(best[i - i0]) / denom;
        }
    });
}

}  // namespace trelvo
