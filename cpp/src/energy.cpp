#include "trelvo/energy.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "trelvo/parallel.hpp"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(TRELVO_NO_SIMD)
#include <emmintrin.h>
#define TRELVO_ENERGY_SSE2 1
#endif

namespace trelvo {
namespace {

// Rows of the first sample per block. Partial sums are kept per block, so
// this constant (not the thread count) fixes the order of summation.
constexpr std::size_t kRowBlock = 32;

// Rows of the second sample per tile, held transposed (p x width doubles,
// about 32 KiB when p is small).
std::size_t tile_width(std::size_t p) {
    std::size_t w = (4096 / p) & ~std::size_t(1);
    return std::clamp<std::size_t>(w, 8, 256);
}

// Neumaier's compensated sum. A non-finite total is returned as is (the
// compensation would turn an infinite total into NaN).
struct CompensatedSum {
    double sum = 0.0;
    double comp = 0.0;
    void add(double v) {
        const double t = sum + v;
        if (std::fabs(sum) >= std::fabs(v))
            comp += (sum - t) + v;
        else
            comp += (v - t) + sum;
        sum = t;
    }
    double value() const { return std::isfinite(sum) ? sum + comp : sum; }
};

double pairwise_sum(const double* v, std::size_t n) {
    if (n <= 8) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += v[i];
        return s;
    }
    const std::size_t h = n / 2;
    return pairwise_sum(v, h) + pairwise_sum(v + h, n - h);
}

// tile[k * width + (j - j0)] = y[j * p + k] for j in [j0, j1).
void load_tile(const double* y, std::size_t p, std::size_t j0, std::size_t j1, double* tile,
               std::size_t width) {
    for (std::size_t j = j0; j < j1; ++j) {
        const double* row = y + j * p;
        double* col = tile + (j - j0);
        for (std::size_t k = 0; k < p; ++k) col[k * width] = row[k];
    }
}

// Sum over tile columns c in [lo, hi) of the Euclidean distance between xi
// and column c. Squared differences are added in coordinate order.
double tile_sum(const double* xi, const double* tile, std::size_t width, std::size_t p,
                std::size_t lo, std::size_t hi) {
    std::size_t c = lo;
    double total = 0.0;
#ifdef TRELVO_ENERGY_SSE2
    __m128d acc0 = _mm_setzero_pd(), acc1 = _mm_setzero_pd();
    for (; c + 4 <= hi; c += 4) {
        __m128d q0 = _mm_setzero_pd(), q1 = _mm_setzero_pd();
        for (std::size_t k = 0; k < p; ++k) {
            const __m128d xk = _mm_set1_pd(xi[k]);
            const double* col = tile + k * width + c;
            const __m128d d0 = _mm_sub_pd(_mm_loadu_pd(col), xk);
            const __m128d d1 = _mm_sub_pd(_mm_loadu_pd(col + 2), xk);
            q0 = _mm_add_pd(q0, _mm_mul_pd(d0, d0));
            q1 = _mm_add_pd(q1, _mm_mul_pd(d1, d1));
        }
        acc0 = _mm_add_pd(acc0, _mm_sqrt_pd(q0));
        acc1 = _mm_add_pd(acc1, _mm_sqrt_pd(q1));
    }
    for (; c + 2 <= hi; c += 2) {
        __m128d q0 = _mm_setzero_pd();
        for (std::size_t k = 0; k < p; ++k) {
            const __m128d d0 = _mm_sub_pd(_mm_loadu_pd(tile + k * width + c), _mm_set1_pd(xi[k]));
            q0 = _mm_add_pd(q0, _mm_mul_pd(d0, d0));
        }
        acc0 = _mm_add_pd(acc0, _mm_sqrt_pd(q0));
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, _mm_add_pd(acc0, acc1));
    total = lanes[0] + lanes[1];
#endif
    for (; c < hi; ++c) {
        double q = 0.0;
        for (std::size_t k = 0; k < p; ++k) {
            const double d = tile[k * width + c] - xi[k];
            q += d * d;
        }
        total += std::sqrt(q);
    }
    return total;
}

void check_shape(std::size_t rows, std::size_t p, const char* what) {
    if (p == 0) throw std::invalid_argument("energy distance needs at least one column (p > 0)");
    if (rows == 0) throw std::invalid_argument(std::string("energy distance needs a non-empty sample ") + what);
}

}  // namespace

double sum_cross_distances(const double* x, std::size_t n, const double* y, std::size_t m,
                           std::size_t p, int n_threads) {
    if (n == 0 || m == 0 || p == 0) return 0.0;
    const std::size_t width = tile_width(p);
    std::vector<double> block_sums((n + kRowBlock - 1) / kRowBlock, 0.0);
    parallel_for(n, n_threads, kRowBlock, [&](std::size_t i0, std::size_t i1) {
        std::vector<double> tile(p * width);
        CompensatedSum s;
        for (std::size_t j0 = 0; j0 < m; j0 += width) {
            const std::size_t j1 = std::min(m, j0 + width);
            load_tile(y, p, j0, j1, tile.data(), width);
            for (std::size_t i = i0; i < i1; ++i)
                s.add(tile_sum(x + i * p, tile.data(), width, p, 0, j1 - j0));
        }
        block_sums[i0 / kRowBlock] = s.value();
    });
    return pairwise_sum(block_sums.data(), block_sums.size());
}

double sum_pair_distances(const double* x, std::size_t n, std::size_t p, int n_threads) {
    if (n < 2 || p == 0) return 0.0;
    const std::size_t width = tile_width(p);
    std::vector<double> block_sums((n + kRowBlock - 1) / kRowBlock, 0.0);
    // Blocks near the top carry the most pairs; parallel_for hands blocks out
    // in order, so the long ones start first.
    parallel_for(n, n_threads, kRowBlock, [&](std::size_t i0, std::size_t i1) {
        std::vector<double> tile(p * width);
        CompensatedSum s;
        for (std::size_t j0 = i0 + 1; j0 < n; j0 += width) {
            const std::size_t j1 = std::min(n, j0 + width);
            load_tile(x, p, j0, j1, tile.data(), width);
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t lo = i + 1 > j0 ? i + 1 - j0 : 0;  // pairs j > i only
                if (lo < j1 - j0) s.add(tile_sum(x + i * p, tile.data(), width, p, lo, j1 - j0));
            }
        }
        block_sums[i0 / kRowBlock] = s.value();
    });
    return pairwise_sum(block_sums.data(), block_sums.size());
}

double energy_distance(const double* x, std::size_t n, const double* y, std::size_t m,
                       std::size_t p, int n_threads) {
    check_shape(n, p, "x");
    check_shape(m, p, "y");
    const double dn = static_cast<double>(n), dm = static_cast<double>(m);
    const double mean_xy = sum_cross_distances(x, n, y, m, p, n_threads) / (dn * dm);
    const double mean_xx = 2.0 * sum_pair_distances(x, n, p, n_threads) / (dn * dn);
    const double mean_yy = 2.0 * sum_pair_distances(y, m, p, n_threads) / (dm * dm);
    return 2.0 * mean_xy - mean_xx - mean_yy;
}

}  // namespace trelvo
