"""Prediction-function choice and scorers that yield NaN instead of failing.

``get_predict_func`` picks, for a model and a task type, the function that
turns a feature matrix into the model's response (the plain prediction, the
class-1 probability or its log-odds), always a flat float array of one value
per row, whatever the shape the model hands out; the plain prediction of a
classifier trained on text labels ("yes"/"no") keeps those labels, as the
model returns them. ``get_scorer_funcs`` turns a
metric name into ``(score_sign, scoring_func, predict_func)``: ``score_sign``
is 1 when a larger score is better and -1 when a smaller one is, so that
``score * score_sign`` is larger for the better model.

The eight ``safe_*`` scorers take ``(y, prediction, sample_weight=None)``,
convert ``y`` and ``prediction`` with ``astype(float)`` and call one
scikit-learn metric with keyword arguments; any failure (a single class under
AUC, different lengths, a plain list without ``astype``) gives NaN.

Class labels that are not numbers are scored as they are. Of two text labels
the greater one (in sorted order: "yes" over "no") is the positive class, as
it is the class of column 1 of a scikit-learn classifier's ``predict_proba``:
F1 is the F1 of that label, and AUC, LogLoss and Brier score the class-1
probability against ``y == positive label``. Text labels of which fewer or
more than two occur cannot name the positive class, and give NaN under F1,
AUC, LogLoss and Brier.
"""

from __future__ import annotations

import inspect

import numpy as np
from sklearn.metrics import (accuracy_score, brier_score_loss, f1_score, log_loss,
                             mean_absolute_error, mean_squared_error, r2_score,
                             roc_auc_score)

from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.helper import safe_execute
from trelvo.utils.typecheck import check_types

__all__ = [
    "get_predict_func", "get_scorer_funcs",
    "safe_mean_absolute_error", "safe_mean_squared_error", "safe_accuracy_score",
    "safe_r2_score", "safe_f1_score", "safe_roc_auc_score", "safe_log_loss",
    "safe_brier_score_loss",
]

PROBA_LOWER = 1e-05
PROBA_UPPER = 1 - 0.00001
LOG_LOSS_LABELS = (0, 1)
NO_RESPONSE_MESSAGE = "Model does not have function predict_proba or decision_function."
INVALID_METRIC_MESSAGE = "Invalid metric name encountered."


def _has_method(model, name: str) -> bool:
    """True when looking ``name`` up on ``model`` succeeds; any failure means absent."""
    try:
        getattr(model, name)
    except Exception:
        return False
    return True


def _n_rows(X) -> int:
    """The number of rows of a feature matrix (an array, a frame or a sequence of rows)."""
    shape = getattr(X, "shape", None)
    if shape is not None and len(shape) > 0:
        return int(shape[0])
    return len(X)


def _flat_response(output, n_rows: int, source: str) -> np.ndarray:
    """``output`` as a flat float array of ``n_rows`` values, one per row of the input.

    Any shape that holds exactly ``n_rows`` values ((n,), (n, 1), (1, n), ...)
    is accepted and ravelled; anything else cannot be read as one response per
    row and raises.
    """
    values = np.asarray(output)
    if values.size != n_rows:
        raise ValueError("The model's %s returned an output of shape %s for %d rows; expected "
                         "one value per row (shape (%d,) or (%d, 1))."
                         % (source, values.shape, n_rows, n_rows, n_rows))
    return np.asarray(values, dtype=float).ravel()


def _flat_labels(output, n_rows: int) -> np.ndarray:
    """A plain prediction as one value per row: numbers as floats, other labels as returned."""
    values = np.asarray(output)
    if values.dtype.kind in "biuf":
        return _flat_response(values, n_rows, "predict")
    if values.size != n_rows:
        return _flat_response(values, n_rows, "predict")  # raises with the shape
    values = values.ravel()
    try:
        return values.astype(float)
    except (TypeError, ValueError):
        return values


def _class1_probability(proba, n_rows: int) -> np.ndarray:
    """Column 1 of a (n, 2) ``predict_proba`` output; an output of n values is taken as it is."""
    values = np.asarray(proba)
    if values.ndim == 2 and values.shape == (n_rows, 2):
        return np.asarray(values[:, 1], dtype=float)
    return _flat_response(values, n_rows, "predict_proba")


@check_types
def get_predict_func(model, task_type, response_method: str = "auto"):
    """The function of ``X`` that gives ``model``'s response for ``task_type``.

    Regression: ``model.predict(X)``. Classification, by ``response_method``:
    "predict_proba" gives the class-1 probability (column 1 of
    ``predict_proba``), "decision_function" its log-odds (probability clipped
    to [1e-05, 0.99999]; a model without ``predict_proba`` answers with its own
    ``decision_function``), and "auto" the probability when the model has
    ``predict_proba``, else the decision function when it has one.

    Every returned function gives a flat float array with one value per row of
    ``X`` (the plain prediction keeps labels that are not numbers, such as
    "yes"/"no", as the model returns them): an output of shape (n, 1) or any other shape holding n values is
    ravelled, and a (n, 2) ``predict_proba`` gives its column 1. An output that
    cannot be read as n values raises ``ValueError`` when the function is
    called.

    Raises:
        TypeError: ``response_method`` is not a str.
        ValueError: classification with an unknown ``response_method``, or
            "auto" for a model with neither method; also a ``task_type`` that
            is neither the regression nor the classification constant.
    """

    def get_predict(X):
        return _flat_labels(model.predict(X), _n_rows(X))

    def get_predict_proba(X):
        return _class1_probability(model.predict_proba(X), _n_rows(X))

    def get_decision_function(X):
        if not _has_method(model, "predict_proba"):
            return _flat_response(model.decision_function(X), _n_rows(X), "decision_function")
        proba = np.clip(_class1_probability(model.predict_proba(X), _n_rows(X)),
                        PROBA_LOWER, PROBA_UPPER)
        return np.log(proba / (1 - proba))

    if task_type == REGRESSION:
        return get_predict
    if task_type == CLASSIFICATION:
        if response_method == "auto":
            if _has_method(model, "predict_proba"):
                return get_predict_proba
            if _has_method(model, "decision_function"):
                return get_decision_function
            raise ValueError(NO_RESPONSE_MESSAGE)
        if response_method == "decision_function":
            return get_decision_function
        if response_method == "predict_proba":
            return get_predict_proba
        raise ValueError(NO_RESPONSE_MESSAGE)
    raise ValueError("Unsupported task type %r: expected %r or %r."
                     % (task_type, REGRESSION, CLASSIFICATION))


def _probability_keyword(metric) -> str:
    """The keyword under which ``metric`` takes the predicted probabilities.

    scikit-learn renamed ``y_prob`` of ``brier_score_loss`` to ``y_proba``;
    the installed release decides, so that the scorer works on either side of
    the rename. A signature with neither name gives its second parameter.
    """
    params = list(inspect.signature(metric).parameters)
    for name in ("y_proba", "y_prob"):
        if name in params:
            return name
    return params[1]


_BRIER_KEYWORD = _probability_keyword(brier_score_loss)


def positive_label(values) -> object:
    """The positive class among text labels: the greater of exactly two distinct labels.

    Raises ``ValueError`` when ``values`` holds fewer or more than two labels,
    since the positive class cannot then be told.
    """
    labels = np.unique(np.asarray(values).ravel())
    if len(labels) != 2:
        raise ValueError("Cannot tell the positive class among the labels %s: expected two."
                         % list(labels))
    return labels[1]


def float_target(y) -> np.ndarray:
    """``y`` as floats; text class labels as 1.0 for the positive label, 0.0 for the other."""
    return float_labels(y)[0]


def float_labels(y, *predictions):
    """``y`` and label predictions as float arrays, text labels coded by ``y``'s positive label.

    Numbers are converted as they are; text labels become 1.0 for the positive
    label of ``y`` (see ``positive_label``) and 0.0 for any other label, so
    that scores of parts of the rows keep the class of the whole. Returns
    ``(y, *predictions)``.
    """
    y = np.asarray(y)
    try:
        y_float = y.astype(float)
        positive = None
    except (TypeError, ValueError):
        positive = positive_label(y)
        y_float = (y == positive).astype(float)
    coded = [y_float]
    for prediction in predictions:
        prediction = np.asarray(prediction)
        try:
            coded.append(prediction.astype(float))
        except (TypeError, ValueError):
            if positive is None:
                raise
            coded.append((prediction == positive).astype(float))
    return tuple(coded)


def _labels(y, prediction):
    """``y`` and ``prediction`` as floats, or as they are when either holds text labels."""
    try:
        return y.astype(float), prediction.astype(float), None
    except (TypeError, ValueError):
        y_values, pred_values = np.asarray(y).ravel(), np.asarray(prediction).ravel()
    return y_values, pred_values, positive_label(np.concatenate([y_values, pred_values]))


@safe_execute(np.nan)
def safe_mean_absolute_error(y, prediction, sample_weight=None):
    """Mean absolute error, or NaN when it cannot be computed."""
    return mean_absolute_error(y_true=y.astype(float), y_pred=prediction.astype(float),
                               sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_mean_squared_error(y, prediction, sample_weight=None):
    """Mean squared error (not its root), or NaN when it cannot be computed."""
    return mean_squared_error(y_true=y.astype(float), y_pred=prediction.astype(float),
                              sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_accuracy_score(y, prediction, sample_weight=None):
    """Accuracy (of text labels too), or NaN when it cannot be computed."""
    try:
        y_true, y_pred = y.astype(float), prediction.astype(float)
    except (TypeError, ValueError):
        y_true, y_pred = np.asarray(y).ravel(), np.asarray(prediction).ravel()
    return accuracy_score(y_true=y_true, y_pred=y_pred, sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_r2_score(y, prediction, sample_weight=None):
    """Coefficient of determination, or NaN when it cannot be computed."""
    return r2_score(y_true=y.astype(float), y_pred=prediction.astype(float),
                    sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_f1_score(y, prediction, sample_weight=None):
    """Binary F1 score of label 1 (of the positive text label), or NaN."""
    y_true, y_pred, positive = _labels(y, prediction)
    if positive is None:
        return f1_score(y_true=y_true, y_pred=y_pred, sample_weight=sample_weight)
    return f1_score(y_true=y_true, y_pred=y_pred, sample_weight=sample_weight,
                    pos_label=positive)


@safe_execute(np.nan)
def safe_roc_auc_score(y, prediction, sample_weight=None):
    """Area under the ROC curve of the scores, or NaN (a single class, for one)."""
    return roc_auc_score(y_true=float_target(y), y_score=prediction.astype(float),
                         sample_weight=sample_weight)


@safe_execute(np.nan)
def safe_log_loss(y, prediction, sample_weight=None):
    """Log loss of class-1 probabilities with the labels fixed to [0, 1], or NaN."""
    return log_loss(y_true=float_target(y), y_pred=prediction.astype(float),
                    sample_weight=sample_weight, labels=list(LOG_LOSS_LABELS))


@safe_execute(np.nan)
def safe_brier_score_loss(y, prediction, sample_weight=None):
    """Brier score of class-1 probabilities, or NaN when it cannot be computed."""
    return brier_score_loss(y_true=float_target(y), sample_weight=sample_weight,
                            **{_BRIER_KEYWORD: prediction.astype(float)})


# name: (score_sign, scoring_func, uses the class-1 probability)
_METRICS = {
    "MSE": (-1, safe_mean_squared_error, False),
    "MAE": (-1, safe_mean_absolute_error, False),
    "R2": (1, safe_r2_score, False),
    "ACC": (1, safe_accuracy_score, False),
    "AUC": (1, safe_roc_auc_score, True),
    "F1": (1, safe_f1_score, False),
    "LogLoss": (-1, safe_log_loss, True),
    "Brier": (-1, safe_brier_score_loss, True),
}


def get_scorer_funcs(estimator, score_name):
    """``(score_sign, scoring_func, predict_func)`` for the metric ``score_name``.

    Names are matched exactly ("MSE", "MAE", "R2", "ACC", "AUC", "F1",
    "LogLoss", "Brier"). AUC, LogLoss and Brier score the class-1 probability;
    the others the estimator's ``predict`` (which must exist now). Both come
    from ``get_predict_func``, so predictions are flat arrays of one value
    per row: floats, or the text labels a classifier was trained on.

    Raises:
        ValueError: "Invalid metric name encountered." for any other name.
    """
    entry = _METRICS.get(score_name) if isinstance(score_name, str) else None
    if entry is None:
        raise ValueError(INVALID_METRIC_MESSAGE)
    score_sign, scoring_func, uses_proba = entry
    if uses_proba:
        predict_func = get_predict_func(model=estimator, task_type=CLASSIFICATION,
                                        response_method="predict_proba")
    else:
        _ = estimator.predict  # an estimator without predict fails here, not when scored
        predict_func = get_predict_func(model=estimator, task_type=REGRESSION)
    return score_sign, scoring_func, predict_func
