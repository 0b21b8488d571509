"""Small helpers shared by the package's modules."""

from __future__ import annotations

import datetime as _dt
import functools
import json
import math

import numpy as np

__all__ = ["add_docs", "safe_execute", "hash_list_dict", "convert_timestamp_to_datetime",
           "NumpyEncoder"]


def add_docs(doc):
    """Return a decorator that gives a function the documentation ``doc``.

    The function's behaviour is unchanged: the decorator returns a wrapper that
    calls it with the same arguments and returns its result.
    """

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            return func(*args, **kwargs)

        wrapper.__doc__ = doc
        return wrapper

    return decorator


def safe_execute(default):
    """Return a decorator under which any exception of the call yields ``default``."""

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except Exception:
                return default

        return wrapper

    return decorator


def hash_list_dict(value):
    """Normalise an argument before it is forwarded to a test.

    Lists, tuples and dicts are copied recursively (keeping their types), so
    that a test can never modify the caller's object; numpy scalars become the
    equal Python scalars. Anything else is returned as it is.
    """
    if type(value) is dict:
        return {k: hash_list_dict(v) for k, v in value.items()}
    if type(value) is list:
        return [hash_list_dict(v) for v in value]
    if type(value) is tuple:
        return tuple(hash_list_dict(v) for v in value)
    if isinstance(value, np.generic):
        return value.item()
    return value


def convert_timestamp_to_datetime(timestamp_ms):
    """Milliseconds since the epoch -> "YYYY-MM-DD HH:MM:SS" in local time."""
    if timestamp_ms is None:
        return None
    moment = _dt.datetime.fromtimestamp(float(timestamp_ms) / 1000.0)
    return moment.strftime("%Y-%m-%d %H:%M:%S")


class NumpyEncoder(json.JSONEncoder):
    """JSON encoder that writes numpy arrays and scalars as plain JSON values.

    Non-finite floats (NaN, infinities) are written as JSON null wherever they
    are, so that the output is strict JSON that any reader accepts. Arrays are
    converted as a whole (``tolist``), never element by element in Python. A
    document without non-finite Python floats is encoded in one pass of the C
    encoder; only one that holds some is walked to replace them, and strings
    are never rewritten.
    """

    def default(self, o):
        if isinstance(o, np.ndarray):
            return _array_list(o)
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            value = float(o)
            return value if math.isfinite(value) else None
        if isinstance(o, (_dt.datetime, _dt.date, np.datetime64)):
            return str(o)
        if isinstance(o, (set, frozenset)):
            return list(o)
        return super().default(o)

    def iterencode(self, o, _one_shot=False):
        if self.indent is not None:
            # Only the pure-Python encoder indents; it streams, so clean first.
            return super().iterencode(_finite(o), _one_shot)
        allow_nan = self.allow_nan
        self.allow_nan = False
        try:
            # The C encoder builds the whole text at once and stops at the first
            # non-finite float; only then is the document walked.
            return super().iterencode(o, True)
        except ValueError as exc:
            if not str(exc).startswith(_OUT_OF_RANGE):
                raise
        finally:
            self.allow_nan = allow_nan
        return super().iterencode(_finite(o), True)


_OUT_OF_RANGE = "Out of range float values"


def _array_list(array: np.ndarray):
    """A numpy array as nested lists of plain values, non-finite floats as None."""
    kind = array.dtype.kind
    if kind == "f":
        finite = np.isfinite(array)
        if finite.all():
            return array.tolist()
        return np.where(finite, array, None).tolist()
    if kind in "iub":
        return array.tolist()
    if kind in "mM":
        return array.astype(str).tolist()
    return _finite(array.tolist())


def _finite(value):
    """Replace NaN and infinities by None, recursively through lists, tuples and dicts.

    Arrays met on the way are converted whole; other values are returned as they are.
    """
    kind = type(value)
    if kind is float:
        return value if math.isfinite(value) else None
    if kind is list or kind is tuple:
        return [_finite_item(v) for v in value]
    if kind is dict:
        return {k: _finite_item(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return _array_list(value)
    if isinstance(value, np.floating):
        return value if np.isfinite(value) else None
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (list, tuple)):
        return [_finite_item(v) for v in value]
    if isinstance(value, dict):
        return {k: _finite_item(v) for k, v in value.items()}
    return value


def _finite_item(value):
    """``_finite`` with the common leaves (text, integers, finite floats) inlined."""
    kind = type(value)
    if kind is str or kind is int or kind is bool or value is None:
        return value
    if kind is float:
        return value if math.isfinite(value) else None
    return _finite(value)
