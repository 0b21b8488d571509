"""The model test panel: performance, reliability, robustness and resilience of one model.

The panel tests one registered model of a data set with a train/test split,
on the data split chosen in its navigator. Each tab runs one diagnostic of
its test suite (an ``AuditBench`` over the data set and the model) and draws
the result's chart; "Performance" also lists the scores in a table. Where the
result marks two groups of samples (the unreliable, the non-robust or the
worst samples against the others), the tab shows how the two groups differ:
the bar chart of the most shifted columns and, beside it, the density of one
column, at first the most shifted one, then the one whose bar is clicked.

Only the tab on view is computed: a change of split, model or data set
recomputes it, and the other tabs are recomputed when they are shown next. The
register button registers the latest result of the tab on view with the
workspace.
"""

import uuid
from decimal import Decimal
from typing import Optional

import ipyvuetify as v
import ipywidgets
import numpy as np

from figvane.render.local_server import utils as fv_events
from trelvo.dashboard.custom_widgets import TrelvoSimpleTable
from trelvo.dashboard.custom_widgets._visibility import hide, show
from trelvo.dashboard.custom_widgets.chart_events import ChartEvents
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_widgets_container, register_btn_popup
from trelvo.dashboard.utils.charts import draw_chart
from trelvo.dashboard.utils.drift_pairs import DriftPairs
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from trelvo.utils.typecheck import check_types

__all__ = ["ModelProbePanel"]

_TABS = ("performance", "reliability", "robustness", "resilience")
_ALL_FEATURES = "All Features"
# Multiples of the "Noise Level" setting that the robustness test perturbs with.
_NOISE_STEPS = (1, 2, 3, 4)
_DISTANCE = "PSI"
_DIGITS = 4


def _metric_list(task_type):
    return list(CLASSIFICATION_METRICS) if task_type == "Classification" else list(REGRESSION_METRICS)


def _default_settings(task_type, feature_names):
    metrics = _metric_list(task_type)
    return {
        "performance": {},
        "reliability": {
            "alpha": {"default": "0.9", "type": float,
                      "info": {"step": 0.1, "min": 0.01, "max": 0.99},
                      "label": "Expected Coverage"},
        },
        "robustness": {
            "perturb_features": {"default": _ALL_FEATURES, "type": str,
                                 "info": [_ALL_FEATURES] + list(feature_names),
                                 "label": "Perturb Features"},
            "perturb_method": {"default": "quantile", "type": str,
                               "info": ["normal", "quantile"], "label": "Perturb Method"},
            "noise_levels": {"default": "0.1", "type": float,
                             "info": {"step": 0.1, "min": 0, "max": 10}, "label": "Noise Level"},
            "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
            "random_state": {"default": "0", "type": int,
                             "info": {"step": 1, "min": 0, "max": 10000}, "label": "Random State"},
        },
        "resilience": {
            "method": {"default": "worst-sample", "type": str,
                       "info": ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"],
                       "label": "Method"},
            "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
        },
    }


def _decimal(value):
    """A setting's value as an exact decimal number (0.9 stays 0.9, not its binary neighbour)."""
    return Decimal(str(value))


def _data_info(result):
    """The two sample groups that a result marks, or None.

    The reliability result holds them under "data_info"; the robustness and
    resilience results hold them per noise level and per worst fraction, and
    the groups of the first entry (the noise level set, the smallest worst
    fraction) are taken.
    """
    value = getattr(result, "value", None)
    if not isinstance(value, dict):
        return None
    if isinstance(value.get("data_info"), dict):
        return value["data_info"]
    for entry in value.values():
        if isinstance(entry, dict) and isinstance(entry.get("data_info"), dict):
            return entry["data_info"]
        break
    return None


def _cell(value):
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float):
        return round(value, _DIGITS)
    return value


class ModelProbePanel(BasePanel):
    """Panel for testing a model"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         overflow_y="visible", param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        related = self.dataset_select.v_model or ""
        self.get_model_select(relate_data=related, multiple_select=False)
        self.ts = AuditBench(self.ds, model=self.model)
        info = experiment.get_dataset_info()
        if param_dict is None:
            task_type, feature_names = info["task_type"], info["feature_names"]
            if self.ds.data is not None:
                task_type, feature_names = self.ds.task_type, self.ds.feature_names
            self.param_dict = _default_settings(task_type, feature_names)
            self.sort_out_param()
        self.switch_dict = {
            "performance": {"display_name": "Performance", "panel_func": self._performance_panel,
                            "update_func": self._update_performance, "icon": "mdi-chart-bar",
                            "output_area": [], "latest_result": None},
            "reliability": {"display_name": "Reliability", "panel_func": self._reliability_panel,
                            "update_func": self._update_reliability,
                            "icon": "mdi-sticker-check-outline", "output_area": [],
                            "latest_result": None},
            "robustness": {"display_name": "Robustness", "panel_func": self._robustness_panel,
                           "update_func": self._update_robustness,
                           "icon": "mdi-clipboard-list-outline", "output_area": [],
                           "latest_result": None},
            "resilience": {"display_name": "Resilience", "panel_func": self._resilience_panel,
                           "update_func": self._update_resilience,
                           "icon": "mdi-file-search-outline", "output_area": [],
                           "latest_result": None},
        }
        self.score_table = TrelvoSimpleTable(headers=[], desserts=[], class_="trelvo-probe-scores",
                                             style_="width: 100%")
        self.outputs = {key: ipywidgets.Output() for key in _TABS}
        # Per tab: the bar chart of the most shifted columns, and the linked density view.
        panel_id = uuid.uuid4().hex[:12]
        self.drift_outputs = {key: ipywidgets.Output() for key in _TABS}
        for output in self.drift_outputs.values():
            output.add_class("trelvo-probe-bars")
        self.drift_views = {key: ChartEvents(link_id="probe-%s-%s" % (panel_id, key),
                                             class_="trelvo-probe-density")
                            for key in _TABS}
        self.drift_results = {key: None for key in _TABS}
        self._drift_rows = {}
        self.error_list = self.get_loading_error(model_selected=self._chosen())

    # -- state ------------------------------------------------------------------------

    def _chosen(self):
        name = self.model_select.v_model
        return [name] if isinstance(name, str) and name else []

    def _split(self):
        return self.data_select.v_model

    def _setting(self, tab, key):
        return self.param_dict[tab][key]["output"]

    # -- tab layouts -------------------------------------------------------------------

    def _build_tab(self, key, update, table=False):
        record = self.switch_dict[key]
        if record["output_area"]:
            return
        rows = []
        if table:
            rows.append(v.Row(children=[self.display_card(self.score_table, lg=12, padding_x=True)]))
        rows.append(v.Row(children=[self.display_card(self.outputs[key], lg=12, padding_x=True)]))
        drift_row = v.Row(class_="trelvo-probe-drift", children=[
            self.display_card(self.drift_outputs[key]),
            self.display_card(self.drift_views[key])])
        self._drift_rows[key] = drift_row
        rows.append(drift_row)
        update()
        record["output_area"] = [v.Html(tag="div", class_="trelvo-probe-" + key, children=rows)]

    def _performance_panel(self):
        self._build_tab("performance", self._update_performance, table=True)

    def _reliability_panel(self):
        self._build_tab("reliability", self._update_reliability)

    def _robustness_panel(self):
        self._build_tab("robustness", self._update_robustness)

    def _resilience_panel(self):
        self._build_tab("resilience", self._update_resilience)

    # -- drawing -----------------------------------------------------------------------

    def _draw(self, key, result):
        """Keep ``result`` as the tab's latest result and draw its chart and sample groups."""
        self.switch_dict[key]["latest_result"] = result
        draw_chart(self.outputs[key], result.options, width=self.flex_width(),
                   height=self.flex_height(cols=2))
        self._draw_drift(key, result)

    def _draw_drift(self, key, result):
        """The distribution shift between the two sample groups of ``result``, when it has them."""
        bars, view = self.drift_outputs[key], self.drift_views[key]
        row = self._drift_rows.get(key)
        info = _data_info(result)
        if info is None:
            self.drift_results[key] = None
            bars.outputs = ()
            view.clear()
            if row is not None:
                hide(row)
            return
        width, height = self.flex_width(cols=2), self.flex_height(cols=2)
        drift = DriftPairs(self.ts).drift_pairs(
            info, distance_metric=_DISTANCE, figsize=(width / 100, height / 100),
            link_id=view.link_id, additional_info={"figsize": (width, height),
                                                   "link_id": view.link_id})
        self.drift_results[key] = drift
        draw_chart(bars, drift.options)
        view.clear()
        features = drift.value["features"]
        if features:
            # The density of the most shifted column, as a click on its bar draws it.
            event_id = drift.options["event"]["event_id"]
            view.show_html(fv_events.dispatch_event(event_id, {"selected": features[0]}))
        if row is not None:
            show(row)

    # -- the four tests ----------------------------------------------------------------

    def _update_performance(self):
        result = self.ts.diagnose_accuracy_table(train_dataset="train", test_dataset=self._split())
        table = result.table
        self.score_table.headers = ["Split"] + [str(column) for column in table.columns]
        self.score_table.desserts = [[str(index)] + [_cell(value) for value in row]
                                     for index, row in zip(table.index, table.values.tolist())]
        self._draw("performance", result)

    def _update_reliability(self):
        coverage = _decimal(self._setting("reliability", "alpha"))
        alpha = float(Decimal(1) - coverage)
        split = self._split()
        result = self.ts.diagnose_reliability(train_dataset=split, test_dataset=split, alpha=alpha)
        self._draw("reliability", result)

    def _update_robustness(self):
        level = _decimal(self._setting("robustness", "noise_levels"))
        noise_levels = tuple(float(level * step) for step in _NOISE_STEPS)
        features = self._setting("robustness", "perturb_features")
        result = self.ts.diagnose_robustness(
            dataset=self._split(),
            perturb_features=None if features == _ALL_FEATURES else features,
            perturb_method=self._setting("robustness", "perturb_method"),
            noise_levels=noise_levels,
            metric=self._setting("robustness", "metric"),
            random_state=self._setting("robustness", "random_state"))
        self._draw("robustness", result)

    def _update_resilience(self):
        result = self.ts.diagnose_resilience(dataset=self._split(),
                                             method=self._setting("resilience", "method"),
                                             metric=self._setting("resilience", "metric"))
        self._draw("resilience", result)

    # -- settings of a data set ----------------------------------------------------------

    def _fit_settings(self):
        """Offer the metrics of the data set's task type and its features as choices."""
        has_data = self.ds.data is not None
        metrics = _metric_list(self.ds.task_type if has_data else "Classification")
        features = list(self.ds.feature_names) if has_data else []
        for tab, key, choices in (("robustness", "metric", metrics),
                                  ("robustness", "perturb_features", [_ALL_FEATURES] + features),
                                  ("resilience", "metric", metrics)):
            desc = self.param_dict.get(tab, {}).get(key)
            if desc is not None:
                desc["info"] = list(choices)
                desc["default"] = choices[0]
        self.sort_out_param()

    # -- assembly ------------------------------------------------------------------------

    def _show_loading_errors(self):
        self.whole_panel.children[1].children[0].children = list(self.error_list)

    def show_panel(self):
        """Lay out the panel, draw the first tab, wire the selects, return the widget tree."""
        register_btn = register_btn_popup(experiment=self.experiment.name,
                                          register_func=self.register_test_general)
        custom_widgets = custom_widgets_container([register_btn])
        navigator = self.navigator(title="Model Test",
                                   select_list=[self.dataset_select, self.data_select,
                                                self.model_select],
                                   tab_area=True, custom_widgets=[custom_widgets])
        self.panel_template(navigator)
        if self.error_list:
            self._show_loading_errors()
        else:
            self.initialize_panel()
        committed = {"name": self._chosen()[0] if self.model is not None and self._chosen()
                     else None}

        def change_model(name, forced=False):
            """Test the model ``name`` once the checks accept it; ``forced``: the model tested
            before is gone (another data set, a deleted model), so a refusal is shown in the
            tabs' place."""
            chosen = [name] if isinstance(name, str) and name else []
            alerts = self.get_loading_error(model_selected=chosen)
            if alerts:
                if forced or self.error_list or committed["name"] is None:
                    committed["name"] = chosen[0] if chosen else None
                    self.error_list = alerts
                    self._show_loading_errors()
                else:
                    # the model tested so far stays
                    self.model_select.v_model = committed["name"]
                    self.show_refusal(alerts)
                return
            try:
                model = self._load_model(chosen[0])
                suite = AuditBench(self.ds, model=model)
            except Exception:
                if not forced and committed["name"] is not None:
                    self.model_select.v_model = committed["name"]
                raise
            self.model = model
            self.models = [model]
            self.ts = suite
            committed["name"] = chosen[0]
            self.error_list = []
            self.show_refusal([])
            self.initialize_panel()

        def test_remaining(names):
            self.model_select.v_model = names[0] if names else None
            change_model(self.model_select.v_model, forced=True)

        registry = self.follow_registry(
            chosen=lambda: [] if committed["name"] is None else [committed["name"]],
            recommit=test_remaining)

        def switch_btn(widget, event, data):
            registry.refresh()
            if self.error_list:
                return  # nothing can be tested: the alerts stay on view
            self.switch_tab_general(data)

        def connect_model(widget, event, data):
            registry.before_choice([data] if isinstance(data, str) and data else [])
            change_model(data)

        def connect_dataset(widget, event, data):
            self.load_chosen_data(data)
            self.get_data_select(default="test")
            self._fit_settings()
            self.get_model_select(relate_data=self.ds.name, multiple_select=False)
            change_model(self.model_select.v_model, forced=True)

        def connect_data(widget, event, data):
            if registry.refresh() or self.error_list:
                return
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel
