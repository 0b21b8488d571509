"""The model training panel: train models of a chosen type, rank, register and delete them.

The panel holds one model roster for its data set. "Train" builds a model of
the chosen type from the parameter form, adds it to the roster under the
typed name (made unique with a "_v<n>" suffix) and trains it; the trained
models are ranked in the "Trained Model Leaderboard", whose rows register a
model through the workspace. The "Registered Model Leaderboard" lists the
models registered for the panel's data set, scored by the test suite's
accuracy comparison; its rows delete a model's versions of that data set
after the user confirms.
"""

import copy
from collections import OrderedDict
from typing import Optional

import ipyvuetify as v

from trelvo.dashboard.custom_widgets import TrelvoRegisteredTable, TrelvoRegisterTable
from trelvo.dashboard.panels import component
from trelvo.dashboard.panels._shared import (RegisteredBoard, board_rows, model_class,
                                             model_type_select, offer_monotone_features,
                                             param_table, read_param_defaults, rounded)
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_snackbar, get_param_widget
from trelvo.dashboard.panels.config import MODEL_DICT, MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from trelvo.utils.registry import check_registry_name
from trelvo.utils.typecheck import check_types

__all__ = ["RosterPanel"]

# Classes that take the data set's feature names and types as arguments.
_FEATURE_CLASSES = ("TrElasticNet", "TrLogisticRegression", "TrGAMINetRegressor",
                    "TrGAMINetClassifier")
# Classes whose two feature lists become one monotone_constraints tuple.
_MONOTONE_CLASSES = ("TrXGBRegressor", "TrXGBClassifier", "TrLGBMRegressor", "TrLGBMClassifier",
                     "TrMoERegressor", "TrMoEClassifier")
_SPACE_MESSAGE = "There can not be space in model name"

# Trained-models table: source columns for regression and for classification,
# and which of them are numbers shown with 4 decimals.
_REGRESSION_COLUMNS = ["index", "start_time", "Duration", "train MSE", "test MSE",
                       "train MAE", "test MAE"]
_CLASSIFICATION_COLUMNS = ["index", "start_time", "Duration", "train AUC", "test AUC",
                           "train ACC", "test ACC"]


def _heading(text):
    return v.Html(tag="div", class_="text-subtitle1", style_="font-size: 20px", children=[text])


def model_name_refusal(name):
    """Why ``name`` cannot name a model of the dashboard, or None when it can."""
    if not isinstance(name, str) or name == "":
        return "The model name is empty: type a name for the model."
    if " " in name:
        return _SPACE_MESSAGE
    if "," in name:
        return "There can not be ',' in model name"
    try:
        check_registry_name(name)
    except ValueError as exc:
        return str(exc)
    return None


class RosterPanel(RegisteredBoard, BasePanel):
    """Panel for training and registering models"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self.dataset_zoo()
        self.inverse_name_dict = {value: key for key, value in MODEL_NAME_GENERAL.items()}
        self.model_type_select = model_type_select()
        task_type, feature_names = self._dataset_facts()
        self.model_type = self.inverse_name_dict[self.model_type_select.v_model]
        self.model_obj = model_class(self.model_type, task_type)
        self.model_name = MODEL_NAME_GENERAL[self.model_type]
        if param_dict is None:
            self.param_dict = {"train": {}}
            self.sort_out_param()
        self.switch_dict = {"train": {"display_name": "Training",
                                      "panel_func": self._train_panel,
                                      "update_func": None,
                                      "icon": "mdi-application",
                                      "output_area": [],
                                      "latest_result": None}}
        self.model_param_dict = MODEL_PARAM_DICT
        offer_monotone_features(feature_names)
        read_param_defaults(self.model_param_dict, self.render_param)
        self.name_wid = v.TextField(label="Model Name", v_model=self.model_name, required=True,
                                    hide_details=True, dense=True, outlined=True,
                                    class_="trelvo-model-name")
        self.leaderboard_out = TrelvoRegisteredTable(style_="width: 100%", headers=[],
                                                     desserts=[], class_="trelvo-registered-models")
        self.register_card = None
        self.snackbar = None
        self.initial_params = []

        def delete_model(data):
            name = str(data[0])
            dataset = self.ds.name

            def deleted():
                self.experiment.delete_model(name=name, dataset=dataset)
                self._refresh_registered()
                if not self.leaderboard_out.desserts and self.register_card is not None:
                    self.register_card.hide()

            self.confirm_delete("model %s of data set %s" % (name, dataset), on_confirm=deleted)

        self.leaderboard_out.on_click(delete_model)
        # The table reports its own outcome (the confirmation, "Deleted ..."), not "Done".
        component.success_message(None)(self.leaderboard_out.vue_click_btn)
        self.repeated_model_dict = {}

    def _dataset_facts(self):
        """Task type and feature names of the data set the panel trains on.

        The panel's data set may be another one than the workspace's (the first
        data set with a train/test split); the workspace's facts stand in only
        while the panel's data set holds no data.
        """
        if getattr(self.ds, "data", None) is not None:
            return self.ds.task_type, list(self.ds.feature_names)
        info = self.experiment.get_dataset_info()
        return info["task_type"], list(info["feature_names"])

    def _update_model_params(self):
        """The columns of the parameter form of ``model_obj``; sets ``initial_params``."""
        widgets = []
        for param_val in self.model_param_dict[self.model_obj].values():
            widgets.append(get_param_widget(label=param_val["label"], default=param_val["default"],
                                            type=param_val["type"], info=param_val["info"],
                                            hide_details=True, class_="my-2"))
        row_widgets = [v.Col(class_="d-flex py-0", cols="12", sm="4", children=[widget])
                       for widget in widgets]
        self.initial_params = widgets
        return row_widgets

    def _name_refusal(self, name):
        """Why ``name`` cannot name a model, or None when it can."""
        return model_name_refusal(name)

    def _free_model_name(self, name):
        """``name``, or when the roster holds it, ``name`` + "_v<n>" with the next free n."""
        taken = set(self.model_zoo.list_model_names())
        if name not in taken:
            return name
        number = self.repeated_model_dict.get(name, 1)
        while True:
            number += 1
            candidate = name + "_v" + str(number)
            if candidate not in taken:
                break
        self.repeated_model_dict[name] = number
        return candidate

    def _refresh_registered(self):
        """Fill the registered-models table, loading each model it shows once."""
        models = self._load_registered_models()
        board = self._get_registered_leaderboard(models=models)
        self.leaderboard_out.desserts = board_rows(rounded(board))
        self.leaderboard_out.headers = [str(column) for column in board.columns]
        self.leaderboard_out.item_to_edit = self._get_registered_model_params(models=models)

    def _trained_table(self):
        board = self.model_zoo.leaderboard().reset_index()
        if "index" not in board.columns:
            board = board.rename(columns={board.columns[0]: "index"})
        if "test MSE" in board.columns:
            columns, ascending = _REGRESSION_COLUMNS, True
        elif "test AUC" in board.columns:
            columns, ascending = _CLASSIFICATION_COLUMNS, False
        else:
            raise ValueError("The roster's leaderboard has neither a 'test MSE' nor a "
                             "'test AUC' column.")
        board = board[columns].copy()
        for column in columns[2:]:
            board[column] = board[column].astype(float).round(4)
        board = board.sort_values(columns[4], ascending=ascending, na_position="last",
                                  kind="stable")
        board.columns = ["Model", "Start Time"] + columns[2:]
        return board

    def _train_panel(self):
        """Build the training tab into its (empty) output area."""
        record = self.switch_dict["train"]
        if record["output_area"]:
            return
        model_train_progress = v.ProgressLinear(indeterminate=True,
                                                style_="width: 80%; margin: 20px",
                                                class_="trelvo-train-progress")
        model_train_progress.hide()
        train_btn = v.Btn(color="primary", class_="my-6 ml-3 mr-3 trelvo-train-btn",
                          style_="width: 100%", children=["Train"])
        row_widgets = self._update_model_params()
        table_out = TrelvoRegisterTable(style_="width: 100%", headers=[], desserts=[],
                                        class_="trelvo-trained-models")

        @component.success_message(None)
        def train_model(widget, event, data):
            model_train_progress.show()
            try:
                typed = self.name_wid.v_model
                refusal = self._name_refusal(typed)
                if refusal is not None:
                    raise ValueError(refusal)
                changed_params = self._render_params()
                self.model = MODEL_DICT[self.model_obj](**changed_params)
                new_model_name = self._free_model_name(typed)
                self.model_zoo.add_model(self.model, name=new_model_name)
                self.model_zoo.train(new_model_name)
            finally:
                model_train_progress.hide()
            board = self._trained_table()
            table_out.desserts = board_rows(board)
            table_out.headers = list(board.columns)
            table_out.item_to_edit = self._get_trained_model_params()
            trained_card.show()

        def register_model(data):
            table_out.disable_click = True
            try:
                self.register_card.show()
                self.experiment.register_model(name=str(data[0]), modelzoo=self.model_zoo)
                self._refresh_registered()
                self.snackbar.v_model = False
                self.snackbar.v_model = True
            except Exception:
                if not self.leaderboard_out.desserts:
                    self.register_card.hide()
                raise
            finally:
                table_out.disable_click = False

        table_out.on_click(register_model)
        # What training and registration refuse shows beside the control clicked.
        train_note = self.refusals_beside(component.RefusalNote(), train_btn)
        register_note = self.refusals_beside(component.RefusalNote(), table_out)
        # The "Model Registered" snackbar reports a registration, not the guard's "Done".
        component.success_message(None)(table_out.vue_click_btn)

        params_card = v.Card(class_="my-1 px-4 pt-4", children=[
            _heading("Model Parameters"),
            v.Row(align="center", children=row_widgets)])
        # The fields stay at the top of their row, however many lines the note beside them has.
        name_row = v.Row(align="start", children=[
            v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="3", children=[self.name_wid]),
            v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="3", children=[train_btn]),
            v.Col(class_="d-flex align-center pt-2 pb-0", cols="12", sm="6",
                  children=[train_note])])
        progress_row = v.Row(align="center", children=[model_train_progress])
        trained_card = v.Card(class_="my-2 px-4 pt-4 trelvo-trained-card", children=[
            _heading("Trained Model Leaderboard"),
            v.Row(align="center", children=[table_out]),
            v.Row(children=[register_note])])
        self.register_card = v.Card(class_="mb-2 px-4 pt-4 mt-4 trelvo-registered-card", children=[
            _heading("Registered Model Leaderboard"),
            v.Row(align="center", children=[self.leaderboard_out])])
        widgets = [params_card, name_row, progress_row, trained_card, self.register_card,
                   v.Row(align="center", children=[])]
        trained_card.hide()
        self._refresh_registered()
        if not self.leaderboard_out.desserts:
            self.register_card.hide()
        else:
            self.register_card.show()
        train_btn.on_event("click", train_model)
        record["output_area"] = widgets

    def _render_params(self):
        """The constructor arguments of ``model_obj`` read from the parameter form."""
        changed_params = OrderedDict()
        tmp_params = copy.deepcopy(self.model_param_dict[self.model_obj])
        if self.model_obj in _FEATURE_CLASSES:
            changed_params["feature_names"] = self.ds.feature_names
            changed_params["feature_types"] = self.ds.feature_types
        for param_ind, param in enumerate(tmp_params):
            model_param_type = self.model_param_dict[self.model_obj][param]["type"]
            value = self.initial_params[param_ind].v_model
            if model_param_type is list and self.model_obj in _MONOTONE_CLASSES:
                increasing = list(self.initial_params[-2].v_model or [])
                decreasing = list(self.initial_params[-1].v_model or [])
                mono = [1 if name in increasing else (-1 if name in decreasing else 0)
                        for name in self.ds.feature_names]
                changed_params["monotone_constraints"] = tuple(mono)
            elif model_param_type is list:
                changed_params[param] = list(value or [])
            elif value == "None":
                changed_params[param] = None
            else:
                changed_params[param] = self.render_param(value, model_param_type)
        if self.model_type == "catboost":
            changed_params["silent"] = True
        if self.model_type == "lgbm":
            changed_params["verbose"] = -1
        return changed_params

    def _get_trained_model_params(self):
        """Parameter tables of the models of the panel's roster."""
        tables = {}
        for name in self.model_zoo.models:
            model = self.model_zoo.get_model(name)
            tables[name] = param_table(model, self.model_param_dict[type(model).__name__])
        return tables

    def _get_trained_leaderboard(self):
        """Leaderboard of the models registered for the panel's data set, whatever the workspace."""
        return self._get_registered_leaderboard(
            models=self._load_registered_models(check_workspace=False))

    def show_panel(self):
        """Lay out the panel, wire the data set and model type selects, return the widget tree."""
        navigator_list = self.navigator(title="Model Training",
                                        select_list=[self.dataset_select, self.model_type_select])
        self.panel_template(navigator_list)
        self.initialize_panel()
        self.snackbar = custom_snackbar("Model Registered")
        self.snackbar.class_ = "trelvo-registered-snackbar"
        # At the top, so that it never covers the framework's notices at the bottom.
        self.snackbar.top = True
        area = self.whole_panel.children[0].children[-2]
        area.children = list(area.children) + [self.snackbar]

        def connect_data(widget, event, data):
            self.load_chosen_data(data)
            self.model_zoo = self.dataset_zoo()
            self.model = None
            task_type, feature_names = self._dataset_facts()
            self.model_obj = model_class(self.model_type, task_type)
            offer_monotone_features(feature_names)
            self.initialize_panel()

        def change_model_type(widget, event, data):
            self.model = None
            self.model_type = self.inverse_name_dict[data]
            task_type, _ = self._dataset_facts()
            self.model_obj = model_class(self.model_type, task_type)
            self.model_name = MODEL_NAME_GENERAL[self.model_type]
            row_widgets = self._update_model_params()
            self.switch_dict["train"]["output_area"][0].children[1].children = row_widgets
            self.name_wid.v_model = self.model_name

        self.dataset_select.on_event("change", connect_data)
        self.model_type_select.on_event("change", change_model_type)
        return self.whole_panel
