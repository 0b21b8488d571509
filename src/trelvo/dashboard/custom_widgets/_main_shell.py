"""The browser's messages for the dashboard's widgets go to the kernel's main shell.

JupyterLab may send widget messages addressed to a kernel subshell, and the
kernel routes the messages of a widget to the subshell named by the message
that the widget's last update answered. A widget's first event is handled on
the main shell, its later ones on the subshell's own thread: beside the cells,
beside the widgets whose last update came from a cell, and in no fixed order
with either. A click could then be handled before the selection ticked just
before it, or while another handler of the same panel runs. The dashboard's
handlers expect what the main shell gives: one thread that takes the widget
messages (and cells) in the order the browser sent them, and on which files
chosen in the browser can be read. So every widget of the dashboard's widget
libraries answers on the main shell.
"""

from __future__ import annotations

import ipywidgets

# Widgets of these packages make up the dashboard; other widgets keep the kernel's routing.
_DASHBOARD_PACKAGES = frozenset({"trelvo", "ipyvuetify", "ipyvue"})


def _main_shell(data, default):
    """The route of every browser message of a pinned widget: the main shell."""
    return None


def keep_on_main_shell(widget) -> None:
    """Route the browser's messages for `widget` to the kernel's main shell.

    Does nothing for a widget without a kernel connection, or under a kernel
    that has no subshells (all messages go to the main shell there anyway).
    """
    comm = getattr(widget, "comm", None)
    if comm is not None and callable(getattr(comm, "_reply_subshell_for", None)):
        comm._reply_subshell_for = _main_shell


def _is_dashboard_widget(widget) -> bool:
    return type(widget).__module__.partition(".")[0] in _DASHBOARD_PACKAGES


def _comm_opened(change) -> None:
    keep_on_main_shell(change["owner"])


def _constructed(widget, previous) -> None:
    # Called before the widget opens its comm: pin each comm it opens.
    if _is_dashboard_widget(widget):
        widget.observe(_comm_opened, names="comm")
        keep_on_main_shell(widget)
    if previous is not None:
        previous(widget)


def keep_dashboard_widgets_on_main_shell() -> None:
    """Pin every dashboard widget built from now on (once; an earlier construction hook still runs)."""
    current = ipywidgets.Widget._widget_construction_callback
    if getattr(current, "_trelvo_main_shell", False):
        return
    previous = current if callable(current) else None

    def hook(widget):
        _constructed(widget, previous)

    hook._trelvo_main_shell = True
    ipywidgets.Widget.on_widget_constructed(hook)
