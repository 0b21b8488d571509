"""The model comparison panel: several registered models side by side on one data split.

Four tabs, one comparison of the test suite each: performance (the accuracy
table, one bar chart per metric), reliability (interval width and coverage),
robustness (scores under growing noise) and resilience (scores on the worst
fractions of the data). The models are chosen among those registered for the
data set; a selection is used only once the framework's checks accept it, so a
refused selection leaves the models, the suite and the charts as they were.
"""

from decimal import Decimal
from typing import Optional

import ipyvuetify as v
from IPython.display import clear_output
from ipywidgets import Output

import figvane
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_widgets_container, register_btn_popup
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from trelvo.utils.typecheck import check_types

__all__ = ["ModelVersusPanel"]

_ALL_FEATURES = "All Features"
_NOISE_STEPS = (1, 2, 3, 4)


def _metric_choices(task_type):
    """The metric list and the coverage lock of a task type."""
    if task_type == "Classification":
        return list(CLASSIFICATION_METRICS), True
    return list(REGRESSION_METRICS), False


def _decimal(value):
    """A setting value read as an exact decimal number (ValueError when it is none)."""
    try:
        return Decimal(str(value))
    except ArithmeticError:
        raise ValueError("%r is not a number." % (value,)) from None


def _miscoverage(coverage):
    """1 - coverage, computed in decimal arithmetic: "0.9" gives exactly 0.1."""
    return float(Decimal(1) - _decimal(coverage))


def _noise_levels(level):
    """The four noise levels level * 1, ..., level * 4, each computed in decimal arithmetic."""
    base = _decimal(level)
    return tuple(float(base * step) for step in _NOISE_STEPS)


def _size(chart, height, width):
    chart["figsize"] = {"height": height, "width": width}


def _tilt_and_hide_legend(chart):
    chart["xAxis"][0]["axisLabel"]["rotate"] = 45
    chart["legend"]["show"] = False


class ModelVersusPanel(BasePanel):
    """Panel for comparing models"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         overflow_y="visible", param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        # the models offered are those of the panel's own data set
        self.get_model_select(relate_data=self.dataset_select.v_model or "")
        self.ts = AuditBench(self.ds, models=self.models)
        self.error_list = []
        if param_dict is None:
            info = self.dataset_info()
            metrics, locked = _metric_choices(info["task_type"])
            self.param_dict = {
                "performance": {
                    "metric": {"default": metrics[0], "type": str, "info": metrics,
                               "label": "Metric"},
                },
                "reliability": {
                    "alpha": {"default": "0.9", "type": float,
                              "info": {"step": 0.1, "min": 0, "max": 1},
                              "label": "Expected Coverage", "disabled": locked},
                },
                "robustness": {
                    "perturb_features": {"default": _ALL_FEATURES, "type": str,
                                         "info": [_ALL_FEATURES] + list(info["feature_names"]),
                                         "label": "Perturb Features"},
                    "perturb_method": {"default": "quantile", "type": str,
                                       "info": ["normal", "quantile"], "label": "Perturb Method"},
                    "noise_levels": {"default": "0.1", "type": float,
                                     "info": {"step": 0.1, "min": 0, "max": 10},
                                     "label": "Noise Level"},
                    "metric": {"default": metrics[0], "type": str, "info": list(metrics),
                               "label": "Metric"},
                    "random_state": {"default": "0", "type": int,
                                     "info": {"step": 1, "min": 0, "max": 10000},
                                     "label": "Random State"},
                },
                "resilience": {
                    "method": {"default": "worst-sample", "type": str,
                               "info": ["worst-sample", "worst-cluster", "outer-sample",
                                        "hard-sample"],
                               "label": "Method"},
                    "metric": {"default": metrics[0], "type": str, "info": list(metrics),
                               "label": "Metric"},
                },
            }
            self.sort_out_param()
        self.switch_dict = {
            "performance": {"display_name": "Performance",
                            "panel_func": self._performance_panel,
                            "update_func": self._update_performance,
                            "icon": "mdi-chart-bar", "output_area": [], "latest_result": None},
            "reliability": {"display_name": "Reliability",
                            "panel_func": self._reliability_panel,
                            "update_func": self._update_reliability,
                            "icon": "mdi-sticker-check-outline", "output_area": [],
                            "latest_result": None},
            "robustness": {"display_name": "Robustness",
                           "panel_func": self._robustness_panel,
                           "update_func": self._update_robustness,
                           "icon": "mdi-clipboard-list-outline", "output_area": [],
                           "latest_result": None},
            "resilience": {"display_name": "Resilience",
                           "panel_func": self._resilience_panel,
                           "update_func": self._update_resilience,
                           "icon": "mdi-file-search-outline", "output_area": [],
                           "latest_result": None},
        }
        self.performance_output = Output()
        self.reliability_output = Output()
        self.reliability_output2 = Output()
        self.robustness_output = Output()
        self.resilience_output = Output()

    # -- tab builders ----------------------------------------------------------------------

    def _single_card_tab(self, key, output, update):
        record = self.switch_dict[key]
        if record["output_area"]:
            return
        widgets = [v.Row(children=[self.display_card(output, lg=12, padding_x=True)])]
        update()
        record["output_area"] = widgets

    def _performance_panel(self):
        self._single_card_tab("performance", self.performance_output, self._update_performance)

    def _reliability_panel(self):
        record = self.switch_dict["reliability"]
        if record["output_area"]:
            return
        widgets = [v.Row(children=[self.display_card(self.reliability_output),
                                   self.display_card(self.reliability_output2)])]
        self._update_reliability()
        record["output_area"] = widgets

    def _robustness_panel(self):
        self._single_card_tab("robustness", self.robustness_output, self._update_robustness)

    def _resilience_panel(self):
        self._single_card_tab("resilience", self.resilience_output, self._update_resilience)

    # -- update handlers ---------------------------------------------------------------------

    def _setting(self, tab, key):
        return self.param_dict[tab][key]["output"]

    def _update_performance(self):
        if self.error_list:
            return  # no usable selection: the suite belongs to the former one
        record = self.switch_dict["performance"]
        with self.performance_output:
            clear_output()
            record["latest_result"] = self.ts.compare_accuracy_table(
                test_dataset=self.data_select.v_model)
            metric = self._setting("performance", "metric")
            options = record["latest_result"].options
            if metric not in options:
                raise ValueError("The accuracy comparison has no chart of metric %r; it has %s."
                                 % (metric, ", ".join(map(str, options))))
            chart = options[metric]
            _size(chart, self.flex_height(), self.flex_width())
            figvane.figvane_plot(chart)

    def _update_reliability(self):
        if self.error_list:
            return  # no usable selection: the suite belongs to the former one
        record = self.switch_dict["reliability"]
        with self.reliability_output:
            clear_output()
            alpha = _miscoverage(self._setting("reliability", "alpha"))
            split = self.data_select.v_model
            record["latest_result"] = self.ts.compare_reliability(
                train_dataset=split, test_dataset=split, alpha=alpha)
            chart = record["latest_result"].options["width"]
            _size(chart, self.flex_height(cols=2), self.flex_width(cols=2))
            _tilt_and_hide_legend(chart)
            figvane.figvane_plot(chart)
        with self.reliability_output2:
            clear_output()
            if record["latest_result"] is None:
                raise ValueError("There is no reliability result to draw the coverage of yet.")
            chart = record["latest_result"].options["coverage"]
            _tilt_and_hide_legend(chart)
            _size(chart, self.flex_height(cols=2), self.flex_width(cols=2))
            figvane.figvane_plot(chart)

    def _update_robustness(self):
        if self.error_list:
            return  # no usable selection: the suite belongs to the former one
        record = self.switch_dict["robustness"]
        with self.robustness_output:
            clear_output()
            levels = _noise_levels(self._setting("robustness", "noise_levels"))
            record["latest_result"] = self.ts.compare_robustness(
                dataset=self.data_select.v_model,
                perturb_features=self._setting("robustness", "perturb_features"),
                perturb_method=self._setting("robustness", "perturb_method"),
                noise_levels=levels,
                metric=self._setting("robustness", "metric"),
                random_state=self._setting("robustness", "random_state"))
            chart = record["latest_result"].options
            _size(chart, self.flex_height(), self.flex_width())
            figvane.figvane_plot(chart)

    def _update_resilience(self):
        if self.error_list:
            return  # no usable selection: the suite belongs to the former one
        record = self.switch_dict["resilience"]
        with self.resilience_output:
            clear_output()
            record["latest_result"] = self.ts.compare_resilience(
                dataset=self.data_select.v_model,
                method=self._setting("resilience", "method"),
                metric=self._setting("resilience", "metric"))
            chart = record["latest_result"].options
            _size(chart, self.flex_height(), self.flex_width())
            figvane.figvane_plot(chart)

    # -- the panel ----------------------------------------------------------------------------

    def _alert_area(self):
        return self.whole_panel.children[1].children[0]

    def _show_blocking(self, alerts):
        """Nothing can be compared: the alerts take the tab's place until a selection passes."""
        self.error_list = list(alerts)
        self._alert_area().children = list(alerts)

    def show_panel(self):
        register_btn = register_btn_popup(experiment=self.experiment.name,
                                          register_func=self.register_test_general)
        container = custom_widgets_container([register_btn])
        navigator = self.navigator(title="Model Comparison", tab_area=True,
                                   select_list=[self.dataset_select, self.data_select,
                                                self.model_select],
                                   custom_widgets=[container])
        self.panel_template(navigator)
        committed = {"names": list(self.model_select.v_models or [])}
        alerts = self.get_loading_error(model_selected=committed["names"])
        if alerts:
            self._show_blocking(alerts)
        else:
            self.initialize_panel()

        def commit_remaining(names):
            """Commit the chosen models that are still registered (none left: the alert shows)."""
            self.model_select.v_models = list(names)
            change_models(list(names), forced=True)

        registry = self.follow_registry(chosen=lambda: committed["names"],
                                        recommit=commit_remaining)

        def switch_btn(widget, event, data):
            registry.refresh()
            if self.error_list:
                return  # nothing can be drawn: the alerts stay on view
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            name = self.load_chosen_data(data)
            metrics, locked = _metric_choices(self.ds.task_type)
            settings = self.param_dict
            for tab in ("performance", "robustness"):
                settings[tab]["metric"]["info"] = list(metrics)
                settings[tab]["metric"]["default"] = metrics[0]
                if tab == "robustness":
                    features = settings[tab]["perturb_features"]
                    features["info"] = [_ALL_FEATURES] + list(self.ds.feature_names or [])
                    features["default"] = _ALL_FEATURES
            settings["resilience"]["metric"]["info"] = list(metrics)
            settings["resilience"]["metric"]["default"] = metrics[0]
            settings["reliability"]["alpha"]["disabled"] = locked
            self.sort_out_param()
            for tab in ("performance", "robustness", "resilience", "reliability"):
                self.refresh_setting_widgets(tab)
            # The splits offered are the new data set's; the chosen one stays when it has it.
            self.get_data_select(default=self.data_select.v_model
                                 if self.data_select.v_model in self.ds.get_data_list()
                                 else "test")
            self.get_model_select(relate_data=name)
            for record in self.switch_dict.values():
                record["latest_result"] = None
            change_models(list(self.model_select.v_models or []), forced=True)

        def connect_data(widget, event, data):
            if registry.refresh() or self.error_list:
                return
            self.initialize_panel()

        def change_models(names, forced=False):
            """Commit the selection ``names`` once the checks accept it; ``forced``: the former
            selection is gone (another data set, a deleted model), so a refusal is committed too."""
            alerts = self.get_loading_error(model_selected=names)
            if alerts:
                if forced or self.error_list:
                    # The former selection is gone (or nothing was drawable): nothing to go
                    # back to.
                    committed["names"] = list(names)
                    self._show_blocking(alerts)
                else:
                    self.model_select.v_models = list(committed["names"])
                    self.show_refusal(alerts)
                return
            try:
                models = [self._load_model(name) for name in names]
                suite = AuditBench(self.ds, models=models)
            except Exception:
                if not forced:
                    self.model_select.v_models = list(committed["names"])
                raise
            self.models = models
            self.model = models[0]
            self.ts = suite
            committed["names"] = list(names)
            self.error_list = []
            self.show_refusal([])
            self.initialize_panel()

        def connect_model(widget, event, data):
            names = list(data or [])
            registry.before_choice(names)
            change_models(names)

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel
