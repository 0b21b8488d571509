"""Random-forest models trained with scikit-learn.

``TrBaggedtreesRegressor`` and ``TrBaggedtreesClassifier`` (binary) fit
scikit-learn's random forests. The fitted forest is ``estimator_``; its trees
are ``estimators_``, also on the model itself. The defaults grow shallow trees
(``max_depth`` 2), which the package's functional-ANOVA reading of the trees
requires.
"""

from __future__ import annotations

from typing import Optional

from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from trelvo.models.library_base import LibraryClassifier, LibraryRegressor
from trelvo.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from trelvo.utils.typecheck import check_types

__all__ = ["TrBaggedtreesRegressor", "TrBaggedtreesClassifier"]

_DOC = """
    Parameters
    ----------
    n_estimators : int, default 100
        Number of trees.
    max_depth : int or None, default 2
        Maximum depth of each tree; None: no limit.
    min_samples_split : int or float, default 2
        Minimum number (or share) of rows to split a node.
    min_samples_leaf : int or float, default 1
        Minimum number (or share) of rows in a leaf.
    max_features : {"sqrt", "log2"}, int, float or None
        Features considered at each split (regressor 1.0, classifier "sqrt").
    bootstrap : bool, default True
        Draw each tree's rows with replacement.
    max_samples : int, float or None, default None
        Rows drawn per tree when bootstrapping; None: as many as there are.
    random_state : int, default 0
        Seed of the row and feature draws.
    n_jobs : int, default 1
        Number of threads. With more than one, the trees' predictions are
        summed in the order the threads finish, which can change the last
        digits of a prediction from one call to the next.
    name : str or None
        The model's name.
    **kwargs
        Further parameters of scikit-learn's forest (for example
        ``criterion`` or ``class_weight``), kept as given and passed on at
        ``fit``.
    """


class _ForestSettings:

    def _named_kwargs(self) -> dict:
        return {"n_estimators": self.n_estimators, "max_depth": self.max_depth,
                "min_samples_split": self.min_samples_split,
                "min_samples_leaf": self.min_samples_leaf, "max_features": self.max_features,
                "bootstrap": self.bootstrap, "max_samples": self.max_samples,
                "random_state": self.random_state, "n_jobs": self.n_jobs}


class TrBaggedtreesRegressor(_ForestSettings, LibraryRegressor, FANOVATreeInterpretBase):
    """Regression by a random forest (averaged bootstrapped trees).

    A target of several columns is fitted at once (one output per column).
    """

    @check_types
    def __init__(self, n_estimators=100, max_depth=2, min_samples_split=2, min_samples_leaf=1,
                 max_features=1.0, bootstrap=True, max_samples=None, random_state=0, n_jobs=1,
                 name: Optional[str] = "RF-Regressor", **kwargs):
        self._keep_settings(locals())

    def _make_estimator(self):
        return RandomForestRegressor(**self._library_kwargs(self._named_kwargs()))


class TrBaggedtreesClassifier(_ForestSettings, LibraryClassifier, FANOVATreeInterpretBase):
    """Binary classification (labels 0 and 1) by a random forest.

    Two text labels train too: the lesser as class 0, the greater as class 1 (``classes_``).

    Probabilities are the trees' averaged class shares; the model has no
    ``decision_function``.
    """

    @check_types
    def __init__(self, n_estimators=100, max_depth=2, min_samples_split=2, min_samples_leaf=1,
                 max_features="sqrt", bootstrap=True, max_samples=None, random_state=0,
                 n_jobs=1, name: Optional[str] = "RF-Classifier", **kwargs):
        self._keep_settings(locals())

    def _make_estimator(self):
        return RandomForestClassifier(**self._library_kwargs(self._named_kwargs()))


TrBaggedtreesRegressor.__doc__ += _DOC
TrBaggedtreesClassifier.__doc__ += _DOC
