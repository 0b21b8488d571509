"""The reader of neural tree models (a boosted GLM tree refined as a network)."""

from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME
from trelvo.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from trelvo.testsuite.interpret.fanova.tree_linear.utils import linear_leaf_effects

__all__ = ["InterpretBranchnet"]


class InterpretBranchnet(InterpretLinearTreeBase):
    """Effects of a neural tree model (``TrBranchnetRegressor`` / ``Classifier``).

    Parameters
    ----------
    model : fitted neural tree model
    feature_names, feature_types : list of str
    purification : bool, default True
    sample_size : int, default 1000
    """

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _leaf_flatting(self):
        raise NotImplementedError("A neural tree model is read once its model is available.")

    def _leaf_rearrangement(self):
        if len(self.leaf_nodes_) == 0:
            return
        main, interaction = linear_leaf_effects(self.leaf_nodes_, self.feature_names)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = interaction
