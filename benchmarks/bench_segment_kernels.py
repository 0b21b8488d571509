"""Slicing a sample into segments and scoring each, beside numpy and pandas routes.

Two-feature slicing: 1,000,000 rows, 20 x 20 cells (quantile bins of two
features), MSE per cell. Ours: ``segment_index`` on each feature, the cell
codes ``i * 20 + j``, ``group_segments`` and ``segment_scores``. Against:

* the literal route a user writes with numpy: ``np.digitize`` per feature,
  then one boolean mask per cell and one scorer call
  (``safe_mean_squared_error``) per cell;
* pandas: ``DataFrame.groupby([bin1, bin2]).apply`` calling the scorer;
* fairlearn: ``MetricFrame`` of scikit-learn's ``mean_squared_error`` with
  the two bin columns as sensitive features (its ``by_group``, one value per
  non-empty cell).

AUC by feature: 20 features x 10 bins of the same rows. Ours:
``segment_index`` per feature and one ``segment_scores_batch`` call (one
sort of the scores for all 20 features, then one pass over the sorted rows
per feature), against one ``safe_roc_auc_score`` call per segment.

All results are asserted equal (1e-12 relative) before timing. numpy,
pandas, fairlearn and scikit-learn run these routes on one thread; ours runs on one
thread and on all (``TRELVO_NUM_THREADS``), both printed. Memory of ours is
O(n) per feature: the bin indices, the codes and the order array (for AUC,
the codes and one shared sorted copy of the rows).

Run: .venv-bench/bin/python benchmarks/bench_segment_kernels.py
"""

import warnings

import numpy as np
import pandas as pd
from fairlearn.metrics import MetricFrame
from sklearn.metrics import mean_squared_error

from trelvo import _core
from trelvo.testsuite.utils.score_utils import safe_mean_squared_error, safe_roc_auc_score
from trelvo.testsuite.utils.segment_kernels import segment_scores, segment_scores_batch

from _harness import all_threads, best_time, print_threads, threads

N_ROWS, N_BINS, N_AUC_FEATURES, N_AUC_BINS = 1_000_000, 20, 20, 10


def inner_edges(x, n_bins):
    return np.quantile(x, np.linspace(0, 1, n_bins + 1)[1:-1])


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N_ROWS, N_AUC_FEATURES))
    y = x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=N_ROWS)
    pred = x[:, 0] + 0.4 * x[:, 1]
    label = (y > 0).astype(np.float64)
    proba = 1 / (1 + np.exp(-2 * pred))
    return x, y, pred, label, proba


def ours_cells(x1, x2, e1, e2, y, pred):
    codes = _core.segment_index(x1, e1) * N_BINS + _core.segment_index(x2, e2)
    offsets, order = _core.group_segments(codes, N_BINS * N_BINS)
    return segment_scores("MSE", y, pred, None, offsets, order)


def literal_cells(x1, x2, e1, e2, y, pred):
    b1, b2 = np.digitize(x1, e1), np.digitize(x2, e2)
    out = np.empty(N_BINS * N_BINS)
    for i in range(N_BINS):
        for j in range(N_BINS):
            mask = (b1 == i) & (b2 == j)
            out[i * N_BINS + j] = safe_mean_squared_error(y[mask], pred[mask])
    return out


def pandas_cells(x1, x2, e1, e2, y, pred):
    frame = pd.DataFrame({"b1": np.digitize(x1, e1), "b2": np.digitize(x2, e2), "y": y, "p": pred})
    scores = frame.groupby(["b1", "b2"])[["y", "p"]].apply(
        lambda g: safe_mean_squared_error(g["y"].to_numpy(), g["p"].to_numpy()))
    out = np.full(N_BINS * N_BINS, np.nan)
    keys = scores.index.to_frame().to_numpy()
    out[keys[:, 0] * N_BINS + keys[:, 1]] = scores.to_numpy()
    return out


def fairlearn_cells(x1, x2, e1, e2, y, pred):
    sensitive = pd.DataFrame({"b1": np.digitize(x1, e1), "b2": np.digitize(x2, e2)})
    frame = MetricFrame(metrics=mean_squared_error, y_true=y, y_pred=pred, sensitive_features=sensitive)
    scores = frame.by_group
    out = np.full(N_BINS * N_BINS, np.nan)
    keys = scores.index.to_frame().to_numpy()
    out[keys[:, 0] * N_BINS + keys[:, 1]] = scores.to_numpy()
    return out


def ours_auc(x, edges, label, proba):
    codes = [_core.segment_index(x[f], edges[f]) for f in range(len(x))]
    return np.concatenate(segment_scores_batch("AUC", label, proba, None, codes, [N_AUC_BINS] * len(codes)))


def sklearn_auc(x, edges, label, proba):
    out = []
    for f in range(x.shape[1]):
        bins = np.digitize(x[:, f], edges[f])
        for b in range(N_AUC_BINS):
            mask = bins == b
            out.append(safe_roc_auc_score(label[mask], proba[mask]))
    return np.array(out)


def report(name, ref_name, ref_time, mine):
    for t, secs in mine.items():
        print(f"  {name:<28} threads={t:<2} ours {secs * 1e3:8.1f} ms   {ref_name} {ref_time * 1e3:9.1f} ms"
              f"   ratio {ref_time / secs:6.1f}x")


def main():
    warnings.simplefilter("ignore")
    print_threads()
    x, y, pred, label, proba = make_data()
    x1, x2 = np.ascontiguousarray(x[:, 0]), np.ascontiguousarray(x[:, 1])
    e1, e2 = inner_edges(x1, N_BINS), inner_edges(x2, N_BINS)
    counts = sorted({1, all_threads()})

    want = literal_cells(x1, x2, e1, e2, y, pred)
    np.testing.assert_allclose(ours_cells(x1, x2, e1, e2, y, pred), want, rtol=1e-12)
    np.testing.assert_allclose(pandas_cells(x1, x2, e1, e2, y, pred), want, rtol=1e-12)
    np.testing.assert_allclose(fairlearn_cells(x1, x2, e1, e2, y, pred), want, rtol=1e-12)
    with threads(1):
        literal_time, _ = best_time(lambda: literal_cells(x1, x2, e1, e2, y, pred), repeats=2)
        pandas_time, _ = best_time(lambda: pandas_cells(x1, x2, e1, e2, y, pred), repeats=2)
        fairlearn_time, _ = best_time(lambda: fairlearn_cells(x1, x2, e1, e2, y, pred), repeats=2)
    mine = {}
    for t in counts:
        with threads(t):
            mine[t], _ = best_time(lambda: ours_cells(x1, x2, e1, e2, y, pred))
    print(f"two-feature slicing, MSE: {N_ROWS} rows, {N_BINS} x {N_BINS} cells "
          "(numpy/pandas/fairlearn routes on 1 thread)")
    report("vs literal numpy route", "literal", literal_time, mine)
    report("vs pandas groupby.apply", "pandas", pandas_time, mine)
    report("vs fairlearn MetricFrame", "fairlearn", fairlearn_time, mine)

    cols = [np.ascontiguousarray(x[:, f]) for f in range(N_AUC_FEATURES)]
    xc = np.column_stack(cols)  # what the reference slices by column
    edges = [inner_edges(c, N_AUC_BINS) for c in cols]
    want = sklearn_auc(xc, edges, label, proba)
    np.testing.assert_allclose(ours_auc(cols, edges, label, proba), want, rtol=1e-12)
    with threads(1):
        sk_time, _ = best_time(lambda: sklearn_auc(xc, edges, label, proba), repeats=1)
    mine = {}
    for t in counts:
        with threads(t):
            mine[t], _ = best_time(lambda: ours_auc(cols, edges, label, proba), repeats=2)
    print(f"AUC by segment: {N_ROWS} rows, {N_AUC_FEATURES} features x {N_AUC_BINS} bins")
    report("vs roc_auc_score per segment", "sklearn", sk_time, mine)
    codes = [_core.segment_index(c, e) for c, e in zip(cols, edges)]
    mine = {}
    for t in counts:
        with threads(t):
            mine[t], _ = best_time(lambda: segment_scores_batch("AUC", label, proba, None, codes,
                                                                [N_AUC_BINS] * len(codes)), repeats=3)
    print("  segment_scores_batch alone (bin codes given):")
    report("vs roc_auc_score per segment", "sklearn", sk_time, mine)


if __name__ == "__main__":
    main()
