"""The reader of boosted GLM trees (trees of depth one with linear leaves).

Stage j of a fitted ``TrGLMTreeBoostRegressor`` / ``Classifier`` either is
one linear model (stage 0, the global GLM, and any stage that found no
split) or splits feature f at t into the leaf of the rows with x_f > t
(node 2) and that of x_f <= t (node 3); its learning rate scales both. The
effects plus the intercept give the booster's raw prediction (the log-odds
for the classifier), compared in float64 as the booster does.
"""

import numpy as np
from sklearn.exceptions import NotFittedError

from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME
from trelvo.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from trelvo.testsuite.interpret.fanova.tree_linear.utils import (linear_leaf_effects,
                                                                 stage_leaf_records)

__all__ = ["InterpretBGLMTree"]


class InterpretBGLMTree(InterpretLinearTreeBase):
    """Effects of a boosted GLM tree model (``TrGLMTreeBoostRegressor`` / ``Classifier``).

    Parameters
    ----------
    model : fitted boosted GLM tree model
    feature_names, feature_types : list of str
    purification : bool, default True
    sample_size : int, default 1000
    is_boost : bool, default True
        The model is a boosted sum of trees (not a single tree).
    """

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000,
                 is_boost=True):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)
        self.is_boost = is_boost

    def _leaf_flatting(self):
        """The leaf records of all stages and the constant of the stages that do not split."""
        stages = getattr(self.model, "estimators_", None)
        if stages is None:
            raise NotFittedError("The boosted GLM tree model %s has no stages (estimators_) to "
                                 "read; fit it first." % type(self.model).__name__)
        n_features = self.n_features_in_
        rates = np.asarray(self.model.learning_rates_, dtype=np.float64)[:len(stages)]
        features, thresholds, columns, constants = [], [], [], []
        for number, stage in enumerate(stages):
            nodes, leaves = stage.tree_, stage.leaf_estimators_
            if len(nodes) == 3:
                upper, lower = leaves[2], leaves[3]
                features.append(int(nodes[1]["feature"]))
                thresholds.append(float(nodes[1]["threshold"]))
            elif len(nodes) == 1:
                upper = lower = leaves[1]
                features.append(0)
                thresholds.append(0.0)
            else:
                raise ValueError("Stage %d of the booster has %d nodes; only trees of depth one "
                                 "(one or three nodes) can be read." % (number, len(nodes)))
            for leaf in (upper, lower):
                coef = np.ravel(np.asarray(leaf.coef_, dtype=np.float64))
                if coef.shape[0] != n_features:
                    raise ValueError("The leaf models of stage %d have %d coefficients; the "
                                     "data has %d features." % (number, coef.shape[0],
                                                               n_features))
                columns.append(coef)
                constants.append(float(leaf.intercept_))
        if not columns:
            return [], 0.0
        return stage_leaf_records(np.asarray(features), np.asarray(thresholds),
                                  np.column_stack(columns), np.asarray(constants), rates,
                                  n_features)

    def _leaf_rearrangement(self):
        if len(self.leaf_nodes_) == 0:
            return
        main, interaction = linear_leaf_effects(self.leaf_nodes_, self.feature_names)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = interaction
