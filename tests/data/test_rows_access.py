"""get_X_y_data and get_data read only the asked columns, with the values, dtypes and layout of the frame's matrix."""

import numpy as np
import pandas as pd
import pytest

from trelvo import DataSet

N = 40


def _frame(kind):
    rng = np.random.default_rng(3)
    columns = {
        "f": rng.normal(size=N),
        "i": rng.integers(-5, 5, N),
        "target": rng.integers(0, 2, N),
        "w": rng.uniform(0.5, 2.0, N),
    }
    if kind == "numbers":
        columns["s"] = rng.integers(0, 9, N).astype(np.int32)
    elif kind == "floats32":
        columns["s"] = rng.normal(size=N).astype(np.float32)
    elif kind == "bools":
        columns["s"] = rng.integers(0, 2, N).astype(bool)
    elif kind == "uints":
        columns["s"] = rng.integers(0, 9, N).astype(np.uint64)
    elif kind == "text":
        columns["s"] = rng.choice(["a", "b", "c"], N).astype(object)
    elif kind == "nullable":
        columns["s"] = pd.array([1, None] * (N // 2), dtype="Int64")
    frame = pd.DataFrame(columns)
    frame.loc[3, "f"] = np.nan
    return frame


def _data_set(kind, split):
    ds = DataSet(name="rows")
    ds.load_dataframe(_frame(kind))
    ds.set_target("target")
    ds.set_sample_weight("w")
    ds.set_task_type("Classification")
    ds.set_active_features(["f", "i", "s", "target", "w"])
    if split:
        ds.set_random_split(test_ratio=0.3, random_state=1)
    return ds


def _old_matrix(frame):
    if all(pd.api.types.is_numeric_dtype(t) for t in frame.dtypes):
        return frame.to_numpy(dtype=np.float64, na_value=np.nan)
    return frame.to_numpy(dtype=object)


def _assert_same(got, want):
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    if got.dtype == object:
        assert [repr(a) for a in got.ravel()] == [repr(b) for b in want.ravel()]
    else:
        np.testing.assert_array_equal(got, want)


KINDS = ["numbers", "floats32", "bools", "uints", "text", "nullable"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("split,dataset", [(False, "main"), (True, "train"), (True, "test")])
def test_rows_match_the_whole_frame_route(kind, split, dataset):
    ds = _data_set(kind, split)
    frame = ds.data
    if dataset == "main":
        rows = np.arange(frame.shape[0])
    else:
        rows = np.sort(np.asarray(ds.train_idx if dataset == "train" else ds.test_idx))
    part = frame.iloc[rows]

    x, y, w = ds.get_X_y_data(dataset=dataset)
    _assert_same(x, _old_matrix(part[ds.feature_names]))
    _assert_same(y, part[["target"]].to_numpy())
    _assert_same(w, part["w"].to_numpy(dtype=np.float64))

    for active in (False, True):
        columns = ds.all_feature_names if not active else [
            n for n in ds.all_feature_names if n in ds.feature_names + ["target", "w"]]
        _assert_same(ds.get_data(dataset=dataset, active_feature=active), part[columns].to_numpy())


@pytest.mark.parametrize("kind", ["numbers", "bools", "text"])
def test_returned_arrays_are_the_callers_own(kind):
    """Writing into what is returned leaves the data set as it was."""
    ds = _data_set(kind, split=False)
    before = ds.data.copy()
    x, y, w = ds.get_X_y_data(dataset="main")
    data = ds.get_data(dataset="main")
    x[:] = 0
    y[:] = 7
    w[:] = -1
    data[:] = 0
    pd.testing.assert_frame_equal(ds.data, before)


def test_numeric_matrix_is_laid_out_by_column():
    x = _data_set("numbers", split=True).get_X_y_data(dataset="test")[0]
    assert x.flags["F_CONTIGUOUS"]
