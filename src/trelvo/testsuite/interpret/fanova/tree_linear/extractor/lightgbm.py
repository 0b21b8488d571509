"""The reader of LightGBM models whose trees have linear leaves."""

import numpy as np

from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME
from trelvo.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from trelvo.testsuite.interpret.fanova.tree_linear.utils import (linear_leaf_effects,
                                                                 search_nodes_lgbm)

__all__ = ["InterpretLGBMLinear"]


def _booster(model):
    """The LightGBM booster of a fitted model: its ``booster_``, or the booster itself."""
    if hasattr(model, "dump_model") and not hasattr(model, "booster_"):
        return model
    return model.booster_


def _split_features(record):
    return {int(key[1:]) for key in record["splits"]}


class InterpretLGBMLinear(InterpretLinearTreeBase):
    """Effects of a LightGBM model trained with linear trees (``linear_trees=True``).

    Every leaf of every tree adds its linear model (a slope on each of its
    split features and a constant) to the effect of its split features: a main
    effect when the path splits on one feature, an interaction when it splits
    on two. Trees that are a single leaf add their constant to the intercept.
    """

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _leaf_flatting(self):
        """The leaf records of all trees, tree by tree, and the constant of the one-leaf trees."""
        dump = _booster(self.model).dump_model()
        per_iteration = int(dump.get("num_tree_per_iteration", 1))
        if per_iteration != 1:
            raise ValueError("The model grows %d trees per round (a multiclass model); only "
                             "models with one output are read." % per_iteration)
        if dump.get("average_output", False):
            raise ValueError("The model averages its trees (random-forest mode); only boosted "
                             "models, whose trees add up, are read.")
        n_features = self.n_features_in_
        if "max_feature_idx" in dump and int(dump["max_feature_idx"]) + 1 != n_features:
            raise ValueError("The model was trained on %d features; the data has %d."
                             % (int(dump["max_feature_idx"]) + 1, n_features))
        intercept = 0
        leaf_nodes = []
        for number, tree in enumerate(dump["tree_info"]):
            records = list(search_nodes_lgbm(tree["tree_structure"], rule={},
                                             lr=tree["shrinkage"], n_features=n_features))
            for record in records:
                features = _split_features(record)
                outside = [j for j in np.flatnonzero(np.asarray(record["coef"]))
                           if int(j) not in features]
                if outside:
                    if not features:
                        raise ValueError("Tree %d is a single leaf with a linear model on "
                                         "features %s; such a leaf has no effect to go to."
                                         % (number, [int(j) for j in outside]))
                    raise ValueError("A leaf of tree %d has slopes on features %s it does not "
                                     "split on; they have no effect to go to."
                                     % (number, [int(j) for j in outside]))
                if features:
                    leaf_nodes.append(record)
                else:
                    intercept += record["intercept"]
        return leaf_nodes, intercept

    def _leaf_rearrangement(self):
        """Group ``leaf_nodes_`` into main effects and interactions in ``effects_``."""
        if len(self.leaf_nodes_) == 0:
            return
        main, interaction = linear_leaf_effects(self.leaf_nodes_, self.feature_names)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = interaction
