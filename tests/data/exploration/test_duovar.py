import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

from figvane.plot.utils import auto_round_num
from trelvo.data.base import DataSetBase
from trelvo.data.exploration import duovar
from trelvo.data.exploration.duovar import Duovar

N_ROWS = 12
LONG = "L" * 32


@pytest.fixture
def ds():
    num2 = np.arange(N_ROWS, dtype=float) ** 2
    num2[3], num2[7] = np.nan, np.inf
    frame = pd.DataFrame({
        "num": np.arange(N_ROWS, dtype=float),
        "num2": num2,
        "cat": ["a", "b", "a", "b", "c", "a", "b", "a", "a", "c", "b", "a"],
        "code": [10, 2, 10, 2, 2, 2, 10, 2, 2, 2, 10, 2],
        "long": [LONG + "x", LONG + "y"] * (N_ROWS // 2),
        "gap": ["p", None, "q", "p", "q", "p", "q", "p", "q", "p", "q", "p"],
        "d": pd.date_range("2021-01-01", periods=N_ROWS),
        "mix": [1, "u", 2, "v", 3, "w", 4, "x", 5, "y", 6, "z"],
        "y": [0, 1] * (N_ROWS // 2),
    })
    data = DataSetBase(name="pairs")
    data.load_dataframe(frame)
    data.set_feature_type("code", "categorical")
    data.set_feature_type("long", "categorical")
    return data


@pytest.fixture
def spy(builder_spy):
    """Records the keyword arguments of figvane's builders while they still build."""
    return builder_spy("scatterplot", "boxplot", "barplot")


def bars(result):
    """{(x group, series label): height} of a rendered bar chart."""
    return {(item["value"][0], s["name"]): item["value"][1]
            for s in result.options["series"] for item in s["data"]}


def finished(opts):
    return (opts["tooltip"]["precision"] == 4 and opts["xAxis"][0]["axisLine"] == {"show": False}
            and opts["yAxis"][0]["axisLine"] == {"show": False})


@pytest.mark.parametrize("fx, fy, chart, builder_orient, y_name", [
    ("num", "num2", "scatter", None, "num2"),
    ("d", "num", "scatter", None, "num"),
    ("cat", "num", "boxplot", "vertical", "num"),
    ("num", "cat", "boxplot", "horizontal", "cat"),
    ("cat", "code", "bar", None, "Percentage"),
    ("y", "num", "boxplot", "vertical", "num"),
])
def test_chart_follows_the_pair_of_types(ds, spy, fx, fy, chart, builder_orient, y_name):
    result = Duovar(ds).run(fx, fy)
    assert (result.key, result.data, result.model, result.value, result.table, result.func) == (
        "data_duovar", "pairs", None, None, None, None)
    assert list(result.inputs) == sorted(result.inputs)
    assert result.inputs == {"dataset": "main", "feature_color": None, "feature_x": fx, "feature_y": fy,
                             "random_state": 0, "sample_method": "random", "sample_size": None,
                             "smoother_order": None}
    opts = result.options
    assert opts["series"][0]["type"] == chart
    assert opts["xAxis"][0]["name"] == fx and opts["yAxis"][0]["name"] == y_name
    assert finished(opts)
    (_, kwargs), = spy
    if builder_orient:
        assert kwargs["orient"] == builder_orient and kwargs["outliers"] is True


def test_horizontal_box_gets_categories_as_x(ds, spy):
    Duovar(ds).run("num", "cat")
    (name, kwargs), = spy
    assert name == "boxplot"
    assert list(kwargs["x"]) == list(ds.get_data()[:, 2])
    np.testing.assert_array_equal(kwargs["y"].astype(float), np.arange(N_ROWS))


def test_scatter_builder_calls(ds, spy):
    analysis = Duovar(ds)
    analysis.run("num", "num2")
    analysis.run("num", "num2", smoother_order=2)
    analysis.run("num", "num2", feature_color="num")
    analysis.run("num", "num2", feature_color="cat", smoother_order=1)
    plain, trend, numeric, categorical = (kw for _, kw in spy)
    assert set(plain) == {"x", "y", "smoother_order"} and plain["smoother_order"] is None
    assert trend["smoother_order"] == 2
    assert set(numeric) == {"x", "y", "samples_color", "smoother_order", "allow_large"}
    assert numeric["allow_large"] is False and categorical["allow_large"] is False
    assert set(categorical) == {"x", "y", "label", "smoother_order", "allow_large"}
    # The rows with a missing (3) or infinite (7) y value are cleaned away.
    kept = [i for i in range(N_ROWS) if i not in (3, 7)]
    np.testing.assert_array_equal(plain["x"].astype(float), kept)
    np.testing.assert_array_equal(numeric["samples_color"].astype(float), kept)


def test_colour_setters(ds):
    numeric = Duovar(ds).run("num", "num2", feature_color="num").options
    vm = numeric["visualMap"]
    assert (vm["min"], vm["max"], vm["calculable"]) == (0.0, 11.0, True)
    assert vm["precision"] == auto_round_num(np.arange(N_ROWS, dtype=float))
    assert "num" in vm["text"]
    assert finished(numeric)
    categorical = Duovar(ds).run("num", "num2", feature_color="cat").options
    assert categorical["legend"]["show"] is True and categorical["legend"]["data"] == ["a", "b", "c"]
    assert categorical["graphic"][0]["style"]["text"] == "cat"


def test_categorical_pairs(ds):
    result = Duovar(ds).run("cat", "code")
    heights = bars(result)
    assert sum(heights.values()) == pytest.approx(1.0)
    assert heights == pytest.approx({("a", "10"): 2 / 12, ("a", "2"): 4 / 12, ("b", "10"): 2 / 12,
                                     ("b", "2"): 2 / 12, ("c", "2"): 2 / 12})
    assert ("c", "10") not in heights
    # Categories are ordered as text: "10" comes before "2".
    assert [s["name"] for s in result.options["series"]] == ["10", "2"]
    assert result.options["legend"]["show"] is True
    assert result.options["graphic"][0]["style"]["text"] == "code"


def test_categorical_pair_edge_cases(ds):
    # Texts that agree in their first 32 characters count as one category.
    assert bars(Duovar(ds).run("long", "cat")) == pytest.approx(
        {(LONG, "a"): 6 / 12, (LONG, "b"): 4 / 12, (LONG, "c"): 2 / 12})
    # One column against itself: one bar per category, each in its own group.
    assert bars(Duovar(ds).run("cat", "cat")) == pytest.approx(
        {("a", "a"): 6 / 12, ("b", "b"): 4 / 12, ("c", "c"): 2 / 12})
    # A missing category is cleaned away before counting.
    assert sum(bars(Duovar(ds).run("gap", "cat")).values()) == pytest.approx(1.0)
    assert all(g != "None" for g, _ in bars(Duovar(ds).run("gap", "cat")))


def test_same_numerical_column_twice(ds, spy):
    Duovar(ds).run("num", "num")
    (_, kwargs), = spy
    np.testing.assert_array_equal(kwargs["x"], kwargs["y"])


@pytest.mark.parametrize("colour", ["d", "mix", "gap"])
def test_colour_of_other_charts_is_not_read_but_cleaned(ds, spy, colour):
    Duovar(ds).run("cat", "num", feature_color=colour)
    (_, kwargs), = spy
    expected = 11 if colour == "gap" else N_ROWS
    assert len(kwargs["x"]) == expected


@pytest.mark.parametrize("fx, fy, tx, ty", [
    ("num", "d", "numerical", "date"),
    ("d", "cat", "date", "categorical"),
    ("cat", "d", "categorical", "date"),
    ("mix", "num", "mixed", "numerical"),
    ("num", "mix", "numerical", "mixed"),
])
def test_unsupported_pairs(ds, fx, fy, tx, ty):
    with pytest.raises(ValueError) as err:
        Duovar(ds).run(fx, fy)
    assert str(err.value) == ("The type of %s is %s, and the type of %s is %s which is not supported."
                              % (fx, tx, fy, ty))


@pytest.mark.parametrize("colour", ["d", "mix"])
def test_unsupported_scatter_colour(ds, colour):
    with pytest.raises(ValueError) as err:
        Duovar(ds).run("num", "num2", feature_color=colour)
    assert str(err.value) == "Unsupported feature_type for coloring variable " + colour


@pytest.mark.parametrize("sample_size", [None, N_ROWS, N_ROWS + 1])
def test_no_sample_keeps_every_row_and_the_generator(ds, spy, sample_size):
    np.random.seed(3)
    state = np.random.get_state()
    Duovar(ds).run("num", "num", sample_size=sample_size, sample_method="unknown", random_state=9)
    after = np.random.get_state()
    np.testing.assert_array_equal(after[1], state[1])
    assert after[2] == state[2]
    np.testing.assert_array_equal(spy[0][1]["x"].astype(float), np.arange(N_ROWS))


def test_sample_is_drawn_in_drawn_order(ds, spy):
    for _ in range(2):
        Duovar(ds).run("num", "num", sample_size=N_ROWS - 1, random_state=4)
    np.random.seed(4)
    expected = np.random.choice(N_ROWS, N_ROWS - 1, replace=False)
    for _, kwargs in spy:
        np.testing.assert_array_equal(kwargs["x"].astype(float), expected)


def test_unknown_sample_method_when_a_sample_is_needed(ds):
    with pytest.raises(ValueError, match="sample_method"):
        Duovar(ds).run("num", "num", sample_size=3, sample_method="stratified")
    with pytest.raises(ValueError, match="sample_size must not be negative"):
        Duovar(ds).run("num", "num", sample_size=-2)


def test_lookups(ds, monkeypatch):
    reads = []
    real = ds.get_data
    monkeypatch.setattr(ds, "get_data", lambda **kw: reads.append(kw) or real(**kw))
    for fx, fy in (("nope", "num"), ("num", "nope")):
        with pytest.raises(ValueError, match="'nope' is not a column"):
            Duovar(ds).run(fx, fy)
    assert reads == []
    with pytest.raises(ValueError, match="'nope' is not a column"):
        Duovar(ds).run("cat", "num", feature_color="nope")
    assert reads == [{"dataset": "main"}]


def test_numeric_colour_without_rows(monkeypatch, ds):
    monkeypatch.setattr(duovar, "clean_nan_inf", lambda rows, clean_features: rows[:0])
    with pytest.raises(ValueError, match="No rows"):
        Duovar(ds).run("num", "num2", feature_color="num")


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"feature_x": np.str_("num")}, "feature_x", "str", "str_"),
    ({"feature_color": 1}, "feature_color", "str", "int"),
    ({"dataset": None}, "dataset", "str", "NoneType"),
    ({"sample_method": None}, "sample_method", "str", "NoneType"),
    ({"sample_size": True}, "sample_size", "int", "bool"),
    ({"smoother_order": 1.0}, "smoother_order", "int", "float"),
    ({"random_state": None}, "random_state", "int", "NoneType"),
])
def test_argument_types(ds, kwargs, name, expected, got):
    call = {"feature_x": "num", "feature_y": "num2", **kwargs}
    with pytest.raises(TypeError) as err:
        Duovar(ds).run(**call)
    assert str(err.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


def test_argument_binding(ds):
    with pytest.raises(TypeError):
        Duovar(ds).run("num")
    with pytest.raises(TypeError):
        Duovar(ds).run("num", "num2", None, "main", "random", None, None, 0, "extra")
    assert vars(Duovar(dataset=ds)) == {"dataset": ds, "key": "data_duovar"}


def test_rows_read_are_never_written(ds, read_only_rows):
    read_only_rows(ds)
    Duovar(ds).run("num", "num2", feature_color="num", sample_size=8)
    Duovar(ds).run("cat", "code")


def test_failures_leave_the_data_set_alone(ds):
    frame, types, active = ds.data.copy(), list(ds.all_feature_types), ds.active_sample_idx.copy()
    analysis = Duovar(ds)
    for call in (lambda: analysis.run("num", "d", sample_size=4),
                 lambda: analysis.run("num", "num2", feature_color="mix"),
                 lambda: analysis.run("num", "num2", feature_color="nope"),
                 lambda: analysis.run("num", "num", sample_size=2, sample_method="x")):
        with pytest.raises(ValueError):
            call()
    pd.testing.assert_frame_equal(ds.data, frame)
    assert ds.all_feature_types == types
    np.testing.assert_array_equal(ds.active_sample_idx, active)


def test_numpy_warning_state_is_left_alone(ds):
    # Under numpy's warning defaults, with warnings as errors: no module-level or
    # process-wide silencing, and no computation that warns.
    with np.errstate(divide="warn", over="warn", invalid="warn", under="ignore"):
        errstate, filters = np.geterr(), list(warnings.filters)
        importlib.reload(duovar)  # module-level settings show up here
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            Duovar(ds).run("num", "num2", feature_color="num", smoother_order=3)
            Duovar(ds).run("cat", "num2")
            Duovar(ds).run("cat", "code")
        assert np.geterr() == errstate
        assert warnings.filters == filters
