"""Turning chart configurations into HTML, SVG and PNG."""

from . import local_server, utils
from .utils import figvane_plot, figvane_save

__all__ = ["figvane_plot", "figvane_save", "local_server", "utils"]
