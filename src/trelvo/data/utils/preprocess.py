"""Row cleaning and feature-matrix preprocessing shared by the data analyses.

``clean_nan_inf(data, clean_features=None, return_index=False)``
    Drops the rows that hold a missing value (NaN, None, NaT, pandas' NA) or
    a floating-point infinity in any of the listed columns. Every column is
    kept at its position and with its dtype; the kept rows stay in input
    order. The input is never changed: the result is a new array (or frame).
    With ``return_index=True`` the 0-based positions of the kept rows are
    returned as well, so that callers can align other per-row values (for
    example the raw rows behind a projection) with the cleaned rows.

``preprocess_data(X, feature_types=None)``
    Turns a raw feature matrix into a dense, finite float matrix for
    estimators that need numbers (isolation forests, k-means, mixtures,
    PCA) and returns it together with the fitted transform, a callable that
    treats new raw rows laid out like ``X`` exactly the same way.
"""

from __future__ import annotations

import numbers
import warnings

import numpy as np
import pandas as pd

from trelvo.data.utils.checks import check_inf, check_nan
from trelvo.utils.constants import CATEGORICAL, DATE, FEATURE_TYPES, NUMERICAL
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["clean_nan_inf", "preprocess_data", "MatrixPreprocessor"]

# Stands for a missing cell among the text forms of categorical values; the
# leading NUL keeps it apart from any category that real data holds.
_MISSING_CATEGORY = "\x00missing"


# -- cleaning ------------------------------------------------------------------------

def _two_dimensional(data, what: str):
    """``data`` as a 2-D array, or the data frame itself."""
    if isinstance(data, pd.DataFrame):
        return data
    array = np.asarray(data)
    if array.ndim != 2:
        raise ValueError("%s must be two-dimensional, got %d dimension(s)." % (what, array.ndim))
    return array


def _column_positions(clean_features, n_columns: int) -> list:
    """Positions of the columns to clean; None means every column."""
    if clean_features is None:
        return list(range(n_columns))
    if isinstance(clean_features, (numbers.Integral, np.integer)) and not isinstance(
            clean_features, (bool, np.bool_)):
        clean_features = [clean_features]
    if isinstance(clean_features, (str, bytes, dict, set, frozenset)):
        raise type_error("clean_features", "list of column positions", clean_features)
    try:
        positions = list(clean_features)
    except TypeError:
        raise type_error("clean_features", "list of column positions", clean_features) from None
    for p in positions:
        if isinstance(p, (bool, np.bool_)) or not isinstance(p, (numbers.Integral, np.integer)):
            raise TypeError("clean_features must hold integer column positions, got %s."
                            % type(p).__name__)
    outside = [int(p) for p in positions if not 0 <= p < n_columns]
    if outside:
        raise ValueError("clean_features holds positions outside 0..%d: %s."
                         % (n_columns - 1, outside))
    return [int(p) for p in positions]


def _bad_rows(block) -> np.ndarray:
    """True for each row of ``block`` that holds a missing or infinite cell."""
    if isinstance(block, np.ndarray) and block.dtype.kind in "fc":
        return ~np.isfinite(block).all(axis=1)
    if isinstance(block, np.ndarray) and block.dtype.kind in "biu":
        return np.zeros(block.shape[0], dtype=bool)
    frame = block if isinstance(block, pd.DataFrame) else pd.DataFrame(block)
    return (check_nan(frame) | check_inf(frame)).any(axis=1)


def clean_nan_inf(data, clean_features=None, return_index: bool = False):
    """Drop the rows with missing or infinite values in the given columns.

    Parameters
    ----------
    data : 2-D array-like or pandas.DataFrame
        The rows, all columns (numbers, texts or mixed objects).
    clean_features : int or sequence of int, default None
        Positions of the columns to check; None checks every column. Only
        these columns decide; the other columns are carried along unchecked.
    return_index : bool, default False
        Also return the positions of the kept rows.

    Returns
    -------
    numpy.ndarray or pandas.DataFrame
        The kept rows in input order, every column at its position with its
        dtype (a data frame keeps its row labels). A cell counts as missing
        when pandas counts it so (NaN, None, NaT, NA) and as infinite when it
        is a floating-point +inf or -inf; a text such as "inf" is neither.
    numpy.ndarray of int64, only with ``return_index``
        The 0-based positions in ``data`` of the kept rows, ascending.
    """
    table = _two_dimensional(data, "data")
    positions = _column_positions(clean_features, table.shape[1])
    if positions:
        block = table.iloc[:, positions] if isinstance(table, pd.DataFrame) else table[:, positions]
        kept = np.flatnonzero(~_bad_rows(block))
    else:
        kept = np.arange(table.shape[0])
    cleaned = table.iloc[kept] if isinstance(table, pd.DataFrame) else table[kept]
    if return_index:
        return cleaned, kept.astype(np.int64)
    return cleaned


# -- feature matrix preprocessing -------------------------------------------------------

def _as_float(values) -> np.ndarray:
    """Numbers as float64; anything without a numeric form becomes NaN, infinities too."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "biuf":
        out = values.astype(np.float64)
    else:
        out = pd.to_numeric(pd.Series(values, dtype=object), errors="coerce").to_numpy(
            dtype=np.float64, na_value=np.nan)
    out[~np.isfinite(out)] = np.nan
    return out


def _as_seconds(values) -> np.ndarray:
    """Dates as float seconds since the epoch; unreadable cells become NaN."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Could not infer format", category=UserWarning)
        stamps = pd.to_datetime(pd.Series(values, dtype=object), errors="coerce", utc=True)
    out = np.full(len(stamps), np.nan)
    valid = stamps.notna().to_numpy()
    out[valid] = stamps[valid].astype("int64").to_numpy() / 1e9
    return out


def _as_categories(values) -> np.ndarray:
    """The text form of each value; missing cells become one category of their own."""
    series = pd.Series(values, dtype=object)
    text = series.astype(str).to_numpy(dtype=object)
    text[series.isna().to_numpy()] = _MISSING_CATEGORY
    return text


def _is_numeric_column(values) -> bool:
    """True when every non-missing value of the column reads as a number."""
    series = pd.Series(values, dtype=object)
    present = series[series.notna()]
    try:
        pd.to_numeric(present, errors="raise")
    except (ValueError, TypeError):
        return False
    return True


class MatrixPreprocessor:
    """The fitted preprocessing of a raw feature matrix; call it on new raw rows.

    Each column is treated by its feature type:

    * ``NUMERICAL``: read as float (a value without a numeric form counts as
      missing), missing and infinite cells filled with the fitted median,
      then standardised with the fitted mean and standard deviation (a
      constant column becomes 0);
    * ``DATE``: read as seconds since the epoch, then as a numerical column;
    * ``CATEGORICAL`` and ``MIXED``: one 0/1 column per category seen at fit
      time (values compared by their text form; missing cells form a
      category of their own); an unseen category gives a row of zeros. A
      column with more than ``max_categories`` categories keeps a column for
      each of its ``max_categories - 1`` most frequent ones (ties by text)
      and one last column "x<j>_other" for every other category, unseen
      ones included, so the width stays bounded.

    Output columns follow the input columns in order (a categorical column
    expands in place); the output is a finite, C-contiguous float64 matrix.
    ``feature_names_out_`` names them "x<j>" for a numerical or date column j
    and "x<j>_<category>" for a category of column j.
    """

    @check_types(skip=("feature_types",))
    def __init__(self, feature_types=None, max_categories: int = 50):
        if max_categories < 2:
            raise ValueError("max_categories must be at least 2, got %d." % max_categories)
        self.feature_types = feature_types
        self.max_categories = max_categories

    def fit(self, X):
        table = _two_dimensional(X, "X")
        n_columns = table.shape[1]
        types = self.feature_types
        if types is None:
            types = [NUMERICAL if _is_numeric_column(_column(table, j)) else CATEGORICAL
                     for j in range(n_columns)]
        if isinstance(types, str):
            types = [types]
        types = list(types)
        if len(types) != n_columns:
            raise ValueError("feature_types has %d entries for the %d columns of X."
                             % (len(types), n_columns))
        for j, t in enumerate(types):
            if t not in FEATURE_TYPES:
                raise ValueError("Unknown feature type %r of column %d; expected one of %s."
                                 % (t, j, list(FEATURE_TYPES)))
        steps, names = [], []
        for j, t in enumerate(types):
            values = _column(table, j)
            if t in (NUMERICAL, DATE):
                numbers_ = _as_float(values) if t == NUMERICAL else _as_seconds(values)
                finite = numbers_[np.isfinite(numbers_)]
                fill = float(np.median(finite)) if finite.size else 0.0
                filled = np.where(np.isnan(numbers_), fill, numbers_)
                mean = float(filled.mean()) if filled.size else 0.0
                std = float(filled.std()) if filled.size else 0.0
                steps.append((t, fill, mean, std if std > 0 else 1.0))
                names.append("x%d" % j)
            else:
                counts = pd.Series(_as_categories(values)).value_counts(sort=False)
                order = sorted(counts.index, key=lambda c: (-counts[c], c))
                capped = len(order) > self.max_categories
                kept = order[:self.max_categories - 1] if capped else order
                categories = np.array(sorted(kept), dtype=object)
                steps.append((CATEGORICAL, categories, capped))
                names.extend("x%d_%s" % (j, "nan" if c == _MISSING_CATEGORY else c)
                             for c in categories)
                if capped:
                    names.append("x%d_other" % j)
        self.feature_types_ = types
        self.steps_ = steps
        self.n_features_in_ = n_columns
        self.feature_names_out_ = names
        return self

    def transform(self, data) -> np.ndarray:
        table = _two_dimensional(data, "data")
        if table.shape[1] != self.n_features_in_:
            raise ValueError("The data must have the %d columns of the fitted matrix, got %d."
                             % (self.n_features_in_, table.shape[1]))
        blocks = []
        for j, step in enumerate(self.steps_):
            values = _column(table, j)
            if step[0] == CATEGORICAL:
                _, categories, capped = step
                codes = pd.Categorical(_as_categories(values), categories=categories).codes
                codes = np.asarray(codes, dtype=np.int64)
                if capped:
                    codes[codes < 0] = len(categories)
                block = np.zeros((len(codes), len(categories) + int(capped)))
                seen = codes >= 0
                block[np.flatnonzero(seen), codes[seen]] = 1.0
            else:
                kind, fill, mean, std = step
                numbers_ = _as_float(values) if kind == NUMERICAL else _as_seconds(values)
                block = ((np.where(np.isnan(numbers_), fill, numbers_) - mean) / std)[:, None]
            blocks.append(block)
        if not blocks:
            return np.zeros((table.shape[0], 0))
        return np.ascontiguousarray(np.hstack(blocks), dtype=np.float64)

    __call__ = transform


def _column(table, j: int) -> np.ndarray:
    if isinstance(table, pd.DataFrame):
        column = table.iloc[:, j]
        if isinstance(column.dtype, np.dtype) and column.dtype.kind in "biuf":
            return column.to_numpy()
        return column.to_numpy(dtype=object)
    return table[:, j]


def preprocess_data(X, feature_types=None, max_categories: int = 50):
    """Preprocess a raw feature matrix for numeric estimators.

    Parameters
    ----------
    X : 2-D array-like or pandas.DataFrame
        Raw rows, one column per feature.
    feature_types : list of str, default None
        The type of each column of ``X`` (``NUMERICAL``, ``CATEGORICAL``,
        ``MIXED`` or ``DATE``), e.g. the data set's ``feature_types``. None
        infers them: a column whose values all read as numbers is numerical,
        any other is categorical.
    max_categories : int, default 50
        The most one-hot columns of one categorical column; the rarer
        categories share one column (see ``MatrixPreprocessor``).

    Returns
    -------
    S : numpy.ndarray
        The preprocessed matrix, float64, finite, one row per row of ``X``
        in the same order (see ``MatrixPreprocessor`` for the columns).
    transform : MatrixPreprocessor
        A callable: ``transform(D)`` preprocesses new raw rows ``D`` laid
        out like ``X`` exactly as ``S`` was, and ``transform(X)`` equals
        ``S``. It holds its fitted values and can be pickled.
    """
    transform = MatrixPreprocessor(feature_types=feature_types,
                                   max_categories=max_categories).fit(X)
    return transform(X), transform
