"""Bar charts: ``barplot`` and the stem-and-bar chart ``barstemplot``."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import config
from ._data import as_array, as_float_array, check_same_length, label_groups, label_text, labels, number_list, plain_number
from .base import Node
from .forms import BOUNDS_LEFT, SLIDER_LEFT, SLIDER_WIDTH, bar_window, name_labels
from .chart import Chart
from .utils import format_number

_ORIENTS = ("vertical", "horizontal")
_MULTIPLE = ("dodge", "stack")


def _check_orient(orient: str) -> None:
    if orient not in _ORIENTS:
        raise ValueError(f"orient must be 'vertical' or 'horizontal', got {orient!r}.")


def _bar_item(category: str, value: Any, horizontal: bool) -> Node:
    v = plain_number(value)
    return Node(name=category, value=[v, category] if horizontal else [category, v], itemStyle=Node())


class HorizontalBarChart(Chart):
    """Bars along the x axis, named on the vertical category axis (first name at the bottom).

    ``render()`` has every bar it draws carry its name: the category axis draws
    each of its labels (``axisLabel.interval`` 0) instead of skipping those that
    would crowd. With more than ``config.SHOWN_BARS`` labels it adds a vertical
    slider ("dataZoom") that shows the last ``SHOWN_BARS`` bars, the top of the
    chart, and scrolls through the others; the window keeps its size, so the
    bars never stand closer than their names need. The slider stands at the
    left edge, before the names, where a chart wider than the card that holds
    it is not cut off. Bars out of the window are emptied rather than filtered
    out, so the value axis keeps the extent of all bars: a bar's length means
    the same whichever part is in view.

    Every name goes with the room the window makes. Where the axes are drawn
    without it (a chart inside ``SubPlots``, an image of all bars from
    ``static_bars``), the axis thins its names as any category axis does. A
    ``Figure`` that adopts the chart's axes is drawn as the chart is.
    """

    def __init__(self, chart_id: str | None = None, figsize: Any = None):
        super().__init__("value", "category", chart_id=chart_id, figsize=figsize)

    @staticmethod
    def _finish_render(out: dict) -> dict:
        axis = out["yAxis"][0] if out.get("yAxis") else {}
        if axis.get("type") != "category":
            return out
        name_labels(axis).setdefault("interval", 0)
        window = bar_window(out)
        if window is not None:
            out["dataZoom"] = [window]
            grid = out["grid"]
            bounds = grid.get("outerBounds")
            if isinstance(bounds, dict) and isinstance(bounds.get("left"), (int, float)):
                # The names start right of the slider; an image without it gives the room back.
                window[BOUNDS_LEFT] = bounds["left"]
                bounds["left"] = max(bounds["left"], SLIDER_LEFT + SLIDER_WIDTH + 6)
        return out


def draws_bar_names(chart: Any) -> bool:
    """Whether `chart` is drawn as a horizontal bar chart: one, or a ``Figure`` that adopted one's axes."""
    return getattr(chart, "_finish_render", None) is HorizontalBarChart._finish_render


def barplot(x: Any = None, y: Any = None, label: Any = None, label_order: Any = None, orient: str = "vertical",
            bar_width: Any = None, multiple: str = "dodge", chart_id: str | None = None, figsize: Any = None) -> Chart:
    """Bar chart: one bar per entry of `x` (its label) with height `y`, in the order given.

    `label` splits the bars into one series per distinct label (first-appearance
    order, or `label_order` first); bars of one category stand side by side
    (`multiple="dodge"`) or on top of each other (`"stack"`). With
    `orient="horizontal"` the bars lie along the x axis and the labels stand on
    the vertical category axis, the first label at the bottom; every bar drawn
    is named, and beyond ``config.SHOWN_BARS`` bars the axis scrolls
    (``HorizontalBarChart``).

    Each bar series keeps ``x_value``, the labels of its bars in drawn order, and
    its ``data`` items are dicts with an "itemStyle" dict for per-bar styling.
    """
    _check_orient(orient)
    if multiple not in _MULTIPLE:
        raise ValueError(f"multiple must be 'dodge' or 'stack', got {multiple!r}.")
    xs = labels(x)
    ys = as_float_array(y)
    check_same_length(x=xs, y=ys)
    horizontal = orient == "horizontal"
    chart = HorizontalBarChart() if horizontal else Chart("category", "value")
    cat_axis = chart.yAxis[0] if horizontal else chart.xAxis[0]
    cat_axis["data"] = list(dict.fromkeys(xs))
    y_numbers = number_list(ys)
    for name, pos in label_groups(label, label_order, xs):
        pos = pos.tolist()
        series = Node(
            type="bar", name=name, x_value=[xs[i] for i in pos],
            data=[_bar_item(xs[i], y_numbers[i], horizontal) for i in pos],
            barMaxWidth=60,
        )
        if bar_width is not None:
            series["barWidth"] = bar_width
            series["barGap"] = "0%"
            series["barCategoryGap"] = "0%"
        if multiple == "stack":
            series["stack"] = "total"
        series["tooltip"] = Node(valueDim=0 if horizontal else 1)
        chart.series.append(series)
    if chart_id is not None:
        chart.chart_id = chart_id
    chart.set_figsize(figsize)
    return chart


def barstemplot(x: Any = None, y: Any = None, value: Any = None, stem_value: Any = None,
                chart_id: str | None = None, figsize: Any = None) -> Chart:
    """Horizontal bars of `y` per label `x`, each annotated with `value`, plus optional stems.

    The labels stand on the vertical axis in the given order (first at the
    bottom), each bar named, scrolling beyond ``config.SHOWN_BARS`` bars
    (``HorizontalBarChart``). Bars are coloured by sign. `value` (for instance
    the feature value behind a contribution) is written next to each bar; where
    the axis thins the names (an image of many bars, a short cell of
    ``SubPlots``), it is written next to the named bars only. `stem_value` adds one
    stem per bar: a line series from 0 to that value at the bar's category.

    ``series`` lists the bar series first, then the stems. The bar series has
    ``x_value``, its labels in drawn order. Each stem's ``data`` holds two points
    ``[x, position]`` whose element 1 is the category position of its bar; it may
    be replaced by the label itself before ``render()``.
    """
    xs = labels(x)
    ys = as_float_array(y)
    check_same_length(x=xs, y=ys)
    values = None if value is None else as_array(value)
    stems = None if stem_value is None else as_float_array(stem_value)
    if values is not None:
        check_same_length(x=xs, value=values)
    if stems is not None:
        check_same_length(x=xs, stem_value=stems)

    chart = HorizontalBarChart()
    chart._trigger = "item"
    chart.tooltip["trigger"] = "item"
    chart.tooltip.pop("axisPointer", None)
    chart.yAxis[0]["data"] = list(dict.fromkeys(xs))
    chart.xAxis[0]["splitLine"] = Node(show=True)
    # Room beyond the longest bars for the value texts written next to them.
    chart.xAxis[0]["boundaryGap"] = ["12%", "12%"]
    items = []
    for i, cat in enumerate(xs):
        item = _bar_item(cat, ys[i], True)
        negative = np.isfinite(ys[i]) and ys[i] < 0
        item["itemStyle"]["color"] = "#1f77b4" if negative else "#d62728"
        item["label"] = Node(position="left" if negative else "right")
        if values is not None:
            item["labelText"] = _value_text(values[i])
        items.append(item)
    bar = Node(type="bar", name=None, x_value=list(xs), data=items, barMaxWidth=40,
               label=Node(show=values is not None, fvFormatter="data_text", color="#333", fontSize=11),
               tooltip=Node(valueDim=0, textKey="labelText"))
    chart.series.append(bar)
    if stems is not None:
        for i in range(len(xs)):
            chart.series.append(Node(
                type="line", name=None, data=[[0.0, i], [plain_number(stems[i]), i]],
                symbol="circle", symbolSize=7, showSymbol=True, z=3,
                lineStyle=Node(color=config.STEM_COLOR, width=2), itemStyle=Node(color=config.STEM_COLOR),
                tooltip=Node(valueDim=0, stem=True),
            ))
    if chart_id is not None:
        chart.chart_id = chart_id
    chart.set_figsize(figsize)
    return chart


def _value_text(v: Any) -> str:
    if isinstance(v, (str, bytes)):
        return label_text(v)
    try:
        f = float(v)
    except (TypeError, ValueError):
        return label_text(v)
    return format_number(f) if not np.isfinite(f) else f"{f:.4g}"
