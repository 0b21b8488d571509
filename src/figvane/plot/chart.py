"""Cartesian charts (one plot area with x and y axes) and the empty ``Figure``."""

from __future__ import annotations

from typing import Any

from ._data import label_text, plain_number, to_plain
from .base import _UNSET, Axis, BaseChart, Node, copy_options, legend_names, rendered_axes, set_axis, set_grid_margins

_LINE_TYPES = {"solid", "dashed", "dotted"}


class Chart(BaseChart):
    """A chart on one rectangular plot area: ``xAxis`` and ``yAxis`` are lists of axis nodes."""

    _trigger = "axis"

    @staticmethod
    def _finish_render(out: dict) -> dict:
        """What this kind of chart adds to its rendered option; a ``Figure`` draws as its first chart."""
        return out

    def __init__(self, x_type: str = "value", y_type: str = "value", chart_id: str | None = None, figsize: Any = None):
        super().__init__(chart_id=chart_id, figsize=figsize)
        self.xAxis: list[Node] = [Axis(x_type)]
        self.yAxis: list[Node] = [Axis(y_type)]
        # Axis labels and names are kept inside the canvas (ECharts' outer bounds), so the
        # margins here only need to leave room for the title, legend and colour scale.
        self.grid = Node(top=70, bottom=24, left=24, right=40, containLabel=False,
                         outerBounds=Node(left=6, right=6, top=6, bottom=6))
        self._ref_lines: list[Node] = []
        if self._trigger == "axis":
            self.tooltip["axisPointer"] = Node(type="shadow" if x_type == "category" or y_type == "category" else "line")

    # -- setters -----------------------------------------------------------

    def set_xaxis(self, axis_name: Any = _UNSET, data: Any = None, lim: Any = None, axis_type: str | None = None,
                  show: bool | None = None, axis_label_rotate: Any = None, split_number: Any = None,
                  name_location: str | None = None, name_gap: Any = None, axis_idx: int = 0, **entries: Any) -> None:
        """Settings of x axis `axis_idx`: name, category labels (`data`), range (`lim`), type, visibility..."""
        set_axis(self.xAxis[axis_idx], axis_name, data, lim, axis_type, show, axis_label_rotate, split_number,
                 name_location, name_gap, **entries)

    def set_yaxis(self, axis_name: Any = _UNSET, data: Any = None, lim: Any = None, axis_type: str | None = None,
                  show: bool | None = None, axis_label_rotate: Any = None, split_number: Any = None,
                  name_location: str | None = None, name_gap: Any = None, axis_idx: int = 0, **entries: Any) -> None:
        """Settings of y axis `axis_idx`, as for ``set_xaxis``."""
        set_axis(self.yAxis[axis_idx], axis_name, data, lim, axis_type, show, axis_label_rotate, split_number,
                 name_location, name_gap, **entries)

    def set_tooltip(self, precision: Any = None, show: bool | None = None, trigger: str | None = None, **entries: Any) -> None:
        """Tooltip settings; see ``BaseChart.set_tooltip``."""
        super().set_tooltip(precision=precision, show=show, trigger=trigger, **entries)
        if precision is not None:
            # The latest precision applies to every series, also to series added from other charts.
            for s in self.series:
                if isinstance(s.get("tooltip"), dict):
                    s["tooltip"].pop("precision", None)

    def set_grid(self, contain_label: bool | None = None, left: Any = None, right: Any = None, top: Any = None,
                 bottom: Any = None, **entries: Any) -> None:
        """Plot-area margins (pixels or percent texts) and whether axis labels are kept inside."""
        set_grid_margins(self.grid, contain_label, left, right, top, bottom)
        self.grid.update(entries)

    def add_hline(self, y: Any, line_type: str = "solid", color: str | None = None, name: Any = None) -> None:
        """A horizontal reference line at `y` across the plot area."""
        self._add_ref_line("yAxis", y, line_type, color, name)

    def add_vline(self, x: Any, line_type: str = "solid", color: str | None = None, name: Any = None) -> None:
        """A vertical reference line at `x` across the plot area."""
        self._add_ref_line("xAxis", x, line_type, color, name)

    def add(self, chart: "Chart", yaxis_idx: int | None = None, xaxis_idx: int | None = None) -> None:
        """Draw the series of another chart on this one.

        The first chart added to an empty ``Figure`` also brings its axes, visual
        map and tooltip, and the figure is drawn as that chart is (a horizontal
        bar chart's names and scroll window). With `yaxis_idx` (or `xaxis_idx`)
        the added series use that axis; an index past the existing axes adds the
        other chart's first axis as a new one (a second y axis stands on the right).

        The settings of the other chart are copied, its point data is shared:
        later changes to either chart's settings do not reach the other.
        """
        if not isinstance(chart, Chart):
            raise TypeError(f"Only cartesian charts can be added, got {type(chart).__name__}.")
        if not self.series and isinstance(self, Figure) and not self._adopted:
            self.xAxis = copy_options(chart.xAxis)
            self.yAxis = copy_options(chart.yAxis)
            self.tooltip = copy_options(chart.tooltip)
            self._trigger = chart._trigger
            self._finish_render = chart._finish_render
            self._adopted = True
        new_x = self._axis_index(self.xAxis, chart.xAxis, xaxis_idx, "top")
        new_y = self._axis_index(self.yAxis, chart.yAxis, yaxis_idx, "right")
        if chart.visualMap is not None and self.visualMap is None:
            self.visualMap = copy_options(chart.visualMap)
        precision = chart.tooltip.get("precision")
        for s in chart.series:
            s = copy_options(s)
            if precision is not None and "precision" not in s.get("tooltip", {}):
                s.setdefault("tooltip", Node())["precision"] = precision
            if new_x is not None:
                s["xAxisIndex"] = new_x
            if new_y is not None:
                s["yAxisIndex"] = new_y
            self.series.append(s)
        for r in chart._ref_lines:
            r = copy_options(r)
            if new_x is not None:
                r["xAxisIndex"] = new_x
            if new_y is not None:
                r["yAxisIndex"] = new_y
            self._ref_lines.append(r)

    # -- rendering ---------------------------------------------------------

    def render(self) -> dict:
        """The ECharts option of this chart, as plain JSON-able Python objects."""
        out = self._render_common()
        out["grid"] = to_plain(self.grid)
        if self._legend_title is not None and self.legend.get("show") and isinstance(out["grid"].get("right"), (int, float)):
            # A titled legend stands in a column at the right of the plot area.
            out["grid"]["right"] = max(out["grid"]["right"], 120)
        out["xAxis"] = rendered_axes(self.xAxis, True)
        out["yAxis"] = rendered_axes(self.yAxis, False)
        series = self._render_series()
        out["legend"]["data"] = legend_names(series)
        out["series"] = [{k: v for k, v in s.items() if not k.startswith("_")} for s in series]
        return self._finish_render(out)

    def _render_series(self) -> list[dict]:
        return [to_plain(s) for s in self.series] + [to_plain(r) for r in self._ref_lines]

    # -- internals ---------------------------------------------------------

    @staticmethod
    def _axis_index(own: list, other: list, idx: int | None, side: str) -> int | None:
        if idx is None:
            return None
        if idx >= len(own):
            axis = copy_options(other[0])
            axis["position"] = side
            axis["alignTicks"] = True
            axis.setdefault("splitLine", Node())["show"] = False
            own.append(axis)
            return len(own) - 1
        return idx

    def _add_ref_line(self, axis: str, value: Any, line_type: str, color: str | None, name: Any) -> None:
        if line_type not in _LINE_TYPES:
            raise ValueError(f"line_type must be one of {sorted(_LINE_TYPES)}, got {line_type!r}.")
        value = plain_number(value)
        if value is None:
            return
        style = Node(type=line_type, width=1.5)
        if color is not None:
            style["color"] = label_text(color)
        self._ref_lines.append(Node(
            type="line", _ref=True, name=None if name is None else label_text(name), data=[], silent=True,
            markLine=Node(symbol="none", silent=True, animation=False, lineStyle=style, label=Node(show=False),
                          data=[Node({axis: value})]),
        ))


class Figure(Chart):
    """A chart that starts empty and draws the series of the charts given to ``add``.

    ``Figure(chart_id=..., figsize=...)`` without series is a placeholder: its
    ``show()`` reserves an area that a later chart with the same chart id is drawn into.
    """

    def __init__(self, chart_id: str | None = None, figsize: Any = None):
        super().__init__("value", "value", chart_id=chart_id, figsize=figsize)
        self._adopted = False
