"""Conversion of user data (lists, numpy arrays, pandas objects) into plain values.

Everything a chart stores for rendering goes through these helpers, so that a
rendered configuration only ever holds str, int, float, bool, None, list and dict.
Non-finite numbers become None, which ECharts draws as a gap.
"""

from __future__ import annotations

import datetime as _dt
import math
from typing import Any, Iterable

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
    out = np.empty(arr.shape[0], dtype=float)
    for i, v in enumerate(arr):
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            out[i] = np.nan
    return out


def is_numeric(arr: np.ndarray) -> bool:
    """True when every entry is a real number (bools excluded) or missing."""
    if arr.dtype.kind in "iuf":
        return True
    if arr.dtype.kind != "O":
        return False
    for v in arr:
        if v is None:
            continue
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, float, np.integer, np.floating)):
            return False
    return True


def is_datetime(arr: np.ndarray) -> bool:
    if arr.dtype.kind == "M":
        return True
    if arr.dtype.kind != "O" or arr.size == 0:
        return False
    seen = False
    for v in arr:
        if v is None:
            continue
        if not isinstance(v, (_dt.date, np.datetime64)):
            return False
        seen = True
    return seen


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
    return [label_text(v) for v in as_array(values)]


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


def to_plain(obj: Any) -> Any:
    """Deep-convert a configuration tree into JSON-able Python objects."""
    if obj is None or isinstance(obj, (str, bool)):
        return obj
    if isinstance(obj, dict):
        return {label_text(k) if not isinstance(k, str) else k: to_plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [to_plain(v) for v in obj]
    if isinstance(obj, np.ndarray):
        return [to_plain(v) for v in obj.tolist()]
    if isinstance(obj, (int, float, np.integer, np.floating, np.bool_)):
        return plain_number(obj)
    if isinstance(obj, (np.datetime64, _dt.date)):
        return label_text(np.datetime_as_string(np.datetime64(obj, "ms")) if isinstance(obj, np.datetime64) else obj.isoformat())
    if isinstance(obj, np.generic):
        return to_plain(obj.item())
    return label_text(obj)


def group_positions(keys: list[str], order: list[str] | None = None) -> list[tuple[str, np.ndarray]]:
    """Positions of each distinct key, groups in first-appearance order.

    With `order`, its keys come first in that order (those that occur), then the
    remaining keys in first-appearance order.
    """
    first: dict[str, list[int]] = {}
    for i, k in enumerate(keys):
        first.setdefault(k, []).append(i)
    names = list(first)
    if order is not None:
        wanted = [label_text(k) for k in order]
        names = [k for k in dict.fromkeys(wanted) if k in first] + [k for k in names if k not in set(wanted)]
    return [(k, np.asarray(first[k], dtype=int)) for k in names]


def sorted_unique(keys: list[str], raw: np.ndarray) -> list[str]:
    """Distinct labels, numerically sorted when the raw values are numbers, else as text."""
    distinct = list(dict.fromkeys(keys))
    if raw.size and is_numeric(raw):
        value_of: dict[str, float] = {}
        for k, v in zip(keys, raw):
            value_of.setdefault(k, np.nan if v is None else float(v))
        return sorted(distinct, key=lambda k: (math.isnan(value_of[k]), value_of[k] if not math.isnan(value_of[k]) else 0.0))
    return sorted(distinct)


def check_same_length(**arrays: np.ndarray) -> None:
    sizes = {name: len(a) for name, a in arrays.items() if a is not None}
    if len(set(sizes.values())) > 1:
        detail = ", ".join(f"{k}={v}" for k, v in sizes.items())
        raise ValueError(f"Arguments must have the same length ({detail}).")


def broadcast_labels(label: Any, n: int) -> list[str]:
    """One label text per point: a single label is repeated `n` times."""
    if isinstance(label, (str, bytes, int, float, np.generic)) and not isinstance(label, np.ndarray):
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
    lab = broadcast_labels(label, len(x))
    check_same_length(x=x, label=lab)
    return group_positions(lab, None if label_order is None else [label_text(v) for v in as_array(label_order)])
