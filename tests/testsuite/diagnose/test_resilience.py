import json

import numpy as np
import pandas as pd
import pytest

import trelvo
from trelvo.testsuite.diagnose.resilience import METHODS, ResilienceTest
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.utils.helper import NumpyEncoder


@pytest.fixture(autouse=True)
def _one_thread(monkeypatch):
    """The small k-means fits here are far slower on a full thread pool (boosting fits of this
    size take one thread by themselves)."""
    monkeypatch.setenv("TRELVO_NUM_THREADS", "1")


@pytest.fixture(scope="module")
def regression(xgb_regression):
    return xgb_regression


@pytest.fixture(scope="module")
def classification(xgb_classification):
    return xgb_classification


def full_score(ds, model, metric, dataset="test"):
    X, y, w = ds.get_X_y_data(dataset=dataset)
    _, score_func, predict_func = get_scorer_funcs(model, metric)
    return score_func(y.ravel(), predict_func(X), sample_weight=w)


class Stub:
    """P(class 1) is the first feature; the label is its 0.5 cut."""

    name = "stub"

    def predict(self, X):
        return (np.asarray(X[:, 0], dtype=float) > 0.5).astype(float)

    def predict_proba(self, X):
        p = np.asarray(X[:, 0], dtype=float)
        return np.column_stack([1 - p, p])


def data_set(frame, task_type):
    ds = trelvo.DataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type(task_type)
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


# -- every method, both tasks --------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("task, metric", [("regression", "MSE"), ("classification", "AUC")])
def test_rankings_are_nested_fractions_ending_at_the_full_score(request, task, metric, method):
    ds, model = request.getfixturevalue(task)
    result = ResilienceTest(ds, model).run(method=method, n_clusters=5)
    n = ds.get_X_y_data(dataset="test")[0].shape[0]
    alphas = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
    assert result.key == "diagnose_resilience" and result.inputs["metric"] is None
    assert list(result.value) == alphas
    assert list(result.table.columns) == ["Alpha", "Score", "Size"]
    assert result.table["Alpha"].tolist() == alphas
    assert result.table["Size"].tolist() == [round(a * n) for a in alphas]
    previous = []
    for alpha, record in result.value.items():
        info = record["data_info"]
        assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == (
            "test", "test", "Worst", "Remaining")
        worst = info["sample_idx1"]
        assert worst[:len(previous)] == previous  # one ranking, cut at growing fractions
        assert sorted(worst + info["sample_idx2"]) == list(range(n))
        previous = worst
    assert result.value[1.0]["score"] == pytest.approx(full_score(ds, model, metric))
    assert result.table["Score"].tolist() == [r["score"] for r in result.value.values()]
    assert [p[1] for p in result.options["series"][0]["data"]] == pytest.approx(
        result.table["Score"].tolist())
    json.dumps({"value": result.value, "options": result.options}, cls=NumpyEncoder)


@pytest.mark.parametrize("task, metric, sign", [
    ("regression", "MSE", -1), ("regression", "MAE", -1), ("classification", "AUC", 1),
    ("classification", "LogLoss", -1)])
def test_worst_samples_score_worst_at_small_alpha(request, task, metric, sign):
    ds, model = request.getfixturevalue(task)
    result = ResilienceTest(ds, model).run(metric=metric)
    scores = sign * result.table["Score"].to_numpy()
    assert scores[0] < scores[-1]
    if task == "regression":  # means of the largest errors only fall as more rows join
        assert np.all(np.diff(scores) >= -1e-12)


@pytest.mark.parametrize("method", ["worst-sample", "worst-cluster", "hard-sample"])
def test_worst_rows_lie_in_the_planted_weak_region(regression, method):
    ds, model = regression
    result = ResilienceTest(ds, model).run(method=method, alphas=(0.1,))
    X, _, _ = ds.get_X_y_data(dataset="test")
    worst = result.value[0.1]["data_info"]["sample_idx1"]
    assert np.mean(X[worst, 0] > 0.5) >= 0.9  # the region holds a quarter of the rows


def test_outer_samples_are_the_rows_off_the_data_manifold():
    rng = np.random.default_rng(2)
    n = 200
    a = rng.uniform(size=n)
    frame = pd.DataFrame({"a": a, "b": a + 0.01 * rng.normal(size=n)})
    off = rng.choice(n, 10, replace=False)
    frame.loc[off, "b"] += 0.5  # off the a = b line
    frame["y"] = (a > 0.5).astype(int)
    ds = data_set(frame, "Classification")
    ds.set_random_split(test_ratio=0.99, random_state=0)
    test_positions = {int(row): pos for pos, row in enumerate(ds.test_idx)}
    planted = sorted(test_positions[int(i)] for i in off if int(i) in test_positions)
    alpha = len(planted) / len(test_positions)
    result = ResilienceTest(ds, Stub()).run(method="outer-sample", alphas=(alpha,))
    worst = next(iter(result.value.values()))["data_info"]["sample_idx1"]
    assert sorted(worst) == planted


def test_auc_on_one_class_is_nan():
    # the rows with a < 0.1 carry label 1 against a probability near 0: the worst
    # samples are all of class 1, where AUC is undefined
    rng = np.random.default_rng(4)
    a = rng.uniform(size=300)
    frame = pd.DataFrame({"a": a, "b": rng.normal(size=300), "y": ((a > 0.5) | (a < 0.1)).astype(int)})
    ds = data_set(frame, "Classification")
    result = ResilienceTest(ds, Stub()).run(alphas=(0.05, 1.0))
    assert np.isnan(result.value[0.05]["score"]) and not np.isnan(result.value[1.0]["score"])
    assert json.loads(json.dumps(result.value, cls=NumpyEncoder))["0.05"]["score"] is None
    acc = ResilienceTest(ds, Stub()).run(metric="ACC", alphas=(0.05,))
    assert acc.value[0.05]["score"] == 0.0


def test_data_info_feeds_the_drift_test(regression):
    ds, model = regression
    info = ResilienceTest(ds, model).run(method="worst-cluster", alphas=(0.3,)).value[0.3]["data_info"]
    drift = ds.shift_check_test(**info)
    assert drift.key == "shift_check" and set(ds.feature_names) <= set(drift.table.index)
    # the worst rows lie where a > 0.5: "a" drifts far more than "b"
    assert drift.table.loc["a"].iloc[0] > drift.table.loc["b"].iloc[0]


def test_alphas_are_sorted_without_repeats(regression):
    ds, model = regression
    result = ResilienceTest(ds, model).run(alphas=(0.5, 0.2, 0.5, 1))
    assert list(result.value) == [0.2, 0.5, 1.0] and result.inputs["alphas"] == (0.5, 0.2, 0.5, 1)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"method": "best-sample"}, ValueError,
     r"Unknown method 'best-sample'.*'worst-sample', 'worst-cluster', 'outer-sample', 'hard-sample'"),
    ({"alphas": (0.0, 0.5)}, ValueError, r"Every alpha must lie in \(0, 1\]"),
    ({"alphas": (1.5,)}, ValueError, r"Every alpha must lie in \(0, 1\]"),
    ({"alphas": ()}, ValueError, "at least one fraction"),
    ({"alphas": [0.1]}, TypeError, "Argument 'alphas' has incorrect type"),
    ({"alphas": ("0.1",)}, TypeError, "Argument 'alphas' has incorrect type"),
    ({"metric": "AUC"}, ValueError, r"Unknown metric 'AUC'.*\['MSE', 'MAE', 'R2'\]"),
    ({"n_clusters": 0}, ValueError, "n_clusters must be at least 1"),
    ({"n_clusters": 2.0}, TypeError, "Argument 'n_clusters' has incorrect type"),
])
def test_bad_arguments(regression, kwargs, error, message):
    ds, model = regression
    with pytest.raises(error, match=message):
        ResilienceTest(ds, model).run(**kwargs)
