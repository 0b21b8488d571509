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


# The binned density of large samples: at least this many fine cells per grid
# step, and a fine step of at most 1/_FINE_PER_BW of the kernel width, so that
# linear binning moves no value's kernel by more than 1/2048 of its peak; the
# kernel reaches this many widths.
_FINE_CELLS = 8
_FINE_PER_BW = 16
_KERNEL_REACH = 6.0
# Samples larger than this are binned (and sorted for it); smaller ones are summed exactly.
_SORTED_SIZE = 4000


def _ascending(values: np.ndarray) -> bool:
    """Whether the values (none of them NaN) are in ascending order."""
    return bool(np.all(values[1:] >= values[:-1]))


def _sorted_percentile(ordered: np.ndarray, q: float) -> float:
    """The ``q``-th percentile of an ascending sample, interpolated linearly (numpy's default)."""
    position = q / 100.0 * (ordered.size - 1)
    low = int(np.floor(position))
    high = min(low + 1, ordered.size - 1)
    return float(ordered[low] + (ordered[high] - ordered[low]) * (position - low))


def _bandwidth(values: np.ndarray, ordered: bool = False) -> float:
    """Scott's rule, falling back to a small width for constant or tiny samples.

    ``ordered`` tells that ``values`` is sorted ascending, so that its quartiles
    are read off rather than selected.
    """
    n = values.size
    std = float(values.std(ddof=1)) if n > 1 else 0.0
    if n > 1 and ordered:
        iqr = _sorted_percentile(values, 75) - _sorted_percentile(values, 25)
    else:
        iqr = float(np.subtract(*np.percentile(values, [75, 25]))) if n > 1 else 0.0
    spread = min(std, iqr / 1.349) if iqr > 0 else std
    if spread > 0:
        return 1.06 * spread * n ** (-0.2)
    scale = abs(float(values[0])) if n else 1.0
    return 0.05 * scale if scale > 0 else 0.05


def _binned_density(ordered: np.ndarray, grid: np.ndarray, bw: float, step: float) -> np.ndarray:
    """The kernel sum (unnormalised) on ``grid`` from the ascending sample binned linearly
    onto a fine regular grid: each value splits its weight between the two fine points
    around it in proportion to its distance, and the weights are convolved with the
    kernel sampled at the fine spacing. The weights of each stretch between two points
    come from bisection and cumulative sums, so beyond the sort the cost is bounded by
    the grid sizes."""
    n = ordered.size
    per_step = max(_FINE_CELLS, int(np.ceil(_FINE_PER_BW * step / bw)))
    fine = step / per_step
    cells = (grid.size - 1) * per_step + 1
    points = np.arange(cells) * fine                 # relative to grid[0]
    shifted = ordered - grid[0]
    cut = np.searchsorted(shifted, points)           # first value at or above each point
    prefix = np.concatenate([[0.0], np.cumsum(shifted)])
    between = np.diff(cut)                           # values in [point j, point j + 1)
    toward_next = (np.diff(prefix[cut]) - between * points[:-1]) / fine
    counts = np.zeros(cells)
    counts[:-1] += between - toward_next
    counts[1:] += toward_next
    counts[0] += cut[0]                              # below the first point
    counts[-1] += n - cut[-1]                        # at or above the last one
    reach = int(min(cells - 1, np.ceil(_KERNEL_REACH * bw / fine)))
    offsets = np.arange(-reach, reach + 1) * (fine / bw)
    smoothed = np.convolve(counts, np.exp(-0.5 * offsets * offsets))
    return smoothed[reach:reach + cells:per_step]


def _windowed_density(values: np.ndarray, grid: np.ndarray, bw: float, step: float) -> np.ndarray:
    """The kernel sum (unnormalised) on the regular ``grid`` where the kernel is narrower
    than a grid step: each value adds its kernel exactly to the few grid points within
    its reach (at most 2 * reach / step + 2 of them)."""
    reach = _KERNEL_REACH * bw
    first = np.ceil((values - reach - grid[0]) / step)
    total = np.zeros(grid.size)
    for k in range(int(np.floor(2.0 * reach / step)) + 2):
        index = first + k
        inside = (index >= 0) & (index < grid.size)
        at = index[inside].astype(np.int64)
        z = (grid[at] - values[inside]) / bw
        near = np.abs(z) <= _KERNEL_REACH
        total += np.bincount(at[near], weights=np.exp(-0.5 * z[near] * z[near]),
                             minlength=grid.size)
    return total


def _density(values: np.ndarray, grid: np.ndarray, bw: float, ordered: bool = False) -> np.ndarray:
    """Gaussian kernel density of `values` on `grid`, integrating to 1.

    Small samples are summed exactly. Large ones are binned linearly onto a
    fine grid (a step of at most an eighth of the grid's and a sixteenth of
    the kernel width) and convolved with the kernel; where the kernel is
    narrower than a grid step, each value's kernel is added exactly to the
    grid points it reaches. Either way every point is within 1e-3 of the
    peak of the exact sum. ``ordered`` tells that ``values`` is already
    sorted ascending.
    """
    n = values.size
    if n > _SORTED_SIZE and grid.size > 1 and grid[-1] > grid[0]:
        step = (grid[-1] - grid[0]) / (grid.size - 1)
        if bw < step:
            total = _windowed_density(values, grid, bw, step)
        else:
            total = _binned_density(values if ordered else np.sort(values), grid, bw, step)
        return total / (n * bw * np.sqrt(2 * np.pi))
    z = (grid[:, None] - values[None, :]) / bw
    return np.exp(-0.5 * z * z).sum(axis=1) / (n * bw * np.sqrt(2 * np.pi))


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
    return _kde_chart([(name, values[pos]) for name, pos in groups], common_norm, fill_area, bw,
                      grid_size, chart_id, figsize)


def kde_samples(samples: Any, names: Any, common_norm: bool = True, fill_area: bool = False,
                bw: float | None = None, grid_size: int = config.KDE_GRID_SIZE,
                chart_id: str | None = None, figsize: Any = None) -> Chart:
    """`kdeplot` of the samples put end to end, each labelled by its name in `names`
    (distinct texts, in that order), without joining and regrouping them.

    An empty sample draws no curve, as a label without points draws none there.
    """
    names = list(names)
    samples = list(samples)
    check_same_length(samples=samples, names=names)
    parts = []
    for name, sample in zip(names, samples):
        arr = as_array(sample)
        values = arr.astype(float, copy=False) if arr.dtype.kind in "biuf" else as_float_array(arr)
        if values.size:
            parts.append((name, values))
    return _kde_chart(parts, common_norm, fill_area, bw, grid_size, chart_id, figsize)


def _kde_chart(groups: list, common_norm: bool, fill_area: bool, bw: float | None,
               grid_size: int, chart_id: str | None, figsize: Any) -> Chart:
    """The density chart of (name, values) groups; non-finite values are left out, and the
    values are not changed. A sample that comes sorted is not sorted again."""
    parts = []
    total = 0
    low, high = np.inf, -np.inf
    for name, v in groups:
        finite = np.isfinite(v)
        if not finite.all():
            v = v[finite]
        if not _ascending(v):
            # Large samples: their quartiles and binning read them in order. Small ones
            # are summed in that order too, so a chart does not hang on the row order.
            v = np.sort(v)
        if v.size:
            low, high = min(low, v.min()), max(high, v.max())
        total += v.size
        parts.append((name, v, (bw if bw is not None else _bandwidth(v, v.size > _SORTED_SIZE))
                      if v.size else None))
    widths = [b for _, v, b in parts if b is not None]
    chart = Chart("value", "value")
    chart.xAxis[0]["scale"] = True
    detach_axis_lines(*chart.xAxis, *chart.yAxis)
    if total:
        pad = 3 * max(widths)
        grid = np.linspace(low - pad, high + pad, int(grid_size))
    else:
        grid = np.zeros(0)
    for name, v, b in parts:
        if v.size:
            dens = _density(v, grid, b, v.size > _SORTED_SIZE)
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
