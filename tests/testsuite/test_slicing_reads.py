"""Slicing accuracy runs call the model and read the partition once where once serves.

A run predicts the partition once (twice only where the binning's response
and the metric's prediction are different methods of the model), reads the
partition's data matrix only for columns it cannot take from the model's
inputs, and a comparison reads, bins and groups the subset once for all its
models. The results are those of the full road: the same rows, tables and
charts.
"""

import numpy as np
import pandas as pd
import pytest

import trelvo
from trelvo.testsuite.compare.segment_score import CompareSegmentScore
from trelvo.testsuite.diagnose import segment_score
from trelvo.testsuite.diagnose.segment_equity import SegmentEquity
from trelvo.testsuite.diagnose.segment_score import SegmentScore
from trelvo.testsuite.utils.partition_reads import PartitionColumns
from trelvo.testsuite.utils.score_utils import get_scorer_funcs


class Counting:
    """A linear model that counts its calls by method; classifier labels cut at 0."""

    def __init__(self, name="counting", slope=1.0, classification=False):
        self.name = name
        self.slope = slope
        self.classification = classification
        self.calls = {"predict": 0, "predict_proba": 0}

    def _score(self, X):
        X = np.asarray(X)
        return self.slope * np.asarray(X[:, 0], dtype=float) + 0.5 * np.asarray(X[:, 1], dtype=float)

    def predict(self, X):
        self.calls["predict"] += 1
        score = self._score(X)
        return (score > 0).astype(float) if self.classification else score

    def predict_proba(self, X):
        self.calls["predict_proba"] += 1
        p = 1 / (1 + np.exp(-2 * self._score(X)))
        return np.column_stack([1 - p, p])


def _data_set(classification, n=1500, weights=False):
    """Numerical a, b, an integer k and a categorical c; split half and half."""
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n),
                       "k": rng.integers(0, 6, n), "c": rng.choice(["p", "q", "r"], n)})
    signal = df["a"] + 0.5 * df["b"] + np.where(df["a"] > 0.5, 2.0, 0.1) * rng.normal(size=n)
    df["y"] = (signal > 0).astype(int) if classification else signal
    if weights:
        df["w"] = rng.uniform(0.5, 2.0, n)
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    if weights:
        ds.set_sample_weight("w")
    ds.set_task_type("Classification" if classification else "Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


@pytest.fixture(scope="module")
def regression():
    return _data_set(False, weights=True)


@pytest.fixture(scope="module")
def classification():
    return _data_set(True)


def _same(ours, theirs, path=()):
    """Exactly equal results: rows, tables and charts (chart ids aside)."""
    if path and path[-1] == "chart_id":
        return
    if isinstance(ours, dict):
        assert isinstance(theirs, dict) and list(ours) == list(theirs), path
        for key in ours:
            _same(ours[key], theirs[key], path + (key,))
    elif isinstance(ours, (list, tuple)):
        assert type(ours) is type(theirs) and len(ours) == len(theirs), path
        for i, (a, b) in enumerate(zip(ours, theirs)):
            _same(a, b, path + (i,))
    elif isinstance(ours, pd.DataFrame):
        pd.testing.assert_frame_equal(ours, theirs, check_exact=True)
    elif isinstance(ours, np.ndarray):
        assert ours.dtype == theirs.dtype, path
        assert np.array_equal(ours, theirs, equal_nan=ours.dtype.kind == "f"), path
    elif isinstance(ours, float) and np.isnan(ours):
        assert np.isnan(theirs), path
    else:
        assert type(ours) is type(theirs) and ours == theirs, (path, ours, theirs)


def _same_result(ours, theirs):
    _same({"value": ours.value, "table": ours.table, "options": ours.options},
          {"value": theirs.value, "table": theirs.table, "options": theirs.options})


# -- one run: model calls ------------------------------------------------------------------

@pytest.mark.parametrize("task, metric, method, calls", [
    ("regression", "MSE", "uniform", {"predict": 1, "predict_proba": 0}),
    ("regression", "R2", "quantile", {"predict": 1, "predict_proba": 0}),
    ("regression", "MSE", "auto-xgb1", {"predict": 1, "predict_proba": 0}),
    ("classification", "AUC", "uniform", {"predict": 0, "predict_proba": 1}),
    ("classification", "LogLoss", "auto-xgb1", {"predict": 0, "predict_proba": 1}),
    ("classification", "ACC", "uniform", {"predict": 1, "predict_proba": 0}),
    # labels for the metric, the class-1 probability for the binning's residuals
    ("classification", "F1", "auto-xgb1", {"predict": 1, "predict_proba": 1}),
])
def test_a_run_calls_the_model_once_unless_two_methods_are_needed(request, task, metric, method,
                                                                   calls):
    ds = request.getfixturevalue(task)
    model = Counting(classification=task == "classification")
    SegmentScore(ds, model).run(features="a", metric=metric, method=method, bins=5,
                                n_estimators=20)
    assert model.calls == calls


def test_the_residuals_of_the_binning_are_those_of_the_prediction(regression):
    """auto-xgb1 bins on y - prediction, the one prediction the metric scores."""
    ds = regression
    model = Counting()
    result = SegmentScore(ds, model).run(features="a", method="auto-xgb1", n_estimators=20)
    X, y, w = ds.get_X_y_data(dataset="test")
    from trelvo.testsuite.utils.slicing_utils import get_slicing_bins

    edges = get_slicing_bins(X, y.ravel() - Counting().predict(X), w,
                             feature_names=ds.feature_names, feature_types=ds.feature_types,
                             method="auto-xgb1", n_estimators=20)[0]["a"]
    got = [r["Segment_Info"]["a"]["lower"] for r in result.value] \
        + [result.value[-1]["Segment_Info"]["a"]["upper"]]
    np.testing.assert_array_equal(got, edges)


def test_the_default_threshold_is_exactly_the_whole_partitions_score(regression):
    ds = regression
    model = Counting()
    result = SegmentScore(ds, model).run(features="a", metric="MAE")
    X, y, w = ds.get_X_y_data(dataset="test")
    scorer = get_scorer_funcs(model, "MAE")[1]
    whole = scorer(y.ravel().astype(float), Counting().predict(X), w)
    assert {r["Threshold"] for r in result.value} == {whole}


# -- one run: reads of the partition -------------------------------------------------------

@pytest.fixture(scope="module")
def protected():
    """The regression data set with c protected too, for the slicing fairness test."""
    ds = _data_set(False, weights=True)
    ds.set_protected_features(["c"])
    return ds


GROUPS = {"c": {"feature": "c", "protected": "p", "reference": "q"}}
RUNS = {
    "accuracy": lambda ds, model, features: SegmentScore(ds, model).run(features=features, bins=4),
    "fairness": lambda ds, model, features: SegmentEquity(ds, model).run(
        group_config=GROUPS, features=features, bins=4),
}


@pytest.mark.parametrize("features, reads_data", [
    ("a", False), ("k", False), (("a", "b"), False), ((("a",), ("b",)), False),
    ("c", True), (("a", "c"), True), (None, True),
])
@pytest.mark.parametrize("test", sorted(RUNS))
def test_the_data_matrix_is_read_only_for_columns_not_among_the_inputs(
        regression, protected, monkeypatch, features, reads_data, test):
    """Numerical inputs are sliced from the model's inputs; other columns need the data matrix,
    and the result is that of the data matrix either way (slicing accuracy and fairness)."""
    ds = regression if test == "accuracy" else protected
    model = Counting()
    reads = []
    original = type(ds).get_data

    def counting(self, *args, **kwargs):
        reads.append(kwargs.get("dataset"))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(type(ds), "get_data", counting)
    ours = RUNS[test](ds, model, features)
    assert reads == (["test"] if reads_data else [])
    # the same run with every column read from the data matrix
    monkeypatch.setattr(segment_score, "_sliced_columns", lambda *args: None)
    _same_result(ours, RUNS[test](ds, model, features))


@pytest.mark.parametrize("task, metric, method", [
    ("regression", "MSE", "uniform"), ("regression", "R2", "quantile"),
    ("regression", "MAE", "auto-xgb1"), ("classification", "AUC", "quantile"),
    ("classification", "ACC", "auto-xgb1"), ("classification", "Brier", "uniform"),
])
@pytest.mark.parametrize("dataset", ["test", "main"])
def test_sliced_inputs_give_the_result_of_the_data_matrix(request, monkeypatch, task, metric,
                                                          method, dataset):
    ds = request.getfixturevalue(task)
    model = Counting(classification=task == "classification")
    kwargs = dict(features=("a", "k"), dataset=dataset, metric=metric, method=method, bins=5,
                  n_estimators=20)
    ours = SegmentScore(ds, model).run(**kwargs)
    monkeypatch.setattr(segment_score, "_sliced_columns", lambda *args: None)
    _same_result(ours, SegmentScore(ds, model).run(**kwargs))


def test_partition_columns_hold_only_the_columns_read():
    columns = PartitionColumns({2: np.arange(3.0), 0: np.ones(3)}, 3)
    assert len(columns) == 3
    np.testing.assert_array_equal(columns.matrix([2]), [[0.0], [1.0], [2.0]])
    np.testing.assert_array_equal(columns.matrix([0, 2]), [[1, 0], [1, 1], [1, 2]])
    with pytest.raises(KeyError, match="Column 1"):
        columns.column(1)


# -- the comparison ------------------------------------------------------------------------

def _models(classification, n=3):
    return [Counting("m%d" % k, 1 + 0.25 * k, classification) for k in range(n)]


@pytest.mark.parametrize("task, metric, feature, calls", [
    ("regression", "MSE", "a", {"predict": 1, "predict_proba": 0}),
    ("regression", "R2", "c", {"predict": 1, "predict_proba": 0}),
    ("classification", "AUC", "a", {"predict": 0, "predict_proba": 1}),
])
def test_a_comparison_predicts_every_model_once(request, task, metric, feature, calls):
    models = _models(task == "classification")
    CompareSegmentScore(request.getfixturevalue(task), models).run(features=feature,
                                                                   metric=metric, bins=5)
    for model in models:
        assert model.calls == calls


def test_a_comparison_under_a_label_metric_predicts_the_first_models_probability_for_the_bins(
        classification):
    models = _models(True)
    CompareSegmentScore(classification, models).run(features="a", metric="ACC")
    assert models[0].calls == {"predict": 1, "predict_proba": 1}
    assert [m.calls for m in models[1:]] == [{"predict": 1, "predict_proba": 0}] * 2


@pytest.mark.parametrize("feature, data_reads", [("a", 0), ("k", 0), ("c", 1)])
def test_a_comparison_reads_the_subset_once(regression, monkeypatch, feature, data_reads):
    ds = regression
    reads = {"get_data": 0, "get_X_y_data": 0}
    for name in reads:
        original = getattr(type(ds), name)

        def counting(self, *args, _name=name, _original=original, **kwargs):
            reads[_name] += 1
            return _original(self, *args, **kwargs)

        monkeypatch.setattr(type(ds), name, counting)
    CompareSegmentScore(ds, _models(False)).run(features=feature, bins=5)
    assert reads == {"get_data": data_reads, "get_X_y_data": 1}


@pytest.mark.parametrize("task, metric, feature, method", [
    ("regression", "MSE", "a", "uniform"), ("regression", "MAE", "k", "quantile"),
    ("regression", "R2", "c", "uniform"), ("regression", "MSE", "a", "auto-xgb1"),
    ("classification", "AUC", "a", "quantile"), ("classification", "ACC", "c", "uniform"),
    ("classification", "LogLoss", "b", "auto-xgb1"),
])
def test_a_comparison_gives_the_single_model_runs_on_its_bins(request, task, metric, feature,
                                                               method):
    """Each model's rows and table are those of its own run on the comparison's bins."""
    ds = request.getfixturevalue(task)
    models = _models(task == "classification")
    result = CompareSegmentScore(ds, models).run(features=feature, metric=metric, method=method,
                                                 bins=5, n_estimators=20)
    rows = result.value[models[0].name]
    if ds.all_feature_types[ds.all_feature_names.index(feature)] == "categorical":
        bins = {feature: [r["Segment"] for r in rows]}
    else:
        bins = {feature: np.array([r["Segment_Info"][feature]["lower"] for r in rows]
                                  + [rows[-1]["Segment_Info"][feature]["upper"]])}
    for model in models:
        alone = SegmentScore(ds, model).run(features=(feature,), method="precompute", bins=bins,
                                            metric=metric)
        _same(result.value[model.name], alone.value)
        table = alone.table.sort_index().drop(columns=["Weak", "Threshold"]) \
            .reset_index(drop=True)
        pd.testing.assert_frame_equal(result.table[model.name], table, check_exact=True)
