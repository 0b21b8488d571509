"""Reliability and robustness tests on 50000 rows.

Each test's time is printed beside the share of it spent in the tested model's
own predictions and in fitting the test's helper models (the conformal
quantile models), which are work of the libraries rather than of the test.
"""

import time
from contextlib import contextmanager

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

from _harness import print_threads
from trelvo import DataSet
from trelvo.models import TrXGBRegressor
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.robustness import RobustnessTest

N_ROWS, N_FEATURES = 50_000, 10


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


def main():
    print_threads()
    ds = make_data_set()
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = TrXGBRegressor(max_depth=4, n_estimators=200).fit(X, y.ravel())
    print("%d rows, %d features; test part %d rows" % (N_ROWS, N_FEATURES, ds.get_X_y_data("test")[0].shape[0]))
    timed_run("reliability (alpha 0.1)", lambda: ReliabilityTest(ds, model).run(alpha=0.1), model)
    timed_run("robustness (2 levels x 10 repeats)",
              lambda: RobustnessTest(ds, model).run(noise_levels=(0.1, 0.2), n_repeats=10), model)


if __name__ == "__main__":
    main()
