"""The drift test beside the loop a user writes over the numeric columns.

Two samples of 50000 rows x 30 numeric columns (29 numerical features and a
numerical target), the second one drifted in some columns: the train and test
partitions of one data set. The frame also has 3 text columns; the drift test
runs on the data set without them, since the loops below cover the numeric
columns only (a user runs no Kolmogorov-Smirnov test on text). Timed in one
run, best of several alternating rounds (the collector on during each
run, after a collection), in seconds, each ratio printed with its target and verdict:

* "KS": the whole drift test (``ShiftCheckTest.run`` with
  ``distance_metric="KS"``: reading the samples, the 30 distances, the summary
  chart and one chart per column, rendered) against
  ``scipy.stats.ks_2samp`` on each numeric column. The statistics must be
  bit-identical.
* "PSI" and "WD1": the same drift test against the numpy/scipy loop that
  computes the same distances column by column: the column's values coded by
  their rank among the pooled distinct values (``np.unique``), then the
  population stability index over 10 equal-width buckets of the first
  sample's code range (``np.histogram``), or
  ``scipy.stats.wasserstein_distance`` of the codes standardised by the pooled
  mean and deviation. The distances must agree to rounding.

Both sides are single-threaded numpy and scipy work; the engine's thread
count is printed for the record.

Run: .venv-bench/bin/python benchmarks/bench_drift_speed.py
"""

import math
import sys

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp, wasserstein_distance

from trelvo.data.base import DataSetBase
from trelvo.data.data_tests.shift_check import ShiftCheckTest

from _harness import best_of_alternating, print_threads, target

N_ROWS = 50_000
N_NUMERICAL = 29
N_TEXT = 3
TARGET = 1.3
PSI_BUCKETS = 10
# alternating rounds per metric: more for the short PSI job (some 0.1 s a run)
ROUNDS = {"KS": 5, "PSI": 15, "WD1": 3}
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
    """The data set of the numeric columns, and the two samples of those columns."""
    rng = np.random.default_rng(seed)
    frame = pd.concat([sample(rng, N_ROWS, 0.0), sample(rng, N_ROWS, 0.2)], ignore_index=True)
    frame = frame[[c for c in frame.columns if pd.api.types.is_numeric_dtype(frame[c])]]
    ds = DataSetBase(name="drift")
    ds.load_dataframe(frame)
    ds.set_train_idx(np.arange(N_ROWS))
    ds.set_test_idx(np.arange(N_ROWS, 2 * N_ROWS))
    return ds, frame.iloc[:N_ROWS], frame.iloc[N_ROWS:]


def scipy_loop(first, second):
    """The plain loop: ``ks_2samp`` on every numeric column, (statistic, p-value) by column name."""
    results = {c: ks_2samp(first[c].to_numpy(), second[c].to_numpy()) for c in first.columns}
    return {c: (float(r.statistic), float(r.pvalue)) for c, r in results.items()}


def rank_codes(x, y):
    """The ranks of the values of both samples among their pooled distinct values."""
    codes = np.unique(np.concatenate([x, y]), return_inverse=True)[1].astype(np.float64)
    return codes[:x.size], codes[x.size:]


def psi_loop(first, second):
    """Population stability index of each numeric column, on the rank codes."""
    scores = {}
    for c in first.columns:
        cx, cy = rank_codes(first[c].to_numpy(), second[c].to_numpy())
        # equal-width edges, in the test's arithmetic (percent positions scaled onto the
        # range): np.linspace rounds some edges the other way, and a code lying on an
        # edge would change bucket
        low, high = cx.min(), cx.max()
        edges = (np.arange(PSI_BUCKETS + 1) / PSI_BUCKETS * 100) / (100 / (high - low)) + low
        e = np.histogram(cx, edges)[0] / cx.size
        a = np.histogram(cy, edges)[0] / cy.size
        e, a = np.where(e == 0, 1e-4, e), np.where(a == 0, 1e-4, a)
        scores[c] = float(np.sum((e - a) * np.log(e / a)))
    return scores


def wd1_loop(first, second):
    """First Wasserstein distance of each numeric column, on the standardised rank codes."""
    scores = {}
    for c in first.columns:
        cx, cy = rank_codes(first[c].to_numpy(), second[c].to_numpy())
        pooled = np.concatenate([cx, cy])
        mean, std = pooled.mean(), pooled.std()
        std = std if std > 0 else 1.0
        scores[c] = float(wasserstein_distance((cx - mean) / std, (cy - mean) / std))
    return scores


def best_in_turns(funcs, repeats):
    """Best wall time of each function and its last result, over alternating rounds
    (``best_of_alternating``)."""
    best, out = best_of_alternating(funcs, repeats)
    return list(zip(best, out))


def drift_test(ds, metric):
    return ShiftCheckTest(ds).run(distance_metric=metric)


def close_scores(ours, reference):
    """The same columns, ``ours`` largest first, each distance equal to the reference's to rounding."""
    values = list(ours.values())
    descending = all(u >= v for u, v in zip(values, values[1:]))
    return descending and sorted(ours) == sorted(reference) and all(
        math.isclose(ours[c], reference[c], rel_tol=1e-9, abs_tol=1e-12) for c in reference)


def main():
    print_threads()
    ds, first, second = make_dataset()
    n_columns = len(ds.feature_names) + 1
    print(f"\ndrift test  train {N_ROWS} rows vs test {N_ROWS} rows, {n_columns} numeric columns "
          f"({N_NUMERICAL} features and the target), charts included")
    ok = True

    (t_ref, ref), (t_ours, result) = best_in_turns([lambda: scipy_loop(first, second),
                                                    lambda: drift_test(ds, "KS")], ROUNDS["KS"])
    stats = result.value["Distance_Scores"]
    identical = sorted(stats) == sorted(ref) and all(stats[c] == ref[c][0] for c in ref)
    ok &= identical
    ratios = {"KS": t_ours / t_ref}
    print(f"  {'metric':6} {'loop':>8} {'ours':>8} {'ratio':>6}  reference")
    print(f"  {'KS':6} {t_ref:8.3f} {t_ours:8.3f} {ratios['KS']:6.2f}  ks_2samp loop over the numeric columns; "
          f"statistics bit-identical: {'yes' if identical else 'NO'}")

    for metric, loop in (("PSI", psi_loop), ("WD1", wd1_loop)):
        (t_ref, ref), (t_ours, result) = best_in_turns(
            [lambda: loop(first, second), lambda: drift_test(ds, metric)], ROUNDS[metric])
        same = close_scores(result.value["Distance_Scores"], ref)
        ok &= same
        ratios[metric] = t_ours / t_ref
        print(f"  {metric:6} {t_ref:8.3f} {t_ours:8.3f} {ratios[metric]:6.2f}  numpy/scipy loop over the numeric "
              f"columns; same distances: {'yes' if same else 'NO'}")
    if not ok:
        sys.exit("results differ from the reference")
    for metric, ratio in ratios.items():
        target(f"drift test {metric} / the loop", ratio, "<=", TARGET, "x")


if __name__ == "__main__":
    main()
