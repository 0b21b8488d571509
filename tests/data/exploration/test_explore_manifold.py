import subprocess
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import StandardScaler

from trelvo.data.exploration.explore_manifold import ExploreManifold

N_ROWS = 16  # the rows of the conftest's toy frame


@pytest.fixture
def fake_umap(monkeypatch):
    """A stand-in for umap-learn: records its settings and input, returns the first columns.

    The real embedding is slow to compile; these tests are about what reaches it and what
    comes back, which the stand-in makes exact.
    """
    calls = []

    class UMAP:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

        def fit_transform(self, matrix):
            calls.append((self.kwargs, matrix))
            return matrix[:, : self.kwargs["n_components"]] * 2.0

    module = types.ModuleType("umap")
    module.UMAP = UMAP
    monkeypatch.setitem(sys.modules, "umap", module)
    return calls


# -- run ---------------------------------------------------------------------------------

def test_constructor_keeps_dataset_and_key(toy):
    explorer = ExploreManifold(toy)
    assert explorer.dataset is toy
    assert explorer.key == "data_explore_manifold"
    assert not hasattr(explorer, "original_data")


def test_module_loads_without_umap():
    code = ("import sys, trelvo.data.exploration.explore_manifold as m; "
            "assert 'umap' not in sys.modules, 'umap loaded'")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_defaults_embed_every_column(toy, fake_umap, toy_frame):
    explorer = ExploreManifold(toy)
    result = explorer.run()

    assert result.key == "data_explore_manifold" and result.data == "toy"
    assert result.options is None and result.value is None and result.model is None
    assert result.func is None
    assert list(result.inputs) == ["categorical_encoding", "dataset", "features", "metric",
                                   "n_components", "n_neighbors", "random_state", "sample_size"]
    assert result.inputs == {"categorical_encoding": "ordinal", "dataset": "main", "features": None,
                             "metric": "euclidean", "n_components": 3, "n_neighbors": 15,
                             "random_state": 0, "sample_size": None}
    ((kwargs, matrix),) = fake_umap
    assert kwargs == {"n_components": 3, "n_neighbors": 15, "metric": "euclidean", "n_jobs": 1}
    # region and target are category codes (unscaled), then income and age standardised.
    frame = toy_frame()
    np.testing.assert_array_equal(matrix[:, 0], pd.Categorical(frame["region"]).codes)
    np.testing.assert_array_equal(matrix[:, 1], frame["target"])
    np.testing.assert_allclose(matrix[:, 2:], StandardScaler().fit_transform(frame[["income", "age"]]))
    assert list(result.table.columns) == ["D1", "D2", "D3"]
    assert list(result.table.index) == list(range(N_ROWS))
    np.testing.assert_allclose(result.table.to_numpy(), matrix[:, :3] * 2.0)
    np.testing.assert_array_equal(explorer.original_data, toy.get_data())


@pytest.mark.parametrize("kwargs, columns, n_dims", [
    ({"features": ["income", "age"]}, 2, 2),
    ({"features": ["region", "age"], "categorical_encoding": "onehot"}, 4, 3),
    ({"features": ["age", "region", "age"], "n_components": 2}, 3, 2),
])
def test_joined_matrix_and_dimension_cap(toy, fake_umap, kwargs, columns, n_dims):
    result = ExploreManifold(toy).run(metric="manhattan", n_neighbors=4, **kwargs)
    ((settings, matrix),) = fake_umap
    assert matrix.shape == (N_ROWS, columns)
    assert settings == {"n_components": n_dims, "n_neighbors": 4, "metric": "manhattan", "n_jobs": 1}
    assert list(result.table.columns) == ["D%d" % (i + 1) for i in range(n_dims)]


def test_onehot_block_is_dense_indicators(toy, fake_umap, toy_frame):
    ExploreManifold(toy).run(features=["age", "region"], categorical_encoding="onehot")
    ((_, matrix),) = fake_umap
    region = toy_frame()["region"]
    for column, category in zip(range(3), ["north", "south", "west"]):  # "east" is dropped
        np.testing.assert_array_equal(matrix[:, column], (region == category).astype(float))


def test_other_types_and_duplicates_reach_original_data(toy, fake_umap):
    explorer = ExploreManifold(toy)
    explorer.run(features=["opened", "income", "income"])
    ((_, matrix),) = fake_umap
    assert matrix.shape == (N_ROWS, 2)
    data = toy.get_data()
    np.testing.assert_array_equal(explorer.original_data, data[:, [3, 0, 0]])


def test_string_features_is_one_name(toy, fake_umap):
    explorer = ExploreManifold(toy)
    result = explorer.run(features="income")
    assert list(result.table.columns) == ["D1"]
    assert explorer.original_data.shape == (N_ROWS, 1)
    assert result.inputs["features"] == "income"


def test_sampling(toy, fake_umap):
    explorer = ExploreManifold(toy)
    np.random.seed(123)
    state = np.random.get_state()[1].copy()
    for size in (None, N_ROWS):
        explorer.run(features=["income"], sample_size=size)
        np.testing.assert_array_equal(explorer.original_data[:, 0], toy.get_data()[:, 0])
    np.testing.assert_array_equal(np.random.get_state()[1], state)

    result = explorer.run(features=["income"], sample_size=6, random_state=2)
    np.random.seed(2)
    rows = np.random.choice(N_ROWS, 6, replace=False)
    np.testing.assert_array_equal(explorer.original_data[:, 0], toy.get_data()[rows, 0])
    assert list(result.table.index) == list(range(6))


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"n_neighbors": True}, "n_neighbors", "int", "bool"),
    ({"n_components": None}, "n_components", "int", "NoneType"),
    ({"n_components": np.int32(2)}, "n_components", "int", "int32"),
    ({"metric": np.str_("euclidean")}, "metric", "str", "str_"),
    ({"dataset": None}, "dataset", "str", "NoneType"),
    ({"sample_size": 5.0}, "sample_size", "int", "float"),
    ({"categorical_encoding": 1}, "categorical_encoding", "str", "int"),
    ({"random_state": None}, "random_state", "int", "NoneType"),
])
def test_run_refuses_wrong_types(toy, kwargs, name, expected, got):
    message = "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    with pytest.raises(TypeError) as info:
        ExploreManifold(toy).run(**kwargs)
    assert str(info.value) == message


def test_run_errors(toy, fake_umap):
    explorer = ExploreManifold(toy)
    with pytest.raises(ValueError, match="'salary' is not in list"):
        explorer.run(features=["salary"])
    with pytest.raises(ValueError, match="Unsupported categorical_encoding 'binary'"):
        explorer.run(features=["region"], categorical_encoding="binary")
    explorer.run(features=["income"], categorical_encoding="binary")
    with pytest.raises(ValueError):
        explorer.run(features=["opened"])
    with pytest.raises(ValueError):
        explorer.run(features=[])


def test_failed_run_changes_nothing(toy, fake_umap, monkeypatch):
    explorer = ExploreManifold(toy)
    explorer.run(features=["income", "age"])
    kept = explorer.original_data
    frame = toy.data.copy()
    names, types_ = list(toy.all_feature_names), list(toy.all_feature_types)
    with pytest.raises(ValueError):
        explorer.run(features=["region"], categorical_encoding="binary")
    monkeypatch.setitem(sys.modules, "umap", None)  # umap-learn missing
    with pytest.raises(ImportError):
        explorer.run(features=["income"])
    assert explorer.original_data is kept
    pd.testing.assert_frame_equal(toy.data, frame)
    assert toy.all_feature_names == names and toy.all_feature_types == types_
    # The scatter does not need umap-learn.
    explorer.visualize_umap_scatter(np.zeros((N_ROWS, 3)), feature_color="age")


def test_numpy_settings_are_kept(fake_umap, load_dataset):
    ds = load_dataset(pd.DataFrame({"a": [1.0] * 6, "b": [2.0] * 6, "y": [0, 1] * 3}))
    before = np.geterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ExploreManifold(ds).run(features=["a", "b"])
    assert np.geterr() == before


# -- cleaning and colours -------------------------------------------------------------------

def test_cleaning_keeps_embedding_and_raw_rows_aligned(toy_nan, fake_umap):
    explorer = ExploreManifold(toy_nan)
    result = explorer.run(features=["age", "income", "region"])
    kept = [i for i in range(N_ROWS) if i not in (2, 5, 9)]
    assert result.table.shape == (len(kept), 3)
    raw = toy_nan.get_data()
    np.testing.assert_array_equal(explorer.original_data, raw[kept][:, [2, 0, 1]])

    embedding = result.table.to_numpy()
    scatter = explorer.visualize_umap_scatter(embedding, feature_color="income")
    (series,) = scatter.options["series"]
    np.testing.assert_allclose([p[3] for p in series["data"]], raw[kept, 0].astype(float))
    np.testing.assert_allclose([p[:3] for p in series["data"]], embedding)

    categorical = explorer.visualize_umap_scatter(embedding, feature_color="region")
    assert categorical.options["legend"]["data"] == ["east", "north", "south", "west"]
    regions = raw[kept, 1]
    for series in categorical.options["series"]:
        np.testing.assert_allclose(series["data"], embedding[regions == series["name"]])


def test_colour_errors(toy, fake_umap):
    explorer = ExploreManifold(toy)
    data = np.zeros((N_ROWS, 3))
    with pytest.raises(AttributeError, match="original_data"):
        explorer.visualize_umap_scatter(data, feature_color="age")
    explorer.run(features=["age", "income", "opened"])
    with pytest.raises(ValueError, match="'region' was not analysed by the latest run"):
        explorer.visualize_umap_scatter(data, feature_color="region")
    with pytest.raises(ValueError, match="holds 4 rows but the latest run kept 16"):
        explorer.visualize_umap_scatter(data[:4], feature_color="age")
    with pytest.raises(ValueError, match="only a numerical or a categorical"):
        explorer.visualize_umap_scatter(data, feature_color="opened")


# -- scatter ---------------------------------------------------------------------------------

def test_scatter_names_and_rows(toy):
    data = np.arange(N_ROWS * 5, dtype=float).reshape(N_ROWS, 5)
    explorer = ExploreManifold(toy)
    result = explorer.visualize_umap_scatter(data)
    options = result.options
    assert result.key == "data_explore_manifold" and result.data == "toy"
    assert [options[a]["name"] for a in ("xAxis3D", "yAxis3D", "zAxis3D")] == ["C1", "C2", "C3"]
    assert options["title"]["text"] == "Component Scatter Plot"
    assert options["grid3D"]["boxDepth"] == 120
    np.testing.assert_allclose(options["series"][0]["data"], data[:, :3])

    moved = explorer.visualize_umap_scatter(data, x_component_idx=4)
    assert moved.options["xAxis3D"]["name"] == "C5"
    assert list(moved.inputs) == ["feature_color", "eigenscore_data", "random_state", "sample_method",
                                  "sample_size", "x_component_idx", "x_name", "y_component_idx",
                                  "y_name", "z_component_idx", "z_name"]
    assert moved.inputs["x_name"] == "C5" and moved.inputs["z_name"] == "C3"


def test_scatter_sampling(toy):
    explorer = ExploreManifold(toy)
    big = np.random.RandomState(1).randn(1200, 3)
    result = explorer.visualize_umap_scatter(big, random_state=5)
    np.random.seed(5)
    rows = np.random.choice(1200, 1000, replace=False)
    np.testing.assert_allclose(result.options["series"][0]["data"], big[rows])
    whole = explorer.visualize_umap_scatter(big, sample_size=None, sample_method="other")
    np.testing.assert_allclose(whole.options["series"][0]["data"], big)
    with pytest.raises(ValueError, match="Unsupported sample_method"):
        explorer.visualize_umap_scatter(big, sample_method="other")


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"x_component_idx": np.int64(0)}, "x_component_idx", "int", "int64"),
    ({"z_component_idx": None}, "z_component_idx", "int", "NoneType"),
    ({"feature_color": ["age"]}, "feature_color", "str", "list"),
    ({"sample_size": True}, "sample_size", "int", "bool"),
    ({"random_state": None}, "random_state", "int", "NoneType"),
])
def test_scatter_refuses_wrong_types(toy, kwargs, name, expected, got):
    message = "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    with pytest.raises(TypeError) as info:
        ExploreManifold(toy).visualize_umap_scatter(np.zeros((4, 3)), **kwargs)
    assert str(info.value) == message


# -- the real embedding -----------------------------------------------------------------------

@pytest.mark.slow  # the first embedding in a process compiles umap-learn's kernels (about 20 s)
@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning")
def test_real_umap_embedding(toy_nan):
    pytest.importorskip("umap")
    explorer = ExploreManifold(toy_nan)
    result = explorer.run(features=["income", "age", "region"], n_neighbors=5, n_components=2)
    assert result.table.shape == (N_ROWS - 3, 2)
    assert list(result.table.columns) == ["D1", "D2"]
    assert np.isfinite(result.table.to_numpy()).all()
    assert explorer.original_data.shape == (N_ROWS - 3, 3)
