"""Outlier detection by an isolation forest: ``ODCutEnsemble``."""

from __future__ import annotations

from trelvo.data.outlier_detection._score_frame import (ScoreFunction, preprocess_rows, read_rows,
                                                        score_frame_result)
from trelvo.utils.typecheck import check_types

__all__ = ["ODCutEnsemble"]


class _ForestScore(ScoreFunction):
    """Negated decision function of the fitted forest on the preprocessed rows."""

    def _score(self, data):
        return -self.model.decision_function(self.transform(data))


class ODCutEnsemble:
    """Outlier scores of an isolation forest fitted on one partition of a data set.

    The forest is fitted on the preprocessed feature rows with no target and
    no sample weights, and without a seed: two runs may flag different rows.
    A row's score is the negated decision function of the forest (between
    -0.5 and 0.5, larger is more outlying).
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_cutensemble"

    @staticmethod
    def _wrapper_func(transform, model):
        """The score function ``decision_function(data)`` of a fitted forest."""
        return _ForestScore(transform=transform, model=model)

    @check_types
    def run(self, dataset: str = "main", threshold: float = 0.99, n_estimators: int = 100):
        """Flag the rows of a partition that an isolation forest isolates easily.

        Parameters
        ----------
        dataset : str, default "main"
            The partition to analyse ("main", "train", "test" or an extra data set).
        threshold : float, default 0.99
            Quantile level of the cut-off: rows scoring strictly above this
            quantile of all scores are outliers.
        n_estimators : int, default 100
            Number of trees of the isolation forest.

        Returns
        -------
        ValidationResult
            - key: "data_outlier_cutensemble"
            - data: the data set's name
            - inputs: the arguments of the call
            - table: {"outliers": raw rows scoring above the cut-off,
              "non-outliers": all other rows}, columns named by the features,
              indexed by the rows' 0-based positions in the partition
            - func: the score function ``decision_function(data)``, which takes
              raw rows laid out like the feature matrix and returns one score
              per row
            - options: the score histogram with the cut-off line
        """
        inputs = {"dataset": dataset, "n_estimators": n_estimators, "threshold": threshold}
        X = read_rows(self.dataset, dataset)
        S, transform = preprocess_rows(self.dataset, X)
        from sklearn.ensemble import IsolationForest

        model = IsolationForest(n_estimators=n_estimators)
        model.fit(S)
        func = self._wrapper_func(transform, model)
        return score_frame_result(self, inputs, X, func, threshold)
