"""The binning step ``NumericalBinning``."""

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.preprocessing.binning import NumericalBinning


@pytest.fixture
def ds():
    data = DataSetBase(name="toy")
    data.load_dataframe(pd.DataFrame({
        "x": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 10.0, np.nan],
        "z": [5.0] * 11,
        "kind": list("abababababa"),
        "y": [0, 1] * 5 + [0],
    }))
    data.set_feature_type("z", "numerical")  # a constant column is inferred categorical
    return data


def test_uniform_bins_of_equal_width(ds):
    step = NumericalBinning(ds)
    result = step.run(features="x", bins=5)

    assert result.key == "data_preprocess_binning" and result.data == "toy"
    assert result.value is step.config and step.fitted_
    assert result.inputs == {"features": "x", "dataset": "main", "method": "uniform", "bins": 5}
    np.testing.assert_allclose(step.config["x"]["edges"], [0, 2, 4, 6, 8, 10])
    assert step.config["x"]["fidx"] == 0 and step.config["x"]["feature_names_out"] == ["x"]
    assert step.all_feature_names_out_ == step.all_feature_names_in_ == ["x", "z", "kind", "y"]

    out = step.transform(pd.DataFrame({"x": [-3.0, 0.0, 1.9, 2.0, 9.9, 10.0, 25.0, np.nan]}))
    np.testing.assert_array_equal(out["x"]["x"], [0, 0, 0, 1, 4, 4, 4, np.nan])
    back = step.inverse_transform(out["x"])
    np.testing.assert_array_equal(back["x"]["x"], [1, 1, 1, 3, 9, 9, 9, np.nan])


def test_quantile_bins_and_merged_edges(ds):
    step = NumericalBinning(ds)
    step.run(method="quantile", bins=2)
    assert list(step.config) == ["x", "z"]  # every numerical column by default
    np.testing.assert_allclose(step.config["x"]["edges"], [0, 4.5, 10])
    # A constant column has one edge left: every value lands in bin 0.
    np.testing.assert_allclose(step.config["z"]["edges"], [5.0])
    out = step.transform(ds.raw_data)
    assert set(out["z"]["z"]) == {0.0}
    assert step.inverse_transform(out["z"])["z"]["z"].tolist() == [5.0] * 11


def test_a_dict_sets_counts_or_edges_per_feature(ds):
    step = NumericalBinning(ds)
    step.run(bins={"x": [0, 5, 10], "y": 2})
    assert list(step.config) == ["x", "y"]  # the dict's features when none are named
    np.testing.assert_allclose(step.config["y"]["edges"], [0, 0.5, 1])
    np.testing.assert_allclose(step.config["x"]["edges"], [0, 5, 10])
    step.run(features=["x", "z"], bins={"x": 3})
    assert len(step.config["x"]["edges"]) == 4 and len(step.config["z"]["edges"]) == 1


@pytest.mark.parametrize("settings, error, message", [
    ({"method": "kmeans"}, ValueError, "Binning method 'kmeans' is not supported"),
    ({"bins": 1}, ValueError, "at least 2 bins"),
    ({"bins": True}, TypeError, "'bins'"),
    ({"bins": {"x": [3, 1]}}, ValueError, "strictly increasing"),
    ({"features": "kind"}, ValueError, "not numbers"),
    ({"dataset": None}, TypeError, "'dataset'"),
    ({"features": 3}, TypeError, "'features'"),
])
def test_bad_settings(ds, settings, error, message):
    step = NumericalBinning(ds)
    with pytest.raises(error, match=message):
        step.run(**settings)
    assert not step.fitted_
