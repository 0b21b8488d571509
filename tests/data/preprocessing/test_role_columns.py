"""The preprocessing steps leave the data set's role columns alone unless named."""

import numpy as np
import pandas as pd
import pytest
from sklearn.impute import MissingIndicator, SimpleImputer
from sklearn.preprocessing import KBinsDiscretizer, OneHotEncoder, StandardScaler

from trelvo.data.frame_store import FrameStore


def _frame(labels: bool) -> pd.DataFrame:
    """Features a (gaps), b, c (text, gaps); target y with gaps; weight w; prediction p."""
    rng = np.random.RandomState(3)
    n = 40
    a = rng.normal(5.0, 2.0, n)
    a[[1, 8, 20]] = np.nan
    c = rng.choice(["u", "v", "z"], n).astype(object)
    c[[4, 30]] = None
    if labels:
        y = rng.choice(["no", "yes"], n).astype(object)
    else:
        y = rng.normal(100.0, 30.0, n)
        y[[2, 9]] = np.nan
    return pd.DataFrame({"a": a, "b": rng.uniform(0, 50, n), "c": c, "y": y,
                         "w": rng.uniform(0.5, 2.0, n), "p": rng.normal(100.0, 30.0, n)})


def _dataset(frame: pd.DataFrame) -> FrameStore:
    ds = FrameStore(name="roles")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_sample_weight("w")
    ds.set_prediction("p")
    return ds


def _impute(raw):
    numbers = raw[["a", "b"]]
    filled = SimpleImputer(strategy="mean").fit_transform(numbers)
    gaps = raw[["a", "c"]].astype(object).where(raw[["a", "c"]].notna(), np.nan)
    text = SimpleImputer(strategy="most_frequent").fit_transform(gaps[["c"]])
    flags = MissingIndicator().fit_transform(gaps)
    return {"a": filled[:, 0], "b": filled[:, 1], "c": text[:, 0],
            "a_missing_nan": flags[:, 0], "c_missing_nan": flags[:, 1]}


def _standardize(raw):
    scaled = StandardScaler().fit_transform(raw[["a", "b"]])
    return {"a": scaled[:, 0], "b": scaled[:, 1]}


def _bin(raw):
    expected = {}
    for name in ("a", "b"):
        column = raw[name].to_numpy()
        present = ~np.isnan(column)
        binner = KBinsDiscretizer(n_bins=10, encode="ordinal", strategy="uniform",
                                  subsample=None).fit(column[present].reshape(-1, 1))
        out = np.full(column.shape, np.nan)
        out[present] = binner.transform(column[present].reshape(-1, 1))[:, 0]
        expected[name] = out
    return expected


def _onehot(raw):
    encoder = OneHotEncoder(handle_unknown="ignore", sparse_output=False)
    present = raw["c"].notna().to_numpy()
    encoder.fit(raw.loc[present, ["c"]])
    block = encoder.transform(raw[["c"]].fillna("\x00"))
    return {"c_%s" % v: block[:, i] for i, v in enumerate(encoder.categories_[0])}


@pytest.mark.parametrize("step, settings, labels, expected", [
    ("impute_missing", {}, False, _impute),
    ("scale_numerical", {"method": "standardize"}, False, _standardize),
    ("bin_numerical", {}, False, _bin),
    ("encode_categorical", {"method": "onehot"}, True, _onehot),
])
def test_defaults_leave_the_role_columns_and_process_the_features(step, settings, labels,
                                                                  expected):
    raw = _frame(labels)
    ds = _dataset(raw)
    getattr(ds, step)(**settings)
    ds.preprocess()

    data = ds.data
    assert (ds.target_feature_name, ds.sample_weight_name, ds.prediction_name) == ("y", "w", "p")
    for role in ("y", "w", "p"):
        pd.testing.assert_series_equal(data[role], raw[role])
    # No column is made from a role column, and none of them became a model input.
    made = set(data.columns) - set(raw.columns)
    assert not any(name.startswith(("y_", "w_", "p_")) for name in made)
    assert not {"y", "w", "p"} & set(ds.feature_names)
    for name, values in expected(raw).items():
        if values.dtype == object:
            assert data[name].tolist() == values.tolist()
        else:
            np.testing.assert_allclose(data[name].to_numpy(dtype=float), values, atol=1e-12)
    X, y, weights = ds.get_X_y_data()
    assert X.shape[1] == len(ds.feature_names)
    assert y.shape[0] == raw.shape[0] and weights.tolist() == raw["w"].tolist()


def test_a_target_named_explicitly_is_processed_and_keeps_its_role():
    raw = _frame(labels=False)
    ds = _dataset(raw)
    ds.impute_missing(features=["y", "a"])
    ds.scale_numerical(features="y", method="minmax")
    ds.preprocess()
    y = raw["y"].to_numpy()
    filled = np.where(np.isnan(y), np.nanmean(y), y)
    np.testing.assert_allclose(ds.data["y"], (filled - filled.min()) / np.ptp(filled))
    assert ds.target_feature_name == "y" and "y" not in ds.feature_names
    # Filled labels are not marked: an indicator of them would leak the target.
    assert "y_missing_nan" not in ds.data.columns and "a_missing_nan" in ds.feature_names


@pytest.mark.parametrize("features, role", [("y", "target"), (["c", "w"], "sample weight")])
def test_onehot_encoding_of_a_role_column_is_refused(features, role):
    ds = _dataset(_frame(labels=True))
    ds.set_feature_type("w", "categorical")
    with pytest.raises(ValueError, match="data set's %s column; one-hot" % role):
        ds.encode_categorical(features=features, method="onehot")
    ds.encode_categorical(features="y", method="ordinal")  # codes keep the column and its role
    ds.preprocess()
    assert ds.target_feature_name == "y" and sorted(set(ds.data["y"])) == [0.0, 1.0]


def test_the_step_refuses_it_too_when_the_role_came_after_queueing():
    ds = _dataset(_frame(labels=True))
    ds.set_target(None)
    ds.encode_categorical(features="y", method="onehot")
    ds.set_target("y")
    with pytest.raises(ValueError, match="'y' is the data set's target column"):
        ds.preprocess()
    assert ds.target_feature_name == "y" and list(ds.data.columns) == list(_frame(True).columns)
