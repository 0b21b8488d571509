"""The partitions a test reads are checked before the test starts.

A test that reads the target of a partition refuses one whose target has
missing values, naming the column, the partition and their count; a partition
with fewer rows than a test works with is refused naming the partition, its
rows and the least the test needs. The test dispatchers run both checks, so
they hold for every test of the suite, called through the suite or through a
dispatcher.
"""

import inspect
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPRegressor

import trelvo
from trelvo.models import TrMoERegressor, TrSKLearnRegressor, TrXGBClassifier, TrXGBRegressor
from trelvo.testsuite.base import TestBase, TestDispatcher
from trelvo.testsuite.diagnose.base import Diagnoser
from trelvo.testsuite.diagnose.reliability import ReliabilityTest, conformal_needs
from trelvo.testsuite.explain.depcurve import PDPExplainer
from trelvo.utils.constants import CLASSIFICATION, REGRESSION

from .explain.planted_pd import PlantedClassifier, brute_pd, numeric_grid, planted_data

N = 200
TRAIN, TEST = np.arange(0, N, 2), np.arange(1, N, 2)
GAPS = TEST[[0, 5, 9]]  # three test rows without a target value
GROUP = {"g": {"feature": "g", "protected": "A", "reference": "B"}}

pytestmark = pytest.mark.usefixtures("mlflow_store")


def _dataset(kind, gaps=(), test_rows=None):
    """x0, x1 and the protected g; "train" the even rows, "test" the odd ones (the first
    ``test_rows`` of them); the target is missing in the rows ``gaps``."""
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"x0": rng.uniform(-1, 1, N), "x1": rng.normal(size=N),
                       "g": rng.choice(["A", "B"], N)})
    signal = df["x0"] + 0.5 * df["x1"]
    if kind == "regression":
        df["y"] = signal + 0.1 * rng.normal(size=N)
    else:
        df["y"] = (signal > 0).astype(float)
    df.loc[list(gaps), "y"] = np.nan
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type(REGRESSION if kind == "regression" else CLASSIFICATION)
    ds.set_protected_features(["g"])
    ds.set_active_features(["x0", "x1"])
    ds.set_train_idx(TRAIN)
    ds.set_test_idx(TEST if test_rows is None else TEST[:test_rows])
    return ds


@pytest.fixture(scope="module")
def models():
    """Models fitted on the training rows, which hold every target value."""
    out = {}
    for kind in ("regression", "binary"):
        X, y, _ = _dataset(kind).get_X_y_data(dataset="train")
        if kind == "regression":
            first, second = TrXGBRegressor(n_estimators=10, max_depth=2), \
                TrXGBRegressor(n_estimators=5, max_depth=2, name="second")
        else:
            first, second = TrXGBClassifier(n_estimators=10, max_depth=2), \
                TrXGBClassifier(n_estimators=5, max_depth=2, name="second")
        out[kind] = [first.fit(X, y.ravel()), second.fit(X, y.ravel())]
    X, y, _ = _dataset("regression").get_X_y_data(dataset="train")
    out["moe"] = [TrMoERegressor(n_clusters=2, cluster_features=["x0"], feature_names=["x0", "x1"],
                                 n_estimators=5).fit(X, y.ravel())]
    out["relu"] = [TrSKLearnRegressor(MLPRegressor(hidden_layer_sizes=(4,), max_iter=50,
                                                   random_state=0)).fit(X, y.ravel())]
    return out


def _suite(ds, models, form):
    """A suite of the models ``form`` on ``ds``; the two of a kind are compared as well."""
    fitted = models[form]
    if len(fitted) == 2:
        return trelvo.AuditBench(ds, fitted[0], models=fitted)
    return trelvo.AuditBench(ds, fitted[0])


def _kind(form):
    """The data of the models ``form``: the interpretable ones are regressions."""
    return "binary" if form == "binary" else "regression"


def _record_predictions(monkeypatch, models):
    calls = []
    for fitted in models.values():
        for model in fitted:
            for method in ("predict", "predict_proba"):
                if hasattr(model, method):
                    monkeypatch.setattr(model, method,
                                        lambda *a, _m=method, **k: calls.append(_m))
    return calls


def _name(call):
    """The suite method that ``call`` calls."""
    return re.search(r"s\.(\w+)\(", inspect.getsource(call)).group(1)


def _ids(cases):
    return ["%s-%s" % (case[0], _name(case[1])) for case in cases]


# -- a target with missing values -------------------------------------------------------

# (models, call, the partition whose target it reads)
TARGET_READERS = [
    ("regression", lambda s: s.explain_shuffleimp(n_repeats=2), "test"),
    ("regression", lambda s: s.diagnose_accuracy_table(), "test"),
    ("regression", lambda s: s.diagnose_residual_analysis(features="x0"), "test"),
    ("regression", lambda s: s.diagnose_error_explainer(n_estimators=5), "test"),
    ("regression", lambda s: s.diagnose_error_groups(n_clusters=3, rf_n_estimators=5), "test"),
    # the intervals are calibrated on "test", whatever partition is clustered
    ("regression", lambda s: s.diagnose_error_groups(dataset="train", response_type="pi_width",
                                                     n_clusters=3), "test"),
    ("regression", lambda s: s.diagnose_robustness(n_repeats=2), "test"),
    ("regression", lambda s: s.diagnose_reliability(), "test"),
    ("binary", lambda s: s.diagnose_reliability(train_dataset="train"), "test"),
    ("regression", lambda s: s.diagnose_resilience(), "test"),
    ("regression", lambda s: s.diagnose_segment_score(features="x0"), "test"),
    ("regression", lambda s: s.diagnose_segment_gap(features="x0"), "test"),
    ("regression", lambda s: s.diagnose_segment_interval(features="x0"), "test"),
    ("regression", lambda s: s.diagnose_segment_noise(features="x0", n_repeats=2), "test"),
    ("binary", lambda s: s.diagnose_fairness(group_config=GROUP, metric="PR"), "test"),
    ("binary", lambda s: s.diagnose_segment_equity(group_config=GROUP, features="x0",
                                                   metric="RR"), "test"),
    # the residuals place the bins of "auto-xgb1"
    ("binary", lambda s: s.diagnose_segment_equity(group_config=GROUP, features="x0",
                                                   method="auto-xgb1", n_estimators=5), "test"),
    ("binary", lambda s: s.diagnose_equity_cutoffs(group_config=GROUP), "test"),
    ("binary", lambda s: s.diagnose_equity_rebin(group_config=GROUP), "test"),
    ("regression", lambda s: s.compare_accuracy_table(), "test"),
    ("regression", lambda s: s.compare_robustness(n_repeats=2), "test"),
    ("regression", lambda s: s.compare_reliability(), "test"),
    ("regression", lambda s: s.compare_resilience(), "test"),
    ("regression", lambda s: s.compare_error_groups(n_clusters=3, rf_n_estimators=5), "test"),
    ("binary", lambda s: s.compare_fairness(group_config=GROUP, metric="RR"), "test"),
    ("regression", lambda s: s.compare_segment_score(features="x0"), "test"),
    ("regression", lambda s: s.compare_segment_gap(features="x0"), "test"),
    ("regression", lambda s: s.compare_segment_interval(features="x0"), "test"),
    ("regression", lambda s: s.compare_segment_noise(features="x0", n_repeats=2), "test"),
    ("binary", lambda s: s.compare_segment_equity(group_config=GROUP, features="x0",
                                                  metric="PR"), "test"),
    ("moe", lambda s: s.interpret_expertmix_cluster_analysis(), "test"),
    ("relu", lambda s: s.interpret_llm_summary(), "test"),
]


@pytest.mark.parametrize("form, call, partition", TARGET_READERS, ids=_ids(TARGET_READERS))
def test_a_target_with_missing_values_is_refused_before_any_work(models, monkeypatch, form,
                                                                  call, partition):
    suite = _suite(_dataset(_kind(form), gaps=GAPS), models, form)
    calls = _record_predictions(monkeypatch, models)
    result = None
    with pytest.raises(ValueError) as raised:
        result = call(suite)
    assert result is None
    assert str(raised.value) == (
        "The target 'y' of the partition '%s' holds 3 missing values; %s needs a target value "
        "in every row." % (partition, _name(call)))
    assert calls == []  # refused before the model predicted


def test_the_partition_read_is_the_one_checked(models):
    """Missing values in a partition that the call does not read change nothing."""
    ds = _dataset("regression", gaps=GAPS)
    suite = trelvo.AuditBench(ds, models["regression"][0])
    # the gaps are in "test": the training rows alone are read here
    assert suite.diagnose_reliability(train_dataset="train",
                                      test_dataset="train").key == "diagnose_reliability"
    with pytest.raises(ValueError, match="holds 1 missing value;"):
        trelvo.AuditBench(_dataset("regression", gaps=GAPS[:1]),
                          models["regression"][0]).diagnose_accuracy_table()
    # the dispatcher checks too, without the suite
    with pytest.raises(ValueError, match="partition 'test' holds 3 missing values"):
        Diagnoser(ds, models["regression"][0]).diagnose_reliability()


# calls that read no target value of their partition run on it as before
TARGET_FREE = [
    ("regression", lambda s: s.explain_ale(features="x0")),
    ("binary", lambda s: s.explain_depcurve(features="x0")),
    ("regression", lambda s: s.explain_interplay(features=("x0", "x1"))),
    ("regression", lambda s: s.explain_lime()),
    ("regression", lambda s: s.explain_shap(baseline_sample_size=5)),
    ("binary", lambda s: s.diagnose_fairness(group_config=GROUP)),
    ("regression", lambda s: s.diagnose_segment_equity(group_config=GROUP, features="x0")),
    ("binary", lambda s: s.compare_fairness(group_config=GROUP, metric="AIR")),
    ("moe", lambda s: s.interpret_effects(features="x0")),
    ("moe", lambda s: s.interpret_local_ei(sample_index=0)),  # its own target is missing
    ("relu", lambda s: s.interpret_llm_pc()),
]


@pytest.mark.parametrize("form, call", TARGET_FREE, ids=_ids(TARGET_FREE))
def test_calls_that_read_no_target_run_on_a_partition_with_missing_targets(models, form, call):
    suite = _suite(_dataset(_kind(form), gaps=GAPS), models, form)
    assert call(suite).key


def test_partial_dependence_takes_the_classes_from_the_present_target_values():
    ds = planted_data(classification=True)
    raw = ds.raw_data.copy()
    train, test = ds.train_idx, ds.test_idx
    raw["y"] = raw["y"].astype(float)
    raw.loc[test[:3], "y"] = np.nan
    ds.load_dataframe(raw)
    ds.set_target("y")
    ds.set_task_type(CLASSIFICATION)
    ds.set_feature_type("g", "categorical")
    ds.set_train_idx(train)
    ds.set_test_idx(test)
    model = PlantedClassifier()  # a classifier without classes_
    result = PDPExplainer(ds, model).run(features="a", grid_resolution=5)
    np.testing.assert_array_equal(model.classes_, [0.0, 1.0])
    X, _, _ = ds.get_X_y_data(dataset="test")
    np.testing.assert_allclose(result.value["Effect"],
                               brute_pd(lambda rows: model.predict_proba(rows)[:, 1], X, [0],
                                        [numeric_grid(X[:, 0], 5)]))


# -- a partition too small for a test ---------------------------------------------------

RELIABILITY_REASON = " to keep %d calibration row%s and 1 evaluation row with test_size=%s"

# (models, call, the least rows of "test", the message's end after that count: why that many)
SMALL = [
    ("regression", lambda s: s.diagnose_reliability(), 4, RELIABILITY_REASON % (2, "s", "0.5")),
    ("binary", lambda s: s.diagnose_reliability(), 2, RELIABILITY_REASON % (1, "", "0.5")),
    ("regression", lambda s: s.diagnose_reliability(test_size=0.8), 10,
     RELIABILITY_REASON % (2, "s", "0.8")),
    ("regression", lambda s: s.diagnose_reliability(train_dataset="test", test_dataset="train"),
     2, " to calibrate on"),
    ("binary", lambda s: s.diagnose_reliability(train_dataset="train"), 1, ""),
    ("regression", lambda s: s.compare_reliability(), 4, RELIABILITY_REASON % (2, "s", "0.5")),
    ("regression", lambda s: s.diagnose_segment_interval(features="x0"), 4,
     RELIABILITY_REASON % (2, "s", "0.5")),
    ("binary", lambda s: s.compare_segment_interval(features="x0"), 2,
     RELIABILITY_REASON % (1, "", "0.5")),
    ("regression", lambda s: s.diagnose_error_groups(n_clusters=3, rf_n_estimators=5), 3,
     ", one for each of its n_clusters=3 clusters"),
    ("binary", lambda s: s.compare_error_groups(n_clusters=4, rf_n_estimators=5), 4,
     ", one for each of its n_clusters=4 clusters"),
    ("regression", lambda s: s.diagnose_error_groups(n_clusters=3, rf_n_estimators=5,
                                                     response_type="pi_width"), 5,
     " to keep 2 calibration rows and 3 evaluation rows with test_size=0.5 (one for each of "
     "its n_clusters=3 clusters)"),
    # an empty partition used to fail inside the libraries
    ("regression", lambda s: s.explain_shuffleimp(n_repeats=2), 1, ""),
    ("regression", lambda s: s.explain_interplay(features=("x0", "x1")), 1, ""),
    ("regression", lambda s: s.diagnose_accuracy_table(), 1, ""),
    ("regression", lambda s: s.diagnose_residual_analysis(features="x0"), 1, ""),
    ("regression", lambda s: s.diagnose_error_explainer(n_estimators=5), 1, ""),
    ("regression", lambda s: s.diagnose_robustness(n_repeats=2), 1, ""),
    ("binary", lambda s: s.diagnose_fairness(group_config=GROUP), 1, ""),
    ("binary", lambda s: s.diagnose_equity_cutoffs(group_config=GROUP), 1, ""),
    ("binary", lambda s: s.diagnose_equity_rebin(group_config=GROUP), 1, ""),
    ("regression", lambda s: s.compare_accuracy_table(), 1, ""),
    ("regression", lambda s: s.compare_segment_noise(features="x0", n_repeats=2), 1, ""),
    ("moe", lambda s: s.interpret_effects(features="x0"), 1, ""),
    ("moe", lambda s: s.interpret_expertmix_cluster_analysis(), 1, ""),
]


def _held(n):
    return {0: "no rows", 1: "1 row"}.get(n, "%d rows" % n)


@pytest.mark.parametrize("form, call, least, reason", SMALL, ids=_ids(SMALL))
def test_a_partition_too_small_is_refused_naming_its_rows_and_the_least_needed(
        models, form, call, least, reason):
    kind = _kind(form)
    needed = "at least one" if least == 1 else "at least %d rows" % least
    for rows in sorted({0, least - 1}):
        suite = _suite(_dataset(kind, test_rows=rows), models, form)
        with pytest.raises(ValueError) as raised:
            call(suite)
        assert str(raised.value) == "The partition 'test' has %s; %s needs %s%s." % (
            _held(rows), _name(call), needed, reason)
    suite = _suite(_dataset(kind, test_rows=least), models, form)
    assert call(suite).key  # the least it needs is enough


@pytest.mark.parametrize("kind, rows", [("regression", 3), ("binary", 1)])
def test_one_row_fewer_than_the_reliability_test_needs_fails_inside_the_libraries(models, kind,
                                                                                  rows):
    """What the suite refuses, the test alone cannot run (scikit-learn's split refuses it)."""
    ds = _dataset(kind, test_rows=rows)
    with pytest.raises(ValueError, match="n_samples="):
        ReliabilityTest(ds, models[kind][0]).run()


@pytest.mark.parametrize("task_type", [REGRESSION, CLASSIFICATION])
@pytest.mark.parametrize("test_size", [0.1, 0.2, 0.25, 1 / 3, 0.5, 0.6, 0.75, 0.8, 0.9])
def test_the_least_rows_of_one_split_partition_are_those_scikit_learn_can_split(task_type,
                                                                               test_size):
    """One partition is split into calibration and evaluation rows; a regression splits its
    calibration rows again in halves. The least rows are the fewest that both splits take."""
    def splits(n):
        try:
            calibration, _ = train_test_split(np.arange(n), test_size=test_size, random_state=0)
            if task_type == REGRESSION:
                train_test_split(calibration, test_size=0.5, random_state=0)
        except ValueError:
            return False
        return True

    reference = next(n for n in range(1, 200) if splits(n))
    assert all(splits(n) for n in range(reference, reference + 20))
    need = conformal_needs(task_type, "test", "test", test_size)["test"]
    assert need.rows == reference and need.target


def test_the_rules_hold_for_any_test_the_dispatchers_run():
    """A test on the test base gets both checks from its dispatcher, before its run."""
    runs = []

    class Reading(TestBase):
        def run(self, dataset="test", other="train"):
            runs.append(dataset)
            return dataset

    class FeaturesOnly(Reading):
        reads_target = False

    class Family(TestDispatcher):
        tests = {"diagnose_reading": Reading, "diagnose_features": FeaturesOnly}

    family = Family(_dataset("regression", gaps=GAPS), None)
    with pytest.raises(ValueError, match="^The target 'y' of the partition 'test' holds 3 missing "
                                         "values; diagnose_reading needs"):
        family.diagnose_reading()
    assert runs == []
    assert family.diagnose_reading(dataset="train") == "train"
    assert family.diagnose_features() == "test"
    # an unknown partition is the run's to refuse
    assert family.diagnose_reading(dataset="nope") == "nope"
    empty = Family(_dataset("regression", test_rows=0), None)
    with pytest.raises(ValueError, match="^The partition 'test' has no rows; diagnose_features "
                                         "needs at least one.$"):
        empty.diagnose_features()
    assert runs == ["train", "test", "nope"]
