"""The model leaderboard panel: the registered models of a data set ranked by their scores.

Each row is a model registered for the panel's data set (and the workspace),
scored on the train and test splits by the test suite's accuracy comparison:
regression models by ascending test MSE, classification models by descending
test AUC. A row's button shows the parameters of the version ranked; its
delete icon removes the model's registration for the data set after the user
confirms. Each refresh loads only the versions that the table shows.
"""

from typing import Optional

import ipyvuetify as v

from trelvo.dashboard.custom_widgets import TrelvoRegisteredDataTable
from trelvo.dashboard.panels import component
from trelvo.dashboard.panels._shared import (RegisteredBoard, board_records,
                                             offer_monotone_features, read_param_defaults,
                                             rounded)
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.config import MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from trelvo.utils.typecheck import check_types

__all__ = ["ModelRankingPanel"]

_TAB = "leaderboard"
_BUTTON_HEADERS = [{"text": "Parameter", "value": "param"}, {"text": "Delete", "value": "delete"}]


class ModelRankingPanel(RegisteredBoard, BasePanel):
    """Panel for registered models leaderboard"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self._new_zoo()
        self.inverse_name_dict = {value: key for key, value in MODEL_NAME_GENERAL.items()}
        feature_names = list(self.dataset_info()["feature_names"])
        if param_dict is None:
            self.param_dict = {_TAB: {}}
            self.sort_out_param()
        self.switch_dict = {_TAB: {"display_name": "Training", "icon": "mdi-application",
                                   "panel_func": self._ranking_panel, "update_func": None,
                                   "output_area": [], "latest_result": None}}
        self.model_param_dict = MODEL_PARAM_DICT
        offer_monotone_features(feature_names)
        read_param_defaults(self.model_param_dict, self.render_param)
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
        return self.dataset_zoo()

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
        models = self._load_registered_models()
        board = self._get_registered_leaderboard(models=models)
        self.leaderboard_out.items = board_records(rounded(board))
        self.leaderboard_out.headers = ([{"text": str(c), "value": str(c)} for c in board.columns]
                                        + [dict(h) for h in _BUTTON_HEADERS])
        self.leaderboard_out.item_to_edit = self._get_registered_model_params(models=models)

    def show_panel(self):
        navigator = self.navigator(title="Model Training", select_list=[self.dataset_select])
        self.panel_template(navigator)
        alerts = self.get_loading_error()
        if alerts:
            self.whole_panel.children[1].children[0].children = alerts
        else:
            self.initialize_panel()

        def connect_data(widget, event, data):
            self.load_chosen_data(data)
            self.model_zoo = self._new_zoo()
            offer_monotone_features(self.dataset_info()["feature_names"])
            alerts = self.get_loading_error()
            if alerts:
                self.whole_panel.children[1].children[0].children = alerts
                return
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_data)
        return self.whole_panel
