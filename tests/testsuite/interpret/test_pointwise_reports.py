"""LocalFeatureImportance and LocalLinearFeatureImportance: one sample's contributions."""

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.interpret.fanova.pointwise_imp import LocalFeatureImportance
from trelvo.testsuite.interpret.fanova.pointwise_linear import LocalLinearFeatureImportance

from .stubs import StubData, StubModel

NAMES = ["a", "b", "c"]
X_TEST = np.array([[-5.0, 2.0, 1.0],
                   [1.0, 4.0, 3.0],
                   [3.0, 0.0, 2.0]])
Y_TEST = np.array([1, 0, 7])
MAIN_EFFECTS = np.array([[1.0, 2.0, 3.0],
                         [3.0, 0.0, -3.0],
                         [2.0, 1.0, 0.0]])


class Host(LocalFeatureImportance, LocalLinearFeatureImportance):
    """Contributions [3, -5, 1], local coefficients [1, 0.5, 3], prediction 0.123456."""

    def __init__(self, X=X_TEST, scores=(3.0, -5.0, 1.0), second=None):
        self.dataset = StubData({"test": (X, Y_TEST), "train": (X[:2], Y_TEST[:2])}, NAMES)
        self.model = StubModel()
        self.scores = np.array(scores)
        self.second = second
        self.rows, self.main_calls = [], []

    def calculate_pointwise_imp(self, X):
        self.rows.append(X)
        return NAMES, self.scores, np.array([0.123456])

    def predict_main_effect(self, X):
        self.main_calls.append(X)
        return MAIN_EFFECTS[: len(X)]

    def calculate_pointwise_linear(self, X):
        self.rows.append(X)
        return NAMES, self.second, np.array([1.0, 0.5, 3.0]), 0.123456


# run method, result key, value columns
REPORTS = [
    ("run_pointwise_imp", "interpret_fi_local", ["Name", "Importance", "Values"]),
    ("run_pointwise_linear", "interpret_pointwise_linear",
     ["Name", "Importance", "Values", "Coefficients"]),
]


def chart_rows(chart):
    """(label, bar value, value text) of every bar, in drawn order."""
    return [(item["value"][1], item["value"][0], item["labelText"])
            for item in chart["series"][0]["data"]]


@pytest.mark.parametrize("run, key, columns", REPORTS)
def test_result_layout_and_title(run, key, columns):
    host = Host()
    result = getattr(host, run)(centered=False)
    assert (result.key, result.data, result.model) == (key, "stub-data", "stub-model")
    assert result.inputs == {"centered": False, "dataset": "test", "sample_index": 0}
    assert list(result.inputs) == ["centered", "dataset", "sample_index"]
    assert list(result.value) == columns and list(result.table.columns) == columns
    pd.testing.assert_frame_equal(result.table, pd.DataFrame(result.value))
    assert list(result.table["Name"]) == NAMES
    np.testing.assert_array_equal(result.value["Values"], X_TEST[0])
    assert host.rows[0].shape == (3,)
    assert result.options["title"]["text"] == "Predicted: 0.1235 | Actual: 1.0000"
    assert result.options["tooltip"]["precision"] == 4
    assert result.get_figure_names() == [None]


@pytest.mark.parametrize("run, key, columns", REPORTS)
def test_negative_sample_index_explains_the_last_row(run, key, columns):
    result = getattr(Host(), run)(sample_index=-1)
    np.testing.assert_array_equal(result.value["Values"], X_TEST[-1])
    assert result.options["title"]["text"].endswith("| Actual: 7.0000")


@pytest.mark.parametrize("run, key, columns", REPORTS)
@pytest.mark.parametrize("kwargs, name", [
    ({"dataset": None}, "dataset"), ({"sample_index": True}, "sample_index"),
    ({"sample_index": np.int64(0)}, "sample_index"), ({"sample_index": None}, "sample_index"),
])
def test_argument_types(run, key, columns, kwargs, name):
    host = Host()
    with pytest.raises(TypeError, match="'%s'" % name):
        getattr(host, run)(**kwargs)
    assert host.dataset.reads == []


@pytest.mark.parametrize("run, key, columns", REPORTS)
@pytest.mark.parametrize("sample_index", [3, -4])
def test_sample_outside_the_split(run, key, columns, sample_index):
    with pytest.raises(IndexError):
        getattr(Host(), run)(sample_index=sample_index)


def test_uncentred_local_importance_is_the_hook_scores():
    host = Host()
    result = host.run_pointwise_imp(centered=False)
    assert result.value["Importance"] is host.scores and host.main_calls == []
    # bars by ascending magnitude: c (1), a (3), b (-5), each with its feature value
    assert chart_rows(result.options) == [("c", 1.0, "1"), ("a", 3.0, "-5"), ("b", -5.0, "2")]


@pytest.mark.parametrize("dataset, rows", [("test", 3), ("train", 2)])
def test_centred_local_importance_subtracts_mean_main_effects(dataset, rows):
    host = Host()
    result = host.run_pointwise_imp(dataset=dataset)
    assert host.main_calls[0] is host.dataset.splits[dataset][0]
    expected = host.scores - MAIN_EFFECTS[:rows].mean(axis=0)
    np.testing.assert_allclose(result.value["Importance"], expected)
    np.testing.assert_allclose(result.table["Importance"], expected)


def test_local_linear_chart_keeps_bar_value_and_stem_together():
    result = Host().run_pointwise_linear(centered=False)
    np.testing.assert_allclose(result.value["Importance"], [-5.0, 1.0, 3.0])
    np.testing.assert_allclose(result.value["Importance"],
                               result.value["Coefficients"] * result.value["Values"])
    chart = result.options
    assert chart_rows(chart) == [("b", 1.0, "2"), ("c", 3.0, "1"), ("a", -5.0, "-5")]
    stems = [series["data"] for series in chart["series"][1:]]
    assert all(series["type"] == "line" for series in chart["series"][1:])
    # each stem names its bar's category and reaches that feature's coefficient
    assert stems == [[[0.0, "b"], [0.5, "b"]], [[0.0, "c"], [3.0, "c"]], [[0.0, "a"], [1.0, "a"]]]


def test_local_linear_centres_on_the_split_means():
    result = Host().run_pointwise_linear(sample_index=1)
    coefs = np.array([1.0, 0.5, 3.0])
    np.testing.assert_allclose(result.value["Importance"],
                               coefs * (X_TEST[1] - X_TEST.mean(axis=0)))
    np.testing.assert_array_equal(result.value["Values"], X_TEST[1])


def test_uncentred_local_linear_ignores_missing_values_in_other_rows():
    X = X_TEST.copy()
    X[2, 1] = np.nan
    result = Host(X=X).run_pointwise_linear(centered=False)
    assert np.isfinite(result.value["Importance"]).all()
    np.testing.assert_allclose(result.value["Importance"], [-5.0, 1.0, 3.0])


@pytest.mark.parametrize("second", [None, np.array([9.0, 9.0, 9.0]), "anything"])
def test_local_linear_ignores_the_hook_scores(second):
    result = Host(second=second).run_pointwise_linear()
    reference = Host().run_pointwise_linear()
    np.testing.assert_allclose(result.value["Importance"], reference.value["Importance"])


def test_local_linear_refuses_coefficients_of_another_length():
    host = Host()
    host.calculate_pointwise_linear = lambda X: (NAMES, None, np.array([1.0]), 0.5)
    with pytest.raises(ValueError, match="1 coefficients for 3 features"):
        host.run_pointwise_linear()


@pytest.mark.parametrize("prediction", [np.array([0.1, 0.2]), np.array([])])
def test_prediction_must_be_one_number(prediction):
    host = Host()
    host.calculate_pointwise_imp = lambda X: (NAMES, np.zeros(3), prediction)
    with pytest.raises(ValueError, match="prediction must be a single number"):
        host.run_pointwise_imp(centered=False)
