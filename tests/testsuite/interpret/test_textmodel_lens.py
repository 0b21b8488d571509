"""TextmodelLens.run_textmodel_lens: one feature across the local linear models."""

import numpy as np
import pytest

from trelvo.testsuite.interpret.skelvane.textmodel_lens import TextmodelLens

from .stubs import StubData, StubModel

# column "a": model 0 covers a = 3, 1, 2 (weight 2); model 1 one sample; model 2 a constant;
# model 3 covers a = 7, 5 (weight -1)
X_TEST = np.array([[3.0, 0.0], [1.0, 0.0], [2.0, 0.0], [9.0, 0.0],
                   [4.0, 1.0], [4.0, 2.0], [7.0, 0.0], [5.0, 0.0]])
SAMPLES = [np.array([0, 1, 2]), np.array([3]), np.array([4, 5]), np.array([6, 7])]
BIAS_WEIGHT = np.array([[0.5, 2.0, 0.0], [0.0, 1.0, 1.0], [0.0, 3.0, 1.0], [1.0, -1.0, 4.0]])


class Host(TextmodelLens):
    def __init__(self, count=4, samples=SAMPLES, importance=(0.1234, 0.8766)):
        self.dataset = StubData({"test": (X_TEST, np.zeros(8))}, ["a", "b"])
        self.model = StubModel()
        self.count, self.samples, self.importance = count, samples, list(importance)
        self.stat_calls = 0

    def get_llm_statistics(self, X, y):
        self.stat_calls += 1
        return self.count, BIAS_WEIGHT, self.samples, None, None, None

    def calculate_fi(self, X):
        return ["a", "b"], self.importance


def lines(options):
    """{label: points} of the line chart (series on the first grid)."""
    return {s["name"]: s["data"] for s in options["series"] if s["xAxisIndex"] == 0}


def test_profile_of_a_feature():
    host = Host()
    result = host.run_textmodel_lens("a")
    assert (result.key, result.data, result.model) == ("textmodel_lens", "stub-data",
                                                       "stub-model")
    assert result.inputs == {"dataset": "test", "feature": "a", "nllms": 30}
    assert list(result.inputs) == ["dataset", "feature", "nllms"]
    assert result.table is None and host.dataset.reads == ["test"]
    assert list(result.value) == ["feature", "sample_idx_by_llms", "feature_names",
                                  "feature_importance"]
    assert result.value["feature"] == "a" and result.value["sample_idx_by_llms"] is SAMPLES
    options = result.options
    # single-sample and constant models are left out; labels keep the host's positions
    assert lines(options) == {"0": [[1.0, -2.0], [2.0, 0.0], [3.0, 2.0]],
                              "3": [[5.0, 1.0], [7.0, -1.0]]}
    densities = [s["name"] for s in options["series"] if s["xAxisIndex"] == 1]
    assert densities == ["0", "3"]
    for axis in options["xAxis"]:
        assert (axis["min"], axis["max"], axis["type"]) == (1.0, 7.0, "value")
    assert options["title"]["text"] == "LLM Feature Importance of a: 12.34%"
    assert options["title"]["textStyle"]["fontSize"] == 15
    # the density chart stands to the right of the line chart, on the same rows
    line_grid, density_grid = options["grid"]
    assert float(line_grid["left"][:-1]) < float(density_grid["left"][:-1])
    assert float(100 - float(line_grid["right"][:-1])) < float(density_grid["left"][:-1])
    assert line_grid["top"] == density_grid["top"]
    assert result.get_figure_names() == [None]


@pytest.mark.parametrize("importance, text", [(0.05, "5.0"), (0.1234, "12.34"), (1.0, "100.0")])
def test_title_percentage(importance, text):
    options = Host(importance=(importance, 0.0)).run_textmodel_lens("a").options
    assert options["title"]["text"] == "LLM Feature Importance of a: %s%%" % text


@pytest.mark.parametrize("nllms, count, drawn", [(1, 4, ["0"]), (4, 4, ["0", "3"]),
                                                 (30, 3, ["0"])])
def test_nllms_and_host_count_bound_the_models_drawn(nllms, count, drawn):
    result = Host(count=count).run_textmodel_lens("a", nllms=nllms)
    assert list(lines(result.options)) == drawn
    assert result.value["sample_idx_by_llms"] is SAMPLES


@pytest.mark.parametrize("host, nllms", [(Host(), 0), (Host(count=0), 30),
                                         (Host(samples=[SAMPLES[1], SAMPLES[2]], count=2), 30)])
def test_nothing_to_draw_gives_no_options(host, nllms):
    result = host.run_textmodel_lens("a", nllms=nllms)
    assert result.options is None and result.get_figure_names() == []
    assert result.value["feature_importance"] == host.importance


@pytest.mark.parametrize("kwargs, name", [
    ({"feature": None}, "feature"), ({"feature": np.str_("a")}, "feature"),
    ({"feature": "a", "dataset": None}, "dataset"), ({"feature": "a", "nllms": True}, "nllms"),
    ({"feature": "a", "nllms": np.int64(3)}, "nllms"),
])
def test_argument_types(kwargs, name):
    host = Host()
    with pytest.raises(TypeError, match="'%s'" % name):
        host.run_textmodel_lens(**kwargs)
    assert host.dataset.reads == []


def test_bad_values():
    host = Host()
    with pytest.raises(ValueError, match="nllms must be at least 0"):
        host.run_textmodel_lens("a", nllms=-1)
    assert host.dataset.reads == []
    with pytest.raises(ValueError, match="Feature 'zz'"):
        host.run_textmodel_lens("zz")
    assert host.stat_calls == 0


@pytest.mark.parametrize("count, error", [(np.int64(4), TypeError), (None, TypeError),
                                          (5, IndexError)])
def test_bad_host_counts(count, error):
    with pytest.raises(error):
        Host(count=count).run_textmodel_lens("a")
