"""The tree chart: nesting, labels and tooltips, the highlighted path, refused tables, drawing."""

import json

import numpy as np
import pandas as pd
import pytest

import figvane as mc
from figvane.plot.tree import HIGHLIGHT_COLOR
from figvane.render import html as fv_html
from figvane.render import utils as render_utils

#        0
#      /   \
#     1     2
#    / \
#   3   4
TABLE = {"id": [0, 1, 2, 3, 4], "parent": [None, 0, 0, 1, 1],
         "label": ["a <= 1", "b <= 2", "leaf two", "leaf three", "leaf four"],
         "tooltip": ["Samples: 10\nValue: 0.5000", None, "two", "three", "four"]}


def rendered(chart) -> dict:
    opt = chart.render()
    assert json.loads(json.dumps(opt, allow_nan=False)) == opt
    return opt


def walk(item, parent=None):
    """(item, parent item) of every drawn node, depth first."""
    yield item, parent
    for child in item["children"]:
        yield from walk(child, item)


def by_id(opt) -> dict:
    return {item["nodeId"]: (item, parent) for item, parent in walk(opt["series"][0]["data"][0])}


@pytest.mark.parametrize("make", [dict, pd.DataFrame], ids=["dict", "frame"])
def test_nodes_nest_under_their_parents_in_row_order(make):
    opt = rendered(mc.treeplot(make(TABLE)))
    assert opt["chart_id"] and "xAxis" not in opt
    (series,) = opt["series"]
    assert series["type"] == "tree" and series["orient"] == "TB" and series["initialTreeDepth"] == -1
    (root,) = series["data"]
    assert root["name"] == "a <= 1" and root["tooltipLines"] == ["Samples: 10", "Value: 0.5000"]
    assert [c["name"] for c in root["children"]] == ["b <= 2", "leaf two"]
    assert [c["name"] for c in root["children"][0]["children"]] == ["leaf three", "leaf four"]
    nodes = by_id(opt)
    assert sorted(nodes) == [0, 1, 2, 3, 4]
    assert nodes[1][0]["tooltipLines"] == [] and nodes[4][0]["tooltipLines"] == ["four"]
    assert {i: None if p is None else p["nodeId"] for i, (_, p) in nodes.items()} == {0: None, 1: 0, 2: 0, 3: 1, 4: 1}
    assert all(item["lineStyle"] == {} and "collapsed" not in item for item, _ in nodes.values())


def test_rows_in_any_order_text_ids_and_nan_parent():
    opt = rendered(mc.treeplot({"id": ["leaf", "root", "mid"], "parent": ["mid", np.nan, "root"],
                                "label": ["L", "R", "M"]}, initial_depth=1))
    (root,) = opt["series"][0]["data"]
    assert root["name"] == "R" and root["children"][0]["name"] == "M"
    assert root["children"][0]["children"][0]["nodeId"] == "leaf"
    assert opt["series"][0]["initialTreeDepth"] == 1


@pytest.mark.parametrize("highlight, marked", [
    ([0, 1, 4], {0, 1, 4}),
    (np.array([0, 2]), {0, 2}),
    ([3], {3}),
    ([], set()),
])
def test_highlight_colours_nodes_and_the_edges_between_them(highlight, marked):
    nodes = by_id(rendered(mc.treeplot(TABLE, highlight=highlight, initial_depth=0)))
    for node_id, (item, parent) in nodes.items():
        on = node_id in marked
        assert (item["itemStyle"].get("color") == HIGHLIGHT_COLOR) is on
        edge = parent is not None and on and parent["nodeId"] in marked
        assert (item["lineStyle"] == {"color": HIGHLIGHT_COLOR, "width": 3}) is edge
        assert item["lineStyle"] == {} or edge
    # A highlighted node and its ancestors stay expanded below the initial depth; leaves have nothing to expand.
    expanded = {i for i, (item, _) in nodes.items() if item.get("collapsed") is False}
    ancestors = {0, 1} if marked & {1, 3, 4} else ({0} if marked else set())
    assert expanded == ancestors


def test_setters_act_on_the_tree_chart():
    chart = mc.treeplot(TABLE, chart_id="tree-1", figsize=(8, 5))
    chart.set_title("Decision Tree", subtitle="note")
    chart.set_tooltip(precision=4)
    chart.set_toolbox(popup=False)
    chart.set_layout(left=10, roam=False)
    opt = rendered(chart)
    assert opt["chart_id"] == "tree-1" and opt["figsize"] == {"width": 800, "height": 500}
    assert opt["title"]["text"] == "Decision Tree" and opt["title"]["subtext"] == "note"
    assert opt["tooltip"]["precision"] == 4 and opt["toolbox"]["popup"] is False
    series = opt["series"][0]
    assert series["left"] == 10 and series["roam"] is False
    assert series["top"] > mc.treeplot(TABLE).render()["series"][0]["top"]  # room for the subtitle
    chart.series[0]["data"][0]["itemStyle"]["color"] = "red"  # items are editable before rendering
    assert chart.render()["series"][0]["data"][0]["itemStyle"]["color"] == "red"


def _with(**changes):
    table = {k: list(v) for k, v in TABLE.items()}
    table.update(changes)
    return table


@pytest.mark.parametrize("nodes, kwargs, error, message", [
    ("abc", {}, TypeError, "table of nodes"),
    (5, {}, TypeError, "table of nodes"),
    ({"id": [0], "label": ["x"]}, {}, ValueError, r"missing \['parent'\]"),
    (_with(label=["x"]), {}, ValueError, "same length"),
    ({"id": [], "parent": [], "label": []}, {}, ValueError, "at least one node"),
    (_with(id=[0, 1, 2, 3, 3]), {}, ValueError, "more than once"),
    (_with(parent=[None, None, 0, 1, 1]), {}, ValueError, "exactly one root.*got 2"),
    (_with(parent=[4, 0, 0, 1, 1]), {}, ValueError, "exactly one root.*got 0"),
    (_with(parent=[None, 0, 9, 1, 1]), {}, ValueError, "Parent 9 of node 2"),
    (_with(parent=[None, 3, 0, 1, 1]), {}, ValueError, "cannot be reached"),
    (_with(id=[0, 1, None, 3, 4]), {}, ValueError, "must not be missing"),
    (TABLE, {"highlight": [0, 7]}, ValueError, r"\[7\] are not node ids"),
    (TABLE, {"initial_depth": -1}, ValueError, "initial_depth"),
    (TABLE, {"initial_depth": 1.5}, ValueError, "initial_depth"),
])
def test_bad_tables_are_refused(nodes, kwargs, error, message):
    with pytest.raises(error, match=message):
        mc.treeplot(nodes, **kwargs)


EVIL = "</script><img src=x onerror=alert(1)>"


def test_tree_draws_in_a_browser_with_escaped_tooltip_lines(browser_page):
    table = _with(label=[EVIL, "b", "c", "d", "e"], tooltip=["first line\n" + EVIL, "x", "y", "z", "w"])
    chart = mc.treeplot(table, highlight=[0, 1, 4])
    chart.set_title("Tree")
    p = browser_page.load(fv_html.page(render_utils.chart_html(chart)))
    tip = p.js("""name => { const el = document.querySelector('.figvane-chart');
        el.__fvChart.dispatchAction({type: 'showTip', seriesIndex: 0, name: name});
        return new Promise(r => setTimeout(() => r(el.innerHTML), 150)); }""", EVIL)
    assert "first line<br>&lt;/script&gt;&lt;img" in tip and "<img" not in tip
    drawn = p.js("""() => { const d = document.querySelector('.figvane-chart').__fvChart.getModel()
        .getSeriesByIndex(0).getData(); const out = [];
        for (let i = 0; i < d.count(); i++) { const l = d.getItemLayout(i); if (!d.getName(i)) continue;
            out.push([d.getName(i), !!l && isFinite(l.x) && isFinite(l.y), d.getItemVisual(i, 'style').fill]); }
        return out; }""")  # the series' own unnamed top node holds the root; it is not drawn
    assert len(drawn) == 5 and all(ok for _, ok, _ in drawn)
    fills = {name: fill for name, _, fill in drawn}
    assert fills["e"] == HIGHLIGHT_COLOR and fills["c"] != HIGHLIGHT_COLOR
    assert p.errors == [] and p.dialogs == []
