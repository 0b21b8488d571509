import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase

N_ROWS = 300
PLANTED = [17, 123, 250]  # row positions of the planted outliers


def planted_frame(n=N_ROWS, seed=0):
    """Three correlated numerical features and one categorical; three far rows planted."""
    rng = np.random.default_rng(seed)
    base = rng.normal(size=n)
    frame = pd.DataFrame({
        "a": base + 0.3 * rng.normal(size=n),
        "b": base + 0.3 * rng.normal(size=n),
        "c": rng.normal(size=n),
        "kind": rng.choice(["u", "v"], n),
    })
    frame.loc[PLANTED[0], ["a", "b"]] = [-7.0, -7.0]
    frame.loc[PLANTED[1], ["a", "b", "c"]] = [4.0, 4.0, 9.0]
    frame.loc[PLANTED[2], ["a", "b", "c"]] = [6.0, 6.0, -6.0]
    frame["y"] = rng.normal(size=n)
    return frame


def make_dataset(frame, name="planted"):
    ds = DataSetBase(name=name)
    ds.load_dataframe(frame)
    return ds


@pytest.fixture
def planted_ds():
    return make_dataset(planted_frame())


@pytest.fixture
def make_ds():
    """Factory: a data set loaded from a frame (the last column is the target)."""
    return make_dataset


@pytest.fixture
def planted():
    """The planted frame factory and the positions of its planted outliers."""
    return planted_frame, PLANTED


@pytest.fixture
def state_of():
    """Snapshot of a data set, compared with ``==``-free ``assert_unchanged``."""
    return dataset_state


@pytest.fixture
def assert_unchanged():
    return assert_same_state


@pytest.fixture
def unreadable():
    return UnreadableDataset()


def dataset_state(ds):
    """What a run, failed or not, must leave as it was."""
    return (ds.to_df().copy(), list(ds.feature_names), list(ds.feature_types),
            ds.train_idx.copy(), ds.test_idx.copy(), ds.target_feature_name)


def assert_same_state(before, after):
    pd.testing.assert_frame_equal(before[0], after[0])
    assert before[1:3] == after[1:3] and before[5] == after[5]
    np.testing.assert_array_equal(before[3], after[3])
    np.testing.assert_array_equal(before[4], after[4])


class UnreadableDataset:
    """A data set whose rows must not be read: every read fails the test."""

    name = "unreadable"
    feature_names = ["a"]
    feature_types = ["numerical"]

    def get_X_y_data(self, dataset="main"):
        raise AssertionError("the rows were read")


@pytest.fixture(autouse=True)
def _seeded_global_generator():
    """The isolation forest draws from numpy's global generator: seed it so runs repeat."""
    state = np.random.get_state()
    np.random.seed(12345)
    yield
    np.random.set_state(state)
