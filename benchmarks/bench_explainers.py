"""Post-hoc explainers on a boosted model.

H-statistic: ``Interplays.run`` on 6 features, 2,000 rows and a grid of 10
against two plain loops over scikit-learn's ``partial_dependence`` (brute
force, the same rows, grids and centring): one that computes each feature's
curve once and reuses it for every pair (the floor: the explainer adds only
its bookkeeping and chart, target within 1.0-1.15x), and the obvious one that
recomputes both curves for every pair (the explainer must be faster). All
three run on 4 threads (fewer on a smaller machine): every route is some 1,500
model calls of a few milliseconds, and on a full pool of a shared machine one
preempted thread holds up each call's team, which moved the same loop by 25%
from one run to the next; on 4 threads it stays within a few percent.

Partial dependence: ``PDPExplainer.run`` for the main effects of every feature
against the plain loop of ``partial_dependence`` calls on the same array, grid
and response. The explainer adds a fixed cost, reading the partition (once per
run) and the table and chart of each effect, measured on the small job of the
model above (6 features, grid 20: a loop of about 15 ms) and printed apart.
The target, the explainer's own time at most 5% of its ``partial_dependence``
calls' time, is measured on a job of at least a second, where it speaks for
the route rather than for that fixed cost: the main effects of 30 features of
a 1,000-tree model on a grid of 200, on one thread.

Permutation importance: ``PFIExplainer.run`` against the bare
``permutation_importance`` call on the same rows and seed (target: its own
time at most 5% of that call's), on one thread: a job of about 3 s whose 30
model calls spread by a few percent on a full pool of a shared machine. The
two sides do the same model calls.

Each side's time is the best of alternating runs in this process, on the same
thread pools, each run with the garbage collector on after a collection. The
explainer's own time against the library calls it makes (PDP and PFI) is
measured inside each of its runs: the calls to ``partial_dependence`` or
``permutation_importance`` are timed as the explainer makes them, and its own
time is the rest of the run, the median over the runs counting. Two runs of
the same calls spread by some 5% on this machine, as much as the bound, so a
ratio to another run could not tell the explainer's cost from the machine's
drift; that ratio, the median over the rounds of a round's two runs, is
printed beside as a record. The time inside cannot show library work the
explainer adds (a curve computed twice), so the watched calls are counted on
both sides in the same rounds: each run must make as many as the plain route.
"""


import sys

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.inspection import partial_dependence, permutation_importance

from _harness import (Overhead, all_threads, best_of_alternating, paired_ratio, print_threads,
                      sine_data_set, target, threads)
from trelvo import DataSet
from trelvo.testsuite.explain import depcurve, shuffleimp
from trelvo.testsuite.explain.ale import ALEExplainer
from trelvo.testsuite.explain.depcurve import PDPExplainer
from trelvo.testsuite.explain.interplay import Interplays
from trelvo.testsuite.explain.shuffleimp import PFIExplainer

N_ROWS, N_FEATURES, N_TREES = 5_000, 6, 200
# the partial-dependence job the target is measured on: over a second on one thread
PDP_FEATURES, PDP_TREES, PDP_JOB_GRID, PDP_JOB_REPEATS = 30, 1_000, 200, 30
GRID = 10
PDP_GRID = 20
HSTAT_TARGET = (1.0, 1.15)
REPEATS = 3
PDP_REPEATS = 15  # a round takes about 50 ms; more rounds steady the best time
OVERHEAD_TARGET = 1.05
HSTAT_ROWS, HSTAT_THREADS = 2_000, 4
# a round takes about 6.5 s; the two sides do the same model calls
PFI_REPEATS = 14
HSTAT_REPEATS = 3  # a round makes about 5,000 model calls on 2,000 rows, some 20 s on 4 threads


def make_data_set():
    """Twice N_ROWS rows, split half and half: the test part holds N_ROWS rows."""
    return sine_data_set(N_ROWS, N_FEATURES)


def fit_model(ds):
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = HistGradientBoostingRegressor(max_iter=N_TREES, early_stopping=False, random_state=0)
    model.fit(X, y.ravel())
    model.name = "hgb-200"
    return model


def _pd(model, X, features):
    return partial_dependence(model, X=X, features=features, grid_resolution=GRID,
                              percentiles=(0, 1), method="brute", kind="average")["average"][0]


def _h2(surface, ci, cj):
    residual = surface - ci[:, None] - cj[None, :]
    return np.sum(residual ** 2) / np.sum(surface ** 2)


def loop_reusing_curves(model, X):
    """H² of every pair, each feature's centred curve computed once."""
    mu = np.mean(model.predict(X))
    curves = [_pd(model, X, [j]) - mu for j in range(X.shape[1])]
    out = np.full((X.shape[1],) * 2, np.nan)
    for i in range(X.shape[1]):
        for j in range(i + 1, X.shape[1]):
            out[i, j] = out[j, i] = _h2(_pd(model, X, [i, j]) - mu, curves[i], curves[j])
    return out


def loop_recomputing_curves(model, X):
    """H² of every pair, both centred curves recomputed for every pair."""
    mu = np.mean(model.predict(X))
    out = np.full((X.shape[1],) * 2, np.nan)
    for i in range(X.shape[1]):
        for j in range(i + 1, X.shape[1]):
            ci, cj = _pd(model, X, [i]) - mu, _pd(model, X, [j]) - mu
            out[i, j] = out[j, i] = _h2(_pd(model, X, [i, j]) - mu, ci, cj)
    return out


def bench_hstat(model):
    ds = sine_data_set(HSTAT_ROWS, N_FEATURES, seed=1, name="bench-hstat")
    X, _, _ = ds.get_X_y_data(dataset="test")
    explainer = Interplays(ds, model)
    n_threads = min(HSTAT_THREADS, all_threads())
    with threads(n_threads):
        (ours, reuse, recompute), (result, reuse_h2, recompute_h2) = best_of_alternating([
            lambda: explainer.run(grid_resolution=GRID, sample_size=HSTAT_ROWS),
            lambda: loop_reusing_curves(model, X),
            lambda: loop_recomputing_curves(model, X),
        ], repeats=HSTAT_REPEATS)
    np.testing.assert_allclose(result.table.to_numpy(), reuse_h2, rtol=1e-10, equal_nan=True)
    np.testing.assert_allclose(reuse_h2, recompute_h2, rtol=1e-10, equal_nan=True)
    low, high = HSTAT_TARGET
    ratio_reuse, ratio_recompute = ours / reuse, ours / recompute
    print("H-statistic, %d features x %d rows, grid %d, %d-tree boosted model (best of %d, "
          "%d threads):" % (N_FEATURES, X.shape[0], GRID, N_TREES, HSTAT_REPEATS, n_threads))
    print("  Interplays.run %.2f s; loop reusing curves %.2f s; loop recomputing curves %.2f s"
          % (ours, reuse, recompute))
    print("  same H² matrix from all three; largest pair %s = %.3f"
          % (_largest_pair(result.table), np.nanmax(result.table.to_numpy())))
    # the floor: at least 1x by construction, so only its upper end is a verdict
    target("Interplays.run / loop reusing curves (%.2f-%.2fx)" % (low, high), ratio_reuse, "<=", high, "x", 3)
    target("Interplays.run / loop recomputing curves", ratio_recompute, "<", 1.0, "x", 3)


def _largest_pair(table):
    values = table.to_numpy()
    i, j = np.unravel_index(np.nanargmax(values), values.shape)
    return "%s & %s" % (table.index[i], table.columns[j])


def make_pdp_job():
    """Twice N_ROWS rows of PDP_FEATURES features, split half and half, and a PDP_TREES-tree model."""
    ds = sine_data_set(N_ROWS, PDP_FEATURES, seed=2, name="bench-pdp")
    X_train, y_train, _ = ds.get_X_y_data(dataset="train")
    model = HistGradientBoostingRegressor(max_iter=PDP_TREES, early_stopping=False, random_state=0)
    model.fit(X_train, y_train.ravel())
    model.name = "hgb-%d" % PDP_TREES
    return ds, model


def pdp_times(ds, model, grid, repeats):
    """The median ratio of PDPExplainer.run to the plain partial_dependence loop in one round
    (``paired_ratio``), and the best times of the two and of the partition read, in
    alternating rounds; the explainer's curves are checked against the loop's."""
    X, _, _ = ds.get_X_y_data(dataset="test")
    explainer = PDPExplainer(ds, model)

    def plain():
        return [partial_dependence(model, X=X, features=[j], grid_resolution=grid,
                                   percentiles=(0, 1), kind="average")["average"][0]
                for j in range(X.shape[1])]

    # the explainer's runs with its partial_dependence calls watched: its own time is the rest
    # and the loop's, counted beside them
    ours = Overhead(lambda: explainer.run(grid_resolution=grid, sample_size=N_ROWS),
                    [(depcurve, "partial_dependence")], plain,
                    [(sys.modules[__name__], "partial_dependence")])
    ratio, (best, loop, read), (result, curves, _) = paired_ratio([
        ours, ours.reference, lambda: ds.get_X_y_data(dataset="test")], repeats=repeats)
    for value, curve in zip(result.value, curves):
        np.testing.assert_allclose(value["Effect"], curve, rtol=1e-12)
    return ratio, best, loop, read, ours


def bench_pdp_main_effects(ds, model):
    n_rows, n_features = ds.get_X_y_data(dataset="test")[0].shape
    _, ours, loop, read, _ = pdp_times(ds, model, PDP_GRID, PDP_REPEATS)
    print("partial dependence, main effects of %d features x %d rows, grid %d (best of %d):"
          % (n_features, n_rows, PDP_GRID, PDP_REPEATS))
    print("  PDPExplainer.run %.4f s; plain partial_dependence loop %.4f s; ratio %.3f"
          % (ours, loop, ours / loop))
    print("  fixed cost %+.2f ms: reading the partition %.2f ms (once per run), the rest %.2f ms "
          "per effect (its table and chart)"
          % (1000 * (ours - loop), 1000 * read, 1000 * (ours - loop - read) / n_features))
    job, job_model = make_pdp_job()
    with threads(1):
        ratio, ours, loop, read, overhead = pdp_times(job, job_model, PDP_JOB_GRID,
                                                      PDP_JOB_REPEATS)
    print("  the job of the target: %d features x %d rows, grid %d, %d-tree model, 1 thread "
          "(%d rounds): PDPExplainer.run %.3f s; plain loop %.3f s (best of each, %.3fx); "
          "median ratio of a round's two runs %.3f (a record)"
          % (PDP_FEATURES, n_rows, PDP_JOB_GRID, PDP_TREES, PDP_JOB_REPEATS, ours, loop,
             ours / loop, ratio))
    own_time_target("PDPExplainer.run", "its partial_dependence calls", overhead)


def own_time_target(name, calls, overhead):
    """The target on an explainer's own time, measured inside each of its runs: the time
    outside the library calls it makes, over the time inside them, at most what the
    bound on the ratio to those calls allows (OVERHEAD_TARGET - 1), and the count of those
    calls in each run, which must equal the plain route's."""
    print("  %s's own time, inside each run: median %.1f ms outside %s, %.3f s inside"
          % (name, 1000 * overhead.median_outside(), calls, overhead.median_inside()))
    overhead.targets(name, "%s's own time / its library calls' (inside each run, median of %d)"
                     % (name, len(overhead.runs)), 100 * (OVERHEAD_TARGET - 1), 2)


def bench_pfi(ds, model):
    """PFIExplainer.run against the bare permutation_importance call on the same rows and seed."""
    X, y, _ = ds.get_X_y_data(dataset="test")
    X = X[np.arange(X.shape[0])]  # the row-major copy the explainer hands on
    explainer = PFIExplainer(ds, model)

    def plain():
        return permutation_importance(model, X, y.ravel(), n_repeats=5, random_state=0)

    overhead = Overhead(lambda: explainer.run(sample_size=None, n_repeats=5, random_state=0),
                        [(shuffleimp, "permutation_importance")], plain,
                        [(sys.modules[__name__], "permutation_importance")])
    with threads(1):
        ratio, (ours, bare), (result, reference) = paired_ratio([overhead, overhead.reference],
                                                                repeats=PFI_REPEATS)
    np.testing.assert_allclose(result.value["Importance"],
                               np.clip(reference.importances_mean, 0, None), rtol=1e-12)
    print("permutation importance, %d features x %d rows, 5 repeats (%d rounds, 1 thread):"
          % (N_FEATURES, X.shape[0], PFI_REPEATS))
    print("  PFIExplainer.run %.3f s; permutation_importance %.3f s (best of each, %.3fx); "
          "median ratio of a round's two runs %.3f (a record)" % (ours, bare, ours / bare, ratio))
    own_time_target("PFIExplainer.run", "its permutation_importance call", overhead)


ALE_ROWS, ALE_FEATURES, ALE_TREES, ALE_GRID = 100_000, 20, 100, 10


def make_ale_data_set():
    """ALE_ROWS rows of ALE_FEATURES normal features, all in the "main" partition."""
    rng = np.random.default_rng(1)
    X = rng.normal(size=(ALE_ROWS, ALE_FEATURES))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] + rng.normal(scale=0.3, size=ALE_ROWS)
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(ALE_FEATURES)])
    frame["y"] = y
    ds = DataSet(name="bench-ale")
    ds.load_dataframe(frame)
    ds.set_target("y")
    model = HistGradientBoostingRegressor(max_iter=ALE_TREES, early_stopping=False, random_state=0)
    model.fit(X, y)
    model.name = "hgb-%d" % ALE_TREES
    return ds, model


def bench_ale():
    """Accumulated local effects of every feature, and of one pair, on ALE_ROWS rows.

    Each main effect needs two predictions per row (its bin's lower and upper
    edge) and the pair four (its cell's corners); the floor is the time of
    those predictions alone, one ``model.predict`` on the stacked copies per
    effect, as the explainer makes them.
    """
    ds, model = make_ale_data_set()
    X, _, _ = ds.get_X_y_data(dataset="main")
    explainer = ALEExplainer(ds, model)
    stacked2, stacked4 = np.concatenate([X, X]), np.concatenate([X, X, X, X])

    def predictions_main():
        return [model.predict(stacked2) for _ in range(X.shape[1])]

    (ours, floor, pair, floor4), (result, _, pair_result, _) = best_of_alternating([
        lambda: explainer.run(dataset="main", sample_size=None, grid_resolution=ALE_GRID),
        predictions_main,
        lambda: explainer.run(features=("x1", "x2"), dataset="main", sample_size=None,
                              grid_resolution=ALE_GRID),
        lambda: model.predict(stacked4),
    ], repeats=REPEATS)
    assert list(result.value) == ds.feature_names
    strongest = max(result.value, key=lambda fn: np.ptp(result.value[fn]["Effect"]))
    print("accumulated local effects, %d features x %d rows, %d bins, %d-tree boosted model "
          "(best of %d):" % (X.shape[1], X.shape[0], ALE_GRID, ALE_TREES, REPEATS))
    print("  ALEExplainer.run, every main effect %.2f s; their 2 predictions per row alone "
          "(%d x predict on %d rows) %.2f s; ratio %.3f"
          % (ours, X.shape[1], stacked2.shape[0], floor, ours / floor))
    print("  ALEExplainer.run, pair x1 & x2 %.2f s; its 4 predictions per row alone (predict on "
          "%d rows) %.2f s; ratio %.3f" % (pair, stacked4.shape[0], floor4, pair / floor4))
    print("  largest main effect %s (range %.3f); pair effect range %.3f"
          % (strongest, np.ptp(result.value[strongest]["Effect"]),
             np.ptp(pair_result.value["x1 & x2"]["Effect"])))


def main():
    print_threads()
    ds = make_data_set()
    model = fit_model(ds)
    bench_hstat(model)
    bench_pdp_main_effects(ds, model)
    bench_pfi(ds, model)
    bench_ale()


if __name__ == "__main__":
    main()
