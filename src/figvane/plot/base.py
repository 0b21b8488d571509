"""Chart objects: the mutable model behind every figvane chart.

A chart keeps its components (title, axes, series, legend, tooltip, toolbox,
grid, visual map) as ``Node`` objects: dicts whose keys are also attributes, so
that callers may write ``chart.yAxis[0].axisLine = {"show": False}`` or
``chart.series[0].data[0]["itemStyle"]["color"] = "red"``. The point data of
lines, scatters, densities, heat-map cells, histogram bins and outliers is a
numpy array with one row per point; charts never change it in place, so charts
built from one another (``Figure.add``, ``SubPlots``) share it. ``render()``
turns the model into a plain ECharts option dict, the point arrays into lists
in one step each, adding figvane's own entries:

- "chart_id": a text unique per chart object (or the id given by the caller);
- "figsize": None or {"width", "height"} in pixels (or CSS texts);
- "style": CSS of the chart's container, applied by ``figvane_plot``;
- "toolbox": with the entry "popup" (False removes the enlarge tool);
- "visualMap": always present, None when the chart has no colour scale;
- "event": None or the click registration made by ``set_event``.
"""

from __future__ import annotations

import copy
import itertools
import math
import os
import uuid
from typing import Any, Iterable, Sequence

import numpy as np

from . import config
from ._data import label_text, labels, plain_number, to_plain
from .utils import format_number

_UNSET: Any = object()

_counter = itertools.count(1)
_PROCESS_TAG = uuid.uuid4().hex[:8]


def new_chart_id() -> str:
    """A chart id that is unique within the process and very unlikely to repeat across processes."""
    return f"fv-{_PROCESS_TAG}-{os.getpid():x}-{next(_counter)}"


class Node(dict):
    """A dict whose keys can also be read and written as attributes."""

    def __getattr__(self, key: str) -> Any:
        try:
            return self[key]
        except KeyError:
            raise AttributeError(key) from None

    def __setattr__(self, key: str, value: Any) -> None:
        self[key] = value

    def __delattr__(self, key: str) -> None:
        try:
            del self[key]
        except KeyError:
            raise AttributeError(key) from None

    def __deepcopy__(self, memo: dict) -> "Node":
        out = type(self)()
        memo[id(self)] = out
        for k, v in self.items():
            out[k] = copy.deepcopy(v, memo)
        return out

    def __reduce__(self):
        return (type(self), (dict(self),))


# List entries of these types are immutable or shared, so a list of them is copied in one step.
_SHARED_ENTRY_TYPES = frozenset({str, float, int, bool, type(None), tuple, np.ndarray})


def copy_options(obj: Any) -> Any:
    """A copy of an option tree that shares its arrays.

    Dicts (Nodes stay Nodes) and lists are copied level by level, so that setters
    of the copy never reach the original; numpy arrays (the point data of
    series), tuples and scalars are shared, since charts never change an array
    in place.
    """
    if isinstance(obj, dict):
        out = copy.copy(obj)
        for k, v in obj.items():
            if isinstance(v, (dict, list)):
                out[k] = copy_options(v)
        return out
    if isinstance(obj, list):
        types = set(map(type, obj))
        if types <= _SHARED_ENTRY_TYPES:
            return list(obj)
        if types == {list} and set(map(type, itertools.chain.from_iterable(obj))) <= _SHARED_ENTRY_TYPES:
            return list(map(list, obj))  # rows of points
        return [copy_options(v) for v in obj]
    return obj


def Axis(axis_type: str = "value", **entries: Any) -> Node:
    node = Node(
        type=axis_type,
        show=True,
        name=None,
        nameLocation="middle",
        axisLine=Node(show=True),
        axisTick=Node(show=True),
        # Names that would overlap others are hidden, unless a category axis asks for every
        # name (``interval`` 0): the browser runtime decides where this leaves it unset.
        axisLabel=Node(show=True),
        splitLine=Node(show=axis_type != "category"),
    )
    if axis_type in ("value", "log", "time"):
        node["scale"] = False
    node.update(entries)
    return node


def detach_axis_lines(*axes: Node) -> None:
    """Draw axis lines at the edge of the plot area instead of through zero."""
    for axis in axes:
        axis.setdefault("axisLine", Node())["onZero"] = False


def set_axis(axis: Node, axis_name: Any = _UNSET, data: Any = None, lim: Any = None, axis_type: str | None = None,
             show: bool | None = None, axis_label_rotate: Any = None, split_number: Any = None,
             name_location: str | None = None, name_gap: Any = None, **entries: Any) -> None:
    """Apply the common axis settings to one axis node."""
    if axis_type is not None:
        axis["type"] = axis_type
        if axis_type == "category":
            axis.pop("scale", None)
            axis.setdefault("splitLine", Node())["show"] = False
        elif axis_type in ("value", "log", "time"):
            axis.setdefault("scale", False)
    if axis_name is not _UNSET:
        axis["name"] = None if axis_name is None else label_text(axis_name)
    if data is not None:
        axis["type"] = "category"
        axis.pop("scale", None)
        axis["data"] = labels(data)
    if lim is not None:
        low, high = list(lim)[:2]
        axis["min"] = plain_number(low)
        axis["max"] = plain_number(high)
    if show is not None:
        axis["show"] = bool(show)
    if axis_label_rotate is not None:
        axis.setdefault("axisLabel", Node())["rotate"] = plain_number(axis_label_rotate)
    if split_number is not None:
        axis["splitNumber"] = int(split_number)
    if name_location is not None:
        axis["nameLocation"] = {"center": "middle"}.get(name_location, name_location)
    if name_gap is not None:
        axis["nameGap"] = plain_number(name_gap)
    axis.update(entries)


def set_grid_margins(grid: Node, contain_label: bool | None = None, left: Any = None, right: Any = None,
                     top: Any = None, bottom: Any = None) -> list[str]:
    """Write the given margins and label containment into a grid node; returns the margins written."""
    if contain_label is not None:
        grid["containLabel"] = bool(contain_label)
    written = []
    for key, value in (("left", left), ("right", right), ("top", top), ("bottom", bottom)):
        if value is not None:
            grid[key] = value
            written.append(key)
    return written


def rendered_axes(axes: Iterable[Node], horizontal: bool) -> list[dict]:
    """Plain axis dicts; rotated category labels of a horizontal axis push its name further out."""
    out = []
    for axis in axes:
        a = to_plain(axis)
        rotate = (a.get("axisLabel") or {}).get("rotate")
        if horizontal and a.get("name") and "nameGap" not in a and a.get("nameLocation", "middle") in ("middle", "center"):
            if rotate and a.get("data"):
                longest = max(len(str(v)) for v in a["data"])
                angle = math.radians(abs(float(rotate)))
                a["nameGap"] = max(30, int(round(12 + longest * 6.5 * math.sin(angle) + 14 * math.cos(angle))))
            else:
                a["nameGap"] = 30
        out.append(a)
    return out


def figsize_entry(figsize: Any) -> dict | None:
    """{"width", "height"} in pixels from a (width, height) pair in hundreds of pixels.

    A text entry (such as "99%") is kept as it is.
    """
    if figsize is None:
        return None
    if isinstance(figsize, dict):
        return {"width": figsize.get("width"), "height": figsize.get("height")}
    width, height = list(figsize)[:2]

    def scale(v: Any) -> Any:
        return v if isinstance(v, str) else v * 100

    return {"width": scale(width), "height": scale(height)}


_TOOLS = {
    "saveAsImage": {"title": "Save as image"},
    "restore": {"title": "Restore"},
    "dataZoom": {"title": {"zoom": "Zoom", "back": "Undo zoom"}},
}


class BaseChart:
    """State and setters shared by every chart kind."""

    # How the tooltip is triggered: "axis" (all series at one category) or "item".
    _trigger = "item"

    def __init__(self, chart_id: str | None = None, figsize: Any = None):
        self.chart_id = chart_id if chart_id is not None else new_chart_id()
        self.title = Node(text=None, left="center", top=6, textStyle=Node(fontSize=16))
        self.legend = Node(show=False, type="scroll", data=[], top=34, left="center")
        self._legend_title: str | None = None
        self.tooltip = Node(show=True, trigger=self._trigger, confine=True)
        self.toolbox = Node(show=True, popup=True, right=10, top=4, feature=Node(saveAsImage=Node(_TOOLS["saveAsImage"])))
        self.visualMap: Node | None = None
        self.series: list[Node] = []
        self.figsize = figsize_entry(figsize)
        self.style = Node()
        self.event: Node | None = None
        self.link_id: str | None = None

    # -- setters -----------------------------------------------------------

    def set_title(self, text: Any = None, fontsize: Any = None, subtitle: Any = None, **entries: Any) -> None:
        """Title text above the chart; `fontsize` in pixels."""
        self.title["text"] = None if text is None else label_text(text)
        if fontsize is not None:
            self.title.setdefault("textStyle", Node())["fontSize"] = plain_number(fontsize)
        if subtitle is not None:
            self.title["subtext"] = label_text(subtitle)
        self.title.update(entries)

    def set_tooltip(self, precision: Any = None, show: bool | None = None, trigger: str | None = None, **entries: Any) -> None:
        """Tooltip settings: `precision` is the number of decimals of the values shown."""
        if precision is not None:
            self.tooltip["precision"] = int(precision)
        if show is not None:
            self.tooltip["show"] = bool(show)
        if trigger is not None:
            self.tooltip["trigger"] = trigger
        self.tooltip.update(entries)

    def set_legend(self, title: Any = None, show: bool = True, orient: str | None = None, **entries: Any) -> None:
        """Show the legend of the series names, optionally headed by `title`."""
        self.legend["show"] = bool(show)
        if title is not None:
            self._legend_title = label_text(title)
            self.legend["orient"] = orient or "vertical"
            self.legend["right"] = 10
            self.legend["top"] = 60
            self.legend.pop("left", None)
        elif orient is not None:
            self.legend["orient"] = orient
        self.legend.update(entries)

    def set_toolbox(self, tool_list: Sequence[str] | None = None, popup: bool | None = None, show: bool | None = None) -> None:
        """Choose the toolbox tools ("saveAsImage", "restore", "dataZoom") and the enlarge pop-up."""
        if tool_list is not None:
            unknown = [t for t in tool_list if t not in _TOOLS]
            if unknown:
                raise ValueError(f"Unknown toolbox tool(s) {unknown}; choose from {sorted(_TOOLS)}.")
            self.toolbox["feature"] = Node({t: Node(_TOOLS[t]) for t in tool_list})
        if popup is not None:
            self.toolbox["popup"] = bool(popup)
        if show is not None:
            self.toolbox["show"] = bool(show)

    def set_figsize(self, figsize: Any) -> None:
        """Drawing size as (width, height) in hundreds of pixels; texts (such as "99%") are CSS sizes."""
        self.figsize = figsize_entry(figsize)

    def set_visualmap(self, color: Sequence[str] | None = None, calculable: bool | None = None, map_range: Any = _UNSET,
                      map_min: Any = None, map_max: Any = None, title: Any = None, precision: Any = None,
                      show: bool | None = None, **entries: Any) -> None:
        """Continuous colour scale settings.

        `map_range` is (low, high) or None (the range of the data); `map_min` and
        `map_max` set one end each; `precision` is the number of decimals of its labels.
        """
        apply_visualmap(self._ensure_visualmap(), color=color, calculable=calculable, map_range=map_range,
                        map_min=map_min, map_max=map_max, title=title, precision=precision, show=show, **entries)

    def set_event(self, type_: str = "click", event_id: str | None = None, func: Any = None, link_id: str | None = None,
                  additional_info: dict | None = None) -> str:
        """Register a handler for clicks on this chart; returns the event id.

        The registration (type, event id, link id) is rendered under "event". The
        handler and `additional_info` stay in this process, looked up by event id
        (``figvane.render.local_server.utils``).
        """
        from ..render.local_server.utils import register_event

        event_id = register_event(type_=type_, event_id=event_id, func=func, link_id=link_id,
                                  additional_info=additional_info, chart_id=self.chart_id)
        self.event = Node(type=type_, event_id=event_id, link_id=link_id)
        return event_id

    def show(self) -> None:
        """Display the chart in the notebook (an empty placeholder for a chart without series)."""
        from ..render.utils import figvane_plot, show_placeholder

        if not self._has_content():
            show_placeholder(self.chart_id, self.figsize)
        else:
            figvane_plot(self, silent=False)

    # -- helpers -----------------------------------------------------------

    def _has_content(self) -> bool:
        return bool(self.series)

    def _ensure_visualmap(self) -> Node:
        if self.visualMap is None:
            self.visualMap = new_visualmap()
        return self.visualMap

    def _render_common(self) -> dict:
        out: dict[str, Any] = {"chart_id": self.chart_id}
        out["color"] = list(config.DEFAULT_PALETTE)
        out["title"] = to_plain(self.title)
        out["legend"] = to_plain(self.legend)
        out["tooltip"] = to_plain(self.tooltip)
        out["toolbox"] = to_plain(self.toolbox)
        out["visualMap"] = _render_visualmap(self.visualMap)
        out["figsize"] = to_plain(self.figsize)
        out["style"] = to_plain(self.style)
        out["event"] = to_plain(self.event)
        if self.link_id is not None:
            out["link_id"] = self.link_id
        if self._legend_title is not None:
            out["graphic"] = [{
                "type": "text", "right": 10, "top": 40, "silent": True,
                "style": {"text": self._legend_title, "fontSize": 13, "fontWeight": "bold", "fill": "#333"},
            }]
        return out


def new_visualmap() -> Node:
    return Node(
        type="continuous", show=True, calculable=False, orient="vertical", right=8, top="middle",
        itemWidth=14, itemHeight=140, min=0, max=1, inRange=Node(color=list(config.DEFAULT_SQUENCIAL_PALETTE)),
    )


def apply_visualmap(vm: Node, color: Sequence[str] | None = None, calculable: bool | None = None, map_range: Any = _UNSET,
                    map_min: Any = None, map_max: Any = None, title: Any = None, precision: Any = None,
                    show: bool | None = None, **entries: Any) -> None:
    if color is not None:
        vm.setdefault("inRange", Node())["color"] = [label_text(c) for c in color]
    if calculable is not None:
        vm["calculable"] = bool(calculable)
    if map_range is not _UNSET:
        if map_range is None:
            vm["min"], vm["max"] = vm.get("_data_min", vm.get("min")), vm.get("_data_max", vm.get("max"))
        else:
            low, high = list(map_range)[:2]
            vm["min"], vm["max"] = plain_number(low), plain_number(high)
    if map_min is not None:
        vm["min"] = plain_number(map_min)
    if map_max is not None:
        vm["max"] = plain_number(map_max)
    if title is not None:
        vm["_title"] = label_text(title)
    if precision is not None:
        vm["precision"] = int(precision)
    if show is not None:
        vm["show"] = bool(show)
    vm.update(entries)


def _render_visualmap(vm: Node | None) -> dict | None:
    if vm is None:
        return None
    out = to_plain({k: v for k, v in vm.items() if not k.startswith("_")})
    title = vm.get("_title")
    precision = out.get("precision")

    def fmt(v: Any) -> str:
        return "" if v is None else format_number(v, precision)

    if out.get("calculable"):
        # The drag handles show the current bounds; only the title goes above the bar.
        if title:
            out["text"] = [title, ""]
    else:
        out["text"] = [f"{title}\n{fmt(out.get('max'))}" if title else fmt(out.get("max")), fmt(out.get("min"))]
    return out


def legend_names(series: Iterable[dict]) -> list[str]:
    names: list[str] = []
    for s in series:
        name = s.get("name")
        if name is None or s.get("_ref") or name in names:
            continue
        names.append(name)
    return names
