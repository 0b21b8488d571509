"""Shared data and helpers of the built-in model tests."""

import numpy as np
import pytest
from sklearn.base import RegressorMixin


@pytest.fixture
def data():
    """(X, regression target, 0/1 labels) of 60 rows and 3 numerical columns."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    y = 2.0 * X[:, 0] + np.where(X[:, 1] > 0, 1.0, -1.0) + 0.1 * rng.normal(size=60)
    labels = (y > 0).astype(int)
    return X, y, labels


@pytest.fixture
def type_message():
    """``type_message(name, expected, got)``: the message of a refused argument type."""

    def message(name, expected, got):
        return "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)

    return message


@pytest.fixture
def target_of():
    """``target_of(cls, y, labels)``: the regression target for a regressor, else the labels."""

    def target(cls, y, labels):
        return y if issubclass(cls, RegressorMixin) else labels

    return target
