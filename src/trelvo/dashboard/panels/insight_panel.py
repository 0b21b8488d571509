"""The explainability panel: one registered model explained globally and for one sample.

Two tabs, each with the setting "Method": "Inherent Interpretability" (the
model's own interpretation) or "Post-hoc Explainability" (model-agnostic
explainers). The global tab draws a feature-importance chart linked to the
effect chart of one feature: a click on a bar draws that feature's effect, and
the register button registers the effect of the feature last clicked. The local
tab explains one sample of the chosen split. A mixture-of-experts model gets
the setting of the expert to interpret in both tabs.

All charts come from one ``Explainability`` engine built on a test suite over
the panel's data set and model. A model is used only once the framework's
checks accept it and it is loaded with its suite and engine; a refused change
leaves the model, the engine and the charts as they were.
"""

import copy
import time
from typing import Optional

import ipyvuetify as v
from IPython.display import clear_output, display
from ipywidgets import Output

import figvane
from figvane.render.local_server.utils import get_resource
from trelvo.dashboard.custom_widgets.chart_events import ChartEvents
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_widgets_container, register_btn_popup
from trelvo.dashboard.utils.explainability import Explainability
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["InsightPanel"]

INHERENT = "Inherent Interpretability"
POST_HOC = "Post-hoc Explainability"
METHODS = [INHERENT, POST_HOC]
NO_EFFECT_TEXT = "No llm for this feature"
DECISION_TREES = ("TrSplittreeRegressor", "TrSplittreeClassifier")
EXPERT_MIXTURES = ("TrMoERegressor", "TrMoEClassifier")
# The colour of an importance bar as stored: the drawn chart highlights the feature shown.
_PLAIN_BAR = "#1f77b4"


def _method_setting():
    return {"default": INHERENT, "type": str, "info": list(METHODS), "label": "Method",
            "control": {"model_idx": [INHERENT]}}


def _expert_setting(n_clusters, disabled):
    """The expert index setting of a mixture of experts with ``n_clusters`` experts."""
    return {"default": "0", "type": int, "info": [str(k) for k in range(n_clusters)],
            "label": "Expert Index", "disabled": bool(disabled)}


def _class_name(model):
    return type(model).__name__


def _cluster_count(model):
    """The number of experts of a mixture-of-experts model (KeyError when it has none)."""
    params = model.get_params()
    if "n_clusters" not in params:
        raise KeyError("The mixture-of-experts model %s has no parameter 'n_clusters'."
                       % getattr(model, "name", _class_name(model)))
    return int(params["n_clusters"])


def _error_column(exc):
    message = str(exc) or type(exc).__name__
    return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="12", children=[
        v.Alert(class_="mx-4 py-2", type="error", dense=True, dismissible=True, v_model=True,
                children=[message])])


def _no_model_alert(data_name):
    text = ("No model is registered for data set %s: train and register a model in the model "
            "training panel first." % data_name)
    return v.Alert(type="warning", dense=True, outlined=True, dismissible=True, v_model=True,
                   class_="trelvo-loading-alert ma-2", children=[text])


def _placeholder_size(width, height):
    """Figure placeholder size in hundreds of pixels; a text width is a CSS size and stays."""
    return (width if isinstance(width, str) else width / 100, height / 100)


def _setting_text(value):
    return value if isinstance(value, str) else str(value)


class InsightPanel(BasePanel):
    """Panel for tesing explainability of model"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        # the models offered are those of the data set the select shows (the panel's own)
        shown = self.dataset_select.v_model
        related = shown if shown in self.dataset_list else (
            self.dataset_list[0] if self.dataset_list else "")
        self.get_model_select(relate_data=related, multiple_select=False)
        if param_dict is None:
            self.param_dict = {
                "global": {"method": _method_setting()},
                "local": {
                    "method": _method_setting(),
                    "sample_idx": {"default": "0", "type": int,
                                   "info": {"step": 1, "min": 0, "max": 10000},
                                   "label": "Sample Index"},
                },
            }
            self.sort_out_param()
        self.switch_dict = {
            "global": {"display_name": "Global", "icon": "mdi-table-column",
                       "panel_func": self._global_panel, "update_func": self._update_global,
                       "output_area": [], "latest_result": None},
            "local": {"display_name": "Local", "icon": "mdi-table-row",
                      "panel_func": self._local_panel, "update_func": self._update_local,
                      "output_area": [], "latest_result": None},
        }
        self.global_out = Output()
        self.global_out2 = Output()
        self.local_out = Output()
        self.local_out2 = Output()
        self.global_output_widgets = v.Row(children=[])
        self.local_output_widgets = v.Row(children=[])
        suite = AuditBench(dataset=self.ds, model=self.model)
        self.explainability_obj = Explainability(suite, model_name=_class_name(self.model))
        self.event_id = None
        # What the linked importance chart under ``event_id`` was drawn with.
        self._linked_run = None
        # Alerts that take the tabs' place while no usable model is chosen.
        self._blocking = []
        # Carries clicks on the linked importance chart to the kernel; the effect
        # chart of the clicked feature replaces the content of ``global_out2``.
        self.chart_events = ChartEvents(output=self.global_out2, show_output=False)

    # -- tab builders ------------------------------------------------------------------------

    def _global_panel(self):
        record = self.switch_dict["global"]
        if not record["output_area"]:
            record["output_area"] = [self.global_output_widgets]
            self._update_global()

    def _local_panel(self):
        record = self.switch_dict["local"]
        if not record["output_area"]:
            record["output_area"] = [self.local_output_widgets]
            self._update_local()

    # -- update handlers ---------------------------------------------------------------------

    def _update_global(self):
        """Draw the global tab: feature importance linked to the effect of one feature."""
        if self._blocking:
            self.global_output_widgets.children = list(self._blocking)
            return
        settings = self.param_dict["global"]
        method = settings["method"]["output"]
        if method not in METHODS:
            raise ValueError("Unknown method %r: choose %s." % (method, " or ".join(METHODS)))
        self._sync_expert_setting("global")
        split = self.data_select.v_model
        size = (self.flex_width(cols=2), self.flex_height(cols=2))
        engine = self.explainability_obj
        model_idx = None
        if method == INHERENT:
            model_idx = int(settings["model_idx"]["output"]) if "model_idx" in settings else 0
            link_id = "interpret_effect" + repr(time.time())
            try:
                importance = engine.interpret_overall_imp(link_id=link_id, dataset=split,
                                                          model_idx=model_idx, figsize=size)
                importance_options = importance.options
            except Exception as exc:  # the model offers no such interpretation: shown in the tab
                self.global_output_widgets.children = [_error_column(exc)]
                return
            if _class_name(self.model) in DECISION_TREES:
                importance_options["figsize"] = {"width": self.flex_width(),
                                                 "height": self.flex_height()}
                with self.global_out2:
                    clear_output()
                self.global_output_widgets.children = [self.display_card(self.global_out, lg=12)]
                with self.global_out:
                    clear_output()
                    figvane.figvane_plot(importance_options)
                self.switch_dict["global"]["latest_result"] = ValidationResult(
                    key="explain_global", data=engine.ts.get_dataset().name,
                    model=engine.ts.get_model().name,
                    inputs=self._inputs({"dataset": split}, "global"),
                    options={"result1": importance_options, "result2": None})
                # a tree chart is not linked: nothing clicked in an earlier chart applies
                self.event_id = None
                self._linked_run = None
                return
            event_id = importance_options["event"]["event_id"]
            default_feature = str(importance_options["series"][0]["x_value"][-1])
            effect = engine.interpret_global_effect(chart_id=link_id, model_idx=model_idx,
                                                    dataset=split,
                                                    defalut_feature=default_feature,
                                                    figsize=size)
            effect_options = effect.options
        else:
            link_id = "explain_effect" + repr(time.time())
            importance = engine.explain_overall_imp(link_id=link_id, dataset=split, figsize=size)
            importance_options = importance.options
            event_id = importance_options["event"]["event_id"]
            default_feature = str(importance_options["series"][0]["x_value"][-1])
            effect = engine.explain_gloabl_effect(default_feature=default_feature,
                                                  chart_id=link_id, dataset=split, figsize=size)
            effect_options = effect.options
        self.chart_events.link_id = link_id
        with self.global_out2:
            clear_output()
            if effect_options is None:
                display({"text/plain": NO_EFFECT_TEXT}, raw=True)
            else:
                figvane.Figure(chart_id=link_id,
                               figsize=_placeholder_size(size[0], size[1])).show()
                figvane.figvane_plot(effect_options)
        second = self.display_card(self.global_out2)
        card = second.children[0]
        card.children = list(card.children) + [self.chart_events]
        self.global_output_widgets.children = [self.display_card(self.global_out), second]
        with self.global_out:
            clear_output()
            figvane.figvane_plot(importance_options)
        if effect_options is not None:
            effect_options["chart_id"] = None
            effect_options["link_id"] = None
        importance_options["series"][0]["data"][-1]["itemStyle"]["color"] = _PLAIN_BAR
        self.switch_dict["global"]["latest_result"] = ValidationResult(
            key="explain_global", data=engine.ts.get_dataset().name,
            model=engine.ts.get_model().name,
            inputs=self._inputs({"dataset": split, "feature": default_feature}, "global"),
            options={"result1": importance_options, "result2": effect_options})
        self.event_id = event_id
        self._linked_run = {"method": method, "dataset": split, "model_idx": model_idx,
                            "figsize": size, "engine": engine}

    def _update_local(self):
        """Draw the local tab: two explanations of one sample of the split."""
        if self._blocking:
            self.local_output_widgets.children = list(self._blocking)
            return
        settings = self.param_dict["local"]
        method = settings["method"]["output"]
        if method not in METHODS:
            raise ValueError("Unknown method %r: choose %s." % (method, " or ".join(METHODS)))
        self._sync_expert_setting("local")
        split = self.data_select.v_model
        sample_idx = settings["sample_idx"]["output"]
        size = (self.flex_width(cols=2), self.flex_height(cols=2))
        engine = self.explainability_obj
        if method == INHERENT:
            model_idx = int(settings["model_idx"]["output"]) if "model_idx" in settings else 0
            try:
                first = engine.interpret_pointwise_imp(dataset=split, model_idx=model_idx,
                                                       sample_idx=sample_idx, figsize=size)
                first_options = first.options
                second = engine.interpret_local_ei(dataset=split, model_idx=model_idx,
                                                   sample_idx=sample_idx, figsize=size)
                second_options = None if second is None else second.options
            except Exception as exc:  # the model offers no such interpretation: shown in the tab
                self.local_output_widgets.children = [_error_column(exc)]
                return
            if _class_name(self.model) in DECISION_TREES:
                first_options["figsize"] = {"width": self.flex_width(),
                                            "height": self.flex_height()}
                self.local_output_widgets.children = [self.display_card(self.local_out, lg=12)]
            else:
                self.local_output_widgets.children = [self.display_card(self.local_out),
                                                      self.display_card(self.local_out2)]
        else:
            first = engine.explain_local_lime(dataset=split, sample_idx=sample_idx, figsize=size)
            second = engine.explain_local_shap(dataset=split, sample_idx=sample_idx, figsize=size)
            first_options, second_options = first.options, second.options
            self.local_output_widgets.children = [self.display_card(self.local_out),
                                                  self.display_card(self.local_out2)]
        with self.local_out:
            clear_output()
            figvane.figvane_plot(first_options)
        with self.local_out2:
            clear_output()
            if second_options is not None:
                figvane.render.utils.figvane_plot(second_options)
        self.switch_dict["local"]["latest_result"] = ValidationResult(
            key="explain_local", data=engine.ts.get_dataset().name,
            model=engine.ts.get_model().name,
            inputs=self._inputs({"dataset": split, "sample_idx": sample_idx}, "local"),
            options={"result1": first_options, "result2": second_options})

    def _inputs(self, inputs, tab):
        """The stored inputs of a result; with the expert interpreted when the tab has one."""
        settings = self.param_dict[tab]
        if "model_idx" in settings and settings["method"]["output"] == INHERENT:
            inputs["model_idx"] = int(settings["model_idx"]["output"])
        return inputs

    def _sync_expert_setting(self, tab):
        """Enable the expert index of ``tab`` exactly while the tab's own method is inherent."""
        settings = self.param_dict[tab]
        desc = settings.get("model_idx")
        if desc is None:
            return
        disabled = settings["method"]["output"] != INHERENT
        if bool(desc.get("disabled", False)) == disabled:
            return
        for entry in settings.values():
            if "output" in entry:
                entry["default"] = _setting_text(entry["output"])
        desc["disabled"] = disabled
        self.refresh_setting_widgets(tab)

    def _expertmix_params_update(self):
        """Carry the settings over into their defaults and add or remove the expert index."""
        settings = self.param_dict
        settings["global"]["method"]["default"] = settings["global"]["method"]["output"]
        settings["local"]["method"]["default"] = settings["local"]["method"]["output"]
        settings["local"]["sample_idx"]["default"] = _setting_text(
            settings["local"]["sample_idx"]["output"])
        if _class_name(self.model) in EXPERT_MIXTURES:
            n_clusters = _cluster_count(self.model)
            for tab in ("global", "local"):
                disabled = settings[tab]["method"]["output"] != INHERENT
                settings[tab]["model_idx"] = _expert_setting(n_clusters, disabled)
            self.sort_out_param()
            self.refresh_setting_widgets("global")
            self.refresh_setting_widgets("local")
        else:
            for tab in ("global", "local"):
                if "model_idx" in settings[tab]:
                    del settings[tab]["model_idx"]
                    self.refresh_setting_widgets(tab)

    # -- the panel ---------------------------------------------------------------------------

    def show_panel(self):
        committed = {"name": self.model_select.v_model if self.model is not None else None}

        def current_tab():
            keys = list(self.switch_dict)
            index = self.selected_item.v_model
            return keys[index] if isinstance(index, int) and 0 <= index < len(keys) else None

        def register_test():
            record = self.switch_dict["global"]
            stored = record["latest_result"]
            run = self._linked_run
            if current_tab() == "global" and self.event_id is not None and stored is not None \
                    and run is not None:
                result = copy.deepcopy(stored)
                state = get_resource(self.event_id)
                if state.get("selected"):
                    feature = state["selected"]
                    engine = run["engine"]
                    if run["method"] == POST_HOC:
                        effect = engine.explain_gloabl_effect(
                            default_feature=feature, chart_id=None, dataset=run["dataset"],
                            figsize=run["figsize"])
                    else:
                        effect = engine.interpret_global_effect(
                            chart_id=None, model_idx=run["model_idx"], dataset=run["dataset"],
                            defalut_feature=feature, figsize=run["figsize"])
                    effect_options = effect.options
                    result.inputs["feature"] = feature
                else:
                    effect_options = result.options["result2"]
                result.options = {"result1": stored.options["result1"], "result2": effect_options}
                record["latest_result"] = result
            self.register_test_general()

        register_btn = register_btn_popup(experiment=self.experiment.name,
                                          register_func=register_test)
        container = custom_widgets_container([register_btn])
        navigator = self.navigator(title="Model Explainability", tab_area=True,
                                   select_list=[self.dataset_select, self.data_select,
                                                self.model_select],
                                   custom_widgets=[container])
        self.panel_template(navigator)
        self._expertmix_params_update()
        if self.model is None:
            self._blocking = self._model_alerts(committed["name"])
        self.initialize_panel()

        def error_area():
            return self.whole_panel.children[1].children[0]

        def block(alerts):
            self._blocking = list(alerts)
            self.event_id = None
            self._linked_run = None
            self.global_output_widgets.children = list(alerts)
            self.local_output_widgets.children = list(alerts)
            error_area().children = list(alerts)

        def change_model(name, from_data=False):
            alerts = self._model_alerts(name)
            if alerts:
                if from_data or self._blocking or committed["name"] is None:
                    if from_data:
                        committed["name"] = name  # the model explained before is gone
                    block(alerts)
                else:
                    self.model_select.v_model = committed["name"]
                    self.show_refusal(alerts)
                return
            try:
                model = self._load_model(name)
                if _class_name(model) in EXPERT_MIXTURES:
                    _cluster_count(model)
                suite = AuditBench(self.ds, model=model)
                engine = Explainability(suite, model_name=_class_name(model))
            except Exception:
                if not from_data and committed["name"] is not None:
                    self.model_select.v_model = committed["name"]
                raise
            self.model = model
            self.ts = suite
            self.explainability_obj = engine
            self.event_id = None
            self._linked_run = None
            committed["name"] = name
            self._blocking = []
            self.show_refusal([])
            self._expertmix_params_update()
            self.initialize_panel()

        def explain_remaining(names):
            self.model_select.v_model = names[0] if names else None
            change_model(self.model_select.v_model, from_data=True)

        registry = self.follow_registry(
            chosen=lambda: [] if committed["name"] is None else [committed["name"]],
            recommit=explain_remaining)

        def switch_btn(widget, event, data):
            registry.refresh()
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            name = self.load_chosen_data(data)
            self.sort_out_param()
            self.get_data_select(default=self.data_select.v_model
                                 if self.data_select.v_model in self.ds.get_data_list()
                                 else "test")
            self.get_model_select(relate_data=name, multiple_select=False)
            change_model(self.model_select.v_model, from_data=True)

        def connect_data(widget, event, data):
            if not registry.refresh():
                change_model(self.model_select.v_model, from_data=True)

        def connect_model(widget, event, data):
            registry.before_choice([] if data is None else [data])
            change_model(data)

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel

    def _model_alerts(self, name):
        """Why the model ``name`` cannot be explained on the data set (empty list: it can)."""
        if name is None and self.ds.data is not None and not self.model_list:
            return [_no_model_alert(self.ds.name)]
        return self.get_loading_error(model_selected=[] if name is None else [name])
