"""The bases of every model object of the package.

A model is a ``ModelBase``: the model zoo accepts nothing else, and tests take
it as their model argument. Regressors derive from ``ModelBaseRegressor``,
classifiers (binary) from ``ModelBaseClassifier``, each after scikit-learn's
``RegressorMixin`` or ``ClassifierMixin``.

A model class supplies ``name`` and private hooks; the bases build the public
prediction methods on them and pass the caller's ``X`` to the hook unchanged:

* ``_predict(X)`` (regressors): one prediction per row -> ``predict``;
* ``_predict_proba(X)`` (classifiers): an array (rows, 2) whose column 1 is the
  probability of class 1 -> ``predict_proba``, and ``predict`` (the class of
  the larger probability, as a label of ``classes_``);
* ``_decision_function(X)`` (optional, classifiers): one score per row ->
  ``decision_function``. Without the hook the model has no
  ``decision_function`` (``hasattr`` is False).

The bases also supply ``save`` (a pickle file), ``_validate_fit_inputs`` and
``_validate_prediction_inputs`` for models that train on plain arrays (a text
feature that cannot be read as numbers is named, see ``naming_text_inputs``; a
frame to predict whose columns are not the fit's is refused, by
``_validate_prediction_columns``, the one check of them), and what
scikit-learn's tools need
(``partial_dependence``, ``permutation_importance``, ``clone``, the searches):
the estimator kind (also without the mixin), ``score``, a ``fit`` for models
with fixed predictions, and a ``clone`` that keeps every setting.

The bases keep no state of their own and never need their ``__init__`` to have
run: model classes may skip it. They set no attribute ending in "_" before a
fit, so scikit-learn's fitted check reflects the model's own state.
"""

from __future__ import annotations

import contextlib
import copy
import inspect
import os
import pickle
import uuid

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, clone
from sklearn.metrics import accuracy_score, r2_score
from sklearn.utils import ClassifierTags, RegressorTags, check_array
from sklearn.exceptions import NotFittedError
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import (_check_n_features, _check_sample_weight,
                                      _get_feature_names, check_is_fitted, validate_data)

from trelvo.utils.typecheck import type_error

__all__ = ["ModelBase", "ModelBaseRegressor", "ModelBaseClassifier", "naming_text_inputs"]

# Labels of a binary model whose classes were not given otherwise.
_BINARY_LABELS = (0, 1)


def _class_has(obj, name: str) -> bool:
    """Whether the model's class (not the instance, nor anything it forwards to) has ``name``."""
    return getattr(type(obj), name, None) is not None


def _hook(obj, name: str):
    """The bound hook ``name`` of the model; a clear error when its class has none."""
    if not _class_has(obj, name):
        raise NotImplementedError("%s does not implement %s(X)." % (type(obj).__name__, name))
    return getattr(obj, name)


def _clone_value(value, memo: dict):
    """Copy one setting for a clone.

    Estimators become unfitted copies with the same parameters (scikit-learn's
    ``clone``); containers are walked. Functions, methods and other callables
    are kept as they are: a model made of user functions (a prediction and a
    training function that close over, or are bound to, the user's model) must
    train and predict through the same model in the clone too, which copying
    them one by one would break. Anything else is deep-copied, with one memo
    for all settings, so values that share an object share its copy.
    """
    kind = type(value)
    if kind in (dict, list, tuple, set, frozenset):
        if id(value) in memo:
            return memo[id(value)]
        if kind is dict:
            result = {k: _clone_value(v, memo) for k, v in value.items()}
        else:
            result = kind(_clone_value(v, memo) for v in value)
        memo[id(value)] = result
        memo.setdefault(id(memo), []).append(value)   # keep the original alive, as deepcopy does
        return result
    if hasattr(value, "get_params") and not isinstance(value, type):
        return clone(value, safe=False)
    if callable(value):
        return value
    return copy.deepcopy(value, memo)


def _same_setting(stored, given) -> bool:
    """Whether a constructor kept a setting: the same object, or one equal to it."""
    if stored is given:
        return True
    try:
        return bool(stored == given)
    except Exception:  # arrays and objects without a plain truth value
        return False


def _constructor_names(cls) -> list:
    """Names of the named parameters of ``cls.__init__`` (no ``self``, ``*args``, ``**kwargs``)."""
    init = getattr(cls.__init__, "deprecated_original", cls.__init__)
    if init is object.__init__:
        return []
    try:
        parameters = inspect.signature(init).parameters.values()
    except (TypeError, ValueError):
        return []
    return [p.name for p in parameters
            if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


# How numpy says that a text value cannot be read as a number.
_TEXT_AS_NUMBER = "could not convert string to float"
_SHOWN_COLUMNS = 10


def _text_columns(X, names) -> list:
    """(name, a text value) of each column of ``X`` that holds text that is no number.

    ``X`` is a data frame (its own column names) or a 2-D array whose columns
    ``names`` names; any other ``X`` gives no columns.
    """
    if isinstance(X, pd.DataFrame):
        names = [str(name) for name in X.columns]
        columns = [X.iloc[:, j] for j in range(X.shape[1])]
    else:
        array = np.asarray(X) if hasattr(X, "__array__") else None
        if (array is None or array.ndim != 2 or array.dtype.kind not in "OUS"
                or names is None or len(names) != array.shape[1]):
            return []
        columns = [array[:, j] for j in range(array.shape[1])]
    found = []
    for name, column in zip(names, columns):
        if pd.api.types.is_numeric_dtype(getattr(column, "dtype", None)):
            continue
        try:
            np.asarray(column, dtype=np.float64)
        except ValueError as exc:
            message = str(exc)
            if message.startswith(_TEXT_AS_NUMBER):
                found.append((str(name), message.partition(": ")[2]))
        except TypeError:
            pass
    return found


def _text_inputs_error(X, names):
    """The ValueError that names the text columns of ``X``; None when none are known."""
    found = _text_columns(X, names)
    if not found:
        return None
    shown = found[:_SHOWN_COLUMNS]
    listed = ", ".join("%r (%s)" % (name, value) for name, value in shown)
    if len(found) > len(shown):
        listed += " and %d more" % (len(found) - len(shown))
    if len(found) == 1:
        words = ("feature", "holds", "it")
    else:
        words = ("features", "hold", "them")
    return ValueError(
        "The %s %s %s text: the model takes numbers only. Encode %s first: choose an encoding "
        "in the processing panel, or call the data set's encode_categorical, then preprocess."
        % (words[0], listed, words[1], words[2]))


@contextlib.contextmanager
def naming_text_inputs(X, names=None):
    """Within the block, a failure to read text of ``X`` as numbers names its columns.

    The ValueError numpy raises for a text value ("could not convert string
    to float: ...") becomes a ValueError that names the columns of ``X``
    holding text and says to encode them. The names are a data frame's own,
    or ``names`` for the columns of an array (a data set's feature names);
    where none are known, or ``X`` holds no text, the error passes unchanged.
    Nothing is checked unless the block fails so.
    """
    try:
        yield
    except ValueError as exc:
        if not str(exc).startswith(_TEXT_AS_NUMBER):
            raise
        error = _text_inputs_error(X, names)
        if error is None:
            raise
        raise error from None


def non_binary_labels_error(unexpected) -> ValueError:
    """The error of a binary classifier given the labels ``unexpected`` besides 0 and 1
    (the first five are named)."""
    return ValueError("A binary classifier is trained on the labels 0 and 1; got also %s."
                      % np.asarray(unexpected)[:5].tolist())


def _as_target(y):
    """``y`` as given, but a one-column 2-D target (the data set's form) as 1-D."""
    if y is None:
        return y
    shape = getattr(y, "shape", None)
    if shape is not None and len(shape) == 2 and shape[1] == 1:
        return np.asarray(y).ravel()
    return y


class ModelBase(BaseEstimator):
    """Base of every model object.

    Subclasses set ``name`` (str or None) and implement their hooks; see the
    module documentation for the contract.
    """

    def __init__(self):
        """Nothing to set up: a model class may call this or skip it."""

    # -- predictions ---------------------------------------------------------------

    def predict(self, X):
        """Predictions for the rows of ``X``: the result of the hook ``_predict(X)``."""
        return _hook(self, "_predict")(X)

    # -- training --------------------------------------------------------------------

    def fit(self, X, y=None, sample_weight=None):
        """Fit for models whose predictions are fixed when they are built.

        A model that defines no training of its own and is fitted already (such
        as a model of pre-computed predictions) has nothing to learn: the call
        leaves it unchanged and returns it. Any other model without its own
        ``fit`` cannot be trained, and the call raises ``NotImplementedError``.
        """
        try:
            check_is_fitted(self)
        except NotFittedError:
            raise NotImplementedError(
                "%s defines no training of its own and is not fitted; it cannot be "
                "fitted." % type(self).__name__) from None
        return self

    def _validate_fit_inputs(self, X, y, sample_weight):
        """Validate training data given as arrays or frames.

        Returns ``(X, y, sample_weight)``: X a finite 2-D float64 array, y a 1-D
        float64 array (a one-column 2-D target is flattened), sample weights a
        1-D float64 array of non-negative values with one weight per row (all
        ones when ``sample_weight`` is None). Sets ``n_features_in_`` (and
        ``feature_names_in_`` when X is a data frame with string column names).
        scikit-learn's errors for unusable input pass through.
        """
        y = _as_target(y)
        with naming_text_inputs(X):
            X, y = validate_data(self, X, y, reset=True, dtype=np.float64, y_numeric=True)
        y = np.asarray(y, dtype=np.float64)
        sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                             ensure_non_negative=True)
        return X, y, sample_weight

    def _validate_prediction_inputs(self, X):
        """X checked against the training data (fitted model, columns), as a float64 array."""
        check_is_fitted(self)
        return self._validate_prediction_columns(X)

    def _validate_prediction_columns(self, X, warn_unnamed=True):
        """X as a finite 2-D float64 array whose columns are those of the fit.

        As scikit-learn checks them: X has the fit's number of columns, and a
        data frame given to a model fitted on one has the fit's column names
        in the fit's order (else "The feature names should match those that
        were passed during fit."). Where only one of the two has names (an
        array for a model fitted on a frame, or the reverse) the columns are
        taken in order, with scikit-learn's warning unless ``warn_unnamed`` is
        False. Whether the model is fitted is not checked here.
        """
        with naming_text_inputs(X):
            fitted_names = getattr(self, "feature_names_in_", None)
            if warn_unnamed or (fitted_names is not None and _get_feature_names(X) is not None):
                return validate_data(self, X, reset=False, dtype=np.float64)
            X = check_array(X, dtype=np.float64)
            _check_n_features(self, X, reset=False)
            return X

    # -- persistence -----------------------------------------------------------------

    def save(self, path):
        """Write the model to the file ``path`` (str or path-like) as a pickle.

        Unpickling the file gives the model back. The file is written in full
        beside its destination and then moved into place, so a model that
        cannot be pickled raises its pickling error and leaves any existing
        file at ``path`` untouched.
        """
        if isinstance(path, os.PathLike):
            path = os.fspath(path)
        if type(path) is not str:
            raise type_error("path", "str", path)
        temporary = "%s.%s.tmp" % (path, uuid.uuid4().hex)
        try:
            with open(temporary, "xb") as handle:
                pickle.dump(self, handle)
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise

    # -- scikit-learn ----------------------------------------------------------------

    def __sklearn_clone__(self):
        """A new, unfitted model of the same class with every setting of this one.

        Built like scikit-learn's ``clone`` from ``get_params(deep=False)``, with
        these differences: callables (user functions) are shared, not copied;
        the other settings are copied together, so settings that share an
        object share its copy; and constructor arguments that ``get_params``
        does not report (a ``name``, say) are copied over too, so the clone
        behaves like the original.
        """
        params = self.get_params(deep=False)
        memo = {}
        new_params = {key: _clone_value(value, memo) for key, value in params.items()}
        new = type(self)(**new_params)
        reported = new.get_params(deep=False)
        for key, value in new_params.items():
            if key not in reported or not _same_setting(reported[key], value):
                raise RuntimeError(
                    "Cannot clone object %s, as the constructor either does not set or "
                    "modifies parameter %s" % (type(self).__name__, key))
        own = self.__dict__
        for key in _constructor_names(type(self)):
            if key not in params and key in own:
                new.__dict__[key] = _clone_value(own[key], memo)
        for key in ("_metadata_request", "_sklearn_output_config"):
            if key in own:
                new.__dict__[key] = copy.deepcopy(own[key])
        return new


class ModelBaseRegressor(ModelBase):
    """Base of the regression models: ``predict`` is the hook ``_predict``."""

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.estimator_type = "regressor"
        tags.regressor_tags = RegressorTags()
        tags.target_tags.required = True
        return tags

    def score(self, X, y, sample_weight=None):
        """Coefficient of determination (R2) of ``predict(X)`` against ``y``."""
        return float(r2_score(_as_target(y), self.predict(X), sample_weight=sample_weight))


class ModelBaseClassifier(ModelBase):
    """Base of the binary classification models.

    ``predict_proba`` is the hook ``_predict_proba``; ``predict`` gives, for
    each row, the label (from ``classes_``; 0 and 1 when the model has no
    ``classes_``) of the larger probability, ties going to the first class.
    ``decision_function`` is the hook ``_decision_function`` and exists only
    on classes that implement it.
    """

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.estimator_type = "classifier"
        tags.classifier_tags = ClassifierTags()
        tags.target_tags.required = True
        return tags

    def _labels(self, n_columns: int) -> np.ndarray:
        classes = getattr(self, "classes_", None)
        labels = np.asarray(_BINARY_LABELS if classes is None else classes)
        if labels.ndim != 1 or labels.shape[0] != n_columns:
            raise ValueError(
                "The model scores %d classes but has %d class labels (classes_ = %r)."
                % (n_columns, labels.size if labels.ndim else 1, classes))
        return labels

    def predict(self, X):
        """Predicted class labels for the rows of ``X``.

        From the probabilities of ``_predict_proba`` (the class with the larger
        probability) or, for a class that has only ``_decision_function``,
        class 1 where the decision score is positive.
        """
        if _class_has(self, "_predict_proba"):
            proba = np.asarray(self.predict_proba(X))
            if proba.ndim != 2:
                raise ValueError("predict_proba must give a 2-D array (rows, classes), got "
                                 "shape %r." % (proba.shape,))
            return self._labels(proba.shape[1])[np.argmax(proba, axis=1)]
        if _class_has(self, "_decision_function"):
            scores = np.asarray(self.decision_function(X)).ravel()
            return self._labels(2)[(scores > 0).astype(np.intp)]
        raise NotImplementedError("%s implements neither _predict_proba(X) nor "
                                  "_decision_function(X)." % type(self).__name__)

    @available_if(lambda self: _class_has(self, "_predict_proba"))
    def predict_proba(self, X):
        """Class probabilities for the rows of ``X``: the hook ``_predict_proba(X)``."""
        return self._predict_proba(X)

    @available_if(lambda self: _class_has(self, "_decision_function"))
    def decision_function(self, X):
        """Decision scores for the rows of ``X``: the hook ``_decision_function(X)``."""
        return self._decision_function(X)

    def score(self, X, y, sample_weight=None):
        """Accuracy of ``predict(X)`` against ``y``."""
        return float(accuracy_score(_as_target(y), self.predict(X), sample_weight=sample_weight))

    def _validate_fit_inputs(self, X, y, sample_weight):
        """Validate training data of a binary classifier.

        As for any model (``ModelBase._validate_fit_inputs``), and the labels
        must be 0 and 1 (numbers or booleans); y comes back as float64 zeros and
        ones. Sets ``classes_`` to the labels [0, 1].
        """
        y = _as_target(y)
        labels = np.asarray(y) if y is not None else None
        if labels is not None and labels.dtype.kind in "USV":
            raise ValueError("A binary classifier is trained on the labels 0 and 1; got "
                             "labels of type %s." % labels.dtype)
        X, y, sample_weight = super()._validate_fit_inputs(X, y, sample_weight)
        unexpected = np.setdiff1d(np.unique(y), [0.0, 1.0])
        if unexpected.size:
            raise non_binary_labels_error(unexpected)
        self.classes_ = np.array(_BINARY_LABELS)
        return X, y, sample_weight
