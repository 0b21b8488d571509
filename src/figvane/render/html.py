"""HTML of a chart: a container element and one script that draws into it.

A fragment uses a fresh element id, so any number of fragments can be joined
into one page. It either embeds the chart library (self-contained: it runs only
when the page does not have the library yet) or, for notebook outputs shown by a
Jupyter server that serves the library, carries only a small loader that fetches
it from that server once per page, or, for the notebook outputs of other
kernels, leaves a slot for the library that the kernel fills as it sends the
output (see ``figvane.render.shared``) and draws with the library on the page.
The configuration is embedded as JSON in which "<", ">", "&", U+2028 and U+2029
are written as escapes, so that no text in it can end the script element or be
read as markup.
"""

from __future__ import annotations

import functools
import html
import json
import re
import uuid
from typing import Any, Iterator

from ..plot import config as _config
from ..plot._data import to_plain
from ..plot.forms import stored_bar_charts
from . import assets

_GL_SERIES = re.compile(r"(3D|GL)$|^surface$")
_CSS_SIZE = re.compile(r"^\d+(\.\d+)?(px|%|vw|vh|em|rem)?$")


def config_of(chart: Any) -> dict:
    """The plain configuration dict of a chart object or of an already rendered configuration."""
    if hasattr(chart, "render") and callable(chart.render):
        return chart.render()
    if isinstance(chart, dict):
        # to_plain builds every container anew, so the result never shares one with `chart`.
        # Bar charts saved by earlier versions are drawn as today's.
        return stored_bar_charts(to_plain(chart))
    raise TypeError(f"Expected a figvane chart or its rendered configuration (dict), got {type(chart).__name__}.")


def needs_gl(cfg: dict) -> bool:
    if any(isinstance(k, str) and k.endswith("3D") for k in cfg):
        return True
    for s in cfg.get("series") or []:
        if isinstance(s, dict) and isinstance(s.get("type"), str) and _GL_SERIES.search(s["type"]):
            return True
    return False


def embed_json(obj: Any) -> str:
    """JSON text that is also a safe JavaScript literal inside an HTML <script>."""
    text = json.dumps(obj, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def css_size(value: Any, fallback: int) -> str:
    if isinstance(value, bool):
        return f"{fallback}px"
    if isinstance(value, (int, float)) and value > 0:
        return f"{float(value):g}px"
    if isinstance(value, str) and _CSS_SIZE.match(value.strip()):
        text = value.strip()
        return text if text[-1].isalpha() or text.endswith("%") else f"{text}px"
    return f"{fallback}px"


def _library_script(cfg: dict) -> str:
    names = [assets.ECHARTS] + ([assets.ECHARTS_GL] if needs_gl(cfg) else []) + [assets.RUNTIME]
    return "".join(assets.script_block(name) for name in names)


LIBRARY_MODES = ("embed", "server", "shared")
# Tells the charts on the page that wait for the library that an output has just run it.
_ANNOUNCE = ('if (typeof window.CustomEvent === "function") '
             '{ window.dispatchEvent(new CustomEvent("figvane:library")); }\n')


# The slot of a shared fragment, naming the library groups its chart needs. No text of a configuration can
# look like it (its JSON has "<" escaped, the chart id attribute is escaped).
LIBRARY_SLOT = re.compile(r"<!--figvane-library:(core|gl|core,gl)-->\n")
# A chart element's id where the fragment names it: its element, and the script that finds it.
ELEMENT_ID = re.compile(r'(<div class="figvane-chart" id="|var id = ")(figvane-[0-9a-f]{32})"')


# After the slot of one group, the group's script and this end mark: the group carried where the slot was.
_CARRIED_END = "<!--/figvane-library-->\n"


def _library_slot(groups: set[str]) -> str:
    return f"<!--figvane-library:{','.join(sorted(groups))}-->\n" if groups else ""


def library_script(groups: Any) -> str:
    """A script element holding the library groups named (what fills a slot); empty for none."""
    return _library_script_of(tuple(sorted(set(groups or ()))))


@functools.lru_cache(maxsize=None)
def _library_script_of(groups: tuple[str, ...]) -> str:
    prelude = _shared_prelude(groups)
    return f'<script type="text/javascript">\n{prelude}</script>\n' if prelude else ""


@functools.lru_cache(maxsize=None)
def _carried(group: str) -> str:
    return _library_slot({group}) + library_script({group}) + _CARRIED_END


@functools.lru_cache(maxsize=None)
def _embedded_parts() -> tuple[str, ...]:
    return tuple(assets.script_block(name) for name in (assets.ECHARTS, assets.ECHARTS_GL, assets.RUNTIME))


def library_marks(markup: str) -> Iterator[tuple[int, int, set[str]]]:
    """(start, end, groups) of each library slot of `markup`, in order: an empty slot, or one that carries its
    group (see ``carry_slots``)."""
    pos = 0
    while True:
        match = LIBRARY_SLOT.search(markup, pos)
        if match is None:
            return
        groups, end = set(match.group(1).split(",")), match.end()
        if len(groups) == 1:
            script = library_script(groups)
            if markup.startswith(script, end) and markup.startswith(_CARRIED_END, end + len(script)):
                end += len(script) + len(_CARRIED_END)
        yield match.start(), end, groups
        pos = end


def replace_marks(markup: str, replace, between=None) -> str:
    """`markup` with each library slot replaced by ``replace(its text, its groups)``, and each stretch between
    them by ``between(its text)`` when that is given."""
    parts, pos = [], 0
    between = between or (lambda text: text)
    for start, end, groups in library_marks(markup):
        parts += [between(markup[pos:start]), replace(markup[start:end], groups)]
        pos = end
    return "".join(parts) + between(markup[pos:])


def carry_slots(markup: str) -> str:
    """`markup` with each library group that its slots name carried once, in the first slot that names it.

    An output that leaves so carries what it needs by itself; the output hook of a
    kernel (``figvane.render.shared``) takes a carried group out again where an
    earlier output of the page carries it.
    """
    seen: set[str] = set()

    def carry(text: str, groups: set[str]) -> str:
        new = groups - seen
        seen.update(groups)
        return "".join(_carried(group) for group in sorted(new))

    return replace_marks(markup, carry)


def single_library(markup: str) -> str:
    """The HTML of chart fragments joined into one output, holding each part of the chart library once.

    The library that fragments embed stays in the first fragment that holds each
    part and is dropped from the later ones, which draw with it (the scripts of one
    output run in order); a slot keeps only the groups that no earlier slot names.
    """
    if "figvane-chart" not in markup:
        return markup
    seen: set[str] = set()

    def first(text: str, groups: set[str]) -> str:
        new = groups - seen
        seen.update(groups)
        return text if new == groups else _library_slot(new)

    markup = replace_marks(markup, first)
    pieces = _embedded_parts()
    kept: set[str] = set()

    def drop_repeats(text: str) -> str:
        for piece in pieces:
            if piece in kept:
                text = text.replace(piece, "")
                continue
            at = text.find(piece)
            if at >= 0:
                kept.add(piece)
                head = at + len(piece)
                text = text[:head] + text[head:].replace(piece, "")
        return text

    # The embedded library is looked for outside the slots, whose scripts hold it in their own form.
    return replace_marks(markup, lambda text, groups: text, drop_repeats)


def _shared_prelude(carry: Any) -> str:
    groups = set(carry or ())
    parts = []
    if "core" in groups:
        parts += [assets.script_block(assets.ECHARTS), assets.script_block(assets.RUNTIME)]
    if "gl" in groups:
        parts.append(assets.gl_installer())
    return "".join(parts) + (_ANNOUNCE if parts else "")


def chart_fragment(chart: Any, renderer: str = "canvas", static: bool = False,
                   library: str = "embed", carry: Any = ()) -> tuple[str, str]:
    """(element id, HTML) of one chart. `static` draws without animation or toolbox (for images).

    `library` "embed" puts the chart library into the fragment; "server" leaves it
    to the Jupyter server extension, whose files the fragment's loader fetches;
    "shared" puts in only the library groups named in `carry` ("core": ECharts
    and the runtime, "gl": ECharts GL), leaves a slot naming the other groups
    its chart needs, and draws with the library that this or another output of
    the page carries (see ``figvane.render.shared``).
    """
    if library not in LIBRARY_MODES:
        raise ValueError(f"library must be one of {', '.join(LIBRARY_MODES)}, got {library!r}.")
    cfg = config_of(chart)
    dom_id = "figvane-" + uuid.uuid4().hex
    size = cfg.get("figsize") if isinstance(cfg.get("figsize"), dict) else {}
    width = css_size(size.get("width"), _config.DEFAULT_WIDTH)
    height = css_size(size.get("height"), _config.DEFAULT_HEIGHT)
    chart_id = cfg.get("chart_id")
    id_attr = "" if chart_id is None else f' data-fv-chart-id="{html.escape(str(chart_id), quote=True)}"'
    opts = {"renderer": renderer, "static": bool(static),
            "defaultWidth": _config.DEFAULT_WIDTH, "defaultHeight": _config.DEFAULT_HEIGHT}
    slot = ""
    if library == "embed":
        prelude, draw = _library_script(cfg) + _ANNOUNCE, "window.__figvane.mount(el, cfg, opts);"
    elif library == "server":
        lib = {"version": assets.assets_version(), "gl": needs_gl(cfg)}
        prelude, draw = "", f"{assets.loader_source()}(el, cfg, opts, {embed_json(lib)});"
    else:
        lib = {"version": assets.assets_version(), "gl": needs_gl(cfg), "shared": True}
        prelude, draw = _shared_prelude(carry), f"{assets.loader_source()}(el, cfg, opts, {embed_json(lib)});"
        slot = _library_slot(({"core", "gl"} if needs_gl(cfg) else {"core"}) - set(carry or ()))
    mount = (
        "(function () {\n"
        f"  var id = {embed_json(dom_id)}, script = document.currentScript;\n"
        "  var own = script && script.previousElementSibling;\n"
        # Its own element first: another output of the page may hold the same HTML (one output shown twice).
        "  var el = own && own.id === id ? own : (document.getElementById(id) || own);\n"
        f"  var cfg = {embed_json(cfg)};\n"
        f"  var opts = {embed_json(opts)};\n"
        f"  if (el) {{ {draw} }}\n"
        "})();\n"
    )
    markup = slot + (
        f'<div class="figvane-chart" id="{dom_id}"{id_attr} style="width:{width};height:{height};"></div>\n'
        f'<script type="text/javascript">\n{prelude}{mount}</script>\n'
    )
    return dom_id, markup


def page(body: str, title: str = "figvane chart") -> str:
    return (
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        f"<title>{html.escape(title)}</title>\n</head>\n"
        '<body style="margin:0;background:#ffffff;">\n'
        f"{body}</body>\n</html>\n"
    )


def placeholder(chart_id: Any, figsize: Any) -> str:
    size = figsize if isinstance(figsize, dict) else {}
    width = css_size(size.get("width"), _config.DEFAULT_WIDTH)
    height = css_size(size.get("height"), _config.DEFAULT_HEIGHT)
    return (f'<div class="figvane-placeholder" data-fv-placeholder="{html.escape(str(chart_id), quote=True)}" '
            f'style="width:{width};height:{height};"></div>\n')
