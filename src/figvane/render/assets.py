"""The JavaScript of chart pages: ECharts, ECharts GL, figvane's runtime and its loader.

ECharts files are copied from ``node_modules`` into ``figvane/assets/`` by
``scripts/copy_assets.py``; they are not downloaded at run time.

The same three script blocks are embedded into self-contained pages and served
by the Jupyter server extension (``figvane.render.jupyter``) under fixed names,
so a notebook page holds one copy whichever way the library reached it.
"""

from __future__ import annotations

import functools
import hashlib
import re
from pathlib import Path

ASSETS_DIR = Path(__file__).resolve().parent.parent / "assets"
RUNTIME_FILE = Path(__file__).resolve().parent / "runtime.js"
LOADER_FILE = Path(__file__).resolve().parent / "loader.js"

ECHARTS = "echarts.min.js"
ECHARTS_GL = "echarts-gl.min.js"
RUNTIME = "runtime.js"

# The names under which the Jupyter server extension serves the script blocks.
SERVED_FILES = (ECHARTS, ECHARTS_GL, RUNTIME)


class AssetMissingError(FileNotFoundError):
    """An ECharts file that figvane embeds is not where it should be."""


_SCRIPT_END = re.compile(r"</(script)", re.IGNORECASE)
_LINE_COMMENT = re.compile(r"^\s*//.*\n", re.MULTILINE)
_HEADER_COMMENT = re.compile(r"\A\s*/\*.*?\*/\s*", re.DOTALL)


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


@functools.lru_cache(maxsize=None)
def loader_source() -> str:
    """The loader function expression that notebook outputs call (comments and indentation dropped)."""
    text = _LINE_COMMENT.sub("", _HEADER_COMMENT.sub("", LOADER_FILE.read_text(encoding="utf-8")))
    return script_safe("\n".join(line.strip() for line in text.splitlines() if line.strip()))


def script_block(name: str) -> str:
    """One of SERVED_FILES as a script that runs once per page.

    The library files are UMD bundles. They run with ``define``, ``exports`` and
    ``module`` hidden, so that on a page with an AMD loader they still set
    ``window.echarts``; each is skipped when the page already has it.
    """
    if name == ECHARTS:
        return ('if (typeof window.echarts === "undefined") {(function (define, exports, module) {\n'
                f"{read_asset(ECHARTS)}\n}}).call(window);}}\n")
    if name == ECHARTS_GL:
        return ("if (!window.__figvaneGL) {window.__figvaneGL = true;(function (define, exports, module) {\n"
                f"{read_asset(ECHARTS_GL)}\n}}).call(window);}}\n")
    if name == RUNTIME:
        return runtime_source() + "\n"
    raise KeyError(name)


def gl_installer() -> str:
    """ECharts GL as a script that installs it once per page as soon as ECharts is there.

    For outputs that carry GL but not ECharts (which another output of the page
    carries, maybe further down): the script leaves ``window.__figvaneGLInstall``
    for the chart loader to call once ECharts has arrived.
    """
    return ("(function (w) {if (w.__figvaneGL) { return; }\n"
            "w.__figvaneGLInstall = function () {\n"
            "if (w.__figvaneGL || typeof w.echarts === \"undefined\") { return; }\n"
            "w.__figvaneGL = true; w.__figvaneGLInstall = null;\n"
            "(function (define, exports, module) {\n"
            f"{read_asset(ECHARTS_GL)}\n}}).call(w);}};\n"
            "w.__figvaneGLInstall();})(window);\n")


@functools.lru_cache(maxsize=None)
def served_bytes(name: str) -> bytes:
    """The UTF-8 body the server extension sends for `name`; KeyError for any other name."""
    if name not in SERVED_FILES:
        raise KeyError(name)
    return script_block(name).encode("utf-8")


@functools.lru_cache(maxsize=None)
def assets_version() -> str:
    """A digest of every served script: equal in a kernel and a server that share the same files."""
    digest = hashlib.sha256()
    for name in SERVED_FILES:
        digest.update(name.encode("ascii") + b"\0" + served_bytes(name) + b"\0")
    return digest.hexdigest()[:16]
