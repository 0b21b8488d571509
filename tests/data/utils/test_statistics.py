import warnings

import numpy as np
import pandas as pd
import pytest

from trelvo.data.utils.statistics import (analyze_categorical, analyze_date, analyze_mixed,
                                          analyze_numerical, analyze_overview)
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

NUMERIC_KEYS = ["unique", "mean", "std", "min", "25%", "median", "75%", "max"]


@pytest.fixture(autouse=True)
def _no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


# --- overview ---------------------------------------------------------------

def test_overview_keys_and_counts():
    df = pd.DataFrame({"a": [1.0, np.nan, 3.0, 1.0], "b": [np.inf, 2.0, 5.0, np.inf]})
    out = analyze_overview(df, [NUMERICAL, "no such type"])
    assert list(out) == ["samples", "features", "numerical", "categorical", "mixed", "date",
                         "duplicated", "missing cells", "missing cells (%)",
                         "infinite cells", "infinite cells (%)"]
    assert out == {"samples": 4, "features": 2, "numerical": 1, "categorical": 0, "mixed": 0,
                   "date": 0, "duplicated": 2, "missing cells": 1, "missing cells (%)": 0.125,
                   "infinite cells": 2, "infinite cells (%)": 0.25}
    assert all(type(out[k]) is int for k in ["samples", "features", "duplicated",
                                             "missing cells", "infinite cells"])


@pytest.mark.parametrize("rows, expected", [
    ([[1, 2], [3, 4], [5, 6]], 0),
    ([[1, 2], [1, 2], [5, 6]], 2),
    ([[1, 2], [1, 2], [1, 2], [5, 6]], 3),
    ([[1, 2], [1, 2], [5, 6], [5, 6]], 4),
])
def test_overview_counts_every_member_of_repeated_rows(rows, expected):
    assert analyze_overview(np.array(rows), [NUMERICAL] * 2)["duplicated"] == expected


def test_overview_of_a_two_by_two_array_with_one_gap():
    out = analyze_overview(np.array([[1.0, np.nan], [2.0, 3.0]]), (NUMERICAL, NUMERICAL))
    assert (out["samples"], out["features"]) == (2, 2)
    assert (out["missing cells"], out["missing cells (%)"]) == (1, 0.25)


def test_overview_counts_type_labels_by_equality():
    types = [NUMERICAL, CATEGORICAL, CATEGORICAL, MIXED, DATE, DATE, DATE]
    out = analyze_overview(np.zeros((1, 7)), types)
    assert [out[k] for k in ["numerical", "categorical", "mixed", "date"]] == [1, 2, 1, 3]


def test_overview_infers_types_when_none_are_given():
    df = pd.DataFrame({"num": np.arange(10.0), "cat": ["a", "b"] * 5,
                       "mix": pd.Series([1, "x"] * 5, dtype=object),
                       "day": pd.date_range("2021-01-01", periods=10)})
    out = analyze_overview(df)
    assert [out[k] for k in ["numerical", "categorical", "mixed", "date"]] == [1, 1, 1, 1]


def test_overview_of_an_empty_table_is_all_zero():
    out = analyze_overview(pd.DataFrame())
    assert out["samples"] == out["features"] == out["missing cells"] == 0
    assert out["missing cells (%)"] == 0.0 and out["infinite cells (%)"] == 0.0


# --- numerical --------------------------------------------------------------

@pytest.mark.parametrize("wrap", [np.array, pd.Series])
def test_numerical_summary(wrap):
    out = analyze_numerical("x", wrap([1.0, 2.0, np.nan, np.inf]))
    assert list(out) == ["type", "name", "missing", "inf"] + NUMERIC_KEYS
    assert out == {"type": NUMERICAL, "name": "x", "missing": 1, "inf": 1, "unique": 2,
                   "mean": 1.5, "std": 0.5, "min": 1.0, "25%": 1.25, "median": 1.5,
                   "75%": 1.75, "max": 2.0}


def test_numerical_matches_numpy_on_random_data():
    rng = np.random.default_rng(1)
    values = rng.normal(size=1001)
    data = values.copy()
    data[::50] = np.nan
    data[7] = -np.inf
    valid = data[np.isfinite(data)]
    out = analyze_numerical("x", pd.Series(data, index=np.arange(1001) * 3))
    assert out["missing"] == 21 and out["inf"] == 1
    assert out["mean"] == pytest.approx(valid.mean())
    assert out["std"] == pytest.approx(valid.std(ddof=0))
    assert [out[k] for k in ["min", "25%", "median", "75%", "max"]] == pytest.approx(
        np.quantile(valid, [0, 0.25, 0.5, 0.75, 1]).tolist())


def test_numerical_single_value_and_no_value():
    one = analyze_numerical("x", np.array([4.0]))
    assert one["std"] == 0.0 and one["min"] == one["median"] == one["max"] == 4.0
    none = analyze_numerical("x", np.array([np.nan, np.inf]))
    assert none["unique"] == 0 and (none["missing"], none["inf"]) == (1, 1)
    assert all(np.isnan(none[k]) for k in NUMERIC_KEYS[1:])


def test_numerical_of_integers_and_nullable_integers():
    out = analyze_numerical("n", pd.Series([1, 2, None, 4], dtype="Int64"))
    assert out["missing"] == 1 and out["mean"] == pytest.approx(7 / 3)


# --- categorical ------------------------------------------------------------

def test_categorical_summary_and_ranking():
    data = pd.Series(["a"] + ["b"] * 3 + ["c"] * 6 + [None])
    out = analyze_categorical("col", data)
    assert list(out) == ["type", "name", "missing", "unique", "categories", "counts",
                         "percentage", "top1", "top1-counts", "top2", "top2-counts", "top3",
                         "top3-counts"]
    assert (out["type"], out["name"], out["missing"], out["unique"]) == (CATEGORICAL, "col", 1, 3)
    assert out["categories"].tolist() == ["a", "b", "c"]
    assert out["counts"].tolist() == [1, 3, 6]
    assert out["percentage"] == pytest.approx([0.1, 0.3, 0.6])
    assert [(out["top%d" % i], out["top%d-counts" % i]) for i in (1, 2, 3)] == [
        ("c", 6), ("b", 3), ("a", 1)]


@pytest.mark.parametrize("values, tops", [
    (["x", "y", "y"], 2),
    (["x"], 1),
    ([None, np.nan], 0),
    ([], 0),
])
def test_categorical_top_entries_as_far_as_there_are_categories(values, tops):
    out = analyze_categorical("c", np.array(values, dtype=object))
    expected = [f"top{i}" for i in range(1, tops + 1)] + [f"top{i}-counts" for i in range(1, tops + 1)]
    assert sorted(k for k in out if k.startswith("top")) == sorted(expected)
    assert out["unique"] == tops


def test_categorical_ties_rank_the_later_category_first():
    out = analyze_categorical("c", np.array(["a", "b", "c", "a", "b", "c"], dtype=object))
    assert [out["top1"], out["top2"], out["top3"]] == ["c", "b", "a"]


@pytest.mark.parametrize("data", [
    np.random.default_rng(3).choice(["k%d" % i for i in range(12)], 2000).astype(object),
    np.random.default_rng(4).integers(0, 9, 2000),
    np.random.default_rng(5).choice([1.5, 2.5, np.inf, -np.inf], 2000),
])
def test_categories_and_counts_agree_with_numpy_unique(data):
    out = analyze_categorical("c", data)
    categories, counts = np.unique(data, return_counts=True)
    assert out["categories"].tolist() == categories.tolist()
    assert out["counts"].tolist() == counts.tolist()
    assert out["percentage"].sum() == pytest.approx(1.0)


def test_categories_of_incomparable_types_raise():
    with pytest.raises(TypeError):
        analyze_categorical("c", np.array(["a", 1, "b"], dtype=object))


# --- mixed ------------------------------------------------------------------

def test_mixed_summary():
    data = np.array([1, 2, "x", "x", "y", None, np.inf], dtype=object)
    out = analyze_mixed("m", data)
    assert list(out) == ["type", "name", "missing", "inf"] + NUMERIC_KEYS + [
        "categories", "counts", "percentage"]
    assert (out["type"], out["name"], out["missing"], out["inf"]) == (MIXED, "m", 1, 1)
    assert (out["unique"], out["mean"], out["min"], out["max"]) == (2, 1.5, 1.0, 2.0)
    assert out["categories"].tolist() == ["x", "y"]
    assert out["counts"].tolist() == [2, 1]
    assert out["percentage"] == pytest.approx([2 / 3, 1 / 3])


def test_mixed_numeric_text_counts_as_a_number():
    out = analyze_mixed("m", np.array(["3.5", 1, "1", "a"], dtype=object))
    assert out["unique"] == 2 and out["mean"] == pytest.approx(5.5 / 3)
    assert out["categories"].tolist() == ["a"]


@pytest.mark.parametrize("data, n_categories", [
    (np.array(["a", "b", None], dtype=object), 2),
    (np.array([1.0, 2.0, np.nan]), 0),
])
def test_mixed_with_one_part_empty(data, n_categories):
    out = analyze_mixed("m", data)
    assert len(out["categories"]) == n_categories == len(out["percentage"])
    if n_categories:
        assert out["unique"] == 0 and np.isnan(out["mean"])
    else:
        assert out["mean"] == 1.5


def test_mixed_agrees_with_a_value_by_value_reading():
    rng = np.random.default_rng(7)
    data = rng.choice(np.array([1, 2.5, "3", "x", "y", None, np.inf, -np.inf, "z", 7],
                               dtype=object), 3000)
    out = analyze_mixed("m", data)
    kept = [v for v in data if v is not None and v not in (np.inf, -np.inf)]
    numbers = np.array([float(v) for v in kept if _converts(v)])
    texts = [v for v in kept if not _converts(v)]
    assert out["missing"] == sum(v is None for v in data)
    assert out["inf"] == sum(v in (np.inf, -np.inf) for v in data if v is not None)
    assert out["unique"] == len(set(numbers.tolist()))
    assert out["mean"] == pytest.approx(numbers.mean())
    assert out["median"] == pytest.approx(np.median(numbers))
    assert out["categories"].tolist() == sorted(set(texts))
    assert out["counts"].tolist() == [texts.count(t) for t in sorted(set(texts))]


def _converts(value):
    try:
        float(value)
    except ValueError:
        return False
    return True


def test_mixed_value_without_float_form_propagates():
    with pytest.raises(TypeError):
        analyze_mixed("m", np.array([1, "x", [1, 2]], dtype=object))


# --- date -------------------------------------------------------------------

@pytest.mark.parametrize("wrap", [
    lambda v: pd.Series(pd.to_datetime(v)),
    lambda v: np.array(v, dtype=object),
    lambda v: pd.DataFrame({"d": v}),
])
def test_date_summary(wrap):
    values = ["2021-01-01 00:00", "2021-01-03 12:00", "2021-01-01 00:00", None]
    out = analyze_date("d", wrap(values))
    assert out == {"type": DATE, "name": "d", "missing": 1, "unique": 2,
                   "min": pd.Timestamp("2021-01-01"), "max": pd.Timestamp("2021-01-03 12:00"),
                   "range_days": 2}


def test_unreadable_text_counts_as_missing():
    out = analyze_date("d", np.array(["2021-05-01", "soon", "2021-05-03"], dtype=object))
    assert (out["missing"], out["unique"], out["range_days"]) == (1, 2, 2)


@pytest.mark.parametrize("data", [np.array(["later", "never"], dtype=object),
                                  np.array([], dtype=object), pd.Series([None, None])])
def test_date_without_any_valid_value(data):
    out = analyze_date("d", data)
    assert out == {"type": DATE, "name": "d", "missing": len(data), "unique": 0, "min": None,
                   "max": None, "range_days": None}


# --- shared properties ------------------------------------------------------

def test_inputs_are_not_modified():
    series = pd.Series([3.0, np.nan, np.inf, 1.0])
    array = np.array(["1", "x", None], dtype=object)
    frame = pd.DataFrame({"a": [1, 1], "b": ["x", "x"]})
    copies = series.copy(), array.copy(), frame.copy()
    analyze_numerical("s", series), analyze_categorical("s", series), analyze_mixed("a", array)
    analyze_date("a", array), analyze_overview(frame)
    pd.testing.assert_series_equal(series, copies[0])
    assert array.tolist() == copies[1].tolist()
    pd.testing.assert_frame_equal(frame, copies[2])


@pytest.mark.parametrize("func", [analyze_numerical, analyze_categorical, analyze_mixed,
                                  analyze_date])
def test_arguments_bind_by_keyword_and_are_required(func):
    out = func(name="k", data=np.array([1.0, 2.0]))
    assert out["name"] == "k"
    with pytest.raises(TypeError):
        func("k")
    with pytest.raises(TypeError):
        func("k", np.array([1.0]), extra=1)
