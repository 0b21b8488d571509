import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import (FunctionTransformer, MinMaxScaler, QuantileTransformer,
                                   StandardScaler)

from trelvo.data.base import DataSetBase
from trelvo.data.preprocessing.scaling import NumericalScaling
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult

# The library checks the two functions on the fitted rows; NaN never equals NaN, so
# columns with missing values draw its "not strictly inverse" warning.
pytestmark = pytest.mark.filterwarnings(
    "ignore:The provided functions are not strictly inverse:UserWarning")

METHODS = ["standardize", "minmax", "quantile", "log1p", "square"]


@pytest.fixture
def ds():
    frame = pd.DataFrame({
        "a": [1.0, 2.0, np.nan, 4.0, 9.0, 3.0],
        "g": ["u", "v", "u", "v", "u", "v"],
        "b": [10.0, 0.0, 5.0, 20.0, 15.0, 5.0],
        "code": [1, 2, 3, 1, 2, 3],
        "y": [0, 1, 0, 1, 0, 1],
    })
    data = DataSetBase(name="scales")
    data.load_dataframe(frame)
    data.set_feature_type("a", NUMERICAL)
    data.set_feature_type("b", NUMERICAL)
    data.set_feature_type("code", CATEGORICAL)
    return data


def test_default_run_configures_the_numerical_columns(ds):
    step = NumericalScaling(ds)
    assert (step.key, step.fitted_) == ("data_preprocess_scaling", False)
    result = step.run()
    assert isinstance(result, ValidationResult)
    assert (result.key, result.data) == ("data_preprocess_scaling", "scales")
    assert result.value is step.config
    assert result.model is result.table is result.func is result.options is None
    assert result.inputs == {"dataset": "main", "features": None, "method": "minmax",
                             "minmax_range": (0, 1), "n_quantiles": 1000}
    assert list(result.inputs) == ["dataset", "features", "method", "minmax_range",
                                   "n_quantiles"]
    numerical = [n for n, t in zip(ds.all_feature_names, ds.all_feature_types) if t == NUMERICAL]
    assert list(step.config) == numerical and "g" not in step.config
    entry = step.config["b"]
    assert list(entry) == ["fidx", "scaler", "feature_names_out"]
    assert entry["fidx"] == 2 and entry["feature_names_out"] == ["b"]
    assert isinstance(entry["scaler"], MinMaxScaler)
    assert step.all_feature_names_in_ == step.all_feature_names_out_ == ds.all_feature_names
    assert step.all_feature_names_in_ is not ds.all_feature_names
    assert step.fitted_ is True


@pytest.mark.parametrize("method, kind", [
    ("standardize", StandardScaler), ("minmax", MinMaxScaler),
    ("quantile", QuantileTransformer), ("log1p", FunctionTransformer),
    ("square", FunctionTransformer)])
def test_each_method_builds_its_transformer(ds, method, kind):
    step = NumericalScaling(ds)
    step.run(features=["a"], method=method, minmax_range=(-1, 1), n_quantiles=4)
    scaler = step.config["a"]["scaler"]
    assert type(scaler) is kind and step.config["a"]["feature_names_out"] == ["a"]
    if method == "minmax":
        assert scaler.feature_range == (-1, 1)
    if method == "quantile":
        assert (scaler.n_quantiles, scaler.random_state) == (4, 0)


@pytest.mark.parametrize("method, expected", [
    ("standardize", lambda a: (a - np.nanmean(a)) / np.nanstd(a)),
    ("minmax", lambda a: (a - 1.0) / 8.0),
    ("log1p", np.log1p),
    ("square", np.square),
])
def test_transform_scales_and_inverse_transform_undoes(ds, method, expected):
    step = NumericalScaling(ds)
    step.run(features=["a", "b"], method=method)
    raw = ds.to_df()
    out = step.transform(raw)
    assert list(out) == ["a", "b"]
    assert out["a"].columns.tolist() == ["a"]
    np.testing.assert_allclose(out["a"]["a"].to_numpy(), expected(raw["a"].to_numpy()))
    assert np.isnan(out["a"]["a"].iloc[2])  # missing stays missing
    back = step.inverse_transform(pd.concat([out["a"], out["b"]], axis=1))
    np.testing.assert_allclose(back["a"]["a"].to_numpy(), raw["a"].to_numpy())
    np.testing.assert_allclose(back["b"]["b"].to_numpy(), raw["b"].to_numpy())


def test_quantile_with_more_quantiles_than_rows(ds):
    step = NumericalScaling(ds)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the library says it reduces n_quantiles
        step.run(features="b", method="quantile")
    out = step.transform(ds.to_df())["b"]["b"]
    assert out.min() == 0.0 and out.max() == 1.0
    back = step.inverse_transform(step.transform(ds.to_df())["b"])["b"]["b"]
    np.testing.assert_allclose(back, ds.to_df()["b"])


def test_minmax_range_and_no_clipping(ds):
    step = NumericalScaling(ds)
    step.run(features=["a"], minmax_range=(-1, 1))
    out = step.transform(pd.DataFrame({"a": [1.0, 9.0, 17.0, -7.0]}))["a"]["a"]
    assert out.tolist() == [-1.0, 1.0, 3.0, -3.0]


def test_function_domains_give_inf_and_nan_without_leaking_warnings(ds):
    step = NumericalScaling(ds)
    step.run(features=["a"], method="log1p")
    errors = np.geterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        out = step.transform(pd.DataFrame({"a": [-1.0, -2.0, 0.0]}))["a"]["a"]
        square = NumericalScaling(ds)
        square.run(features=["a"], method="square")
        back = square.inverse_transform(square.transform(pd.DataFrame({"a": [-3.0, 2.0]}))["a"])
    assert np.geterr() == errors
    assert out.iloc[0] == -np.inf and np.isnan(out.iloc[1]) and out.iloc[2] == 0.0
    assert back["a"]["a"].tolist() == [3.0, 2.0]  # the sign is lost


def test_fitting_outside_the_function_domain_completes(ds):
    frame = pd.DataFrame({"a": [-5.0, -2.0, 1.0], "y": [0, 1, 0]})
    data = DataSetBase()
    data.load_dataframe(frame)
    data.set_feature_type("a", NUMERICAL)
    for method in ("log1p", "square"):
        step = NumericalScaling(data)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # the library's inverse check
            step.run(features="a", method=method)
        assert step.fitted_


def test_transform_reads_object_arrays_and_keeps_row_labels(ds):
    step = NumericalScaling(ds)
    step.run(features=["a"], method="log1p")
    rows = ds.get_data(dataset="main")
    assert rows.dtype == object
    out = step.transform(rows)["a"]
    np.testing.assert_allclose(out["a"].to_numpy(), np.log1p(ds.to_df()["a"].to_numpy()))
    frame = ds.to_df().set_axis([10, 11, 12, 13, 14, 15])
    for method in METHODS:
        step.run(features=["a"], method=method, n_quantiles=6)
        scaled = step.transform(frame)["a"]
        assert scaled.index.tolist() == [10, 11, 12, 13, 14, 15]
        assert step.inverse_transform(scaled)["a"].index.tolist() == scaled.index.tolist()


@pytest.mark.parametrize("features, configured", [
    ("code", ["code"]),          # a categorical column named explicitly, numbers: scaled
    ("ab", []),                  # one name, not its characters
    (("b", "nope", "b"), ["b"]),
])
def test_features_choose_the_configured_columns(ds, features, configured):
    step = NumericalScaling(ds)
    result = step.run(features=features)
    assert list(step.config) == configured and result.inputs["features"] is features


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(dataset=None), TypeError,
     "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
    (dict(method=None), TypeError,
     "Argument 'method' has incorrect type (expected str, got NoneType)"),
    (dict(minmax_range=[0, 1]), TypeError,
     "Argument 'minmax_range' has incorrect type (expected tuple, got list)"),
    (dict(n_quantiles=500.0), TypeError,
     "Argument 'n_quantiles' has incorrect type (expected int, got float)"),
    (dict(n_quantiles=True), TypeError,
     "Argument 'n_quantiles' has incorrect type (expected int, got bool)"),
    (dict(features=3), TypeError,
     "Argument 'features' has incorrect type (expected str, list or tuple, got int)"),
    (dict(method="robust"), ValueError,
     "Scaling method 'robust' is not supported; choose one of 'standardize', 'minmax', "
     "'quantile', 'log1p' or 'square'."),
    (dict(features=["a", "g"]), ValueError, "could not convert string to float"),
    (dict(minmax_range=(1, 0)), ValueError, "Minimum of desired feature range"),
    (dict(minmax_range=None), ValueError, "feature_range"),
    (dict(dataset="elsewhere"), ValueError, "Unknown data set 'elsewhere'"),
])
def test_a_failed_run_changes_neither_the_step_nor_the_data_set(ds, kwargs, error, message):
    step = NumericalScaling(ds)
    step.run(features=["b"], method="standardize")
    before = (step.config, step.all_feature_names_in_, step.all_feature_names_out_)
    raw, data = ds.to_df(), ds.to_df(raw_data=False)
    with pytest.raises(error) as caught:
        step.run(**kwargs)
    assert message in str(caught.value)
    assert step.config is before[0] and list(step.config) == ["b"]
    assert (step.all_feature_names_in_, step.all_feature_names_out_) == before[1:]
    assert step.fitted_ is True
    pd.testing.assert_frame_equal(ds.to_df(), raw)
    pd.testing.assert_frame_equal(ds.to_df(raw_data=False), data)


def test_minmax_range_none_is_accepted_where_minmax_is_not_used(ds):
    step = NumericalScaling(ds)
    step.run(features=["a"], method="standardize", minmax_range=None)
    assert isinstance(step.config["a"]["scaler"], StandardScaler)


def test_a_second_run_replaces_the_configuration(ds):
    step = NumericalScaling(ds)
    first = step.run(features=["a"])
    second = step.run(features=["b"], method="square")
    assert list(step.config) == ["b"] and second.value is step.config
    assert list(first.value) == ["a"]


def test_transform_before_run_fails(ds):
    with pytest.raises(AttributeError):
        NumericalScaling(ds).transform(ds.to_df())


def test_function_transformers_report_the_input_names():
    assert NumericalScaling._trans_feature_names_out(None, np.array(["a", "b"])) == ["a", "b"]


def test_run_signature_and_documentation():
    parameters = inspect.signature(NumericalScaling.run).parameters
    assert {n: p.default for n, p in parameters.items() if n != "self"} == {
        "features": None, "dataset": "main", "method": "minmax", "minmax_range": (0, 1),
        "n_quantiles": 1000}
    doc = NumericalScaling.run.__doc__
    for word in METHODS + ["fidx", "scaler", "feature_names_out", "data_preprocess_scaling"]:
        assert word in doc
