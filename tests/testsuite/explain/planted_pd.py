"""Small data sets and fixed-response models for the partial-dependence explainers.

The response is a + w * b * c + g: a and the category code g act on their own,
b and c interact with strength w (the planted interaction).
"""

import numpy as np
import pandas as pd

from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor

from ..diagnose.conftest import half_split

FEATURES = ["a", "b", "c", "g"]


def planted_score(X, interaction=2.0):
    X = np.asarray(X, dtype=float)
    return X[:, 0] + interaction * X[:, 1] * X[:, 2] + X[:, 3]


def planted_data(classification=False, n=120, seed=0):
    """Features a, b, c (uniform on [-1, 1]) and the categorical code g in {0, 1, 2}."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.uniform(-1, 1, n),
                       "c": rng.uniform(-1, 1, n), "g": rng.integers(0, 3, n)})
    score = planted_score(df[FEATURES].to_numpy())
    df["y"] = (score > np.median(score)).astype(int) if classification else score
    ds = half_split(df, classification)
    ds.set_feature_type("g", "categorical")
    return ds


class PlantedRegressor(ModelBaseRegressor):
    """Predicts a + interaction * b * c + g."""

    name = "planted-regressor"

    def __init__(self, interaction=2.0):
        self.interaction = interaction

    def __sklearn_is_fitted__(self):
        return True

    def _predict(self, X):
        return planted_score(X, self.interaction)


class ConstantRegressor(PlantedRegressor):
    """Predicts 1.5 whatever the features."""

    name = "constant"

    def _predict(self, X):
        return np.full(np.shape(X)[0], 1.5)


class PlantedClassifier(ModelBaseClassifier):
    """P(class 1) = sigmoid(a + interaction * b * c + g - 1); starts without ``classes_``."""

    name = "planted-classifier"

    def __init__(self, interaction=2.0):
        self.interaction = interaction

    def __sklearn_is_fitted__(self):
        return True

    def _predict_proba(self, X):
        p = 1 / (1 + np.exp(-(planted_score(X, self.interaction) - 1)))
        return np.column_stack([1 - p, p])


def numeric_grid(column, grid_resolution):
    """The grid of a numerical column with percentiles (0, 1): its distinct values when
    there are fewer than ``grid_resolution``, else evenly spaced from minimum to maximum."""
    distinct = np.unique(column)
    if distinct.size < grid_resolution:
        return distinct
    return np.linspace(column.min(), column.max(), grid_resolution)


def brute_pd(response, X, columns, grids):
    """Reference partial dependence: the mean response with the columns set to every
    point of the product of ``grids``, shaped as the grids."""
    out = np.empty([len(g) for g in grids])
    for cell in np.ndindex(*out.shape):
        Xc = np.array(X, dtype=float, copy=True)
        for col, grid, k in zip(columns, grids, cell):
            Xc[:, col] = grid[k]
        out[cell] = np.mean(response(Xc))
    return out


class ProductRegressor(PlantedRegressor):
    """Predicts the product of the first two columns."""

    name = "product"

    def _predict(self, X):
        X = np.asarray(X, dtype=float)
        return X[:, 0] * X[:, 1]
