"""Slicing reliability comparison: several models' prediction intervals on the same segments."""

from typing import Dict, Union

from trelvo.testsuite.compare import slicing
from trelvo.testsuite.compare.utils import join_tables
from trelvo.testsuite.diagnose.segment_interval import SegmentInterval
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareSegmentInterval"]

_SCORE_KEYS = {"width": "Width", "coverage": "Coverage"}


class CompareSegmentInterval(SlicingTestBase):
    """The models' interval width or coverage on every segment of one feature."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_segment_interval"
        self.name = "Slicing Reliability Comparison"

    partition_needs = SegmentInterval.partition_needs

    @check_types
    def run(self, features: str, train_dataset: str = "test", test_dataset: str = "test",
            test_size: float = 0.5, method: str = "uniform", bins: Union[int, Dict] = 10,
            n_estimators: int = 1000, threshold: Union[float, int] = None, metric: str = "width",
            alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        """Compare the reliability of the models' prediction intervals, segment by segment.

        The feature is cut into segments once, on the training subset and
        from the residuals of the first model; for every model the
        split-conformal intervals of the reliability test are summarised on
        every segment as their mean width or their coverage.

        Parameters
        ----------
        features : str
            The feature to slice by.
        train_dataset : str, default "test"
            The subset the segments come from and the intervals are
            calibrated on: "main", "train" or "test".
        test_dataset : str, default "test"
            The subset the intervals are evaluated on.
        test_size : float, default 0.5
            The share held out for evaluation when both subsets are the same.
        method : str, default "uniform"
            "uniform", "quantile", "auto-xgb1" or "precompute" (edges in
            ``bins``).
        bins : int or dict, default 10
            The number of bins, or with "precompute" a dict from feature
            name to its bin edges.
        n_estimators : int, default 1000
            The number of XGBoost trees of "auto-xgb1".
        threshold : float or int, default None
            The value at which a segment is weak; None: as in the slicing
            reliability test.
        metric : str, default "width"
            "width" (mean interval width; classification: mean set size) or
            "coverage" (share of samples whose target the interval covers).
        alpha : float, default 0.1
            The miscoverage level: the intervals aim at 1 - alpha coverage.
        max_depth : int, default 5
            The depth of the trees that make the intervals adaptive.
        random_state : int, default 0
            The seed of the split, the same for every model.

        Returns
        -------
        ValidationResult
            - key: "compare_segment_interval"
            - data: the data set's name
            - model: the list of model names
            - inputs: the arguments of the call
            - value: model name to its segment rows (the metric under
              "Width" or "Coverage")
            - table: the models' segment tables side by side, in segment
              order
            - options: a chart of every model's width or coverage over the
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
        >>> ts.compare_segment_interval(features="X1", metric="coverage").plot()
        """
        inputs = {"alpha": alpha, "bins": bins, "features": features, "max_depth": max_depth,
                  "method": method, "metric": metric, "n_estimators": n_estimators,
                  "random_state": random_state, "test_dataset": test_dataset,
                  "test_size": test_size, "threshold": threshold, "train_dataset": train_dataset}
        bins_dict = slicing.slicing_bins(self, features, train_dataset, method, bins,
                                         n_estimators)[0]
        # test_size, alpha and random_state reach every model's run: what inputs records
        # is what was computed
        results = slicing.run_models(
            self, SegmentInterval,
            source=("interval", train_dataset, test_dataset, test_size, random_state),
            features=(features,), train_dataset=train_dataset, test_dataset=test_dataset,
            test_size=test_size, method="precompute", bins=bins_dict, threshold=threshold,
            metric=metric, alpha=alpha, max_depth=max_depth, random_state=random_state)
        value = {name: result.value for name, result in results.items()}
        table = join_tables({name: slicing.segment_table(result.table)
                             for name, result in results.items()})
        score_key = _SCORE_KEYS.get(metric.lower(), metric)
        options = slicing.segment_chart(self, features, value, score_key, threshold, score_key)
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[m.name for m in self.model], inputs=inputs, value=value,
                                table=table, options=options)
