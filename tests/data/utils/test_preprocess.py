import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import IsolationForest

from trelvo.data.base import DataSetBase
from trelvo.data.utils.preprocess import MatrixPreprocessor, clean_nan_inf, preprocess_data
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL


@pytest.fixture
def mixed_rows():
    # column 0 numbers, 1 texts, 2 anything; each bad cell sits in its own row
    return np.array([
        [1.0, "a", 1],            # 0 clean
        [np.nan, "b", 2],         # 1 NaN in column 0
        [3.0, None, 3],           # 2 None in column 1
        [np.inf, "c", 4],         # 3 +inf in column 0
        [5.0, "d", pd.NA],        # 4 NA in column 2 only
        [6.0, "inf", -np.inf],    # 5 text "inf" in 1, -inf in column 2 only
        [7.0, "nan", pd.NaT],     # 6 text "nan" in 1, NaT in column 2 only
        [-np.inf, "e", 8],        # 7 -inf in column 0
    ], dtype=object)


# --- clean_nan_inf ------------------------------------------------------------

@pytest.mark.parametrize("clean_features, kept", [
    ([0, 1], [0, 4, 5, 6]),
    ([1, 0], [0, 4, 5, 6]),
    ([2], [0, 1, 2, 3, 7]),
    (2, [0, 1, 2, 3, 7]),          # one position on its own
    (np.array([0]), [0, 2, 4, 5, 6]),
    (None, [0]),                   # every column
    ([], list(range(8))),          # nothing to clean
])
def test_clean_drops_exactly_the_rows_bad_in_the_listed_columns(mixed_rows, clean_features,
                                                                   kept):
    before = mixed_rows.copy()
    cleaned, index = clean_nan_inf(mixed_rows, clean_features=clean_features, return_index=True)
    assert index.tolist() == kept and index.dtype == np.int64
    # every column stays at its position, values and dtype untouched
    assert cleaned.shape == (len(kept), 3) and cleaned.dtype == object
    assert all(cleaned[i, j] is mixed_rows[k, j] for i, k in enumerate(kept) for j in range(3))
    # the input is left alone and the result is a new array
    assert all(before[i, j] is mixed_rows[i, j] for i in range(8) for j in range(3))
    assert not np.shares_memory(cleaned, mixed_rows)


def test_clean_returns_the_array_alone_by_default(mixed_rows):
    cleaned = clean_nan_inf(mixed_rows, clean_features=[0])
    assert isinstance(cleaned, np.ndarray) and cleaned.shape == (5, 3)


@pytest.mark.parametrize("data, clean_features, kept", [
    (np.array([[1.0, np.nan], [np.inf, 2.0], [3.0, 4.0]]), [1], [1, 2]),
    (np.array([[1.0, np.nan], [np.inf, 2.0], [3.0, 4.0]]), [0, 1], [2]),
    (np.array([[1, 2], [3, 4]]), [0, 1], [0, 1]),
    (np.empty((0, 2)), [0], []),
])
def test_clean_numeric_arrays_keep_their_dtype(data, clean_features, kept):
    cleaned, index = clean_nan_inf(data, clean_features=clean_features, return_index=True)
    assert index.tolist() == kept
    assert cleaned.dtype == data.dtype
    np.testing.assert_array_equal(cleaned, data[kept])


def test_clean_data_frame_keeps_labels_and_columns():
    frame = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["x", "y", None]}, index=[10, 20, 30])
    cleaned, index = clean_nan_inf(frame, clean_features=[0], return_index=True)
    assert isinstance(cleaned, pd.DataFrame)
    assert cleaned.index.tolist() == [10, 30] and cleaned.columns.tolist() == ["a", "b"]
    assert index.tolist() == [0, 2]


def test_kept_positions_align_raw_rows_with_cleaned_rows(mixed_rows):
    # The exploration scatters colour points from the raw rows behind each
    # cleaned row: composing the sampled positions with the kept ones lines
    # the two up even when cleaning drops rows.
    sample = np.array([7, 0, 3, 5, 1])
    cleaned, kept = clean_nan_inf(mixed_rows[sample], clean_features=[0], return_index=True)
    raw_behind = mixed_rows[sample[kept]]
    assert cleaned.shape[0] == 2 < sample.size
    assert [row[1] for row in raw_behind] == [row[1] for row in cleaned] == ["a", "inf"]


@pytest.mark.parametrize("data, clean_features, error, match", [
    (np.zeros((2, 2)), "0", TypeError, "Argument 'clean_features' has incorrect type"),
    (np.zeros((2, 2)), [True], TypeError, "integer column positions"),
    (np.zeros((2, 2)), [0.0], TypeError, "integer column positions"),
    (np.zeros((2, 2)), 1.5, TypeError, "Argument 'clean_features' has incorrect type"),
    (np.zeros((2, 2)), [0, 2], ValueError, r"outside 0\.\.1: \[2\]"),
    (np.zeros((2, 2)), [-1], ValueError, "outside"),
    (np.zeros(3), [0], ValueError, "two-dimensional"),
])
def test_clean_refuses_bad_arguments(data, clean_features, error, match):
    with pytest.raises(error, match=match):
        clean_nan_inf(data, clean_features=clean_features)


# --- preprocess_data ------------------------------------------------------------

def test_numerical_columns_are_filled_with_the_median_and_standardised():
    X = np.array([[1.0, 10.0], [np.nan, 10.0], [3.0, 10.0], [np.inf, 10.0], [5.0, 10.0]])
    S, transform = preprocess_data(X, feature_types=[NUMERICAL, NUMERICAL])
    filled = np.array([1.0, 3.0, 3.0, 3.0, 5.0])
    np.testing.assert_allclose(S[:, 0], (filled - filled.mean()) / filled.std())
    np.testing.assert_array_equal(S[:, 1], 0.0)  # a constant column becomes 0, no NaN
    assert S.dtype == np.float64 and S.flags.c_contiguous and np.isfinite(S).all()
    np.testing.assert_array_equal(transform(X), S)
    # new rows get the fitted median, mean and deviation, not their own
    np.testing.assert_allclose(transform(np.array([[np.nan, 0.0]]))[0, 0],
                               (3.0 - filled.mean()) / filled.std())
    assert transform.feature_names_out_ == ["x0", "x1"]


def test_categorical_columns_are_one_hot_with_missing_as_a_category():
    X = np.array([[1.0, "b"], [2.0, None], [3.0, "a"], [4.0, "b"]], dtype=object)
    S, transform = preprocess_data(X, feature_types=[NUMERICAL, CATEGORICAL])
    assert transform.feature_names_out_ == ["x0", "x1_nan", "x1_a", "x1_b"]
    np.testing.assert_array_equal(S[:, 1:], [[0, 0, 1], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
    # an unseen category gives zeros; the categories are compared as text
    new = transform(np.array([[1.0, "zzz"], [1.0, "a"]], dtype=object))
    np.testing.assert_array_equal(new[:, 1:], [[0, 0, 0], [0, 1, 0]])


def test_rare_categories_share_one_column_beyond_the_cap():
    X = np.array([["a"]] * 4 + [["b"]] * 3 + [["c"]] * 2 + [["d"]], dtype=object)
    S, transform = preprocess_data(X, feature_types=[CATEGORICAL], max_categories=3)
    assert transform.feature_names_out_ == ["x0_a", "x0_b", "x0_other"]
    assert S.sum(axis=0).tolist() == [4, 3, 3]
    new = transform(np.array([["d"], ["unseen"], ["b"]], dtype=object))
    np.testing.assert_array_equal(new, [[0, 0, 1], [0, 0, 1], [0, 1, 0]])
    # at the cap itself every category keeps its column
    assert preprocess_data(X, feature_types=[CATEGORICAL], max_categories=4)[0].shape == (10, 4)
    with pytest.raises(ValueError, match="at least 2"):
        preprocess_data(X, max_categories=1)
    with pytest.raises(TypeError, match="Argument 'max_categories' has incorrect type"):
        preprocess_data(X, max_categories=3.0)


def test_mixed_columns_are_categories_and_dates_are_numbers():
    X = pd.DataFrame({"m": [1, "x", 1, "y"],
                      "d": ["2021-01-01", "2021-01-03", None, "2021-01-05"]})
    S, transform = preprocess_data(X, feature_types=[MIXED, DATE])
    assert transform.feature_names_out_ == ["x0_1", "x0_x", "x0_y", "x1"]
    days = np.array([0.0, 2.0, 2.0, 4.0])  # the missing date takes the median date
    np.testing.assert_allclose(S[:, 3], (days - days.mean()) / days.std())


def test_types_are_inferred_when_not_given():
    X = np.array([["1", "a"], ["2.5", "b"], [None, "a"]], dtype=object)
    _, transform = preprocess_data(X)
    assert transform.feature_types_ == [NUMERICAL, CATEGORICAL]


def test_transform_is_picklable_and_leaves_its_input_alone():
    X = np.array([[1.0, "a"], [np.nan, "b"]], dtype=object)
    before = X.copy()
    S, transform = preprocess_data(X, feature_types=[NUMERICAL, CATEGORICAL])
    again = pickle.loads(pickle.dumps(transform))
    np.testing.assert_array_equal(again(X), S)
    assert all(before[i, j] is X[i, j] for i in range(2) for j in range(2))
    assert isinstance(transform, MatrixPreprocessor)


@pytest.mark.parametrize("types, match", [
    ([NUMERICAL], "feature_types has 1 entries for the 2 columns"),
    ([NUMERICAL, "text"], "Unknown feature type 'text' of column 1"),
])
def test_preprocess_refuses_types_that_do_not_fit(types, match):
    with pytest.raises(ValueError, match=match):
        preprocess_data(np.zeros((3, 2)), feature_types=types)


def test_transform_refuses_rows_of_another_width():
    _, transform = preprocess_data(np.zeros((3, 2)), feature_types=[NUMERICAL, NUMERICAL])
    with pytest.raises(ValueError, match="must have the 2 columns"):
        transform(np.zeros((1, 3)))


def test_preprocessed_data_set_rows_fit_an_estimator_without_warnings():
    frame = pd.DataFrame({"x": [0.1, 0.5, np.nan, 0.2, 9.0, 0.3] * 5,
                          "c": ["u", "v", "u", None, "v", "u"] * 5,
                          "y": [0, 1, 0, 1, 0, 1] * 5})
    ds = DataSetBase()
    ds.load_dataframe(frame)
    X, _, _ = ds.get_X_y_data(dataset="main")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        S, transform = preprocess_data(X, feature_types=ds.feature_types)
        forest = IsolationForest(n_estimators=10, random_state=0).fit(S)
    assert S.shape == (30, 4)
    np.testing.assert_allclose(forest.decision_function(transform(X)),
                               forest.decision_function(S))
