"""Columns that the preprocessing steps add are model inputs only when their source is one."""

import numpy as np
import pandas as pd
import pytest

from trelvo import DataSet
from trelvo.data.frame_store import FrameStore


def _frame() -> pd.DataFrame:
    """Inputs x (numbers, gaps) and k (text, gaps); left out: g (numbers, gaps) and c (text,
    gaps), both protected attributes; target y."""
    rng = np.random.default_rng(5)
    n = 40
    x = rng.normal(size=n)
    x[[0, 7]] = np.nan
    g = rng.choice([0.0, 1.0], n)
    g[[1, 2, 9]] = np.nan
    k = rng.choice(["p", "q"], n).astype(object)
    k[3] = None
    c = rng.choice(["u", "v", "z"], n).astype(object)
    c[[4, 30]] = None
    return pd.DataFrame({"x": x, "g": g, "k": k, "c": c, "y": rng.choice([0, 1], n)})


def _dataset() -> FrameStore:
    ds = FrameStore(name="added")
    ds.load_dataframe(_frame())
    ds.set_target("y")
    ds.set_active_features(["x", "k", "y"])
    ds.set_protected_features(["g", "c"])
    return ds


def test_the_gap_indicator_of_a_column_left_out_is_no_model_input():
    df = pd.DataFrame({"x": np.arange(20.0), "g": [1.0, np.nan] * 10, "y": [0, 1] * 10})
    ds = DataSet(name="toy")
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_active_features(["x"])
    ds.set_protected_features(["g"])
    ds.impute_missing()
    ds.preprocess()
    assert ds.feature_names == ["x"]
    # Every column is still imputed, and the indicator stays in the data.
    assert ds.data["g"].notna().all() and ds.data["g_missing_nan"].tolist() == [0.0, 1.0] * 10
    assert ds.get_X_y_data()[0].shape == (20, 1)


@pytest.mark.parametrize("steps, inputs, left_out", [
    # imputation of every column: indicators follow their column
    ([("impute_missing", {})],
     ["x", "x_missing_nan", "k", "k_missing_nan"], ["g", "g_missing_nan", "c", "c_missing_nan"]),
    # one-hot encoding of every categorical column
    ([("encode_categorical", {"method": "onehot"})],
     ["x", "k_p", "k_q"], ["g", "c_u", "c_v", "c_z"]),
    # one step after the other: the one-hot columns of an indicator follow the indicator's
    # column; binning adds no column
    ([("impute_missing", {}), ("encode_categorical", {"method": "onehot"}),
      ("bin_numerical", {"features": ["x", "g"], "bins": 3})],
     ["x", "x_missing_nan_0", "x_missing_nan_1", "k_p", "k_q", "k_missing_nan_0",
      "k_missing_nan_1"],
     ["g", "g_missing_nan_0", "g_missing_nan_1", "c_u", "c_v", "c_z", "c_missing_nan_0",
      "c_missing_nan_1"]),
])
def test_added_columns_take_the_role_of_their_source(steps, inputs, left_out):
    ds = _dataset()
    for step, settings in steps:
        getattr(ds, step)(**settings)
    ds.preprocess()
    assert ds.feature_names == inputs
    assert set(left_out) <= set(ds.all_feature_names)
    assert not any(ds.col_schema.get_feature(name).is_active() for name in left_out)
    assert ds.get_X_y_data("train")[0].shape[1] == len(inputs)
    # A second run, and a run after a reset, give the same inputs.
    ds.preprocess()
    assert ds.feature_names == inputs
    ds.reset_preprocess()
    ds.set_active_features(["x", "k", "y"])
    for step, settings in steps:
        getattr(ds, step)(**settings)
    ds.preprocess()
    assert ds.feature_names == inputs


def test_an_added_column_left_out_can_still_be_chosen_as_an_input():
    ds = _dataset()
    ds.impute_missing()
    ds.preprocess()
    ds.set_active_features(["x", "g_missing_nan", "y"])
    assert ds.feature_names == ["x", "g_missing_nan"]
    extra = _frame().iloc[:5]
    ds.set_raw_extra_data("new", extra)
    ds.preprocess()
    assert list(ds.extra_data["new"].columns) == list(ds.data.columns)


def _raw_roles(ds) -> dict:
    """Column -> (type, model input, protected) of every raw column."""
    return {name: (ds.col_schema.get_feature(name).type,
                   ds.col_schema.get_feature(name).is_feature(),
                   name in ds.protected_feature_names)
            for name in ds.raw_data.columns}


@pytest.fixture
def replaced():
    """x is an input; k (text), protected, is left out of the features; n (numbers) is an
    input that the user typed categorical; the one-hot step replaces k and n."""
    df = pd.DataFrame({"x": np.arange(60.0), "k": list("pq") * 30,
                       "n": np.arange(60.0) % 30, "y": [0, 1] * 30})
    ds = DataSet(name="toy")
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_active_features(["x", "n"])
    ds.set_protected_features(["k"])
    ds.set_feature_type("n", "categorical")
    return ds


def test_a_reset_gives_replaced_columns_their_raw_roles(replaced):
    ds = replaced
    raw_roles = _raw_roles(ds)
    inputs = ["x"] + ["n_%d" % value for value in range(30)]
    ds.encode_categorical(method="onehot")
    ds.preprocess()
    assert "k" not in ds.all_feature_names and ds.feature_names == inputs
    ds.reset_preprocess()
    assert _raw_roles(ds) == raw_roles
    assert ds.feature_names == ["x", "n"]
    # The rule for added columns holds on every later run, with or without a reset between.
    ds.encode_categorical(method="onehot")
    for reset in (False, False, True, False):
        if reset:
            ds.reset_preprocess()
            ds.encode_categorical(method="onehot")
        ds.preprocess()
        assert ds.feature_names == inputs
        assert {"k_p", "k_q"} <= set(ds.all_feature_names)


def test_a_registered_processed_data_set_resets_to_its_raw_roles(replaced):
    ds = replaced
    raw_roles = _raw_roles(ds)
    ds.encode_categorical(method="onehot")
    ds.preprocess()
    ds.register(name="replaced")
    loaded = DataSet(name="other")
    loaded.load_registered_data("replaced")
    assert loaded.feature_names == ds.feature_names
    loaded.reset_preprocess()
    assert _raw_roles(loaded) == raw_roles
