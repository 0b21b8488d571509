"""Dashboard widgets in JupyterLab: drawn from their templates, clicks reach the kernel, names stay text."""

import pytest
from playwright.sync_api import expect

from .jupyterlab import state_cell

pytestmark = pytest.mark.browser

EVIL = "</script><img src=x onerror=alert(1)>"
WAIT_MS = 30_000

PROBE = '''
import ipyvuetify as v
import traitlets

class Probe(v.VuetifyTemplate):
    count = traitlets.Int(0).tag(sync=True)
    label = traitlets.Unicode("clicks").tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """<template><div class="trelvo-probe">
            <span class="trelvo-probe-text">{{ label }}: {{ count }}</span>
            <v-btn class="trelvo-probe-btn" @click="bump(5)">add</v-btn>
            <v-btn class="trelvo-probe-broken" @click="no_such_method()">broken</v-btn></div></template>"""

    def vue_bump(self, data):
        self.count += data

probe = Probe()
probe
'''

SEND_EVENT_JS = """(el, [method, data]) => {
    let vm = el.__vue__;
    while (vm && typeof vm[method] !== 'function') { vm = vm.$parent; }
    vm[method](data);
}"""


def send_event(element, method: str, data) -> None:
    """Call the template method `method` of the widget drawn around `element` with `data`, as a page script
    could: the widget layer sends it to the kernel like a real click."""
    element.evaluate(SEND_EVENT_JS, [method, data])

SETUP = f'''
from trelvo.dashboard.custom_widgets.table import (TrelvoDatasetTable, TrelvoRegisteredDataTable,
    TrelvoRegisteredTable, TrelvoRowSelectableTable, TrelvoSelectDatasetTable, TrelvoSimpleTable)
from trelvo.dashboard.custom_widgets.inputs import (TrelvoChipSelect, TrelvoMultiSelect, TrelvoNumberField,
    TrelvoRangeSlider)
from trelvo.dashboard.custom_widgets.container import PanelContainerWidget
import ipywidgets
EVIL = {EVIL!r}
log = []
'''


def no_injected_markup(page) -> None:
    """Nothing of EVIL became an element, and no dialog opened (the fixture also fails on dialogs)."""
    assert page.page.locator("img[src='x']").count() == 0
    assert page.dialogs == []


def row_texts(table) -> list[str]:
    return [text.strip() for text in table.locator("tbody tr").all_inner_texts()]


def open_notebook(lab, path: str, cells: list[str]):
    lab.server.write_notebook(path, cells)
    page = lab.page().open(path)
    page.run_all(path)
    return page


def test_a_template_widget_renders_and_its_clicks_reach_the_kernel(lab):
    path = "probe.ipynb"
    page = open_notebook(lab, path, [PROBE, state_cell("probe.count")])
    out = page.output(0)
    expect(out.locator(".trelvo-probe-text")).to_have_text("clicks: 0", timeout=WAIT_MS)
    assert page.read_state(path, 1) == 0

    out.locator(".trelvo-probe-btn").click()
    out.locator(".trelvo-probe-btn").click()
    assert page.kernel_state(path, "probe.count") == 10
    # the kernel's new value came back to the page
    expect(out.locator(".trelvo-probe-text")).to_have_text("clicks: 10", timeout=WAIT_MS)


def test_a_vue_error_in_a_widget_is_a_problem_of_the_page(lab):
    path = "broken.ipynb"
    page = open_notebook(lab, path, [PROBE])
    out = page.output(0)
    expect(out.locator(".trelvo-probe-text")).to_be_visible(timeout=WAIT_MS)
    page.page.wait_for_timeout(300)  # the error hook looks for Vue instances every 100 ms
    out.locator(".trelvo-probe-broken").click()
    for _ in range(50):
        if page.vue_errors:
            break
        page.page.wait_for_timeout(100)
    assert any("[Vue error]" in m and "no_such_method" in m for m in page.vue_errors), page.vue_errors
    assert any(p.startswith("vue error:") for p in page.problems())
    page.vue_errors.clear()  # expected here; left in place it would fail the test


def test_a_chart_draws_inside_an_output_widget(lab):
    path = "output chart.ipynb"
    cell = ("import figvane as mc\nimport ipywidgets\nout = ipywidgets.Output()\ndisplay(out)\n"
            "with out:\n    mc.figvane_plot(mc.barplot(x=['a', 'b', 'c'], y=[3, 1, 2]))")
    page = open_notebook(lab, path, [cell])
    chart = page.output(0).locator(".widget-output .figvane-chart")
    expect(chart).to_have_attribute("data-fv-ready", "1", timeout=WAIT_MS)
    state = chart.evaluate("el => ({drawn: !!el.__fvChart && !el.__fvChart.isDisposed(),"
                           " bars: el.__fvChart.getOption().series[0].data.length,"
                           " canvas: el.querySelector('canvas').width})")
    assert state["drawn"] and state["bars"] == 3 and state["canvas"] > 0


SIMPLE_TABLES = SETUP + '''
simple = TrelvoSimpleTable(headers=["Name", EVIL], desserts=[[EVIL, 1], ["plain", 2]], dense=True)
rows = TrelvoRowSelectableTable(headers=["Feature"], desserts=[["f0"], ["f1"], ["f2"]])
def pick(position):
    log.append(position)
    rows.selected_idx = position
rows.on_click(pick)
models = TrelvoRegisteredTable(
    headers=["Model", "Score"], desserts=[[EVIL, 0.5], ["kept", 0.25]], undeletable=["kept"],
    item_to_edit={EVIL: {"headers": ["Parameter", "Value"], "desserts": [["depth", EVIL]]}})
models.on_click(log.append)
display(simple, rows, models)
'''


def test_simple_tables_show_text_report_row_clicks_and_refuse_forged_rows(lab):
    path = "simple tables.ipynb"
    page = open_notebook(lab, path, [SIMPLE_TABLES])
    out = page.output(0)
    simple, rows, models = (out.locator(".v-data-table").nth(i) for i in range(3))
    expect(simple.locator("tbody tr")).to_have_count(2, timeout=WAIT_MS)
    assert simple.locator("thead th").all_inner_texts() == ["Name", EVIL]
    assert simple.locator("tbody tr").first.locator("td").all_inner_texts() == [EVIL, "1"]
    assert "v-data-table--dense" in simple.get_attribute("class")

    # a row click reaches the callback, which moves the highlight
    body = rows.locator("tbody tr")
    expect(body.nth(0)).to_contain_class("selected")
    body.nth(2).click()
    expect(body.nth(2)).to_contain_class("selected", timeout=WAIT_MS)
    expect(body.nth(0)).not_to_contain_class("selected")
    assert page.kernel_state(path, "log") == [2]

    # the delete button of a protected row is disabled; the other reports the table's own row
    buttons = models.locator("tbody tr td:last-child button")
    expect(buttons.nth(1)).to_be_disabled()
    buttons.nth(0).click()
    assert page.kernel_state(path, "log") == [2, [EVIL, 0.5]]

    # the parameter dialog shows the model's entry as text
    models.locator("tbody tr").nth(0).locator("td").nth(2).locator("button").click()
    dialog = page.page.locator(".v-dialog--active")
    expect(dialog.locator(".v-card__title")).to_have_text("Model Parameters:", timeout=WAIT_MS)
    assert dialog.locator("tbody td").all_inner_texts() == ["depth", EVIL]
    page.page.keyboard.press("Escape")

    # rows the table does not hold, or may not delete, are refused by the kernel
    send_event(models, "click_btn", ["forged", 1])
    send_event(models, "click_btn", ["kept", 0.25])
    send_event(rows, "click_row", 7)
    assert page.kernel_state(path, "log") == [2, [EVIL, 0.5]]
    no_injected_markup(page)


DATA_TABLES = SETUP + '''
names = TrelvoSelectDatasetTable(
    headers=[{"text": "Name", "value": "name"}, {"text": "Delete", "value": "delete"}],
    items=[{"name": EVIL}] + [{"name": "set%d" % i} for i in range(10)], undeletable=["set0"])
names.handle_delete_item = lambda record: log.append(["delete", record])
names.handle_select_dataset_func = lambda payload: log.append(["select", payload])
board = TrelvoRegisteredDataTable(
    headers=[{"text": "Model", "value": "Model"}, {"text": "AUC", "value": "AUC"},
             {"text": "Parameters", "value": "param"}, {"text": "Delete", "value": "delete"}],
    items=[{"Model": "a", "AUC": 0.7}, {"Model": "b", "AUC": 0.9}, {"Model": "c", "AUC": 0.8}],
    sort_metric="AUC", item_to_edit={"b": {"headers": ["Parameter", "Value"], "desserts": [["depth", 3]]}})
board.on_click(lambda record: log.append(["board", record]))
display(names, board)
'''


def test_data_tables_page_sort_select_and_delete_by_the_kernels_own_records(lab):
    path = "data tables.ipynb"
    page = open_notebook(lab, path, [DATA_TABLES])
    out = page.output(0)
    names, board = out.locator(".v-data-table").nth(0), out.locator(".v-data-table").nth(1)

    # five rows a page: 5, 5, 1; the hostile name is a plain cell
    expect(names.locator("tbody tr")).to_have_count(5, timeout=WAIT_MS)
    assert names.locator("tbody tr").first.locator("td").nth(1).inner_text() == EVIL
    names.locator(".v-data-footer__icons-after button").click()
    expect(names.locator("tbody tr").first).to_contain_text("set4")
    names.locator(".v-data-footer__icons-after button").click()
    expect(names.locator("tbody tr")).to_have_count(1)
    names.locator(".v-data-footer__icons-before button").click()
    names.locator(".v-data-footer__icons-before button").click()
    expect(names.locator("tbody tr").first).to_contain_text(EVIL)

    # selecting a row and deleting another reach the handlers with the table's records
    names.locator("tbody tr").nth(2).locator(".v-simple-checkbox").click()
    names.locator("tbody tr").nth(0).locator(".mdi-delete").click()
    expect(names.locator("tbody tr").nth(1).locator(".mdi-delete")).to_contain_class("v-icon--disabled")
    assert page.kernel_state(path, "log") == [["select", {"item": {"name": "set1"}, "value": True}],
                                              ["delete", {"name": EVIL}]]

    # sorted by AUC, descending while sort_asc is true
    expect(board.locator("tbody tr")).to_have_count(3)
    assert [t.split()[0] for t in row_texts(board)] == ["b", "c", "a"]
    page.run_code(path, "board.sort_asc = False")
    expect(board.locator("tbody tr").first).to_contain_text("a", timeout=WAIT_MS)
    assert [t.split()[0] for t in row_texts(board)] == ["a", "c", "b"]

    board.locator("tbody tr").nth(2).locator(".mdi-delete").click()
    assert page.kernel_state(path, "log")[-1] == ["board", {"Model": "b", "AUC": 0.9}]
    board.locator("tbody tr").nth(2).locator("td").nth(2).locator("button").click()
    dialog = page.page.locator(".v-dialog--active")
    expect(dialog.locator("tbody td")).to_have_text(["depth", "3"], timeout=WAIT_MS)
    page.page.keyboard.press("Escape")

    # disabled icons, forged records and protected rows do nothing
    page.run_code(path, "board.disable_btn = True")
    expect(board.locator(".mdi-delete").first).to_contain_class("v-icon--disabled", timeout=WAIT_MS)
    before = len(page.kernel_state(path, "log"))
    send_event(names, "delete_item", {"name": "never shown"})
    send_event(names, "delete_item", {"name": "set0"})
    send_event(names, "select_dataset", {"item": {"name": "forged"}, "value": True})
    send_event(board, "click_btn", {"Model": "a", "AUC": 0.7})
    assert len(page.kernel_state(path, "log")) == before
    no_injected_markup(page)


INPUTS = SETUP + '''
def record(widget, event, data):
    log.append([type(widget).__name__, event, data])
number = TrelvoNumberField(label="Depth", v_model="3")
number.on_event("change", record)
span = TrelvoRangeSlider(label="Range", v_model=[0.2, 0.8])
span.on_event("change", record)
chips = TrelvoChipSelect(label="Chips", items=list("abcdefghij"), v_model=list("abcdefgh"))
chips.on_event("change", record)
multi = TrelvoMultiSelect(label="Multi", items=["abcdefghi", "abcdefgh", EVIL, "d", "e", "f", "g", "h"],
                          v_models=["abcdefghi", "abcdefgh", EVIL, "d", "e", "f", "g", "h"])
display(number, span, chips, multi)
'''


def test_input_widgets_report_changes_and_cut_long_selections(lab):
    path = "inputs.ipynb"
    page = open_notebook(lab, path, [INPUTS])
    out = page.output(0)
    field = out.locator(".v-text-field").first
    expect(field.locator("input")).to_have_value("3", timeout=WAIT_MS)
    field.locator("input").fill("4.5")
    field.locator("input").press("Tab")
    assert page.kernel_state(path, "[number.v_model, log]") == ["4.5", [["TrelvoNumberField", "change", "4.5"]]]

    # the range boxes show and set the two ends as numbers; the slider's keys report a change
    slider = out.locator(".v-input.v-input__slider")
    boxes = slider.locator(".v-input__prepend-outer input, .v-input__append-outer input")
    expect(boxes).to_have_count(2)
    assert [boxes.nth(0).input_value(), boxes.nth(1).input_value()] == ["0.2", "0.8"]
    boxes.nth(0).fill("0.3")
    assert page.kernel_state(path, "span.v_model") == [0.3, 0.8]
    slider.locator(".v-slider__thumb-container").nth(1).focus()
    page.page.keyboard.press("ArrowLeft")
    assert page.kernel_state(path, "[span.v_model, log[-1]]") == [
        [0.3, 0.7], ["TrelvoRangeSlider", "change", [0.3, 0.7]]]

    # six chips and a count of the others; a chip's close mark removes its value and reports it
    chips = out.locator(".v-select").nth(0)
    expect(chips.locator(".v-chip")).to_have_count(6)
    expect(chips.locator(".v-select__selections")).to_contain_text("(+2 others)")
    chips.locator(".v-chip").nth(0).locator(".v-chip__close").click()
    assert page.kernel_state(path, "[chips.v_model, log[-1]]") == [
        list("bcdefgh"), ["TrelvoChipSelect", "change", list("bcdefgh")]]

    # captions cut after eight characters, the hostile value as text, then "(+2)"
    captions = out.locator(".v-select").nth(1).locator(".v-select__selections span")
    texts = [t.replace("\xa0", " ").strip() for t in captions.all_inner_texts()]
    assert texts == ["abcdefgh...", "abcdefgh", EVIL[:8] + "...", "d", "e", "f", "(+2)"]

    page.run_code(path, "number.hide()")
    expect(field).to_be_hidden(timeout=WAIT_MS)
    page.run_code(path, "number.show()")
    expect(field).to_be_visible(timeout=WAIT_MS)
    no_injected_markup(page)


CONTAINER = SETUP + '''
panel = PanelContainerWidget(
    title=EVIL, datasets=[EVIL, "second"], settings=[{}],
    menus=[{"icon": "mdi-home", "text": EVIL}, {"icon": "mdi-cog", "text": "Two"}, {"icon": "mdi-table", "text": "Three"}],
    right_widget=ipywidgets.HTML("content area"), logo_widget=ipywidgets.HTML("logo"))
panel.handle_select_dataset_func = lambda name: log.append(["dataset", name])
panel.handle_switch_tab = lambda idx: log.append(["tab", idx])
panel
'''


def test_panel_container_shows_names_as_text_and_reports_choices(lab):
    path = "container.ipynb"
    page = open_notebook(lab, path, [CONTAINER])
    out = page.output(0)
    drawer = out.locator(".v-navigation-drawer")
    expect(drawer.locator(".v-list-item__title").first).to_have_text(EVIL, timeout=WAIT_MS)
    expect(out.get_by_text("content area")).to_be_visible()
    expect(out.get_by_text("logo")).to_be_visible()
    assert drawer.locator(".v-list-item-group .v-list-item").all_inner_texts()[0].strip().endswith(EVIL)
    expect(drawer.get_by_text("title", exact=True)).to_be_visible()  # the settings entry

    drawer.locator(".v-select").click()
    menu = page.page.locator(".v-menu__content.menuable__content__active")
    expect(menu.locator(".v-list-item")).to_have_count(2, timeout=WAIT_MS)
    assert menu.locator(".v-list-item").first.inner_text().strip() == EVIL
    menu.locator(".v-list-item").nth(1).click()
    drawer.locator(".v-list-item-group .v-list-item").nth(2).click()
    assert page.kernel_state(path, "[log, panel.selected_dataset, panel.active_menu]") == [
        [["dataset", "second"], ["tab", 2]], "second", 2]

    send_event(drawer, "select_dataset", "not offered")
    send_event(drawer, "click_menu", 9)
    assert len(page.kernel_state(path, "log")) == 2

    page.run_code(path, "panel.disable_dataset_selection = True\npanel.show_dataset_selection = True")
    expect(drawer.locator(".v-select")).to_contain_class("v-input--is-disabled", timeout=WAIT_MS)
    page.run_code(path, "panel.show_dataset_selection = False")
    expect(drawer.locator(".v-select")).to_have_count(0, timeout=WAIT_MS)
    no_injected_markup(page)


ORDER = SETUP + '''
import threading
rows = TrelvoRowSelectableTable(headers=["Feature"], desserts=[["f0"], ["f1"], ["f2"]])
def pick(position):
    log.append([position, threading.current_thread() is threading.main_thread()])
    rows.selected_idx = position
rows.on_click(pick)
rows
'''


def test_a_dashboard_widgets_events_run_on_the_kernels_main_thread_in_the_order_sent(lab):
    # After its first event a widget's messages could go to a kernel subshell, a thread
    # beside the cells and the other widgets; the dashboard keeps them on the main shell.
    path = "order.ipynb"
    page = open_notebook(lab, path, [ORDER])
    body = page.output(0).locator(".v-data-table tbody tr")
    expect(body).to_have_count(3, timeout=WAIT_MS)
    for position in (1, 2, 0, 2):
        body.nth(position).click()
    assert page.kernel_state(path, "log") == [[1, True], [2, True], [0, True], [2, True]]
