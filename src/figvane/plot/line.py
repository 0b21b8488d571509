"""Line charts: ``lineplot`` and the density curves of ``kdeplot``."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import config
from ._data import (as_array, as_float_array, check_same_length, datetime_to_ms, is_datetime, is_numeric, label_groups,
                    labels, point_table)
from .base import Node, detach_axis_lines
from .chart import Chart

_STEPS = (None, False, "start", "middle", "end")


def _x_values(x: Any) -> tuple[str, Any]:
    """Axis type and plotted values of an x argument: float array, or label texts for a category axis."""
    arr = as_array(x)
    if is_datetime(arr):
        return "time", datetime_to_ms(arr)
    if is_numeric(arr):
        return "value", as_float_array(arr)
    return "category", labels(arr)


def lineplot(x: Any = None, y: Any = None, label: Any = None, label_order: Any = None, symbol: str | None = None,
             step: Any = None, smooth: bool = False, chart_id: str | None = None, figsize: Any = None) -> Chart:
    """Line through the points (x, y) in the order given.

    With `label` (one label per point, or one label for all) the points of each
    label form their own line, lines in first-appearance order (or `label_order`
    first). `symbol` ("circle", "rect", ...) marks every point; without it the
    points are not marked. `step` ("start", "middle", "end") draws a step line.
    Numeric x gives a value axis, dates a time axis, anything else a category axis.
    """
    if step not in _STEPS:
        raise ValueError(f"step must be one of 'start', 'middle', 'end' or None, got {step!r}.")
    x_type, xs = _x_values(x)
    ys = as_float_array(y)
    check_same_length(x=xs, y=ys)
    chart = Chart(x_type, "value")
    if x_type == "category":
        chart.xAxis[0]["data"] = list(dict.fromkeys(xs))
        chart.xAxis[0]["boundaryGap"] = False
    else:
        chart.xAxis[0]["scale"] = True
    chart.yAxis[0]["scale"] = True
    detach_axis_lines(*chart.xAxis, *chart.yAxis)
    if x_type == "category":
        x_texts = np.empty(len(xs), dtype=object)
        x_texts[:] = xs
        xs = x_texts
    for name, pos in label_groups(label, label_order, xs):
        data = point_table(xs[pos], ys[pos])
        series = Node(
            type="line", name=name, data=data,
            symbol=symbol or "circle", showSymbol=symbol is not None, symbolSize=6,
            connectNulls=False, lineStyle=Node(width=2), tooltip=Node(valueDim=1),
        )
        if step:
            series["step"] = step
        if smooth:
            series["smooth"] = True
        chart.series.append(series)
    if chart_id is not None:
        chart.chart_id = chart_id
    chart.set_figsize(figsize)
    return chart


def _bandwidth(values: np.ndarray) -> float:
    """Scott's rule, falling back to a small width for constant or tiny samples."""
    n = values.size
    std = float(values.std(ddof=1)) if n > 1 else 0.0
    iqr = float(np.subtract(*np.percentile(values, [75, 25]))) if n > 1 else 0.0
    spread = min(std, iqr / 1.349) if iqr > 0 else std
    if spread > 0:
        return 1.06 * spread * n ** (-0.2)
    scale = abs(float(values[0])) if n else 1.0
    return 0.05 * scale if scale > 0 else 0.05


def _density(values: np.ndarray, grid: np.ndarray, bw: float) -> np.ndarray:
    """Gaussian kernel density of `values` on `grid`, integrating to 1.

    Large samples are first binned onto a fine regular grid (linear binning),
    which keeps the cost bounded by the grid sizes instead of the sample size.
    """
    n = values.size
    if n > 4000:
        lo, hi = float(values.min()), float(values.max())
        if hi > lo:
            nb = 2048
            pos = (values - lo) / (hi - lo) * (nb - 1)
            left = np.floor(pos).astype(int)
            frac = pos - left
            weights = np.bincount(left, weights=1 - frac, minlength=nb + 1)
            weights += np.bincount(np.minimum(left + 1, nb), weights=frac, minlength=nb + 1)
            centres = lo + np.arange(nb + 1) * (hi - lo) / (nb - 1)
            keep = weights > 0
            values, w = centres[keep], weights[keep]
        else:
            values, w = values[:1], np.asarray([float(n)])
    else:
        w = np.ones(n)
    z = (grid[:, None] - values[None, :]) / bw
    dens = (np.exp(-0.5 * z * z) * w[None, :]).sum(axis=1)
    return dens / (w.sum() * bw * np.sqrt(2 * np.pi))


def kdeplot(x: Any = None, label: Any = None, label_order: Any = None, common_norm: bool = True,
            fill_area: bool = False, bw: float | None = None, grid_size: int = config.KDE_GRID_SIZE,
            chart_id: str | None = None, figsize: Any = None) -> Chart:
    """Gaussian kernel density curve of `x`, one curve per distinct `label`.

    Missing and infinite values are left out. With `common_norm` the curves of
    all labels together integrate to 1 (each scaled by its share of the points);
    with ``common_norm=False`` each curve integrates to 1 on its own. `bw` fixes
    the kernel width; by default each label's width follows Scott's rule.
    `fill_area` shades the area under each curve.
    """
    values = as_float_array(x)
    groups = label_groups(label, label_order, values)
    finite = np.isfinite(values)
    total = int(finite.sum())
    parts = []
    for name, pos in groups:
        v = values[pos]
        v = v[np.isfinite(v)]
        parts.append((name, v, (bw if bw is not None else _bandwidth(v)) if v.size else None))
    widths = [b for _, v, b in parts if b is not None]
    chart = Chart("value", "value")
    chart.xAxis[0]["scale"] = True
    detach_axis_lines(*chart.xAxis, *chart.yAxis)
    if total:
        pad = 3 * max(widths)
        grid = np.linspace(values[finite].min() - pad, values[finite].max() + pad, int(grid_size))
    else:
        grid = np.zeros(0)
    for name, v, b in parts:
        if v.size:
            dens = _density(v, grid, b)
            if common_norm:
                dens = dens * (v.size / total)
            data = point_table(grid, dens)
        else:
            data = []
        series = Node(type="line", name=name, data=data, showSymbol=False, symbol="circle",
                      lineStyle=Node(width=2), tooltip=Node(valueDim=1))
        if fill_area:
            series["areaStyle"] = Node(opacity=0.25)
        chart.series.append(series)
    if chart_id is not None:
        chart.chart_id = chart_id
    chart.set_figsize(figsize)
    return chart
