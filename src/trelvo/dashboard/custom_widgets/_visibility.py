"""Showing and hiding a template widget through the " d-none" class."""

from __future__ import annotations

HIDDEN = " d-none"


class Hideable:
    """``hide()`` and ``show()`` for a widget with a ``class_`` trait."""

    def hide(self):
        """Append " d-none" to `class_` unless it is there."""
        hide(self)

    def show(self):
        """Remove every " d-none" from `class_`."""
        show(self)


def hide(widget) -> None:
    """Hide ``widget``: append " d-none" to its `class_` unless it is there (no class: none yet)."""
    text = str(widget.class_ or "")
    if HIDDEN not in text:
        widget.class_ = text + HIDDEN


def show(widget) -> None:
    """Show ``widget``: remove every " d-none" from its `class_`."""
    widget.class_ = str(widget.class_ or "").replace(HIDDEN, "")
