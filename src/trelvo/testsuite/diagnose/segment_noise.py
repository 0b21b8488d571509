"""Slicing robustness test: a model's metric under input noise on every segment of the data."""

import numbers
from typing import Dict, Tuple, Union

import numpy as np

from trelvo.testsuite.diagnose.accuracy import check_metric
from trelvo.testsuite.diagnose.robustness import N_REPEATS_MESSAGE, RobustnessTest
from trelvo.testsuite.diagnose.segment_score import (_check_threshold, _SegmentMetric, _slice,
                                                     _slicing_partition, _slicing_request)
from trelvo.testsuite.utils.score_utils import float_labels, get_predict_func, get_scorer_funcs
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.testsuite.utils.slicing_utils import request_bins, request_features
from trelvo.utils.param_guard import validate_features
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["SegmentNoise"]

_TEST_NAME = "The slicing robustness test"
_PERTURB_METHODS = ("normal", "quantile")


class _PerturbedMetric:
    """The metric on a segment's rows, averaged over the perturbed predictions of every repeat.

    ``predictions`` holds one row of predictions per repeat. Called with a
    segment's positions it averages the package's scorer over the repeats;
    ``score_segments`` scores every segment of a grouping with one pass of
    the engine per repeat.
    """

    def __init__(self, metric, scorer, y, predictions, sample_weight):
        self.repeats = [_SegmentMetric(metric, scorer, y, prediction, sample_weight)
                        for prediction in predictions]

    def __call__(self, sample_idx):
        return float(np.mean([repeat(sample_idx) for repeat in self.repeats]))

    def score_segments(self, codes, n_groups, offsets, order):
        total = np.zeros(n_groups, dtype=float)
        for repeat in self.repeats:
            total += repeat.score_segments(codes, n_groups, offsets, order)
        return total / len(self.repeats)


def _noise_level(noise_levels):
    """The one noise level of ``noise_levels``: a number, or a list or tuple of one number."""
    level = noise_levels
    if isinstance(noise_levels, (list, tuple)):
        if len(noise_levels) != 1:
            raise ValueError("%s takes a single noise level; got %d: %r."
                             % (_TEST_NAME, len(noise_levels), noise_levels))
        level = noise_levels[0]
    if isinstance(level, bool) or not isinstance(level, numbers.Real):
        raise type_error("noise_levels", "float", level)
    level = float(level)
    if not np.isfinite(level) or level < 0:
        raise ValueError("noise_levels must be a finite number of at least 0; got %r." % level)
    return level


def _perturbed_features(perturb_features, feature_names):
    """The names to perturb as a list: None gives every model input; repeats count once."""
    if perturb_features is None:
        return list(feature_names)
    names = [perturb_features] if isinstance(perturb_features, str) else perturb_features
    if not isinstance(names, (list, tuple)) or not all(isinstance(n, str) for n in names):
        raise type_error("perturb_features", "str or tuple of str", perturb_features)
    names = list(dict.fromkeys(names))
    if not names:
        raise ValueError("perturb_features names no feature to perturb.")
    unknown = [name for name in names if name not in feature_names]
    if unknown:
        raise ValueError("perturb_features %r are not inputs of the model; choose among %r."
                         % (unknown, list(feature_names)))
    return names


class SegmentNoise(SlicingTestBase):
    """The model's metric under input noise on the segments of the data, least robust first."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_segment_noise"
        self.name = "Slicing Robustness Test"

    @check_types
    def run(self, features: Union[str, Tuple] = None, dataset: str = "test",
            method: str = "uniform", bins: Union[int, Dict] = 10, metric: str = None,
            n_estimators: int = 1000, threshold: Union[float, int] = None, n_repeats: int = 10,
            perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0):
        """Slicing robustness test: the model's metric on perturbed inputs, segment by segment.

        The inputs of the whole partition are perturbed as in the robustness
        test (``diagnose_robustness``), ``n_repeats`` times at one noise
        level, and the model predicts once on every perturbed copy. The
        partition is cut into segments along one feature, along two
        features (the cells of their bins) or along several features one
        after the other; a segment's score is the metric on its rows with
        the partition's sample weights, averaged over the repeats. A segment
        whose score is no better than the threshold is weak; the table lists
        the segments weakest first.

        Parameters
        ----------
        features : str or tuple, default None
            "X1" or ("X1",): the segments of X1. ("X1", "X2"): the cells of
            X1 and X2 together. (("X1",), ("X2",)): the segments of X1, then
            those of X2 (a batch). None: a batch of every active feature.
        dataset : str, default "test"
            The partition to slice: "main", "train", "test" or an extra data set.
        method : str, default "uniform"
            How numerical and date features are cut: "uniform" (equal-width
            bins), "quantile" (equal-frequency bins, fewer on ties),
            "auto-xgb1" (the split points of depth-one XGBoost trees fitted to
            the residuals of the unperturbed model; active features only) or
            "precompute" (the edges given in ``bins``). Categorical features
            are cut by category. The segments are those of the unperturbed
            rows.
        bins : int or dict, default 10
            The number of bins ("uniform", "quantile": the largest number;
            "auto-xgb1": XGBoost's maximum bin count), or with "precompute" a
            dict from feature name to its bin edges (a categorical feature to
            its categories), e.g. {"X1": [0.1, 0.5, 0.9]}.
        metric : str, default None
            Regression: "MSE", "MAE", "R2" (default "MSE"); classification:
            "ACC", "AUC", "F1", "LogLoss", "Brier" (default "AUC"). A segment
            the metric cannot be computed on (one class under AUC) scores NaN
            and is never weak.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            The score at which a segment is weak: at or below it when a higher
            score is better (R2, ACC, AUC, F1), at or above it otherwise. None
            takes the metric on the whole partition's perturbed predictions,
            averaged over the repeats.
        n_repeats : int, default 10
            The number of perturbed copies of the partition, at least 1; the
            model is called once per copy.
        perturb_features : str or tuple, default None
            The model inputs to perturb: one name or a tuple of names
            (repeats count once). None perturbs every model input.
        perturb_method : str, default "normal"
            How numerical features are perturbed: "normal" adds Gaussian
            noise of ``noise_levels`` standard deviations of the column,
            "quantile" shifts each value's empirical rank by a uniform amount
            of width ``noise_levels``. Categorical features are re-drawn with
            probability ``noise_levels``.
        noise_levels : float or int, default 0.1
            The noise level, at least 0; a list or tuple of one level is
            taken as that level.
        random_state : int, default 0
            The seed of repeat 0; repeat i uses ``random_state + i``. The
            result is the same for the same seed.

        Returns
        -------
        ValidationResult
            - key: "diagnose_segment_noise"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: one list of segment rows, feature after feature and in
              bin order within a feature; each row holds "Feature" and
              "Segment" (two features: "Feature1", "Segment1", "Feature2",
              "Segment2"), "Size", the metric (under its name, averaged over
              the repeats), "Sample_ID" (the positions of the segment's rows
              in the partition), "Sample_Dataset", "Segment_Info" (the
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
            An unknown feature, method, metric or perturbation method; bad
            bins; ``n_repeats`` below 1; a negative ``random_state``; more
            than one noise level or a negative one; an empty partition or
            one without target; a feature without segments.

        Examples
        --------
        >>> result = ts.diagnose_segment_noise(features="X1", noise_levels=0.2)
        >>> result.table.head()
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method,
                  "metric": metric, "n_estimators": n_estimators, "n_repeats": n_repeats,
                  "noise_levels": noise_levels, "perturb_features": perturb_features,
                  "perturb_method": perturb_method, "random_state": random_state,
                  "threshold": threshold}
        _check_threshold(threshold)
        noise_level = _noise_level(noise_levels)
        if n_repeats < 1:
            raise ValueError(N_REPEATS_MESSAGE % n_repeats)
        if random_state < 0:
            raise ValueError("random_state must be at least 0; got %d." % random_state)
        if perturb_method not in _PERTURB_METHODS:
            raise ValueError("perturb_method must be one of %s; got %r."
                             % (", ".join(repr(m) for m in _PERTURB_METHODS), perturb_method))
        ds = self.dataset
        perturbed = _perturbed_features(perturb_features, ds.feature_names)
        auto = method == "auto-xgb1"
        validate_features(features=features,
                          feature_names=list(ds.feature_names if auto else ds.all_feature_names))
        features, batch = _slicing_request(features, ds.feature_names)
        task_type = ds.task_type
        metric = self.default_metric(metric)
        check_metric(metric, task_type, _TEST_NAME)
        score_sign, scorer, predict_func = get_scorer_funcs(self.model, metric)

        data, X, y, sample_weight = _slicing_partition(ds, dataset, _TEST_NAME)
        y_float = float_labels(y)[0]
        if auto:
            response = get_predict_func(self.model, task_type, response_method="predict_proba")(X)
            residuals = y_float - response
        else:
            residuals = np.zeros_like(y_float)  # read by "auto-xgb1" only
        bins_dict = request_bins(ds, data, X, residuals, sample_weight,
                                 request_features(features), method, bins, n_estimators)[0]

        # one model call per repeat on the whole partition; repeat i is seeded random_state + i
        predictions = RobustnessTest(dataset=ds, model=self.model)._repeat_perturb_pred(
            X=X, predict_func=predict_func, n_repeats=n_repeats, perturb_features=perturbed,
            perturb_method=perturb_method, noise_level=noise_level, random_state=random_state)
        y, predictions = float_labels(y, predictions)
        predictions = np.ascontiguousarray(predictions.T)

        score_func = _PerturbedMetric(metric, scorer, y, predictions, sample_weight)
        if threshold is None:
            threshold = self._evaluate_segment(score_func=score_func,
                                               sample_idx=np.arange(X.shape[0]))[1]
        res_value, res_table, options = _slice(
            self, features, batch, X=data, dataset=dataset, bins_dict=bins_dict, metric=metric,
            threshold=threshold, score_sign=score_sign, score_func=score_func)
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table,
                                options=options)
