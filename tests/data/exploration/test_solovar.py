import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.exploration import solovar
from trelvo.data.exploration.solovar import Solovar
from trelvo.utils.results import ValidationResult

N_ROWS = 12


@pytest.fixture
def ds():
    frame = pd.DataFrame({
        "num": np.arange(N_ROWS, dtype=float) * 1.5,
        "cat": ["b", "a", "b", None, "c", "a", "b", "a", "b", "c", "a", "b"],
        "code": [10, 2, 1, 2, 10, 1, 2, 2, 10, 1, 2, 2],
        "one": ["x"] * N_ROWS,
        "mix": [1, "u", 2, "v", 3, "w", 4, "x", 5, "y", 6, "z"],
        "y": [0, 1] * (N_ROWS // 2),
    })
    data = DataSetBase(name="small")
    data.load_dataframe(frame)
    data.set_feature_type("code", "categorical")
    data.set_feature_type("one", "categorical")
    return data


@pytest.fixture
def spy(builder_spy):
    """Records the keyword arguments of figvane's builders while they still build."""
    return builder_spy("kdeplot", "histplot", "barplot")


def bars(result):
    """(label, height) of each bar of a rendered bar chart."""
    return [(item["value"][0], item["value"][1]) for s in result.options["series"] for item in s["data"]]


@pytest.mark.parametrize("plot_type, series_type, y_name, title", [
    ("density", "line", "Density", "Density of num"),
    ("histogram", "custom", "Counts", "Histogram of num"),
])
def test_numerical_charts(ds, plot_type, series_type, y_name, title):
    result = Solovar(ds).run("num", plot_type=plot_type)
    assert isinstance(result, ValidationResult)
    assert (result.key, result.data, result.model, result.value, result.table, result.func) == (
        "data_solovar", "small", None, None, None, None)
    assert list(result.inputs.items()) == [("bins", 10), ("dataset", "main"), ("feature", "num"),
                                           ("plot_type", plot_type), ("random_state", 0),
                                           ("sample_size", None)]
    opts = result.options
    assert "chart_id" in opts
    assert opts["series"][0]["type"] == series_type
    assert opts["title"]["text"] == title
    assert opts["yAxis"][0]["name"] == y_name
    assert opts["yAxis"][0]["axisLine"] == {"show": False}
    assert opts["xAxis"][0]["name"] == "num"
    assert opts["xAxis"][0]["axisLabel"]["rotate"] == 20
    assert opts["tooltip"]["precision"] == 4


def test_builder_arguments(ds, spy):
    Solovar(ds).run("num", plot_type="density", bins=3)
    Solovar(ds).run("num", plot_type="histogram", bins=3)
    (kde, kde_args), (hist, hist_args) = spy
    assert kde == "kdeplot" and set(kde_args) == {"x", "common_norm", "fill_area"}
    assert kde_args["common_norm"] is False and kde_args["fill_area"] is True
    assert kde_args["x"].dtype == np.float64
    np.testing.assert_array_equal(kde_args["x"], np.arange(N_ROWS) * 1.5)
    assert hist == "histplot" and hist_args["bins"] == 3 and hist_args["show_label"] is None


def test_bins_changes_only_the_histogram(ds):
    assert len(Solovar(ds).run("num", plot_type="histogram", bins=3).options["series"][0]["data"]) == 3
    assert len(Solovar(ds).run("num", plot_type="histogram").options["series"][0]["data"]) == 10
    dens = [Solovar(ds).run("num", bins=b).options["series"] for b in (3, 7)]
    assert dens[0] == dens[1]


@pytest.mark.parametrize("plot_type", ["density", "histogram", "anything"])
def test_categorical_shares_ignore_plot_type(ds, plot_type):
    result = Solovar(ds).run("code", plot_type=plot_type)
    opts = result.options
    assert opts["title"]["text"] == "Histogram of code"
    assert opts["yAxis"][0]["name"] == "Percentage"
    assert opts["yAxis"][0]["axisLine"] == {"show": False}
    assert opts["xAxis"][0]["name"] == "code" and opts["xAxis"][0]["axisLabel"]["rotate"] == 20
    assert opts["tooltip"]["precision"] == 4
    # Distinct values in numeric order (not as text), heights are fractions that sum to 1.
    assert bars(result) == [("1", pytest.approx(3 / 12)), ("2", pytest.approx(6 / 12)),
                            ("10", pytest.approx(3 / 12))]


def test_categorical_edge_cases(ds):
    assert bars(Solovar(ds).run("one")) == [("x", 1.0)]
    # The target is a column like any other.
    assert bars(Solovar(ds).run("y")) == [("0", 0.5), ("1", 0.5)]
    # Missing categories form one last bar instead of breaking the sort of the texts.
    heights = bars(Solovar(ds).run("cat"))
    assert [label for label, _ in heights] == ["a", "b", "c", "nan"]
    assert [h for _, h in heights] == pytest.approx([4 / 12, 5 / 12, 2 / 12, 1 / 12])
    assert sum(h for _, h in heights) == pytest.approx(1.0)


@pytest.mark.parametrize("sample_size", [None, N_ROWS, N_ROWS + 5])
def test_no_sample_keeps_every_row_and_the_generator(ds, spy, sample_size):
    np.random.seed(123)
    before = np.random.get_state()[1].copy(), np.random.get_state()[2]
    Solovar(ds).run("num", sample_size=sample_size, random_state=7)
    after = np.random.get_state()
    np.testing.assert_array_equal(after[1], before[0])
    assert after[2] == before[1]
    np.testing.assert_array_equal(spy[0][1]["x"], np.arange(N_ROWS) * 1.5)


def test_sample_is_drawn_with_the_global_generator(ds, spy):
    Solovar(ds).run("num", sample_size=N_ROWS - 1, random_state=5)
    Solovar(ds).run("num", sample_size=N_ROWS - 1, random_state=5)
    np.random.seed(5)
    expected = np.random.choice(N_ROWS, N_ROWS - 1, replace=False) * 1.5
    np.testing.assert_array_equal(spy[0][1]["x"], expected)
    np.testing.assert_array_equal(spy[1][1]["x"], expected)
    # The generator is left advanced past the draw, as after the same draw by hand.
    Solovar(ds).run("num", sample_size=N_ROWS - 1, random_state=5)
    after_run = np.random.random()
    np.random.seed(5)
    np.random.choice(N_ROWS, N_ROWS - 1, replace=False)
    assert after_run == np.random.random()


def test_train_and_test_samples(ds, spy):
    Solovar(ds).run("num", dataset="test")
    expected = ds.get_data(dataset="test")[:, 0].astype(float)
    np.testing.assert_array_equal(spy[0][1]["x"], expected)
    assert len(expected) < N_ROWS


def test_unsupported_type_and_plot_type(ds):
    with pytest.raises(ValueError) as err:
        Solovar(ds).run("mix")
    assert str(err.value) == "mix is of type mixed, which cannot be visualized using solovar."
    for plot_type in ("Density", "box"):
        with pytest.raises(ValueError, match="plot_type"):
            Solovar(ds).run("num", plot_type=plot_type)
    with pytest.raises(ValueError, match="sample_size must not be negative"):
        Solovar(ds).run("num", sample_size=-1)


def test_unknown_feature_fails_before_reading(ds, monkeypatch):
    reads = []
    monkeypatch.setattr(ds, "get_data", lambda **kw: reads.append(kw))
    with pytest.raises(ValueError, match="'nope' is not a column"):
        Solovar(ds).run("nope")
    assert reads == []


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"feature": np.str_("num")}, "feature", "str", "str_"),
    ({"feature": "num", "bins": True}, "bins", "int", "bool"),
    ({"feature": "num", "random_state": np.int64(1)}, "random_state", "int", "int64"),
    ({"feature": "num", "sample_size": 5.0}, "sample_size", "int", "float"),
    ({"feature": "num", "dataset": None}, "dataset", "str", "NoneType"),
    ({"feature": "num", "plot_type": 1}, "plot_type", "str", "int"),
])
def test_argument_types(ds, kwargs, name, expected, got):
    with pytest.raises(TypeError) as err:
        Solovar(ds).run(**kwargs)
    assert str(err.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


def test_argument_binding(ds):
    with pytest.raises(TypeError):
        Solovar(ds).run()
    with pytest.raises(TypeError):
        Solovar(ds).run("num", "main", "density", 10, None, 0, "extra")
    with pytest.raises(TypeError):
        Solovar(ds).run("num", colour="red")
    with pytest.raises(TypeError):
        Solovar()
    analysis = Solovar(dataset=ds)
    assert vars(analysis) == {"dataset": ds, "key": "data_solovar"}


def test_rows_read_are_never_written(ds, read_only_rows):
    read_only_rows(ds)
    Solovar(ds).run("cat")
    Solovar(ds).run("num", sample_size=5, plot_type="histogram")


def test_failures_leave_the_data_set_alone(ds):
    frame, types, test_idx = ds.data.copy(), list(ds.all_feature_types), ds.test_idx.copy()
    analysis = Solovar(ds)
    for call in (lambda: analysis.run("mix", sample_size=3), lambda: analysis.run("num", plot_type="x"),
                 lambda: analysis.run("nope"), lambda: analysis.run("num", dataset="nope")):
        with pytest.raises(ValueError):
            call()
    pd.testing.assert_frame_equal(ds.data, frame)
    assert ds.all_feature_types == types
    np.testing.assert_array_equal(ds.test_idx, test_idx)


def test_numpy_warning_state_is_left_alone(ds):
    # Under numpy's warning defaults, with warnings as errors: no module-level or
    # process-wide silencing, and no computation that warns.
    with np.errstate(divide="warn", over="warn", invalid="warn", under="ignore"):
        errstate, filters = np.geterr(), list(warnings.filters)
        importlib.reload(solovar)  # module-level settings show up here
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for feature in ("num", "cat", "one"):
                Solovar(ds).run(feature)
            Solovar(ds).run("num", plot_type="histogram")
        assert np.geterr() == errstate
        assert warnings.filters == filters
