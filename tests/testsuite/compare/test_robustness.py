"""The robustness comparison: every model's score under the same perturbations."""

import pandas as pd
import pytest

from trelvo.testsuite.compare.robustness import CompareRobustness


def lines(chart):
    return {s["name"]: [tuple(point) for point in s["data"]] for s in chart["series"]}


@pytest.fixture(scope="module")
def result(regression):
    ds, models = regression
    return CompareRobustness(ds, models).run(n_repeats=4, noise_levels=(0.2, 0.1))


def test_fragile_breaks_down_under_noise_and_patchy_does_not(result):
    mean = {name: result.table[name].mean() for name in ("fragile", "patchy")}
    assert mean["fragile"][0.1] > 5 * mean["fragile"][0.0]
    assert mean["patchy"][0.1] < 1.3 * mean["patchy"][0.0]


def test_one_line_of_mean_scores_per_model_by_ascending_level(result):
    chart = result.options
    assert "chart_id" in chart  # the whole options is one chart
    expected = {name: [(level, pytest.approx(result.table[name][level].mean()))
                       for level in (0.0, 0.1, 0.2)] for name in ("fragile", "patchy")}
    assert lines(chart) == expected
    assert chart["yAxis"][0]["name"] == "MSE"  # the default metric of the task
    assert chart["xAxis"][0]["name"] == "Level of Perturbation"
    assert chart["legend"]["data"] == ["fragile", "patchy"]
    assert list(result.value["fragile"]) == [0.2, 0.1]
    assert result.table["fragile"].shape == (4, 3)


@pytest.mark.parametrize("features", ["All Features", ("a", "b")])
def test_every_feature_is_perturbed_by_default(regression, features):
    ds, models = regression
    default = CompareRobustness(ds, models).run(n_repeats=2)
    chosen = CompareRobustness(ds, models).run(n_repeats=2, perturb_features=features)
    assert chosen.inputs["perturb_features"] == features
    pd.testing.assert_frame_equal(chosen.table, default.table)


def test_perturbing_only_a_spares_fragile(regression):
    ds, models = regression
    result = CompareRobustness(ds, models).run(n_repeats=3, perturb_features="a")
    fragile = result.table["fragile"].mean()
    assert fragile[0.1] < 2 * fragile[0.0]  # the ripple lives in b
