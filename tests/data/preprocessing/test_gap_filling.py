import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from trelvo.data.base import DataSetBase
from trelvo.data.preprocessing.gap_filling import DataImputation, IndicatorImputer
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult


# --- IndicatorImputer: fill values ----------------------------------------------------

@pytest.mark.parametrize("strategy, fill_value, expected", [
    ("mean", None, 3.0),
    ("median", None, 2.0),
    ("most_frequent", None, 2.0),   # 2 and 5 twice each: the smaller wins
    ("constant", -1, -1),
])
def test_numeric_fill_values_leave_missing_cells_out(strategy, fill_value, expected):
    column = pd.DataFrame({"a": [2, 5, 2, 5, 1, np.nan]})
    imputer = IndicatorImputer(strategy=strategy, fill_value=fill_value).fit(column)
    value = imputer.imputation_values_["a"]
    assert value == expected
    if strategy != "constant":
        assert isinstance(value, float)  # an integer column gets a float fill value


def test_text_columns_take_their_most_frequent_text_or_a_constant():
    frame = pd.DataFrame({"t": ["b", "a", None, "b", "a"], "n": ["1", "2.5", None, "3", "1"]})
    assert IndicatorImputer(strategy="most_frequent").fit(frame).imputation_values_ == {
        "t": "a", "n": 1.0}
    # texts that all read as numbers count as numeric
    assert IndicatorImputer(strategy="mean").fit(frame[["n"]]).imputation_values_["n"] == 1.875
    assert IndicatorImputer(strategy="constant", fill_value="zz").fit(frame) \
        .imputation_values_ == {"t": "zz", "n": "zz"}


@pytest.mark.parametrize("strategy", ["mean", "median", "most_frequent"])
def test_a_column_with_no_value_left_gets_a_missing_fill_value_and_a_warning(strategy):
    frame = pd.DataFrame({"a": [np.nan, np.nan], "t": [None, "x"], "k": [1.0, np.nan]})
    with pytest.warns(UserWarning, match=r"^Columns 'a', 't' have no value .* stay missing"):
        imputer = IndicatorImputer(strategy=strategy, special_values=["x"]).fit(frame)
    assert np.isnan(imputer.imputation_values_["a"]) and imputer.imputation_values_["k"] == 1.0
    out = imputer.transform(frame)
    assert out["a"].isna().all() and out["a_missing_nan"].tolist() == [1.0, 1.0]


# --- IndicatorImputer: indicators -----------------------------------------------------

@pytest.fixture
def frame():
    return pd.DataFrame({
        "num": [1.0, np.nan, -999.0, 7.0, 4.0],
        "txt": ["a", "N_A", None, "b", "a"],
        "clean": [1.0, 2.0, 3.0, 4.0, 5.0],
        "missing_flag": [1.0, -999.0, 2.0, -1.0, 3.0],
    })


def test_indicator_names_follow_the_fitted_columns_and_special_value_order(frame):
    imputer = IndicatorImputer(strategy="most_frequent", special_values=[-1.0, "N_A", -999.0])
    imputer.fit(frame)
    assert imputer.indicator_columns_ == {
        "num": ["num_missing_nan", "num_special_-999.0"],
        "txt": ["txt_missing_nan", "txt_special_N_A"],
        "missing_flag": ["missing_flag_special_-1.0", "missing_flag_special_-999.0"],
    }
    assert list(imputer.indicator_columns_) == ["num", "txt", "missing_flag"]
    assert list(imputer.feature_names_) == list(frame.columns)


def test_transform_fills_and_marks_cells_from_the_input_values(frame):
    imputer = IndicatorImputer(strategy="most_frequent", special_values=[-1.0, "N_A", -999.0])
    before = frame.copy()
    out = imputer.fit(frame).transform(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert out.columns.tolist() == list(frame.columns) + [
        "num_missing_nan", "num_special_-999.0", "txt_missing_nan", "txt_special_N_A",
        "missing_flag_special_-1.0", "missing_flag_special_-999.0"]
    assert out["num"].tolist() == [1.0, 1.0, 1.0, 7.0, 4.0]   # mode of 1, 7, 4
    assert out["txt"].tolist() == ["a", "a", "a", "b", "a"]
    # a text column in the output: nothing is converted
    assert out["num_missing_nan"].tolist() == [0, 1, 0, 0, 0]
    assert out["num_missing_nan"].dtype.kind == "i"
    assert out["txt_special_N_A"].tolist() == [False, True, False, False, False]
    # a label holding "missing" keeps its indicators as the special values' own
    assert out["missing_flag_special_-1.0"].dtype == bool
    assert out["missing_flag_special_-999.0"].tolist() == [False, True, False, False, False]


def test_numeric_output_is_all_float_and_unfitted_columns_pass_through(frame):
    imputer = IndicatorImputer(special_values=[-999.0]).fit(frame[["num"]])
    data = frame[["clean", "num"]].copy()
    data.loc[0, "clean"] = np.nan
    out = imputer.transform(data)
    assert (out.dtypes == float).all()
    assert out["num"].tolist() == [1.0, 4.0, 4.0, 7.0, 4.0]
    assert out["num_special_-999.0"].tolist() == [0.0, 0.0, 1.0, 0.0, 0.0]
    assert np.isnan(out.loc[0, "clean"])  # not fitted: not filled


def test_marker_values_and_cells_unseen_at_fit_time():
    fit_data = np.array([[1.0, 5.0], [-999.0, 6.0], [3.0, 7.0]])
    imputer = IndicatorImputer(missing_values=-999, special_values=[42.0]).fit(fit_data)
    # array input: integer labels; no gaps in column 1 at fit time, 42 never seen
    assert imputer.indicator_columns_ == {0: ["0_missing_-999"]}
    out = imputer.transform(np.array([[-999.0, np.nan], [42.0, 42.0]]))
    assert out.columns.tolist() == [0, 1, "0_missing_-999"]
    assert out[0].tolist() == [2.0, 2.0] and out[1].tolist() == [6.0, 6.0]
    assert out["0_missing_-999"].tolist() == [1.0, 0.0]


def test_add_indicators_is_read_when_transforming(frame):
    imputer = IndicatorImputer(strategy="most_frequent").fit(frame)
    imputer.set_params(add_indicators=False)
    assert imputer.transform(frame).columns.tolist() == list(frame.columns)
    assert imputer.get_feature_names_out().tolist() == list(frame.columns)
    assert imputer.indicator_columns_  # still fitted


def test_feature_names_out(frame):
    imputer = IndicatorImputer(strategy="most_frequent").fit(frame)
    names = imputer.get_feature_names_out()
    assert isinstance(names, np.ndarray) and names.ndim == 1
    assert names.tolist() == imputer.transform(frame).columns.tolist()
    assert imputer.get_feature_names_out(["txt", "zzz", "num"]).tolist() == [
        "txt", "zzz", "num", "txt_missing_nan", "num_missing_nan"]


def test_a_single_special_value_is_one_value_not_its_characters():
    column = pd.DataFrame({"t": ["n/a", "a", "n", "/"]})
    imputer = IndicatorImputer(strategy="most_frequent", special_values="n/a").fit(column)
    assert imputer.indicator_columns_ == {"t": ["t_special_n/a"]}
    assert imputer.transform(column)["t"].tolist() == ["/", "a", "n", "/"]


def test_estimator_contract():
    imputer = IndicatorImputer(strategy="median", fill_value=3, add_indicators=False,
                               missing_values=-1)
    assert imputer.get_params()["special_values"] == []
    copy_ = clone(imputer)
    assert copy_.get_params() == imputer.get_params()
    with pytest.raises(NotFittedError):
        imputer.transform(np.zeros((1, 1)))
    with pytest.raises(NotFittedError):
        imputer.get_feature_names_out()


@pytest.mark.parametrize("strategy, fill_value, data, error, message", [
    ("constant", None, {"a": [1.0]}, ValueError,
     "`fill_value` must be specified when `strategy='constant'`."),
    ("mean", None, {"a": [1.0], "t": ["x"]}, TypeError,
     "Imputation strategy 'mean' is not supported for non-numeric data types."),
    ("mode", None, {"a": [1.0]}, ValueError,
     "Imputation strategy 'mode' is not supported; choose one of 'mean', 'median', "
     "'most_frequent' or 'constant'."),
])
def test_fit_errors_leave_the_previous_fit_in_place(strategy, fill_value, data, error, message):
    imputer = IndicatorImputer().fit(pd.DataFrame({"z": [1.0, np.nan]}))
    imputer.set_params(strategy=strategy, fill_value=fill_value)
    with pytest.raises(error) as caught:
        imputer.fit(pd.DataFrame(data))
    assert str(caught.value) == message
    assert imputer.imputation_values_ == {"z": 1.0}
    assert list(imputer.feature_names_) == ["z"]
    assert imputer.transform(pd.DataFrame({"z": [np.nan]}))["z"].tolist() == [1.0]


def test_transform_of_a_frame_without_a_fitted_column_fails():
    imputer = IndicatorImputer().fit(pd.DataFrame({"a": [1.0]}))
    with pytest.raises(KeyError):
        imputer.transform(pd.DataFrame({"b": [1.0]}))


# --- DataImputation ---------------------------------------------------------------------

@pytest.fixture
def ds():
    frame = pd.DataFrame({
        "x": [1.0, np.nan, 3.0, 5.0, np.nan, 7.0, 2.0, 4.0],
        "c": ["u", "v", None, "v", "u", "v", "v", None],
        "k": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0],
        "y": [0, 1, 0, 1, 0, 1, 0, 1],
    })
    data = DataSetBase(name="gaps")
    data.load_dataframe(frame)
    data.set_feature_type("c", CATEGORICAL)
    data.set_feature_type("x", NUMERICAL)
    data.set_feature_type("k", NUMERICAL)
    return data


def test_step_configures_every_column_with_its_own_imputer(ds):
    step = DataImputation(ds)
    assert (step.key, step.fitted_) == ("data_preprocess_imputing", False)
    result = step.run()
    assert isinstance(result, ValidationResult)
    assert (result.key, result.data, result.value) == ("data_preprocess_imputing", "gaps",
                                                       step.config)
    assert result.value is step.config
    assert result.model is result.table is result.func is result.options is None
    assert list(result.inputs) == ["add_indicators", "dataset", "features", "fill_value",
                                   "method", "missing_values", "special_values"]
    assert result.inputs["features"] is None and np.isnan(result.inputs["missing_values"])
    assert list(step.config) == ["x", "c", "k"]  # every column but the target "y"
    entry = step.config["c"]
    assert list(entry) == ["fidx", "imputer", "feature_names_out"]
    assert entry["fidx"] == 1 and entry["feature_names_out"] == ["c", "c_missing_nan"]
    # a categorical column gets its most frequent value in place of the mean
    assert entry["imputer"].strategy == "most_frequent"
    assert step.config["x"]["imputer"].imputation_values_ == {"x": pytest.approx(22 / 6)}
    assert step.all_feature_names_in_ == ["x", "c", "k", "y"]
    assert step.all_feature_names_out_ == ["x", "x_missing_nan", "c", "c_missing_nan", "k", "y"]
    assert step.fitted_ is True


def test_the_step_names_every_column_it_cannot_fill_in_one_warning(ds):
    frame = ds.to_df().assign(empty=np.nan, none=None)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("c", CATEGORICAL)
    ds.set_feature_type("none", CATEGORICAL)
    with pytest.warns(UserWarning) as caught:
        DataImputation(ds).run(method="median")
    messages = [str(w.message) for w in caught if "no value" in str(w.message)]
    assert len(messages) == 1
    assert messages[0].startswith("Columns 'empty', 'none' have no value to compute a fill "
                                  "value from")
    assert "method='constant'" in messages[0]


@pytest.mark.parametrize("method, categorical_strategy", [
    ("median", "most_frequent"), ("most_frequent", "most_frequent"), ("constant", "constant")])
def test_strategy_by_column_type(ds, method, categorical_strategy):
    step = DataImputation(ds)
    step.run(features=["x", "c"], method=method, fill_value=0)
    assert step.config["c"]["imputer"].strategy == categorical_strategy
    assert step.config["x"]["imputer"].strategy == method


@pytest.mark.parametrize("features, configured", [
    ("x", ["x"]),                       # one name, not its characters
    ("ck", []),                          # a string is one name, even if its letters are names
    (("k", "x", "k", "nope"), ["x", "k"]),
    (["nope"], []),
])
def test_features_choose_the_configured_columns(ds, features, configured):
    step = DataImputation(ds)
    result = step.run(features=features)
    assert list(step.config) == configured and result.inputs["features"] is features
    if not configured:
        assert result.value == {} and step.transform(ds.to_df()) == {}
        assert step.all_feature_names_out_ == ds.all_feature_names and step.fitted_


def test_transform_returns_each_configured_column_with_its_indicators(ds):
    step = DataImputation(ds)
    step.run(features=["x", "c"], dataset="train")
    raw = ds.to_df()
    out = step.transform(raw)
    assert list(out) == ["x", "c"]
    assert out["x"].columns.tolist() == ["x", "x_missing_nan"]
    train_mean = np.nanmean(ds.get_data(dataset="train")[:, 0].astype(float))
    assert out["x"]["x"].tolist() == pytest.approx(
        [train_mean if np.isnan(v) else v for v in raw["x"]])
    assert out["x"]["x_missing_nan"].tolist() == [0, 1, 0, 0, 1, 0, 0, 0]
    assert out["c"]["c"].isna().sum() == 0
    # a configured column the frame lacks counts as wholly missing
    lacking = step.transform(raw.drop(columns="x"))
    assert lacking["x"]["x"].tolist() == pytest.approx([train_mean] * 8)
    assert lacking["x"]["x_missing_nan"].tolist() == [1.0] * 8
    assert step.inverse_transform(raw) == {} and DataImputation(ds).inverse_transform(None) == {}


def test_transform_takes_arrays_laid_out_like_the_input_or_the_output(ds):
    step = DataImputation(ds)
    step.run(features=["x"])
    raw = ds.to_df()
    by_frame = step.transform(raw)["x"]
    by_input_layout = step.transform(raw.to_numpy())["x"]
    out_layout = np.column_stack([raw["x"], raw["x"].isna(), raw[["c", "k", "y"]]])
    by_output_layout = step.transform(out_layout)["x"]
    for out in (by_input_layout, by_output_layout):
        pd.testing.assert_frame_equal(out.astype(float), by_frame.astype(float))
    with pytest.raises(ValueError):
        step.transform(np.zeros((2, 3)))


def test_unconvertible_columns_are_fitted_as_they_are(ds):
    step = DataImputation(ds)
    step.run(features="c", method="constant", fill_value="zz")
    assert step.config["c"]["imputer"].imputation_values_ == {"c": "zz"}
    assert step.transform(ds.to_df())["c"]["c"].tolist() == [
        "u", "v", "zz", "v", "u", "v", "v", "zz"]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(dataset=None), TypeError,
     "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
    (dict(method=1), TypeError, "Argument 'method' has incorrect type (expected str, got int)"),
    (dict(features=3), TypeError,
     "Argument 'features' has incorrect type (expected str, list or tuple, got int)"),
    (dict(method="constant"), ValueError,
     "`fill_value` must be specified when `strategy='constant'`."),
    (dict(dataset="elsewhere"), ValueError, "Unknown data set 'elsewhere'"),
])
def test_a_failed_run_changes_neither_the_step_nor_the_data_set(ds, kwargs, error, message):
    step = DataImputation(ds)
    step.run(features=["x"])
    before = (step.config, step.all_feature_names_in_, step.all_feature_names_out_)
    raw, data = ds.to_df(), ds.to_df(raw_data=False)
    with pytest.raises(error) as caught:
        step.run(**kwargs)
    assert message in str(caught.value)
    assert (step.config, step.all_feature_names_in_, step.all_feature_names_out_) == before
    assert step.config is before[0] and step.fitted_ is True
    pd.testing.assert_frame_equal(ds.to_df(), raw)
    pd.testing.assert_frame_equal(ds.to_df(raw_data=False), data)


def test_a_second_run_replaces_the_configuration(ds):
    step = DataImputation(ds)
    first = step.run(features=["x"], add_indicators=False)
    second = step.run(features=["c"], method="most_frequent")
    assert list(step.config) == ["c"] and second.value is step.config
    assert list(first.value) == ["x"] and first.value is not step.config
    assert step.all_feature_names_out_ == ["x", "c", "c_missing_nan", "k", "y"]


def test_run_signature_and_documentation():
    parameters = inspect.signature(DataImputation.run).parameters
    defaults = {n: p.default for n, p in parameters.items() if n != "self"}
    assert list(defaults) == ["features", "dataset", "method", "fill_value", "missing_values",
                              "special_values", "add_indicators"]
    assert defaults["method"] == "mean" and np.isnan(defaults["missing_values"])
    assert defaults["add_indicators"] is True
    doc = DataImputation.run.__doc__
    for word in ('"mean"', '"median"', '"most_frequent"', '"constant"', '"fidx"', '"imputer"',
                 '"feature_names_out"', "data_preprocess_imputing"):
        assert word in doc
