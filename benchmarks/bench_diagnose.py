"""Reliability and robustness tests on 50000 rows.

Each test's time is printed beside the share of it spent in the tested model's
own predictions and in fitting the test's helper models (the conformal
quantile models), which are work of the libraries rather than of the test.

The reliability test is also timed against the same split-conformal intervals
computed with MAPIE, the library a user would otherwise run: the same model
predictions, the same two splits, the same residual quantile models and the
same score (the larger distance outside the two quantiles, one correction
for both sides) through ``ConformalizedQuantileRegressor`` with prefit models
and ``symmetric_correction=True``. MAPIE's ``SplitConformalRegressor`` takes a
single point predictor and scores against it alone, so it cannot hold the two
quantile models. Both run in this process on the same thread counts: the
quantile models of both sides fit and predict under the test's helper rule
(one OpenMP thread below ``SERIAL_FIT_ROWS`` rows, else the package's count), MAPIE's
through the same limit, so the ratio compares the same work on the same pools.
The two run in alternating rounds, the collector on during each run, and the
ratio is the median of a round's two runs (``paired_ratio``): most of both is
the same quantile model fits, and this machine's speed moves by tens of percent
over some seconds.
"""

import time
from contextlib import contextmanager

import numpy as np
import pandas as pd
from sklearn.dummy import DummyRegressor
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.model_selection import train_test_split
from threadpoolctl import threadpool_info

from _harness import paired_ratio, print_threads, target
from trelvo import DataSet
from trelvo.models import TrXGBRegressor
from trelvo.testsuite.diagnose._helper_threads import helper_fit_threads, helper_thread_count
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.robustness import RobustnessTest

N_ROWS, N_FEATURES = 50_000, 10
ALPHA, MAX_DEPTH, RANDOM_STATE = 0.1, 5, 0
TARGET_RATIO = 1.2
REPEATS = 8


def make_data_set():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + rng.normal(scale=0.3 + 0.7 * (X[:, 3] > 1), size=N_ROWS)
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FEATURES)])
    frame["y"] = y
    ds = DataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


class Clock:
    """Accumulates the time spent inside wrapped callables."""

    def __init__(self):
        self.seconds = {}

    @contextmanager
    def watch(self, owner, attribute, label):
        original = getattr(owner, attribute)

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.seconds[label] = self.seconds.get(label, 0.0) + time.perf_counter() - start

        setattr(owner, attribute, timed)
        try:
            yield
        finally:
            setattr(owner, attribute, original)


def timed_run(name, build, model):
    clock = Clock()
    with clock.watch(model, "predict", "model predictions"), \
            clock.watch(HistGradientBoostingRegressor, "fit", "helper model fits"), \
            clock.watch(HistGradientBoostingClassifier, "fit", "helper model fits"):
        start = time.perf_counter()
        build()
        total = time.perf_counter() - start
    parts = ", ".join("%s %.2f s (%.0f%%)" % (k, v, 100 * v / total) for k, v in clock.seconds.items())
    print("%-34s %7.2f s   %s" % (name, total, parts))


def mapie_reliability(ds, model):
    """Widths and coverage of the evaluation rows, computed with MAPIE as ReliabilityTest.run does by default.

    The test part is split into calibration and evaluation rows; the calibration
    rows are split again into the rows that fit the residual quantile models and
    the rows that calibrate them. MAPIE works on the residual target, where the
    model's prediction is the point 0 (a constant estimator), and the intervals
    are shifted back by the prediction.
    """
    from mapie.regression import ConformalizedQuantileRegressor

    X, y, _ = ds.get_X_y_data(dataset="test")
    y = np.ravel(y)
    prediction = np.ravel(model.predict(X))
    calib_idx, eval_idx = train_test_split(np.arange(X.shape[0]), test_size=0.5, random_state=RANDOM_STATE)
    calib_X, calib_residual = X[calib_idx], (y - prediction)[calib_idx]
    fit_idx, conf_idx = train_test_split(np.arange(calib_idx.size), test_size=0.5, random_state=RANDOM_STATE)
    # the fits and predictions on the thread counts the test gives its own (helper_fit_threads)
    with helper_fit_threads(fit_idx.size):
        quantile_models = [
            HistGradientBoostingRegressor(loss="quantile", quantile=q, max_depth=MAX_DEPTH, random_state=RANDOM_STATE)
            .fit(calib_X[fit_idx], calib_residual[fit_idx])
            for q in (ALPHA / 2, 1 - ALPHA / 2)]
    zero = DummyRegressor(strategy="constant", constant=0.0).fit(calib_X[:1], [0.0])
    cqr = ConformalizedQuantileRegressor(quantile_models + [zero], confidence_level=1 - ALPHA, prefit=True)
    with helper_fit_threads(conf_idx.size):
        cqr.conformalize(calib_X[conf_idx], calib_residual[conf_idx])
    with helper_fit_threads(eval_idx.size):
        _, bounds = cqr.predict_interval(X[eval_idx], symmetric_correction=True)
    low, high = prediction[eval_idx] + bounds[:, 0, 0], prediction[eval_idx] + bounds[:, 1, 0]
    coverage = (low <= y[eval_idx]) & (y[eval_idx] <= high)
    return np.maximum(high - low, 0.0), coverage


def compare_reliability(ds, model):
    """REPEATS alternating rounds of the test and of its MAPIE form; checks that both give
    the same intervals."""
    ratio, (ours, mapie), (result, (width, coverage)) = paired_ratio([
        lambda: ReliabilityTest(ds, model).run(alpha=ALPHA, max_depth=MAX_DEPTH, random_state=RANDOM_STATE),
        lambda: mapie_reliability(ds, model)], repeats=REPEATS)
    our_width = np.asarray(result.value["interval"]["Width"])
    our_coverage = np.asarray(result.value["interval"]["Coverage"])
    # The two read the conformal quantile from the same sorted scores by different
    # rank rules: numpy's interpolation at level (1 - alpha)(n + 1)/n here, the
    # order statistic ceil((1 - alpha)(n + 1)) in MAPIE. That moves both bounds of
    # every interval by one constant, a fraction of the gap between two
    # neighbouring scores, so the widths differ by twice it and otherwise agree
    # to rounding.
    gap = our_width - width
    both_open = (our_width > 0) & (width > 0)
    assert np.ptp(gap[both_open]) < 1e-9, np.ptp(gap[both_open])
    assert np.abs(gap).max() < 1e-6, np.abs(gap).max()
    assert np.array_equal(our_coverage, coverage)
    print("reliability vs MAPIE (%d rounds): ours %.2f s, MAPIE %.2f s (best of each, %.2fx); "
          "median ratio of a round's two runs %.2f"
          % (REPEATS, ours, mapie, ours / mapie, ratio))
    print("  same intervals: %d rows, coverage %.4f both, widths equal up to one constant %.1e (spread %.1e)"
          % (width.size, coverage.mean(), np.abs(gap).max(), np.ptp(gap[both_open])))
    target("reliability test / its MAPIE form (median of a round's ratio)", ratio, "<=", TARGET_RATIO, "x")


def openmp_threads():
    pools = [p["num_threads"] for p in threadpool_info() if p.get("user_api") == "openmp"]
    return max(pools) if pools else None


def main():
    print_threads()
    ds = make_data_set()
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = TrXGBRegressor(max_depth=4, n_estimators=200).fit(X, y.ravel())
    n_test = ds.get_X_y_data("test")[0].shape[0]
    n_fit = (n_test // 2) // 2  # the calibration half of the test part, halved again
    print("OpenMP threads of the process: %s; quantile model fits (%d rows), both sides: %d"
          % (openmp_threads(), n_fit, helper_thread_count(n_fit)))
    print("%d rows, %d features; test part %d rows" % (N_ROWS, N_FEATURES, n_test))
    compare_reliability(ds, model)
    timed_run("reliability (alpha 0.1)", lambda: ReliabilityTest(ds, model).run(alpha=ALPHA), model)
    timed_run("robustness (2 levels x 10 repeats)",
              lambda: RobustnessTest(ds, model).run(noise_levels=(0.1, 0.2), n_repeats=10), model)


if __name__ == "__main__":
    main()
