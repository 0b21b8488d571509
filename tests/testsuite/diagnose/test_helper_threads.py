"""Helper models of the diagnostic tests: one thread on small data, the package's count on large."""

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor
from threadpoolctl import threadpool_info, threadpool_limits

from trelvo import _core
from trelvo.testsuite.diagnose import _helper_threads
from trelvo.testsuite.diagnose._helper_threads import (SERIAL_FIT_ROWS, helper_fit_threads,
                                                       helper_thread_count)
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.resilience import ResilienceTest

from .conftest import SignalModel, planted_weak_region


def openmp_threads():
    return {entry["num_threads"] for entry in threadpool_info() if entry["user_api"] == "openmp"}


@pytest.mark.parametrize("setting, n_rows, expected", [
    ("3", 0, 1), ("3", SERIAL_FIT_ROWS - 1, 1), ("3", SERIAL_FIT_ROWS, 3),
    ("3", 10 * SERIAL_FIT_ROWS, 3), ("1", SERIAL_FIT_ROWS, 1), (None, SERIAL_FIT_ROWS, None)])
def test_thread_count_by_rows_and_setting(monkeypatch, setting, n_rows, expected):
    if setting is None:
        monkeypatch.delenv("TRELVO_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("TRELVO_NUM_THREADS", setting)
    # None: no setting gives the engine's default, the CPUs the process may use
    assert helper_thread_count(n_rows) == (expected or _core.default_thread_count())


def test_the_limit_holds_inside_the_block_only(monkeypatch):
    monkeypatch.setenv("TRELVO_NUM_THREADS", "2")
    with threadpool_limits(limits=3, user_api="openmp"):
        with helper_fit_threads(10):
            assert openmp_threads() <= {1}
        assert openmp_threads() <= {3}
        with pytest.raises(RuntimeError):
            with helper_fit_threads(SERIAL_FIT_ROWS):
                assert openmp_threads() <= {2}
                raise RuntimeError
        assert openmp_threads() <= {3}


# -- the helper fits of the tests ------------------------------------------------------------

@pytest.fixture
def fit_threads(monkeypatch):
    """The OpenMP thread count at every boosting fit, in order; the fits then run on one thread."""
    seen = []
    real_fit = HistGradientBoostingRegressor.fit

    def fit(self, *args, **kwargs):
        seen.append(openmp_threads())
        with threadpool_limits(limits=1, user_api="openmp"):
            return real_fit(self, *args, **kwargs)

    monkeypatch.setattr(HistGradientBoostingRegressor, "fit", fit)
    return seen


@pytest.fixture(scope="module")
def regression():
    return planted_weak_region(n=400), SignalModel()


def reliability(ds, model):
    return ReliabilityTest(ds, model).run(alpha=0.2, max_depth=3)


def hard_sample(ds, model):
    return ResilienceTest(ds, model).run(method="hard-sample", metric="MAE")


@pytest.mark.parametrize("run, n_fits", [(reliability, 2), (hard_sample, 5)])
def test_small_fits_take_one_thread_and_large_ones_the_setting(regression, fit_threads,
                                                               monkeypatch, run, n_fits):
    ds, model = regression
    monkeypatch.setenv("TRELVO_NUM_THREADS", "2")
    with threadpool_limits(limits=3, user_api="openmp"):
        run(ds, model)
        assert fit_threads == [{1}] * n_fits
        del fit_threads[:]
        monkeypatch.setattr(_helper_threads, "SERIAL_FIT_ROWS", 10)  # every fit here is "large"
        run(ds, model)
        assert fit_threads == [{2}] * n_fits
        assert openmp_threads() <= {3}


def test_the_intervals_do_not_depend_on_the_thread_count(regression, monkeypatch):
    ds, model = regression
    monkeypatch.setenv("TRELVO_NUM_THREADS", "2")
    serial = reliability(ds, model)
    monkeypatch.setattr(_helper_threads, "SERIAL_FIT_ROWS", 0)
    parallel = reliability(ds, model)
    pd.testing.assert_frame_equal(serial.table, parallel.table)
    assert serial.value == parallel.value


def test_interval_predictions_of_many_rows_use_the_setting(monkeypatch):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 2))
    model_qr, _ = ReliabilityTest._run_regressor(X=X, y=X[:, 0] + rng.normal(size=200),
                                                 prediction=X[:, 0], max_depth=2)
    seen = []
    for entry in model_qr.values():
        real = entry["model"].predict
        entry["model"].predict = lambda rows, real=real: seen.append(openmp_threads()) or real(rows)
    monkeypatch.setenv("TRELVO_NUM_THREADS", "2")
    monkeypatch.setattr(_helper_threads, "SERIAL_FIT_ROWS", 100)
    few = ReliabilityTest.predict_interval_regressor(model_qr, X[:50])
    many = ReliabilityTest.predict_interval_regressor(model_qr, X)
    assert seen == [{1}, {1}, {2}, {2}]
    np.testing.assert_array_equal(few[0], many[0][:50])
