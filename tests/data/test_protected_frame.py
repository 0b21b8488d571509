"""The typed protected columns of a data set, row for row with its protected matrix."""

import numpy as np
import pandas as pd
import pytest

from trelvo import DataSet

N_ROWS = 12


def make(columns, protected):
    frame = pd.DataFrame({"x": np.arange(N_ROWS, dtype=float), **columns,
                          "y": np.arange(N_ROWS) % 2})
    ds = DataSet(name="protected")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_protected_features(protected)
    ds.set_random_split(test_ratio=0.4, random_state=3)
    return ds, frame


MIXED = {
    "text": ["a", "b", None, "a", "c", "b", "a", np.nan, "c", "a", "b", "a"],
    "count": np.arange(N_ROWS) % 3,
    "level": [0.5, np.nan, 1.5, 2.0, 0.5, 1.0, 3.0, 0.0, 2.5, 1.0, np.nan, 4.0],
    "flag": np.arange(N_ROWS) % 4 == 0,
    "kind": pd.Categorical(list("pqpqppqqpqpq")),
}


@pytest.mark.parametrize("protected", [["text", "count", "level", "flag", "kind"],
                                       ["count", "level"], ["flag"], []])
@pytest.mark.parametrize("dataset", ["main", "train", "test"])
@pytest.mark.parametrize("active", [None, [0, 1, 3, 4, 6, 7, 9, 11]])
def test_frame_holds_the_stored_columns_of_the_protected_rows(protected, dataset, active):
    ds, frame = make(MIXED, protected)
    if active is not None:
        ds.set_active_samples(sample_idx=active)
    matrix = ds.get_protected_data(dataset=dataset)
    typed = ds._protected_frame(dataset=dataset)
    x = ds.get_X_y_data(dataset=dataset)[0][:, 0].astype(int)
    assert list(typed.columns) == protected and len(typed) == len(x) == matrix.shape[0]
    assert typed.index.equals(pd.RangeIndex(len(x)))
    # the matrix as it was always made: every column of the rows, then the protected ones
    expected = ds.raw_data.iloc[x][protected].to_numpy()
    assert matrix.dtype == expected.dtype and pd.DataFrame(matrix).equals(pd.DataFrame(expected))
    for j, name in enumerate(protected):
        assert typed[name].dtype == frame[name].dtype
        pd.testing.assert_series_equal(typed[name], frame[name].iloc[x].reset_index(drop=True))
        assert pd.Series(matrix[:, j], dtype=object).equals(pd.Series(typed[name].to_numpy(dtype=object)))


def test_an_unknown_partition_is_refused():
    ds, _ = make(MIXED, ["text"])
    with pytest.raises(ValueError, match="Unknown data set"):
        ds._protected_frame(dataset="nope")
    with pytest.raises(TypeError, match="Argument 'dataset' has incorrect type"):
        ds._protected_frame(dataset=1)
