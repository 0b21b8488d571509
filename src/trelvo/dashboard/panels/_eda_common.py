"""Helpers shared by the exploration panels: settings, chart sampling and the toolbar."""

from __future__ import annotations

import figvane.plot.utils
from trelvo.dashboard.panels.component import register_btn_popup, type_change_radio

_NONE_TEXT = "None"


def no_value(value):
    """A setting's value, with the choice text "None" read as no value."""
    if value is None or (isinstance(value, str) and value.strip() == _NONE_TEXT):
        return None
    return value


def axis_setting(label, default, choices) -> dict:
    """A coordinate setting: one of ``choices``, ``default`` chosen."""
    return {"default": default, "type": str, "info": list(choices), "label": label}


def color_setting(names) -> dict:
    """The "Color" setting: "None" or one of the columns ``names``."""
    return {"default": _NONE_TEXT, "type": str, "info": [_NONE_TEXT] + list(names),
            "label": "Color"}


def sampling_settings() -> dict:
    """The "Sampling Method" and "Sampling Proportion" settings of a scatter chart."""
    return {
        "sample_method": {"default": "Random", "type": str, "info": ["Random", _NONE_TEXT],
                          "label": "Sampling Method", "control": {"sample_size": ["Random"]}},
        "sample_size": {"default": "0.01", "type": float,
                        "info": {"step": 0.01, "min": 0, "max": 1},
                        "label": "Sampling Proportion"},
    }


def offer_columns(settings, names, **defaults) -> None:
    """Point the column settings of a tab at the columns ``names`` of a newly connected data set.

    Each keyword names a coordinate setting and the column it starts on; each
    of them offers every column. The "Color" setting, where the tab has one,
    offers "None" and every column and starts on "None".
    """
    for key, default in defaults.items():
        settings[key]["default"] = default
        settings[key]["info"] = list(names)
    if "feature_color" in settings:
        color = color_setting(names)
        settings["feature_color"]["default"] = color["default"]
        settings["feature_color"]["info"] = color["info"]


def sampling_args(method, proportion, n_rows):
    """The ``sample_method`` and ``sample_size`` a scatter analysis gets.

    No method (or the choice "None") draws every row. Otherwise the method is
    passed lower-cased with ``proportion`` of ``n_rows`` rows, at least one:
    a tiny proportion of a small table never asks for an empty sample.
    """
    method = no_value(method)
    if method is None:
        return "random", None
    proportion = no_value(proportion)
    if proportion is None or isinstance(proportion, bool):
        raise ValueError("Sampling Proportion must be a number between 0 and 1, got %r."
                         % (proportion,))
    try:
        proportion = float(proportion)
    except (TypeError, ValueError):
        raise ValueError("Sampling Proportion must be a number between 0 and 1, got %r."
                         % (proportion,)) from None
    if not 0 <= proportion <= 1:
        raise ValueError("Sampling Proportion must be a number between 0 and 1, got %r."
                         % (proportion,))
    return str(method).lower(), max(1, int(n_rows * proportion))


def column_names(experiment, ds, needed: int, what: str) -> list:
    """The data set's column names for the coordinate settings of a chart panel.

    The panel needs ``needed`` columns for its default axes; an empty data set
    or too few columns is refused with a message that says what to do.
    """
    names = [] if ds.data is None else list(experiment.get_dataset_info()["all_feature_names"])
    if not names:
        raise ValueError("The data set holds no data: load a data set into the workspace "
                         "before opening the %s." % what)
    if len(names) < needed:
        raise ValueError("The %s needs a data set with at least %d columns, got %d."
                         % (what, needed, len(names)))
    return names


def fit_scatter(panel, options, grid) -> None:
    """Size a scatter chart to the panel, its overflow hidden; its colour scale, when it has
    one, as tall as the chart area below the top of the chart's ``grid`` entry."""
    options["style"]["overflow"] = "hidden"
    options["figsize"] = {"width": panel.flex_width(), "height": panel.flex_height()}
    if options["visualMap"]:
        options["visualMap"]["itemHeight"] = figvane.plot.utils.get_itemheight(
            top=options[grid]["top"], bottom="20%", height=panel.flex_height(), with_title=True)


def data_tools(panel, change_type) -> list:
    """The toolbar tools of a panel's data set: the register button and the feature-type switch."""
    button = register_btn_popup(experiment=panel.experiment.name,
                                register_func=panel.register_test_general)
    switch = type_change_radio(ds=panel.ds, type_change_func=change_type)
    return [button, switch]


def show_tools(panel, tools) -> None:
    """Puts ``tools`` in the toolbar of the panel on view, in place of the former ones."""
    panel.whole_panel.children[0].children[-1].children[0].children = list(tools)


def connect_to(panel, entry) -> None:
    """Connects the panel to the registered data set chosen in its data set select.

    An entry that names no registered data set keeps the data set loaded; either
    way the data split select lists the data set's splits, its first one chosen.
    """
    panel.load_chosen_data(entry)
    splits = panel.ds.get_data_list()
    panel.data_select.items = splits
    panel.data_select.v_model = splits[0]
