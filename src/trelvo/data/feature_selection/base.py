"""The data set's entry to its feature selectors: ``FeatureSelection``.

Each method builds the selector on the data set, runs it with the keywords it
was given and returns the selector's result unchanged. Selectors are built
anew for every call.
"""

from __future__ import annotations

from trelvo.data.feature_selection.boostshuffle import FeatureSelectBoostshuffle
from trelvo.data.feature_selection.condindep import FeatureSelectCondindep
from trelvo.data.feature_selection.corr import FeatureSelectCORR

__all__ = ["FeatureSelection"]


class FeatureSelection:
    """Runs the feature selectors on one data set.

    Parameters
    ----------
    dataset : data set object
        The data set that every selector runs on; a reference is kept.
    """

    def __init__(self, dataset):
        self.dataset = dataset

    def feature_select_corr(self, **kwargs):
        """``FeatureSelectCORR.run`` on the data set."""
        return FeatureSelectCORR(self.dataset).run(**kwargs)

    def feature_select_boostshuffle(self, **kwargs):
        """``FeatureSelectBoostshuffle.run`` on the data set."""
        return FeatureSelectBoostshuffle(self.dataset).run(**kwargs)

    def feature_select_condindep(self, **kwargs):
        """``FeatureSelectCondindep.run`` on the data set."""
        return FeatureSelectCondindep(self.dataset).run(**kwargs)
