"""Slicing fairness comparison: several models' fairness metric on the same segments."""

from typing import Dict, Union

from trelvo.testsuite.compare import slicing
from trelvo.testsuite.compare.utils import join_tables
from trelvo.testsuite.diagnose.segment_equity import SegmentEquity
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareSegmentEquity"]


class CompareSegmentEquity(SlicingTestBase):
    """The models' fairness metric, group by group, on every segment of one feature."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_segment_equity"
        self.name = "Slicing Fairness Comparison"

    partition_needs = SegmentEquity.partition_needs

    @check_types
    def run(self, group_config, features: str, favorable_label: int = 1, dataset: str = "test",
            metric: str = None, method: str = "uniform", bins: Union[int, Dict] = 10,
            n_estimators: int = 1000, threshold: Union[float, int] = None):
        """Compare the models' fairness across the segments of one feature, group by group.

        The feature is cut into segments once, from the residuals of the
        first model; for every model and every group of ``group_config`` the
        fairness metric compares the protected and reference samples of each
        segment.

        Parameters
        ----------
        group_config : dict
            The fairness groups, as for the slicing fairness test.
        features : str
            The feature to slice by.
        favorable_label : int, default 1
            The favourable outcome (1 or 0).
        dataset : str, default "test"
            The subset evaluated: "main", "train" or "test".
        metric : str, default None
            "AIR", "SMD", "PR" or "RR"; None: "SMD" for regression, "AIR"
            for classification.
        method : str, default "uniform"
            "uniform", "quantile", "auto-xgb1" or "precompute" (edges in
            ``bins``).
        bins : int or dict, default 10
            The number of bins, or with "precompute" a dict from feature
            name to its bin edges.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            The fairness value at which a segment is weak; None: each model's
            and group's metric over the whole subset.

        Returns
        -------
        ValidationResult
            - key: "compare_segment_equity"
            - data: the data set's name
            - model: the list of model names
            - inputs: the arguments of the call
            - value: model name to group name to its segment rows
            - table: group name to the models' segment tables side by side,
              in segment order
            - options: group name to a chart of every model's metric over
              the segments

        Raises
        ------
        TypeError
            An argument of the wrong type, or more than one feature.
        ValueError
            Two models with the same name, an unknown feature, method or
            metric, bad bins or a malformed group configuration.

        Examples
        --------
        >>> ts.compare_segment_equity(group_config=groups, features="X1").plot()
        """
        inputs = {"bins": bins, "dataset": dataset, "favorable_label": favorable_label,
                  "features": features, "group_config": group_config, "method": method,
                  "metric": metric, "n_estimators": n_estimators, "threshold": threshold}
        if metric is None:
            if self.dataset.task_type == REGRESSION:
                metric = SegmentEquity.FAIRNESS_METRIC_REGRESSION
            elif self.dataset.task_type == CLASSIFICATION:
                metric = SegmentEquity.FAIRNESS_METRIC_CLASSIFICATION
        bins_dict = slicing.slicing_bins(self, features, dataset, method, bins, n_estimators)[0]
        results = slicing.run_models(self, SegmentEquity, source=("partition", dataset),
                                     group_config=group_config, features=(features,),
                                     favorable_label=favorable_label, dataset=dataset,
                                     metric=metric, method="precompute", bins=bins_dict,
                                     threshold=threshold)
        value = {name: result.value for name, result in results.items()}
        groups = list(next(iter(value.values()))) if value else []
        table = {group: join_tables({name: slicing.segment_table(result.table[group])
                                               for name, result in results.items()})
                 for group in groups}
        options = {group: slicing.segment_chart(
            self, features, {name: rows[group] for name, rows in value.items()}, metric,
            threshold, metric, name="%s (%s)" % (self.name, group)) for group in groups}
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[m.name for m in self.model], inputs=inputs, value=value,
                                table=table, options=options)
