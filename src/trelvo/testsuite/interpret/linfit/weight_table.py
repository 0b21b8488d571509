"""Fitted coefficients of a linear model, one per encoded input column."""

from typing import Optional, Tuple, Union

import numpy as np
import pandas as pd

import figvane as mc
from trelvo.utils.results import ValidationResult

__all__ = ["LinearCoefficients"]


class LinearCoefficients:
    """Report of a linear model's coefficients, mixed into an interpreter.

    The host provides ``model`` (with ``trelvo_effects_["main_effect"]`` and
    ``name``) and ``dataset`` (its ``name``).
    """

    def run_coef(self, features: Optional[Union[str, Tuple[str, ...]]] = None):
        """Coefficients of the model's encoded input columns.

        A numerical feature has one column, a categorical feature one per
        category. The rows follow the model's feature order whatever order
        ``features`` gives; the intercept is not reported. The chart lists the
        columns by ascending absolute coefficient, the largest last.

        Parameters
        ----------
        features : str or tuple of str, default None
            The features whose coefficients to report: None for all, one
            feature name, or a tuple (or list) of names. Names the model has
            no main effect for are ignored.

        Returns
        -------
        ValidationResult
            - key: "interpret_glm_coef"
            - data: the data set's name
            - model: the model's name
            - inputs: {"features": features}
            - value: {"Name": encoded column names, "Coefficients":
              coefficients}
            - table: a data frame with the columns "Name" and "Coefficients",
              one row per encoded column
            - options: the horizontal bar chart "Model Coefficients"

        Raises
        ------
        ValueError
            ``features`` matches none of the model's main effects.

        Examples
        --------
        >>> result = ts.interpret_coef()
        >>> result.table
        >>> result.plot(n_bars=10)
        """
        inputs = {"features": features}
        if isinstance(features, str):
            features = [features]
        main_effect = self.model.trelvo_effects_["main_effect"]

        def kept(name):
            return features is None or name in features

        coefs = [np.ravel(entry["coefs"]) for name, entry in main_effect.items() if kept(name)]
        if not coefs:
            raise ValueError("No main effect of the model matches features=%r; its main effects "
                             "are %s." % (inputs["features"], list(main_effect)))
        coefficients = np.concatenate(coefs)
        names = np.concatenate([np.ravel(entry["feature_names_out"])
                                for name, entry in main_effect.items() if kept(name)])
        value = {"Name": names, "Coefficients": coefficients}
        table = pd.DataFrame(value)
        options = self._visualize_coef(feature_names=names, coefficients=coefficients)
        return ValidationResult(key="interpret_glm_coef", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=value, table=table,
                                options=options)

    @staticmethod
    def _visualize_coef(feature_names, coefficients) -> dict:
        """Horizontal bars of the coefficients by ascending magnitude, signs kept."""
        coefficients = np.asarray(coefficients)
        order = np.argsort(np.abs(coefficients))
        chart = mc.barplot(x=np.asarray(feature_names)[order].tolist(), y=coefficients[order],
                           orient="horizontal")
        chart.set_title("Model Coefficients")
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_type="value")
        return chart.render()
