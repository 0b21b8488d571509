"""The data set's entry to its outlier detectors: ``OutlierDetection``.

Each method builds the detector on the data set, runs it with the keywords it
was given and returns the detector's result unchanged. Detectors are built
anew for every call.
"""

from __future__ import annotations

from trelvo.data.outlier_detection.clusterscore import ODClusterscore
from trelvo.data.outlier_detection.cut_ensemble import ODCutEnsemble
from trelvo.data.outlier_detection.eigenscore import ODPCA

__all__ = ["OutlierDetection"]


class OutlierDetection:
    """Runs the outlier detectors on one data set.

    Parameters
    ----------
    dataset : data set object
        The data set that every detector runs on; a reference is kept.
    """

    def __init__(self, dataset):
        self.dataset = dataset

    def detect_outlier_eigenscore(self, **kwargs):
        """``ODPCA.run`` on the data set."""
        return ODPCA(self.dataset).run(**kwargs)

    def detect_outlier_cut_ensemble(self, **kwargs):
        """``ODCutEnsemble.run`` on the data set."""
        return ODCutEnsemble(self.dataset).run(**kwargs)

    def detect_outlier_clusterscore(self, **kwargs):
        """``ODClusterscore.run`` on the data set."""
        return ODClusterscore(self.dataset).run(**kwargs)
