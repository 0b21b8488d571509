"""The panel framework in JupyterLab: progress, errors, success, confirmation and literal names."""

import pytest

pytestmark = pytest.mark.browser

# The name a user could give a data set; it must reach the page as text.
ODD = "</script><img src=x onerror=alert(1)>"

PANEL_CELL = r'''
import time, types
import ipyvuetify as v
from trelvo.dashboard.panels.base import BasePanel

ODD = "</script><img src=x onerror=alert(1)>"


class StubData:
    name = ODD
    data = None
    protected_feature_names = []

    def get_data_list(self):
        return ["main", "train", "test"]


class StubWorkspace:
    name = "browser-ws"

    def __init__(self):
        self.ds = StubData()

    def get_mlflow_experiment(self):
        return types.SimpleNamespace(tags={})


class ProbePanel(BasePanel):
    def _dataset_entries(self, splitted):
        return [ODD, "plain"]

    def __init__(self, experiment):
        super().__init__(experiment=experiment)
        self.get_dataset_select()
        self.switch_dict = {
            "main": {"display_name": "Main", "icon": "mdi-grid", "panel_func": self._main_panel,
                     "update_func": None, "output_area": [], "latest_result": None},
            "other": {"display_name": "Other", "icon": "mdi-chart-bar", "panel_func": self._other_panel,
                      "update_func": None, "output_area": [], "latest_result": None}}
        self.other = v.Html(tag="div", class_="probe-other selected", children=["other tab"])
        self.slow_btn = v.Btn(children=["Slow"], class_="probe-slow")
        self.fail_btn = v.Btn(children=["Fail"], class_="probe-fail")
        self.delete_btn = v.Btn(children=["Delete"], class_="probe-delete")
        self.state = v.Html(tag="div", class_="probe-state", children=["idle"])

    def _main_panel(self):
        if not self.switch_dict["main"]["output_area"]:
            self.switch_dict["main"]["output_area"] = [v.Row(children=[
                self.slow_btn, self.fail_btn, self.delete_btn, self.state])]

    def _other_panel(self):
        self.switch_dict["other"]["output_area"] = [self.other]

    def show_panel(self):
        self.panel_template(self.navigator(title="Probe", select_list=[self.dataset_select],
                                           tab_area=True))
        self.initialize_panel()

        def slow(widget, event, data):
            time.sleep(1.5)
            self.state.children = ["slow done"]

        def fail(widget, event, data):
            raise RuntimeError("probe failure " + ODD)

        def deleted():
            self.state.children = ["deleted"]

        def delete(widget, event, data):
            self.confirm_delete("data set " + ODD, resets="workspace browser-ws",
                                on_confirm=deleted)

        self.slow_btn.on_event("click", slow)
        self.fail_btn.on_event("click", fail)
        self.delete_btn.on_event("click", delete)

        self.selected_item.on_event("change", lambda widget, event, data: self.switch_tab_general(data))
        return self.whole_panel


panel = ProbePanel(StubWorkspace())
panel.show_panel()
'''

# Page-side clock: when the slow button was clicked and when the progress bar showed.
TIMING_JS = """
window.__probe = {};
document.addEventListener('click', e => {
  if (e.target.closest('.probe-slow') && window.__probe.click === undefined) window.__probe.click = performance.now();
}, true);
const seen = () => {
  if (window.__probe.click !== undefined && window.__probe.busy === undefined
      && document.querySelector('.trelvo-panel .trelvo-busy')) {
    window.__probe.busy = performance.now();
  }
};
new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, attributes: true,
                                                   attributeFilter: ['class', 'disabled']});
"""


def _text(page, selector):
    return page.page.locator(selector).first.inner_text()


def test_panel_guard_progress_errors_confirmation_and_literal_names(lab):
    path = "panel framework.ipynb"
    lab.server.write_notebook(path, [PANEL_CELL])
    page = lab.page().open(path)
    dialogs = []
    page.page.on("dialog", lambda d: (dialogs.append(d.message), d.dismiss()))
    page.run_all(path)
    pw = page.page
    pw.locator(".trelvo-panel .probe-slow").wait_for(state="visible")

    # The progress bar shows while the handler still runs (its state is still
    # "idle" once the bar is seen), and the button is disabled meanwhile. The
    # delay from the click, on the page's own clock, is printed for the record.
    pw.evaluate(TIMING_JS)
    pw.locator(".probe-slow").click()
    pw.wait_for_function("window.__probe.busy !== undefined")
    probe = pw.evaluate("window.__probe")
    print("progress bar shown %.0f ms after the click" % (probe["busy"] - probe["click"]))
    assert _text(page, ".probe-state") == "idle"
    pw.wait_for_function("document.querySelector('.probe-slow').disabled")
    assert _text(page, ".probe-state") == "idle"
    pw.locator(".probe-state", has_text="slow done").wait_for()
    pw.locator(".trelvo-panel .trelvo-busy").wait_for(state="detached")
    pw.locator(".trelvo-notice .v-snack__content", has_text="Done").wait_for(state="visible")
    assert pw.locator(".probe-slow").is_enabled()

    # An error is a dismissible alert in the panel, its message as text.
    pw.locator(".probe-fail").click()
    alert = pw.locator(".trelvo-panel .trelvo-error")
    alert.wait_for(state="visible")
    assert alert.inner_text().strip() == "RuntimeError: probe failure " + ODD
    assert pw.locator(".probe-fail").is_enabled() and pw.locator(".probe-slow").is_enabled()
    alert.locator("button").click()
    alert.wait_for(state="hidden")

    # Deleting asks first, naming the item and what else is reset; confirming deletes.
    pw.locator(".probe-delete").click()
    confirm = pw.locator(".trelvo-confirm")
    confirm.wait_for(state="visible")
    text = confirm.inner_text()
    assert "data set " + ODD in text and "workspace browser-ws" in text
    pw.locator(".trelvo-confirm-delete").click()
    pw.locator(".probe-state", has_text="deleted").wait_for()
    pw.locator(".trelvo-notice .v-snack__content", has_text="Deleted data set " + ODD).wait_for(
        state="visible")

    # The odd data set name is the select's text, never markup.
    selection = pw.locator(".trelvo-dataset-select .v-select__selection")
    assert selection.inner_text() == ODD
    pw.locator(".trelvo-dataset-select .v-select__slot").click()
    items = pw.locator(".v-menu__content .v-list-item__title")
    items.first.wait_for(state="visible")
    assert items.all_inner_texts() == [ODD, "plain"]
    assert pw.evaluate("document.querySelectorAll('img[src=\"x\"]').length") == 0
    assert dialogs == []
    pw.keyboard.press("Escape")

    # The tab switcher shows the other tab; the panel's stylesheet styles it.
    pw.locator(".trelvo-tabs .v-tab", has_text="Other").click()
    pw.locator(".probe-other").wait_for(state="visible")
    assert pw.locator(".probe-slow").count() == 0
    background = pw.evaluate("getComputedStyle(document.querySelector('.probe-other')).backgroundColor")
    assert background == "rgb(187, 187, 187)"
