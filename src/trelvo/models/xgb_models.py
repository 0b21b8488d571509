"""Gradient-boosted tree models trained with XGBoost.

``TrXGBRegressor`` and ``TrXGBClassifier`` (binary) fit an estimator of
XGBoost's scikit-learn interface. The fitted estimator is ``estimator_``; its
booster is ``get_booster()``, also on the model itself. The defaults grow
shallow trees (``max_depth`` 2), which the package's functional-ANOVA reading
of the trees requires.
"""

from __future__ import annotations

from typing import Optional

import xgboost

from trelvo.models.library_base import LibraryClassifier, LibraryRegressor
from trelvo.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from trelvo.utils.typecheck import check_types

__all__ = ["TrXGBRegressor", "TrXGBClassifier"]

_ALIASES = {"eta": "learning_rate", "nthread": "n_jobs", "seed": "random_state",
            "lambda": "reg_lambda", "alpha": "reg_alpha", "min_split_loss": "gamma"}

_DOC = """
    Parameters
    ----------
    n_estimators : int, default 100
        Number of boosting rounds.
    max_depth : int, default 2
        Maximum depth of each tree.
    learning_rate : float, default 0.1
        Shrinkage of each tree's contribution.
    subsample : float, default 1.0
        Share of the rows drawn for each tree.
    colsample_bytree : float, default 1.0
        Share of the columns drawn for each tree.
    min_child_weight : float, default 1.0
        Minimum sum of instance weight (hessian) in a child.
    reg_alpha, reg_lambda : float, default 0.0 and 1.0
        L1 and L2 penalties on the leaf weights.
    gamma : float, default 0.0
        Minimum loss reduction to make a split.
    monotone_constraints : tuple of int or None, default None
        One entry per feature: 1 increasing, -1 decreasing, 0 free.
    random_state : int, default 0
        Seed of the row and column sampling.
    n_jobs : int, default 2
        Number of threads.
    name : str or None
        The model's name.
    **kwargs
        Further XGBoost parameters (for example ``tree_method`` or
        ``objective``), kept as given and passed to XGBoost at ``fit``.
    """


class _XGBSettings:
    _aliases = _ALIASES

    def _named_kwargs(self) -> dict:
        return {"n_estimators": self.n_estimators, "max_depth": self.max_depth,
                "learning_rate": self.learning_rate, "subsample": self.subsample,
                "colsample_bytree": self.colsample_bytree,
                "min_child_weight": self.min_child_weight, "reg_alpha": self.reg_alpha,
                "reg_lambda": self.reg_lambda, "gamma": self.gamma,
                "monotone_constraints": self.monotone_constraints,
                "random_state": self.random_state, "n_jobs": self.n_jobs}


class TrXGBRegressor(_XGBSettings, LibraryRegressor, FANOVATreeInterpretBase):
    """Regression by XGBoost gradient-boosted trees.

    A target of several columns is fitted at once (one output per column).
    """

    @check_types
    def __init__(self, n_estimators=100, max_depth=2, learning_rate=0.1, subsample=1.0,
                 colsample_bytree=1.0, min_child_weight=1.0, reg_alpha=0.0, reg_lambda=1.0,
                 gamma=0.0, monotone_constraints=None, random_state=0, n_jobs=2,
                 name: Optional[str] = "XGB-Regressor", **kwargs):
        self._keep_settings(locals())

    def _make_estimator(self):
        return xgboost.XGBRegressor(**self._library_kwargs(self._named_kwargs()))


class TrXGBClassifier(_XGBSettings, LibraryClassifier, FANOVATreeInterpretBase):
    """Binary classification (labels 0 and 1) by XGBoost gradient-boosted trees.

    Two text labels train too: the lesser as class 0, the greater as class 1 (``classes_``).

    ``decision_function`` gives the raw score (log-odds) of class 1.
    """

    @check_types
    def __init__(self, n_estimators=100, max_depth=2, learning_rate=0.1, subsample=1.0,
                 colsample_bytree=1.0, min_child_weight=1.0, reg_alpha=0.0, reg_lambda=1.0,
                 gamma=0.0, monotone_constraints=None, random_state=0, n_jobs=2,
                 name: Optional[str] = "XGB-Classifier", **kwargs):
        self._keep_settings(locals())

    def _make_estimator(self):
        return xgboost.XGBClassifier(**self._library_kwargs(self._named_kwargs()))

    def _decision_function(self, X):
        X = self._prediction_data(X)
        return self.estimator_.predict(X, output_margin=True)


TrXGBRegressor.__doc__ += _DOC
TrXGBClassifier.__doc__ += _DOC
