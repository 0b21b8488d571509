"""Interplays: the squared H-statistic of every pair of features."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from trelvo.testsuite.explain.interplay import Interplays, h_squared

from .planted_pd import (FEATURES, ConstantRegressor, PlantedClassifier, PlantedRegressor,
                         brute_pd, numeric_grid, planted_data)

INPUT_KEYS = ["dataset", "features", "grid_resolution", "percentiles", "random_state",
              "response_method", "sample_size"]


@pytest.fixture(scope="module")
def regression():
    return planted_data()


@pytest.fixture(scope="module")
def classification():
    return planted_data(classification=True)


@pytest.fixture(scope="module")
def default_result(regression):
    return Interplays(regression, PlantedRegressor()).run(grid_resolution=5)


def reference_h2(response, X, columns, grid_resolution):
    """H² matrix computed from scratch with numpy, every curve recomputed per pair."""
    grids = [numeric_grid(X[:, c], grid_resolution) for c in columns]
    mu = np.mean(response(X))
    n = len(columns)
    out = np.full((n, n), np.nan)
    for i in range(n):
        for j in range(i + 1, n):
            ci = brute_pd(response, X, [columns[i]], [grids[i]]) - mu
            cj = brute_pd(response, X, [columns[j]], [grids[j]]) - mu
            p = brute_pd(response, X, [columns[i], columns[j]], [grids[i], grids[j]]) - mu
            r = p - ci[:, None] - cj[None, :]
            out[i, j] = out[j, i] = np.sum(r ** 2) / np.sum(p ** 2)
    return out


def test_default_call_covers_every_pair(default_result, regression):
    result = default_result
    assert result.key == "explain_interplay"
    assert result.data == regression.name and result.model == "planted-regressor"
    assert list(result.inputs) == INPUT_KEYS and result.inputs["features"] is None
    table = result.table
    assert list(table.index) == list(table.columns) == FEATURES
    matrix = table.to_numpy()
    assert np.isnan(np.diag(matrix)).all()
    np.testing.assert_array_equal(matrix, matrix.T)
    # only b and c interact
    assert matrix[1, 2] > 0.5
    off = [(i, j) for i in range(4) for j in range(4) if i != j and {i, j} != {1, 2}]
    assert all(abs(matrix[i, j]) < 1e-12 for i, j in off)


def test_value_and_chart_follow_the_table(default_result):
    result = default_result
    expected = result.table.to_dict()
    assert list(result.value) == FEATURES
    for col in FEATURES:
        assert list(result.value[col]) == FEATURES
        for row in FEATURES:
            a, b = result.value[col][row], expected[col][row]
            assert (math.isnan(a) and math.isnan(b)) or a == b
    chart = result.options
    assert "chart_id" in chart and chart["series"][0]["type"] == "heatmap"
    assert list(chart["xAxis"][0]["data"]) == FEATURES == list(chart["yAxis"][0]["data"])
    assert chart["title"]["text"] == "H-statistic" and chart["tooltip"]["precision"] == 4


def test_matches_a_numpy_reference(regression):
    X, _, _ = regression.get_X_y_data(dataset="test")
    model = PlantedRegressor(interaction=0.7)
    result = Interplays(regression, model).run(features=["a", "b", "c"], grid_resolution=4)
    np.testing.assert_allclose(result.table.to_numpy(),
                               reference_h2(model.predict, X, [0, 1, 2], 4), atol=1e-12)


def test_other_order_permutes_the_matrix(default_result, regression):
    order = ["c", "g", "a", "b"]
    result = Interplays(regression, PlantedRegressor()).run(features=order, grid_resolution=5)
    assert list(result.table.index) == list(result.table.columns) == order
    assert list(result.options["xAxis"][0]["data"]) == order
    np.testing.assert_allclose(result.table.to_numpy(),
                               default_result.table.loc[order, order].to_numpy(), atol=1e-12)


def test_one_feature_gives_a_single_nan(regression):
    result = Interplays(regression, PlantedRegressor()).run(features=("a",))
    assert result.table.shape == (1, 1) and np.isnan(result.table.iloc[0, 0])
    assert list(result.value) == ["a"] and math.isnan(result.value["a"]["a"])
    assert len(result.options["series"][0]["data"]) == 1


def test_constant_model_gives_nan_everywhere(regression):
    result = Interplays(regression, ConstantRegressor()).run(grid_resolution=3)
    assert np.isnan(result.table.to_numpy()).all()


@pytest.mark.parametrize("sample_size", [60, 1000, None])
def test_full_partition_leaves_the_generator_alone(regression, sample_size):
    np.random.seed(7)
    state = np.random.get_state()[1].copy()
    explainer = Interplays(regression, PlantedRegressor())
    first = explainer.run(features=["b", "c"], sample_size=sample_size, random_state=1)
    assert np.array_equal(np.random.get_state()[1], state)
    second = explainer.run(features=["b", "c"], sample_size=sample_size, random_state=2)
    assert first.table.equals(second.table)


def test_sampled_rows_follow_the_seeded_draw(regression):
    X, _, _ = regression.get_X_y_data(dataset="test")
    model = PlantedRegressor(interaction=0.5)
    explainer = Interplays(regression, model)
    result = explainer.run(features=["a", "b", "c"], sample_size=40, random_state=5,
                           grid_resolution=3)
    assert result.table.equals(explainer.run(features=["a", "b", "c"], sample_size=40,
                                             random_state=5, grid_resolution=3).table)
    np.random.seed(5)
    rows = X[np.random.choice(X.shape[0], 40, replace=False)]
    np.testing.assert_allclose(result.table.to_numpy(),
                               reference_h2(model.predict, rows, [0, 1, 2], 3), atol=1e-12)


def test_classifier_gets_classes_and_probability_centring(classification):
    model = PlantedClassifier()
    result = Interplays(classification, model).run(features=["a", "b", "c"], grid_resolution=3)
    X, y, _ = classification.get_X_y_data(dataset="test")
    np.testing.assert_array_equal(model.classes_, np.unique(y))
    proba = lambda rows: model.predict_proba(rows)[:, 1]
    np.testing.assert_allclose(result.table.to_numpy(), reference_h2(proba, X, [0, 1, 2], 3),
                               atol=1e-12)


@pytest.mark.parametrize("rows", [2, 3])
def test_a_classifier_on_a_few_rows_matches_the_reference(classification, rows):
    """scikit-learn's brute method mistakes a classifier's two rows for its two classes."""
    model = PlantedClassifier()
    result = Interplays(classification, model).run(features=["a", "b", "c"], sample_size=rows)
    X, _, _ = classification.get_X_y_data(dataset="test")
    np.random.seed(0)
    sample = X[np.random.choice(X.shape[0], rows, replace=False)]
    proba = lambda rows: model.predict_proba(rows)[:, 1]
    np.testing.assert_allclose(result.table.to_numpy(),
                               reference_h2(proba, sample, [0, 1, 2], 20), atol=1e-12)


def test_existing_classes_are_kept(classification):
    model = PlantedClassifier()
    model.classes_ = np.array([0, 1])
    kept = model.classes_
    Interplays(classification, model).run(features=["a", "b"], response_method="predict_proba")
    assert model.classes_ is kept


class OtherTask:
    """The data set with a task type that is neither regression nor classification."""

    task_type = "Clustering"

    def __init__(self, dataset):
        self._dataset = dataset

    def __getattr__(self, name):
        return getattr(self._dataset, name)


@pytest.mark.parametrize("build, kwargs", [
    (lambda ds: Interplays(ds, PlantedRegressor()), {"features": ["a", "zz"]}),
    (lambda ds: Interplays(ds, PlantedRegressor()), {"features": [1]}),
    (lambda ds: Interplays(ds, PlantedRegressor()), {"sample_size": 0}),
    (lambda ds: Interplays(OtherTask(ds), PlantedRegressor()), {}),
    (lambda ds: Interplays(ds, PlantedRegressor()), {"response_method": "predict_proba"}),
    (lambda ds: Interplays(ds, PlantedRegressor()), {"percentiles": (0.9, 0.1)}),
])
def test_bad_values_raise(regression, build, kwargs):
    with pytest.raises(ValueError):
        build(regression).run(**kwargs)


@pytest.mark.parametrize("argument, value", [
    ("dataset", None), ("sample_size", 10.0), ("sample_size", False), ("percentiles", [0, 1]),
    ("grid_resolution", None), ("grid_resolution", True), ("response_method", 1),
    ("random_state", 0.0), ("features", 3),
])
def test_wrong_types_are_refused(argument, value):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("the data set was read")

        feature_names = FEATURES

    with pytest.raises(TypeError, match=argument):
        Interplays(Untouchable(), PlantedRegressor()).run(**{argument: value})


cells = st.floats(-1e3, 1e3, allow_nan=False)


@settings(max_examples=60, deadline=None)
@given(st.integers(1, 5), st.integers(1, 5), st.data())
def test_h_squared_matches_a_loop(n_i, n_j, data):
    p = data.draw(arrays(float, (n_i, n_j), elements=cells))
    ci = data.draw(arrays(float, n_i, elements=cells))
    cj = data.draw(arrays(float, n_j, elements=cells))
    num = sum((p[a, b] - ci[a] - cj[b]) ** 2 for a in range(n_i) for b in range(n_j))
    den = sum(p[a, b] ** 2 for a in range(n_i) for b in range(n_j))
    got = h_squared(p, ci, cj)
    if den == 0:
        assert math.isnan(got) if num == 0 else got == math.inf
    else:
        assert got == pytest.approx(num / den, rel=1e-9, abs=1e-12)


def test_visualize_draws_horizontal_bars():
    chart = Interplays._visualize(["a", "b"], [0.1, 0.3])
    assert chart["series"][0]["type"] == "bar"
    assert chart["yAxis"][0]["type"] == "category" and list(chart["yAxis"][0]["data"]) == ["a", "b"]
    assert chart["title"]["text"] == "H-statistic" and chart["tooltip"]["precision"] == 4
