"""Models of the package around scikit-learn-style estimators.

``TrSKLearnRegressor`` and ``TrSKLearnClassifier`` hold an estimator (an object
with ``fit`` and ``predict``, and ``predict_proba`` for a classifier) and pass
fitting and prediction on to it. They report ``name`` and ``estimator`` as their
parameters, and every attribute of the estimator that the wrapper does not have
itself (``classes_``, ``coef_``, ``n_features_in_``, its methods, ...) can be
read on the wrapper. The wrapper is fitted exactly when its estimator is.
"""

from __future__ import annotations

import inspect
import warnings

from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.utils.validation import check_is_fitted

from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor, naming_text_inputs
from trelvo.utils.typecheck import check_types

__all__ = ["TrSKLearnRegressor", "TrSKLearnClassifier"]

_NAMED = "named"        # fit names a sample_weight parameter
_ABSENT = "absent"      # fit takes no sample_weight
_OPEN = "open"          # fit takes **kwargs, or its signature cannot be read

_DROPPED_WEIGHTS = ("%s.fit takes no sample_weight: the model was fitted without the "
                    "sample weights.")


def _sample_weight_support(fit) -> str:
    try:
        parameters = inspect.signature(fit).parameters
    except (TypeError, ValueError):
        return _OPEN
    sample_weight = parameters.get("sample_weight")
    if sample_weight is not None and sample_weight.kind is not sample_weight.VAR_POSITIONAL:
        return _NAMED
    if any(p.kind is p.VAR_KEYWORD for p in parameters.values()):
        return _OPEN
    return _ABSENT


def _fit_estimator(wrapper, X, y, sample_weight):
    """Fit ``wrapper.estimator`` on X and y, with the weights where its fit takes them.

    The arguments go by keyword, unchanged. A fit whose signature names
    ``sample_weight`` always receives it (None included) and any error of it
    reaches the caller. A fit that takes no ``sample_weight`` is called without
    it, with a warning when weights were given. A fit that takes any keyword
    (or whose signature cannot be read) receives the weights when there are
    some; if it then refuses them with a TypeError and it has no ``**kwargs``,
    it is called once more without them, with the warning.
    """
    estimator = wrapper.estimator
    fit = estimator.fit
    support = _sample_weight_support(fit)
    if support == _NAMED:
        fit(X=X, y=y, sample_weight=sample_weight)
        return
    if sample_weight is None:
        fit(X=X, y=y)
        return
    if support == _OPEN:
        try:
            fit(X=X, y=y, sample_weight=sample_weight)
            return
        except TypeError:
            if _has_var_keyword(fit):
                raise
    warnings.warn(_DROPPED_WEIGHTS % type(estimator).__name__, UserWarning, stacklevel=3)
    fit(X=X, y=y)


def _has_var_keyword(fit) -> bool:
    try:
        parameters = inspect.signature(fit).parameters.values()
    except (TypeError, ValueError):
        return False
    return any(p.kind is p.VAR_KEYWORD for p in parameters)


def _forward(wrapper, attr: str):
    """Read ``attr`` on the wrapper's estimator.

    Protocol names (``__deepcopy__``, ``__slots__``, ...) are never forwarded,
    so copying and pickling treat the wrapper as itself; and a wrapper that has
    no estimator yet (while it is being restored or copied) has no forwarded
    attributes, so the lookup cannot recur.
    """
    if attr.startswith("__") and attr.endswith("__"):
        raise AttributeError("%r object has no attribute %r" % (type(wrapper).__name__, attr))
    try:
        estimator = wrapper.__dict__["estimator"]
    except KeyError:
        raise AttributeError("%r object has no attribute %r (it holds no estimator)"
                             % (type(wrapper).__name__, attr)) from None
    return getattr(estimator, attr)


def _estimator_is_fitted(wrapper) -> bool:
    try:
        check_is_fitted(wrapper.estimator)
    except Exception:  # any failure, a missing estimator included, means "not fitted"
        return False
    return True


class _EstimatorWrapper:
    """What the two wrappers share: the estimator's attributes, fitted state, settings and fit.

    A mix-in placed first among the bases; each wrapper defines ``__init__``
    (storing ``name`` and ``estimator``) and its prediction hook.
    """

    def __getattr__(self, attr):
        return _forward(self, attr)

    def __sklearn_is_fitted__(self):
        """True when the estimator is fitted."""
        return _estimator_is_fitted(self)

    def get_params(self, deep=True):
        """The parameters "name" and "estimator" (``deep`` has no effect)."""
        return {"name": self.name, "estimator": self.estimator}

    def set_params(self, **params):
        """Set "name" and "estimator" here; pass every other key to the estimator."""
        if "name" in params:
            self.name = params.pop("name")
        if "estimator" in params:
            self.estimator = params.pop("estimator")
        self.estimator.set_params(**params)
        return self

    def fit(self, X, y, sample_weight=None):
        """Fit the estimator on X and y (and the sample weights where it takes them).

        An estimator that fails to read text of a data frame X as numbers gets
        the error that names the frame's text columns.
        """
        with naming_text_inputs(X):
            _fit_estimator(self, X, y, sample_weight)
        return self


class TrSKLearnRegressor(_EstimatorWrapper, RegressorMixin, ModelBaseRegressor):
    """A regression model around a scikit-learn-style estimator.

    Parameters
    ----------
    estimator : object
        The estimator, with ``fit`` and ``predict``; it holds all fitted state
        and is fitted in place.
    name : str or None, default None
        The model's name.
    """

    @check_types
    def __init__(self, estimator, name: str = None):
        self.name = name
        self.estimator = estimator

    def _predict(self, X):
        return self.estimator.predict(X)


class TrSKLearnClassifier(_EstimatorWrapper, ClassifierMixin, ModelBaseClassifier):
    """A binary classification model around a scikit-learn-style estimator.

    Parameters
    ----------
    estimator : object
        The estimator, with ``fit``, ``predict`` and ``predict_proba``; it holds
        all fitted state (``classes_`` among it) and is fitted in place.
    name : str or None, default None
        The model's name.
    """

    @check_types
    def __init__(self, estimator, name: str = None):
        self.name = name
        self.estimator = estimator

    def _predict_proba(self, X):
        return self.estimator.predict_proba(X)
