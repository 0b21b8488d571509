"""The slicing accuracy test finds the planted weak region."""

import numpy as np
import pandas as pd
import pytest

from trelvo.exceptions import InvalidArgument
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.testsuite.diagnose.segment_score import SegmentScore
from trelvo.testsuite.utils.score_utils import safe_mean_squared_error, safe_roc_auc_score

from .conftest import SignalClassifier, SignalModel, half_split, planted_weak_region


@pytest.fixture(scope="module")
def regression():
    return planted_weak_region(n=2000), SignalModel()


@pytest.fixture(scope="module")
def classification():
    return planted_weak_region(classification=True, n=2000), SignalClassifier()


@pytest.mark.parametrize("task, metric", [("regression", None), ("regression", "MAE"),
                                          ("regression", "R2"), ("classification", None),
                                          ("classification", "ACC")])
def test_the_planted_region_is_weak_and_ranks_first(request, task, metric):
    ds, model = request.getfixturevalue(task)
    result = SegmentScore(ds, model).run(features="a", metric=metric)
    rows, table = result.value, result.table
    assert result.key == "diagnose_segment_score" and len(rows) == 10
    # the two weakest bins overlap the noisy region a > 0.5
    for position in table.index[:2]:
        assert rows[position]["Segment_Info"]["a"]["upper"] > 0.5 and rows[position]["Weak"]
    assert not any(r["Weak"] for r in rows if r["Segment_Info"]["a"]["upper"] <= 0.2)
    assert sum(r["Size"] for r in rows) == ds.get_X_y_data(dataset="test")[0].shape[0]
    assert table.index.tolist() != list(range(10))  # the table is ranked, not in bin order


def test_the_default_threshold_is_the_metric_on_the_whole_partition(regression):
    ds, model = regression
    X, y, _ = ds.get_X_y_data(dataset="test")
    result = SegmentScore(ds, model).run(features="a")
    whole = safe_mean_squared_error(y.ravel(), model.predict(X), None)
    assert [r["Threshold"] for r in result.value] == pytest.approx([whole] * 10)
    for row in result.value:  # each segment's score is the metric on its own rows
        idx = row["Sample_ID"]
        assert row["MSE"] == pytest.approx(safe_mean_squared_error(y.ravel()[idx], model.predict(X[idx]), None))
    assert result.inputs["threshold"] is None and result.inputs["metric"] is None


def test_auc_segments_match_the_scorer_and_a_given_threshold_is_kept(classification):
    ds, model = classification
    X, y, _ = ds.get_X_y_data(dataset="test")
    result = SegmentScore(ds, model).run(features="a", threshold=0.6, bins=4)
    proba = model.predict_proba(X)[:, 1]
    for row in result.value:
        idx = row["Sample_ID"]
        assert row["AUC"] == pytest.approx(safe_roc_auc_score(y.ravel()[idx], proba[idx], None))
        assert row["Threshold"] == 0.6 and row["Weak"] == (row["AUC"] <= 0.6)


def _scored_partition(case):
    """A classification data set on a feature "a" and a model whose class-1 probability is a
    function of "a" alone, for one case of the default AUC threshold."""
    rng = np.random.default_rng(3)
    n = 2000
    a = rng.uniform(-1, 1, n)
    df = pd.DataFrame({"a": a, "w": rng.uniform(0.5, 2, n)})
    df["y"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-3 * a))).astype(int)
    if case == "one class":
        df["y"] = 1
    if case == "text labels":
        df["y"] = np.where(df["y"] == 1, "yes", "no")
    ds = half_split(df, classification=True)
    ds.set_active_features(["a"])
    if case == "weights":
        ds.set_sample_weight("w")
    digits = 1 if case == "ties" else None

    class Scores:
        name = "scores"

        def predict_proba(self, X):
            p = 1 / (1 + np.exp(-2 * np.asarray(X[:, 0], dtype=float)))
            p = p if digits is None else np.round(p, digits)
            return np.column_stack([1 - p, p])

        def predict(self, X):
            return (self.predict_proba(X)[:, 1] > 0.5).astype(float)

    return ds, Scores()


@pytest.mark.parametrize("case", ["plain", "weights", "ties", "text labels", "one class"])
def test_the_default_auc_threshold_is_the_auc_of_the_whole_partition(case):
    ds, model = _scored_partition(case)
    X, y, w = ds.get_X_y_data(dataset="test")
    y = y.ravel()
    labels = (y == "yes").astype(float) if case == "text labels" else y.astype(float)
    whole = safe_roc_auc_score(labels, model.predict_proba(X)[:, 1], w)
    result = SegmentScore(ds, model).run(features="a", metric="AUC", bins=4)
    thresholds = {r["Threshold"] for r in result.value}
    assert len(thresholds) == 1
    if case == "one class":
        assert np.isnan(whole) and np.isnan(thresholds.pop())
        assert not any(r["Weak"] for r in result.value)
    else:
        assert thresholds.pop() == pytest.approx(whole, rel=1e-12)
        assert [r["Weak"] for r in result.value] == [r["AUC"] <= r["Threshold"] for r in result.value]


@pytest.mark.parametrize("case", ["plain", "weights", "ties"])
def test_a_segment_holding_every_row_scores_the_default_threshold_and_is_weak(case):
    """Its score is the metric on the whole partition, as the threshold is: no better."""
    ds, model = _scored_partition(case)
    result = SegmentScore(ds, model).run(features="a", metric="AUC", method="precompute",
                                         bins={"a": [-1.0, 1.0]})
    (row,) = result.value
    assert row["Size"] == ds.get_X_y_data(dataset="test")[0].shape[0]
    assert row["AUC"] == row["Threshold"] and row["Weak"]


def test_two_features_give_cells_whose_weakest_lie_in_the_planted_region(regression):
    ds, model = regression
    result = SegmentScore(ds, model).run(features=("a", "b"), bins=4)
    assert len(result.value) == 16
    assert list(result.table.columns[:4]) == ["Feature1", "Segment1", "Feature2", "Segment2"]
    top = result.value[result.table.index[0]]
    assert top["Segment_Info"]["a"]["upper"] > 0.5
    assert result.options["series"][0]["type"] == "heatmap"


def test_a_batch_slices_every_feature_in_turn(regression):
    ds, model = regression
    result = SegmentScore(ds, model).run(bins=5)
    assert [r["Feature"] for r in result.value] == ["a"] * 5 + ["b"] * 5
    assert set(result.options) == {"a", "b"}
    assert sorted(result.table.index) == list(range(10))
    top = result.value[result.table.index[0]]
    assert top["Feature"] == "a" and top["Segment_Info"]["a"]["upper"] > 0.5
    listed = SegmentScore(ds, model).run(features=(("a",), ("b",)), bins=5)
    assert [r["MSE"] for r in listed.value] == [r["MSE"] for r in result.value]


@pytest.mark.parametrize("method, bins", [
    ("quantile", 8),
    ("precompute", {"a": [-1, -0.5, 0, 0.5, 1], "b": [-4, 0, 4]}),
    ("auto-xgb1", 10),
])
def test_binning_methods_find_the_region(regression, method, bins):
    ds, model = regression
    result = SegmentScore(ds, model).run(features="a", method=method, bins=bins, n_estimators=30)
    top = result.value[result.table.index[0]]
    assert top["Segment_Info"]["a"]["upper"] > 0.5 and top["Weak"]
    if method == "precompute":
        assert [r["Segment"] for r in result.value] == ["[-1.00, -0.50)", "[-0.50, 0.00)",
                                                        "[0.00, 0.50)", "[0.50, 1.00]"]
        assert result.table.index[0] == 3


def test_categorical_feature_and_sample_weights():
    rng = np.random.default_rng(5)
    n = 1200
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n),
                       "c": rng.choice(["p", "q", "r"], n), "w": rng.uniform(0.5, 2, n)})
    noise = np.where(df["c"] == "q", 2.0, 0.1) * rng.normal(size=n)
    df["y"] = df["a"] + 0.5 * df["b"] + noise
    ds = half_split(df, classification=False)
    ds.set_sample_weight("w")
    ds.set_active_features(["a", "b", "c"])
    X, y, w = ds.get_X_y_data(dataset="test")
    result = SegmentScore(ds, SignalModel()).run(features="c")
    assert [r["Segment"] for r in result.value] == ["p", "q", "r"]
    assert result.table.index[0] == 1 and result.value[1]["Weak"]
    pred = np.asarray(X[:, 0], dtype=float) + 0.5 * np.asarray(X[:, 1], dtype=float)
    idx = result.value[1]["Sample_ID"]
    assert result.value[1]["MSE"] == pytest.approx(safe_mean_squared_error(y.ravel()[idx], pred[idx], w[idx]))


@pytest.mark.parametrize("kwargs, error", [
    ({"features": "nope"}, InvalidArgument),
    ({"features": ("a", ("b",))}, ValueError),
    ({"metric": "AUC"}, ValueError),
    ({"threshold": "0.5"}, TypeError),
    ({"threshold": True}, TypeError),
    ({"method": "magic"}, ValueError),
    ({"dataset": None}, TypeError),
    ({"n_estimators": 3.0}, TypeError),
])
def test_bad_arguments(regression, kwargs, error):
    ds, model = regression
    with pytest.raises(error):
        SegmentScore(ds, model).run(**kwargs)


@pytest.mark.usefixtures("mlflow_store")
def test_the_suite_runs_and_registers_it(regression):
    ds, model = regression
    ts = AuditBench(ds, model, name="slicing")
    result = ts.diagnose_segment_score(features="a", bins=5)
    direct = SegmentScore(ds, model).run(features="a", bins=5)
    assert [r["MSE"] for r in result.value] == [r["MSE"] for r in direct.value]
    ts.register(result.key, result)
    loaded = ts.load_registered_test(result.key)
    assert loaded["key"] == "diagnose_segment_score"
    assert loaded["table"]["MSE"].tolist() == pytest.approx(result.table["MSE"].tolist())
