"""The explainability panel in JupyterLab: a small registered model explained and registered,
then deleted in the registry while the panel is open."""

import time

import pytest
from playwright.sync_api import expect

from .panel_notebooks import (IMPORTS, MODEL_IMPORTS, kernel_value, open_and_run, planted_frame, ready_charts,
                              registered_elastic_nets, workspace_from)

pytestmark = pytest.mark.browser

WAIT_MS = 90_000

SETUP = IMPORTS + MODEL_IMPORTS + r'''
from threadpoolctl import threadpool_limits
from trelvo.dashboard.panels.insight_panel import InsightPanel

threadpool_limits(1)
''' + planted_frame(200) + workspace_from("insight-planted", "insight-browser") \
    + registered_elastic_nets({"lin-model": 0.01, "wide": 1.0})

CELLS = [SETUP, "insight = InsightPanel(experiment=ws)\ninsight.show_panel()"]

# The pixel position (in the page) of the middle of the bar of one feature of the
# importance chart drawn in the panel's cell.
BAR_POSITION = r'''
const cell = panel.content.widgets[1].node;
const charts = [...cell.querySelectorAll('.figvane-chart[data-fv-ready="1"]')];
for (const el of charts) {
  const chart = el.__fvChart;
  const option = chart && chart.getOption();
  if (!option || !option.series || !option.series.length || option.series[0].type !== "bar") {
    continue;
  }
  const names = option.yAxis[0].data;
  if (!names || names.indexOf(arg) < 0) { continue; }
  const item = option.series[0].data[names.indexOf(arg)];
  const value = Array.isArray(item.value) ? item.value[0] : item.value;
  const [x, y] = chart.convertToPixel({seriesIndex: 0}, [value / 2, arg]);
  const box = el.getBoundingClientRect();
  return [box.left + x, box.top + y];
}
return null;
'''


def _charts(area, count):
    ready_charts(area, count, timeout=WAIT_MS)


def _until(page, path, expression, expected):
    return kernel_value(page, path, expression, expected, tries=80, pause=0.5)


def test_explain_globally_and_locally_and_register(lab):
    path = "explainability.ipynb"
    page = open_and_run(lab, path, CELLS)
    pw = page.page

    panel = page.output(1)
    expect(panel.locator(".trelvo-title")).to_have_text("Model Explainability", timeout=WAIT_MS)
    expect(panel.locator(".trelvo-model-select .v-select__selection")).to_have_text("lin-model")
    expect(panel.locator(".trelvo-data-select .v-select__selection")).to_have_text("test")
    content = panel.locator(".trelvo-content")
    _charts(content, 2)  # importance beside the effect of the strongest feature
    assert page.kernel_state(path, "insight.switch_dict['global']['latest_result'].inputs") == {
        "dataset": "test", "feature": "a"}
    content.scroll_into_view_if_needed()
    page.screenshot("global importance and effect")

    # A click on the bar of "b" draws its effect in the right card.
    for _ in range(5):
        position = page.evaluate(path, BAR_POSITION, "b")
        assert position is not None
        pw.mouse.click(position[0], position[1])
        state = page.kernel_state(path, "__import__('figvane').render.local_server.utils"
                                        ".get_resource(insight.event_id).get('selected')")
        if state == "b":
            break
        time.sleep(0.5)
    assert state == "b"
    _charts(content, 2)
    page.screenshot("effect of the clicked feature")

    # Register: the stored result follows the clicked feature.
    panel.locator(".trelvo-register-btn").click()
    dialog = pw.locator(".v-dialog--active")
    dialog.locator("input").fill("global-explained")
    dialog.locator(".trelvo-register-confirm").click()
    expect(dialog).to_have_count(0, timeout=WAIT_MS)
    _until(page, path, "'global-explained' in ws.list_testsuite().to_string()", True)
    assert page.kernel_state(path, "insight.switch_dict['global']['latest_result'].inputs") == {
        "dataset": "test", "feature": "b"}

    # The local tab explains one row.
    panel.locator(".trelvo-tabs .v-tab", has_text="Local").click()
    _until(page, path, "insight.switch_dict['local']['latest_result'] is not None", True)
    _charts(content, 2)
    assert page.kernel_state(path, "insight.switch_dict['local']['latest_result'].inputs") == {
        "dataset": "test", "sample_idx": 0}
    content.scroll_into_view_if_needed()
    page.screenshot("local explanation")
    assert page.kernel_state(path, "repr(insight.last_error)") == "None"
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0

    # The model explained is deleted in the registry: the next tab says why nothing is
    # explained, and the select offers the model left, which is then explained.
    page.run_code(path, 'ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)'
                        '.delete_registered_model(name="lin-model", dataset=ws.ds.name)')
    panel.locator(".trelvo-tabs .v-tab", has_text="Global").click()
    expect(content.locator(".trelvo-loading-alert").first).to_contain_text(
        "No model is selected", timeout=WAIT_MS)
    select = panel.locator(".trelvo-model-select")
    select.scroll_into_view_if_needed()
    select.locator(".v-select__slot").click()
    menu = pw.locator(".v-menu__content.menuable__content__active")
    expect(menu.locator(".v-list-item__title")).to_have_text(["wide"], timeout=WAIT_MS)
    page.screenshot("explained model deleted")
    menu.locator(".v-list-item__title", has_text="wide").click()
    _until(page, path, "[insight.model.name, insight._blocking]", ["wide", []])
    _until(page, path, "insight.switch_dict['global']['latest_result'].model", "wide")
    _charts(content, 2)
    expect(content.locator(".trelvo-loading-alert")).to_have_count(0)
    content.scroll_into_view_if_needed()
    page.screenshot("the model left explained")
    assert page.kernel_state(path, "repr(insight.last_error)") == "None"
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0
