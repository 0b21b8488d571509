"""The model tuning panel: search a model type's hyper-parameters and register a candidate.

The panel holds one model roster for its data set. Beside the data set and
model type selects, the search method, the metric of the data set's task and
the tuned parameters ("Parameter Grid") are chosen; the "Training" tab holds
the candidate values of each tuned parameter, the search settings (folds,
iterations, particles) and the "Search" button. A search runs the grid,
Optuna or particle-swarm tuner on the training part; its candidates are
listed best first, and its parallel-coordinates chart is drawn. Registering a
candidate builds a model of the tuned type with the candidate's parameters,
adds it to the roster, trains it there and registers it through the
workspace, under the name typed in "Register name": each search proposes a
free name that says the model was tuned ("XGBoost-tuned"), and a name that
the roster or the registry holds already is refused.

For the Optuna and particle-swarm searches a numeric parameter with several
values is searched over the range from its smallest to its largest value;
any other parameter is searched over the values given.
"""

from collections import OrderedDict
from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
from IPython.display import clear_output
from scipy import stats

import figvane
from trelvo.dashboard.custom_widgets import TrelvoRegisterDataTable
from trelvo.dashboard.custom_widgets._visibility import hide, show
from trelvo.dashboard.panels import component
from trelvo.dashboard.panels._shared import model_class, model_type_select
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import (SettingMultiSelect, SettingSelect, convert_value,
                                               custom_snackbar, get_param_tune_widget)
from trelvo.dashboard.panels.config import MODEL_DICT, MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from trelvo.dashboard.panels.roster_panel import model_name_refusal
from trelvo.models.tune.fullgrid import ModelTuneFullgrid
from trelvo.models.tune.optuna import ModelTuneOptuna
from trelvo.models.tune.swarmtune import ModelTunePSO
from trelvo.utils.constants import (CLASSIFICATION_METRIC_DEFAULT, CLASSIFICATION_METRICS,
                                    REGRESSION, REGRESSION_METRIC_DEFAULT, REGRESSION_METRICS)
from trelvo.utils.typecheck import check_types

__all__ = ["HyperparamPanel", "DEFAULT_GRIDS", "SEARCH_METHODS"]

GRID, OPTUNA, PSO = "Grid Search", "Optuna Search", "PSO Search"
SEARCH_METHODS = (GRID, OPTUNA, PSO)

# Candidate values a search starts from, per model type (texts as typed in the
# editor). Small on purpose: a grid over them takes seconds on a small data set.
DEFAULT_GRIDS = {
    "glm": {"alpha": "0.001, 0.01, 0.1, 1.0", "l1_ratio": "0.1, 0.5, 0.9",
            "C": "0.01, 0.1, 1.0, 10.0"},
    "tree": {"max_depth": "2, 4, 6", "min_samples_leaf": "1, 10"},
    "gbm": {"max_depth": "2, 3", "learning_rate": "0.05, 0.1"},
    "xgboost": {"max_depth": "1, 2, 3", "learning_rate": "0.1, 0.3"},
    "lgbm": {"max_depth": "2, 3", "learning_rate": "0.05, 0.1"},
    "catboost": {"max_depth": "2, 4", "learning_rate": "0.05, 0.1"},
    "rf": {"max_depth": "2, 4, 6", "min_samples_leaf": "1, 10"},
    "moe": {"n_clusters": "2, 3", "max_depth": "1, 2"},
    "glmtreeboost": {"n_estimators": "50, 100", "learning_rate": "0.05, 0.1"},
    "branchnet": {"n_estimators": "50, 100", "learning_rate": "0.05, 0.1"},
}

# Classes that take the data set's feature names and types as arguments.
_FEATURE_CLASSES = ("TrElasticNet", "TrLogisticRegression")
# Parameters that are never tuned: the seed.
_UNTUNED = ("random_state",)
_SEED = 0
_CANDIDATE = "Candidate %d"
_TUNED_SUFFIX = "-tuned"
# The roster's refusal of a model name it holds, also given for a registered model's name.
_NAME_TAKEN = "Model name %s exists, please provide a new name."
_CHART_HEIGHT = 420
# Search settings used when a given settings table lacks them.
_SETTING_DEFAULTS = {"cv": 3, "n_iter": 10, "n_particles": 4}


def _heading(text):
    return v.Html(tag="div", class_="text-subtitle1", style_="font-size: 20px", children=[text])


def _plain(value):
    """A cell value the page can hold: Python numbers, None for NaN, text for anything else."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float):
        return None if value != value else round(value, 4)
    if value is None:
        return "None"
    if isinstance(value, (bool, int, str)):
        return value
    return str(value)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _tunable(model_obj):
    """Parameter key -> descriptor of the parameters of ``model_obj`` that a search may tune."""
    return OrderedDict((key, desc) for key, desc in MODEL_PARAM_DICT[model_obj].items()
                       if desc["type"] in (int, float, str) and key not in _UNTUNED)


class HyperparamPanel(BasePanel):
    """Panel for tuning the hyper-parameters of a model and registering a tuned model"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self.dataset_zoo()
        self.inverse_name_dict = {value: key for key, value in MODEL_NAME_GENERAL.items()}
        self.model_type_select = model_type_select()
        self.model_type = self.inverse_name_dict[self.model_type_select.v_model]
        task_type = self._task_type()
        self.model_obj = model_class(self.model_type, task_type)
        self.method_select = v.Select(label="Search Method", items=list(SEARCH_METHODS),
                                      v_model=GRID, dense=True, outlined=True,
                                      hide_details=True, class_="trelvo-method-select")
        self.metric_select = v.Select(label="Metric", dense=True, outlined=True,
                                      hide_details=True, class_="trelvo-metric-select")
        self._set_metrics(task_type)
        self.grid_select = SettingMultiSelect(label="Parameter Grid", dense=True, outlined=True,
                                              hide_details=True, chips=True, small_chips=True,
                                              deletable_chips=True,
                                              class_="trelvo-grid-select")
        self.grid_widgets = OrderedDict()
        self.grid_row = None
        self._set_grid_choices()
        self.candidate_select = SettingSelect(label="Model to register", items=[], v_model=None,
                                              dense=True, outlined=True, hide_details=True,
                                              class_="trelvo-candidate-select")
        # The name the chosen candidate is registered under; each search proposes a free
        # one that says the model was tuned ("XGBoost-tuned").
        self.register_name = v.TextField(label="Register name", v_model="", dense=True,
                                         outlined=True, hide_details=True,
                                         class_="trelvo-tuned-name")
        self.candidate_table = TrelvoRegisterDataTable(headers=[], items=[], title="Candidates",
                                                       style_="width: 100%",
                                                       class_="trelvo-candidates")
        self.chart_out = widgets.Output()
        if param_dict is None:
            self.param_dict = {"train": {
                "cv": {"default": "3", "type": int, "info": {"step": 1, "min": 2, "max": 20},
                       "label": "CV Folds"},
                "n_iter": {"default": "10", "type": int,
                           "info": {"step": 1, "min": 1, "max": 1000},
                           "label": "Num of Iterations"},
                "n_particles": {"default": "4", "type": int,
                                "info": {"step": 1, "min": 1, "max": 100},
                                "label": "Num of Particles"},
            }}
            self.sort_out_param()
        self.switch_dict = {"train": {"display_name": "Training",
                                      "panel_func": self._train_panel,
                                      "update_func": None,
                                      "icon": "mdi-tune",
                                      "output_area": [],
                                      "latest_result": None}}
        self.tune_result = None
        self._tuned = None
        self._candidates = {}
        self.snackbar = None
        self.result_card = None
        self.error_list = []
        self._show_method_settings()

        def register_row(record):
            self._register_candidate(record["index"])

        self.candidate_table.on_click(register_row)
        # The "Model Registered" snackbar reports a registration, not the guard's "Done".
        component.success_message(None)(self.candidate_table.vue_click_btn)

    # -- data set facts, model class and metric ---------------------------------------------

    def _task_type(self):
        """The task type of the panel's data set (the workspace's while it holds no data)."""
        if getattr(self.ds, "data", None) is not None:
            return self.ds.task_type
        return self.experiment.get_dataset_info()["task_type"]

    def _set_metrics(self, task_type):
        if task_type == REGRESSION:
            items, default = list(REGRESSION_METRICS), REGRESSION_METRIC_DEFAULT
        else:
            items, default = list(CLASSIFICATION_METRICS), CLASSIFICATION_METRIC_DEFAULT
        self.metric_select.items = items
        self.metric_select.v_model = default

    # -- the parameter grid ------------------------------------------------------------------

    def _set_grid_choices(self):
        """Offer the tunable parameters of ``model_obj``, the default grid chosen."""
        tunable = _tunable(self.model_obj)
        self.grid_select.items = [{"text": desc.get("label", key), "value": key}
                                  for key, desc in tunable.items()]
        defaults = DEFAULT_GRIDS.get(self.model_type, {})
        self.grid_select.v_model = [key for key in tunable if key in defaults]
        self.grid_widgets = OrderedDict()
        self._grid_editors()

    def _grid_editors(self):
        """The candidate-value widgets of the chosen parameters (kept for those still chosen)."""
        tunable = _tunable(self.model_obj)
        defaults = DEFAULT_GRIDS.get(self.model_type, {})
        chosen = [key for key in (self.grid_select.v_model or []) if key in tunable]
        editors = OrderedDict()
        for key in chosen:
            if key in self.grid_widgets:
                editors[key] = self.grid_widgets[key]
                continue
            desc = tunable[key]
            choices = desc.get("info") if isinstance(desc.get("info"), (list, tuple)) else None
            start = defaults.get(key, desc["default"])
            widget = get_param_tune_widget(param_value=desc["default"] if choices else start,
                                           param_type=desc["type"],
                                           param_widget_info=choices)
            if choices and key in defaults:
                wanted = [part.strip() for part in str(start).split(",")]
                widget.v_model = [item for item in choices if str(item) in wanted]
            widget.label = str(desc.get("label", key))
            widget.class_ = "my-2 trelvo-grid-values"
            editors[key] = widget
        self.grid_widgets = editors
        if self.grid_row is not None:
            self.grid_row.children = self._grid_columns()
        return editors

    def _grid_columns(self):
        if not self.grid_widgets:
            return [v.Col(cols="12", class_="py-2", children=[
                "Choose the parameters to tune in the Parameter Grid select."])]
        return [v.Col(class_="d-flex py-0", cols="12", sm="4", children=[widget])
                for widget in self.grid_widgets.values()]

    def read_grid(self):
        """Parameter key -> its candidate values, read from the editors and checked."""
        tunable = _tunable(self.model_obj)
        grid = OrderedDict()
        for key, widget in self.grid_widgets.items():
            desc = tunable[key]
            label = desc.get("label", key)
            if hasattr(widget, "values"):
                values = widget.values()
            else:
                values = [convert_value(item, desc["type"]) for item in (widget.v_model or [])]
            unique = []
            for value in values:
                if value not in unique:
                    unique.append(value)
            if not unique:
                raise ValueError("Give at least one value of %s to try." % label)
            info = desc.get("info")
            if isinstance(info, dict):
                low, high = info.get("min"), info.get("max")
                for value in unique:
                    if value is None:
                        continue
                    if (low is not None and value < low) or (high is not None and value > high):
                        raise ValueError("The values of %s must lie between %s and %s, got %s."
                                         % (label, low, high, value))
            grid[key] = unique
        if not grid:
            raise ValueError("No parameter to tune: choose at least one in the Parameter Grid "
                             "select.")
        return grid

    @staticmethod
    def search_space(method, grid, types):
        """The tuner's search space of ``grid`` (key -> values) for ``method``.

        Returns the space and, for the particle swarm, the parameter types.
        """
        if method == GRID:
            return {key: list(values) for key, values in grid.items()}, None
        space, kinds = {}, {}
        for key, values in grid.items():
            numeric = types[key] in (int, float) and all(_is_number(x) for x in values)
            if numeric and len(values) > 1:
                low, high = min(values), max(values)
                if method == OPTUNA:
                    space[key] = (stats.randint(int(low), int(high) + 1) if types[key] is int
                                  else stats.uniform(float(low), float(high) - float(low)))
                else:
                    space[key] = (low, high)
                    if types[key] is int:
                        kinds[key] = "int"
            else:
                space[key] = list(values)
                if method == PSO:
                    kinds[key] = "categorical"
        return space, (kinds if method == PSO else None)

    # -- models --------------------------------------------------------------------------------

    def _base_params(self, model_obj, model_type):
        """The constructor arguments of a model of ``model_obj`` besides the tuned ones."""
        params = OrderedDict()
        if model_obj in _FEATURE_CLASSES:
            params["feature_names"] = self.ds.feature_names
            params["feature_types"] = self.ds.feature_types
        if model_type == "catboost":
            params["silent"] = True
        if model_type == "lgbm":
            params["verbose"] = -1
        return params

    def _register_base_name(self, model_type):
        return MODEL_NAME_GENERAL[model_type].replace(" ", "")

    def _name_taken(self, name) -> bool:
        """Whether the roster holds a model ``name`` or the store has a registered model so named."""
        if name in set(self.model_zoo.list_model_names()):
            return True
        registered = self.model_zoo.list_registered_models()
        return "Name" in registered.columns and name in set(registered["Name"])

    def _tuned_name(self, model_type) -> str:
        """A free name that says the model was tuned: "XGBoost-tuned", then "XGBoost-tuned_v2"..."""
        base = self._register_base_name(model_type) + _TUNED_SUFFIX
        name, number = base, 1
        while self._name_taken(name):
            number += 1
            name = "%s_v%d" % (base, number)
        return name

    def _register_name_refusal(self, name):
        """Why the candidate cannot be registered as ``name``, or None when it can."""
        refusal = model_name_refusal(name)
        if refusal is None and self._name_taken(name):
            refusal = _NAME_TAKEN % name
        return refusal

    # -- searching ----------------------------------------------------------------------------

    def run_search(self):
        """Tune the chosen model type with the chosen method; returns the tuning result."""
        if getattr(self.ds, "data", None) is None:
            raise ValueError("The panel's data set holds no data: process and register a data "
                             "set with a train/test split first.")
        grid = self.read_grid()
        cv = self._setting("cv")
        method = self.method_select.v_model
        metric = self.metric_select.v_model
        types = {key: desc["type"] for key, desc in _tunable(self.model_obj).items()}
        space, kinds = self.search_space(method, grid, types)
        model_obj, model_type = self.model_obj, self.model_type
        base = self._base_params(model_obj, model_type)
        model = MODEL_DICT[model_obj](name=self._register_base_name(model_type), **base)
        if method == GRID:
            result = ModelTuneFullgrid(self.ds, model).run(param_grid=space, metric=metric, cv=cv)
        elif method == OPTUNA:
            result = ModelTuneOptuna(self.ds, model).run(
                param_distributions=space, n_iter=self._setting("n_iter"), sampler="tpe",
                sampler_args={"seed": _SEED}, metric=metric, cv=cv, random_state=_SEED)
            if result is None:
                raise RuntimeError("The Optuna search needs the optuna package, which cannot "
                                   "be imported.")
        elif method == PSO:
            result = ModelTunePSO(self.ds, model).run(
                param_bounds=space, param_types=kinds, n_iter=self._setting("n_iter"),
                n_particles=self._setting("n_particles"), metric=metric, cv=cv,
                random_state=_SEED)
        else:
            raise ValueError("Unknown search method %r; the methods are %s."
                             % (method, ", ".join(SEARCH_METHODS)))
        self.tune_result = result
        self._tuned = {"model_obj": model_obj, "model_type": model_type, "base": base,
                       "metric": metric}
        self.switch_dict["train"]["latest_result"] = result
        self._show_result(result, metric)
        self.register_name.v_model = self._tuned_name(model_type)
        return result

    def _setting(self, key):
        """The current value of search setting ``key``; the default where the settings lack it."""
        desc = (self.param_dict or {}).get("train", {}).get(key)
        if desc is None:
            return _SETTING_DEFAULTS[key]
        return desc.get("output", convert_value(desc["default"], desc["type"]))

    def _show_result(self, result, metric):
        table = result.table
        params = [str(column) for column in table.columns
                  if column not in (metric, metric + "_rank", "Time", "mean_fit_time")]
        time_column = "Time" if "Time" in table.columns else "mean_fit_time"
        headers = ([{"text": "Candidate", "value": "Candidate"}]
                   + [{"text": name, "value": name} for name in params]
                   + [{"text": metric, "value": metric},
                      {"text": metric + "_rank", "value": metric + "_rank"},
                      {"text": "Fit Time", "value": time_column},
                      {"text": "Register", "value": "register", "sortable": False}])
        items, candidates = [], OrderedDict()
        shown = params + [metric, metric + "_rank", time_column]
        columns = {name: table[name].tolist() for name in shown}
        for position, index in enumerate(table.index.tolist()):
            label = _CANDIDATE % int(index)
            record = {"Candidate": label, "index": int(index)}
            for name in shown:
                record[name] = _plain(columns[name][position])
            items.append(record)
            candidates[label] = int(index)
        self._candidates = candidates
        self.candidate_table.headers = headers
        self.candidate_table.items = items
        self.candidate_table.sort_metric = metric + "_rank"
        self.candidate_table.sort_asc = False
        self.candidate_select.items = list(candidates)
        self.candidate_select.v_model = next(iter(candidates), None)
        options = dict(result.options["parallel"])
        options["figsize"] = {"width": "99%", "height": _CHART_HEIGHT}
        with self.chart_out:
            clear_output()
            figvane.figvane_plot(options)
        if self.result_card is not None:
            show(self.result_card)

    def _clear_result(self):
        self.tune_result = None
        self._tuned = None
        self._candidates = {}
        self.switch_dict["train"]["latest_result"] = None
        self.candidate_table.items = []
        self.candidate_table.headers = []
        self.candidate_select.items = []
        self.candidate_select.v_model = None
        with self.chart_out:
            clear_output()
        if self.result_card is not None:
            hide(self.result_card)

    # -- registering ---------------------------------------------------------------------------

    def _register_candidate(self, index):
        """Build, train and register the candidate at position ``index`` of the search results."""
        if self.tune_result is None:
            raise ValueError("There is no tuning result yet: run a search first.")
        all_params = self.tune_result.value["params"]
        if type(index) is not int or not 0 <= index < len(all_params):
            raise ValueError("Candidate %r is not one of the %d candidates of the search."
                             % (index, len(all_params)))
        name = str(self.register_name.v_model or "").strip()
        refusal = self._register_name_refusal(name)
        if refusal is not None:
            raise ValueError(refusal)
        tuned = self._tuned
        self.candidate_table.disable_btn = True
        try:
            model = MODEL_DICT[tuned["model_obj"]](**tuned["base"])
            model.set_params(**dict(all_params[index]))
            model.name = name
            self.model_zoo.add_model(model, name=name)
            try:
                self.model_zoo.train(name)
                self.experiment.register_model(name=name, modelzoo=self.model_zoo)
            except Exception:
                self.model_zoo.models.pop(name, None)
                raise
        finally:
            self.candidate_table.disable_btn = False
        self.model = model
        # the next registration gets a name of its own
        self.register_name.v_model = self._tuned_name(tuned["model_type"])
        self.snackbar.v_model = False
        self.snackbar.v_model = True
        return name

    # -- the training tab ----------------------------------------------------------------------

    def _show_method_settings(self):
        widgets_ = self._param_widgets.get("train", {})
        method = self.method_select.v_model
        for key, shown in (("n_iter", method in (OPTUNA, PSO)), ("n_particles", method == PSO)):
            if key in widgets_:
                (widgets_[key].show if shown else widgets_[key].hide)()

    def _train_panel(self):
        """Build the training tab into its (empty) output area."""
        record = self.switch_dict["train"]
        if record["output_area"]:
            return
        progress = v.ProgressLinear(indeterminate=True, style_="width: 80%; margin: 20px",
                                    class_="trelvo-tune-progress d-none")
        search_btn = v.Btn(color="primary", class_="my-4 ml-3 trelvo-tune-btn",
                           children=["Search"])
        register_btn = v.Btn(color="primary", class_="ml-3 trelvo-register-candidate-btn",
                             children=["Register"])
        # What the search and the registration refuse shows beside the control clicked.
        search_note = self.refusals_beside(component.RefusalNote(), search_btn)
        table_note = self.refusals_beside(component.RefusalNote(), self.candidate_table)
        register_note = self.refusals_beside(component.RefusalNote(), register_btn)
        self.grid_row = v.Row(align="center", children=self._grid_columns())
        grid_card = v.Card(class_="my-1 px-4 pt-4 trelvo-grid-card", children=[
            _heading("Candidate Values"), self.grid_row])
        self.result_card = v.Card(class_="my-2 px-4 pt-4 trelvo-tune-result d-none", children=[
            _heading("Candidates"),
            v.Row(align="center", class_="px-3", children=[self.candidate_table]),
            v.Row(class_="px-3", children=[table_note]),
            v.Row(children=[self.display_card(self.chart_out, lg=12, padding_x=True)]),
            v.Row(align="center", class_="px-3 pb-3", children=[
                v.Col(cols="12", sm="3", class_="py-0", children=[self.candidate_select]),
                v.Col(cols="12", sm="3", class_="py-0", children=[self.register_name]),
                v.Col(cols="12", sm="2", class_="py-0", children=[register_btn]),
                v.Col(cols="12", sm="4", class_="py-0", children=[register_note])]),
        ])

        @component.success_message(None)
        def search(widget, event, data):
            show(progress)
            try:
                self.run_search()
            finally:
                hide(progress)

        @component.success_message(None)
        def register_chosen(widget, event, data):
            label = self.candidate_select.v_model
            if label not in self._candidates:
                raise ValueError("Choose a candidate to register in the Model to register "
                                 "select.")
            self._register_candidate(self._candidates[label])

        search_btn.on_event("click", search)
        register_btn.on_event("click", register_chosen)
        record["output_area"] = [grid_card,
                                 v.Row(align="center", children=[search_btn, search_note]),
                                 v.Row(align="center", children=[progress]), self.result_card]

    # -- assembly ------------------------------------------------------------------------------

    def show_panel(self):
        """Lay out the panel, wire the data set and model type selects, return the widget tree."""
        navigator = self.navigator(title="Model Tuning",
                                   select_list=[self.dataset_select, self.model_type_select,
                                                self.method_select, self.metric_select,
                                                self.grid_select])
        self.panel_template(navigator)
        self.initialize_panel()
        self.snackbar = custom_snackbar("Model Registered")
        self.snackbar.class_ = "trelvo-registered-snackbar"
        # At the top, so that it never covers the framework's notices at the bottom.
        self.snackbar.top = True
        area = self.whole_panel.children[0].children[-2]
        area.children = list(area.children) + [self.snackbar]
        self._show_loading_errors()

        def connect_data(widget, event, data):
            self.load_chosen_data(data)
            self.model_zoo = self.dataset_zoo()
            self.model = None
            task_type = self._task_type()
            self.model_obj = model_class(self.model_type, task_type)
            self._set_metrics(task_type)
            self._set_grid_choices()
            self._clear_result()
            self.initialize_panel()
            self._show_loading_errors()

        def change_model_type(widget, event, data):
            self.model = None
            self.model_type = self.inverse_name_dict[data]
            self.model_obj = model_class(self.model_type, self._task_type())
            self._set_grid_choices()
            self._clear_result()

        @component.success_message(None)
        def change_method(widget, event, data):
            if self.method_select.v_model != data:
                self.method_select.v_model = data
            self._show_method_settings()

        @component.success_message(None)
        def change_grid(widget, event, data):
            if self.grid_select.v_model != data:
                self.grid_select.v_model = data
            self._grid_editors()

        self.dataset_select.on_event("change", connect_data)
        self.model_type_select.on_event("change", change_model_type)
        self.method_select.on_event("change", change_method)
        self.grid_select.on_event("change", change_grid)
        return self.whole_panel

    def _show_loading_errors(self):
        self.error_list = self.get_loading_error()
        if self.error_list:
            self.whole_panel.children[1].children[0].children = self.error_list
