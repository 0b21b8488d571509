"""The drift test on a frame with text columns beside a plain scipy loop.

Two samples of 50000 rows x 33 columns (29 numerical features, 3 text
features, a numerical target), the second one drifted in some columns: the
train and test partitions of one data set. Timed in one run, best of several
(the compared calls taking turns), in seconds:

* "KS": the whole drift test (``ShiftCheckTest.run`` with
  ``distance_metric="KS"``: reading the samples, the 33 distances, the summary
  chart and one chart per column, rendered) against what a user would
  otherwise run, ``scipy.stats.ks_2samp`` on each column of the two samples
  (text columns as they are). The statistics must be bit-identical; the ratio
  is printed with whether it is within 1.5x.
* "PSI" and "WD1": the same drift test against the drift table of the
  stacked object matrices (``get_X_y_data``'s features with the target),
  which reading typed columns avoids. The charts (but for the distance in
  their titles) and the text columns' distances must equal those of the
  stacked matrices; a numeric column is measured on its ordinal codes, so
  its distance must equal that of the frame of the numeric columns alone
  (the object matrix would measure it on its raw values).

Both sides are single-threaded numpy and scipy work; the engine's thread
count is printed for the record.

Run: .venv-bench/bin/python benchmarks/bench_drift_speed.py
"""

import math
import sys
import time

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from trelvo.data.base import DataSetBase
from trelvo.data.data_tests.shift_check import ShiftCheckTest
from trelvo.testsuite.utils.divergence_utils import get_data_distance

from _harness import print_threads

N_ROWS = 50_000
N_NUMERICAL = 29
N_TEXT = 3
TARGET = 1.5
WORDS = np.array(["north", "south", "east", "west", "centre", "harbour", "hills"], dtype=object)


def sample(rng, n, drift):
    """One sample; ``drift`` shifts every third numerical column and tilts the text columns."""
    shift = np.where(np.arange(N_NUMERICAL) % 3 == 0, drift, 0.0)
    frame = pd.DataFrame(rng.normal(size=(n, N_NUMERICAL)) + shift,
                         columns=["n%02d" % j for j in range(N_NUMERICAL)])
    frame.iloc[:, 1] = np.round(frame.iloc[:, 1] * 3)            # a column with many ties
    for j in range(N_TEXT):
        k = 3 + 2 * j
        p = np.full(k, 1.0 / k) + np.linspace(-drift, drift, k) / k
        frame["t%d" % j] = rng.choice(WORDS[:k], size=n, p=p / p.sum())
    frame["y"] = frame["n00"] - frame["n02"] + rng.normal(size=n)
    return frame


def make_dataset(seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.concat([sample(rng, N_ROWS, 0.0), sample(rng, N_ROWS, 0.2)], ignore_index=True)
    ds = DataSetBase(name="drift")
    ds.load_dataframe(frame)
    ds.set_train_idx(np.arange(N_ROWS))
    ds.set_test_idx(np.arange(N_ROWS, 2 * N_ROWS))
    return ds, frame.iloc[:N_ROWS], frame.iloc[N_ROWS:]


def scipy_loop(first, second):
    """The plain loop: ``ks_2samp`` on every column, (statistic, p-value) by column name."""
    results = {c: ks_2samp(first[c].to_numpy(), second[c].to_numpy()) for c in first.columns}
    return {c: (float(r.statistic), float(r.pvalue)) for c, r in results.items()}


def best_in_turns(funcs, repeats=5):
    """Best wall time of each function and its last result, the functions called in turns.

    Taking turns spreads any load from other processes over all of them alike.
    """
    best, out = [float("inf")] * len(funcs), [None] * len(funcs)
    for _ in range(repeats):
        for i, func in enumerate(funcs):
            start = time.perf_counter()
            out[i] = func()
            best[i] = min(best[i], time.perf_counter() - start)
    return list(zip(best, out))


def drift_test(ds, metric):
    return ShiftCheckTest(ds).run(distance_metric=metric)


def matrix_table(ds, metric):
    """The drift table of the stacked matrices, with the test's names and types."""
    def stacked(partition):
        X, y, _ = ds.get_X_y_data(dataset=partition)
        return np.hstack([X, y])
    return get_data_distance(stacked("train"), stacked("test"), x_name="train", y_name="test",
                             feature_names=ds.feature_names + [ds.target_feature_name],
                             feature_types=ds.feature_types + [ds.target_feature_type],
                             distance_metric=metric)


def without_ids(options):
    if isinstance(options, dict):
        return {k: without_ids(v) for k, v in options.items() if k != "chart_id"}
    if isinstance(options, list):
        return [without_ids(v) for v in options]
    return options


def untitled(charts):
    """The charts without their ids and titles (a title shows the distance)."""
    return {name: {k: v for k, v in without_ids(chart).items() if k != "title"} for name, chart in charts.items()}


def same_scores(a, b):
    """The same distance for every column, ``a`` largest first."""
    descending = all(u >= v for u, v in zip(list(a.values()), list(a.values())[1:]))
    return descending and sorted(a) == sorted(b) and all(
        a[k] == b[k] or (math.isnan(a[k]) and math.isnan(b[k])) for k in a)


def sound_scores(ds, first, second, metric, matrix_scores):
    """The stacked matrices' distances, a numeric column's from the frame of the numeric columns."""
    numeric = [c for c in ds.feature_names + [ds.target_feature_name]
               if pd.api.types.is_numeric_dtype(first[c])]
    numeric_scores, _ = get_data_distance(first[numeric], second[numeric], feature_names=numeric,
                                          distance_metric=metric)
    return {**matrix_scores, **numeric_scores}


def main():
    print_threads()
    ds, first, second = make_dataset()
    n_columns = len(ds.feature_names) + 1
    print(f"\ndrift test  train {N_ROWS} rows vs test {N_ROWS} rows, {n_columns} columns "
          f"({N_NUMERICAL} numerical, {N_TEXT} text, numerical target), charts included")
    ok = True

    (t_ref, ref), (t_ours, result) = best_in_turns([lambda: scipy_loop(first, second),
                                                    lambda: drift_test(ds, "KS")])
    stats = result.value["Distance_Scores"]
    identical = sorted(stats) == sorted(ref) and all(stats[c] == ref[c][0] for c in ref)
    ok &= identical
    ratio = t_ours / t_ref
    print(f"  {'metric':6} {'reference':>10} {'ours':>8} {'ratio':>6}  reference")
    print(f"  {'KS':6} {t_ref:10.3f} {t_ours:8.3f} {ratio:6.2f}  scipy ks_2samp loop   "
          f"statistics bit-identical: {'yes' if identical else 'NO'}")
    print(f"  within {TARGET}x of the plain scipy loop, with the charts: "
          f"{'yes' if ratio <= TARGET else 'NO'} ({ratio:.2f}x)")

    for metric in ("PSI", "WD1"):
        (t_old, (old_scores, old_options)), (t_new, new) = best_in_turns(
            [lambda: matrix_table(ds, metric), lambda: drift_test(ds, metric)], repeats=2)
        same = (same_scores(new.value["Distance_Scores"], sound_scores(ds, first, second, metric, old_scores))
                and untitled(new.options["density"]) == untitled(old_options["density"]))
        ok &= same
        print(f"  {metric:6} {t_old:10.3f} {t_new:8.3f} {t_new / t_old:6.2f}  stacked object matrix "
              f"  results as expected (numeric columns on codes): {'yes' if same else 'NO'}")
    if not ok:
        sys.exit("results differ from the reference")


if __name__ == "__main__":
    main()
