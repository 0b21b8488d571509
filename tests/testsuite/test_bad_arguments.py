"""Bad arguments are refused on entry with an error that names what is wrong.

Each row of the table is one call that used to give wrong numbers or fail
deep inside a test. The call must raise the given error type, its message
must name the argument (or the group, feature or partition concerned), and
no result comes back.
"""

import math

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import trelvo
from trelvo.models import (TrElasticNet, TrMoERegressor, TrSKLearnClassifier, TrSplittreeRegressor,
                           TrXGBClassifier, TrXGBRegressor)
from trelvo.testsuite.utils import arg_checks

N = 300

pytestmark = pytest.mark.usefixtures("mlflow_store")


def _frame(kind, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x0": rng.uniform(-1, 1, N), "x1": rng.normal(size=N),
                       "g": rng.choice(["A", "B"], N)})
    signal = df["x0"] + 0.5 * df["x1"]
    if kind == "regression":
        df["y"] = signal + 0.1 * rng.normal(size=N)
    elif kind == "binary":
        df["y"] = (signal > 0).astype(int)
    else:
        df["y"] = np.digitize(signal, [-0.4, 0.4])  # three classes
    return df


def _dataset(kind):
    ds = trelvo.DataSet()
    ds.load_dataframe(_frame(kind))
    ds.set_target("y")
    ds.set_task_type("Regression" if kind == "regression" else "Classification")
    ds.set_protected_features(["g"])
    ds.set_active_features(["x0", "x1"])
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def _fitted(ds, kind):
    X, y, _ = ds.get_X_y_data(dataset="train")
    if kind == "regression":
        model = TrXGBRegressor(n_estimators=10, max_depth=2)
    elif kind == "binary":
        model = TrXGBClassifier(n_estimators=10, max_depth=2)
    else:
        model = TrSKLearnClassifier(LogisticRegression(), name="LR3")
    return model.fit(X, y.ravel())


@pytest.fixture(scope="module")
def pairs():
    """(data set, fitted model) of a regression, a binary and a three-class target."""
    out = {}
    for kind in ("regression", "binary", "three"):
        ds = _dataset(kind)
        out[kind] = (ds, _fitted(ds, kind))
    # interpretable models of the regression data for the local interpretations
    ds = out["regression"][0]
    X, y, _ = ds.get_X_y_data(dataset="train")
    for kind, model in [("tree", TrSplittreeRegressor(max_depth=3)),
                        ("linear", TrElasticNet(alpha=0.01)),
                        ("moe", TrMoERegressor(n_clusters=2, cluster_features=["x0"],
                                               feature_names=["x0", "x1"], n_estimators=5))]:
        out[kind] = (ds, model.fit(X, y.ravel()))
    return out


@pytest.fixture(scope="module")
def empty_test():
    """The regression data set with an empty test partition, and its model."""
    ds = _dataset("regression")
    model = _fitted(ds, "regression")
    ds.set_test_idx([])
    return ds, model


GROUP = {"feature": "g", "protected": "A", "reference": "B"}
BEYOND = "sample_index %d is outside the partition 'test': it has 150 rows (positions 0 to 149)"
NO_MAPPING = "Argument 'group_config' has incorrect type (expected dict, got list)"


def _suite(pair, compare=False):
    ds, model = pair
    return trelvo.AuditBench(ds, models=[model]) if compare else trelvo.AuditBench(ds, model)


# (data, call on the suite or data set, error type, text the message holds)
CASES = [
    # robustness: an unknown method used to perturb nothing and report perfect robustness
    ("regression", lambda s: s.diagnose_robustness(perturb_method="foo", n_repeats=2),
     ValueError, "perturb_method"),
    ("regression", lambda s: s.diagnose_robustness(noise_levels=-0.1, n_repeats=2),
     ValueError, "noise_levels"),
    ("regression", lambda s: s.diagnose_robustness(noise_levels=("a",), n_repeats=2),
     TypeError, "noise_levels"),
    ("regression", lambda s: s.diagnose_robustness(noise_levels=float("nan"), n_repeats=2),
     ValueError, "noise_levels"),
    ("regression", lambda s: s.diagnose_robustness(threshold=float("nan"), n_repeats=2),
     ValueError, "threshold"),
    ("regression", lambda s: s.diagnose_robustness(threshold=float("inf"), n_repeats=2),
     ValueError, "threshold"),
    ("regression", lambda s: s.diagnose_robustness(perturb_features=("nope",), n_repeats=2),
     ValueError, "'nope'"),
    ("regression", lambda s: s.diagnose_error_groups(response_type="abs_residual_perturb",
                                                     perturb_method="foo"),
     ValueError, "perturb_method"),
    # reliability and its users
    ("regression", lambda s: s.diagnose_reliability(alpha=1.0), ValueError, "alpha"),
    ("regression", lambda s: s.diagnose_reliability(alpha=0.0), ValueError, "alpha"),
    ("regression", lambda s: s.diagnose_reliability(width_threshold=-1.0), ValueError,
     "width_threshold"),
    ("regression", lambda s: s.diagnose_reliability(width_threshold=float("inf")), ValueError,
     "width_threshold"),
    ("regression", lambda s: s.diagnose_reliability(max_depth=0), ValueError, "max_depth"),
    ("regression-compare", lambda s: s.compare_reliability(alpha=1.5), ValueError, "alpha"),
    ("regression", lambda s: s.diagnose_error_groups(response_type="pi_width", alpha=1.0),
     ValueError, "alpha"),
    # sizes and positions
    ("regression", lambda s: s.diagnose_error_explainer(n_estimators=0), ValueError,
     "n_estimators"),
    ("regression", lambda s: s.diagnose_error_groups(sample_size=0), ValueError, "sample_size"),
    ("regression-data", lambda ds: ds.shift_check_test(sample_idx1=[-1, -2, -3],
                                                       sample_idx2=[0, 1, 2]),
     ValueError, "sample_idx1"),
    # the H-statistic of a feature with itself is no interaction
    ("regression", lambda s: s.explain_interplay(features=("x0", "x0")), ValueError, "'x0'"),
    # binary-only tests on a three-class target
    ("three", lambda s: s.diagnose_fairness(group_config={"g": GROUP}), ValueError, "'y'"),
    ("three", lambda s: s.diagnose_equity_cutoffs(group_config={"g": GROUP}), ValueError, "'y'"),
    ("three", lambda s: s.diagnose_segment_equity(group_config={"g": GROUP}, features="x0"),
     ValueError, "'y'"),
    ("three", lambda s: s.explain_shuffleimp(), ValueError, "'y'"),
    ("three", lambda s: s.explain_depcurve(features="x0"), ValueError, "'y'"),
    ("three", lambda s: s.explain_lime(), ValueError, "'y'"),
    ("three", lambda s: s.explain_shap(baseline_sample_size=5), ValueError, "'y'"),
    # fairness groups
    ("binary", lambda s: s.diagnose_fairness(
        group_config={"same": {"feature": "g", "protected": "A", "reference": "A"}}),
     ValueError, "'same'"),
    ("binary", lambda s: s.diagnose_fairness(
        group_config={"unknown": {"feature": "x0", "protected": 0, "reference": 1}}),
     KeyError, "'x0'"),
    ("binary", lambda s: s.diagnose_fairness(
        group_config={"nokey": {"feature": "g", "reference": "B"}}), KeyError, "'protected'"),
    ("binary", lambda s: s.diagnose_fairness(group_config={"text": "g"}), TypeError, "'text'"),
    ("binary", lambda s: s.diagnose_equity_cutoffs(
        group_config={"same": {"feature": "g", "protected": "A", "reference": "A"}}),
     ValueError, "'same'"),
    # a configuration that is no mapping used to fail on its missing items()
    ("binary", lambda s: s.diagnose_fairness(group_config=[1, 2]), TypeError, NO_MAPPING),
    ("regression", lambda s: s.diagnose_fairness(group_config=[1, 2]), TypeError, NO_MAPPING),
    ("binary", lambda s: s.diagnose_equity_cutoffs(group_config=[1, 2]), TypeError, NO_MAPPING),
    ("binary", lambda s: s.diagnose_equity_rebin(group_config=[1, 2]), TypeError, NO_MAPPING),
    ("binary", lambda s: s.diagnose_segment_equity(group_config=[1, 2], features="x0"),
     TypeError, NO_MAPPING),
    ("binary-compare", lambda s: s.compare_fairness(group_config=[1, 2]), TypeError, NO_MAPPING),
    ("binary-compare", lambda s: s.compare_segment_equity(group_config=[1, 2], features="x0"),
     TypeError, NO_MAPPING),
    # local interpretations: a sample index beyond the partition (the test partition has 150 rows)
    ("regression", lambda s: s.interpret_local_ei(sample_index=150), IndexError, BEYOND % 150),
    ("regression", lambda s: s.interpret_pointwise_imp(sample_index=-151), IndexError,
     BEYOND % -151),
    ("regression", lambda s: s.interpret_local_ei(dataset="train", sample_index=10 ** 6),
     IndexError, "sample_index 1000000 is outside the partition 'train': it has 150 rows"),
    ("tree", lambda s: s.interpret_local_tree(sample_index=150), IndexError, BEYOND % 150),
    ("tree", lambda s: s.interpret_pointwise_imp(sample_index=150), IndexError, BEYOND % 150),
    ("linear", lambda s: s.interpret_pointwise_linear(sample_index=150), IndexError,
     BEYOND % 150),
    ("linear", lambda s: s.interpret_local_ei(sample_index=-151), IndexError, BEYOND % -151),
    ("moe", lambda s: s.interpret_local_expertmix_weights(sample_index=150), IndexError,
     BEYOND % 150),
    ("moe", lambda s: s.interpret_local_ei(sample_index=150), IndexError, BEYOND % 150),
    ("moe", lambda s: s.interpret_pointwise_imp(sample_index=150), IndexError, BEYOND % 150),
    # the suite refuses what is not a data set, a model or a result
    ("regression-data", lambda ds: trelvo.AuditBench(ds, "str"), TypeError, "'model'"),
    ("regression-data", lambda ds: trelvo.AuditBench(ds, models=["str"]), TypeError,
     "'models[0]'"),
    ("regression", lambda s: s.register("x", {"a": 1}), TypeError, "'test_result'"),
]


@pytest.mark.parametrize("data, call, error, named", CASES)
def test_bad_calls_are_refused_naming_the_argument(pairs, data, call, error, named):
    kind, _, form = data.partition("-")
    pair = pairs[kind]
    target = pair[0] if form == "data" else _suite(pair, compare=form == "compare")
    result = None
    with pytest.raises(error) as raised:
        result = call(target)
    assert result is None
    assert named in str(raised.value)


@pytest.mark.parametrize("config", [
    {"same": {"feature": "g", "protected": "A", "reference": "A"}},
    {"unknown": {"feature": "x0", "protected": 0, "reference": 1}},
    {"nokey": {"feature": "g", "reference": "B"}}, {"text": "g"},
])
@pytest.mark.parametrize("test", ["diagnose_fairness", "diagnose_equity_cutoffs",
                                  "diagnose_equity_rebin", "diagnose_segment_equity"])
def test_a_bad_group_configuration_is_refused_before_the_model_predicts(pairs, monkeypatch,
                                                                         config, test):
    ds, model = pairs["binary"]
    calls = []
    for method in ("predict", "predict_proba"):
        monkeypatch.setattr(model, method, lambda *a, _m=method, **k: calls.append(_m))
    extra = {"features": "x0"} if test == "diagnose_segment_equity" else {}
    with pytest.raises((ValueError, KeyError, TypeError), match=repr(next(iter(config)))):
        getattr(_suite((ds, model)), test)(group_config=config, **extra)
    assert calls == []


@pytest.mark.parametrize("call, named", [
    (lambda s: s.explain_lime(), "'test'"),
    (lambda s: s.explain_shap(), "'test'"),
    (lambda s: s.explain_depcurve(features="x0"), "'test'"),
    (lambda s: s.explain_shap(dataset="train", baseline_dataset="test"), "'test'"),
])
def test_an_empty_partition_is_named(empty_test, call, named):
    with pytest.raises((ValueError, IndexError), match="no rows") as raised:
        call(_suite(empty_test))
    assert named in str(raised.value)


@pytest.mark.parametrize("call", [lambda s: s.explain_lime(sample_index=150),
                                  lambda s: s.explain_shap(sample_index=-151),
                                  lambda s: s.explain_shap(baseline_sample_index=10 ** 6)])
def test_a_sample_index_beyond_the_partition_says_its_size(pairs, call):
    with pytest.raises(IndexError, match=r"partition '(test|train)': it has 150 rows"):
        call(_suite(pairs["regression"]))


def test_error_groups_refuse_a_matrix_larger_than_the_free_memory(pairs, monkeypatch):
    monkeypatch.setattr(arg_checks, "available_memory", lambda: 8 * 100 * 100 + 7)
    fitted = []
    import trelvo.testsuite.diagnose.error_groups as error_groups

    monkeypatch.setattr(error_groups, "_fit_threaded", lambda *a, **k: fitted.append(a))
    suite = _suite(pairs["regression"])
    with pytest.raises(ValueError, match="sample_size 150 .*the largest size that fits is 100"):
        suite.diagnose_error_groups(sample_size=2000)
    assert fitted == []  # refused before the forest is fitted
    assert arg_checks.available_memory() > 0


def test_the_free_memory_is_read_from_the_machine():
    free = arg_checks.available_memory()
    assert free > 0 and math.isfinite(free)


def test_a_date_target_is_refused_naming_the_column():
    df = _frame("regression")
    df.insert(0, "when", pd.date_range("2020-01-01", periods=N, freq="D"))
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    with pytest.raises(ValueError, match="'when'"):
        ds.set_target("when")
    assert ds.target_feature_name == "y"  # the target stays as it was


@pytest.mark.parametrize("target, refused", [
    (pd.Series([0, 1, 1, 0] * 3), False),
    (pd.Series([0.0, 1.0, np.nan, 2.0] * 3), True),
    (pd.Series([0.0, 1.0, np.nan, 1.0] * 3), False),  # a missing value is no class
    (pd.Series([0, 1, None, 1] * 3, dtype="Int64"), False),
    (pd.Series([0, 1, None, 2] * 3, dtype="Int64"), True),
    (pd.Series(pd.Categorical(["a", "b", "a", "b"] * 3, categories=["a", "b", "c"])), False),
    (pd.Series(["yes", "no", "maybe", "no"] * 3), True),
    (pd.Series(["yes", "no", None, "no"] * 3), False),
])
def test_a_classification_target_counts_its_present_classes(target, refused):
    frame = pd.DataFrame({"x0": np.arange(len(target), dtype=float), "y": target})
    ds = trelvo.DataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    if refused:
        with pytest.raises(ValueError, match="'y' has 3 classes"):
            arg_checks.check_binary_target(ds, "Slicing fairness")
    else:
        arg_checks.check_binary_target(ds, "Slicing fairness")
