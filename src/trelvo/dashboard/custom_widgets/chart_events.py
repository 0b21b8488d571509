"""Clicks on linked charts, from the browser to the kernel, and the view they draw.

A chart registered with figvane's ``set_event(type_="click", func=...,
link_id=...)`` reports every click on one of its items in the browser (see
figvane's runtime). ``ChartEvents`` is the widget that carries such clicks to
the kernel and shows what the chart's handler returns:

- it forwards the clicks of the charts linked to it: those registered with its
  ``link_id``, and those whose event ids it was told to ``watch``;
- in the kernel, a click is taken only when its event id is registered with
  figvane and linked to this widget; the rest is dropped (and logged);
- the browser's report is untrusted data: only the known entries of the
  expected types and sizes are kept, nothing else reaches the handler, and the
  texts are never evaluated or put into markup;
- the handler is called as ``func(click, additional_info)`` through figvane's
  ``dispatch_event``; the HTML text it returns (a chart of figvane, for
  instance) replaces the content of the widget's ``output`` area. An error of
  the handler is shown there as plain text.

The widget shows its ``output`` area itself; with ``show_output`` false it
shows nothing and only listens (for a panel that places the area elsewhere).
It must be on the page for clicks to reach the kernel.

Typical use::

    view = ChartEvents(link_id="drift-density")
    result = DriftPairs(ts).drift_pairs(data_info, link_id="drift-density",
                                         additional_info={"figsize": (600, 400),
                                                          "link_id": "drift-density"})
    figvane_plot(result.options)   # the bar chart, in one cell or output area
    view                           # the density chart of the clicked bar appears here
"""

from __future__ import annotations

import collections
import logging
import math
from typing import Any, Optional

import ipyvuetify as v
import ipywidgets
import traitlets
from ipywidgets.widgets.widget import widget_serialization

from figvane.render.local_server import utils as fv_events
from trelvo.dashboard.utils.charts import chart_output
from trelvo.utils.typecheck import check_types

__all__ = ["ChartEvents", "clean_click"]

logger = logging.getLogger(__name__)

#: Longest event id, link id, click id and item or series name accepted from the browser.
MAX_ID_LENGTH = 200
MAX_TEXT_LENGTH = 1000
MAX_DATA_INDEX = 10 ** 9
# Click ids remembered per widget, so that a click reported by two views of the
# widget is handled once.
_SEEN_CLICKS = 64

_TEMPLATE = """
<template>
  <div class="trelvo-chart-events" :class="class_" :style="style_">
    <jupyter-widget v-if="show_output && output" :widget="output"></jupyter-widget>
  </div>
</template>
<script>
module.exports = {
  mounted() {
    this.figvaneListener = (e) => this.forward_click(e && e.detail);
    document.addEventListener("figvane:event", this.figvaneListener);
  },
  beforeDestroy() {
    document.removeEventListener("figvane:event", this.figvaneListener);
  },
  methods: {
    forward_click(detail) {
      if (!detail || typeof detail !== "object" || typeof detail.event_id !== "string") {
        return;
      }
      const linked = !!this.link_id && detail.link_id === this.link_id;
      const watched = Array.isArray(this.event_ids) && this.event_ids.indexOf(detail.event_id) !== -1;
      if (!linked && !watched) {
        return;
      }
      this.chart_event({
        event_id: detail.event_id, type: detail.type, selected: detail.selected,
        series_name: detail.series_name, data_index: detail.data_index, click_id: detail.click_id,
      });
    },
  },
};
</script>
"""


class RefusedClick(ValueError):
    """A click report from the browser that is not taken."""


def _text(data: dict, key: str, limit: int, required: bool = False) -> Optional[str]:
    value = data.get(key)
    if value is None and not required:
        return None
    if type(value) is not str:
        raise RefusedClick(f"{key!r} must be a text, got {type(value).__name__}")
    if len(value) > limit:
        raise RefusedClick(f"{key!r} is longer than {limit} characters")
    return value


def clean_click(data: Any) -> dict:
    """The click that the browser reported, reduced to checked plain values.

    Returns {"event_id", "selected", "series_name", "data_index", "click_id"}
    (the optional ones may be None); raises ``ValueError`` when the report is
    not a dict, when "event_id" is not a non-empty text, when "selected" or
    "series_name" is not a text of at most ``MAX_TEXT_LENGTH`` characters, when
    "data_index" is not a non-negative integer or when "type" is not "click".
    Other entries are dropped.
    """
    if type(data) is not dict:
        raise RefusedClick(f"a click is reported as a dict, got {type(data).__name__}")
    event_id = _text(data, "event_id", MAX_ID_LENGTH, required=True)
    if not event_id:
        raise RefusedClick("the event id is empty")
    kind = data.get("type", "click")
    if kind != "click":
        raise RefusedClick(f"only clicks are forwarded, got {kind!r:.40}")
    selected = _text(data, "selected", MAX_TEXT_LENGTH)
    series_name = _text(data, "series_name", MAX_TEXT_LENGTH)
    click_id = _text(data, "click_id", MAX_ID_LENGTH)
    index = data.get("data_index")
    if index is not None:
        if isinstance(index, float) and math.isfinite(index) and index.is_integer():
            index = int(index)
        if type(index) is not int or not 0 <= index < MAX_DATA_INDEX:
            raise RefusedClick("'data_index' must be a non-negative integer")
    return {"event_id": event_id, "selected": "" if selected is None else selected,
            "series_name": series_name, "data_index": index, "click_id": click_id}


class ChartEvents(v.VuetifyTemplate):
    """The transport of clicks on linked charts and the area that shows the linked view.

    Parameters (keywords)
    ---------------------
    link_id : str or None
        Charts registered with this link id are linked to the widget.
    output : ipywidgets.Output, default a new one
        The area that the handler's HTML is drawn into.
    show_output : bool, default True
        Whether the widget shows ``output`` itself.
    """

    link_id = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    event_ids = traitlets.List(traitlets.Unicode()).tag(sync=True)
    output = traitlets.Instance(ipywidgets.Output).tag(sync=True, **widget_serialization)
    show_output = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    def __init__(self, **kwargs):
        if kwargs.get("output") is None:
            kwargs["output"] = ipywidgets.Output()
        super().__init__(**kwargs)
        self.last_error: Optional[BaseException] = None
        self._seen = collections.deque(maxlen=_SEEN_CLICKS)

    @traitlets.default("template")
    def _template(self):
        return _TEMPLATE

    @traitlets.validate("link_id")
    def _valid_link_id(self, proposal):
        value = proposal["value"]
        if value is not None and not 0 < len(value) <= MAX_ID_LENGTH:
            raise traitlets.TraitError(f"link_id must be a text of 1 to {MAX_ID_LENGTH} characters")
        return value

    # ---- which charts are linked -------------------------------------------------------

    def watch(self, chart) -> str:
        """Link the chart with this event registration to the widget; returns its event id.

        `chart` is an event id, or a rendered chart configuration (or chart
        object) that carries a click registration under "event".
        """
        event_id = _event_id_of(chart)
        if fv_events.get_event(event_id) is None:
            raise ValueError(f"No chart event is registered under {event_id!r}.")
        if event_id not in self.event_ids:
            self.event_ids = [*self.event_ids, event_id]
        return event_id

    @check_types
    def unwatch(self, event_id: str) -> None:
        """Unlink the chart with this event id (linked with ``watch``)."""
        self.event_ids = [e for e in self.event_ids if e != event_id]

    def accepts(self, event_id: str) -> bool:
        """Whether a click of the chart with this event id is taken: registered and linked here."""
        entry = fv_events.get_event(event_id)
        if entry is None or entry.get("type") != "click":
            return False
        if event_id in self.event_ids:
            return True
        return self.link_id is not None and entry.get("link_id") == self.link_id

    # ---- clicks ----------------------------------------------------------------------------

    def vue_chart_event(self, data):
        """A click that the page reported (untrusted)."""
        self.handle_click(data)

    def handle_click(self, data) -> bool:
        """Take one click report: check it, run the chart's handler and draw its view.

        Returns whether the click was taken. A report that is malformed, names
        an event id that is not registered or not linked here, or repeats a
        click id already handled is dropped and returns False.
        """
        try:
            click = clean_click(data)
        except RefusedClick as exc:
            logger.warning("A chart click report was refused: %s", exc)
            return False
        event_id = click["event_id"]
        if not self.accepts(event_id):
            logger.warning("A click of a chart that is not linked here was ignored (event id %r).",
                           event_id[:80])
            return False
        if click["click_id"] is not None:
            if click["click_id"] in self._seen:
                return False
            self._seen.append(click["click_id"])
        payload = {key: click[key] for key in ("selected", "series_name", "data_index")}
        try:
            markup = fv_events.dispatch_event(event_id, payload)
            if markup is not None and not isinstance(markup, str):
                raise TypeError(f"The handler of a linked chart returns HTML text or None, got "
                                f"{type(markup).__name__}.")
        except Exception as exc:  # shown in the linked view; the caller is the widget library
            self.last_error = exc
            logger.error("The handler of a linked chart failed", exc_info=exc)
            self._show_text(f"The linked view could not be drawn: {type(exc).__name__}: {exc}")
            return True
        self.last_error = None
        if markup is not None:
            self.show_html(markup)
        return True

    # ---- the linked view -----------------------------------------------------------------

    @check_types
    def show_html(self, markup: str) -> None:
        """Replace the content of ``output`` with the HTML text `markup` (made by kernel code)."""
        self.output.outputs = (chart_output(markup),)

    def _show_text(self, text: str) -> None:
        self.output.outputs = ({"output_type": "stream", "name": "stderr", "text": text + "\n"},)

    def clear(self) -> None:
        """Empty the linked view."""
        self.output.outputs = ()


def _event_id_of(chart) -> str:
    if isinstance(chart, str):
        return chart
    if hasattr(chart, "render") and callable(chart.render) and not isinstance(chart, dict):
        registration = getattr(chart, "event", None)
    elif isinstance(chart, dict):
        registration = chart.get("event")
    else:
        raise TypeError(f"Expected an event id, a chart or its configuration, got {type(chart).__name__}.")
    event_id = registration.get("event_id") if isinstance(registration, dict) else None
    if not isinstance(event_id, str):
        raise ValueError("The chart has no click registration (set_event).")
    return event_id
