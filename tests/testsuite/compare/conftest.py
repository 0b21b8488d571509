"""Two models with different planted weaknesses on one data set, for the model comparisons.

The response is a + 0.5 b plus a fine ripple 0.3 sin(40 b) and a little noise.

- ``Fragile`` knows the ripple: it is accurate on the data as they are, but a
  small shift of b moves the ripple by a large phase, so its predictions
  break down under perturbation.
- ``Patchy`` ignores the ripple and is wrong by +-1 (a square wave in a) where
  a > 0.5, its planted weak region; away from it the error is the small
  ripple, and perturbing the inputs hardly changes its score.
"""

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from ..diagnose.conftest import BiasedModel, half_split, planted_disparity

__all__ = ["Fragile", "Patchy", "FairModel", "BiasedModel", "Counting", "planted_disparity",
           "in_region"]


@pytest.fixture(autouse=True)
def _one_thread(monkeypatch):
    """The small quantile, forest and k-means fits are far slower on a full thread pool."""
    monkeypatch.setenv("TRELVO_NUM_THREADS", "1")
    with threadpool_limits(1):
        yield


def ripple(b):
    return 0.3 * np.sin(40 * b)


def planted_weaknesses(classification=False, n=400):
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n)})
    response = df["a"] + 0.5 * df["b"] + ripple(df["b"]) + 0.1 * rng.normal(size=n)
    df["y"] = (response > 0).astype(int) if classification else response
    return half_split(df, classification)


def in_region(ds, positions, dataset="test"):
    """Whether the samples at ``positions`` of a partition lie in Patchy's weak region."""
    X = ds.get_X_y_data(dataset=dataset)[0]
    return np.asarray(X[np.asarray(positions, dtype=int), 0], dtype=float) > 0.5


class _Scored:
    """Regression: the score; classification: P(class 1) = sigmoid(8 score), labels by its sign."""

    name = None

    def __init__(self, classification=False):
        self.classification = classification

    def _score(self, X):
        raise NotImplementedError

    def predict(self, X):
        s = self._score(np.asarray(X, dtype=float))
        return (s > 0).astype(float) if self.classification else s

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-8 * self._score(np.asarray(X, dtype=float))))
        return np.column_stack([1 - p, p])


class Fragile(_Scored):
    name = "fragile"

    def _score(self, X):
        return X[:, 0] + 0.5 * X[:, 1] + ripple(X[:, 1])


class Patchy(_Scored):
    name = "patchy"

    def _score(self, X):
        a = X[:, 0]
        wave = np.where(np.floor(a * 20) % 2 == 0, 1.0, -1.0)
        return a + 0.5 * X[:, 1] + wave * (a > 0.5)


class FairModel(BiasedModel):
    """Scores x alone: the same for both genders."""

    name = "fair"

    def _score(self, X):
        return np.asarray(X[:, 0], dtype=float)


class Counting:
    """Wraps a model under a given name and counts its predictions."""

    def __init__(self, model, name):
        self.model, self.name, self.calls = model, name, 0

    def predict(self, X):
        self.calls += 1
        return self.model.predict(X)

    def predict_proba(self, X):
        self.calls += 1
        return self.model.predict_proba(X)


@pytest.fixture(scope="module")
def regression():
    return planted_weaknesses(), [Fragile(), Patchy()]


@pytest.fixture(scope="module")
def classification():
    return planted_weaknesses(classification=True), [Fragile(True), Patchy(True)]


@pytest.fixture(scope="module")
def disparity():
    return planted_disparity(), [BiasedModel(), FairModel()]
