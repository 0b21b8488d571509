"""The fairness panel: protected and reference groups, disparity metrics, unfair
slices, two-sample tests and bias mitigation for registered models."""

from __future__ import annotations

import ast
import copy
import math
from typing import Optional

import ipyvuetify as v
import numpy as np
import pandas as pd
from IPython.display import clear_output, display
from ipywidgets import Output

import figvane
from trelvo.dashboard.custom_widgets import TrelvoRowSelectableTable
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_widgets_container, register_btn_popup
from trelvo.data.utils.checks import check_type
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from trelvo.utils.typecheck import check_types

__all__ = ["EquityPanel"]


def _plain(value):
    """A numpy scalar as the plain Python value it holds."""
    if isinstance(value, np.generic):
        return value.item()
    return value


def _value_text(value) -> str:
    """A category or bound as the row text: integers without a decimal point,
    other numbers in their shortest exact form, text unchanged."""
    value = _plain(value)
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, float):
        if math.isfinite(value) and value.is_integer():
            return str(int(value))
        return repr(value)
    return str(value)


def _range_text(pair) -> str:
    low, high = list(pair)[:2]
    return "[%s, %s]" % (_value_text(low), _value_text(high))


def _after_prefix(text: str) -> str:
    """The value part of a "Protected: ..." or "Reference: ..." cell."""
    return str(text).split(": ", 1)[1] if ": " in str(text) else str(text)


def _convert_category(text: str, value_type):
    """A category's row text read back as ``value_type``."""
    if value_type is bool:
        if text == "True":
            return True
        if text == "False":
            return False
        raise ValueError("The category %r is not True or False." % text)
    if value_type in (None, str):
        return text
    return value_type(text)


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _json_cell(value):
    value = _plain(value)
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def _metric_lists(task_type):
    if task_type == "Classification":
        return ["AIR", "PR", "RR"], list(CLASSIFICATION_METRICS)
    return ["SMD"], list(REGRESSION_METRICS)


class EquityPanel(BasePanel):
    """Panel for tesing fairness of model"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        related = self.dataset_select.v_model if self.dataset_select.v_model else (
            self.dataset_list[0] if self.dataset_list else "")
        self.get_model_select(relate_data=related)
        self._build_suite()
        self.error_list = []
        if param_dict is None:
            task_type = self.dataset_info()["task_type"]
            fairness, performance = _metric_lists(task_type)
            self.param_dict = self._settings_table(fairness, performance)
            self.sort_out_param()
        self.switch_dict = {
            "settings": self._tab_entry("Settings", self._settings_panel, None,
                                        "mdi-alpha-s-box"),
            "metrics": self._tab_entry("Disparity Metrics", self._metrics_panel,
                                       self._update_metrics, "mdi-sticker-check-outline"),
            "diagnose": self._tab_entry("Diagnose", self._diagnose_panel, self._update_diagnose,
                                        "mdi-file-search-outline"),
            "two_sample_test": self._tab_entry("Two Sample Test", self._two_sample_test_panel,
                                               self._update_two_sample_test,
                                               "mdi-clipboard-list-outline"),
            "thresholding": self._tab_entry("Bias Mitigation-Thresholding",
                                            self._thresholding_panel, self._update_thresholding,
                                            "mdi-chart-multiline"),
            "binning": self._tab_entry("Bias Mitigation-Binning", self._binning_panel,
                                       self._update_binning, "mdi-chart-bar"),
        }
        self.category_type = {}
        self.tmp_type = None
        self._group_cache = None
        self.two_sample_test_output_widgets = v.Row(children=[])
        self.thresholding_output_widgets = v.Row(children=[])
        self.binning_output_widgets = v.Row(children=[])
        self.diagnose_out = Output()
        self.diagnose_out2 = Output()
        self.metric_out = Output()

    # -- construction ------------------------------------------------------------------

    @staticmethod
    def _tab_entry(name, panel_func, update_func, icon):
        return {"display_name": name, "panel_func": panel_func, "update_func": update_func,
                "icon": icon, "output_area": [], "latest_result": None}

    @staticmethod
    def _settings_table(fairness, performance):
        bins = {"step": 1, "min": 1, "max": 30}
        methods = ["Auto-XGB1", "Uniform", "Quantile"]

        def setting(default, kind, info, label):
            return {"default": default, "type": kind, "info": info, "label": label}

        return {
            "settings": {},
            "metrics": {"metric": setting(fairness[0], str, fairness + ["KS"], "Metric")},
            "diagnose": {
                "metric": setting(fairness[0], str, list(fairness), "Metric"),
                "binning_method": setting("Auto-XGB1", str, list(methods), "Binning Method"),
                "bins": setting("5", int, dict(bins), "Num of Bins"),
            },
            "two_sample_test": {},
            "thresholding": {
                "favorable_label": setting("1", int, ["0", "1"], "Favorable Label"),
                "performance_metric": setting(performance[0], str, list(performance),
                                              "Performance Metric"),
                "metric": setting(fairness[0], str, list(fairness), "Metric"),
            },
            "binning": {
                "favorable_label": setting("1", int, ["0", "1"], "Favorable Label"),
                "performance_metric": setting(performance[0], str, list(performance),
                                              "Performance Metric"),
                "metric": setting(fairness[0], str, list(fairness), "Metric"),
                "binning_method": setting("Auto-XGB1", str, list(methods), "Binning Method"),
                "bins": setting("10", int, dict(bins), "Num of Bins"),
            },
        }

    def _build_suite(self):
        if len(self.models) == 1:
            self.ts = AuditBench(self.ds, model=self.models[0])
            self.single_model = True
        else:
            self.ts = AuditBench(self.ds, models=list(self.models))
            self.single_model = False

    def _set_tab_availability(self):
        items = self.selected_item.children
        for index in (-1, -2, -3, -4):
            if len(items) >= -index:
                items[index].disabled = not self.single_model

    def _alert_area(self):
        return self.whole_panel.children[1].children[0]

    def _messages(self):
        return self.whole_panel.children[0].children[-2]

    # -- page ----------------------------------------------------------------------------

    def show_panel(self):
        register = register_btn_popup(experiment=self.experiment.name,
                                      register_func=self.register_test_general)
        container = custom_widgets_container([register])
        nav = self.navigator(title="Model Fairness", tab_area=True,
                             select_list=[self.dataset_select, self.data_select,
                                          self.model_select],
                             custom_widgets=[container])
        self.panel_template(nav)
        self._set_tab_availability()
        self.initialize_panel()
        committed = {"names": list(self.model_select.v_models or [])}
        errors = self.get_loading_error(model_selected=list(committed["names"]),
                                        require_protected=True)
        self.error_list = list(errors)
        if errors:
            self._alert_area().children = errors

        def change_models(names, forced=False):
            """Test the models ``names`` once the checks accept them; ``forced``: the former
            selection is gone (another data set, a deleted model), so a refusal is shown in
            the tabs' place."""
            alerts = self.get_loading_error(model_selected=names)
            if alerts:
                if forced or self.error_list or not committed["names"]:
                    committed["names"] = list(names)
                    self.models = []
                    self.model = None
                    self.error_list = list(alerts)
                    self._alert_area().children = list(alerts)
                else:
                    # the models tested so far stay
                    self.model_select.v_models = list(committed["names"])
                    self.show_refusal(alerts)
                return
            try:
                loaded = [self._load_model(name) for name in names]
            except Exception:
                if not forced:
                    self.model_select.v_models = list(committed["names"])
                raise
            self.models = loaded
            self.model = loaded[0]
            committed["names"] = list(names)
            self.error_list = []
            self.show_refusal([])
            self._build_suite()
            self._set_tab_availability()
            self.initialize_panel(initial_tab_idx=0)

        def test_remaining(names):
            self.model_select.v_models = list(names)
            change_models(list(names), forced=True)

        registry = self.follow_registry(chosen=lambda: committed["names"],
                                        recommit=test_remaining)

        def switch_btn(widget, event, data):
            index = 0 if data == {} else data
            registry.refresh()
            if self.error_list:
                # nothing can be tested: the alerts stay on view, the switcher goes back
                self.selected_item.v_model = self._current_tab
                return
            group_config = self.get_group_config()
            if not group_config and index != 0:
                alert = v.Alert(children=["Please set protected feature first"], type="error",
                                dense=True, dismissible=True, v_model=True,
                                class_="trelvo-group-alert ma-1")
                area = self._messages()
                kept = [w for w in area.children
                        if "trelvo-group-alert" not in (getattr(w, "class_", "") or "")]
                area.children = kept + [alert]
                # The switcher moved on the page already: move it back.
                self.selected_item.v_model = self._current_tab
                return
            area = self._messages()
            area.children = [w for w in area.children
                             if "trelvo-group-alert" not in (getattr(w, "class_", "") or "")]
            self.switch_tab_general(index)

        def connect_dataset(widget, event, data):
            name = self.load_chosen_data(data)
            fairness, performance = _metric_lists(self.ds.task_type)
            rewrites = [("metrics", "metric", fairness + ["KS"]),
                        ("diagnose", "metric", fairness),
                        ("thresholding", "performance_metric", performance),
                        ("binning", "performance_metric", performance),
                        ("thresholding", "metric", fairness),
                        ("binning", "metric", fairness)]
            for tab, key, choices in rewrites:
                self.param_dict[tab][key]["info"] = list(choices)
                self.param_dict[tab][key]["default"] = choices[0]
            self.sort_out_param()
            for tab in ("metrics", "diagnose", "thresholding", "binning"):
                self.refresh_setting_widgets(tab)
            self.get_model_select(relate_data=name)
            change_models(list(self.model_select.v_models or []), forced=True)

        def connect_data(widget, event, data):
            if not registry.refresh():
                change_models(list(committed["names"]), forced=True)

        def connect_model(widget, event, data):
            names = [] if data is None else ([data] if isinstance(data, str) else list(data))
            registry.before_choice(names)
            change_models(names)

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel

    # -- settings tab: the group editor ---------------------------------------------------

    def _protected_frame(self):
        frame = self.ds.protected_data
        return frame if isinstance(frame, pd.DataFrame) else pd.DataFrame()

    def _feature_kind(self, feature):
        """``check_type``'s type of a protected feature, and whether it takes categories
        (categorical, or not numeric so that no range can be set on it)."""
        column = self._protected_frame()[[feature]]
        kind = check_type(column)[0][0]
        numeric = pd.api.types.is_numeric_dtype(column[feature]) and \
            not pd.api.types.is_bool_dtype(column[feature])
        return kind, (kind == "categorical" or not numeric)

    def _settings_panel(self):
        area = self.switch_dict["settings"]["output_area"]
        if area:
            return
        block = v.Html(tag="div", style_="width:100%;", children=self._tab_template())
        self.switch_dict["settings"]["output_area"] = [v.Card(class_="px-2 py-2",
                                                              children=[block])]

    def _tab_template(self):
        add_but = v.Btn(class_="py-2 my-2 trelvo-add-group", color="primary", outlined=True,
                        children=["ADD"])
        features = list(self._protected_frame().columns)
        self.category_type = {}
        first = features[0] if features else None
        select_feature = v.Select(label="Feature", items=features, v_model=first, required=True,
                                  dense=True, outlined=True, class_="trelvo-group-feature")
        select_protected_category = v.Select(label="Protected Category", items=features,
                                             v_model=first, required=True, dense=True,
                                             outlined=True, class_="trelvo-protected-category")
        select_reference_category = v.Select(label="Reference Category", items=features,
                                             v_model=first, required=True, dense=True,
                                             outlined=True, class_="trelvo-reference-category")

        def range_slider(label, css):
            return v.RangeSlider(label=label, v_model=[0, 1], min=0, max=1, step=0.1,
                                 thumb_label="always", thumb_size=25, dense=True,
                                 hide_details=True, outlined=True,
                                 class_="pt-8 px-4 pb-2 " + css)

        select_protected_range = range_slider("Protected Range", "trelvo-protected-range")
        select_reference_range = range_slider("Reference Range", "trelvo-reference-range")

        def col(child):
            return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="4", children=[child])

        feature_row = v.Row(class_="pb-0", align="center", children=[col(select_feature)])
        protected_col = col(select_protected_category)
        reference_col = col(select_reference_category)
        control_row = v.Row(class_="pb-0", align="center", children=[protected_col,
                                                                     reference_col])
        row_widget = v.Container(class_="m-0", children=[
            v.Html(tag="h3", children=["Fairness Settings"]), feature_row, control_row, add_but])
        state = {"category": True}

        def category_change(widget, event, data):
            frame = self._protected_frame()
            self.tmp_type, uses_categories = self._feature_kind(data)
            state["category"] = uses_categories
            column = frame[data]
            if uses_categories:
                sample = column.loc[0] if 0 in column.index else None
                if sample is None or (not isinstance(sample, str) and pd.isna(sample)):
                    present = column.dropna()
                    sample = present.iloc[0] if len(present) else ""
                self.category_type[data] = type(_plain(sample))
                select_protected_category.v_model = None
                select_reference_category.v_model = None
                categories = [_plain(c) for c in column.dropna().unique().tolist()]
                select_protected_category.items = categories
                select_protected_category.v_model = categories[0] if categories else None
                select_reference_category.items = categories
                select_reference_category.v_model = (categories[1] if len(categories) > 1
                                                     else (categories[0] if categories else None))
                protected_col.children = [select_protected_category]
                reference_col.children = [select_reference_category]
            else:
                low, high = _plain(column.min()), _plain(column.max())
                middle = _plain(column.median())
                select_protected_range.min = low
                select_protected_range.max = high
                select_protected_range.v_model = [low, middle]
                select_reference_range.min = low
                select_reference_range.max = high
                select_reference_range.v_model = [middle, high]
                protected_col.children = [select_protected_range]
                reference_col.children = [select_reference_range]

        select_feature.on_event("change", category_change)
        if first is not None:
            category_change(select_feature, "change", first)
        area = v.Container(class_="pb-0 trelvo-group-rows", align="center", children=[])

        def add_one_line(widget, event, data):
            feature = select_feature.v_model
            if feature is None:
                raise ValueError("The data set has no protected feature to define a group on.")
            if state["category"]:
                protected = "Protected: " + _value_text(select_protected_category.v_model)
                reference = "Reference: " + _value_text(select_reference_category.v_model)
            else:
                protected = "Protected: " + _range_text(select_protected_range.v_model)
                reference = "Reference: " + _range_text(select_reference_range.v_model)
            delete = v.Btn(color="primary", outlined=True, icon=True,
                           class_="trelvo-delete-group",
                           children=[v.Icon(children=["mdi-delete-forever"])])

            def cell(text, sm):
                return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm=sm, children=[
                    v.Html(tag="div", style_="font-size:15px", children=[text])])

            row = v.Row(class_="trelvo-group-row", children=[
                cell(str(feature), "2"), cell(protected, "4"), cell(reference, "4"),
                v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="1", children=[delete])])
            divider = v.Divider()
            area.children = list(area.children) + [row, divider]

            def click_tmp(widget, event, data):
                row.children = []
                divider.hide()

            delete.on_event("click", click_tmp)
            for key in ("metrics", "two_sample_test", "thresholding", "binning"):
                self.switch_dict[key]["output_area"] = []

        add_but.on_event("click", add_one_line)
        return [row_widget, area]

    # -- group configuration ---------------------------------------------------------------

    def _group_rows(self):
        """The cell texts (feature, protected, reference) of every live group row."""
        output = self.switch_dict["settings"]["output_area"]
        if not output:
            return []
        area = output[-1].children[0].children[1]
        rows = []
        for row in area.children:
            cells = getattr(row, "children", None)
            if not cells:
                continue
            rows.append(tuple(str(cells[k].children[0].children[0]) for k in range(3)))
        return rows

    def get_group_config(self):
        """The group configuration of the rows of the Settings tab (empty without rows)."""
        rows = tuple(self._group_rows())
        cache = self._group_cache
        if cache is not None and cache[0] is self.ds and cache[1] == rows:
            return copy.deepcopy(cache[2])
        config = self._read_groups(rows)
        self._group_cache = (self.ds, rows, copy.deepcopy(config))
        return config

    def _read_groups(self, rows):
        frame = self._protected_frame()
        feature_num = {}
        for feature, _, _ in rows:
            feature_num[feature] = feature_num.get(feature, 0) + 1
        kinds = {}
        result = {}
        for feature, protected_cell, reference_cell in rows:
            protected_text = _after_prefix(protected_cell)
            reference_text = _after_prefix(reference_cell)
            if feature_num[feature] == 1:
                show_feature = feature
            else:
                show_feature = "%s(Ref:%s Pro:%s)" % (feature, reference_text, protected_text)
            if feature not in kinds:
                kinds[feature] = self._feature_kind(feature)[1]
            if kinds[feature]:
                value_type = self.category_type.get(feature)
                if value_type is None:
                    present = frame[feature].dropna()
                    value_type = type(_plain(present.iloc[0])) if len(present) else str
                entry = {"feature": feature,
                         "protected": _convert_category(protected_text, value_type),
                         "reference": _convert_category(reference_text, value_type)}
            else:
                p_range = list(ast.literal_eval(protected_text))
                r_range = list(ast.literal_eval(reference_text))
                if len(p_range) != 2 or len(r_range) != 2 or not all(
                        _is_number(x) for x in p_range + r_range):
                    raise ValueError("A range of feature %s is not a pair of numbers." % feature)
                p_upper = r_upper = False
                if np.max(p_range) == np.min(r_range):
                    p_upper = True
                elif np.max(r_range) == np.min(p_range):
                    r_upper = True
                column = frame[feature]
                low, high = _plain(column.min()), _plain(column.max())
                entry = {"feature": feature,
                         "protected": self._range(p_range, p_upper, low, high),
                         "reference": self._range(r_range, r_upper, low, high)}
            result[show_feature] = entry
        return result

    @staticmethod
    def _range(bounds, upper_inclusive, low, high):
        # The column's extreme values belong to the range that reaches them:
        # otherwise the samples at the minimum (or maximum) fall outside both groups.
        return {"lower": bounds[0], "upper": bounds[1],
                "lower_inclusive": bool(bounds[0] <= low),
                "upper_inclusive": bool(upper_inclusive or bounds[1] >= high)}

    # -- drawing -----------------------------------------------------------------------------

    def _draw_cards(self, result, row, skip=()):
        cards = []
        for name, chart in result.options.items():
            if name in skip:
                continue
            output = Output()
            with output:
                chart["figsize"] = {"height": self.flex_height(cols=2),
                                    "width": self.flex_width(cols=2)}
                figvane.figvane_plot(chart)
            cards.append(self.display_card(output))
        row.children = cards

    def _setting(self, tab, key):
        return self.param_dict[tab][key]["output"]

    # -- disparity metrics tab ----------------------------------------------------------------

    def _metrics_panel(self):
        record = self.switch_dict["metrics"]
        if not record["output_area"]:
            # The chart takes the full width (flex_width()), so does its card.
            record["output_area"] = [v.Row(children=[self.display_card(self.metric_out,
                                                                       lg=12)])]
            self._update_metrics()
        elif "group_config" in record and record["group_config"] != self.get_group_config():
            self._update_metrics()

    def _update_metrics(self):
        group_config = self.get_group_config()
        if len(group_config) == 0:
            return
        record = self.switch_dict["metrics"]
        record["group_config"] = group_config
        setting = self._setting("metrics", "metric")
        metric = None if setting == "KS" else setting
        dataset = self.data_select.v_model
        if self.single_model:
            record["latest_result"] = self.ts.diagnose_fairness(
                group_config=group_config, dataset=dataset, metric=metric)
        else:
            record["latest_result"] = self.ts.compare_fairness(
                group_config=group_config, dataset=dataset, metric=metric)
        result = record["latest_result"]
        if setting != "KS":
            chart = result.options["fairness"]
        elif self.single_model:
            names = list(result.value.keys())
            distances = [result.value[name]["distance"] for name in names]
            figure = figvane.barplot(x=names, y=distances)
            figure.set_yaxis(axis_name="KS")
            figure.set_tooltip(precision=4)
            chart = figure.render()
        else:
            chart = result.options["distance"]
        latest = copy.deepcopy(result)
        latest.options = chart
        record["latest_result"] = latest
        with self.metric_out:
            clear_output()
            chart["figsize"] = {"height": self.flex_height(), "width": self.flex_width()}
            figvane.figvane_plot(chart)

    # -- diagnose tab --------------------------------------------------------------------------

    def _diagnose_panel(self):
        record = self.switch_dict["diagnose"]
        if not record["output_area"]:
            record["output_area"] = [v.Row(children=[self.display_card(self.diagnose_out),
                                                     self.display_card(self.diagnose_out2)])]
            self._update_diagnose()
        elif "group_config" in record and record["group_config"] != self.get_group_config():
            self._update_diagnose()
        if hasattr(self, "data_grid"):
            with self.diagnose_out:
                clear_output()
                display(self.data_grid)

    def _update_diagnose(self):
        group_config = self.get_group_config()
        if not group_config:
            return
        record = self.switch_dict["diagnose"]
        record["group_config"] = group_config
        features = tuple((name,) for name in self.ds.feature_names)
        metric = self._setting("diagnose", "metric")
        result = self.ts.diagnose_segment_equity(
            group_config=group_config, dataset=self.data_select.v_model, features=features,
            method=str(self._setting("diagnose", "binning_method")).lower(),
            bins=self._setting("diagnose", "bins"), metric=metric)
        tables = []
        for name, table in result.table.items():
            table["Group"] = name
            tables.append(table)
        combined = pd.concat(tables).reset_index(drop=True)
        values = pd.to_numeric(combined[metric], errors="coerce").abs()
        if metric == "SMD":
            order = np.argsort(-values.fillna(0).to_numpy(), kind="stable")
        else:
            order = np.argsort(values.fillna(100).to_numpy(), kind="stable")
        combined = combined.loc[order].reset_index(drop=True)
        shown = combined.copy()
        numeric = shown.select_dtypes(include="number").columns
        shown[numeric] = shown[numeric].round(4)
        desserts = [[_json_cell(cell) for cell in row]
                    for row in shown.iloc[:10].itertuples(index=False, name=None)]
        self.data_grid = TrelvoRowSelectableTable(desserts=desserts,
                                                  headers=[str(c) for c in shown.columns],
                                                  selected_idx=0,
                                                  class_="trelvo-segment-table")

        def show_related(data):
            self.data_grid.selected_idx = data
            chosen = combined.iloc[data]
            feature, group = chosen["Feature"], chosen["Group"]
            chart = result.options[feature][group]
            names = list(self.ds.feature_names)
            if feature in names and list(self.ds.feature_types)[names.index(feature)] \
                    == "numerical":
                label = chart["xAxis"][1].setdefault("axisLabel", {})
                label.pop("formatter_func", None)
                label.pop("formatter", None)
                label["fvFormatter"] = "interval_lower"
                label["rotate"] = 0
            for grid in chart["grid"][:2]:
                grid["left"] = "15%"
                grid["containLabel"] = False
            chart["figsize"] = {"height": self.flex_height(cols=2),
                                "width": self.flex_width(cols=2)}
            latest = copy.deepcopy(result)
            latest.options = chart
            record["latest_result"] = latest
            with self.diagnose_out2:
                clear_output()
                figvane.figvane_plot(chart)

        # The table sits in an output area, out of the panel's widget tree.
        self.data_grid.on_click(self.guard(show_related))
        with self.diagnose_out:
            clear_output()
            display(self.data_grid)
        show_related(0)

    # -- two-sample test tab ----------------------------------------------------------------------

    def _two_sample_test_panel(self):
        record = self.switch_dict["two_sample_test"]
        if not record["output_area"]:
            record["output_area"] = [self.two_sample_test_output_widgets]
            self._update_two_sample_test()
        elif "group_config" in record and record["group_config"] != self.get_group_config():
            self._update_two_sample_test()

    def _update_two_sample_test(self):
        group_config = self.get_group_config()
        if not group_config:
            return
        record = self.switch_dict["two_sample_test"]
        record["group_config"] = group_config
        record["latest_result"] = self.ts.diagnose_fairness(group_config=group_config,
                                                            dataset=self.data_select.v_model)
        self._draw_cards(record["latest_result"], self.two_sample_test_output_widgets,
                         skip=("fairness",))

    # -- bias mitigation tabs ---------------------------------------------------------------------

    def _thresholding_panel(self):
        record = self.switch_dict["thresholding"]
        if not record["output_area"]:
            record["output_area"] = [self.thresholding_output_widgets]
            self._update_thresholding()
        elif "group_config" in record and record["group_config"] != self.get_group_config():
            self._update_thresholding()

    def _update_thresholding(self):
        group_config = self.get_group_config()
        if not group_config:
            return
        if self.ds.task_type != "Classification":
            self.thresholding_output_widgets.children = [v.Alert(
                children=["Not support for regression task"], type="error", dense=True,
                dismissible=True, v_model=True)]
            return
        record = self.switch_dict["thresholding"]
        record["group_config"] = group_config
        record["latest_result"] = self.ts.diagnose_equity_cutoffs(
            group_config=group_config, dataset=self.data_select.v_model,
            favorable_label=self._setting("thresholding", "favorable_label"),
            metric=self._setting("thresholding", "metric"),
            performance_metric=self._setting("thresholding", "performance_metric"),
            proba_cutoff=30)
        self._draw_cards(record["latest_result"], self.thresholding_output_widgets)

    def _binning_panel(self):
        record = self.switch_dict["binning"]
        if not record["output_area"]:
            area = [self.binning_output_widgets]
            self._update_binning()
            record["output_area"] = area
        elif "group_config" in record and record["group_config"] != self.get_group_config():
            self._update_binning()

    def _update_binning(self):
        group_config = self.get_group_config()
        if not group_config:
            return
        record = self.switch_dict["binning"]
        record["group_config"] = group_config
        record["latest_result"] = self.ts.diagnose_equity_rebin(
            group_config=group_config, dataset=self.data_select.v_model,
            favorable_label=self._setting("binning", "favorable_label"),
            metric=self._setting("binning", "metric"),
            performance_metric=self._setting("binning", "performance_metric"),
            binning_method=str(self._setting("binning", "binning_method")).lower(),
            bins=self._setting("binning", "bins"))
        record["latest_result"].table = record["latest_result"].table["Fairness"]
        self._draw_cards(record["latest_result"], self.binning_output_widgets)
