"""Fairness and performance when one feature at a time is replaced by its bin means."""

import copy

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.diagnose.equity_rebin import EquityRebin
from trelvo.testsuite.utils.equity_utils import calculate_metric

from .conftest import half_split

GROUPS = {"group": {"feature": "g", "protected": 0, "reference": 1}}


class AdditiveModel:
    """Predicts x + z (missing values count as 0); records every matrix it is given."""

    name = "additive"

    def __init__(self, classification=False):
        self.classification = classification
        self.seen = []

    def _score(self, X):
        numbers = np.asarray(X)[:, :2].astype(float)
        self.seen.append(numbers)
        return np.nansum(numbers, axis=1)

    def predict(self, X):
        s = self._score(X)
        return (s > 0).astype(float) if self.classification else s

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self._score(X)))
        return np.column_stack([1 - p, p])


def disparity_through_x(classification=False, n=800, missing=0):
    """x carries the gap between the groups (g = 1 has x larger by 1.5); z is neutral; c is text."""
    rng = np.random.default_rng(4)
    g = rng.integers(0, 2, n)
    df = pd.DataFrame({"x": rng.normal(size=n) + 1.5 * g - 0.75, "z": rng.normal(size=n),
                       "c": rng.choice(["u", "v"], n), "g": g})
    df.loc[: missing - 1, "x"] = np.nan
    signal = df["x"].fillna(0) + df["z"]
    df["y"] = (signal + rng.normal(size=n) > 0).astype(int) if classification else signal
    ds = half_split(df, classification)
    ds.set_protected_features(["g"])
    ds.set_active_features(["x", "z", "c"])
    return ds


@pytest.fixture(scope="module")
def regression():
    return disparity_through_x()


def test_binning_the_carrier_feature_removes_the_planted_gap(regression):
    result = EquityRebin(regression, AdditiveModel()).run(group_config=GROUPS, binning_method="precompute",
                                                          bins={"x": [-10, 10], "z": [-10, 10]})
    smd = result.table["Fairness"]["group"]
    assert list(result.value) == ["x", "z"]  # numerical features only, in data-set order
    assert abs(smd["x"]) < 15 and smd["z"] < -80  # one bin of x: its gap is gone
    performance = result.table["Performance"]
    assert performance.columns.tolist() == ["MSE"] and performance.index.name == "Features"
    assert performance.loc["x", "MSE"] > performance.loc["z", "MSE"] > 0
    chart = result.options["group"]
    assert chart["title"]["text"] == "group"
    marks = [s["markLine"]["data"] for s in chart["series"] if "markLine" in s]
    baseline = EquityRebin(regression, AdditiveModel()).run(group_config=GROUPS, binning_features=[])
    assert baseline.value == {} and baseline.table["Fairness"].shape == (0, 1)
    base_smd = calculate_metric(metric="SMD", y=None, prediction=_test_prediction(regression),
                                protected=_side(regression, 0), reference=_side(regression, 1))
    assert marks[1] == [{"xAxis": pytest.approx(base_smd)}]


def _test_prediction(ds):
    X, _, _ = ds.get_X_y_data(dataset="test")
    return np.nansum(np.asarray(X)[:, :2].astype(float), axis=1)


def _side(ds, value):
    return (ds.get_protected_data(dataset="test")[:, 0].astype(float) == value).astype(float)


def test_each_bin_takes_the_mean_of_its_present_values():
    ds = disparity_through_x(missing=60)
    model = AdditiveModel()
    edges = [-5, 0, 5]
    EquityRebin(ds, model).run(group_config=GROUPS, binning_features="x",
                               binning_method="precompute", bins={"x": edges})
    X, _, _ = ds.get_X_y_data(dataset="test")
    x = np.asarray(X[:, 0], dtype=float)
    # the fairness and performance predictions of each bin see the binned column
    binned = [m for m in model.seen if 0 < len(m) < len(x)]
    assert len(binned) == 4  # two bins, two predictions each
    for matrix in binned:
        column = matrix[:, 0]
        present = column[~np.isnan(column)]
        assert len(np.unique(present)) == 1
        below = x[(x < 0)].mean()
        above = x[(x >= 0)].mean()
        assert present[0] == pytest.approx(below) or present[0] == pytest.approx(above)
    # missing values stay missing: their rows are in no bin and keep their predictions
    assert np.isnan(x).sum() > 20 and not any(np.isnan(m[:, 0]).any() for m in binned)
    assert sum(len(m) for m in binned) == 2 * (~np.isnan(x)).sum()


@pytest.mark.parametrize("binning_features, steps", [
    ("z", ["z"]), (("z", "x"), ["z", "x"]), (["x", "z", "x"], ["x", "z"]), (None, ["x", "z"]),
])
def test_the_binning_steps(regression, binning_features, steps):
    result = EquityRebin(regression, AdditiveModel()).run(group_config=GROUPS, bins=4,
                                                          binning_features=binning_features)
    assert list(result.value) == steps
    assert result.table["Fairness"].index.tolist() == steps
    assert result.inputs["binning_features"] is binning_features


@pytest.mark.parametrize("metric", ["AIR", "PR", "RR"])
def test_classification_fairness_sees_probabilities_for_air_and_labels_for_pr_rr(metric):
    ds = disparity_through_x(classification=True)
    model = AdditiveModel(classification=True)
    result = EquityRebin(ds, model).run(group_config=GROUPS, metric=metric, binning_features="z",
                                        binning_method="precompute", bins={"z": [-10, 10]})
    X, y, _ = ds.get_X_y_data(dataset="test")
    Xb = np.asarray(X)[:, :2].astype(float)
    Xb[:, 1] = Xb[:, 1].mean()
    score = np.nansum(Xb[:, :2], axis=1)
    prediction = 1 / (1 + np.exp(-score)) if metric == "AIR" else (score > 0).astype(float)
    want = calculate_metric(metric=metric, y=y.ravel(), prediction=prediction,
                            protected=_side(ds, 0), reference=_side(ds, 1))
    assert result.table["Fairness"].loc["z", "group"] == pytest.approx(want)
    assert result.table["Performance"].columns.tolist() == ["AUC"]


def test_the_callers_configuration_and_data_are_left_as_they_were(regression):
    config = {"group": GROUPS["group"], "low": {"feature": "g", "protected": {"upper": 0.5},
                                                "reference": {"lower": 0.5}}}
    before = copy.deepcopy(config)
    X_before = regression.get_X_y_data(dataset="test")[0].copy()
    EquityRebin(regression, AdditiveModel()).run(group_config=config, bins=3)
    assert config == before
    np.testing.assert_array_equal(regression.get_X_y_data(dataset="test")[0], X_before)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"binning_features": "c"}, ValueError, "'c'"),
    ({"binning_features": ("x", "nope")}, ValueError, "'nope'"),
    ({"favorable_label": True}, TypeError, "favorable_label"),
    ({"binning_method": None}, TypeError, "binning_method"),
    ({"performance_metric": "auc"}, ValueError, "Invalid metric name"),
    ({"binning_method": "precompute", "bins": {"z": [0, 1]}, "binning_features": "x"}, ValueError, "x"),
])
def test_bad_arguments(regression, kwargs, error, message):
    with pytest.raises(error, match=message):
        EquityRebin(regression, AdditiveModel()).run(group_config=GROUPS, **kwargs)
