"""Parallel coordinates: axes by column kind, line values and tooltips, colouring, setters, drawing."""

import json

import numpy as np
import pandas as pd
import pytest

import figvane as mc
from figvane.plot import config
from figvane.plot.parallel import MISSING_COLOR
from figvane.render import html as fv_html
from figvane.render import utils as render_utils

TABLE = {"alpha": [0.5, 2.0, float("nan")], "kernel": ["rbf", "poly", "linear"], "depth": [None, 2, 4],
         "fit": [True, False, True], "score": [0.25, 0.75, None]}


def rendered(chart) -> dict:
    opt = chart.render()
    assert json.loads(json.dumps(opt, allow_nan=False)) == opt
    return opt


def axes_of(opt):
    return [(a["dim"], a["name"], a["type"], a.get("data")) for a in opt["parallelAxis"]]


@pytest.mark.parametrize("make", [dict, pd.DataFrame], ids=["dict", "frame"])
def test_each_column_is_an_axis_of_its_kind_and_each_row_a_line(make):
    opt = rendered(mc.parallelplot(make(TABLE)))
    assert "xAxis" not in opt and opt["parallel"]["left"] > 0
    assert axes_of(opt) == [
        (0, "alpha", "value", None),
        (1, "kernel", "category", ["linear", "poly", "rbf"]),  # labels sorted
        (2, "depth", "value", None),                          # numbers with a missing value
        (3, "fit", "category", ["False", "True"]),            # booleans are no numbers
        (4, "score", "value", None),
    ]
    (series,) = opt["series"]
    assert series["type"] == "parallel" and series["tooltip"] == {"textLines": "tooltipLines"}
    assert [item["name"] for item in series["data"]] == ["0", "1", "2"]
    # Category axes take the position of the label; missing numbers are gaps that cut the line.
    assert [item["value"] for item in series["data"]] == [
        [0.5, 2, None, 1, 0.25], [2.0, 1, 2.0, 0, 0.75], [None, 0, 4.0, 1, None]]
    assert series["data"][0]["tooltipLines"] == ["alpha: 0.5", "kernel: rbf", "depth: -", "fit: True",
                                                 "score: 0.25"]
    assert opt["visualMap"] is None and series["lineStyle"]["color"] == config.DEFAULT_PALETTE[0]


@pytest.mark.parametrize("categories, expected", [
    ({"kernel": ["poly", "rbf", "linear"]}, ["poly", "rbf", "linear"]),   # the given order
    ({"kernel": ["sigmoid", "rbf"]}, ["sigmoid", "rbf", "linear", "poly"]),  # unused labels kept, others after
    ({"kernel": ("rbf", "rbf")}, ["rbf", "linear", "poly"]),
])
def test_given_categories_fix_the_order_of_the_labels(categories, expected):
    opt = rendered(mc.parallelplot(TABLE, columns=["kernel"], categories=categories))
    assert opt["parallelAxis"][0]["data"] == expected
    assert [item["value"][0] for item in opt["series"][0]["data"]] == [expected.index(k) for k in TABLE["kernel"]]


def test_numbers_given_categories_get_a_category_axis_sorted_numerically():
    opt = rendered(mc.parallelplot({"d": [10, None, 2, 2]}, categories={"d": []}))
    assert axes_of(opt) == [(0, "d", "category", ["2", "10", "None"])]
    assert [item["value"] for item in opt["series"][0]["data"]] == [[1], [2], [0], [0]]


def test_columns_choose_and_order_the_axes():
    opt = rendered(mc.parallelplot(pd.DataFrame(TABLE), columns=["score", "alpha"]))
    assert [a["name"] for a in opt["parallelAxis"]] == ["score", "alpha"]
    assert opt["series"][0]["data"][1]["value"] == [0.75, 2.0]


@pytest.mark.parametrize("columns, dimension, extra", [
    (["alpha", "score"], 1, False),   # the colour column is drawn: its axis' dimension
    (["alpha", "kernel"], 2, True),   # not drawn: an extra last entry of every line
])
def test_the_colour_column_drives_a_visual_map_and_missing_values_are_grey(columns, dimension, extra):
    opt = rendered(mc.parallelplot(TABLE, columns=columns, color="score", names=["a", "b", "c"]))
    vm = opt["visualMap"]
    assert vm["dimension"] == dimension and (vm["min"], vm["max"]) == (0.25, 0.75) and vm["calculable"]
    assert vm["inRange"]["color"] == config.DEFAULT_SQUENCIAL_PALETTE and vm["text"] == ["score", ""]
    data = opt["series"][0]["data"]
    assert [len(item["value"]) for item in data] == [len(columns) + extra] * 3
    assert [item["value"][dimension] for item in data] == [0.25, 0.75, None]
    assert [item.get("lineStyle") for item in data] == [None, None, {"color": MISSING_COLOR}]
    assert [item["name"] for item in data] == ["a", "b", "c"]
    assert all(len(item["tooltipLines"]) == len(columns) for item in data)


def test_a_single_colour_value_gets_a_span_around_it():
    vm = rendered(mc.parallelplot({"s": [3.0, 3.0]}, color="s"))["visualMap"]
    assert (vm["min"], vm["max"]) == (2.5, 3.5)


def test_setters_act_on_axes_layout_title_and_colours():
    chart = mc.parallelplot(TABLE, color="score", chart_id="par-1", figsize=(9, 5))
    chart.set_title("Trials")
    chart.set_axis("alpha", axis_name="Alpha", lim=(0, np.float64(3)), axis_label_rotate=30)
    chart.set_axis(-1, show=False, inverse=True)
    chart.set_layout(left=90, bottom="12%", axisExpandable=True)
    chart.set_visualmap(color=["#000000", "#ffffff"], map_range=(0, 1))
    chart.set_tooltip(precision=3)
    opt = rendered(chart)
    assert opt["chart_id"] == "par-1" and opt["figsize"] == {"width": 900, "height": 500}
    assert opt["title"]["text"] == "Trials" and opt["tooltip"]["precision"] == 3
    alpha, score = opt["parallelAxis"][0], opt["parallelAxis"][-1]
    assert (alpha["name"], alpha["min"], alpha["max"], alpha["axisLabel"]["rotate"]) == ("Alpha", 0, 3.0, 30)
    assert score["show"] is False and score["inverse"] is True
    assert (opt["parallel"]["left"], opt["parallel"]["bottom"], opt["parallel"]["axisExpandable"]) == (90, "12%", True)
    assert opt["visualMap"]["inRange"]["color"] == ["#000000", "#ffffff"]
    assert (opt["visualMap"]["min"], opt["visualMap"]["max"]) == (0, 1)
    chart.series[0]["data"][0]["lineStyle"] = {"width": 4}  # items are editable before rendering
    assert chart.render()["series"][0]["data"][0]["lineStyle"] == {"width": 4}


def _walk(node):
    if isinstance(node, dict):
        for k, v in node.items():
            yield k, v
            yield from _walk(v)
    elif isinstance(node, list):
        for v in node:
            yield from _walk(v)


def test_the_option_carries_data_only():
    opt = rendered(mc.parallelplot(TABLE, color="score"))
    keys = {k for k, _ in _walk(opt)}
    assert not keys & {"formatter", "formatter_func", "renderItem", "valueFormatter"}
    assert not any(isinstance(v, str) and "function" in v for _, v in _walk(opt))


@pytest.mark.parametrize("data, kwargs, error, message", [
    ("abc", {}, TypeError, "needs a table"),
    ([1, 2], {}, TypeError, "needs a table"),
    (TABLE, {"columns": ["alpha", "nope"]}, ValueError, r"\['nope'\] are not in the table"),
    (TABLE, {"columns": []}, ValueError, "at least one column"),
    (TABLE, {"columns": ["alpha", "alpha"]}, ValueError, "drawn once"),
    ({"a": [1, 2], "b": [1]}, {}, ValueError, "same length"),
    (TABLE, {"color": "nope"}, ValueError, "colour column 'nope'"),
    (TABLE, {"columns": ["alpha"], "categories": {"kernel": ["rbf"]}}, ValueError, "not drawn columns"),
    (TABLE, {"names": ["a"]}, ValueError, "same length"),
    ({"a": [1, 2]}, {"color": "b"}, ValueError, "colour column"),
])
def test_bad_tables_are_refused(data, kwargs, error, message):
    with pytest.raises(error, match=message):
        mc.parallelplot(data, **kwargs)


@pytest.mark.parametrize("axis", ["nope", 9, 1.0, True])
def test_set_axis_refuses_unknown_axes(axis):
    with pytest.raises(ValueError, match="axis"):
        mc.parallelplot(TABLE).set_axis(axis, axis_name="x")


EVIL = "</script><img src=x onerror=alert(1)>"


def test_parallel_chart_draws_coloured_lines_with_escaped_tooltips(browser_page):
    table = {"alpha": [0.5, 1.0, 2.0], "kernel": [EVIL, "b", "c"], "score": [0.0, 0.5, np.nan]}
    chart = mc.parallelplot(table, color="score", names=["one", "two", "three"])
    chart.set_title("Parallel")
    p = browser_page.load(fv_html.page(render_utils.chart_html(chart)))
    lines = p.js("""() => { const c = document.querySelector('.figvane-chart').__fvChart;
        const view = c.getViewOfSeriesModel(c.getModel().getSeriesByIndex(0));
        const out = []; view.group.traverse(el => { if (el.shape && el.shape.points)
            out.push([el.shape.points.length, el.style.stroke]); });
        return out; }""")
    assert [n for n, _ in lines] == [3, 3, 2]  # the missing score cuts the last line before its axis
    low, high = config.DEFAULT_SQUENCIAL_PALETTE[0], config.DEFAULT_SQUENCIAL_PALETTE[-1]

    def rgb(hex_color):
        return tuple(int(hex_color[i:i + 2], 16) for i in (1, 3, 5))

    def parsed(css):
        return tuple(int(float(v)) for v in css[css.index("(") + 1:css.index(")")].split(",")[:3])

    assert parsed(lines[0][1]) == rgb(low) and parsed(lines[1][1]) == rgb(high)
    assert lines[2][1] == MISSING_COLOR
    # Hovering over the first line shows its name and values as text.
    box = browser_page.page.query_selector(".figvane-chart").bounding_box()
    points = p.js("""() => { const c = document.querySelector('.figvane-chart').__fvChart;
        const view = c.getViewOfSeriesModel(c.getModel().getSeriesByIndex(0)); let first = null;
        view.group.traverse(el => { if (!first && el.shape && el.shape.points) first = el.shape.points; });
        return first; }""")
    (x0, y0), (x1, y1) = points[0], points[1]
    browser_page.page.mouse.move(box["x"] + (x0 + x1) / 2, box["y"] + (y0 + y1) / 2)
    browser_page.page.wait_for_timeout(300)
    tip = p.js("() => document.querySelector('.figvane-chart').innerHTML")
    assert "one<br>" in tip and "alpha: 0.5<br>kernel: &lt;/script&gt;&lt;img" in tip and "<img" not in tip
    assert p.errors == [] and p.dialogs == []
