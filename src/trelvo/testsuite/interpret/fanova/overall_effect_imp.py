"""Global importance of the effects of a functional-ANOVA model: a table and a bar chart."""

import abc

import pandas as pd

from trelvo.testsuite.interpret.fanova.overall_imp import importance_chart
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["GlobalEffectImportance"]


class GlobalEffectImportance:
    """Report of the importance of every effect (main effects and pairwise interactions).

    Mixed into an interpreter that provides ``dataset``, ``model`` (its
    ``name``) and the hook ``calculate_ei``.
    """

    @abc.abstractmethod
    def calculate_ei(self, X):
        """(effect names, importances) of the feature matrix ``X``; the host computes them.

        A main effect is named by its feature, an interaction by its two
        features joined with " & ", the one first in the data set first.
        """

    @check_types
    def run_ei(self, dataset: str = "test"):
        """Global importance of every effect of the model.

        The effects are the model's main effects and pairwise interactions,
        with the importances the interpreter computes on the chosen split. The
        table keeps the interpreter's order; the chart lists the effects by
        ascending absolute importance, the largest last.

        Parameters
        ----------
        dataset : str, default "test"
            The split to read: "main", "train", "test" or the name of an extra
            data set.

        Returns
        -------
        ValidationResult
            - key: "interpret_ei"
            - data: the data set's name
            - model: the model's name
            - inputs: {"dataset": dataset}
            - value: {"Name": effect names, "Importance": importances}
            - table: a data frame with the columns "Name" and "Importance", one
              row per effect
            - options: the horizontal bar chart "Effect Importance"

        Raises
        ------
        TypeError
            ``dataset`` is not a str; nothing is read.

        Examples
        --------
        >>> result = ts.interpret_ei()
        >>> result.table
        >>> result.plot(n_bars=10)
        """
        inputs = {"dataset": dataset}
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        names, importances = self.calculate_ei(X)
        value = {"Name": names, "Importance": importances}
        table = pd.DataFrame(value)
        options = self._visualize_ei(names, importances)
        return ValidationResult(key="interpret_ei", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)

    @staticmethod
    def _visualize_ei(feature_names, feature_importance) -> dict:
        """The "Effect Importance" bar chart configuration."""
        return importance_chart(feature_names, feature_importance, "Effect Importance")
