"""Pairwise interaction strength: the squared H-statistic of every pair of features."""

from typing import Optional

import numpy as np
import pandas as pd

import figvane as mc
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.arg_checks import check_binary_target, check_unique
from trelvo.testsuite.explain.depcurve import average_dependence, ensure_classes, sample_rows
from trelvo.testsuite.utils.score_utils import get_predict_func
from trelvo.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["Interplays", "h_squared"]

TITLE = "H-statistic"


def h_squared(pair_surface, curve_i, curve_j) -> float:
    """H² of one pair from its centred surface P and the centred one-feature curves.

    R = P - c_i (down the rows) - c_j (along the columns); H² is the sum of
    squares of R over that of P, every grid cell weighing the same. No root
    is taken and nothing is clipped: 0/0 gives NaN, x/0 infinity.
    """
    residual = pair_surface - curve_i[:, None] - curve_j[None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.divide(np.sum(residual ** 2), np.sum(pair_surface ** 2)))


class Interplays(TestBase):
    """Squared H-statistic of pairwise interaction from brute-force partial dependence."""

    reads_target = False  # the target gives at most the class labels (``ensure_classes``)

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_interplay"

    @check_types
    def run(self, features=None, dataset: str = "test", sample_size: Optional[int] = 5000,
            percentiles: tuple = (0, 1), grid_resolution: int = 10,
            response_method: str = "auto", random_state: int = 0):
        """Squared H-statistic (H²) of every pair of the chosen features.

        Each feature's partial-dependence curve and each pair's surface are
        averaged over the same sampled rows on a grid of ``grid_resolution``
        points per feature, and centred on the mean response of those rows.
        H² of a pair is the share of the surface's sum of squares that the
        two curves do not explain: 0 for a model additive in the pair, larger
        for a stronger interaction (values above 1 stand as computed). Each
        feature's curve is computed once and reused by all its pairs.

        Parameters
        ----------
        features : list or tuple, default None
            The feature names whose pairs are measured, in this order (a single
            name is one feature); None takes every feature of the data set.
        dataset : str, default "test"
            The partition to read: "main", "train", "test" or an extra data set.
        sample_size : int, default 5000
            The largest number of rows used, at least 1; None uses every row.
        percentiles : tuple, default (0, 1)
            Lower and upper fraction of each feature's sampled values that
            bound its grid; (0, 1) spans the minimum to the maximum.
        grid_resolution : int, default 10
            The number of grid points per feature (fewer when a feature has
            fewer distinct values).
        response_method : str, default "auto"
            The response of a classifier: "auto", "predict_proba" or
            "decision_function"; a regressor takes only "auto".
        random_state : int, default 0
            The seed of numpy's process-wide generator for the row sample; it
            is used (and the generator reseeded) only when the partition has
            more rows than ``sample_size``.

        Returns
        -------
        ValidationResult
            - key: "explain_interplay"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: the table as nested dicts, column name -> (row name -> H²)
            - table: the symmetric matrix of H² over the chosen features, NaN
              on the diagonal
            - options: the heat map of the matrix

        Raises
        ------
        TypeError
            An argument of the wrong type; nothing is read.
        ValueError
            An unknown feature name, a ``sample_size`` below 1, a task type
            that is neither regression nor classification, or a classifier
            with neither ``predict_proba`` nor ``decision_function``. The
            partial-dependence computation raises for a ``response_method``
            that the model cannot serve and for ``percentiles`` or
            ``grid_resolution`` it refuses.

        Examples
        --------
        >>> result = ts.explain_interplay(features=["age", "income", "tenure"])
        >>> result.table
        """
        inputs = {"dataset": dataset, "features": features, "grid_resolution": grid_resolution,
                  "percentiles": percentiles, "random_state": random_state,
                  "response_method": response_method, "sample_size": sample_size}
        feature_names = self.dataset.feature_names
        if features is None:
            chosen = list(feature_names)
        elif isinstance(features, str):
            chosen = [features]
        else:
            try:
                chosen = list(features)
            except TypeError:
                raise TypeError("features must be a list or tuple of feature names or None, "
                                "got %s." % type(features).__name__) from None
        features_idx = []
        for name in chosen:
            if not isinstance(name, str) or name not in feature_names:
                raise ValueError("Unknown feature %r; choose from %s."
                                 % (name, list(feature_names)))
            features_idx.append(feature_names.index(name))
        check_unique("features", chosen)
        check_binary_target(self.dataset, "The H-statistic")

        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        X = X[sample_rows(X.shape[0], sample_size, random_state)]
        task_type = self.dataset.task_type
        if task_type not in (REGRESSION, CLASSIFICATION):
            raise ValueError("Unsupported task type %r: expected %r or %r."
                             % (task_type, REGRESSION, CLASSIFICATION))
        ensure_classes(self.dataset, self.model, y)
        predict = get_predict_func(model=self.model, task_type=task_type,
                                   response_method=response_method)
        prediction_mu = np.mean(predict(X))
        # categorical features take their categories as the grid
        categorical = [i for i, kind in enumerate(self.dataset.feature_types)
                       if kind == CATEGORICAL] or None

        def centred_pd(idx):
            names = [feature_names[i] for i in idx]
            result = average_dependence(self.model, X, idx, names, categorical, percentiles,
                                        grid_resolution, response_method, method="brute")
            return result["average"][0] - prediction_mu

        pdp_values = {name: centred_pd([idx]) for name, idx in zip(chosen, features_idx)}
        n = len(chosen)
        matrix = np.full((n, n), np.nan)
        for i in range(n):
            for j in range(i + 1, n):
                surface = centred_pd([features_idx[i], features_idx[j]])
                matrix[i, j] = matrix[j, i] = h_squared(surface, pdp_values[chosen[i]],
                                                        pdp_values[chosen[j]])

        chart = mc.heatmap(data=matrix)
        chart.set_xaxis(data=chosen)
        chart.set_yaxis(data=chosen)
        chart.set_tooltip(precision=4)
        chart.set_title(TITLE)
        options = chart.render()
        table = pd.DataFrame(matrix, index=chosen, columns=chosen)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=table.to_dict(), table=table,
                                options=options)

    @staticmethod
    def _visualize(feature_names, feature_importance):
        """A horizontal bar chart of one number per feature."""
        chart = mc.barplot(x=feature_names, y=feature_importance, orient="horizontal")
        chart.set_title(TITLE)
        chart.set_tooltip(precision=4)
        return chart.render()
