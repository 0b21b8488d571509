"""The JavaScript embedded into chart pages: ECharts, ECharts GL and figvane's runtime.

ECharts files are copied from ``node_modules`` into ``figvane/assets/`` by
``scripts/copy_assets.py``; they are not downloaded at run time.
"""

from __future__ import annotations

import functools
import re
from pathlib import Path

ASSETS_DIR = Path(__file__).resolve().parent.parent / "assets"
RUNTIME_FILE = Path(__file__).resolve().parent / "runtime.js"

ECHARTS = "echarts.min.js"
ECHARTS_GL = "echarts-gl.min.js"


class AssetMissingError(FileNotFoundError):
    """An ECharts file that figvane embeds is not where it should be."""


_SCRIPT_END = re.compile(r"</(script)", re.IGNORECASE)


def script_safe(source: str) -> str:
    """JavaScript source that can sit inside an HTML <script> element.

    "</script" and "<!--" only occur in strings, regular expressions and comments
    of well-formed code, where the escaped forms mean the same.
    """
    return _SCRIPT_END.sub(r"<\\/\1", source).replace("<!--", "<\\!--")


@functools.lru_cache(maxsize=None)
def read_asset(name: str) -> str:
    path = ASSETS_DIR / name
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise AssetMissingError(
            f"The chart library file {path} is missing. Copy it from node_modules with "
            f"`python scripts/copy_assets.py` (run `npm ci` first) in the source tree."
        ) from None
    return script_safe(text)


@functools.lru_cache(maxsize=None)
def runtime_source() -> str:
    return script_safe(RUNTIME_FILE.read_text(encoding="utf-8"))
