"""The fairness comparison: the planted bias shows on the biased model only."""

import math

import pytest

from trelvo.testsuite.compare.fairness import CompareFairness

GROUPS = {"gender": {"feature": "gender", "protected": 0, "reference": 1},
          "coin": {"feature": "coin", "protected": "heads", "reference": "tails"}}


def bars(chart):
    return {s["name"]: [tuple(item["value"]) for item in s["data"]]
            for s in chart["series"] if s["type"] == "bar"}


def marks(chart):
    return [d for s in chart["series"] if "markLine" in s for d in s["markLine"]["data"]]


@pytest.fixture(scope="module")
def result(disparity):
    ds, models = disparity
    return CompareFairness(ds, models).run(group_config=GROUPS, threshold=0.8)


def test_only_the_biased_model_is_unfair_to_the_protected_gender(result):
    air = result.table.loc["AIR"]
    assert air[("biased", "gender")] < 0.5
    assert 0.8 < air[("fair", "gender")] < 1.25
    assert all(0.8 < air[(name, "coin")] < 1.25 for name in ("biased", "fair"))
    distance = {name: result.value[name]["gender"]["distance"] for name in ("biased", "fair")}
    assert distance["biased"] > 0.4 > 0.15 > distance["fair"]


def test_fairness_and_distance_charts_group_the_models_per_group(result):
    assert list(result.options) == ["fairness", "distance"]
    fairness, distance = result.options["fairness"], result.options["distance"]
    assert bars(fairness) == {n: [(g, pytest.approx(result.table.loc["AIR", (n, g)]))
                                  for g in GROUPS] for n in ("biased", "fair")}
    assert bars(distance) == {n: [(g, pytest.approx(result.value[n][g]["distance"]))
                                  for g in GROUPS] for n in ("biased", "fair")}
    assert marks(fairness) == [{"yAxis": 0.8}] and marks(distance) == []
    assert fairness["yAxis"][0]["name"] == "AIR" and distance["yAxis"][0]["name"] == "KS"
    assert fairness["legend"]["data"] == distance["legend"]["data"] == ["biased", "fair"]


def test_a_weights_group_has_no_distance_bar(disparity):
    ds, models = disparity
    groups = {"weights": {"by_weights": True, "protected": "w", "reference": "w"}}
    result = CompareFairness(ds, models).run(group_config=groups, metric="SMD")
    assert result.table.index.tolist() == ["SMD"]
    assert all(math.isnan(result.value[name]["weights"]["distance"]) for name in ("biased", "fair"))
    assert [y for points in bars(result.options["distance"]).values() for _, y in points] == [
        None, None]
    assert result.options["fairness"]["yAxis"][0]["name"] == "SMD"


def test_a_group_named_like_the_summary_chart_is_refused(disparity):
    ds, models = disparity
    with pytest.raises(ValueError, match='may not be named "fairness"'):
        CompareFairness(ds, models).run(group_config={"fairness": GROUPS["gender"]})
