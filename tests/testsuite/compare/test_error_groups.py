"""The residual cluster comparison: clusters ranked worst first, model against model."""

import numpy as np
import pytest

from trelvo.testsuite.compare.error_groups import CompareErrorGroups

from .conftest import in_region


def bars(chart):
    return {s["name"]: [tuple(item["value"]) for item in s["data"]] for s in chart["series"]}


@pytest.fixture(scope="module")
def result(regression):
    ds, models = regression
    return CompareErrorGroups(ds, models).run(n_clusters=4, rf_n_estimators=20)


def test_patchy_errors_gather_in_one_cluster_of_its_weak_region(regression, result):
    ds, _ = regression
    worst = {}
    for name in ("fragile", "patchy"):
        clusters = result.value[name]["clusters"]
        worst[name] = clusters[max(clusters, key=lambda c: clusters[c]["residual"])]
    assert in_region(ds, worst["patchy"]["data_info"]["sample_idx1"]).mean() > 0.9
    assert worst["patchy"]["residual"] > 3 * worst["fragile"]["residual"]
    importance = result.value["patchy"]["feature_importance"]
    assert importance[0] > 0.8  # feature a drives patchy's errors


@pytest.mark.parametrize("key, column", [("cluster_residual", "abs_residual"),
                                         ("cluster_performance", "MSE")])
def test_cluster_charts_rank_each_models_clusters_worst_first(result, key, column):
    chart = result.options[key]
    series = bars(chart)
    assert list(series) == ["fragile", "patchy"]
    for name, points in series.items():
        assert [x for x, _ in points] == ["1", "2", "3", "4"]
        heights = [y for _, y in points]
        assert heights == sorted(heights, reverse=True)  # larger residual, larger MSE: worse
        assert sorted(heights) == pytest.approx(sorted(result.table[name][column]))
    assert chart["yAxis"][0]["name"] == column


def test_better_is_higher_for_r2_so_the_lowest_cluster_comes_first(regression):
    ds, models = regression
    result = CompareErrorGroups(ds, models).run(metric="R2", n_clusters=3, rf_n_estimators=10)
    for _, points in bars(result.options["cluster_performance"]).items():
        heights = [y for _, y in points]
        assert heights == sorted(heights)


def test_feature_importance_chart_one_series_per_model(result):
    chart = result.options["feature_importance"]
    assert bars(chart) == {name: [(pytest.approx(v), f) for f, v in zip(
        ("a", "b"), np.asarray(result.value[name]["feature_importance"]))]
        for name in ("fragile", "patchy")}
    assert chart["yAxis"][0]["type"] == "category"
    assert chart["title"]["text"] == "Feature Importance for RF abs_residual Model"
