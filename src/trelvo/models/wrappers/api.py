"""Short ways to turn a user's model into a model of the package.

* ``trelvo_sklearn_regressor`` / ``trelvo_sklearn_classifier``: a
  scikit-learn-style estimator (``fit``, ``predict``, and ``predict_proba`` for
  a classifier);
* ``trelvo_arbitrary_regressor`` / ``trelvo_arbitrary_classifier``: a
  prediction (or probability) function, optionally with a training function
  and hyper-parameters.
"""

from __future__ import annotations

from trelvo.models.wrappers.arbitrary import TrClassifier, TrRegressor
from trelvo.models.wrappers.sklearn import TrSKLearnClassifier, TrSKLearnRegressor

__all__ = [
    "trelvo_sklearn_regressor",
    "trelvo_sklearn_classifier",
    "trelvo_arbitrary_regressor",
    "trelvo_arbitrary_classifier",
]


def trelvo_sklearn_regressor(estimator, name=None):
    """A ``TrSKLearnRegressor`` around ``estimator``, named ``name`` (str or None)."""
    return TrSKLearnRegressor(estimator=estimator, name=name)


def trelvo_sklearn_classifier(estimator, name=None):
    """A ``TrSKLearnClassifier`` around ``estimator``, named ``name`` (str or None)."""
    return TrSKLearnClassifier(estimator=estimator, name=name)


def trelvo_arbitrary_regressor(predict_function, fit_function=None, name=None, **kwargs):
    """A ``TrRegressor`` of ``predict_function`` (and ``fit_function``); keywords are
    hyper-parameters."""
    return TrRegressor(predict_function, fit_function=fit_function, name=name, **kwargs)


def trelvo_arbitrary_classifier(predict_proba_function, fit_function=None, name=None, **kwargs):
    """A ``TrClassifier`` of ``predict_proba_function`` (and ``fit_function``); keywords
    are hyper-parameters."""
    return TrClassifier(predict_proba_function, fit_function=fit_function, name=name, **kwargs)
