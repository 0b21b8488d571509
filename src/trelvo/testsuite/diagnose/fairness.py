"""Fairness test: a fairness metric between the protected and reference side of every group."""

import numpy as np
import pandas as pd

import figvane
from trelvo.testsuite.base import TestBase, add_need
from trelvo.testsuite.utils.divergence_utils import _calculate_distance_metric, ecdf, get_data_distance
from trelvo.testsuite.utils.arg_checks import check_binary_target
from trelvo.testsuite.utils.equity_utils import calculate_metric, dataset_groups
from trelvo.testsuite.utils.score_utils import float_labels
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["FairnessTest", "fairness_needs"]

SUMMARY_KEY = "fairness"

# the fairness metrics that compare the predictions with the target; "AIR" and "SMD" do not
TARGET_METRICS = ("PR", "RR")


def fairness_needs(dataset, metric, target_read=False):
    """The partition need of a fairness run on ``dataset``: one row, and the target
    when ``metric`` compares with it (or ``target_read`` says that more of the run does)."""
    return add_need({}, dataset, target=target_read or metric in TARGET_METRICS)


def refuse_summary_name(group_config):
    """A group may not take the key of the summary chart."""
    if isinstance(group_config, dict) and SUMMARY_KEY in group_config:
        raise ValueError('A fairness group may not be named "%s": that key holds the chart of '
                         'all groups. Rename the group.' % SUMMARY_KEY)


class FairnessTest(TestBase):
    """Fairness of the model's outputs between the two sides of every group."""

    FAIRNESS_METRIC_REGRESSION = "SMD"
    FAIRNESS_METRIC_CLASSIFICATION = "AIR"

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_fairness"

    def partition_needs(self, arguments):
        return fairness_needs(arguments["dataset"], arguments["metric"])

    @check_types
    def run(self, group_config, favorable_label: int = 1, dataset: str = "test",
            metric: str = None, threshold=None):
        """Fairness test: a fairness metric between protected and reference samples.

        For every group of ``group_config`` the fairness metric compares the
        model's predictions on the protected side with those on the reference
        side. For a group defined by a feature, the distributions of the
        model's outputs (predictions, or class-1 probabilities) on the two
        sides are also compared by the two-sample Kolmogorov-Smirnov test.

        Parameters
        ----------
        group_config : dict
            Group name to its definition, e.g. {"Gender": {"feature":
            "Gender", "protected": "F", "reference": "M"}}; a side is a
            category or a range {"lower": ..., "upper": ...,
            "lower_inclusive": ..., "upper_inclusive": ...}; {"by_weights":
            True, "protected": column, "reference": column} takes membership
            weights from two protected columns. The name "fairness" is
            reserved.
        favorable_label : int, default 1
            The favourable outcome (1 or 0); regression: 1 when larger
            predictions are favourable.
        dataset : str, default "test"
            The partition to test: "main", "train" or "test".
        metric : str, default None
            "AIR" (adverse impact ratio), "SMD" (standardised mean
            difference), "PR" (precision ratio) or "RR" (recall ratio). None:
            "SMD" for regression, "AIR" for classification.
        threshold : float, default None
            Where to draw a reference line on the bar chart.

        Returns
        -------
        ValidationResult
            - key: "diagnose_fairness"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: group name to {"by_weights", "protected", "reference"
              (the row memberships), "distance" (the KS statistic; NaN for a
              weights group or an empty side) and, for a feature group,
              "data_info" (the positions of the two sides, to compare them
              with the data set's drift test)}
            - table: one row, the metric's name, with one column per group
            - options: the ECDF chart of each feature group under its name,
              and the bar chart of all groups under "fairness"

        Raises
        ------
        TypeError
            An argument of the wrong type, ``group_config`` included.
        ValueError
            A malformed group configuration (a group whose two parts are the
            same, for one), a group named "fairness", or an unknown metric. A
            category that no row holds is no error: its side is empty, its
            scores NaN, and a warning names it.

        Examples
        --------
        >>> ts.diagnose_fairness(group_config={"Gender": {"feature": "Gender",
        ...     "protected": "Female", "reference": "Male"}}).table
        """
        inputs = {"dataset": dataset, "favorable_label": favorable_label,
                  "group_config": group_config, "metric": metric, "threshold": threshold}
        refuse_summary_name(group_config)
        ds = self.dataset
        task_type = ds.task_type
        if metric is None:
            if task_type == REGRESSION:
                metric = self.FAIRNESS_METRIC_REGRESSION
            elif task_type == CLASSIFICATION:
                metric = self.FAIRNESS_METRIC_CLASSIFICATION
        check_binary_target(ds, "The fairness test")
        X, y, _ = ds.get_X_y_data(dataset=dataset)
        y = np.asarray(y).ravel()
        # the groups first: a bad configuration is refused before the model predicts
        groups = dataset_groups(ds, dataset, group_config)
        prediction = np.asarray(self.model.predict(X)).ravel()
        if task_type == CLASSIFICATION:
            # text class labels as 1.0 (the greater label) and 0.0, as the scorers
            # code them, on the whole partition
            y, prediction = float_labels(y, prediction)

        outputs = None
        fairness_scores, options = {}, {}
        for group_name, entry in groups.items():
            fairness_scores[group_name] = calculate_metric(
                metric=metric, y=y, prediction=prediction, protected=entry["protected"],
                reference=entry["reference"], favorable_label=favorable_label)
            entry["distance"] = np.nan
            if entry["by_weights"]:
                continue
            protected_idx = np.flatnonzero(np.asarray(entry["protected"]) == 1.0)
            reference_idx = np.flatnonzero(np.asarray(entry["reference"]) == 1.0)
            if outputs is None:
                outputs = (np.asarray(self.model.predict_proba(X))[:, 1]
                           if task_type == CLASSIFICATION else prediction)
            protected_sample, reference_sample = outputs[protected_idx], outputs[reference_idx]
            if len(protected_sample) and len(reference_sample):
                metric_score, p_value = _calculate_distance_metric(
                    reference_sample, protected_sample, distance_metric="KS")
            else:
                # one side has no sample here: there is no distance to measure
                metric_score, p_value = np.nan, np.nan
            refx, refy = _ecdf_or_empty(reference_sample)
            prox, proy = _ecdf_or_empty(protected_sample)
            options[group_name] = self._visualize_ecdf(
                refx=refx, refy=refy, prox=prox, proy=proy, metric_score=metric_score,
                p_value=p_value, group_name=group_name)
            entry["distance"] = metric_score
            entry["data_info"] = {"dataset1": dataset, "dataset2": dataset,
                                  "sample_idx1": protected_idx.tolist(),
                                  "sample_idx2": reference_idx.tolist(),
                                  "name1": "Protected", "name2": "Reference"}
        options[SUMMARY_KEY] = self._visualize_fairness(
            ticks=list(fairness_scores), scores=list(fairness_scores.values()), metric=metric,
            threshold=threshold)
        table = pd.DataFrame(fairness_scores, index=[metric])
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs,
                                value=groups, table=table, options=options)

    @staticmethod
    def _visualize_fairness(ticks, scores, metric, threshold=None):
        chart = figvane.barplot(x=ticks, y=scores, orient="vertical")
        chart.set_xaxis(axis_name="Group Names")
        chart.set_yaxis(axis_name=metric)
        chart.set_tooltip(precision=4)
        if threshold is not None:
            chart.add_hline(threshold, line_type="dashed", color="red")
        return chart.render()

    @staticmethod
    def _visualize_ecdf(refx, refy, prox, proy, metric_score, p_value, group_name):
        chart = figvane.lineplot(x=np.hstack([refx, prox]), y=np.hstack([refy, proy]),
                                 label=np.hstack([["Reference"] * len(refx),
                                                  ["Protected"] * len(prox)]),
                                 step="end")
        chart.set_xaxis(axis_name="prediction")
        chart.set_yaxis(axis_name="cdf")
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title("KS = " + format(metric_score, "0.4f") + "; p = " + format(p_value, "0.4f")
                        + " (" + str(group_name) + ")")
        return chart.render()

    @staticmethod
    def _visualize_distance(X, feature_names, feature_types, pgroup_weights, rgroup_weights,
                            distance_metric, psi_method, psi_bins):
        X = np.asarray(X)
        protected = np.asarray(pgroup_weights) == 1
        reference = np.asarray(rgroup_weights) == 1
        return get_data_distance(X=X[protected].astype(float), Y=X[reference].astype(float),
                                 x_name="Protected Samples", y_name="Reference Samples",
                                 feature_names=feature_names, feature_types=feature_types,
                                 distance_metric=distance_metric, psi_method=psi_method,
                                 psi_bins=psi_bins)


def _ecdf_or_empty(sample):
    """The ECDF of ``sample``; two empty arrays for an empty sample."""
    if len(sample) == 0:
        return np.zeros(0), np.zeros(0)
    return ecdf(sample)
