"""Point data held as arrays: conversion at render, sharing between charts, missing values."""

import datetime as dt
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import figvane as mc
from figvane.plot._data import label_text, plain_number, to_plain
from figvane.render.html import config_of


def reference_plain(obj):
    """The conversion entry by entry: what every vectorised path of `to_plain` must equal."""
    if obj is None or isinstance(obj, (str, bool)):
        return obj
    if isinstance(obj, dict):
        return {k if isinstance(k, str) else label_text(k): reference_plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [reference_plain(v) for v in obj]
    if isinstance(obj, np.ndarray):
        return [reference_plain(v) for v in obj.tolist()]
    if isinstance(obj, (int, float, np.integer, np.floating, np.bool_)):
        return plain_number(obj)
    if isinstance(obj, (np.datetime64, dt.date)):
        return label_text(np.datetime_as_string(np.datetime64(obj, "ms")) if isinstance(obj, np.datetime64)
                          else obj.isoformat())
    if isinstance(obj, np.generic):
        return reference_plain(obj.item())
    return label_text(obj)


def assert_same(a, b):
    """Equal values of equal types all the way down (1 and 1.0 differ, so do -0.0 and 0.0)."""
    assert type(a) is type(b) or isinstance(a, str) and isinstance(b, str), (a, b)
    if isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            assert_same(a[k], b[k])
    elif isinstance(a, list):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, float):
        assert a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    else:
        assert a == b


def no_shared_containers(a, b):
    """True when no dict or list of `a` is also part of `b`."""
    def ids(obj, out):
        if isinstance(obj, (dict, list)):
            out.add(id(obj))
            for v in obj.values() if isinstance(obj, dict) else obj:
                ids(v, out)
        return out
    return not ids(a, set()) & ids(b, set())


floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([-0.0, math.nan, math.inf, -math.inf])
scalars = (floats | st.integers(-2**70, 2**70) | st.booleans() | st.none() | st.text(max_size=3)
           | floats.map(np.float64) | st.integers(-100, 100).map(np.int64) | st.booleans().map(np.bool_))
rows = st.lists(st.lists(scalars, max_size=4) | st.tuples(scalars, scalars), max_size=6)
float_arrays = st.lists(floats, min_size=1, max_size=8).map(lambda v: np.asarray(v).reshape(-1, 1) if len(v) % 2
                                                           else np.asarray(v))
arrays = (float_arrays
          | st.lists(st.integers(-2**40, 2**40), max_size=6).map(lambda v: np.asarray(v, dtype=np.int64))
          | st.lists(st.booleans(), max_size=6).map(np.asarray)
          | st.lists(st.text(max_size=3), min_size=1, max_size=6).map(np.asarray)
          | st.lists(scalars, max_size=6).map(lambda v: np.asarray(v + [None], dtype=object)))
trees = st.recursive(scalars | arrays | rows,
                     lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=3), inner, max_size=3),
                     max_leaves=12)


@settings(max_examples=300, deadline=None)
@given(trees)
def test_to_plain_equals_the_entry_by_entry_conversion(tree):
    out = to_plain(tree)
    assert_same(out, reference_plain(tree))
    assert no_shared_containers(out, tree)


def test_to_plain_of_arrays_of_every_kind():
    cases = [
        (np.array([[1.5, np.nan], [-np.inf, -0.0]]), [[1.5, None], [None, -0.0]]),
        (np.array([1, 2], dtype=np.uint8), [1, 2]),
        (np.array(["a", "b"]), ["a", "b"]),
        (np.array([b"x"]), ["x"]),
        (np.array(["2020-01-02"], dtype="datetime64[D]"), ["2020-01-02"]),
        (np.float32(np.nan) * np.ones(2, dtype=np.float32), [None, None]),
        (np.array([0.5, np.inf], dtype=np.longdouble), [0.5, None]),
        (np.asarray(2.5), 2.5),
    ]
    for arr, expected in cases:
        assert_same(to_plain(arr), expected)


def test_config_of_a_rendered_option_is_an_independent_plain_copy():
    opt = mc.lineplot(x=[0, 1], y=[2.0, 3.0]).render()
    opt["series"][0]["data"].append([np.float64(2.0), np.nan])
    cfg = config_of(opt)
    assert cfg["series"][0]["data"] == [[0.0, 2.0], [1.0, 3.0], [2.0, None]]
    assert no_shared_containers(cfg, opt)


@pytest.mark.parametrize("build, expected", [
    (lambda: mc.lineplot(x=[0, 1, 2], y=[1, np.nan, np.inf]), [[0.0, 1.0], [1.0, None], [2.0, None]]),
    (lambda: mc.lineplot(x=["a", "b"], y=[np.nan, 2]), [["a", None], ["b", 2.0]]),
    (lambda: mc.scatterplot(x=[1, np.nan], y=[2, 3]), [[1.0, 2.0], [None, 3.0]]),
    (lambda: mc.scatter3Dplot(x=[1], y=[-np.inf], z=[0], sampling=False), [[1.0, None, 0.0]]),
    (lambda: mc.heatmap([[1, np.nan]]), [[0, 0, 1.0], [0, 1, None]]),
    (lambda: mc.kdeplot(x=[0.0, 1.0], grid_size=2), None),
    (lambda: mc.histplot([1.0, 2.0, np.nan], bins=1), [[1.0, 2.0, 2]]),
])
def test_builders_hold_points_as_arrays_and_render_missing_values_as_none(build, expected):
    chart = build()
    series = chart.series[0]
    assert isinstance(series.data, np.ndarray)
    data = chart.render()["series"][0]["data"]
    if expected is not None:
        assert_same(data, expected)
    assert_same(data, reference_plain(series.data))


def test_boxplot_outliers_are_points_on_the_box_category():
    assert mc.boxplot(x=["a"] * 5, y=[1, 2, 3, 4, 100]).render()["series"][1]["data"] == [["a", 100.0]]
    horizontal = mc.boxplot(x=["a"] * 5 + ["b"], y=[1, 2, 3, 4, 100, 1], orient="horizontal")
    assert horizontal.render()["series"][1]["data"] == [[100.0, "a"]]


ADDED = {
    "lineplot": lambda: mc.lineplot(x=[0, 1, 2], y=[1, np.nan, 3], label=["a", "b", "a"]),
    "category lineplot": lambda: mc.lineplot(x=["a", "b"], y=[1, 2]),
    "coloured scatterplot": lambda: mc.scatterplot(x=[1, 2, 3], y=[3, np.inf, 4], samples_color=[0, 1, 2]),
    "barplot": lambda: mc.barplot(x=["a", "b"], y=[1, 2]),
    "kdeplot": lambda: mc.kdeplot(x=[1.0, 2.0, 3.0]),
    "heatmap": lambda: mc.heatmap([[1, 2], [3, np.nan]]),
    "boxplot": lambda: mc.boxplot(x=["a"] * 5, y=[1, 2, 3, 4, 100]),
    "barstemplot": lambda: mc.barstemplot(x=["a", "b"], y=[1, -2], value=[3, 4], stem_value=[0.5, 1]),
    "many horizontal bars": lambda: mc.barplot(x=["f%02d" % i for i in range(40)], y=np.arange(40.0),
                                               orient="horizontal"),
}


@pytest.mark.parametrize("name", sorted(ADDED))
def test_a_chart_added_to_a_figure_renders_as_the_original(name):
    chart = ADDED[name]()
    chart.add_hline(1.0)
    fig = mc.Figure()
    fig.add(chart)
    mine, original = fig.render(), chart.render()
    for opt in (mine, original):
        del opt["chart_id"], opt["grid"]  # the figure keeps its own plot area
    assert_same(mine, original)


def test_figure_add_shares_point_arrays_and_copies_settings():
    line = mc.lineplot(x=np.arange(1000.0), y=np.arange(1000.0) ** 2, label="y")
    before = line.render()
    fig = mc.Figure()
    fig.add(line, yaxis_idx=1)
    assert fig.series[0].data is line.series[0].data
    fig.series[0]["lineStyle"]["width"] = 9
    fig.yAxis[1]["name"] = "right"
    fig.set_tooltip(precision=1)
    assert_same(line.render(), before)
    line.series[0]["name"] = "renamed"
    line.xAxis[0]["name"] = "later"
    assert fig.render()["series"][0]["name"] == "y" and fig.xAxis[0]["name"] is None


def test_subplots_render_leaves_the_charts_and_their_arrays_alone():
    line, scatter = mc.lineplot(x=[0, 1], y=[1, 2]), mc.scatterplot(x=[0, 1], y=[3, np.nan], samples_color=[0, 1])
    before = [line.render(), scatter.render()]
    arrays = [line.series[0].data, scatter.series[0].data]
    grid = mc.SubPlots([line, scatter])
    grid.set_xaxis("x", lim=(0, 1))
    grid.set_visualmap(precision=3)
    opt = grid.render()
    assert opt["series"][1]["data"] == [[0.0, 3.0, 0.0], [1.0, None, 1.0]]
    assert all(a is b for a, b in zip([line.series[0].data, scatter.series[0].data], arrays))
    assert_same([line.render(), scatter.render()], before)
