"""Event state of interactive charts (the browser transport comes with the dashboard)."""

from . import utils

__all__ = ["utils"]
