"""Built-in linear models: elastic net and logistic regression.

Both models one-hot encode their categorical features themselves, with one
encoder per feature whose first category is the reference level (its column is
held at zero), and keep one coefficient per encoded column. The estimator is
fitted without the reference columns, whose coefficients are reported as 0. ``TrLinfitBase``
holds the encoding and the per-feature effects that the interpretation reports
read; ``wrapper_func`` turns a stored encoder table into the function that
builds the model matrix.
"""

from __future__ import annotations

import collections
import copy

import numpy as np
import pandas as pd
from sklearn.linear_model import ElasticNet, LogisticRegression
from sklearn.preprocessing import OneHotEncoder

from trelvo.models.base import _as_target, non_binary_labels_error
from trelvo.models.wrappers.sklearn import TrSKLearnClassifier, TrSKLearnRegressor
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.typecheck import check_types

__all__ = ["wrapper_func", "TrLinfitBase", "TrElasticNet", "TrLogisticRegression"]

_OWN_PARAMS = ("feature_names", "feature_types")


def _encode_block(entry, data):
    """The encoded columns of one entry of an encoder table, as a data frame."""
    column = data[:, [entry["fidx"]]]
    names = entry["feature_names_out"]
    encoder = entry["encoder"]
    if encoder is None:
        return pd.DataFrame(column, columns=names)
    # The encoder was fitted on a frame named after the feature; giving it the
    # same frame keeps it from warning about missing feature names each call.
    fitted_names = getattr(encoder, "feature_names_in_", None)
    if fitted_names is not None:
        column = pd.DataFrame(column, columns=list(fitted_names))
    onehot = encoder.transform(column).toarray()
    onehot[:, 0] = 0.0  # first category: the reference level
    return pd.DataFrame(onehot, columns=names)


def wrapper_func(encoders):
    """Return ``transform(data)``, which builds the model matrix of ``encoders``.

    ``transform`` keeps a reference to the table (not a copy). It takes a 2-D
    numpy array of raw inputs and returns a data frame with one block of
    columns per table entry, in table order: a non-categorical feature's raw
    column unchanged, or a categorical feature's one-hot columns with the first
    (reference) column at zero; an unseen category is zero in every column.
    """

    def transform(data):
        return pd.concat([_encode_block(entry, data) for entry in encoders.values()], axis=1)

    return transform


class TrLinfitBase:
    """Encoding and per-feature effects of the built-in linear models.

    A mixin listed after the scikit-learn wrapper base. ``feature_names`` and
    ``feature_types`` give one entry per column of the training matrix; a
    feature is categorical when its type equals ``CATEGORICAL`` ("categorical"),
    anything else is numerical ("numerical").
    """

    def __init__(self, feature_names=None, feature_types=None):
        self.feature_names = feature_names
        self.feature_types = feature_types

    def _encode_categorical(self, X):
        """Fit the encoders on the training matrix ``X`` (2-D numpy array).

        Sets ``feature_names_`` and ``feature_types_`` and returns the tuple
        (encoder table, encoded column names per feature, categories per
        feature). Names and types are paired up to the shorter list.
        """
        if self.feature_names is None:
            names = ["X" + str(i) for i in range(self.n_features_in_)]
        else:
            names = copy.deepcopy(self.feature_names)
        if self.feature_types is None:
            types = [NUMERICAL] * self.n_features_in_
        else:
            types = copy.deepcopy(self.feature_types)
        repeated = sorted(str(n) for n, k in collections.Counter(names).items() if k > 1)
        if repeated:
            raise ValueError("Feature names must be unique; repeated: %s." % ", ".join(repeated))
        self.feature_names_ = names
        self.feature_types_ = types

        table, names_out_list, categories_list = {}, [], []
        for i, (name, ftype) in enumerate(zip(names, types)):
            if ftype == CATEGORICAL:
                encoder = OneHotEncoder(handle_unknown="ignore")
                encoder.fit(pd.DataFrame(X[:, [i]], columns=[name]))
                names_out = list(encoder.get_feature_names_out())
                categories = list(encoder.categories_[0])
            else:
                encoder, categories, names_out = None, None, [name]
            table[name] = {"fidx": i, "encoder": encoder, "feature_names_out": names_out}
            categories_list.append(categories)
            names_out_list.append(names_out)
        return table, names_out_list, categories_list

    def predict_effect(self, fidx, X):
        """Contribution of the feature(s) in raw column(s) ``fidx`` to the linear predictor.

        ``fidx`` is a column index or a list of them; ``X`` a 2-D numpy array
        of raw inputs. Returns one value per row, without intercept. Only the
        encoded columns and coefficients of the selected features enter the
        sum, whatever the values of the other columns.
        """
        positions = np.atleast_1d(fidx)
        if positions.size == 0:
            positions = positions.astype(np.intp)
        selected = set(np.arange(X.shape[1])[positions].tolist())
        chosen, coefs, offset = {}, [], 0
        for name, entry in self.encoders_.items():
            width = len(entry["feature_names_out"])
            if entry["fidx"] in selected:
                chosen[name] = entry
                coefs.append(self.coef_[offset:offset + width])
            offset += width
        if not chosen:
            return np.zeros(X.shape[0])
        encoded = wrapper_func(chosen)(X)
        return np.dot(encoded.to_numpy(dtype=float), np.concatenate(coefs))

    def extract_model_info(self, X):
        """Compute ``trelvo_effects_`` and ``main_effect_mean_`` from the fit and raw inputs ``X``."""
        self.main_effect_mean_ = np.zeros(X.shape[1])
        effects, offset = {}, 0
        fitted = zip(self.feature_names_, self.feature_types_,
                     self.feature_names_out_list_, self.categories_list_)
        for i, (name, ftype, names_out, categories) in enumerate(fitted):
            width = len(names_out)
            effects[name] = {
                "fidx": [i],
                "type": ftype,
                "categories": categories,
                "coefs": self.coef_[offset:offset + width],
                "feature_names_out": names_out,
            }
            offset += width
            self.main_effect_mean_[i] = np.mean(self.predict_effect(i, X))
        self.trelvo_effects_ = {"main_effect": effects}

    def interpret(self, dataset):
        """Compute the effects on ``dataset.train_x`` and return the linear-model interpreter."""
        self.extract_model_info(X=dataset.train_x)
        from trelvo.testsuite.interpret.linfit.base import InterpretLinfit

        return InterpretLinfit(model=self, dataset=dataset)


def _linfit_params(model, deep):
    params = {"name": model.name,
              "feature_names": model.feature_names,
              "feature_types": model.feature_types}
    params.update(model.estimator.get_params(deep=deep))
    return params


def _linfit_set_params(model, params):
    for key in _OWN_PARAMS:
        if key in params:
            setattr(model, key, params.pop(key))
    return params


def _fitted_columns(encoders):
    """Positions of the encoded columns the estimator is fitted on: all but each categorical
    feature's reference column, which is zero in every row.

    A zero column makes an unpenalised fit singular, and the solver then stops
    short of the maximum-likelihood optimum; its coefficient is 0 under any
    penalty. When every column is a reference column, all are kept.
    """
    keep, offset = [], 0
    for entry in encoders.values():
        width = len(entry["feature_names_out"])
        first = offset + (1 if entry["encoder"] is not None else 0)
        keep.extend(range(first, offset + width))
        offset += width
    return np.asarray(keep if keep else range(offset), dtype=np.intp)


def _estimator_matrix(model, X):
    """The encoded X with the columns the estimator was fitted on."""
    encoded = wrapper_func(model.encoders_)(X)
    # a model fitted before the reference columns were left out has none stored
    columns = getattr(model, "estimator_columns_", None)
    return encoded if columns is None else encoded.iloc[:, columns]


def _check_two_labels(y):
    """Refuse a target of more than two distinct labels, as every binary classifier does."""
    labels = np.asarray(_as_target(y))
    if labels.dtype.kind in "biuf":
        labels = labels.astype(np.float64)
    try:
        distinct = np.unique(labels)
    except TypeError:  # labels that do not compare: the estimator says what it finds
        return
    if distinct.size > 2:
        raise non_binary_labels_error(np.setdiff1d(distinct, np.array([0, 1], dtype=distinct.dtype))
                                      if distinct.dtype.kind == "f" else distinct)


def _linfit_fit(model, X, y, sample_weight):
    model.n_features_in_ = X.shape[1]
    model.encoders_, model.feature_names_out_list_, model.categories_list_ = \
        model._encode_categorical(X)
    encoded = wrapper_func(model.encoders_)(X)
    columns = _fitted_columns(model.encoders_)
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:  # a target column, as data sets hand it out
        y = y.ravel()
    model.estimator.fit(encoded.iloc[:, columns], y, sample_weight)
    model.estimator_columns_ = columns
    # one coefficient per encoded column; the reference columns' are 0
    coef = np.zeros(encoded.shape[1])
    coef[columns] = np.ravel(model.estimator.coef_)
    model.coef_ = coef
    model.intercept_ = np.ravel(model.estimator.intercept_)
    return model


class TrElasticNet(TrSKLearnRegressor, TrLinfitBase):
    """Elastic-net regressor on one-hot encoded categorical features.

    Parameters
    ----------
    name : str or None, default None
        The model's name.
    feature_names : list of str or None, default None
        Names of the columns of X, in column order; None gives X0, X1, ...
    feature_types : list or None, default None
        Type of each column, "numerical" or "categorical"; None makes every
        column numerical.
    *args, **kwargs
        Passed to scikit-learn's ``ElasticNet`` (the first positional one is
        ``alpha``).
    """

    @check_types
    def __init__(self, name: str = None, feature_names=None, feature_types=None, *args, **kwargs):
        TrLinfitBase.__init__(self, feature_names=feature_names, feature_types=feature_types)
        estimator = ElasticNet(*args, **kwargs)
        TrSKLearnRegressor.__init__(self, name=name, estimator=estimator)

    def get_params(self, deep=True):
        """``name``, ``feature_names``, ``feature_types`` and the elastic net's own parameters."""
        return _linfit_params(self, deep)

    def set_params(self, **params):
        """Set ``feature_names``/``feature_types`` here, the rest as the scikit-learn wrapper does."""
        return TrSKLearnRegressor.set_params(self, **_linfit_set_params(self, params))

    def fit(self, X, y, sample_weight=None):
        """Encode X (2-D numpy array) and fit the elastic net; returns the model."""
        return _linfit_fit(self, X, y, sample_weight)

    def _predict(self, X):
        return self.estimator.predict(_estimator_matrix(self, X))


class TrLogisticRegression(TrSKLearnClassifier, TrLinfitBase):
    """Binary logistic regression on one-hot encoded categorical features.

    Parameters
    ----------
    name : str or None, default None
        The model's name.
    feature_names : list of str or None, default None
        Names of the columns of X, in column order; None gives X0, X1, ...
    feature_types : list or None, default None
        Type of each column, "numerical" or "categorical"; None makes every
        column numerical.
    *args, **kwargs
        Passed to scikit-learn's ``LogisticRegression`` (the first positional
        one is ``penalty``).
    """

    @check_types
    def __init__(self, name: str = None, feature_names=None, feature_types=None, *args, **kwargs):
        TrLinfitBase.__init__(self, feature_names=feature_names, feature_types=feature_types)
        estimator = LogisticRegression(*args, **kwargs)
        TrSKLearnClassifier.__init__(self, name=name, estimator=estimator)

    def get_params(self, deep=True):
        """``name``, ``feature_names``, ``feature_types`` and the logistic regression's own parameters."""
        return _linfit_params(self, deep)

    def set_params(self, **params):
        """Set ``feature_names``/``feature_types`` here, the rest as the scikit-learn wrapper does."""
        return TrSKLearnClassifier.set_params(self, **_linfit_set_params(self, params))

    def fit(self, X, y, sample_weight=None):
        """Encode X (2-D numpy array) and fit the logistic regression; returns the model.

        A target of more than two labels is refused with ``ValueError`` naming
        the labels besides 0 and 1, before anything is fitted.
        """
        _check_two_labels(y)
        return _linfit_fit(self, X, y, sample_weight)

    def _decision_function(self, X):
        return self.estimator.decision_function(_estimator_matrix(self, X))

    def _predict_proba(self, X):
        return self.estimator.predict_proba(_estimator_matrix(self, X))
