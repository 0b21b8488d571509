"""Accuracy table: a model's metrics on two partitions and the gap between them."""

from collections.abc import Sequence
from typing import Tuple, Union

import numpy as np
import pandas as pd

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.utils.constants import (CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION,
                                    REGRESSION_METRICS)
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["AccuracyTable", "task_metrics", "check_metric", "same_response"]

_PARTITIONS = ("main", "train", "test")
GAP = "GAP"


def task_metrics(task_type, test_name: str = "This test"):
    """The metric names that the scorers accept for ``task_type``, in the package's order.

    Raises ValueError for a task type that is neither regression nor classification.
    """
    if task_type == REGRESSION:
        return list(REGRESSION_METRICS)
    if task_type == CLASSIFICATION:
        return list(CLASSIFICATION_METRICS)
    raise ValueError("%s supports only the task types %r and %r, got %r."
                     % (test_name, REGRESSION, CLASSIFICATION, task_type))


def check_metric(metric, task_type, test_name: str = "This test"):
    """Refuse a metric name that the task type has no scorer for, naming the allowed ones."""
    allowed = task_metrics(task_type, test_name)
    if metric not in allowed:
        raise ValueError("Unknown metric %r for the task type %r; choose one of %s."
                         % (metric, task_type, allowed))
    return metric


def same_response(first, second) -> bool:
    """True when two prediction functions of ``get_predict_func`` give the same response.

    The functions of one model are closures of the same inner function for the
    same response, so they share a code object; predictions can then be reused.
    """
    code = getattr(first, "__code__", None)
    return code is not None and code is getattr(second, "__code__", None)


class AccuracyTable(TestBase):
    """A model's metrics on two partitions of the data set, and their gap."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_accuracy_table"

    @check_types
    def run(self, train_dataset: str = "train", test_dataset: str = "test",
            metric: Union[str, Tuple] = None):
        """Accuracy table of the model on two partitions.

        Every metric is computed with the partition's sample weights on both
        partitions; the gap is the test score minus the train score.

        Parameters
        ----------
        train_dataset : str, default "train"
            The first partition: "main", "train" or "test".
        test_dataset : str, default "test"
            The second partition: "main", "train" or "test". When it equals
            ``train_dataset`` the partition is scored once and every gap is 0.
        metric : str or sequence of str, default None
            One metric name or a sequence of names (a tuple, a list, ...),
            reported in the given order (repeated names count once).
            Regression: "MSE", "MAE", "R2";
            classification: "ACC", "AUC", "F1", "LogLoss", "Brier". None
            reports every metric of the task type.

        Returns
        -------
        ValidationResult
            - key: "diagnose_accuracy_table"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: per metric a dict ``{train_dataset: score, test_dataset:
              score, "GAP": test score - train score}`` (one partition key when
              the two names are equal); a score that cannot be computed (AUC
              on one class) is NaN
            - table: a data frame with the metrics as columns and the rows
              ``train_dataset``, ``test_dataset`` and "GAP" (``train_dataset``
              and "GAP" when the names are equal)
            - options: a grouped bar chart, one group per metric and one bar
              per partition

        Raises
        ------
        TypeError
            An argument of the wrong type; nothing is read.
        ValueError
            A partition name other than "main", "train" and "test", an
            unknown metric name for the task type, an empty sequence of metrics,
            a data set without target, or a task type that is neither
            regression nor classification.

        Examples
        --------
        >>> result = ts.diagnose_accuracy_table(metric=("MSE", "R2"))
        >>> result.value["MSE"]["GAP"]
        """
        inputs = {"metric": metric, "test_dataset": test_dataset, "train_dataset": train_dataset}
        for name, partition in (("train_dataset", train_dataset), ("test_dataset", test_dataset)):
            if partition not in _PARTITIONS:
                raise ValueError("%s must be one of %s, got %r." % (name, list(_PARTITIONS),
                                                                    partition))
        task_type = self.dataset.task_type
        metrics = self._metric_names(metric, task_type)

        partitions = list(dict.fromkeys([train_dataset, test_dataset]))
        data = {p: self.dataset.get_X_y_data(dataset=p) for p in partitions}
        if any(y is None for _, y, _ in data.values()):
            raise ValueError("The accuracy table needs the target; set it on the data set first.")
        scores = {p: {} for p in partitions}
        predictions = {p: [] for p in partitions}  # (predict function, prediction) pairs
        for name in metrics:
            _, score_func, predict_func = get_scorer_funcs(self.model, name)
            for p in partitions:
                X, y, sample_weight = data[p]
                prediction = next((pred for func, pred in predictions[p]
                                   if same_response(func, predict_func)), None)
                if prediction is None:
                    prediction = predict_func(X)
                    predictions[p].append((predict_func, prediction))
                scores[p][name] = float(score_func(y=np.ravel(y), prediction=prediction,
                                                   sample_weight=sample_weight))

        res_value = {}
        for name in metrics:
            entry = {p: scores[p][name] for p in partitions}
            entry[GAP] = scores[test_dataset][name] - scores[train_dataset][name]
            res_value[name] = entry
        res_table = pd.DataFrame({name: [res_value[name][row] for row in partitions + [GAP]]
                                  for name in metrics}, index=partitions + [GAP], dtype=float)
        options = self._visualize_accuracy(res_value, metrics, partitions)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table,
                                options=options)

    def _metric_names(self, metric, task_type):
        """The requested metric names, checked, in order and without repeats."""
        if metric is None:
            return task_metrics(task_type, "The accuracy table")
        if isinstance(metric, str):
            metric = (metric,)
        elif (isinstance(metric, (Sequence, np.ndarray)) and not isinstance(metric, bytes)
              and np.ndim(metric) == 1):
            metric = tuple(metric)
        else:
            raise type_error("metric", "str or sequence of str", metric)
        if not metric:
            raise ValueError("metric must name at least one metric, got an empty sequence.")
        for name in metric:
            if not isinstance(name, str):
                raise type_error("metric", "str or sequence of str", name)
            check_metric(name, task_type, "The accuracy table")
        return list(dict.fromkeys(metric))

    @staticmethod
    def _visualize_accuracy(res_value, metrics, partitions):
        """Grouped bars: the metrics on the category axis, one bar series per partition."""
        x = [name for name in metrics for _ in partitions]
        y = [res_value[name][p] for name in metrics for p in partitions]
        label = [p for _ in metrics for p in partitions]
        chart = figvane.barplot(x=x, y=y, label=label, label_order=partitions)
        chart.set_xaxis(axis_name="Metric")
        chart.set_yaxis(axis_name="Score")
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title("Accuracy Table")
        return chart.render()
