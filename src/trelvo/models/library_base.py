"""Common machinery of the package's models around installed learning libraries.

The XGBoost, LightGBM, CatBoost and random-forest models of the package
(``TrXGBRegressor``, ``TrLGBMClassifier``, ...) are built the same way:

* the constructor stores every setting unchanged under its own name; settings
  of the library that the class does not name are accepted as extra keywords,
  kept as they are, listed by ``get_params`` after the named ones and handed to
  the library when the model is fitted;
* ``fit`` validates the data on the model bases, builds a new estimator of the
  library's scikit-learn interface from the settings and fits it; the fitted
  library object is kept as ``estimator_`` (the only fitted state besides
  ``n_features_in_``, ``feature_names_in_`` and, for classifiers, ``classes_``);
* every public attribute that the model does not have itself is read on
  ``estimator_``: ``get_booster()`` of XGBoost, ``booster_`` of LightGBM,
  ``estimators_`` of a forest, ``tree_count_`` or ``get_borders()`` of
  CatBoost, ``feature_importances_``, ... . Private names are not forwarded,
  except the few a class lists in ``_forwarded_private``;
* predictions go through the bases' ``predict``/``predict_proba``/
  ``decision_function`` to the private hooks, which check the input against
  the training data (number of columns, column names) and ask the library.

A failed ``fit`` leaves the model unfitted rather than holding the previous
estimator next to the new data's description.
"""

from __future__ import annotations

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.utils import check_array

from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor

__all__ = ["LibraryModel", "LibraryRegressor", "LibraryClassifier"]


class LibraryModel:
    """Shared behaviour of the library models (a mix-in placed before the model base).

    A subclass defines ``__init__`` with its named settings as explicit
    keyword parameters (scikit-learn reads them from the signature) and a
    ``**kwargs`` catch-all, whose body hands its ``locals()`` to
    ``_keep_settings``; and ``_make_estimator()``, which returns a new,
    unfitted library estimator.
    It may list ``_library_names`` and ``_aliases`` (the library's names for
    a named setting, refused among the extra keywords) and
    ``_forwarded_private``.
    """

    # Named settings that the library calls otherwise: setting -> library keyword.
    _library_names: dict = {}
    # Other library names of a named setting: alias -> the named setting.
    _aliases: dict = {}
    # Private attributes of the fitted library object that are read on the model too.
    _forwarded_private: tuple = ()

    # -- settings --------------------------------------------------------------------

    def _keep_settings(self, arguments: dict) -> None:
        """Store the constructor's arguments: each named setting as given, then the extra keywords.

        ``arguments`` is the ``locals()`` of the constructor, taken before it
        binds any other name: the named settings in the order of the
        signature, then the ``**kwargs`` catch-all, kept as the extra library
        keywords.
        """
        settings = {name: value for name, value in arguments.items()
                    if name not in ("self", "__class__")}
        extra = settings.pop("kwargs", {})
        for name, value in settings.items():
            setattr(self, name, value)
        self._store_settings(extra)

    def _store_settings(self, extra: dict) -> None:
        """Keep the extra library keywords of the constructor, as given."""
        self._extra_params = dict(extra)

    def _extras(self) -> dict:
        return self.__dict__.get("_extra_params", {})

    def get_params(self, deep=True):
        """The named settings (scikit-learn's way), then the extra library keywords."""
        params = super().get_params(deep=deep)
        params.update(self._extras())
        return params

    def set_params(self, **params):
        """Change settings: named ones in place, any other key as an extra library keyword.

        Returns the model. Nothing is checked here; the library checks the
        values when the model is next fitted.
        """
        named = set(self._get_param_names())
        for key, value in params.items():
            if key in named:
                setattr(self, key, value)
            else:
                if "_extra_params" not in self.__dict__:
                    self._extra_params = {}
                self._extra_params[key] = value
        return self

    def _library_kwargs(self, named: dict, soft: dict | None = None) -> dict:
        """Keyword arguments of the library estimator.

        ``named`` holds the library's keywords for the named settings, ``soft``
        defaults of the package that extra keywords may replace. An extra
        keyword that repeats a named setting (under the library's own name or
        an alias) is refused: the model would otherwise report one value and
        train with another.
        """
        extras = self._extras()
        library_names = {library: own for own, library in self._library_names.items()}
        for key in extras:
            owner = self._aliases.get(key) or library_names.get(key)
            if owner is None and key in named:
                owner = key
            if owner is not None:
                raise ValueError(
                    "%s: the parameter %r repeats the setting %r; set %r instead."
                    % (type(self).__name__, key, owner, owner))
        kwargs = dict(soft or {})
        kwargs.update(named)
        kwargs.update(extras)
        return kwargs

    def _make_estimator(self):  # pragma: no cover - every model class defines it
        raise NotImplementedError

    # -- fitted state ----------------------------------------------------------------

    def __getattr__(self, attr):
        """Read attributes that the model does not have on the fitted library object."""
        if attr.startswith("_") and attr not in type(self)._forwarded_private:
            raise AttributeError("%r object has no attribute %r" % (type(self).__name__, attr))
        estimator = self.__dict__.get("estimator_")
        if estimator is None:
            raise AttributeError("%r object has no attribute %r (the model is not fitted)"
                                 % (type(self).__name__, attr))
        return getattr(estimator, attr)

    def __sklearn_is_fitted__(self):
        """True once ``fit`` has succeeded."""
        return "estimator_" in self.__dict__

    # -- training --------------------------------------------------------------------

    def fit(self, X, y, sample_weight=None):
        """Fit the model on X and y, weighting rows by ``sample_weight`` (None: equal weights).

        Returns the model itself. The fitted library object is ``estimator_``.
        """
        self.__dict__.pop("estimator_", None)
        X, y, sample_weight = self._training_data(X, y, sample_weight)
        estimator = self._make_estimator()
        estimator.fit(X, y, sample_weight=sample_weight)
        self.estimator_ = estimator
        return self

    def _training_data(self, X, y, sample_weight):
        return self._validate_fit_inputs(X, y, sample_weight)

    def _prediction_data(self, X):
        """X checked against the training data, as a float64 array for the library."""
        return self._validate_prediction_inputs(X)


class LibraryRegressor(RegressorMixin, LibraryModel, ModelBaseRegressor):
    """Base of the library regressors.

    Besides the one-column target of the bases, a target of several columns
    (a 2-D array, one column per output) is handed to the library as a 2-D
    float array, for the libraries that fit several outputs at once;
    predictions then have one column per output.
    """

    def _training_data(self, X, y, sample_weight):
        if getattr(y, "ndim", None) == 2 and y.shape[1] > 1:
            targets = check_array(y, dtype=np.float64, input_name="y")
            X, _, sample_weight = self._validate_fit_inputs(X, targets[:, 0], sample_weight)
            return X, targets, sample_weight
        return self._validate_fit_inputs(X, y, sample_weight)

    def _predict(self, X):
        X = self._prediction_data(X)
        return self.estimator_.predict(X)


def _text_classes(y):
    """The two labels of a target of text labels, lesser first; None for a target of numbers.

    Text labels are coded as everywhere in the package (the scorers, the tests
    that read labels): the lesser label is class 0, the greater class 1. A text
    target without exactly two labels is refused, naming its labels.
    """
    labels = np.asarray(y)
    if labels.dtype.kind not in "USO":
        return None
    if labels.ndim == 2 and labels.shape[1] == 1:
        labels = labels[:, 0]
    if labels.ndim != 1:
        return None  # refused by the checks of the data
    if labels.dtype.kind == "O":
        try:
            labels.astype(np.float64)
            return None  # numbers or booleans held as objects
        except (TypeError, ValueError):
            pass
    try:
        classes = np.unique(labels)
    except TypeError:  # text mixed with numbers or gaps
        classes = None
    if classes is None or classes.size != 2:
        found = sorted(set(labels.tolist()), key=str)
        shown = "%s%s" % (found[:10], " ..." if len(found) > 10 else "")
        raise ValueError(
            "A binary classifier is trained on two class labels (0 and 1, or two texts); the "
            "target holds the labels %s. Keep the rows of two labels (drop or fill the rows "
            "without one), or code the target as 0 and 1." % shown)
    return classes


class LibraryClassifier(ClassifierMixin, LibraryModel, ModelBaseClassifier):
    """Base of the library classifiers (binary).

    The labels are 0 and 1 (``classes_`` [0, 1]), or two text labels: the
    lesser is trained as class 0 and the greater as class 1, ``classes_`` holds
    the two labels in that order, and ``predict`` gives them back.
    """

    def _training_data(self, X, y, sample_weight):
        classes = _text_classes(y)
        if classes is not None:
            y = np.asarray(y).reshape(-1) == classes[1]
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        if classes is not None:
            self.classes_ = classes
        return X, y.astype(np.int64), sample_weight

    def _predict_proba(self, X):
        X = self._prediction_data(X)
        return self.estimator_.predict_proba(X)
