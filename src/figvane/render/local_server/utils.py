"""Registry of chart events and the state they leave behind.

``Chart.set_event`` registers a handler here under an event id. When the
browser reports an event (a click on a bar), ``dispatch_event`` records what was
selected in the chart's state and calls the handler; ``get_resource`` returns
that state. Delivering events from the browser to this process is the job of
the dashboard's transport; this module keeps only the settings and the state.
"""

from __future__ import annotations

import uuid
from collections import OrderedDict
from typing import Any, Callable

# Oldest registrations are dropped beyond this many, so that a long session does
# not keep every chart's handler (and the data it refers to) alive.
MAX_EVENTS = 512

_events: "OrderedDict[str, dict]" = OrderedDict()


def register_event(type_: str = "click", event_id: str | None = None, func: Callable | None = None,
                   link_id: str | None = None, additional_info: dict | None = None,
                   chart_id: str | None = None) -> str:
    """Store an event registration; returns its id (a new one when `event_id` is None)."""
    if event_id is None:
        event_id = "fv-event-" + uuid.uuid4().hex
    event_id = str(event_id)
    _events.pop(event_id, None)
    _events[event_id] = {
        "type": type_, "func": func, "link_id": link_id, "additional_info": additional_info,
        "chart_id": chart_id, "state": {"event_id": event_id, "type": type_, "link_id": link_id},
    }
    while len(_events) > MAX_EVENTS:
        _events.popitem(last=False)
    return event_id


def get_resource(event_id: str) -> dict:
    """The state kept for the chart with this event id.

    It holds "event_id", "type" and "link_id", and "selected" (e.g. the clicked
    bar's label) once an event was dispatched. An unknown id gives an empty dict.
    """
    entry = _events.get(str(event_id))
    return entry["state"] if entry is not None else {}


def get_event(event_id: str) -> dict | None:
    """The registration (type, func, link_id, additional_info, chart_id, state), or None."""
    return _events.get(str(event_id))


def dispatch_event(event_id: str, data: dict) -> Any:
    """Record an event from the browser and run its handler.

    `data` is what the browser reports (for a click, "selected" names the
    clicked item). The handler is called as ``func(data, additional_info)`` and
    its result (for linked charts, the HTML of the linked view) is returned.
    """
    entry = _events.get(str(event_id))
    if entry is None:
        raise KeyError(f"No event registered under {event_id!r}.")
    if isinstance(data, dict):
        entry["state"].update({k: v for k, v in data.items() if k not in ("event_id", "type", "link_id")})
    func = entry["func"]
    return None if func is None else func(data, entry["additional_info"])


def clear_events() -> None:
    _events.clear()
