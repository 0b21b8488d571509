import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import OrdinalEncoder, StandardScaler

from trelvo.data.exploration.explore_axes import ExploreAxes

N_ROWS = 16  # the rows of the conftest's toy frame


@pytest.fixture
def loadings_spy(monkeypatch):
    """Records the keyword arguments that ``run`` hands to the loadings chart."""
    calls = []
    real = ExploreAxes._visualize_eigenscore_loadings

    def spy(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(ExploreAxes, "_visualize_eigenscore_loadings", staticmethod(spy))
    return calls


def _series(options, kind):
    return [s for s in options["series"] if s["type"] == kind]


# -- run ---------------------------------------------------------------------------------

def test_constructor_keeps_dataset_and_key(toy):
    explorer = ExploreAxes(toy)
    assert explorer.dataset is toy
    assert explorer.key == "data_explore_axes"
    assert not hasattr(explorer, "original_data")


def test_defaults_project_every_column(toy, loadings_spy):
    explorer = ExploreAxes(toy)
    result = explorer.run()

    assert result.key == "data_explore_axes" and result.data == "toy"
    assert result.model is None and result.value is None and result.func is None
    assert list(result.inputs) == ["categorical_encoding", "dataset", "features", "n_components",
                                   "random_state", "sample_size"]
    assert result.inputs == {"categorical_encoding": "ordinal", "dataset": "main", "features": None,
                             "n_components": None, "random_state": 0, "sample_size": None}
    # region and target are categorical, income and age numerical, opened a date: five features,
    # four prepared columns, so four components.
    assert list(result.table.columns) == ["PC1", "PC2", "PC3", "PC4"]
    assert list(result.table.index) == list(range(N_ROWS))
    (call,) = loadings_spy
    assert call["feature_names"] == ["region", "target", "income", "age"]
    assert call["n_components"] == 4 and call["components"].shape == (4, 4)
    np.testing.assert_array_equal(explorer.original_data, toy.get_data(dataset="main"))
    assert result.options["title"]["text"] == "PCA Loadings"


def test_scores_match_encoded_then_scaled_matrix(toy, loadings_spy, toy_frame):
    """Numerical before categorical in ``features``: the prepared matrix is still categorical first."""
    explorer = ExploreAxes(toy)
    result = explorer.run(features=["age", "region"])

    frame = toy_frame()
    codes = OrdinalEncoder().fit_transform(frame[["region"]].astype(object))
    scaled = StandardScaler().fit_transform(frame[["age"]])
    expected = PCA(n_components=2, random_state=0).fit_transform(np.hstack([codes, scaled]))
    np.testing.assert_allclose(result.table.to_numpy(), expected, atol=1e-10)
    assert loadings_spy[0]["feature_names"] == ["region", "age"]
    # The raw values keep the order that was asked for.
    data = toy.get_data()
    np.testing.assert_array_equal(explorer.original_data, data[:, [2, 1]])


def test_onehot_drops_first_category_and_features_cap_components(toy, loadings_spy):
    result = ExploreAxes(toy).run(features=["region", "age"], categorical_encoding="onehot")
    call = loadings_spy[0]
    assert call["feature_names"] == ["region_north", "region_south", "region_west", "age"]
    # Four prepared columns, but two features ask for two components.
    assert call["components"].shape == (2, 4)
    assert list(result.table.columns) == ["PC1", "PC2"]


def test_other_feature_types_are_kept_raw_but_not_projected(toy, loadings_spy, toy_frame):
    explorer = ExploreAxes(toy)
    explorer.run(features=["opened", "income"])
    assert loadings_spy[0]["feature_names"] == ["income"]
    assert list(explorer.original_data[:, 0]) == list(toy_frame()["opened"])


def test_n_components_is_capped_everywhere(toy):
    result = ExploreAxes(toy).run(features=["income", "age"], n_components=5)
    assert list(result.table.columns) == ["PC1", "PC2"]
    (bars,) = _series(result.options, "bar")
    assert [p["name"] for p in bars["data"]] == ["PC1", "PC2"]
    percent = [p["value"][1] for p in bars["data"]]
    assert sum(percent) == pytest.approx(100.0)
    (heat,) = _series(result.options, "heatmap")
    assert {cell[0] for cell in heat["data"]} == {0, 1}
    y_names = [axis["name"] for axis in result.options["yAxis"]]
    assert "Explained Variance (%)" in y_names


def test_string_features_is_one_name(toy):
    explorer = ExploreAxes(toy)
    result = explorer.run(features="income")
    assert list(result.table.columns) == ["PC1"]
    assert explorer.original_data.shape == (N_ROWS, 1)
    assert result.inputs["features"] == "income"


def test_partition_is_read(toy):
    result = ExploreAxes(toy).run(features=["income", "age"], dataset="train")
    assert result.table.shape[0] == toy.get_data(dataset="train").shape[0]
    with pytest.raises(ValueError, match="Unknown data set"):
        ExploreAxes(toy).run(dataset="nowhere")


def test_sampling(toy):
    explorer = ExploreAxes(toy)
    np.random.seed(123)
    state = np.random.get_state()[1].copy()
    for size in (None, N_ROWS, N_ROWS + 5):
        explorer.run(features=["income"], sample_size=size)
        np.testing.assert_array_equal(explorer.original_data[:, 0], toy.get_data()[:, 0])
    np.testing.assert_array_equal(np.random.get_state()[1], state)

    result = explorer.run(features=["income"], sample_size=5, random_state=3)
    np.random.seed(3)
    rows = np.random.choice(N_ROWS, 5, replace=False)
    np.testing.assert_array_equal(explorer.original_data[:, 0], toy.get_data()[rows, 0])
    assert list(result.table.index) == list(range(5))
    assert result.inputs["sample_size"] == 5


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"n_components": True}, "n_components", "int", "bool"),
    ({"n_components": np.int64(2)}, "n_components", "int", "int64"),
    ({"dataset": np.str_("main")}, "dataset", "str", "str_"),
    ({"sample_size": 2.0}, "sample_size", "int", "float"),
    ({"categorical_encoding": None}, "categorical_encoding", "str", "NoneType"),
    ({"random_state": None}, "random_state", "int", "NoneType"),
])
def test_run_refuses_wrong_types(toy, kwargs, name, expected, got):
    message = "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    with pytest.raises(TypeError) as info:
        ExploreAxes(toy).run(**kwargs)
    assert str(info.value) == message


def test_run_errors(toy):
    explorer = ExploreAxes(toy)
    with pytest.raises(ValueError, match="'salary' is not in list"):
        explorer.run(features=["income", "salary"])
    with pytest.raises(ValueError, match="Unsupported categorical_encoding 'binary'"):
        explorer.run(features=["region"], categorical_encoding="binary")
    # Without categorical features the encoding is never read.
    explorer.run(features=["income"], categorical_encoding="binary")
    with pytest.raises(ValueError):
        explorer.run(features=["opened"])


def test_failed_run_changes_nothing(toy):
    explorer = ExploreAxes(toy)
    explorer.run(features=["income", "age"])
    kept = explorer.original_data
    frame = toy.data.copy()
    names, types = list(toy.all_feature_names), list(toy.all_feature_types)
    for bad in ({"features": ["region"], "categorical_encoding": "binary"},
                {"features": ["income", "age"], "sample_size": 1}):
        with pytest.raises(ValueError):
            explorer.run(**bad)
    assert explorer.original_data is kept
    pd.testing.assert_frame_equal(toy.data, frame)
    assert toy.all_feature_names == names and toy.all_feature_types == types


def test_constant_data_warns_nothing_and_keeps_numpy_settings(load_dataset):
    ds = load_dataset(pd.DataFrame({"a": [1.0] * 6, "b": [2.0] * 6, "y": [0, 1] * 3}))
    before = np.geterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = ExploreAxes(ds).run(features=["a", "b"])
    assert np.geterr() == before
    np.testing.assert_array_equal(result.table.to_numpy(), np.zeros((6, 2)))


# -- cleaning and colours -------------------------------------------------------------------

def test_cleaning_keeps_scores_and_raw_rows_aligned(toy_nan):
    explorer = ExploreAxes(toy_nan)
    result = explorer.run(features=["income", "age", "region"])
    kept = [i for i in range(N_ROWS) if i not in (2, 5, 9)]
    assert result.table.shape[0] == len(kept)
    raw = toy_nan.get_data()
    np.testing.assert_array_equal(explorer.original_data, raw[kept][:, [0, 2, 1]])

    scatter = explorer.visualize_eigenscore_scatter(result.table.to_numpy(), feature_color="income")
    (series,) = scatter.options["series"]
    colours = [point[3] for point in series["data"]]
    np.testing.assert_allclose(colours, raw[kept, 0].astype(float))
    scores = result.table.to_numpy()
    np.testing.assert_allclose([point[:3] for point in series["data"]], scores[:, :3])


def test_colours_are_taken_by_name(toy):
    """A run on a subset in another order still colours each point by its own row's value."""
    explorer = ExploreAxes(toy)
    result = explorer.run(features=["age", "income", "region"])
    scores = result.table.to_numpy()
    raw = toy.get_data()

    numeric = explorer.visualize_eigenscore_scatter(scores, feature_color="age")
    colours = [point[3] for point in numeric.options["series"][0]["data"]]
    np.testing.assert_allclose(colours, raw[:, 2].astype(float))
    visual = numeric.options["visualMap"]
    assert visual["min"] == pytest.approx(min(colours)) and visual["max"] == pytest.approx(max(colours))

    categorical = explorer.visualize_eigenscore_scatter(scores, feature_color="region")
    assert categorical.options["legend"]["data"] == ["east", "north", "south", "west"]
    assert "visualMap" not in categorical.options or not categorical.options["visualMap"]
    for series in categorical.options["series"]:
        expected = scores[raw[:, 1] == series["name"], :3]
        np.testing.assert_allclose(series["data"], expected)


def test_colour_errors(toy):
    explorer = ExploreAxes(toy)
    scores = np.zeros((N_ROWS, 3))
    with pytest.raises(AttributeError, match="original_data"):
        explorer.visualize_eigenscore_scatter(scores, feature_color="age")
    explorer.run(features=["age", "income", "opened"])
    with pytest.raises(ValueError, match="'region' was not analysed by the latest run"):
        explorer.visualize_eigenscore_scatter(scores, feature_color="region")
    with pytest.raises(ValueError, match="hold 5 rows but the latest run kept 16"):
        explorer.visualize_eigenscore_scatter(scores[:5], feature_color="age")
    with pytest.raises(ValueError, match="'salary' is not in list"):
        explorer.visualize_eigenscore_scatter(scores, feature_color="salary")
    with pytest.raises(ValueError, match="only a numerical or a categorical"):
        explorer.visualize_eigenscore_scatter(scores, feature_color="opened")


# -- scatter ---------------------------------------------------------------------------------

def test_scatter_defaults_on_a_fresh_object(toy):
    scores = np.arange(N_ROWS * 5, dtype=float).reshape(N_ROWS, 5)
    explorer = ExploreAxes(toy)
    result = explorer.visualize_eigenscore_scatter(scores)
    options = result.options
    assert result.key == "data_explore_axes" and result.data == "toy"
    assert result.table is None and result.value is None and result.model is None
    assert [options[a]["name"] for a in ("xAxis3D", "yAxis3D", "zAxis3D")] == ["PC1", "PC2", "PC3"]
    assert options["title"]["text"] == "PC Scatter Plot"
    assert options["grid3D"]["boxWidth"] == options["grid3D"]["boxHeight"] == 120
    assert options["grid3D"]["boxDepth"] == 120
    np.testing.assert_allclose(options["series"][0]["data"], scores[:, :3])

    moved = explorer.visualize_eigenscore_scatter(scores, x_component_idx=4)
    assert moved.options["xAxis3D"]["name"] == "PC5"
    np.testing.assert_allclose([p[0] for p in moved.options["series"][0]["data"]], scores[:, 4])
    assert list(moved.inputs) == ["feature_color", "eigenscore_data", "random_state", "sample_method",
                                  "sample_size", "x_component_idx", "x_name", "y_component_idx",
                                  "y_name", "z_component_idx", "z_name"]
    assert moved.inputs["eigenscore_data"] is scores
    assert (moved.inputs["x_name"], moved.inputs["y_name"], moved.inputs["z_name"]) == ("PC5", "PC2", "PC3")
    assert moved.inputs["sample_size"] == 1000


def test_scatter_sampling(toy):
    explorer = ExploreAxes(toy)
    big = np.random.RandomState(1).randn(1500, 3)
    result = explorer.visualize_eigenscore_scatter(big)
    np.random.seed(0)
    rows = np.random.choice(1500, 1000, replace=False)
    np.testing.assert_allclose(result.options["series"][0]["data"], big[rows])

    np.random.seed(7)
    state = np.random.get_state()[1].copy()
    for size, method in ((None, "random"), (1500, "random"), (2000, "anything")):
        whole = explorer.visualize_eigenscore_scatter(big, sample_size=size, sample_method=method)
        np.testing.assert_allclose(whole.options["series"][0]["data"], big)
    np.testing.assert_array_equal(np.random.get_state()[1], state)

    with pytest.raises(ValueError, match="Unsupported sample_method 'stratified'"):
        explorer.visualize_eigenscore_scatter(big, sample_method="stratified")


def test_scatter_sample_is_the_same_with_and_without_colour(toy):
    explorer = ExploreAxes(toy)
    result = explorer.run(features=["income", "age", "region"])
    scores = result.table.to_numpy()
    plain = explorer.visualize_eigenscore_scatter(scores, sample_size=6, random_state=4)
    coloured = explorer.visualize_eigenscore_scatter(scores, feature_color="income", sample_size=6,
                                                     random_state=4)
    points = np.array(coloured.options["series"][0]["data"])
    np.testing.assert_allclose(points[:, :3], plain.options["series"][0]["data"])
    np.random.seed(4)
    rows = np.random.choice(N_ROWS, 6, replace=False)
    np.testing.assert_allclose(points[:, 3], toy.get_data()[rows, 0].astype(float))
    # The colour scale spans the drawn rows only.
    assert coloured.options["visualMap"]["max"] == pytest.approx(points[:, 3].max())


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"x_component_idx": True}, "x_component_idx", "int", "bool"),
    ({"y_component_idx": np.int64(1)}, "y_component_idx", "int", "int64"),
    ({"z_component_idx": None}, "z_component_idx", "int", "NoneType"),
    ({"feature_color": 3}, "feature_color", "str", "int"),
    ({"sample_method": None}, "sample_method", "str", "NoneType"),
    ({"sample_size": 10.0}, "sample_size", "int", "float"),
    ({"random_state": None}, "random_state", "int", "NoneType"),
])
def test_scatter_refuses_wrong_types(toy, kwargs, name, expected, got):
    message = "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    with pytest.raises(TypeError) as info:
        ExploreAxes(toy).visualize_eigenscore_scatter(np.zeros((4, 3)), **kwargs)
    assert str(info.value) == message


def test_scatter_needs_three_columns(toy):
    with pytest.raises(IndexError):
        ExploreAxes(toy).visualize_eigenscore_scatter(np.zeros((4, 2)))
