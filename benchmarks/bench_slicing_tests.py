"""The slicing fairness and slicing overfit tests on 1,000,000 rows.

Slicing fairness (``SegmentEquity.run``): a batch of 20 numerical features,
10 uniform bins each, two groups (protected 0 against reference 1 of two
binary protected columns), metric "AIR", classification. The data set has
2,000,000 rows split half and half, the test part (1,000,000 rows) is
sliced. Only ``run`` is timed: it reads the subset from the data set, calls
the model (``predict_proba`` for the residuals, ``predict`` for the labels),
computes the bins, each group's whole-subset threshold, the 20 x 2 x 10
segment scores, the rows, the tables and the charts. Against:

* the literal route a user writes with numpy: the model's ``predict`` once,
  then for each feature ``np.digitize`` over the same inner edges and for
  each group and bin a boolean mask and one ``equity_utils.calculate_metric``
  call on the masked rows;
* fairlearn: the same predictions and bin codes, then per feature and group
  one ``MetricFrame`` of ``selection_rate`` with the bin and the group as
  sensitive features; AIR is the ratio of the protected to the reference
  selection rate of a bin. At about 6 s per frame (40 frames) it is timed
  once, and that call's result is the one checked.

Both references get the test subset as arrays and the bin edges for free
(read before timing); ours is timed from the data set. The literal route is
also timed reading its inputs from the data set (``get_X_y_data``,
``get_protected_data``, ``get_slicing_bins``), like for like with ``run``. All results are
asserted equal (1e-12 relative, NaN equal), ours and the literal route's
before timing. The references run on one thread; ours on one thread and on
all (``TRELVO_NUM_THREADS``).

Slicing accuracy (``SegmentScore.run``) against the pandas route a user
writes: the same model's prediction on the test subset (read from the data
set, as ``run`` reads it), ``pd.cut`` of the sliced feature(s) with the same
bin edges and ``groupby(...).agg`` (AUC: ``groupby(...).apply`` of
``roc_auc_score``) of the metric per segment. Three requests: one feature
and two features (the cells of 10 x 10 bins) under MSE on the regression
data set, one feature under AUC on the classification one. Each segment's
size and score are asserted equal (1e-10 relative) before timing; both
routes run on the same thread count (engine and BLAS), timed alternately.
Target: ours at most 1.1 times the pandas route.

Slicing overfit (``SegmentGap.run``): a batch of the same 20 features on a
regression data set of 2,000,000 rows, train and test halves of 1,000,000
rows each, metric "MSE". Printed: the run time and the share of it spent in
the model's ``predict`` (wrapped to add up its own time).

Run: .venv-bench/bin/python benchmarks/bench_slicing_tests.py
"""

import time
import warnings

import numpy as np
import pandas as pd
from fairlearn.metrics import MetricFrame, selection_rate
from sklearn.metrics import roc_auc_score

import trelvo
from trelvo.testsuite.diagnose.segment_equity import SegmentEquity
from trelvo.testsuite.diagnose.segment_gap import SegmentGap
from trelvo.testsuite.diagnose.segment_score import SegmentScore
from trelvo.testsuite.utils.equity_utils import calculate_metric
from trelvo.testsuite.utils.slicing_utils import get_slicing_bins

from _harness import all_threads, best_time, print_threads, target, threads

N_ROWS, N_FEATURES, N_BINS = 1_000_000, 20, 10  # rows of each half of the split
FEATURES = ["x%d" % j for j in range(N_FEATURES)]
GROUP_COLUMNS = ("g0", "g1")
GROUPS = {name: {"feature": name, "protected": 0, "reference": 1} for name in GROUP_COLUMNS}
TARGET_SPEEDUP = 5.0
TARGET_SCORE_RATIO = 1.1  # slicing accuracy: ours / the pandas route, at most
ROUNDS = 5  # slicing accuracy: timed rounds of each route, alternately; the best counts


class LinearModel:
    """A fast, vectorised stand-in for a fitted model: a fixed linear score of the features.

    ``predict`` returns the class label (classification) or the score itself
    (regression); ``predict_proba`` the logistic of the score. The time spent
    inside ``predict`` and ``predict_proba`` adds up in ``seconds``.
    """

    name = "linear"

    def __init__(self, weights, classification):
        self.weights = np.asarray(weights, dtype=float)
        self.classification = classification
        self.seconds = 0.0

    def _score(self, X):
        return np.asarray(X, dtype=float) @ self.weights

    def predict(self, X):
        start = time.perf_counter()
        score = self._score(X)
        out = (score > 0).astype(float) if self.classification else score
        self.seconds += time.perf_counter() - start
        return out

    def predict_proba(self, X):
        start = time.perf_counter()
        p = 1 / (1 + np.exp(-self._score(X)))
        out = np.column_stack([1 - p, p])
        self.seconds += time.perf_counter() - start
        return out


def make_data_set(classification, seed=0):
    """2 * N_ROWS rows: the features, the two binary protected columns and "y"; split in halves.

    The protected columns are not model inputs. g0 shifts x0, so the
    approval rate of its two groups drifts apart along x0.
    """
    rng = np.random.default_rng(seed)
    n = 2 * N_ROWS
    x = rng.normal(size=(n, N_FEATURES))
    groups = rng.integers(0, 2, size=(n, len(GROUP_COLUMNS)))
    x[:, 0] += 0.5 * groups[:, 0]
    weights = rng.normal(size=N_FEATURES) / np.sqrt(N_FEATURES)
    signal = x @ weights + 0.5 * rng.normal(size=n)
    frame = pd.DataFrame(x, columns=FEATURES)
    for j, name in enumerate(GROUP_COLUMNS):
        frame[name] = groups[:, j]
    frame["y"] = (signal > 0).astype(int) if classification else signal
    del x, groups, signal
    ds = trelvo.DataSet(name="slicing-bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification" if classification else "Regression")
    ds.set_protected_features(list(GROUP_COLUMNS))
    ds.set_active_features(FEATURES)
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds, LinearModel(weights, classification)


def reference_inputs(ds):
    """The test subset as arrays, each group's 0/1 weights and the inner bin edges per feature."""
    X, y, _ = ds.get_X_y_data(dataset="test")
    protected = ds.get_protected_data(dataset="test").astype(float)
    groups = {name: ((protected[:, j] == 0).astype(float), (protected[:, j] == 1).astype(float))
              for j, name in enumerate(GROUP_COLUMNS)}
    bins = get_slicing_bins(X, np.zeros(X.shape[0]), feature_names=FEATURES,
                            feature_types=["numerical"] * N_FEATURES, method="uniform",
                            bins=N_BINS)[0]
    inner = [np.asarray(bins[f], dtype=float)[1:-1] for f in FEATURES]
    return X, y.ravel(), groups, inner


def ours_equity(ds, model):
    return SegmentEquity(ds, model).run(group_config=GROUPS, metric="AIR", method="uniform",
                                        bins=N_BINS)


def our_scores(result):
    """AIR of every (feature, group, bin), in that order."""
    return np.array([[[row["AIR"] for row in result.value[f][g]] for g in GROUP_COLUMNS]
                     for f in FEATURES], dtype=float)


def our_inner_edges(result):
    """The inner bin edges of every feature, read from the rows' Segment_Info."""
    out = []
    for f in FEATURES:
        info = [row["Segment_Info"][f] for row in result.value[f][GROUP_COLUMNS[0]]]
        out.append(np.array([segment["lower"] for segment in info[1:]], dtype=float))
    return out


def literal_equity(X, y, groups, inner, model):
    prediction = model.predict(X)
    out = np.empty((N_FEATURES, len(groups), N_BINS))
    for j in range(N_FEATURES):
        codes = np.digitize(X[:, j], inner[j])
        for k, (protected, reference) in enumerate(groups.values()):
            for b in range(N_BINS):
                mask = codes == b
                out[j, k, b] = calculate_metric("AIR", y[mask], prediction[mask], protected[mask],
                                                reference[mask])
    return out


def fairlearn_equity(X, y, groups, inner, model):
    prediction = model.predict(X)
    out = np.full((N_FEATURES, len(groups), N_BINS), np.nan)
    for j in range(N_FEATURES):
        codes = np.digitize(X[:, j], inner[j])
        for k, (protected, reference) in enumerate(groups.values()):
            # every row is in one of the two groups (binary protected columns):
            # 0 protected, 1 reference
            member = np.where(protected > 0, 0, 1)
            frame = MetricFrame(metrics=selection_rate, y_true=y, y_pred=prediction,
                                sensitive_features=pd.DataFrame({"bin": codes, "group": member}))
            rates = frame.by_group.unstack("group")
            ratio = rates[0] / rates[1].where(rates[1] > 0)
            out[j, k, ratio.index.to_numpy()] = ratio.to_numpy(dtype=float)
    return out


def report(name, ref_name, ref_time, mine, speedup=None):
    """One line per thread count; with `speedup`, the one-thread ratio is reported as a target."""
    for t, secs in mine.items():
        ratio = ref_time / secs
        print(f"  {name:<28} threads={t:<2} ours {secs:7.2f} s   {ref_name} {ref_time:7.2f} s"
              f"   ratio {ratio:6.1f}x")
        if speedup is not None and t == 1:
            target(f"slicing fairness {name}, 1 thread, speed-up", ratio, ">=", speedup, "x", 1)


def bench_equity(counts, ds, model):
    X, y, groups, inner = reference_inputs(ds)
    result = ours_equity(ds, model)
    for ours, given in zip(our_inner_edges(result), inner):
        np.testing.assert_array_equal(ours, given)
    want = literal_equity(X, y, groups, inner, model)
    np.testing.assert_allclose(our_scores(result), want, rtol=1e-12, equal_nan=True)
    with threads(1):
        literal_time, _ = best_time(lambda: literal_equity(X, y, groups, inner, model), repeats=2)
        # the same route, reading its inputs from the data set as run() does
        whole_time, _ = best_time(lambda: literal_equity(*reference_inputs(ds), model), repeats=2)
    # ours right after the literal route it is compared with; fairlearn's long run
    # (whose printed ratio has no target) comes last
    mine = {}
    for t in counts:
        with threads(t):
            mine[t], _ = best_time(lambda: ours_equity(ds, model))
    with threads(1):
        # about 6 s per MetricFrame: one timed call, whose result is the one checked
        fairlearn_time, theirs = best_time(lambda: fairlearn_equity(X, y, groups, inner, model),
                                           repeats=1)
    np.testing.assert_allclose(theirs, want, rtol=1e-12, equal_nan=True)
    print(f"slicing fairness, AIR: {X.shape[0]} test rows, {N_FEATURES} features x "
          f"{len(GROUPS)} groups x {N_BINS} uniform bins (references on 1 thread)")
    report("vs literal, inputs read too", "literal", whole_time, mine, TARGET_SPEEDUP)
    report("vs literal numpy route", "literal", literal_time, mine, TARGET_SPEEDUP)
    report("vs fairlearn MetricFrame", "fairlearn", fairlearn_time, mine)


def score_request(ds, model, features, metric):
    return SegmentScore(ds, model).run(features=features, metric=metric, method="uniform",
                                       bins=N_BINS)


def _edges(result, feature):
    """The bin edges of ``feature``, read from the rows' Segment_Info (cells: their own feature)."""
    edges = {}
    for row in result.value:
        info = row["Segment_Info"][feature]
        edges[info["lower"]] = None
        edges[info["upper"]] = None
    return np.array(sorted(edges), dtype=float)


def pandas_score(ds, model, features, metric, edges):
    """Sizes and scores per segment, the way a user writes it with pandas.

    One feature: one value per bin; two features: a (bins x bins) table,
    flattened in the cells' order. Empty segments have size 0 and a NaN score.
    """
    X, y, _ = ds.get_X_y_data(dataset="test")
    y = y.ravel()
    if metric == "AUC":
        prediction = model.predict_proba(X)[:, 1]
    else:
        prediction = model.predict(X)
    keys = [pd.cut(X[:, FEATURES.index(f)], np.r_[-np.inf, edges[f][1:-1], np.inf], right=False,
                   labels=False) for f in features]
    frame = pd.DataFrame({"y": y, "p": prediction})
    groups = frame.groupby(keys)
    if metric == "AUC":
        scores = groups[["y", "p"]].apply(lambda g: roc_auc_score(g["y"], g["p"]))
    else:
        frame["se"] = (y - prediction) ** 2
        scores = frame.groupby(keys)["se"].agg("mean")
    sizes = groups.size()
    full = pd.MultiIndex.from_product([range(N_BINS)] * len(features)) if len(features) > 1 \
        else pd.Index(range(N_BINS))
    return (sizes.reindex(full, fill_value=0).to_numpy(),
            scores.reindex(full).to_numpy(dtype=float))


def bench_score(counts, cases):
    """``cases``: (label, data set, model, features, metric)."""
    print(f"slicing accuracy: ours against pd.cut + groupby.agg, {N_BINS} uniform bins, "
          f"the test subset read from the data set on both sides")
    for label, ds, model, features, metric in cases:
        request = features[0] if len(features) == 1 else tuple(features)
        result = score_request(ds, model, request, metric)
        edges = {f: _edges(result, f) for f in features}
        sizes, scores = pandas_score(ds, model, features, metric, edges)
        np.testing.assert_array_equal([row["Size"] for row in result.value], sizes)
        np.testing.assert_allclose([row[metric] for row in result.value], scores, rtol=1e-10,
                                   equal_nan=True)
        for t in counts:
            with threads(t):
                ours = theirs = float("inf")
                for _ in range(ROUNDS):  # alternately
                    ours = min(ours, best_time(lambda: score_request(ds, model, request,
                                                                     metric), repeats=1)[0])
                    theirs = min(theirs, best_time(lambda: pandas_score(ds, model, features,
                                                                        metric, edges),
                                                   repeats=1)[0])
            ratio = ours / theirs
            print(f"  {label:<24} threads={t:<2} ours {ours:6.3f} s   pandas {theirs:6.3f} s   "
                  f"ours/pandas {ratio:5.2f}")
            target(f"slicing accuracy {label}, {t} thread(s) / pandas", ratio, "<=", TARGET_SCORE_RATIO, "x")


def bench_gap(counts, ds, model):
    n_train = ds.get_X_y_data(dataset="train")[0].shape[0]
    n_test = ds.get_X_y_data(dataset="test")[0].shape[0]
    print(f"slicing overfit, MSE: {N_FEATURES} features x {N_BINS} uniform bins, "
          f"train {n_train} rows, test {n_test} rows")
    for t in counts:
        best = (float("inf"), 0.0)
        with threads(t):
            for _ in range(3):
                model.seconds = 0.0
                start = time.perf_counter()
                SegmentGap(ds, model).run(metric="MSE", method="uniform", bins=N_BINS)
                best = min(best, (time.perf_counter() - start, model.seconds))
        total, predicting = best
        print(f"  threads={t:<2} run {total:6.2f} s   model predictions {predicting:5.2f} s "
              f"({100 * predicting / total:4.1f}%)   the rest {total - predicting:5.2f} s")


def main():
    warnings.simplefilter("ignore")
    print_threads()
    counts = sorted({1, all_threads()})
    classified = make_data_set(classification=True)
    bench_equity(counts, *classified)
    regressed = make_data_set(classification=False, seed=1)
    bench_score(counts, [("one feature, MSE", *regressed, FEATURES[:1], "MSE"),
                         ("two features, MSE", *regressed, FEATURES[:2], "MSE"),
                         ("one feature, AUC", *classified, FEATURES[:1], "AUC")])
    del classified
    bench_gap(counts, *regressed)


if __name__ == "__main__":
    main()
