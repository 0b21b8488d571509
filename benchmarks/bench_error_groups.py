"""Residual cluster test on 100000 rows: engine kernels beside a numpy/scikit-learn build.

``ErrorGroupsTest.run`` (default settings) clusters a 2000-row subsample with
k-medoids on forest leaf-Hamming distances and sends every row to its nearest
medoid. The reference is the same run built the way a user would write it:
``sklearn.metrics.pairwise_distances(metric="hamming")`` of all rows to the
subsample (computed in row chunks, since the full n x m float64 matrix would
take 1.6 GB), a vectorised numpy k-medoids (the same algorithm: same start,
swap order and ties) fitted on the subsample's block, and its ``predict`` on
the distances of all rows. Both runs must give identical labels.

Both run on the same threads: the reference's forest is fitted with the
``n_jobs`` the engine run's forest used, and its ``pairwise_distances`` calls
get ``n_jobs`` equal to the engine's thread count. Times are printed whole,
with the forest fit's share of each run, and without the forest fit the two
share (scikit-learn's work, the same in both), each side's run with the
least time beside its forest fit over three alternating rounds (the collector
on during each run, after a collection), with the peak memory the engine run adds (measured in
a fresh child process; the budget is 1 GB).

Run: .venv-bench/bin/python benchmarks/bench_error_groups.py
"""

import os
import sys
import time
import warnings

import numpy as np
import pandas as pd
from joblib import effective_n_jobs
from sklearn.ensemble import RandomForestRegressor
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import pairwise_distances

from _harness import all_threads, alternating_times, peak_extra_mb, print_threads, target
from trelvo import DataSet
from trelvo.models import TrXGBRegressor
from trelvo.testsuite.diagnose.error_groups import ErrorGroupsTest

N_ROWS, N_FEATURES = 100_000, 10  # rows of the tested ("test") partition
CHUNK = 10_000                    # reference rows per pairwise_distances call
SWAP_BLOCK = 32                   # candidate medoids evaluated together by the numpy swap search
ROUNDS = 3
SPEEDUP_TARGET = 5.0              # reference / ours, both without the forest fit: at least
MEMORY_BUDGET_MB = 1024


def make_case():
    """A data set whose test partition has N_ROWS rows, and a fitted regressor."""
    rng = np.random.default_rng(0)
    n = 2 * N_ROWS
    X = rng.normal(size=(n, N_FEATURES))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + rng.normal(scale=0.3 + 0.7 * (X[:, 3] > 1), size=n)
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FEATURES)])
    frame["y"] = y
    ds = DataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = TrXGBRegressor(n_estimators=100, max_depth=4)
    X_train, y_train, _ = ds.get_X_y_data(dataset="train")
    model.fit(X_train, y_train.ravel())
    return ds, model


class NumpyKMedoids:
    """The numpy k-medoids the engine steps replace (same init, swap order and ties)."""

    def __init__(self, n_clusters, method, max_iter=300):
        self.n_clusters, self.method, self.max_iter = n_clusters, method, max_iter

    def fit(self, D):
        k = self.n_clusters
        medoids = np.argpartition(np.sum(D, axis=1), k - 1)[:k].astype(np.int64)
        max_iter = 0 if (self.method == "pam" and k == 1) else self.max_iter
        for _ in range(max_iter):
            old = medoids.copy()
            if self.method == "pam":
                swap = self._optimal_swap(D, medoids)
                if swap is not None:
                    medoids[medoids == swap[0]] = swap[1]
            else:
                self._update_alternate(D, medoids)
            if np.array_equal(old, medoids):
                break
        self.medoid_indices_ = medoids
        return self

    @staticmethod
    def _optimal_swap(D, medoids):
        """The first strictly best (medoid, non-medoid) swap, or None when none lowers the cost.

        The change of every swap is the sum over the non-medoid points of one
        term (in point order, as the engine sums it), evaluated for a block of
        candidate non-medoids and every medoid at once.
        """
        near = np.sort(D[medoids], axis=0)
        Dj, Ej = near[0], near[1]
        others = np.delete(np.arange(len(D)), medoids)
        Dj_o, Ej_o = Dj[others], Ej[others]
        # a point counts as a member of every medoid at its nearest distance
        in_i = (D[np.ix_(medoids, others)] == Dj_o)[:, None, :]
        Ej_m = Ej[medoids][:, None]
        best, best_change = None, 0.0
        for start in range(0, len(others), SWAP_BLOCK):
            hs = others[start:start + SWAP_BLOCK]
            d_h = D[np.ix_(hs, others)]
            change = np.where(in_i, np.where(d_h < Ej_o, d_h, Ej_o) - Dj_o,
                              np.where(d_h < Dj_o, d_h - Dj_o, 0.0)).sum(axis=2)
            d_hi = D[np.ix_(hs, medoids)].T
            change = change + np.where(d_hi < Ej_m, d_hi, Ej_m)
            rows = np.argmin(change, axis=0)
            lowest = change[rows, np.arange(len(hs))]
            j = int(np.argmin(lowest))
            if lowest[j] < best_change:
                best, best_change = (int(medoids[rows[j]]), int(hs[j])), float(lowest[j])
        return best

    @staticmethod
    def _update_alternate(D, medoids):
        labels = np.argmin(D[medoids, :], axis=0)
        for k in range(len(medoids)):
            members = np.where(labels == k)[0]
            if len(members) == 0:
                continue
            costs = D[np.ix_(members, members)].sum(axis=1)
            best = int(np.argmin(costs))
            if costs[best] < costs[np.argmax(members == medoids[k])]:
                medoids[k] = members[best]

    def predict(self, D):
        return np.argmin(D[:, self.medoid_indices_], axis=1)


def hamming_rows(leaves, sub_leaves, n_jobs):
    """pairwise_distances(..., metric="hamming") of all rows to the subsample, chunked."""
    for start in range(0, leaves.shape[0], CHUNK):
        yield pairwise_distances(leaves[start:start + CHUNK], sub_leaves, metric="hamming",
                                 n_jobs=n_jobs)


class ReferenceErrorGroupsTest(ErrorGroupsTest):
    """ErrorGroupsTest with the clustering step built on scikit-learn and numpy.

    ``forest_n_jobs`` is the forest's ``n_jobs`` (set to what the engine run
    used), ``n_jobs`` that of the distance calls.
    """

    forest_n_jobs, n_jobs = None, None

    def _cluster(self, X, y, scored_y, sample_weight, prediction, sample_idx, response,
                 score_func, dataset, n_clusters, cluster_method, sample_size, rf_n_estimators,
                 rf_max_depth, random_state):
        average_response = np.average(response, weights=sample_weight)
        average_score = score_func(scored_y, prediction, sample_weight=sample_weight)
        rf_model = RandomForestRegressor(n_estimators=rf_n_estimators, max_depth=rf_max_depth,
                                         random_state=random_state, n_jobs=self.forest_n_jobs)
        rf_model.fit(X, response, sample_weight=sample_weight)
        n = X.shape[0]
        if n > sample_size:
            np.random.seed(random_state)
            subidx = np.random.choice(n, sample_size, replace=False)
        else:
            subidx = np.arange(n)
        leaves = rf_model.apply(X)
        sub_leaves = leaves[subidx]
        kmedoids = NumpyKMedoids(n_clusters=n_clusters, method=cluster_method)
        kmedoids.fit(pairwise_distances(sub_leaves, sub_leaves, metric="hamming", n_jobs=self.n_jobs))
        cluster_labels = np.concatenate([kmedoids.predict(d)
                                         for d in hamming_rows(leaves, sub_leaves, self.n_jobs)])
        self.reference_medoids_ = subidx[kmedoids.medoid_indices_]
        res_value = {"cluster_labels": cluster_labels, "clusters": {}}
        for cluster_id in range(n_clusters):
            idx = np.where(cluster_labels == cluster_id)[0]
            remaining_idx = np.setdiff1d(np.arange(n), idx)
            if len(idx) > 0:
                weights = None if sample_weight is None else sample_weight[idx]
                cluster_score = score_func(scored_y[idx], prediction[idx], sample_weight=weights)
                avg_response = response[idx].mean()
            else:
                cluster_score, avg_response = np.nan, np.nan
            res_value["clusters"][cluster_id] = {
                "score": cluster_score, "size": len(idx), "residual": avg_response,
                "data_info": {"dataset1": dataset, "dataset2": dataset,
                              "sample_idx1": sample_idx[idx].tolist(),
                              "sample_idx2": sample_idx[remaining_idx].tolist(),
                              "name1": "Cluster-" + str(cluster_id), "name2": "Remaining"}}
        res_value["feature_importance"] = rf_model.feature_importances_
        return res_value, rf_model, average_response, average_score


class ForestClock:
    """Time spent in RandomForestRegressor.fit, shared by both runs, and the n_jobs it ran with."""

    def __enter__(self):
        self.seconds, self.n_jobs = 0.0, None
        self.original = RandomForestRegressor.fit
        clock = self

        def timed(est, *args, **kwargs):
            clock.n_jobs = est.n_jobs
            start = time.perf_counter()
            try:
                return clock.original(est, *args, **kwargs)
            finally:
                clock.seconds += time.perf_counter() - start

        RandomForestRegressor.fit = timed
        return self

    def __exit__(self, *exc):
        RandomForestRegressor.fit = self.original


def clocked_run(test_class, ds, model):
    """One run of the test: (its result, the forest clock of the run)."""
    with ForestClock() as forest, warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return test_class(ds, model).run(), forest


def best_runs(ds, model):
    """Each side's (whole time, forest clock, result) of the run with the least time beside
    its forest fit, over ROUNDS alternating rounds (``alternating_times``)."""
    runs = {ErrorGroupsTest: [], ReferenceErrorGroupsTest: []}

    def side(test_class):
        def run():
            runs[test_class].append(clocked_run(test_class, ds, model))
        return run

    sides = list(runs)
    times, _ = alternating_times([side(test_class) for test_class in sides], ROUNDS)
    best = []
    for test_class, seconds in zip(sides, times):
        total, (res, forest) = min(zip(seconds, runs[test_class]),
                                   key=lambda run: run[0] - run[1][1].seconds)
        best.append((total, forest, res))
    return best


CHILD_SETUP = """
    sys.path.insert(0, sys.argv[1])
    import warnings
    from bench_error_groups import make_case
    from trelvo.testsuite.diagnose.error_groups import ErrorGroupsTest
    warnings.simplefilter("ignore")
    ds, model = make_case()
    test = ErrorGroupsTest(ds, model)
"""


def main():
    print_threads()
    ds, model = make_case()
    n_test = ds.get_X_y_data(dataset="test")[0].shape[0]
    print(f"ErrorGroupsTest.run, default settings, {n_test} rows, {N_FEATURES} features")

    _, first_rf = clocked_run(ErrorGroupsTest, ds, model)  # the forest's n_jobs; warms both up
    ReferenceErrorGroupsTest.forest_n_jobs, ReferenceErrorGroupsTest.n_jobs = first_rf.n_jobs, all_threads()
    (ours, ours_rf, res), (ref, ref_rf, ref_res) = best_runs(ds, model)
    same = np.array_equal(res.value["cluster_labels"], ref_res.value["cluster_labels"])
    sizes = [c["size"] for c in res.value["clusters"].values()]
    for name, total, rf in (("engine", ours, ours_rf), ("reference", ref, ref_rf)):
        print(f"  {name:<10} {total:8.2f} s whole run   forest fit {rf.seconds:6.2f} s on "
              f"{effective_n_jobs(rf.n_jobs)} thread(s) ({100 * rf.seconds / total:4.1f}% of the run), "
              f"rest {total - rf.seconds:7.2f} s")
    rest_ratio = (ref - ref_rf.seconds) / (ours - ours_rf.seconds)
    print(f"  ratio      x{ref / ours:6.1f} whole run,  x{rest_ratio:6.1f} without the shared forest fit; "
          f"distances on {all_threads()} thread(s)")
    print(f"  identical labels: {same}   cluster sizes: {sizes}")
    if not same:
        sys.exit("labels differ from the reference")
    target("speed-up without the shared forest fit", rest_ratio, ">=", SPEEDUP_TARGET, "x", 1)

    peak = peak_extra_mb(CHILD_SETUP, "test.run()", os.path.dirname(os.path.abspath(__file__)))
    if not target("peak memory added by the engine run", peak, "<", MEMORY_BUDGET_MB, "MiB", 1):
        sys.exit(1)


if __name__ == "__main__":
    main()
