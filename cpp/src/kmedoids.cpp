#include "trelvo/kmedoids.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "trelvo/parallel.hpp"

namespace trelvo {
namespace {

// Candidates (pam) or rows (alternate) per work item.
constexpr std::size_t kBlock = 8;

// Best (smallest) change over a range of candidates: the first strictly
// smaller one wins, as in a sequential scan starting from 0.
struct Swap {
    double change = 0.0;
    std::int64_t medoid = -1;
    std::int64_t h = -1;
};

}  // namespace

double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int q = 0; q < 8; ++q) r[q] = a[q];
        std::size_t i = 8;
        const std::size_t stop = n - n % 8;
        for (; i < stop; i += 8)
            for (int q = 0; q < 8; ++q) r[q] += a[i + q];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

bool kmedoids_best_swap(const double* d, std::size_t m, const std::int64_t* medoids, std::size_t k,
                        std::int64_t* medoid_out, std::int64_t* h_out, int n_threads) {
    // nearest (dj) and second nearest (ej) medoid distance of every point
    std::vector<double> dj(m), ej(m);
    for (std::size_t j = 0; j < m; ++j) {
        double a = std::numeric_limits<double>::infinity(), b = a;
        for (std::size_t q = 0; q < k; ++q) {
            const double v = d[static_cast<std::size_t>(medoids[q]) * m + j];
            if (v < a) {
                b = a;
                a = v;
            } else if (v < b) {
                b = v;
            }
        }
        dj[j] = a;
        ej[j] = b;
    }
    std::vector<char> is_medoid(m, 0);
    for (std::size_t q = 0; q < k; ++q) is_medoid[static_cast<std::size_t>(medoids[q])] = 1;
    std::vector<std::size_t> others;
    others.reserve(m);
    for (std::size_t j = 0; j < m; ++j)
        if (!is_medoid[j]) others.push_back(j);
    const std::size_t r = others.size();
    std::vector<double> dj_o(r), ej_o(r), ej_med(k);
    for (std::size_t t = 0; t < r; ++t) {
        dj_o[t] = dj[others[t]];
        ej_o[t] = ej[others[t]];
    }
    for (std::size_t q = 0; q < k; ++q) ej_med[q] = ej[static_cast<std::size_t>(medoids[q])];
    // member[q * r + t]: point others[t] is at distance dj from medoid q
    std::vector<char> member(k * r);
    for (std::size_t q = 0; q < k; ++q) {
        const double* row = d + static_cast<std::size_t>(medoids[q]) * m;
        for (std::size_t t = 0; t < r; ++t) member[q * r + t] = row[others[t]] == dj_o[t];
    }

    const std::size_t n_blocks = (r + kBlock - 1) / kBlock;
    std::vector<Swap> best(n_blocks);
    parallel_for(r, n_threads, kBlock, [&](std::size_t begin, std::size_t end) {
        std::vector<double> in(r), out(r), terms(r);
        Swap local;
        for (std::size_t c = begin; c < end; ++c) {
            const std::size_t h = others[c];
            const double* dh = d + h * m;
            for (std::size_t t = 0; t < r; ++t) {
                const double v = dh[others[t]];
                in[t] = (v < ej_o[t] ? v : ej_o[t]) - dj_o[t];
                out[t] = v < dj_o[t] ? v - dj_o[t] : 0.0;
            }
            double min_change = 0.0;
            std::size_t argmin = 0;
            for (std::size_t q = 0; q < k; ++q) {
                const char* mem = member.data() + q * r;
                for (std::size_t t = 0; t < r; ++t) terms[t] = mem[t] ? in[t] : out[t];
                const double v = dh[static_cast<std::size_t>(medoids[q])];
                const double change = (0.0 + pairwise_sum(terms.data(), r)) + (v < ej_med[q] ? v : ej_med[q]);
                if (q == 0 || change < min_change) {
                    min_change = change;
                    argmin = q;
                }
            }
            if (min_change < local.change) {
                local.change = min_change;
                local.medoid = medoids[argmin];
                local.h = static_cast<std::int64_t>(h);
            }
        }
        best[begin / kBlock] = local;
    });
    Swap result;
    for (const Swap& s : best)
        if (s.h >= 0 && s.change < result.change) result = s;
    if (result.h < 0) return false;
    *medoid_out = result.medoid;
    *h_out = result.h;
    return true;
}

void kmedoids_alternate_step(const double* d, std::size_t m, std::int64_t* medoids, std::size_t k,
                             int n_threads) {
    std::vector<std::vector<std::size_t>> members(k);
    for (std::size_t j = 0; j < m; ++j) {
        std::size_t label = 0;
        double nearest = d[static_cast<std::size_t>(medoids[0]) * m + j];
        for (std::size_t q = 1; q < k; ++q) {
            const double v = d[static_cast<std::size_t>(medoids[q]) * m + j];
            if (v < nearest) {
                nearest = v;
                label = q;
            }
        }
        members[label].push_back(j);
    }
    for (std::size_t q = 0; q < k; ++q) {
        const std::vector<std::size_t>& mem = members[q];
        const std::size_t s = mem.size();
        if (s == 0) continue;
        std::vector<double> costs(s);
        parallel_for(s, n_threads, kBlock, [&](std::size_t begin, std::size_t end) {
            std::vector<double> row(s);
            for (std::size_t a = begin; a < end; ++a) {
                const double* src = d + mem[a] * m;
                for (std::size_t b = 0; b < s; ++b) row[b] = src[mem[b]];
                costs[a] = 0.0 + pairwise_sum(row.data(), s);
            }
        });
        std::size_t best = 0, own = 0;
        for (std::size_t a = 1; a < s; ++a)
            if (costs[a] < costs[best]) best = a;
        for (std::size_t a = 0; a < s; ++a)
            if (static_cast<std::int64_t>(mem[a]) == medoids[q]) {
                own = a;
                break;
            }
        if (costs[best] < costs[own]) medoids[q] = static_cast<std::int64_t>(mem[best]);
    }
}

}  // namespace trelvo
