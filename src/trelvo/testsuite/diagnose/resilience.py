"""Resilience test: a model's score on its worst samples, for growing worst fractions."""

import numbers
import warnings
from typing import Tuple

import numpy as np
import pandas as pd

import figvane
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.model_selection import KFold, cross_val_predict

from trelvo.data.utils.preprocess import preprocess_data
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.diagnose._helper_threads import helper_fit_threads
from trelvo.testsuite.diagnose.accuracy import check_metric, same_response
from trelvo.testsuite.utils.score_utils import float_labels, get_predict_func, get_scorer_funcs
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.threads import limit_pools, thread_count
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["ResilienceTest"]

METHODS = ("worst-sample", "worst-cluster", "outer-sample", "hard-sample")
DEFAULT_ALPHAS = tuple(round(0.1 * k, 1) for k in range(1, 11))
# share of the variance of the standardised inputs that the PCA of "outer-sample" keeps
PCA_VARIANCE = 0.9
# folds of the cross-fitted loss model of "hard-sample"
N_FOLDS = 5


class ResilienceTest(TestBase):
    """The model's score on the worst alpha-share of the samples, by four ways of ranking them.

    The k-means runs on the package's thread count (``TRELVO_NUM_THREADS``);
    the gradient-boosting fits of "hard-sample" run on it too, or on one
    thread when the data is small. Their results do not depend on it.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_resilience"

    @check_types
    def run(self, dataset: str = "test", method: str = "worst-sample", metric: str = None,
            alphas: Tuple = None, n_clusters: int = 10, random_state: int = 0):
        """Resilience test: performance on the worst samples.

        The samples of the partition are ranked from worst to best, and the
        metric is computed on the first ``alpha`` share of them for each
        alpha. The per-sample loss is the squared error for regression and
        the absolute error of the class-1 probability, ``|y - p|``, for
        classification (it ranks samples exactly as their log loss does, and
        stays bounded).

        Parameters
        ----------
        dataset : str, default "test"
            The partition to analyse: "main", "train", "test" or an extra data set.
        method : str, default "worst-sample"
            How the samples are ranked:

            - "worst-sample": by their own loss, largest first;
            - "worst-cluster": k-means with ``n_clusters`` clusters on the
              standardised inputs (categorical features one-hot encoded);
              clusters in order of their mean loss, worst first, and the rows
              of a cluster by their loss, so that a fraction takes whole
              clusters and the worst rows of the next one;
            - "outer-sample": by the reconstruction error of the standardised
              inputs under the PCA that keeps 90% of their variance (at most
              all components but one), farthest first;
            - "hard-sample": by the loss that a gradient-boosting regressor,
              cross-fitted on 5 folds, predicts from the inputs out of fold,
              largest first.

            Ties keep the partition's row order.
        metric : str, default None
            Regression: "MSE", "MAE", "R2" (default "MSE"); classification:
            "ACC", "AUC", "F1", "LogLoss", "Brier" (default "AUC"). A score
            that cannot be computed on a subset (AUC on one class) is NaN.
        alphas : tuple of float, default None
            The worst fractions, each in (0, 1]; None takes 0.1, 0.2, ..., 1.0.
            They are reported in ascending order, repeated values once. The
            worst ``round(alpha * n)`` samples (at least one) are scored.
        n_clusters : int, default 10
            The number of clusters of "worst-cluster", at least 1 (at most the
            number of samples); not used by the other methods.
        random_state : int, default 0
            The seed of the k-means of "worst-cluster" and of the folds and
            the regressor of "hard-sample".

        Returns
        -------
        ValidationResult
            - key: "diagnose_resilience"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: per alpha, in ascending order, a dict with "score" (the
              metric on the worst samples) and "data_info" (the "Worst" and
              the "Remaining" samples as positions in the partition, worst
              first, ready for the data set's ``shift_check_test``)
            - table: one row per alpha with the columns "Alpha", "Score" and
              "Size" (the number of worst samples)
            - options: a line chart of the score against alpha

        Raises
        ------
        TypeError
            An argument of the wrong type; nothing is read.
        ValueError
            An unknown method or metric, an alpha outside (0, 1], an empty
            tuple of alphas, ``n_clusters`` below 1, an empty partition, a data
            set without target, or a task type that is neither regression nor
            classification.

        Examples
        --------
        >>> result = ts.diagnose_resilience(method="worst-cluster")
        >>> ds.shift_check_test(**result.value[0.1]["data_info"])
        """
        inputs = {"alphas": alphas, "dataset": dataset, "method": method, "metric": metric,
                  "n_clusters": n_clusters, "random_state": random_state}
        if method not in METHODS:
            raise ValueError("Unknown method %r; choose one of %s." % (method, list(METHODS)))
        alphas = self._check_alphas(alphas)
        if n_clusters < 1:
            raise ValueError("n_clusters must be at least 1, got %d." % n_clusters)
        task_type = self.dataset.task_type
        metric = self.default_metric(metric)
        check_metric(metric, task_type, "The resilience test")

        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        if y is None:
            raise ValueError("The resilience test needs the target; set it on the data set first.")
        n_samples = X.shape[0]
        if n_samples == 0:
            raise ValueError("The partition %r holds no samples." % dataset)
        y = np.ravel(y)
        _, score_func, predict_func = get_scorer_funcs(self.model, metric)
        prediction = predict_func(X)
        response_func = get_predict_func(model=self.model, task_type=task_type,
                                         response_method="predict_proba")
        response = prediction if same_response(predict_func, response_func) else response_func(X)
        # Text class labels are coded once, on the whole partition: a subset that
        # holds one label keeps the class of the whole.
        y, prediction = float_labels(y, prediction)
        error = y - response
        loss = error ** 2 if task_type == REGRESSION else np.abs(error)

        order = self._rank(method, X, loss, n_clusters, random_state)

        res_value, rows = {}, []
        for alpha in alphas:
            size = min(n_samples, max(1, int(np.rint(alpha * n_samples))))
            worst, remaining = order[:size], order[size:]
            weights = None if sample_weight is None else sample_weight[worst]
            with warnings.catch_warnings():
                # a subset of one class has no AUC: NaN is the documented score
                warnings.simplefilter("ignore", UndefinedMetricWarning)
                score = float(score_func(y=y[worst], prediction=prediction[worst],
                                         sample_weight=weights))
            res_value[alpha] = {
                "score": score,
                "data_info": {"dataset1": dataset, "dataset2": dataset,
                              "sample_idx1": worst.tolist(), "sample_idx2": remaining.tolist(),
                              "name1": "Worst", "name2": "Remaining"},
            }
            rows.append((alpha, score, size))
        res_table = pd.DataFrame(rows, columns=["Alpha", "Score", "Size"])
        options = self._visualize_resilience(res_table, metric, method)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table,
                                options=options)

    @staticmethod
    def _check_alphas(alphas):
        """The alphas as ascending Python floats without repeats; each must lie in (0, 1]."""
        if alphas is None:
            return list(DEFAULT_ALPHAS)
        if not alphas:
            raise ValueError("alphas must hold at least one fraction, got an empty tuple.")
        for alpha in alphas:
            if isinstance(alpha, (bool, np.bool_)) or not isinstance(alpha, numbers.Real):
                raise type_error("alphas", "tuple of float", alpha)
            if not 0 < alpha <= 1:
                raise ValueError("Every alpha must lie in (0, 1], got %r." % alpha)
        return sorted({float(alpha) for alpha in alphas})

    # -- rankings (positions in the partition, worst first) --------------------------

    def _rank(self, method, X, loss, n_clusters, random_state):
        if method == "worst-sample":
            return np.argsort(-loss, kind="stable")
        inputs, _ = preprocess_data(X, feature_types=list(self.dataset.feature_types))
        if method == "worst-cluster":
            return self._rank_clusters(inputs, loss, n_clusters, random_state)
        if method == "outer-sample":
            return np.argsort(-self._reconstruction_error(inputs), kind="stable")
        return np.argsort(-self._cross_fitted_loss(inputs, loss, random_state), kind="stable")

    @staticmethod
    def _rank_clusters(inputs, loss, n_clusters, random_state):
        """Rows by the mean loss of their k-means cluster, worst cluster first, then by loss."""
        n_clusters = min(n_clusters, inputs.shape[0])
        with limit_pools(limits=thread_count(), user_api="openmp"):
            labels = KMeans(n_clusters=n_clusters, n_init=10,
                            random_state=random_state).fit_predict(inputs)
        count = np.bincount(labels, minlength=n_clusters)
        mean_loss = np.bincount(labels, weights=loss, minlength=n_clusters) / np.maximum(count, 1)
        cluster_rank = np.empty(n_clusters, dtype=np.int64)
        cluster_rank[np.argsort(-mean_loss, kind="stable")] = np.arange(n_clusters)
        # lexsort is stable: the last key decides first
        return np.lexsort((-loss, cluster_rank[labels]))

    @staticmethod
    def _reconstruction_error(inputs):
        """Squared distance of each row to its projection on the leading principal components.

        The components kept are the fewest that explain ``PCA_VARIANCE`` of the
        variance, and at most all but one; with none kept the error is the
        squared distance to the mean.
        """
        n_rows, n_columns = inputs.shape
        centred = inputs - inputs.mean(axis=0)
        if n_rows < 2 or n_columns == 0 or not np.any(centred):
            return np.sum(centred ** 2, axis=1)
        pca = PCA(svd_solver="full").fit(inputs)
        cumulative = np.cumsum(pca.explained_variance_ratio_)
        n_kept = int(np.searchsorted(cumulative, PCA_VARIANCE - 1e-12)) + 1
        n_kept = min(n_kept, n_columns - 1, pca.components_.shape[0])
        components = pca.components_[:n_kept]
        centred = inputs - pca.mean_
        return np.sum((centred - centred @ components.T @ components) ** 2, axis=1)

    @staticmethod
    def _cross_fitted_loss(inputs, loss, random_state):
        """The per-sample loss predicted out of fold by a gradient-boosting regressor."""
        n_splits = min(N_FOLDS, inputs.shape[0])
        if n_splits < 2:
            return np.zeros(inputs.shape[0])
        regressor = HistGradientBoostingRegressor(max_depth=3, random_state=random_state)
        folds = KFold(n_splits=n_splits, shuffle=True, random_state=random_state)
        # every fold's regressor is fitted on all rows but that fold's
        with helper_fit_threads(inputs.shape[0] - inputs.shape[0] // n_splits):
            return cross_val_predict(regressor, inputs, loss, cv=folds)

    # -- chart ------------------------------------------------------------------------

    @staticmethod
    def _visualize_resilience(res_table, metric, method):
        """The score on the worst samples against their share."""
        chart = figvane.lineplot(x=res_table["Alpha"].to_numpy(), y=res_table["Score"].to_numpy(),
                                 symbol="circle")
        chart.set_xaxis(axis_name="Worst Sample Ratio")
        chart.set_yaxis(axis_name=metric)
        chart.set_tooltip(precision=4)
        chart.set_title("Resilience Test (%s)" % method)
        return chart.render()
