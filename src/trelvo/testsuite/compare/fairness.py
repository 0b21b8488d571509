"""Fairness comparison: several models' fairness metric and KS distance per group."""

import numpy as np

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.compare.utils import join_tables, repeated, run_each
from trelvo.testsuite.diagnose.fairness import FairnessTest, fairness_needs
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareFairness"]


class CompareFairness(TestBase):
    """The fairness tests of several models on the same groups, with two grouped bar charts."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_fairness"

    def partition_needs(self, arguments):
        return fairness_needs(arguments["dataset"], arguments["metric"])

    @check_types
    def run(self, group_config, favorable_label: int = 1, dataset: str = "test",
            metric: str = None, threshold=None):
        """Compare the fairness of several models between protected and reference groups.

        Every model's predictions are compared between the protected and the
        reference side of each group of ``group_config`` by the fairness
        metric, and for a group defined by a feature also by the two-sample
        Kolmogorov-Smirnov distance of the model's outputs on the two sides.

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
            Where to draw a reference line on the fairness chart.

        Returns
        -------
        ValidationResult
            - key: "compare_fairness"
            - data: the name of the data set
            - model: the list of compared model names
            - inputs: the input parameters
            - value: model name to that model's fairness value: group name to
              {"by_weights", "protected", "reference", "distance" (the KS
              statistic; NaN for a weights group or an empty side) and, for a
              feature group, "data_info"}
            - table: one row, the metric's name, with a column per model
              (outer level) and group (inner level)
            - options: "fairness", the metric per group with one bar series
              per model, and "distance", the KS distance per group with one
              bar series per model

        Raises
        ------
        TypeError
            An argument of the wrong type (checked before any model runs); a
            model without a name, or models not given as a list or tuple.
        ValueError
            No model, two models with the same name, a malformed group
            configuration, a group named "fairness", or an unknown metric.

        Examples
        --------
        >>> result = ts.compare_fairness(group_config={"Gender": {"feature": "Gender",
        ...     "protected": "Female", "reference": "Male"}}, threshold=0.8)
        >>> result.plot(name="fairness")
        """
        inputs = {"dataset": dataset, "favorable_label": favorable_label,
                  "group_config": group_config, "metric": metric, "threshold": threshold}
        results = run_each(FairnessTest, self.dataset, self.model, group_config=group_config,
                           favorable_label=favorable_label, dataset=dataset, metric=metric,
                           threshold=threshold)
        res_value_all = {name: result.value for name, result in results.items()}
        res_table_all = {name: result.table for name, result in results.items()}

        names = list(res_table_all)
        groups = [list(table.columns) for table in res_table_all.values()]
        counts = [len(g) for g in groups]
        x = [group for model_groups in groups for group in model_groups]
        label = repeated(names, counts)
        fairness = np.concatenate([table.iloc[0].to_numpy(dtype=float)
                                   for table in res_table_all.values()])
        distance = np.array([res_value_all[name][group]["distance"]
                             for name, model_groups in zip(names, groups)
                             for group in model_groups], dtype=float)
        metric_name = str(res_table_all[names[-1]].index[0])
        options = {
            "fairness": self._visualize_groups(x, fairness, label, metric_name,
                                               "Fairness Comparison", threshold),
            "distance": self._visualize_groups(x, distance, label, "KS",
                                               "KS Distance Comparison"),
        }
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[model.name for model in self.model], inputs=inputs,
                                value=res_value_all, table=join_tables(res_table_all),
                                options=options)

    @staticmethod
    def _visualize_groups(x, y, label, axis_name, title, threshold=None):
        """Grouped bars: the groups on the category axis, one series per model."""
        chart = figvane.barplot(x=x, y=y, label=label, orient="vertical")
        chart.set_xaxis(axis_name="Group Names")
        chart.set_yaxis(axis_name=axis_name)
        chart.set_tooltip(precision=4)
        if threshold is not None:
            chart.add_hline(threshold, line_type="dashed", color="red")
        chart.set_legend()
        chart.set_title(title)
        return chart.render()
