"""Outlier detection by distances to cluster centres: ``ODClusterscore``."""

from __future__ import annotations

import numpy as np
from scipy.spatial.distance import cdist

from trelvo.data.outlier_detection._score_frame import (ScoreFunction, check_method, preprocess_rows,
                                                        read_rows, score_frame_result)
from trelvo.utils.typecheck import check_types

__all__ = ["ODClusterscore"]

METHODS = ("kmeans", "gmm")


def _no_large_cluster(cluster_threshold=None, largest_share=None):
    if cluster_threshold is None:
        return ValueError("No cluster is large, so the rows of small clusters have no "
                          "large-cluster centre to be measured against.")
    return ValueError("No cluster holds a share of the rows above cluster_threshold=%g (the "
                      "largest holds %.4g), so the rows of small clusters have no large-cluster "
                      "centre to be measured against; lower cluster_threshold or n_clusters."
                      % (cluster_threshold, largest_share))


class _ClusterScore(ScoreFunction):
    """Distance to the own centre (large clusters) or the nearest large centre (small ones)."""

    def __init__(self, **held):
        super().__init__(**held)
        centers = np.asarray(self.cluster_centers, dtype=np.float64)
        # Size of every cluster by label; a label that no fitted row carried has size 0.
        size_of = np.zeros(centers.shape[0], dtype=np.float64)
        for label, size in self.cluster_sizes.items():
            size_of[label] = size
        self._centers, self._size_of = centers, size_of

    def _score(self, data):
        Y = np.asarray(self.transform(data), dtype=np.float64)
        labels = np.asarray(self.model.predict(Y))
        scores = np.zeros(Y.shape[0], dtype=np.float64)
        small = np.isin(labels, self.small_cluster_labels)
        if small.any():
            if len(self.large_cluster_labels) == 0:
                raise _no_large_cluster()
            large_centers = self._centers[np.asarray(self.large_cluster_labels, dtype=np.intp)]
            scores[small] = np.min(cdist(Y[small], large_centers), axis=1)
        large = np.isin(labels, self.large_cluster_labels)
        if large.any():
            diff = Y[large] - self._centers[labels[large]]
            scores[large] = np.sqrt(np.sum(np.square(diff), axis=1))
        if self.use_weights:
            scores *= self._size_of[labels]
        return scores


class ODClusterscore:
    """Outlier scores from the distances of the rows to the centres of their clusters.

    The preprocessed rows of one partition are clustered with k-means or a
    Gaussian mixture. A cluster is large when it holds a share of the rows
    strictly above ``cluster_threshold``, else small. A row of a large cluster
    scores its Euclidean distance to its own centre, a row of a small cluster
    its distance to the nearest centre of a large cluster; with
    ``use_weights`` every score is multiplied by the size of the row's cluster.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_clusterscore"

    @staticmethod
    def _wrapper_func(transform, model, small_cluster_labels, large_cluster_labels, cluster_centers,
                      cluster_sizes, use_weights):
        """The score function ``decision_function(data)`` of a fitted clustering.

        ``cluster_centers`` has one row per cluster label; ``cluster_sizes``
        maps each label that the fitted rows carry to their number.
        """
        return _ClusterScore(transform=transform, model=model,
                             small_cluster_labels=small_cluster_labels,
                             large_cluster_labels=large_cluster_labels,
                             cluster_centers=cluster_centers, cluster_sizes=cluster_sizes,
                             use_weights=use_weights)

    @check_types
    def run(self, dataset: str = "main", threshold: float = 0.99, method: str = "kmeans",
            n_clusters: int = 10, cluster_threshold: float = 0.1, use_weights=False,
            random_state: int = 0):
        """Flag the rows of a partition that lie far from the centres of its clusters.

        Parameters
        ----------
        dataset : str, default "main"
            The partition to analyse ("main", "train", "test" or an extra data set).
        threshold : float, default 0.99
            Quantile level of the cut-off: rows scoring strictly above this
            quantile of all scores are outliers.
        method : {"kmeans", "gmm"}, default "kmeans"
            The clustering: k-means or a Gaussian mixture (its component means
            are the centres; distances are Euclidean either way).
        n_clusters : int, default 10
            Number of clusters (mixture components for "gmm").
        cluster_threshold : float, default 0.1
            Share of the rows above which a cluster is large.
        use_weights : bool, default False
            Multiply each score by the number of rows of the row's cluster.
        random_state : int, default 0
            Seed of the clustering.

        Returns
        -------
        ValidationResult
            - key: "data_outlier_clusterscore"
            - data: the data set's name
            - inputs: the arguments of the call
            - table: {"outliers": raw rows scoring above the cut-off,
              "non-outliers": all other rows}, columns named by the features,
              indexed by the rows' 0-based positions in the partition
            - func: the score function ``decision_function(data)``, which takes
              raw rows laid out like the feature matrix and returns one score
              per row
            - options: the score histogram with the cut-off line

        Raises
        ------
        ValueError
            An unknown ``method`` (before any data is read), or no cluster
            holding a share of the rows above ``cluster_threshold``.
        """
        inputs = {"cluster_threshold": cluster_threshold, "dataset": dataset, "method": method,
                  "n_clusters": n_clusters, "random_state": random_state,
                  "threshold": threshold, "use_weights": use_weights}
        check_method(method, METHODS)
        X = read_rows(self.dataset, dataset)
        S, transform = preprocess_rows(self.dataset, X)
        if method == "kmeans":
            from sklearn.cluster import KMeans

            model = KMeans(n_clusters=n_clusters, random_state=random_state)
        else:
            from sklearn.mixture import GaussianMixture

            model = GaussianMixture(n_components=n_clusters, random_state=random_state)
        model.fit(S)
        fitted_labels = model.predict(S)
        cluster_centers = model.cluster_centers_ if method == "kmeans" else model.means_

        held, counts = np.unique(fitted_labels, return_counts=True)
        shares = counts / fitted_labels.shape[0]
        is_large = shares > cluster_threshold
        if not is_large.any():
            raise _no_large_cluster(cluster_threshold, float(shares.max()))
        large_cluster_labels = held[is_large].tolist()
        small_cluster_labels = held[~is_large].tolist()
        cluster_sizes = dict(zip(held.tolist(), counts.tolist()))

        func = self._wrapper_func(transform, model, small_cluster_labels, large_cluster_labels,
                                  cluster_centers, cluster_sizes, use_weights)
        return score_frame_result(self, inputs, X, func, threshold)
