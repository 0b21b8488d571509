"""Distribution charts: ``histplot`` and ``boxplot``."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._data import as_array, as_float_array, check_same_length, label_index, plain_number, point_table, sorted_order
from .bar import _check_orient
from .base import Node, detach_axis_lines
from .chart import Chart


def histplot(x: Any = None, bins: Any = 10, show_label: bool | None = None, chart_id: str | None = None,
             figsize: Any = None) -> Chart:
    """Histogram of the finite values of `x` on a numeric x axis.

    `bins` is handed to ``numpy.histogram`` (a count, the edges, or a rule such
    as "auto"). Each bar spans its bin exactly, so reference lines drawn with
    ``add_vline`` sit at their true value. `show_label` writes the count above
    each bar.
    """
    values = as_float_array(x)
    values = values[np.isfinite(values)]
    if values.size:
        counts, edges = np.histogram(values, bins=bins)
    else:
        counts, edges = np.zeros(0, dtype=int), np.zeros(0)
    chart = Chart("value", "value")
    chart._trigger = "item"
    chart.tooltip["trigger"] = "item"
    chart.tooltip.pop("axisPointer", None)
    chart.xAxis[0]["scale"] = True
    detach_axis_lines(*chart.xAxis, *chart.yAxis)
    data = point_table(edges[:-1], edges[1:], counts)
    chart.series.append(Node(
        type="custom", name=None, fvRenderItem="histogram", data=data,
        encode=Node(x=[0, 1], y=2, tooltip=2), showLabel=bool(show_label), tooltip=Node(histogram=True),
    ))
    if chart_id is not None:
        chart.chart_id = chart_id
    chart.set_figsize(figsize)
    return chart


def _box_stats(v: np.ndarray) -> tuple[list, np.ndarray]:
    """[low whisker, Q1, median, Q3, high whisker] (Tukey, 1.5 IQR) and the outliers."""
    if v.size == 0:
        return [None] * 5, v
    q1, med, q3 = np.quantile(v, [0.25, 0.5, 0.75])
    iqr = q3 - q1
    inside = v[(v >= q1 - 1.5 * iqr) & (v <= q3 + 1.5 * iqr)]
    low, high = (inside.min(), inside.max()) if inside.size else (q1, q3)
    outliers = v[(v < low) | (v > high)]
    return [plain_number(s) for s in (low, q1, med, q3, high)], outliers


def boxplot(x: Any = None, y: Any = None, orient: str = "vertical", outliers: bool = True,
            chart_id: str | None = None, figsize: Any = None) -> Chart:
    """Box plots of the values `y` grouped by the categories `x`.

    Boxes stand in ascending order of the categories (numerically when they are
    numbers). Whiskers reach the most extreme values within 1.5 interquartile
    ranges of the box; with `outliers` the values beyond are drawn as points.
    With `orient="horizontal"` the categories stand on the vertical axis.
    Missing values of `y` are left out.
    """
    _check_orient(orient)
    raw = as_array(x)
    index = label_index(raw)
    values = as_float_array(y)
    check_same_length(x=raw, y=values)
    order = sorted_order(index, raw)
    cats = [index.names[g] for g in order]
    horizontal = orient == "horizontal"
    chart = Chart("value", "category") if horizontal else Chart("category", "value")
    chart._trigger = "item"
    chart.tooltip["trigger"] = "item"
    chart.tooltip.pop("axisPointer", None)
    cat_axis, value_axis = (chart.yAxis[0], chart.xAxis[0]) if horizontal else (chart.xAxis[0], chart.yAxis[0])
    cat_axis["data"] = cats
    value_axis["scale"] = True
    detach_axis_lines(*chart.xAxis, *chart.yAxis)
    positions = index.positions()
    boxes, outlier_values, outlier_counts = [], [], []
    for g in order:
        v = values[positions[g]]
        stats, outs = _box_stats(v[np.isfinite(v)])
        boxes.append(stats)
        outlier_values.append(outs)
        outlier_counts.append(outs.size)
    chart.series.append(Node(type="boxplot", name=None, data=boxes, tooltip=Node(box=True)))
    if outliers:
        cat_of = np.empty(len(cats), dtype=object)
        cat_of[:] = cats
        cat_of = cat_of[np.repeat(np.arange(len(cats)), np.asarray(outlier_counts, dtype=np.intp))]
        out_values = np.concatenate(outlier_values) if outlier_values else np.zeros(0)
        points = point_table(out_values, cat_of) if horizontal else point_table(cat_of, out_values)
        chart.series.append(Node(type="scatter", name=None, data=points, symbolSize=6,
                                 itemStyle=Node(opacity=0.6), tooltip=Node(valueDim=0 if horizontal else 1)))
    if chart_id is not None:
        chart.chart_id = chart_id
    chart.set_figsize(figsize)
    return chart
