"""The HTML report of registered test results: one self-contained page.

Every text of the entries reaches the page escaped; the charts are drawn by
figvane's browser runtime, whose scripts (and the chart library) are embedded
once for the whole page. Tables longer than ``MAX_TABLE_ROWS`` show their first
rows and say how many there are; wide tables and charts scroll inside their
own box, so the page never grows sideways.
"""

from __future__ import annotations

import html
import json
import uuid

from figvane.plot import config as _chart_config
from figvane.render import assets
from figvane.render.html import config_of, css_size, embed_json, needs_gl

__all__ = ["create_html_reprt"]

MAX_TABLE_ROWS = 30

_STYLE = ("body{font-family:sans-serif;margin:24px;color:#222}"
          "section{border-top:1px solid #ddd;margin-top:24px}"
          ".meta{margin:4px 0}.meta span{margin-right:24px}"
          ".tables,.charts{display:flex;flex-wrap:wrap;gap:8px 24px;align-items:flex-start}"
          ".table,.chart{max-width:100%;overflow-x:auto}"
          "table{border-collapse:collapse;margin:8px 0}"
          "td,th{border:1px solid #ccc;padding:2px 6px;font-size:13px;white-space:nowrap}"
          "td{text-align:right}th{background:#f3f3f3}"
          ".note{font-size:12px;color:#666;margin:0 0 8px}"
          ".unreadable{color:#a00}"
          "pre{background:#f6f6f6;padding:6px;white-space:pre-wrap;overflow-wrap:anywhere;"
          "max-height:12em;overflow-y:auto}")


def _text(value) -> str:
    return html.escape("" if value is None else str(value), quote=True)


def _label(value) -> str:
    return _text(" / ".join(map(str, value)) if isinstance(value, list) else value)


def _table(split: dict) -> str:
    columns = split.get("columns") or []
    pairs = list(zip(split.get("index") or [], split.get("data") or []))
    head = "".join("<th>%s</th>" % _label(column) for column in columns)
    rows = []
    for index, row in pairs[:MAX_TABLE_ROWS]:
        cells = "".join("<td>%s</td>" % _text(cell) for cell in row)
        rows.append("<tr><th>%s</th>%s</tr>" % (_label(index), cells))
    note = ""
    if len(pairs) > MAX_TABLE_ROWS:
        note = '<p class="note">showing %d of %d rows</p>' % (MAX_TABLE_ROWS, len(pairs))
    return ('<div class="table"><table><tr><th></th>%s</tr>%s</table>%s</div>'
            % (head, "".join(rows), note))


def _chart(cfg: dict) -> str:
    dom_id = "report-chart-" + uuid.uuid4().hex
    size = cfg.get("figsize") if isinstance(cfg.get("figsize"), dict) else {}
    width = css_size(size.get("width"), _chart_config.DEFAULT_WIDTH)
    height = css_size(size.get("height"), _chart_config.DEFAULT_HEIGHT)
    opts = {"renderer": "canvas", "static": False, "defaultWidth": _chart_config.DEFAULT_WIDTH,
            "defaultHeight": _chart_config.DEFAULT_HEIGHT}
    return ('<div class="chart"><div class="figvane-chart" id="%s" style="width:%s;height:%s;">'
            '</div>\n<script>window.__figvane.mount(document.getElementById(%s), %s, %s);'
            '</script></div>\n'
            % (dom_id, width, height, embed_json(dom_id), embed_json(cfg), embed_json(opts)))


def _meta(entry: dict) -> str:
    """Data set and model as one line: names as plain text, anything else as its JSON text."""
    parts = []
    for key in ("data", "model"):
        value = json.loads(entry[key])
        shown = value if isinstance(value, str) else entry[key]
        parts.append("<span><b>%s</b> %s</span>" % (key, _text(shown)))
    return '<p class="meta">%s</p>' % " ".join(parts)


def create_html_reprt(name, entries) -> str:
    """The HTML text of the report titled by the suite's ``name``, one section per entry.

    Each entry holds "name" and the JSON texts "data", "model", "inputs",
    "tables" (tables in split orientation) and "plots" (chart configurations).
    A missing cell (null) is shown empty. An entry of a test that could not be
    read holds "name" and "error", the reason, which its section shows.
    """
    title = "testsuite-generated Report: " + ("" if name is None else str(name))
    sections, charts = [], []
    for entry in entries:
        if "error" in entry:  # a registered test that could not be read
            sections.append('<section><h2>%s</h2><p class="unreadable">%s</p></section>\n'
                            % (_text(entry["name"]), _text(entry["error"])))
            continue
        # Charts saved by earlier versions are drawn as today's.
        plots = [config_of(plot) if isinstance(plot, dict) else plot
                 for plot in json.loads(entry["plots"])]
        charts.extend(plots)
        parts = ["<h2>%s</h2>" % _text(entry["name"]), _meta(entry),
                 '<p class="meta"><b>inputs</b></p><pre>%s</pre>' % _text(entry["inputs"])]
        tables = json.loads(entry["tables"])
        if tables:
            parts.append('<div class="tables">%s</div>' % "".join(map(_table, tables)))
        if plots:
            parts.append('<div class="charts">%s</div>' % "".join(map(_chart, plots)))
        sections.append("<section>%s</section>\n" % "".join(parts))
    library = ""
    if charts:
        names = [assets.ECHARTS] + ([assets.ECHARTS_GL] if any(map(needs_gl, charts)) else [])
        library = "<script>\n%s</script>\n" % "".join(
            assets.script_block(item) for item in names + [assets.RUNTIME])
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>%s</title>\n<style>%s</style>\n</head>\n<body>\n<h1>%s</h1>\n%s%s"
            "</body>\n</html>\n"
            % (_text(title), _STYLE, _text(title), library, "".join(sections)))
