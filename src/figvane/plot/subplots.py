"""``SubPlots``: several cartesian charts laid out on one canvas."""

from __future__ import annotations

import copy
from typing import Any, Sequence

from ._data import to_plain
from .base import (_UNSET, BaseChart, Node, apply_visualmap, copy_options, legend_names, new_visualmap, rendered_axes,
                   set_axis, set_grid_margins)
from .bar import draws_bar_names
from .forms import name_labels
from .chart import Chart

_FRAME_DEFAULT = {"top": "13%", "bottom": "5%", "left": "3%", "right": "4%"}
_NOMINAL_SIZE = 600.0


def _percent(value: Any, total: float) -> float:
    """A frame margin as percent of the canvas: "20%" is 20, a number is pixels of `total`."""
    if isinstance(value, str):
        text = value.strip()
        return float(text[:-1]) if text.endswith("%") else float(text) / total * 100.0
    return float(value) / total * 100.0


def _pct(v: float) -> str:
    return f"{round(v, 4):g}%"


def _cell_axes(axes: list[Node], horizontal: bool, grid_index: int, hidden: bool) -> list[dict]:
    """The rendered axes of one chart placed in grid `grid_index`; `hidden` drops their labels and names."""
    out = rendered_axes(axes, horizontal)
    for a in out:
        a["gridIndex"] = grid_index
        if hidden:
            a.setdefault("axisLabel", {})["show"] = False
            a["name"] = None
    return out


class SubPlots(BaseChart):
    """Several charts on one canvas, placed on a grid of units.

    `subplots_grid` is [horizontal units, vertical units] of the canvas (inside
    the margins left for the title and legend); `subplots_position` gives, per
    chart in list order, [[left, right], [top, bottom]] in those units, the
    vertical extent counted from the top. For example, on a [10, 10] grid,
    ``[[0, 10], [0, 6]]`` and ``[[0, 10], [6.5, 9]]`` put a wide chart above a
    lower one. Without positions the charts are stacked from top to bottom.

    `sharey` ("row" or True) hides the y-axis labels of every chart but the
    leftmost among charts with the same vertical extent; `sharex` ("col" or True)
    hides the x-axis labels of every chart but the lowest among charts with the
    same horizontal extent.

    The setters of the figure (title, legend, tooltip, axes, visual map, grid)
    apply to the whole layout; ``set_xaxis``/``set_yaxis`` change the first axes of
    every chart. The charts themselves are not modified.
    """

    def __init__(self, charts: Sequence[Chart], subplots_grid: Sequence[float] | None = None,
                 subplots_position: Sequence[Any] | None = None, sharex: Any = None, sharey: Any = None,
                 chart_id: str | None = None, figsize: Any = None):
        super().__init__(chart_id=chart_id, figsize=figsize)
        charts = list(charts)
        for c in charts:
            if not isinstance(c, Chart):
                raise TypeError(f"SubPlots takes cartesian charts, got {type(c).__name__}.")
        self.charts = charts
        n = len(charts)
        if subplots_grid is None:
            subplots_grid = [1, max(n, 1)]
        units = [float(u) for u in list(subplots_grid)[:2]]
        if len(units) != 2 or min(units) <= 0:
            raise ValueError("subplots_grid must be two positive numbers [horizontal units, vertical units].")
        self.subplots_grid = units
        if subplots_position is None:
            subplots_position = [[[0, units[0]], [k * units[1] / n, (k + 1) * units[1] / n]] for k in range(n)]
        positions = [[[float(a) for a in pair] for pair in pos] for pos in subplots_position]
        if len(positions) != n:
            raise ValueError(f"subplots_position has {len(positions)} entries for {n} charts.")
        for pos in positions:
            if len(pos) != 2 or any(len(p) != 2 or p[1] <= p[0] for p in pos):
                raise ValueError("Each position must be [[start, end], [start, end]] with start < end.")
        self.subplots_position = positions
        self.sharex = sharex
        self.sharey = sharey
        self.grid = Node(_FRAME_DEFAULT, containLabel=True)
        self._grid_set: set[str] = set()
        self._axis_calls: list[tuple[str, int, dict]] = []
        self._visualmap_calls: list[dict] = []
        self.tooltip.pop("precision", None)

    # -- setters -----------------------------------------------------------

    def set_xaxis(self, axis_name: Any = _UNSET, axis_idx: int = 0, **kwargs: Any) -> None:
        """Apply x-axis settings (as ``Chart.set_xaxis``) to x axis `axis_idx` of every chart."""
        self._axis_calls.append(("x", axis_idx, dict(kwargs, axis_name=axis_name)))

    def set_yaxis(self, axis_name: Any = _UNSET, axis_idx: int = 0, **kwargs: Any) -> None:
        """Apply y-axis settings (as ``Chart.set_yaxis``) to y axis `axis_idx` of every chart."""
        self._axis_calls.append(("y", axis_idx, dict(kwargs, axis_name=axis_name)))

    def set_grid(self, contain_label: bool | None = None, left: Any = None, right: Any = None, top: Any = None,
                 bottom: Any = None) -> None:
        """Margins of the area the grid units are laid out in, and whether axis labels and names
        are kept inside each chart's cell (`contain_label`, the default) or only inside the canvas."""
        self._grid_set.update(set_grid_margins(self.grid, contain_label, left, right, top, bottom))

    def set_visualmap(self, **kwargs: Any) -> None:
        """Settings of the colour scale (as ``Chart.set_visualmap``), applied to the first chart that has one."""
        self._visualmap_calls.append(kwargs)

    # -- rendering ---------------------------------------------------------

    def _has_content(self) -> bool:
        return bool(self.charts)

    def _frame(self, vm_shown: bool) -> tuple[float, float, float, float]:
        size = self.figsize or {}
        width = size.get("width") if isinstance(size.get("width"), (int, float)) else _NOMINAL_SIZE
        height = size.get("height") if isinstance(size.get("height"), (int, float)) else _NOMINAL_SIZE
        left = _percent(self.grid["left"], width)
        right = _percent(self.grid["right"], width)
        top = _percent(self.grid["top"], height)
        bottom = _percent(self.grid["bottom"], height)
        if vm_shown and "right" not in self._grid_set:
            right = max(right, 16.0)
        return left, right, top, bottom

    def _charts_for_render(self) -> list[Chart]:
        """The charts with the figure's axis settings applied to copies of their axes."""
        if not self._axis_calls:
            return list(self.charts)
        charts = []
        for c in self.charts:
            c = copy.copy(c)
            c.xAxis, c.yAxis = copy_options(c.xAxis), copy_options(c.yAxis)
            charts.append(c)
        for which, idx, kwargs in self._axis_calls:
            for c in charts:
                axes = c.xAxis if which == "x" else c.yAxis
                if idx < len(axes):
                    set_axis(axes[idx], **kwargs)
        return charts

    def _shared(self, flag: Any, axis: str) -> set[int]:
        """Indices of the charts whose labels on `axis` are hidden by sharing."""
        if not flag:
            return set()
        hidden: set[int] = set()
        groups: dict[tuple, list[int]] = {}
        for k, pos in enumerate(self.subplots_position):
            key = tuple(pos[1]) if axis == "y" else tuple(pos[0])
            if flag in ("all", True):
                key = ()
            groups.setdefault(key, []).append(k)
        for members in groups.values():
            if axis == "y":
                keep = min(members, key=lambda k: self.subplots_position[k][0][0])
            else:
                keep = max(members, key=lambda k: self.subplots_position[k][1][1])
            hidden.update(m for m in members if m != keep)
        return hidden

    def render(self) -> dict:
        """The ECharts option of the whole layout: one grid per chart, axes and series re-indexed."""
        charts = self._charts_for_render()
        out = self._render_common()
        grids, x_axes, y_axes, series = [], [], [], []
        vm: Node | None = None
        vm_series: list[int] = []
        legend_shown = bool(self.legend.get("show"))

        hide_y = self._shared(self.sharey, "y")
        hide_x = self._shared(self.sharex, "x")
        figure_precision = self.tooltip.get("precision")

        for k, chart in enumerate(charts):
            x_off, y_off = len(x_axes), len(y_axes)
            x_axes.extend(_cell_axes(chart.xAxis, True, k, k in hide_x))
            cell_y = _cell_axes(chart.yAxis, False, k, k in hide_y)
            if draws_bar_names(chart) and cell_y and cell_y[0].get("type") == "category":
                # No scroll window here: the names are thinned where the cell is short for them.
                name_labels(cell_y[0])
            y_axes.extend(cell_y)
            precision = figure_precision if figure_precision is not None else chart.tooltip.get("precision")
            first = len(series)
            for s in chart._render_series():
                s["xAxisIndex"] = s.get("xAxisIndex", 0) + x_off
                s["yAxisIndex"] = s.get("yAxisIndex", 0) + y_off
                tip = s.setdefault("tooltip", {})
                if figure_precision is not None or "precision" not in tip:
                    if precision is not None:
                        tip["precision"] = precision
                series.append(s)
            if chart.visualMap is not None and vm is None:
                vm = copy_options(chart.visualMap)
                vm_series = list(range(first, first + len(chart.series)))
            legend_shown = legend_shown or bool(chart.legend.get("show"))
            grid = {"tooltip": to_plain(chart.tooltip)}
            grid["tooltip"].pop("precision", None)
            grid["tooltip"].pop("show", None)
            grids.append(grid)

        if self._visualmap_calls:
            if vm is None:
                vm = new_visualmap()
            for kwargs in self._visualmap_calls:
                apply_visualmap(vm, **kwargs)
        if vm is not None and vm_series:
            vm["seriesIndex"] = vm_series

        from .base import _render_visualmap

        rendered_vm = _render_visualmap(vm)
        vm_shown = bool(rendered_vm and rendered_vm.get("show", True))
        left, right, top, bottom = self._frame(vm_shown)
        gx, gy = self.subplots_grid
        span_x, span_y = 100.0 - left - right, 100.0 - top - bottom
        for grid, ((x0, x1), (y0, y1)) in zip(grids, self.subplots_position):
            # Edges rather than sizes, so that moving one edge later (e.g. a wider left
            # margin for long labels) keeps the others in place.
            rect = {
                "left": _pct(left + x0 / gx * span_x),
                "right": _pct(100.0 - left - x1 / gx * span_x),
                "top": _pct(top + y0 / gy * span_y),
                "bottom": _pct(100.0 - top - y1 / gy * span_y),
            }
            grid.update(rect)
            grid["containLabel"] = False
            if self.grid.get("containLabel", True):
                grid["outerBounds"] = dict(rect)
                grid["outerBoundsContain"] = "all"

        out["grid"] = grids
        out["xAxis"] = x_axes
        out["yAxis"] = y_axes
        out["legend"]["data"] = legend_names(series)
        out["legend"]["show"] = legend_shown
        out["series"] = [{k: v for k, v in s.items() if not k.startswith("_")} for s in series]
        out["visualMap"] = rendered_vm
        out["tooltip"]["trigger"] = "item"
        out["tooltip"].pop("axisPointer", None)
        if figure_precision is not None:
            out["tooltip"]["precision"] = figure_precision
        return out
