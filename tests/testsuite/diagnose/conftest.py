"""Data sets shared by the diagnostic tests."""

import numpy as np
import pandas as pd
import pytest

import trelvo


def half_split(df, classification):
    """A data set of ``df`` with the target "y", split half and half into "train" and "test"."""
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type("Classification" if classification else "Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def planted_weak_region(classification=False, n=400):
    """Two features; the noise is 30 times larger where a > 0.5 (the planted weak region).

    Split half and half into "train" and "test".
    """
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n)})
    noise = np.where(df["a"] > 0.5, 3.0, 0.1) * rng.normal(size=n)
    signal = df["a"] + 0.5 * df["b"] + noise
    df["y"] = (signal > np.median(signal)).astype(int) if classification else signal
    return half_split(df, classification)


@pytest.fixture(scope="module")
def regression_dataset():
    return planted_weak_region()


@pytest.fixture(scope="module")
def classification_dataset():
    return planted_weak_region(classification=True)


def _fitted_xgb(ds, model):
    X, y, _ = ds.get_X_y_data(dataset="train")
    return model.fit(X, y.ravel())


@pytest.fixture(scope="module")
def xgb_regression(regression_dataset):
    """The planted-weak-region regression data set with a small fitted XGBoost model."""
    from trelvo.models import TrXGBRegressor

    return regression_dataset, _fitted_xgb(regression_dataset, TrXGBRegressor(n_estimators=10, max_depth=2))


@pytest.fixture(scope="module")
def xgb_classification(classification_dataset):
    """The planted-weak-region classification data set with a small fitted XGBoost model."""
    from trelvo.models import TrXGBClassifier

    return classification_dataset, _fitted_xgb(classification_dataset,
                                               TrXGBClassifier(n_estimators=10, max_depth=2))


class SignalModel:
    """Knows only the linear part a + 0.5 b of the planted response.

    Regression: predicts it; classification: P(class 1) = sigmoid(2 (a + 0.5 b)),
    labels by the 0.5 cut.
    """

    name = "signal-model"

    @staticmethod
    def _signal(X):
        return np.asarray(X[:, 0], dtype=float) + 0.5 * np.asarray(X[:, 1], dtype=float)

    def predict(self, X):
        return self._signal(X)

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-2 * self._signal(X)))
        return np.column_stack([1 - p, p])


class SignalClassifier(SignalModel):
    def predict(self, X):
        return (self._signal(X) > 0).astype(float)


def planted_residual_structure(classification=False, n=600):
    """Features a, b (numerical) and c (categories "p", "q", "r") split half and half.

    On top of a + 0.5 b the response rises by 1.5 where a > 0.5 (the planted
    nonlinear region) and by 1.0 in category "r" (the planted category shift),
    which ``SignalModel`` does not know.
    """
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n),
                       "c": rng.choice(["p", "q", "r"], n)})
    signal = df["a"] + 0.5 * df["b"]
    shift = 1.5 * (df["a"] > 0.5) + 1.0 * (df["c"] == "r")
    if classification:
        df["y"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-2 * signal - 3 * shift))).astype(int)
    else:
        df["y"] = signal + shift + 0.1 * rng.normal(size=n)
    return half_split(df, classification)


@pytest.fixture(scope="module")
def residual_regression():
    return planted_residual_structure(), SignalModel()


@pytest.fixture(scope="module")
def residual_classification():
    return planted_residual_structure(classification=True), SignalClassifier()


class BiasedModel:
    """Scores x + 1.5 * gender: the group gender == 0 is approved far less often."""

    name = "biased"

    def __init__(self, classification=True):
        self.classification = classification

    def _score(self, X):
        return np.asarray(X[:, 0], dtype=float) + 1.5 * np.asarray(X[:, 1], dtype=float) - 0.75

    def predict(self, X):
        s = self._score(X)
        return (s > 0).astype(float) if self.classification else s

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-2 * self._score(X)))
        return np.column_stack([1 - p, p])


def planted_disparity(classification=True, n=1000, seed=0, sample_weight=False):
    """Features x and gender (the model's inputs) and the protected columns gender, coin, w.

    The response favours gender 1 as ``BiasedModel`` does; coin is a fair
    split and w a weight column in [0, 1]. ``sample_weight``: the rows carry
    sample weights in [0.1, 3].
    """
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x": rng.normal(size=n), "gender": rng.integers(0, 2, n),
                       "coin": rng.choice(["heads", "tails"], n), "w": rng.uniform(0, 1, n)})
    score = df["x"] + 1.5 * df["gender"] - 0.75
    df["y"] = (score + rng.normal(size=n) > 0).astype(int) if classification else score
    if sample_weight:
        df["sw"] = rng.uniform(0.1, 3, n)
    ds = half_split(df, classification)
    if sample_weight:
        ds.set_sample_weight("sw")
    ds.set_protected_features(["gender", "coin", "w"])
    ds.set_active_features(["x", "gender"])
    return ds
