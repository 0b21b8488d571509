"""Readers of scikit-learn random forests into constant-leaf records."""

import numpy as np

from trelvo.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from trelvo.testsuite.interpret.fanova.tree_constant.utils import search_nodes

__all__ = ["InterpretRF", "InterpretRFRegressor", "InterpretRFClassifier"]


def _tree_mapping(tree, value):
    return {"value": value, "feature": tree.feature, "threshold": tree.threshold,
            "children_left": tree.children_left, "children_right": tree.children_right}


class InterpretRF(InterpretConstantTreeBase):
    """Common base of the random-forest readers: a leaf's range includes its upper bound.

    The trees compare inputs rounded to float32 with their float64 thresholds
    (x <= threshold goes left), and so do the effects.

    Parameters
    ----------
    model : fitted scikit-learn forest, or ``TrBaggedtreesRegressor`` / ``TrBaggedtreesClassifier``
    feature_names, feature_types : list of str
    purification : bool, default True
    tolerance : float, default 0.001
    sample_size : int, default 1000
    """

    RIGHT_INCLUDE = True
    FLOAT32 = True

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance,
                         sample_size=sample_size)


class InterpretRFRegressor(InterpretRF):
    """Effects of a random-forest regressor: the average of its trees' predictions.

    Each tree's leaves are weighted by one over the number of trees, so records
    plus intercept (always 0) give the forest's ``predict``.
    """

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance,
                         sample_size=sample_size)

    def _leaf_flatting(self):
        leaf_nodes = []
        for est in self.model.estimators_:
            tree = _tree_mapping(est.tree_, est.tree_.value)
            lr = 1.0 / len(self.model.estimators_)
            leaf_nodes.extend(search_nodes(tree=tree, node_id=0, rule={}, lr=lr))
        return leaf_nodes, 0


class InterpretRFClassifier(InterpretRF):
    """Effects of a binary random-forest classifier on the probability of class 1.

    Unlike the other readers, which read the model's raw score, this one reads
    each leaf's share of class 1: records plus intercept (always 0) give
    ``predict_proba(X)[:, 1]``, the trees' averaged shares.
    """

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance,
                         sample_size=sample_size)

    def _leaf_flatting(self):
        leaf_nodes = []
        for est in self.model.estimators_:
            # one output: a row of class entries (counts or shares) per node
            value = np.squeeze(est.tree_.value, axis=1)
            proba = value[:, 1] / np.sum(value, axis=1)
            tree = _tree_mapping(est.tree_, proba)
            lr = 1.0 / len(self.model.estimators_)
            leaf_nodes.extend(search_nodes(tree=tree, node_id=0, rule={}, lr=lr))
        return leaf_nodes, 0
