import ast
import math

import mlflow
import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient

from trelvo.data import base as base_module
from trelvo.data.base import DataSetBase
from trelvo.exceptions import EmptyDataset
from trelvo.utils.constants import (CATEGORICAL, CLASSIFICATION, DATE, MIXED, NUMERICAL,
                                    REGRESSION)
from trelvo.utils.mlflow import get_mlflow_config

N_ROWS = 20


def make_frame(n=N_ROWS):
    rng = np.random.RandomState(1)
    return pd.DataFrame({
        "id": np.arange(n),
        "num": rng.randn(n),
        "cat": rng.choice(["a", "b", "c"], n),
        "mix": [1, "z", np.nan, None, 2.5] * (n // 5),
        "grp": rng.choice(["f", "m"], n),
        "when": pd.date_range("2021-01-01", periods=n),
        "w": rng.uniform(0.5, 2.0, n),
        "y": rng.randn(n),
    })


@pytest.fixture
def frame():
    return make_frame()


@pytest.fixture
def ds(frame):
    out = DataSetBase(name="unit")
    out.load_dataframe(frame)
    return out


def state_of(ds):
    """Everything a refused call must leave unchanged."""
    return {
        "schema": repr(ds.col_schema.to_dict()) if ds.col_schema is not None else None,
        "train": ds.train_idx.tolist(),
        "test": ds.test_idx.tolist(),
        "active": ds.active_sample_idx.tolist(),
        "protected": ds.protected_feature_names,
        "extra": ds.get_extra_data_list(),
        "splitted": ds.splitted,
        "columns": None if ds.data is None else list(ds.data.columns),
    }


def same_values(left, right):
    """Equal arrays, NaN matching NaN (also in object arrays)."""
    pd.testing.assert_frame_equal(pd.DataFrame(left), pd.DataFrame(right))


# -- construction and loading ------------------------------------------------------------

def test_load_dataframe_defaults(frame):
    ds = DataSetBase()
    ds.load_dataframe(frame)
    assert ds.name == "dataset" and ds.experiment_name == "default"
    assert ds.all_feature_names == list(frame.columns)
    assert ds.all_feature_types == [NUMERICAL, NUMERICAL, CATEGORICAL, MIXED, CATEGORICAL,
                                    DATE, NUMERICAL, NUMERICAL]
    # Last column is the target; date columns are not model inputs.
    assert ds.target_feature_name == "y" and ds.target_feature_type == NUMERICAL
    assert ds.task_type == REGRESSION
    assert ds.feature_names == ["id", "num", "cat", "mix", "grp", "w"]
    assert ds.n_features == 6 and ds.shape == (N_ROWS, 8)
    # Default split: every row on exactly one side, 20 % test, not an explicit split.
    assert sorted(ds.train_idx.tolist() + ds.test_idx.tolist()) == list(range(N_ROWS))
    assert len(ds.test_idx) == 4 and not ds.splitted
    assert ds.active_sample_idx.tolist() == list(range(N_ROWS))
    assert ds.get_data_list() == ["main", "train", "test"]


def test_load_dataframe_copies_and_normalises(frame):
    frame.index = range(100, 100 + N_ROWS)
    frame = frame.rename(columns={"num": 7})
    ds = DataSetBase()
    ds.load_dataframe(frame)
    frame.iloc[0, 0] = -99
    assert ds.raw_data["id"].iloc[0] == 0
    assert ds.raw_data.index.tolist() == list(range(N_ROWS))
    assert "7" in ds.all_feature_names


@pytest.mark.parametrize("data, error", [
    ([[1, 2]], TypeError),
    (pd.DataFrame(), ValueError),
    (pd.DataFrame({"a": []}), ValueError),
    (pd.DataFrame([[1, 2]], columns=[1, "1"]), ValueError),
])
def test_load_dataframe_refuses(ds, data, error):
    before = state_of(ds)
    with pytest.raises(error):
        ds.load_dataframe(data)
    assert state_of(ds) == before


def test_load_replaces_previous_data(ds, frame):
    ds.set_protected_features(["grp"])
    ds.set_raw_extra_data(name="extra", data=frame.iloc[:5])
    ds.set_random_split(test_ratio=0.5, random_state=1)
    ds.load_dataframe(frame.iloc[:10])
    assert ds.shape == (10, 8)
    assert ds.protected_feature_names == [] and ds.get_extra_data_list() == []
    assert not ds.splitted


def test_load_builtin_and_csv(ds, frame, monkeypatch, tmp_path):
    calls = []

    def fake_loader(name):
        calls.append(name)
        return frame.iloc[:5]

    monkeypatch.setattr(base_module, "load_builtin_data", fake_loader)
    ds.load("SimuCredit")
    assert calls == ["SimuCredit"] and ds.shape == (5, 8)

    path = tmp_path / "data.csv"
    frame[["num", "cat", "y"]].to_csv(path, index=False)
    ds.load_csv(path)
    assert ds.all_feature_names == ["num", "cat", "y"] and ds.shape == (N_ROWS, 3)


def test_load_builtin_errors_pass_through(ds):
    with pytest.raises(RuntimeError, match="The specified data does not exist."):
        ds.load("NoSuchData")


@pytest.mark.parametrize("name", ["a/b", "a\\b", "..", "x'y", 'x"y', "", "  "])
def test_name_refused(name):
    with pytest.raises(ValueError):
        DataSetBase(name=name)


@pytest.mark.parametrize("kwargs", [{"name": None}, {"name": 1}, {"experiment_name": None}])
def test_constructor_types(kwargs):
    with pytest.raises(TypeError):
        DataSetBase(**kwargs)


def test_empty_data_set():
    ds = DataSetBase()
    assert ds.is_empty() and ds.data is None and ds.raw_data is None and ds.shape is None
    assert ds.feature_names == [] and ds.all_feature_names == [] and ds.task_type is None
    assert ds.target_feature_name is None and ds.protected_data is None and ds.train_x is None
    for call in (lambda: ds.get_X_y_data(), lambda: ds.get_data(), lambda: ds.set_target("y"),
                 lambda: ds.set_random_split(), lambda: ds.register(name="x"),
                 lambda: ds.to_df()):
        with pytest.raises(EmptyDataset):
            call()


def test_mlflow_settings():
    ds = DataSetBase()
    ds._init_mlflow_settings()
    assert isinstance(ds.mlflow_client, MlflowClient)
    assert mlflow.get_tracking_uri() == get_mlflow_config()[1]


# -- reading samples ------------------------------------------------------------------

def test_get_X_y_data_forms(ds, frame):
    x, y, weight = ds.get_X_y_data(dataset="main")
    # "cat", "mix" and "grp" hold text, so X is an object matrix.
    assert x.shape == (N_ROWS, 6) and x.dtype == object and weight is None
    assert y.shape == (N_ROWS, 1) and y.dtype == np.float64
    ds.set_active_features(["id", "num", "w", "y"])
    ds.set_sample_weight("w")
    x, y, weight = ds.get_X_y_data(dataset="main")
    assert ds.feature_names == ["id", "num"] and x.dtype == np.float64
    np.testing.assert_array_equal(x[:, 1], frame["num"].to_numpy())
    np.testing.assert_array_equal(weight, frame["w"].to_numpy())
    ds.set_target(None)
    assert ds.get_X_y_data()[1] is None
    np.testing.assert_array_equal(ds.train_x, ds.get_X_y_data(dataset="train")[0])


def test_get_data_columns(ds, frame):
    full = ds.get_data(dataset="main")
    assert full.shape == (N_ROWS, 8)
    ds.set_active_features(["id", "num"])
    # Active columns only: the target was not listed, so it is inactive too.
    active = ds.get_data(dataset="main", active_feature=True)
    np.testing.assert_array_equal(active[:, 0], frame["id"].to_numpy())
    assert active.shape == (N_ROWS, 2)


@pytest.mark.parametrize("dataset", ["main", "train", "test"])
def test_rows_aligned_after_active_sample_changes(ds, dataset):
    ds.set_protected_features(["grp", "id"])
    ds.set_random_split(test_ratio=0.4, random_state=5)
    keep = [0, 1, 3, 4, 8, 9, 10, 13, 15, 16, 19]
    ds.set_active_samples(sample_idx=keep)
    split = {"main": np.arange(N_ROWS), "train": ds.train_idx, "test": ds.test_idx}[dataset]
    expected = [int(i) for i in split if i in keep]

    x, y, _ = ds.get_X_y_data(dataset=dataset)
    data = ds.get_data(dataset=dataset)
    protected = ds.get_protected_data(dataset=dataset)
    raw = ds.raw_data
    assert x[:, 0].astype(int).tolist() == expected
    assert data[:, 0].astype(int).tolist() == expected
    assert protected[:, 1].astype(int).tolist() == expected
    assert protected[:, 0].tolist() == raw["grp"].iloc[expected].tolist()
    np.testing.assert_array_equal(y[:, 0], raw["y"].to_numpy()[expected])
    # Without active_sample every row of the sample comes back.
    assert ds.get_data(dataset=dataset, active_sample=False).shape[0] == len(split)

    ds.set_active_samples()
    assert ds.get_X_y_data(dataset=dataset)[0].shape[0] == len(split)


def test_protected_data(ds, frame):
    ds.set_protected_features(["grp", "num"])
    ds.set_active_samples(sample_idx=[2, 5])
    table = ds.protected_data
    assert list(table.columns) == ["grp", "num"] and table.index.tolist() == [0, 1]
    assert table["num"].tolist() == frame["num"].iloc[[2, 5]].tolist()
    ds.set_protected_features(None)
    assert ds.protected_feature_names == [] and ds.get_protected_data().shape == (2, 0)


@pytest.mark.parametrize("features, error", [
    (["nope"], ValueError),
    (["grp", "grp"], ValueError),
    (("grp",), TypeError),
])
def test_protected_features_refused(ds, features, error):
    ds.set_protected_features(["num"])
    with pytest.raises(error):
        ds.set_protected_features(features)
    assert ds.protected_feature_names == ["num"]


def test_unknown_sample_name(ds):
    with pytest.raises(ValueError, match="Unknown data set 'nope'"):
        ds.get_X_y_data(dataset="nope")
    with pytest.raises(TypeError):
        ds.get_X_y_data(dataset=None)


# -- split and active samples -----------------------------------------------------------

def test_random_split_reproducible(frame):
    first, second = DataSetBase(), DataSetBase()
    for ds in (first, second):
        ds.load_dataframe(frame)
        ds.set_random_split(test_ratio=0.3, random_state=7)
    assert first.train_idx.tolist() == second.train_idx.tolist()
    assert first.test_idx.tolist() == second.test_idx.tolist()
    assert first.splitted
    assert len(first.test_idx) == math.ceil(0.3 * N_ROWS)
    assert sorted(first.train_idx.tolist() + first.test_idx.tolist()) == list(range(N_ROWS))
    second.set_random_split(test_ratio=0.3, random_state=8)
    assert second.test_idx.tolist() != first.test_idx.tolist()


def test_random_split_ratio_on_active_samples(ds):
    ds.set_active_samples(sample_idx=list(range(10)))
    ds.set_random_split(test_ratio=0.3, random_state=0)
    active_test = [i for i in ds.test_idx if i < 10]
    assert len(active_test) == 3
    assert ds.get_X_y_data(dataset="test")[0].shape[0] == 3
    # Inactive rows are split too, so reactivating them keeps every row on one side.
    assert sorted(ds.train_idx.tolist() + ds.test_idx.tolist()) == list(range(N_ROWS))


@pytest.mark.parametrize("kwargs, error", [
    ({"test_ratio": 0}, ValueError),
    ({"test_ratio": 1}, ValueError),
    ({"test_ratio": 1.5}, ValueError),
    ({"test_ratio": float("nan")}, ValueError),
    ({"test_ratio": "0.2"}, TypeError),
    ({"random_state": -1}, ValueError),
    ({"random_state": 1.0}, TypeError),
    ({"random_state": None}, TypeError),
])
def test_random_split_refused(ds, kwargs, error):
    before = state_of(ds)
    with pytest.raises(error):
        ds.set_random_split(**kwargs)
    assert state_of(ds) == before


def test_random_split_needs_two_active_samples(ds):
    ds.set_active_samples(sample_idx=[3])
    before = state_of(ds)
    with pytest.raises(ValueError, match="empty"):
        ds.set_random_split(test_ratio=0.5)
    assert state_of(ds) == before


def test_explicit_split(ds):
    ds.set_train_idx(train_idx=[5, 1, 3])
    ds.set_test_idx(test_idx=np.array([0, 2]))
    assert ds.splitted
    # The split is read in the order given.
    assert ds.get_X_y_data(dataset="train")[0][:, 0].astype(int).tolist() == [5, 1, 3]
    ds.set_test_idx(test_idx=range(18, 20))
    assert ds.test_idx.tolist() == [18, 19]
    assert ds.col_schema.raw_test_idx.tolist() == [18, 19]


@pytest.mark.parametrize("value, error", [
    ([0, N_ROWS], ValueError),
    ([-1], ValueError),
    ([1, 1], ValueError),
    ([[0, 1]], ValueError),
    ([True, False], TypeError),
    ([0.0, 1.0], TypeError),
    (3, TypeError),
    ("01", TypeError),
    ({0, 1}, TypeError),
])
def test_row_positions_refused(ds, value, error):
    before = state_of(ds)
    for call in (lambda: ds.set_train_idx(train_idx=value),
                 lambda: ds.set_test_idx(test_idx=value),
                 lambda: ds.set_active_samples(sample_idx=value)):
        with pytest.raises(error):
            call()
    assert state_of(ds) == before


def test_split_positions_not_none(ds):
    for call in (lambda: ds.set_train_idx(train_idx=None),
                 lambda: ds.set_test_idx(test_idx=None)):
        with pytest.raises(TypeError):
            call()


def test_active_samples_need_one_row(ds):
    with pytest.raises(ValueError):
        ds.set_active_samples(sample_idx=[])


def test_inactive_rows_recorded_in_schema(ds):
    ds.set_train_idx(train_idx=list(range(10)))
    ds.set_test_idx(test_idx=list(range(10, 20)))
    ds.set_active_samples(sample_idx=list(range(2, 18)))
    schema = ds.col_schema
    assert schema.inactive_sample_idx.tolist() == [0, 1, 18, 19]
    assert schema.inactive_sample_idx_train.tolist() == [0, 1]
    assert schema.inactive_sample_idx_test.tolist() == [18, 19]


# -- roles, types, features -----------------------------------------------------------

def test_target_sets_task_type(ds):
    ds.set_target("grp")
    assert ds.task_type == CLASSIFICATION and ds.target_feature_type == CATEGORICAL
    assert "grp" not in ds.feature_names and "y" in ds.feature_names
    ds.set_task_type(REGRESSION)
    assert ds.task_type == REGRESSION
    ds.set_target(None)
    assert ds.target_feature_name is None and ds.target_feature_type is None


def test_feature_type_and_active_features(ds):
    ds.set_feature_type("id", CATEGORICAL)
    assert ds.all_feature_types[0] == CATEGORICAL
    ds.set_active_features(["num", "cat"])
    assert ds.feature_names == ["num", "cat"]
    ds.set_prediction("w")
    ds.set_prediction_proba("id")
    assert ds.prediction_name == "w" and ds.prediction_proba_name == "id"


@pytest.mark.parametrize("call, error", [
    (lambda ds: ds.set_target("nope"), ValueError),
    (lambda ds: ds.set_sample_weight("nope"), ValueError),
    (lambda ds: ds.set_prediction("nope"), ValueError),
    (lambda ds: ds.set_prediction_proba("nope"), ValueError),
    (lambda ds: ds.set_feature_type("nope", NUMERICAL), ValueError),
    (lambda ds: ds.set_feature_type("num", DATE), ValueError),
    (lambda ds: ds.set_sample_weight("cat"), ValueError),
    (lambda ds: ds.set_sample_weight("y"), ValueError),
    (lambda ds: ds.set_task_type("regression"), ValueError),
    (lambda ds: ds.set_active_features(["num", "nope"]), ValueError),
    (lambda ds: ds.set_active_features(("num",)), TypeError),
    (lambda ds: ds.set_target(1), TypeError),
])
def test_role_and_type_setters_refused(ds, call, error):
    before = state_of(ds)
    with pytest.raises(error):
        call(ds)
    assert state_of(ds) == before


# -- extra data and preprocessed forms ------------------------------------------------

def test_extra_data(ds, frame):
    extra = frame.iloc[:6][list(reversed(frame.columns))]
    ds.set_raw_extra_data(name="oot", data=extra)
    ds.set_raw_extra_data(name="recent", data=frame.iloc[6:9])
    assert ds.get_data_list() == ["main", "train", "test", "oot", "recent"]
    assert ds.get_extra_data_list() == ["oot", "recent"]
    assert list(ds.raw_extra_data["oot"].columns) == list(frame.columns)
    x, y, _ = ds.get_X_y_data(dataset="recent")
    assert x[:, 0].astype(int).tolist() == [6, 7, 8] and y.shape == (3, 1)
    ds.delete_extra_data("oot")
    assert ds.get_extra_data_list() == ["recent"]


@pytest.mark.parametrize("name, data, error", [
    ("train", None, ValueError),
    ("main", None, ValueError),
    ("", None, ValueError),
    ("oot", None, ValueError),
    ("new", "missing-column", ValueError),
    ("new", "extra-column", ValueError),
    ("new", "list", TypeError),
    (None, None, TypeError),
])
def test_extra_data_refused(ds, frame, name, data, error):
    ds.set_raw_extra_data(name="oot", data=frame.iloc[:3])
    data = {None: frame.iloc[:3],
            "missing-column": frame.iloc[:3].drop(columns="num"),
            "extra-column": frame.iloc[:3].assign(more=1),
            "list": [[1, 2]]}[data]
    before = {k: v.copy() for k, v in ds.raw_extra_data.items()}
    with pytest.raises(error):
        ds.set_raw_extra_data(name=name, data=data)
    assert list(ds.raw_extra_data) == list(before)
    with pytest.raises(ValueError):
        ds.delete_extra_data("nope")


def test_preprocessed_forms(ds, frame):
    ds.set_raw_extra_data(name="oot", data=frame.iloc[:4])
    ds.set_feature_type("id", CATEGORICAL)
    ds.set_sample_weight("w")
    processed = ds.to_df(raw_data=True)
    processed["num"] = processed["num"] * 10
    processed.insert(2, "num_missing", 0)
    ds._set_data(processed)
    # A new column joins the schema; the others keep type and role.
    assert ds.all_feature_names[:3] == ["id", "num", "num_missing"]
    assert ds.all_feature_types[0] == CATEGORICAL and ds.sample_weight_name == "w"
    assert "num_missing" in ds.feature_names
    assert ds.raw_data["num"].tolist() == frame["num"].tolist()
    np.testing.assert_allclose(ds.to_df(raw_data=False)["num"], frame["num"] * 10)

    # The extra data is still in raw form until it is converted as well.
    with pytest.raises(ValueError, match="preprocess it again"):
        ds.get_X_y_data(dataset="oot")
    with pytest.raises(ValueError):
        ds._set_extra_data(name="oot", data=frame.iloc[:4])
    ds._set_extra_data(name="oot", data=processed.iloc[:4])
    assert ds.get_X_y_data(dataset="oot")[0].shape == (4, 6)

    ds._set_data()
    ds._set_extra_data()
    assert ds.all_feature_names == list(frame.columns)
    assert ds.all_feature_types[0] == CATEGORICAL and ds.sample_weight_name == "w"
    pd.testing.assert_frame_equal(ds.data, ds.raw_data)
    pd.testing.assert_frame_equal(ds.extra_data["oot"], ds.raw_extra_data["oot"])


@pytest.mark.parametrize("call", [
    lambda ds, f: ds._set_data(f.iloc[:5]),
    lambda ds, f: ds._set_extra_data(name="nope"),
    lambda ds, f: ds._set_extra_data(data=f),
    lambda ds, f: ds._set_extra_data(name="oot", data=f),
    lambda ds, f: ds._set_raw_data(f.drop(columns="num")),
    lambda ds, f: ds._set_raw_data(f.iloc[:5]),
])
def test_preprocessed_forms_refused(ds, frame, call):
    ds.set_raw_extra_data(name="oot", data=frame.iloc[:4])
    before = state_of(ds)
    with pytest.raises(ValueError):
        call(ds, frame)
    assert state_of(ds) == before


def test_set_raw_data_keeps_settings(ds, frame):
    ds.set_target("grp")
    ds.set_random_split(test_ratio=0.5, random_state=2)
    split = ds.train_idx.tolist()
    changed = frame[list(reversed(frame.columns))].copy()
    changed["num"] = 0.0
    ds._set_raw_data(changed)
    assert ds.raw_data["num"].eq(0.0).all() and list(ds.raw_data.columns) == list(frame.columns)
    assert ds.target_feature_name == "grp" and ds.train_idx.tolist() == split
    pd.testing.assert_frame_equal(ds.data, ds.raw_data)


def test_set_raw_data_fills_an_empty_data_set(frame):
    """A data set built from stacked partitions, as derived data sets are made."""
    stacked = pd.concat([frame.iloc[:12], frame.iloc[12:]])
    ds = DataSetBase()
    ds._set_raw_data(stacked)
    ds.set_train_idx(train_idx=np.arange(12))
    ds.set_test_idx(test_idx=np.arange(12, N_ROWS))
    ds.set_raw_extra_data(name="oot", data=frame.iloc[:3])
    ds.set_target("y")
    assert ds.raw_data.index.tolist() == list(range(N_ROWS))
    assert ds.get_X_y_data(dataset="test")[0][:, 0].astype(int).tolist() == list(range(12, 20))
    assert ds.get_data_list() == ["main", "train", "test", "oot"]


# -- registration round trip -----------------------------------------------------------

def configure(ds, frame):
    ds.set_target("grp")
    ds.set_task_type(CLASSIFICATION)
    ds.set_sample_weight("w")
    ds.set_prediction("num")
    ds.set_feature_type("id", CATEGORICAL)
    ds.set_protected_features(["cat", "id"])
    ds.set_active_samples(sample_idx=list(range(1, N_ROWS)))
    ds.set_random_split(test_ratio=0.25, random_state=3)
    ds.set_raw_extra_data(name="oot", data=frame.iloc[:5])
    for name in [None, "oot"]:
        processed = ds.to_df() if name is None else ds.raw_extra_data[name].copy()
        processed["indicator"] = processed["mix"].isna().astype(int)
        if name is None:
            ds._set_data(processed)
        else:
            ds._set_extra_data(name=name, data=processed)


def assert_same_data_set(loaded, original):
    pd.testing.assert_frame_equal(loaded.raw_data, original.raw_data)
    pd.testing.assert_frame_equal(loaded.data, original.data)
    assert loaded.col_schema.to_dict()["features"] == original.col_schema.to_dict()["features"]
    for view in ("task_type", "target_feature_name", "sample_weight_name", "prediction_name",
                 "feature_names", "feature_types", "protected_feature_names", "splitted",
                 "get_extra_data_list"):
        left, right = getattr(loaded, view), getattr(original, view)
        assert (left() if callable(left) else left) == (right() if callable(right) else right)
    for view in ("train_idx", "test_idx", "active_sample_idx"):
        assert getattr(loaded, view).tolist() == getattr(original, view).tolist()
    for name in original.get_extra_data_list():
        pd.testing.assert_frame_equal(loaded.raw_extra_data[name], original.raw_extra_data[name])
        pd.testing.assert_frame_equal(loaded.extra_data[name], original.extra_data[name])
    for sample in original.get_data_list():
        for left, right in zip(loaded.get_X_y_data(dataset=sample),
                               original.get_X_y_data(dataset=sample)):
            same_values(left, right)
        same_values(loaded.get_protected_data(dataset=sample),
                    original.get_protected_data(dataset=sample))


def test_register_round_trip(ds, frame):
    configure(ds, frame)
    tags = {"preprocessing": {"features": [{"name": "num", "active": True}],
                              "global_settings": {"test_ratio": 0.25, "seed": np.int64(3)}},
            "owner": "team a"}
    ds.register(name="credit v1", tags=tags)

    table = ds.list_registered_data()
    assert table["Name"].tolist() == ["credit v1"]
    assert {"Name", "Id", "Updated Time", "Tags"} <= set(table.columns)
    listed = table["Tags"].iloc[0]
    assert ast.literal_eval(listed["data_splits"]) == {"main": 19, "train": 14, "test": 5,
                                                       "oot": 5}
    assert listed["splitted"] == "True" and listed["owner"] == "team a"
    assert ast.literal_eval(listed["preprocessing"])["global_settings"]["seed"] == 3
    assert ds.list_registered_data("credit v1")["Id"].tolist() == table["Id"].tolist()
    assert ds.list_registered_data("other").empty

    loaded = DataSetBase(name="fresh", experiment_name="elsewhere")
    loaded.load_registered_data("credit v1")
    assert loaded.name == "credit v1" and loaded.experiment_name == "elsewhere"
    assert loaded.col_schema.tags["preprocessing"]["global_settings"] == {"test_ratio": 0.25,
                                                                          "seed": 3}
    assert_same_data_set(loaded, ds)
    # Registering does not rename the object it is called on.
    assert ds.name == "unit"

    # The same name again: refused, then replaced with override.
    with pytest.raises(ValueError, match="already registered"):
        ds.register(name="credit v1")
    ds.delete_extra_data("oot")
    ds.register(name="credit v1", override=True, tags={"owner": "team b"})
    table = ds.list_registered_data()
    assert table["Name"].tolist() == ["credit v1"]
    assert table["Tags"].iloc[0]["owner"] == "team b"
    reloaded = DataSetBase()
    reloaded.load_registered_data("credit v1")
    assert reloaded.get_extra_data_list() == [] and reloaded.col_schema.tags == {"owner": "team b"}

    ds.delete_registered_data("credit v1")
    assert ds.list_registered_data().empty
    with pytest.raises(ValueError, match="No registered data set"):
        reloaded.load_registered_data("credit v1")
    assert reloaded.get_extra_data_list() == [] and reloaded.name == "credit v1"


def test_reregister_keeps_tags(ds, frame):
    """Registering a loaded data set again without tags keeps the stored tags."""
    ds.set_raw_extra_data(name="oot", data=frame.iloc[:5])
    ds.register(name="base", tags={"preprocessing": {"features": [], "global_settings": {}}})
    copy = DataSetBase()
    copy.load_registered_data("base")
    copy.delete_extra_data("oot")
    copy.register(name="base", override=True)
    tags = copy.list_registered_data("base")["Tags"].iloc[0]
    assert ast.literal_eval(tags["data_splits"]) == {"main": N_ROWS, "train": 16, "test": 4}
    assert tags["splitted"] == "False"
    again = DataSetBase()
    again.load_registered_data("base")
    assert again.col_schema.tags == {"preprocessing": {"features": [], "global_settings": {}}}


@pytest.mark.parametrize("kwargs, error", [
    ({"name": "a/b"}, ValueError),
    ({"name": "it's"}, ValueError),
    ({"name": 5}, TypeError),
    ({"tags": {"data_splits": "x"}}, ValueError),
    ({"tags": {"mlflow.note": "x"}}, ValueError),
    ({"tags": {"bad|key": "x"}}, ValueError),
    ({"tags": {1: "x"}}, TypeError),
    ({"tags": {"k": object()}}, ValueError),
    ({"tags": [("k", "v")]}, TypeError),
])
def test_register_refused(ds, kwargs, error, monkeypatch):
    def store_reached(**_):
        raise AssertionError("the store was reached before the arguments were checked")

    monkeypatch.setattr(base_module.registry, "register_data_", store_reached)
    with pytest.raises(error):
        ds.register(**{"name": "ok", **kwargs})


@pytest.mark.parametrize("name", ["", "a/b", "x'y"])
def test_registry_names_checked_on_every_call(ds, name):
    for call in (ds.load_registered_data, ds.delete_registered_data,
                 ds.list_registered_data):
        with pytest.raises(ValueError):
            call(name)


def test_delete_unknown_name(ds):
    with pytest.raises(ValueError, match="No registered data set"):
        ds.delete_registered_data("never")


@pytest.mark.parametrize("column", [
    pd.Series([1, "z", np.nan, None, 2.5, True, -7], dtype=object),
    pd.Series(["a", np.nan, "b", np.nan, "c", "d", "e"], dtype=object),
    pd.Series(["a", None, "b", None, "c", "d", "e"], dtype=object),
    pd.Series([None] * 7, dtype=object),
    pd.Series([np.nan] * 7, dtype=object),
    pd.Series([b"\x00b", pd.Timestamp("2021-05-01 10:00"),
               pd.Timestamp("2021-05-01").date(), pd.NA, pd.NaT, float("inf"), "x"],
              dtype=object),
    pd.Series(["a", "b", "a", None, "b", "a", "c"], dtype="category"),
    pd.Series([1, None, 3, 4, 5, 6, 7], dtype="Int64"),
    pd.Series(["x", None, "y", "z", "x", "y", "z"], dtype="string"),
    pd.Series(pd.date_range("2021-01-01", periods=7, tz="Europe/Paris")),
    pd.Series(np.arange(7, dtype=np.uint8)),
    pd.Series(np.linspace(0, 1, 7, dtype=np.float32)),
    pd.Series([True, False] * 3 + [True]),
], ids=["mixed", "text-nan", "text-none", "all-none", "all-nan", "objects", "category",
        "nullable-int", "string", "tz-dates", "uint8", "float32", "bool"])
def test_stored_columns_keep_values_and_types(tmp_path, column):
    frame = pd.DataFrame({"col": column, "n": np.arange(7)})
    record = base_module._write_parquet(frame, str(tmp_path / "f.parquet"))
    back = base_module._read_parquet(str(tmp_path), record)
    pd.testing.assert_frame_equal(back, frame)
    assert [type(v) for v in back["col"]] == [type(v) for v in frame["col"]]
