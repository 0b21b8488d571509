"""Slicing reliability test: conformal interval widths and coverage on every segment of the data."""

from typing import Dict, Tuple, Union

import numpy as np

from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.segment_score import (_check_threshold, _slice, _slicing_partition,
                                                     _slicing_request)
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.testsuite.utils.slicing_utils import request_bins, request_features
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.param_guard import validate_features
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["SegmentInterval"]

_TEST_NAME = "The slicing reliability test"
# metric (lower case) -> (score key of the rows, score sign: +1 when higher is better)
_METRICS = {"width": ("Width", -1), "coverage": ("Coverage", 1)}


class _SegmentMean:
    """The mean of one value per row over a segment's rows, for one or many segments at once."""

    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)

    def __call__(self, sample_idx):
        return float(np.mean(self.values[sample_idx]))

    def score_segments(self, codes, n_groups, offsets, order):
        codes = np.asarray(codes, dtype=np.int64)
        inside = (codes >= 0) & (codes < n_groups)
        sums = np.bincount(codes[inside], weights=self.values[inside], minlength=n_groups)
        counts = np.bincount(codes[inside], minlength=n_groups)
        with np.errstate(invalid="ignore", divide="ignore"):
            return sums / counts


class SegmentInterval(SlicingTestBase):
    """Conformal interval widths or coverage on the segments of the data, least reliable first."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_segment_interval"
        self.name = "Slicing Reliability Test"

    partition_needs = ReliabilityTest.partition_needs

    @check_types
    def run(self, features: Union[str, Tuple] = None, train_dataset: str = "test",
            test_dataset: str = "test", test_size: float = 0.5, method: str = "uniform",
            bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None, metric: str = "width", alpha: float = 0.1,
            max_depth: int = 5, random_state: int = 0):
        """Slicing reliability test: split-conformal intervals summarised segment by segment.

        The intervals (regression) or prediction sets (binary classification)
        of the evaluation rows are those of the reliability test
        (``diagnose_reliability``) with the same ``train_dataset``,
        ``test_dataset``, ``test_size``, ``alpha``, ``max_depth`` and
        ``random_state``. The evaluation rows are cut into segments along one
        feature, along two features (the cells of their bins) or along
        several features one after the other; a segment's score is the mean
        interval width (the mean prediction-set size) or the share of its
        rows whose true value the interval or set holds. Every row counts
        the same; sample weights enter only the "auto-xgb1" bins. A segment
        whose score is no better than the threshold is weak; the table lists
        the segments weakest first.

        Parameters
        ----------
        features : str or tuple, default None
            "X1" or ("X1",): the segments of X1. ("X1", "X2"): the cells of
            X1 and X2 together. (("X1",), ("X2",)): the segments of X1, then
            those of X2 (a batch). None: a batch of every active feature.
        train_dataset : str, default "test"
            The partition that calibrates the intervals.
        test_dataset : str, default "test"
            The partition that is evaluated and sliced. When it equals
            ``train_dataset`` the partition is split into a calibration share
            and an evaluation share, as the reliability test splits it.
        test_size : float, default 0.5
            The evaluation share of the partition when the two names are
            equal, strictly between 0 and 1.
        method : str, default "uniform"
            How numerical and date features are cut: "uniform" (equal-width
            bins), "quantile" (equal-frequency bins, fewer on ties),
            "auto-xgb1" (the split points of depth-one XGBoost trees fitted to
            the model's residuals on the evaluation rows; active features
            only) or "precompute" (the edges given in ``bins``). Categorical
            features are cut by category. Bins are computed on the
            evaluation rows.
        bins : int or dict, default 10
            The number of bins ("uniform", "quantile": the largest number;
            "auto-xgb1": XGBoost's maximum bin count), or with "precompute" a
            dict from feature name to its bin edges (a categorical feature to
            its categories), e.g. {"X1": [0.1, 0.5, 0.9]}.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            The score at which a segment is weak: a width at or above it, a
            coverage at or below it. None: the mean width over all
            evaluation rows ("width"), or ``1 - alpha`` ("coverage").
        metric : str, default "width"
            "width" (score key "Width"; a wider interval is worse) or
            "coverage" (score key "Coverage"; a lower coverage is worse),
            in any letter case.
        alpha : float, default 0.1
            The target miscoverage rate, strictly between 0 and 1 (0.1 aims
            at 90% coverage).
        max_depth : int, default 5
            The depth limit of the regression quantile models; not used for
            classification.
        random_state : int, default 0
            The seed of the split of one partition and of the regression
            calibration.

        Returns
        -------
        ValidationResult
            - key: "diagnose_segment_interval"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: one list of segment rows, feature after feature and in
              bin order within a feature; each row holds "Feature" and
              "Segment" (two features: "Feature1", "Segment1", "Feature2",
              "Segment2"), "Size", "Width" or "Coverage", "Sample_ID" (the
              positions of the segment's rows among the evaluation rows, in
              the order of the reliability test's ``value["interval"]``),
              "Sample_Dataset" (``test_dataset``), "Segment_Info" (the
              segment's bounds or category), "Threshold" and "Weak"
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
            An unknown feature, method or metric; ``alpha`` or ``test_size``
            outside (0, 1); bad bins; a task type other than regression and
            classification; an empty partition or one without target; a
            feature without segments.

        Examples
        --------
        >>> result = ts.diagnose_segment_interval(features="X1", metric="coverage")
        >>> result.table.head()
        """
        inputs = {"alpha": alpha, "bins": bins, "features": features, "max_depth": max_depth,
                  "method": method, "metric": metric, "n_estimators": n_estimators,
                  "random_state": random_state, "test_dataset": test_dataset,
                  "test_size": test_size, "threshold": threshold, "train_dataset": train_dataset}
        _check_threshold(threshold)
        if metric.lower() not in _METRICS:
            raise ValueError("Unknown metric %r for %s; choose 'width' or 'coverage'."
                             % (metric, _TEST_NAME.lower()))
        score_key, score_sign = _METRICS[metric.lower()]
        for name, share in (("alpha", alpha), ("test_size", test_size)):
            if not 0 < share < 1:
                raise ValueError("%s must be strictly between 0 and 1; got %r." % (name, share))
        ds = self.dataset
        if ds.task_type not in (REGRESSION, CLASSIFICATION):
            raise ValueError("%s supports only the task types %r and %r, got %r."
                             % (_TEST_NAME, REGRESSION, CLASSIFICATION, ds.task_type))
        auto = method == "auto-xgb1"
        validate_features(features=features,
                          feature_names=list(ds.feature_names if auto else ds.all_feature_names))
        features, batch = _slicing_request(features, ds.feature_names)

        data, _, _, sample_weight = _slicing_partition(ds, test_dataset, _TEST_NAME)
        if train_dataset != test_dataset:
            _slicing_partition(ds, train_dataset, _TEST_NAME)
        evaluated = ReliabilityTest(dataset=ds, model=self.model)._conformal(
            train_dataset=train_dataset, test_dataset=test_dataset, test_size=test_size,
            alpha=alpha, max_depth=max_depth, random_state=random_state)
        rows = evaluated["sample_idx"]
        data = np.asarray(data)[rows]
        if sample_weight is not None:
            sample_weight = np.asarray(sample_weight)[rows]
        residuals = (np.asarray(evaluated["y"], dtype=float).ravel()
                     - np.asarray(evaluated["prediction"], dtype=float).ravel())
        bins_dict = request_bins(ds, data, evaluated["X"], residuals, sample_weight,
                                 request_features(features), method, bins, n_estimators)[0]

        values = evaluated["width" if score_key == "Width" else "coverage"]
        score_func = _SegmentMean(values)
        if threshold is None:
            threshold = (self._evaluate_segment(score_func=score_func,
                                                sample_idx=np.arange(len(rows)))[1]
                         if score_key == "Width" else 1 - alpha)
        res_value, res_table, options = _slice(
            self, features, batch, X=data, dataset=test_dataset, bins_dict=bins_dict,
            metric=score_key, threshold=threshold, score_sign=score_sign, score_func=score_func)
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table,
                                options=options)
