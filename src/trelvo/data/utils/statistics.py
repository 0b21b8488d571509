"""Summary figures of a table and of single columns, by feature type.

``analyze_overview`` describes a whole table; ``analyze_numerical``,
``analyze_categorical``, ``analyze_mixed`` and ``analyze_date`` describe one
column each. Every function returns a new dict whose keys come in a fixed
order; single counts are Python ints, per-category counts and shares numpy
arrays, and fractions lie between 0 and 1. Inputs are never modified.

All figures come from whole-array numpy and pandas operations. The one loop
over single values is the float-conversion test of the mixed summary.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from trelvo.data.utils.checks import (check_duplicate, check_inf, check_nan, check_type,
                                      is_numeric)
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

__all__ = ["analyze_overview", "analyze_numerical", "analyze_categorical", "analyze_mixed",
           "analyze_date"]

_QUANTILES = (0.0, 0.25, 0.5, 0.75, 1.0)
_QUANTILE_KEYS = ("min", "25%", "median", "75%", "max")


def analyze_overview(data, feature_types=None):
    """Overview of a table: size, type counts, duplicated rows, missing and infinite cells.

    ``data`` is a two-dimensional array or a data frame (a one-dimensional
    input counts as one column). ``feature_types`` holds one feature-type
    label per column; without it the types are inferred with ``check_type``.
    Labels equal to none of the four feature types are counted nowhere.
    """
    frame = data if isinstance(data, pd.DataFrame) else pd.DataFrame(data)
    missing = check_nan(frame)
    infinite = check_inf(frame)
    duplicated = check_duplicate(frame)
    if feature_types is None:
        feature_types = check_type(frame)[0]
    n_rows, n_cols = frame.shape
    n_cells = n_rows * n_cols
    n_missing = int(missing.sum())
    n_infinite = int(infinite.sum())
    return {
        "samples": int(n_rows),
        "features": int(n_cols),
        "numerical": sum(1 for t in feature_types if t == NUMERICAL),
        "categorical": sum(1 for t in feature_types if t == CATEGORICAL),
        "mixed": sum(1 for t in feature_types if t == MIXED),
        "date": sum(1 for t in feature_types if t == DATE),
        "duplicated": int(duplicated.shape[0]),
        # A table without cells has nothing missing: 0, not 0/0.
        "missing cells": n_missing,
        "missing cells (%)": n_missing / n_cells if n_cells else 0.0,
        "infinite cells": n_infinite,
        "infinite cells (%)": n_infinite / n_cells if n_cells else 0.0,
    }


def _values(data) -> np.ndarray:
    """The values of ``data`` flattened in row order, aligned with the flattened masks."""
    if isinstance(data, (pd.Series, pd.DataFrame)):
        return data.to_numpy().reshape(-1)
    return np.asarray(data).reshape(-1)


def _numeric_figures(values: np.ndarray) -> dict:
    """"unique", "mean", "std" (divisor n) and the five quantiles of float values.

    Without any value the statistics are NaN (and "unique" is 0) instead of
    numpy's warnings and errors on empty input.
    """
    if values.size == 0:
        figures = {"unique": 0, "mean": np.nan, "std": np.nan}
        figures.update(dict.fromkeys(_QUANTILE_KEYS, np.nan))
        return figures
    quantiles = np.quantile(values, _QUANTILES)
    figures = {
        "unique": int(np.unique(values).size),
        "mean": float(np.mean(values)),
        "std": float(np.std(values)),
    }
    figures.update(zip(_QUANTILE_KEYS, (float(q) for q in quantiles)))
    return figures


def _distinct_counts(values: np.ndarray):
    """Distinct values in ascending order and their counts, as ``np.unique`` gives them.

    Object arrays are counted by hashing and only their distinct values are
    sorted, which is much faster than sorting every value; values that cannot
    be compared with each other raise TypeError either way.
    """
    if values.dtype != object:
        return np.unique(values, return_counts=True)
    if values.size == 0:
        return np.empty(0, dtype=object), np.empty(0, dtype=np.int64)
    counted = pd.Series(values, dtype=object, copy=False).value_counts(sort=False,
                                                                       dropna=False)
    categories = np.empty(len(counted), dtype=object)
    categories[:] = counted.index.to_list()
    counts = counted.to_numpy(dtype=np.int64)
    order = np.argsort(categories, kind="stable")
    return categories[order], counts[order]


def _category_figures(values: np.ndarray) -> dict:
    categories, counts = _distinct_counts(values)
    total = counts.sum()
    percentage = counts / total if total else np.zeros(len(counts), dtype=float)
    return {"categories": categories, "counts": counts, "percentage": percentage}


def analyze_numerical(name, data):
    """Summary of a numerical column: missing and infinite counts, then statistics.

    The statistics are taken over the valid values (neither missing nor
    infinite) as floats: distinct count, mean, population standard deviation
    and the quantiles 0, 0.25, 0.5, 0.75 and 1 (linear interpolation). With
    no valid value they are NaN.
    """
    infinite = check_inf(data).reshape(-1)
    missing = check_nan(data).reshape(-1)
    valid = _values(data)[~(infinite | missing)].astype(float)
    result = {
        "type": NUMERICAL,
        "name": name,
        "missing": int(missing.sum()),
        "inf": int(infinite.sum()),
    }
    result.update(_numeric_figures(valid))
    return result


def analyze_categorical(name, data):
    """Summary of a categorical column: categories, counts, shares and the top three.

    Missing values are counted and left out; infinities are ordinary
    categories. "categories" are sorted ascending with "counts" and
    "percentage" aligned. "top1" to "top3" (with their counts) follow the
    ranking by count, as far as there are categories; among equal counts the
    category that sorts later ranks first.
    """
    missing = check_nan(data).reshape(-1)
    result = {
        "type": CATEGORICAL,
        "name": name,
        "missing": int(missing.sum()),
    }
    figures = _category_figures(_values(data)[~missing])
    categories, counts = figures["categories"], figures["counts"]
    result["unique"] = int(len(categories))
    result.update(figures)
    ranking = np.argsort(counts, kind="stable")[::-1]
    for rank, position in enumerate(ranking[:3], start=1):
        result["top%d" % rank] = categories[position]
        result["top%d-counts" % rank] = int(counts[position])
    return result


def _numeric_mask(values: pd.Series) -> np.ndarray:
    """``is_numeric`` of every (present) value, as a boolean array.

    Equal values get the same verdict, so when the values can be hashed each
    distinct value is tested once and the verdicts are spread back over the
    rows; otherwise every value is tested.
    """
    try:
        codes, uniques = pd.factorize(values, use_na_sentinel=False)
    except TypeError:
        return values.apply(is_numeric).to_numpy(dtype=bool)
    verdicts = pd.Series(np.asarray(uniques, dtype=object), dtype=object).apply(is_numeric)
    return verdicts.to_numpy(dtype=bool)[codes]


def analyze_mixed(name, data):
    """Summary of a mixed column: a numeric part and a non-numeric part.

    Missing values and float infinities are counted and left out. Of the
    other values, those that convert to a float (numeric text included) form
    the numeric part, summarised as in ``analyze_numerical``; the rest are
    summarised as categories, as in ``analyze_categorical`` but without the
    top entries.
    """
    frame = pd.DataFrame(np.asarray(data).reshape(-1, 1), columns=[name])
    infinite = check_inf(frame).reshape(-1)
    missing = check_nan(frame).reshape(-1)
    kept = frame[name][~(infinite | missing)]
    values = kept.to_numpy()
    if values.dtype.kind in "biuf":
        # An array of plain numbers has no non-numeric part.
        numeric = np.ones(len(values), dtype=bool)
    elif len(values):
        numeric = _numeric_mask(kept)
    else:
        numeric = np.zeros(0, dtype=bool)
    result = {
        "type": MIXED,
        "name": name,
        "missing": int(missing.sum()),
        "inf": int(infinite.sum()),
    }
    result.update(_numeric_figures(values[numeric].astype(float)))
    result.update(_category_figures(values[~numeric]))
    return result


def _to_datetime(values):
    """``pd.to_datetime(values, errors="coerce")`` without the format-guess warning."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Could not infer format",
                                category=UserWarning)
        return pd.to_datetime(values, errors="coerce")


def analyze_date(name, data):
    """Summary of a date column: unreadable or missing count, distinct count and span.

    Values are converted with ``pd.to_datetime(errors="coerce")``; what cannot
    be read counts as missing. "range_days" is the number of whole days from
    the earliest to the latest timestamp. Without any valid timestamp
    "unique" is 0 and "min", "max" and "range_days" are None.
    """
    if isinstance(data, (np.ndarray, pd.DataFrame)):
        data = pd.Series(_values(data), name=name)
    converted = pd.Series(_to_datetime(data))
    is_missing = converted.isna().to_numpy()
    valid = converted[~is_missing]
    result = {
        "type": DATE,
        "name": name,
        "missing": int(is_missing.sum()),
    }
    if valid.empty:
        result.update({"unique": 0, "min": None, "max": None, "range_days": None})
        return result
    earliest, latest = valid.min(), valid.max()
    result.update({
        "unique": int(valid.nunique()),
        "min": earliest,
        "max": latest,
        "range_days": int((latest - earliest).days),
    })
    return result
