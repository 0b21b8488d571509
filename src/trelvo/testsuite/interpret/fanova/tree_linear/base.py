"""The base of the readers of trees with linear leaves."""

from trelvo.testsuite.interpret.fanova.tree_effects import TreeEffectsBase

__all__ = ["InterpretLinearTreeBase"]


class InterpretLinearTreeBase(TreeEffectsBase):
    """Effects of trees whose leaves hold linear models.

    The reader's ``_leaf_rearrangement()`` groups the leaf records
    {"splits", "coef", "intercept"} into ``effects_``: main effect entries
    {"fidx", "splits", "coef", "intercept"} (one slope and constant per
    interval) and interaction entries {"fidx", "splits1", "splits2", "coef1",
    "coef2", "intercept"} (per cell).

    Parameters
    ----------
    model : fitted model
    feature_names, feature_types : list of str
    purification : bool, default True
        Move the interactions' row and column means into the main effects.
    sample_size : int, default 1000
        Rows of the fitting matrix that weight the purification.
    """

    LINEAR = True
    RIGHT_INCLUDE = True  # a split sends x <= threshold left

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _build_effects(self, leaf_nodes):
        self._leaf_rearrangement()

    def _leaf_rearrangement(self):
        raise NotImplementedError
