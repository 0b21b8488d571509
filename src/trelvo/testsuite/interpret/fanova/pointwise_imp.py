"""Local feature importance: one sample's prediction split into feature contributions."""

import abc

import numpy as np
import pandas as pd

import figvane as mc
from trelvo.testsuite.utils.arg_checks import check_sample_index
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["LocalFeatureImportance", "prediction_title"]


def _single_number(value, what: str) -> float:
    numbers = np.ravel(np.asarray(value, dtype=float))
    if numbers.size != 1:
        raise ValueError("The %s must be a single number, got %d values." % (what, numbers.size))
    return float(numbers[0])


def prediction_title(prediction, target) -> str:
    """"Predicted: p | Actual: t", each number with four decimals.

    A target that is a class label other than a number ("yes") is shown as it is.
    """
    predicted = _single_number(prediction, "prediction")
    labels = np.ravel(np.asarray(target, dtype=object))
    if labels.size != 1:
        raise ValueError("The target must be a single number, got %d values." % labels.size)
    try:
        actual = "%.4f" % float(labels[0])
    except (TypeError, ValueError):
        actual = str(labels[0])
    return "Predicted: %.4f | Actual: %s" % (predicted, actual)


class LocalFeatureImportance:
    """Report of one sample's feature contributions, mixed into an interpreter.

    The host provides ``dataset``, ``model`` (its ``name``) and the hooks
    ``calculate_pointwise_imp`` and ``predict_main_effect``.
    """

    @abc.abstractmethod
    def calculate_pointwise_imp(self, X):
        """(feature names, contributions, prediction) of one sample ``X`` (a 1-D row)."""

    @abc.abstractmethod
    def predict_main_effect(self, X):
        """Main effect of every feature on every row of ``X``: rows x features."""

    @check_types
    def run_pointwise_imp(self, dataset: str = "test", sample_index: int = 0,
                          centered: bool = True):
        """Contribution of every feature to one sample's prediction.

        With ``centered`` each contribution is measured against the feature's
        average main effect over the split, so that a feature at its typical
        value contributes about zero. The table keeps the interpreter's feature
        order; the chart lists the features by ascending absolute contribution,
        the largest last, and its title gives the prediction and the target.

        Parameters
        ----------
        dataset : str, default "test"
            The split the sample comes from: "main", "train", "test" or the
            name of an extra data set.
        sample_index : int, default 0
            The sample's row position in that split; negative positions count
            from the end.
        centered : bool, default True
            Whether to subtract from each contribution the mean of the
            feature's main effect over every row of the split.

        Returns
        -------
        ValidationResult
            - key: "interpret_fi_local"
            - data: the data set's name
            - model: the model's name
            - inputs: {"centered", "dataset", "sample_index"} as given
            - value: {"Name": feature names, "Importance": contributions,
              "Values": the sample's feature values}
            - table: a data frame with the columns "Name", "Importance" and
              "Values", one row per feature
            - options: the bar-and-stem chart of the contributions

        Raises
        ------
        TypeError
            ``dataset`` is not a str or ``sample_index`` not an int; nothing is
            read.
        IndexError
            ``sample_index`` outside the split.

        Examples
        --------
        >>> result = ts.interpret_pointwise_imp(sample_index=3)
        >>> result.table
        >>> result.plot()
        """
        inputs = {"centered": centered, "dataset": dataset, "sample_index": sample_index}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        check_sample_index(dataset, X.shape[0], sample_index)
        feature_values = X[sample_index]
        names, scores, prediction = self.calculate_pointwise_imp(X=feature_values)
        if centered:
            scores = np.asarray(scores) - np.asarray(self.predict_main_effect(X)).mean(axis=0)
        value = {"Name": names, "Importance": scores, "Values": feature_values}
        table = pd.DataFrame(value)
        options = self._visualize_pointwise_imp(names=names, values=feature_values,
                                                scores=np.asarray(scores),
                                                target=y[sample_index], prediction=prediction)
        return ValidationResult(key="interpret_fi_local", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=value, table=table,
                                options=options)

    @staticmethod
    def _visualize_pointwise_imp(names, values, scores, target, prediction) -> dict:
        """Bars of the contributions by ascending magnitude, each labelled with its value."""
        scores = np.asarray(scores)
        order = np.argsort(np.abs(scores))
        chart = mc.barstemplot(x=np.asarray(names)[order].tolist(), y=scores[order],
                               value=np.asarray(values)[order])
        chart.set_tooltip(precision=4)
        chart.set_title(prediction_title(prediction, target))
        return chart.render()
