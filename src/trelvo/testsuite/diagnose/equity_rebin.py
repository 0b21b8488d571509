"""Unfairness mitigation by binning: fairness and performance with one feature coarsened at a time."""

import numpy as np
import pandas as pd

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.arg_checks import check_binary_target
from trelvo.testsuite.utils.equity_utils import calculate_metric, dataset_groups
from trelvo.testsuite.utils.score_utils import float_labels, get_scorer_funcs
from trelvo.testsuite.utils.slicing_utils import get_slicing_bins
from trelvo.utils.constants import CLASSIFICATION, NUMERICAL, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["EquityRebin"]

BASELINE = "No Binning"
# metrics of predicted labels: precision and recall of probabilities are undefined
_LABEL_METRICS = ("PR", "RR")


def _binning_features(binning_features, names, types):
    """The features to bin, in order, each once; numerical ones only."""
    if binning_features is None:
        return [name for name, kind in zip(names, types) if kind == NUMERICAL]
    if isinstance(binning_features, str):
        binning_features = [binning_features]
    features = list(dict.fromkeys(binning_features))
    for name in features:
        if name not in names:
            raise ValueError("The binning feature %r is not a feature of the model." % (name,))
        if types[names.index(name)] != NUMERICAL:
            raise ValueError("The binning feature %r is %s; only numerical features are binned."
                             % (name, types[names.index(name)]))
    return features


class EquityRebin(TestBase):
    """Fairness and performance when one feature at a time is replaced by its bin means."""

    FAIRNESS_METRIC_REGRESSION = "SMD"
    FAIRNESS_METRIC_CLASSIFICATION = "AIR"

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_equity_rebin"

    @check_types
    def run(self, group_config, favorable_label: int = 1, dataset: str = "test",
            metric: str = None, performance_metric: str = None, binning_features=None,
            binning_method: str = "uniform", bins=10):
        """Unfairness mitigation by binning: fairness and performance after coarsening a feature.

        For each binning feature in turn, every present value of the feature
        is replaced by the mean of its bin and the model predicts again; the
        fairness metric of every group and the performance metric are then
        compared with those on the unchanged data ("No Binning", the dashed
        red lines of the charts).

        Parameters
        ----------
        group_config : dict
            The fairness groups, as for the fairness test.
        favorable_label : int, default 1
            The favourable outcome (1 or 0); regression: 1 when larger
            predictions are favourable.
        dataset : str, default "test"
            The partition: "main", "train" or "test".
        metric : str, default None
            The fairness metric: "SMD" (default for regression), "AIR"
            (default for classification, on the class-1 probabilities), "PR"
            or "RR" (on the predicted labels).
        performance_metric : str, default None
            "MSE", "MAE", "R2" for regression (default "MSE"); "ACC", "AUC",
            "F1", "LogLoss", "Brier" for classification (default "AUC").
        binning_features : str or tuple, default None
            The numerical features to bin, one at a time; None: every
            numerical feature of the model.
        binning_method : str, default "uniform"
            "uniform", "quantile", "auto-xgb1" or "precompute" (edges given
            in ``bins``).
        bins : int or dict, default 10
            The number of bins, or with "precompute" a dict from feature name
            to its edges, e.g. {"feature1": [0.1, 0.5, 0.9]}.

        Returns
        -------
        ValidationResult
            - key: "diagnose_equity_rebin"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: binned feature to {"Performance": {metric: score},
              "Fairness": {group: value}}
            - table: {"Fairness": features by groups, "Performance": the
              scores}, both indexed by "Features"
            - options: group name to its chart of the performance and
              fairness after binning each feature

        Raises
        ------
        TypeError
            An argument of the wrong type.
        ValueError
            A binning feature that is not a numerical feature of the model,
            an unknown metric, bad bins or a malformed group configuration.

        Examples
        --------
        >>> ts.diagnose_equity_rebin(group_config=groups, binning_method="quantile", bins=5)
        """
        inputs = {"binning_features": binning_features, "binning_method": binning_method,
                  "bins": bins, "dataset": dataset, "favorable_label": favorable_label,
                  "group_config": group_config, "metric": metric,
                  "performance_metric": performance_metric}
        ds = self.dataset
        names, types = list(ds.feature_names), list(ds.feature_types)
        features = _binning_features(binning_features, names, types)
        task_type = ds.task_type
        if metric is None:
            if task_type == REGRESSION:
                metric = self.FAIRNESS_METRIC_REGRESSION
            elif task_type == CLASSIFICATION:
                metric = self.FAIRNESS_METRIC_CLASSIFICATION
        if performance_metric is None:
            performance_metric = self.default_metric(None)
        check_binary_target(ds, "Fairness rebinning")
        X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
        score_func, predict_func = get_scorer_funcs(self.model, performance_metric)[1:]
        groups = dataset_groups(ds, dataset, group_config)
        X = np.asarray(X)
        labels = np.asarray(y).ravel()
        # text class labels as 1.0 (the greater label) and 0.0, as the scorers
        # code them, on the whole partition
        y = float_labels(labels)[0]
        response = self._response(X, task_type, metric=None)
        residuals = y - response.astype(float)

        auto = binning_method == "auto-xgb1"
        columns = list(range(len(names))) if auto else [names.index(f) for f in features]
        bins_dict = get_slicing_bins(
            X=X[:, columns], residuals=residuals, sample_weight=sample_weight,
            feature_names=[names[j] for j in columns], feature_types=[types[j] for j in columns],
            method=binning_method, bins=bins)[0] if columns else {}

        fairness_prediction = self._response(X, task_type, metric)
        performance_prediction = predict_func(X)
        steps = {}
        for step in [BASELINE] + features:
            fair = np.array(fairness_prediction, copy=True)
            perf = np.array(performance_prediction, copy=True)
            if step != BASELINE:
                self._bin_feature(X, names.index(step), np.asarray(bins_dict[step]), task_type,
                                  metric, predict_func, fair, perf)
            _, fair, perf = float_labels(labels, fair, perf)
            steps[step] = {
                "Performance": {performance_metric: score_func(y=y, prediction=perf,
                                                               sample_weight=sample_weight)},
                "Fairness": {name: calculate_metric(metric=metric, y=y, prediction=fair,
                                                    protected=entry["protected"],
                                                    reference=entry["reference"],
                                                    favorable_label=favorable_label)
                             for name, entry in groups.items()},
            }
        base_line = steps.pop(BASELINE)
        value = steps

        fairness = pd.DataFrame([value[f]["Fairness"] for f in features], index=features,
                                columns=list(groups))
        fairness.index.name = "Features"
        performance = pd.DataFrame(
            {performance_metric: [value[f]["Performance"][performance_metric] for f in features]},
            index=features)
        performance.index.name = "Features"
        options = {}
        for name in groups:
            options[name] = self._visualize(
                ticks=features, scores=performance[performance_metric].to_numpy(),
                fairness=fairness[name].to_numpy(), base_score=base_line["Performance"][
                    performance_metric], base_fairness=base_line["Fairness"][name],
                metric=metric, performance_metric=performance_metric, group_name=name)
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs,
                                value=value, table={"Fairness": fairness,
                                                    "Performance": performance},
                                options=options)

    def _response(self, X, task_type, metric):
        """What the fairness metric sees: predictions, probabilities, or labels for PR and RR."""
        if task_type == CLASSIFICATION and metric not in _LABEL_METRICS:
            return np.asarray(self.model.predict_proba(X))[:, 1]
        return np.asarray(self.model.predict(X)).ravel()

    def _bin_feature(self, X, column, edges, task_type, metric, predict_func, fair, perf):
        """Replace the present values of one column by their bin means and predict again.

        Works on a copy of ``X``; ``fair`` and ``perf`` are updated in place
        for the rows whose value changed.
        """
        if len(edges) < 2:
            return
        X_copy = np.array(X, copy=True)
        values = X[:, column].astype(float)
        present = ~np.isnan(values)
        index = np.digitize(values, edges[1:-1], right=False)
        for k in range(len(edges) - 1):
            rows = np.flatnonzero((index == k) & present)
            if rows.size == 0:
                continue
            X_copy[rows, column] = values[rows].mean()
            fair[rows] = self._response(X_copy[rows], task_type, metric)
            perf[rows] = predict_func(X_copy[rows])

    @staticmethod
    def _visualize(ticks, scores, fairness, base_score, base_fairness, metric,
                   performance_metric, group_name):
        metric_bar = figvane.barplot(ticks, scores, orient="horizontal")
        metric_bar.set_xaxis(axis_name=performance_metric)
        metric_bar.xAxis[0].splitNumber = 3
        metric_bar.add_vline(base_score, line_type="dashed", color="red")
        fairness_bar = figvane.barplot(ticks, np.asarray(fairness, dtype=float),
                                       orient="horizontal")
        fairness_bar.set_xaxis(axis_name=metric)
        fairness_bar.xAxis[0].splitNumber = 3
        fairness_bar.add_vline(base_fairness, line_type="dashed", color="red")
        chart = figvane.SubPlots([metric_bar, fairness_bar], subplots_grid=[10, 10], sharey="row",
                                 subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])
        chart.set_title(group_name)
        chart.set_yaxis(axis_name="Binning Features", name_location="end", name_gap=5)
        chart.set_tooltip(precision=4)
        return chart.render()
