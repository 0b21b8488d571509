"""The reader of neural tree models (a boosted GLM tree refined as a network).

The network (``net_`` of a fitted ``TrBranchnetRegressor`` / ``Classifier``)
sums its stages: stage j splits feature f at threshold t_j and scales its
leaf models by the stage weight v_j. The reader takes the splits hard, as the
booster does (a row with x_f <= t_j, compared in float32 like the network,
gets the lower leaf), so the effects plus the intercept give

    sum_j v_j (x_f > t_j ? x w_2j + b_2j : x w_2j+1 + b_2j+1),

the raw output (the log-odds for the classifier) with every soft split made
hard. The network's own output differs from it only within a few
temperatures of a threshold.

A leaf model is linear in every feature, not only in its stage's split
feature: of stage j's leaves, the slope on f and the constants make a main
effect of f (one line per side of t_j); the lower leaf's slope on another
feature k is a main effect of k, and the upper leaf's difference from it an
interaction of f and k (linear in x_k above t_j, zero below). A stage whose
two leaves are equal does not split at all: its slopes are main effects and
its constant goes to the intercept.
"""

import numpy as np
from sklearn.exceptions import NotFittedError

from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME
from trelvo.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from trelvo.testsuite.interpret.fanova.tree_linear.utils import (linear_leaf_effects,
                                                                 stage_leaf_records)

__all__ = ["InterpretBranchnet"]

def _network_arrays(net):
    """Split features, thresholds, leaf coefficients (F, 2E), intercepts (2E) and stage
    weights (E) of a network, as float64 arrays."""
    def host(tensor):
        return tensor.detach().cpu().numpy().astype(np.float64)

    split_weight = host(net.split_weight)
    features = np.argmax(split_weight, axis=0)
    return (features, host(net.split_threshold).ravel(), host(net.w), host(net.b).ravel(),
            host(net.output_layer.weight).ravel())


def branchnet_leaf_records(net, n_features):
    """The leaf records and intercept of a network's hard-split form (see the module)."""
    return stage_leaf_records(*_network_arrays(net), n_features)


class InterpretBranchnet(InterpretLinearTreeBase):
    """Effects of a neural tree model (``TrBranchnetRegressor`` / ``Classifier``).

    Effects plus ``intercept_`` give the network's raw output with its splits
    made hard (see the module documentation).

    Parameters
    ----------
    model : fitted neural tree model
    feature_names, feature_types : list of str
    purification : bool, default True
    sample_size : int, default 1000
    """

    # the network compares its inputs in float32; x_f <= t goes to the lower leaf
    FLOAT32 = True

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _leaf_flatting(self):
        """The leaf records of all stages and the constant of the stages that do not split."""
        net = getattr(self.model, "net_", None)
        if net is None:
            raise NotFittedError("The neural tree model %s has no network (net_) to read; fit "
                                 "it first." % type(self.model).__name__)
        n_features = self.n_features_in_
        if int(net.n_features) != n_features:
            raise ValueError("The model was trained on %d features; the data has %d."
                             % (int(net.n_features), n_features))
        if bool(np.isfinite(net.min_pred.detach().cpu().numpy()).any()
                or np.isfinite(net.max_pred.detach().cpu().numpy()).any()):
            raise ValueError("The network clamps its leaf predictions to a recorded range "
                             "(update_pred_minmax); clamped leaves are not linear and cannot "
                             "be read into effects.")
        return branchnet_leaf_records(net, n_features)

    def _leaf_rearrangement(self):
        if len(self.leaf_nodes_) == 0:
            return
        main, interaction = linear_leaf_effects(self.leaf_nodes_, self.feature_names)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = interaction
