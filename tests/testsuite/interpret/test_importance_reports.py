"""GlobalFeatureImportance and GlobalEffectImportance: tables in hook order, bars by magnitude."""

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.interpret.fanova.overall_effect_imp import GlobalEffectImportance
from trelvo.testsuite.interpret.fanova.overall_imp import GlobalFeatureImportance

from ...figvane.named_bars import assert_every_bar_named
from .stubs import StubData, StubModel

# run method, result key, value column, chart title
REPORTS = [
    ("run_fi", "interpret_fi", "Score", "Feature Importance"),
    ("run_ei", "interpret_ei", "Importance", "Effect Importance"),
]


class Host(GlobalFeatureImportance, GlobalEffectImportance):
    def __init__(self, names, importances):
        X = np.arange(6.0).reshape(3, 2)
        self.dataset = StubData({"test": (X, np.zeros(3)), "train": (X + 1, np.ones(3))},
                                ["a", "b"])
        self.model = StubModel()
        self.names, self.importances = names, importances
        self.seen = []

    def calculate_fi(self, X):
        self.seen.append(X)
        return self.names, self.importances

    calculate_ei = calculate_fi


def bars(chart):
    """(category labels, bar values) of a horizontal bar chart, in drawn order."""
    return chart["yAxis"][0]["data"], [item["value"][0] for item in chart["series"][0]["data"]]


@pytest.mark.parametrize("run, key, column, title", REPORTS)
def test_table_keeps_hook_order_and_bars_run_by_magnitude(run, key, column, title):
    names, importances = ["a", "b", "c"], [0.5, -2.0, 1.0]
    host = Host(names, importances)
    result = getattr(host, run)()
    assert host.dataset.reads == ["test"] and host.seen[0] is host.dataset.splits["test"][0]
    assert (result.key, result.data, result.model) == (key, "stub-data", "stub-model")
    assert result.inputs == {"dataset": "test"}
    assert list(result.value) == ["Name", column]
    assert result.value["Name"] is names and result.value[column] is importances
    pd.testing.assert_frame_equal(result.table, pd.DataFrame({"Name": names, column: importances}))
    assert bars(result.options) == (["a", "c", "b"], [0.5, 1.0, -2.0])
    assert result.options["title"]["text"] == title
    assert result.options["xAxis"][0]["name"] == "Importance"
    assert result.options["tooltip"]["precision"] == 4
    assert result.get_figure_names() == [None]
    assert "chart_id" in result.options and result.plot() is not None


@pytest.mark.parametrize("run, key, column, title", REPORTS)
def test_sixty_four_bars_are_each_named_the_largest_on_top(run, key, column, title):
    rng = np.random.default_rng(3)
    names = ["f%02d" % i for i in range(62)] + ["city_boston", "x & city_boston"]
    importances = rng.normal(size=64)
    options = getattr(Host(names, importances), run)().options
    assert_every_bar_named(options, names, importances)


@pytest.mark.parametrize("run, key, column, title", REPORTS)
@pytest.mark.parametrize("names, importances, labels, heights", [
    (["x"], [0.3], ["x"], [0.3]),
    (["p", "q", "r"], [np.nan, -0.1, 0.2], ["q", "r", "p"], [-0.1, 0.2, None]),
])
def test_single_and_missing_importances(run, key, column, title, names, importances, labels,
                                        heights):
    result = getattr(Host(names, importances), run)(dataset="train")
    assert result.inputs == {"dataset": "train"} and len(result.table) == len(names)
    got_labels, got_heights = bars(result.options)
    assert got_labels == labels
    assert [None if h is None or np.isnan(h) else h for h in got_heights] == heights


@pytest.mark.parametrize("run, key, column, title", REPORTS)
@pytest.mark.parametrize("dataset", [None, np.str_("test"), 1])
def test_dataset_must_be_a_plain_str(run, key, column, title, dataset):
    host = Host(["a"], [1.0])
    with pytest.raises(TypeError, match="'dataset'.*expected str"):
        getattr(host, run)(dataset=dataset)
    assert host.dataset.reads == []


@pytest.mark.parametrize("run, key, column, title", REPORTS)
def test_errors_of_the_data_set_and_the_hook_pass_through(run, key, column, title):
    with pytest.raises(KeyError):
        getattr(Host(["a"], [1.0]), run)(dataset="nowhere")
    with pytest.raises(ValueError):
        getattr(Host(["a", "b"], [1.0]), run)()  # names and importances of different lengths


@pytest.mark.parametrize("base, run", [(GlobalFeatureImportance, "run_fi"),
                                       (GlobalEffectImportance, "run_ei")])
def test_host_without_the_hook_is_built_but_fails_to_run(base, run):
    class Bare(base):
        def __init__(self):
            self.dataset = StubData({"test": (np.zeros((2, 1)), np.zeros(2))}, ["a"])
            self.model = StubModel()

    with pytest.raises(TypeError):
        getattr(Bare(), run)()
