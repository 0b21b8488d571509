"""The data set's entry to subsampling: ``SubSampling``.

``subsample_random`` builds ``SubsampleRandom`` on the data set, runs it with
the keywords it was given and returns its result unchanged.
"""

from __future__ import annotations

from trelvo.data.subsampling.random import SubsampleRandom

__all__ = ["SubSampling"]


class SubSampling:
    """Draws subsamples of one data set.

    Parameters
    ----------
    dataset : data set object
        The data set to draw from; a reference is kept.
    """

    def __init__(self, dataset):
        self.dataset = dataset

    def subsample_random(self, **kwargs):
        """``SubsampleRandom.run`` on the data set."""
        return SubsampleRandom(self.dataset).run(**kwargs)
