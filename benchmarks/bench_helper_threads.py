"""Helper boosting fits of the diagnostic tests: one thread against the package's thread count.

For each row count the quantile model of the reliability test (depth 5) and
the loss model of the resilience test (depth 3) are fitted on one thread and
on every thread of the package's count (``TRELVO_NUM_THREADS``, else all
cores). Printed: the best time of each, the ratio all/one (above 1: one thread
is faster), whether both fits predict bit-identically, and the thread count the
tests choose for that many rows. Fits on fewer than ``SERIAL_FIT_ROWS`` rows run
on one thread.

Run as ``.venv/bin/python benchmarks/bench_helper_threads.py [rows ...]``.
A loaded machine makes the all-thread fits far slower; note the load printed.
"""

import os
import sys
import time

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor
from threadpoolctl import threadpool_limits

from _harness import all_threads, print_threads
from trelvo.testsuite.diagnose._helper_threads import SERIAL_FIT_ROWS, helper_thread_count

ROWS = (1_000, 5_000, 20_000, 30_000, 50_000, 100_000, 200_000)
N_FEATURES = 10
MODELS = {
    "quantile depth 5": dict(loss="quantile", quantile=0.95, max_depth=5),
    "squared depth 3": dict(max_depth=3),
}


def timed_fit(params, X, y, n_threads, repeats):
    best, model = float("inf"), None
    for _ in range(repeats):
        with threadpool_limits(limits=n_threads, user_api="openmp"):
            start = time.perf_counter()
            model = HistGradientBoostingRegressor(random_state=0, **params).fit(X, y)
            best = min(best, time.perf_counter() - start)
    return best, model


def main(rows):
    print_threads()
    print("load average: %.1f %.1f %.1f" % os.getloadavg())
    print("SERIAL_FIT_ROWS: %d" % SERIAL_FIT_ROWS)
    n_all = all_threads()
    rng = np.random.default_rng(0)
    for n_rows in rows:
        X = rng.normal(size=(n_rows, N_FEATURES))
        y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + rng.normal(size=n_rows)
        for label, params in MODELS.items():
            one, serial = timed_fit(params, X, y, 1, repeats=3)
            many, parallel = timed_fit(params, X, y, n_all, repeats=1 if one < 0.05 else 2)
            same = np.array_equal(serial.predict(X), parallel.predict(X))
            print("%8d rows  %-17s 1 thread %7.3f s   %2d threads %8.3f s   ratio %7.2f   "
                  "%s   chosen: %d" % (n_rows, label, one, n_all, many, many / one,
                                       "identical" if same else "DIFFERENT",
                                       helper_thread_count(int(n_rows))), flush=True)


if __name__ == "__main__":
    main([int(arg) for arg in sys.argv[1:]] or ROWS)
