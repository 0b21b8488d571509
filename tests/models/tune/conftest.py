"""Data sets with a planted best setting, and small models for the tuner tests."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from trelvo.models import TrSKLearnClassifier, TrSKLearnRegressor

from ...testsuite.diagnose.conftest import half_split

# The response is a step function of "a" with four levels, so a tree of depth 2
# draws it exactly: shallower trees miss steps and deeper ones fit the noise.
BEST_DEPTH = 2
DEPTHS = [1, 2, 3, 4, 5, 6]
# ScaleModel predicts scale * a; the target is exactly TRUE_SCALE * a.
TRUE_SCALE = 1.5


def steps(classification, n=800, seed=0):
    """Four equal steps of "a" in [0, 1); "b" is noise the model may split on in vain."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(0, 1, n)
    df = pd.DataFrame({"a": a, "b": rng.normal(size=n)})
    level = np.floor(a * 4).astype(int)
    if classification:
        df["y"] = (rng.uniform(size=n) < np.array([0.05, 0.35, 0.65, 0.95])[level]).astype(int)
    else:
        df["y"] = level + 0.5 * rng.normal(size=n)
    return half_split(df, classification)


class ScaleModel(RegressorMixin, BaseEstimator):
    """Predicts ``scale`` (summed, when it is a vector) times the first feature.

    Its fit fails on fewer than ``fail_below`` rows.
    """

    def __init__(self, scale=1.0, fail_below=0):
        self.scale = scale
        self.fail_below = fail_below

    def fit(self, X, y, sample_weight=None):
        if len(X) < self.fail_below:
            raise ValueError("ScaleModel needs at least %d rows" % self.fail_below)
        self.fitted_ = True
        return self

    def predict(self, X):
        return float(np.sum(self.scale)) * np.asarray(X[:, 0], dtype=float)


@pytest.fixture(scope="session")
def regression_steps():
    return steps(False)


@pytest.fixture(scope="session")
def classification_steps():
    return steps(True)


@pytest.fixture(scope="session")
def line_data():
    """y = TRUE_SCALE * a exactly, 200 rows."""
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"a": rng.normal(size=200)})
    df["y"] = TRUE_SCALE * df["a"]
    return half_split(df, False)


def tree_model(classification):
    if classification:
        return TrSKLearnClassifier(DecisionTreeClassifier(random_state=0), name="tree")
    return TrSKLearnRegressor(DecisionTreeRegressor(random_state=0), name="tree")


def scale_model():
    return TrSKLearnRegressor(ScaleModel(), name="scale")


@pytest.fixture
def steps_case(request, regression_steps, classification_steps):
    """(data set, tree model) of the regression or classification steps (indirect parameter)."""
    classification = request.param == "classification"
    return (classification_steps if classification else regression_steps), tree_model(classification)


class StubDataSet:
    """A data set whose reads are counted, and that can answer with a wrong number of values."""

    name = "stub"

    def __init__(self, task_type="Regression", values=None):
        self.task_type = task_type
        self.values = values
        self.reads = 0

    def get_X_y_data(self, dataset="main"):
        self.reads += 1
        if self.values is not None:
            return self.values
        X = np.arange(40, dtype=float).reshape(20, 2)
        return X, X[:, :1].copy(), None


# Two folds of different sizes: training on 150 rows, then on 100.
UNEQUAL_FOLDS = [(np.arange(150), np.arange(150, 200)), (np.arange(100), np.arange(100, 200))]
