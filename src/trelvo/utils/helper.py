"""Small helpers shared by the package's modules."""

from __future__ import annotations

import datetime as _dt
import functools
import json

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

    Non-finite floats are written as JSON null, so that the output is plain JSON
    that any reader accepts.
    """

    def default(self, o):
        if isinstance(o, np.ndarray):
            return _finite(o.tolist())
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return _finite(float(o))
        if isinstance(o, (_dt.datetime, _dt.date, np.datetime64)):
            return str(o)
        if isinstance(o, (set, frozenset)):
            return list(o)
        return super().default(o)

    def iterencode(self, o, _one_shot=False):
        return super().iterencode(_finite(o), _one_shot)


def _finite(value):
    """Replace NaN and infinities by None, recursively through lists, tuples and dicts."""
    if isinstance(value, float):
        return value if np.isfinite(value) else None
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    return value
