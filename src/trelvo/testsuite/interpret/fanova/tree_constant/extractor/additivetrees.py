"""Reading scikit-learn gradient boosting into constant-leaf records.

Every boosting stage holds one regression tree (``estimators_[i, 0].tree_``,
scikit-learn's node arrays); its leaves are weighted by the learning rate.
The initial raw prediction (the ``init_`` estimator's constant, on the margin
scale: log-odds for the classifier) and the values of single-leaf trees make
the intercept, so that the records plus the intercept give ``predict`` of
the regressor and ``decision_function`` of the binary classifier.

scikit-learn sends a row left when its value, rounded to float32, is at most
the threshold: a leaf's range is (lower, upper], on float32 inputs.
"""

from __future__ import annotations

import numpy as np
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.utils.validation import check_is_fitted

from trelvo.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from trelvo.testsuite.interpret.fanova.tree_constant.utils import search_nodes

__all__ = ["InterpretGBDTRegressor", "InterpretGBDTClassifier"]


def _ensemble(model, kind):
    """The fitted scikit-learn ensemble of ``model`` (itself, or the wrapper's ``estimator``)."""
    ensemble = model if isinstance(model, kind) else getattr(model, "estimator", None)
    if not isinstance(ensemble, kind):
        raise ValueError("Expected a scikit-learn %s (or a model holding one as 'estimator'), "
                         "got %s." % (kind.__name__, type(model).__name__))
    check_is_fitted(ensemble)
    return ensemble


def _initial_margin(ensemble) -> float:
    """The constant raw prediction that every row starts from."""
    init = ensemble.init_
    if not (isinstance(init, str) and init == "zero"
            or isinstance(init, (DummyRegressor, DummyClassifier))):
        raise ValueError("The initial estimator %s may predict differently on every row; only "
                         "constant initial predictions ('zero' or the default) are read."
                         % type(init).__name__)
    row = np.zeros((1, int(ensemble.n_features_in_)))
    return float(np.ravel(ensemble._raw_predict_init(row))[0])


def _flatten(ensemble):
    if ensemble.estimators_.shape[1] != 1:
        raise ValueError("The model has %d trees per boosting stage; only regression and binary "
                         "classification models are read." % ensemble.estimators_.shape[1])
    lr = float(ensemble.learning_rate)
    intercept = _initial_margin(ensemble)
    leaf_nodes = []
    for stage in ensemble.estimators_[:, 0]:
        nodes = stage.tree_
        if nodes.node_count == 1:
            intercept += lr * float(np.ravel(nodes.value)[0])
            continue
        tree = {"value": nodes.value, "feature": nodes.feature.tolist(),
                "threshold": nodes.threshold.tolist(),
                "children_left": nodes.children_left.tolist(),
                "children_right": nodes.children_right.tolist()}
        leaf_nodes.extend(search_nodes(tree=tree, node_id=0, rule={}, lr=lr))
    return leaf_nodes, intercept


class _GBDTReader(InterpretConstantTreeBase):
    RIGHT_INCLUDE = True
    FLOAT32 = True
    _KIND = None

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _leaf_flatting(self):
        return _flatten(_ensemble(self.model, self._KIND))


class InterpretGBDTRegressor(_GBDTReader):
    """Effects of a scikit-learn gradient-boosting regressor of depth two at most.

    ``model`` is a fitted ``GradientBoostingRegressor`` or a model holding one
    as ``estimator`` (``TrAdditivetreesRegressor``). The other parameters are
    the base's.
    """

    _KIND = GradientBoostingRegressor


class InterpretGBDTClassifier(_GBDTReader):
    """Effects of a binary scikit-learn gradient-boosting classifier, on the log-odds scale.

    ``model`` is a fitted ``GradientBoostingClassifier`` of two classes or a
    model holding one as ``estimator`` (``TrAdditivetreesClassifier``). The
    other parameters are the base's.
    """

    _KIND = GradientBoostingClassifier
