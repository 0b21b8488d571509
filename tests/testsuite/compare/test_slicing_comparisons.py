"""Slicing comparisons: each model's planted weakness shows on its own segments."""

import numpy as np
import pytest

from trelvo.testsuite.compare import slicing
from trelvo.testsuite.compare.segment_equity import CompareSegmentEquity
from trelvo.testsuite.compare.segment_gap import CompareSegmentGap
from trelvo.testsuite.compare.segment_score import CompareSegmentScore

from ..diagnose.conftest import SignalModel, planted_weak_region
from ..diagnose.test_segment_equity import RegionBias, planted_unfair_segment
from ..diagnose.test_segment_gap import Memoriser


class LeftBiased(SignalModel):
    """Knows the signal but is off by 3 where a < -0.5."""

    name = "left-biased"

    def predict(self, X):
        a = np.asarray(X[:, 0], dtype=float)
        return super().predict(X) + 3.0 * (a < -0.5)


class Fair(RegionBias):
    """Approves on z alone, for everyone."""

    name = "fair"

    def _score(self, X):
        return np.asarray(X, dtype=float)[:, 2]


@pytest.fixture(scope="module")
def data():
    return planted_weak_region(n=1200)


def test_each_models_weakness_shows_on_its_own_segments(data):
    models = [LeftBiased(), SignalModel()]
    result = CompareSegmentScore(data, models).run(features="a", bins=4)
    biased, plain = (np.array([r["MSE"] for r in result.value[m.name]]) for m in models)
    assert biased.argmax() == 0 and biased[0] > 5 * plain[0]   # a < -0.5
    assert plain.argmax() == 3                                   # the noisy region a > 0.5
    assert result.model == ["left-biased", "signal-model"]
    table = result.table
    assert list(table.columns.get_level_values(0).unique()) == ["left-biased", "signal-model"]
    assert "Weak" not in table["signal-model"].columns and "Threshold" not in table["signal-model"]
    # row i is segment i for every model
    assert table["left-biased"]["Segment"].tolist() == table["signal-model"]["Segment"].tolist() \
        == [r["Segment"] for r in result.value["signal-model"]]
    np.testing.assert_allclose(table["left-biased"]["MSE"], biased)
    lines = [s for s in result.options["series"] if s["type"] == "line" and "markLine" not in s]
    assert [s["name"] for s in lines] == ["left-biased", "signal-model"]
    assert result.inputs["metric"] is None


def test_the_bins_come_from_the_first_model_and_the_grouping_is_shared(data, monkeypatch):
    built = []
    import trelvo.testsuite.utils.segment_base as base
    real = base._Segmentation

    class Counting(real):
        def __init__(self, *args, **kwargs):
            built.append(args[1])
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(base, "_Segmentation", Counting)
    models = [LeftBiased(), SignalModel(), SignalModel()]
    models[2].name = "third"
    CompareSegmentScore(data, models).run(features="a", method="quantile", bins=5)
    assert built == ["a"]  # one segmentation for three models
    first = CompareSegmentScore(data, [SignalModel(), LeftBiased()]).run(
        features="a", method="auto-xgb1", bins=5, n_estimators=20)
    second = CompareSegmentScore(data, [LeftBiased(), SignalModel()]).run(
        features="a", method="auto-xgb1", bins=5, n_estimators=20)
    assert [r["Segment"] for r in first.value["signal-model"]] != \
        [r["Segment"] for r in second.value["signal-model"]]


def test_the_overfitting_model_has_the_gap(data):
    models = [Memoriser(data), SignalModel()]
    result = CompareSegmentGap(data, models).run(features="a", bins=5)
    memoriser = [r["GAP"] for r in result.value["memoriser"]]
    plain = [r["GAP"] for r in result.value["signal-model"]]
    assert np.argmax(memoriser) == 4 and memoriser[4] > 3
    assert max(abs(g) for g in plain[:4]) < 0.5
    assert result.table["memoriser"].columns.tolist()[:2] == ["Feature", "Segment"]
    assert result.options["yAxis"][0]["name"] == "MSE GAP"


def test_the_biased_model_has_the_unfair_segment():
    ds = planted_unfair_segment()
    groups = {"gender": {"feature": "gender", "protected": 0, "reference": 1}}
    result = CompareSegmentEquity(ds, [RegionBias(), Fair()]).run(group_config=groups,
                                                                  features="x", bins=4)
    biased = [r["AIR"] for r in result.value["region-bias"]["gender"]]
    fair = [r["AIR"] for r in result.value["fair"]["gender"]]
    assert biased[3] < 0.2 and min(fair) > 0.7
    assert list(result.options) == ["gender"] and list(result.table) == ["gender"]
    assert result.options["gender"]["title"]["text"] == "Slicing Fairness Comparison (gender)"


@pytest.mark.parametrize("test, kwargs, error", [
    (CompareSegmentScore, {"features": ("a",)}, TypeError),
    (CompareSegmentScore, {"features": "nope"}, ValueError),
    (CompareSegmentScore, {"features": "a", "metric": "AUC"}, ValueError),
    (CompareSegmentGap, {"features": "a", "train_dataset": "test"}, ValueError),
])
def test_bad_requests(data, test, kwargs, error):
    with pytest.raises(error):
        test(data, [SignalModel()]).run(**kwargs)


def test_two_models_with_one_name_are_refused(data):
    with pytest.raises(ValueError, match="signal-model"):
        CompareSegmentScore(data, [SignalModel(), SignalModel()]).run(features="a")


def test_segment_tables_are_put_back_in_segment_order():
    import pandas as pd
    ranked = pd.DataFrame({"Segment": ["c", "a", "b"], "MSE": [3, 1, 2], "Weak": [1, 0, 0],
                           "Threshold": [1, 1, 1]}, index=[2, 0, 1])
    table = slicing.segment_table(ranked)
    assert table["Segment"].tolist() == ["a", "b", "c"] and table.index.tolist() == [0, 1, 2]
    assert table.columns.tolist() == ["Segment", "MSE"]
