"""Slicing fairness test: a fairness metric between protected and reference samples per segment."""

from typing import Dict, Tuple, Union

import numpy as np
import pandas as pd

from trelvo.testsuite.diagnose.segment_score import _slicing_request
from trelvo.testsuite.utils import segment_kernels
from trelvo.testsuite.utils.equity_utils import calculate_metric, parse_group_config
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.testsuite.utils.slicing_utils import request_bins, request_features
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.param_guard import validate_features
from trelvo.utils.results import ValidationResult
from trelvo.utils.threads import thread_count
from trelvo.utils.typecheck import check_types

__all__ = ["SegmentEquity"]

_TABLE_COLUMNS = ("Feature", "Segment", "Size")


class SegmentEquity(SlicingTestBase):
    """A fairness metric in every segment, for every group of a group configuration."""

    FAIRNESS_METRIC_REGRESSION = "SMD"
    FAIRNESS_METRIC_CLASSIFICATION = "AIR"

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_segment_equity"
        self.name = "Slicing Fairness Test"

    @staticmethod
    def _get_score_func(score_func, metric):
        @check_types
        def _score_func(sample_idx, y, prediction, protected, reference, favorable_label: int = 1):
            return score_func(metric=metric, y=y[sample_idx], prediction=prediction[sample_idx],
                              protected=protected[sample_idx], reference=reference[sample_idx],
                              favorable_label=favorable_label)

        if score_func is calculate_metric:
            scorers = {}

            def score_segments(codes, n_groups, offsets, order, y, prediction, protected,
                               reference, favorable_label=1):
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

        data = ds.get_data(dataset=dataset, active_sample=True, active_feature=False)
        X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
        if task_type == REGRESSION:
            response = np.asarray(self.model.predict(X))
        elif task_type == CLASSIFICATION:
            response = np.asarray(self.model.predict_proba(X))[:, 1]
        else:
            raise ValueError("Unsupported task type %r." % (task_type,))
        y = np.asarray(y).ravel()
        residuals = y.astype(float) - response.astype(float).ravel()
        bins_dict = request_bins(ds, data, X, residuals, sample_weight,
                                 request_features(features), method, bins, n_estimators)[0]
        protected_data = ds.get_protected_data(dataset=dataset)
        prediction = np.asarray(self.model.predict(X)).ravel()
        group_info = parse_group_config(data=protected_data,
                                        feature_names=ds.protected_feature_names,
                                        group_config=group_config)
        score_func = self._get_score_func(calculate_metric, metric)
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

        def slice_group(name, entry, request):
            return self._run(X=data, dataset=dataset, features=request, bins_dict=bins_dict,
                             metric=metric, threshold=thresholds[name], score_sign=score_sign,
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
                for element in features:
                    feature = element[0]
                    value[feature], options[feature] = {}, {}
                    for name, entry in group_info.items():
                        rows, _, chart = slice_group(name, entry, [feature])
                        value[feature][name], options[feature][name] = rows, chart
                        parts[name].append(pd.DataFrame(rows)[
                            list(_TABLE_COLUMNS) + [metric, "Threshold", "Weak"]])
                for name in group_info:
                    stacked = pd.concat(parts[name]) if parts[name] else pd.DataFrame(
                        columns=list(_TABLE_COLUMNS) + [metric, "Threshold", "Weak"])
                    table[name] = stacked.sort_values(metric, ascending=score_sign > 0,
                                                      na_position="last",
                                                      kind="stable").reset_index(drop=True)
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)
