"""The resilience comparison: every model's score on its worst samples, one line per model."""

import pytest

from trelvo.testsuite.compare.resilience import CompareResilience

from .conftest import in_region


def lines(chart):
    """{series name: [(x, y), ...]} of a rendered line chart."""
    return {s["name"]: [tuple(point) for point in s["data"]] for s in chart["series"]}


def test_patchy_is_worst_in_its_planted_region(regression):
    ds, models = regression
    result = CompareResilience(ds, models).run()
    worst = {name: result.value[name][0.1] for name in ("fragile", "patchy")}
    assert in_region(ds, worst["patchy"]["data_info"]["sample_idx1"]).all()
    assert in_region(ds, worst["fragile"]["data_info"]["sample_idx1"]).mean() < 0.8
    assert worst["patchy"]["score"] > 10 * worst["fragile"]["score"]


def test_one_line_per_model_through_its_fractions(regression):
    ds, models = regression
    result = CompareResilience(ds, models).run(alphas=(0.5, 0.1), method="worst-cluster",
                                               n_clusters=4)
    assert result.inputs["alphas"] == (0.5, 0.1)
    chart = result.options
    assert "chart_id" in chart and result.get_figure_names() == [None]
    assert lines(chart) == {name: [(alpha, pytest.approx(result.value[name][alpha]["score"]))
                                   for alpha in (0.1, 0.5)] for name in ("fragile", "patchy")}
    assert chart["title"]["text"] == "Resilience Performance"
    assert chart["xAxis"][0]["name"] == "Fractions of Worst Samples"
    assert chart["yAxis"][0]["name"] is None  # metric left at None
    assert chart["legend"]["show"] and chart["tooltip"]["precision"] == 4
    assert result.table.columns.tolist() == [(name, column) for name in ("fragile", "patchy")
                                             for column in ("Alpha", "Score", "Size")]


def test_a_named_metric_names_the_score_axis(regression):
    ds, models = regression
    result = CompareResilience(ds, models[1:]).run(metric="MAE", alphas=(0.2,))
    assert result.model == ["patchy"] and result.options["yAxis"][0]["name"] == "MAE"
    assert list(lines(result.options)) == ["patchy"]
