"""Slicing accuracy test: a model's metric on every segment of one or two features."""

import numbers
from typing import Dict, Tuple, Union

import numpy as np
import pandas as pd

from trelvo.data.base import MAIN, TEST, TRAIN
from trelvo.testsuite.diagnose.accuracy import check_metric
from trelvo.testsuite.utils import segment_kernels
from trelvo.testsuite.utils.partition_reads import PartitionColumns, model_output_key
from trelvo.testsuite.utils.score_utils import float_labels, get_predict_func, get_scorer_funcs
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.testsuite.utils.slicing_utils import request_bins, request_features
from trelvo.utils.constants import CLASSIFICATION, NUMERICAL, REGRESSION
from trelvo.utils.param_guard import validate_features
from trelvo.utils.results import ValidationResult
from trelvo.utils.threads import thread_count
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["SegmentScore"]

_TABLE_COLUMNS = ("Feature", "Segment", "Size")


class _SegmentMetric:
    """The metric of one model on the rows of a segment, for one or many segments at once.

    Called with a segment's positions it gives the package's scorer on those
    rows (sample weights included); ``score_segments`` gives the same for
    every segment of a grouping in one pass of the engine.
    """

    def __init__(self, metric, scorer, y, prediction, sample_weight):
        self.metric = metric
        self.scorer = scorer
        self.y = y
        self.prediction = prediction
        self.sample_weight = sample_weight

    def __call__(self, sample_idx):
        weights = None if self.sample_weight is None else self.sample_weight[sample_idx]
        return self.scorer(self.y[sample_idx], self.prediction[sample_idx], weights)

    def score_segments(self, codes, n_groups, offsets, order):
        return segment_kernels.segment_scores(self.metric, self.y, self.prediction,
                                              self.sample_weight, offsets, order, thread_count())


def _whole_score(metric, scorer, y, prediction, sample_weight):
    """The metric on the whole partition: the default threshold of a run.

    AUC, the one metric that sorts the rows, is scored by the engine with the
    partition as a single segment (the kernel that scores the segments, equal
    to the scorer to about 1e-12 relative, the scorer itself on inputs outside
    its domain); the other metrics, one pass over the rows, by the scorer.
    """
    if metric != "AUC":
        return scorer(y, prediction, sample_weight)
    n = len(y)
    whole = segment_kernels.segment_scores(metric, y, prediction, sample_weight,
                                           np.array([0, n], dtype=np.int64),
                                           np.arange(n, dtype=np.int64), thread_count())
    return float(whole[0])


def _slicing_request(features, names):
    """The features of a run as a list, and whether it is a batch of single features.

    None: every active feature on its own. A name, or a tuple of one or two
    names: one request. A tuple of one-name tuples: each feature on its own.
    Repeated entries count once.
    """
    if features is None:
        return [(name,) for name in names], True
    if isinstance(features, str):
        features = (features,)
    features = list(dict.fromkeys(features))
    grouped = [isinstance(f, (tuple, list)) for f in features]
    if any(grouped) and not all(grouped):
        raise ValueError("features mixes names and one-name tuples: give (\"X1\", \"X2\") for "
                         "the cells of two features or ((\"X1\",), (\"X2\",)) for a batch.")
    return features, bool(features) and all(grouped)


def _check_threshold(threshold):
    """``threshold`` must be None or a real number (not a bool)."""
    if threshold is not None and (isinstance(threshold, bool)
                                  or not isinstance(threshold, numbers.Real)):
        raise type_error("threshold", "float", threshold)


def _slicing_partition(ds, dataset, test_name, names=None):
    """The rows of ``dataset`` to slice: ``(data, X, y, sample_weight)``.

    ``data`` holds every column in ``all_feature_names`` order, ``X`` the
    model's inputs and ``y`` the target as a flat array (text class labels
    kept; ``float_labels`` codes them with the predictions). A partition
    without target or without rows is refused, naming ``test_name``.

    ``names``: the only columns of ``data`` the caller slices. When each is a
    numerical model input stored as numbers, its column is taken from ``X``
    (the same values) and ``data`` is a ``PartitionColumns`` of those
    columns: the partition is read once, not twice.
    """
    X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
    data = _slicing_data(ds, dataset, X, names)
    if y is None:
        raise ValueError("%s needs the target; set it on the data set first." % test_name)
    if X.shape[0] == 0:
        raise ValueError("The partition %r has no samples to slice." % dataset)
    return data, X, np.ravel(y), sample_weight


def _slicing_data(ds, dataset, X, names):
    """The data matrix of ``dataset`` to slice along the columns ``names``.

    ``_sliced_columns`` where it can (the partition is then read once, for
    ``X``), else every column (``DataSet.get_data``).
    """
    data = _sliced_columns(ds, dataset, X, names)
    if data is None:
        data = ds.get_data(dataset=dataset, active_sample=True, active_feature=False)
    return data


def _sliced_columns(ds, dataset, X, names):
    """``PartitionColumns`` of the columns ``names`` taken from ``X``, or None where it cannot.

    A numerical feature stored as numpy numbers is read as floats by the
    slicing, from the data matrix as from the model's inputs (a float
    matrix, or an object matrix beside text inputs): the same values.
    """
    if not names or X.ndim != 2 or dataset not in (MAIN, TRAIN, TEST):
        return None
    frame = getattr(ds, "data", None)
    if not isinstance(frame, pd.DataFrame):
        return None
    inputs = list(ds.feature_names)
    all_names = list(ds.all_feature_names)
    columns = {}
    for name in names:
        position = all_names.index(name)
        dtype = frame[name].dtype
        if (name not in inputs or ds.all_feature_types[position] != NUMERICAL
                or not isinstance(dtype, np.dtype) or dtype.kind not in "iuf"):
            return None
        column = X[:, inputs.index(name)]
        columns[position] = column if column.dtype == np.float64 else column.astype(np.float64)
    return PartitionColumns(columns, X.shape[0])


def _slice(test, features, batch, **slicing):
    """``(value, table, options)`` of a slicing request, given as ``_slicing_request`` returns it.

    One request gives its rows, their ranked table and its chart. A batch
    slices each feature in turn and ranks all rows together; its options
    hold one chart per feature, keyed by name. ``slicing`` holds the
    keywords of ``SlicingTestBase._run`` other than ``features``.
    """
    if not batch:
        return test._run(features=features, **slicing)
    res_value, options = [], {}
    for element in features:
        name = element[0]
        rows, _, options[name] = test._run(features=[name], with_table=False, **slicing)
        res_value.extend(rows)
    res_table = test._identify_segment(res_value=res_value, score_sign=slicing["score_sign"],
                                       threshold=slicing["threshold"],
                                       score_key=slicing["metric"])
    return res_value, res_table, options


class SegmentScore(SlicingTestBase):
    """The model's metric on the segments of the data, weakest segments first."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_segment_score"
        self.name = "Slicing Accuracy Test"

    @check_types
    def run(self, features: Union[str, Tuple] = None, dataset: str = "test", metric: str = None,
            method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Slicing accuracy test: the model's metric on every segment of the data.

        The partition is cut into segments along one feature (its bins, or its
        categories), along two features (the cells of their bins), or along
        several features one after the other, and the metric is computed on
        every segment with the partition's sample weights. A segment whose
        score is no better than the threshold is weak; the table lists the
        segments weakest first.

        Parameters
        ----------
        features : str or tuple, default None
            "X1" or ("X1",): the segments of X1. ("X1", "X2"): the cells of
            X1 and X2 together. (("X1",), ("X2",)): the segments of X1, then
            those of X2 (a batch). None: a batch of every active feature.
        dataset : str, default "test"
            The partition to slice: "main", "train", "test" or an extra data set.
        metric : str, default None
            Regression: "MSE", "MAE", "R2" (default "MSE"); classification:
            "ACC", "AUC", "F1", "LogLoss", "Brier" (default "AUC"). A segment
            the metric cannot be computed on (one class under AUC) scores NaN
            and is never weak.
        method : str, default "uniform"
            How numerical and date features are cut: "uniform" (equal-width
            bins), "quantile" (equal-frequency bins, fewer on ties),
            "auto-xgb1" (the split points of depth-one XGBoost trees fitted to
            the residuals; active features only) or "precompute" (the edges
            given in ``bins``). Categorical features are cut by category.
        bins : int or dict, default 10
            The number of bins ("uniform", "quantile": the largest number;
            "auto-xgb1": XGBoost's maximum bin count), or with "precompute" a
            dict from feature name to its bin edges (a categorical feature to
            its categories), e.g. {"X1": [0.1, 0.5, 0.9]}.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            The score at which a segment is weak: at or below it when a higher
            score is better (R2, ACC, AUC, F1), at or above it otherwise. None
            takes the metric on the whole partition.

        Returns
        -------
        ValidationResult
            - key: "diagnose_segment_score"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: one list of segment rows, feature after feature and in
              bin order within a feature; each row holds "Feature" and
              "Segment" (two features: "Feature1", "Segment1", "Feature2",
              "Segment2"), "Size", the metric, "Sample_ID" (the positions of
              the segment's rows in the partition), "Sample_Dataset",
              "Segment_Info" (the segment's bounds or category), "Threshold"
              and "Weak"
            - table: the rows without "Sample_ID", "Sample_Dataset" and
              "Segment_Info", weakest first; the index is the row's position
              in ``value``
            - options: the chart of the segment scores and sizes; a batch has
              one chart per feature, keyed by feature name

        Raises
        ------
        TypeError
            An argument of the wrong type; nothing is read.
        ValueError
            An unknown feature, method or metric; bad bins; an empty
            partition or one without target; a feature without segments.

        Examples
        --------
        >>> result = ts.diagnose_segment_score(features="X1", method="quantile")
        >>> result.table.head()
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method,
                  "metric": metric, "n_estimators": n_estimators, "threshold": threshold}
        _check_threshold(threshold)
        ds = self.dataset
        auto = method == "auto-xgb1"
        validate_features(features=features,
                          feature_names=list(ds.feature_names if auto else ds.all_feature_names))
        features, batch = _slicing_request(features, ds.feature_names)
        task_type = ds.task_type
        metric = self.default_metric(metric)
        check_metric(metric, task_type, "The slicing accuracy test")
        score_sign, scorer, predict_func = get_scorer_funcs(self.model, metric)

        share = getattr(self, "_shared_reads", None)

        def once(key, compute):
            return compute() if share is None else share.get(key, compute)

        names = request_features(features)
        data, X, y, sample_weight = once(
            ("partition", dataset, tuple(names)),
            lambda: _slicing_partition(ds, dataset, "The slicing accuracy test", names))
        output = once(model_output_key(self.model, predict_func, dataset),
                      lambda: predict_func(X))
        if auto:
            # the residuals of the binning: one model call serves both where the response
            # is the prediction (regression; a classifier under a probability metric)
            response_func = get_predict_func(self.model, REGRESSION) if task_type == REGRESSION \
                else get_predict_func(self.model, CLASSIFICATION, response_method="predict_proba")
            response = output if response_func.__name__ == predict_func.__name__ \
                else response_func(X)
            y, prediction = float_labels(y, output)
            bins_dict = request_bins(ds, data, X, y - response, sample_weight, names, method,
                                     bins, n_estimators, counts=False)[0]
        else:
            y, prediction = float_labels(y, output)
            # the other methods bin without the residuals
            bins_key = bins if isinstance(bins, int) else id(bins)
            bins_dict = once(
                ("bins", dataset, tuple(names), method, bins_key),
                lambda: request_bins(ds, data, X, np.zeros(X.shape[0]), sample_weight, names,
                                     method, bins, n_estimators, counts=False)[0])

        score_func = _SegmentMetric(metric, scorer, y, prediction, sample_weight)
        if threshold is None:
            threshold = _whole_score(metric, scorer, y, prediction, sample_weight)
        res_value, res_table, options = _slice(
            self, features, batch, X=data, dataset=dataset, bins_dict=bins_dict, metric=metric,
            threshold=threshold, score_sign=score_sign, score_func=score_func)
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table,
                                options=options)
