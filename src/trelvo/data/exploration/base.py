"""The data set's entry to its exploration analyses: ``DataExplorer``.

Each method builds the analysis on the data set, runs it with the keywords it
was given and returns the analysis' result unchanged. Analyses are built anew
for every call, so nothing is kept between calls.
"""

from __future__ import annotations

from trelvo.data.exploration.duovar import Duovar
from trelvo.data.exploration.explore_assoc import ExploreAssoc
from trelvo.data.exploration.explore_axes import ExploreAxes
from trelvo.data.exploration.explore_manifold import ExploreManifold
from trelvo.data.exploration.solovar import Solovar
from trelvo.data.exploration.summary import DataSummary
from trelvo.data.exploration.trivar import Trivar

__all__ = ["DataExplorer"]


class DataExplorer:
    """Runs the summary and the exploration analyses on one data set.

    Parameters
    ----------
    dataset : data set object
        The data set that every analysis runs on; a reference is kept.
    """

    def __init__(self, dataset):
        self.dataset = dataset

    def summary(self, **kwargs):
        """``DataSummary.run`` on the data set."""
        return DataSummary(self.dataset).run(**kwargs)

    def solovar(self, **kwargs):
        """``Solovar.run`` on the data set."""
        return Solovar(self.dataset).run(**kwargs)

    def duovar(self, **kwargs):
        """``Duovar.run`` on the data set."""
        return Duovar(self.dataset).run(**kwargs)

    def trivar(self, **kwargs):
        """``Trivar.run`` on the data set."""
        return Trivar(self.dataset).run(**kwargs)

    def explore_assoc(self, **kwargs):
        """``ExploreAssoc.run`` on the data set."""
        return ExploreAssoc(self.dataset).run(**kwargs)

    def explore_axes(self, **kwargs):
        """``ExploreAxes.run`` on the data set."""
        return ExploreAxes(self.dataset).run(**kwargs)

    def explore_manifold(self, **kwargs):
        """``ExploreManifold.run`` on the data set."""
        return ExploreManifold(self.dataset).run(**kwargs)
