"""AnovaTerms.run_effects: main-effect curves, interaction maps, batches and selections."""

import warnings

import numpy as np
import pandas as pd
import pytest

from trelvo.exceptions import InvalidArgument
from trelvo.testsuite.interpret.fanova.anova_terms import AnovaTerms
from trelvo.testsuite.interpret.fanova.overall_effect_imp import GlobalEffectImportance
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

from .stubs import StubData, StubModel

# x1 spans 0..1, x2 holds the categories 0, 1, 2, x3 spans -1..3
X_TEST = np.array([[0.0, 2.0, -1.0],
                   [0.25, 0.0, 3.0],
                   [1.0, 1.0, 1.0],
                   [0.5, 0.0, 0.0]])
NAMES = ["x1", "x2", "x3"]
TYPES = [NUMERICAL, CATEGORICAL, NUMERICAL]


def effect_x1(X):
    return 2.0 * X[:, 0]


def effect_x2(X):
    return X[:, 1] + 10.0


def effect_x1_x3(X):
    return X[:, 0] * 10.0 + X[:, 2]


class Host(GlobalEffectImportance, AnovaTerms):
    def __init__(self, names=NAMES, types=TYPES, X=X_TEST, effect_names=("x1", "x2", "x1 & x3"),
                 effect_importance=(0.1234, 0.5, 0.0456)):
        self.dataset = StubData({"test": (X, np.zeros(len(X)))}, names, types)
        self.model = StubModel(
            {"main_effect": {"x1": {}, "x2": {}}, "interaction": {"x1 & x3": {}}},
            {0: effect_x1, 1: effect_x2, (0, 2): effect_x1_x3})
        self.effect_names = np.array(effect_names)
        self.effect_importance = list(effect_importance)
        self.hook_calls = 0

    def calculate_ei(self, X):
        self.hook_calls += 1
        return self.effect_names, self.effect_importance


@pytest.fixture
def host():
    return Host()


def test_default_is_a_batch_of_every_main_effect(host):
    result = host.run_effects(grid_size=5)
    assert (result.key, result.data, result.model) == ("interpret_effect", "stub-data",
                                                       "stub-model")
    assert result.inputs == {"dataset": "test", "features": None, "grid_size": 5}
    assert list(result.inputs) == ["dataset", "features", "grid_size"]
    assert list(result.options) == NAMES == result.get_figure_names()
    assert len(result.value) == len(result.table) == 3 and result.skipped == {}
    assert host.hook_calls == 1 and host.dataset.reads == ["test"]
    # x3 has no main effect: a zero curve at 0 %, and the model is not asked for it
    assert [fidx for fidx, _ in host.model.calls] == [0, 1]
    np.testing.assert_array_equal(result.value[2]["Effect"], np.zeros(5))
    assert result.options["x3"]["title"]["text"] == "x3 (0.0 %)"


@pytest.mark.parametrize("features, single", [("x2", True), (("x2",), True), ((("x2",),), False)])
def test_one_feature_single_or_batch(host, features, single):
    result = host.run_effects(features=features, grid_size=2)
    assert result.inputs["features"] is features and result.skipped == {}
    if single:
        assert "chart_id" in result.options and isinstance(result.value, dict)
        value = result.value
    else:
        assert list(result.options) == ["x2"] and len(result.value) == 1
        value = result.value[0]
    # a categorical grid is its sorted categories whatever grid_size says
    np.testing.assert_array_equal(value["Value"], [0.0, 1.0, 2.0])
    np.testing.assert_array_equal(value["Effect"], [10.0, 11.0, 12.0])


def test_numerical_main_effect(host):
    result = host.run_effects(features="x1", grid_size=5)
    grid = [0.0, 0.25, 0.5, 0.75, 1.0]
    assert list(result.value) == ["Value", "Effect", "Details"]
    np.testing.assert_allclose(result.value["Value"], grid)
    np.testing.assert_allclose(result.value["Effect"], 2 * np.array(grid))
    assert result.value["Details"] is host.model.trelvo_effects_["main_effect"]
    pd.testing.assert_frame_equal(result.table, pd.DataFrame({"Value": result.value["Value"],
                                                              "Effect": result.value["Effect"]}))
    (fidx, pseudo), = host.model.calls
    assert fidx == 0 and pseudo.shape == (5, 3)
    np.testing.assert_allclose(pseudo[:, 0], grid)
    assert not pseudo[:, 1:].any()
    chart = result.options
    assert chart["series"][0]["type"] == "line"
    assert chart["title"]["text"] == "x1 (12.3 %)" and chart["tooltip"]["precision"] == 4


def test_categorical_main_effect_draws_bars_over_category_texts(host):
    chart = host.run_effects(features="x2").options
    assert chart["series"][0]["type"] == "bar"
    assert chart["xAxis"][0]["data"] == ["0.0", "1.0", "2.0"]
    assert chart["title"]["text"] == "x2 (50.0 %)"


def test_interaction_is_ordered_by_the_data_set_with_both_grids_ascending(host):
    result = host.run_effects(features=("x3", "x1"), grid_size=3)
    gx, gy = np.array([0.0, 0.5, 1.0]), np.array([-1.0, 1.0, 3.0])
    np.testing.assert_allclose(result.value["Value"][0], gx)
    np.testing.assert_allclose(result.value["Value"][1], gy)
    expected = 10 * gx[:, None] + gy[None, :]
    np.testing.assert_allclose(result.value["Effect"], expected)
    assert result.value["Details"] is host.model.trelvo_effects_["interaction"]
    table = result.table
    assert table.index.name == "x1" and table.columns.name == "x3"
    np.testing.assert_allclose(table.index, gx)
    np.testing.assert_allclose(table.columns, gy)
    for i, x in enumerate(gx):
        for j, y in enumerate(gy):
            assert table.loc[x, y] == pytest.approx(10 * x + y)
    (fidx, pseudo), = host.model.calls
    assert fidx == [0, 2] and pseudo.shape == (9, 3) and not pseudo[:, 1].any()
    chart = result.options
    assert chart["title"]["text"] == "x1 & x3 (4.6 %)"
    assert chart["xAxis"][0]["name"] == "x1" and chart["yAxis"][0]["name"] == "x3"
    assert float(chart["xAxis"][0]["data"][0]) == 0.0
    assert float(chart["yAxis"][0]["data"][0]) == -1.0
    cells = {(row, col): v for row, col, v in chart["series"][0]["data"]}
    assert cells[(0, 0)] == pytest.approx(10 * gx[0] + gy[0])
    assert cells[(2, 0)] == pytest.approx(10 * gx[2] + gy[0])


def test_interaction_heat_map_is_labelled_with_the_grid_values_of_uneven_grids():
    # x1 categorical with the levels 0, 1 and 5: its axis is those levels, not 0, 2.5, 5
    X = X_TEST.copy()
    X[:, 0] = [0.0, 5.0, 1.0, 5.0]
    host = Host(types=[CATEGORICAL, CATEGORICAL, NUMERICAL], X=X)
    result = host.run_effects(features=("x1", "x3"), grid_size=3)
    assert list(result.table.index) == [0.0, 1.0, 5.0]
    chart = result.options
    assert chart["xAxis"][0]["data"] == ["0", "1", "5"]
    assert chart["yAxis"][0]["data"] == ["-1", "1", "3"]
    cells = {(row, col): v for row, col, v in chart["series"][0]["data"]}
    assert cells[(2, 0)] == pytest.approx(10 * 5.0 - 1.0)


def test_pair_without_interaction_is_a_zero_matrix_and_no_model_call(host):
    result = host.run_effects(features=("x2", "x3"), grid_size=4)
    np.testing.assert_array_equal(result.value["Effect"], np.zeros((3, 4)))
    assert result.table.shape == (3, 4) and host.model.calls == []
    assert result.options["title"]["text"] == "x2 & x3 (0.0 %)"


def test_repeated_name_gives_the_main_effect(host):
    result = host.run_effects(features=("x1", "x1"), grid_size=3)
    assert list(result.value) == ["Value", "Effect", "Details"]
    assert result.options["title"]["text"] == "x1 (12.3 %)"


@pytest.mark.parametrize("kwargs, name", [
    ({"dataset": None}, "dataset"), ({"dataset": np.str_("test")}, "dataset"),
    ({"grid_size": 200.0}, "grid_size"), ({"grid_size": True}, "grid_size"),
    ({"grid_size": np.int64(5)}, "grid_size"), ({"grid_size": None}, "grid_size"),
])
def test_argument_types(host, kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        host.run_effects(**kwargs)
    assert host.dataset.reads == []


@pytest.mark.parametrize("features, message", [
    ("zz", "Feature 'zz' is not in the provided feature_names list."),
    (["x1"], "features must be a string, tuple, or None."),
    (("x1", "x2", "x3"), "features tuple must contain 1 or 2 elements."),
    ((), "empty tuple"),
    (("x1", ("x2",)), "mixes feature names with one-name tuples"),
])
def test_bad_selections_raise_before_reading(host, features, message):
    with pytest.raises(InvalidArgument, match=message.replace("(", r"\(").replace(")", r"\)")):
        host.run_effects(features=features)
    assert host.dataset.reads == [] and host.hook_calls == 0


def test_effect_without_importance_fails_before_the_model_is_called():
    host = Host(effect_names=("x2",), effect_importance=(1.0,))
    with pytest.raises(ValueError, match="'x1'"):
        host.run_effects(features="x1")
    assert host.model.calls == []


def test_negative_grid_size_is_refused(host):
    with pytest.raises(ValueError):
        host.run_effects(features="x1", grid_size=-1)


def date_host():
    X = np.column_stack([X_TEST, [1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 0.0, 1.0]])
    return Host(names=NAMES + ["d", "m"], types=TYPES + [DATE, MIXED], X=X)


REASON_D = "Feature 'd' has type date; effect curves need a numerical or categorical feature."
REASON_M = "Feature 'm' has type mixed; effect curves need a numerical or categorical feature."


def test_batch_skips_features_without_a_grid():
    host = date_host()
    with pytest.warns(UserWarning) as caught:
        result = host.run_effects(grid_size=3)
    assert [str(w.message) for w in caught] == [REASON_D, REASON_M]
    assert list(result.options) == NAMES and len(result.value) == len(result.table) == 3
    assert result.skipped == {"d": REASON_D, "m": REASON_M}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert host.run_effects(features=(("x1",), ("x2",))).skipped == {}


@pytest.mark.parametrize("features, reason", [("d", REASON_D), (("x1", "m"), REASON_M)])
def test_single_effect_of_a_feature_without_a_grid_is_refused(features, reason):
    host = date_host()
    with pytest.raises(InvalidArgument) as error:
        host.run_effects(features=features)
    assert str(error.value) == reason and host.dataset.reads == []
