"""Slicing accuracy comparison: several models' metric on the same segments of one feature."""

from typing import Dict, Union

from trelvo.testsuite.compare import slicing
from trelvo.testsuite.compare.utils import join_tables
from trelvo.testsuite.diagnose.segment_score import SegmentScore
from trelvo.testsuite.utils.partition_reads import SharedReads
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareSegmentScore"]


class CompareSegmentScore(SlicingTestBase):
    """The models' metric on every segment of one feature, the segments shared by all models."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_segment_score"
        self.name = "Slicing Accuracy Comparison"

    @check_types
    def run(self, features: str, dataset: str = "test", method: str = "uniform",
            bins: Union[int, Dict] = 10, metric: str = None, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Compare the models' performance across the segments of one feature.

        The feature is cut into segments once, from the residuals of the
        first model, and every model's metric is computed on exactly those
        segments.

        Parameters
        ----------
        features : str
            The feature to slice by.
        dataset : str, default "test"
            The subset evaluated: "main", "train" or "test".
        method : str, default "uniform"
            How a numerical feature is cut: "uniform" (equal width),
            "quantile" (equal frequency), "auto-xgb1" (bins of depth-one
            XGBoost trees) or "precompute" (the edges given in ``bins``).
        bins : int or dict, default 10
            The number of bins ("quantile": the largest number; "auto-xgb1":
            XGBoost's maximum bin count), or with "precompute" a dict from
            feature name to its bin edges. Categorical features take no bins.
        metric : str, default None
            Regression: "MSE", "MAE", "R2" (default "MSE"); classification:
            "ACC", "AUC", "F1", "LogLoss", "Brier" (default "AUC").
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            A reference level drawn as a dashed line; None draws none.

        Returns
        -------
        ValidationResult
            - key: "compare_segment_score"
            - data: the data set's name
            - model: the list of model names
            - inputs: the arguments of the call
            - value: model name to its segment rows ("Feature", "Segment",
              "Size", the metric, "Sample_ID", "Sample_Dataset",
              "Segment_Info", "Threshold", "Weak")
            - table: the models' segment tables side by side, in segment
              order
            - options: a chart of every model's metric over the segments,
              above the segment sizes

        Raises
        ------
        TypeError
            An argument of the wrong type, or more than one feature.
        ValueError
            Two models with the same name, an unknown feature, method or
            metric, or bad bins.

        Examples
        --------
        >>> ts.compare_segment_score(features="X1", method="quantile").plot()
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method,
                  "metric": metric, "n_estimators": n_estimators, "threshold": threshold}
        metric = self.default_metric(metric)
        models = list(self.model)
        if models:
            get_scorer_funcs(models[0], metric)
        # the models' runs read the subset, bin it and group its rows once
        shared = SharedReads()
        bins_dict = slicing.slicing_bins(self, features, dataset, method, bins, n_estimators,
                                         shared=shared, counts=False)[0]
        results = slicing.run_models(self, SegmentScore, source=("partition", dataset),
                                     shared=shared, features=(features,), dataset=dataset,
                                     method="precompute", bins=bins_dict, metric=metric,
                                     threshold=threshold)
        value = {name: result.value for name, result in results.items()}
        table = join_tables({name: slicing.segment_table(result.table)
                                       for name, result in results.items()})
        options = slicing.segment_chart(self, features, value, metric, threshold, metric)
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[m.name for m in models], inputs=inputs, value=value,
                                table=table, options=options)
