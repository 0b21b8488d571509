"""Permutation-importance feature selection with a boosted-tree model."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.feature_selection import boostshuffle as module
from trelvo.data.feature_selection.boostshuffle import (NO_POSITIVE_IMPORTANCE,
                                                        FeatureSelectBoostshuffle as FS)
from trelvo.models import TrXGBClassifier, TrXGBRegressor

PLANTED = ["x0", "x1"]  # the informative features of the planted data sets (conftest)

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"


@pytest.fixture
def small_ds(planted_frame):
    """200 rows of the planted regression (160 in train)."""
    ds = DataSetBase(name="small")
    ds.load_dataframe(planted_frame(n=200))
    return ds


@pytest.fixture
def fixed_importance(monkeypatch):
    """Replace the permutation measurement by given mean importances; record the call."""
    calls = []

    def install(means):
        def fake(**kwargs):
            calls.append(kwargs)
            return SimpleNamespace(importances_mean=np.asarray(means, dtype=float))
        monkeypatch.setattr(module, "permutation_importance", fake)
        return calls
    return install


def test_frame():
    ds = object()
    fs = FS(ds)
    assert vars(fs) == {"dataset": ds, "key": "data_fs_boostshuffle"}


def test_selects_planted_regression_features(planted_ds, unchanged):
    with unchanged(planted_ds):
        result = FS(planted_ds).run(n_repeats=3)
    assert result.value == {"selected": PLANTED}
    assert result.key == "data_fs_boostshuffle" and result.data == "planted"
    assert result.model is None and result.func is None
    assert list(result.inputs.items()) == [("dataset", "train"), ("n_repeats", 3),
                                           ("random_state", 0), ("threshold", 0.1)]
    table = result.table
    assert list(table.columns) == ["Name", "Importance", "Selected"]
    assert table["Importance"].is_monotonic_decreasing
    assert table["Importance"].sum() == pytest.approx(1.0) and (table["Importance"] >= 0).all()
    # Row labels are the features' positions in the data set's order.
    assert all(table.loc[i, "Name"] == name for i, name in enumerate(planted_ds.feature_names))
    assert set(table.loc[table["Selected"], "Name"]) == set(result.value["selected"])


def test_selects_planted_classification_features():
    ds = DataSetBase(name="SimuCredit")
    ds.load("SimuCredit")
    ds.set_random_split(test_ratio=0.9, random_state=0)
    result = FS(ds).run(n_repeats=3)
    # The three strongest planted effects (delinquencies, the utilisation
    # hinge, savings); the small direct Gender effect stays below 10 %.
    assert {"DelinquentAccounts", "Utilization", "Savings"} <= set(result.value["selected"])
    assert "Gender" not in result.value["selected"]
    assert result.value["selected"] == [n for n in ds.feature_names if n in result.value["selected"]]


@pytest.mark.parametrize("task, model_class", [("Regression", TrXGBRegressor),
                                               ("Classification", TrXGBClassifier)])
def test_model_and_measurement_call(small_ds, planted_frame, fixed_importance, monkeypatch, task,
                                    model_class):
    if task == "Classification":
        frame = planted_frame(n=200)
        frame["y"] = (frame["y"] > frame["y"].median()).astype(int)
        small_ds.load_dataframe(frame)
        small_ds.set_task_type("Classification")
    built = []

    def recording(*args, **kwargs):
        built.append((args, kwargs))
        return model_class(*args, **kwargs)

    monkeypatch.setattr(module, model_class.__name__, recording)
    calls = fixed_importance([0.5, 0.5, 0, 0, 0, 0])
    FS(small_ds).run(dataset="test", n_repeats=4, random_state=7)
    assert built == [((), {"max_depth": 2, "n_estimators": 500})]
    (call,) = calls
    assert set(call) == {"estimator", "X", "y", "n_repeats", "random_state"}
    assert isinstance(call["estimator"], model_class)
    assert call["X"].shape == (40, 6) and call["y"].shape == (40,)
    assert (call["n_repeats"], call["random_state"]) == (4, 7)


def test_shares_and_threshold(small_ds, fixed_importance):
    fixed_importance([0.5, 0.25, 0.25, -0.1, 0.0, 0.0])
    fs = FS(small_ds)
    result = fs.run(threshold=0.25)
    # shares 0.5, 0.25, 0.25, 0 (clipped), 0, 0; a share equal to the threshold is out
    assert result.value == {"selected": ["x0"]}
    np.testing.assert_allclose(result.table.sort_index()["Importance"], [0.5, 0.25, 0.25, 0, 0, 0])
    assert list(result.table.index) == [0, 1, 2, 3, 4, 5]  # ties keep the data set's order
    assert fs.run(threshold=1).value == {"selected": []}
    assert fs.run(threshold=1).inputs["threshold"] == 1.0
    assert fs.run(threshold=0).value == {"selected": ["x0", "x1", "x2"]}
    assert fs.run(threshold=-0.01).value == {"selected": list(small_ds.feature_names)}
    # Chart: bars from the least to the most important feature, threshold line.
    series = result.options["series"]
    assert [d["value"][0] for d in series[0]["data"]] == [0, 0, 0, 0.25, 0.25, 0.5]
    assert result.options["yAxis"][0]["data"][-1] == "x0"
    assert series[1]["markLine"]["data"] == [{"xAxis": 0.25}]
    assert result.options["title"]["text"] == "Feature Selection (XGB-PFI)"


@pytest.mark.parametrize("means", [[0.0] * 6, [-0.2, -0.1, 0.0, -1e-9, 0.0, -3.0]])
@pytest.mark.parametrize("threshold", [0.1, -0.5])
def test_no_positive_importance_selects_nothing_and_says_so(small_ds, fixed_importance,
                                                            means, threshold):
    fixed_importance(means)
    result = FS(small_ds).run(threshold=threshold)
    assert result.value == {"selected": [], "message": NO_POSITIVE_IMPORTANCE}
    table = result.table
    assert list(table["Name"]) == list(small_ds.feature_names)
    assert (table["Importance"] == 0).all() and not table["Selected"].any()
    values = [d["value"][0] for d in result.options["series"][0]["data"]]
    assert values == [0.0] * 6  # a drawable chart, no NaN


@pytest.mark.parametrize("kwargs, name, expected, given", [
    ({"n_repeats": True}, "n_repeats", "int", "bool"),
    ({"random_state": None}, "random_state", "int", "NoneType"),
    ({"random_state": np.int64(1)}, "random_state", "int", "int64"),
    ({"dataset": None}, "dataset", "str", "NoneType"),
    ({"threshold": "high"}, "threshold", "float", "str"),
])
def test_wrong_types_are_refused(small_ds, kwargs, name, expected, given):
    with pytest.raises(TypeError) as err:
        FS(small_ds).run(**kwargs)
    assert str(err.value) == TYPE_MESSAGE % (name, expected, given)


def test_failures_leave_the_data_set_unchanged(small_ds, unchanged, monkeypatch):
    def broken(**kwargs):
        raise RuntimeError("measurement failed")

    with unchanged(small_ds):
        with pytest.raises(ValueError, match="Unknown data set"):
            FS(small_ds).run(dataset="validation")
        monkeypatch.setattr(module, "permutation_importance", broken)
        with pytest.raises(RuntimeError, match="measurement failed"):
            FS(small_ds).run()


def test_unknown_task_type_is_refused_before_any_fit():
    class Stub:
        task_type = None
        name = "stub"

        def get_X_y_data(self, dataset):
            raise AssertionError("no data should be read")

    with pytest.raises(ValueError, match="task type"):
        FS(Stub()).run()


def test_a_text_feature_enters_as_category_codes(planted_frame, unchanged):
    # A text categorical column with a strong planted effect beside the
    # planted numeric ones; x3 is noise.
    frame = planted_frame(n=400)[["x0", "x1", "x3"]]
    rng = np.random.default_rng(1)
    levels = rng.choice(["low", "mid", "high"], len(frame))
    frame.insert(1, "grade", levels)
    effect = pd.Series(levels).map({"low": -3.0, "mid": 0.0, "high": 3.0}).to_numpy()
    frame["y"] = (np.sin(2 * frame["x0"]) + 0.8 * frame["x1"] + effect
                  + 0.3 * rng.normal(size=len(frame)))
    ds = DataSetBase(name="text")
    ds.load_dataframe(frame)
    assert ds.get_X_y_data(dataset="train")[0].dtype == object
    with unchanged(ds):
        result = FS(ds).run(n_repeats=3)
    assert result.table.iloc[0]["Name"] == "grade"  # the strongest effect ranks first
    assert "grade" in result.value["selected"] and "x3" not in result.value["selected"]
    assert result.value["selected"] == [n for n in ds.feature_names if n in result.value["selected"]]
