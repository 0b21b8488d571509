"""Gradient-boosted tree models trained with LightGBM.

``TrLGBMRegressor`` and ``TrLGBMClassifier`` (binary) fit an estimator of
LightGBM's scikit-learn interface. The fitted estimator is ``estimator_``; its
booster is ``booster_``, also on the model itself. With ``linear_trees`` the
leaves hold linear models instead of constants (LightGBM's linear trees). The
defaults grow shallow trees (``max_depth`` 2, at most 2**max_depth leaves),
which the package's functional-ANOVA reading of the trees requires, and train
deterministically and quietly.
"""

from __future__ import annotations

from typing import Optional

import lightgbm

from trelvo.models.library_base import LibraryClassifier, LibraryRegressor
from trelvo.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from trelvo.utils.typecheck import check_types

__all__ = ["TrLGBMRegressor", "TrLGBMClassifier"]

# LightGBM's largest number of leaves per tree.
_MAX_LEAVES = 131072

_ALIASES = {
    "linear_tree": "linear_trees",
    "num_iterations": "n_estimators", "num_iteration": "n_estimators", "n_iter": "n_estimators",
    "num_tree": "n_estimators", "num_trees": "n_estimators", "num_round": "n_estimators",
    "num_rounds": "n_estimators", "nrounds": "n_estimators", "num_boost_round": "n_estimators",
    "shrinkage_rate": "learning_rate", "eta": "learning_rate",
    "num_leaf": "num_leaves", "max_leaves": "num_leaves", "max_leaf": "num_leaves",
    "max_leaf_nodes": "num_leaves",
    "seed": "random_state", "random_seed": "random_state",
    "num_threads": "n_jobs", "num_thread": "n_jobs", "nthread": "n_jobs", "nthreads": "n_jobs",
    "monotone_constraint": "monotone_constraints", "mc": "monotone_constraints",
    "verbosity": "verbose",
}

_DOC = """
    Parameters
    ----------
    n_estimators : int, default 100
        Number of boosting rounds.
    max_depth : int or None, default 2
        Maximum depth of each tree; None or a value of 0 or less: no limit.
    num_leaves : int or None, default None
        Maximum number of leaves per tree; None: 2**max_depth (31 without a
        depth limit).
    learning_rate : float, default 0.1
        Shrinkage of each tree's contribution.
    subsample : float, default 1.0
        Share of the rows drawn (every ``subsample_freq`` rounds).
    subsample_freq : int, default 0
        How often rows are drawn; 0: never.
    colsample_bytree : float, default 1.0
        Share of the columns drawn for each tree.
    min_child_samples : int, default 20
        Minimum number of rows in a leaf.
    reg_alpha, reg_lambda : float, default 0.0
        L1 and L2 penalties on the leaf values.
    linear_trees : bool, default False
        Fit a linear model in every leaf (LightGBM's ``linear_tree``).
    monotone_constraints : tuple of int or None, default None
        One entry per feature: 1 increasing, -1 decreasing, 0 free.
    random_state : int, default 0
        Seed of the row and column sampling.
    n_jobs : int, default 2
        Number of threads.
    verbose : int, default -1
        LightGBM's verbosity; -1 prints nothing.
    name : str or None
        The model's name.
    **kwargs
        Further LightGBM parameters (for example ``linear_lambda`` or
        ``objective``), kept as given and passed to LightGBM at ``fit``.
    """


class _LGBMSettings:
    _library_names = {"linear_trees": "linear_tree"}
    _aliases = _ALIASES

    def _named_kwargs(self) -> dict:
        depth = self.max_depth
        leaves = self.num_leaves
        if leaves is None:
            leaves = min(2 ** depth, _MAX_LEAVES) if depth is not None and depth > 0 else 31
        named = {"n_estimators": self.n_estimators,
                 "max_depth": -1 if depth is None else depth,
                 "num_leaves": leaves, "learning_rate": self.learning_rate,
                 "subsample": self.subsample, "subsample_freq": self.subsample_freq,
                 "colsample_bytree": self.colsample_bytree,
                 "min_child_samples": self.min_child_samples, "reg_alpha": self.reg_alpha,
                 "reg_lambda": self.reg_lambda, "linear_tree": bool(self.linear_trees),
                 "random_state": self.random_state, "n_jobs": self.n_jobs,
                 "verbose": self.verbose}
        if self.monotone_constraints is not None:
            named["monotone_constraints"] = list(self.monotone_constraints)
        return named

    def _soft_defaults(self) -> dict:
        soft = {"deterministic": True}
        extras = self._extras()
        if "force_col_wise" not in extras:
            soft["force_row_wise"] = True
        return soft


class TrLGBMRegressor(_LGBMSettings, LibraryRegressor, FANOVATreeInterpretBase):
    """Regression by LightGBM gradient-boosted trees, with constant or linear leaves.
    """

    @check_types
    def __init__(self, n_estimators=100, max_depth=2, num_leaves=None, learning_rate=0.1,
                 subsample=1.0, subsample_freq=0, colsample_bytree=1.0, min_child_samples=20,
                 reg_alpha=0.0, reg_lambda=0.0, linear_trees=False, monotone_constraints=None,
                 random_state=0, n_jobs=2, verbose=-1, name: Optional[str] = "LGBM-Regressor",
                 **kwargs):
        self._keep_settings(locals())

    def _make_estimator(self):
        return lightgbm.LGBMRegressor(
            **self._library_kwargs(self._named_kwargs(), self._soft_defaults()))


class TrLGBMClassifier(_LGBMSettings, LibraryClassifier, FANOVATreeInterpretBase):
    """Binary classification (labels 0 and 1) by LightGBM gradient-boosted trees.

    Two text labels train too: the lesser as class 0, the greater as class 1 (``classes_``).

    ``decision_function`` gives the raw score (log-odds) of class 1.
    """

    @check_types
    def __init__(self, n_estimators=100, max_depth=2, num_leaves=None, learning_rate=0.1,
                 subsample=1.0, subsample_freq=0, colsample_bytree=1.0, min_child_samples=20,
                 reg_alpha=0.0, reg_lambda=0.0, linear_trees=False, monotone_constraints=None,
                 random_state=0, n_jobs=2, verbose=-1, name: Optional[str] = "LGBM-Classifier",
                 **kwargs):
        self._keep_settings(locals())

    def _make_estimator(self):
        return lightgbm.LGBMClassifier(
            **self._library_kwargs(self._named_kwargs(), self._soft_defaults()))

    def _decision_function(self, X):
        X = self._prediction_data(X)
        return self.estimator_.predict(X, raw_score=True)


TrLGBMRegressor.__doc__ += _DOC
TrLGBMClassifier.__doc__ += _DOC
