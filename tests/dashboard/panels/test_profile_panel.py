"""The data summary panel: settings, tabs, summary tables, feature charts and its handlers."""

import math

import ipywidgets
import numpy as np
import pandas as pd
import pytest

import figvane
from trelvo.dashboard.panels import profile_panel as pp
from trelvo.dashboard.panels.profile_panel import ProfilePanel
from trelvo.data.frame_store import FrameStore

from .panel_stubs import StubWorkspace

N = 40


def planted_frame():
    """Numerical a, b, y (b = 1.123456 * row) and categorical color (20/12/8) and flag (30/10)."""
    rng = np.random.default_rng(0)
    return pd.DataFrame({
        "a": rng.normal(size=N),
        "b": np.arange(N) * 1.123456,
        "color": ["red"] * 20 + ["blue"] * 12 + ["green"] * 8,
        "flag": ["yes"] * 30 + ["no"] * 10,
        "y": rng.normal(size=N),
    })


FRAMES = {
    "planted": planted_frame,
    "numbers": lambda: pd.DataFrame({"u": np.linspace(0, 1, N), "w": np.arange(N) % 7 * 1.0}),
    "words": lambda: pd.DataFrame({"s": ["p", "q"] * (N // 2), "t": ["k"] * N}),
}


class LocalStore(FrameStore):
    """A data set whose registry is the in-memory ``FRAMES`` (no MLflow store is opened)."""

    def __init__(self, name="dataset"):
        super().__init__(name=name)
        self.summary_calls = []

    def list_registered_data(self, name=None):
        return pd.DataFrame({"Name": list(FRAMES), "Tags": [{} for _ in FRAMES]})

    def load_registered_data(self, name):
        if name not in FRAMES:
            raise ValueError("No registered data set %r." % name)
        self._DataSetBase__name = name
        self.load_dataframe(FRAMES[name]())
        self.set_random_split(test_ratio=0.25, random_state=0)

    def summary(self, dataset="main"):
        self.summary_calls.append(dataset)
        return super().summary(dataset=dataset)


def local_data(name):
    ds = LocalStore(name=name)
    ds.load_registered_data(name)
    return ds


class LocalPanel(ProfilePanel):
    def _new_dataset(self):
        return LocalStore()


class Screen:
    """What each output area shows: ``shown[area]`` is its list of displayed objects."""

    def __init__(self):
        self.current = []
        self.shown = {}
        self.charts = []

    def area(self, output):
        return self.shown.setdefault(id(output), [])

    def of(self, output):
        return list(self.shown.get(id(output), []))


@pytest.fixture
def screen(monkeypatch):
    """Output areas record what is displayed and cleared inside them, and charts drawn."""
    record = Screen()

    class RecordingOutput(ipywidgets.Output):
        def __enter__(self):
            record.current.append(self)
            record.area(self)

        def __exit__(self, *exc):
            record.current.pop()
            return False

    def clear_output(wait=False):
        if record.current:
            record.area(record.current[-1]).clear()

    def display(obj):
        assert record.current, "displayed outside an output area"
        record.area(record.current[-1]).append(obj)

    def plot(options):
        record.charts.append(options)
        display(("chart", options))

    monkeypatch.setattr(pp.ipywidgets, "Output", RecordingOutput)
    monkeypatch.setattr(pp, "clear_output", clear_output)
    monkeypatch.setattr(pp, "display", display)
    monkeypatch.setattr(figvane, "figvane_plot", plot)
    return record


def workspace(name="planted"):
    ds = local_data(name) if name is not None else LocalStore(name="empty")
    tags = {"raw_dataset": "planted", "md_datasets": "numbers,words", "single_dataset": "True"}
    return StubWorkspace(name="ws", ds=ds, tags=tags)


@pytest.fixture
def panel(screen):
    built = LocalPanel(workspace())
    built.show_panel()
    return built


class RunSpy:
    """Stands for ``Solovar.run``: records the call and returns the real chart."""

    def __init__(self, eda):
        self.eda, self.real, self.calls = eda, eda.run, []
        eda.run = self

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.real(*args, **kwargs)
        result.options.setdefault("style", {})["marker"] = "kept"
        return result


def alert_texts(panel):
    return [str(w.children[0]) for w in panel.whole_panel.children[0].children[-2].children
            if "trelvo-error" in (getattr(w, "class_", "") or "")]


# -- construction ----------------------------------------------------------------------------


def test_default_settings_tabs_and_the_order_of_construction(screen, monkeypatch):
    seen = []
    original = ProfilePanel.sort_out_param

    def spy(self):
        seen.append((dict(self.switch_dict), list(self.param_dict)))
        return original(self)

    monkeypatch.setattr(ProfilePanel, "sort_out_param", spy)
    panel = LocalPanel(workspace())
    assert seen == [({}, ["numerical", "categorical", "overall"])]
    numerical = panel.param_dict["numerical"]
    assert list(numerical) == ["plot_type", "bins"]
    assert list(numerical["plot_type"])[:5] == ["default", "type", "info", "label", "control"]
    assert {k: numerical["plot_type"][k] for k in ("default", "type", "info", "label", "control")} == {
        "default": "Histogram", "type": str, "info": ["Histogram", "Density"], "label": "Plot Type",
        "control": {"bins": ["Histogram"]}}
    # The histogram needs at least one bin: the setting's minimum is 1.
    assert {k: numerical["bins"][k] for k in ("default", "type", "info", "label")} == {
        "default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 100}, "label": "n_bins"}
    assert numerical["bins"]["output"] == 10 and numerical["plot_type"]["output"] == "Histogram"
    assert panel.param_dict["categorical"] == {} and panel.param_dict["overall"] == {}

    assert list(panel.switch_dict) == ["overall", "numerical", "categorical"]
    assert [(r["display_name"], r["icon"]) for r in panel.switch_dict.values()] == [
        ("Overall", "mdi-grid"), ("Numeric", "mdi-alpha-n-box-outline"),
        ("Categorical", "mdi-alpha-c-box-outline")]
    for key, record in panel.switch_dict.items():
        assert list(record) == ["panel_func", "update_func", "icon", "display_name", "output_area",
                                "latest_result"]
        assert record["panel_func"] == getattr(panel, "_%s_panel" % key)
        assert record["update_func"] == getattr(panel, "_update_%s" % key)
        assert record["output_area"] == []
    assert panel.data_select.v_model == "main" and panel.error_list == []
    assert panel.eda_obj.dataset is panel.ds


def test_a_callers_settings_are_left_to_the_base(screen, monkeypatch):
    calls = []
    original = ProfilePanel.sort_out_param
    monkeypatch.setattr(ProfilePanel, "sort_out_param",
                        lambda self: (calls.append(1), original(self))[1])
    own = {"numerical": {"plot_type": {"default": "Density", "type": str,
                                       "info": ["Histogram", "Density"], "label": "Plot Type"},
                         "bins": {"default": "4", "type": int, "info": {"step": 1, "min": 1, "max": 9},
                                  "label": "n_bins"}},
           "categorical": {}, "overall": {}}
    panel = LocalPanel(workspace(), param_dict=own)
    assert panel.param_dict is own and calls == [1]  # the base's call only
    assert own["numerical"]["plot_type"]["output"] == "Density"


@pytest.mark.parametrize("bad", [[], "settings", 3])
def test_settings_that_are_no_dict_are_refused_before_anything_is_built(screen, monkeypatch, bad):
    built = []
    monkeypatch.setattr(pp.BasePanel, "__init__", lambda self, **kw: built.append(kw))
    with pytest.raises(TypeError, match="'param_dict'"):
        LocalPanel(workspace(), param_dict=bad)
    assert built == []


# -- summary tables --------------------------------------------------------------------------


def test_planted_summary_tables(panel):
    overall = dict(map(tuple, panel.overall_table.desserts))
    assert panel.overall_table.headers == ["Attribute", "Count"]
    assert overall["samples"] == N and overall["numerical"] == 3 and overall["categorical"] == 2

    table = panel.numerical_table
    assert table.headers == ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
    assert [row[0] for row in table.desserts] == ["a", "b", "y"]
    b = table.desserts[1]
    step = 1.123456
    assert b == ["b", 0, 0.0, round(9.75 * step, 4), round(19.5 * step, 4),
                 round(19.5 * step, 4), round(29.25 * step, 4), round(39 * step, 4)]
    # The frame behind the table keeps the summary's names and unrounded values.
    assert panel.numerical_table_pd.loc[1, "median"] == pytest.approx(19.5 * step, abs=1e-12)
    assert panel.numerical_table_pd.loc[1, "median"] != b[4]
    assert panel.numerical_table_pd.loc[1, "name"] == "b"

    cat = panel.categorical_table
    assert cat.headers == ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
    assert cat.desserts[0] == ["color", 0, 3, "red: 20", "blue: 12", "green: 8"]
    flag = cat.desserts[1]
    # The frame holds NaN where a feature has no third category; the page gets an empty cell.
    assert flag == ["flag", 0, 2, "yes: 30", "no: 10", None]
    assert math.isnan(panel.categorical_table_pd.loc[1, "new_top3"])
    assert {"new_top1", "new_top2", "new_top3"} <= set(panel.categorical_table_pd.columns)

    # Each table's box holds all its rows under the fixed headings (48 px), 40 px a row, and
    # room for a sideways scroll bar: nothing is cut off at the bottom.
    for widget, rows in ((table, 3), (cat, 2)):
        assert widget.selected_idx == 0
        assert widget.fixed_header is True
        assert widget.height == "%dpx" % (48 + 40 * rows + 18)
        assert "max-height" not in widget.style_


def test_latest_results_are_independent_copies_with_their_tabs_table(panel):
    overall, numerical, categorical = (panel.switch_dict[k]["latest_result"]
                                       for k in ("overall", "numerical", "categorical"))
    assert overall.key == "data_summary" and overall.inputs == {"dataset": "main"}
    assert list(overall.table.columns) == ["index", 0]  # transposed and reset, not renamed
    assert list(numerical.table["name"]) == ["a", "b", "y"]
    assert list(categorical.table["name"]) == ["color", "flag"]
    assert "new_top1" not in categorical.table.columns
    numerical.value["overview"]["samples"] = -1
    numerical.inputs["dataset"] = "changed"
    assert overall.value["overview"]["samples"] == N and categorical.inputs == {"dataset": "main"}


@pytest.mark.parametrize("name, empty, other", [("numbers", "categorical", "numerical"),
                                                ("words", "numerical", "categorical")])
def test_a_split_without_features_of_one_kind(screen, name, empty, other):
    panel = LocalPanel(workspace(name))
    panel.show_panel()
    table = getattr(panel, empty + "_table")
    assert table.desserts == [] and table.selected_idx == 0
    assert table.headers == (["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
                             if empty == "numerical"
                             else ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"])
    assert panel.switch_dict[empty]["latest_result"].table is None
    assert panel.switch_dict[other]["latest_result"].table is not None
    if empty == "categorical":
        assert list(panel.categorical_table_pd.columns) == [
            "name", "missing", "category", "unique", "new_top1", "top1-counts", "new_top2",
            "top2-counts", "new_top3", "top3-counts"]

    spy = RunSpy(panel.eda_obj)
    before = panel.switch_dict[empty]["latest_result"]
    screen.area(panel.plot_out).append("old chart")
    getattr(panel, "_update_%s_plot" % empty)(0)
    assert spy.calls == [] and screen.of(panel.plot_out) == []
    assert panel.switch_dict[empty]["latest_result"] is before


def test_one_summary_serves_a_whole_refresh(panel):
    panel.ds.summary_calls.clear()
    panel._refresh_table()
    assert panel.ds.summary_calls == ["main"]
    panel.data_select.v_model = "test"
    panel.data_select.fire_event("change", "test")
    assert panel.ds.summary_calls == ["main", "test"]
    assert dict(map(tuple, panel.overall_table.desserts))["samples"] == N // 4
    assert panel.switch_dict["numerical"]["latest_result"].inputs["dataset"] == "test"


def test_a_refresh_shows_progress_then_leaves_the_chart_area_empty(panel, screen, monkeypatch):
    seen = []
    original = pp.TrelvoRowSelectableTable

    def table(**kwargs):
        seen.append(screen.of(panel.plot_out))
        return original(**kwargs)

    monkeypatch.setattr(pp, "TrelvoRowSelectableTable", table)
    panel.numerical_table.selected_idx = 2
    panel._refresh_table()
    assert seen == [[panel.circular_progress], []]
    assert screen.of(panel.plot_out) == []
    assert panel.numerical_table.selected_idx == 0


# -- tabs and charts --------------------------------------------------------------------------


def test_tabs_are_laid_out_once_and_redraw_through_their_update(panel, screen):
    overall_row = panel.switch_dict["overall"]["output_area"]
    assert len(overall_row) == 1 and len(overall_row[0].children) == 1
    assert screen.of(panel.table_out) == [panel.overall_table]

    panel.selected_item.fire_event("change", 1)
    row = panel.switch_dict["numerical"]["output_area"][0]
    assert [card.children[0].children[0] for card in row.children] == [panel.table_out,
                                                                        panel.plot_out]
    assert screen.of(panel.table_out) == [panel.numerical_table]
    assert [kind for kind, _ in screen.of(panel.plot_out)] == ["chart"]

    panel.selected_item.fire_event("change", 0)
    assert screen.of(panel.plot_out) == [] and screen.of(panel.table_out) == [panel.overall_table]
    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["numerical"]["output_area"][0] is row
    panel.selected_item.fire_event("change", 2)
    assert screen.of(panel.table_out) == [panel.categorical_table]
    assert panel.switch_dict["categorical"]["latest_result"].inputs["feature"] == "color"
    assert panel.last_error is None


@pytest.mark.parametrize("plot_type, keywords", [
    ("Histogram", {"plot_type": "histogram", "dataset": "main", "bins": 10}),
    ("Density", {"plot_type": "density", "dataset": "main"}),
])
def test_numerical_chart_call_size_and_record(panel, screen, plot_type, keywords):
    spy = RunSpy(panel.eda_obj)
    panel.param_dict["numerical"]["plot_type"]["output"] = plot_type
    panel.switch_tab_general(1)
    assert spy.calls == [(("a",), keywords)]
    chart = screen.charts[-1]
    assert chart["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height(cols=2, rows=2)}
    assert list(chart["figsize"]) == ["width", "height"]
    assert chart["style"]["overflow"] == "hidden" and chart["style"]["marker"] == "kept"
    assert screen.of(panel.plot_out) == [("chart", chart)]
    latest = panel.switch_dict["numerical"]["latest_result"]
    assert latest.options is chart and latest.inputs == {"dataset": "main", "feature": "a"}
    assert latest.table is not None and list(latest.table["name"]) == ["a", "b", "y"]


def test_row_clicks_select_then_draw_and_the_last_pick_is_recorded(panel, screen):
    panel.switch_tab_general(1)
    order = []
    original = panel._update_numerical_plot
    panel._update_numerical_plot = lambda idx: (order.append(panel.numerical_table.selected_idx),
                                                original(idx))
    panel.numerical_table.vue_click_row(2)
    panel.numerical_table.vue_click_row(1)
    assert order == [2, 1] and panel.numerical_table.selected_idx == 1
    latest = panel.switch_dict["numerical"]["latest_result"]
    assert latest.inputs["feature"] == "b" and latest.options["title"]["text"].endswith(" b")

    panel.switch_tab_general(2)
    panel.categorical_table.vue_click_row(1)
    latest = panel.switch_dict["categorical"]["latest_result"]
    assert panel.categorical_table.selected_idx == 1 and latest.inputs["feature"] == "flag"
    assert [kind for kind, _ in screen.of(panel.plot_out)] == ["chart"]
    # A position the table does not have is an alert, and nothing changes.
    panel.categorical_table.vue_click_row(7)
    assert isinstance(panel.last_error, ValueError)
    assert panel.switch_dict["categorical"]["latest_result"] is latest


def test_categorical_chart_call_carries_only_the_split(panel):
    panel.data_select.v_model = "train"
    spy = RunSpy(panel.eda_obj)
    panel._update_categorical_plot(0)
    assert spy.calls == [(("color",), {"dataset": "train"})]


def test_failed_charts_record_nothing(panel, screen):
    panel.switch_tab_general(1)
    latest = panel.switch_dict["numerical"]["latest_result"]
    panel.param_dict["numerical"]["plot_type"]["output"] = "Violin"
    with pytest.raises(ValueError, match="Violin"):
        panel._update_numerical_plot(0)
    panel.param_dict["numerical"]["plot_type"]["output"] = "Histogram"
    panel.ds.set_feature_type("color", "mixed")  # a type the chart cannot draw
    panel.categorical_table_pd.loc[0, "name"] = "color"
    cat_latest = panel.switch_dict["categorical"]["latest_result"]
    with pytest.raises(ValueError, match="cannot be visualized"):
        panel._update_categorical_plot(0)
    assert panel.switch_dict["numerical"]["latest_result"] is latest
    assert panel.switch_dict["categorical"]["latest_result"] is cat_latest
    assert screen.of(panel.plot_out) == []


@pytest.mark.parametrize("typed", ["0", "-3"])
def test_fewer_than_one_bin_is_refused_with_an_alert_before_any_chart(panel, screen, typed):
    panel.switch_tab_general(1)
    spy = RunSpy(panel.eda_obj)
    drawn = len(screen.charts)
    bins = panel._param_widgets["numerical"]["bins"]
    bins.v_model = typed
    bins.fire_event("change", typed)
    assert isinstance(panel.last_error, ValueError)
    assert any("n_bins must be at least 1" in text for text in alert_texts(panel))
    assert panel.param_dict["numerical"]["bins"]["output"] == 10
    assert spy.calls == [] and len(screen.charts) == drawn

    bins.v_model = "1"
    bins.fire_event("change", "1")
    assert panel.param_dict["numerical"]["bins"]["output"] == 1
    assert spy.calls[-1][1]["bins"] == 1


def test_bins_below_one_set_directly_fail_before_the_chart_area_is_touched(panel, screen):
    panel.switch_tab_general(1)
    spy = RunSpy(panel.eda_obj)
    shown = screen.of(panel.plot_out)
    panel.param_dict["numerical"]["bins"]["output"] = 0
    with pytest.raises(ValueError, match="n_bins"):
        panel._plot_hist("a")
    assert spy.calls == [] and screen.of(panel.plot_out) == shown


# -- handlers ------------------------------------------------------------------------------------


@pytest.mark.parametrize("tab, shown", [(0, "overall_table"), ({}, "overall_table"),
                                        (1, "numerical_table"), (2, "categorical_table")])
def test_a_feature_type_change_rebuilds_the_tables_and_redraws_the_tab_on_view(panel, screen, tab,
                                                                                shown):
    switch = panel.whole_panel.children[0].children[-1].children[0].children[1]
    panel.selected_item.v_model = tab
    switch.radio_groups["b"].fire_event("change", "categorical")
    assert panel.last_error is None
    assert panel.ds.all_feature_types[1] == "categorical"
    assert [row[0] for row in panel.numerical_table.desserts] == ["a", "y"]
    assert [row[0] for row in panel.categorical_table.desserts] == ["b", "color", "flag"]
    assert screen.of(panel.table_out) == [getattr(panel, shown)]


def test_a_data_set_change_loads_it_and_rebuilds_the_header_widgets(panel, screen):
    box = panel.whole_panel.children[0].children[-1].children[0]
    old = list(box.children)
    panel.data_select.v_model = "test"
    panel.dataset_select.fire_event("change", "numbers")
    assert panel.last_error is None and panel.ds.name == "numbers"
    assert panel.data_select.items == ["main", "train", "test"] and panel.data_select.v_model == "main"
    button, switch = box.children
    assert type(button).__name__ == "RegisterPopup" and type(switch).__name__ == "FeatureTypeSwitch"
    assert button is not old[0] and switch is not old[1] and list(switch.radio_groups) == ["u", "w"]
    assert panel.eda_obj.dataset is panel.ds
    panel.switch_tab_general(1)
    assert panel.switch_dict["numerical"]["latest_result"].inputs["feature"] == "u"
    assert screen.charts[-1]["title"]["text"].endswith(" u")


def test_an_entry_that_names_no_registered_data_set_only_refills(panel):
    ds = panel.ds
    panel.data_select.v_model = "train"
    panel.dataset_select.fire_event("change", "ghost")
    assert panel.last_error is None and panel.ds is ds
    assert panel.data_select.v_model == "main"


def test_register_button_registers_the_table_with_the_chart_on_view(panel):
    panel.switch_tab_general(1)
    panel.numerical_table.vue_click_row(1)
    popup = panel.whole_panel.children[0].children[-1].children[0].children[0]
    popup.name_field.v_model = "numbers of planted"
    popup.dialog.children[0].children[-1].children[-1].fire_event("click", {})
    [(name, result)] = panel.experiment.registered
    assert name == "numbers of planted" and result.inputs["feature"] == "b"
    assert list(result.table["name"]) == ["a", "b", "y"] and "chart_id" in result.options


# -- a data set that cannot be summarised -------------------------------------------------------


def test_loading_errors_draw_no_tab_until_a_usable_data_set_is_chosen(screen):
    panel = LocalPanel(workspace(None))
    assert panel.error_list and not hasattr(panel, "eda_obj")
    assert not hasattr(panel, "overall_table")
    root = panel.show_panel()
    content = root.children[1].children[0]
    assert content.children == panel.error_list
    assert all(r["output_area"] == [] for r in panel.switch_dict.values())

    panel.selected_item.fire_event("change", 1)
    panel.data_select.fire_event("change", "train")
    assert panel.last_error is None and content.children == panel.error_list
    assert all(r["output_area"] == [] for r in panel.switch_dict.values())

    panel.dataset_select.fire_event("change", "planted")
    assert panel.last_error is None and panel.error_list == []
    assert content.children == panel.switch_dict["overall"]["output_area"]
    assert screen.of(panel.table_out) == [panel.overall_table]
    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["numerical"]["latest_result"].inputs["feature"] == "a"

