"""Slicing overfit test: per segment, the gap between a model's test and training scores."""

from typing import Dict, Tuple, Union

import numpy as np
import pandas as pd

from trelvo.testsuite.diagnose.segment_score import SegmentScore, _slicing_request
from trelvo.testsuite.utils.score_utils import float_labels, get_scorer_funcs
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.testsuite.utils.slicing_utils import request_bins, request_features
from trelvo.utils.constants import CATEGORICAL, CLASSIFICATION, DATE, NUMERICAL, REGRESSION
from trelvo.utils.param_guard import validate_features
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["SegmentGap"]

_ORDER = "_Position"  # a segment's place within its feature's segments: its identity


def _keys(table):
    if "Feature" in table.columns:
        return ["Feature", "Segment"]
    if "Feature1" in table.columns:
        return ["Feature1", "Segment1", "Feature2", "Segment2"]
    raise ValueError("The slicing results hold no segment to compare.")


def _positions(table, keys):
    """Each row's position among the rows of its feature (or pair of features)."""
    return table.groupby(keys[0::2], sort=False).cumcount().to_numpy()


class SegmentGap(SlicingTestBase):
    """The gap of every segment's metric between a training and a testing subset."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_segment_gap"
        self.name = "Slicing Overfit Test"

    @check_types
    def run(self, features: Union[str, Tuple] = None, train_dataset: str = "train",
            test_dataset: str = "test", metric: str = None, method: str = "uniform",
            bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Slicing overfit test: regions where the test metric departs from the training metric.

        The data are sliced by one feature, by two features together or by
        several features one after the other, with bins computed once on the
        training subset; the model's metric is scored in every segment on the
        training and on the testing subset. The gap of a segment is its test
        score minus its training score; a segment whose gap is at least as
        bad as the threshold (in the metric's bad direction) is weak.

        Parameters
        ----------
        features : str or tuple, default None
            "X1" or ("X1",): the segments of X1. ("X1", "X2"): the cells of
            X1 and X2 together. (("X1",), ("X2",)): X1 and X2 one after the
            other (a batch; a batch of pairs is not supported). None: a batch
            of every feature of the model.
        train_dataset : str, default "train"
            The training subset: "main", "train" or "test".
        test_dataset : str, default "test"
            The testing subset: "main", "train" or "test"; it must differ
            from ``train_dataset``.
        metric : str, default None
            Regression: "MSE", "MAE", "R2" (default "MSE"); classification:
            "ACC", "AUC", "F1", "LogLoss", "Brier" (default "AUC").
        method : str, default "uniform"
            How numerical features are cut: "uniform", "quantile",
            "auto-xgb1" (bins of depth-one XGBoost trees) or "precompute"
            (the edges given in ``bins``).
        bins : int or dict, default 10
            The number of bins ("quantile": the largest number; "auto-xgb1":
            XGBoost's maximum bin count), or with "precompute" a dict from
            feature name to its bin edges, e.g. {"X0": [0.1, 0.5, 0.9]}.
            Categorical features take no bins.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            The gap at which a segment is weak. None: the gap of the whole
            population (test metric minus training metric).

        Returns
        -------
        ValidationResult
            - key: "diagnose_segment_gap"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: one record per segment, in bin order: the segment's
              feature(s) and label(s), "<train>-Size", "<train>-<metric>",
              "<test>-Size", "<test>-<metric>", "Sample_ID" and
              "Sample_Dataset" (of the testing subset), "GAP", "Threshold"
              and "Weak"
            - table: the records without "Sample_ID" and "Sample_Dataset",
              worst gaps first; the index is the record's position in
              ``value``
            - options: the chart of the gaps (a batch: one per feature,
              keyed by feature name)

        Raises
        ------
        TypeError
            An argument of the wrong type.
        ValueError
            The same subset for training and testing, an unknown feature,
            method or metric, or bad bins.

        Examples
        --------
        >>> ts.diagnose_segment_gap(features="X1", method="quantile").table.head()
        """
        inputs = {"features": features, "train_dataset": train_dataset,
                  "test_dataset": test_dataset, "metric": metric, "method": method, "bins": bins,
                  "n_estimators": n_estimators, "threshold": threshold}
        ds = self.dataset
        validate_features(features=features,
                          feature_names=list(ds.feature_names if method == "auto-xgb1"
                                             else ds.all_feature_names))
        if train_dataset == test_dataset:
            raise ValueError("train_dataset and test_dataset are both %r: the gap needs two "
                             "different subsets." % train_dataset)
        features, _ = _slicing_request(features, ds.feature_names)
        features = tuple(features)
        metric = self.default_metric(metric)

        data = ds.get_data(dataset=train_dataset, active_sample=True, active_feature=False)
        X, y, sample_weight = ds.get_X_y_data(dataset=train_dataset)
        if ds.task_type == REGRESSION:
            prediction = np.asarray(self.model.predict(X))
        elif ds.task_type == CLASSIFICATION:
            prediction = np.asarray(self.model.predict_proba(X))[:, 1]
        else:
            raise ValueError("Unsupported task type %r." % (ds.task_type,))
        residuals = float_labels(y)[0].ravel() - prediction.astype(float).ravel()
        bins_dict, counts_dict = request_bins(ds, data, X, residuals, sample_weight,
                                              request_features(features), method, bins,
                                              n_estimators)

        train_res = SegmentScore(dataset=ds, model=self.model).run(
            features=features, dataset=train_dataset, method="precompute", bins=bins_dict,
            metric=metric)
        test_res = SegmentScore(dataset=ds, model=self.model).run(
            features=features, dataset=test_dataset, method="precompute", bins=bins_dict,
            metric=metric)
        if threshold is None:
            threshold = test_res.value[0]["Threshold"] - train_res.value[0]["Threshold"]
        score_sign = get_scorer_funcs(self.model, metric)[0]
        res_value, res_table, options = self._process_results(
            features=features, train_dataset=train_dataset, test_dataset=test_dataset,
            train_res=train_res, test_res=test_res, counts_dict=counts_dict, metric=metric,
            threshold=threshold, score_sign=score_sign)
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs,
                                value=res_value, table=res_table, options=options)

    def _process_results(self, features, train_dataset, test_dataset, train_res, test_res,
                         counts_dict, metric, threshold, score_sign):
        train_table = pd.DataFrame(train_res.value)
        test_table = pd.DataFrame(test_res.value)
        keys = _keys(train_table)
        train_size, train_score = train_dataset + "-Size", train_dataset + "-" + metric
        test_size, test_score = test_dataset + "-Size", test_dataset + "-" + metric
        if train_size == test_size:
            raise ValueError("train_dataset and test_dataset are both %r: the gap needs two "
                             "different subsets." % train_dataset)
        # Segments are matched by feature and position within the shared bins, never by
        # their printed labels, which two bins can share.
        left = train_table[keys + ["Size", metric]].rename(
            columns={"Size": train_size, metric: train_score})
        left[_ORDER] = _positions(train_table, keys)
        right = test_table[keys + ["Size", metric, "Sample_ID", "Sample_Dataset"]].rename(
            columns={"Size": test_size, metric: test_score})
        right[_ORDER] = _positions(test_table, keys)
        identity = keys[0::2] + [_ORDER]
        labels = {column: "_test_" + column for column in keys[1::2]}
        table = left.merge(right.rename(columns=labels), on=identity, how="outer", sort=False)
        for column, test_column in labels.items():
            # a segment that only the testing subset has keeps its testing label
            table[column] = table[column].where(table[column].notna(), table[test_column])
        table = table.drop(columns=[_ORDER])[keys + [train_size, train_score, test_size,
                                                     test_score, "Sample_ID", "Sample_Dataset"]]
        table["GAP"] = table[test_score] - table[train_score]
        table["Threshold"] = threshold
        res_value = table.to_dict("records")
        res_table = self._identify_segment(res_value=res_value, score_sign=score_sign,
                                           threshold=threshold, score_key="GAP")

        names = self.dataset.all_feature_names
        if all(isinstance(f, str) and f in names for f in features):
            if len(features) == 1:
                options = self._re_visualize_1D(features[0], train_dataset, res_value, threshold,
                                                metric)
            elif len(features) == 2:
                options = self._re_visualize_2D(features, res_value, counts_dict, threshold,
                                                metric, score_sign)
            else:
                raise ValueError("Slicing takes one or two features; got %d." % len(features))
        elif all(isinstance(f, (list, tuple)) and len(f) and f[0] in names for f in features):
            options = {f[0]: self._re_visualize_1D(f[0], train_dataset, res_value, threshold,
                                                   metric)
                       for f in features}
        else:
            raise ValueError("features mixes names and one-name tuples: give (\"X1\", \"X2\") "
                             "for the cells of two features or ((\"X1\",), (\"X2\",)) for a "
                             "batch.")
        return res_value, res_table, options

    def _re_visualize_1D(self, feature_name, train_dataset, res_value, threshold, metric):
        table = pd.DataFrame(res_value)
        fidx = self.dataset.all_feature_names.index(feature_name)
        rows = table[table["Feature"] == feature_name]
        counts = rows[train_dataset + "-Size"].to_numpy(dtype=float)
        scores = rows["GAP"].to_numpy(dtype=float)
        ticks = rows["Segment"].astype(str).to_numpy()
        feature_type = self.dataset.all_feature_types[fidx]
        arguments = dict(scores=scores, ticks=ticks, counts=counts, threshold=threshold,
                         feature_name=feature_name, name=self.name, metric=metric + " GAP")
        if feature_type == CATEGORICAL:
            return self._visualize_1D_categorical(**arguments)
        if feature_type in (NUMERICAL, DATE):
            return self._visualize_1D_numerical(**arguments)
        raise ValueError("Slicing supports numerical, categorical and date features; %r is %r."
                         % (feature_name, feature_type))

    def _re_visualize_2D(self, features_names, res_value, counts_dict, threshold, metric,
                         score_sign):
        # the records come in cell order: first feature's segment, then the second's
        counts1 = counts_dict[features_names[0]]
        counts2 = counts_dict[features_names[1]]
        n1, n2 = len(counts1), len(counts2)
        table = pd.DataFrame(res_value)
        scores = table["GAP"].to_numpy(dtype=float)[: n1 * n2].reshape(n1, n2)
        ticks1 = table["Segment1"].astype(str).to_numpy()[::n2][:n1]
        ticks2 = table["Segment2"].astype(str).to_numpy()[:n2]
        if threshold is None:
            map_range = None
        elif score_sign > 0:
            map_range = [np.nanmin(scores) - 0.1, threshold]
        else:
            map_range = [threshold, np.nanmax(scores) + 0.1]
        return self._visualize_2D(scores=scores, ticks=[ticks1, ticks2], counts=[counts1, counts2],
                                  map_range=map_range, feature_names=list(features_names),
                                  name=self.name, metric=metric + " GAP")
