#include "trelvo/segment.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "trelvo/parallel.hpp"

namespace trelvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kIndexBlock = 1 << 16;

// Threads for segments that hold `rows` rows in all: at most one per
// kIndexBlock rows, so that a short pass is not spent starting threads. Each
// segment is scored on its own, so the count changes no result.
int segment_threads(int requested, const std::int64_t* offsets, std::size_t n_groups) {
    const std::int64_t rows = n_groups == 0 ? 0 : offsets[n_groups] - offsets[0];
    return resolve_threads(requested, static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)) / kIndexBlock + 1);
}

// Neumaier's compensated sum: accurate to a few units in the last place
// whatever the order and length, so segment results agree closely with
// numpy's pairwise sums.
struct Sum {
    double s = 0.0, c = 0.0;
    void add(double x) {
        const double t = s + x;
        if (std::fabs(s) >= std::fabs(x))
            c += (s - t) + x;
        else
            c += (x - t) + s;
        s = t;
    }
    double value() const { return s + c; }
};

// Number of edges <= v. A few edges are counted with a comparison each (no
// branches, so it vectorises); more are bisected without branches.
template <typename T>
std::int64_t count_at_or_below(const T* edges, std::size_t n_edges, T v) {
    if (n_edges <= 4) {
        std::int64_t count = 0;
        for (std::size_t k = 0; k < n_edges; ++k) count += edges[k] <= v;
        return count;
    }
    const T* base = edges;
    std::size_t len = n_edges;
    while (len > 1) {
        const std::size_t half = len / 2;
        base += base[half] <= v ? half : 0;
        len -= half;
    }
    return (base - edges) + (*base <= v);
}

template <typename T>
void index_impl(const T* values, std::size_t n, const T* edges, std::size_t n_edges, std::int64_t* out,
                int n_threads) {
    parallel_for(n, n_threads, kIndexBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const T v = values[i];
            if constexpr (std::is_floating_point_v<T>) {
                out[i] = std::isnan(v) ? static_cast<std::int64_t>(n_edges) : count_at_or_below(edges, n_edges, v);
            } else {
                out[i] = v == std::numeric_limits<T>::min() ? 0 : count_at_or_below(edges, n_edges, v);
            }
        }
    });
}

template <typename C>
void offsets_impl(const C* codes, std::size_t n, std::size_t n_groups, std::int64_t* offsets) {
    std::fill(offsets, offsets + n_groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        if (c >= 0 && static_cast<std::uint64_t>(c) < n_groups) ++offsets[c + 1];
    }
    for (std::size_t s = 0; s < n_groups; ++s) offsets[s + 1] += offsets[s];
}

template <typename C>
void order_impl(const C* codes, std::size_t n, std::size_t n_groups, const std::int64_t* offsets,
                std::int64_t* order) {
    std::vector<std::int64_t> next(offsets, offsets + n_groups);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        if (c >= 0 && static_cast<std::uint64_t>(c) < n_groups) order[next[c]++] = static_cast<std::int64_t>(i);
    }
}

// The checks run over every row without branching, so they vectorise.
void check_finite(const double* v, std::size_t n, const char* what) {
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) ok &= std::fabs(v[i]) <= std::numeric_limits<double>::max();
    if (!ok) throw std::domain_error(std::string(what) + " holds a non-finite value");
}

void check_labels(const double* v, std::size_t n, const char* what) {
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) ok &= (v[i] == 0.0) | (v[i] == 1.0);
    if (!ok) throw std::domain_error(std::string(what) + " holds a value other than 0 and 1");
}

void check_scores_domain(ScoreMetric metric, const double* y, const double* pred, const double* w,
                         std::size_t n) {
    check_finite(y, n, "y");
    check_finite(pred, n, "pred");
    if (w) {
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) ok &= (w[i] > 0.0) & (w[i] <= std::numeric_limits<double>::max());
        if (!ok) throw std::domain_error("sample_weight holds a weight that is not finite and positive");
    }
    switch (metric) {
        case ScoreMetric::ACC:
        case ScoreMetric::F1:
            check_labels(y, n, "y");
            check_labels(pred, n, "pred");
            break;
        case ScoreMetric::AUC:
            check_labels(y, n, "y");
            break;
        case ScoreMetric::LogLoss:
        case ScoreMetric::Brier:
            check_labels(y, n, "y");
            {
                bool ok = true;
                for (std::size_t i = 0; i < n; ++i) ok &= (pred[i] >= 0.0) & (pred[i] <= 1.0);
                if (!ok) throw std::domain_error("pred holds a probability outside [0, 1]");
            }
            break;
        default:
            break;
    }
}

// Weighted mean of f(row) over a segment.
template <typename F>
double seg_mean(const std::int64_t* rows, std::size_t m, const double* w, F f) {
    Sum num, den;
    for (std::size_t k = 0; k < m; ++k) {
        const std::int64_t r = rows[k];
        const double wr = w ? w[r] : 1.0;
        num.add(wr * f(r));
        den.add(wr);
    }
    return num.value() / den.value();
}

double auc_sorted(const double* y, const double* pred, const double* w, const std::int64_t* rows, std::size_t m);

double score_one(ScoreMetric metric, const double* y, const double* pred, const double* w,
                 const std::int64_t* rows, std::size_t m, const std::int64_t* rank,
                 const std::int64_t* sorted_rows, std::vector<std::int64_t>& scratch) {
    // The F1 scorer scores an empty segment as one with no positive label
    // or prediction (0); the other metrics are undefined there.
    if (m == 0) return metric == ScoreMetric::F1 ? 0.0 : kNaN;
    switch (metric) {
        case ScoreMetric::MSE:
            return seg_mean(rows, m, w, [&](std::int64_t r) { const double e = y[r] - pred[r]; return e * e; });
        case ScoreMetric::MAE:
            return seg_mean(rows, m, w, [&](std::int64_t r) { return std::fabs(y[r] - pred[r]); });
        case ScoreMetric::ACC:
            return seg_mean(rows, m, w, [&](std::int64_t r) { return y[r] == pred[r] ? 1.0 : 0.0; });
        case ScoreMetric::LogLoss: {
            const double eps = std::numeric_limits<double>::epsilon();
            return seg_mean(rows, m, w, [&](std::int64_t r) {
                const double p = y[r] == 1.0 ? pred[r] : 1.0 - pred[r];
                return -std::log(std::min(std::max(p, eps), 1.0 - eps));
            });
        }
        case ScoreMetric::Brier: {
            const double b = seg_mean(rows, m, w, [&](std::int64_t r) {
                const double t = y[r], p = pred[r];
                const double d0 = (1.0 - t) - (1.0 - p), d1 = t - p;
                return d0 * d0 + d1 * d1;
            });
            return b * 0.5;
        }
        case ScoreMetric::R2: {
            if (m < 2) return kNaN;
            const double mean = seg_mean(rows, m, w, [&](std::int64_t r) { return y[r]; });
            Sum num, den;
            for (std::size_t k = 0; k < m; ++k) {
                const std::int64_t r = rows[k];
                const double wr = w ? w[r] : 1.0;
                const double e = y[r] - pred[r], d = y[r] - mean;
                num.add(wr * e * e);
                den.add(wr * d * d);
            }
            const double nv = num.value(), dv = den.value();
            if (nv == 0.0) return 1.0;
            if (dv == 0.0) return 0.0;
            return 1.0 - nv / dv;
        }
        case ScoreMetric::F1: {
            double tp = 0.0, true_sum = 0.0, pred_sum = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                const std::int64_t r = rows[k];
                const double wr = w ? w[r] : 1.0;
                if (y[r] == 1.0) true_sum += wr;
                if (pred[r] == 1.0) pred_sum += wr;
                if (y[r] == 1.0 && pred[r] == 1.0) tp += wr;
            }
            const double denom = true_sum + pred_sum;
            return denom == 0.0 ? 0.0 : 2.0 * tp / denom;
        }
        case ScoreMetric::AUC: {
            // Weighted Mann-Whitney statistic over the segment's rows in
            // increasing score order (their global ranks sorted), a tie
            // group counting half of its positive-negative pairs.
            scratch.resize(m);
            for (std::size_t k = 0; k < m; ++k) scratch[k] = rank[rows[k]];
            std::sort(scratch.begin(), scratch.end());
            for (std::size_t k = 0; k < m; ++k) scratch[k] = sorted_rows[scratch[k]];
            return auc_sorted(y, pred, w, scratch.data(), m);
        }
    }
    return kNaN;
}

// Rows sorted by increasing score, equal scores in row order, each with its
// tag. The scores' order-preserving 64-bit keys are spread over at most 2^16
// buckets of equal key width by one stable counting pass (fixed chunks of
// rows counted and scattered in parallel), then each bucket is sorted
// stably on its own. A stable sort has one result, so the thread count does
// not change it.
struct Item {
    std::uint64_t key;  // equal keys <=> equal scores
    std::int64_t row;
    std::int64_t tag;   // carried along: tags[row]
};

std::unique_ptr<Item[]> rows_by_score(const double* pred, const std::int64_t* tags, std::size_t n, int n_threads) {
    // Left uninitialised: every entry is written before it is read.
    std::unique_ptr<Item[]> items(new Item[n + 1]), sorted(new Item[n + 1]);
    if (n == 0) return sorted;
    const int t = resolve_threads(n_threads, n / kIndexBlock + 1);
    const std::size_t chunk = n / static_cast<std::size_t>(t) + 1;
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    std::vector<std::uint64_t> low(n_chunks, ~std::uint64_t(0)), high(n_chunks, 0);
    parallel_for(n, t, chunk, [&](std::size_t begin, std::size_t end) {
        std::uint64_t lo = ~std::uint64_t(0), hi = 0;
        for (std::size_t i = begin; i < end; ++i) {
            std::uint64_t u;
            const double v = pred[i] == 0.0 ? 0.0 : pred[i];  // -0.0 sorts with 0.0
            std::memcpy(&u, &v, sizeof u);
            const std::uint64_t key = (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
            items[i] = Item{key, static_cast<std::int64_t>(i), tags[i]};
            lo = std::min(lo, key);
            hi = std::max(hi, key);
        }
        low[begin / chunk] = lo;
        high[begin / chunk] = hi;
    });
    const std::uint64_t kmin = *std::min_element(low.begin(), low.end());
    const std::uint64_t range = *std::max_element(high.begin(), high.end()) - kmin;
    int shift = 0;
    while ((range >> shift) >= (std::uint64_t(1) << 16)) ++shift;
    const std::size_t n_buckets = static_cast<std::size_t>(range >> shift) + 1;
    auto bucket_of = [&](std::uint64_t key) { return static_cast<std::size_t>((key - kmin) >> shift); };
    std::vector<std::size_t> count(n_chunks * n_buckets, 0);
    parallel_for(n, t, chunk, [&](std::size_t begin, std::size_t end) {
        std::size_t* c = count.data() + (begin / chunk) * n_buckets;
        for (std::size_t i = begin; i < end; ++i) ++c[bucket_of(items[i].key)];
    });
    std::vector<std::size_t> bucket_start(n_buckets + 1);
    std::size_t total = 0;
    for (std::size_t b = 0; b < n_buckets; ++b) {
        bucket_start[b] = total;
        for (std::size_t c = 0; c < n_chunks; ++c) {
            const std::size_t here = count[c * n_buckets + b];
            count[c * n_buckets + b] = total;
            total += here;
        }
    }
    bucket_start[n_buckets] = total;
    parallel_for(n, t, chunk, [&](std::size_t begin, std::size_t end) {
        std::size_t* c = count.data() + (begin / chunk) * n_buckets;
        for (std::size_t i = begin; i < end; ++i) sorted[c[bucket_of(items[i].key)]++] = items[i];
    });
    parallel_for(n_buckets, t, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
            if (bucket_start[b + 1] - bucket_start[b] > 1)
                std::stable_sort(sorted.get() + bucket_start[b], sorted.get() + bucket_start[b + 1],
                                 [](const Item& x, const Item& y) { return x.key < y.key; });
    });
    return sorted;
}

// The AUC of one segment from its rows in increasing score order.
double auc_sorted(const double* y, const double* pred, const double* w, const std::int64_t* rows, std::size_t m) {
    if (m == 0) return kNaN;
    Sum area, neg_below, pos_total;
    std::size_t k = 0;
    while (k < m) {
        const double score = pred[rows[k]];
        double pos = 0.0, neg = 0.0;
        for (; k < m && pred[rows[k]] == score; ++k) {
            const std::int64_t r = rows[k];
            const double wr = w ? w[r] : 1.0;
            if (y[r] == 1.0) pos += wr; else neg += wr;
        }
        area.add(pos * (neg_below.value() + 0.5 * neg));
        neg_below.add(neg);
        pos_total.add(pos);
    }
    const double P = pos_total.value(), N = neg_below.value();
    if (P == 0.0 || N == 0.0) return kNaN;
    return area.value() / (P * N);
}

// The AUC of every segment of a partition from one pass over its rows in
// increasing score order, end_run() closing each run of equal scores. A run
// is a tie group of every segment it touches; a segment's sums see its
// groups in the same order, and the same additions, as auc_sorted on that
// segment alone.
class AucByRun {
public:
    explicit AucByRun(std::size_t n_groups) : state_(n_groups) { touched_.reserve(n_groups < 64 ? n_groups : 64); }

    void add(std::size_t seg, bool positive, double w) {
        State& st = state_[seg];
        if (!st.in_run) {
            st.in_run = true;
            touched_.push_back(seg);
        }
        st.weight[positive] += w;  // indexed, not branched: labels are unpredictable
    }

    void end_run() {
        for (const std::size_t seg : touched_) {
            State& st = state_[seg];
            const double neg = st.weight[0], pos = st.weight[1];
            st.area.add(pos * (st.neg_below.value() + 0.5 * neg));
            st.neg_below.add(neg);
            st.pos_total.add(pos);
            st.weight[0] = st.weight[1] = 0.0;
            st.in_run = false;
        }
        touched_.clear();
    }

    void finish(double* out) const {
        for (std::size_t seg = 0; seg < state_.size(); ++seg) {
            const State& st = state_[seg];
            const double P = st.pos_total.value(), N = st.neg_below.value();
            out[seg] = (P == 0.0 || N == 0.0) ? kNaN : st.area.value() / (P * N);
        }
    }

private:
    struct State {
        Sum area, neg_below, pos_total;
        double weight[2] = {0.0, 0.0};  // negatives and positives of the current run
        bool in_run = false;
    };
    std::vector<State> state_;
    std::vector<std::size_t> touched_;
};

}  // namespace

void segment_index(const double* values, std::size_t n, const double* edges, std::size_t n_edges,
                   std::int64_t* out, int n_threads) {
    index_impl(values, n, edges, n_edges, out, n_threads);
}

void segment_index(const std::int64_t* values, std::size_t n, const std::int64_t* edges, std::size_t n_edges,
                   std::int64_t* out, int n_threads) {
    index_impl(values, n, edges, n_edges, out, n_threads);
}

void segment_offsets(const std::int64_t* codes, std::size_t n, std::size_t g, std::int64_t* offsets) {
    offsets_impl(codes, n, g, offsets);
}
void segment_offsets(const std::int32_t* codes, std::size_t n, std::size_t g, std::int64_t* offsets) {
    offsets_impl(codes, n, g, offsets);
}
void segment_order(const std::int64_t* codes, std::size_t n, std::size_t g, const std::int64_t* offsets,
                   std::int64_t* order) {
    order_impl(codes, n, g, offsets, order);
}
void segment_order(const std::int32_t* codes, std::size_t n, std::size_t g, const std::int64_t* offsets,
                   std::int64_t* order) {
    order_impl(codes, n, g, offsets, order);
}

namespace {

// Every segment of (offsets, order) scored on its own, in parallel; any
// metric but AUC, whose shared sort segment_scores sets up itself.
void score_segments(ScoreMetric metric, const double* y, const double* pred, const double* weights,
                    const std::int64_t* offsets, std::size_t n_groups, const std::int64_t* order, double* out,
                    int n_threads) {
    const std::int64_t* no_rank = nullptr;
    parallel_for(n_groups, segment_threads(n_threads, offsets, n_groups), 1, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int64_t> scratch;
        for (std::size_t s = begin; s < end; ++s) {
            const std::int64_t lo = offsets[s], hi = offsets[s + 1];
            out[s] = score_one(metric, y, pred, weights, order + lo, static_cast<std::size_t>(hi - lo), no_rank,
                               no_rank, scratch);
        }
    });
}

template <typename C>
void scores_batch_impl(ScoreMetric metric, const double* y, const double* pred, const double* weights,
                       std::size_t n, const C* const* codes, const std::size_t* n_groups, std::size_t n_features,
                       double* const* out, int n_threads) {
    check_scores_domain(metric, y, pred, weights, n);
    if (n_features == 0) return;
    const int t = resolve_threads(n_threads, std::numeric_limits<std::size_t>::max());
    if (metric == ScoreMetric::AUC) {
        // One sort of all scores for the whole batch, then one pass over the
        // rows in score order per feature, as segment_scores makes over a
        // partition. Entry k of the score order keeps its row, its weight,
        // and in flags its label (bit 0) and whether it ends a run of equal
        // scores (bit 1).
        std::vector<std::int64_t> rows(n);
        std::vector<std::uint8_t> flags(n);
        std::vector<double> w_sorted(weights ? n : 0);
        {
            std::vector<std::int64_t> label(n);
            for (std::size_t i = 0; i < n; ++i) label[i] = y[i] == 1.0 ? 1 : 0;
            const std::unique_ptr<Item[]> sorted = rows_by_score(pred, label.data(), n, t);
            parallel_for(n, t, kIndexBlock, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    const std::int64_t r = sorted[k].row;
                    const bool run_ends = k + 1 == n || sorted[k + 1].key != sorted[k].key;
                    rows[k] = r;
                    flags[k] = static_cast<std::uint8_t>(sorted[k].tag | (run_ends ? 2 : 0));
                    if (weights) w_sorted[k] = weights[r];
                }
            });
        }
        parallel_for(n_features, t, 1, [&](std::size_t begin, std::size_t end) {
            // The codes are gathered into score order a block at a time: a
            // loop of independent loads, kept apart from the branches of
            // the pass.
            constexpr std::size_t kBlock = 4096;
            std::vector<std::int64_t> seg(kBlock);
            for (std::size_t f = begin; f < end; ++f) {
                const C* c = codes[f];
                const std::size_t g = n_groups[f];
                if (g == 0) continue;
                AucByRun auc(g);
                for (std::size_t lo = 0; lo < n; lo += kBlock) {
                    const std::size_t m = std::min(kBlock, n - lo);
                    for (std::size_t j = 0; j < m; ++j) seg[j] = c[rows[lo + j]];
                    for (std::size_t j = 0; j < m; ++j) {
                        const std::int64_t s = seg[j];
                        const std::uint8_t fl = flags[lo + j];
                        if (s >= 0 && static_cast<std::uint64_t>(s) < g)
                            auc.add(static_cast<std::size_t>(s), fl & 1, weights ? w_sorted[lo + j] : 1.0);
                        if (fl & 2) auc.end_run();
                    }
                }
                auc.finish(out[f]);
            }
        });
        return;
    }
    // Each feature as segment_scores scores it: its counting sort, then
    // every segment on its own. With at least as many features as threads
    // the features run side by side, otherwise one after another, each
    // spreading its segments over the threads.
    auto score_feature = [&](std::size_t f, int inner_threads) {
        const std::size_t g = n_groups[f];
        std::vector<std::int64_t> offsets(g + 1);
        offsets_impl(codes[f], n, g, offsets.data());
        std::vector<std::int64_t> order(static_cast<std::size_t>(offsets[g]));
        order_impl(codes[f], n, g, offsets.data(), order.data());
        score_segments(metric, y, pred, weights, offsets.data(), g, order.data(), out[f], inner_threads);
    };
    if (n_features >= static_cast<std::size_t>(t)) {
        parallel_for(n_features, t, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t f = begin; f < end; ++f) score_feature(f, 1);
        });
    } else {
        for (std::size_t f = 0; f < n_features; ++f) score_feature(f, t);
    }
}

}  // namespace

void segment_scores(ScoreMetric metric, const double* y, const double* pred, const double* weights,
                    std::size_t n, const std::int64_t* offsets, std::size_t n_groups,
                    const std::int64_t* order, double* out, int n_threads) {
    check_scores_domain(metric, y, pred, weights, n);
    if (metric == ScoreMetric::AUC) {
        // One sort of all scores, each row carrying its segment and label.
        // When no row is in two segments, one pass over the sorted rows
        // scores every segment; otherwise each segment sorts the global
        // ranks of its rows.
        std::vector<std::int64_t> segment_of(n, -1);
        bool repeated = false;
        for (std::size_t s = 0; s < n_groups && !repeated; ++s)
            for (std::int64_t p = offsets[s]; p < offsets[s + 1]; ++p) {
                const std::int64_t r = order[p];
                if (segment_of[r] != -1) { repeated = true; break; }
                // Segment and label of the row in one word: the pass below
                // reads one word per row.
                segment_of[r] = static_cast<std::int64_t>(s) * 2 + (y[r] == 1.0 ? 1 : 0);
            }
        const std::unique_ptr<Item[]> sorted = rows_by_score(pred, segment_of.data(), n, n_threads);
        if (!repeated) {
            // One pass over all rows in score order, each run of equal
            // scores a tie group.
            AucByRun auc(n_groups);
            std::size_t k = 0;
            while (k < n) {
                const std::uint64_t key = sorted[k].key;
                for (; k < n && sorted[k].key == key; ++k) {
                    const std::int64_t sl = sorted[k].tag;
                    if (sl >= 0) auc.add(static_cast<std::size_t>(sl >> 1), sl & 1, weights ? weights[sorted[k].row] : 1.0);
                }
                auc.end_run();
            }
            auc.finish(out);
            return;
        }
        std::vector<std::int64_t>& rank = segment_of;
        std::vector<std::int64_t> sorted_rows(n);
        for (std::size_t k = 0; k < n; ++k) {
            sorted_rows[k] = sorted[k].row;
            rank[sorted_rows[k]] = static_cast<std::int64_t>(k);
        }
        parallel_for(n_groups, segment_threads(n_threads, offsets, n_groups), 1,
                     [&](std::size_t begin, std::size_t end) {
            std::vector<std::int64_t> scratch;
            for (std::size_t s = begin; s < end; ++s) {
                const std::int64_t lo = offsets[s], hi = offsets[s + 1];
                out[s] = score_one(metric, y, pred, weights, order + lo, static_cast<std::size_t>(hi - lo),
                                   rank.data(), sorted_rows.data(), scratch);
            }
        });
        return;
    }
    score_segments(metric, y, pred, weights, offsets, n_groups, order, out, n_threads);
}

void segment_scores_batch(ScoreMetric metric, const double* y, const double* pred, const double* weights,
                          std::size_t n, const std::int64_t* const* codes, const std::size_t* n_groups,
                          std::size_t n_features, double* const* out, int n_threads) {
    scores_batch_impl(metric, y, pred, weights, n, codes, n_groups, n_features, out, n_threads);
}

void segment_scores_batch(ScoreMetric metric, const double* y, const double* pred, const double* weights,
                          std::size_t n, const std::int32_t* const* codes, const std::size_t* n_groups,
                          std::size_t n_features, double* const* out, int n_threads) {
    scores_batch_impl(metric, y, pred, weights, n, codes, n_groups, n_features, out, n_threads);
}

namespace {

double fairness_one(FairnessMetric metric, const double* y, const double* pred, const std::uint8_t* a,
                    const std::uint8_t* b, bool favorable_one, const std::int64_t* rows, std::size_t m) {
    auto ratio = [](double p, double r) { return r > 0.0 ? p / r : kNaN; };
    if (metric == FairnessMetric::AIR || metric == FairnessMetric::SMD) {
        const bool smd = metric == FairnessMetric::SMD;
        auto value = [&](std::int64_t r) {
            if (favorable_one) return pred[r];
            return smd ? -pred[r] : 1.0 - pred[r];
        };
        Sum sa, sb, wa, wb, total;
        for (std::size_t k = 0; k < m; ++k) {
            const std::int64_t r = rows[k];
            const double v = value(r);
            sa.add(a[r] * v);
            sb.add(b[r] * v);
            wa.add(a[r]);
            wb.add(b[r]);
            total.add(v);
        }
        const double pm = wa.value() > 0 ? sa.value() / wa.value() : kNaN;
        const double rm = wb.value() > 0 ? sb.value() / wb.value() : kNaN;
        if (!smd) return ratio(pm, rm);
        if (m < 2) return kNaN;
        const double mean = total.value() / static_cast<double>(m);
        Sum ss;
        for (std::size_t k = 0; k < m; ++k) {
            const double d = value(rows[k]) - mean;
            ss.add(d * d);
        }
        const double sd = std::sqrt(ss.value() / static_cast<double>(m - 1));
        return sd > 0 ? (pm - rm) / sd * 100.0 : kNaN;
    }
    // Weighted precision (PR) or recall (RR) of each group; counts are
    // exact integers.
    double tp[2] = {0, 0}, base[2] = {0, 0}, weight[2] = {0, 0};
    const bool precision = metric == FairnessMetric::PR;
    for (std::size_t k = 0; k < m; ++k) {
        const std::int64_t r = rows[k];
        const double yv = favorable_one ? y[r] : 1.0 - y[r];
        const double pv = favorable_one ? pred[r] : 1.0 - pred[r];
        const double wg[2] = {static_cast<double>(a[r]), static_cast<double>(b[r])};
        for (int g = 0; g < 2; ++g) {
            weight[g] += wg[g];
            if (yv == 1.0 && pv == 1.0) tp[g] += wg[g];
            if ((precision ? pv : yv) == 1.0) base[g] += wg[g];
        }
    }
    double score[2];
    for (int g = 0; g < 2; ++g)
        score[g] = weight[g] > 0 ? (base[g] > 0 ? tp[g] / base[g] : 0.0) : kNaN;
    return ratio(score[0], score[1]);
}

// The segment of every row (n_groups: none) when every segment lists its
// rows in increasing order and no row is in two segments; else empty.
std::vector<std::uint32_t> sequential_codes(std::size_t n, const std::int64_t* offsets, std::size_t n_groups,
                                            const std::int64_t* order) {
    const auto none = static_cast<std::uint32_t>(n_groups);
    if (n_groups >= std::numeric_limits<std::uint32_t>::max()) return {};
    std::vector<std::uint32_t> code(n, none);
    for (std::size_t s = 0; s < n_groups; ++s) {
        std::int64_t previous = -1;
        for (std::int64_t i = offsets[s]; i < offsets[s + 1]; ++i) {
            const std::int64_t r = order[i];
            if (r <= previous || code[r] != none) return {};
            code[r] = static_cast<std::uint32_t>(s);
            previous = r;
        }
    }
    return code;
}

// What fairness_one sums for one group in one segment; the sums of the
// integer mask values are exact, so plain ones give the compensated value.
struct FairnessSums {
    Sum sa, sb;
    double wa = 0, wb = 0;
    double tp[2] = {0, 0}, base[2] = {0, 0}, weight[2] = {0, 0};
};

// fairness_one for the segments [s0, s1) and the k groups, from one pass
// over the rows in order: every sum gets the same terms in the same order
// as fairness_one's pass over the segment's (increasing) rows.
void fairness_sequential(FairnessMetric metric, const double* y, const double* pred, const std::uint8_t* a,
                         const std::uint8_t* b, std::size_t k, bool favorable_one, std::size_t n,
                         const std::int64_t* offsets, std::size_t n_groups, const std::uint32_t* code,
                         bool labels, std::size_t s0, std::size_t s1, double* out) {
    auto ratio = [](double p, double r) { return r > 0.0 ? p / r : kNaN; };
    const std::size_t width = s1 - s0;
    std::vector<FairnessSums> acc(width * k);
    const bool whole = s0 == 0 && s1 == n_groups;
    auto in_block = [&](std::size_t r) { return whole ? code[r] < s1 : (code[r] >= s0 && code[r] < s1); };
    if (metric == FairnessMetric::AIR || metric == FairnessMetric::SMD) {
        const bool smd = metric == FairnessMetric::SMD;
        auto value = [&](std::size_t r) {
            if (favorable_one) return pred[r];
            return smd ? -pred[r] : 1.0 - pred[r];
        };
        std::vector<Sum> total(smd ? width : 0), ss(smd ? width : 0);
        if (labels) {
            // 0/1 values: every sum is a whole number, counted exactly in integers
            // (the compensated sums of whole numbers are exact too).
            std::vector<std::int64_t> count(width * k * 4, 0), ones(width, 0);
            for (std::size_t r = 0; r < n; ++r) {
                if (!in_block(r)) continue;
                const auto v = static_cast<std::int64_t>(value(r));  // 0 or 1 (SMD, favorable 0: 0 or -1)
                const std::size_t s = code[r] - s0;
                std::int64_t* c = count.data() + s * k * 4;
                for (std::size_t g = 0; g < k; ++g, c += 4) {
                    const std::int64_t ag = a[g * n + r], bg = b[g * n + r];
                    c[0] += ag * v;
                    c[1] += bg * v;
                    c[2] += ag;
                    c[3] += bg;
                }
                ones[s] += v;
            }
            for (std::size_t s = 0; s < width; ++s) {
                if (smd) total[s].add(static_cast<double>(ones[s]));
                for (std::size_t g = 0; g < k; ++g) {
                    const std::int64_t* c = count.data() + (s * k + g) * 4;
                    FairnessSums& cell = acc[s * k + g];
                    cell.sa.add(static_cast<double>(c[0]));
                    cell.sb.add(static_cast<double>(c[1]));
                    cell.wa = static_cast<double>(c[2]);
                    cell.wb = static_cast<double>(c[3]);
                }
            }
        }
        for (std::size_t r = 0; r < n && !labels; ++r) {
            if (!in_block(r)) continue;
            const double v = value(r);
            const std::size_t s = code[r] - s0;
            FairnessSums* cell = acc.data() + s * k;
            for (std::size_t g = 0; g < k; ++g) {
                const double ag = a[g * n + r], bg = b[g * n + r];
                cell[g].sa.add(ag * v);
                cell[g].sb.add(bg * v);
                cell[g].wa += ag;
                cell[g].wb += bg;
            }
            if (smd) total[s].add(v);
        }
        std::vector<double> mean(width, 0.0);
        if (smd) {
            for (std::size_t s = s0; s < s1; ++s) {
                const auto m = static_cast<std::size_t>(offsets[s + 1] - offsets[s]);
                if (m >= 2) mean[s - s0] = total[s - s0].value() / static_cast<double>(m);
            }
            for (std::size_t r = 0; r < n; ++r) {
                if (!in_block(r)) continue;
                const double d = value(r) - mean[code[r] - s0];
                ss[code[r] - s0].add(d * d);
            }
        }
        for (std::size_t s = s0; s < s1; ++s) {
            const auto m = static_cast<std::size_t>(offsets[s + 1] - offsets[s]);
            for (std::size_t g = 0; g < k; ++g) {
                const FairnessSums& c = acc[(s - s0) * k + g];
                const double pm = c.wa > 0 ? c.sa.value() / c.wa : kNaN;
                const double rm = c.wb > 0 ? c.sb.value() / c.wb : kNaN;
                double result;
                if (!smd) {
                    result = ratio(pm, rm);
                } else if (m < 2) {
                    result = kNaN;
                } else {
                    const double sd = std::sqrt(ss[s - s0].value() / static_cast<double>(m - 1));
                    result = sd > 0 ? (pm - rm) / sd * 100.0 : kNaN;
                }
                out[g * n_groups + s] = result;
            }
        }
        return;
    }
    const bool precision = metric == FairnessMetric::PR;
    for (std::size_t r = 0; r < n; ++r) {
        if (!in_block(r)) continue;
        const double yv = favorable_one ? y[r] : 1.0 - y[r];
        const double pv = favorable_one ? pred[r] : 1.0 - pred[r];
        const bool hit = yv == 1.0 && pv == 1.0, counted = (precision ? pv : yv) == 1.0;
        FairnessSums* cell = acc.data() + (code[r] - s0) * k;
        for (std::size_t g = 0; g < k; ++g) {
            const double wg[2] = {static_cast<double>(a[g * n + r]), static_cast<double>(b[g * n + r])};
            for (int side = 0; side < 2; ++side) {
                cell[g].weight[side] += wg[side];
                if (hit) cell[g].tp[side] += wg[side];
                if (counted) cell[g].base[side] += wg[side];
            }
        }
    }
    for (std::size_t s = s0; s < s1; ++s)
        for (std::size_t g = 0; g < k; ++g) {
            const FairnessSums& c = acc[(s - s0) * k + g];
            double score[2];
            for (int side = 0; side < 2; ++side)
                score[side] = c.weight[side] > 0 ? (c.base[side] > 0 ? c.tp[side] / c.base[side] : 0.0) : kNaN;
            out[g * n_groups + s] = ratio(score[0], score[1]);
        }
}

void check_fairness_inputs(FairnessMetric metric, const double* y, const double* pred, int favorable_label,
                           std::size_t n) {
    if (favorable_label != 0 && favorable_label != 1)
        throw std::domain_error("favorable_label must be 0 or 1");
    check_finite(pred, n, "pred");
    if (metric == FairnessMetric::PR || metric == FairnessMetric::RR) {
        check_finite(y, n, "y");
        check_labels(y, n, "y");
        check_labels(pred, n, "pred");
    }
}

}  // namespace

void segment_fairness(FairnessMetric metric, const double* y, const double* pred,
                      const std::uint8_t* protected_mask, const std::uint8_t* reference_mask,
                      int favorable_label, std::size_t n, const std::int64_t* offsets,
                      std::size_t n_groups, const std::int64_t* order, double* out, int n_threads) {
    check_fairness_inputs(metric, y, pred, favorable_label, n);
    parallel_for(n_groups, segment_threads(n_threads, offsets, n_groups), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const std::int64_t lo = offsets[s], hi = offsets[s + 1];
            out[s] = fairness_one(metric, y, pred, protected_mask, reference_mask, favorable_label == 1,
                                  order + lo, static_cast<std::size_t>(hi - lo));
        }
    });
}

void segment_fairness(FairnessMetric metric, const double* y, const double* pred,
                      const std::uint8_t* protected_masks, const std::uint8_t* reference_masks,
                      std::size_t k, int favorable_label, std::size_t n, const std::int64_t* offsets,
                      std::size_t n_groups, const std::int64_t* order, double* out, int n_threads) {
    check_fairness_inputs(metric, y, pred, favorable_label, n);
    if (k == 0 || n_groups == 0) return;
    const std::vector<std::uint32_t> code = sequential_codes(n, offsets, n_groups, order);
    if (code.empty() && n > 0) {
        // Rows out of order or shared: each segment gathered on its own.
        parallel_for(n_groups * k, n_threads, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                const std::size_t g = t / n_groups, s = t % n_groups;
                const std::int64_t lo = offsets[s], hi = offsets[s + 1];
                out[t] = fairness_one(metric, y, pred, protected_masks + g * n, reference_masks + g * n,
                                      favorable_label == 1, order + lo, static_cast<std::size_t>(hi - lo));
            }
        });
        return;
    }
    // Each block of segments reads every row once; more threads, smaller blocks.
    const int threads = resolve_threads(n_threads, n_groups);
    const std::size_t block = (n_groups + threads - 1) / threads;
    bool labels = true;
    for (std::size_t r = 0; r < n && labels; ++r) labels = pred[r] == 0.0 || pred[r] == 1.0;
    parallel_for(n_groups, threads, block, [&](std::size_t begin, std::size_t end) {
        fairness_sequential(metric, y, pred, protected_masks, reference_masks, k, favorable_label == 1, n,
                            offsets, n_groups, code.data(), labels, begin, end, out);
    });
}

}  // namespace trelvo
