"""The reader of boosted GLM trees (trees of depth one with linear leaves)."""

from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME
from trelvo.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from trelvo.testsuite.interpret.fanova.tree_linear.utils import linear_leaf_effects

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
        raise NotImplementedError("A boosted GLM tree model is read once its model is available.")

    def _leaf_rearrangement(self):
        if len(self.leaf_nodes_) == 0:
            return
        main, interaction = linear_leaf_effects(self.leaf_nodes_, self.feature_names)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = interaction
