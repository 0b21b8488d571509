"""The slicing fairness test finds a planted unfair segment."""

import copy

import numpy as np
import pandas as pd
import pytest

from trelvo.exceptions import InvalidArgument
from trelvo.testsuite.diagnose.segment_equity import SegmentEquity
from trelvo.testsuite.utils.equity_utils import calculate_metric

from .conftest import half_split

GROUPS = {"gender": {"feature": "gender", "protected": 0, "reference": 1},
          "coin": {"feature": "coin", "protected": "heads", "reference": "tails"}}


class RegionBias:
    """Approves on z alone, except that it turns down gender 0 where x > 0.5."""

    name = "region-bias"

    def __init__(self, classification=True):
        self.classification = classification

    def _score(self, X):
        X = np.asarray(X, dtype=float)
        return X[:, 2] - 4.0 * ((X[:, 0] > 0.5) & (X[:, 1] == 0))

    def predict(self, X):
        s = self._score(X)
        return (s > 0).astype(float) if self.classification else s

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-3 * self._score(X)))
        return np.column_stack([1 - p, p])


def planted_unfair_segment(classification=True, n=2000):
    rng = np.random.default_rng(7)
    df = pd.DataFrame({"x": rng.uniform(-1, 1, n), "gender": rng.integers(0, 2, n),
                       "z": rng.normal(size=n), "coin": rng.choice(["heads", "tails"], n)})
    df["y"] = (df["z"] + 0.3 * rng.normal(size=n) > 0).astype(int) if classification else df["z"]
    ds = half_split(df, classification)
    ds.set_protected_features(["gender", "coin"])
    ds.set_active_features(["x", "gender", "z"])
    return ds


@pytest.fixture(scope="module")
def classification():
    return planted_unfair_segment(), RegionBias()


def test_the_unfair_segment_is_weak_and_ranks_first(classification):
    ds, model = classification
    result = SegmentEquity(ds, model).run(group_config=GROUPS, features="x", bins=4)
    rows, table = result.value["gender"], result.table["gender"]
    assert table.index[0] == 3 and rows[3]["AIR"] < 0.2 and rows[3]["Weak"]  # x in [0.5, 1]
    assert all(0.75 < r["AIR"] < 1.33 and not r["Weak"] for r in rows[:3])
    assert min(r["AIR"] for r in result.value["coin"]) > 0.6  # the fair split has no such segment
    # each group's default threshold is its metric over the whole subset
    X, y, _ = ds.get_X_y_data(dataset="test")
    protected = ds.get_protected_data(dataset="test")[:, 0].astype(float)
    whole = calculate_metric(metric="AIR", y=y.ravel(), prediction=model.predict(X),
                             protected=(protected == 0).astype(float),
                             reference=(protected == 1).astype(float))
    assert rows[0]["Threshold"] == pytest.approx(whole)
    assert rows[0]["Threshold"] != result.value["coin"][0]["Threshold"]
    assert list(result.options) == ["gender", "coin"]
    assert result.options["gender"]["title"]["text"] == "Slicing Fairness Test (gender)"


def test_segment_scores_equal_the_metric_on_each_segment(classification):
    ds, model = classification
    X, y, _ = ds.get_X_y_data(dataset="test")
    protected = ds.get_protected_data(dataset="test")[:, 0].astype(float)
    for metric in ("AIR", "PR", "RR", "SMD"):
        result = SegmentEquity(ds, model).run(group_config=GROUPS, features=("x", "z"), bins=3,
                                              metric=metric)
        for row in result.value["gender"]:
            idx = row["Sample_ID"]
            want = calculate_metric(metric=metric, y=y.ravel()[idx], prediction=model.predict(X)[idx],
                                    protected=(protected[idx] == 0).astype(float),
                                    reference=(protected[idx] == 1).astype(float))
            assert row[metric] == pytest.approx(want, nan_ok=True)


def test_a_batch_shares_one_segmentation_across_groups(classification):
    ds, model = classification
    result = SegmentEquity(ds, model).run(group_config=GROUPS, bins=4)
    assert list(result.value) == ["x", "gender", "z"]
    assert list(result.value["x"]) == ["gender", "coin"]
    gender, coin = result.value["x"]["gender"], result.value["x"]["coin"]
    # the rows of both groups point into the same order array
    assert np.shares_memory(gender[0]["Sample_ID"], coin[0]["Sample_ID"])
    table = result.table["gender"]
    assert table.columns.tolist() == ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak"]
    assert table.index.tolist() == list(range(len(table)))
    assert table.iloc[0]["Feature"] == "x" and table.iloc[0]["AIR"] < 0.2


def test_smd_with_favorable_label_zero_keeps_higher_as_fairer():
    ds = planted_unfair_segment(classification=False)
    model = RegionBias(classification=False)
    for favorable_label in (1, 0):
        result = SegmentEquity(ds, model).run(group_config=GROUPS, features="x", bins=4,
                                              favorable_label=favorable_label)
        rows, table = result.value["gender"], result.table["gender"]
        smd = [r["SMD"] for r in rows]
        # gender 0 is scored down in the last bin: unfair for favorable 1, favoured for 0
        if favorable_label == 1:
            assert smd[3] < -100 and rows[3]["Weak"] and table.index[0] == 3
        else:
            assert smd[3] > 100 and not rows[3]["Weak"] and table.index[-1] == 3
        assert table["SMD"].is_monotonic_increasing


def test_the_callers_configuration_and_inputs_are_left_as_they_were(classification):
    ds, model = classification
    config = {"gender": dict(GROUPS["gender"]),
              "ranged": {"feature": "gender", "protected": {"upper": 0.5},
                         "reference": {"lower": 0.5}}}
    before = copy.deepcopy(config)
    result = SegmentEquity(ds, model).run(group_config=config, features="x", bins=3, threshold=0.8)
    assert config == before and result.inputs["group_config"] == before
    assert {r["Threshold"] for r in result.value["ranged"]} == {0.8}


def test_an_empty_configuration(classification):
    ds, model = classification
    single = SegmentEquity(ds, model).run(group_config={}, features="x")
    assert (single.value, single.table, single.options) == ({}, {}, {})
    batch = SegmentEquity(ds, model).run(group_config={})
    assert batch.value == {"x": {}, "gender": {}, "z": {}} and batch.table == {}


@pytest.mark.parametrize("kwargs, error", [
    ({"favorable_label": True}, TypeError),
    ({"features": "nope"}, InvalidArgument),
    ({"metric": "XYZ"}, ValueError),
    ({"method": "magic"}, ValueError),
    ({"group_config": {"g": {"feature": "gender", "protected": {}, "reference": 1}}}, ValueError),
])
def test_bad_arguments(classification, kwargs, error):
    ds, model = classification
    arguments = {"group_config": GROUPS, "features": "x", **kwargs}
    with pytest.raises(error):
        SegmentEquity(ds, model).run(**arguments)


SOFT = {"soft": {"by_weights": True, "protected": "soft", "reference": "gender"}}


@pytest.mark.parametrize("metric", ["AIR", "SMD", "PR", "RR"])
@pytest.mark.parametrize("config", [GROUPS, {**GROUPS, **SOFT}])
def test_groups_scored_together_equal_each_group_scored_alone(metric, config):
    """One engine pass per segmentation for every group gives each group's own scores."""
    ds = planted_unfair_segment(n=1200)
    frame = ds.raw_data
    # fractional weights: that group takes its own route beside the others
    ds.raw_data["soft"] = np.linspace(0.0, 1.0, len(frame))
    ds.set_protected_features(["gender", "coin", "soft"])
    model = RegionBias()
    together = SegmentEquity(ds, model).run(group_config=config, features=(("x",), ("z",)),
                                            bins=5, metric=metric)
    for name, entry in config.items():
        alone = SegmentEquity(ds, model).run(group_config={name: entry},
                                             features=(("x",), ("z",)), bins=5, metric=metric)
        for feature in ("x", "z"):
            got = [row[metric] for row in together.value[feature][name]]
            want = [row[metric] for row in alone.value[feature][name]]
            np.testing.assert_array_equal(got, want)
        pd.testing.assert_frame_equal(together.table[name], alone.table[name])


def test_constant_predictions_under_smd_take_the_per_segment_route():
    ds = planted_unfair_segment(classification=False, n=800)

    class Steps:
        name = "steps"

        def predict(self, X):
            X = np.asarray(X, dtype=float)
            return np.where(X[:, 0] > 0, 0.1, X[:, 2])  # constant on the upper segments of x

    result = SegmentEquity(ds, Steps()).run(group_config=GROUPS, features=(("x",),), bins=4,
                                            metric="SMD")
    X, y, _ = ds.get_X_y_data(dataset="test")
    protected = ds.get_protected_data(dataset="test")
    prediction = Steps().predict(X)
    for name, column, sides in (("gender", 0, (0, 1)), ("coin", 1, ("heads", "tails"))):
        for row in result.value["x"][name]:
            idx = row["Sample_ID"]
            want = calculate_metric("SMD", y.ravel()[idx], prediction[idx],
                                    (protected[idx, column] == sides[0]).astype(float),
                                    (protected[idx, column] == sides[1]).astype(float))
            if np.ptp(prediction[idx]) == 0:
                np.testing.assert_equal(row["SMD"], want)  # the metric itself, NaN included
            else:
                np.testing.assert_allclose(row["SMD"], want, rtol=1e-12)
