"""Reliability comparison: several models' conformal interval widths and coverages."""

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.compare.utils import join_tables, run_each
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareReliability"]

WIDTH, COVERAGE = "Avg.Width", "Avg.Coverage"


class CompareReliability(TestBase):
    """The reliability tests of several models, with a width and a coverage chart."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_reliability"

    partition_needs = ReliabilityTest.partition_needs

    @check_types
    def run(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
            alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        """Compare the reliability of several models by split conformal prediction.

        Every model gets conformal prediction intervals (regression) or
        prediction sets (classification) calibrated and evaluated on the same
        samples; a more reliable model reaches the target coverage with
        narrower intervals or smaller sets.

        Parameters
        ----------
        train_dataset : str, default "test"
            The partition that gives the calibration data.
        test_dataset : str, default "test"
            The partition that gives the evaluation data. When it equals
            ``train_dataset`` the partition is split into a calibration and an
            evaluation share.
        test_size : float, default 0.5
            The share of the partition that becomes evaluation data when the
            two partition names are equal.
        alpha : float, default 0.1
            The target miscoverage rate (0.1 aims at 90% coverage).
        max_depth : int, default 5
            The depth limit of the regression quantile models.
        random_state : int, default 0
            The seed of the split of one partition and of the calibration.

        Returns
        -------
        ValidationResult
            - key: "compare_reliability"
            - data: the name of the data set
            - model: the list of compared model names
            - inputs: the input parameters
            - value: model name to that model's reliability value: "interval"
              (the evaluation rows with their predictions, coverages and
              widths) and "data_info" (the unreliable samples, the widest
              tenth of the intervals or the sets that are not a single label,
              against the others, ready for the data set's drift test)
            - table: "Avg.Width" and "Avg.Coverage", the model names as the
              outer column level
            - options: "width", the average interval width (set size for
              classification) per model, and "coverage", the average coverage
              per model with the target coverage 1 - ``alpha`` as a dashed line

        Raises
        ------
        TypeError
            An argument of the wrong type (checked before any model runs); a
            model without a name, or models not given as a list or tuple.
        ValueError
            No model, two models with the same name, or a task type that is
            neither regression nor classification.

        Examples
        --------
        >>> result = ts.compare_reliability(alpha=0.05)
        >>> result.table.xs("Avg.Width", axis=1, level=1)
        """
        inputs = {"alpha": alpha, "max_depth": max_depth, "random_state": random_state,
                  "test_dataset": test_dataset, "test_size": test_size,
                  "train_dataset": train_dataset}
        results = run_each(ReliabilityTest, self.dataset, self.model,
                           train_dataset=train_dataset, test_dataset=test_dataset,
                           test_size=test_size, alpha=alpha, max_depth=max_depth,
                           random_state=random_state)
        res_value_all = {name: result.value for name, result in results.items()}
        res_table_all = {name: result.table for name, result in results.items()}
        names = list(res_table_all)
        widths = [float(res_table_all[name][WIDTH].iloc[0]) for name in names]
        coverages = [float(res_table_all[name][COVERAGE].iloc[0]) for name in names]
        options = {
            "width": self._visualize_models(names, widths, WIDTH, "Average Interval Width"),
            "coverage": self._visualize_models(names, coverages, COVERAGE, "Average Coverage",
                                               target=1 - alpha),
        }
        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[model.name for model in self.model], inputs=inputs,
                                value=res_value_all, table=join_tables(res_table_all),
                                options=options)

    @staticmethod
    def _visualize_models(names, values, axis_name, title, target=None):
        """One bar per model, each model its own series; ``target`` draws a dashed red line.

        The series are stacked so that each model's single bar fills its
        category instead of leaving room for the other models' empty slots.
        """
        chart = figvane.barplot(x=names, y=values, label=names, orient="vertical",
                                multiple="stack")
        chart.set_xaxis(axis_name="Models")
        chart.set_yaxis(axis_name=axis_name)
        if target is not None:
            chart.add_hline(target, line_type="dashed", color="red")
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title(title)
        return chart.render()
