"""Small numeric helpers used by chart producers and dashboard panels."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ._data import as_float_array

# Vertical room (pixels) taken by a continuous visual map besides its colour bar:
# the two end texts and the drag handles.
_VISUALMAP_TEXT_ROOM = 60
# Extra room when the chart has a title above the plot area.
_TITLE_ROOM = 30
_MIN_ITEM_HEIGHT = 20
_DEFAULT_ITEM_HEIGHT = 140


def _fraction(value: Any, height: float) -> float | None:
    """A layout offset ("10%", "10", 10, None) as a fraction of `height`."""
    if value is None:
        return 0.0
    if isinstance(value, str):
        text = value.strip()
        try:
            if text.endswith("%"):
                return float(text[:-1]) / 100.0
            return float(text) / height
        except ValueError:
            return None
    if isinstance(value, (bool, np.bool_)):
        return None
    try:
        return float(value) / height
    except (TypeError, ValueError):
        return None


def get_itemheight(top: Any = "10%", bottom: Any = "10%", height: Any = 400, with_title: bool = False) -> int:
    """Height in pixels of a vertical visual-map colour bar that spans the plot area.

    `top` and `bottom` are the plot area's offsets as ECharts writes them
    (percent strings such as "12%" or pixel numbers), `height` the chart height in
    pixels. Room is left for the bar's end labels and, with `with_title`, for a
    title. Returns at least 20; a height that is not a number (a CSS text such as
    "60vh") gives the ECharts default of 140.
    """
    try:
        total = float(height)
    except (TypeError, ValueError):
        return _DEFAULT_ITEM_HEIGHT
    if not math.isfinite(total) or total <= 0:
        return _DEFAULT_ITEM_HEIGHT
    t = _fraction(top, total)
    b = _fraction(bottom, total)
    if t is None or b is None:
        return _DEFAULT_ITEM_HEIGHT
    room = total * (1.0 - t - b) - _VISUALMAP_TEXT_ROOM - (_TITLE_ROOM if with_title else 0)
    return int(max(_MIN_ITEM_HEIGHT, round(room)))


def auto_round_num(values: Any) -> int:
    """Number of decimals that shows the values of an array distinguishably.

    Whole numbers give 0. Otherwise the precision follows the spread of the
    finite values: three significant digits of the range (a range of 100 gives
    0 decimals, a range of 1 gives 2, a range of 0.01 gives 4), between 0 and 8.
    Values that are all equal use their magnitude instead of the range.
    """
    arr = as_float_array(values)
    arr = arr[np.isfinite(arr)]
    if arr.size == 0:
        return 2
    if np.all(arr == np.round(arr)):
        return 0
    spread = float(arr.max() - arr.min())
    if spread == 0.0:
        spread = float(np.abs(arr).max())
    digits = 2 - math.floor(math.log10(spread))
    return int(min(8, max(0, digits)))


def format_number(value: Any, precision: int | None = None) -> str:
    """Text of a number for labels computed on the Python side."""
    try:
        f = float(value)
    except (TypeError, ValueError):
        return str(value)
    if not math.isfinite(f):
        return str(f)
    if precision is not None:
        return f"{f:.{int(precision)}f}"
    if f == round(f) and abs(f) < 1e15:
        return str(int(round(f)))
    return f"{f:.4g}"
