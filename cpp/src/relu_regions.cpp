#include "trelvo/relu_regions.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "trelvo/hashing.hpp"
#include "trelvo/parallel.hpp"

namespace trelvo {
namespace {

// Rows per block of the forward pass and of the numbering passes.
constexpr std::size_t kBlockRows = 2048;
// Regions per block of the local models.
constexpr std::size_t kBlockRegions = 256;
// Hash shards per thread (more shards even out the load).
constexpr int kShardsPerThread = 2;

// new T[count] without initialising its entries (count 0 gets one entry).
template <typename T>
std::unique_ptr<T[]> uninitialized(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[count == 0 ? 1 : count]);
}

std::string entry_text(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// Throws std::domain_error naming the first non-finite weight or bias.
void check_layers_finite(const std::vector<DenseLayer>& layers) {
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const DenseLayer& d = layers[l];
        for (std::size_t i = 0; i < d.n_in; ++i)
            for (std::size_t o = 0; o < d.n_out; ++o)
                if (!std::isfinite(d.weights[i * d.n_out + o]))
                    throw std::domain_error("argument 'weights[" + std::to_string(l) + "]' must be finite, but entry [" +
                                            std::to_string(i) + ", " + std::to_string(o) + "] is " +
                                            entry_text(d.weights[i * d.n_out + o]));
        for (std::size_t o = 0; o < d.n_out; ++o)
            if (!std::isfinite(d.bias[o]))
                throw std::domain_error("argument 'biases[" + std::to_string(l) + "]' must be finite, but entry " +
                                        std::to_string(o) + " is " + entry_text(d.bias[o]));
    }
}

// Throws std::domain_error naming the first non-finite entry of x.
void check_x_finite(const double* x, std::size_t n, std::size_t p) {
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < p; ++c)
            if (!std::isfinite(x[r * p + c]))
                throw std::domain_error("argument 'X' must be finite, but entry [" + std::to_string(r) + ", " +
                                        std::to_string(c) + "] is " + entry_text(x[r * p + c]));
}

inline std::uint64_t hash_words(const std::uint64_t* w, std::size_t n_words) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < n_words; ++i) h = hash_combine(h, w[i]);
    return h;
}

inline unsigned lowest_bit(std::uint64_t w) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(w));
#else
    unsigned b = 0;
    while (!(w & 1)) {
        w >>= 1;
        ++b;
    }
    return b;
#endif
}

// Calls f(o) for every set bit offset + o, o in [0, width), of the pattern,
// in increasing o.
template <typename F>
inline void for_active(const std::uint64_t* pattern, std::size_t offset, std::size_t width, F&& f) {
    const std::size_t end = offset + width;
    for (std::size_t word = offset >> 6; word << 6 < end; ++word) {
        std::uint64_t w = pattern[word];
        const std::size_t base = word << 6;
        if (base < offset) w &= ~std::uint64_t(0) << (offset - base);
        if (end - base < 64) w &= (std::uint64_t(1) << (end - base)) - 1;
        while (w) {
            f(base + lowest_bit(w) - offset);
            w &= w - 1;
        }
    }
}

// Vectors of doubles where the compiler offers vector types: a pair (an
// SSE2 or NEON register) everywhere, four (an AVX register) on x86 when the
// processor has AVX, eight (an AVX-512 register) when it has AVX-512F. Their
// arithmetic is lane by lane, each lane rounded as a double alone (no fused
// multiply-add: GCC contracts only in its GNU dialects, which the build does
// not use, and clang is told not to), so every width gives the same sums.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif
#if defined(__GNUC__) || defined(__clang__)
#define TRELVO_VECTORS 1
#define TRELVO_INLINE inline __attribute__((always_inline))
typedef double Pair __attribute__((vector_size(16)));
#if defined(__x86_64__) || defined(__i386__)
#define TRELVO_AVX_VECTORS 1
typedef double Quad __attribute__((vector_size(32)));
typedef double Octa __attribute__((vector_size(64)));
#endif
#else
#define TRELVO_INLINE inline
#endif

// combine_rows on the W outputs from o, with vectors Vec (void: one double
// at a time): the sums stay in registers over all the rows.
template <typename Vec, std::size_t W>
TRELVO_INLINE void combine_block(const double* init, const double* coef, const std::uint32_t* rows, std::size_t k,
                                 const double* w, std::size_t m, std::size_t o, double* out) {
#ifdef TRELVO_VECTORS
    if constexpr (!std::is_void_v<Vec>) {
        constexpr std::size_t L = sizeof(Vec) / sizeof(double), V = W / L;
        static_assert(W % L == 0);
        Vec acc[V];
        for (std::size_t j = 0; j < V; ++j) {
            acc[j] = Vec{};
            if (init) std::memcpy(&acc[j], init + o + L * j, sizeof(Vec));
        }
        for (std::size_t t = 0; t < k; ++t) {
            const Vec c = Vec{} + coef[t];
            const double* row = w + (rows ? rows[t] : t) * m + o;
            for (std::size_t j = 0; j < V; ++j) {
                Vec v;
                std::memcpy(&v, row + L * j, sizeof(Vec));
                acc[j] += c * v;
            }
        }
        for (std::size_t j = 0; j < V; ++j) std::memcpy(out + o + L * j, &acc[j], sizeof(Vec));
        return;
    }
#endif
    double acc[W];
    for (std::size_t j = 0; j < W; ++j) acc[j] = init ? init[o + j] : 0.0;
    for (std::size_t t = 0; t < k; ++t) {
        const double c = coef[t];
        const double* row = w + (rows ? rows[t] : t) * m + o;
        for (std::size_t j = 0; j < W; ++j) acc[j] += c * row[j];
    }
    for (std::size_t j = 0; j < W; ++j) out[o + j] = acc[j];
}

// out[o] = init[o] + sum_t coef[t] * w[row_t * m + o] for o < m, where row_t
// is rows[t] (t itself when rows is null), the terms added in order of t.
// init may be null (zeros). The outputs go in blocks of eight vectors, then
// of four, two and one (Wide: the widest vector), then of two doubles and
// one; every output is summed in the same order whatever its block.
template <typename Wide, std::size_t L>
TRELVO_INLINE void combine_rows_with(const double* init, const double* coef, const std::uint32_t* rows, std::size_t k,
                                     const double* w, std::size_t m, double* out) {
#ifdef TRELVO_VECTORS
    using Two = Pair;
#else
    using Two = void;
#endif
    std::size_t o = 0;
    for (; o + 8 * L <= m; o += 8 * L) combine_block<Wide, 8 * L>(init, coef, rows, k, w, m, o, out);
    if (o + 4 * L <= m) {
        combine_block<Wide, 4 * L>(init, coef, rows, k, w, m, o, out);
        o += 4 * L;
    }
    if (o + 2 * L <= m) {
        combine_block<Wide, 2 * L>(init, coef, rows, k, w, m, o, out);
        o += 2 * L;
    }
    if constexpr (L > 2) {
        if (o + L <= m) {
            combine_block<Wide, L>(init, coef, rows, k, w, m, o, out);
            o += L;
        }
    }
    // Fewer than L outputs are left: pairs, then one.
    for (; o + 2 <= m; o += 2) combine_block<Two, 2>(init, coef, rows, k, w, m, o, out);
    if (o < m) combine_block<void, 1>(init, coef, rows, k, w, m, o, out);
}

using CombineRows = void (*)(const double*, const double*, const std::uint32_t*, std::size_t, const double*,
                             std::size_t, double*);

void combine_rows_pairs(const double* init, const double* coef, const std::uint32_t* rows, std::size_t k,
                        const double* w, std::size_t m, double* out) {
#ifdef TRELVO_VECTORS
    combine_rows_with<Pair, 2>(init, coef, rows, k, w, m, out);
#else
    combine_rows_with<void, 2>(init, coef, rows, k, w, m, out);
#endif
}

#ifdef TRELVO_AVX_VECTORS
__attribute__((target("avx"))) void combine_rows_quads(const double* init, const double* coef,
                                                       const std::uint32_t* rows, std::size_t k, const double* w,
                                                       std::size_t m, double* out) {
    combine_rows_with<Quad, 4>(init, coef, rows, k, w, m, out);
}

__attribute__((target("avx512f"))) void combine_rows_octs(const double* init, const double* coef,
                                                          const std::uint32_t* rows, std::size_t k, const double* w,
                                                          std::size_t m, double* out) {
    combine_rows_with<Octa, 8>(init, coef, rows, k, w, m, out);
}
#endif

// The widest combine_rows that the processor runs.
CombineRows pick_combine_rows() {
#ifdef TRELVO_AVX_VECTORS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return combine_rows_octs;
    if (__builtin_cpu_supports("avx")) return combine_rows_quads;
#endif
    return combine_rows_pairs;
}

}  // namespace

ReluRegions relu_regions(const double* x, std::size_t n, std::size_t p, const std::vector<DenseLayer>& layers,
                         std::int64_t* region, int n_threads) {
    if (layers.size() < 2) throw std::invalid_argument("the network needs a hidden layer and an output layer");
    for (std::size_t l = 0; l < layers.size(); ++l)
        if (layers[l].n_in != (l == 0 ? p : layers[l - 1].n_out))
            throw std::invalid_argument("the layers' shapes do not chain");
    if (layers.back().n_out != 1) throw std::invalid_argument("the network must have exactly one output");
    for (const DenseLayer& d : layers)
        if (d.n_out > UINT32_MAX) throw std::invalid_argument("a layer has more than 2**32 - 1 units");
    check_layers_finite(layers);

    const std::size_t n_hidden = layers.size() - 1;
    std::vector<std::size_t> bit_offset(n_hidden + 1, 0);
    std::size_t max_width = p;
    for (std::size_t l = 0; l < n_hidden; ++l) {
        bit_offset[l + 1] = bit_offset[l] + layers[l].n_out;
        max_width = std::max(max_width, layers[l].n_out);
    }
    const std::size_t n_words = (bit_offset[n_hidden] + 63) / 64;
    const CombineRows combine_rows = pick_combine_rows();
    ReluRegions out;
    if (n == 0) {
        out.first_row = uninitialized<std::int64_t>(0);
        out.count = uninitialized<std::int64_t>(0);
        out.bias = uninitialized<double>(0);
        out.weights = uninitialized<double>(0);
        return out;
    }
    if (n_words > 0 && n > SIZE_MAX / n_words) throw std::bad_alloc();

    // Forward pass: the packed pattern and its hash for every row. The
    // first layer reads the row itself; later ones only the active units
    // of the layer before, listed as they are found.
    std::unique_ptr<std::uint64_t[]> patterns = uninitialized<std::uint64_t>(n * n_words);
    std::unique_ptr<std::uint64_t[]> hashes = uninitialized<std::uint64_t>(n);
    const std::size_t n_row_blocks = (n + kBlockRows - 1) / kBlockRows;
    std::vector<unsigned char> bad_block(n_row_blocks, 0);
    parallel_for(n, n_threads, kBlockRows, [&](std::size_t begin, std::size_t end) {
        // z: the pre-activations of the current layer; active and value: its
        // active units and their outputs, the inputs of the next layer.
        std::vector<double> z_buf(max_width + 1), value_buf(max_width + 1);
        std::vector<std::uint32_t> active_buf(max_width + 1);
        double* z = z_buf.data();
        double* value = value_buf.data();
        std::uint32_t* active = active_buf.data();
        bool finite = true;
        for (std::size_t r = begin; r < end; ++r) {
            const double* xr = x + r * p;
            for (std::size_t c = 0; c < p; ++c) finite &= std::isfinite(xr[c]);
            std::uint64_t* pat = patterns.get() + r * n_words;
            std::fill(pat, pat + n_words, 0);
            std::size_t n_active = 0;
            for (std::size_t l = 0; l < n_hidden; ++l) {
                const DenseLayer& d = layers[l];
                const std::size_t m = d.n_out;
                if (l == 0)
                    combine_rows(d.bias, xr, nullptr, p, d.weights, m, z);
                else
                    combine_rows(d.bias, value, active, n_active, d.weights, m, z);
                n_active = 0;
                const std::size_t off = bit_offset[l];
                for (std::size_t o = 0; o < m; ++o) {
                    const bool on = z[o] > 0;
                    const std::size_t bit = off + o;
                    pat[bit >> 6] |= std::uint64_t(on) << (bit & 63);
                    active[n_active] = static_cast<std::uint32_t>(o);
                    value[n_active] = z[o];
                    n_active += on;
                }
            }
            hashes[r] = hash_words(pat, n_words);
        }
        if (!finite) bad_block[begin / kBlockRows] = 1;
    });
    if (std::find(bad_block.begin(), bad_block.end(), 1) != bad_block.end()) check_x_finite(x, n, p);

    // rep[r]: the first row with the pattern of row r. The rows are shared
    // out by hash among the shards (a stable counting sort by shard, block
    // by block); each shard owns the patterns whose hash falls in it and
    // meets its rows in row order, so rep depends on the data only, not on
    // the number of shards.
    const int threads = resolve_threads(n_threads, n_row_blocks);
    const std::size_t n_shards = threads <= 1 ? 1 : static_cast<std::size_t>(threads) * kShardsPerThread;
    auto shard_of = [n_shards](std::uint64_t h) {
        return static_cast<std::size_t>(((h >> 32) * n_shards) >> 32);
    };
    // shard_rows[shard_start[s] ...]: the rows of shard s, in row order.
    std::vector<std::size_t> shard_start(n_shards + 1, 0);
    std::unique_ptr<std::size_t[]> shard_rows;
    if (n_shards > 1) {
        // at[b * n_shards + s]: rows of block b in shard s, then where they go.
        std::vector<std::size_t> at(n_row_blocks * n_shards, 0);
        parallel_for(n, n_threads, kBlockRows, [&](std::size_t begin, std::size_t end) {
            std::size_t* c = at.data() + (begin / kBlockRows) * n_shards;
            for (std::size_t r = begin; r < end; ++r) ++c[shard_of(hashes[r])];
        });
        std::size_t pos = 0;
        for (std::size_t s = 0; s < n_shards; ++s) {
            shard_start[s] = pos;
            for (std::size_t b = 0; b < n_row_blocks; ++b) {
                const std::size_t c = at[b * n_shards + s];
                at[b * n_shards + s] = pos;
                pos += c;
            }
        }
        shard_start[n_shards] = pos;
        shard_rows = uninitialized<std::size_t>(n);
        parallel_for(n, n_threads, kBlockRows, [&](std::size_t begin, std::size_t end) {
            std::size_t* next = at.data() + (begin / kBlockRows) * n_shards;
            for (std::size_t r = begin; r < end; ++r) shard_rows[next[shard_of(hashes[r])]++] = r;
        });
    } else {
        shard_start[1] = n;
    }
    auto shard_row = [&](std::size_t i) { return n_shards > 1 ? shard_rows[i] : i; };
    std::unique_ptr<std::int64_t[]> rep = uninitialized<std::int64_t>(n);
    parallel_for(n_shards, n_threads, 1, [&](std::size_t s_begin, std::size_t s_end) {
        for (std::size_t s = s_begin; s < s_end; ++s) {
            const std::size_t first = shard_start[s], last = shard_start[s + 1];
            std::size_t capacity = 16;
            while (capacity < 2 * (last - first)) capacity *= 2;
            const std::size_t mask = capacity - 1;
            std::vector<std::int64_t> slot(capacity, -1);
            for (std::size_t j = first; j < last; ++j) {
                const std::size_t r = shard_row(j);
                const std::uint64_t h = hashes[r];
                const std::uint64_t* pat = patterns.get() + r * n_words;
                for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                    const std::int64_t e = slot[i];
                    if (e < 0) {
                        slot[i] = rep[r] = static_cast<std::int64_t>(r);
                        break;
                    }
                    if (hashes[e] == h &&
                        std::equal(pat, pat + n_words, patterns.get() + static_cast<std::size_t>(e) * n_words)) {
                        rep[r] = e;
                        break;
                    }
                }
            }
        }
    });

    // Number the first rows in row order: count them per block, then each
    // block numbers its own from its offset; the other rows take the number
    // of their first row. A region's rows all lie in one shard, so the
    // shards count them side by side.
    std::vector<std::size_t> block_start(n_row_blocks + 1, 0);
    parallel_for(n, n_threads, kBlockRows, [&](std::size_t begin, std::size_t end) {
        std::size_t firsts = 0;
        for (std::size_t r = begin; r < end; ++r) firsts += rep[r] == static_cast<std::int64_t>(r);
        block_start[begin / kBlockRows + 1] = firsts;
    });
    for (std::size_t b = 0; b < n_row_blocks; ++b) block_start[b + 1] += block_start[b];
    const std::size_t n_regions = block_start[n_row_blocks];
    out.n_regions = n_regions;
    out.first_row = uninitialized<std::int64_t>(n_regions);
    out.count = uninitialized<std::int64_t>(n_regions);
    std::fill(out.count.get(), out.count.get() + n_regions, 0);
    parallel_for(n, n_threads, kBlockRows, [&](std::size_t begin, std::size_t end) {
        std::size_t id = block_start[begin / kBlockRows];
        for (std::size_t r = begin; r < end; ++r)
            if (rep[r] == static_cast<std::int64_t>(r)) {
                region[r] = static_cast<std::int64_t>(id);
                out.first_row[id++] = static_cast<std::int64_t>(r);
            }
    });
    parallel_for(n, n_threads, kBlockRows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            if (rep[r] != static_cast<std::int64_t>(r)) region[r] = region[rep[r]];
    });
    parallel_for(n_shards, n_threads, 1, [&](std::size_t s_begin, std::size_t s_end) {
        for (std::size_t j = shard_start[s_begin]; j < shard_start[s_end]; ++j) ++out.count[region[shard_row(j)]];
    });
    rep.reset();
    shard_rows.reset();
    hashes.reset();

    // Local models, backward from the output, from the pattern of each
    // region's first row: u holds the derivative of the output with respect
    // to the outputs of hidden layer l; each active unit o adds b_l[o] * u[o]
    // to the bias and u[o] times its weights (a row of the transposed W_l,
    // contiguous over the layer's inputs) to the next u, which after the
    // first layer is the region's weights.
    std::vector<std::vector<double>> transposed(n_hidden);
    for (std::size_t l = 0; l < n_hidden; ++l) {
        const DenseLayer& d = layers[l];
        transposed[l].resize(d.n_in * d.n_out);
        for (std::size_t i = 0; i < d.n_in; ++i)
            for (std::size_t o = 0; o < d.n_out; ++o) transposed[l][o * d.n_in + i] = d.weights[i * d.n_out + o];
    }
    out.bias = uninitialized<double>(n_regions);
    out.weights = uninitialized<double>(n_regions * p);
    const DenseLayer& last = layers.back();
    parallel_for(n_regions, n_threads, kBlockRegions, [&](std::size_t begin, std::size_t end) {
        std::vector<double> u_buf(max_width + 1), grad_buf(max_width + 1);
        std::vector<std::uint32_t> active_buf(max_width + 1);
        double* u = u_buf.data();
        double* grad = grad_buf.data();
        std::uint32_t* active = active_buf.data();
        for (std::size_t g = begin; g < end; ++g) {
            const std::uint64_t* pat = patterns.get() + static_cast<std::size_t>(out.first_row[g]) * n_words;
            if (last.n_in) std::memcpy(u, last.weights, last.n_in * sizeof(double));
            double bias = last.bias[0];
            for (std::size_t l = n_hidden; l-- > 0;) {
                const DenseLayer& d = layers[l];
                std::size_t n_active = 0;
                for_active(pat, bit_offset[l], d.n_out, [&](std::size_t o) {
                    active[n_active] = static_cast<std::uint32_t>(o);
                    grad[n_active] = u[o];
                    ++n_active;
                });
                // b_l . (D_l u) in four interleaved sums, so that the additions
                // do not wait on each other.
                double part[4] = {0.0, 0.0, 0.0, 0.0};
                std::size_t t = 0;
                for (; t + 4 <= n_active; t += 4)
                    for (std::size_t j = 0; j < 4; ++j) part[j] += d.bias[active[t + j]] * grad[t + j];
                for (std::size_t j = 0; t < n_active; ++t, ++j) part[j] += d.bias[active[t]] * grad[t];
                bias += (part[0] + part[1]) + (part[2] + part[3]);
                combine_rows(nullptr, grad, active, n_active, transposed[l].data(), d.n_in, u);
            }
            out.bias[g] = bias;
            if (p) std::memcpy(out.weights.get() + g * p, u, p * sizeof(double));
        }
    });
    return out;
}

}  // namespace trelvo
