"""Scatter charts in two and three dimensions."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np

from . import config
from ._data import (as_array, as_float_array, check_same_length, datetime_to_ms, is_datetime, is_numeric, label_index,
                    label_text, plain_number, point_table, sorted_order, to_plain)
from .base import _UNSET, BaseChart, Node, detach_axis_lines, legend_names
from .chart import Chart
from .utils import auto_round_num


def _coords(values: Any, name: str) -> tuple[np.ndarray, str]:
    """Numeric coordinates (dates as epoch milliseconds) and the axis type they need."""
    arr = as_array(values)
    if is_datetime(arr):
        return datetime_to_ms(arr), "time"
    if arr.dtype.kind in "OU" and arr.size and not is_numeric(arr):
        try:
            return datetime_to_ms(np.asarray(arr, dtype="datetime64[ms]")), "time"
        except (ValueError, TypeError):
            out = as_float_array(arr)
            if np.isnan(out).all():
                raise ValueError(f"{name} must hold numbers or dates.") from None
            return out, "value"
    return as_float_array(arr), "value"


def _sample_positions(n: int, sampling: bool, limit: int) -> np.ndarray:
    """All positions, or (with `sampling`) at most `limit` of them in their original order."""
    if not sampling or n <= limit:
        return np.arange(n)
    rng = np.random.default_rng(0)
    return np.sort(rng.choice(n, size=limit, replace=False))


def _points(columns: tuple[np.ndarray, ...], pos: np.ndarray) -> np.ndarray:
    """One [c0, c1, ...] point per position, a value from each column."""
    return point_table(*(c[pos] for c in columns))


def _label_positions(lab: np.ndarray | None, keep: np.ndarray) -> list[tuple[str | None, np.ndarray]]:
    """The kept positions of each label (labels sorted), or all kept positions without labels."""
    if lab is None:
        return [(None, keep)]
    kept = lab[keep]
    index = label_index(kept)
    positions = index.positions()
    return [(index.names[g], keep[positions[g]]) for g in sorted_order(index, kept)]


def _color_values(samples_color: Any, n: int) -> np.ndarray:
    colors = as_float_array(samples_color)
    check_same_length(x=np.zeros(n), samples_color=colors)
    return colors


def _point_options(xs: np.ndarray, label: Any, samples_color: Any,
                   sampling: bool) -> tuple[np.ndarray | None, np.ndarray | None, np.ndarray]:
    """Checked labels and colour values of the points (None when not given), and the positions drawn."""
    n = xs.size
    lab = None if label is None else as_array(label)
    colors = None if samples_color is None else _color_values(samples_color, n)
    if lab is not None:
        check_same_length(x=xs, label=lab)
    return lab, colors, _sample_positions(n, sampling, config.SAMPLING_LIMIT)


def _continuous_map(chart: BaseChart, colors: np.ndarray, dimension: int) -> None:
    finite = colors[np.isfinite(colors)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if low == high:
        low, high = low - 0.5, high + 0.5
    vm = chart._ensure_visualmap()
    vm.update(min=low, max=high, _data_min=low, _data_max=high, dimension=dimension, calculable=True,
              precision=auto_round_num(finite))


def scatterplot(x: Any = None, y: Any = None, label: Any = None, samples_color: Any = None, sampling: bool = False,
                smoother_order: int | None = None, allow_large: bool = True, chart_id: str | None = None,
                figsize: Any = None) -> Chart:
    """Points (x, y), optionally grouped or coloured.

    `label` gives one series (and legend entry) per distinct label, in sorted
    order; `samples_color` colours the points by a numeric value through a
    continuous visual map. `smoother_order` adds a least-squares polynomial
    trend line of that order over all points. With `sampling`, at most
    ``config.SAMPLING_LIMIT`` points are drawn (a fixed-seed subset, original
    order kept). With `allow_large`, big point sets use ECharts' fast large mode,
    which draws every point of a series in one colour.
    """
    xs, x_type = _coords(x, "x")
    ys, y_type = _coords(y, "y")
    check_same_length(x=xs, y=ys)
    lab, colors, keep = _point_options(xs, label, samples_color, sampling)

    chart = Chart(x_type, y_type)
    chart._trigger = "item"
    chart.tooltip["trigger"] = "item"
    chart.tooltip.pop("axisPointer", None)
    chart.xAxis[0]["scale"] = True
    chart.yAxis[0]["scale"] = True
    detach_axis_lines(*chart.xAxis, *chart.yAxis)

    columns = (xs, ys) if colors is None else (xs, ys, colors)
    for name, pos in _label_positions(lab, keep):
        s = Node(type="scatter", name=name, data=_points(columns, pos), symbolSize=6, itemStyle=Node(opacity=0.75),
                 tooltip=Node(scatter=True))
        if allow_large and pos.size > config.LARGE_THRESHOLD:
            s["large"] = True
            s["largeThreshold"] = config.LARGE_THRESHOLD
        chart.series.append(s)
    if colors is not None:
        _continuous_map(chart, colors[keep], 2)
    if smoother_order is not None:
        trend = _trend_line(xs, ys, int(smoother_order))
        if trend is not None:
            chart.series.append(Node(type="line", name="Trend", data=trend, showSymbol=False, symbol="none",
                                     lineStyle=Node(width=2.5, color="#d62728"), itemStyle=Node(color="#d62728"),
                                     tooltip=Node(valueDim=1), z=5))
    if chart_id is not None:
        chart.chart_id = chart_id
    chart.set_figsize(figsize)
    return chart


def _trend_line(xs: np.ndarray, ys: np.ndarray, order: int, points: int = 100) -> np.ndarray | None:
    ok = np.isfinite(xs) & np.isfinite(ys)
    x, y = xs[ok], ys[ok]
    if order < 0 or x.size <= order or np.ptp(x) == 0:
        return None
    centre, scale = x.mean(), x.std()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        coefs = np.polyfit((x - centre) / scale, y, order)
    grid = np.linspace(x.min(), x.max(), points)
    fitted = np.polyval(coefs, (grid - centre) / scale)
    return point_table(grid, fitted)


class Chart3D(BaseChart):
    """A chart in a three-dimensional box (ECharts GL).

    ``xAxis``, ``yAxis`` and ``zAxis`` are the box's axes and ``grid`` the box
    itself (``boxWidth``, ``boxHeight``, ``boxDepth``); they render as
    "xAxis3D", "yAxis3D", "zAxis3D" and "grid3D".
    """

    def __init__(self, chart_id: str | None = None, figsize: Any = None):
        super().__init__(chart_id=chart_id, figsize=figsize)
        # ECharts GL cuts the top off its text sprites unless a line height is given.
        self.xAxis = Node(type="value", name=None, scale=True, nameTextStyle=Node(fontSize=14, lineHeight=28))
        self.yAxis = Node(type="value", name=None, scale=True, nameTextStyle=Node(fontSize=14, lineHeight=28))
        self.zAxis = Node(type="value", name=None, scale=True, nameTextStyle=Node(fontSize=14, lineHeight=28))
        self.grid = Node(top=30, bottom=0, boxWidth=100, boxHeight=100, boxDepth=100,
                         axisLabel=Node(textStyle=Node(fontSize=12, lineHeight=24)),
                         axisPointer=Node(label=Node(textStyle=Node(fontSize=12, lineHeight=24))),
                         viewControl=Node(projection="perspective", autoRotate=False, distance=300, alpha=20, beta=35))

    def _set(self, axis: Node, axis_name: Any, lim: Any, axis_type: str | None, show: bool | None, **entries: Any) -> None:
        if axis_name is not _UNSET:
            axis["name"] = None if axis_name is None else label_text(axis_name)
        if lim is not None:
            low, high = list(lim)[:2]
            axis["min"], axis["max"] = plain_number(low), plain_number(high)
        if axis_type is not None:
            axis["type"] = axis_type
        if show is not None:
            axis["show"] = bool(show)
        axis.update(entries)

    def set_xaxis(self, axis_name: Any = _UNSET, lim: Any = None, axis_type: str | None = None, show: bool | None = None,
                  **entries: Any) -> None:
        self._set(self.xAxis, axis_name, lim, axis_type, show, **entries)

    def set_yaxis(self, axis_name: Any = _UNSET, lim: Any = None, axis_type: str | None = None, show: bool | None = None,
                  **entries: Any) -> None:
        self._set(self.yAxis, axis_name, lim, axis_type, show, **entries)

    def set_zaxis(self, axis_name: Any = _UNSET, lim: Any = None, axis_type: str | None = None, show: bool | None = None,
                  **entries: Any) -> None:
        self._set(self.zAxis, axis_name, lim, axis_type, show, **entries)

    def set_grid(self, **entries: Any) -> None:
        self.grid.update(entries)

    def render(self) -> dict:
        out = self._render_common()
        out["grid3D"] = to_plain(self.grid)
        out["xAxis3D"] = to_plain(self.xAxis)
        out["yAxis3D"] = to_plain(self.yAxis)
        out["zAxis3D"] = to_plain(self.zAxis)
        series = [to_plain(s) for s in self.series]
        out["legend"]["data"] = legend_names(series)
        out["series"] = series
        return out


def scatter3Dplot(x: Any = None, y: Any = None, z: Any = None, label: Any = None, samples_color: Any = None,
                  sampling: bool = True, chart_id: str | None = None, figsize: Any = None) -> Chart3D:
    """Points (x, y, z) in a rotatable 3-D box, grouped by `label` or coloured by `samples_color`.

    `label` gives one series per distinct label (sorted); `samples_color` colours
    the points through a continuous visual map. With `sampling`, at most
    ``config.SAMPLING_LIMIT`` points are drawn (fixed-seed subset, order kept).
    """
    xs = as_float_array(x)
    ys = as_float_array(y)
    zs = as_float_array(z)
    check_same_length(x=xs, y=ys, z=zs)
    lab, colors, keep = _point_options(xs, label, samples_color, sampling)
    chart = Chart3D(chart_id=chart_id, figsize=figsize)

    columns = (xs, ys, zs) if colors is None else (xs, ys, zs, colors)
    for name, pos in _label_positions(lab, keep):
        chart.series.append(Node(type="scatter3D", name=name, data=_points(columns, pos), symbolSize=5,
                                 itemStyle=Node(opacity=0.85), tooltip=Node(scatter=True)))
    if colors is not None:
        _continuous_map(chart, colors[keep], 3)
    return chart
