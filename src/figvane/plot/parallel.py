"""Parallel coordinates: ``parallelplot`` draws each row of a table as a line across one axis per column."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from . import config
from ._data import (as_array, as_float_array, check_same_length, is_numeric, label_text, labels, plain_number,
                    sorted_unique, to_plain)
from .base import _UNSET, BaseChart, Node, legend_names
from .utils import auto_round_num, format_number

# Colour of the lines without a colour value (missing, or no colour column).
MISSING_COLOR = "#aaaaaa"
TOOLTIP_KEY = "tooltipLines"


class ParallelChart(BaseChart):
    """A chart of parallel coordinates: one ECharts "parallel" series across ``parallelAxis``.

    ``parallelAxis`` is the list of axis nodes, left to right; the axis at
    position i has "dim" i and draws entry i of every line's "value".
    ``parallel`` is the area the axes stand in (margins and the defaults of
    every axis). ``series[0]["data"]`` holds one item per line: "name", "value"
    (numbers on value axes, category positions on category axes, None where
    missing; with a colour column not drawn as an axis, its value is the last
    entry) and "tooltipLines" (one "axis: value" text per axis).
    """

    def __init__(self, chart_id: str | None = None, figsize: Any = None):
        super().__init__(chart_id=chart_id, figsize=figsize)
        self.parallel = Node(left=70, right=110, top=80, bottom=40,
                             parallelAxisDefault=Node(nameLocation="end", nameGap=18, nameTextStyle=Node(fontSize=12),
                                                      axisLabel=Node(hideOverlap=True)))
        self.parallelAxis: list[Node] = []

    def _has_content(self) -> bool:
        return bool(self.series) and bool(self.series[0].get("data"))

    def _axis(self, axis: int | str) -> Node:
        if isinstance(axis, str):
            for node in self.parallelAxis:
                if node.get("name") == axis:
                    return node
            raise ValueError(f"No axis is named {axis!r}; the axes are {[a.get('name') for a in self.parallelAxis]}.")
        if type(axis) is not int or not -len(self.parallelAxis) <= axis < len(self.parallelAxis):
            raise ValueError(f"axis must be an axis name or a position below {len(self.parallelAxis)}, got {axis!r}.")
        return self.parallelAxis[axis]

    def set_axis(self, axis: int | str, axis_name: Any = _UNSET, lim: Any = None, show: bool | None = None,
                 axis_label_rotate: Any = None, **entries: Any) -> None:
        """Settings of one axis, given by its position or its name: name, range (`lim`), visibility..."""
        node = self._axis(axis)
        if axis_name is not _UNSET:
            node["name"] = None if axis_name is None else label_text(axis_name)
        if lim is not None:
            low, high = list(lim)[:2]
            node["min"], node["max"] = plain_number(low), plain_number(high)
        if show is not None:
            node["show"] = bool(show)
        if axis_label_rotate is not None:
            node.setdefault("axisLabel", Node())["rotate"] = plain_number(axis_label_rotate)
        node.update(entries)

    def set_layout(self, left: Any = None, right: Any = None, top: Any = None, bottom: Any = None,
                   **entries: Any) -> None:
        """Margins of the axes' area inside the canvas (pixels or percent texts), and other area entries."""
        for key, value in (("left", left), ("right", right), ("top", top), ("bottom", bottom)):
            if value is not None:
                self.parallel[key] = value
        self.parallel.update(entries)

    def render(self) -> dict:
        """The ECharts option of this chart, as plain JSON-able Python objects."""
        out = self._render_common()
        out["parallel"] = to_plain(self.parallel)
        out["parallelAxis"] = [to_plain(a) for a in self.parallelAxis]
        series = [to_plain(s) for s in self.series]
        out["legend"]["data"] = legend_names(series)
        out["series"] = series
        return out


def _table_columns(data: Any) -> dict:
    if isinstance(data, (str, bytes)) or not hasattr(data, "keys") or not hasattr(data, "__getitem__"):
        raise TypeError("parallelplot needs a table (a dict of columns or a data frame), "
                        f"got {type(data).__name__}.")
    return {key: data[key] for key in data.keys()}


def _column_list(values: Any) -> list:
    """The entries of a column as Python objects (texts, numbers, None...), in order."""
    if isinstance(values, (list, tuple)):
        return [v.item() if isinstance(v, np.generic) else v for v in values]
    return as_array(values).tolist()


def parallelplot(data: Any = None, columns: Any = None, color: Any = None, categories: Any = None,
                 names: Any = None, chart_id: str | None = None, figsize: Any = None) -> ParallelChart:
    """Parallel coordinates: one vertical axis per column of `data` and one line per row.

    `data` is a table, a dict of equally long columns or a data frame; its
    columns are the axes, left to right, or those named in `columns` in that
    order. A column whose entries are all numbers (booleans excluded; missing
    values allowed) has a value axis spanning its finite values, and a missing
    value cuts the line at that axis. Any other column has a category axis:
    its distinct labels sorted (numerically when they are numbers), or, for a
    column named in the dict `categories`, the labels given there in their
    order, any other label of the column after them.

    `color` names a numeric column of `data` (drawn as an axis or not) whose
    values colour the lines through a continuous visual map; lines without a
    colour value are grey. `names` gives one name per row, shown at the head
    of the line's tooltip (default: the row position); the tooltip lists the
    row's value on every axis. Lines are drawn in row order, so later rows lie
    on top.
    """
    table = _table_columns(data)
    if columns is None:
        axes = list(table)
    else:
        axes = list(columns) if not isinstance(columns, (str, bytes)) else [columns]
        missing = [c for c in axes if c not in table]
        if missing:
            raise ValueError(f"Columns {missing} are not in the table; its columns are {list(table)}.")
    if not axes:
        raise ValueError("parallelplot needs at least one column to draw.")
    if len(set(map(label_text, axes))) != len(axes):
        raise ValueError(f"Each column can be drawn once, got {axes}.")
    categories = {} if categories is None else dict(categories)
    unknown = [c for c in categories if c not in axes]
    if unknown:
        raise ValueError(f"Categories are given for {unknown}, which are not drawn columns.")
    if color is not None and color not in table:
        raise ValueError(f"The colour column {color!r} is not in the table; its columns are {list(table)}.")

    entries = {c: _column_list(table[c]) for c in axes}
    n = len(entries[axes[0]])
    check_same_length(**{label_text(c): entries[c] for c in axes})
    colors = None
    if color is not None:
        colors = as_float_array(table[color])
        check_same_length(rows=entries[axes[0]], color=colors)
    row_names = [str(i) for i in range(n)] if names is None else labels(names)
    check_same_length(rows=entries[axes[0]], names=row_names)

    chart = ParallelChart(chart_id=chart_id, figsize=figsize)
    value_rows = [[None] * len(axes) for _ in range(n)]
    text_rows = [[""] * len(axes) for _ in range(n)]
    for dim, column in enumerate(axes):
        values = entries[column]
        raw = _object_array(values)
        axis = Node(dim=dim, name=label_text(column), type="value")
        if column not in categories and is_numeric(raw):
            numbers = as_float_array(raw)
            axis["scale"] = True
            finite = numbers[np.isfinite(numbers)]
            if finite.size and np.all(finite == np.round(finite)):
                axis["minInterval"] = 1
            for i, v in enumerate(numbers.tolist()):
                value_rows[i][dim] = v if math.isfinite(v) else None
                text_rows[i][dim] = format_number(v) if math.isfinite(v) else "-"
        else:
            texts = [label_text(v) for v in values]
            given = list(dict.fromkeys(label_text(v) for v in categories.get(column, [])))
            known = set(given)
            others = [i for i, t in enumerate(texts) if t not in known]
            cats = given + sorted_unique([texts[i] for i in others], raw[others])
            position = {t: i for i, t in enumerate(cats)}
            axis["type"] = "category"
            axis["data"] = cats
            for i, t in enumerate(texts):
                value_rows[i][dim] = position[t]
                text_rows[i][dim] = t
        chart.parallelAxis.append(axis)

    items = []
    for i in range(n):
        item = Node(name=row_names[i], value=value_rows[i],
                    tooltipLines=[f"{label_text(c)}: {t}" for c, t in zip(axes, text_rows[i])])
        items.append(item)
    series = Node(type="parallel", name=None, data=items, smooth=False,
                  lineStyle=Node(width=1.5, opacity=0.6), emphasis=Node(lineStyle=Node(width=3, opacity=1)),
                  tooltip=Node(textLines=TOOLTIP_KEY))
    chart.series.append(series)

    if colors is not None:
        if color in axes:
            dimension = axes.index(color)
        else:
            dimension = len(axes)
            for i, item in enumerate(items):
                item["value"].append(float(colors[i]) if np.isfinite(colors[i]) else None)
        for i, item in enumerate(items):
            if not np.isfinite(colors[i]):
                item["lineStyle"] = Node(color=MISSING_COLOR)
        finite = colors[np.isfinite(colors)]
        low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        if low == high:
            low, high = low - 0.5, high + 0.5
        vm = chart._ensure_visualmap()
        vm.update(min=low, max=high, _data_min=low, _data_max=high, dimension=dimension, calculable=True,
                  precision=auto_round_num(finite), inRange=Node(color=list(config.DEFAULT_SQUENCIAL_PALETTE)),
                  _title=label_text(color))
    else:
        series["lineStyle"]["color"] = config.DEFAULT_PALETTE[0]
    return chart


def _object_array(values: list) -> np.ndarray:
    out = np.empty(len(values), dtype=object)
    out[:] = values
    return out
