"""Slicing robustness comparison: several models' metric under input noise on the same segments."""

from typing import Dict, Tuple, Union

from trelvo.testsuite.compare import slicing
from trelvo.testsuite.compare.utils import join_tables
from trelvo.testsuite.diagnose.segment_noise import SegmentNoise
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareSegmentNoise"]


class CompareSegmentNoise(SlicingTestBase):
    """The models' metric on perturbed inputs, on every segment of one feature."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_segment_noise"
        self.name = "Slicing Robustness Comparison"

    @check_types
    def run(self, features: str, dataset: str = "test", method: str = "uniform",
            bins: Union[int, Dict] = 10, metric: str = None, threshold: Union[float, int] = None,
            n_estimators: int = 1000, n_repeats: int = 10,
            perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_levels: Union[float, int] = 0.1, random_state: int = 0):
        """Compare how the models keep their performance under noise, segment by segment.

        The feature is cut into segments once, from the residuals of the
        first model; for every model the inputs are perturbed as in the
        robustness test and the metric on the perturbed predictions is
        computed on every segment.

        Parameters
        ----------
        features : str
            The feature to slice by.
        dataset : str, default "test"
            The subset evaluated: "main", "train" or "test".
        method : str, default "uniform"
            "uniform", "quantile", "auto-xgb1" or "precompute" (edges in
            ``bins``).
        bins : int or dict, default 10
            The number of bins, or with "precompute" a dict from feature
            name to its bin edges.
        metric : str, default None
            Regression: "MSE", "MAE", "R2" (default "MSE"); classification:
            "ACC", "AUC", "F1", "LogLoss", "Brier" (default "AUC").
        threshold : float or int, default None
            The score at which a segment is weak, for every model; None: each
            model's perturbed score over the whole subset.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        n_repeats : int, default 10
            The number of perturbations averaged.
        perturb_features : str or tuple, default None
            The features perturbed; None: every feature.
        perturb_method : str, default "normal"
            How the inputs are perturbed, as in the robustness test.
        noise_levels : float or int, default 0.1
            The noise level.
        random_state : int, default 0
            The seed of the perturbations, the same for every model.

        Returns
        -------
        ValidationResult
            - key: "compare_segment_noise"
            - data: the data set's name
            - model: the list of model names
            - inputs: the arguments of the call
            - value: model name to its segment rows
            - table: the models' segment tables side by side, in segment
              order
            - options: a chart of every model's perturbed metric over the
              segments

        Raises
        ------
        TypeError
            An argument of the wrong type, or more than one feature.
        ValueError
            Two models with the same name, an unknown feature, method or
            metric, or bad bins.

        Examples
        --------
        >>> ts.compare_segment_noise(features="X1", noise_levels=0.2).plot()
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method,
                  "metric": metric, "n_estimators": n_estimators, "n_repeats": n_repeats,
                  "noise_levels": noise_levels, "perturb_features": perturb_features,
                  "perturb_method": perturb_method, "random_state": random_state,
                  "threshold": threshold}
        metric = self.default_metric(metric)
        bins_dict = slicing.slicing_bins(self, features, dataset, method, bins, n_estimators)[0]
        # n_repeats and random_state reach every model's run: what inputs records is
        # what was computed
        results = slicing.run_models(
            self, SegmentNoise, source=("partition", dataset), features=(features,),
            dataset=dataset, perturb_features=perturb_features, perturb_method=perturb_method,
            method="precompute", bins=bins_dict, metric=metric, noise_levels=noise_levels,
            threshold=threshold, n_repeats=n_repeats, random_state=random_state)
        value = {name: result.value for name, result in results.items()}
        table = join_tables({name: slicing.segment_table(result.table)
                             for name, result in results.items()})
        options = slicing.segment_chart(self, features, value, metric, threshold, metric)
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[m.name for m in self.model], inputs=inputs, value=value,
                                table=table, options=options)
