"""The run shape that the outlier detectors share.

Every detector reads the raw feature rows of one partition, preprocesses them
with ``preprocess_data``, fits its model on the preprocessed rows and wraps
the fitted objects into a score function. What follows is common and lives
here: the partition's own raw rows are scored through that function, the
cut-off is the ``threshold`` quantile of the scores, the rows scoring strictly
above it are the outliers, and the result carries the "outliers" and
"non-outliers" tables of raw rows, a score histogram and the score function.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from trelvo.data.utils.preprocess import preprocess_data
from trelvo.utils.results import ValidationResult

__all__ = ["ScoreFunction", "read_rows", "preprocess_rows", "check_method", "score_frame_result"]


class ScoreFunction:
    """A detector's score function: raw rows in, one float score per row out.

    Instances are callables named ``decision_function`` with the single
    argument ``data`` (raw rows laid out like the data set's feature matrix).
    The fitted objects they hold are attributes named as the keywords they
    were built with; applying the function changes none of them. Subclasses
    implement ``_score``.
    """

    def __init__(self, **held):
        self.__dict__.update(held)
        self.__name__ = "decision_function"
        self.__qualname__ = "decision_function"

    def __call__(self, data):
        """One score per row of ``data``; larger is more outlying."""
        return np.asarray(self._score(data), dtype=np.float64).reshape(-1)

    def _score(self, data):  # pragma: no cover - every detector defines it
        raise NotImplementedError

    def __repr__(self):
        return "<decision_function of %s>" % type(self).__name__


def check_method(method, allowed):
    """Refuse a ``method`` that is not one of ``allowed`` (exact comparison)."""
    if method not in allowed:
        raise ValueError("Unknown method %r; choose one of %s."
                         % (method, ", ".join(repr(m) for m in allowed)))


def read_rows(dataset, partition):
    """The raw feature matrix of ``partition`` (the first of ``get_X_y_data``'s values)."""
    X, _, _ = dataset.get_X_y_data(dataset=partition)
    return X


def preprocess_rows(dataset, X):
    """``(S, transform)`` of the raw rows ``X``, typed by the data set's feature types."""
    S, transform = preprocess_data(X, feature_types=dataset.feature_types)
    return S, transform


def _score_chart(scores, cutoff):
    import figvane as mc

    chart = mc.histplot(scores)
    chart.set_xaxis(axis_name="Outlier Scores")
    chart.set_yaxis(axis_name="Counts")
    chart.add_vline(cutoff, line_type="dashed", color="red")
    chart.set_title("Score Distribution")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    return chart.render()


def _rows_table(X, rows, feature_names):
    return pd.DataFrame(X[rows], columns=feature_names, index=rows)


def score_frame_result(detector, inputs, X, func, threshold) -> ValidationResult:
    """Score ``X`` with ``func``, cut at the ``threshold`` quantile and build the result.

    A row is an outlier when its score is strictly above the cut-off. The
    tables hold the raw rows of ``X`` with the data set's feature names as
    columns and each row's 0-based position in ``X`` as index.
    """
    scores = func(X)
    cutoff = float(np.quantile(scores, q=threshold))
    flags = scores > cutoff
    options = _score_chart(scores, cutoff)
    feature_names = list(detector.dataset.feature_names)
    X = np.asarray(X)
    table = {"outliers": _rows_table(X, np.flatnonzero(flags), feature_names),
             "non-outliers": _rows_table(X, np.flatnonzero(~flags), feature_names)}
    return ValidationResult(key=detector.key, data=detector.dataset.name, inputs=inputs,
                            table=table, func=func, options=options)
