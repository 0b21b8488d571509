"""Resilience comparison: several models' scores on their worst samples, one line per model."""

from typing import Tuple

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.compare.utils import join_tables, run_each
from trelvo.testsuite.diagnose.resilience import ResilienceTest
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareResilience"]


class CompareResilience(TestBase):
    """The resilience tests of several models on one partition, with one multi-line chart."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_resilience"

    @check_types
    def run(self, dataset: str = "test", metric: str = None, method: str = "worst-sample",
            alphas: Tuple = None, n_clusters: int = 10, random_state: int = 0):
        """Compare model resilience under data shifts across several models.

        Every model is scored on the fractions of its worst samples of the same
        partition, found by the same method.

        Parameters
        ----------
        dataset : str, default "test"
            The data partition to analyse: "main", "train" or "test".
        metric : str, default None
            The performance metric. Classification: "ACC", "AUC", "F1",
            "LogLoss", "Brier" (default "AUC"); regression: "MSE", "MAE",
            "R2" (default "MSE").
        method : str, default "worst-sample"
            How the hard samples are found: "worst-sample" ranks the samples
            by their prediction error; "worst-cluster" groups the samples into
            clusters and picks the problematic clusters; "outer-sample" detects
            statistical outliers by PCA; "hard-sample" trains a metamodel to
            find inherently difficult samples.
        alphas : tuple of float, default None
            The fractions of worst samples, each within (0, 1]; None stands for
            0.1, 0.2, ..., 0.9, 1.0.
        n_clusters : int, default 10
            The number of clusters when ``method`` is "worst-cluster".
        random_state : int, default 0
            The random seed.

        Returns
        -------
        ValidationResult
            - key: "compare_resilience"
            - data: the name of the data set
            - model: the list of compared model names
            - inputs: the input parameters, as given
            - value: model name to that model's resilience value: per fraction
              of worst samples, "score" (the metric on that fraction) and
              "data_info" (the worst and the remaining samples, ready for the
              data set's ``shift_check_test``)
            - table: the performance metrics across the data fractions, the
              model names as the outer column level
            - options: a multi-line chart, one line per model, with the
              fraction of worst samples on the x-axis and the performance
              metric on the y-axis

        Raises
        ------
        TypeError
            An argument of the wrong type (checked before any model runs); a
            model without a name, or models not given as a list or tuple.
        ValueError
            No model, two models with the same name, or what the resilience
            test refuses (an unknown method or metric, an alpha outside (0, 1]).

        Examples
        --------
        >>> result = ts.compare_resilience(method="worst-cluster")
        >>> ds.shift_check_test(**result.value["XGB"][0.1]["data_info"])
        """
        inputs = {"alphas": alphas, "dataset": dataset, "method": method, "metric": metric,
                  "n_clusters": n_clusters, "random_state": random_state}
        results = run_each(ResilienceTest, self.dataset, self.model, dataset=dataset,
                           metric=metric, method=method, alphas=alphas, n_clusters=n_clusters,
                           random_state=random_state)
        fractions, scores, labels = [], [], []
        res_value_all, res_table_all = {}, {}
        for name, result in results.items():
            res_value_all[name] = result.value
            res_table_all[name] = result.table
            for fraction, record in result.value.items():
                fractions.append(fraction)
                scores.append(record["score"])
                labels.append(name)

        chart = figvane.lineplot(x=fractions, y=scores, label=labels)
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title("Resilience Performance")
        chart.set_xaxis(axis_name="Fractions of Worst Samples")
        chart.set_yaxis(axis_name=metric)
        options = chart.render()

        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[model.name for model in self.model], inputs=inputs,
                                value=res_value_all, table=join_tables(res_table_all),
                                options=options)
