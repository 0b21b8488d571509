"""Table widgets in the kernel: content traits, click callbacks, row resolution, hiding, templates."""

import math

import numpy as np
import pytest
import traitlets

from trelvo.dashboard.custom_widgets import table as tw

EVIL = "</script><img src=x onerror=alert(1)>"

SIMPLE = [tw.TrelvoSimpleTable, tw.TrelvoRowSelectableTable, tw.TrelvoRegisterTable, tw.TrelvoRegisteredTable]
DATA = [tw.TrelvoSelectDatasetTable, tw.TrelvoDatasetTable, tw.TrelvoRegisterDataTable,
        tw.TrelvoRegisteredDataTable]
ALL = SIMPLE + DATA
DIALOG = [tw.TrelvoRegisterTable, tw.TrelvoRegisteredTable, tw.TrelvoRegisteredDataTable]

DATASET_HEADERS = [{"text": "Name", "value": "name"}, {"text": "Delete", "value": "delete"}]


def wire(value):
    """What the browser sends back for a value the kernel sent it."""
    return tw._as_sent(value)


# ---- traits ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls, name, value", [
    *[(cls, "headers", []) for cls in ALL],
    *[(cls, "desserts", []) for cls in SIMPLE],
    *[(cls, "items", None) for cls in DATA],
    *[(cls, "item", None) for cls in DATA],
    *[(cls, "title", "Datasets") for cls in DATA],
    *[(cls, "class_", "") for cls in ALL],
    *[(cls, "style_", "") for cls in ALL],
    *[(cls, name, []) for cls in SIMPLE for name in ("v_model", "selected")],
    (tw.TrelvoSimpleTable, "dense", False),
    (tw.TrelvoRowSelectableTable, "selected_idx", 0),
    (tw.TrelvoSelectDatasetTable, "selected", []),
    *[(cls, "item_to_edit", {}) for cls in DIALOG],
    *[(cls, "open_edit_dialog", False) for cls in DIALOG],
    (tw.TrelvoRegisterTable, "disable_click", False),
    *[(cls, name, value) for cls in (tw.TrelvoRegisterDataTable, tw.TrelvoRegisteredDataTable)
      for name, value in (("sort_metric", ""), ("sort_asc", True), ("disable_btn", False))],
])
def test_a_table_built_without_keywords_has_the_documented_defaults(cls, name, value):
    table = cls()
    assert getattr(table, name) == value
    assert table.trait_metadata(name, "sync") is True


@pytest.mark.parametrize("cls, name", [
    (tw.TrelvoSimpleTable, "selected_idx"), (tw.TrelvoSimpleTable, "items"), (tw.TrelvoDatasetTable, "desserts"),
    (tw.TrelvoRowSelectableTable, "disable_click"), (tw.TrelvoRegisterTable, "sort_metric"),
    (tw.TrelvoRegisterTable, "undeletable"), (tw.TrelvoSelectDatasetTable, "dense"),
])
def test_traits_of_other_classes_are_not_declared(cls, name):
    assert not cls().has_trait(name)


@pytest.mark.parametrize("cls, name, value", [
    (tw.TrelvoRowSelectableTable, "selected_idx", "2"),
    (tw.TrelvoSimpleTable, "headers", None),
    (tw.TrelvoSimpleTable, "desserts", {"row": 1}),
    (tw.TrelvoRegisterTable, "item_to_edit", []),
    (tw.TrelvoRegisterDataTable, "sort_asc", "yes"),
])
def test_a_value_of_the_wrong_kind_is_refused_and_the_trait_keeps_its_value(cls, name, value):
    table = cls()
    before = getattr(table, name)
    with pytest.raises(traitlets.TraitError):
        setattr(table, name, value)
    assert getattr(table, name) == before


@pytest.mark.parametrize("cls", DATA)
def test_data_table_items_accept_none_again(cls):
    table = cls(items=[{"name": "a"}])
    table.items = None
    assert table.items is None


def test_an_attribute_that_is_no_trait_stays_in_the_kernel():
    table = tw.TrelvoSimpleTable()
    table.note = "kept here"
    assert "note" not in table.get_state()


# ---- templates --------------------------------------------------------------------

@pytest.mark.parametrize("cls", ALL)
def test_templates_are_class_constants_that_user_content_never_enters(cls):
    table = cls(headers=[EVIL], desserts=[[EVIL]]) if cls in SIMPLE else cls(
        headers=[{"text": EVIL, "value": "name"}], items=[{"name": EVIL}])
    assert table.template == cls().template
    assert "onerror" not in table.template and "v-html" not in table.template
    assert "innerHTML" not in table.template


@pytest.mark.parametrize("cls", ALL)
def test_template_tags_nest_and_every_handler_calls_an_event_of_the_widget(cls, read_template, calls_resolve):
    reader = read_template(cls().template)
    assert reader.unbalanced == []
    assert reader.tags[0] == "template"
    calls_resolve(cls())


@pytest.mark.parametrize("cls, root, calls", [
    (tw.TrelvoSimpleTable, "v-simple-table", set()),
    (tw.TrelvoRowSelectableTable, "v-simple-table", {"click_row"}),
    (tw.TrelvoRegisterTable, "v-simple-table", {"click_btn"}),
    (tw.TrelvoRegisteredTable, "v-simple-table", {"click_btn"}),
    (tw.TrelvoSelectDatasetTable, "v-data-table", {"select_dataset", "delete_item"}),
    (tw.TrelvoDatasetTable, "v-data-table", {"delete_item"}),
    (tw.TrelvoRegisterDataTable, "v-data-table", {"click_btn"}),
    (tw.TrelvoRegisteredDataTable, "v-data-table", {"click_btn"}),
])
def test_each_table_draws_its_component_and_sends_its_own_events(cls, root, calls, read_template):
    reader = read_template(cls().template)
    assert reader.tags[1] == root
    assert reader.calls - {"select"} == calls


@pytest.mark.parametrize("cls, last_header", [(tw.TrelvoRegisterTable, "Register"),
                                              (tw.TrelvoRegisteredTable, "Delete")])
def test_model_tables_add_parameter_and_action_columns(cls, last_header):
    text = cls().template
    assert text.index("<th>Parameters</th>") < text.index(f"<th>{last_header}</th>")
    assert 'width="500px"' in text and "Model Parameters:" in text


def test_the_row_selectable_table_marks_only_the_row_at_selected_idx(read_template):
    reader = read_template(tw.TrelvoRowSelectableTable().template)
    assert ("tr", ":class", "{ selected: r === selected_idx }") in reader.attributes
    assert ("tr", "@click", "click_row(r)") in reader.attributes
    assert ("td", "style", "height: 40px !important") in reader.attributes


@pytest.mark.parametrize("cls, binding", [
    (tw.TrelvoRegisterDataTable, ":sort-desc"), (tw.TrelvoRegisteredDataTable, ":sort-desc")])
def test_sort_asc_is_given_to_the_descending_flag(cls, binding, read_template):
    attrs = read_template(cls().template).attributes
    assert ("v-data-table", binding, "sort_asc") in attrs
    assert ("v-data-table", ":sort-by", "sort_metric") in attrs


# ---- row clicks ---------------------------------------------------------------------

def test_row_clicks_do_nothing_until_on_click_and_then_report_the_position():
    table = tw.TrelvoRowSelectableTable(headers=["f"], desserts=[["a"], ["b"], ["c"]])
    assert table.vue_click_row(2) is None
    seen = []
    table.on_click(seen.append)
    assert table.vue_click_row(2) is None
    assert seen == [2]
    assert table.selected_idx == 0  # the highlight moves only when the callback assigns it


def test_a_later_on_click_replaces_the_callback_and_objects_keep_their_own():
    first, second, other = [], [], []
    table = tw.TrelvoRegisterTable(desserts=[["m", 1]])
    untouched = tw.TrelvoRegisterTable(desserts=[["m", 1]])
    table.on_click(first.append)
    table.on_click(second.append)
    untouched.vue_click_btn(["m", 1])
    table.vue_click_btn(["m", 1])
    assert (first, second, other) == ([], [["m", 1]], [])
    assert "vue_click_btn" not in vars(untouched)


@pytest.mark.parametrize("position", [3, -1, True, "1", 1.0, None])
def test_row_positions_outside_the_table_are_refused(position):
    seen = []
    table = tw.TrelvoRowSelectableTable(desserts=[["a"], ["b"], ["c"]])
    table.on_click(seen.append)
    with pytest.raises(ValueError, match="not a row of this table"):
        table.vue_click_row(position)
    assert seen == []


def test_the_callback_gets_the_tables_own_row_matched_through_the_browsers_copy():
    rows = [["xgb", np.float64(0.91234), np.int64(3), math.nan], ["glm", 0.5, 1, 2.0]]
    table = tw.TrelvoRegisterTable(desserts=rows)
    seen = []
    table.on_click(seen.append)
    table.vue_click_btn(wire(rows[0]))  # NaN travels as text, numpy numbers as plain ones
    assert seen[0] is table.desserts[0]


@pytest.mark.parametrize("cls, rows, forged", [
    (tw.TrelvoRegisterTable, [["m1", 0.5]], ["m1", 0.6]),
    (tw.TrelvoRegisterTable, [["m1", 0.5]], ["m2", 0.5]),
    (tw.TrelvoRegisteredTable, [["m1", 0.5]], ["m1"]),
    (tw.TrelvoRegisterDataTable, [{"Model": "m1", "AUC": 0.5}], {"Model": "m1"}),
    (tw.TrelvoRegisteredDataTable, [{"Model": "m1", "AUC": 0.5}], {"Model": "m1", "AUC": 0.5, "x": 1}),
])
def test_rows_the_table_does_not_hold_are_refused_before_the_callback(cls, rows, forged):
    seen = []
    table = cls(**({"desserts": rows} if cls in SIMPLE else {"items": rows}))
    table.on_click(seen.append)
    with pytest.raises(ValueError, match="not one of this table's rows"):
        table.vue_click_btn(forged)
    assert seen == []


def test_a_row_assigned_since_the_page_was_drawn_is_matched_against_the_new_content():
    table = tw.TrelvoRegisteredTable(desserts=[["old", 1]])
    seen = []
    table.on_click(seen.append)
    table.desserts = [["new", 1]]
    with pytest.raises(ValueError):
        table.vue_click_btn(["old", 1])
    table.vue_click_btn(["new", 1])
    assert seen == [["new", 1]]


@pytest.mark.parametrize("cls, flag, row", [
    (tw.TrelvoRegisterTable, "disable_click", ["m", 1]),
    (tw.TrelvoRegisterDataTable, "disable_btn", {"Model": "m"}),
    (tw.TrelvoRegisteredDataTable, "disable_btn", {"Model": "m"}),
])
def test_clicks_while_the_buttons_are_disabled_are_refused(cls, flag, row):
    seen = []
    table = cls(**({"desserts": [row]} if cls in SIMPLE else {"items": [row]}), **{flag: True})
    table.on_click(seen.append)
    with pytest.raises(ValueError, match="disabled"):
        table.vue_click_btn(row)
    setattr(table, flag, False)
    table.vue_click_btn(row)
    assert seen == [row]


@pytest.mark.parametrize("cls, keep, other", [
    (tw.TrelvoRegisteredTable, ["champion", 0.9], ["trial", 0.1]),
    (tw.TrelvoRegisteredDataTable, {"Model": "champion", "AUC": 0.9}, {"Model": "trial", "AUC": 0.1}),
])
def test_rows_marked_undeletable_are_refused_and_the_others_deleted(cls, keep, other):
    seen = []
    content = {"desserts": [keep, other]} if cls in SIMPLE else {"items": [keep, other]}
    table = cls(**content, undeletable=["champion"])
    table.on_click(seen.append)
    with pytest.raises(ValueError, match="'champion' cannot be deleted"):
        table.vue_click_btn(keep)
    table.vue_click_btn(other)
    assert seen == [other]


def test_an_error_of_the_callback_passes_out_and_the_traits_stay():
    table = tw.TrelvoRegisteredTable(desserts=[["m", 1]], class_="x")

    def fail(row):
        raise RuntimeError("registry down")

    table.on_click(fail)
    with pytest.raises(RuntimeError, match="registry down"):
        table.vue_click_btn(["m", 1])
    assert table.desserts == [["m", 1]] and table.class_ == "x"


# ---- data-set tables --------------------------------------------------------------

@pytest.mark.parametrize("cls", [tw.TrelvoSelectDatasetTable, tw.TrelvoDatasetTable])
def test_a_delete_click_without_a_handler_is_a_type_error_and_changes_nothing(cls):
    table = cls(headers=DATASET_HEADERS, items=[{"name": "a"}])
    with pytest.raises(TypeError, match="handle_delete_item is not set"):
        table.vue_delete_item({"name": "a"})
    assert table.items == [{"name": "a"}]


@pytest.mark.parametrize("cls", [tw.TrelvoSelectDatasetTable, tw.TrelvoDatasetTable])
def test_delete_clicks_reach_the_handler_read_at_event_time_with_the_own_record(cls):
    items = [{"name": EVIL, "rows": 10}, {"name": "b", "rows": 3}, {"name": "demo", "rows": 5}]
    table = cls(headers=DATASET_HEADERS, items=items, undeletable=["demo"])
    seen = []
    table.handle_delete_item = seen.append
    table.vue_delete_item(wire(items[0]))
    assert seen[0] is table.items[0]
    later = []
    table.handle_delete_item = later.append
    table.vue_delete_item({"name": "b", "rows": 3})
    assert later == [{"name": "b", "rows": 3}]
    for forged in ({"name": "c", "rows": 3}, {"name": "b"}, None):
        with pytest.raises(ValueError, match="not one of this table's rows"):
            table.vue_delete_item(forged)
    with pytest.raises(ValueError, match="cannot be deleted"):
        table.vue_delete_item({"name": "demo", "rows": 5})
    assert len(seen) == 1 and len(later) == 1


def test_a_selection_reaches_its_handler_with_the_own_record_and_its_state():
    table = tw.TrelvoSelectDatasetTable(items=[{"name": "a"}, {"name": "b"}])
    seen = []
    table.handle_select_dataset_func = seen.append
    table.vue_select_dataset({"item": {"name": "b"}, "value": True})
    table.vue_select_dataset({"item": {"name": "b"}, "value": False})
    table.vue_select_dataset()
    assert seen == [{"item": {"name": "b"}, "value": True}, {"item": {"name": "b"}, "value": False}, None]
    assert seen[0]["item"] is table.items[1]
    assert table.selected == []  # the table never changes its selection itself


@pytest.mark.parametrize("payload", [{"item": {"name": "zz"}, "value": True}, {"name": "a"}, "a"])
def test_selections_of_rows_the_table_does_not_hold_are_refused(payload):
    table = tw.TrelvoSelectDatasetTable(items=[{"name": "a"}])
    seen = []
    table.handle_select_dataset_func = seen.append
    with pytest.raises(ValueError):
        table.vue_select_dataset(payload)
    assert seen == []


def test_a_selection_without_a_handler_is_a_type_error():
    with pytest.raises(TypeError, match="handle_select_dataset_func is not set"):
        tw.TrelvoSelectDatasetTable(items=[{"name": "a"}]).vue_select_dataset({"item": {"name": "a"}, "value": True})


def test_a_data_table_without_items_has_nothing_to_delete():
    table = tw.TrelvoDatasetTable()
    table.handle_delete_item = print
    with pytest.raises(ValueError):
        table.vue_delete_item({"name": "a"})


# ---- hiding -------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [tw.TrelvoRegisterTable, tw.TrelvoRegisteredTable])
@pytest.mark.parametrize("start, hidden, shown", [
    ("my-2", "my-2 d-none", "my-2"),
    ("", " d-none", ""),
    ("d-none", "d-none d-none", "d-none"),
    ("a d-none b d-none", "a d-none b d-none", "a b"),
])
def test_hide_appends_the_marker_once_and_show_removes_every_one(cls, start, hidden, shown):
    table = cls(class_=start)
    table.hide()
    assert table.class_ == hidden
    table.hide()
    assert table.class_ == hidden
    table.show()
    assert table.class_ == shown


@pytest.mark.parametrize("cls", [c for c in ALL if c not in (tw.TrelvoRegisterTable, tw.TrelvoRegisteredTable)])
def test_only_the_model_tables_hide_and_show(cls):
    assert not hasattr(cls(), "hide") and not hasattr(cls(), "show")
