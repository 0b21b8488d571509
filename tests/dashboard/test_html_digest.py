"""The report page of registered test results, built in the kernel."""

import copy
import os
import shutil
import sys

import ipyvuetify as v
import ipywidgets
import numpy as np
import pandas as pd
import pytest

import figvane
import figvane as mc
from trelvo.dashboard import html_digest
from trelvo.dashboard.custom_widgets.table import TrelvoSimpleTable
from trelvo.dashboard.html_digest import HtmlDigest
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.mlflow import open_mlflow_store
from trelvo.utils.results import ValidationResult

CELL_STYLE = "padding:0px; font-size:13px; font-family: Consolas,monospace;"


# -- a registry in memory -------------------------------------------------------------------

def document(data="credit", model="model", inputs=None, table=None, options=None, name="t"):
    return {"key": "k", "data": data, "model": model, "inputs": inputs or {}, "value": {},
            "table": table, "options": options, "name": name + "-1700000000000"}


class Suite:
    """The two members of a test suite that the page uses; remembers the registry calls."""

    def __init__(self, name="exp1", documents=None):
        self.name = name
        self.documents = documents or {}
        self.calls = []

    def load_registered_test(self, **kwargs):
        self.calls.append(kwargs)
        found = self.documents.get(kwargs["name"])
        return copy.deepcopy(found) if found is not None else None


def bar(name="a"):
    return mc.barplot(x=[name, "b"], y=[1, 2]).render()


def heat():
    return mc.heatmap([[1, 2], [3, 4]], row_names=["r", "s"], col_names=["c", "d"]).render()


@pytest.fixture
def plotted(monkeypatch):
    """The charts handed to figvane, with the figsize and style they had at that moment."""
    drawn = []
    monkeypatch.setattr(figvane, "figvane_plot",
                        lambda chart: drawn.append((chart, copy.deepcopy(chart))))
    return drawn


def report_area(card):
    header = card.children[0].children[0].children[0]
    return header.children[2]


def sections(card):
    """The page's rows split at the dividers: one list of rows per shown entry."""
    groups, current = [], []
    for row in report_area(card).children:
        if isinstance(row, v.Divider):
            groups.append(current)
            current = []
        else:
            current.append(row)
    assert current == []
    return groups


def texts(row):
    return [col.children[0] for col in row.children]


def tables(section):
    return [row.children[0] for row in section if row.children and isinstance(row.children[0], TrelvoSimpleTable)]


def chart_row(section):
    return section[-1]


# -- construction ----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, argument", [
    ({"panel_height": True}, "panel_height"),
    ({"panel_height": 800.0}, "panel_height"),
    ({"panel_height": None}, "panel_height"),
    ({"overflow_y": None}, "overflow_y"),
    ({"overflow_y": 1}, "overflow_y"),
])
def test_wrong_sizes_are_refused_and_nothing_is_displayed(kwargs, argument, monkeypatch):
    monkeypatch.setitem(sys.modules, "google.colab", object())
    monkeypatch.setattr(html_digest, "display", lambda *a: pytest.fail("displayed"))
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        HtmlDigest(Suite(), **kwargs)


def test_in_a_hosted_notebook_charts_are_500_wide_and_a_hidden_element_is_shown(monkeypatch, plotted):
    shown = []
    monkeypatch.setitem(sys.modules, "google.colab", object())
    monkeypatch.setattr(html_digest, "display", shown.append)
    page = HtmlDigest(Suite(documents={"t": document(options=bar())}))
    assert page.flex_width == 500 and page.whole_panel is None
    (span,) = shown
    assert (span.tag, span.style_) == ("span", "display: none")
    page.show_panel(["t"])
    assert plotted[0][1]["figsize"] == {"height": 400, "width": 500}


def test_elsewhere_charts_take_99_percent(plotted):
    page = HtmlDigest(ts=Suite(documents={"t": document(options=bar())}))
    assert page.flex_width == "99%"
    page.show_panel(component_list=["t"])
    assert plotted[0][1]["figsize"] == {"height": 400, "width": "99%"}


# -- the frame -------------------------------------------------------------------------------

@pytest.mark.parametrize("height, outer, inner", [(800, 815, 804), (600, 615, 604)])
def test_an_empty_list_gives_the_title_and_divider_only(height, outer, inner):
    suite = Suite(name="exp1")
    page = HtmlDigest(suite, panel_height=height, overflow_y="hidden")
    card = page.show_panel([])
    assert page.whole_panel is card and isinstance(card, v.Card)
    assert card.style_ == f"padding: 0px 20px;margin: 2px;max-height:{outer}px"
    layer = card.children[0]
    assert (layer.tag, layer.class_, layer.style_) == ("div", "m-0 p-0", "overflow-y: hidden; padding-left:2px")
    container = layer.children[0]
    assert container.style_ == f"padding-top:0px; padding-bottom:0px; max-height:{inner}px"
    title_row, divider_row, area = container.children[0].children
    title = title_row.children[0]
    assert (title.tag, title.style_, title.children) == ("h2", "margin-bottom: 10px;",
                                                         ["testsuite-generated Report: exp1"])
    assert divider_row.children[0].class_ == "my-4"
    assert area.tag == "div" and area.children == [] and suite.calls == []


def test_each_call_builds_a_new_page():
    page = HtmlDigest(Suite())
    first = page.show_panel([])
    assert page.show_panel(iter([])) is not first and page.whole_panel is not first


def test_a_suite_without_a_name_is_refused_clearly():
    with pytest.raises(TypeError, match="test suite with a name"):
        HtmlDigest(Suite(name=None)).show_panel([])


# -- one entry ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name, shown", [
    ("plain", "plain"), ("reliability-run", "reliability-run"),
    ("my-test-1", "my-test"), ("a-b-c-d", "a-b-c"),
])
def test_display_names_drop_the_last_part_of_three_or_more(name, shown, plotted):
    suite = Suite(documents={name: document()})
    card = HtmlDigest(suite).show_panel([name, {"name": name, "display_table": 1, "display_plot": 1}])
    for section in sections(card):
        assert section[0].children[0].tag == "h3" and section[0].children[0].children == [shown]
    assert suite.calls == [{"name": name}, {"name": name, "run_id": None}]


@pytest.mark.parametrize("data, shown", [
    ("credit_md_exp1", "credit_md"),
    ("credit_md_exp10_md_exp1", "credit_md0_md"),
    ("credit_md_other", "credit_md_other"),
    ("credit", "credit"),
])
def test_data_model_and_inputs_rows(data, shown):
    suite = Suite(name="exp1", documents={"t": document(data=data, model=["m1", "m2"],
                                                        inputs={"alpha": 0.1})})
    (section,) = sections(HtmlDigest(suite).show_panel(["t"]))
    rows = section[1:4]
    assert [texts(row) for row in rows] == [["Data:", shown], ["Model:", "['m1', 'm2']"],
                                           ["Inputs:", "{'alpha': 0.1}"]]
    for row in rows:
        label, value = row.children
        assert (label.cols, value.cols) == (1, 11)
        assert label.style_ == value.style_ == CELL_STYLE


def test_entries_keep_their_order_and_a_section_ends_with_charts_and_a_divider(plotted):
    suite = Suite(documents={"one": document(options=bar()), "two": document(table=pd.DataFrame({"a": [1]}))})
    card = HtmlDigest(suite).show_panel(["two", "one"])
    two, one = sections(card)
    assert two[0].children[0].children == ["two"] and one[0].children[0].children == ["one"]
    assert len(two) == 6 and len(tables(two)) == 1 and chart_row(two).children == []
    assert len(one) == 5 and len(chart_row(one).children) == 1
    assert all((row.align, row.class_) == ("center", "my-2") for row in (chart_row(one), chart_row(two)))


@pytest.mark.parametrize("entry, table_shown, charts_shown", [
    ({"name": "t", "display_table": True, "display_plot": True}, True, 2),
    ({"name": "t", "display_table": False, "display_plot": True}, False, 2),
    ({"name": "t", "display_table": 1, "display_plot": 0}, True, 0),
    ({"name": "t", "display_table": "", "display_plot": []}, False, 0),
])
def test_the_flags_of_a_mapping_entry(entry, table_shown, charts_shown, plotted):
    table = pd.DataFrame({"a": [1.0, 2.0]})
    suite = Suite(documents={"t": document(table=table, options={"x": bar(), "y": heat()})})
    (section,) = sections(HtmlDigest(suite).show_panel([entry]))
    assert len(tables(section)) == int(table_shown)
    assert len(chart_row(section).children) == charts_shown == len(plotted)


def test_a_mapping_subclass_and_a_run_id_reach_the_registry():
    class Entry(dict):
        pass

    suite = Suite(documents={"t": document()})
    HtmlDigest(suite).show_panel([Entry(name="t", display_table=True, display_plot=True, run_id="abc"),
                                  {"name": "t", "display_table": True, "display_plot": True, "run_id": None}])
    assert suite.calls == [{"name": "t", "run_id": "abc"}, {"name": "t", "run_id": None}]


@pytest.mark.parametrize("entry, missing", [
    ({"display_table": True, "display_plot": True}, "name"),
    ({"name": "t", "display_plot": True}, "display_table"),
    ({"name": "t", "display_table": True}, "display_plot"),
])
def test_a_mapping_entry_without_a_required_key_stops_the_page(entry, missing):
    suite = Suite(documents={"t": document()})
    with pytest.raises(KeyError, match=missing):
        HtmlDigest(suite).show_panel([entry])
    assert suite.calls == []


def test_a_name_that_is_not_registered_stops_the_page_and_keeps_the_earlier_one():
    suite = Suite(documents={"t": document()})
    page = HtmlDigest(suite)
    earlier = page.show_panel(["t"])
    for entries, name in ((["t", "missing-1"], "missing-1"),
                          ([{"name": "gone", "display_table": 1, "display_plot": 1}], "gone")):
        with pytest.raises(ValueError, match=f"^No registered testsuite {name}$"):
            page.show_panel(entries)
        assert page.whole_panel is earlier


# -- tables --------------------------------------------------------------------------------------

def shown_table(table):
    suite = Suite(documents={"t": document(table=table)})
    (section,) = sections(HtmlDigest(suite).show_panel(["t"]))
    (widget,) = tables(section)
    return widget


def test_a_table_is_rounded_and_its_index_becomes_the_first_column():
    frame = pd.DataFrame({"score": [0.12345678, 1.0000004], "name": ["<b>x</b>", "y"],
                          "count": [3, 4]}, index=pd.Index(["r1", "r2"], name="segment"))
    widget = shown_table(frame)
    assert widget.headers == ["segment", "score", "name", "count"]
    assert widget.desserts == [["r1", 0.123457, "<b>x</b>", 3], ["r2", 1.0, "y", 4]]
    assert widget.dense is True and widget.style_ == "width:100%;"


def test_a_table_whose_index_would_be_level_0_is_shown_without_it():
    frame = pd.DataFrame({"index": ["a", "b"], "v": [1.5, 2.5]})
    widget = shown_table(frame)
    assert widget.headers == ["index", "v"]
    assert widget.desserts == [["a", 1.5], ["b", 2.5]]


def test_a_table_with_two_level_columns_shows_index_first():
    frame = pd.DataFrame([[1.0, 2.0]], columns=pd.MultiIndex.from_tuples([("acc", "train"), ("acc", "test")]))
    widget = shown_table(frame)
    assert widget.headers == ["index", ["acc", "train"], ["acc", "test"]]
    assert widget.desserts == [[0, 1.0, 2.0]]


def test_missing_and_infinite_cells_are_shown_as_words():
    widget = shown_table(pd.DataFrame({"v": [np.nan, np.inf, -np.inf, 0.5]}))
    assert [row[1] for row in widget.desserts] == ["nan", "inf", "-inf", 0.5]


def test_several_tables_are_each_shown_under_their_name():
    suite = Suite(documents={"t": document(table={"first": pd.DataFrame({"a": [1]}),
                                                  "second": pd.DataFrame({"b": [2]})})})
    (section,) = sections(HtmlDigest(suite).show_panel(["t"]))
    assert [w.headers for w in tables(section)] == [["index", "a"], ["index", "b"]]
    captions = [row.children[0].children for row in section
                if row.children and isinstance(row.children[0], v.Html) and row.children[0].tag == "div"]
    assert captions == [["first"], ["second"]]


# -- charts ------------------------------------------------------------------------------------

def test_a_single_chart_is_wrapped_and_drawn_in_its_own_area(plotted):
    chart = bar()
    stored = document(options=chart)
    suite = Suite(documents={"t": stored})
    loaded = []
    original = suite.load_registered_test
    suite.load_registered_test = lambda **kw: loaded.append(original(**kw)) or loaded[-1]
    (section,) = sections(HtmlDigest(suite).show_panel(["t"]))
    (cell,) = chart_row(section).children
    assert (cell.class_, cell.cols, cell.sm) == ("d-flex py-0", "12", "6")
    holder = cell.children[0]
    assert (holder.tag, holder.style_) == ("div", "width:100%")
    assert isinstance(holder.children[0], ipywidgets.Output)
    options = loaded[0]["options"]
    assert list(options) == ["tmp"] and options["tmp"]["chart_id"] == chart["chart_id"]
    (drawn, snapshot), = plotted
    assert drawn is options["tmp"]
    assert snapshot["style"] == {"overflow": "hidden"}


def test_three_charts_share_one_row(plotted):
    suite = Suite(documents={"t": document(options={"a": bar("a"), "b": heat(), "c": bar("c")})})
    (section,) = sections(HtmlDigest(suite).show_panel(["t"]))
    cells = chart_row(section).children
    assert len(cells) == 3 and all((c.cols, c.sm) == ("12", "6") for c in cells)
    assert len({id(c.children[0].children[0]) for c in cells}) == 3


@pytest.mark.parametrize("extra, top, with_title", [
    ({"grid3D": {"top": 33}, "text": "t"}, 33, True),
    ({"text": "t"}, 70, True),
    ({}, 70, False),
])
def test_a_shown_colour_scale_gets_the_item_height_of_its_grid(extra, top, with_title, plotted, monkeypatch):
    asked = []
    monkeypatch.setattr(figvane.plot.utils, "get_itemheight", lambda **kw: asked.append(kw) or 123)
    chart = {**heat(), **extra}
    chart["grid"]["top"] = 70
    suite = Suite(documents={"t": document(options={"h": chart})})
    HtmlDigest(suite).show_panel(["t"])
    assert asked == [{"top": top, "bottom": "20%", "height": 400, "with_title": with_title}]
    assert plotted[0][1]["visualMap"]["itemHeight"] == 123


def test_a_hidden_colour_scale_keeps_its_item_height(plotted, monkeypatch):
    monkeypatch.setattr(figvane.plot.utils, "get_itemheight", lambda **kw: pytest.fail("asked"))
    chart = heat()
    chart["visualMap"]["show"] = False
    chart["visualMap"]["itemHeight"] = 77
    suite = Suite(documents={"t": document(options={"h": chart, "b": bar()})})
    HtmlDigest(suite).show_panel(["t"])
    first, second = (snapshot for _, snapshot in plotted)
    assert first["visualMap"]["itemHeight"] == 77 and first["style"] == {"overflow": "hidden"}
    assert second["visualMap"] is None and second["figsize"] == {"height": 400, "width": "99%"}


def test_a_chart_that_cannot_be_drawn_stops_the_page_outside_a_kernel(plotted):
    suite = Suite(documents={"t": document(options={"bad": {"chart_id": "c"}})})
    with pytest.raises(KeyError, match="visualMap"):
        HtmlDigest(suite).show_panel(["t"])


def test_in_a_kernel_the_area_shows_the_error_and_the_page_goes_on(plotted, monkeypatch):
    handled = []
    monkeypatch.setattr(ipywidgets.Output, "__exit__", lambda self, *exc: handled.append(exc[0]) or True)
    suite = Suite(documents={"t": document(options={"bad": {"chart_id": "c"}, "good": bar()})})
    (section,) = sections(HtmlDigest(suite).show_panel(["t"]))
    assert handled == [KeyError, None]
    assert len(chart_row(section).children) == 2 and len(plotted) == 1


# -- with the suite's registry -----------------------------------------------------------------

@pytest.fixture(scope="module")
def _template_db(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("mlflow_template"))
    before = os.environ.get("MLFLOW_HOME")
    os.environ["MLFLOW_HOME"] = home
    try:
        open_mlflow_store()
    finally:
        if before is None:
            del os.environ["MLFLOW_HOME"]
        else:
            os.environ["MLFLOW_HOME"] = before
    return os.path.join(home, "trelvo.db")


@pytest.fixture
def store(_template_db):
    home = os.environ["MLFLOW_HOME"]
    shutil.copyfile(_template_db, os.path.join(home, "trelvo.db"))
    return home


def result(score):
    return ValidationResult(key="diagnose_accuracy_table", data="credit_md_reports", model="xgb",
                            inputs={"metric": "MSE"},
                            table=pd.DataFrame({"MSE": [score]}, index=["test"]), options=bar())


def test_the_suite_shows_the_registry_of_the_suite_it_is_given(store, plotted):
    other = AuditBench(name="reports")
    other.register("b-acc", result(0.5))
    other.register("a-acc", result(0.25))
    other.register("b-acc", result(0.125))
    caller = AuditBench(name="caller")
    card = caller.display_test_results("reports")
    shown = sections(card)
    assert [s[0].children[0].children for s in shown] == [["b-acc"], ["a-acc"]]
    assert texts(shown[0][1]) == ["Data:", "credit_md"]
    assert tables(shown[0])[0].desserts == [["test", 0.125]]  # the newest run of the name
    assert card.children[0].children[0].children[0].children[0].children[0].children == [
        "testsuite-generated Report: reports"]


def test_a_given_test_list_is_shown_unchanged_and_the_registry_is_not_listed(store, plotted, monkeypatch):
    suite = AuditBench(name="given")
    suite.register("acc", result(0.5))
    run_id = suite.list_registered_tests()["Id"].iloc[0]
    monkeypatch.setattr(AuditBench, "list_registered_tests", lambda self, name=None: pytest.fail("listed"))
    assert sections(suite.display_test_results("given", [])) == []
    entries = ["acc", {"name": "acc", "display_table": False, "display_plot": True, "run_id": run_id}]
    first, second = sections(suite.display_test_results(testsuite_name="given", test_list=entries))
    assert len(tables(first)) == 1 and tables(second) == []
    with pytest.raises(ValueError, match="No registered testsuite nothing"):
        suite.display_test_results("given", ["nothing"])


def test_display_test_results_needs_the_suite_name(store):
    suite = AuditBench(name="named")
    with pytest.raises(TypeError):
        suite.display_test_results()
    with pytest.raises(TypeError):
        suite.display_test_results("named", None, "extra")
