"""Slicing overfit comparison: several models' train-test gaps on the same segments."""

from typing import Dict, Union

from trelvo.testsuite.compare import slicing
from trelvo.testsuite.compare.utils import join_tables
from trelvo.testsuite.diagnose.segment_gap import SegmentGap
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareSegmentGap"]


class CompareSegmentGap(SlicingTestBase):
    """The models' metric gap between two subsets on every segment of one feature."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_segment_gap"
        self.name = "Slicing Overfit Comparison"

    @check_types
    def run(self, features: str, train_dataset: str = "train", test_dataset: str = "test",
            metric: str = None, method: str = "uniform", bins: Union[int, Dict] = 10,
            n_estimators: int = 1000, threshold: Union[float, int] = None):
        """Compare where the models overfit: the train-test gap across the segments of one feature.

        The feature is cut into segments once, on the training subset and
        from the residuals of the first model; for every model the metric is
        scored on those segments of both subsets and the gap (test minus
        training) is compared.

        Parameters
        ----------
        features : str
            The feature to slice by.
        train_dataset : str, default "train"
            The training subset: "main", "train" or "test".
        test_dataset : str, default "test"
            The testing subset; it must differ from ``train_dataset``.
        metric : str, default None
            Regression: "MSE", "MAE", "R2" (default "MSE"); classification:
            "ACC", "AUC", "F1", "LogLoss", "Brier" (default "AUC").
        method : str, default "uniform"
            "uniform", "quantile", "auto-xgb1" or "precompute" (edges in
            ``bins``).
        bins : int or dict, default 10
            The number of bins, or with "precompute" a dict from feature
            name to its bin edges.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            The gap at which a segment is weak, for every model; None: each
            model's gap over the whole population.

        Returns
        -------
        ValidationResult
            - key: "compare_segment_gap"
            - data: the data set's name
            - model: the list of model names
            - inputs: the arguments of the call
            - value: model name to its gap records (see the slicing overfit
              test)
            - table: the models' gap tables side by side, in segment order
            - options: a chart of every model's gap over the segments

        Raises
        ------
        TypeError
            An argument of the wrong type, or more than one feature.
        ValueError
            Two models with the same name, the same subset twice, an unknown
            feature, method or metric, or bad bins.

        Examples
        --------
        >>> ts.compare_segment_gap(features="X1").plot()
        """
        inputs = {"bins": bins, "features": features, "method": method, "metric": metric,
                  "n_estimators": n_estimators, "test_dataset": test_dataset,
                  "threshold": threshold, "train_dataset": train_dataset}
        metric = self.default_metric(metric)
        if train_dataset == test_dataset:
            raise ValueError("train_dataset and test_dataset are both %r: the gap needs two "
                             "different subsets." % train_dataset)
        bins_dict = slicing.slicing_bins(self, features, train_dataset, method, bins,
                                         n_estimators)[0]
        results = slicing.run_models(self, SegmentGap, source=("gap", train_dataset, test_dataset),
                                     features=(features,), train_dataset=train_dataset,
                                     test_dataset=test_dataset, metric=metric,
                                     method="precompute", bins=bins_dict, threshold=threshold)
        value = {name: result.value for name, result in results.items()}
        table = join_tables({name: slicing.segment_table(result.table)
                                       for name, result in results.items()})
        options = slicing.segment_chart(self, features, value, "GAP", threshold, metric + " GAP",
                                        count_key=train_dataset + "-Size")
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[m.name for m in self.model], inputs=inputs, value=value,
                                table=table, options=options)
