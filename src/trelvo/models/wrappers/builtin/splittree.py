"""Built-in decision-tree models around scikit-learn's decision trees."""

from __future__ import annotations

from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from trelvo.models.wrappers.sklearn import TrSKLearnClassifier, TrSKLearnRegressor
from trelvo.utils.typecheck import check_types

__all__ = ["TrSplittreeRegressor", "TrSplittreeClassifier"]


def _tree_params(model, deep):
    params = {"name": model.name}
    params.update(model.estimator.get_params(deep=deep))
    return params


def _interpret_tree(model, dataset):
    from trelvo.testsuite.interpret.splittree import InterpretSplittree

    return InterpretSplittree(dataset=dataset, model=model)


class TrSplittreeRegressor(TrSKLearnRegressor):
    """Decision-tree regressor.

    Parameters
    ----------
    name : str or None, default None
        The model's name.
    *args, **kwargs
        Passed to scikit-learn's ``DecisionTreeRegressor`` (``max_depth``,
        ``min_samples_leaf``, ...); unset ones keep scikit-learn's defaults.
    """

    @check_types
    def __init__(self, name: str = None, *args, **kwargs):
        estimator = DecisionTreeRegressor(*args, **dict(kwargs))
        super().__init__(name=name, estimator=estimator)

    def get_params(self, deep=True):
        """``name`` and the tree's own parameters."""
        return _tree_params(self, deep)

    def interpret(self, dataset):
        """Return the decision-tree interpreter of this model on ``dataset``."""
        return _interpret_tree(self, dataset)


class TrSplittreeClassifier(TrSKLearnClassifier):
    """Decision-tree binary classifier.

    Parameters
    ----------
    name : str or None, default None
        The model's name.
    *args, **kwargs
        Passed to scikit-learn's ``DecisionTreeClassifier`` (``max_depth``,
        ``min_samples_leaf``, ...); unset ones keep scikit-learn's defaults.
    """

    @check_types
    def __init__(self, name: str = None, *args, **kwargs):
        estimator = DecisionTreeClassifier(*args, **dict(kwargs))
        super().__init__(name=name, estimator=estimator)

    def get_params(self, deep=True):
        """``name`` and the tree's own parameters."""
        return _tree_params(self, deep)

    def interpret(self, dataset):
        """Return the decision-tree interpreter of this model on ``dataset``."""
        return _interpret_tree(self, dataset)
