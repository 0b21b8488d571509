"""The explainability panel in JupyterLab: a small registered model explained and registered,
then deleted in the registry while the panel is open; a model of 64 inputs, whose importance
bars are each named and scroll."""

import time

import pytest
from playwright.sync_api import expect

from ..figvane.named_bars import DRAWN_NAMES_FN, SHOWN_BARS, assert_drawn_bars_named, drag_the_window_down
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

# What each horizontal bar chart drawn in the panel's cell draws (see ``drawnNames``), with
# its top category name and its number of bars.
BAR_CHARTS = DRAWN_NAMES_FN + r'''
const cell = panel.content.widgets[1].node;
return [...cell.querySelectorAll('.figvane-chart[data-fv-ready="1"]')].filter(el => {
  const option = el.__fvChart && el.__fvChart.getOption();
  return option && option.series && option.series.length && option.series[0].type === "bar"
    && option.yAxis && option.yAxis.length && option.yAxis[0].type === "category";
}).map(el => {
  const names = el.__fvChart.getOption().yAxis[0].data;
  return Object.assign(drawnNames(el), {top: String(names[names.length - 1]), count: names.length});
});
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
    (importance,) = page.evaluate(path, BAR_CHARTS)
    assert assert_drawn_bars_named(importance, "a") == ["c", "b", "a"]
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
    for chart in page.evaluate(path, BAR_CHARTS):
        assert len(assert_drawn_bars_named(chart, chart["top"])) == chart["count"]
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


WIDE_SETUP = IMPORTS + MODEL_IMPORTS + r"""
from threadpoolctl import threadpool_limits
from trelvo.dashboard.panels.insight_panel import InsightPanel

threadpool_limits(1)
rng = np.random.default_rng(0)
names = ["a", "city_boston"] + ["x%02d" % i for i in range(62)]
frame = pd.DataFrame(rng.normal(size=(200, 64)), columns=names)
frame["y"] = frame.to_numpy() @ np.r_[3.0, 2.0, np.linspace(1.0, 0.02, 62)]
""" + workspace_from("insight-wide", "insight-wide-browser") + registered_elastic_nets({"wide-lin": 0.001})


def test_a_model_of_64_inputs_names_every_bar_drawn_and_scrolls_to_the_others(lab):
    path = "explainability-wide.ipynb"
    page = open_and_run(lab, path, [WIDE_SETUP, "insight = InsightPanel(experiment=ws)\ninsight.show_panel()"])
    pw = page.page
    content = page.output(1).locator(".trelvo-content")
    _charts(content, 2)
    content.scroll_into_view_if_needed()
    (importance,) = page.evaluate(path, BAR_CHARTS)
    names = assert_drawn_bars_named(importance, "a")
    assert len(names) == SHOWN_BARS and names[-2:] == ["city_boston", "a"] and importance["count"] == 64
    page.screenshot("64 inputs, the top bars named")

    # The user drags the slider's window to the bottom of its track: the least important
    # bars come in, each named and drawn on the scale of the whole chart, and a click on
    # the longest of them shows its effect (the last ones are too short to be clicked).
    top = [bar["length"] for bar in importance["bars"]]
    drag_the_window_down(pw, importance, 64)
    stored = "insight.switch_dict['global']['latest_result'].options['result1']['yAxis'][0]['data']"
    order = [str(name) for name in page.kernel_state(path, "[str(n) for n in %s]" % stored)]
    (importance,) = page.evaluate(path, BAR_CHARTS)
    assert assert_drawn_bars_named(importance, order[SHOWN_BARS - 1]) == order[:SHOWN_BARS]
    assert max(bar["length"] for bar in importance["bars"]) <= min(top)
    page.screenshot("64 inputs, scrolled to the least important bars")
    clicked = max(importance["bars"], key=lambda bar: bar["length"])["name"]
    for _ in range(5):
        position = page.evaluate(path, BAR_POSITION, clicked)
        pw.mouse.click(position[0], position[1])
        state = page.kernel_state(path, "__import__('figvane').render.local_server.utils"
                                        ".get_resource(insight.event_id).get('selected')")
        if state == clicked:
            break
        time.sleep(0.5)
    assert state == clicked

    # One sample's contributions of 64 inputs: the top ones named as well.
    page.output(1).locator(".trelvo-tabs .v-tab", has_text="Local").click()
    _until(page, path, "insight.switch_dict['local']['latest_result'] is not None", True)
    _charts(content, 2)
    charts = page.evaluate(path, BAR_CHARTS)
    assert charts
    for chart in charts:
        assert len(assert_drawn_bars_named(chart, chart["top"])) == min(chart["count"], SHOWN_BARS)
    content.scroll_into_view_if_needed()
    page.screenshot("64 inputs, one sample explained")
    assert page.kernel_state(path, "repr(insight.last_error)") == "None"
