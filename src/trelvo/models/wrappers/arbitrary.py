"""Models of the package made of plain functions.

``TrRegressor`` wraps a prediction function (and optionally a training
function) of a regression model, ``TrClassifier`` a probability function (and
optionally a training function) of a binary classifier. Whatever model the
functions close over is trained and queried only through them. Every extra
constructor keyword is a hyper-parameter: it is passed to the training function
(and to the regressor's prediction function) and can be read and set through
``get_params`` and ``set_params``.

The functions are checked only when they are about to be called; their results
are handed back unchanged.
"""

from __future__ import annotations

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin

from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor
from trelvo.utils.typecheck import check_types

__all__ = ["TrRegressor", "TrClassifier"]

_FIT_NOT_CALLABLE = "The provided fit function is not callable."


def _binary_labels():
    # An array, not a list: scikit-learn's scorers and partial dependence look
    # the positive class up in ``classes_`` element by element.
    return np.array([0, 1])


def _get_params(model, function_key):
    params = {function_key: getattr(model, function_key),
              "fit_function": model.fit_function,
              "name": model.name}
    params.update(model.hyperparameters)
    return params


def _set_params(model, function_key, params):
    for key, value in params.items():
        if key in (function_key, "fit_function", "name"):
            setattr(model, key, value)
        else:
            model.hyperparameters[key] = value
    return model


def _call_fit(model, X, y, sample_weight):
    if not callable(model.fit_function):
        raise ValueError(_FIT_NOT_CALLABLE)
    model.fit_function(X, y, sample_weight, **dict(model.hyperparameters))


class TrRegressor(RegressorMixin, ModelBaseRegressor):
    """A regression model made of a prediction function.

    Parameters
    ----------
    predict_function : callable
        Maps a 2-D feature array to a 1-D array of predictions; called with the
        hyper-parameters as keywords.
    fit_function : callable or None, default None
        ``fit_function(X, y, sample_weight, **hyperparameters)`` trains the model
        that the functions close over; its result is dropped. None for a model
        trained elsewhere, which then counts as fitted from the start.
    name : str or None, default None
        The model's name.
    **kwargs
        Hyper-parameters, kept in ``hyperparameters``.
    """

    @check_types
    def __init__(self, predict_function, fit_function=None, name: str = None, **kwargs):
        self.name = name
        self.predict_function = predict_function
        self.fit_function = fit_function
        self.hyperparameters = kwargs
        if fit_function is None:
            self.is_fitted_ = True

    def get_params(self, deep=True):
        """"predict_function", "fit_function", "name", then the hyper-parameters."""
        return _get_params(self, "predict_function")

    def set_params(self, **params):
        """Set the functions and "name"; any other key is a hyper-parameter."""
        return _set_params(self, "predict_function", params)

    def fit(self, X, y, sample_weight=None):
        """Train through ``fit_function(X, y, sample_weight, **hyperparameters)``."""
        _call_fit(self, X, y, sample_weight)
        self.is_fitted_ = True
        return self

    def _predict(self, X):
        if not callable(self.predict_function):
            raise ValueError("The provided predict function is not callable.")
        return self.predict_function(X, **self.hyperparameters)


class TrClassifier(ClassifierMixin, ModelBaseClassifier):
    """A binary classification model made of a probability function.

    Parameters
    ----------
    predict_proba_function : callable
        Maps a 2-D feature array to an array (rows, 2) whose column 1 is the
        probability of class 1; called with X alone.
    fit_function : callable or None, default None
        ``fit_function(X, y, sample_weight, **hyperparameters)`` trains the model
        that the functions close over; its result is dropped.
    name : str or None, default None
        The model's name.
    **kwargs
        Hyper-parameters, kept in ``hyperparameters``.

    The model counts as fitted from the start, with ``classes_`` [0, 1]; each
    ``fit`` replaces ``classes_`` with the sorted labels it was trained on.
    """

    @check_types
    def __init__(self, predict_proba_function, fit_function=None, name: str = None, **kwargs):
        self.name = name
        self.predict_proba_function = predict_proba_function
        self.fit_function = fit_function
        self.hyperparameters = kwargs
        self.is_fitted_ = True
        self.classes_ = _binary_labels()

    def get_params(self, deep=True):
        """"predict_proba_function", "fit_function", "name", then the hyper-parameters."""
        return _get_params(self, "predict_proba_function")

    def set_params(self, **params):
        """Set the functions and "name"; any other key is a hyper-parameter."""
        return _set_params(self, "predict_proba_function", params)

    def fit(self, X, y, sample_weight=None):
        """Train through ``fit_function(X, y, sample_weight, **hyperparameters)``."""
        _call_fit(self, X, y, sample_weight)
        self.is_fitted_ = True
        self.classes_ = np.unique(y)
        return self

    def _predict_proba(self, X):
        if not callable(self.predict_proba_function):
            raise ValueError("The provided predict proba function is not callable.")
        return self.predict_proba_function(X)
