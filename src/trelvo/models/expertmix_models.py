"""Mixture-of-experts models: one XGBoost expert per cluster of the rows, blended by gates.

``TrMoERegressor`` and ``TrMoEClassifier`` (binary) split the training rows
into ``n_clusters`` clusters by k-means on some of the features (the cluster
features, standardised first) and fit one shallow gradient-boosted tree model
(``TrXGBRegressor`` / ``TrXGBClassifier``, on every feature) to the rows of
each cluster. A gate per cluster, a logistic regression on the standardised
cluster features, scores how much a row belongs to that cluster; the scores
of a row, normalised to sum to 1, are its gating weights, and the model's
prediction is the weighted sum of the experts' predictions (of their class
probabilities for the classifier).

Fitted state:

* ``cluster_features_index_``: the column positions of the cluster features,
  ascending;
* ``scaler_``: the ``StandardScaler`` of the cluster features;
* ``centroids_scaled_`` / ``centroids_``: the k-means centres (row k is
  cluster k) in the scaler's space and in the features' own units;
* ``estimators_``: {k: the fitted expert of cluster k}, k = 0, 1, ...; each
  expert is a tree model of the package, with its own ``interpret(dataset)``;
* ``pr_estimators_``: {k: the gate of cluster k}, in the same order: a
  pipeline (standardisation, logistic regression) fitted on the cluster
  features in their own units, whose ``predict_proba(X_cluster)[:, -1]`` is
  the gate's score;
* ``n_features_in_`` (and ``feature_names_in_`` for a data frame), and for
  the classifier ``classes_``.
"""

from __future__ import annotations

import numbers
from typing import Optional

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor
from trelvo.models.xgb_models import TrXGBClassifier, TrXGBRegressor
from trelvo.utils.typecheck import check_types

__all__ = ["TrMoERegressor", "TrMoEClassifier"]

# Fewest training rows a cluster needs for its expert.
MIN_CLUSTER_ROWS = 2

# Probabilities are kept this far from 0 and 1 when turned into log-odds.
_PROBA_CLIP = 1e-15

# What a fit sets; a new fit starts by dropping it.
_FITTED = ("cluster_features_index_", "scaler_", "centroids_scaled_", "centroids_",
           "estimators_", "pr_estimators_")

_DOC = """
    Parameters
    ----------
    n_clusters : int, default 2
        Number of clusters, and so of experts and gates (at least 2).
    cluster_features : sequence of int or str, or None, default None
        The gating and clustering features: column positions, or feature
        names (looked up in ``feature_names``, or in the column names of a
        data frame X). None: every column.
    feature_names : list of str or None, default None
        Names of the columns of X, in order; needed only to give
        ``cluster_features`` by name for a plain array.
    n_estimators : int, default 100
        Boosting rounds of each expert.
    max_depth : int, default 2
        Maximum depth of the experts' trees.
    learning_rate : float, default 0.1
        Shrinkage of the experts' trees.
    monotone_constraints : tuple of int or None, default None
        One entry per feature (1 increasing, -1 decreasing, 0 free), given to
        every expert.
    random_state : int, default 0
        Seed of the k-means starts and of the experts.
    n_jobs : int, default 2
        Threads of each expert.
    name : str or None
        The model's name.
    **kwargs
        Further settings of the experts (XGBoost parameters such as
        ``subsample`` or ``reg_lambda``), kept as given and passed to every
        expert at ``fit``.
    """


def _is_position(value) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


class _ExpertMixture:
    """Settings, fitting and gating shared by the two mixtures (placed before the model base).

    A subclass defines ``__init__`` (the named settings, then ``**kwargs``,
    handing its ``locals()`` to ``_keep_settings``), ``_expert_class`` and
    ``_combine(X, weights)``, the blend of the experts' outputs.
    """

    _expert_class = None

    # -- settings --------------------------------------------------------------------

    def _keep_settings(self, arguments: dict) -> None:
        """Store each named setting as given, then the extra expert keywords."""
        settings = {key: value for key, value in arguments.items()
                    if key not in ("self", "__class__")}
        extra = settings.pop("kwargs", {})
        for key, value in settings.items():
            setattr(self, key, value)
        self._expert_params = dict(extra)

    def _extras(self) -> dict:
        return self.__dict__.get("_expert_params", {})

    def get_params(self, deep=True):
        """The named settings (scikit-learn's way), then the extra expert keywords."""
        params = super().get_params(deep=deep)
        params.update(self._extras())
        return params

    def set_params(self, **params):
        """Change settings: named ones in place, any other key as an extra expert keyword.

        Returns the model. Values are checked when the model is next fitted.
        """
        named = set(self._get_param_names())
        for key, value in params.items():
            if key in named:
                setattr(self, key, value)
            else:
                self.__dict__.setdefault("_expert_params", {})[key] = value
        return self

    # -- fitted state ----------------------------------------------------------------

    def __sklearn_is_fitted__(self):
        """True once ``fit`` has succeeded."""
        return "pr_estimators_" in self.__dict__

    def _prediction_data(self, X):
        """X checked against the training data, as a float64 array."""
        return self._validate_prediction_inputs(X)

    # -- training --------------------------------------------------------------------

    def fit(self, X, y, sample_weight=None):
        """Cluster the rows, fit one expert per cluster and one gate per cluster.

        ``X`` is a 2-D numeric array or data frame, ``y`` the target (labels 0
        and 1 for the classifier), ``sample_weight`` row weights (None: equal),
        which every step uses. Returns the model. A cluster with fewer than
        ``MIN_CLUSTER_ROWS`` rows, or (classifier) with rows of one class
        only, raises ``ValueError``; a failed fit leaves the model unfitted.
        """
        for key in _FITTED:
            self.__dict__.pop(key, None)
        n_clusters = self._checked_n_clusters()
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        self._check_monotone_constraints(X.shape[1])
        index = self._cluster_feature_positions(X.shape[1])
        X_cluster = X[:, index]

        scaler = StandardScaler().fit(X_cluster, sample_weight=sample_weight)
        kmeans = KMeans(n_clusters=n_clusters, n_init=10, random_state=self.random_state)
        kmeans.fit(scaler.transform(X_cluster), sample_weight=sample_weight)
        labels = kmeans.labels_
        members = [np.flatnonzero(labels == k) for k in range(n_clusters)]
        for k, rows in enumerate(members):
            self._check_cluster(k, rows, y)

        experts, gates = {}, {}
        for k, rows in enumerate(members):
            expert = self._make_expert(k)
            experts[k] = expert.fit(X[rows], y[rows], sample_weight=sample_weight[rows])
        for k in range(n_clusters):
            gate = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000))
            gate.fit(X_cluster, (labels == k).astype(np.int64),
                     standardscaler__sample_weight=sample_weight,
                     logisticregression__sample_weight=sample_weight)
            gates[k] = gate

        centres = kmeans.cluster_centers_
        self.cluster_features_index_ = index
        self.scaler_ = scaler
        self.centroids_scaled_ = centres
        self.centroids_ = scaler.inverse_transform(centres)
        self.estimators_ = experts
        self.pr_estimators_ = gates
        return self

    def _checked_n_clusters(self) -> int:
        n_clusters = self.n_clusters
        if not _is_position(n_clusters):
            raise TypeError("n_clusters must be an integer, got %r." % (n_clusters,))
        if n_clusters < 2:
            raise ValueError("n_clusters must be at least 2, got %d." % n_clusters)
        return int(n_clusters)

    def _check_monotone_constraints(self, n_features: int) -> None:
        constraints = self.monotone_constraints
        if isinstance(constraints, (list, tuple, np.ndarray)) and len(constraints) != n_features:
            raise ValueError("monotone_constraints has %d entries; X has %d features (one "
                             "entry per feature)." % (len(constraints), n_features))

    def _known_names(self, n_features: int):
        """The feature names to look cluster features up in: ``feature_names``, else X's columns."""
        names = self.feature_names
        if names is not None:
            names = list(names)
            if len(names) != n_features:
                raise ValueError("feature_names has %d names; X has %d features."
                                 % (len(names), n_features))
            return names
        columns = getattr(self, "feature_names_in_", None)
        return None if columns is None else list(columns)

    def _cluster_feature_positions(self, n_features: int) -> np.ndarray:
        """Ascending column positions of ``cluster_features`` (every column for None)."""
        features = self.cluster_features
        if features is None:
            return np.arange(n_features)
        if isinstance(features, str) or _is_position(features):
            features = [features]
        features = list(features)
        if not features:
            raise ValueError("cluster_features is empty; give at least one feature, or None "
                             "for every feature.")
        names = None
        positions = []
        for entry in features:
            if _is_position(entry):
                if not 0 <= entry < n_features:
                    raise ValueError("cluster_features holds the position %d; X has %d "
                                     "features (positions 0 to %d)."
                                     % (entry, n_features, n_features - 1))
                positions.append(int(entry))
            elif isinstance(entry, str):
                if names is None:
                    names = self._known_names(n_features)
                    if names is None:
                        raise ValueError(
                            "cluster_features names the feature %r, but the model has no "
                            "feature names: give feature_names, or fit on a data frame."
                            % entry)
                if entry not in names:
                    raise ValueError("Unknown cluster feature %r; the features are %s."
                                     % (entry, names))
                positions.append(names.index(entry))
            else:
                raise TypeError("cluster_features entries are column positions (int) or "
                                "feature names (str), got %r." % (entry,))
        if len(set(positions)) != len(positions):
            raise ValueError("cluster_features names a feature more than once: %r."
                             % (self.cluster_features,))
        return np.array(sorted(positions), dtype=np.intp)

    def _check_cluster(self, k: int, rows: np.ndarray, y: np.ndarray) -> None:
        if rows.size < MIN_CLUSTER_ROWS:
            raise ValueError(
                "Cluster %d has %d training rows; an expert needs at least %d. Use fewer "
                "clusters (n_clusters) or other cluster features."
                % (k, rows.size, MIN_CLUSTER_ROWS))

    def _make_expert(self, k: int):
        constraints = self.monotone_constraints
        if isinstance(constraints, (list, np.ndarray)):
            constraints = tuple(int(c) for c in constraints)
        return self._expert_class(
            n_estimators=self.n_estimators, max_depth=self.max_depth,
            learning_rate=self.learning_rate, monotone_constraints=constraints,
            random_state=self.random_state, n_jobs=self.n_jobs, name="Expert %d" % k,
            **self._extras())

    # -- gating ----------------------------------------------------------------------

    def _gate_weights(self, X: np.ndarray) -> np.ndarray:
        """Gating weights (rows, experts) of the validated rows X (all features)."""
        X_cluster = X[:, self.cluster_features_index_]
        scores = np.column_stack([gate.predict_proba(X_cluster)[:, -1]
                                  for gate in self.pr_estimators_.values()])
        totals = scores.sum(axis=1, keepdims=True)
        even = np.full_like(scores, 1.0 / scores.shape[1])
        return np.where(totals > 0, scores / np.where(totals > 0, totals, 1.0), even)

    def get_pr_weight(self, X):
        """Gating weights of the rows of ``X`` and the experts' names.

        ``X`` is a 2-D array (or data frame) of every feature, in training
        column order. Returns the pair (weights, names): weights an array of
        shape (rows, n_clusters) whose rows sum to 1, column k belonging to
        expert k; names ["Expert 0", "Expert 1", ...] in the same order.
        """
        X = self._prediction_data(X)
        weights = self._gate_weights(X)
        return weights, ["Expert %s" % k for k in self.pr_estimators_]

    def _blend(self, X, output):
        """Sum over the experts of gating weight times ``output(expert, X)``."""
        X = self._prediction_data(X)
        weights = self._gate_weights(X)
        total = None
        for k, expert in enumerate(self.estimators_.values()):
            values = np.asarray(output(expert, X), dtype=np.float64)
            w = weights[:, k] if values.ndim == 1 else weights[:, k:k + 1]
            total = w * values if total is None else total + w * values
        return total


class TrMoERegressor(RegressorMixin, _ExpertMixture, ModelBaseRegressor):
    """Mixture-of-experts regression: XGBoost regressors per cluster, blended by the gates."""

    _expert_class = TrXGBRegressor

    @check_types
    def __init__(self, n_clusters=2, cluster_features=None, feature_names=None,
                 n_estimators=100, max_depth=2, learning_rate=0.1, monotone_constraints=None,
                 random_state=0, n_jobs=2, name: Optional[str] = "MoE-Regressor", **kwargs):
        self._keep_settings(locals())

    def _predict(self, X):
        return self._blend(X, lambda expert, rows: expert.predict(rows))


class TrMoEClassifier(ClassifierMixin, _ExpertMixture, ModelBaseClassifier):
    """Mixture-of-experts binary classification (labels 0 and 1).

    ``predict_proba`` blends the experts' class probabilities by the gating
    weights; ``decision_function`` is the log-odds of the blended class-1
    probability.
    """

    _expert_class = TrXGBClassifier

    @check_types
    def __init__(self, n_clusters=2, cluster_features=None, feature_names=None,
                 n_estimators=100, max_depth=2, learning_rate=0.1, monotone_constraints=None,
                 random_state=0, n_jobs=2, name: Optional[str] = "MoE-Classifier", **kwargs):
        self._keep_settings(locals())

    def _check_cluster(self, k, rows, y):
        super()._check_cluster(k, rows, y)
        present = np.unique(y[rows])
        if present.size < 2:
            raise ValueError(
                "Cluster %d has %d training rows, all of class %d; an expert needs both "
                "classes. Use fewer clusters (n_clusters) or other cluster features."
                % (k, rows.size, int(present[0])))

    def _predict_proba(self, X):
        return self._blend(X, lambda expert, rows: expert.predict_proba(rows))

    def _decision_function(self, X):
        proba = np.clip(self._predict_proba(X)[:, 1], _PROBA_CLIP, 1.0 - _PROBA_CLIP)
        return np.log(proba) - np.log1p(-proba)


TrMoERegressor.__doc__ += _DOC
TrMoEClassifier.__doc__ += _DOC
