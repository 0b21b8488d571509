"""Drawing charts in notebooks and saving them to files."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from . import html as _html
from . import jupyter as _jupyter
from . import shared as _shared
from .shared import self_contained_outputs

FORMATS = ("html", "png", "svg")


def chart_html(chart: Any) -> str:
    """Self-contained HTML that draws the chart (a chart object or its rendered configuration)."""
    return _html.chart_fragment(chart)[1]


def notebook_html(chart: Any) -> str:
    """The HTML of a notebook output that draws the chart.

    In a kernel started by a Jupyter server that serves the chart library (see
    ``figvane.render.jupyter``) it carries only the chart and a loader, and the
    page fetches the library once. In a cell of any other kernel the first
    chart output that the kernel sends carries the library and later ones draw
    with it (see ``figvane.render.shared``). Anywhere else it is
    ``chart_html(chart)``.
    """
    if _jupyter.server_library_available():
        _shared.watch_outputs()
        return _html.chart_fragment(chart, library="server")[1]
    cfg = _html.config_of(chart)
    if not _shared.shares_library():
        return _html.chart_fragment(cfg, library="embed")[1]
    return _html.chart_fragment(cfg, library="shared")[1]


def _display(markup: str) -> None:
    from IPython.display import HTML, display

    display(HTML(markup))


def figvane_plot(chart: Any, return_html: bool = False, silent: bool = False) -> str | None:
    """Draw a chart in the notebook.

    `chart` is a chart object or the configuration its ``render()`` returned (as
    results store it). The chart draws into its own element, so the HTML of
    several charts can be joined into one output. The chart library reaches the
    page once: in a notebook shown by a Jupyter server with figvane installed,
    the server's extension serves it and the output holds only the chart (a
    notebook with many charts stays small); in the cells of another kernel (a
    notebook executed headless, another front end) the first chart output that
    the kernel sends carries it (whenever the chart was built) and later
    outputs draw with it (``figvane.render.shared``);
    elsewhere the HTML embeds it. The embedded library runs only when the page
    does not have it yet, and needs no network access.
    For files, use ``figvane_save(..., format="html")`` or ``chart_html``, which
    always embed the library.

    - `silent` False (the default) displays the chart through IPython's display
      (into the current cell or output widget); True displays nothing.
    - `return_html` True returns the HTML text (the notebook output's); False
      returns None.

    Width and height come from the configuration's "figsize" {"width", "height"}
    (pixels, or CSS sizes such as "99%"); its "style" entries are applied to the
    chart's element; ``toolbox["popup"] = False`` removes the enlarge tool.
    """
    markup = notebook_html(chart)
    if not silent:
        _display(markup)
    return markup if return_html else None


def show_placeholder(chart_id: Any, figsize: Any = None) -> None:
    """Display an empty area that a later chart with the same chart id is drawn into."""
    _display(_html.placeholder(chart_id, figsize))


def figvane_save(chart: Any, file_name: str = "figvane_chart", format: str = "png") -> str:
    """Write the chart to ``file_name`` plus the extension of `format`; returns the path written.

    "html" writes a standalone page (no browser needed); "png" and "svg" are drawn
    by a headless Chromium (see ``figvane.render.export``). Missing folders are
    created. An unknown format raises ValueError.
    """
    if not isinstance(format, str):
        raise TypeError(f"format must be a str, got {type(format).__name__}.")
    fmt = format.lower().lstrip(".")
    if fmt not in FORMATS:
        raise ValueError(f"Unsupported format {format!r}; choose one of {', '.join(FORMATS)}.")
    name = str(file_name)
    path = Path(name if name.lower().endswith("." + fmt) else f"{name}.{fmt}")
    if fmt == "html":
        content: bytes = _html.page(chart_html(chart)).encode("utf-8")
    else:
        from .export import render_image

        content = render_image(chart, fmt)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return str(path)
