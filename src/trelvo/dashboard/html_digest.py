"""The report page: registered test results of one test suite, shown in a notebook.

``HtmlDigest(ts).show_panel(names)`` reads every named test back from the
suite's registry and lays the results out in one scrolling card: a title with
the suite's name, then per test its name, data set, model and inputs, its table
and its charts (two side by side from the small breakpoint up), closed by a
divider. Names, values and table cells reach the page as text nodes; the charts
are drawn by figvane into ipywidgets output areas. The page has no event
handlers: it is built once and then only displayed.
"""

from __future__ import annotations

import math
import sys

import ipyvuetify as v
import ipywidgets
import numpy as np
import pandas as pd
from IPython.display import display

import figvane
from trelvo.dashboard.custom_widgets.table import TrelvoSimpleTable
from trelvo.utils.typecheck import check_types

__all__ = ["HtmlDigest"]

CHART_HEIGHT = 400
LEGEND_BOTTOM = "20%"
DECIMALS = 6
CELL_STYLE = "padding:0px; font-size:13px; font-family: Consolas,monospace;"


def _display_name(name) -> str:
    """The registered name without its last "-" part when it has three or more parts."""
    text = str(name)
    parts = text.split("-")
    return "-".join(parts[:-1]) if len(parts) >= 3 else text


def _cell(value):
    """A table cell as a plain value the page shows as text (NaN and infinities as words)."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    return str(value)


def _label(label):
    return [_cell(part) for part in label] if isinstance(label, tuple) else _cell(label)


def _info_row(label: str, text: str):
    return v.Row(children=[
        v.Col(cols=1, style_=CELL_STYLE, children=[label]),
        v.Col(cols=11, style_=CELL_STYLE, children=[text]),
    ])


class HtmlDigest:
    """The notebook page of the registered test results of a test suite.

    Parameters
    ----------
    ts : AuditBench
        The suite whose registry is read; its name titles the page.
    panel_height : int, default 800
        Height budget of the page, in pixels.
    overflow_y : str, default "scroll"
        CSS overflow-y of the scrolling layer.
    """

    @check_types
    def __init__(self, ts, panel_height: int = 800, overflow_y: str = "scroll"):
        self.ts = ts
        self.panel_height = panel_height
        self.overflow_y = overflow_y
        self.whole_panel = None
        if "google.colab" in sys.modules:
            display(v.Html(tag="span", style_="display: none"))
            self.flex_width = 500
        else:
            self.flex_width = "99%"

    def show_panel(self, component_list):
        """Build the page for the entries of `component_list` and return its card.

        An entry is a registered test name (table and charts shown), or a dict
        with "name", "display_table", "display_plot" and optionally "run_id".
        A name that the registry does not know raises ValueError "No registered
        testsuite <name>", and no page is built.
        """
        name = self.ts.name
        if not isinstance(name, str):
            raise TypeError("The report page needs a test suite with a name (a text), got %s."
                            % type(name).__name__)
        report_area = v.Html(tag="div", children=[])
        header = v.Container(children=[
            v.Row(children=[v.Html(tag="h2", style_="margin-bottom: 10px;",
                                   children=["testsuite-generated Report: " + name])]),
            v.Row(children=[v.Divider(class_="my-4")]),
            report_area,
        ])
        display_list = []
        for entry in component_list:
            display_list.extend(self._entry_rows(entry))
        report_area.children = display_list
        card = v.Card(
            style_="padding: 0px 20px;margin: 2px;max-height:%dpx" % (self.panel_height + 15),
            children=[v.Html(
                tag="div", class_="m-0 p-0",
                style_="overflow-y: " + self.overflow_y + "; padding-left:2px",
                children=[v.Container(
                    style_="padding-top:0px; padding-bottom:0px; max-height:%dpx"
                           % (self.panel_height + 4),
                    children=[header])])])
        self.whole_panel = card
        return card

    # -- one entry --------------------------------------------------------------------

    def _load(self, entry):
        if isinstance(entry, dict):
            name = entry["name"]
            title = _display_name(name)
            show_table = entry["display_table"]
            show_plot = entry["display_plot"]
            run_id = entry["run_id"] if "run_id" in entry else None
            result = self.ts.load_registered_test(name=name, run_id=run_id)
        else:
            name = entry
            result = self.ts.load_registered_test(name=name)
            title = _display_name(name)
            show_table = show_plot = True
        if result is None:
            raise ValueError("No registered testsuite " + str(name))
        return result, title, show_table, show_plot

    def _entry_rows(self, entry) -> list:
        result, title, show_table, show_plot = self._load(entry)
        col_list = []
        rows = [
            v.Row(children=[v.Html(tag="h3", children=[title])]),
            _info_row("Data:", self._data_text(result["data"])),
            _info_row("Model:", str(result["model"])),
            _info_row("Inputs:", str(result["inputs"])),
        ]
        table = result["table"]
        if show_table and table is not None:
            rows.extend(self._table_rows(table))
        options = result["options"]
        if show_plot and options is not None:
            if "chart_id" in options:
                options = result["options"] = {"tmp": options}
            for chart in options.values():
                col_list.append(self._chart_cell(chart))
        rows.append(v.Row(align="center", class_="my-2", children=col_list))
        rows.append(v.Divider(class_="my-4"))
        return rows

    def _data_text(self, data) -> str:
        marker = "_md_" + self.ts.name

        def shorten(text):
            return text.replace(marker, "_md") if isinstance(text, str) else text

        if isinstance(data, list):
            return str([shorten(item) for item in data])
        return str(shorten(data))

    # -- tables -------------------------------------------------------------------------

    def _table_rows(self, table) -> list:
        """One row per table: a single data frame, or each frame of a dict of them (named)."""
        if isinstance(table, pd.DataFrame):
            return [self._table_row(table)]
        rows = []
        if isinstance(table, dict):
            for key, frame in table.items():
                if isinstance(frame, pd.DataFrame):
                    rows.append(v.Row(class_="mt-2", children=[
                        v.Html(tag="div", style_=CELL_STYLE, children=[str(key)])]))
                    rows.append(self._table_row(frame))
        return rows

    @staticmethod
    def _table_row(table: pd.DataFrame):
        numeric = table.select_dtypes(include=np.number).columns
        if len(numeric):
            table[numeric] = np.round(table[numeric], DECIMALS)
        frame = table.reset_index()
        headers = list(frame.columns)
        values = frame.values
        if headers and headers[0] == "level_0":
            headers = headers[1:]
            values = values[:, 1:]
        elif headers and headers[0] == ("index", ""):
            headers[0] = "index"
        desserts = [[_cell(cell) for cell in row] for row in values.tolist()]
        widget = TrelvoSimpleTable(headers=[_label(h) for h in headers], desserts=desserts,
                                   dense=True, style_="width:100%;")
        return v.Row(align="center", class_="my-2", children=[widget])

    # -- charts -------------------------------------------------------------------------

    def _chart_cell(self, chart):
        out = ipywidgets.Output()
        with out:
            chart["figsize"] = {"height": CHART_HEIGHT, "width": self.flex_width}
            visual_map = chart["visualMap"]
            if visual_map is not None and visual_map["show"]:
                if "grid3D" in chart:
                    top, with_title = chart["grid3D"]["top"], True
                elif "text" in chart:
                    top, with_title = chart["grid"]["top"], True
                else:
                    top, with_title = chart["grid"]["top"], False
                visual_map["itemHeight"] = figvane.plot.utils.get_itemheight(
                    top=top, bottom=LEGEND_BOTTOM, height=CHART_HEIGHT, with_title=with_title)
            chart["style"] = {"overflow": "hidden"}
            figvane.figvane_plot(chart)
        return v.Col(class_="d-flex py-0", cols="12", sm="6",
                     children=[v.Html(tag="div", style_="width:100%", children=[out])])
