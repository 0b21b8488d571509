"""The encoding step ``CategoricalEncoding``."""

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.preprocessing.encoding import CategoricalEncoding


@pytest.fixture
def ds():
    data = DataSetBase(name="toy")
    data.load_dataframe(pd.DataFrame({
        "colour": ["red", "blue", None, "red", "green", "blue"],
        "grade": [2, 1, 1, 3, 2, 2],
        "x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
        "y": [1, 0, 1, 1, 0, 0],
    }))
    data.set_feature_type("grade", "categorical")
    return data


NEW = pd.DataFrame({"colour": ["green", "pink", None, "red"], "grade": [3, 9, 1, 2],
                    "x": [0.0] * 4, "y": [0] * 4})


def test_ordinal_codes_follow_the_sorted_categories(ds):
    step = CategoricalEncoding(ds)
    result = step.run()
    assert result.key == "data_preprocess_encoding" and result.value is step.config
    # The categorical features; the categorical target "y" is left as it is.
    assert list(step.config) == ["colour", "grade"]
    assert step.config["colour"]["categories"] == ["blue", "green", "red"]
    assert step.config["grade"]["categories"] == [1, 2, 3]  # numbers, as plain ints

    out = step.transform(NEW)
    np.testing.assert_array_equal(out["colour"]["colour"], [1, np.nan, np.nan, 2])
    np.testing.assert_array_equal(out["grade"]["grade"], [2, np.nan, 0, 1])
    back = step.inverse_transform(pd.DataFrame({"colour": [0.0, 2.2, np.nan], "grade": [0, 1, 2],
                                                "y": [0, 1, 1]}))
    assert back["colour"]["colour"].tolist() == ["blue", "red", None]
    assert back["grade"]["grade"].tolist() == [1, 2, 3]


def test_onehot_replaces_a_column_by_one_column_per_category(ds):
    step = CategoricalEncoding(ds)
    step.run(features=["colour", "grade"], method="onehot")
    assert step.config["colour"]["feature_names_out"] == ["colour_blue", "colour_green",
                                                         "colour_red"]
    assert step.all_feature_names_out_ == ["colour_blue", "colour_green", "colour_red",
                                           "grade_1", "grade_2", "grade_3", "x", "y"]
    out = step.transform(NEW)
    # Unseen and missing categories give a row of zeros.
    np.testing.assert_array_equal(out["colour"].to_numpy(),
                                  [[0, 1, 0], [0, 0, 0], [0, 0, 0], [0, 0, 1]])
    back = step.inverse_transform(pd.concat([out["colour"], out["grade"]], axis=1))
    assert back["colour"]["colour"].tolist() == ["green", None, None, "red"]
    assert back["grade"]["grade"].tolist() == [3, None, 1, 2]


def test_target_encoding_uses_the_target_mean_per_category(ds):
    step = CategoricalEncoding(ds)
    step.run(method="target", target="y")
    assert list(step.config) == ["colour", "grade"]  # not the target itself
    overall = 0.5
    assert step.config["colour"]["means"] == [0.0, 0.0, 1.0, overall]
    out = step.transform(NEW)
    np.testing.assert_allclose(out["colour"]["colour"], [0.0, overall, overall, 1.0])
    assert step.inverse_transform(out["colour"]) == {}


def test_fitting_on_the_train_part(ds):
    ds.set_train_idx([0, 1])
    step = CategoricalEncoding(ds)
    step.run(features="colour", dataset="train")
    assert step.config["colour"]["categories"] == ["blue", "red"]


@pytest.mark.parametrize("settings, error, message", [
    ({"method": "hash"}, ValueError, "Encoding method 'hash' is not supported"),
    ({"method": "target"}, ValueError, "target column"),
    ({"method": "target", "target": "nothere"}, ValueError, "not a column"),
    ({"method": "target", "target": "colour", "features": "grade"}, ValueError, "not numbers"),
    ({"target": 1}, TypeError, "'target'"),
    ({"method": None}, TypeError, "'method'"),
])
def test_bad_settings(ds, settings, error, message):
    step = CategoricalEncoding(ds)
    with pytest.raises(error, match=message):
        step.run(**settings)
    assert not step.fitted_
