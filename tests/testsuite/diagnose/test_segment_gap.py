"""The slicing overfit test finds a planted region where the model memorised its training data."""

import numpy as np
import pandas as pd
import pytest

from trelvo.exceptions import InvalidArgument
from trelvo.testsuite.diagnose.segment_gap import SegmentGap
from trelvo.testsuite.diagnose.segment_score import SegmentScore

from .conftest import half_split, planted_weak_region


class Memoriser:
    """Predicts a + 0.5 b, except that it recalls the training targets where a > 0.5."""

    name = "memoriser"

    def __init__(self, ds):
        X, y, _ = ds.get_X_y_data(dataset="train")
        self.memory = {tuple(row): target for row, target in zip(np.asarray(X, dtype=float),
                                                                  y.ravel())
                       if row[0] > 0.5}

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        return np.array([self.memory.get(tuple(row), row[0] + 0.5 * row[1]) for row in X])


@pytest.fixture(scope="module")
def overfit():
    ds = planted_weak_region(n=1200)
    return ds, Memoriser(ds)


def test_the_memorised_region_has_the_worst_gap_and_ranks_first(overfit):
    ds, model = overfit
    result = SegmentGap(ds, model).run(features="a", bins=5)
    table, rows = result.table, result.value
    assert table.columns.tolist() == ["Feature", "Segment", "train-Size", "train-MSE", "test-Size",
                                      "test-MSE", "GAP", "Threshold", "Weak"]
    top = rows[table.index[0]]
    assert table.index[0] == 4 and top["Weak"] and top["GAP"] > 3  # the last bin, a > 0.6
    assert top["train-MSE"] == pytest.approx(0)
    lower = [float(r["Segment"][1:].split(",")[0]) for r in rows]
    assert lower == sorted(lower) and len(lower) == 5  # bin order
    # the default threshold is the gap of the whole population
    train = SegmentScore(ds, model).run(features="a", dataset="train").value[0]["Threshold"]
    test = SegmentScore(ds, model).run(features="a", dataset="test").value[0]["Threshold"]
    assert rows[0]["Threshold"] == pytest.approx(test - train)
    assert all(r["Sample_Dataset"] == "test" for r in rows)
    assert sum(r["test-Size"] for r in rows) == ds.get_X_y_data(dataset="test")[0].shape[0]
    assert result.options["yAxis"][0]["name"] == "MSE GAP"
    assert result.options["title"]["text"] == "Slicing Overfit Test"


def test_segments_with_equal_labels_are_never_cross_paired(overfit):
    ds, model = overfit
    # two bins print as [0.50, 0.50): they are told apart by their position
    edges = [-1, 0.5, 0.501, 0.502, 1]
    result = SegmentGap(ds, model).run(features="a", method="precompute", bins={"a": edges})
    assert [r["Segment"] for r in result.value] == ["[-1.00, 0.50)", "[0.50, 0.50)",
                                                    "[0.50, 0.50)", "[0.50, 1.00]"]
    train = SegmentScore(ds, model).run(features="a", dataset="train", method="precompute",
                                        bins={"a": edges}).value
    assert [r["train-Size"] for r in result.value] == [r["Size"] for r in train]
    counts = [p["value"][1] for p in result.options["series"][-1]["data"]]
    assert counts == [r["train-Size"] for r in result.value]


def test_two_features_and_a_batch(overfit):
    ds, model = overfit
    cells = SegmentGap(ds, model).run(features=("a", "b"), bins=3)
    assert len(cells.value) == 9 and cells.table.columns[:4].tolist() == [
        "Feature1", "Segment1", "Feature2", "Segment2"]
    assert cells.table.index[0] in (6, 7, 8)  # a cell of the last bin of a
    heat = cells.options["series"][0]
    assert heat["type"] == "heatmap" and len(heat["data"]) == 9
    batch = SegmentGap(ds, model).run(bins=3)
    assert list(batch.options) == ["a", "b"] and len(batch.value) == 6
    assert batch.table.index[0] == 2  # the last bin of a
    assert batch.inputs["features"] is None


@pytest.mark.parametrize("kwargs, error", [
    ({"train_dataset": "test"}, ValueError),
    ({"features": "nope"}, InvalidArgument),
    ({"features": (("a", "b"),)}, InvalidArgument),
    ({"method": "magic"}, ValueError),
    ({"n_estimators": True}, TypeError),
    ({"method": None}, TypeError),
])
def test_bad_arguments(overfit, kwargs, error):
    ds, model = overfit
    with pytest.raises(error):
        SegmentGap(ds, model).run(**kwargs)


def test_a_given_threshold_and_the_classification_metric_direction():
    ds = planted_weak_region(classification=True, n=800)
    X, y, _ = ds.get_X_y_data(dataset="train")

    class Probabilities:
        name = "probabilities"

        def predict_proba(self, X):
            p = 1 / (1 + np.exp(-3 * (np.asarray(X[:, 0], float) + 0.5 * np.asarray(X[:, 1], float))))
            return np.column_stack([1 - p, p])

        def predict(self, X):
            return (self.predict_proba(X)[:, 1] > 0.5).astype(float)

    result = SegmentGap(ds, Probabilities()).run(features="a", bins=4, threshold=0)
    assert {r["Threshold"] for r in result.value} == {0}
    gaps = result.table["GAP"].to_numpy()
    assert np.all(np.diff(gaps[~np.isnan(gaps)]) >= 0)  # AUC: the most negative gap first
    assert all(r["Weak"] == (r["GAP"] <= 0) for r in result.value)
