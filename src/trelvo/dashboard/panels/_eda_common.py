"""Helpers shared by the exploration panels: setting values and chart sampling."""

from __future__ import annotations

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
