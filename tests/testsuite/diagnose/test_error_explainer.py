"""The residual interpretation finds where a model errs."""

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.diagnose.error_explainer import ErrorExplainer

from .conftest import SignalModel, half_split

pytestmark = pytest.mark.usefixtures("mlflow_store")


def planted_errors(n=2000):
    """The model knows a + 0.5 b; the response adds 1.5 where a > 0.5 (a main effect of the
    errors), and its noise is ten times larger where exactly one of b and d is positive (an
    interaction of the errors with no main effect of b or d)."""
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n),
                       "d": rng.uniform(-1, 1, n)})
    spread = np.where((df["b"] > 0) != (df["d"] > 0), 1.0, 0.1)
    df["y"] = df["a"] + 0.5 * df["b"] + 1.5 * (df["a"] > 0.5) + spread * rng.normal(size=n)
    return half_split(df, False)


@pytest.fixture(scope="module")
def explained():
    ds = planted_errors()
    return ds, ErrorExplainer(ds, SignalModel()).run(dataset="test", n_estimators=60)


def test_the_planted_error_sources_are_the_most_important(explained):
    _, result = explained
    effects = result.value["Effect Importance"]
    ranked = [effects["Name"][k] for k in np.argsort(effects["Importance"])[::-1]]
    assert ranked[:2] == ["a", "b & d"] or ranked[:2] == ["b & d", "a"]
    features = result.value["Feature Importance"]
    assert features["Name"][int(np.argmax(features["Importance"]))] in ("a", "b")
    assert features["Importance"][2] > 0.02  # d acts through the interaction only
    assert list(result.options) == ["feature_importance", "effect_importance"]
    assert result.options["effect_importance"]["title"]["text"] == \
        "Effect Importance for Residual Model"
    assert result.inputs == {"dataset": "test", "max_depth": 2, "n_estimators": 60,
                             "xgb_kwargs": {}}


def test_the_residual_model_reproduces_its_own_prediction(explained):
    ds, result = explained
    model = result.value["Model"]
    X, _, _ = ds.get_X_y_data("test")
    effects = np.column_stack([model.predict_effect(fidx=e["fidx"] if len(e["fidx"]) > 1
                                                    else e["fidx"][0], X=X)
                               for group in ("main_effect", "interaction")
                               for e in model.trelvo_effects_[group].values()])
    np.testing.assert_allclose(effects.sum(axis=1) + model.trelvo_intercept_, model.predict(X),
                               rtol=1e-5, atol=1e-5)


def test_the_new_data_set_trains_on_the_rows_the_residual_model_saw(explained):
    ds, result = explained
    new = result.value["DataSet"]
    X_test, y_test, _ = ds.get_X_y_data("test")
    X_train, _, _ = ds.get_X_y_data("train")
    new_train, new_y, _ = new.get_X_y_data("train")
    np.testing.assert_allclose(new_train, X_test)
    np.testing.assert_allclose(new.get_X_y_data("test")[0], X_train)
    np.testing.assert_allclose(new_y.ravel(), np.abs(y_test.ravel() - SignalModel().predict(X_test)))
    assert new.feature_names == ds.feature_names
    suite = result.value["TestSuite"]
    assert suite.get_model() is result.value["Model"] and suite.get_dataset() is new


def test_the_residual_name_avoids_feature_names():
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"a": rng.normal(size=200), "b": rng.normal(size=200),
                       "abs.res": rng.normal(size=200)})
    df["y"] = df["a"]
    ds = half_split(df, False)
    assert ErrorExplainer(ds, SignalModel())._residual_name() == "abs.res_1"


@pytest.mark.parametrize("kwargs, name", [({"dataset": None}, "dataset"),
                                          ({"n_estimators": 10.0}, "n_estimators"),
                                          ({"max_depth": True}, "max_depth")])
def test_argument_types(explained, kwargs, name):
    ds, _ = explained
    with pytest.raises(TypeError, match="'%s'" % name):
        ErrorExplainer(ds, SignalModel()).run(**kwargs)


def test_a_deep_residual_model_is_refused(explained):
    ds, _ = explained
    with pytest.raises(ValueError, match="Does not support max_depth > 2."):
        ErrorExplainer(ds, SignalModel()).run(max_depth=3, n_estimators=5)


def test_the_dispatcher_spreads_the_collected_settings(explained):
    from trelvo.testsuite.diagnose.base import Diagnoser

    ds, _ = explained
    result = Diagnoser(ds, SignalModel()).diagnose_error_explainer(
        dataset="train", n_estimators=5, max_depth=1, xgb_kwargs={"learning_rate": 0.5})
    assert result.inputs == {"dataset": "train", "max_depth": 1, "n_estimators": 5,
                             "xgb_kwargs": {"learning_rate": 0.5}}
    assert result.value["Model"].learning_rate == 0.5
    train_rows, _, _ = ds.get_X_y_data("train")
    np.testing.assert_allclose(result.value["DataSet"].get_X_y_data("train")[0], train_rows)
