"""Outlier detectors and the drift test on a 50000 x 30 data set.

The data set has 25 numerical features driven by five latent factors and 5
categorical features with 3 to 5 levels (one-hot encoded by the
preprocessing, so the detectors fit about 45 columns), and a numerical
target. Timed, best of several runs in seconds:

* each detector's whole ``run`` with its defaults (isolation forest, k-means
  and Gaussian-mixture cluster scores, Mahalanobis principal-component
  scores), next to the time of its score function alone on the 50000 raw rows
  (preprocessing included) and the rows it scores per second;
* the drift test's default call (train 40000 rows against test 10000 rows,
  31 columns with the target) for each of the three distance metrics;
* the same runs on the first 25000 rows, to show that the cost grows linearly
  with the rows (no step loops over rows in Python).

``--all`` adds the two slow settings of the principal-component detector:
"reconst_error" (a 500-tree boosted regressor on every preprocessed column)
and ``sparse_eigenscore`` (scikit-learn's SparsePCA with all components),
each run once.

Run: .venv/bin/python benchmarks/bench_outliers_drift.py [--all]
"""

import sys

import numpy as np
import pandas as pd

from trelvo.data.base import DataSetBase
from trelvo.data.data_tests.shift_check import ShiftCheckTest
from trelvo.data.outlier_detection.clusterscore import ODClusterscore
from trelvo.data.outlier_detection.cut_ensemble import ODCutEnsemble
from trelvo.data.outlier_detection.eigenscore import ODPCA

from _harness import best_time

N_ROWS = 50_000
N_NUMERICAL = 25
N_CATEGORICAL = 5
N_FACTORS = 5


def make_dataset(n=N_ROWS, seed=0):
    rng = np.random.default_rng(seed)
    factors = rng.normal(size=(n, N_FACTORS))
    numerical = factors @ rng.normal(size=(N_FACTORS, N_NUMERICAL)) + rng.normal(size=(n, N_NUMERICAL))
    frame = pd.DataFrame(numerical, columns=["n%02d" % j for j in range(N_NUMERICAL)])
    for j in range(N_CATEGORICAL):
        frame["c%d" % j] = rng.choice(list("abcde")[:3 + j % 3], n)
    frame["y"] = numerical[:, 0] + rng.normal(size=n)
    ds = DataSetBase(name="bench")
    ds.load_dataframe(frame)
    return ds


DETECTORS = [
    ("isolation forest", ODCutEnsemble, {}),
    ("k-means scores", ODClusterscore, {}),
    ("mixture scores", ODClusterscore, {"method": "gmm"}),
    ("PCA mahalanobis", ODPCA, {}),
]
SLOW = [
    ("PCA reconst_error", ODPCA, {"method": "reconst_error"}),
    ("SparsePCA mahalanobis", ODPCA, {"sparse_eigenscore": True}),
]


def time_detectors(ds, detectors, repeats):
    X = ds.get_X_y_data(dataset="main")[0]
    times = {}
    for label, cls, kwargs in detectors:
        t_run, result = best_time(lambda: cls(ds).run(**kwargs), repeats=repeats)
        t_score, scores = best_time(lambda: result.func(X))
        n_out = len(result.table["outliers"])
        assert scores.shape == (X.shape[0],) and n_out <= X.shape[0] // 100
        times[label] = (t_run, t_score, n_out)
    return times


def time_drift(ds):
    return {metric: best_time(lambda: ShiftCheckTest(ds).run(distance_metric=metric))[0]
            for metric in ("PSI", "WD1", "KS")}


def main():
    ds, half = make_dataset(), make_dataset(N_ROWS // 2)
    X = ds.get_X_y_data(dataset="main")[0]
    print(f"outlier detectors  {X.shape[0]} x {X.shape[1]} "
          f"({N_NUMERICAL} numerical, {N_CATEGORICAL} categorical features)")
    print(f"  {'detector':22} {'run':>8} {'score fn':>9} {'rows/s':>10} {'outliers':>9} "
          f"{'run at 25000':>13} {'ratio':>6}")
    full = time_detectors(ds, DETECTORS, repeats=3)
    smaller = time_detectors(half, DETECTORS, repeats=3)
    for label, (t_run, t_score, n_out) in full.items():
        t_half = smaller[label][0]
        print(f"  {label:22} {t_run:8.3f} {t_score:9.3f} {X.shape[0] / t_score:10.0f} {n_out:9d} "
              f"{t_half:13.3f} {t_run / t_half:6.2f}")
    if "--all" in sys.argv[1:]:
        for label, (t_run, t_score, n_out) in time_detectors(ds, SLOW, repeats=1).items():
            print(f"  {label:22} {t_run:8.3f} {t_score:9.3f} {X.shape[0] / t_score:10.0f} {n_out:9d}")

    n_train = ds.get_X_y_data(dataset="train")[0].shape[0]
    print(f"\ndrift test  train {n_train} rows vs test {X.shape[0] - n_train} rows, "
          f"{X.shape[1] + 1} columns with the target")
    print(f"  {'metric':6} {'run':>8} {'run at 25000':>13} {'ratio':>6}")
    drift, drift_half = time_drift(ds), time_drift(half)
    for metric, t_run in drift.items():
        print(f"  {metric:6} {t_run:8.3f} {drift_half[metric]:13.3f} {t_run / drift_half[metric]:6.2f}")


if __name__ == "__main__":
    main()
