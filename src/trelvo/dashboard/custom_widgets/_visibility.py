"""Showing and hiding a template widget through the " d-none" class."""

from __future__ import annotations

HIDDEN = " d-none"


class Hideable:
    """``hide()`` and ``show()`` for a widget with a ``class_`` trait."""

    def hide(self):
        """Append " d-none" to `class_` unless it is there."""
        if HIDDEN not in str(self.class_):
            self.class_ = str(self.class_) + HIDDEN

    def show(self):
        """Remove every " d-none" from `class_`."""
        self.class_ = str(self.class_).replace(HIDDEN, "")
