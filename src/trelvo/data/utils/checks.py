"""Column type inference and cell checks over tabular data.

The six functions here are stateless and never modify their input:

* ``check_nan`` / ``check_inf`` give a rows x columns boolean mask of missing
  and of infinite cells;
* ``check_duplicate`` gives every row that occurs more than once;
* ``is_numeric`` tells whether one value converts to a float;
* ``is_date_column`` tells whether a whole column holds dates;
* ``check_type`` infers a feature type (``DATE``, ``NUMERICAL``,
  ``CATEGORICAL`` or ``MIXED``) for every column of a data frame and lists the
  non-numeric values of each mixed column.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["check_nan", "check_inf", "check_duplicate", "is_numeric", "is_date_column",
           "check_type"]

# A column is a date column only when every one of its values parses, so a
# failure among the first rows settles the answer without parsing the rest.
# Text columns of distinct words would otherwise go through the slow
# element-by-element date parser in full.
_DATE_PROBE_ROWS = 64


def _as_frame(data) -> pd.DataFrame:
    return data if isinstance(data, pd.DataFrame) else pd.DataFrame(data)


def check_nan(data):
    """Boolean array (rows x columns), true where pandas counts a cell as missing.

    ``data`` is anything a data frame can be built from; a one-dimensional
    input becomes a single column.
    """
    return _as_frame(data).isna().to_numpy()


def check_inf(data):
    """Boolean array (rows x columns), true where a cell is +inf or -inf.

    Only floating-point infinities match; a text such as "inf" does not.
    """
    frame = _as_frame(data)
    mask = np.zeros(frame.shape, dtype=bool)
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        kind = column.dtype.kind
        if kind == "f" and isinstance(column.dtype, np.dtype):
            mask[:, position] = np.isinf(column.to_numpy())
        elif kind in "biumM" and isinstance(column.dtype, np.dtype):
            continue  # integers, booleans and timestamps are never infinite
        else:
            mask[:, position] = column.isin([np.inf, -np.inf]).to_numpy(dtype=bool)
    return mask


def check_duplicate(data):
    """Data frame of every row that equals at least one other row.

    All members of a group of equal rows are kept, the first one included, in
    input order and with their index labels. Missing values compare equal.
    """
    frame = _as_frame(data)
    return frame[_duplicated_rows(frame)]


def _duplicated_rows(frame: pd.DataFrame) -> np.ndarray:
    """``frame.duplicated(keep=False)`` as a boolean array, found faster.

    Two equal rows are equal in every single column, so the rows that repeat
    a value of one column are narrowed column by column (floats first, as
    they rarely repeat) before the exact comparison over all columns runs on
    what is left. Columns are grouped exactly as the full comparison groups
    them (``pd.factorize``; missing values form one group).
    """
    n_rows, n_cols = frame.shape
    if n_cols < 2 or n_rows < 2:
        return frame.duplicated(keep=False).to_numpy()
    order = sorted(range(n_cols), key=lambda p: frame.dtypes.iloc[p].kind != "f")
    candidates = np.arange(n_rows)
    for position in order:
        try:
            codes = pd.factorize(frame.iloc[candidates, position].to_numpy())[0]
        except TypeError:  # unhashable cells: leave them to the full comparison
            continue
        repeated = np.bincount(codes + 1)[codes + 1] > 1
        before = candidates.size
        candidates = candidates[repeated]
        if candidates.size < 2 or candidates.size > 0.9 * before:
            break
    mask = np.zeros(n_rows, dtype=bool)
    if candidates.size >= 2:
        mask[candidates] = frame.iloc[candidates].duplicated(keep=False).to_numpy()
    return mask


def is_numeric(value) -> bool:
    """True when ``float(value)`` succeeds, False when it fails with ValueError.

    Any other failure propagates: ``None`` or a list raise TypeError.
    """
    try:
        float(value)
    except ValueError:
        return False
    return True


def _converts_to_float(value) -> bool:
    """Whether ``value`` converts to a float; a value with no float conversion at
    all (a date, bytes, a complex number, None) does not, where ``is_numeric``
    raises TypeError."""
    try:
        float(value)
    except (TypeError, ValueError):
        return False
    return True


def _to_datetime(values):
    """``pd.to_datetime(values, errors="coerce")`` without the format-guess warning."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Could not infer format",
                                category=UserWarning)
        return pd.to_datetime(values, errors="coerce")


def is_date_column(series):
    """True when ``series`` is a date column.

    A datetime64 dtype (any resolution, with or without time zone) is a date
    column; any other numeric dtype (booleans included) is not. Otherwise the
    column is a date column when every value parses as a timestamp, so one
    missing or unreadable value makes it false and an empty column is true.
    """
    if pd.api.types.is_datetime64_any_dtype(series):
        return True
    if pd.api.types.is_numeric_dtype(series):
        return False
    if len(series) > _DATE_PROBE_ROWS:
        head_ok = _to_datetime(series.iloc[:_DATE_PROBE_ROWS]).notna().all()
        if not head_ok:
            return head_ok
    return _to_datetime(series).notna().all()


def _holds_text(column: pd.Series) -> bool:
    """Object columns and the pandas dtypes that hold text (string, category)."""
    dtype = column.dtype
    return (dtype == object or isinstance(dtype, pd.CategoricalDtype)
            or pd.api.types.is_string_dtype(dtype))


def _distinct(column: pd.Series):
    """``(codes, uniques)`` of ``pd.factorize`` (missing values get code -1).

    None when the column holds unhashable values; callers then work value by
    value.
    """
    try:
        return pd.factorize(column, use_na_sentinel=True)
    except TypeError:
        return None


def _count_not_numbers(column: pd.Series, distinct) -> int:
    """Values of ``column`` that ``pd.to_numeric(errors="coerce")`` leaves missing.

    Text columns hold few distinct values as a rule, so each distinct value of
    an object column is converted once (``distinct``: its ``_distinct``, or
    None) and the verdicts are counted back over the rows. Complex numbers
    count as not numbers: they have no float form, and pandas' conversion of a
    column holding them is unreliable.
    """
    if distinct is None:
        return int(pd.to_numeric(column, errors="coerce").isna().sum())
    codes, uniques = distinct
    unique_values = np.asarray(uniques, dtype=object)
    complex_values = np.fromiter((isinstance(v, complex) for v in unique_values), dtype=bool,
                                 count=len(unique_values))
    failed = complex_values.copy()
    if (~complex_values).any():
        rest = pd.Series(unique_values[~complex_values], dtype=object)
        failed[~complex_values] = pd.to_numeric(rest, errors="coerce").isna().to_numpy()
    present = codes >= 0
    return int((~present).sum() + failed[codes[present]].sum())


def _few_distinct(column: pd.Series, limit: int) -> bool:
    """Whether ``column`` holds at most ``limit`` distinct values.

    Distinct values are counted on growing leading blocks of rows: a block
    that already holds more than ``limit`` settles it, so a continuous column
    is decided on its first thousand rows instead of a hash of every row. The
    blocks grow tenfold, so a column that needs the whole count costs at most
    about a ninth more than counting it at once.
    """
    n_rows = len(column)
    block = 1000
    while block < n_rows:
        if column.iloc[:block].nunique() > limit:
            return False
        block *= 10
    return column.nunique() <= limit


def _column_type(column: pd.Series, n_rows: int, max_categories: int):
    """``(feature type, hashable)``: ``hashable`` is false for an object column
    holding values that cannot be told apart (lists, dicts)."""
    if is_date_column(column):
        return DATE, True
    distinct = _distinct(column) if column.dtype == object else None
    hashable = column.dtype != object or distinct is not None
    n_missing = _count_not_numbers(column, distinct)
    if n_missing == 0:
        # Distinct values of the column itself: "1" and "1.0" are two values.
        return (CATEGORICAL if _few_distinct(column, max_categories) else NUMERICAL), hashable
    if _holds_text(column):
        return (MIXED if 0 < n_missing < n_rows else CATEGORICAL), hashable
    return NUMERICAL, hashable


def _unusable_values(column: pd.Series, values: pd.Series) -> TypeError:
    """The refusal of ``column``, whose ``values`` cannot serve as categories."""
    kinds = sorted({type(v).__name__ for v in values
                    if not isinstance(v, (str, bytes, int, float))})
    return TypeError("Column '%s' holds values of type %s, which are neither numbers nor "
                     "categories; turn them into numbers or texts first."
                     % (column.name, ", ".join(kinds)))


def _non_numeric_values(column: pd.Series) -> list:
    """Distinct present values of ``column`` that do not convert to a float.

    The values come in order of first appearance; values with no float
    conversion at all (dates, bytes) are among them. Equal values get the
    same verdict, so each distinct value is tested once when they can be
    hashed. A column holding values that cannot be told apart (lists, say)
    is refused with a TypeError that names it.
    """
    distinct = _distinct(column)
    if distinct is not None:
        uniques = pd.Series(np.asarray(distinct[1], dtype=object), dtype=object)
        if uniques.empty:
            return []
        numeric = uniques.apply(_converts_to_float).to_numpy(dtype=bool)
        return uniques[~numeric].tolist()
    present = column[column.notna()]
    numeric = present.apply(_converts_to_float).to_numpy(dtype=bool)
    try:
        return present[~numeric].unique().tolist()
    except TypeError:
        raise _unusable_values(column, present[~numeric]) from None


@check_types
def check_type(df, max_categories: int = 5):
    """Infer the feature type of every column of the data frame ``df``.

    Returns ``(types, mixed_values)``: ``types`` holds one of ``DATE``,
    ``NUMERICAL``, ``CATEGORICAL`` and ``MIXED`` per column, in column order;
    ``mixed_values`` maps the name of each mixed column that has present
    non-numeric values to those values (distinct, in order of first
    appearance).

    A column is, by the first rule that applies:

    1. ``DATE`` when ``is_date_column`` is true for it;
    2. when every value converts to a number: ``CATEGORICAL`` if it has at
       most ``max_categories`` distinct values, else ``NUMERICAL``;
    3. for a column that holds text (object, pandas string or category dtype)
       with gaps or unconvertible values: ``MIXED`` when some but not all
       values fail to convert, ``CATEGORICAL`` when none converts;
    4. ``NUMERICAL`` otherwise (for example a float column with gaps).

    A mixed or categorical column holding values that cannot be told apart
    (lists, dicts) is refused with a TypeError that names it: such values are
    neither numbers nor categories.

    Column names must be unique: a repeated name would select several columns
    at once, so such a frame is refused with ValueError.
    """
    if not isinstance(df, pd.DataFrame):
        raise type_error("df", "DataFrame", df)
    columns = df.columns
    if not columns.is_unique:
        repeated = columns[columns.duplicated()].unique().tolist()
        raise ValueError("Column names must be unique to infer their types; repeated: %s"
                         % repeated)
    n_rows = len(df)
    types, unhashable = {}, set()
    for name in columns:
        types[name], hashable = _column_type(df[name], n_rows, max_categories)
        if not hashable:
            unhashable.add(name)
    mixed_values = {}
    for name, feature_type in types.items():
        if feature_type == MIXED:
            values = _non_numeric_values(df[name])
            if values:
                mixed_values[name] = values
        elif feature_type == CATEGORICAL and name in unhashable:
            column = df[name]
            raise _unusable_values(column, column[column.notna()])
    return [types[name] for name in columns], mixed_values
