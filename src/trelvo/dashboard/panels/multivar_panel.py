"""The multivariate exploration panel: correlation, principal components and UMAP.

Each tab draws the analyses of the data set into its own output areas and
keeps its last result for registration. Only the tab on view is computed: a
change of split or data set recomputes the tab on view, and the other tabs
are recomputed when they are shown next. The principal components and the
UMAP embedding are fitted again only when their settings, the split or the
data set changed; axis, colour and sampling changes redraw from the last fit.
"""

import copy
from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
from IPython.display import clear_output

import figvane
import figvane.plot.utils
from trelvo.dashboard.panels._eda_common import (axis_setting, color_setting, connect_to, no_value,
                                                  offer_columns, sampling_args, sampling_settings,
                                                  show_tools)
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_widgets_container, register_btn_popup
from trelvo.data.exploration.explore_axes import ExploreAxes
from trelvo.utils.typecheck import check_types

__all__ = ["MultivarPanel"]

_AXES = ("feature_x", "feature_y", "feature_z")
_KEPT_ROWS = 15
# The first UMAP embedding in a kernel compiles the library's numeric code first.
_FIRST_UMAP_TEXT = ("Computing the UMAP embedding (the first one in a kernel compiles the "
                    "library; this can take a minute or two)\u2026")
_UMAP_TEXT = "Computing the UMAP embedding\u2026"
_umap_fitted = False


def _component_labels(prefix):
    return [prefix + str(i) for i in range(1, 6)]


def _scatter_settings(prefix, names):
    labels = _component_labels(prefix)
    return {
        "feature_x": axis_setting("Coordinate-X", labels[0], labels),
        "feature_y": axis_setting("Coordinate-Y", labels[1], labels),
        "feature_z": axis_setting("Coordinate-Z", labels[2], labels),
        "feature_color": color_setting(names),
        **sampling_settings(),
        "n_components": {"default": "5", "type": int, "info": {"step": 1, "min": 1, "max": 20},
                         "label": "Num of Components"},
    }


def _default_settings(names):
    umap = _scatter_settings("C", names)
    umap["n_neighbors"] = {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 50},
                           "label": "Num of Neighbors", "hide": True}
    return {"corr": {}, "eigenscore": _scatter_settings("PC", names), "umap": umap}


def _component_index(label, prefix):
    """Zero-based column of a component label: "PC3" (prefix "PC") gives 2."""
    text = str(label)
    try:
        number = int(text.split(prefix)[-1])
    except ValueError:
        raise ValueError("%r is not a component label (%s1, %s2, ...)."
                         % (text, prefix, prefix)) from None
    return number - 1


class MultivarPanel(BasePanel):
    """Panel for multivariate EDA"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            names = [] if self.ds.data is None else list(
                experiment.get_dataset_info()["all_feature_names"])
            self.param_dict = _default_settings(names)
            self.sort_out_param()
        self.switch_dict = {
            "corr": {"display_name": "Correlation", "panel_func": self._corr_panel,
                     "update_func": self._update_corr, "icon": "mdi-grid",
                     "output_area": [], "latest_result": None},
            "eigenscore": {"display_name": "PCA", "panel_func": self._eigenscore_panel,
                           "update_func": self._update_eigenscore,
                           "icon": "mdi-alpha-p-box-outline", "output_area": [],
                           "latest_result": None},
            "umap": {"display_name": "UMAP", "panel_func": self._umap_panel,
                     "update_func": self._update_umap, "icon": "mdi-alpha-u-box-outline",
                     "output_area": [], "latest_result": None},
        }
        self.right_out = widgets.Output()
        self.left_out = widgets.Output()
        self.umap_out = widgets.Output()
        self.corr_out = widgets.Output()
        self.umap_sign = 0
        self.umap_params = {"n_components": None, "n_neighbors": None}
        self.eigenscore_params = {"n_components": None}
        self.eigenscore_obj = None
        self.eigenscore_result = None
        self.umap_obj = None
        self.umap_result = None
        # (split name, data set) of the last fit of each analysis.
        self._eigenscore_source = None
        self._umap_source = None

    # -- tab layouts -------------------------------------------------------------------

    def _corr_panel(self):
        record = self.switch_dict["corr"]
        if record["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.corr_out, lg=12, padding_x=True)])
        self._update_corr()
        record["output_area"] = [row]

    def _eigenscore_panel(self):
        record = self.switch_dict["eigenscore"]
        if record["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.left_out), self.display_card(self.right_out)])
        self._update_eigenscore()
        record["output_area"] = [row]

    def _umap_panel(self):
        # The embedding is fitted only once its tab is opened.
        record = self.switch_dict["umap"]
        if record["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.umap_out, lg=12, padding_x=True)])
        self._update_umap()
        self.umap_sign = 1
        record["output_area"] = [row]

    # -- computations ------------------------------------------------------------------

    def _split(self):
        return self.data_select.v_model

    def _scatter_inputs(self, tab, prefix):
        settings = self.param_dict[tab]
        indices = [_component_index(settings[key]["output"], prefix) for key in _AXES]
        method, size = sampling_args(settings["sample_method"]["output"],
                                     settings["sample_size"]["output"], self.ds.shape[0])
        return indices, dict(feature_color=no_value(settings["feature_color"]["output"]),
                             sample_method=method, sample_size=size)

    def _update_corr(self):
        result = self.ds.explore_assoc(dataset=self._split())
        self.switch_dict["corr"]["latest_result"] = result
        options = result.options
        options["visualMap"]["itemHeight"] = figvane.plot.utils.get_itemheight(
            top=options["grid"]["top"], bottom="20%", height=self.flex_height())
        options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
        with self.corr_out:
            clear_output()
            figvane.figvane_plot(options)

    def _update_eigenscore(self):
        n_components = self.param_dict["eigenscore"]["n_components"]["output"]
        source = (self._split(), self.ds)
        if (self.eigenscore_params["n_components"] != n_components
                or self._eigenscore_source is None
                or self._eigenscore_source[0] != source[0]
                or self._eigenscore_source[1] is not source[1]):
            analysis = ExploreAxes(self.ds)
            result = analysis.run(n_components=n_components, dataset=source[0])
            self.eigenscore_obj, self.eigenscore_result = analysis, result
            self.eigenscore_params = {"n_components": n_components}
            self._eigenscore_source = source

        loading = self.eigenscore_result.options
        loading["visualMap"]["show"] = False
        loading["figsize"] = {"width": self.flex_width(cols=2), "height": self.flex_height(cols=2)}
        with self.left_out:
            clear_output()
            figvane.figvane_plot(loading)

        scatter = None
        with self.right_out:
            clear_output()
            indices, kwargs = self._scatter_inputs("eigenscore", "PC")
            drawn = self.eigenscore_obj.visualize_eigenscore_scatter(
                self.eigenscore_result.table.values, *indices, **kwargs)
            scatter = drawn.options
            scatter["figsize"] = {"width": self.flex_width(cols=2),
                                  "height": self.flex_height(cols=2)}
            figvane.figvane_plot(scatter)
        if scatter is None:
            raise RuntimeError("The principal-component scatter could not be drawn: "
                               "its chart area shows why.")

        kept = copy.deepcopy(self.eigenscore_result)
        kept.options = {"loading": copy.deepcopy(loading), "scatter": scatter}
        kept.table = kept.table.iloc[:_KEPT_ROWS]
        self.switch_dict["eigenscore"]["latest_result"] = kept

    def _update_umap(self):
        from trelvo.data.exploration.explore_manifold import ExploreManifold

        settings = self.param_dict["umap"]
        n_components = settings["n_components"]["output"]
        n_neighbors = settings["n_neighbors"]["output"]
        source = (self._split(), self.ds)
        if (self.umap_params["n_components"] != n_components
                or self.umap_params["n_neighbors"] != n_neighbors
                or self._umap_source is None
                or self._umap_source[0] != source[0]
                or self._umap_source[1] is not source[1]):
            global _umap_fitted
            analysis = ExploreManifold(self.ds)
            with self.busy_text(_UMAP_TEXT if _umap_fitted else _FIRST_UMAP_TEXT):
                result = analysis.run(n_components=n_components, dataset=source[0],
                                      n_neighbors=n_neighbors)
            _umap_fitted = True
            self.umap_obj, self.umap_result = analysis, result
            self.umap_params["n_components"] = n_components
            self.umap_params["n_neighbors"] = n_neighbors
            self._umap_source = source

        scatter = None
        with self.umap_out:
            clear_output()
            indices, kwargs = self._scatter_inputs("umap", "C")
            drawn = self.umap_obj.visualize_umap_scatter(self.umap_result.table.values,
                                                         *indices, **kwargs)
            scatter = drawn.options
            scatter["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
            figvane.figvane_plot(scatter)
        if scatter is None:
            raise RuntimeError("The UMAP scatter could not be drawn: its chart area shows why.")

        kept = copy.deepcopy(self.umap_result)
        kept.options = scatter
        kept.table = kept.table.iloc[:_KEPT_ROWS]
        self.switch_dict["umap"]["latest_result"] = kept

    # -- assembly ------------------------------------------------------------------------

    def _register_button(self):
        return register_btn_popup(experiment=self.experiment.name,
                                  register_func=self.register_test_general)

    def show_panel(self):
        register_btn = self._register_button()
        custom_widgets = custom_widgets_container([register_btn])
        navigator_list = self.navigator(title="EDA Multivariate",
                                        select_list=[self.dataset_select, self.data_select],
                                        tab_area=True, custom_widgets=[custom_widgets])
        self.panel_template(navigator_list)
        self.initialize_panel()

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            self.umap_sign = 0
            connect_to(self, data)
            show_tools(self, [self._register_button()])
            # The colour choices follow the data set now connected.
            names = [] if self.ds.data is None else list(self.ds.all_feature_names)
            for tab in ("eigenscore", "umap"):
                offer_columns(self.param_dict.get(tab, {}), names)
            self.sort_out_param()
            self.initialize_panel()

        def connect_data(widget, event, data):
            # The tab on view is recomputed for the new split; the others when shown.
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
