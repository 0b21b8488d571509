"""Permutation feature importance on a model with one strong, one weak and one unused feature."""

import numpy as np
import pandas as pd
import pytest
from sklearn.inspection import permutation_importance
from sklearn.utils import Bunch

from trelvo.models import TrXGBClassifier, TrXGBRegressor
from trelvo.testsuite.explain import shuffleimp
from trelvo.testsuite.explain.shuffleimp import PFIExplainer

from ...figvane.named_bars import assert_every_bar_named
from ..diagnose.conftest import half_split


def planted(classification=False, n=600):
    """y from 3 a + b; c is unused noise."""
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"c": rng.normal(size=n), "a": rng.normal(size=n), "b": rng.normal(size=n)})
    signal = 3 * df["a"] + df["b"] + 0.1 * rng.normal(size=n)
    df["y"] = (signal > 0).astype(int) if classification else signal
    return half_split(df, classification)


@pytest.fixture(scope="module", params=["regression", "classification"])
def fitted(request):
    classification = request.param == "classification"
    ds = planted(classification)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model_class = TrXGBClassifier if classification else TrXGBRegressor
    model = model_class(n_estimators=30, max_depth=2).fit(X[:, 1:], y.ravel())
    return ds, UsesColumns(model)


class UsesColumns:
    """The fitted model applied to columns a and b only: c cannot matter."""

    name = "uses-a-b"

    def __init__(self, model):
        self.model = model

    def fit(self, X, y):
        return self

    def score(self, X, y):
        return self.model.score(X[:, 1:], y)


def test_ranks_the_planted_features_and_matches_sklearn(fitted):
    ds, model = fitted
    result = PFIExplainer(ds, model).run(n_repeats=3, random_state=4)
    assert result.key == "explain_shuffleimp" and result.model == "uses-a-b"
    assert result.inputs == {"dataset": "test", "n_repeats": 3, "random_state": 4,
                             "sample_size": 5000}
    names, importance = result.value["Name"], result.value["Importance"]
    assert list(result.value) == ["Name", "Importance"]
    assert list(names) == ["c", "a", "b"]
    assert importance[0] == 0 and importance[1] > importance[2] > 0
    X, y, _ = ds.get_X_y_data(dataset="test")
    reference = permutation_importance(model, X, y.ravel(), n_repeats=3, random_state=4)
    np.testing.assert_allclose(importance, np.clip(reference.importances_mean, 0, None))
    pd.testing.assert_frame_equal(result.table, pd.DataFrame({"Name": names,
                                                              "Importance": importance}))
    chart = result.options
    assert chart["title"]["text"] == "Permutation Feature Importance"
    assert chart["yAxis"][0]["type"] == "category" and chart["yAxis"][0]["data"] == ["c", "b", "a"]
    assert [item["value"][0] for item in chart["series"][0]["data"]] == pytest.approx(
        sorted(importance))


def test_negative_means_are_clipped_to_zero(monkeypatch, fitted):
    ds, model = fitted
    monkeypatch.setattr(shuffleimp, "permutation_importance",
                        lambda **kw: Bunch(importances_mean=np.array([-0.2, 0.5, -0.0001])))
    result = PFIExplainer(ds, model).run(n_repeats=1)
    np.testing.assert_array_equal(result.value["Importance"], [0.0, 0.5, 0.0])
    assert result.options["yAxis"][0]["data"][-1] == "a"


def test_subsample_is_seeded_by_random_state(monkeypatch, fitted):
    ds, model = fitted
    seen = []

    def recording(**kw):
        seen.append((kw["X"].copy(), kw["y"].copy(), kw["random_state"]))
        return Bunch(importances_mean=np.zeros(kw["X"].shape[1]))

    monkeypatch.setattr(shuffleimp, "permutation_importance", recording)
    state = np.random.get_state()[1].copy()
    explainer = PFIExplainer(ds, model)
    for seed in (1, 1, 2):
        explainer.run(sample_size=50, random_state=seed)
    explainer.run(sample_size=None)
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    (x1, y1, s1), (x1b, _, _), (x2, _, _), (x_all, y_all, _) = seen
    X, y, _ = ds.get_X_y_data(dataset="test")
    rows = np.random.RandomState(1).choice(X.shape[0], 50, replace=False)
    np.testing.assert_array_equal(x1, X[rows])
    np.testing.assert_array_equal(y1, y[rows].ravel())
    np.testing.assert_array_equal(x1, x1b)
    assert s1 == 1 and x2.shape == (50, 3) and not np.array_equal(x1, x2)
    np.testing.assert_array_equal(x_all, X)
    assert y_all.ndim == 1


@pytest.mark.parametrize("kwargs, error, match", [
    ({"dataset": 1}, TypeError, "'dataset'"),
    ({"sample_size": 1.5}, TypeError, "'sample_size'"),
    ({"sample_size": np.int64(100)}, TypeError, "'sample_size'"),
    ({"sample_size": True}, TypeError, "'sample_size'"),
    ({"sample_size": 0}, ValueError, "sample_size must be at least 1"),
    ({"n_repeats": 0}, ValueError, "n_repeats"),
    ({"dataset": "nowhere"}, Exception, None),
])
def test_bad_input_is_refused(fitted, kwargs, error, match):
    ds, model = fitted
    with pytest.raises(error, match=match):
        PFIExplainer(ds, model).run(**kwargs)


class KnownWeights:
    """Scored by the negative squared error of ``X @ weights``: shuffling feature j costs about
    2 weights[j]**2 times its variance."""

    name = "known-weights"

    def __init__(self, weights):
        self.weights = weights

    def fit(self, X, y):
        return self

    def score(self, X, y):
        return -float(np.mean((X @ self.weights - y) ** 2))


def test_sixty_four_features_give_sixty_four_named_bars_the_largest_on_top():
    rng = np.random.default_rng(4)
    weights = rng.permutation(np.linspace(0.05, 3.0, 64))
    df = pd.DataFrame(rng.normal(size=(120, 64)), columns=["x%02d" % i for i in range(64)])
    df["y"] = df.to_numpy() @ weights
    result = PFIExplainer(half_split(df, False), KnownWeights(weights)).run(n_repeats=3)
    assert_every_bar_named(result.options, result.value["Name"], result.value["Importance"])
