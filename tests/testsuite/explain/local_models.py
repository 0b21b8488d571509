"""Data with a planted linear response and the models that know it, for the local explainers."""

import numpy as np
import pandas as pd

from ..diagnose.conftest import half_split

WEIGHTS = np.array([2.0, -1.0, 0.5])


def linear_frame(weights=WEIGHTS, n=200, seed=0, classification=False):
    """Numerical features x0, x1, ... of different scales; y is their weighted sum (or its sign)."""
    rng = np.random.default_rng(seed)
    scales = 0.5 + np.arange(len(weights))
    X = rng.normal(size=(n, len(weights))) * scales + np.arange(len(weights))
    df = pd.DataFrame(X, columns=["x%d" % i for i in range(len(weights))])
    signal = X @ weights
    df["y"] = (signal > np.median(signal)).astype(int) if classification else signal
    return df


def linear_dataset(weights=WEIGHTS, n=200, classification=False):
    return half_split(linear_frame(weights, n, classification=classification), classification)


class LinearModel:
    """Predicts ``X @ weights``; P(class 1) is the sigmoid of that score."""

    name = "linear"

    def __init__(self, weights=WEIGHTS):
        self.weights = np.asarray(weights, dtype=float)

    def predict(self, X):
        return np.asarray(X, dtype=float) @ self.weights

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self.predict(X)))
        return np.column_stack([1 - p, p])


class InteractionModel:
    """A response with pairwise products, whose Shapley values the kernel only estimates."""

    name = "interaction"

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        return X.sum(axis=1) + X[:, :-1:2].prod(axis=1) * X[:, 1::2].sum(axis=1)


class TaskOverride:
    """A data set that reports another task type; every other member is the wrapped one's."""

    def __init__(self, dataset, task_type):
        self._dataset = dataset
        self.task_type = task_type

    def __getattr__(self, name):
        return getattr(self._dataset, name)


def chart_labels(options):
    """The category labels of a bar chart, in drawn order."""
    return [axis for axis in options["yAxis"] if axis["type"] == "category"][0]["data"]


def bar_values(options):
    """The bar lengths of a bar chart, in drawn order."""
    bars = [s for s in options["series"] if s["type"] == "bar"][0]
    return [item["value"][0] for item in bars["data"]]
