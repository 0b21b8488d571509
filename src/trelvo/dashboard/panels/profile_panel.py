"""The data summary panel: summary tables of the workspace's data set, and feature charts.

Three tabs summarise one split of the current data set: "Overall" (one row
per attribute of the split), "Numeric" (one row per numerical feature, with a
histogram or density chart of the selected one) and "Categorical" (one row
per categorical feature, with a bar chart of the selected one). Each tab keeps
its latest result, the summary carrying the tab's table and the chart on view,
for the register button.

The summary is computed once per table refresh and shared by the three tabs;
a refresh runs after every change of feature type, data set or split.
"""

from __future__ import annotations

import copy
import math
from typing import Optional

import ipyvuetify as v
import ipywidgets
import numpy as np
import pandas as pd
from IPython.display import clear_output, display

import figvane
from figvane.render.jupyter import server_library_available
from trelvo.dashboard.custom_widgets import TrelvoRowSelectableTable, TrelvoSimpleTable
from trelvo.dashboard.panels._eda_common import connect_to, data_tools, show_tools
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import (convert_value, custom_widgets_container,
                                               success_message)
from trelvo.dashboard.utils.charts import chart_output
from trelvo.data.exploration.solovar import Solovar
from trelvo.utils.typecheck import check_types

__all__ = ["ProfilePanel"]

_NUMERICAL_SOURCE = ["name", "missing", "min", "25%", "median", "mean", "75%", "max"]
_NUMERICAL_HEADERS = ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
_ROUNDED = ["Mean", "Min", "Q1", "Q2", "Q3", "Max"]
_EMPTY_CATEGORICAL = ["name", "missing", "category", "unique", "new_top1", "top1-counts",
                      "new_top2", "top2-counts", "new_top3", "top3-counts"]
_CATEGORICAL_SOURCE = ["name", "missing", "unique", "new_top1", "new_top2", "new_top3"]
_CATEGORICAL_HEADERS = ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
_MIN_BINS = 1
# The feature tables' box: rows shown at once, and the heights (px) of a heading row, a
# feature row and a sideways scroll bar.
_SHOWN_ROWS = 10
_HEADER_HEIGHT = 48
_ROW_HEIGHT = 40
_SCROLLBAR_ROOM = 18


def _default_settings() -> dict:
    return {
        "numerical": {
            "plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"],
                          "label": "Plot Type", "control": {"bins": ["Histogram"]}},
            "bins": {"default": "10", "type": int,
                     "info": {"step": 1, "min": _MIN_BINS, "max": 100}, "label": "n_bins"},
        },
        "categorical": {},
        "overall": {},
    }


def _cell(value):
    """A table cell as the page can receive it: a plain Python value.

    Numpy scalars are unwrapped; a missing value (NaN) is sent as None, which
    the page shows as an empty cell, and an infinite number as its text, for
    neither has a JSON form.
    """
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None if math.isnan(value) else str(value)
    return value


def _rows(frame: pd.DataFrame) -> list:
    """The rows of ``frame`` in order, each a list of its cells in column order."""
    return [[_cell(x) for x in row] for row in frame.itertuples(index=False, name=None)]


def _round4(column: pd.Series) -> pd.Series:
    """``column`` rounded to 4 decimals; a column without numbers (an empty one) is kept."""
    if not pd.api.types.is_numeric_dtype(column):
        if column.empty:
            return column
        try:
            column = pd.to_numeric(column)
        except (TypeError, ValueError):
            return column
    return column.round(4)


def _missing(value) -> bool:
    return value is None or (np.ndim(value) == 0 and bool(pd.isna(value)))


def _top_text(rank: int):
    """The function that turns a row into its ``rank``-th top-value text ("red: 120")."""
    category_key, count_key = "top%d" % rank, "top%d-counts" % rank

    def text(row):
        category = row[category_key]
        if _missing(category):
            return np.nan
        return str(category) + ": " + str(int(row[count_key]))

    return text


def _no_value(row):
    return np.nan


def _chart_library_warmup() -> ipywidgets.Output:
    """A hidden output that has the page load the chart library as soon as the panel shows.

    The first chart on a page waits for the chart library (a megabyte of script
    to fetch and compile, most of a second on a busy machine). A blank chart of
    one pixel, drawn here while the first tab (a table) is on view, takes that
    wait out of the first switch to a tab with a chart. Only where the Jupyter
    server serves the library: elsewhere every chart output carries it anyway.
    """
    out = ipywidgets.Output(layout=ipywidgets.Layout(display="none"))
    if server_library_available():
        blank = {"figsize": {"width": 1, "height": 1}, "auto_size": False,
                 "toolbox": {"popup": False}, "style": {"display": "none"}}
        out.outputs = (chart_output(figvane.figvane_plot(blank, return_html=True, silent=True)),)
    return out


class ProfilePanel(BasePanel):
    """Panel for data summary"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            self.param_dict = _default_settings()
            self.sort_out_param()
        self._guard_bins_setting()
        self.switch_dict = {
            "overall": {"panel_func": self._overall_panel, "update_func": self._update_overall,
                        "icon": "mdi-grid", "display_name": "Overall", "output_area": [],
                        "latest_result": None},
            "numerical": {"panel_func": self._numerical_panel,
                          "update_func": self._update_numerical,
                          "icon": "mdi-alpha-n-box-outline", "display_name": "Numeric",
                          "output_area": [], "latest_result": None},
            "categorical": {"panel_func": self._categorical_panel,
                            "update_func": self._update_categorical,
                            "icon": "mdi-alpha-c-box-outline", "display_name": "Categorical",
                            "output_area": [], "latest_result": None},
        }
        self.table_out = ipywidgets.Output()
        self.plot_out = ipywidgets.Output()
        self.error_list = self.get_loading_error()
        if self.error_list:
            return
        self.eda_obj = Solovar(dataset=self.ds)
        self._refresh_table()

    def _guard_bins_setting(self):
        """A number of bins below 1 typed into the setting is refused with an alert.

        The settings framework keeps the previous value (no chart is drawn);
        this handler, run after it, makes the refusal an alert of the panel.
        """
        widget = self._param_widgets.get("numerical", {}).get("bins")
        if widget is None:
            return

        @success_message(None)
        def refuse_few_bins(widget, event, data):
            try:
                bins = convert_value(data, int)
            except ValueError:
                return  # not a whole number: the setting field says so
            if bins is not None and bins < _MIN_BINS:
                raise ValueError("n_bins must be at least %d, got %d; the histogram keeps %s bins."
                                 % (_MIN_BINS, bins, self.param_dict["numerical"]["bins"]["output"]))

        # Added after the framework's own handler (on_event would replace it).
        handlers = getattr(widget, "_event_handlers_map", {}).get("change")
        if handlers is None:
            widget.on_event("change", refuse_few_bins)
        else:
            handlers.register_callback(refuse_few_bins)

    # -- tabs ------------------------------------------------------------------------------

    def _update_numerical(self):
        with self.table_out:
            clear_output()
            display(self.numerical_table)
        self._update_numerical_plot(self.numerical_table.selected_idx)

    def _numerical_panel(self):
        record = self.switch_dict["numerical"]
        if len(record["output_area"]) == 0:
            cards = [self.display_card(self.table_out, lg=12),
                     self.display_card(self.plot_out, lg=12, padding_x=True, padding_y=False)]
            record["output_area"] = [v.Row(children=cards)]
        self._update_numerical()

    def _update_categorical(self):
        with self.table_out:
            clear_output()
            display(self.categorical_table)
        self._update_categorical_plot(self.categorical_table.selected_idx)

    def _categorical_panel(self):
        record = self.switch_dict["categorical"]
        if len(record["output_area"]) == 0:
            cards = [self.display_card(self.table_out, lg=12),
                     self.display_card(self.plot_out, lg=12, padding_x=True, padding_y=False)]
            record["output_area"] = [v.Row(children=cards)]
        self._update_categorical()

    def _update_overall(self):
        with self.plot_out:
            clear_output()
        with self.table_out:
            clear_output()
            display(self.overall_table)

    def _overall_panel(self):
        record = self.switch_dict["overall"]
        if len(record["output_area"]) == 0:
            record["output_area"] = [v.Row(children=[self.display_card(self.table_out, lg=12)])]
        self._update_overall()

    # -- tables ----------------------------------------------------------------------------

    def _refresh_table(self):
        # One summary serves the whole refresh: every table below and every
        # latest result read the same computation of the chosen split.
        summary = self.ds.summary(dataset=self.data_select.v_model)

        for key, record in self.switch_dict.items():
            result = copy.deepcopy(summary)
            if key == "overall":
                result.table = result.table["summary"].T.reset_index()
            elif key in ("numerical", "categorical"):
                frame = result.table[key]
                result.table = frame.reset_index() if frame.shape[0] != 0 else None
            record["latest_result"] = result

        overall = summary.table["summary"].T.reset_index()
        overall.columns = ["Attribute", "Count"]
        self.overall_table = TrelvoSimpleTable(desserts=_rows(overall),
                                               headers=["Attribute", "Count"])

        with self.plot_out:
            clear_output()
            display(self.circular_progress)

        self.numerical_table_pd = summary.table["numerical"].reset_index()
        self.categorical_table_pd = summary.table["categorical"].reset_index()

        plot_numerical_pd = pd.DataFrame(self.numerical_table_pd[_NUMERICAL_SOURCE])
        plot_numerical_pd.columns = _NUMERICAL_HEADERS
        for name in _ROUNDED:
            plot_numerical_pd[name] = _round4(plot_numerical_pd[name])
        self.numerical_table = TrelvoRowSelectableTable(
            desserts=_rows(plot_numerical_pd), headers=list(plot_numerical_pd.columns),
            selected_idx=0, **self._table_box(len(plot_numerical_pd)))

        def click_numerical(data):
            self.numerical_table.selected_idx = data
            self._update_numerical_plot(data)

        self.numerical_table.on_click(click_numerical)
        self._guard_clicks(self.numerical_table)

        frame = self.categorical_table_pd
        if frame.shape[0] == 0:
            frame.columns = _EMPTY_CATEGORICAL
        else:
            frame["new_top1"] = frame.apply(_top_text(1), axis=1)
            frame["new_top2"] = frame.apply(_top_text(2) if "top2" in frame.columns
                                            else _no_value, axis=1)
            frame["new_top3"] = frame.apply(_top_text(3) if "top3" in frame.columns
                                            else _no_value, axis=1)

        plot_categorical_pd = pd.DataFrame(frame[_CATEGORICAL_SOURCE])
        plot_categorical_pd.columns = _CATEGORICAL_HEADERS

        with self.plot_out:
            clear_output()

        self.categorical_table = TrelvoRowSelectableTable(
            desserts=_rows(plot_categorical_pd), headers=list(plot_categorical_pd.columns),
            selected_idx=0, **self._table_box(len(plot_categorical_pd)))

        def click_categorical(data):
            self.categorical_table.selected_idx = data
            self._update_categorical_plot(data)

        self.categorical_table.on_click(click_categorical)
        self._guard_clicks(self.categorical_table)

    def _guard_clicks(self, table):
        # The tables are shown through an output area, out of the framework's
        # reach: their row clicks are put under the panel's guard here.
        table.vue_click_row = self.guard(table.vue_click_row)

    @staticmethod
    def _table_box(n_rows: int) -> dict:
        """The numerical and categorical tables show up to ``_SHOWN_ROWS`` rows at once (all
        rows of most data sets); longer tables scroll under their headings, wide ones sideways."""
        shown = max(1, min(n_rows, _SHOWN_ROWS))
        return {"fixed_header": True,
                "height": "%dpx" % (_HEADER_HEIGHT + shown * _ROW_HEIGHT + _SCROLLBAR_ROOM)}

    # -- charts ----------------------------------------------------------------------------

    def _update_categorical_plot(self, feature_idx):
        if self.categorical_table_pd.shape[0] == 0:
            with self.plot_out:
                clear_output()
            return
        feature = self.categorical_table_pd.loc[feature_idx, "name"]
        options = self._plot_bar(feature)
        self._record_chart("categorical", feature, options)

    def _update_numerical_plot(self, feature_idx):
        if self.numerical_table_pd.shape[0] == 0:
            with self.plot_out:
                clear_output()
            return
        feature = self.numerical_table_pd.loc[feature_idx, "name"]
        plot_type = self.param_dict["numerical"]["plot_type"]["output"]
        if plot_type == "Histogram":
            options = self._plot_hist(feature)
        elif plot_type == "Density":
            options = self._plot_density(feature)
        else:
            raise ValueError("Plot Type must be 'Histogram' or 'Density', got %r." % (plot_type,))
        self._record_chart("numerical", feature, options)

    def _record_chart(self, key, feature, options):
        result = copy.deepcopy(self.switch_dict[key]["latest_result"])
        result.options = options
        if result.inputs is None:
            result.inputs = {}
        result.inputs["feature"] = feature
        self.switch_dict[key]["latest_result"] = result

    def _plot_bar(self, chosen_feature):
        return self._draw(chosen_feature, dataset=self.data_select.v_model)

    def _plot_hist(self, chosen_feature):
        bins = self.param_dict["numerical"]["bins"]["output"]
        if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < _MIN_BINS:
            raise ValueError("n_bins must be a whole number of at least %d, got %r."
                             % (_MIN_BINS, bins))
        return self._draw(chosen_feature, plot_type="histogram", dataset=self.data_select.v_model,
                          bins=bins)

    def _plot_density(self, chosen_feature):
        return self._draw(chosen_feature, plot_type="density", dataset=self.data_select.v_model)

    def _draw(self, chosen_feature, **keywords):
        """Chart ``chosen_feature`` into the chart area; returns the configuration drawn.

        An error leaves the chart area empty and reaches the caller (the output
        widget would otherwise swallow it in a notebook).
        """
        error = None
        options = None
        with self.plot_out:
            clear_output(wait=True)
            try:
                options = self.eda_obj.run(chosen_feature, **keywords).options
                width = self.flex_width()
                options["figsize"] = {"width": width, "height": self.flex_height(cols=2, rows=2)}
                style = options.get("style")
                options["style"] = style if isinstance(style, dict) else {}
                options["style"]["overflow"] = "hidden"
                figvane.figvane_plot(options)
            except Exception as exc:  # re-raised below, outside the capture
                error = exc
                clear_output()
        if error is not None:
            raise error
        return options

    # -- layout ----------------------------------------------------------------------------

    def show_panel(self):
        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self._refresh_table()
            tab = self.selected_item.v_model
            if tab == 2:
                self._update_categorical()
            elif tab == 0 or tab == {}:
                self._update_overall()
            else:
                self._update_numerical()

        container = custom_widgets_container(data_tools(self, change_type))
        navigator = self.navigator(title="Data Summary",
                                   select_list=[self.dataset_select, self.data_select],
                                   tab_area=True, custom_widgets=[container])
        self.panel_template(navigator)
        self.whole_panel.children = list(self.whole_panel.children) + [_chart_library_warmup()]
        if self.error_list:
            self._show_loading_errors()

        def switch_btn(widget, event, data):
            if self.error_list:
                return  # nothing can be drawn: the alerts stay on view
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            connect_to(self, data)
            show_tools(self, data_tools(self, change_type))
            self.error_list = self.get_loading_error()
            if self.error_list:
                self._show_loading_errors()
                return
            self._refresh_table()
            self.eda_obj = Solovar(dataset=self.ds)
            self.initialize_panel()

        def connect_data(widget, event, data):
            if self.error_list:
                return
            self._refresh_table()
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel

    def _show_loading_errors(self):
        self.whole_panel.children[1].children[0].children = list(self.error_list)
