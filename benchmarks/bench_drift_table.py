"""Drift table of two 50000 x 50 samples beside the distances computed directly.

The reference is what a user would write with numpy/scipy for each of the 50
features: PSI from ``np.histogram`` over ten equal-width buckets of the first
sample's range, WD1 as ``scipy.stats.wasserstein_distance`` of the samples
standardised with the pooled mean and standard deviation, and KS as
``scipy.stats.ks_2samp``. Ours is timed twice:

* "distances": the per-feature distances of the drift table (ordinal coding,
  missing-value removal and the metric), the stage comparable to the reference;
* "table": the whole ``get_data_distance`` call, which also builds and renders
  the summary chart and one density chart per feature.

Forty features are continuous, ten take a few integer values (many ties).
Also: the energy distance of two 4000 x 50 samples through the engine beside
the full-matrix formula. Best of several runs, in seconds.

Run: .venv/bin/python benchmarks/bench_drift_table.py
"""

import sys

import numpy as np
from scipy.spatial.distance import pdist, squareform
from scipy.stats import ks_2samp, wasserstein_distance
from sklearn.metrics import pairwise_distances

from trelvo.testsuite.utils.divergence_utils import _feature_distances, energy_dist, get_data_distance

from _harness import best_time, print_threads, target

N_ROWS = 50_000
N_FEATURES = 50
N_DISCRETE = 10
N_ENERGY = 4_000
TARGET = 1.5


def samples(n=N_ROWS, p=N_FEATURES, seed=0):
    rng = np.random.default_rng(seed)
    shift = np.linspace(0.0, 0.5, p)
    scale = np.linspace(1.0, 1.3, p)
    X = rng.normal(size=(n, p))
    Y = rng.normal(size=(n, p)) * scale + shift
    X[:, -N_DISCRETE:] = np.round(X[:, -N_DISCRETE:] * 2)
    Y[:, -N_DISCRETE:] = np.round(Y[:, -N_DISCRETE:] * 2)
    return X, Y


def psi_direct(x, y, buckets=10):
    edges = np.linspace(x.min(), x.max(), buckets + 1)
    e = np.histogram(x, edges)[0] / len(x)
    a = np.histogram(y, edges)[0] / len(y)
    e = np.where(e == 0, 0.0001, e)
    a = np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def wd1_direct(x, y):
    pooled = np.concatenate([x, y])
    mean, std = pooled.mean(), pooled.std()
    return wasserstein_distance((x - mean) / std, (y - mean) / std)


def ks_direct(x, y):
    return ks_2samp(x, y).statistic


REFERENCE = {"PSI": psi_direct, "WD1": wd1_direct, "KS": ks_direct}


def reference(metric, X, Y):
    func = REFERENCE[metric]
    return np.array([func(X[:, j], Y[:, j]) for j in range(X.shape[1])])


def main():
    print_threads()
    X, Y = samples()
    names = ["f%02d" % j for j in range(N_FEATURES)]
    print(f"\ndrift table  {N_ROWS} x {N_FEATURES} per sample ({N_DISCRETE} features with ties)")
    print(f"  {'metric':6} {'reference':>10} {'distances':>10} {'ratio':>6} {'table':>8} {'ratio':>6}  charts")
    ok = True
    totals = np.zeros(3)
    for metric in ("PSI", "WD1", "KS"):
        t_ref, ref = best_time(lambda: reference(metric, X, Y))
        t_dist, dist = best_time(lambda: _feature_distances(X, Y, names, metric, "uniform", 10))
        t_table, (scores, _) = best_time(lambda: get_data_distance(X, Y, feature_names=names,
                                                                   distance_metric=metric), repeats=1)
        totals += (t_ref, t_dist, t_table)
        ok &= all(scores[n] == d for n, d in zip(names, dist))
        if metric == "KS":   # codes keep the order: the statistics are those of the raw values
            ok &= bool(np.array_equal(dist, ref))
        print(f"  {metric:6} {t_ref:10.3f} {t_dist:10.3f} {t_dist / t_ref:6.2f} {t_table:8.3f} "
              f"{t_table / t_ref:6.2f}  {t_table - t_dist:6.3f} s ({(t_table - t_dist) / t_table:4.0%} of the table)")
    t_ref, t_dist, t_table = totals
    print(f"  {'all':6} {t_ref:10.3f} {t_dist:10.3f} {t_dist / t_ref:6.2f} {t_table:8.3f} {t_table / t_ref:6.2f}")
    ratios = t_dist / t_ref, t_table / t_ref

    xs, ys = X[:N_ENERGY], Y[:N_ENERGY]
    print(f"\nenergy_dist  {N_ENERGY} x {N_FEATURES} per sample")
    t_ours, e_ours = best_time(lambda: energy_dist(xs, ys))
    t_mat, e_mat = best_time(lambda: 2 * pairwise_distances(xs, ys).mean() - squareform(pdist(xs)).mean()
                             - squareform(pdist(ys)).mean(), repeats=1)
    gap = abs(e_ours - e_mat) / (4 * pairwise_distances(xs[:500], ys[:500]).mean())
    ok &= gap < 1e-12
    print(f"  engine {t_ours:7.3f}   full matrices {t_mat:7.3f}   x{t_mat / t_ours:5.1f} faster"
          f"   gap/mean-scale {gap:.1e}")

    if not ok:
        sys.exit("results differ from the reference")
    target("drift distances / reference, three metrics", ratios[0], "<=", TARGET, "x")
    target("whole drift table / reference", ratios[1], "<=", TARGET, "x")


if __name__ == "__main__":
    main()
