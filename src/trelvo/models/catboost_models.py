"""Gradient-boosted oblivious-tree models trained with CatBoost.

``TrCatBoostRegressor`` and ``TrCatBoostClassifier`` (binary) fit an estimator
of CatBoost's scikit-learn interface. The fitted estimator is ``estimator_``;
its members (``tree_count_``, ``get_leaf_values()``, ``get_borders()``, and the
private ``_object`` and ``_get_tree_splits`` that the tree readers use) can be
read on the model itself. The defaults grow shallow trees (``max_depth`` 2),
which the package's functional-ANOVA reading of the trees requires, train
quietly and write no training files.
"""

from __future__ import annotations

from typing import Optional

import catboost

from trelvo.models.library_base import LibraryClassifier, LibraryRegressor
from trelvo.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from trelvo.utils.typecheck import check_types

__all__ = ["TrCatBoostRegressor", "TrCatBoostClassifier"]

_ALIASES = {
    "num_boost_round": "n_estimators", "num_trees": "n_estimators",
    "eta": "learning_rate", "reg_lambda": "l2_leaf_reg",
}
# CatBoost accepts only one of these; ``silent`` steps back when another is given.
_LOGGING = ("verbose", "verbose_eval", "logging_level")

_DOC = """
    Parameters
    ----------
    n_estimators : int, default 100
        Number of boosting rounds (CatBoost's ``iterations``).
    max_depth : int, default 2
        Depth of each tree (CatBoost's ``depth``).
    learning_rate : float, default 0.1
        Shrinkage of each tree's contribution.
    l2_leaf_reg : float, default 3.0
        L2 penalty on the leaf values.
    random_state : int, default 0
        Seed of the training (CatBoost's ``random_seed``).
    n_jobs : int, default 2
        Number of threads (CatBoost's ``thread_count``).
    silent : bool, default True
        Print nothing while training (unless a logging parameter such as
        ``verbose`` is given among the further parameters).
    name : str or None
        The model's name.
    **kwargs
        Further CatBoost parameters (for example ``loss_function`` or
        ``border_count``), kept as given and passed to CatBoost at ``fit``.
        Training files are written only when ``allow_writing_files`` or
        ``train_dir`` is given.
    """


class _CatBoostSettings:
    _library_names = {"n_estimators": "iterations", "max_depth": "depth",
                      "random_state": "random_seed", "n_jobs": "thread_count"}
    _aliases = _ALIASES
    _forwarded_private = ("_object", "_get_tree_splits")

    def _named_kwargs(self) -> dict:
        named = {"iterations": self.n_estimators, "depth": self.max_depth,
                 "learning_rate": self.learning_rate, "l2_leaf_reg": self.l2_leaf_reg,
                 "random_seed": self.random_state, "thread_count": self.n_jobs}
        if not any(key in self._extras() for key in _LOGGING):
            named["silent"] = self.silent
        return named

    def _soft_defaults(self) -> dict:
        extras = self._extras()
        if "allow_writing_files" in extras or "train_dir" in extras:
            return {}
        return {"allow_writing_files": False}


class TrCatBoostRegressor(_CatBoostSettings, LibraryRegressor, FANOVATreeInterpretBase):
    """Regression by CatBoost gradient-boosted oblivious trees.
    """

    @check_types
    def __init__(self, n_estimators=100, max_depth=2, learning_rate=0.1, l2_leaf_reg=3.0,
                 random_state=0, n_jobs=2, silent=True,
                 name: Optional[str] = "CatBoost-Regressor", **kwargs):
        self._keep_settings(locals())

    def _make_estimator(self):
        return catboost.CatBoostRegressor(
            **self._library_kwargs(self._named_kwargs(), self._soft_defaults()))


class TrCatBoostClassifier(_CatBoostSettings, LibraryClassifier, FANOVATreeInterpretBase):
    """Binary classification (labels 0 and 1) by CatBoost gradient-boosted oblivious trees.

    Two text labels train too: the lesser as class 0, the greater as class 1 (``classes_``).

    ``decision_function`` gives the raw score (log-odds) of class 1.
    """

    @check_types
    def __init__(self, n_estimators=100, max_depth=2, learning_rate=0.1, l2_leaf_reg=3.0,
                 random_state=0, n_jobs=2, silent=True,
                 name: Optional[str] = "CatBoost-Classifier", **kwargs):
        self._keep_settings(locals())

    def _make_estimator(self):
        return catboost.CatBoostClassifier(
            **self._library_kwargs(self._named_kwargs(), self._soft_defaults()))

    def _decision_function(self, X):
        X = self._prediction_data(X)
        return self.estimator_.predict(X, prediction_type="RawFormulaVal")


TrCatBoostRegressor.__doc__ += _DOC
TrCatBoostClassifier.__doc__ += _DOC
