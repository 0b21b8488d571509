"""The drill-down table: row actions and crumbs reach the page's callbacks only when allowed."""

import pytest

from trelvo.dashboard.custom_widgets import RegistryWidget
from trelvo.dashboard.custom_widgets.registry_widget import ACTION_COLUMNS


@pytest.fixture
def table():
    widget = RegistryWidget()
    widget.items = [{"name": "a", "disable_delete": True}, {"name": "b"},
                    {"name": "c", "disable_detail": True, "disable_model": False}]
    widget.breadcrumbs = [{"text": "All", "disabled": False, "href": "all"},
                          {"text": "a", "disabled": True, "href": "a"}]
    calls = []
    for attribute, *_ in ACTION_COLUMNS.values():
        setattr(widget, attribute, lambda row, attribute=attribute: calls.append((attribute, row)))
    widget.handle_go_back = lambda text: calls.append(("back", text))
    widget.calls = calls
    return widget


@pytest.mark.parametrize("column, index, expected", [
    ("delete", 1, ("handle_delete_item", {"name": "b"})),
    ("view_detail", 0, ("handle_view_detail_item", {"name": "a", "disable_delete": True})),
    ("view_model", 2, ("handle_view_model_item", {"name": "c", "disable_detail": True,
                                                  "disable_model": False})),
    ("view_testsuite", 1, ("handle_view_testsuite_item", {"name": "b"})),
    ("view_processing", 1, ("handle_view_processing_item", {"name": "b"})),
])
def test_an_action_calls_its_callback_with_the_tables_own_row(table, column, index, expected):
    table.click_action(column, index)
    assert table.calls == [expected]
    assert table.calls[0][1] is table.items[index]


@pytest.mark.parametrize("column, index", [("delete", 0), ("view_detail", 2)])
def test_a_disabled_button_calls_nothing(table, column, index):
    with pytest.raises(ValueError, match="not available"):
        table.click_action(column, index)
    assert table.calls == []


@pytest.mark.parametrize("data", [
    {"action": "delete", "index": 5},
    {"action": "delete", "index": 1, "row": {"name": "a"}},   # the table changed since drawn
    {"action": "delete", "index": "1"},
    {"action": "explode", "index": 1},
    "delete",
])
def test_a_click_on_a_row_the_table_does_not_hold_is_refused(table, data):
    with pytest.raises(ValueError):
        table.vue_row_action(data)
    assert table.calls == []


def test_crumbs_lead_back_except_the_current_one(table):
    table.click_crumb("a")          # the disabled, current crumb
    assert table.calls == []
    table.click_crumb("All")
    assert table.calls == [("back", "All")]
    with pytest.raises(ValueError):
        table.click_crumb("elsewhere")


def test_an_action_the_page_did_not_set_up_says_so():
    widget = RegistryWidget()
    widget.items = [{"name": "a"}]
    with pytest.raises(TypeError, match="handle_delete_item"):
        widget.click_action("delete", 0)
