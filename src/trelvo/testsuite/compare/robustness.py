"""Robustness comparison: several models' scores under the same input perturbations."""

from typing import Tuple, Union

import numpy as np

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.compare.utils import join_tables, repeated, run_each
from trelvo.testsuite.diagnose.robustness import RobustnessTest
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareRobustness", "ALL_FEATURES"]

# the dashboard's choice for "perturb every feature"
ALL_FEATURES = "All Features"


class CompareRobustness(TestBase):
    """The robustness tests of several models, with one line of mean score per model."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_robustness"

    @check_types
    def run(self, dataset: str = "test", metric: str = None, n_repeats: int = 10,
            perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0):
        """Compare model robustness under the same feature perturbations across several models.

        Every model is scored on the same perturbed copies of the partition
        (same features, method, noise levels and seeds).

        Parameters
        ----------
        dataset : str, default "test"
            The partition to evaluate: "main", "train" or "test".
        metric : str, default None
            "MSE", "MAE" or "R2" for regression; "ACC", "AUC", "F1", "LogLoss"
            or "Brier" for classification. None takes the task's default, "MSE"
            for regression and "AUC" for classification.
        n_repeats : int, default 10
            The number of perturbed copies per noise level, at least 1.
        perturb_features : str or tuple, default None
            One feature name or a sequence of names; None (or "All Features",
            unless a feature has that name) perturbs every feature.
        perturb_method : str, default "normal"
            How numerical features are perturbed: "normal" (Gaussian noise of
            ``noise_level`` standard deviations) or "quantile" (a uniform shift
            of the empirical rank). Categorical features are re-drawn with
            probability ``noise_level``.
        noise_levels : float, int or tuple, default 0.1
            One noise level or a sequence of them.
        random_state : int, default 0
            The seed of repeat 0; repeat i uses ``random_state + i``.

        Returns
        -------
        ValidationResult
            - key: "compare_robustness"
            - data: the name of the data set
            - model: the list of compared model names
            - inputs: the input parameters, as given
            - value: model name to that model's robustness value: per noise
              level, "score" (the perturbed predictions of each repeat) and
              "data_info" (the least robust samples against the others, ready
              for the data set's ``shift_check_test``)
            - table: the score of each repeat (rows) at each noise level
              (columns; 0.0 is the unperturbed score), the model names as the
              outer column level
            - options: one line chart, the mean score over the repeats against
              the noise level, one line per model

        Raises
        ------
        TypeError
            An argument of the wrong type (checked before any model runs); a
            model without a name, or models not given as a list or tuple.
        ValueError
            No model, two models with the same name, or what the robustness
            test refuses (``n_repeats`` below 1, an unknown feature or metric).

        Examples
        --------
        >>> result = ts.compare_robustness(noise_levels=(0.1, 0.2, 0.3))
        >>> result.table["XGB"].mean()
        """
        inputs = {"dataset": dataset, "metric": metric, "n_repeats": n_repeats,
                  "noise_levels": noise_levels, "perturb_features": perturb_features,
                  "perturb_method": perturb_method, "random_state": random_state}
        if perturb_features == ALL_FEATURES and ALL_FEATURES not in self.dataset.feature_names:
            perturb_features = None
        results = run_each(RobustnessTest, self.dataset, self.model, dataset=dataset,
                           metric=metric, n_repeats=n_repeats, perturb_features=perturb_features,
                           perturb_method=perturb_method, noise_levels=noise_levels,
                           random_state=random_state)
        res_value_all = {name: result.value for name, result in results.items()}
        res_table_all = {name: result.table for name, result in results.items()}
        options = self._visualize_robustness(res_table_all, self.default_metric(metric))
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[model.name for model in self.model], inputs=inputs,
                                value=res_value_all, table=join_tables(res_table_all),
                                options=options)

    @staticmethod
    def _visualize_robustness(tables, metric):
        """The mean score over the repeats against the noise level, one line per model.

        ``tables`` maps a model name to its robustness table (repeats as rows,
        noise levels as columns); the points of a line go by ascending level.
        """
        levels, means, counts = [], [], []
        for table in tables.values():
            level = np.asarray(table.columns, dtype=float)
            mean = table.to_numpy(dtype=float).mean(axis=0)
            order = np.argsort(level, kind="stable")
            levels.append(level[order])
            means.append(mean[order])
            counts.append(len(order))
        chart = figvane.lineplot(x=np.concatenate(levels), y=np.concatenate(means),
                                 label=repeated(list(tables), counts), symbol="circle")
        chart.set_xaxis(axis_name="Level of Perturbation")
        chart.set_yaxis(axis_name=metric)
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title("Perturbed Model Performance")
        return chart.render()
