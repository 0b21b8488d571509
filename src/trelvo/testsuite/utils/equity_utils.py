"""Fairness groups and group-fairness metrics.

A fairness group configuration maps a group name to an entry that names a
protected and a reference group::

    {"Gender": {"feature": "Gender", "protected": "F", "reference": "M"},
     "Age": {"feature": "Age",
             "protected": {"upper": 40},                      # below 40
             "reference": {"lower": 40, "lower_inclusive": True}},
     "Soft": {"by_weights": True, "protected": "p_col", "reference": "r_col"}}

In the feature form each group is one category (a str, int or float) or a
range with "lower" and/or "upper" and the optional truth values
"lower_inclusive" and "upper_inclusive"; a missing bound leaves the range open
on that side. In the weights form ("by_weights" true) each group names a
column of per-row membership weights. ``parse_group_config`` turns a
configuration into per-row weight vectors; the configuration itself is never
modified, so one configuration serves any number of data splits.

The metrics compare the two groups through these weights: "AIR" (ratio of
favorable rates), "SMD" (difference of mean predictions in percent of the
prediction's standard deviation), "PR" and "RR" (ratios of weighted precision
and recall). An empty group or a zero reference gives NaN, never an error; a
group given as a category that no row holds is an empty group, with a warning
that names the group, the side and the value.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
from sklearn.metrics import precision_score, recall_score

from trelvo import _core
from trelvo.utils.threads import thread_count
from trelvo.utils.typecheck import TYPE_MESSAGE, check_types

__all__ = [
    "create_grouping_variable", "parse_group_config", "GroupConfigTypeError", "calculate_air",
    "calculate_smd", "calculate_precision_ratio", "calculate_recall_ratio", "calculate_metric",
]

BOUND_MARGIN = 1e-07
BOUNDS_MESSAGE = "group_config is not properly specified regarding lower and upper bounds of features."
FAIRNESS_METRICS = ("AIR", "SMD", "PR", "RR")


def create_grouping_variable(data, config, feature_name):
    """One group over the column ``feature_name`` of the data frame ``data``.

    ``config`` is a category (str, int or float: the rows equal to it) or a
    range mapping with "lower" and/or "upper" (a missing bound is unbounded)
    and the optional flags "lower_inclusive" and "upper_inclusive". ``config``
    is not modified. Rows whose value is missing are never members.

    Returns ``(group_name, group_weights)``: a label such as
    "Age: [30.0000, 50.0000)" and a float series of 1.0 (member) and 0.0. The
    label of an open side shows the column's extreme value moved out by 1e-07.

    Raises:
        ValueError: a range with neither "lower" nor "upper" (a list of
            categories included).
    """
    column = data[feature_name]
    group_name = "%s: " % (feature_name,)
    if isinstance(config, (str, int, float)):
        group_name += config if isinstance(config, str) else str(config)
        return group_name, _equal(column, config).astype(float)

    has_lower, has_upper = "lower" in config, "upper" in config
    if not (has_lower or has_upper):
        raise ValueError(BOUNDS_MESSAGE)
    lower = config["lower"] if has_lower else column.min() - BOUND_MARGIN
    upper = config["upper"] if has_upper else column.max() + BOUND_MARGIN
    lower_inclusive = "lower_inclusive" in config and bool(config["lower_inclusive"])
    upper_inclusive = "upper_inclusive" in config and bool(config["upper_inclusive"])
    group_name += ("[%0.4f, " if lower_inclusive else "(%0.4f, ") % lower
    group_name += ("%0.4f]" if upper_inclusive else "%0.4f)") % upper

    # An open side is not compared at all: a bound moved out by the margin can
    # round back onto the extreme value for large magnitudes.
    member = None
    if has_lower:
        member = column >= lower if lower_inclusive else column > lower
    if has_upper:
        below = column <= upper if upper_inclusive else column < upper
        member = below if member is None else member & below
    return group_name, member.astype(float)


def _equal(column, value):
    """``column == value`` for a series, with text columns compared in one pass.

    A text is matched by the engine's ``text_match`` where every element is a
    text, a number or None, else by numpy; missing values (None, NaN, NA,
    NaT) equal nothing, as with pandas.
    """
    if column.dtype == object:
        values = np.ascontiguousarray(column.to_numpy())
        if type(value) is str:
            codes = _core.text_match(values, (value,), thread_count())
            if codes is not None:
                return pd.Series(codes.view(bool), index=column.index, name=column.name)
        try:
            with np.errstate(all="ignore"):
                equal = values == value
        except (TypeError, ValueError):
            equal = None  # e.g. pd.NA, whose truth is undefined: pandas sorts it out
        if isinstance(equal, np.ndarray) and equal.dtype == bool and equal.shape == column.shape:
            return pd.Series(equal, index=column.index, name=column.name)
    return column == value


class _Columns:
    """The columns ``feature_names`` of a data frame, each made on first use.

    Names outside ``feature_names`` raise KeyError. A column is what
    ``pd.DataFrame(frame, columns=feature_names).infer_objects()`` holds, or
    with ``read_back`` what that frame holds for the matrix
    ``frame[feature_names].to_numpy()`` (the common type of numeric columns;
    with a text column, every column's values read back from objects), so
    that the data set's typed protected columns give the values of its
    protected matrix without building it.
    """

    def __init__(self, frame, feature_names, read_back=False):
        self._frame = frame
        self._names = set(feature_names)
        self._made = {}
        self._common = None
        if read_back and feature_names:
            empty = pd.DataFrame({i: np.empty(0, dtype=frame[name].dtype)
                                  for i, name in enumerate(feature_names)})
            self._common = empty.to_numpy().dtype

    @staticmethod
    def usable(frame, feature_names):
        """Can ``frame`` be read this way (unique labels, numpy dtypes, at least one row)?"""
        if not isinstance(frame, pd.DataFrame) or frame.shape[0] == 0:
            return False
        if not frame.columns.is_unique or len(set(feature_names)) != len(feature_names):
            return False
        for name in feature_names:
            if name not in frame.columns:
                return False
            dtype = frame[name].dtype
            if not isinstance(dtype, np.dtype) or dtype.kind not in "biufO":
                return False
        return True

    def __getitem__(self, name):
        if name not in self._names:
            raise KeyError(name)
        if name not in self._made:
            column = self._frame[name]
            self._made[name] = self._make(pd.Series(column.to_numpy(), name=column.name))
        return self._made[name]

    def _make(self, column):
        dtype = column.dtype
        if dtype == object:
            return column.infer_objects(copy=False)
        if self._common is None:
            return column
        if self._common != object:
            return pd.Series(column.to_numpy().astype(self._common, copy=False), name=column.name)
        # numbers read back from objects: Python bools, ints and floats
        values = column.to_numpy()
        if dtype.kind == "f":
            values = values.astype(np.float64, copy=False)
        elif dtype.kind == "i" or (dtype.kind == "u" and values.max() <= np.iinfo(np.int64).max):
            values = values.astype(np.int64, copy=False)
        elif dtype.kind == "u":
            values = values.astype(np.uint64)
        return pd.Series(values, name=column.name)


def parse_group_config(data, feature_names, group_config):
    """Protected and reference weights of every entry of ``group_config``.

    ``data`` (array or data frame) is read with the columns ``feature_names``.
    Returns ``{group name: {"by_weights": entry.get("by_weights"),
    "protected": weights, "reference": weights}}`` in the configuration's
    order; feature-form weights are float arrays of 1.0 and 0.0, weights-form
    ones the named columns as they stand. ``group_config`` is not modified.
    A category that no row of ``data`` holds gives an all-zero vector and a
    warning naming the group, the side, the value and the column.

    Raises:
        GroupConfigTypeError: ``group_config`` is not a mapping (it has no
            ``items``), before any entry is read.
    """
    _check_mapping(group_config)
    if _Columns.usable(data, list(feature_names)):
        frame = _Columns(data, list(feature_names))
    else:
        # numbers held in an object matrix (protected columns of mixed kinds) compare as numbers
        frame = pd.DataFrame(data, columns=feature_names).infer_objects()
    return _parse(frame, group_config)


def dataset_groups(dataset, split, group_config):
    """``parse_group_config`` on the protected data of the partition ``split`` of a data set.

    The same weights as ``parse_group_config(dataset.get_protected_data(split),
    dataset.protected_feature_names, group_config)``, read from the typed
    protected columns: no object matrix, only the columns the groups name.
    """
    _check_mapping(group_config)
    frame = dataset._protected_frame(dataset=split)
    names = list(dataset.protected_feature_names)
    if not _Columns.usable(frame, names):
        frame = pd.DataFrame(frame[names].to_numpy(), columns=names).infer_objects()
        return _parse(frame, group_config, split)
    return _parse(_Columns(frame, names, read_back=True), group_config, split)


def _text_codes(frame, group_config):
    """For each text column that entries compare with texts: (texts, codes of one pass over it)."""
    wanted = {}
    for entry in group_config.values():
        if isinstance(entry, dict) and not entry.get("by_weights"):
            for side in ("protected", "reference"):
                if type(entry.get(side)) is str:
                    wanted.setdefault(entry.get("feature"), []).append(entry[side])
    found = {}
    for feature, texts in wanted.items():
        try:
            column = frame[feature]
        except (KeyError, TypeError):
            continue  # the entry itself reports it, in its turn
        texts = tuple(dict.fromkeys(texts))
        if column.dtype != object or len(texts) > 254:
            continue
        codes = _core.text_match(np.ascontiguousarray(column.to_numpy()), texts, thread_count())
        if codes is not None:
            found[feature] = (texts, codes)
    return found


def _parse(frame, group_config, split=None):
    """The weights of every entry, read from ``frame`` (a data frame or ``_Columns``),
    the rows of the partition ``split`` of a data set or, with None, data as given.

    A category that no row of ``frame`` holds gives an empty side, with a warning.
    """
    result = {}
    texts = _text_codes(frame, group_config) if isinstance(group_config, dict) else {}

    def side(definition, feature):
        if type(definition) is str and feature in texts:
            known, codes = texts[feature]
            return pd.Series(codes == known.index(definition) + 1).astype(float)
        return create_grouping_variable(data=frame, config=definition, feature_name=feature)[1]

    for group_name, entry in group_config.items():
        _check_entry(frame, group_name, entry)
        protected_def = entry["protected"]
        reference_def = entry["reference"]
        if entry.get("by_weights"):
            protected = frame[protected_def]
            reference = frame[reference_def]
        else:
            feature = entry.get("feature")
            protected = side(protected_def, feature)
            reference = side(reference_def, feature)
            for key, definition, members in (("protected", protected_def, protected),
                                             ("reference", reference_def, reference)):
                if not isinstance(definition, dict) and members.shape[0] and not members.any():
                    _warn_empty_category(frame, group_name, key, definition, feature, split)
        result[group_name] = {"by_weights": entry.get("by_weights"),
                              "protected": protected.to_numpy(),
                              "reference": reference.to_numpy()}
    return result

def _warn_empty_category(frame, group_name, key, value, feature, split=None) -> None:
    """Warn that the category ``value`` of a group side selects no row of ``frame``, and
    list the values it holds: those of the partition ``split``, where it is one."""
    present = [item.item() if isinstance(item, np.generic) else item
               for item in pd.unique(frame[feature].dropna())]
    try:
        present = sorted(present)
    except TypeError:
        pass
    shown = ", ".join(repr(item) for item in present[:10])
    if len(present) > 10:
        shown += ", ... (%d values)" % len(present)
    if split is None:
        held = "its values: %s" % (shown or "none")
    else:
        held = "the %s rows of %r hold %s" % (split, feature, shown or "no value")
    warnings.warn("group_config group %r: no row holds the %s value %r of the column %r (%s); "
                  "the %s side is empty and its fairness scores are NaN."
                  % (group_name, key, value, feature, held, key), stacklevel=3)


class GroupConfigTypeError(TypeError, AttributeError):
    """``group_config`` is not a mapping.

    A TypeError, as for any argument of the wrong type, and an AttributeError,
    what a configuration without ``items`` raised before it was checked.
    """


def _check_mapping(group_config) -> None:
    """Refuse a ``group_config`` that has no ``items``, naming the argument."""
    if not callable(getattr(group_config, "items", None)):
        raise GroupConfigTypeError(
            TYPE_MESSAGE % ("group_config", "dict", type(group_config).__name__)
            + "; it maps each group name to its 'feature', 'protected' and 'reference'.")


def _has_column(frame, name) -> bool:
    try:
        frame[name]
    except (KeyError, TypeError, IndexError):
        return False
    return True


def _check_entry(frame, group_name, entry) -> None:
    """Refuse an entry that is not a dict, lacks a key, names an unknown column, or
    whose protected and reference parts are the same."""
    if not isinstance(entry, dict):
        raise TypeError("group_config group %r must be a dict with the keys 'feature', "
                        "'protected' and 'reference', got %s." % (group_name, type(entry).__name__))
    by_weights = entry.get("by_weights")
    for key in ("protected", "reference") if by_weights else ("feature", "protected", "reference"):
        if key not in entry:
            raise KeyError("group_config group %r has no key %r." % (group_name, key))
    columns = ((entry["protected"], "protected"), (entry["reference"], "reference")) \
        if by_weights else ((entry["feature"], "feature"),)
    for column, key in columns:
        if not _has_column(frame, column):
            raise KeyError("group_config group %r: the %r column %r is not a protected feature "
                           "of the data set." % (group_name, key, column))
    if not by_weights and entry["protected"] == entry["reference"]:
        raise ValueError("group_config group %r: the protected and reference parts are the same "
                         "(%r); they must differ." % (group_name, entry["protected"]))


def _check_favorable_label(favorable_label: int) -> None:
    if favorable_label not in (0, 1):
        raise ValueError("favorable_label must be 0 or 1 (the label of the favorable outcome), got %d."
                         % favorable_label)


def _group_mean(values, weights):
    """Weighted mean of ``values`` over a group, NaN for an empty group."""
    if np.sum(weights) > 0:
        return np.average(values, weights=weights)
    return np.nan


def _ratio(protected_value, reference_value):
    if reference_value > 0:
        return np.divide(protected_value, reference_value)
    return np.nan


@check_types
def calculate_air(prediction, protected, reference, favorable_label: int = 1):
    """Adverse impact ratio: favorable rate of the protected group over the reference's.

    ``prediction`` holds class labels 0 and 1; ``favorable_label`` 0 makes
    label 0 the favorable outcome. NaN for an empty group or a reference rate
    of 0.

    Raises:
        TypeError: ``favorable_label`` is not exactly an int.
        ValueError: ``favorable_label`` is neither 0 nor 1.
    """
    _check_favorable_label(favorable_label)
    if favorable_label == 0:
        prediction = 1 - prediction
    return _ratio(_group_mean(prediction, protected), _group_mean(prediction, reference))


@check_types
def calculate_smd(prediction, protected, reference, favorable_label: int = 1):
    """Standardized mean difference of the predictions, in percent.

    (protected mean - reference mean) / std(prediction, ddof=1) * 100, the
    standard deviation taken over every row given. ``favorable_label`` 0
    negates the predictions (smaller is favorable). NaN for an empty group, a
    constant prediction or a single row.

    Raises:
        TypeError: ``favorable_label`` is not exactly an int.
        ValueError: ``favorable_label`` is neither 0 nor 1.
    """
    _check_favorable_label(favorable_label)
    if favorable_label == 0:
        prediction = -prediction
    # std(ddof=1) of a single row is NaN; checked here so numpy does not warn.
    std = prediction.std(ddof=1) if np.size(prediction) > 1 else np.nan
    protected_value = _group_mean(prediction, protected)
    reference_value = _group_mean(prediction, reference)
    if std > 0:
        return np.divide(protected_value - reference_value, std) * 100
    return np.nan


def _score_ratio(scorer, y, prediction, protected, reference, favorable_label):
    _check_favorable_label(favorable_label)
    if favorable_label == 0:
        y = 1 - y
        prediction = 1 - prediction
    values = []
    for weights in (protected, reference):
        if np.sum(weights) > 0:
            values.append(scorer(y.astype(float), prediction.astype(float),
                                 sample_weight=weights.astype(float)))
        else:
            values.append(np.nan)
    return _ratio(*values)


@check_types
def calculate_precision_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Weighted precision of the protected group over the reference group's.

    ``y`` and ``prediction`` hold class labels 0 and 1. A group with no row
    predicted positive has precision 0 (with scikit-learn's warning). NaN for
    an empty group or a reference precision of 0.

    Raises:
        TypeError: ``favorable_label`` is not exactly an int.
        ValueError: ``favorable_label`` is neither 0 nor 1, or labels other
            than 0 and 1 (from the scorer).
    """
    return _score_ratio(precision_score, y, prediction, protected, reference, favorable_label)


@check_types
def calculate_recall_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Weighted recall of the protected group over the reference group's.

    A group with no positive row has recall 0 (with scikit-learn's warning).
    NaN for an empty group or a reference recall of 0.

    Raises:
        TypeError: ``favorable_label`` is not exactly an int.
        ValueError: ``favorable_label`` is neither 0 nor 1, or labels other
            than 0 and 1 (from the scorer).
    """
    return _score_ratio(recall_score, y, prediction, protected, reference, favorable_label)


@check_types
def calculate_metric(metric, y, prediction, protected, reference, favorable_label: int = 1):
    """The fairness metric named ``metric`` ("AIR", "SMD", "PR" or "RR").

    "AIR" and "SMD" do not use ``y``.

    Raises:
        TypeError: ``favorable_label`` is not exactly an int.
        ValueError: ``favorable_label`` is neither 0 nor 1, or ``metric`` is
            not one of the four names (matched exactly).
    """
    _check_favorable_label(favorable_label)
    if metric == "AIR":
        return calculate_air(prediction=prediction, protected=protected, reference=reference,
                             favorable_label=favorable_label)
    if metric == "SMD":
        return calculate_smd(prediction=prediction, protected=protected, reference=reference,
                             favorable_label=favorable_label)
    if metric == "PR":
        return calculate_precision_ratio(y=y, prediction=prediction, protected=protected,
                                         reference=reference, favorable_label=favorable_label)
    if metric == "RR":
        return calculate_recall_ratio(y=y, prediction=prediction, protected=protected,
                                      reference=reference, favorable_label=favorable_label)
    raise ValueError("Fairness metric `%s` is not supported; use one of %s."
                     % (metric, ", ".join('"%s"' % name for name in FAIRNESS_METRICS)))
