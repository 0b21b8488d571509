"""PDPExplainer: partial dependence curves, bars and maps."""

import numpy as np
import pandas as pd
import pytest
from scipy.stats.mstats import mquantiles

from trelvo.testsuite.explain.depcurve import PDPExplainer

from ..diagnose.conftest import half_split
from .planted_pd import (FEATURES, PlantedClassifier, PlantedRegressor, ProductRegressor, brute_pd,
                         numeric_grid, planted_data)

INPUT_KEYS = ["dataset", "features", "grid_resolution", "percentiles", "random_state",
              "response_method", "sample_size"]


@pytest.fixture(scope="module")
def regression():
    return planted_data()


@pytest.fixture(scope="module")
def classification():
    return planted_data(classification=True)


@pytest.fixture
def explainer(regression):
    return PDPExplainer(regression, PlantedRegressor())


def test_key_and_default_batch(explainer, regression):
    result = explainer.run()
    assert explainer.key == result.key == "explain_depcurve"
    assert result.data == regression.name and result.model == "planted-regressor"
    assert list(result.inputs) == INPUT_KEYS
    assert result.inputs["features"] is None and result.inputs["response_method"] == "auto"
    assert list(result.options) == FEATURES
    assert result.get_figure_names() == FEATURES
    assert all("chart_id" in chart for chart in result.options.values())
    assert isinstance(result.value, list) and isinstance(result.table, list)
    assert len(result.value) == len(result.table) == len(FEATURES)
    for value, table in zip(result.value, result.table):
        assert list(value) == ["Value", "Effect"]
        assert list(table.columns) == ["Value", "Effect"]
        np.testing.assert_array_equal(table["Effect"], value["Effect"])


@pytest.mark.parametrize("features", ["a", ("a",), ["a"]])
def test_one_name_forms_give_one_main_effect(explainer, regression, features):
    result = explainer.run(features=features, grid_resolution=7)
    assert "chart_id" in result.options
    assert result.inputs["features"] == features
    X, _, _ = regression.get_X_y_data(dataset="test")
    grid = numeric_grid(X[:, 0], 7)
    np.testing.assert_allclose(result.value["Value"], grid)
    reference = brute_pd(PlantedRegressor().predict, X, [0], [grid])
    np.testing.assert_allclose(result.value["Effect"], reference)
    pd.testing.assert_frame_equal(result.table, pd.DataFrame(result.value))
    chart = result.options
    assert chart["series"][0]["type"] == "line"
    assert chart["xAxis"][0]["name"] == "a"
    assert chart["yAxis"][0]["axisLine"]["show"] is False
    assert chart["title"]["text"] == "Partial Dependence Plot"
    assert chart["tooltip"]["precision"] == 4


def test_pair_follows_the_column_order_and_labels_axes_by_grid(explainer, regression):
    result = explainer.run(features=("c", "b"), grid_resolution=5)
    X, _, _ = regression.get_X_y_data(dataset="test")
    gb, gc = numeric_grid(X[:, 1], 5), numeric_grid(X[:, 2], 5)
    np.testing.assert_allclose(result.value["Value"][0], gb)
    np.testing.assert_allclose(result.value["Value"][1], gc)
    reference = brute_pd(PlantedRegressor().predict, X, [1, 2], [gb, gc])
    np.testing.assert_allclose(result.value["Effect"], reference)
    table = result.table
    assert table.index.name == "b" and table.columns.name == "c"
    np.testing.assert_allclose(table.index, gb)
    np.testing.assert_allclose(table.columns, gc)
    np.testing.assert_allclose(table.to_numpy(), reference)
    chart = result.options
    assert chart["series"][0]["type"] == "heatmap"
    assert chart["xAxis"][0]["name"] == "b" and chart["yAxis"][0]["name"] == "c"
    # axis labels are the grid values (uneven grids must not be drawn evenly spaced)
    np.testing.assert_allclose([float(t) for t in chart["xAxis"][0]["data"]], gb, rtol=1e-3)
    np.testing.assert_allclose([float(t) for t in chart["yAxis"][0]["data"]], gc, rtol=1e-3)
    assert chart["yAxis"][0].get("axisLine", {}).get("show") is not False


def test_pair_labels_follow_an_uneven_grid():
    # a feature with four distinct, unevenly spaced values: the grid is those values
    df = pd.DataFrame({"a": np.tile([0.0, 0.1, 0.5, 3.0], 30), "b": np.linspace(-1, 1, 120)})
    df["y"] = df["a"] * df["b"]
    ds = half_split(df, False)
    chart = PDPExplainer(ds, ProductRegressor()).run(features=("a", "b"), grid_resolution=5).options
    assert [float(t) for t in chart["xAxis"][0]["data"]] == [0.0, 0.1, 0.5, 3.0]


def test_batch_keeps_first_names_only(explainer):
    result = explainer.run(features=[("a",), ("b", "c")])
    assert list(result.options) == ["a", "b"]
    assert [table.shape[1] for table in result.table] == [2, 2]
    alone = explainer.run(features="b")
    np.testing.assert_allclose(result.value[1]["Effect"], alone.value["Effect"])


def test_batch_repeating_a_name_keeps_one_chart(explainer):
    result = explainer.run(features=[("a",), ["b"], ("a", "c")])
    assert list(result.options) == ["a", "b"]
    assert len(result.value) == len(result.table) == 3
    np.testing.assert_allclose(result.value[0]["Effect"], result.value[2]["Effect"])


def test_categorical_feature_gets_bars_over_its_categories(explainer, regression):
    # fewer grid points than categories: the grid is still every category
    result = explainer.run(features="g", grid_resolution=2)
    np.testing.assert_array_equal(result.value["Value"], [0.0, 1.0, 2.0])
    np.testing.assert_array_equal(result.table["Value"], [0.0, 1.0, 2.0])
    X, _, _ = regression.get_X_y_data(dataset="test")
    reference = brute_pd(PlantedRegressor().predict, X, [3], [np.array([0.0, 1.0, 2.0])])
    np.testing.assert_allclose(result.value["Effect"], reference)
    chart = result.options
    assert chart["series"][0]["type"] == "bar"
    assert [str(t) for t in chart["xAxis"][0]["data"]] == ["0.0", "1.0", "2.0"]
    assert chart["yAxis"][0]["axisLine"]["show"] is False


@pytest.mark.parametrize("features", [
    "zz",                    # unknown name
    ("a", "zz"),
    ("a", "b", "c"),         # more than two names in one effect
    (),                      # empty effect
    ["ab"],                  # a bare string that is no feature name, never its first letter
    [("a",), "bz"],
    ["a", ("b",)],           # names and groups mixed
    [("zz", "a")],           # a group that does not start with a feature name
    [()],
    5,
])
def test_bad_features_raise(explainer, features):
    with pytest.raises(ValueError):
        explainer.run(features=features)


@pytest.mark.parametrize("argument, value", [
    ("dataset", 1), ("sample_size", 10.0), ("sample_size", True), ("percentiles", [0, 1]),
    ("grid_resolution", None), ("grid_resolution", 5.0), ("grid_resolution", True),
    ("response_method", None), ("random_state", None), ("random_state", np.int64(1)),
])
def test_wrong_types_are_refused(argument, value):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("the data set was read")

    with pytest.raises(TypeError, match=argument):
        PDPExplainer(Untouchable(), PlantedRegressor()).run(**{argument: value})


@pytest.mark.parametrize("sample_size", [60, 1000, None])
def test_full_partition_leaves_the_generator_alone(explainer, sample_size):
    np.random.seed(123)
    state = np.random.get_state()[1].copy()
    first = explainer.run(features="a", sample_size=sample_size, random_state=1)
    assert np.array_equal(np.random.get_state()[1], state)
    second = explainer.run(features="a", sample_size=sample_size, random_state=2)
    np.testing.assert_array_equal(first.value["Effect"], second.value["Effect"])


def test_sampled_rows_follow_the_seeded_draw(explainer, regression):
    X, _, _ = regression.get_X_y_data(dataset="test")
    result = explainer.run(features="a", sample_size=59, random_state=3, grid_resolution=6)
    again = explainer.run(features="a", sample_size=59, random_state=3, grid_resolution=6)
    np.testing.assert_array_equal(result.value["Effect"], again.value["Effect"])
    np.random.seed(3)
    rows = X[np.random.choice(X.shape[0], 59, replace=False)]
    grid = numeric_grid(rows[:, 0], 6)
    np.testing.assert_allclose(result.value["Value"], grid)
    np.testing.assert_allclose(result.value["Effect"],
                               brute_pd(PlantedRegressor().predict, rows, [0], [grid]))
    other = explainer.run(features="a", sample_size=59, random_state=4, grid_resolution=6)
    assert not np.allclose(other.value["Effect"], result.value["Effect"])


def test_classifier_without_classes_gets_the_partition_labels(classification):
    model = PlantedClassifier()
    assert not hasattr(model, "classes_")
    result = PDPExplainer(classification, model).run(features="a", grid_resolution=5)
    _, y, _ = classification.get_X_y_data(dataset="test")
    np.testing.assert_array_equal(model.classes_, np.unique(y))
    X, _, _ = classification.get_X_y_data(dataset="test")
    proba = lambda rows: model.predict_proba(rows)[:, 1]
    np.testing.assert_allclose(result.value["Effect"],
                               brute_pd(proba, X, [0], [numeric_grid(X[:, 0], 5)]))


@pytest.mark.parametrize("rows", [1, 2, 3])
@pytest.mark.parametrize("features, grid_resolution, percentiles", [
    ("a", 20, (0, 1)),
    ("a", 2, (0.1, 0.9)),  # two distinct values, one percentile grid between them
    ("g", 20, (0, 1)),
    (("a", "b"), 20, (0, 1)),
])
def test_a_classifier_on_a_few_rows_matches_the_reference(classification, rows, features,
                                                         grid_resolution, percentiles):
    """scikit-learn's brute method mistakes a classifier's two rows for its two classes."""
    model = PlantedClassifier()
    result = PDPExplainer(classification, model).run(
        features=features, sample_size=rows, grid_resolution=grid_resolution,
        percentiles=percentiles)
    X, _, _ = classification.get_X_y_data(dataset="test")
    np.random.seed(0)
    sample = X[np.random.choice(X.shape[0], rows, replace=False)]
    columns = [FEATURES.index(name) for name in np.atleast_1d(features)]
    grids = []
    for column in columns:
        values = np.unique(sample[:, column])
        if column != FEATURES.index("g") and values.size >= grid_resolution:
            values = np.linspace(*mquantiles(sample[:, column], prob=percentiles),
                                 grid_resolution)
        grids.append(values)
    proba = lambda rows: model.predict_proba(rows)[:, 1]
    got = result.value["Value"] if len(columns) == 2 else [result.value["Value"]]
    for grid, expected in zip(got, grids):
        np.testing.assert_allclose(grid, expected)
    np.testing.assert_allclose(result.value["Effect"], brute_pd(proba, sample, columns, grids),
                               atol=1e-12)


def test_existing_classes_are_kept(classification):
    model = PlantedClassifier()
    model.classes_ = np.array([0, 1])
    kept = model.classes_
    PDPExplainer(classification, model).run(features="a", response_method="predict_proba")
    assert model.classes_ is kept


def test_regression_never_sets_classes(explainer):
    explainer.run(features="a")
    assert not hasattr(explainer.model, "classes_")


def test_regressor_refuses_another_response_method(explainer):
    with pytest.raises(ValueError, match="response_method"):
        explainer.run(features="a", response_method="predict_proba")


def test_planted_interaction_shows_in_the_map(explainer):
    effect = explainer.run(features=("b", "c"), grid_resolution=3).value["Effect"]
    # a + 2 b c + g: the corners where b c > 0 lie above those where b c < 0
    assert min(effect[0, 0], effect[-1, -1]) > max(effect[0, -1], effect[-1, 0]) + 1
    # along b at the middle of c (close to 0) the map is nearly flat
    assert np.ptp(effect[:, 1]) < 0.2


class ColourRegressor(PlantedRegressor):
    """Predicts a, plus 3 where the text feature "colour" is "red"."""

    name = "colour"

    def _predict(self, X):
        X = np.asarray(X, dtype=object)
        return X[:, 0].astype(float) + 3.0 * (X[:, 1] == "red")


def test_text_categories_keep_a_float_effect_column():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, 60),
                       "colour": rng.choice(["blue", "green", "red"], 60)})
    df["y"] = df["a"] + 3.0 * (df["colour"] == "red")
    ds = half_split(df, False)
    ds.set_feature_type("colour", "categorical")
    result = PDPExplainer(ds, ColourRegressor()).run(features="colour")
    assert list(result.value["Value"]) == ["blue", "green", "red"]
    table = result.table
    assert table["Effect"].dtype == np.float64
    assert list(table["Value"]) == ["blue", "green", "red"]
    pd.testing.assert_frame_equal(table, pd.DataFrame(result.value))
    effect = table["Effect"].to_numpy()
    np.testing.assert_allclose(effect[2] - effect[:2], 3.0)
    # the numerical feature's curve next to it in a batch: a line of slope 1
    batch = PDPExplainer(ds, ColourRegressor()).run(grid_resolution=4)
    curve = batch.table[0]
    assert curve.dtypes.tolist() == [np.float64, np.float64]
    np.testing.assert_allclose(np.diff(curve["Effect"]), np.diff(curve["Value"]))


@pytest.mark.parametrize("features", [None, [("a",), ("g",), ("b", "c")], ("b", "c")])
def test_the_partition_is_read_once_per_run(regression, monkeypatch, features):
    seen, read = [], regression.get_X_y_data

    def counting(dataset="main"):
        seen.append(dataset)
        return read(dataset=dataset)

    monkeypatch.setattr(regression, "get_X_y_data", counting)
    PDPExplainer(regression, PlantedRegressor()).run(features=features, dataset="train")
    assert seen == ["train"]


class MissingAsZeroRegressor(PlantedRegressor):
    """The planted response with a missing value read as 0."""

    name = "missing-as-zero"

    def _predict(self, X):
        return super()._predict(np.nan_to_num(np.asarray(X, dtype=float)))


def test_missing_values_are_no_grid_points():
    # The planted data with a tenth of a and of the category code g missing.
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, 200), "b": rng.uniform(-1, 1, 200),
                       "c": rng.uniform(-1, 1, 200), "g": rng.integers(0, 3, 200).astype(float)})
    df["y"] = df["a"] + 2.0 * df["b"] * df["c"] + df["g"]
    for name in ("a", "g"):
        df.loc[rng.choice(200, 20, replace=False), name] = np.nan
    ds = half_split(df, False)
    ds.set_feature_type("g", "categorical")
    X, _, _ = ds.get_X_y_data(dataset="test")
    assert np.isnan(X[:, 0]).any() and np.isnan(X[:, 3]).any()
    model = MissingAsZeroRegressor()
    explainer = PDPExplainer(ds, model)

    curve = explainer.run(features="a", grid_resolution=9)
    present = X[~np.isnan(X[:, 0]), 0]
    grid = numeric_grid(present, 9)
    np.testing.assert_allclose(curve.value["Value"], grid)
    assert not curve.table.isna().any().any()
    # the planted effect of a: slope 1, averaged over every row of the partition
    np.testing.assert_allclose(curve.value["Effect"],
                               brute_pd(model.predict, X, [0], [grid]))
    np.testing.assert_allclose(np.diff(curve.value["Effect"]), np.diff(grid))

    bars = explainer.run(features="g")
    assert list(bars.value["Value"]) == [0.0, 1.0, 2.0]
    np.testing.assert_allclose(np.diff(bars.value["Effect"]), [1.0, 1.0])

    pair = explainer.run(features=("a", "b"), grid_resolution=5)
    gx, gy = pair.value["Value"]
    np.testing.assert_allclose(gx, numeric_grid(present, 5))
    assert not np.isnan(gy).any() and not pair.table.index.isna().any()


def test_a_feature_without_present_values_is_named():
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"a": np.nan, "b": rng.uniform(-1, 1, 40), "c": rng.uniform(-1, 1, 40),
                       "g": rng.integers(0, 3, 40)})
    df["y"] = df["b"]
    ds = half_split(df, False)
    with pytest.raises(ValueError, match="'a' has no present values"):
        PDPExplainer(ds, PlantedRegressor()).run(features="a")
