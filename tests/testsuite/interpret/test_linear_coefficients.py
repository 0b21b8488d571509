"""LinearCoefficients.run_coef: encoded-column coefficients in the model's order."""

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.interpret.linfit.weight_table import LinearCoefficients
from trelvo.utils.constants import CATEGORICAL, NUMERICAL

from .stubs import StubData, StubModel

ALL_NAMES = ["x1", "x2_a", "x2_b", "x2_c", "x3"]
ALL_COEFS = [0.5, -2.0, 1.0, 0.1, 1.5]


class Host(LinearCoefficients):
    def __init__(self):
        self.dataset = StubData({}, ["x1", "x2", "x3"])
        self.model = StubModel({
            "main_effect": {
                "x1": {"fidx": [0], "type": NUMERICAL, "categories": None,
                       "coefs": np.array([0.5]), "feature_names_out": ["x1"]},
                "x2": {"fidx": [1], "type": CATEGORICAL, "categories": ["a", "b", "c"],
                       "coefs": np.array([-2.0, 1.0, 0.1]),
                       "feature_names_out": ["x2_a", "x2_b", "x2_c"]},
                "x3": {"fidx": [2], "type": NUMERICAL, "categories": None,
                       "coefs": np.array([1.5]), "feature_names_out": ["x3"]},
            }})
        self.model.intercept_ = 9.0


def test_every_main_effect_by_default():
    result = Host().run_coef()
    assert (result.key, result.data, result.model) == ("interpret_glm_coef", "stub-data",
                                                       "stub-model")
    assert result.inputs == {"features": None}
    assert list(result.value) == ["Name", "Coefficients"]
    assert list(result.value["Name"]) == ALL_NAMES
    np.testing.assert_allclose(result.value["Coefficients"], ALL_COEFS)
    pd.testing.assert_frame_equal(result.table, pd.DataFrame(result.value))
    assert 9.0 not in list(result.table["Coefficients"])
    chart = result.options
    assert chart["yAxis"][0]["data"] == ["x2_c", "x1", "x2_b", "x3", "x2_a"]
    assert [item["value"][0] for item in chart["series"][0]["data"]] == [0.1, 0.5, 1.0, 1.5, -2.0]
    assert chart["title"]["text"] == "Model Coefficients"
    assert chart["xAxis"][0]["type"] == "value" and chart["xAxis"][0]["name"] is None
    assert chart["tooltip"]["precision"] == 4
    assert result.get_figure_names() == [None]


@pytest.mark.parametrize("features, names", [
    ("x3", ["x3"]),
    (["x3"], ["x3"]),
    (("x3", "x1"), ["x1", "x3"]),
    (("x1", "zz", "x1"), ["x1"]),
    (("x2",), ["x2_a", "x2_b", "x2_c"]),
])
def test_selection_follows_the_model_order(features, names):
    result = Host().run_coef(features=features)
    assert result.inputs == {"features": features}
    assert list(result.value["Name"]) == names == list(result.table["Name"])


@pytest.mark.parametrize("features", [("zz",), "nothing"])
def test_selection_without_any_main_effect(features):
    with pytest.raises(ValueError, match="No main effect"):
        Host().run_coef(features=features)
