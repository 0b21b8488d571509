"""Local linear feature importance: one sample's local coefficients times its (centred) values."""

import abc

import numpy as np
import pandas as pd

import figvane as mc
from trelvo.testsuite.interpret.fanova.pointwise_imp import prediction_title
from trelvo.testsuite.utils.arg_checks import check_sample_index
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["LocalLinearFeatureImportance"]


class LocalLinearFeatureImportance:
    """Report of one sample's local linear contributions, mixed into an interpreter.

    The host provides ``dataset``, ``model`` (its ``name``) and the hook
    ``calculate_pointwise_linear``.
    """

    @abc.abstractmethod
    def calculate_pointwise_linear(self, X):
        """(names, scores, local coefficients, prediction) of one sample ``X``, a 1-D row."""

    @check_types
    def run_pointwise_linear(self, dataset: str = "test", sample_index: int = 0,
                             centered: bool = True):
        """Contribution of every feature to one sample's prediction under its local linear model.

        Each feature contributes its local coefficient times the sample's
        value, the value taken relative to the feature's mean over the split
        when ``centered``. The table keeps the interpreter's feature order;
        the chart lists the features by ascending absolute contribution, the
        largest last, each bar labelled with the feature's value and drawn with
        a stem of its coefficient; the title gives the prediction and the
        target.

        Parameters
        ----------
        dataset : str, default "test"
            The split the sample comes from: "main", "train", "test" or the
            name of an extra data set.
        sample_index : int, default 0
            The sample's row position in that split; negative positions count
            from the end.
        centered : bool, default True
            Whether to measure each value from its feature's mean over every
            row of the split (the sample included).

        Returns
        -------
        ValidationResult
            - key: "interpret_pointwise_linear"
            - data: the data set's name
            - model: the model's name
            - inputs: {"centered", "dataset", "sample_index"} as given
            - value: {"Name": feature names, "Importance": contributions,
              "Values": the sample's feature values, "Coefficients": the local
              coefficients}
            - table: a data frame with those four columns, one row per feature
            - options: the bar-and-stem chart of the contributions

        Raises
        ------
        TypeError
            ``dataset`` is not a str or ``sample_index`` not an int; nothing is
            read.
        IndexError
            ``sample_index`` outside the split.
        ValueError
            The interpreter gives another number of coefficients than the
            split has features.

        Examples
        --------
        >>> result = ts.interpret_pointwise_linear(sample_index=3, centered=False)
        >>> result.table
        >>> result.plot()
        """
        inputs = {"centered": centered, "dataset": dataset, "sample_index": sample_index}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        check_sample_index(dataset, X.shape[0], sample_index)
        target = y[sample_index]
        feature_values = X[sample_index]
        names, _, coefs, prediction = self.calculate_pointwise_linear(X=feature_values)
        coefs_array = np.asarray(coefs, dtype=float)
        if coefs_array.shape != np.shape(feature_values):
            raise ValueError("calculate_pointwise_linear gave %d coefficients for %d features."
                             % (coefs_array.size, np.size(feature_values)))
        if centered:
            centre = np.mean(X, axis=0)
        else:
            centre = np.zeros(np.shape(feature_values))
        contributions = coefs_array * (feature_values - centre)
        value = {"Name": names, "Importance": contributions, "Values": feature_values,
                 "Coefficients": coefs}
        table = pd.DataFrame(value)
        options = self._visualize_pointwise_linear(feature_names=names,
                                                   feature_values=feature_values, target=target,
                                                   prediction=prediction, scores=contributions,
                                                   coefs=coefs_array)
        return ValidationResult(key="interpret_pointwise_linear", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=value, table=table,
                                options=options)

    @staticmethod
    def _visualize_pointwise_linear(feature_names, feature_values, target, prediction, scores,
                                    coefs) -> dict:
        """Bars of the contributions by ascending magnitude, value labels and coefficient stems."""
        scores = np.asarray(scores)
        order = np.argsort(np.abs(scores))
        chart = mc.barstemplot(x=np.asarray(feature_names)[order].tolist(), y=scores[order],
                               value=np.asarray(feature_values)[order],
                               stem_value=np.asarray(coefs)[order])
        # Each stem stands at its bar's position; name that category instead.
        labels = None
        for series in chart.series:
            if series["type"] == "bar":
                labels = series["x_value"]
            elif series["type"] == "line":
                if labels is None:
                    raise ValueError("A stem series comes before any bar series; "
                                     "its category cannot be named.")
                for point in series["data"][:2]:
                    point[1] = labels[int(point[1])]
        chart.set_title(prediction_title(prediction, target))
        chart.set_tooltip(precision=4)
        return chart.render()
