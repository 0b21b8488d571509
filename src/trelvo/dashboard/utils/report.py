"""The HTML report of registered test results: one self-contained page.

Every text of the entries reaches the page escaped; the charts are drawn by
figvane's browser runtime, whose scripts (and the chart library) are embedded
once for the whole page.
"""

from __future__ import annotations

import html
import json
import uuid

from figvane.plot import config as _chart_config
from figvane.render import assets
from figvane.render.html import css_size, embed_json, needs_gl

__all__ = ["create_html_reprt"]

_STYLE = ("body{font-family:sans-serif;margin:24px;color:#222}"
          "table{border-collapse:collapse;margin:8px 0}"
          "td,th{border:1px solid #ccc;padding:2px 6px;font-size:13px}"
          "pre{background:#f6f6f6;padding:6px;white-space:pre-wrap}")


def _text(value) -> str:
    return html.escape("" if value is None else str(value), quote=True)


def _table(split: dict) -> str:
    def label(value):
        return " / ".join(map(str, value)) if isinstance(value, list) else value

    head = "".join("<th>%s</th>" % _text(label(c)) for c in split.get("columns", []))
    rows = []
    for index, row in zip(split.get("index", []), split.get("data", [])):
        cells = "".join("<td>%s</td>" % _text("" if cell is None else cell) for cell in row)
        rows.append("<tr><th>%s</th>%s</tr>" % (_text(label(index)), cells))
    return "<table><tr><th></th>%s</tr>%s</table>" % (head, "".join(rows))


def _chart(cfg: dict) -> str:
    dom_id = "report-chart-" + uuid.uuid4().hex
    size = cfg.get("figsize") if isinstance(cfg.get("figsize"), dict) else {}
    width = css_size(size.get("width"), _chart_config.DEFAULT_WIDTH)
    height = css_size(size.get("height"), _chart_config.DEFAULT_HEIGHT)
    opts = {"renderer": "canvas", "static": False, "defaultWidth": _chart_config.DEFAULT_WIDTH,
            "defaultHeight": _chart_config.DEFAULT_HEIGHT}
    return ('<div id="%s" style="width:%s;height:%s;"></div>\n'
            '<script>window.__figvane.mount(document.getElementById(%s), %s, %s);</script>\n'
            % (dom_id, width, height, embed_json(dom_id), embed_json(cfg), embed_json(opts)))


def create_html_reprt(name, entries) -> str:
    """The HTML text of the report titled by the suite's ``name``, one section per entry.

    Each entry holds "name" and the JSON texts "data", "model", "inputs",
    "tables" (tables in split orientation) and "plots" (chart configurations).
    """
    title = "testsuite-generated Report: " + ("" if name is None else str(name))
    sections, charts = [], []
    for entry in entries:
        plots = json.loads(entry["plots"])
        charts.extend(plots)
        parts = ["<h2>%s</h2>" % _text(entry["name"])]
        for key in ("data", "model", "inputs"):
            parts.append("<p><b>%s</b></p><pre>%s</pre>" % (key, _text(entry[key])))
        parts.extend(_table(split) for split in json.loads(entry["tables"]))
        parts.extend(_chart(cfg) for cfg in plots)
        sections.append("<section>%s</section>\n" % "".join(parts))
    library = ""
    if charts:
        names = [assets.ECHARTS] + ([assets.ECHARTS_GL] if any(map(needs_gl, charts)) else [])
        library = "<script>\n%s</script>\n" % "".join(
            assets.script_block(item) for item in names + [assets.RUNTIME])
    return ("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%s</title>\n"
            "<style>%s</style>\n</head>\n<body>\n<h1>%s</h1>\n%s%s</body>\n</html>\n"
            % (_text(title), _STYLE, _text(title), library, "".join(sections)))
