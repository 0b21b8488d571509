"""Global feature importance of an interpretable model: a table and a bar chart."""

import abc

import numpy as np
import pandas as pd

import figvane as mc
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["GlobalFeatureImportance", "importance_chart"]


def importance_chart(names, importances, title: str) -> dict:
    """Horizontal bars of ``importances`` per name, by ascending absolute value.

    The bar with the largest magnitude comes last, so that ``plot(n_bars=k)``
    keeps the k largest; a bar keeps its sign, a missing value comes last.
    """
    importances = np.asarray(importances)
    order = np.argsort(np.abs(importances))
    chart = mc.barplot(x=np.asarray(names)[order].tolist(), y=importances[order],
                       orient="horizontal")
    chart.set_title(title)
    chart.set_xaxis(axis_name="Importance")
    chart.set_tooltip(precision=4)
    return chart.render()


class GlobalFeatureImportance:
    """Report of the importance of every input feature, mixed into an interpreter.

    The host provides ``dataset``, ``model`` (its ``name``) and the hook
    ``calculate_fi``.
    """

    @abc.abstractmethod
    def calculate_fi(self, X):
        """(feature names, importances) of the feature matrix ``X``; the host computes them."""

    @check_types
    def run_fi(self, dataset: str = "test"):
        """Global importance of every feature of the model.

        The importances are those the interpreter computes on the chosen split.
        The table keeps the interpreter's feature order; the chart lists the
        features by ascending absolute importance, the largest last.

        Parameters
        ----------
        dataset : str, default "test"
            The split to read: "main", "train", "test" or the name of an extra
            data set.

        Returns
        -------
        ValidationResult
            - key: "interpret_fi"
            - data: the data set's name
            - model: the model's name
            - inputs: {"dataset": dataset}
            - value: {"Name": feature names, "Score": importances}
            - table: a data frame with the columns "Name" and "Score", one row
              per feature
            - options: the horizontal bar chart "Feature Importance"

        Raises
        ------
        TypeError
            ``dataset`` is not a str; nothing is read.

        Examples
        --------
        >>> result = ts.interpret_fi()
        >>> result.table
        >>> result.plot(n_bars=10)
        """
        inputs = {"dataset": dataset}
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        names, importances = self.calculate_fi(X)
        value = {"Name": names, "Score": importances}
        table = pd.DataFrame(value)
        options = self._visualize_fi(names, importances)
        return ValidationResult(key="interpret_fi", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)

    @staticmethod
    def _visualize_fi(feature_names, feature_importance) -> dict:
        """The "Feature Importance" bar chart configuration."""
        return importance_chart(feature_names, feature_importance, "Feature Importance")
