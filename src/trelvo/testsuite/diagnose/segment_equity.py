"""Slicing fairness test: a fairness metric between protected and reference samples per segment."""

from typing import Dict, Tuple, Union

import numpy as np
import pandas as pd

from trelvo import _core
from trelvo.testsuite.diagnose.fairness import fairness_needs
from trelvo.testsuite.diagnose.segment_score import _slicing_data, _slicing_request
from trelvo.testsuite.utils import segment_kernels
from trelvo.testsuite.utils.arg_checks import check_binary_target
from trelvo.testsuite.utils.equity_utils import FAIRNESS_METRICS, calculate_metric, dataset_groups
from trelvo.testsuite.utils.score_utils import float_labels
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.testsuite.utils.slicing_utils import request_bins, request_features
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.param_guard import validate_features
from trelvo.utils.results import ValidationResult
from trelvo.utils.threads import thread_count
from trelvo.utils.typecheck import check_types

__all__ = ["SegmentEquity"]

_TABLE_COLUMNS = ("Feature", "Segment", "Size")


def _memberships(weights):
    """0/1 (or 0 ... 255 whole-number) weights as uint8, else None."""
    weights = np.asarray(weights)
    if weights.ndim != 1 or weights.dtype.kind not in "biuf":
        return None
    if weights.dtype.kind == "f":
        if not bool(np.all((weights == 0) | (weights == 1))):
            return None
    elif weights.dtype.kind in "iu" and not bool(np.all((weights >= 0) & (weights <= 255))):
        return None
    return weights.astype(np.uint8)


class _GroupScores:
    """The fairness metric of every group in every segment of a grouping, one engine call each.

    The first group that asks for a grouping has it scored for every group
    of the run; the others take their row. Inputs the engine does not cover
    (as ``segment_kernels.fairness_scorer`` decides) answer None, and the
    caller scores that group on its own.
    """

    def __init__(self, metric, groups):
        self._metric = metric
        self._groups = list(groups)
        self._masks = None
        self._done = {}
        self._inputs = {}

    def _index(self, protected, reference):
        for g, (p, r) in enumerate(self._groups):
            if p is protected and r is reference:
                return g
        return None

    def _matrices(self):
        if self._masks is None:
            rows = [(_memberships(p), _memberships(r)) for p, r in self._groups]
            if any(p is None or r is None for p, r in rows):
                self._masks = False
            else:
                self._masks = (np.ascontiguousarray(np.vstack([p for p, _ in rows])),
                               np.ascontiguousarray(np.vstack([r for _, r in rows])))
        return self._masks

    def scores(self, offsets, order, y, prediction, protected, reference, favorable_label):
        g = self._index(protected, reference)
        if g is None or len(self._groups) < 2:
            return None
        key = (id(offsets), id(order), id(y), id(prediction), favorable_label)
        if key not in self._done:
            # the key's arrays are kept with the scores, so their ids stay theirs
            self._done[key] = ((offsets, order, y, prediction),
                               self._score(offsets, order, y, prediction, favorable_label))
        out = self._done[key][1]
        return None if out is None else out[g].copy()

    def _prepared(self, y, prediction):
        """``(y, prediction)`` as the engine takes them, checked once per pair; None: not covered."""
        key = (id(y), id(prediction))
        if key not in self._inputs:
            self._inputs[key] = ((y, prediction), self._prepare(y, prediction))
        return self._inputs[key][1]

    def _prepare(self, y, prediction):
        y_f, pred_f = np.asarray(y), np.asarray(prediction)
        if y_f.ndim != 1 or pred_f.ndim != 1 or len(y_f) != len(pred_f) \
                or y_f.dtype.kind not in "biuf" or pred_f.dtype.kind not in "biuf":
            return None
        y_f = np.ascontiguousarray(y_f, dtype=np.float64)
        pred_f = np.ascontiguousarray(pred_f, dtype=np.float64)
        if not bool(np.all(np.isfinite(pred_f))):
            return None
        if self._metric in ("PR", "RR") and not (
                bool(np.all(np.isfinite(y_f))) and _labels(y_f) and _labels(pred_f)):
            return None
        return y_f, pred_f

    def _score(self, offsets, order, y, prediction, favorable_label):
        metric = self._metric
        if metric not in FAIRNESS_METRICS or type(favorable_label) is not int \
                or favorable_label not in (0, 1):
            return None
        prepared = self._prepared(y, prediction)
        if prepared is None:
            return None
        y_f, pred_f = prepared
        masks = self._matrices()
        if masks is False or masks[0].shape[1] != len(pred_f):
            return None
        offsets = np.ascontiguousarray(offsets, dtype=np.int64)
        order = np.ascontiguousarray(order, dtype=np.int64)
        out = _core.segment_fairness(metric, y_f, pred_f, masks[0], masks[1], favorable_label,
                                     offsets, order, thread_count())
        if metric == "SMD":
            # A constant prediction: the result hinges on the rounding of the
            # standard deviation, so it is left to the per-segment route.
            for s in _constant_segments(pred_f, offsets, order):
                idx = order[offsets[s]:offsets[s + 1]]
                for g, (protected, reference) in enumerate(self._groups):
                    out[g, s] = calculate_metric(metric, y[idx], prediction[idx], protected[idx],
                                                 reference[idx], favorable_label)
        return out


def _labels(values):
    return bool(np.all((values == 0) | (values == 1)))


def _constant_segments(values, offsets, order):
    """Indices of the non-empty segments whose ``values`` are all equal."""
    sizes = np.diff(offsets)
    filled = np.flatnonzero(sizes > 0)
    if len(filled) == 0:
        return filled
    ordered = values[order[: offsets[-1]]]
    starts = offsets[filled]
    return filled[np.minimum.reduceat(ordered, starts) == np.maximum.reduceat(ordered, starts)]


class SegmentEquity(SlicingTestBase):
    """A fairness metric in every segment, for every group of a group configuration."""

    FAIRNESS_METRIC_REGRESSION = "SMD"
    FAIRNESS_METRIC_CLASSIFICATION = "AIR"

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_segment_equity"
        self.name = "Slicing Fairness Test"

    def partition_needs(self, arguments):
        # the residuals place the bins of "auto-xgb1"
        return fairness_needs(arguments["dataset"], arguments["metric"],
                              target_read=arguments["method"] == "auto-xgb1")

    @staticmethod
    def _get_score_func(score_func, metric, groups=()):
        """The per-segment scorer; with ``calculate_metric`` it scores whole groupings at once.

        ``groups`` lists the ``(protected, reference)`` weights of every group
        of the run: a grouping is scored for all of them in one engine pass,
        when the first group asks for it.
        """
        @check_types
        def _score_func(sample_idx, y, prediction, protected, reference, favorable_label: int = 1):
            return score_func(metric=metric, y=y[sample_idx], prediction=prediction[sample_idx],
                              protected=protected[sample_idx], reference=reference[sample_idx],
                              favorable_label=favorable_label)

        if score_func is calculate_metric:
            scorers = {}
            together = _GroupScores(metric, groups)

            def score_segments(codes, n_groups, offsets, order, y, prediction, protected,
                               reference, favorable_label=1):
                out = together.scores(offsets, order, y, prediction, protected, reference,
                                      favorable_label)
                if out is not None:
                    return out
                # every segment of a grouping in one pass of the engine; the inputs of
                # one group are checked once for all its segmentations (the key's
                # arrays are kept with the scorer, so their ids stay theirs)
                key = (id(y), id(prediction), id(protected), id(reference), favorable_label)
                if key not in scorers:
                    scorers[key] = ((y, prediction, protected, reference),
                                    segment_kernels.fairness_scorer(
                                        metric, y, prediction, np.asarray(protected),
                                        np.asarray(reference), favorable_label))
                return scorers[key][1](offsets, order, thread_count())

            _score_func.score_segments = score_segments
        return _score_func

    @check_types
    def run(self, group_config, features: Union[str, Tuple] = None, favorable_label: int = 1,
            dataset: str = "test", metric: str = None, method: str = "uniform",
            bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Slicing fairness test: a fairness metric in every segment, for every group.

        For every protected-reference group of ``group_config``, the data are
        sliced by one feature, by two features together, or by several
        features one after the other, and the fairness metric compares the
        protected and the reference samples inside every segment. A segment
        whose score is at or below the threshold is weak.

        Parameters
        ----------
        group_config : dict
            Group name to its definition, in one of three forms:
            {"feature": name, "protected": range, "reference": range} with a
            range {"lower": ..., "lower_inclusive": ..., "upper": ...,
            "upper_inclusive": ...}; {"feature": name, "protected": category,
            "reference": category}; or {"by_weights": True, "protected":
            column, "reference": column} with per-row membership weights.
            The names refer to the data set's protected features.
        features : str or tuple, default None
            "X1" or ("X1",): the segments of X1. ("X1", "X2"): the cells of
            X1 and X2. (("X1",), ("X2",)): X1 and X2 one after the other (a
            batch; a batch of pairs is not supported). None: a batch of every
            feature of the model.
        favorable_label : int, default 1
            Classification: the preferred class label. Regression: 1 when
            larger predictions are preferred, 0 when smaller ones are.
        dataset : str, default "test"
            The subset evaluated: "main", "train" or "test".
        metric : str, default None
            "AIR" (adverse impact ratio), "SMD" (standardised mean
            difference), "PR" (precision ratio) or "RR" (recall ratio); None:
            "SMD" for regression, "AIR" for classification.
        method : str, default "uniform"
            How numerical features are cut: "uniform", "quantile" (possibly
            fewer bins on ties), "auto-xgb1" (bins of depth-one XGBoost trees
            fitted to the residuals) or "precompute" (edges in ``bins``).
        bins : int or dict, default 10
            The number of bins ("quantile": the largest number; "auto-xgb1":
            XGBoost's maximum bin count), or with "precompute" a dict from
            feature name to its bin edges, e.g. {"X0": [0.1, 0.5, 0.9]}.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            The fairness value at which a segment is weak, for every group.
            None: each group's own metric over the whole subset.

        Returns
        -------
        ValidationResult
            - key: "diagnose_segment_equity"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: group name to its segment rows ("Feature", "Segment",
              "Size", the metric, "Sample_ID", "Sample_Dataset",
              "Segment_Info", "Threshold", "Weak"); a batch: feature name to
              group name to rows
            - table: group name to its segments, weakest first (a batch: the
              segments of every feature together)
            - options: group name to its chart; a batch: feature name to
              group name to chart

        Raises
        ------
        TypeError
            An argument of the wrong type.
        ValueError
            An unknown feature, method or metric, bad bins or a malformed
            group configuration.

        Examples
        --------
        >>> ts.diagnose_segment_equity(group_config=groups, features="Savings").table
        """
        inputs = {"group_config": group_config, "features": features,
                  "favorable_label": favorable_label, "dataset": dataset, "metric": metric,
                  "method": method, "bins": bins, "n_estimators": n_estimators,
                  "threshold": threshold}
        ds = self.dataset
        validate_features(features=features,
                          feature_names=list(ds.feature_names if method == "auto-xgb1"
                                             else ds.all_feature_names))
        features, batch = _slicing_request(features, ds.feature_names)
        task_type = ds.task_type
        if metric is None:
            if task_type == REGRESSION:
                metric = self.FAIRNESS_METRIC_REGRESSION
            elif task_type == CLASSIFICATION:
                metric = self.FAIRNESS_METRIC_CLASSIFICATION

        check_binary_target(ds, "Segment equity")
        X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
        data = _slicing_data(ds, dataset, X, request_features(features))
        if task_type not in (REGRESSION, CLASSIFICATION):
            raise ValueError("Unsupported task type %r." % (task_type,))
        # the groups first: a bad configuration is refused before the model predicts
        group_info = dataset_groups(ds, dataset, group_config)
        prediction = np.asarray(self.model.predict(X)).ravel()
        # text class labels as 1.0 (the greater label) and 0.0, as the scorers
        # code them, on the whole partition
        y, prediction = float_labels(np.asarray(y).ravel(), prediction)
        if method == "auto-xgb1":
            # the residuals steer the bins of auto-xgb1 only
            response = (prediction if task_type == REGRESSION
                        else np.asarray(self.model.predict_proba(X))[:, 1])
            residuals = y - response.astype(float).ravel()
        else:
            residuals = np.zeros(len(y))
        bins_dict = request_bins(ds, data, X, residuals, sample_weight,
                                 request_features(features), method, bins, n_estimators,
                                 counts=False)[0]
        score_func = self._get_score_func(
            calculate_metric, metric,
            [(entry["protected"], entry["reference"]) for entry in group_info.values()])
        # Higher is fairer for every metric: the SMD helper already turns the sign
        # for favorable_label 0.
        score_sign = 1
        sample_idx = np.arange(len(prediction))
        thresholds = {}
        for name, entry in group_info.items():
            if threshold is None:
                thresholds[name] = self._evaluate_segment(
                    score_func=score_func, sample_idx=sample_idx, y=y, prediction=prediction,
                    protected=entry["protected"], reference=entry["reference"],
                    favorable_label=favorable_label)[1]
            else:
                thresholds[name] = threshold

        def slice_group(name, entry, request, with_table=True):
            return self._run(X=data, dataset=dataset, features=request, bins_dict=bins_dict,
                             metric=metric, threshold=thresholds[name], score_sign=score_sign,
                             with_table=with_table,
                             score_func=score_func, favorable_label=favorable_label, y=y,
                             prediction=prediction, protected=entry["protected"],
                             reference=entry["reference"], name="%s (%s)" % (self.name, name))

        value, table, options = {}, {}, {}
        with self._sharing_segments():
            if not batch:
                for name, entry in group_info.items():
                    value[name], table[name], options[name] = slice_group(name, entry, features)
            else:
                parts = {name: [] for name in group_info}
                columns = list(_TABLE_COLUMNS) + [metric, "Threshold", "Weak"]
                for element in features:
                    feature = element[0]
                    value[feature], options[feature] = {}, {}
                    for name, entry in group_info.items():
                        # the batch's table is built from the rows of every feature below
                        rows, _, chart = slice_group(name, entry, [feature], with_table=False)
                        value[feature][name], options[feature][name] = rows, chart
                        parts[name].append(pd.DataFrame(
                            [{key: row[key] for key in columns} for row in rows],
                            columns=columns))
                for name in group_info:
                    stacked = pd.concat(parts[name]) if parts[name] else pd.DataFrame(
                        columns=columns)
                    table[name] = stacked.sort_values(metric, ascending=score_sign > 0,
                                                      na_position="last",
                                                      kind="stable").reset_index(drop=True)
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)
