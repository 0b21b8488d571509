"""The two-feature exploration panel: one column charted against another.

The chart kind follows the two columns' types (scatter, box plot or bars);
colour, sampling and smoother settings are shown only while both columns are
numerical, the one case where they apply. Any other chart (a box plot, bars)
stands for whole columns and is drawn from every row of the split.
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
from trelvo.data.exploration.duovar import Duovar
from trelvo.utils.constants import NUMERICAL
from trelvo.utils.typecheck import check_types

__all__ = ["DuovarPanel"]

_TAB = "duovar"
_TITLE = "EDA 2D Charts"
# Positions of Color, Sampling Method, Sampling Proportion and Smoother Order.
_OPTIONAL = (2, 3, 4, 5)
_PROPORTION = 4


def _default_settings(names):
    return {_TAB: {
        "feature_x": axis_setting("Coordinate-X", names[0], names),
        "feature_y": axis_setting("Coordinate-Y", names[-1], names),
        "feature_color": color_setting(names),
        **sampling_settings(),
        "smoother_order": {"default": "2", "type": int, "info": ["1", "2", "3"],
                           "label": "Smoother Order"},
    }}


def _column(names, desc):
    """Position of a coordinate setting's column among the data set's columns."""
    value = desc["output"]
    if value not in names:
        raise ValueError("%s: %r is not a column of the data set." % (desc["label"], value))
    return names.index(value)


class DuovarPanel(BasePanel):
    """Panel for 2D EDA"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            self.param_dict = _default_settings(
                column_names(experiment, self.ds, 1, "two-feature chart panel"))
            self.sort_out_param()
        self.eda_api = Duovar(self.ds)
        self.switch_dict = {_TAB: {"panel_func": self._eda_panel, "update_func": self._update_eda,
                                   "output_area": [], "latest_result": None,
                                   "display_name": "Duovar"}}
        self.duovar_out = widgets.Output()

    def _update_eda(self):
        sampled = self._hide_widgets()
        settings = self.param_dict[_TAB]
        with self.duovar_out:
            clear_output()
            if sampled:
                method, size = sampling_args(settings["sample_method"]["output"],
                                             settings["sample_size"]["output"],
                                             self.ds.data.shape[0])
            else:
                # The sampling settings are hidden: the chart uses every row.
                method, size = sampling_args(None, None, self.ds.data.shape[0])
            result = self.eda_api.run(feature_x=settings["feature_x"]["output"],
                                      feature_y=settings["feature_y"]["output"],
                                      dataset=self.data_select.v_model, sample_size=size,
                                      sample_method=method,
                                      smoother_order=settings["smoother_order"]["output"],
                                      feature_color=no_value(settings["feature_color"]["output"]))
            self.switch_dict[_TAB]["latest_result"] = result
            fit_scatter(self, result.options, "grid")
            figvane.figvane_plot(result.options)

    def _eda_panel(self):
        record = self.switch_dict[_TAB]
        if record["output_area"]:
            return
        record["output_area"] = [v.Row(children=[
            self.display_card(self.duovar_out, lg=12, padding_x=True)])]
        self._update_eda()

    def _hide_widgets(self):
        """Show Color, sampling and smoother only while both chosen columns are numerical.

        Returns whether they are shown: only then does the row sample apply.
        """
        block = self.whole_panel.children[0].children[self.param_loc].children
        optional = [block[k] for k in _OPTIONAL]
        shown = False
        if self.ds.data is not None:
            settings = self.param_dict[_TAB]
            names = list(self.ds.all_feature_names)
            types = list(self.ds.all_feature_types)
            if types[_column(names, settings["feature_x"])] == NUMERICAL:
                shown = types[_column(names, settings["feature_y"])] == NUMERICAL
        if not shown:
            for widget in optional:
                widget.hide()
            return False
        method = no_value(self.param_dict[_TAB]["sample_method"]["output"])
        for k, widget in zip(_OPTIONAL, optional):
            # The proportion applies only while a sampling method is chosen.
            if k == _PROPORTION and method is None:
                widget.hide()
            else:
                widget.show()
        return True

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
        self._hide_widgets()

        def connect_dataset(widget, event, data):
            connect_to(self, data)
            tools = data_tools(self, change_type)
            names = list(self.ds.all_feature_names)
            if not names:
                raise ValueError("Data set %s holds no columns to chart." % self.ds.name)
            offer_columns(self.param_dict[_TAB], names, feature_x=names[0], feature_y=names[-1])
            show_tools(self, tools)
            self.sort_out_param()
            self.refresh_setting_widgets(_TAB)
            self.eda_api = Duovar(self.ds)
            self.initialize_panel()
            # connect_data stays wired once: wiring it again would run every
            # split change twice.
            self._hide_widgets()

        def connect_data(widget, event, data):
            self._update_eda()

        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
