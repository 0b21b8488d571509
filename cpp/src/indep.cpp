#include "trelvo/indep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "trelvo/parallel.hpp"

namespace trelvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Below this many multiply-adds a kernel runs on the calling thread: starting
// threads would cost more than the work. Results never depend on it.
constexpr std::size_t kSerialWork = std::size_t(1) << 21;

int threads_for(std::size_t work, int n_threads) { return work < kSerialWork ? 1 : n_threads; }

// numpy's pairwise summation of n contiguous doubles (the inner loop of
// numpy.add.reduce): fewer than 8 values are added in order, up to 128 with
// eight interleaved partial sums, longer runs are split in two halves whose
// length is a multiple of 8. Mirrored step for step so that sums agree bit
// for bit with numpy's.
double numpy_pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return numpy_pairwise_sum(a, n2) + numpy_pairwise_sum(a + n2, n - n2);
}

// Dot product with eight interleaved partial sums (a fixed order: the same
// inputs always give the same bits).
double dot(const double* u, const double* v, std::size_t n) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) s[j] += u[i + j] * v[i + j];
    for (; i < n; ++i) s[0] += u[i] * v[i];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The h-th smallest (0-based) of v, whose values are not NaN; with `below`
// also the (h - 1)-th (h must then be > 0). v is reordered.
//
// A fixed sample of v (every (n / 1024)-th value) brackets rank h between two
// of its order statistics; a branch-free pass counts the values below and
// inside the bracket, a second moves those inside to the front, and only
// these are ordered. If the bracket misses the rank (an unrepresentative
// sample), all of v is ordered instead; either way the exact order
// statistics result.
double select_rank(std::vector<double>& v, std::size_t h, double* below) {
    const std::size_t n = v.size();
    constexpr std::size_t kSample = 1024, kMargin = 40;
    if (n > 8 * kSample) {
        std::vector<double> sample(kSample);
        for (std::size_t i = 0; i < kSample; ++i) sample[i] = v[i * (n / kSample)];
        std::sort(sample.begin(), sample.end());
        const std::size_t pos = static_cast<std::size_t>(static_cast<double>(h) / static_cast<double>(n) * kSample);
        const double lo = sample[pos > kMargin ? pos - kMargin : 0];
        const double hi = sample[std::min(kSample - 1, pos + kMargin)];
        std::size_t n_below = 0, n_inside = 0;
        for (double d : v) {
            n_below += static_cast<std::size_t>(d < lo);
            n_inside += static_cast<std::size_t>((d >= lo) & (d <= hi));
        }
        const std::size_t first = below ? h - 1 : h;
        if (n_below <= first && h < n_below + n_inside) {
            std::size_t k = 0;
            for (std::size_t i = 0; i < n; ++i) {  // k <= i: compaction in place
                const double d = v[i];
                v[k] = d;
                k += static_cast<std::size_t>((d >= lo) & (d <= hi));
            }
            const auto nth = v.begin() + static_cast<std::ptrdiff_t>(h - n_below);
            std::nth_element(v.begin(), nth, v.begin() + static_cast<std::ptrdiff_t>(n_inside));
            if (below) *below = *std::max_element(v.begin(), nth);
            return *nth;
        }
    }
    const auto nth = v.begin() + static_cast<std::ptrdiff_t>(h);
    std::nth_element(v.begin(), nth, v.end());
    if (below) *below = *std::max_element(v.begin(), nth);
    return *nth;
}

// The same median for one column (k == 1), without the buffer of pairs.
// Sorted, the values s give the squared distances fl(fl(s[h] - s[l])^2),
// l < h, rising in h and falling in l (rounding is monotone and symmetric
// under negation, so these are exactly the values numpy computes for the
// pairs in any order). The count of pairs at or below a value t is then one
// two-pointer walk, and the order statistics are found by bisection over
// the bit patterns of non-negative doubles, which order like the numbers.
double median_pair_distance_1d(const double* a, std::size_t m) {
    std::vector<double> s(a, a + m);
    std::size_t pos_inf = 0, neg_inf = 0;
    for (double v : s) {
        if (std::isnan(v)) return kNaN;
        pos_inf += static_cast<std::size_t>(v == std::numeric_limits<double>::infinity());
        neg_inf += static_cast<std::size_t>(v == -std::numeric_limits<double>::infinity());
    }
    if (pos_inf > 1 || neg_inf > 1) return kNaN;  // inf - inf
    std::sort(s.begin(), s.end());
    auto sq = [&](std::size_t l, std::size_t h) {
        const double d = s[h] - s[l];
        return d * d;
    };
    auto count_at_most = [&](double t) {
        std::size_t count = 0, h = 0;
        for (std::size_t l = 0; l + 1 < m; ++l) {
            if (h < l + 1) h = l + 1;
            while (h < m && sq(l, h) <= t) ++h;
            count += h - l - 1;
        }
        return count;
    };
    auto bits = [](double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    auto value = [](std::uint64_t u) {
        double v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    };
    // The rank-th smallest squared distance: the least t with count(<= t) > rank.
    auto order_statistic = [&](std::size_t rank) {
        std::uint64_t lo = 0, hi = bits(std::numeric_limits<double>::infinity());
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (count_at_most(value(mid)) > rank)
                hi = mid;
            else
                lo = mid + 1;
        }
        return value(lo);
    };
    const std::size_t pairs = m * (m - 1) / 2, h = pairs / 2;
    const double upper = std::sqrt(order_statistic(h));
    if (pairs % 2 == 1) return upper;
    return (std::sqrt(order_statistic(h - 1)) + upper) / 2.0;
}

// Rows of one block of the covariance kernels: partial sums are kept per
// block and added in block order, so this (not the thread count) fixes the
// order of summation. At most kMaxPartials doubles of partial sums are held.
constexpr std::size_t kRowBlock = 512;
constexpr std::size_t kMaxPartials = std::size_t(1) << 20;

// Leading dimension of a block of `len` values per column: a multiple of 8
// doubles that is not a power of two, so that the columns of a block do not
// all fall into one cache set.
std::size_t padded(std::size_t len) { return (len + 7) / 8 * 8 + 8; }

std::size_t row_block(std::size_t n, std::size_t partial_size) {
    const std::size_t max_blocks = std::max<std::size_t>(1, kMaxPartials / std::max<std::size_t>(partial_size, 1));
    return std::max(kRowBlock, (n + max_blocks - 1) / max_blocks);
}

// Column sums of a (n x cols), by fixed row blocks added in block order.
std::vector<double> column_means(const double* a, std::size_t n, std::size_t cols, std::size_t block,
                                 int n_threads) {
    const std::size_t n_blocks = (n + block - 1) / block;
    std::vector<double> partial(n_blocks * cols, 0.0);
    parallel_for(n, n_threads, block, [&](std::size_t begin, std::size_t end) {
        double* acc = partial.data() + (begin / block) * cols;
        for (std::size_t r = begin; r < end; ++r)
            for (std::size_t c = 0; c < cols; ++c) acc[c] += a[r * cols + c];
    });
    std::vector<double> mean(cols, 0.0);
    for (std::size_t b = 0; b < n_blocks; ++b)
        for (std::size_t c = 0; c < cols; ++c) mean[c] += partial[b * cols + c];
    for (double& m : mean) m /= static_cast<double>(n);
    return mean;
}

}  // namespace

double median_pair_distance(const double* a, std::size_t m, std::size_t k, int n_threads) {
    if (m < 2) return kNaN;
    if (k == 0) return 0.0;
    if (k == 1) return median_pair_distance_1d(a, m);
    const std::size_t pairs = m * (m - 1) / 2;
    // Squared distances: the square root is monotone, so the middle values of
    // the distances are the square roots of the middle squared distances.
    std::vector<double> sq_dist(pairs);
    // Row i holds its i pairs (i, 0) ... (i, i - 1) from offset i * (i - 1) / 2.
    parallel_for(m, threads_for(pairs * k, n_threads), 16, [&](std::size_t begin, std::size_t end) {
        std::vector<double> sq(k);
        for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i) {
            const double* ai = a + i * k;
            double* out = sq_dist.data() + i * (i - 1) / 2;
            for (std::size_t j = 0; j < i; ++j) {
                const double* aj = a + j * k;
                for (std::size_t c = 0; c < k; ++c) {
                    const double d = aj[c] - ai[c];
                    sq[c] = d * d;
                }
                out[j] = numpy_pairwise_sum(sq.data(), k);
            }
        }
    });
    for (double d : sq_dist)
        if (std::isnan(d)) return kNaN;
    // numpy.median: the middle value, or the mean of the two middle values.
    const std::size_t h = pairs / 2;
    double lower = 0.0;
    const double upper = std::sqrt(select_rank(sq_dist, h, pairs % 2 == 0 ? &lower : nullptr));
    return pairs % 2 == 1 ? upper : (std::sqrt(lower) + upper) / 2.0;
}

void cross_covariance(const double* a, const double* b, std::size_t n, std::size_t p,
                      std::size_t q, double* out, int n_threads) {
    if (p == 0 || q == 0) return;
    if (n < 2) {
        std::fill(out, out + p * q, kNaN);
        return;
    }
    const std::size_t cells = p * q;
    const std::size_t block = row_block(n, std::max(cells, p + q));
    const int threads = threads_for(n * (cells + p + q), n_threads);
    const std::vector<double> mean_a = column_means(a, n, p, block, threads);
    const std::vector<double> mean_b = column_means(b, n, q, block, threads);
    const std::size_t n_blocks = (n + block - 1) / block;
    std::vector<double> partial(n_blocks * cells, 0.0);
    // Per block: the centred columns of both, contiguous, then one dot product
    // per cell (register sums, no stores in the inner loop).
    parallel_for(n, threads, block, [&](std::size_t begin, std::size_t end) {
        const std::size_t len = end - begin, ld = padded(len);
        std::vector<double> ca(p * ld), cb(q * ld);
        for (std::size_t r = 0; r < len; ++r) {
            for (std::size_t i = 0; i < p; ++i) ca[i * ld + r] = a[(begin + r) * p + i] - mean_a[i];
            for (std::size_t j = 0; j < q; ++j) cb[j * ld + r] = b[(begin + r) * q + j] - mean_b[j];
        }
        double* acc = partial.data() + (begin / block) * cells;
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < q; ++j) acc[i * q + j] = dot(ca.data() + i * ld, cb.data() + j * ld, len);
    });
    const double scale = 1.0 / static_cast<double>(n - 1);
    for (std::size_t c = 0; c < cells; ++c) {
        double total = 0.0;
        for (std::size_t blk = 0; blk < n_blocks; ++blk) total += partial[blk * cells + c];
        out[c] = total * scale;
    }
}

void null_covariance(const double* x, const double* y, std::size_t n, std::size_t p,
                     std::size_t q, double* out, int n_threads) {
    const std::size_t pq = p * q;
    if (pq == 0) return;
    if (n == 0) {
        std::fill(out, out + pq * pq, kNaN);
        return;
    }
    // The matrix is the sum over rows of (x_r x_r^T) kron (y_r y_r^T): entry
    // ((j, i), (j', i')) is sum_r (x_ri x_ri') (y_rj y_rj'). Only the pairs
    // i <= i' and j <= j' are summed: px = p (p + 1) / 2 products of x
    // columns, py = q (q + 1) / 2 of y columns, px * py dot products.
    const std::size_t px = p * (p + 1) / 2, py = q * (q + 1) / 2;
    const std::size_t cells = px * py;
    const std::size_t block = row_block(n, cells + px + py);
    const std::size_t n_blocks = (n + block - 1) / block;
    std::vector<double> partial(n_blocks * cells, 0.0);
    parallel_for(n, threads_for(n * (cells + px + py), n_threads), block, [&](std::size_t begin, std::size_t end) {
        const std::size_t len = end - begin, ld = padded(len);
        std::vector<double> xx(px * ld), yy(py * ld);
        for (std::size_t r = 0; r < len; ++r) {
            const double* xr = x + (begin + r) * p;
            const double* yr = y + (begin + r) * q;
            std::size_t c = 0;
            for (std::size_t i = 0; i < p; ++i)
                for (std::size_t k = i; k < p; ++k) xx[(c++) * ld + r] = xr[i] * xr[k];
            c = 0;
            for (std::size_t j = 0; j < q; ++j)
                for (std::size_t k = j; k < q; ++k) yy[(c++) * ld + r] = yr[j] * yr[k];
        }
        double* acc = partial.data() + (begin / block) * cells;
        for (std::size_t u = 0; u < px; ++u)
            for (std::size_t v = 0; v < py; ++v) acc[u * py + v] = dot(xx.data() + u * ld, yy.data() + v * ld, len);
    });
    std::vector<double> total(cells, 0.0);
    for (std::size_t blk = 0; blk < n_blocks; ++blk)
        for (std::size_t c = 0; c < cells; ++c) total[c] += partial[blk * cells + c];
    const double scale = 1.0 / static_cast<double>(n);
    // Index of the pair (i, k), i <= k, among the p (p + 1) / 2 pairs.
    auto pair_index = [](std::size_t i, std::size_t k, std::size_t m) { return i * m - i * (i - 1) / 2 + (k - i); };
    for (std::size_t s = 0; s < pq; ++s) {
        const std::size_t i = s % p, j = s / p;
        for (std::size_t t = 0; t < pq; ++t) {
            const std::size_t i2 = t % p, j2 = t / p;
            const std::size_t u = i <= i2 ? pair_index(i, i2, p) : pair_index(i2, i, p);
            const std::size_t v = j <= j2 ? pair_index(j, j2, q) : pair_index(j2, j, q);
            out[s * pq + t] = total[u * py + v] * scale;
        }
    }
}

void condindep_statistics(const double* four_x, const double* f_yz, const double* z_i_czz,
                          const double* proj, const double* res_y, std::size_t n, std::size_t q,
                          std::size_t f, bool centre, double* cxy_z, double* cov, int n_threads) {
    const std::size_t w = q + f;
    if (q == 0) return;
    if (n == 0) {
        std::fill(cxy_z, cxy_z + q * q, kNaN);
        std::fill(cov, cov + q * q * q * q, kNaN);
        return;
    }
    const std::size_t block = row_block(n, q * w);
    const int threads = threads_for(n * q * (w + f), n_threads);
    // Standardise the candidate's features.
    std::vector<double> f_x(four_x, four_x + n * q);
    {
        const std::vector<double> mean = column_means(four_x, n, q, block, threads);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t i = 0; i < q; ++i) f_x[r * q + i] -= mean[i];
        std::vector<double> sq(n * q);
        for (std::size_t c = 0; c < n * q; ++c) sq[c] = f_x[c] * f_x[c];
        std::vector<double> std_dev = column_means(sq.data(), n, q, block, threads);
        for (double& v : std_dev) {
            v = std::sqrt(v);
            if (v == 0.0) v = 1.0;
        }
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t i = 0; i < q; ++i) f_x[r * q + i] /= std_dev[i];
    }
    std::vector<double> c(q * w);
    cross_covariance(f_x.data(), f_yz, n, q, w, c.data(), n_threads);
    // cxy_z = Cxy - Cxz * proj
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t j = 0; j < q; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < f; ++k) s += c[i * w + q + k] * proj[k * q + j];
            cxy_z[i * q + j] = c[i * w + j] - s;
        }
    // res_x = f_x - z_i_czz * Cxz^T (in place)
    if (f > 0) {
        parallel_for(n, threads, block, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const double* zr = z_i_czz + r * f;
                for (std::size_t i = 0; i < q; ++i) {
                    const double* cxz = c.data() + i * w + q;
                    double s = 0.0;
                    for (std::size_t k = 0; k < f; ++k) s += zr[k] * cxz[k];
                    f_x[r * q + i] -= s;
                }
            }
        });
    }
    if (centre) {
        const std::vector<double> mean = column_means(f_x.data(), n, q, block, threads);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t i = 0; i < q; ++i) f_x[r * q + i] -= mean[i];
    }
    null_covariance(f_x.data(), res_y, n, q, q, cov, n_threads);
}

}  // namespace trelvo
