import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

import figvane
from figvane.plot.utils import auto_round_num
from trelvo.data.base import DataSetBase
from trelvo.data.exploration import trivar
from trelvo.data.exploration.trivar import Trivar

N_ROWS = 10


def make_dataset(n_rows):
    heat = np.linspace(0.0, 1.0, n_rows)
    heat[2], heat[5] = np.nan, -np.inf
    frame = pd.DataFrame({
        "a": np.arange(n_rows, dtype=float),
        "b": np.arange(n_rows, dtype=float) * 2,
        "c": np.arange(n_rows, dtype=float) * -1,
        "heat": heat,
        "group": (["g1", "g2"] * n_rows)[:n_rows],
        "d": pd.date_range("2022-01-01", periods=n_rows),
        "mix": ([1, "u"] * n_rows)[:n_rows],
        "y": ([0, 1] * n_rows)[:n_rows],
    })
    data = DataSetBase(name="cloud")
    data.load_dataframe(frame)
    return data


@pytest.fixture
def ds():
    return make_dataset(N_ROWS)


@pytest.fixture
def spy(monkeypatch):
    """Records the keyword arguments of figvane's 3-D scatter builder while it still builds."""
    calls = []
    real = figvane.scatter3Dplot

    def builder(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(figvane, "scatter3Dplot", builder)
    return calls


def check_frame(opts, fx, fy, fz):
    assert [opts[k]["name"] for k in ("xAxis3D", "yAxis3D", "zAxis3D")] == [fx, fy, fz]
    assert all("min" not in opts[k] and "max" not in opts[k] for k in ("xAxis3D", "yAxis3D", "zAxis3D"))
    grid = opts["grid3D"]
    assert (grid["boxWidth"], grid["boxHeight"], grid["boxDepth"]) == (120, 120, 120)
    assert opts["tooltip"]["precision"] == 4


def test_uncoloured_scatter(ds, spy):
    result = Trivar(ds).run("a", "b", "c")
    assert (result.key, result.data, result.model, result.value, result.table, result.func) == (
        "data_trivar", "cloud", None, None, None, None)
    assert list(result.inputs.items()) == [
        ("dataset", "main"), ("feature_color", None), ("feature_x", "a"), ("feature_y", "b"),
        ("feature_z", "c"), ("random_state", 0), ("sample_method", "random"), ("sample_size", 1000)]
    assert result.options["visualMap"] is None
    check_frame(result.options, "a", "b", "c")
    (kwargs,) = spy
    assert set(kwargs) == {"x", "y", "z"}
    np.testing.assert_array_equal(kwargs["z"].astype(float), -np.arange(N_ROWS))


def test_numerical_colour(ds, spy):
    result = Trivar(ds).run("a", "b", "c", feature_color="heat")
    (kwargs,) = spy
    assert set(kwargs) == {"x", "y", "z", "samples_color"}
    # Missing and infinite colour values are cleaned away with their rows: the scale is finite.
    kept = [i for i in range(N_ROWS) if i not in (2, 5)]
    np.testing.assert_array_equal(kwargs["x"].astype(float), kept)
    colours = np.linspace(0.0, 1.0, N_ROWS)[kept]
    vm = result.options["visualMap"]
    assert (vm["min"], vm["max"], vm["calculable"]) == (0.0, 1.0, True)
    assert vm["precision"] == auto_round_num(colours)
    assert "heat" in vm["text"]
    check_frame(result.options, "a", "b", "c")


def test_categorical_colour(ds, spy):
    result = Trivar(ds).run("a", "b", "c", feature_color="group")
    (kwargs,) = spy
    assert set(kwargs) == {"x", "y", "z", "label"}
    assert result.options["legend"]["data"] == ["g1", "g2"]
    assert result.options["graphic"][0]["style"]["text"] == "group"
    check_frame(result.options, "a", "b", "c")


@pytest.mark.parametrize("colour, label", [("d", "date"), ("mix", "mixed")])
def test_unsupported_colour(ds, monkeypatch, colour, label):
    reads = []
    real = ds.get_data
    monkeypatch.setattr(ds, "get_data", lambda **kw: reads.append(kw) or real(**kw))
    with pytest.raises(ValueError) as err:
        Trivar(ds).run("a", "b", "c", feature_color=colour)
    assert str(err.value) == "Unsupported feature_type for coloring variable " + colour
    assert reads == [{"dataset": "main"}]


def test_axes_of_any_type_and_repeated(ds, spy):
    result = Trivar(ds).run("group", "mix", "y", feature_color="y")
    check_frame(result.options, "group", "mix", "y")
    assert list(spy[0]["x"]) == ["g1", "g2"] * (N_ROWS // 2)
    Trivar(ds).run("a", "a", "a")
    np.testing.assert_array_equal(spy[1]["x"], spy[1]["z"])


def test_default_sample_size_bounds_the_points(spy):
    exact = make_dataset(1000)
    np.random.seed(8)
    state = np.random.get_state()
    Trivar(exact).run("a", "b", "c", sample_method="ignored")
    after = np.random.get_state()
    np.testing.assert_array_equal(after[1], state[1])
    np.testing.assert_array_equal(spy[0]["x"].astype(float), np.arange(1000))

    bigger = make_dataset(1001)
    Trivar(bigger).run("a", "b", "c", random_state=2)
    Trivar(bigger).run("a", "b", "c", random_state=2)
    np.random.seed(2)
    expected = np.random.choice(1001, 1000, replace=False)
    np.testing.assert_array_equal(spy[1]["x"].astype(float), expected)
    np.testing.assert_array_equal(spy[2]["x"].astype(float), expected)


def test_sample_size_none_and_sample_method(ds, spy):
    Trivar(ds).run("a", "b", "c", sample_size=None, sample_method="anything")
    assert len(spy[0]["x"]) == N_ROWS
    with pytest.raises(ValueError, match="sample_method"):
        Trivar(ds).run("a", "b", "c", sample_size=3, sample_method="anything")
    with pytest.raises(ValueError, match="sample_size must not be negative"):
        Trivar(ds).run("a", "b", "c", sample_size=-1)


def test_lookups(ds, monkeypatch):
    reads = []
    real = ds.get_data
    monkeypatch.setattr(ds, "get_data", lambda **kw: reads.append(kw) or real(**kw))
    for names in (("nope", "b", "c"), ("a", "nope", "c"), ("a", "b", "nope")):
        with pytest.raises(ValueError, match="'nope' is not a column"):
            Trivar(ds).run(*names)
    assert reads == []
    with pytest.raises(ValueError, match="'nope' is not a column"):
        Trivar(ds).run("a", "b", "c", feature_color="nope", dataset="train")
    assert reads == [{"dataset": "train"}]


def test_numeric_colour_without_rows(monkeypatch, ds):
    monkeypatch.setattr(trivar, "clean_nan_inf", lambda rows, clean_features: rows[:0])
    with pytest.raises(ValueError, match="No rows"):
        Trivar(ds).run("a", "b", "c", feature_color="heat")


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"feature_z": None}, "feature_z", "str", "NoneType"),
    ({"feature_color": np.str_("heat")}, "feature_color", "str", "str_"),
    ({"sample_method": None}, "sample_method", "str", "NoneType"),
    ({"sample_size": np.int64(5)}, "sample_size", "int", "int64"),
    ({"random_state": False}, "random_state", "int", "bool"),
])
def test_argument_types(ds, kwargs, name, expected, got):
    call = {"feature_x": "a", "feature_y": "b", "feature_z": "c", **kwargs}
    with pytest.raises(TypeError) as err:
        Trivar(ds).run(**call)
    assert str(err.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


def test_argument_binding(ds):
    with pytest.raises(TypeError):
        Trivar(ds).run("a", "b")
    with pytest.raises(TypeError):
        Trivar(ds).run("a", "b", "c", None, "main", "random", 10, 0, "extra")
    assert vars(Trivar(ds)) == {"dataset": ds, "key": "data_trivar"}


def test_rows_read_are_never_written(ds, read_only_rows):
    read_only_rows(ds)
    Trivar(ds).run("a", "b", "c", feature_color="heat", sample_size=6)


def test_failures_leave_the_data_set_alone(ds):
    frame, types = ds.data.copy(), list(ds.all_feature_types)
    analysis = Trivar(ds)
    for call in (lambda: analysis.run("a", "b", "c", feature_color="mix", sample_size=4),
                 lambda: analysis.run("a", "b", "c", feature_color="nope"),
                 lambda: analysis.run("a", "b", "c", sample_size=4, sample_method="x")):
        with pytest.raises(ValueError):
            call()
    pd.testing.assert_frame_equal(ds.data, frame)
    assert ds.all_feature_types == types


def test_numpy_warning_state_is_left_alone(ds):
    # Under numpy's warning defaults, with warnings as errors: no module-level or
    # process-wide silencing, and no computation that warns.
    with np.errstate(divide="warn", over="warn", invalid="warn", under="ignore"):
        errstate, filters = np.geterr(), list(warnings.filters)
        importlib.reload(trivar)  # module-level settings show up here
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            Trivar(ds).run("a", "b", "heat", feature_color="heat")
            Trivar(ds).run("a", "b", "c", feature_color="group")
        assert np.geterr() == errstate
        assert warnings.filters == filters
