"""The interpreter of the built-in linear models (elastic net, logistic regression).

A linear model is a functional-ANOVA model with main effects only: each
feature's effect is its coefficient times its value (a numerical feature) or
the coefficient of its category (a categorical one). So it gets every report
of ``InterpretFANOVA``, its coefficient table, and the local linear view, in
which the local coefficients are the global ones.
"""

from __future__ import annotations

import numpy as np

from trelvo.exceptions import ModelNotSupported
from trelvo.testsuite.interpret.fanova.base import InterpretFANOVA, predict_rows
from trelvo.testsuite.interpret.fanova.pointwise_linear import LocalLinearFeatureImportance
from trelvo.testsuite.interpret.linfit.weight_table import LinearCoefficients
from trelvo.utils.constants import CATEGORICAL

__all__ = ["InterpretLinfit"]


class InterpretLinfit(InterpretFANOVA, LinearCoefficients, LocalLinearFeatureImportance):
    """Coefficients, effects and local contributions of a built-in linear model.

    Parameters
    ----------
    model : TrElasticNet or TrLogisticRegression
        The fitted model, whose ``trelvo_effects_`` its ``interpret`` has filled.
    dataset : DataSet
        The data set whose splits are interpreted.
    """

    def calculate_pointwise_linear(self, X):
        """Local linear view of one sample (a 1-D row): the global coefficient of every
        numerical feature. Returns (feature names, coefficient times value, coefficients,
        the model's prediction). A categorical feature has no slope and is refused.
        """
        names = list(self.dataset.feature_names)
        effects = self.model.trelvo_effects_["main_effect"]
        coefs = np.zeros(len(names))
        for name, entry in effects.items():
            if entry["type"] == CATEGORICAL:
                raise ModelNotSupported(
                    "Local linear importance needs numerical features, and '%s' is categorical; "
                    "use interpret_pointwise_imp for the contributions of this model." % name)
            coefs[int(np.ravel(entry["fidx"])[0])] = float(np.ravel(entry["coefs"])[0])
        row = np.asarray(X, dtype=float)
        prediction = predict_rows(self.model, self.dataset.task_type, row.reshape(1, -1))
        return names, coefs * row, coefs, prediction
