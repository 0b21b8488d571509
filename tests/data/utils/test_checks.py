import datetime

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.utils.checks import (check_duplicate, check_inf, check_nan, check_type,
                                      is_date_column, is_numeric)
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL


def obj(*values):
    return pd.Series(list(values), dtype=object)


# --- masks and duplicates ---------------------------------------------------

def test_nan_and_inf_masks_mark_the_right_cells():
    df = pd.DataFrame({"a": [1.0, np.nan, np.inf], "b": obj("inf", None, -np.inf),
                       "c": pd.to_datetime(["2021-01-01", None, "2021-01-02"])})
    assert check_nan(df).tolist() == [[False, False, False], [True, True, True],
                                      [False, False, False]]
    # Only float infinities match, never the word.
    assert check_inf(df).tolist() == [[False, False, False], [False, False, False],
                                      [True, True, False]]


@pytest.mark.parametrize("data, shape", [
    (np.array([1.0, np.nan, 3.0]), (3, 1)),
    (np.array([[1.0, np.nan], [np.inf, 2.0]]), (2, 2)),
    ({"a": [1, None], "b": ["x", "y"]}, (2, 2)),
])
def test_masks_accept_anything_a_frame_is_built_from(data, shape):
    nan, inf = check_nan(data), check_inf(data)
    assert isinstance(nan, np.ndarray) and nan.dtype == bool and nan.shape == shape
    assert inf.dtype == bool and inf.shape == shape


def test_masks_leave_the_input_alone():
    df = pd.DataFrame({"a": [1.0, np.nan, np.inf]})
    before = df.copy()
    check_nan(df), check_inf(df), check_duplicate(df), check_type(df)
    pd.testing.assert_frame_equal(df, before)


def test_duplicates_keep_every_member_in_input_order_with_labels():
    df = pd.DataFrame({"a": [1, 2, 1, 3, 1, np.nan, np.nan], "b": list("xyxzxqq")},
                      index=[10, 11, 12, 13, 14, 15, 16])
    dup = check_duplicate(df)
    assert dup.index.tolist() == [10, 12, 14, 15, 16]  # missing values compare equal
    assert dup.columns.tolist() == ["a", "b"]


def test_duplicates_of_a_frame_without_repeats_is_empty_with_columns():
    dup = check_duplicate(pd.DataFrame({"a": [1, 2], "b": [1, 1]}))
    assert dup.empty and dup.columns.tolist() == ["a", "b"]


# --- is_numeric -------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    (3, True), (2.5, True), (True, True), (np.int64(4), True), (" 12 ", True),
    ("-1.5e3", True), ("nan", True), ("inf", True), ("abc", False), ("", False),
    ("1,5", False),
])
def test_is_numeric(value, expected):
    assert is_numeric(value) is expected


@pytest.mark.parametrize("value", [None, [1], {"a": 1}])
def test_is_numeric_lets_type_errors_through(value):
    with pytest.raises(TypeError):
        is_numeric(value)


# --- is_date_column ---------------------------------------------------------

@pytest.mark.parametrize("series, expected", [
    (pd.Series(pd.to_datetime(["2021-01-01", "2021-02-01"])), True),
    (pd.Series(pd.to_datetime(["2021-01-01"]).tz_localize("UTC")), True),
    (pd.Series([True, False]), False),
    (pd.Series([20210101, 20210102]), False),
    (obj("2021-01-01", "2021-03-05"), True),
    (obj("2021-01-01", None), False),
    (obj("2021-01-01", "not a date"), False),
    (obj("1", "2"), False),
    (pd.Series([], dtype=object), True),
])
def test_is_date_column(series, expected):
    assert bool(is_date_column(series)) is expected


def test_is_date_column_looks_past_the_first_rows():
    dates = pd.date_range("2020-01-01", periods=500, freq="D").strftime("%Y-%m-%d").tolist()
    assert bool(is_date_column(obj(*dates))) is True
    assert bool(is_date_column(obj(*(dates[:-1] + ["garbage"])))) is False


def test_is_date_column_does_not_warn_on_text(recwarn):
    words = obj(*["word%d" % i for i in range(200)])
    assert not is_date_column(words)
    assert not [w for w in recwarn if "infer format" in str(w.message)]


# --- check_type -------------------------------------------------------------

@pytest.mark.parametrize("column, expected", [
    (pd.Series([0, 1, 1, 0]), CATEGORICAL),
    (pd.Series(range(5)), CATEGORICAL),
    (pd.Series(range(6)), NUMERICAL),
    (pd.Series([True, False, True]), CATEGORICAL),
    (pd.Series([1.5, np.nan, 2.5, 3.5, 4.5, 5.5, 6.5]), NUMERICAL),
    (pd.Series([1.0, np.nan]), NUMERICAL),
    (obj("2021-01-01", "2021-02-01", "2021-03-01"), DATE),
    (obj("2021-01-01", None, "2021-03-01"), CATEGORICAL),
    (obj(1, 2, "a"), MIXED),
    (obj("1", "2", None), MIXED),
    (obj(*["w%d" % i for i in range(20)]), CATEGORICAL),
    (obj("1", "1.0"), CATEGORICAL),
    (obj("1", "1.0", "2", "3", "4", "5"), NUMERICAL),
    (obj(None, None), CATEGORICAL),
    (pd.Series([], dtype=object), DATE),
    (pd.Series([], dtype=float), CATEGORICAL),
])
def test_column_types(column, expected):
    types, _ = check_type(pd.DataFrame({"x": column}))
    assert types == [expected]


def test_numeric_strings_count_distinct_as_written():
    # "1" and "1.0" are one number but two values.
    assert check_type(pd.DataFrame({"x": obj("1", "1.0")}), max_categories=1)[0] == [NUMERICAL]


@pytest.mark.parametrize("max_categories, expected", [(1, NUMERICAL), (2, CATEGORICAL)])
def test_max_categories_moves_the_boundary(max_categories, expected):
    df = pd.DataFrame({"b": [True, False, True], "i": [0, 1, 0]})
    assert check_type(df, max_categories) == ([expected, expected], {})


@pytest.mark.parametrize("column, expected", [
    # Few values in the leading rows, many further on: the whole column decides.
    (pd.Series(np.r_[np.zeros(5_000), np.arange(20_000.0)]), NUMERICAL),
    (pd.Series(np.r_[np.zeros(50_000), np.arange(6.0)]), NUMERICAL),
    # Few values over many rows, the last new value near the end.
    (pd.Series(np.r_[np.zeros(30_000), np.arange(5.0)]), CATEGORICAL),
    (pd.Series(np.arange(50_000) % 5), CATEGORICAL),
    (pd.Series(np.random.default_rng(0).normal(size=20_000)), NUMERICAL),
])
def test_distinct_count_on_long_columns(column, expected):
    assert check_type(pd.DataFrame({"x": column}))[0] == [expected]
    assert (column.nunique() <= 5) == (expected == CATEGORICAL)


@pytest.mark.parametrize("dtype", ["category", "string"])
def test_text_held_in_pandas_dtypes_is_not_numerical(dtype):
    df = pd.DataFrame({"w": pd.Series(["red", "blue", "red"], dtype=dtype),
                       "m": pd.Series(["1", "2", "x"], dtype=dtype)})
    assert check_type(df) == ([CATEGORICAL, MIXED], {"m": ["x"]})


def test_mixed_values_in_column_order_and_first_appearance():
    df = pd.DataFrame({
        "num": [1.0, 2.0, 3.0, 4.0],
        "m2": obj("b", 1, "a", "b"),
        "gaps": obj("1", None, "2", "3"),       # mixed, but nothing non-numeric
        "m1": obj(1.5, "z", np.nan, "y"),
    })
    types, mixed = check_type(df)
    assert types == [CATEGORICAL, MIXED, MIXED, MIXED]
    assert list(mixed.items()) == [("m2", ["b", "a"]), ("m1", ["z", "y"])]


def test_frame_without_columns():
    assert check_type(pd.DataFrame()) == ([], {})
    assert check_type(pd.DataFrame(index=range(3))) == ([], {})


def test_values_without_a_float_form_are_non_numeric_values_of_a_mixed_column():
    when = datetime.date(2020, 1, 2)
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
                       "m": obj(1, "a", b"x", when, 2.5, 3j)})
    assert check_type(df) == ([NUMERICAL, MIXED], {"m": ["a", b"x", when, 3j]})
    data = DataSetBase(name="mixed")
    data.load_dataframe(df)
    assert data.all_feature_types == [NUMERICAL, MIXED]


@pytest.mark.parametrize("cells, kinds", [
    (obj(1, "a", [1, 2]), "list"),             # mixed
    (obj([1], [2, 3], [1]), "list"),           # lists only
    (obj([1.0]), "list"),
    (obj([1], None, "a", [2]), "list"),        # lists among texts and gaps
    (obj({"a": 1}, [2], {"b": 2}), "dict, list"),
])
def test_a_column_of_values_that_cannot_be_told_apart_is_refused_by_name(cells, kinds):
    frame = pd.DataFrame({"x": np.arange(len(cells), dtype=float), "cells": cells})
    message = "Column 'cells' holds values of type %s, which are neither numbers nor" % kinds
    with pytest.raises(TypeError, match=message):
        check_type(frame)
    with pytest.raises(TypeError, match=message):
        DataSetBase(name="cells").load_dataframe(frame)


def test_a_column_of_tuples_holds_categories():
    assert check_type(pd.DataFrame({"t": obj((1,), (2, 3), (1,))})) == ([CATEGORICAL], {})


def test_repeated_column_names_are_refused():
    df = pd.DataFrame([[1, 2, 3]], columns=["a", "b", "a"])
    with pytest.raises(ValueError, match="repeated: \\['a'\\]"):
        check_type(df)


@pytest.mark.parametrize("value, got", [(True, "bool"), (np.int64(5), "int64"), (None, "NoneType"),
                                        (5.0, "float")])
def test_max_categories_must_be_a_plain_int(value, got):
    with pytest.raises(TypeError, match="'max_categories'.*expected int, got %s" % got):
        check_type(pd.DataFrame({"a": [1]}), max_categories=value)


def test_check_type_needs_a_data_frame():
    with pytest.raises(TypeError, match="'df'.*expected DataFrame, got ndarray"):
        check_type(np.zeros((2, 2)))


@pytest.mark.parametrize("call", [
    lambda: check_type(pd.DataFrame(), 5, 6),
    lambda: check_type(pd.DataFrame(), categories=5),
    lambda: check_nan(),
    lambda: is_numeric(1, 2),
])
def test_arguments_that_do_not_bind_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_large_mixed_frame_types():
    rng = np.random.default_rng(0)
    n = 3000
    df = pd.DataFrame({
        "num": rng.normal(size=n),
        "cat": rng.choice(["a", "b", "c"], n),
        "mix": pd.Series(rng.choice(["1", "2.5", "n/a", "7"], n), dtype=object),
        "when": pd.date_range("2020-01-01", periods=n, freq="h"),
        "ids": ["id%05d" % i for i in range(n)],
    })
    types, mixed = check_type(df)
    assert types == [NUMERICAL, CATEGORICAL, MIXED, DATE, CATEGORICAL]
    assert mixed == {"mix": ["n/a"]}


# --- the fast paths agree with the plain pandas operations --------------------

def _random_frame(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(150, 400))
    base = pd.DataFrame({
        "f": rng.choice([0.0, -0.0, 1.5, np.nan, np.inf, -np.inf], n),
        "i": rng.integers(0, 3, n),
        "o": rng.choice(np.array(["a", "1", 2, 2.0, None, np.nan, np.inf, True, "inf"],
                                 dtype=object), n),
        "d": rng.choice(pd.to_datetime(["2020-01-01", "2020-01-02", None]), n),
        "n": pd.array(rng.choice([1, 2, None], n), dtype="Int64"),
        "c": pd.Series(rng.choice(["x", "y"], n), dtype="category"),
    })
    return base.iloc[:, rng.permutation(base.shape[1])[: int(rng.integers(2, 7))]]


@pytest.mark.parametrize("seed", range(8))
def test_masks_and_duplicates_match_pandas(seed):
    df = _random_frame(seed)
    assert (check_inf(df) == df.isin([np.inf, -np.inf]).to_numpy()).all()
    assert (check_nan(df) == df.isna().to_numpy()).all()
    pd.testing.assert_frame_equal(check_duplicate(df), df[df.duplicated(keep=False)])


@pytest.mark.parametrize("seed", range(8))
def test_type_rules_match_a_value_by_value_reading(seed):
    # Rules 2 and 3 by their plain reading: coercion over the whole column and
    # the float test on every present value.
    rng = np.random.default_rng(seed)
    pool = np.array([1, 2.5, "3", " 4 ", "x", "y", None, np.nan, True, "1e400", "nan", 10**30],
                    dtype=object)
    column = pd.Series(rng.choice(pool[rng.permutation(len(pool))[:4]], 300), dtype=object)
    (kind,), mixed = check_type(pd.DataFrame({"v": column}))
    m = int(pd.to_numeric(column, errors="coerce").isna().sum())
    if m == 0:
        expected = CATEGORICAL if column.nunique() <= 5 else NUMERICAL
    else:
        expected = MIXED if m < len(column) else CATEGORICAL
    assert kind == expected
    present = column[column.notna()]
    texts = present[[not is_numeric(v) for v in present]].unique().tolist()
    assert mixed == ({"v": texts} if kind == MIXED and texts else {})


def test_complex_values_are_not_numbers():
    column = obj(*([1 + 2j, 3 + 0j] * 100))
    assert check_type(pd.DataFrame({"z": column})) == ([CATEGORICAL], {})
