"""Residual cluster test: clusters of samples on which a model's errors behave alike.

A random forest is fitted to a residual-type response; two samples are close
when they reach the same leaf in most trees (leaf-index Hamming distance).
k-medoids clusters a subsample on that distance, every row goes to its nearest
medoid, and the model is scored cluster by cluster.
"""

import inspect
import warnings
from typing import Tuple, Union

import numpy as np
import pandas as pd
import scipy.sparse as sp

import figvane
from sklearn.ensemble import RandomForestRegressor
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import pairwise_distances
from sklearn.preprocessing import OrdinalEncoder
from sklearn.utils.parallel import Parallel, delayed

from trelvo import _core
from trelvo.testsuite.base import TestBase, add_need
from trelvo.testsuite.utils.arg_checks import check_at_least, check_square_matrix_fits
from trelvo.testsuite.diagnose.reliability import ReliabilityTest, conformal_needs
from trelvo.testsuite.diagnose.robustness import RobustnessTest
from trelvo.testsuite.utils.score_utils import float_labels, get_predict_func, get_scorer_funcs
from trelvo.utils.constants import CLASSIFICATION
from trelvo.utils.results import ValidationResult
from trelvo.utils.threads import thread_count
from trelvo.utils.typecheck import check_types

__all__ = ["ErrorGroupsTest", "KMedoids", "error_groups_needs"]

# metrics scored on predicted labels; the "pi_width" rows carry class-1 probabilities
_LABEL_METRICS = ("ACC", "F1")


class KMedoids:
    """k-medoids on a precomputed distance matrix ("pam" or "alternate").

    Initialisation picks the ``n_clusters`` rows with the smallest sum of
    distances (``np.argpartition`` of the row sums). "pam" then applies, per
    iteration, the single swap (medoid i, non-medoid h) that lowers the total
    cost most, scanning h then i and keeping the first strictly best; "alternate"
    moves each medoid to the member with the smallest in-cluster cost. Points
    are assigned to the nearest medoid, the lowest medoid number winning ties.
    The swap search and the update run in the engine (``_core.kmedoids_swap``,
    ``_core.kmedoids_alternate``); the distances must be finite.
    """

    def __init__(self, n_clusters=8, metric="precomputed", method="alternate", max_iter=300,
                 random_state=None):
        self.n_clusters = n_clusters
        self.metric = metric
        self.method = method
        self.max_iter = max_iter
        self.random_state = random_state

    def fit(self, X, y=None):
        if self.metric != "precomputed":
            raise ValueError("Only metric='precomputed' is supported.")
        if self.method not in ("pam", "alternate"):
            raise ValueError(f"method={self.method} is not supported. Supported methods "
                             f"are 'pam' and 'alternate'.")
        D = np.ascontiguousarray(X, dtype=np.float64)
        if D.ndim != 2 or D.shape[0] != D.shape[1]:
            raise ValueError("A precomputed distance matrix must be square.")
        n_clusters = self.n_clusters
        if not isinstance(n_clusters, (int, np.integer)) or n_clusters <= 0:
            raise ValueError(f"n_clusters should be a positive integer, got {n_clusters}.")
        if n_clusters > D.shape[0]:
            raise ValueError("The number of medoids (%d) must be less than the number of "
                             "samples %d." % (n_clusters, D.shape[0]))
        medoids = np.argpartition(np.sum(D, axis=1), n_clusters - 1)[:n_clusters].astype(np.int64)
        max_iter = self.max_iter
        if self.method == "pam" and n_clusters == 1 and max_iter > 0:
            warnings.warn("n_clusters should be larger than 2 if max_iter != 0 setting max_iter to 0.")
            max_iter = 0
        self.n_iter_ = 0
        for self.n_iter_ in range(max_iter):
            old = medoids.copy()
            if self.method == "pam":
                swap = _core.kmedoids_swap(D, medoids)
                if swap is not None:
                    i, h = swap
                    medoids[medoids == i] = h
            else:
                medoids = _core.kmedoids_alternate(D, medoids)
            if np.array_equal(old, medoids):
                break
            if self.n_iter_ == max_iter - 1:
                warnings.warn("Maximum number of iteration reached before convergence.",
                              ConvergenceWarning)
        self.medoid_indices_ = medoids
        self.labels_ = np.argmin(D[medoids, :], axis=0)
        self.inertia_ = float(np.min(D[:, medoids], axis=1).sum())
        return self

    def predict(self, X):
        """Nearest medoid of each row of a distance matrix to the fitted points."""
        return np.argmin(np.asarray(X)[:, self.medoid_indices_], axis=1)


def _fit_threaded(estimator, X, y, sample_weight=None):
    """Fit a joblib-parallel estimator on the package's thread count.

    ``n_jobs`` is raised for the fit only and put back afterwards (also when
    the fit fails), so the fitted estimator reports the parameters it was built
    with. A forest's trees are seeded before they are built, so the fit does
    not depend on the number of threads.
    """
    n_jobs = estimator.get_params()["n_jobs"]
    estimator.set_params(n_jobs=thread_count())
    try:
        estimator.fit(X, y, sample_weight=sample_weight)
    finally:
        estimator.set_params(n_jobs=n_jobs)
    return estimator


_TREE_BLOCK = 16  # trees whose leaf columns are written into the matrix together


def _leaves(rf_model, X):
    """The leaf of every row in every tree of a fitted forest, as a C-ordered int32
    (rows x trees) matrix: ``rf_model.apply(X)``, one column per tree.

    A scikit-learn forest of decision trees (one that keeps the forests' own
    ``apply``) has its trees' columns written into the matrix a block of trees
    at a time, the blocks on the package's threads; the forest's own ``apply``
    stacks the trees' int64 columns and transposes them, which takes three
    times the memory and two more passes over it. Any other model's leaves are
    its own ``apply(X)`` (see ``_leaf_matrix``).
    """
    trees = getattr(rf_model, "estimators_", None)
    if (getattr(type(rf_model), "apply", None) is not RandomForestRegressor.apply
            or not isinstance(trees, list) or not trees or sp.issparse(X)):
        return _leaf_matrix(rf_model.apply(X), _n_rows(X))
    X = np.ascontiguousarray(X, dtype=np.float32)
    out = np.empty((X.shape[0], len(trees)), dtype=np.int32)
    out[:, 0] = trees[0].apply(X)  # checks the rows once, as the forest does

    def fill(start):
        for j in range(start, min(start + _TREE_BLOCK, len(trees))):
            out[:, j] = trees[j].apply(X, check_input=False)

    blocks = range(1, len(trees), _TREE_BLOCK)
    Parallel(n_jobs=min(thread_count(), len(blocks)) or 1, prefer="threads")(
        delayed(fill)(start) for start in blocks)
    return out


def _n_rows(X):
    return X.shape[0] if hasattr(X, "shape") else len(X)


def _leaf_matrix(leaves, n_rows):
    """An ``apply`` result as the (rows x trees) int32 leaf matrix of ``n_rows`` rows.

    Every axis after the rows counts trees: gradient boosting gives one tree
    per stage and class, (rows, stages, classes), and those become columns in
    stage order, the classes of a stage together. A 1-D result is one tree's
    leaves (a leaf per row) or, for a single row, that row's leaves. Leaf ids
    are only compared for equality, so ids that are whole numbers in the int32
    range (also when given as floats) are kept, and any others (fractions,
    larger numbers, text) are replaced by codes that are equal where the ids
    are equal; the distances stay the same.
    """
    leaves = np.asarray(leaves)
    if leaves.ndim == 1 and leaves.shape[0] == n_rows:
        leaves = leaves.reshape(n_rows, 1)
    elif leaves.ndim == 1 and n_rows == 1:
        leaves = leaves.reshape(1, -1)
    if leaves.ndim < 2 or leaves.shape[0] != n_rows:
        raise ValueError("The forest's apply(X) returned leaves of shape %r for %d rows of X; "
                         "it needs one leaf-index vector per row."
                         % (leaves.shape, n_rows))
    leaves = leaves.reshape(n_rows, int(np.prod(leaves.shape[1:])))
    if leaves.dtype.kind in "biuf" and leaves.size:
        low, high = np.iinfo(np.int32).min, np.iinfo(np.int32).max
        if low <= leaves.min() and leaves.max() <= high:  # False when an id is NaN
            codes = leaves.astype(np.int32)
            if leaves.dtype.kind != "f" or np.array_equal(codes, leaves):
                return np.ascontiguousarray(codes)
    elif leaves.dtype.kind in "biuf":
        return np.ascontiguousarray(leaves, dtype=np.int32)
    codes = np.unique(leaves, return_inverse=True)[1]
    return np.ascontiguousarray(codes.reshape(leaves.shape), dtype=np.int32)


def _text_columns(X):
    """The indices of the columns of an object matrix whose values are not all numbers."""
    found = []
    for j in range(X.shape[1]):
        try:
            X[:, j].astype(float)
        except (TypeError, ValueError):
            found.append(j)
    return found


def _forest_inputs(X):
    """(numeric matrix, encode) for the proximity forest.

    A matrix of numbers is used as it is. In an object matrix every column
    holding text (a text categorical feature) is replaced by its category codes
    (the categories in sorted order, an unseen category -1, a missing value stays
    missing), one column per feature, so the forest's feature importances stay
    one per feature. ``encode`` turns new raw rows laid out like ``X`` into the
    forest's inputs the same way.
    """
    X = np.asarray(X)
    if X.dtype.kind in "biuf":
        return X, lambda rows: rows
    text = _text_columns(X)
    encoder = None
    if text:
        encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1,
                                 encoded_missing_value=np.nan)
        encoder.fit(X[:, text].astype(str))

    def encode(rows):
        rows = np.array(rows, dtype=object)
        if encoder is not None:
            block = rows[:, text]
            missing = pd.isna(block)
            codes = encoder.transform(block.astype(str))
            codes[missing] = np.nan
            rows[:, text] = codes
        return rows.astype(float)

    return encode(X), encode


def error_groups_needs(task_type, arguments):
    """The partition needs of a residual cluster run with ``arguments``.

    k-medoids needs a row for each of the ``n_clusters`` clusters. When
    ``sample_size`` is below ``n_clusters`` the subsample, not the partition,
    is too small, and the clustering says so itself. The "pi_width" response
    clusters the evaluation rows of the reliability test, calibrated on the
    "test" partition with that test's default ``test_size``.
    """
    dataset, n_clusters = arguments["dataset"], arguments["n_clusters"]
    sample_size = arguments["sample_size"]
    clustered, reason = 1, ""
    if (type(n_clusters) is int and type(sample_size) is int
            and 1 < n_clusters <= sample_size):
        clustered, reason = n_clusters, "one for each of its n_clusters=%d clusters" % n_clusters
    if arguments["response_type"] != "pi_width":
        return add_need({}, dataset, clustered, reason=reason)
    test_size = inspect.signature(ReliabilityTest.run).parameters["test_size"].default
    return conformal_needs(task_type, "test", dataset, test_size, evaluated=clustered,
                           evaluated_reason=reason)


class ErrorGroupsTest(TestBase):
    """Clusters of samples by random-forest proximity on a residual response."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_error_groups"

    def partition_needs(self, arguments):
        return error_groups_needs(self.dataset.task_type, arguments)

    @staticmethod
    def get_pairwise_distances(rf_model, X, subidx=None):
        """Leaf-index Hamming distances of every row of ``X`` to the rows ``subidx`` of ``X``.

        ``rf_model`` is any fitted tree ensemble with ``apply(X)``: a forest,
        gradient boosting (each stage's tree of each class counts as a tree) or
        a boosted model whose ``apply`` gives the leaf ids as floats.
        """
        leaf_indices = _leaves(rf_model, X)
        if subidx is None:
            subidx = np.arange(leaf_indices.shape[0])
        reference = np.ascontiguousarray(leaf_indices[np.asarray(subidx)])
        return _core.leaf_hamming(leaf_indices, reference)

    @check_types
    def run(self, dataset: str = "test", response_type: str = "abs_residual", metric: str = None,
            n_clusters: int = 10, cluster_method: str = "pam", sample_size: int = 2000,
            rf_n_estimators: int = 100, rf_max_depth: int = 5, random_state: int = 0,
            n_repeats: int = 10, perturb_features: Union[str, Tuple] = None,
            perturb_method: str = "normal", noise_level: Union[float, int] = 0.1,
            alpha: float = 0.1):
        """Residual cluster test.

        A random forest fitted to a residual response gives a proximity
        (leaf-index Hamming distance) between samples; k-medoids clusters the
        samples on it, and the model is evaluated in each cluster.

        Parameters
        ----------
        dataset : str, default "test"
            The partition to analyse: "main", "train", "test" or an extra data set.
        response_type : str, default "abs_residual"
            "abs_residual", "sq_residual", "abs_residual_perturb",
            "sq_residual_perturb" or "pi_width" (the width of a split conformal
            interval, or the size of a conformal set for classification). With
            "pi_width" and the "test" partition, half of the partition is used
            for calibration and left out of the reported results.
        metric : str, default None
            Classification: "ACC", "AUC", "F1", "LogLoss", "Brier" (default
            "AUC"); regression: "MSE", "MAE", "R2" (default "MSE"). "pi_width"
            on a classifier needs a probability metric ("AUC", "LogLoss", "Brier").
        n_clusters : int, default 10
            The number of clusters.
        cluster_method : str, default "pam"
            The k-medoids method: "pam" (more accurate) or "alternate" (faster).
        sample_size : int, default 2000
            The size of the clustered subsample; the other rows go to their
            nearest medoid.
        rf_n_estimators : int, default 100
            The number of trees of the random forest.
        rf_max_depth : int, default 5
            The depth of those trees.
        random_state : int, default 0
            The seed of the forest, the subsample and the clustering.
        n_repeats : int, default 10
            The number of perturbed copies for the perturbed responses.
        perturb_features : str or tuple, default None
            The features to perturb; None perturbs every feature.
        perturb_method : str, default "normal"
            "normal" or "quantile".
        noise_level : float, default 0.1
            The size of the perturbation.
        alpha : float, default 0.1
            The target miscoverage rate of the "pi_width" intervals.

        Returns
        -------
        ValidationResult
            - key: "diagnose_error_groups"
            - value: "feature_importance", "cluster_X", "cluster_y",
              "cluster_sample_weight", "cluster_labels", "cluster_pred_func" and
              "clusters" (per cluster id: "score", "size", "residual", "data_info")
            - table: the clusters sorted by mean response
            - options: "cluster_residual", "cluster_performance",
              "feature_importance"
        """
        inputs = {"alpha": alpha, "cluster_method": cluster_method, "dataset": dataset,
                  "metric": metric, "n_clusters": n_clusters, "n_repeats": n_repeats,
                  "noise_level": noise_level, "perturb_features": perturb_features,
                  "perturb_method": perturb_method, "random_state": random_state,
                  "response_type": response_type, "rf_max_depth": rf_max_depth,
                  "rf_n_estimators": rf_n_estimators, "sample_size": sample_size}
        if response_type == "pi_width":
            ReliabilityTest._check_settings(alpha=alpha)
        check_at_least("sample_size", sample_size)
        n_rows = self.dataset.get_X_y_data(dataset=dataset)[0].shape[0]
        # the k-medoids distance matrix is m x m float64, m the rows it clusters
        check_square_matrix_fits("sample_size", min(sample_size, n_rows))
        task_type = self.dataset.task_type
        metric = self.default_metric(metric)

        # residuals of the values (regression) or of the class-1 probability (classification)
        resi_predict_func = get_predict_func(model=self.model, task_type=task_type,
                                             response_method="predict_proba")

        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        score_sign, score_func, predict_func = get_scorer_funcs(self.model, metric)
        if response_type == "pi_width" and task_type == CLASSIFICATION and metric in _LABEL_METRICS:
            raise ValueError(f"The 'pi_width' response scores class-1 probabilities, which the "
                             f"label metric '{metric}' cannot use; choose 'AUC', 'LogLoss' or "
                             f"'Brier'.")
        prediction = predict_func(X)
        sample_idx = np.arange(X.shape[0])
        # Text class labels are coded once, on the whole partition: a cluster that
        # holds one label keeps the class of the whole.
        scored_y, scored_prediction = float_labels(np.ravel(y), prediction)

        if response_type in ("abs_residual", "sq_residual"):
            resid = scored_y - np.ravel(resi_predict_func(X))
            response = np.abs(resid) if response_type == "abs_residual" else resid ** 2
        elif response_type in ("abs_residual_perturb", "sq_residual_perturb"):
            test_obj = RobustnessTest(dataset=self.dataset, model=self.model)
            prediction_all = test_obj._repeat_perturb_pred(
                X=X, predict_func=resi_predict_func, n_repeats=n_repeats,
                perturb_features=perturb_features, perturb_method=perturb_method,
                noise_level=noise_level)
            diff = np.reshape(scored_y, (-1, 1)) - prediction_all
            response = (np.abs(diff) if response_type == "abs_residual_perturb"
                        else diff ** 2).mean(axis=1)
        elif response_type == "pi_width":
            res = ReliabilityTest(dataset=self.dataset, model=self.model).run(
                train_dataset="test", test_dataset=dataset, alpha=alpha)
            interval = res.value["interval"]
            X = np.array(interval["X"])
            y = np.array(interval["y"])
            response = np.array(interval["Width"], dtype=float)
            sample_idx = np.array(interval["sample_idx"], dtype=int)
            prediction = np.array(interval["Prediction"])
            scored_y, scored_prediction = float_labels(y, prediction)
            if sample_weight is not None:
                sample_weight = np.asarray(sample_weight)[sample_idx]
        else:
            raise ValueError(f"Unknown response_type '{response_type}'; expected 'abs_residual', "
                             f"'sq_residual', 'abs_residual_perturb', 'sq_residual_perturb' "
                             f"or 'pi_width'.")

        res_value, rf_model, average_response, average_score = self._cluster(
            X, y, scored_y, sample_weight, scored_prediction, sample_idx, response, score_func,
            dataset, n_clusters, cluster_method, sample_size, rf_n_estimators, rf_max_depth,
            random_state)
        res_table, options = self._summarize(res_value, rf_model, metric, response_type,
                                             score_sign, average_response, average_score)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table, options=options)

    # -- clustering -----------------------------------------------------------------------

    def _cluster(self, X, y, scored_y, sample_weight, prediction, sample_idx, response,
                 score_func, dataset, n_clusters, cluster_method, sample_size, rf_n_estimators,
                 rf_max_depth, random_state):
        """Cluster the rows; ``y`` is kept in the value, ``scored_y`` and ``prediction``
        (labels coded on the whole partition) are scored."""
        average_response = np.average(response, weights=sample_weight)
        average_score = score_func(scored_y, prediction, sample_weight=sample_weight)
        rf_model = RandomForestRegressor(n_estimators=rf_n_estimators, max_depth=rf_max_depth,
                                         random_state=random_state)
        forest_X, encode = _forest_inputs(X)
        _fit_threaded(rf_model, forest_X, response, sample_weight=sample_weight)

        n = X.shape[0]
        if n > sample_size:
            np.random.seed(random_state)
            subidx = np.random.choice(n, sample_size, replace=False)
        else:
            subidx = np.arange(n)

        # only the subsample's own m x m block is formed; all rows then go to their
        # nearest medoid without an n x m matrix
        leaf_indices = _leaves(rf_model, forest_X)
        sub_leaves = np.ascontiguousarray(leaf_indices[subidx])
        kmedoids = KMedoids(n_clusters=n_clusters, method=cluster_method, metric="precomputed",
                            random_state=random_state)
        kmedoids.fit(_core.leaf_hamming(sub_leaves, sub_leaves))
        medoid_leaves = np.ascontiguousarray(sub_leaves[kmedoids.medoid_indices_])
        cluster_labels = _core.nearest_rows(leaf_indices, medoid_leaves)[0]

        def cluster_pred_func(X):
            return _core.nearest_rows(_leaves(rf_model, encode(X)), medoid_leaves)[0]

        res_value = {"feature_importance": rf_model.feature_importances_, "cluster_X": X,
                     "cluster_y": y, "cluster_sample_weight": sample_weight,
                     "cluster_labels": cluster_labels, "cluster_pred_func": cluster_pred_func,
                     "clusters": {}}
        for cluster_id in range(n_clusters):
            idx = np.where(cluster_labels == cluster_id)[0]
            remaining_idx = np.setdiff1d(np.arange(n), idx)
            if len(idx) > 0:
                weights = None if sample_weight is None else sample_weight[idx]
                cluster_score = score_func(scored_y[idx], prediction[idx], sample_weight=weights)
                avg_response = response[idx].mean()
            else:
                cluster_score = np.nan
                avg_response = np.nan
            res_value["clusters"][cluster_id] = {
                "score": cluster_score, "size": len(idx), "residual": avg_response,
                "data_info": {"dataset1": dataset, "dataset2": dataset,
                              "sample_idx1": sample_idx[idx].tolist(),
                              "sample_idx2": sample_idx[remaining_idx].tolist(),
                              "name1": "Cluster-" + str(cluster_id), "name2": "Remaining"}}
        return res_value, rf_model, average_response, average_score

    # -- table and charts -------------------------------------------------------------------

    def _summarize(self, res_value, rf_model, metric, response_type, score_sign,
                   average_response, average_score):
        summary = {cid: {metric: c["score"], "Size": c["size"], response_type: c["residual"]}
                   for cid, c in res_value["clusters"].items()}
        res_table = pd.DataFrame(summary).T.astype(float).sort_values(response_type,
                                                                      ascending=False)
        options = {}
        labels_all = np.array(res_table.index)

        def two_bars(order, column, axis_name, hline, title):
            labels = labels_all[order].astype(str)
            upper = figvane.barplot(x=labels, y=res_table[column].values.ravel()[order])
            upper.set_tooltip(precision=4)
            upper.set_xaxis(show=False)
            upper.set_yaxis(axis_name=axis_name)
            upper.add_hline(y=hline, line_type="dashed", color="red")
            lower = figvane.barplot(x=labels, y=res_table["Size"].values.ravel()[order])
            lower.set_tooltip(precision=4)
            lower.set_xaxis(axis_name="Cluster ID")
            lower.set_yaxis(axis_name="Size")
            fig = figvane.SubPlots([upper, lower], subplots_grid=[10, 10],
                                   subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
            fig.set_title(title)
            return fig.render()

        residual_order = np.argsort(res_table[response_type].values.ravel())[::-1]
        options["cluster_residual"] = two_bars(residual_order, response_type, response_type,
                                               average_response, "Cluster Residual")
        perf_order = np.argsort(res_table[metric].values.ravel())
        if not score_sign > 0:
            perf_order = perf_order[::-1]
        options["cluster_performance"] = two_bars(perf_order, metric, metric, average_score,
                                                  "Cluster Performance")

        importance = np.array(rf_model.feature_importances_)
        imp_order = np.argsort(importance)
        chart = figvane.barplot(x=np.array(self.dataset.feature_names)[imp_order],
                                y=importance[imp_order], orient="horizontal")
        chart.set_title("Feature Importance for RF " + response_type + " Model")
        chart.set_tooltip(precision=4)
        options["feature_importance"] = chart.render()
        return res_table, options
