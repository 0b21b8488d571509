"""Forms of rendered options that the chart kinds and the renderer both need.

A horizontal bar chart names its bars on a category axis, scrolls through them
in a window when they are many, and is drawn with all of its bars in an image
(``static_bars``); options saved by earlier versions (registered results, pages
written then) are drawn as today's (``stored_bar_charts``). The chart kinds
build these forms and the renderer converts them, so they live here, below
both: this module imports no chart kind and nothing of the renderer.
"""

from __future__ import annotations

from typing import Any

from . import config


def name_labels(axis: dict) -> dict:
    """The label settings of the rendered category axis `axis`, set up for the names of bars.

    Where the axis thins the names (it has no ``interval`` 0), it keeps the name
    of the top bar (the largest in the package's importance charts): the browser
    runtime writes the names of a vertical category axis a step of bars apart,
    counted from the top one, each name as tall as its line. An axis name at the
    top of the axis stands at least a line above the axis end, clear of the top
    bar's name.
    """
    label = axis.get("axisLabel")
    if not isinstance(label, dict):
        label = axis["axisLabel"] = {}
    size = label.get("lineHeight", label.get("fontSize", 12))
    if isinstance(size, (int, float)) and not isinstance(size, bool) and size > 0:
        gap = axis.get("nameGap")
        if (axis.get("name") and axis.get("nameLocation", "end") == "end"
                and isinstance(gap, (int, float)) and not isinstance(gap, bool) and gap < size + 2):
            axis["nameGap"] = size + 2
    label.setdefault("showMaxLabel", True)
    # Every name where the scroll window makes room for them, and none drawn over another where
    # the chart is too short even for the window.
    label.setdefault("hideOverlap", True)
    return label


SLIDER_LEFT, SLIDER_WIDTH = 4, 12
_WINDOW_ID = "fv-bar-window"
# The left outer bound of the grid before the slider made room for itself (ECharts ignores the entry).
BOUNDS_LEFT = "fvBoundsLeft"


def bar_window(out: dict) -> dict | None:
    """The slider over the category axis of a rendered horizontal bar chart, or None when all bars fit."""
    axis = out["yAxis"][0] if out.get("yAxis") else {}
    names = axis.get("data") or []
    if axis.get("type") != "category" or len(names) <= config.SHOWN_BARS:
        return None
    grid = out.get("grid") or {}
    top, bottom = grid.get("top"), grid.get("bottom")
    return {
        "id": _WINDOW_ID, "type": "slider", "yAxisIndex": 0, "orient": "vertical",
        # The window starts at a name rather than a position: a copy whose axis keeps
        # only its last k names (``ValidationResult.plot(n_bars=k)``) still shows the
        # top bars, and all k of them when k is within the window.
        "startValue": str(names[-config.SHOWN_BARS]),
        "zoomLock": True, "brushSelect": False, "showDetail": False, "showDataShadow": False,
        # "empty" hides the bars (and stems) out of the window without taking them out
        # of the value axis's extent, which "filter" would rescale to the bars in view.
        "filterMode": "empty", "left": SLIDER_LEFT, "width": SLIDER_WIDTH,
        "fillerColor": "rgba(31, 119, 180, 0.3)", "borderColor": "#c0c4cc",
        "top": top if isinstance(top, (int, float)) else 70,
        "bottom": bottom + 20 if isinstance(bottom, (int, float)) else 44,
    }


def _stored_window(zoom: Any) -> bool:
    """Whether `zoom` is the scroll window of a horizontal bar chart as options saved before
    the window had an id (results registered then, pages written then) hold it."""
    return (isinstance(zoom, dict) and "id" not in zoom and zoom.get("type") == "slider"
            and zoom.get("orient") == "vertical" and zoom.get("yAxisIndex") == 0
            and zoom.get("zoomLock") is True and zoom.get("brushSelect") is False
            and zoom.get("showDetail") is False and zoom.get("showDataShadow") is False
            and zoom.get("filterMode") == "filter" and zoom.get("left") == SLIDER_LEFT
            and zoom.get("width") == SLIDER_WIDTH)


def stored_bar_charts(cfg: dict) -> dict:
    """`cfg`, a rendered configuration saved by an earlier version (a registered result, a page
    written then), with its horizontal bar charts drawn as today's.

    A scroll window saved before it had an id gives one value scale for every
    part in view, and leaves images, whose names are then thinned where they
    crowd. The bar charts of a composite chart (``SubPlots``, one grid a chart)
    were saved with every name drawn: their names are thinned where the cell is
    short for them. Other configurations, other zoom windows and other axes are
    left as they are. Changes and returns `cfg`.
    """
    axes = cfg.get("yAxis") if isinstance(cfg.get("yAxis"), list) else []
    zooms = cfg.get("dataZoom")
    for zoom in zooms if isinstance(zooms, list) else ():
        if _stored_window(zoom) and axes and isinstance(axes[0], dict) \
                and axes[0].get("type") == "category":
            zoom["id"] = _WINDOW_ID
            zoom["filterMode"] = "empty"
            name_labels(axes[0])
    if isinstance(cfg.get("grid"), list):
        bars = _bar_axes(cfg)
        for index, axis in enumerate(axes):
            label = axis.get("axisLabel") if isinstance(axis, dict) else None
            # The bar names that a composite chart drew every one of then: a category y axis
            # that carries horizontal bars, without the top name that the names kept since.
            # Every other axis (a heat map's rows, a user's own setting) is drawn as given.
            if (index in bars and isinstance(label, dict) and axis.get("type") == "category"
                    and label.get("interval") == 0 and "showMaxLabel" not in label):
                del label["interval"]
                name_labels(axis)
    return cfg


def _bar_axes(cfg: dict) -> set:
    """The indices of the y axes of `cfg` that carry a bar series (bars along the x axis where
    the y axis is a category axis)."""
    series = cfg.get("series")
    out = set()
    for s in series if isinstance(series, list) else ():
        if isinstance(s, dict) and s.get("type") == "bar":
            index = s.get("yAxisIndex", 0)
            if isinstance(index, int) and not isinstance(index, bool):
                out.add(index)
    return out


def static_bars(cfg: dict) -> dict:
    """`cfg`, a rendered configuration, drawn with all of its bars at once (an image has no slider).

    The scroll window of a horizontal bar chart is taken out, with the room it
    kept for the slider, and where the window held back bars its axis thins the
    names as any category axis does: every name is written where the chart's
    height leaves room for it. Everything else, other charts' zoom windows
    included, is left as it is. Changes and returns `cfg`.
    """
    zooms = cfg.get("dataZoom")
    if not isinstance(zooms, list):
        return cfg
    windows = [z for z in zooms if isinstance(z, dict) and z.get("id") == _WINDOW_ID]
    if not windows:
        return cfg
    kept = [z for z in zooms if not any(z is w for w in windows)]
    if kept:
        cfg["dataZoom"] = kept
    else:
        del cfg["dataZoom"]
    axes = cfg.get("yAxis") if isinstance(cfg.get("yAxis"), list) else []
    grid = cfg.get("grid")
    for window in windows:
        index = window.get("yAxisIndex", 0)
        axis = axes[index] if isinstance(index, int) and 0 <= index < len(axes) else None
        if isinstance(axis, dict) and len(axis.get("data") or []) > config.SHOWN_BARS:
            label = axis.get("axisLabel")
            if isinstance(label, dict) and label.get("interval") == 0:
                del label["interval"]
        bounds = grid.get("outerBounds") if isinstance(grid, dict) else None
        if isinstance(bounds, dict) and isinstance(window.get(BOUNDS_LEFT), (int, float)):
            bounds["left"] = window[BOUNDS_LEFT]
    return cfg


