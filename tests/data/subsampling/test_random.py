"""Random subsampling ``SubsampleRandom``."""

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.subsampling.random import SubsampleRandom


@pytest.fixture
def ds():
    data = DataSetBase(name="toy")
    data.load_dataframe(pd.DataFrame({"x": np.arange(40.0), "k": ["a"] * 30 + ["b"] * 10,
                                      "y": [0, 1] * 20}))
    return data


def test_a_share_or_a_count_of_the_rows(ds):
    result = SubsampleRandom(ds).run()
    assert result.key == "data_subsample_random" and result.data == "toy"
    assert result.inputs == {"dataset": "main", "sample_size": 0.2, "shuffle": True,
                             "stratify": None, "random_state": 0}
    kept = result.value["sample_idx"]
    assert kept.dtype == np.int64 and kept.size == 8 == result.value["sample_size"]
    assert np.all(np.diff(kept) > 0) and kept.max() < 40
    assert SubsampleRandom(ds).run(sample_size=5).value["sample_idx"].size == 5
    again = SubsampleRandom(ds).run().value["sample_idx"]
    np.testing.assert_array_equal(again, kept)  # same seed, same rows
    other = SubsampleRandom(ds).run(random_state=1).value["sample_idx"]
    assert not np.array_equal(other, kept)


def test_positions_are_those_of_the_main_data(ds):
    ds.set_train_idx([39, 38, 37, 5, 4])
    ds.set_active_samples(sample_idx=[i for i in range(40) if i != 38])
    kept = SubsampleRandom(ds).run(dataset="train", sample_size=1.0).value["sample_idx"]
    assert kept.tolist() == [4, 5, 37, 39]
    first = SubsampleRandom(ds).run(dataset="train", sample_size=2, shuffle=False)
    assert first.value["sample_idx"].tolist() == [37, 39]  # the split's first active rows
    ds.set_active_samples(sample_idx=SubsampleRandom(ds).run(sample_size=6).value["sample_idx"])
    assert ds.active_sample_idx.size == 6


def test_stratified_subsample_keeps_the_shares(ds):
    kept = SubsampleRandom(ds).run(sample_size=0.5, stratify="k").value["sample_idx"]
    assert (kept < 30).sum() == 15 and (kept >= 30).sum() == 5


@pytest.mark.parametrize("settings, error, message", [
    ({"sample_size": 0}, ValueError, "between 1 and 40"),
    ({"sample_size": 41}, ValueError, "between 1 and 40"),
    ({"sample_size": 1.5}, ValueError, r"\(0, 1\]"),
    ({"sample_size": "half"}, TypeError, "'sample_size'"),
    ({"sample_size": True}, TypeError, "'sample_size'"),
    ({"stratify": 1}, TypeError, "'stratify'"),
    ({"stratify": "k", "shuffle": False}, ValueError, "shuffle=True"),
    ({"stratify": "nothere"}, ValueError, "not a column"),
    ({"dataset": "nowhere"}, ValueError, "Unknown data set"),
])
def test_bad_settings(ds, settings, error, message):
    with pytest.raises(error, match=message):
        SubsampleRandom(ds).run(**settings)
