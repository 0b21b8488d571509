#include "trelvo/cutoffs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "trelvo/parallel.hpp"

namespace trelvo {
namespace {

// Rows per block of the pass over the rows.
constexpr std::size_t kBlockRows = std::size_t(1) << 15;
// Upper bound on the partial sums kept for all blocks together (more
// cut-offs make fewer, longer blocks).
constexpr std::size_t kMaxPartials = std::size_t(1) << 22;
// Interleaved sets of sums per block: consecutive rows of one bucket do not
// wait on each other's additions.
constexpr std::size_t kLanes = 4;
// Up to this many cut-offs are counted one by one.
constexpr std::size_t kLinearCuts = 8;
// Most cut-offs in one cell of the grid lookup; more fall back to bisection.
constexpr std::size_t kMaxPerCell = 4;

// Neumaier's compensated sum. The rounding error of each addition is found
// by Knuth's two-sum, without comparisons; it is the exact error, the same
// that Neumaier's branch on the larger operand gives, so the sums are too.
struct Sum {
    double s = 0.0, c = 0.0;
    void add(double x) {
        const double t = s + x;
        const double z = t - s;
        c += (s - (t - z)) + (x - z);
        s = t;
    }
    void add(const Sum& other) {
        add(other.s);
        add(other.c);
    }
    double value() const { return s + c; }
    bool finite() const { return std::isfinite(s) && std::isfinite(c); }
};

// The number of the increasing, distinct cut-offs u[0] < ... < u[q-1] below
// a probability v (not NaN): the row is decided 1 at exactly that many.
class Binner {
public:
    explicit Binner(const std::vector<double>& cuts) : u_(cuts), q_(cuts.size()) {
        if (q_ <= kLinearCuts || !std::isfinite(u_.front()) || !std::isfinite(u_.back())) return;
        // A grid of equal cells over [u[0], u[q-1]]. cell() never decreases
        // as v grows, so a cut-off in an earlier cell than v is below v and
        // one in a later cell above it: the count is first_[cell] plus the
        // cut-offs of v's own cell below v.
        lo_ = u_.front();
        cells_ = 2 * q_;
        scale_ = static_cast<double>(cells_) / (u_.back() - lo_);
        if (!std::isfinite(scale_) || !(scale_ > 0)) return;
        first_.assign(cells_ + 1, 0);
        std::vector<std::size_t> in_cell(cells_, 0);
        for (double c : u_) ++in_cell[cell(c)];
        std::size_t most = 0;
        for (std::size_t i = 0; i < cells_; ++i) {
            first_[i + 1] = first_[i] + in_cell[i];
            most = std::max(most, in_cell[i]);
        }
        if (most > kMaxPerCell) return;
        per_cell_ = most;
        // Past the end, +inf is below no probability.
        padded_ = u_;
        padded_.resize(q_ + kMaxPerCell, HUGE_VAL);
    }

    std::size_t count(double v) const {
        if (per_cell_ > 0) {
            const std::size_t i = first_[cell(v)];
            std::size_t n = i;
            for (std::size_t t = 0; t < per_cell_; ++t) n += padded_[i + t] < v;
            return n;
        }
        if (q_ <= kLinearCuts) {
            std::size_t n = 0;
            for (std::size_t i = 0; i < q_; ++i) n += u_[i] < v;
            return n;
        }
        const double* base = u_.data();
        std::size_t len = q_;
        while (len > 1) {
            const std::size_t half = len / 2;
            base += base[half] < v ? half : 0;
            len -= half;
        }
        return static_cast<std::size_t>(base - u_.data()) + (*base < v);
    }

    // 2 count(v) + (label == 1) of every row of [begin, end) into slot[r - begin],
    // count(v) taken as q + 1 for a NaN probability. The grid lookup runs
    // without branches, its fields held in locals.
    void slots(const double* proba, const double* y, std::size_t begin, std::size_t end,
               std::uint32_t* slot) const {
        const std::size_t nan_bucket = q_ + 1;
        if (per_cell_ == 0) {
            for (std::size_t r = begin; r < end; ++r) {
                const double v = proba[r];
                slot[r - begin] = static_cast<std::uint32_t>(2 * (std::isnan(v) ? nan_bucket : count(v)) +
                                                             (y[r] == 1.0 ? 1 : 0));
            }
            return;
        }
        // cell(v) is the whole part of x clamped to [0, cells): below the
        // largest double under cells, the whole part is at most cells - 1
        const double lo = lo_, scale = scale_;
        const double below_top = std::nextafter(static_cast<double>(cells_), 0.0);
        const std::size_t per = per_cell_;
        const std::size_t* first = first_.data();
        const double* padded = padded_.data();
        for (std::size_t r = begin; r < end; ++r) {
            const double v = proba[r];
            double x = (v - lo) * scale;
            x = x > 0 ? x : 0;  // NaN too: its bucket is set below
            x = x < below_top ? x : below_top;
            const std::size_t i = first[static_cast<std::size_t>(static_cast<std::int64_t>(x))];
            std::size_t b = i;
            for (std::size_t t = 0; t < per; ++t) b += padded[i + t] < v;
            b = std::isnan(v) ? nan_bucket : b;
            slot[r - begin] = static_cast<std::uint32_t>(2 * b + (y[r] == 1.0 ? 1 : 0));
        }
    }

private:
    std::size_t cell(double v) const {
        double x = (v - lo_) * scale_;
        x = x > 0 ? x : 0;
        return x < static_cast<double>(cells_) ? static_cast<std::size_t>(x) : cells_ - 1;
    }

    const std::vector<double>& u_;
    std::size_t q_;
    double lo_ = 0, scale_ = 0;
    std::size_t cells_ = 0, per_cell_ = 0;
    std::vector<std::size_t> first_;
    std::vector<double> padded_;
};

std::string entry_text(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// Throws std::domain_error naming the first non-finite entry of y or of the
// weights (row by row), if any.
template <typename W>
void check_finite(const double* y, const W* weights, std::size_t n, std::size_t k) {
    for (std::size_t r = 0; r < n; ++r)
        if (!std::isfinite(y[r]))
            throw std::domain_error("argument 'y' must be finite, but entry " + std::to_string(r) + " is " +
                                    entry_text(y[r]));
    if constexpr (!std::is_floating_point_v<W>) return;
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t r = 0; r < n; ++r)
            if (!std::isfinite(static_cast<double>(weights[j * n + r])))
                throw std::domain_error("argument 'weights' must be finite, but entry [" + std::to_string(j) +
                                        ", " + std::to_string(r) + "] is " + entry_text(weights[j * n + r]));
}

// Without branches, so it vectorises: labels in row order are unpredictable,
// and a branch on each one would cost more than the whole pass that follows.
bool all_labels(const double* y, std::size_t n) {
    bool ok = true;
    for (std::size_t r = 0; r < n; ++r) ok &= (y[r] == 0.0) | (y[r] == 1.0);
    return ok;
}

// The rows of weight row j in each bucket counted in integers: [2b] the
// weight, [2b + 1] the weight of the rows with y == 1 (y is 0 or 1).
void count_members(const double* proba, const double* y, const std::uint8_t* weights, std::size_t n,
                   std::size_t k, const std::vector<double>& cuts, const double* cutoffs, std::size_t m,
                   double* out, int n_threads) {
    const std::size_t q = cuts.size();
    const Binner binner(cuts);
    const std::size_t n_buckets = q + 2;
    const std::size_t table = k * 2 * n_buckets;
    const std::size_t max_blocks = std::max<std::size_t>(1, kMaxPartials / table);
    const std::size_t n_blocks = std::max<std::size_t>(1, std::min((n + kBlockRows - 1) / kBlockRows, max_blocks));
    const std::size_t block = n == 0 ? 1 : (n + n_blocks - 1) / n_blocks;
    std::vector<std::int64_t> partial(n_blocks * table, 0);
    parallel_for(n, n_threads, block, [&](std::size_t begin, std::size_t end) {
        std::int64_t* acc = partial.data() + (begin / block) * table;
        // [2b] counts every row of bucket b, [2b + 1] those with y == 1
        std::vector<std::uint32_t> where(end - begin);
        binner.slots(proba, y, begin, end, where.data());
        const std::size_t width = 2 * n_buckets;
        // With few slots, consecutive rows often share one: they go to kLanes
        // tables in turn, so that one addition does not wait on the last. The
        // tables are cleared and merged per block and weight row, which pays
        // only while they are small beside the block.
        const bool use_lanes = kLanes * width * 16 <= end - begin;
        std::vector<std::int64_t> lanes(use_lanes ? kLanes * width : 0);
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint8_t* w = weights + j * n;
            std::int64_t* a = acc + j * width;
            if (!use_lanes) {
                for (std::size_t r = begin; r < end; ++r) a[where[r - begin]] += w[r];
                continue;
            }
            std::fill(lanes.begin(), lanes.end(), 0);
            std::size_t r = begin;
            for (; r + kLanes <= end; r += kLanes)
                for (std::size_t l = 0; l < kLanes; ++l) lanes[l * width + where[r + l - begin]] += w[r + l];
            for (; r < end; ++r) lanes[where[r - begin]] += w[r];
            for (std::size_t l = 0; l < kLanes; ++l)
                for (std::size_t e = 0; e < width; ++e) a[e] += lanes[l * width + e];
        }
    });
    // by bucket: [b * 2k + 2j] weight, [+ 1] weight with y == 1
    const std::size_t width = 2 * k;
    std::vector<std::int64_t> bucket(n_buckets * width, 0);
    for (std::size_t blk = 0; blk < n_blocks; ++blk)
        for (std::size_t j = 0; j < k; ++j) {
            const std::int64_t* a = partial.data() + blk * table + j * 2 * n_buckets;
            for (std::size_t b = 0; b < n_buckets; ++b) {
                bucket[b * width + 2 * j] += a[2 * b] + a[2 * b + 1];
                bucket[b * width + 2 * j + 1] += a[2 * b + 1];
            }
        }
    std::vector<std::int64_t> above((q + 2) * width, 0), run(width, 0);
    for (std::size_t b = q + 1; b-- > 0;)
        for (std::size_t e = 0; e < width; ++e) {
            run[e] += bucket[b * width + e];
            above[b * width + e] = run[e];
        }
    for (std::size_t e = 0; e < width; ++e) run[e] += bucket[(q + 1) * width + e];
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t s =
            std::isnan(cutoffs[i])
                ? q
                : static_cast<std::size_t>(std::lower_bound(cuts.begin(), cuts.end(), cutoffs[i]) - cuts.begin());
        const std::int64_t* at = above.data() + (s + 1) * width;
        for (std::size_t j = 0; j < k; ++j) {
            double* o = out + (i * k + j) * 4;
            o[0] = static_cast<double>(run[2 * j]);
            o[1] = static_cast<double>(at[2 * j]);
            o[2] = static_cast<double>(run[2 * j + 1]);
            o[3] = static_cast<double>(at[2 * j + 1]);
        }
    }
}

template <typename W>
void counts_impl(const double* proba, const double* y, const W* weights, std::size_t n, std::size_t k,
                 const double* cutoffs, std::size_t m, double* out, int n_threads) {
    if (m == 0 || k == 0) {
        check_finite(y, weights, n, k);
        return;
    }
    // The distinct non-NaN cut-offs in increasing order (-0.0 and 0.0 decide alike).
    std::vector<double> cuts;
    cuts.reserve(m);
    for (std::size_t i = 0; i < m; ++i)
        if (!std::isnan(cutoffs[i])) cuts.push_back(cutoffs[i]);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const std::size_t q = cuts.size();
    if constexpr (std::is_same_v<W, std::uint8_t>) {
        if (all_labels(y, n)) {
            count_members(proba, y, weights, n, k, cuts, cutoffs, m, out, n_threads);
            return;
        }
    }
    const Binner binner(cuts);

    // Bucket b <= q holds the rows above exactly b cut-offs, bucket q + 1 the
    // rows with a NaN probability. Every block of rows sums w and w*y of each
    // weight row per bucket in row order, row r on lane r % kLanes. The
    // blocks depend on n, k and q only and everything is combined in a fixed
    // order, so the sums do not depend on the thread count.
    const std::size_t n_buckets = q + 2;
    const std::size_t lane_width = 2 * n_buckets;  // [2b]: w of bucket b, [2b + 1]: w*y
    const std::size_t table = kLanes * k * lane_width;
    const std::size_t max_blocks = std::max<std::size_t>(1, kMaxPartials / table);
    const std::size_t n_blocks = std::max<std::size_t>(1, std::min((n + kBlockRows - 1) / kBlockRows, max_blocks));
    const std::size_t block = n == 0 ? 1 : (n + n_blocks - 1) / n_blocks;
    std::vector<Sum> partial(n_blocks * table);
    parallel_for(n, n_threads, block, [&](std::size_t begin, std::size_t end) {
        Sum* acc = partial.data() + (begin / block) * table;
        std::vector<std::uint32_t> where(end - begin);
        for (std::size_t r = begin; r < end; ++r) {
            const double p = proba[r];
            where[r - begin] = static_cast<std::uint32_t>(std::isnan(p) ? q + 1 : binner.count(p));
        }
        const std::uint32_t* bk = where.data() - begin;
        for (std::size_t j = 0; j < k; ++j) {
            const W* w = weights + j * n;
            Sum* a[kLanes];
            for (std::size_t l = 0; l < kLanes; ++l) a[l] = acc + (l * k + j) * lane_width;
            std::size_t r = begin;
            for (; r + kLanes <= end; r += kLanes)
                for (std::size_t l = 0; l < kLanes; ++l) {
                    const std::size_t b = 2 * std::size_t(bk[r + l]);
                    const double wv = static_cast<double>(w[r + l]);
                    a[l][b].add(wv);
                    a[l][b + 1].add(wv * y[r + l]);
                }
            for (std::size_t l = 0; r < end; ++r, ++l) {
                const std::size_t b = 2 * std::size_t(bk[r]);
                const double wv = static_cast<double>(w[r]);
                a[l][b].add(wv);
                a[l][b + 1].add(wv * y[r]);
            }
        }
    });
    // bucket[b * width + 2j (+ 1)]: w (w*y) of weight row j in bucket b.
    const std::size_t width = 2 * k;
    std::vector<Sum> bucket(n_buckets * width);
    for (std::size_t blk = 0; blk < n_blocks; ++blk)
        for (std::size_t l = 0; l < kLanes; ++l)
            for (std::size_t j = 0; j < k; ++j) {
                const Sum* a = partial.data() + blk * table + (l * k + j) * lane_width;
                for (std::size_t b = 0; b < n_buckets; ++b) {
                    bucket[b * width + 2 * j].add(a[2 * b]);
                    bucket[b * width + 2 * j + 1].add(a[2 * b + 1]);
                }
            }

    // above[b]: the sums of the buckets b ... q (the rows above b cut-offs or
    // more), the last bucket first; above[q + 1] = 0.
    std::vector<double> above((q + 2) * width, 0.0);
    std::vector<Sum> run(width);
    for (std::size_t b = q + 1; b-- > 0;) {
        for (std::size_t e = 0; e < width; ++e) {
            run[e].add(bucket[b * width + e]);
            above[b * width + e] = run[e].value();
        }
    }
    // The totals: every non-NaN row, then the NaN rows. Without NaN rows (or
    // with zero weights on them) they are above[0] itself, so a cut-off below
    // every probability selects exactly the total.
    for (std::size_t e = 0; e < width; ++e) run[e].add(bucket[(q + 1) * width + e]);
    // A non-finite y or weight makes a total non-finite (so do finite sums
    // that overflow): only then are the inputs searched for it.
    for (std::size_t e = 0; e < width; ++e)
        if (!run[e].finite()) {
            check_finite(y, weights, n, k);
            break;
        }

    for (std::size_t i = 0; i < m; ++i) {
        // A row is decided 1 at the cut-off of index s (of the distinct ones)
        // when it is above more than s of them.
        const std::size_t s =
            std::isnan(cutoffs[i])
                ? q
                : static_cast<std::size_t>(std::lower_bound(cuts.begin(), cuts.end(), cutoffs[i]) - cuts.begin());
        const double* at = above.data() + (s + 1) * width;
        for (std::size_t j = 0; j < k; ++j) {
            double* o = out + (i * k + j) * 4;
            o[0] = run[2 * j].value();
            o[1] = at[2 * j];
            o[2] = run[2 * j + 1].value();
            o[3] = at[2 * j + 1];
        }
    }
}

}  // namespace

void cutoff_counts(const double* proba, const double* y, const double* weights, std::size_t n,
                   std::size_t k, const double* cutoffs, std::size_t m, double* out, int n_threads) {
    counts_impl(proba, y, weights, n, k, cutoffs, m, out, n_threads);
}

void cutoff_counts(const double* proba, const double* y, const std::uint8_t* weights, std::size_t n,
                   std::size_t k, const double* cutoffs, std::size_t m, double* out, int n_threads) {
    counts_impl(proba, y, weights, n, k, cutoffs, m, out, n_threads);
}

}  // namespace trelvo
