"""The weakness slicing panel: the segments of the data on which a registered model does poorly.

One tab, "Weakness": the weak-segment engine slices the chosen data split of
the target model by the chosen weakness (performance, overfit, reliability or
robustness); the first card lists the segments found, weakest first, and a
click on a row draws that segment's chart in the second card, beside the
comparison models when some are chosen.

A change of data set loads its first registered model as the new target and
builds a new engine on the new data set; a change of target or comparison
models is taken only once the models are loaded and the framework's checks
accept them, so a refused change leaves the panel as it was.
"""

from typing import Optional

import ipyvuetify as v
import ipywidgets
from IPython.display import clear_output, display

import figvane
from trelvo.dashboard.custom_widgets import TrelvoRowSelectableTable
from trelvo.dashboard.panels._shared import registered_name
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_widgets_container, register_btn_popup
from trelvo.dashboard.utils.weakness_slicing import WeaknessSlicing
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from trelvo.utils.typecheck import check_types

__all__ = ["WeakspotPanel"]

_GRID_ROWS = 10
_OVERFIT_ON_TRAIN = 'Overfit does not support data "train"'


def _metric_list(task_type):
    return CLASSIFICATION_METRICS if task_type == "Classification" else REGRESSION_METRICS


def _cell(value):
    """A table cell as a plain Python value the browser can receive."""
    if hasattr(value, "item") and callable(value.item):
        try:
            return value.item()
        except (ValueError, TypeError):
            pass
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def _alert(text):
    return v.Alert(type="error", dense=True, dismissible=True, children=[text])


class WeakspotPanel(BasePanel):
    """Panel for testing model weakness"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         overflow_y="visible", param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test", exclude=["main"])
        related = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=related)
        if param_dict is None:
            metrics = _metric_list(self.dataset_info()["task_type"])
            self.param_dict = {"diagnose": {
                "weakness_type": {"default": "Performance", "type": str,
                                  "info": ["Performance", "Overfit", "Reliability",
                                           "Robustness"],
                                  "label": "Weakness Type"},
                "slice_method": {"default": "Uniform", "type": str,
                                 "info": ["Uniform", "Quantile", "Auto-XGB1"],
                                 "label": "Slice Method"},
                "n_bins": {"default": "5", "type": int,
                           "info": {"step": 1, "min": 0, "max": 100},
                           "label": "Max Num of Bins"},
                "metric": {"default": metrics[0], "type": str, "info": metrics,
                           "label": "Metric"},
                "random_state": {"default": "0", "type": int,
                                 "info": {"step": 1, "min": 0, "max": 10000},
                                 "label": "Random State"},
            }}
            self.sort_out_param()
        target = self.model_list[0] if self.model_list else None
        self.target_model_select = v.Select(class_="my-2", required=True,
                                            dense=True, outlined=True, v_model=target,
                                            hide_details=True, label="Select Target Model",
                                            items=self.model_list)
        self.model_select.label = "Select Comparison Models"
        self.model_select.items = [name for name in self.model_list if name != target]
        self.model_select.v_models = []
        self.compared_model = []
        self.target_model = None
        self.segmented_analysis = None
        if self.target_model_select.v_model is not None:
            self.target_model = self._load_model(self.target_model_select.v_model)
            self.segmented_analysis = WeaknessSlicing(dataset=self.ds, model=self.target_model)
        self.switch_dict = {"diagnose": {"panel_func": self._diagnose_panel,
                                         "update_func": self._update_diagnose,
                                         "output_area": [],
                                         "display_name": "Weakness",
                                         "latest_result": None}}
        self.diagnose_out = ipywidgets.Output()
        self.diagnose_out2 = ipywidgets.Output()
        self.data_grid = None
        self._committed_comparisons = []

    # -- models ---------------------------------------------------------------------------

    def _load(self, name):
        return self.model_zoo.load_registered_model(name=name, version=self.related_models[name])

    def _offer_models(self):
        """The target select offers every registered model, the comparison select the others."""
        self.target_model_select.items = list(self.model_list)
        target = self.target_model.name if self.target_model is not None else None
        self.model_select.items = [name for name in self.model_list if name != target]

    def _in_use(self):
        """The registered names of the target and the comparison models in use."""
        target = [self.target_model.name] if self.target_model is not None else []
        return target + list(self._committed_comparisons)

    def _use_remaining(self, names):
        """Go on with the models in use that are still registered: the target with the
        comparisons left, or, with the target gone, no target and no comparisons."""
        target = self.target_model.name if self.target_model is not None else None
        comparisons = [name for name in self._committed_comparisons if name in names]
        self.switch_dict["diagnose"]["latest_result"] = None
        if target is None or target not in names:
            self.target_model = None
            self.segmented_analysis = None
            self.compared_model = []
            self._committed_comparisons = []
            self.data_grid = None
            self.target_model_select.v_model = None
            self._offer_models()
            self.model_select.v_models = []
            with self.diagnose_out2:
                clear_output()
            self.initialize_panel()
            return
        # the target may be registered anew: it is loaded again, with a new engine
        self.target_model_select.v_model = target
        self.model_select.v_models = list(comparisons)
        errors = self._commit_comparisons(comparisons)
        if errors:  # the names are registered: only a failing data set check is left
            self._show_refusal(errors)
        self._offer_models()
        self.segmented_analysis = WeaknessSlicing(dataset=self.ds, model=self.target_model)
        self.initialize_panel()

    def _no_target_text(self):
        if not self.model_list:
            return ("No model is registered for data set %s: register a model for it first."
                    % getattr(self.ds, "name", ""))
        return "No target model is chosen: choose a registered target model."

    # -- the tab ----------------------------------------------------------------------------

    def _diagnose_panel(self):
        record = self.switch_dict["diagnose"]
        if not record["output_area"]:
            widgets = [v.Row(children=[self.display_card(self.diagnose_out),
                                       self.display_card(self.diagnose_out2)])]
            self._update_diagnose()
            record["output_area"] = widgets
        # a tab shown again shows the grid of the last completed diagnosis, if there is one
        if self.data_grid is not None:
            with self.diagnose_out:
                clear_output()
                display(self.data_grid)

    def _setting(self, key):
        return self.param_dict["diagnose"][key]["output"]

    def _refuse(self, text):
        alert = _alert(text)
        with self.diagnose_out:
            clear_output()
            display(alert)
        with self.diagnose_out2:
            clear_output()

    def _update_diagnose(self):
        if self.segmented_analysis is None:
            self._refuse(self._no_target_text())
            return
        weakness = str(self._setting("weakness_type")).lower()
        if self.data_select.v_model == "train" and weakness == "overfit":
            self._refuse(_OVERFIT_ON_TRAIN)
            return
        engine = self.segmented_analysis
        engine.slicing_diagnose(compared_models=self.compared_model,
                                dataset=self.data_select.v_model,
                                method=str(self._setting("slice_method")).lower(),
                                features=None,
                                bins=self._setting("n_bins"),
                                metric=weakness,
                                performance_metric=self._setting("metric"))
        tmp_table = engine.result.table.round(4)
        data_grid = TrelvoRowSelectableTable(
            desserts=[[_cell(x) for x in row]
                      for row in tmp_table.head(_GRID_ROWS).itertuples(index=False)],
            headers=[str(column) for column in tmp_table.columns], selected_idx=0,
            # as tall as the segment's chart beside it; wider or longer tables scroll in it
            fixed_header=True, height="%dpx" % self.flex_height(cols=2))
        self.data_grid = data_grid
        compared = list(self.compared_model)
        record = self.switch_dict["diagnose"]

        def show_related(data):
            data_grid.selected_idx = data
            segment_table = engine.result.table.iloc[data]
            width = self.flex_width(cols=2)
            height = self.flex_height(cols=2)
            if not compared:
                result = engine.plot_marginal(feature=segment_table["Feature"],
                                              segment_id=segment_table.name,
                                              figsize=(width, height))
            else:
                result = engine.plot_compare_marginal(feature=segment_table["Feature"],
                                                      segment_id=int(segment_table.name),
                                                      figsize=(width, height))
            record["latest_result"] = result
            with self.diagnose_out2:
                clear_output()
                figvane.figvane_plot(result.options)

        self.show_related = show_related
        # the grid sits in an output area, out of the framework's reach: guard its clicks here
        data_grid.on_click(self.guard(show_related))
        with self.diagnose_out:
            clear_output()
            display(data_grid)
        if len(engine.result.table):
            show_related(0)
        else:
            with self.diagnose_out2:
                clear_output()

    # -- the panel ------------------------------------------------------------------------------

    def _commit_comparisons(self, data):
        """Load the chosen comparison models and the target; take them only if all checks pass."""
        names = list(data or [])
        target_name = self.target_model_select.v_model
        errors = self.get_loading_error(
            model_selected=([target_name] if target_name is not None else []) + names)
        if errors:
            return errors
        models = [self._load(name) for name in names]
        target = self._load_model(target_name)
        compared = [m for m in models if registered_name(m.name) != target.name]
        for model in compared:
            model.name = registered_name(model.name)
        self.models = models
        self.target_model = target
        self.compared_model = compared
        self._committed_comparisons = names
        return []

    def _show_refusal(self, errors):
        self.show_refusal(errors)

    def show_panel(self):
        register = register_btn_popup(experiment=self.experiment.name,
                                      register_func=self.register_test_general)
        container = custom_widgets_container([register])
        navigator = self.navigator(title="Model Weakness",
                                   select_list=[self.dataset_select, self.data_select,
                                                self.target_model_select, self.model_select],
                                   custom_widgets=[container])
        self.panel_template(navigator)
        self.initialize_panel()
        registry = self.follow_registry(chosen=self._in_use, recommit=self._use_remaining,
                                        selects=[self.target_model_select, self.model_select])

        def connect_dataset(widget, event, data):
            name = self.load_chosen_data(data)
            metrics = _metric_list(self.ds.task_type)
            self.param_dict["diagnose"]["metric"]["info"] = metrics
            self.param_dict["diagnose"]["metric"]["default"] = metrics[0]
            self.sort_out_param()
            self.refresh_setting_widgets("diagnose")
            # what the panel showed belongs to the former data set
            self.segmented_analysis = None
            self.target_model = None
            self.compared_model = []
            self._committed_comparisons = []
            self.data_grid = None
            self.switch_dict["diagnose"]["latest_result"] = None
            for area in (self.diagnose_out, self.diagnose_out2):
                with area:
                    clear_output()
            self.get_model_select(relate_data=name)
            self.target_model_select.v_model = []
            self.target_model_select.items = self.model_list
            self.target_model_select.v_model = self.model_list[0] if self.model_list else None
            self.model_select.v_models = self.model_list[1:3]
            if not self.model_list:
                self.model_select.items = []
                self.initialize_panel()
                return
            self.target_model = self._load_model(self.target_model_select.v_model)
            self.segmented_analysis = WeaknessSlicing(dataset=self.ds, model=self.target_model)
            if not connect_model(None, None, self.model_select.v_models):
                self.model_select.v_models = []
                self.initialize_panel()

        def connect_data(widget, event, data):
            if not registry.refresh():
                self.initialize_panel()

        def choose_comparisons(widget, event, data):
            target = [self.target_model.name] if self.target_model is not None else []
            registry.before_choice(target + list(data or []))
            connect_model(widget, event, data)

        def connect_model(widget, event, data):
            previous = list(self._committed_comparisons)
            try:
                errors = self._commit_comparisons(data)
            except Exception:
                self.model_select.v_models = previous
                raise
            if errors:
                self.model_select.v_models = previous
                self._show_refusal(errors)
                return False
            self.initialize_panel()
            return True

        def connet_target_model(widget, event, data):
            name = self.target_model_select.v_model
            registry.before_choice([name] if name is not None else [])
            previous = self.target_model.name if self.target_model is not None else None
            errors = self.get_loading_error(model_selected=[name] if name is not None else [])
            if errors:
                self.target_model_select.v_model = previous
                self._show_refusal(errors)
                return
            try:
                target = self._load_model(name)
                engine = WeaknessSlicing(dataset=self.ds, model=target)
            except Exception:
                self.target_model_select.v_model = previous
                raise
            self.target_model = target
            self.model_select.items = [name for name in self.model_list if name != target.name]
            self.model_select.v_models = []
            self.compared_model = []
            self._committed_comparisons = []
            self.segmented_analysis = engine
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", choose_comparisons)
        self.target_model_select.on_event("change", connet_target_model)
        return self.whole_panel
