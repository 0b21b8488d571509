"""Helpers shared by the exploration panels: setting values, chart sampling and the toolbar."""

from __future__ import annotations

from trelvo.dashboard.panels.component import register_btn_popup, type_change_radio

_NONE_TEXT = "None"


def no_value(value):
    """A setting's value, with the choice text "None" read as no value."""
    if value is None or (isinstance(value, str) and value.strip() == _NONE_TEXT):
        return None
    return value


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
    name = panel.get_registered_data_name(entry)
    if name is not None:
        panel.load_experiment_data(name=name)
    splits = panel.ds.get_data_list()
    panel.data_select.items = splits
    panel.data_select.v_model = splits[0]
