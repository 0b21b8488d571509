"""The three-feature exploration panel: a rotatable 3-D scatter of three columns.

The points can be coloured by a fourth column (a colour scale for a numerical
one, a legend for a categorical one) and drawn on a random share of the rows.
"""

from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
from IPython.display import clear_output

import figvane
from trelvo.dashboard.panels._eda_common import (axis_setting, color_setting, column_names,
                                                  connect_to, data_tools, fit_scatter, no_value,
                                                  offer_columns, sampling_args, sampling_settings,
                                                  show_tools)
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_widgets_container
from trelvo.data.exploration.trivar import Trivar
from trelvo.utils.typecheck import check_types

__all__ = ["CloudPanel"]

_TAB = "trivar"
_TITLE = "EDA 3D Scatter"


def _default_settings(names):
    return {_TAB: {
        "feature_x": axis_setting("Coordinate-X", names[0], names),
        "feature_y": axis_setting("Coordinate-Y", names[1], names),
        "feature_z": axis_setting("Coordinate-Z", names[-1], names),
        "feature_color": color_setting(names),
        **sampling_settings(),
    }}


class CloudPanel(BasePanel):
    """Panel for 3D EDA"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        self.eda_api = Trivar(self.ds)
        if param_dict is None:
            self.param_dict = _default_settings(
                column_names(experiment, self.ds, 2, "3-D scatter panel"))
            self.sort_out_param()
        self.switch_dict = {_TAB: {"panel_func": self._eda_panel, "update_func": self._update_eda,
                                   "output_area": [], "latest_result": None,
                                   "display_name": "Trivar"}}
        self.trivar_out = widgets.Output()

    def _update_eda(self):
        settings = self.param_dict[_TAB]
        with self.trivar_out:
            clear_output()
            method, size = sampling_args(settings["sample_method"]["output"],
                                         settings["sample_size"]["output"],
                                         self.ds.data.shape[0])
            result = self.eda_api.run(feature_x=settings["feature_x"]["output"],
                                      feature_y=settings["feature_y"]["output"],
                                      feature_z=settings["feature_z"]["output"],
                                      dataset=self.data_select.v_model, sample_method=method,
                                      sample_size=size,
                                      feature_color=no_value(settings["feature_color"]["output"]))
            self.switch_dict[_TAB]["latest_result"] = result
            fit_scatter(self, result.options, "grid3D")
            figvane.figvane_plot(result.options)

    def _eda_panel(self):
        record = self.switch_dict[_TAB]
        if record["output_area"]:
            return
        eda_whole = [v.Row(children=[self.display_card(self.trivar_out, lg=12, padding_x=True)])]
        self._update_eda()
        record["output_area"] = eda_whole

    def show_panel(self):
        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self._update_eda()

        custom_widgets = custom_widgets_container(data_tools(self, change_type))
        navigator_list = self.navigator(title=_TITLE,
                                        select_list=[self.dataset_select, self.data_select],
                                        custom_widgets=[custom_widgets])
        self.panel_template(navigator_list)
        self.initialize_panel()

        def connect_dataset(widget, event, data):
            connect_to(self, data)
            tools = data_tools(self, change_type)
            names = list(self.ds.all_feature_names)
            if len(names) < 2:
                raise ValueError("The 3-D scatter panel needs a data set with at least 2 "
                                 "columns, got %d." % len(names))
            offer_columns(self.param_dict[_TAB], names, feature_x=names[0], feature_y=names[1],
                          feature_z=names[-1])
            show_tools(self, tools)
            self.sort_out_param()
            self.refresh_setting_widgets(_TAB)
            self.eda_api = Trivar(self.ds)
            self.initialize_panel()

        def connect_data(widget, event, data):
            self._update_eda()

        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
