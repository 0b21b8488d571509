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
