"""Accuracy table comparison: several models' metrics on two partitions, side by side."""

from typing import Tuple, Union

import numpy as np

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.compare.utils import join_tables, run_each
from trelvo.testsuite.diagnose.accuracy import AccuracyTable
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["CompareAccuracyTable"]


class CompareAccuracyTable(TestBase):
    """The accuracy tables of several models, with one grouped bar chart per metric."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_accuracy_table"

    @check_types
    def run(self, train_dataset: str = "train", test_dataset: str = "test",
            metric: Union[str, Tuple] = None):
        """Compare predictive performance metrics across multiple models.

        Evaluates and compares the predictive performance of multiple models
        using the given metrics on both the training and the test datasets.

        Parameters
        ----------
        train_dataset : str, default "train"
            The partition that gives the train score: "main", "train" or "test".
        test_dataset : str, default "test"
            The partition that gives the test score: "main", "train" or "test".
        metric : str or sequence of str, default None
            The metric name, or a sequence (tuple, list, ...) of names. None takes the default metrics: "MSE",
            "MAE" and "R2" for regression; "ACC", "AUC", "F1", "LogLoss" and
            "Brier" for classification.

        Returns
        -------
        ValidationResult
            - key: "compare_accuracy_table"
            - data: the name of the data set
            - model: the list of model names compared
            - inputs: the input parameters
            - value: model name to metric name to {``train_dataset``:
              train_score, ``test_dataset``: test_score, "GAP": test_score -
              train_score}
            - table: a data frame of detailed performance metrics, the model
              names as the outer column level
            - options: one bar plot per metric name, with the model names on
              the x-axis and the metric on the y-axis; ``plot()`` shows them
              all and ``plot(name=metric_name)`` one of them

        Raises
        ------
        TypeError
            ``train_dataset`` or ``test_dataset`` is not a str; a model without
            a name, or models not given as a list or tuple.
        ValueError
            No model, two models with the same name, or what the accuracy
            table refuses (an unknown partition or metric).

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*accuracy_table*.py

        >>> result = ts.compare_accuracy_table(metric=("MSE", "R2"))
        >>> result.plot(name="MSE")
        """
        inputs = {"metric": metric, "test_dataset": test_dataset, "train_dataset": train_dataset}
        results = run_each(AccuracyTable, self.dataset, self.model, train_dataset=train_dataset,
                           test_dataset=test_dataset, metric=metric)
        res_value_all = {name: result.value for name, result in results.items()}
        res_table_all = {name: result.table for name, result in results.items()}

        options_all = {}
        last_value = res_value_all[list(res_value_all)[-1]]
        ticks = list(res_value_all)
        for metric_name in last_value:
            train_scores = np.array([value[metric_name][train_dataset]
                                     for value in res_value_all.values()])
            test_scores = np.array([value[metric_name][test_dataset]
                                    for value in res_value_all.values()])
            scores = {train_dataset: train_scores, test_dataset: test_scores}
            labels = {train_dataset: [train_dataset] * len(train_scores),
                      test_dataset: [test_dataset] * len(test_scores)}
            options_all[metric_name] = self._visualize_metrics(scores=scores, ticks=ticks,
                                                               labels=labels, metric=metric_name)

        return ValidationResult(key=self.key, data=self.dataset.name,
                                model=[model.name for model in self.model], inputs=inputs,
                                value=res_value_all, table=join_tables(res_table_all),
                                options=options_all)

    @staticmethod
    def _visualize_metrics(scores, ticks, labels, metric):
        """Bars of one metric: the models on the category axis, one series per partition."""
        grids_x_all, grids_y_all, grids_label_all = [], [], []
        for subset, subset_scores in scores.items():
            grids_x_all.append(list(ticks))
            grids_y_all.append(subset_scores)
            grids_label_all.append(labels[subset])
        x = np.array(grids_x_all).ravel()
        y = np.array(grids_y_all, dtype=float).ravel()
        label = np.array(grids_label_all).ravel()
        mainplot = figvane.barplot(x=x, y=y, label=label, orient="vertical")
        mainplot.set_yaxis(axis_name=metric)
        mainplot.set_xaxis(axis_label_rotate=45)
        mainplot.set_title("Accuracy Comparison")
        mainplot.set_legend()
        mainplot.set_tooltip(precision=4)
        return mainplot.render()
