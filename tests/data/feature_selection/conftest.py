"""Small data sets with planted structure for the feature selectors."""

import contextlib

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase


def _planted_frame(n=1000, seed=0):
    """y depends on x0 (a sine) and x1 (linear and quadratic terms); x2 is a
    noisy copy of x0 and carries nothing once x0 is known; x3 to x5 are noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 2] = x[:, 0] + 0.3 * rng.normal(size=n)
    y = np.sin(2 * x[:, 0]) + 0.8 * x[:, 1] + 0.4 * x[:, 1] ** 2 + 0.3 * rng.normal(size=n)
    frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(6)])
    frame["y"] = y
    return frame


@pytest.fixture
def planted_frame():
    """The builder of the planted frame (informative features: x0 and x1)."""
    return _planted_frame


@pytest.fixture
def planted_ds():
    """1000 planted rows (800 in train, 200 in test); informative features x0 and x1."""
    ds = DataSetBase(name="planted")
    ds.load_dataframe(_planted_frame())
    return ds


@pytest.fixture(scope="module")
def bike_ds():
    """BikeSharing with a train partition of about 1750 hours."""
    ds = DataSetBase(name="BikeSharing")
    ds.load("BikeSharing")
    ds.set_random_split(test_ratio=0.9, random_state=0)
    return ds


def _snapshot(ds):
    x, y, _ = ds.get_X_y_data(dataset="main")
    return {"data": ds.data.copy(), "raw": ds.raw_data.copy(), "names": list(ds.all_feature_names),
            "features": list(ds.feature_names), "types": list(ds.all_feature_types),
            "task": ds.task_type, "target": ds.target_feature_name,
            "train": np.array(ds.train_idx), "test": np.array(ds.test_idx),
            "x": x.copy(), "y": None if y is None else y.copy()}


@pytest.fixture
def unchanged():
    """``with unchanged(ds): ...`` asserts that the block leaves ``ds`` as it found it."""
    @contextlib.contextmanager
    def check(ds):
        before = _snapshot(ds)
        yield
        after = _snapshot(ds)
        for key, value in before.items():
            if isinstance(value, pd.DataFrame):
                pd.testing.assert_frame_equal(after[key], value)
            elif isinstance(value, np.ndarray):
                np.testing.assert_array_equal(after[key], value)
            else:
                assert after[key] == value, key
    return check
