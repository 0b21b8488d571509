"""Conversion of user data (lists, numpy arrays, pandas objects) into plain values.

Everything a chart stores for rendering goes through these helpers, so that a
rendered configuration only ever holds str, int, float, bool, None, list and dict.
Non-finite numbers become None, which ECharts draws as a gap.
"""

from __future__ import annotations

import datetime as _dt
import itertools
import math
from typing import Any, Iterable, NamedTuple

import numpy as np


def as_array(values: Any) -> np.ndarray:
    """Flatten any array-like (list, tuple, numpy array, pandas Series/Index) to 1-D."""
    if values is None:
        return np.asarray([], dtype=float)
    if isinstance(values, (str, bytes)):
        return np.asarray([values], dtype=object)
    if hasattr(values, "to_numpy") and not isinstance(values, np.ndarray):
        values = values.to_numpy()
    arr = np.asarray(values)
    if arr.ndim == 0:
        arr = arr.reshape(1)
    return arr.ravel()


def as_float_array(values: Any) -> np.ndarray:
    """1-D float array; entries that do not convert become NaN."""
    arr = as_array(values)
    if arr.dtype.kind in "biuf":
        return arr.astype(float)
    try:
        # float() of every entry at C speed; an entry that does not convert
        # sends the whole array through the entry-by-entry loop below.
        return np.fromiter(map(float, arr.tolist() if arr.dtype.kind == "O" else arr), dtype=float, count=arr.shape[0])
    except (TypeError, ValueError):
        pass
    out = np.empty(arr.shape[0], dtype=float)
    for i, v in enumerate(arr):
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            out[i] = np.nan
    return out


def _entry_types(arr: np.ndarray) -> set:
    """The distinct Python types of the entries of an object array."""
    return set(map(type, arr.tolist()))


def _numeric_type(t: type) -> bool:
    return t is type(None) or (issubclass(t, (int, float, np.integer, np.floating))
                                and not issubclass(t, (bool, np.bool_)))


def is_numeric(arr: np.ndarray) -> bool:
    """True when every entry is a real number (bools excluded) or missing."""
    if arr.dtype.kind in "iuf":
        return True
    if arr.dtype.kind != "O":
        return False
    if arr.size and not _numeric_type(type(arr[0])):
        return False
    return all(_numeric_type(t) for t in _entry_types(arr))


def _date_type(t: type) -> bool:
    return issubclass(t, (_dt.date, np.datetime64))


def is_datetime(arr: np.ndarray) -> bool:
    if arr.dtype.kind == "M":
        return True
    if arr.dtype.kind != "O" or arr.size == 0:
        return False
    if arr[0] is not None and not _date_type(type(arr[0])):
        return False
    types = _entry_types(arr) - {type(None)}
    return bool(types) and all(_date_type(t) for t in types)


def datetime_to_ms(arr: np.ndarray) -> np.ndarray:
    """Milliseconds since the epoch as floats (NaN for missing dates)."""
    vals = np.asarray(arr, dtype="datetime64[ms]")
    out = vals.astype("int64").astype(float)
    out[np.isnat(vals)] = np.nan
    return out


def label_text(value: Any) -> str:
    """The text shown for a category label or series name."""
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.generic):
        value = value.item()
    return str(value)


def labels(values: Any) -> list[str]:
    """The text of every entry (see `label_text`), each distinct value converted once."""
    arr = as_array(values)
    if arr.dtype.kind == "O":
        lst = arr.tolist()
        if _all_str(lst) or all(issubclass(t, str) for t in set(map(type, lst))):
            return lst   # a str is its own label text
    return label_index(arr).texts()


def plain_number(value: Any) -> Any:
    """A JSON-able number; NaN and infinities become None."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    try:
        f = float(value)
    except (TypeError, ValueError):
        return None
    if not math.isfinite(f):
        return None
    return f


def numbers(values: Iterable[Any]) -> list[Any]:
    return [plain_number(v) for v in values]


# Entries of exactly these types are already plain: `to_plain` keeps them as they
# are, except non-finite floats, which become None.
_PLAIN_SCALARS = frozenset({str, float, int, bool, type(None)})
_ROW_TYPES = frozenset({list, tuple})


def _nonfinite_positions(values: list) -> list[int]:
    """Positions of the non-finite floats among plain scalars (compared at C speed)."""
    arr = np.empty(len(values), dtype=object)
    arr[:] = values
    bad = (arr != arr) | (arr == math.inf) | (arr == -math.inf)
    return np.flatnonzero(bad).tolist()


def _plain_list(values: list) -> list:
    """`to_plain` of a list: flat lists of plain scalars and lists of such rows in one pass each."""
    types = set(map(type, values))
    if types <= _PLAIN_SCALARS:
        out = list(values)
        if float in types:
            for i in _nonfinite_positions(out):
                out[i] = None
        return out
    if types <= _ROW_TYPES:
        flat = list(itertools.chain.from_iterable(values))
        flat_types = set(map(type, flat))
        if flat_types <= _PLAIN_SCALARS:
            rows = list(map(list, values))
            bad = _nonfinite_positions(flat) if float in flat_types else []
            if bad:
                lengths = np.fromiter(map(len, rows), dtype=np.intp, count=len(rows))
                row_of = np.repeat(np.arange(len(rows)), lengths)[bad]
                col_of = np.asarray(bad) - (np.cumsum(lengths) - lengths)[row_of]
                for i, j in zip(row_of.tolist(), col_of.tolist()):
                    rows[i][j] = None
            return rows
    return [to_plain(v) for v in values]


def plain_array(arr: np.ndarray) -> Any:
    """`to_plain` of a numpy array as nested lists, converted in one vectorised step.

    Floats become Python floats (None where not finite), integers and bools stay
    Python ints and bools, texts stay texts; object arrays go through the checks
    of `to_plain`.
    """
    if arr.ndim == 0:
        return to_plain(arr.item())
    kind = arr.dtype.kind
    if kind == "f" and arr.dtype.itemsize <= 8:  # wider floats do not list as Python floats
        finite = np.isfinite(arr)
        if finite.all():
            return arr.tolist()
        out = arr.astype(object)
        out[~finite] = None
        return out.tolist()
    if kind in "biuU":
        return arr.tolist()
    if kind == "O":
        return _plain_list(arr.tolist())
    return [to_plain(v) for v in arr.tolist()]


def to_plain(obj: Any) -> Any:
    """Deep-convert a configuration tree into JSON-able Python objects.

    The result shares no container with `obj`, so it may be changed freely.
    """
    if obj is None or isinstance(obj, (str, bool)):
        return obj
    if isinstance(obj, dict):
        return {label_text(k) if not isinstance(k, str) else k: to_plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return _plain_list(obj)
    if isinstance(obj, np.ndarray):
        return plain_array(obj)
    if isinstance(obj, (int, float, np.integer, np.floating, np.bool_)):
        return plain_number(obj)
    if isinstance(obj, (np.datetime64, _dt.date)):
        return label_text(np.datetime_as_string(np.datetime64(obj, "ms")) if isinstance(obj, np.datetime64) else obj.isoformat())
    if isinstance(obj, np.generic):
        return to_plain(obj.item())
    return label_text(obj)


def point_table(*columns: Any) -> np.ndarray:
    """The points of a series, one array row per point and one column per coordinate.

    Float columns alone give a float64 table; rendering turns its non-finite
    entries into None. With any other column (texts, integer positions) the
    table holds objects: Python floats with None where not finite, Python ints
    and the texts.
    """
    cols = [np.asarray(c) for c in columns]
    if all(c.dtype.kind == "f" for c in cols):
        return np.column_stack([c.astype(np.float64, copy=False) for c in cols])
    n = cols[0].shape[0] if cols else 0
    table = np.empty((n, len(cols)), dtype=object)
    for j, c in enumerate(cols):
        if c.dtype.kind == "f":
            col = c.astype(object)
            col[~np.isfinite(c)] = None
            table[:, j] = col
        else:
            table[:, j] = c
    return table


# Label grouping
# --------------
# Points are grouped by the text of their label. The distinct values are found
# with numpy (sorting the values, or their bit patterns) or, for Python objects,
# with one dict pass at C speed; only the distinct values are then converted to
# text. Distinct values sharing one text (two NaN bit patterns, byte strings
# decoding to the same text) are merged into one group afterwards.

# Object entries of these exact types have ``str(v)`` as their label text.
_STR_TEXT_TYPES = frozenset({str, np.str_, int, float, bool, type(None)})
# Up to this many distinct labels, codes come from one comparison per label
# rather than from a dict lookup per point.
_FEW_LABELS = 4


class LabelIndex(NamedTuple):
    """The distinct label texts of some values, and which one each value has.

    ``names`` holds the texts in first-appearance order, ``first`` the position
    of the first value with each text, and ``codes`` the index into ``names`` of
    every value.
    """

    names: list[str]
    codes: np.ndarray
    first: np.ndarray

    def texts(self) -> list[str]:
        """The label text of every value."""
        if not self.names:
            return []
        table = np.empty(len(self.names), dtype=object)
        table[:] = self.names
        return table[self.codes].tolist()

    def positions(self) -> list[np.ndarray]:
        """The positions of the values of each name, ascending."""
        k = len(self.names)
        if k <= _FEW_LABELS:
            return [np.flatnonzero(self.codes == g) for g in range(k)]
        order = np.argsort(self.codes, kind="stable")
        return np.split(order, np.cumsum(np.bincount(self.codes, minlength=k))[:-1])


def _all_str(lst: list) -> bool:
    """True when every entry is exactly a str (its own label text)."""
    return list(map(type, lst)).count(str) == len(lst)


def _first_positions(codes: np.ndarray, k: int) -> np.ndarray:
    """First position of each code, for codes numbered in first-appearance order."""
    return np.searchsorted(np.maximum.accumulate(codes), np.arange(k))


def _dict_codes(keys: list, key_array: np.ndarray | None) -> tuple[np.ndarray, int]:
    """Codes of hashable keys in first-appearance order (one dict pass, no per-key Python code)."""
    table = dict.fromkeys(keys)
    k = len(table)
    if k <= _FEW_LABELS:
        if key_array is None:
            key_array = np.empty(len(keys), dtype=object)
            key_array[:] = keys
        codes = np.zeros(len(keys), dtype=np.intp)
        for g, key in enumerate(list(table)[1:], 1):
            codes[key_array == key] = g
        return codes, k
    for g, key in enumerate(table):
        table[key] = g
    return np.fromiter(map(table.__getitem__, keys), dtype=np.intp, count=len(keys)), k


def _value_groups(arr: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """Distinct values of a numpy array as (first position, code of every value), or None.

    Values whose bits (numbers, dates) or contents (strings) are equal have the
    same text. Codes are in sorted order of the values, not first appearance.
    """
    kind, size = arr.dtype.kind, arr.dtype.itemsize
    if kind in "US":
        keys = arr
    elif kind in "biufmM" and size in (1, 2, 4, 8):
        keys = arr.view(f"u{size}")
    else:
        return None
    _, first, codes = np.unique(keys, return_index=True, return_inverse=True)
    return first, codes.ravel()


def _single_type_numbers(lst: list, t: type) -> np.ndarray | None:
    """Python or numpy numbers all of type `t` as a numeric array holding equal values, else None."""
    if t in (float, int, bool):
        dtype = np.dtype(np.int64 if t is int else t)
    elif issubclass(t, (np.number, np.bool_)):
        dtype = np.dtype(t)
    else:
        return None
    if dtype.kind not in "biuf" or dtype.itemsize not in (1, 2, 4, 8):
        return None
    try:
        return np.asarray(lst, dtype=dtype)
    except OverflowError:
        return None


def label_index(values: np.ndarray) -> LabelIndex:
    """Group the entries of a 1-D array by their label text (see `label_text`)."""
    if values.shape[0] == 0:
        return LabelIndex([], np.zeros(0, dtype=np.intp), np.zeros(0, dtype=np.intp))
    groups = _value_groups(values)
    if groups is None:
        lst = values.tolist() if values.dtype.kind == "O" else list(values)
        if _all_str(lst):
            codes, k = _dict_codes(lst, values if values.dtype.kind == "O" else None)
            first = _first_positions(codes, k)
            return LabelIndex([lst[i] for i in first.tolist()], codes, first)
        types = set(map(type, lst))
        numbers = _single_type_numbers(lst, next(iter(types))) if len(types) == 1 else None
        if numbers is not None:
            groups = _value_groups(numbers)
        else:
            # Python objects (or rare dtypes): group by text through a dict.
            if types <= _STR_TEXT_TYPES:
                codes, k = _dict_codes(list(map(str, lst)), None)
            else:
                codes, k = _dict_codes(list(map(label_text, lst)), None)
            first = _first_positions(codes, k)
            return LabelIndex([label_text(values[i]) for i in first], codes, first)
    first, codes = groups
    # Distinct values in first-appearance order, then merged by text.
    merged: dict[str, int] = {}
    names: list[str] = []
    firsts: list[int] = []
    group_of = np.empty(first.size, dtype=np.intp)
    for j in np.argsort(first, kind="stable").tolist():
        i = int(first[j])
        text = label_text(values[i])
        g = merged.get(text)
        if g is None:
            g = merged[text] = len(names)
            names.append(text)
            firsts.append(i)
        group_of[j] = g
    return LabelIndex(names, group_of[codes], np.asarray(firsts, dtype=np.intp))


def group_positions(keys: list[str], order: list[str] | None = None) -> list[tuple[str, np.ndarray]]:
    """Positions of each distinct key, groups in first-appearance order.

    With `order`, its keys come first in that order (those that occur), then the
    remaining keys in first-appearance order.
    """
    arr = np.empty(len(keys), dtype=object)
    arr[:] = keys
    return ordered_groups(label_index(arr), order)


def ordered_groups(index: LabelIndex, order: list[str] | None = None) -> list[tuple[str, np.ndarray]]:
    """The (name, positions) of each group of `index`, in first-appearance order or `order` first."""
    positions = index.positions()
    if order is None:
        return list(zip(index.names, positions))
    wanted = [label_text(k) for k in order]
    group_of = {name: g for g, name in enumerate(index.names)}
    wanted_set = set(wanted)
    out = [(k, positions[group_of[k]]) for k in dict.fromkeys(wanted) if k in group_of]
    return out + [(k, positions[g]) for g, k in enumerate(index.names) if k not in wanted_set]


def sorted_order(index: LabelIndex, raw: np.ndarray) -> list[int]:
    """Group numbers of `index` (built from `raw`) with their names sorted.

    Numerically by the first value of each group when the raw values are
    numbers (missing values last), else as text.
    """
    k = len(index.names)
    if raw.size and is_numeric(raw):
        value_of = [np.nan if v is None else float(v) for v in raw[index.first].tolist()]
        return sorted(range(k), key=lambda g: (math.isnan(value_of[g]), value_of[g] if not math.isnan(value_of[g]) else 0.0))
    return sorted(range(k), key=index.names.__getitem__)


def sorted_unique(keys: list[str], raw: np.ndarray) -> list[str]:
    """Distinct labels, numerically sorted when the raw values are numbers, else as text."""
    arr = np.empty(len(keys), dtype=object)
    arr[:] = keys
    index = label_index(arr)
    return [index.names[g] for g in sorted_order(index, raw)]


def number_list(values: np.ndarray) -> list[Any]:
    """`plain_number` of every entry of a float array: floats, None where not finite."""
    return plain_array(np.asarray(values, dtype=np.float64))


def number_rows(*columns: np.ndarray) -> list[list[Any]]:
    """One [c0[i], c1[i], ...] row per position, `plain_number` of each float entry."""
    return plain_array(np.column_stack([np.asarray(c, dtype=np.float64) for c in columns]))


def check_same_length(**arrays: np.ndarray) -> None:
    sizes = {name: len(a) for name, a in arrays.items() if a is not None}
    if len(set(sizes.values())) > 1:
        detail = ", ".join(f"{k}={v}" for k, v in sizes.items())
        raise ValueError(f"Arguments must have the same length ({detail}).")


def _single_label(label: Any) -> bool:
    return isinstance(label, (str, bytes, int, float, np.generic)) and not isinstance(label, np.ndarray)


def broadcast_labels(label: Any, n: int) -> list[str]:
    """One label text per point: a single label is repeated `n` times."""
    if _single_label(label):
        return [label_text(label)] * n
    return labels(label)


def label_groups(label: Any, label_order: Any, x: Any) -> list[tuple[str | None, np.ndarray]]:
    """The positions of the points of each label, for one series per label.

    `label` holds one label per entry of `x` (or one label for all); groups come
    in first-appearance order, the labels of `label_order` first. Without
    `label`, one unnamed group holds every position.
    """
    if label is None:
        return [(None, np.arange(len(x)))]
    if _single_label(label):
        # One label for all points: a single group (none without points).
        n = len(x)
        index = LabelIndex([label_text(label)] if n else [], np.zeros(n, dtype=np.intp),
                           np.zeros(1 if n else 0, dtype=np.intp))
    else:
        index = _categorical_index(label, len(x))
        if index is None:
            values = as_array(label)
            check_same_length(x=x, label=values)
            index = label_index(values)
    return ordered_groups(index, None if label_order is None else [label_text(v) for v in as_array(label_order)])


def _categorical_index(label: Any, n: int) -> LabelIndex | None:
    """The label index of a categorical (integer ``codes`` into distinct ``categories``).

    The codes already group the values, so no label text is read per value.
    None when ``label`` is not such an object, has a missing value (code -1),
    a few categories of other than text, or many categories: those take the
    general route.
    """
    codes = getattr(label, "codes", None)
    categories = getattr(label, "categories", None)
    if codes is None or categories is None or isinstance(label, np.ndarray):
        return None
    codes = np.asarray(codes)
    names = list(categories)
    if codes.ndim != 1 or codes.dtype.kind not in "iu" or len(names) > _FEW_LABELS or not _all_str(names):
        return None
    check_same_length(x=np.empty(n), label=codes)
    if codes.size == 0:
        return LabelIndex([], np.zeros(0, dtype=np.intp), np.zeros(0, dtype=np.intp))
    if codes.min() < 0:
        return None
    present = [(int(np.argmax(codes == g)), g) for g in range(len(names)) if (codes == g).any()]
    present.sort()
    renumber = np.zeros(len(names), dtype=np.intp)
    for new, (_, g) in enumerate(present):
        renumber[g] = new
    return LabelIndex([names[g] for _, g in present], renumber[codes],
                      np.asarray([i for i, _ in present], dtype=np.intp))
