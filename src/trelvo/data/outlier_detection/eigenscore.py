"""Outlier detection by principal components: ``ODPCA``."""

from __future__ import annotations

import numpy as np

from trelvo.data.outlier_detection._score_frame import (ScoreFunction, check_method, preprocess_rows,
                                                        read_rows, score_frame_result)
from trelvo.utils.typecheck import check_types

__all__ = ["ODPCA"]

METHODS = ("mahalanobis", "reconst_error")


def _inverse_variances(variances, precision=np.float64):
    """1 / variance of each component, and 0 for a component that carries no variance.

    A component whose variance is at the rounding level of the largest one,
    in the ``precision`` its values were computed in (as the redundant
    direction of one-hot columns), has no scale to measure a row by: dividing
    by it would turn the scores into rounding noise, infinities or NaN.
    """
    variances = np.asarray(variances, dtype=np.float64)
    inverse = np.zeros(variances.shape, dtype=np.float64)
    if variances.size:
        tol = np.max(variances) * variances.size * np.finfo(precision).eps
        carried = variances > tol
        inverse[carried] = 1.0 / variances[carried]
    return inverse


class _MahalanobisScore(ScoreFunction):
    """Sum over the retained components of the squared score over its variance."""

    def _score(self, data):
        k = self.n_selected_components
        W = self.model.transform(self.transform(data))[:, :k]
        return np.square(W) @ _inverse_variances(self.explained_variance)[:k]


class _ReconstructionScore(ScoreFunction):
    """Mahalanobis-type score of the error of rebuilding a row from its retained components."""

    def _score(self, data):
        Y = np.asarray(self.transform(data), dtype=np.float64)
        W = self.model.transform(Y)
        rebuilt = np.asarray(self.xgbmodel.predict(W[:, :self.n_selected_components]))
        U = self.model_recon.transform(rebuilt.reshape(Y.shape) - Y)
        # The regressor predicts in single precision, and so the residuals carry its rounding.
        return np.square(U) @ _inverse_variances(self.model_recon.explained_variance_, np.float32)


def _retained_components(scores, cumulative_variance_threshold):
    """``(v, k)``: population variance of each component and the number of components kept.

    k is one more than the first position at which the running share of the
    variance reaches ``cumulative_variance_threshold``, in the order the
    components come.
    """
    variances = np.var(scores, axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        running = np.cumsum(variances) / np.sum(variances)
    if running.size and np.isfinite(running[-1]):
        # All components together carry the whole variance, whatever the rounding.
        running[-1] = 1.0
    reached = np.flatnonzero(running >= cumulative_variance_threshold)
    if reached.size == 0:
        if running.size == 0 or not np.all(np.isfinite(running)):
            reason = "the component scores have no variance"
        else:
            reason = "all components together carry a share of 1"
        raise IndexError("No number of components reaches cumulative_variance_threshold=%g: %s."
                         % (cumulative_variance_threshold, reason))
    return variances, int(reached[0]) + 1


class ODPCA:
    """Outlier scores from a principal-component decomposition of one partition.

    The preprocessed rows are decomposed with ``PCA`` (or ``SparsePCA``) and
    the leading components that together carry ``cumulative_variance_threshold``
    of the variance are kept. "mahalanobis" scores a row by the sum over the
    kept components of its squared component score divided by the
    component's variance; "reconst_error" rebuilds the preprocessed row from
    its kept component scores with a boosted-tree regressor and scores the
    rebuild error the same way on the error's own principal components.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_eigenscore"

    @staticmethod
    def _wrapper_func_mahalanobis(transform, model, explained_variance, n_selected_components):
        """The Mahalanobis-kind score function ``decision_function(data)``."""
        return _MahalanobisScore(transform=transform, model=model,
                                 explained_variance=explained_variance,
                                 n_selected_components=n_selected_components)

    @staticmethod
    def _wrapper_func_reconst(transform, model, xgbmodel, model_recon, n_selected_components):
        """The reconstruction-kind score function ``decision_function(data)``."""
        return _ReconstructionScore(transform=transform, model=model, xgbmodel=xgbmodel,
                                    model_recon=model_recon,
                                    n_selected_components=n_selected_components)

    @check_types
    def run(self, dataset: str = "main", threshold: float = 0.99,
            cumulative_variance_threshold: float = 0.9, method: str = "mahalanobis",
            sparse_eigenscore=False, alpha: float = 1.0, random_state: int = 0):
        """Flag the rows of a partition that lie far from its principal-component structure.

        Parameters
        ----------
        dataset : str, default "main"
            The partition to analyse ("main", "train", "test" or an extra data set).
        threshold : float, default 0.99
            Quantile level of the cut-off: rows scoring strictly above this
            quantile of all scores are outliers.
        cumulative_variance_threshold : float, default 0.9
            Share of the total component variance that the kept leading
            components must reach.
        method : {"mahalanobis", "reconst_error"}, default "mahalanobis"
            "mahalanobis": squared component scores over their variances,
            summed over the kept components; "reconst_error": the same on the
            principal components of the error with which a boosted-tree
            regressor rebuilds each row from its kept component scores.
        sparse_eigenscore : bool, default False
            Decompose with ``SparsePCA`` instead of ``PCA``.
        alpha : float, default 1.0
            Sparsity penalty of ``SparsePCA`` (unused without ``sparse_eigenscore``).
        random_state : int, default 0
            Seed of the decomposition.

        Returns
        -------
        ValidationResult
            - key: "data_outlier_eigenscore"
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
            An unknown ``method`` (before any data is read).
        IndexError
            No number of components reaches ``cumulative_variance_threshold``
            (a value above 1, or rows without any variance).
        """
        inputs = {"alpha": alpha, "cumulative_variance_threshold": cumulative_variance_threshold,
                  "dataset": dataset, "method": method, "random_state": random_state,
                  "sparse_eigenscore": sparse_eigenscore, "threshold": threshold}
        check_method(method, METHODS)
        X = read_rows(self.dataset, dataset)
        S, transform = preprocess_rows(self.dataset, X)
        from sklearn.decomposition import PCA, SparsePCA

        if sparse_eigenscore:
            model = SparsePCA(alpha=alpha, random_state=random_state)
        else:
            model = PCA(random_state=random_state)
        Z = model.fit_transform(S)
        variances, k = _retained_components(Z, cumulative_variance_threshold)

        if method == "mahalanobis":
            func = self._wrapper_func_mahalanobis(transform, model, variances, k)
        else:
            from trelvo.models.xgb_models import TrXGBRegressor  # loads xgboost only when needed

            xgbmodel = TrXGBRegressor(max_depth=2, n_estimators=500)
            xgbmodel.fit(Z[:, :k], S)
            residuals = np.asarray(xgbmodel.predict(Z[:, :k])).reshape(S.shape) - S
            model_recon = PCA()
            model_recon.fit(residuals)
            func = self._wrapper_func_reconst(transform, model, xgbmodel, model_recon, k)
        return score_frame_result(self, inputs, X, func, threshold)
