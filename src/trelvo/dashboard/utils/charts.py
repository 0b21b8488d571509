"""Drawing figvane charts into the output areas of dashboard panels.

A panel's chart lives in an ipywidgets ``Output``. ``draw_chart`` replaces the
area's content with one chart in a single step (no flicker, and it works in a
callback as well as in a cell). The HTML is figvane's notebook output: under a
Jupyter server with figvane's extension it carries only the chart and a loader,
so the page fetches the chart library once whatever the number of charts, and
a notebook saved with its widget state stays small and draws its charts again
when it is opened.
"""

from __future__ import annotations

from typing import Any

import ipywidgets

import figvane

__all__ = ["draw_chart", "chart_output"]


def chart_output(markup: str) -> dict:
    """The output record that shows the HTML text `markup` in an ``Output`` area."""
    return {"output_type": "display_data", "metadata": {},
            "data": {"text/html": markup, "text/plain": "<figvane chart>"}}


def draw_chart(output: ipywidgets.Output, chart: Any, width: Any = None, height: Any = None) -> dict:
    """Show `chart` (a figvane chart or its rendered configuration) in `output`, replacing its content.

    `width` and `height` (pixels, or CSS sizes such as "99%") become the
    configuration's "figsize" when either is given; the chart's element clips
    what overflows it ("overflow": "hidden" in its "style"). A configuration
    dict is completed in place. Returns the configuration drawn.
    """
    if not isinstance(output, ipywidgets.Output):
        raise TypeError(f"Argument 'output' has incorrect type (expected Output, got {type(output).__name__})")
    if isinstance(chart, dict):
        options = chart
    elif hasattr(chart, "render") and callable(chart.render):
        options = chart.render()
    else:
        raise TypeError(f"Expected a figvane chart or its rendered configuration (dict), got "
                        f"{type(chart).__name__}.")
    if width is not None or height is not None:
        options["figsize"] = {"width": width, "height": height}
    style = options.get("style")
    options["style"] = {**(style if isinstance(style, dict) else {}), "overflow": "hidden"}
    # A widget's content is replaced later: it embeds the library where the page does not get it from the
    # server, rather than carrying it for the cell outputs of the notebook.
    with figvane.render.utils.self_contained_outputs():
        markup = figvane.figvane_plot(options, return_html=True, silent=True)
    output.outputs = (chart_output(markup),)
    return options
