"""The accuracy table comparison: metrics side by side and one bar chart per metric."""

import numpy as np
import pytest

from trelvo.testsuite.compare.accuracy import CompareAccuracyTable

from .conftest import Fragile


def bars(chart):
    """{series name: [(category, value), ...]} of a rendered bar chart."""
    return {s["name"]: [tuple(item["value"]) for item in s["data"]]
            for s in chart["series"] if s["type"] == "bar"}


@pytest.mark.parametrize("data, metrics, worse", [
    ("regression", ["MSE", "MAE", "R2"], {"MSE": 1, "MAE": 1, "R2": -1}),
    ("classification", ["ACC", "AUC", "F1", "LogLoss", "Brier"],
     {"ACC": -1, "AUC": -1, "LogLoss": 1, "Brier": 1}),
])
def test_the_weak_region_costs_patchy_on_every_metric(request, data, metrics, worse):
    ds, models = request.getfixturevalue(data)
    result = CompareAccuracyTable(ds, models).run()
    assert list(result.options) == metrics
    assert result.table.columns.tolist() == [(m.name, metric) for m in models for metric in metrics]
    assert result.table.index.tolist() == ["train", "test", "GAP"]
    for metric, sign in worse.items():
        fragile, patchy = (result.value[name][metric]["test"] for name in ("fragile", "patchy"))
        assert sign * (patchy - fragile) > 0.05


def test_chart_of_three_models_under_the_defaults(regression):
    ds, models = regression
    models = models + [Fragile()]
    models[2].name = "third"
    result = CompareAccuracyTable(ds, models).run()
    names = ["fragile", "patchy", "third"]
    chart = result.options["MAE"]
    assert bars(chart) == {p: [(n, pytest.approx(result.value[n]["MAE"][p])) for n in names]
                           for p in ("train", "test")}
    assert chart["title"]["text"] == "Accuracy Comparison"
    assert chart["legend"]["show"] and chart["legend"]["data"] == ["train", "test"]
    assert chart["tooltip"]["precision"] == 4
    assert chart["xAxis"][0]["axisLabel"]["rotate"] == 45
    assert chart["yAxis"][0]["name"] == "MAE"
    assert result.get_figure_names() == ["MSE", "MAE", "R2"]


def test_visualize_metrics_flattens_row_after_row():
    chart = CompareAccuracyTable._visualize_metrics(
        scores={"main": np.array([1.0, 2.0]), "test": np.array([3.0, 4.0])},
        ticks=["m1", "m2"], labels={"main": ["main", "main"], "test": ["test", "test"]},
        metric="AUC")
    assert bars(chart) == {"main": [("m1", 1.0), ("m2", 2.0)], "test": [("m1", 3.0), ("m2", 4.0)]}
    assert chart["xAxis"][0]["data"] == ["m1", "m2"] and chart["yAxis"][0]["name"] == "AUC"


def test_one_partition_one_model_and_chosen_metrics(regression):
    ds, models = regression
    result = CompareAccuracyTable(ds, models[:1]).run(train_dataset="test", metric=("R2", "MSE"))
    assert result.model == ["fragile"] and list(result.options) == ["R2", "MSE"]
    assert result.inputs == {"metric": ("R2", "MSE"), "test_dataset": "test",
                             "train_dataset": "test"}
    assert bars(result.options["R2"]) == {"test": [("fragile", pytest.approx(
        result.value["fragile"]["R2"]["test"]))]}
    assert result.table.columns.tolist() == [("fragile", "R2"), ("fragile", "MSE")]
    assert result.table.loc["GAP"].tolist() == [0.0, 0.0]


def test_errors_of_the_single_model_test_reach_the_caller(regression):
    ds, models = regression
    with pytest.raises(ValueError, match="Unknown metric 'AUC'"):
        CompareAccuracyTable(ds, models).run(metric="AUC")
