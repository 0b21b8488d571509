import json

import numpy as np
import pytest

from trelvo.testsuite.diagnose.residual import ResidualAnalysis, numerical_summary
from trelvo.utils.helper import NumpyEncoder


def test_binned_band_finds_the_planted_region(residual_regression):
    ds, model = residual_regression
    result = ResidualAnalysis(ds, model).run(features="a")
    entry, table = result.value["a"], result.table
    assert entry["type"] == "numerical" and list(table.columns) == ["Lower", "Upper", "Count",
                                                                   "Mean", "Std"]
    assert table["Count"].sum() == len(entry["x"]) == ds.get_X_y_data(dataset="test")[0].shape[0]
    inside, outside = table[table["Lower"] >= 0.5], table[table["Upper"] <= 0.5]
    # the rise of 1.5 above a = 0.5 (on top of a third of the category shift)
    assert len(inside) >= 2 and (inside["Mean"] > 1.4).all()
    assert len(outside) >= 6 and (outside["Mean"].abs() < 0.7).all()
    # the plotted band is the table
    lines = {s["name"]: s["data"] for s in result.options["series"] if s["type"] == "line"}
    assert [p[1] for p in lines["Mean"]] == pytest.approx(table["Mean"].tolist())
    assert [p[1] for p in lines["Mean + 1 Std"]] == pytest.approx((table["Mean"] + table["Std"]).tolist())
    assert [p[0] for p in lines["Mean"]] == pytest.approx(entry["bin_x"])


def test_box_plot_finds_the_category_shift(residual_regression):
    ds, model = residual_regression
    result = ResidualAnalysis(ds, model).run(features="c")
    table = result.table
    assert result.value["c"]["type"] == "categorical"
    assert list(table.index) == ["p", "q", "r"] and table.index.name == "Category"
    assert table.loc["r", "Mean"] - table.loc[["p", "q"], "Mean"].max() > 0.8
    residual, x = np.array(result.value["c"]["residual"]), np.array(result.value["c"]["x"])
    assert table.loc["q", "Std"] == pytest.approx(residual[x == "q"].std())
    assert result.options["series"][0]["type"] == "boxplot"
    assert result.options["xAxis"][0]["data"] == ["p", "q", "r"]


@pytest.mark.parametrize("task", ["residual_regression", "residual_classification"])
def test_residual_is_target_minus_response_on_a_seeded_subsample(request, task):
    ds, model = request.getfixturevalue(task)
    result = ResidualAnalysis(ds, model).run(use_prediction=True, sample_size=120, random_state=3)
    assert list(result.value) == ["Prediction"] and "chart_id" in result.options
    entry = result.value["Prediction"]
    X, y, _ = ds.get_X_y_data(dataset="test")
    idx = np.array(entry["sample_idx"])
    assert len(idx) == 120 and np.all(np.diff(idx) > 0) and idx.max() < X.shape[0]
    response = model.predict_proba(X)[:, 1] if task.endswith("classification") else model.predict(X)
    np.testing.assert_allclose(entry["x"], response[idx])
    np.testing.assert_allclose(entry["residual"], y.ravel()[idx] - response[idx])
    again = ResidualAnalysis(ds, model).run(use_prediction=True, sample_size=120, random_state=3)
    other = ResidualAnalysis(ds, model).run(use_prediction=True, sample_size=120, random_state=4)
    assert again.value == result.value and other.value != result.value


def test_every_feature_by_default(residual_classification):
    ds, model = residual_classification
    result = ResidualAnalysis(ds, model).run(dataset="train")
    assert list(result.value) == list(result.table) == list(result.options) == ["a", "b", "c"]
    assert [result.value[f]["type"] for f in "abc"] == ["numerical", "numerical", "categorical"]
    assert all("chart_id" in chart for chart in result.options.values())
    assert result.inputs == {"dataset": "train", "features": None, "random_state": 0,
                             "sample_size": 2000, "use_prediction": False}
    json.dumps({"value": result.value, "options": result.options}, cls=NumpyEncoder)


def test_band_bins_with_ties_missing_values_and_empty_input():
    x = np.array([0.0] * 6 + [1.0, 2.0, 3.0, 4.0])
    summary = numerical_summary(x, residual=np.arange(10.0), n_bins=4)
    # quartiles 0, 0, 0, 1.75, 4: the repeated cut points merge into one bin
    assert summary["bin_lower"].tolist() == [0.0, 1.75] and summary["bin_upper"].tolist() == [1.75, 4.0]
    assert summary["count"].tolist() == [7, 3] and summary["mean"].tolist() == [3.0, 8.0]
    assert numerical_summary(np.zeros(0), np.zeros(0))["count"].size == 0
    column = np.array([1.0, np.nan, "2.5", None], dtype=object)
    entry, table, _ = ResidualAnalysis._analyse("f", column, "numerical", np.arange(4.0),
                                                np.array([10, 11, 12, 13]))
    assert entry["sample_idx"] == [10, 12] and entry["x"] == [1.0, 2.5]
    assert table["Count"].sum() == 2


@pytest.mark.parametrize("kwargs, error, message", [
    ({"features": "z"}, ValueError, r"Unknown feature 'z'.*\['a', 'b', 'c'\]"),
    ({"sample_size": 0}, ValueError, "sample_size must be at least 1"),
    ({"use_prediction": 1}, TypeError, "Argument 'use_prediction' has incorrect type"),
    ({"features": ("a",)}, TypeError, "Argument 'features' has incorrect type"),
    ({"random_state": None}, TypeError, "Argument 'random_state' has incorrect type"),
])
def test_bad_arguments(residual_regression, kwargs, error, message):
    ds, model = residual_regression
    with pytest.raises(error, match=message):
        ResidualAnalysis(ds, model).run(**kwargs)
