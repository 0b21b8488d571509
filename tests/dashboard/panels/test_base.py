"""The panel base: the handler guard, settings, tabs, selects, registering and confirmation."""

import ipyvuetify as v
import pytest

from trelvo.dashboard.panels import component
from trelvo.dashboard.panels.base import BasePanel

from .panel_stubs import StubData, StubWorkspace, StubZoo

REGISTRY = {"raw": {"splitted": "False"}, "md": {"splitted": "True"},
            "other": {"splitted": "True"}, "spare": {"splitted": "False"}}


def settings():
    return {
        "one": {
            "bins": {"default": "5", "type": int, "info": {"step": 1, "min": 1, "max": 30},
                     "label": "Num of Bins"},
            "method": {"default": "Random", "type": str, "info": ["Random", "None"],
                       "label": "Sampling Method", "control": {"size": ["Random"]}},
            "size": {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
                     "label": "Sampling Proportion"},
            "color": {"default": "None", "type": str, "info": ["None", "x", "y"], "label": "Color"},
            "secret": {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 50},
                       "label": "Num of Neighbors", "hide": True},
        },
        "two": {"metric": {"default": "AIR", "type": str, "info": ["AIR", "SMD"], "label": "Metric"}},
        "three": {},
    }


class StubBase(BasePanel):
    """The bare base; registered data sets load from the stub registry."""

    def _new_dataset(self):
        return StubData(name="fresh", registry=REGISTRY)


class DemoPanel(BasePanel):
    """Three tabs: "one" and "three" recompute through an update function, "two" has none."""

    def __init__(self, experiment, **kwargs):
        super().__init__(experiment=experiment, **kwargs)
        self.get_dataset_select()
        self.data_select = self.get_data_select(default="test")
        self.log = []
        self.param_dict = settings()
        self.sort_out_param()
        self.switch_dict = {
            key: {"display_name": key.title(), "icon": "mdi-grid", "output_area": [],
                  "latest_result": None, "panel_func": getattr(self, "_%s_panel" % key),
                  "update_func": None if key == "two" else getattr(self, "_update_%s" % key)}
            for key in ("one", "two", "three")}
        self.run_btn = v.Btn(children=["Run"])
        self.other_btn = v.Btn(children=["Other"])
        self.action = lambda: None
        self.switch_allowed = True

    def _new_dataset(self):
        return StubData(registry=self.ds.registry)

    def _tab(self, key, update):
        record = self.switch_dict[key]
        self.log.append(key + " panel")
        if not record["output_area"]:
            record["output_area"] = [v.Row(children=[self.run_btn, self.other_btn])]
            if update:
                update()

    def _one_panel(self):
        self._tab("one", self._update_one)

    def _two_panel(self):
        self._tab("two", None)

    def _three_panel(self):
        self._tab("three", self._update_three)

    def _update_one(self):
        self.log.append("one update")

    def _update_three(self):
        self.log.append("three update")

    def show_panel(self):
        self.register_btn = component.register_btn_popup(
            experiment=self.experiment.name, register_func=self.register_test_general)
        navigator = self.navigator(title="Demo", select_list=[self.dataset_select, self.data_select],
                                   tab_area=True,
                                   custom_widgets=[component.custom_widgets_container([self.register_btn])])
        self.panel_template(navigator)
        self.initialize_panel()

        def switch(widget, event, data):
            if self.switch_allowed:
                self.switch_tab_general(data)

        def split(widget, event, data):
            self.log.append("split " + data)
            self.action()

        self.selected_item.on_event("change", switch)
        self.data_select.on_event("change", split)
        self.run_btn.on_event("click", lambda widget, event, data: self.action())
        return self.whole_panel


@pytest.fixture
def workspace():
    tags = {"raw_dataset": "raw", "md_datasets": "md,ghost", "single_dataset": "True"}
    zoo = StubZoo({"credit-xgb": [(3, "other"), (2, "raw"), (1, "raw")], "glm": [(1, "raw")],
                   "elsewhere": [(5, "other")]})
    return StubWorkspace(ds=StubData(name="raw", registry=REGISTRY), tags=tags, zoo=zoo)


@pytest.fixture
def panel(workspace):
    demo = DemoPanel(workspace)
    demo.show_panel()
    return demo


def message_alerts(panel):
    return [w for w in panel.whole_panel.children[0].children[-2].children if isinstance(w, v.Alert)]


def click(widget):
    widget.fire_event("click", {})


# -- the guard ------------------------------------------------------------------------------------


def test_click_success_shows_progress_disables_buttons_then_a_snackbar(panel):
    seen = {}

    def action():
        seen["busy"] = "trelvo-busy" in panel._progress.class_
        seen["disabled"] = (panel.run_btn.disabled, panel.other_btn.disabled,
                            panel.register_btn.button.disabled)
        seen["notice"] = panel._notice.v_model

    panel.action = action
    click(panel.run_btn)
    assert seen == {"busy": True, "disabled": (True, True, True), "notice": False}
    assert "trelvo-busy" not in panel._progress.class_
    assert not (panel.run_btn.disabled or panel.other_btn.disabled or panel.register_btn.button.disabled)
    assert panel._notice.v_model is True and panel._notice.children == ["Done"]
    assert message_alerts(panel) == [] and panel.last_error is None


@pytest.mark.parametrize("fail", [False, True])
def test_a_button_the_handler_disables_stays_disabled(panel, fail):
    def action():
        panel.other_btn.disabled = True  # already disabled by the guard: no change event
        if fail:
            raise ValueError("refused")

    panel.action = action
    click(panel.run_btn)
    assert panel.other_btn.disabled and not panel.run_btn.disabled
    assert "disabled" not in panel.other_btn._trait_validators
    panel.other_btn.disabled = False
    click(panel.run_btn)  # a later run holds the buttons afresh
    assert panel.other_btn.disabled


@pytest.mark.parametrize("error, text", [
    (ValueError("bins must be positive"), "ValueError: bins must be positive"),
    (KeyError("feature"), "KeyError: 'feature'"),
    (RuntimeError(), "RuntimeError"),
])
def test_an_error_is_a_dismissible_alert_and_the_buttons_come_back(panel, error, text):
    disabled_before = v.Btn(children=["Off"], disabled=True)
    panel.switch_dict["one"]["output_area"][0].children += [disabled_before]

    def action():
        raise error

    panel.action = action
    click(panel.run_btn)
    [alert] = message_alerts(panel)
    assert alert.children == [text] and alert.type == "error" and alert.dismissible and alert.v_model
    assert not panel.run_btn.disabled and not panel.other_btn.disabled
    assert disabled_before.disabled, "a button that was disabled before the run stays disabled"
    assert "trelvo-busy" not in panel._progress.class_
    assert panel.last_error is error and panel._notice.v_model is False


def test_a_later_error_replaces_the_earlier_alert_and_keeps_the_panels_messages(panel):
    area = panel.whole_panel.children[0].children[-2]
    own = component.custom_snackbar("Model Registered")
    area.children = area.children + [own]
    for message in ("first", "second"):
        panel.action = lambda message=message: (_ for _ in ()).throw(ValueError(message))
        click(panel.run_btn)
    assert [a.children for a in message_alerts(panel)] == [["ValueError: second"]]
    assert own in area.children and panel.confirm_dialog in area.children


def test_change_handlers_run_guarded_and_show_no_snackbar(panel):
    panel.data_select.fire_event("change", "train")
    assert panel.log[-1] == "split train" and panel._notice.v_model is False

    def action():
        raise ValueError("no such split")

    panel.action = action
    panel.data_select.fire_event("change", "main")
    assert [a.children for a in message_alerts(panel)] == [["ValueError: no such split"]]


def test_a_handler_wired_during_a_run_is_guarded_from_then_on(panel):
    late = []

    def wire():
        def failing(widget, event, data):
            late.append("ran")
            raise ValueError("late failure")
        panel.other_btn.on_event("click", failing)

    panel.action = wire
    click(panel.run_btn)
    click(panel.other_btn)
    assert late == ["ran"]
    assert [a.children for a in message_alerts(panel)] == [["ValueError: late failure"]]


def test_an_event_handled_while_a_handler_waits_fails_on_its_own(panel):
    steps = []

    def failing(widget, event, data):
        raise ValueError("inner event")

    panel.other_btn.on_event("click", failing)
    panel.adopt_handlers()

    def action():
        click(panel.other_btn)  # as when a file read pumps the kernel's messages
        steps.append("went on")

    panel.action = action
    click(panel.run_btn)
    assert steps == ["went on"]
    assert [a.children for a in message_alerts(panel)] == [["ValueError: inner event"]]
    assert not panel.other_btn.disabled and "trelvo-busy" not in panel._progress.class_


def test_template_widget_callbacks_are_guarded(panel):
    from trelvo.dashboard.custom_widgets.table import TrelvoRowSelectableTable

    table = TrelvoRowSelectableTable(desserts=[["a"], ["b"]], headers=["name"], selected_idx=0)

    def clicked(row):
        raise IndexError("row %d" % row)

    table.on_click(clicked)
    panel.switch_dict["one"]["output_area"][0].children += [table]
    panel.adopt_handlers()
    table.vue_click_row(1)
    assert [a.children for a in message_alerts(panel)] == [["IndexError: row 1"]]


def test_direct_calls_outside_events_raise_as_usual(panel):
    with pytest.raises(ValueError, match="Tab 7 does not exist"):
        panel.switch_tab_general(7)
    assert message_alerts(panel) == []


def test_guard_before_the_panel_is_laid_out_lets_the_error_through(workspace):
    demo = DemoPanel(workspace)
    with pytest.raises(ValueError, match="early"):
        demo.guard(lambda: (_ for _ in ()).throw(ValueError("early")))()


# -- settings -----------------------------------------------------------------------------------------


def test_settings_outputs_are_read_as_their_types(panel):
    one = panel.param_dict["one"]
    assert [one[k]["output"] for k in ("bins", "method", "size", "color", "secret")] == \
        [5, "Random", 0.01, None, 10]
    assert panel.param_dict["two"]["metric"]["output"] == "AIR"


def test_control_and_hide_decide_what_shows(panel):
    widgets = panel._param_widgets["one"]
    assert "d-none" not in (widgets["size"].class_ or "")
    assert "d-none" in widgets["secret"].class_
    widgets["method"].fire_event("change", "None")
    assert panel.param_dict["one"]["method"]["output"] is None
    assert "d-none" in widgets["size"].class_
    widgets["method"].fire_event("change", "Random")
    assert "d-none" not in widgets["size"].class_ and "d-none" in widgets["secret"].class_


@pytest.mark.parametrize("raw, output, updated", [
    ("12", 12, True),
    ("12.0", 12, True),
    ("abc", 5, False),
    ("99", 5, False),
    ("2.5", 5, False),
])
def test_a_changed_setting_recomputes_its_tab_only_when_valid(panel, raw, output, updated):
    widget = panel._param_widgets["one"]["bins"]
    panel.log.clear()
    widget.fire_event("change", raw)
    assert panel.param_dict["one"]["bins"]["output"] == output
    assert (panel.log == ["one update"]) is updated
    assert bool(widget.error_messages) is not updated
    assert message_alerts(panel) == []


def test_an_edit_reported_twice_recomputes_once(panel):
    # Enter, then leaving the field, reports the same edit twice
    widget = panel._param_widgets["one"]["bins"]
    panel.log.clear()
    widget.fire_event("change", "12")
    widget.fire_event("change", 12)
    widget.fire_event("change", "12")
    assert panel.log == ["one update"]
    widget.fire_event("change", "99")  # refused, then the held value again: shown afresh
    widget.fire_event("change", "12")
    assert panel.log == ["one update", "one update"] and widget.error_messages == []


def test_a_setting_of_a_tab_not_on_view_does_not_recompute(panel):
    panel.log.clear()
    panel._param_widgets["two"]["metric"].fire_event("change", "SMD")
    assert panel.param_dict["two"]["metric"]["output"] == "SMD" and panel.log == []


def test_the_settings_block_shows_the_settings_of_the_tab_on_view(panel):
    block = panel.whole_panel.children[0].children[panel.param_loc]
    assert block.children == list(panel._param_widgets["one"].values())
    panel.selected_item.fire_event("change", 1)
    assert block.children == [panel._param_widgets["two"]["metric"]]
    panel.selected_item.fire_event("change", 2)
    assert block.children == []


def test_refresh_redraws_a_tab_from_changed_descriptors(panel):
    color = panel.param_dict["one"]["color"]
    color["info"] = ["None", "a", "b"]
    color["default"] = "b"
    panel.refresh_setting_widgets("one")
    widget = panel._param_widgets["one"]["color"]
    assert widget.items == ["None", "a", "b"] and widget.v_model == "b" and color["output"] == "b"
    assert widget in panel.whole_panel.children[0].children[panel.param_loc].children
    with pytest.raises(ValueError, match="no settings for tab 'nope'"):
        panel.refresh_setting_widgets("nope")


def test_a_given_settings_table_is_built_at_construction(workspace):
    table = {"t": {"k": {"default": "3", "type": int, "info": {"step": 1, "min": 0, "max": 9},
                         "label": "K"}}}
    base = BasePanel(experiment=workspace, param_dict=table)
    assert base.param_dict is table and table["t"]["k"]["output"] == 3
    assert base._param_widgets["t"]["k"].v_model == "3"


@pytest.mark.parametrize("table, error, message", [
    (["not", "a", "dict"], TypeError,
     r"Argument 'param_dict' has incorrect type \(expected dict, got list\)"),
    ({"t": {"k": {"default": "1", "type": int}}}, ValueError, "Setting 'k' of tab 't' lacks 'label'"),
    ({"t": ["k"]}, ValueError, "The settings of tab 't' must be a dict"),
    ({"t": {"k": {"default": "x", "type": int, "label": "K"}}}, ValueError, "'x' is not an integer"),
])
def test_a_malformed_settings_table_is_refused(workspace, table, error, message):
    with pytest.raises(error, match=message):
        BasePanel(experiment=workspace, param_dict=table)


@pytest.mark.parametrize("kwargs, message", [
    ({"overflow_y": "sideways"}, "overflow_y must be one of"),
    ({"panel_height": 0}, "panel_height must be a positive"),
])
def test_bad_layout_arguments_are_refused(workspace, kwargs, message):
    with pytest.raises(ValueError, match=message):
        BasePanel(experiment=workspace, **kwargs)


# -- tabs -------------------------------------------------------------------------------------------------


def test_showing_the_panel_draws_the_first_tab_once(panel):
    assert panel.log == ["one panel", "one update"]
    content = panel.whole_panel.children[1].children[0]
    assert content.children == panel.switch_dict["one"]["output_area"]
    assert [t.children[-1] for t in panel.selected_item.children] == ["One", "Two", "Three"]


def test_switching_tabs_builds_each_once_and_an_empty_mapping_is_the_first(panel):
    content = panel.whole_panel.children[1].children[0]
    panel.selected_item.fire_event("change", 2)
    assert content.children == panel.switch_dict["three"]["output_area"]
    panel.selected_item.fire_event("change", {})
    assert content.children == panel.switch_dict["one"]["output_area"]
    assert panel.selected_item.v_model == 0
    assert panel.log == ["one panel", "one update", "three panel", "three update", "one panel"]


def test_a_refused_switch_leaves_the_tab_on_view(panel):
    panel.switch_allowed = False
    panel.selected_item.fire_event("change", 1)
    assert panel.whole_panel.children[1].children[0].children == panel.switch_dict["one"]["output_area"]
    assert panel.log == ["one panel", "one update"]


def test_initialize_recomputes_the_tab_on_view_and_later_the_others(panel):
    panel.selected_item.fire_event("change", 2)
    panel.selected_item.fire_event("change", 0)
    panel.log.clear()
    panel.initialize_panel()
    assert panel.log == ["one update"]
    panel.selected_item.fire_event("change", 2)
    panel.selected_item.fire_event("change", 2)
    assert panel.log == ["one update", "three update", "three panel"]


def test_a_data_set_change_rebuilds_tabs_without_an_update_function(panel):
    panel.selected_item.fire_event("change", 1)
    built = panel.switch_dict["two"]["output_area"]
    panel.initialize_panel()  # a model or split change: the tab keeps its widgets
    assert panel.switch_dict["two"]["output_area"] is built
    panel.get_registered_data_name("md")
    panel.initialize_panel()
    rebuilt = panel.switch_dict["two"]["output_area"]
    assert rebuilt and rebuilt is not built
    assert panel.whole_panel.children[1].children[0].children == rebuilt


def test_initialize_can_return_to_a_given_tab(panel):
    panel.selected_item.fire_event("change", 2)
    panel.initialize_panel(initial_tab_idx=0)
    assert panel.selected_item.v_model == 0
    assert panel.whole_panel.children[1].children[0].children == panel.switch_dict["one"]["output_area"]


class LazyPanel(DemoPanel):
    """Shows itself without drawing a tab, optionally with alerts in the body."""

    alerts = ()

    def show_panel(self):
        self.panel_template(self.navigator(title="Lazy", tab_area=True))
        if self.alerts:
            self.whole_panel.children[1].children[0].children = list(self.alerts)
        return self.whole_panel


def test_the_framework_draws_the_first_tab_that_the_panel_left_undrawn(workspace):
    lazy = LazyPanel(workspace)
    lazy.show_panel()
    assert lazy.log == ["one panel", "one update"]
    alerted = LazyPanel(workspace)
    alerted.alerts = (v.Alert(children=["cannot run"]),)
    alerted.show_panel()
    assert alerted.log == []
    assert alerted.whole_panel.children[1].children[0].children == list(alerted.alerts)


def test_the_layout_positions_panels_rely_on(panel):
    header, body = panel.whole_panel.children[0], panel.whole_panel.children[1]
    assert header.children[-1].children[0].children == [panel.register_btn]
    assert panel._notice in header.children[-2].children
    assert panel.confirm_dialog in header.children[-2].children
    assert header.children[panel.param_loc].children == list(panel._param_widgets["one"].values())
    assert body.children[0].children == panel.switch_dict["one"]["output_area"]
    assert panel.selected_item in header.children


# -- selects -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("tags, splitted, entries", [
    ({"raw_dataset": "raw", "md_datasets": "md,ghost", "single_dataset": "True"}, False, ["raw", "md"]),
    ({"raw_dataset": "raw", "md_datasets": "md,ghost", "single_dataset": "True"}, True, ["md"]),
    ({"raw_dataset": "", "md_datasets": "{}", "single_dataset": "True"}, False, []),
    ({"raw_dataset": "raw", "md_datasets": "{}", "single_dataset": "False"}, False,
     ["raw", "md", "other", "spare"]),
    ({"raw_dataset": "raw", "md_datasets": "{}", "single_dataset": "False"}, True, ["md", "other"]),
])
def test_the_data_set_select_offers_the_workspace_data_sets(tags, splitted, entries):
    workspace = StubWorkspace(ds=StubData(name="raw", registry=REGISTRY), tags=tags)
    base = StubBase(experiment=workspace, data_select_disable=True)
    select = base.get_dataset_select(splitted=splitted)
    assert base.dataset_list == entries and select.items == entries and select.disabled


def test_a_split_select_loads_the_first_processed_data_set(workspace):
    base = StubBase(experiment=workspace)
    select = base.get_dataset_select(splitted=True)
    assert base.ds.name == "md" and base.ds.loaded == ["md"] and select.v_model == "md"
    assert workspace.ds.name == "raw", "the workspace keeps its own data set"


@pytest.mark.parametrize("entry, name", [("md", "md"), ("spare", "spare"), ("unknown", None),
                                         (None, None), ({}, None), ("", None)])
def test_registered_data_name_of_a_select_entry(panel, entry, name):
    assert panel.get_registered_data_name(entry) == name


@pytest.mark.parametrize("entry, name", [("md", "md"), ("unknown", None), (None, None)])
def test_the_chosen_data_set_is_loaded_and_anything_else_keeps_the_data_set(panel, entry, name):
    before = panel.ds
    assert panel.load_chosen_data(entry) == name
    if name is None:
        assert panel.ds is before
    else:
        assert panel.ds is not before and panel.ds.loaded == [name]
        assert panel.dataset_select.v_model == name


def test_loading_a_data_set_replaces_the_panels_and_follows_in_the_select(panel, workspace):
    panel.load_experiment_data(name="md")
    assert panel.ds is not workspace.ds and panel.ds.name == "md"
    assert panel.dataset_select.v_model == "md"


@pytest.mark.parametrize("default, exclude, items, value", [
    (None, None, ["main", "train", "test", "extra1"], "main"),
    ("test", None, ["main", "train", "test", "extra1"], "test"),
    ("test", ["main"], ["train", "test", "extra1"], "test"),
    ("main", ["main"], ["train", "test", "extra1"], "train"),
])
def test_the_split_select(workspace, default, exclude, items, value):
    workspace.ds.extra = ["extra1"]
    base = BasePanel(experiment=workspace)
    select = base.get_data_select(default=default, exclude=exclude)
    assert base.data_select is select and select.items == items and select.v_model == value


def test_the_model_select_lists_the_newest_version_for_the_data_set(panel, workspace):
    select = panel.get_model_select(relate_data="raw")
    assert panel.related_models == {"credit-xgb": 2, "glm": 1}
    assert panel.model_list == ["credit-xgb", "glm"] and select.items == ["credit-xgb", "glm"]
    assert select.v_models == ["credit-xgb"] == select.v_model
    assert [m.name for m in panel.models] == ["credit-xgb"] and panel.model is panel.models[0]
    assert workspace.mz.loads == [("credit-xgb", 2)]
    again = panel.get_model_select(relate_data="other")
    assert again is select and select.items == ["credit-xgb", "elsewhere"]
    assert panel.related_models == {"credit-xgb": 3, "elsewhere": 5}
    select.v_models = ["elsewhere"]
    assert select.v_model == ["elsewhere"]


@pytest.mark.parametrize("relate_data, names", [(None, ["credit-xgb", "glm"]), ("", []),
                                                 ("nothing", [])])
def test_the_one_choice_model_select(panel, relate_data, names):
    select = panel.get_model_select(relate_data=relate_data, multiple_select=False)
    assert select.items == names and not isinstance(select, component.SettingMultiSelect)
    assert select.v_model == (names[0] if names else None)
    assert (panel.model.name if panel.model else None) == select.v_model


@pytest.mark.parametrize("ds, kwargs, texts", [
    (StubData(rows=None), {}, ["The data set holds no data"]),
    (StubData(), {}, []),
    (StubData(), {"model_selected": []}, ["No model is selected"]),
    (StubData(), {"model_selected": ["glm", "ghost"]}, ["Model ghost is not registered"]),
    (StubData(), {"model_selected": "raw", "require_protected": True}, ["no protected features"]),
    (StubData(protected=["gender"]), {"model_selected": ["glm"], "require_protected": True}, []),
])
def test_loading_errors(workspace, ds, kwargs, texts):
    workspace.ds = ds
    base = BasePanel(experiment=workspace)
    base.related_models = {"glm": 1}
    alerts = base.get_loading_error(**kwargs)
    assert len(alerts) == len(texts)
    for alert, text in zip(alerts, texts):
        assert text in alert.children[0] and alert.dismissible


def test_no_processed_data_set_is_named_as_the_reason(workspace):
    workspace.ds = StubData(rows=None, registry={})
    base = StubBase(experiment=workspace)
    base.get_dataset_select(splitted=True)
    [alert] = base.get_loading_error()
    assert "no processed data set" in alert.children[0]


# -- registering ------------------------------------------------------------------------------------------------


class Result:
    key = "diagnose_fairness"


@pytest.mark.parametrize("typed, name", [("my result", "my result"), ("  ", "diagnose_fairness")])
def test_the_register_button_registers_the_result_on_view(panel, workspace, typed, name):
    result = Result()
    panel.switch_dict["one"]["latest_result"] = result
    popup = panel.register_btn
    click(popup.button)
    assert popup.dialog.v_model is True
    popup.name_field.v_model = typed
    confirm = popup.dialog.children[0].children[-1].children[-1]
    click(confirm)
    assert workspace.registered == [(name, result)]
    assert popup.dialog.v_model is False
    assert panel._notice.children == ["Result registered"] and panel._notice.v_model
    assert component.current_register_name() is None


def test_registering_without_a_result_is_refused_beside_the_button(panel, workspace):
    popup = panel.register_btn
    click(popup.button)
    refusal = "The tab on view has no result to register yet."
    # No name is asked for nothing; the refusal shows beside the button, not at the top.
    assert popup.note.message == refusal and popup.dialog.v_model is False
    click(popup.confirm)
    assert popup.note.message == refusal
    assert workspace.registered == [] and message_alerts(panel) == []

    result = Result()
    panel.switch_dict["one"]["latest_result"] = result
    click(popup.button)
    assert popup.dialog.v_model is True
    click(popup.confirm)
    assert workspace.registered == [("diagnose_fairness", result)]
    assert popup.note.message == ""


# -- confirmation ------------------------------------------------------------------------------------------------


ITEM = "data set <b>Demo</b>"


def ask_delete(panel, action):
    panel.action = lambda: panel.confirm_delete(ITEM, resets=["workspace a", "workspace b"],
                                                on_confirm=action)
    click(panel.run_btn)


def dialog_text(dialog):
    return [[c if isinstance(c, str) else c.children[0] for c in line.children]
            for line in dialog.message.children]


def test_confirming_runs_the_deletion_once(panel):
    deleted = []
    ask_delete(panel, lambda: deleted.append(ITEM))
    dialog = panel.confirm_dialog
    assert dialog.v_model is True and deleted == []
    assert panel._notice.v_model is False, "asking is not a success of its own"
    assert dialog.title.children == ["Delete " + ITEM + "?"]
    assert dialog_text(dialog) == [["This permanently deletes ", ITEM, "."],
                                   ["It also resets ", "workspace a, workspace b", "."],
                                   ["This cannot be undone."]]
    click(dialog.confirm_button)
    click(dialog.confirm_button)
    assert deleted == [ITEM] and dialog.v_model is False
    assert panel._notice.children == ["Deleted " + ITEM]


@pytest.mark.parametrize("close", ["cancel", "outside"])
def test_cancelling_changes_nothing(panel, close):
    deleted = []
    ask_delete(panel, lambda: deleted.append(ITEM))
    dialog = panel.confirm_dialog
    if close == "cancel":
        click(dialog.cancel_button)
    else:
        dialog.v_model = False
    click(dialog.confirm_button)
    assert deleted == [] and dialog.v_model is False and not dialog.pending


def test_a_failed_deletion_is_an_alert(panel):
    def fail():
        raise PermissionError("store is read-only")

    ask_delete(panel, fail)
    click(panel.confirm_dialog.confirm_button)
    assert [a.children for a in message_alerts(panel)] == [["PermissionError: store is read-only"]]
    assert panel.confirm_dialog.v_model is False


def test_confirm_delete_needs_an_action(panel):
    with pytest.raises(TypeError, match="on_confirm must be callable"):
        panel.confirm_delete(ITEM, on_confirm=None)


# -- sizes -----------------------------------------------------------------------------------------------------------


def test_chart_sizes_and_cards(workspace):
    base = BasePanel(experiment=workspace, panel_height=600)
    assert base.flex_width() == 960 and base.flex_width(cols=2) == 460
    assert base.flex_height() == 600 and base.flex_height(cols=2) == 345
    assert base.flex_height(cols=2, rows=2) == 300 and base.flex_height(cols=2, rows=2, ratio=0.3) == 180
    with pytest.raises(ValueError):
        base.flex_width(cols=0)
    output = v.Html(tag="div")
    half, full = base.display_card(output), base.display_card(output, lg=12, padding_x=True,
                                                                padding_y=False)
    assert half.lg == 6 and full.lg == 12 and "py-0" in full.class_
    assert half.children[0].children == [output]


# -- with the data set registry of the store --------------------------------------------------------------------


def test_the_selects_follow_the_registry_of_the_store():
    import numpy as np
    import pandas as pd

    from trelvo.data.frame_store import FrameStore

    frame = pd.DataFrame({"a": np.arange(20.0), "b": np.arange(20) % 2, "y": np.arange(20.0)})
    raw = FrameStore(name="plain")
    raw.load_dataframe(frame)
    raw.set_target("y")
    raw.register(name="plain")
    processed = FrameStore(name="cut")
    processed.load_dataframe(frame)
    processed.set_target("y")
    processed.set_random_split(test_ratio=0.25)
    processed.register(name="cut")

    workspace = StubWorkspace(ds=raw, tags={"raw_dataset": "plain", "md_datasets": "cut",
                                            "single_dataset": "True"})
    profile = BasePanel(experiment=workspace)
    assert profile.get_dataset_select().items == ["plain", "cut"] and profile.ds is raw
    model_panel = BasePanel(experiment=workspace)
    assert model_panel.get_dataset_select(splitted=True).items == ["cut"]
    assert model_panel.ds.name == "cut" and model_panel.ds.data.shape == (20, 3)
    assert model_panel.ds.test_x.shape[0] == 5


# -- model choices that follow the registry ---------------------------------------------------


def following(workspace, chosen):
    """The demo panel offering the models of "raw", using ``chosen``; its recommits."""
    demo = DemoPanel(workspace)
    demo.get_model_select()
    demo.show_panel()
    recommits = []
    watch = demo.follow_registry(chosen=lambda: list(chosen), recommit=recommits.append)
    return demo, watch, recommits


@pytest.mark.parametrize("in_use, change, remaining", [
    # deleted, not in use: only the offer changes
    (["glm"], lambda versions: versions.pop("credit-xgb"), None),
    # deleted while in use: the rest is committed again
    (["credit-xgb", "glm"], lambda versions: versions.pop("glm"), ["credit-xgb"]),
    # registered anew for the data set: committed again, under the new version
    (["credit-xgb", "glm"], lambda versions: versions["glm"].insert(0, (4, "raw")),
     ["credit-xgb", "glm"]),
    # registered for another data set: nothing changes
    (["glm"], lambda versions: versions.update(extra=[(1, "other")]), None),
], ids=["other-deleted", "used-deleted", "re-registered", "elsewhere"])
def test_the_choices_are_read_again_and_what_is_in_use_committed_anew(workspace, in_use, change,
                                                                      remaining):
    demo, watch, recommits = following(workspace, in_use)
    change(workspace.mz.versions)
    assert watch.refresh() is (remaining is not None)
    listed = [n for n in sorted(workspace.mz.versions)
              if any(d == "raw" for _, d in workspace.mz.versions[n])]
    assert demo.model_list == listed and demo.model_select.items == listed
    assert recommits == ([] if remaining is None else [remaining])
    if "glm" in listed:
        assert demo.related_models["glm"] == workspace.mz.versions["glm"][0][0]


def test_the_select_getting_focus_reads_the_registry_again(workspace):
    demo, watch, recommits = following(workspace, ["glm"])
    del workspace.mz.versions["glm"]
    demo.model_select.fire_event("focus", None)
    assert demo.last_error is None
    assert demo.model_select.items == ["credit-xgb"] and recommits == [[]]


def test_a_choice_that_is_refused_after_a_deletion_first_commits_the_rest(workspace):
    demo, watch, recommits = following(workspace, ["credit-xgb", "glm"])
    del workspace.mz.versions["glm"]
    watch.before_choice(["credit-xgb"])  # accepted: the choice itself replaces the selection
    assert recommits == []
    workspace.mz.versions["glm"] = [(1, "raw")]
    watch.refresh()
    del workspace.mz.versions["glm"]
    watch.before_choice(["glm"])  # refused: what it goes back to holds no model gone
    assert recommits[-1] == ["credit-xgb"]


def test_a_refusal_replaces_the_former_one_and_keeps_the_other_messages(panel):
    panel.notify("kept")
    first, second = (v.Alert(children=[text]) for text in ("first", "second"))
    other = v.Alert(children=["other"])
    panel.show_refusal([first])
    area = panel.whole_panel.children[0].children[-2]
    area.children = list(area.children) + [other]
    panel.show_refusal([second])
    assert [w.children[0] for w in message_alerts(panel)] == ["other", "second"]
    panel.show_refusal([])
    assert [w.children[0] for w in message_alerts(panel)] == ["other"]
