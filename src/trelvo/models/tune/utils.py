"""What the tuners share: metric scorers, the parallel-coordinates chart and the result assembly.

``METRIC_DICT`` maps the package's metric names to scikit-learn scorers; each
scorer carries ``_sign``, +1 when a higher score is better and -1 when the
scorer reports the negated metric (the errors and losses), so that a search
always maximises. ``visualize_parallel_plot`` draws the candidates of a search
as lines across one axis per parameter and metric. ``assemble_tuning_result``
turns a fitted search's ``cv_results_`` into the tuners' ``ValidationResult``.
``FitFailures`` lets a search that proposes its own settings record a setting
none of whose fits succeeds as a candidate scored with ``error_score``, with
the reason of its failure, instead of ending the search.
"""

from __future__ import annotations

import contextlib
import numbers
import threading
import warnings

import figvane as mc
import numpy as np
import pandas as pd
from sklearn.exceptions import FitFailedWarning
from sklearn.metrics import get_scorer
from sklearn.model_selection import _search as _sklearn_search

from trelvo.utils.constants import (CLASSIFICATION, CLASSIFICATION_METRIC_DEFAULT, REGRESSION,
                                    REGRESSION_METRIC_DEFAULT)
from trelvo.utils.results import ValidationResult

__all__ = ["METRIC_DICT", "metric_list_of", "scoring_of", "visualize_parallel_plot", "assemble_tuning_result",
           "searched_param_names", "categorical_params", "FitFailures", "FIT_ERROR"]

PARALLEL_TITLE = "HPO (Parallel Coordinates)"
INDEX_AXIS = "Index"
CANDIDATE_NAME = "Candidate %d"


class _MetricDict(dict):
    """A dict of scorers whose failed lookup names the metrics it holds."""

    def __missing__(self, key):
        raise KeyError("Unknown metric %r; the metric names are %s."
                       % (key, ", ".join(repr(name) for name in self)))


# The package's metric names and the scikit-learn scorers that compute them. MSE is
# the mean squared error (not its root); AUC, LogLoss and Brier score the predicted
# probabilities (AUC also accepts a decision function, which ranks alike).
METRIC_DICT = _MetricDict(
    MSE=get_scorer("neg_mean_squared_error"),
    MAE=get_scorer("neg_mean_absolute_error"),
    R2=get_scorer("r2"),
    ACC=get_scorer("accuracy"),
    AUC=get_scorer("roc_auc"),
    F1=get_scorer("f1"),
    LogLoss=get_scorer("neg_log_loss"),
    Brier=get_scorer("neg_brier_score"),
)

_PARAM_PREFIX = "param_"

# The column of ``cv_results_`` and of the tuners' tables that gives, for each
# candidate, the reason of its first failed fit (None when every fit succeeded).
FIT_ERROR = "fit_error"


def _error_reason(fit_error: str) -> str:
    """The last line of a failed fit's traceback: the exception and its message."""
    lines = [line.strip() for line in str(fit_error).strip().splitlines() if line.strip()]
    return lines[-1] if lines else str(fit_error)


_FRAMEWORK_CHECK = _sklearn_search._warn_or_raise_about_fit_failures
_RECORDING = threading.local()


def _check_fit_failures(results, error_score):
    """The framework's check of a batch of fits, tolerant while a ``FitFailures`` records.

    The framework refuses a batch of candidates none of whose fits succeeded
    ("All the N fits failed"). While a ``FitFailures`` block runs on this
    thread, such a batch is kept, scored with ``error_score`` like any failed
    fit, and announced by a ``FitFailedWarning``; the fits' errors are handed
    to the recorder. Elsewhere the framework's own check runs unchanged.
    """
    recorder = getattr(_RECORDING, "recorder", None)
    if recorder is None:
        return _FRAMEWORK_CHECK(results, error_score)
    errors = [result["fit_error"] for result in results]
    recorder._batch(errors)
    failed = [error for error in errors if error is not None]
    if failed and len(failed) == len(errors):
        warnings.warn("All the %d fits of this batch failed; their candidates are scored %r. The first "
                      "failure: %s" % (len(errors), error_score, _error_reason(failed[0])),
                      FitFailedWarning)
        return None
    return _FRAMEWORK_CHECK(results, error_score)


class FitFailures:
    """Records, per candidate, why its fits failed, while a search runs inside ``recording()``.

    ``evaluate(evaluate_candidates, candidates)`` evaluates a batch and returns
    the framework's results together with the reasons of the batch's
    candidates (None for a candidate whose fits all succeeded, else the
    exception line of its first failed fit). ``reasons`` holds the reasons of
    every candidate evaluated so far, in evaluation order; ``first_reason``
    the first of them that is not None; ``n_fits`` and ``n_failed`` count the
    fits.
    """

    def __init__(self):
        self.reasons = []
        self.n_fits = 0
        self.n_failed = 0
        self._errors = None

    @property
    def first_reason(self):
        return next((reason for reason in self.reasons if reason is not None), None)

    @property
    def all_failed(self) -> bool:
        return self.n_fits > 0 and self.n_failed == self.n_fits

    def _batch(self, errors):
        self._errors = list(errors)
        self.n_fits += len(errors)
        self.n_failed += sum(error is not None for error in errors)

    @contextlib.contextmanager
    def recording(self):
        if _sklearn_search._warn_or_raise_about_fit_failures is not _check_fit_failures:
            _sklearn_search._warn_or_raise_about_fit_failures = _check_fit_failures
        previous = getattr(_RECORDING, "recorder", None)
        _RECORDING.recorder = self
        try:
            yield self
        finally:
            _RECORDING.recorder = previous

    def evaluate(self, evaluate_candidates, candidates):
        candidates = list(candidates)
        self._errors = None
        results = evaluate_candidates(candidates)
        errors = self._errors if self._errors is not None else [None] * len(candidates)
        n_splits = len(errors) // max(len(candidates), 1)
        reasons = []
        for i in range(len(candidates)):
            failed = [e for e in errors[i * n_splits:(i + 1) * n_splits] if e is not None]
            reasons.append(_error_reason(failed[0]) if failed else None)
        self.reasons.extend(reasons)
        return results, reasons


def metric_list_of(metric, task_type):
    """The metric names of a tuning run, from its ``metric`` argument and the data set's task type.

    A name becomes a one-name list and a list or tuple is used as it is. None
    gives the task type's default, ``[REGRESSION_METRIC_DEFAULT]`` or
    ``[CLASSIFICATION_METRIC_DEFAULT]``, and stays None for any other task
    type, which ``scoring_of`` refuses.
    """
    if isinstance(metric, str):
        return [metric]
    if metric is None:
        if task_type == REGRESSION:
            return [REGRESSION_METRIC_DEFAULT]
        if task_type == CLASSIFICATION:
            return [CLASSIFICATION_METRIC_DEFAULT]
        return None
    return metric


def scoring_of(metric_list) -> dict:
    """The scoring dict of a search: ``METRIC_DICT[name]`` under each name, in list order.

    Raises:
        TypeError: ``metric_list`` is None (no default metric for the task type).
        KeyError: a name that ``METRIC_DICT`` does not hold.
    """
    if metric_list is None:
        raise TypeError("No default metric for this task type; pass metric, a metric name or a list of them.")
    return {name: METRIC_DICT[name] for name in metric_list}


def _is_number(value) -> bool:
    """True for Python and numpy numbers, booleans included."""
    return isinstance(value, (numbers.Number, np.number, np.bool_))


def _is_sequence_value(value) -> bool:
    return isinstance(value, (list, tuple, np.ndarray))


def categorical_params(param_space: dict) -> dict:
    """The parameters of ``param_space`` whose candidates count as categories.

    A parameter enters, with its very list or tuple of candidates, when the
    candidates are a list or a tuple holding no number (a boolean counts as a
    number, numpy numbers too): candidates that are all strings, or only None,
    are categorical; the two booleans, or None and integers, are not. Any other
    kind of search space (a distribution, a range of another type) is left out.
    """
    out = {}
    for name, space in param_space.items():
        if isinstance(space, (list, tuple)) and not any(_is_number(v) for v in space):
            out[name] = space
    return out


def searched_param_names(search_result: dict, param_space: dict) -> list:
    """The names of the parameters of ``param_space`` that the search results hold as columns.

    In the order of the results' keys: every key that is "param_" followed by a
    name of ``param_space`` and whose array has one dimension gives that name.
    """
    wanted = {_PARAM_PREFIX + str(name) for name in param_space}
    return ["_".join(key.split("_")[1:]) for key, values in search_result.items()
            if key in wanted and np.ndim(values) == 1]


def _column_values(values) -> list:
    """The entries of a results column as Python objects; masked entries become None."""
    if isinstance(values, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(values)
        data = np.asarray(values.data, dtype=object) if mask.any() else np.asarray(values.data)
        out = data.tolist()
        for i in np.flatnonzero(mask).tolist():
            out[i] = None
        return out
    return np.asarray(values).tolist()


def _metric_sign(metric) -> int:
    scorer = METRIC_DICT.get(metric)
    return getattr(scorer, "_sign", 1) if scorer is not None else 1


def visualize_parallel_plot(search_result: dict, categorical_params_dict: dict, metric_list,
                            index: bool = True) -> dict:
    """The rendered parallel-coordinates chart of the candidates of a search.

    One line per candidate of ``search_result`` (a ``cv_results_`` dict) across
    one axis per axis column: with ``index``, first the candidate's position in
    the results ("Index"); then each tuned parameter, in the order of the
    results' "param_" keys; then each metric of ``metric_list``, its mean test
    score turned back into the metric's own value (an error as a positive
    number). A parameter listed in ``categorical_params_dict`` has a category
    axis with its candidates in the given order; a parameter whose values are
    all numbers (booleans excluded, None not allowed) has a numeric axis, any
    other a category axis of its distinct values (None last). Parameters whose values are sequences or
    arrays get no axis.

    The lines are coloured by the first metric, the better candidates at the
    hot end of the colour scale whether the metric is a score or an error,
    and drawn best last (on top). The tooltip of a line names the candidate
    and lists its values. Returns the configuration of ``render()``.
    """
    metric_list = list(metric_list)
    table = {}
    categories = {}
    n = len(search_result["params"])
    if index:
        table[INDEX_AXIS] = np.arange(n)
    for key, values in search_result.items():
        if not key.startswith(_PARAM_PREFIX) or np.ndim(values) != 1:
            continue
        name = key[len(_PARAM_PREFIX):]
        entries = _column_values(values)
        if any(_is_sequence_value(v) for v in entries):
            continue
        table[name] = entries
        if name in categorical_params_dict:
            categories[name] = list(categorical_params_dict[name])
        elif any(v is None for v in entries):
            categories[name] = []  # None is a setting of its own, not a gap in the line
    for metric in metric_list:
        table[str(metric)] = np.asarray(search_result["mean_test_%s" % metric], dtype=float) * _metric_sign(metric)

    first = str(metric_list[0])
    goodness = table[first] * _metric_sign(metric_list[0])
    order = np.argsort(np.where(np.isnan(goodness), -np.inf, goodness), kind="stable")
    rows = {name: [column[i] for i in order.tolist()] if isinstance(column, list) else column[order]
            for name, column in table.items()}
    chart = mc.parallelplot(rows, color=first, categories=categories,
                            names=[CANDIDATE_NAME % i for i in order.tolist()])
    chart.set_title(PARALLEL_TITLE)
    if _metric_sign(metric_list[0]) < 0:
        chart.set_visualmap(color=list(reversed(mc.plot.config.DEFAULT_SEQUENTIAL_PALETTE)))
    return chart.render()


def assemble_tuning_result(search_result: dict, *, param_space: dict, metric_list, scoring: dict,
                           key: str, title: str, data, model, inputs: dict,
                           params_from_results: bool = False) -> ValidationResult:
    """The ``ValidationResult`` of a tuner, built from its fitted search's ``cv_results_``.

    Arguments:
        search_result: the search's ``cv_results_``, taken unchanged; it becomes
            the result's ``value`` with the scorers' signs left on its scores.
        param_space: the tuner's dict from parameter name to its candidates,
            distribution or range (``param_grid``, ``param_distributions``,
            ``param_bounds``).
        metric_list: the metric names, in order; the first orders the table.
        scoring: dict from each metric name to its scorer, which has ``_sign``.
        key, title: the result key and the title of the box plots.
        data, model: the names of the data set and the model.
        inputs: the recorded arguments of the tuner's ``run``.
        params_from_results: False for a grid: the parameters are the keys of
            ``param_space`` and the fit-time column is named "Time". True for a
            search that proposes its own settings: the parameters are those of
            ``searched_param_names``, the column keeps the name "mean_fit_time",
            and a parameter whose best value is a list, tuple or array gets no
            box plots.

    The table has one row per candidate, indexed by its position in the
    results: a column per parameter (its value), per metric (the mean test
    score, sign-corrected to the metric's own value), per metric "%s_rank"
    (the search's rank, 1 = best), then the fit time, and, when a candidate's
    fits failed, "fit_error" (its reason, None for the others); sorted by the first
    metric's rank, ties in results order. ``options`` holds one rendered box
    plot of each metric over each parameter's values under the key
    (parameter, metric), parameters outer and metrics inner, then the
    parallel-coordinates chart under "parallel". ``func`` is not set.
    """
    metric_list = list(metric_list)
    if params_from_results:
        param_names = searched_param_names(search_result, param_space)
        time_name = "mean_fit_time"
    else:
        param_names = list(param_space)
        time_name = "Time"
    columns = ([_PARAM_PREFIX + str(name) for name in param_names]
               + ["mean_test_%s" % metric for metric in metric_list]
               + ["rank_test_%s" % metric for metric in metric_list] + ["mean_fit_time"])
    names = ([str(name) for name in param_names] + ["%s" % metric for metric in metric_list]
             + ["%s_rank" % metric for metric in metric_list] + [time_name])
    table = pd.DataFrame({new: search_result[old] for old, new in zip(columns, names)})
    reasons = search_result.get(FIT_ERROR)
    if reasons is not None and any(reason is not None for reason in reasons):
        table[FIT_ERROR] = list(reasons)
    for metric in metric_list:
        table["%s" % metric] = table["%s" % metric] * scoring[metric]._sign
    table = table.sort_values(by="%s_rank" % metric_list[0], kind="stable")

    options = {}
    for name in param_names:
        values = table[str(name)].to_numpy()
        if params_from_results and len(values) and _is_sequence_value(values[0]):
            continue
        for metric in metric_list:
            chart = mc.boxplot(x=values, y=table["%s" % metric].to_numpy(), orient="vertical")
            chart.set_yaxis(axis_name=metric)
            chart.set_xaxis(axis_name=name)
            chart.set_title(title)
            chart.set_tooltip(precision=4)
            options[(name, metric)] = chart.render()
    options["parallel"] = visualize_parallel_plot(
        search_result=search_result, categorical_params_dict=categorical_params(param_space),
        metric_list=list(metric_list), index=True)
    return ValidationResult(key=key, data=data, model=model, value=search_result, table=table,
                            options=options, inputs=inputs)
