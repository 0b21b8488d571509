"""The model leaderboard panel: the registered models of a data set ranked by their scores.

Each row is a model registered for the panel's data set (and the workspace),
scored on the train and test splits by the test suite's accuracy comparison:
regression models by ascending test MSE, classification models by descending
test AUC. A row's button shows the parameters of the version ranked; its
delete icon removes the model's registration for the data set after the user
confirms. Each refresh loads only the versions that the table shows.
"""

import math
from typing import Optional

import ipyvuetify as v
import numpy as np
import pandas as pd

from trelvo.dashboard.custom_widgets import TrelvoRegisteredDataTable
from trelvo.dashboard.panels import component
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.config import MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.typecheck import check_types

__all__ = ["ModelRankingPanel"]

_TAB = "leaderboard"
_KEPT_METRICS = ("MSE", "MAE", "AUC", "ACC")
_MONOTONE_KEYS = ("mono_increasing_list", "mono_decreasing_list")
_PARAM_HEADERS = ["Parameter", "Value"]
_BUTTON_HEADERS = [{"text": "Parameter", "value": "param"}, {"text": "Delete", "value": "delete"}]


def _registered_name(name):
    """A loaded model's registered name: its name without the last "-" and what follows."""
    return "-".join(str(name).split("-")[:-1])


def _cell(value):
    """A table cell as the browser can hold it: plain Python values, NaN as none."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    return value


def _rounded(frame):
    """The frame with every numeric (not boolean) column rounded to 4 decimal places."""
    frame = frame.copy()
    for column in frame.columns:
        if pd.api.types.is_numeric_dtype(frame[column]) \
                and not pd.api.types.is_bool_dtype(frame[column]):
            frame[column] = frame[column].round(4)
    return frame


def _records(frame):
    columns = [str(column) for column in frame.columns]
    return [{column: _cell(value) for column, value in zip(columns, row)}
            for row in frame.itertuples(index=False)]


class ModelRankingPanel(BasePanel):
    """Panel for registered models leaderboard"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self._new_zoo()
        self.inverse_name_dict = {value: key for key, value in MODEL_NAME_GENERAL.items()}
        feature_names = list(experiment.get_dataset_info()["feature_names"])
        if param_dict is None:
            self.param_dict = {_TAB: {}}
            self.sort_out_param()
        self.switch_dict = {_TAB: {"display_name": "Training", "icon": "mdi-application",
                                   "panel_func": self._ranking_panel, "update_func": None,
                                   "output_area": [], "latest_result": None}}
        self.model_param_dict = MODEL_PARAM_DICT
        for params in self.model_param_dict.values():
            for key in _MONOTONE_KEYS:
                if key in params:
                    params[key]["info"] = list(feature_names)
        for params in self.model_param_dict.values():
            for key, descriptor in params.items():
                descriptor["output"] = self.render_param(descriptor["default"], descriptor["type"])
                if "label" not in descriptor:
                    descriptor["label"] = key
        self.distribution_msg = None
        self.register_card = None
        self.leaderboard_out = TrelvoRegisteredDataTable(style_="width: 100%",
                                                         class_="trelvo-registered-models")

        @component.success_message(None)
        def delete_model(data):
            name = str(data["Model"])
            dataset = self.ds.name

            def deleted():
                self.experiment.delete_model(name=name, dataset=dataset)
                self._refresh_table()

            self.confirm_delete("model %s of data set %s" % (name, dataset), on_confirm=deleted)

        self.leaderboard_out.on_click(delete_model)
        # The deletion reports its own outcome (the dialog, then "Deleted ..."), not "Done".
        component.success_message(None)(self.leaderboard_out.vue_click_btn)

    def _new_zoo(self):
        """The model roster of the panel's data set, or None while the panel has no data set."""
        if self.ds.data is None or not self.ds.name:
            return None
        return ModelRoster(self.ds, experiment_name=self.ds.name + ":" + self.experiment.name)

    # -- the tab -----------------------------------------------------------------------------

    def _ranking_panel(self):
        record = self.switch_dict[_TAB]
        if record["output_area"]:
            return
        self.register_card = v.Card(class_="px-4 pt-4 my-1 trelvo-registered-card", children=[
            v.Html(tag="div", class_="text-subtitle1", style_="font-size: 20px",
                   children=["Registered Model Leaderboard"]),
            v.Row(align="center", children=[self.leaderboard_out])])
        widgets = [self.register_card, v.Row(align="center", children=[])]
        self._refresh_table()
        record["output_area"] = widgets

    def _refresh_table(self):
        """Fill the table from the registry, loading each version it shows once."""
        models = self._load_related_models()
        board = self._get_leaderboard(list(models.values())) if models else pd.DataFrame()
        self.leaderboard_out.items = _records(_rounded(board))
        self.leaderboard_out.headers = ([{"text": str(c), "value": str(c)} for c in board.columns]
                                        + [dict(h) for h in _BUTTON_HEADERS])
        self.leaderboard_out.item_to_edit = self._get_registered_model_params(models=models)

    # -- registry ------------------------------------------------------------------------------

    def _workspace_datasets(self):
        if self.experiment is None:
            return list(self.ds.list_registered_data()["Name"])
        tags = self.experiment.get_mlflow_experiment().tags or {}
        return [tags.get("raw_dataset")] + str(tags.get("md_datasets", "")).split(",")

    def _related_versions(self):
        """Registered name -> the first version listed for the panel's data set (listing order)."""
        if self.ds.data is None:
            return {}
        allowed = self._workspace_datasets()
        related = {}
        for name in list(self.model_zoo.list_registered_models()["Name"]):
            versions = self.model_zoo.list_registered_models(name)
            for position in range(len(versions)):
                tags = versions["Tags"].iloc[position]
                if not isinstance(tags, dict) or "dataset" not in tags:
                    continue
                if tags["dataset"] == self.ds.name and tags["dataset"] in allowed:
                    related[name] = int(versions["Version"].iloc[position])
                    break
        return related

    def _load_related_models(self):
        """Registered name -> the loaded version that the leaderboard ranks."""
        return {name: self.model_zoo.load_registered_model(name=name, version=version)
                for name, version in self._related_versions().items()}

    def _get_registered_leaderboard(self):
        """The leaderboard of the models registered for the panel's data set."""
        models = self._load_related_models()
        if not models:
            return pd.DataFrame()
        return self._get_leaderboard(list(models.values()))

    def _get_registered_model_params(self, models=None):
        """Registered name -> the parameter table of the version that the leaderboard ranks."""
        if models is None:
            models = self._load_related_models()
        tables = {}
        for name, model in models.items():
            descriptors = self.model_param_dict.get(type(model).__name__)
            rows = []
            if descriptors is not None:
                rows = [[key, value if isinstance(value, str) else str(value)]
                        for key, value in model.get_params().items() if key in descriptors]
            tables[name] = {"desserts": rows, "headers": list(_PARAM_HEADERS)}
        return tables

    def show_panel(self):
        navigator = self.navigator(title="Model Training", select_list=[self.dataset_select])
        self.panel_template(navigator)
        alerts = self.get_loading_error()
        if alerts:
            self.whole_panel.children[1].children[0].children = alerts
        else:
            self.initialize_panel()

        def connect_data(widget, event, data):
            name = self.get_registered_data_name(data)
            if name is not None:
                self.load_experiment_data(name=name)
            self.model_zoo = self._new_zoo()
            alerts = self.get_loading_error()
            if alerts:
                self.whole_panel.children[1].children[0].children = alerts
                return
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_data)
        return self.whole_panel

    def _get_leaderboard(self, model_list):
        """The leaderboard of ``model_list`` from the test suite's accuracy comparison."""
        suite = AuditBench(self.ds, models=model_list)
        value = suite.compare_accuracy_table(train_dataset="train", test_dataset="test",
                                             metric=None).value
        rows, columns = [], ["Model"]
        for model_name, metrics in value.items():
            columns = ["Model"]
            row = [_registered_name(model_name)]
            for metric, scores in metrics.items():
                if metric in _KEPT_METRICS:
                    row.extend([scores["train"], scores["test"]])
                    columns.extend(["train " + metric, "test " + metric])
            rows.append(row)
        board = pd.DataFrame(rows, columns=columns)
        if "test MSE" in board.columns:
            board = board.sort_values("test MSE", ascending=True, na_position="last")
        elif "test AUC" in board.columns:
            board = board.sort_values("test AUC", ascending=False, na_position="last")
        return board.reset_index(drop=True)
