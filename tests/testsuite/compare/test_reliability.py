"""The reliability comparison: interval widths and coverages of every model."""

import numpy as np
import pytest

from trelvo.testsuite.compare.reliability import CompareReliability

from .conftest import in_region


def bars(chart):
    return {s["name"]: [tuple(item["value"]) for item in s["data"]]
            for s in chart["series"] if s["type"] == "bar"}


def marks(chart):
    return [d for s in chart["series"] if "markLine" in s for d in s["markLine"]["data"]]


def test_patchy_has_wide_intervals_in_its_weak_region(regression):
    ds, models = regression
    result = CompareReliability(ds, models).run()
    width = {name: result.table[(name, "Avg.Width")].iloc[0] for name in ("fragile", "patchy")}
    assert width["patchy"] > 3 * width["fragile"]
    unreliable = {name: in_region(ds, result.value[name]["data_info"]["sample_idx1"])
                  for name in ("fragile", "patchy")}
    assert unreliable["patchy"].mean() > 0.5 > 0.2 > unreliable["fragile"].mean()


@pytest.mark.parametrize("data", ["regression", "classification"])
def test_width_and_coverage_charts_one_bar_per_model(request, data):
    ds, models = request.getfixturevalue(data)
    result = CompareReliability(ds, models).run(alpha=0.2, random_state=1)
    assert list(result.options) == ["width", "coverage"]
    for key, column, target in (("width", "Avg.Width", []), ("coverage", "Avg.Coverage",
                                                                [{"yAxis": 0.8}])):
        chart = result.options[key]
        assert bars(chart) == {n: [(n, pytest.approx(result.table[(n, column)].iloc[0]))]
                               for n in ("fragile", "patchy")}
        assert chart["yAxis"][0]["name"] == column
        assert marks(chart) == target
        # what the comparison panel edits before drawing
        assert "rotate" not in chart["xAxis"][0]["axisLabel"] and chart["legend"]["show"]
    if data == "classification":  # set sizes
        widths = np.array(result.value["patchy"]["interval"]["Width"])
        assert set(np.unique(widths)) <= {0, 1, 2}
