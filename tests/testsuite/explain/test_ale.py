"""Accumulated local effects against effects computed by hand from a model of known form."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from trelvo.testsuite.explain.ale import (ALEExplainer, categorical_ale, numerical_ale,
                                          second_order_ale, _fill_empty_cells)

from ..diagnose.conftest import half_split

CATEGORY_EFFECT = {"p": 0.0, "q": 1.0, "r": 3.0}


def g(a):
    return np.sin(3 * a)


class KnownModel:
    """g(a) + 2 b + the category's effect, plus ``product`` times a * b.

    Classification: P(class 1) is the sigmoid of that score.
    """

    name = "known"

    def __init__(self, product=0.0):
        self.product = product

    def _score(self, X):
        a, b = np.asarray(X[:, 0], dtype=float), np.asarray(X[:, 1], dtype=float)
        c = np.array([CATEGORY_EFFECT[v] for v in X[:, 2]])
        return g(a) + 2 * b + c + self.product * a * b

    predict = _score

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self._score(X)))
        return np.column_stack([1 - p, p])


def planted(classification=False, n=800):
    """a uniform, b normal, c with frequencies 0.2 / 0.5 / 0.3 for p / q / r (order q, r, p)."""
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n),
                       "c": rng.choice(["p", "q", "r"], n, p=[0.2, 0.5, 0.3])})
    score = g(df["a"]) + 2 * df["b"] + df["c"].map(CATEGORY_EFFECT)
    df["y"] = (score > score.median()).astype(int) if classification else score
    return half_split(df, classification)


@pytest.fixture(scope="module")
def regression():
    return planted()


@pytest.fixture(scope="module")
def test_rows(regression):
    return regression.get_X_y_data(dataset="test")[0]


def hand_numerical(x, func, bins):
    """Edges and the centred accumulated effect of an additive term ``func`` of ``x``."""
    edges = np.unique(np.quantile(x, np.linspace(0, 1, bins + 1), method="lower"))
    codes = np.clip(np.searchsorted(edges, x) - 1, 0, edges.size - 2)
    uncentred = func(edges) - func(edges[0])
    count = np.bincount(codes, minlength=edges.size - 1)
    return edges, uncentred - np.sum(count * (uncentred[:-1] + uncentred[1:]) / 2) / x.size


@pytest.mark.parametrize("feature, fidx, func", [("a", 0, g), ("b", 1, lambda b: 2 * b)])
@pytest.mark.parametrize("bins", [1, 4, 10])
def test_numerical_effect_is_the_centred_additive_term(regression, test_rows, feature, fidx, func,
                                                       bins):
    result = ALEExplainer(regression, KnownModel(product=0.0)).run(
        features=feature, sample_size=None, grid_resolution=bins)
    record = result.value[feature]
    x = test_rows[:, fidx].astype(float)
    edges, expected = hand_numerical(x, func, bins)
    assert record["type"] == "numerical"
    np.testing.assert_allclose(record["Value"], edges)
    np.testing.assert_allclose(record["Effect"], expected, atol=1e-12)
    assert record["Count"].sum() == x.size and record["Count"].size == edges.size - 1
    # the centred function itself, up to the binning of the centring
    if bins == 10:
        np.testing.assert_allclose(record["Effect"], func(edges) - func(x).mean(),
                                   atol=0.05 * np.ptp(func(x)))
    pd.testing.assert_frame_equal(result.table, pd.DataFrame({"Value": edges,
                                                              "Effect": record["Effect"]}))


@settings(max_examples=40, deadline=None)
@given(values=st.lists(st.integers(-5, 5), min_size=1, max_size=40),
       coefs=st.tuples(st.floats(-2, 2), st.floats(-2, 2)), bins=st.integers(1, 8))
def test_kernels_against_additive_reference(values, coefs, bins):
    """Numerical and pair kernels on tied integer data with a model additive in both columns."""
    x = np.array(values, dtype=float)
    X = np.column_stack([x, x[::-1]])

    def predict(M):
        return coefs[0] * M[:, 0] ** 2 + coefs[1] * M[:, 1]

    grid, effect, count = numerical_ale(X, 0, predict, bins)
    if grid.size > 1:
        edges, expected = hand_numerical(x, lambda v: coefs[0] * v ** 2, bins)
        np.testing.assert_allclose(grid, edges)
        np.testing.assert_allclose(effect, expected, atol=1e-9)
    else:
        np.testing.assert_array_equal(effect, [0.0])
    assert count.sum() == x.size and np.all(count > 0)
    _, _, pair, cells = second_order_ale(X, (0, 1), predict, bins)
    np.testing.assert_allclose(pair, 0, atol=1e-9)
    assert cells.sum() == x.size


@settings(max_examples=40, deadline=None)
@given(codes=st.lists(st.integers(0, 3), min_size=1, max_size=40),
       levels=st.lists(st.floats(-3, 3), min_size=4, max_size=4))
def test_categorical_kernel_against_reference(codes, levels):
    """Each category's effect is its level minus the count-weighted mean level."""
    column = np.array(["k%d" % c for c in codes], dtype=object)
    X = np.column_stack([column, np.ones(len(codes), dtype=object)])
    level = {"k%d" % i: v for i, v in enumerate(levels)}

    def predict(M):
        return np.array([level[v] for v in M[:, 0]])

    categories, effect, count = categorical_ale(X, 0, predict)
    names, counts = np.unique(column, return_counts=True)
    frequency = dict(zip(names, counts))
    assert sorted(count.tolist(), reverse=True) == count.tolist()
    assert [frequency[c] for c in categories] == count.tolist()
    own = np.array([level[c] for c in categories])
    np.testing.assert_allclose(effect, own - np.sum(count * own) / len(codes), atol=1e-9)


def test_empty_cells_take_the_nearest_cells_difference():
    delta = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 5.0]])
    count = np.array([[3, 0, 0], [0, 0, 2]])
    np.testing.assert_array_equal(_fill_empty_cells(delta, count), [[1, 1, 5], [1, 5, 5]])
    np.testing.assert_array_equal(_fill_empty_cells(delta, np.zeros((2, 3))), delta)


def test_categorical_effect_steps_through_categories_by_frequency(regression, test_rows):
    result = ALEExplainer(regression, KnownModel()).run(features="c", sample_size=None)
    record = result.value["c"]
    values, counts = np.unique(test_rows[:, 2], return_counts=True)
    frequency = dict(zip(values, counts))
    assert list(record["Value"]) == ["q", "r", "p"]
    assert list(record["Count"]) == [frequency[v] for v in ["q", "r", "p"]]
    effect = np.array([CATEGORY_EFFECT[v] for v in ["q", "r", "p"]])
    expected = effect - np.sum(record["Count"] * effect) / counts.sum()
    np.testing.assert_allclose(record["Effect"], expected, atol=1e-12)
    assert result.options["series"][0]["type"] == "bar"
    assert result.options["xAxis"][0]["data"] == ["q", "r", "p"]


def test_second_order_effect_is_the_centred_product(regression, test_rows):
    additive = ALEExplainer(regression, KnownModel(product=0.0)).run(
        features=("b", "a"), sample_size=None, grid_resolution=6)
    assert list(additive.value) == ["a & b"]
    np.testing.assert_allclose(additive.value["a & b"]["Effect"], 0, atol=1e-12)

    result = ALEExplainer(regression, KnownModel(product=1.5)).run(
        features=["a", "b"], sample_size=None, grid_resolution=6)
    record = result.value["a & b"]
    ga, gb = record["Value"]
    a, b = test_rows[:, 0].astype(float), test_rows[:, 1].astype(float)
    np.testing.assert_allclose(ga, np.quantile(a, np.linspace(0, 1, 7), method="lower"))
    np.testing.assert_allclose(gb, np.quantile(b, np.linspace(0, 1, 7), method="lower"))
    assert record["type"] == "interaction" and record["Effect"].shape == (7, 7)
    assert record["Count"].sum() == a.size
    expected = 1.5 * np.outer(ga - a.mean(), gb - b.mean())
    # independent features: the pure interaction up to bin discretisation; the main
    # effects held in the accumulated four-corner differences are gone
    assert np.abs(record["Effect"] - expected).max() < 0.06 * np.ptp(expected)
    table = result.table
    assert list(table.columns) == ["a", "b", "Effect"] and len(table) == 49
    np.testing.assert_allclose(table["Effect"].to_numpy().reshape(7, 7), record["Effect"])
    heat = result.options
    assert heat["series"][0]["type"] == "heatmap"
    assert heat["xAxis"][0]["data"] == ["%.4g" % v for v in ga]
    assert heat["yAxis"][0]["data"] == ["%.4g" % v for v in gb]
    assert heat["xAxis"][0]["name"] == "a" and heat["yAxis"][0]["name"] == "b"


def test_batch_gives_one_chart_per_effect(regression):
    every = ALEExplainer(regression, KnownModel()).run(sample_size=100)
    assert list(every.value) == list(every.options) == list(every.table) == ["a", "b", "c"]
    assert every.inputs["features"] is None
    assert all("chart_id" in chart for chart in every.options.values())
    assert every.options["a"]["series"][0]["type"] == "line"
    assert every.options["a"]["yAxis"][0]["axisLine"] == {"show": False}

    batch = ALEExplainer(regression, KnownModel(product=1.0)).run(
        features=[("c",), ["b", "a"]], grid_resolution=3)
    assert list(batch.value) == list(batch.options) == ["c", "a & b"]
    assert batch.options["c"]["title"]["text"] == "Accumulated Local Effects"
    single = ALEExplainer(regression, KnownModel(product=1.0)).run(features=("a", "b"),
                                                                   grid_resolution=3)
    np.testing.assert_allclose(batch.value["a & b"]["Effect"], single.value["a & b"]["Effect"])


def test_subsample_is_seeded_by_random_state(regression):
    explainer = ALEExplainer(regression, KnownModel(product=1.0))
    state = np.random.get_state()[1].copy()
    first = explainer.run(features="a", sample_size=50, random_state=1)
    again = explainer.run(features="a", sample_size=50, random_state=1)
    other = explainer.run(features="a", sample_size=50, random_state=2)
    np.testing.assert_array_equal(first.value["a"]["Value"], again.value["a"]["Value"])
    assert not np.array_equal(first.value["a"]["Value"], other.value["a"]["Value"])
    assert first.value["a"]["Count"].sum() == 50
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    n = regression.get_X_y_data(dataset="test")[0].shape[0]
    whole = [explainer.run(features="a", sample_size=n, random_state=s).value["a"]["Effect"]
             for s in (0, 9)]
    np.testing.assert_array_equal(*whole)
    assert first.inputs == {"dataset": "test", "features": "a", "grid_resolution": 20,
                            "random_state": 1, "response_method": "auto", "sample_size": 50}


@pytest.mark.parametrize("response_method, link", [
    ("decision_function", lambda s: s),
    ("predict_proba", lambda s: 1 / (1 + np.exp(-s))),
])
def test_classifier_response_follows_response_method(response_method, link):
    ds = planted(classification=True)
    result = ALEExplainer(ds, KnownModel()).run(features="b", sample_size=None,
                                                grid_resolution=10,
                                                response_method=response_method)
    record = result.value["b"]
    if response_method == "decision_function":
        x = ds.get_X_y_data(dataset="test")[0][:, 1].astype(float)
        _, expected = hand_numerical(x, lambda b: 2 * b, 10)
        np.testing.assert_allclose(record["Effect"], expected, atol=1e-6)
    else:
        assert np.ptp(record["Effect"]) < 1 and np.all(np.diff(record["Effect"]) > 0)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"features": "zzz"}, ValueError, "Unknown feature 'zzz'"),
    ({"features": ("a", "b", "c")}, ValueError, "one or two feature names"),
    ({"features": ()}, ValueError, "features must be"),
    ({"features": [("a",), "b"]}, ValueError, "must be a tuple or list"),
    ({"features": [("zzz", "a")]}, ValueError, "Unknown feature 'zzz'"),
    ({"features": ("a", "c")}, ValueError, "'c' is categorical"),
    ({"features": ("a", "a")}, ValueError, "two different features"),
    ({"features": 3}, ValueError, "features must be"),
    ({"sample_size": 0}, ValueError, "sample_size must be at least 1"),
    ({"grid_resolution": 0}, ValueError, "grid_resolution must be at least 1"),
    ({"sample_size": 1.5}, TypeError, "'sample_size'"),
    ({"sample_size": np.int64(5)}, TypeError, "'sample_size'"),
    ({"grid_resolution": True}, TypeError, "'grid_resolution'"),
    ({"dataset": 1}, TypeError, "'dataset'"),
    ({"random_state": None}, TypeError, "'random_state'"),
    ({"response_method": None}, TypeError, "'response_method'"),
    ({"dataset": "nowhere"}, Exception, None),
])
def test_bad_input_is_refused(regression, kwargs, error, match):
    with pytest.raises(error, match=match):
        ALEExplainer(regression, KnownModel()).run(**kwargs)


def test_unknown_response_method_of_a_classifier():
    with pytest.raises(ValueError, match="predict_proba or decision_function"):
        ALEExplainer(planted(classification=True), KnownModel()).run(response_method="bogus")
