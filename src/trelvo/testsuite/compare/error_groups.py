"""Residual cluster comparison: how concentrated several models' errors are, cluster by cluster."""

from typing import Tuple, Union

import numpy as np

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.compare.utils import join_tables, repeated, run_each
from trelvo.testsuite.diagnose.error_groups import ErrorGroupsTest
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareErrorGroups"]


class CompareErrorGroups(TestBase):
    """The residual cluster tests of several models, with grouped bar charts.

    Cluster numbers of different models name unrelated clusters, so the
    cluster charts put the clusters of every model in rank order (worst
    first) and compare the models rank by rank; the cluster numbers stay in
    the table.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_error_groups"

    partition_needs = ErrorGroupsTest.partition_needs

    @check_types
    def run(self, dataset: str = "test", response_type: str = "abs_residual", metric: str = None,
            n_clusters: int = 10, cluster_method: str = "pam", sample_size: int = 2000,
            rf_n_estimators: int = 100, rf_max_depth: int = 5, random_state: int = 0,
            n_repeats: int = 10, perturb_features: Union[str, Tuple] = None,
            perturb_method: str = "normal", noise_level: Union[float, int] = 0.1,
            alpha: float = 0.1):
        """Compare the residual clusters of several models.

        Each model's samples are clustered by random-forest proximity on a
        residual response and the model is scored cluster by cluster, with the
        same settings for every model.

        Parameters
        ----------
        dataset : str, default "test"
            The partition to analyse: "main", "train" or "test".
        response_type : str, default "abs_residual"
            "abs_residual", "sq_residual", "abs_residual_perturb",
            "sq_residual_perturb" or "pi_width".
        metric : str, default None
            Classification: "ACC", "AUC", "F1", "LogLoss", "Brier" (default
            "AUC"); regression: "MSE", "MAE", "R2" (default "MSE").
        n_clusters : int, default 10
            The number of clusters.
        cluster_method : str, default "pam"
            The k-medoids method: "pam" or "alternate".
        sample_size : int, default 2000
            The size of the clustered subsample.
        rf_n_estimators : int, default 100
            The number of trees of the random forest.
        rf_max_depth : int, default 5
            The depth of those trees.
        random_state : int, default 0
            The seed of the forest, the subsample and the clustering.
        n_repeats : int, default 10
            The number of perturbed copies for the perturbed responses.
        perturb_features : str or tuple, default None
            The features to perturb; None perturbs every feature.
        perturb_method : str, default "normal"
            "normal" or "quantile".
        noise_level : float, default 0.1
            The size of the perturbation.
        alpha : float, default 0.1
            The target miscoverage rate of the "pi_width" intervals.

        Returns
        -------
        ValidationResult
            - key: "compare_error_groups"
            - data: the name of the data set
            - model: the list of compared model names
            - inputs: the input parameters
            - value: model name to that model's residual cluster value
              ("feature_importance", "cluster_labels", "clusters" with per
              cluster "score", "size", "residual" and "data_info", ...)
            - table: each model's clusters sorted by mean response, the model
              names as the outer column level
            - options: "cluster_residual" (the mean response of each model's
              clusters, worst first), "cluster_performance" (the metric of each
              model's clusters, worst first) and "feature_importance" (the
              importances of the residual forest of each model)

        Raises
        ------
        TypeError
            An argument of the wrong type (checked before any model runs); a
            model without a name, or models not given as a list or tuple.
        ValueError
            No model, two models with the same name, or what the residual
            cluster test refuses (an unknown response type, a label metric
            with "pi_width" on a classifier).

        Examples
        --------
        >>> result = ts.compare_error_groups(n_clusters=5)
        >>> result.table["XGB"]
        """
        inputs = {"alpha": alpha, "cluster_method": cluster_method, "dataset": dataset,
                  "metric": metric, "n_clusters": n_clusters, "n_repeats": n_repeats,
                  "noise_level": noise_level, "perturb_features": perturb_features,
                  "perturb_method": perturb_method, "random_state": random_state,
                  "response_type": response_type, "rf_max_depth": rf_max_depth,
                  "rf_n_estimators": rf_n_estimators, "sample_size": sample_size}
        results = run_each(ErrorGroupsTest, self.dataset, self.model, dataset=dataset,
                           response_type=response_type, metric=metric, n_clusters=n_clusters,
                           cluster_method=cluster_method, sample_size=sample_size,
                           rf_n_estimators=rf_n_estimators, rf_max_depth=rf_max_depth,
                           random_state=random_state, n_repeats=n_repeats,
                           perturb_features=perturb_features, perturb_method=perturb_method,
                           noise_level=noise_level, alpha=alpha)
        res_value_all = {name: result.value for name, result in results.items()}
        res_table_all = {name: result.table for name, result in results.items()}

        metric = self.default_metric(metric)
        score_sign = get_scorer_funcs(self.model[0], metric)[0]
        residuals = {name: table[response_type].to_numpy(dtype=float)
                     for name, table in res_table_all.items()}
        performance = {name: table[metric].to_numpy(dtype=float)
                       for name, table in res_table_all.items()}
        importances = {name: np.asarray(value["feature_importance"], dtype=float)
                       for name, value in res_value_all.items()}
        options = {
            "cluster_residual": self._visualize_ranked(residuals, -1, response_type,
                                                       "Cluster Residual"),
            "cluster_performance": self._visualize_ranked(performance, score_sign, metric,
                                                          "Cluster Performance"),
            "feature_importance": self._visualize_importance(
                importances, list(self.dataset.feature_names),
                "Feature Importance for RF " + response_type + " Model"),
        }
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[model.name for model in self.model], inputs=inputs,
                                value=res_value_all, table=join_tables(res_table_all),
                                options=options)

    @staticmethod
    def _visualize_ranked(scores, score_sign, axis_name, title):
        """Grouped bars of each model's cluster scores in rank order, worst cluster first.

        The worst cluster has the lowest ``score * score_sign``; empty clusters
        (NaN) come last.
        """
        x, y, counts = [], [], []
        for values in scores.values():
            finite = np.isfinite(values)
            order = np.concatenate([np.flatnonzero(finite)[np.argsort(
                values[finite] * score_sign, kind="stable")], np.flatnonzero(~finite)])
            x.extend(str(rank + 1) for rank in range(len(order)))
            y.extend(values[order])
            counts.append(len(order))
        chart = figvane.barplot(x=x, y=y, label=repeated(list(scores), counts),
                                orient="vertical")
        chart.set_xaxis(axis_name="Cluster Rank (Worst First)")
        chart.set_yaxis(axis_name=axis_name)
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title(title)
        return chart.render()

    @staticmethod
    def _visualize_importance(importances, feature_names, title):
        """Horizontal grouped bars of the residual forests' feature importances, one series per model."""
        x = [feature for _ in importances for feature in feature_names]
        y = np.concatenate(list(importances.values()))
        chart = figvane.barplot(x=x, y=y, label=repeated(list(importances),
                                                         [len(feature_names)] * len(importances)),
                                orient="horizontal")
        chart.set_xaxis(axis_name="Importance")
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title(title)
        return chart.render()
