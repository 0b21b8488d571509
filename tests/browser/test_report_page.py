"""The report page and the linked distribution-shift chart in JupyterLab."""

import json

import pytest
from playwright.sync_api import expect

pytestmark = pytest.mark.browser

WAIT_MS = 60_000
HOSTILE = "<img src=x onerror=alert(1)>"

REGISTER = f'''
import numpy as np
import pandas as pd
import figvane as mc
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.results import ValidationResult

HOSTILE = {HOSTILE!r}
ts = AuditBench(name="report-page")
table = pd.DataFrame({{"metric": ["MSE", HOSTILE], "value": [0.123456789, np.nan]}})
charts = {{"bars": mc.barplot(x=["a", HOSTILE], y=[1, 2]).render(),
          "heat": mc.heatmap([[1, 2], [3, 4]], row_names=["r", "s"], col_names=["c", HOSTILE]).render()}}
ts.register("accuracy-check", ValidationResult(key="acc", data="credit_md_report-page", model="xgb",
                                               inputs={{"note": HOSTILE}}, table=table, options=charts))
ts.register(HOSTILE, ValidationResult(key="x", data="other", model=HOSTILE, inputs={{}},
                                      options=mc.lineplot([0, 1, 2], [1, 0, 2]).render()))
'''
SHOW = 'page = AuditBench(name="elsewhere").display_test_results("report-page")\npage'

DRAWN = """els => els.map(el => { const c = el.__fvChart, canvas = el.querySelector('canvas');
    return !!c && !c.isDisposed() && !!canvas && canvas.width > 0; })"""


def open_notebook(lab, path, cells):
    lab.server.write_notebook(path, cells)
    page = lab.page().open(path)
    page.run_all(path)
    return page


def drawn_charts(locator, count):
    charts = locator.locator('.figvane-chart[data-fv-ready="1"]')
    expect(charts).to_have_count(count, timeout=WAIT_MS)
    assert charts.evaluate_all(DRAWN) == [True] * count
    return charts


def check_report(page, out):
    expect(out.locator("h2")).to_have_text("testsuite-generated Report: report-page", timeout=WAIT_MS)
    assert out.locator("h3").all_inner_texts() == ["accuracy-check", HOSTILE]
    table = out.locator(".v-data-table")
    expect(table).to_have_count(1)
    assert table.locator("thead th").all_inner_texts() == ["index", "metric", "value"]
    rows = [row.locator("td").all_inner_texts() for row in table.locator("tbody tr").all()]
    assert rows == [["0", "MSE", "0.123457"], ["1", HOSTILE, "nan"]]
    text = out.inner_text()
    assert "credit_md\n" in text and "{'note': '" + HOSTILE + "'}" in text
    drawn_charts(out, 3)
    assert page.page.locator("img[src='x']").count() == 0 and page.dialogs == []


def test_the_report_page_draws_tables_and_charts_and_draws_them_again_from_the_saved_notebook(lab):
    path = "report page.ipynb"
    settings = "/lab/api/settings/@jupyter-widgets/jupyterlab-manager:plugin"
    lab.server.api("PUT", settings, {"raw": json.dumps({"saveState": True})})
    try:
        page = open_notebook(lab, path, [REGISTER, SHOW])
        check_report(page, page.output(1))
        page.save(path)
        page.close()

        # the widgets come back from the notebook's saved state: no kernel runs a cell
        again = lab.page().open(path)
        check_report(again, again.output(1))
    finally:
        lab.server.api("PUT", settings, {"raw": "{}"})
    saved = lab.server.read_notebook(path)
    state = json.dumps(saved.metadata["widgets"])
    assert len(state) < 500_000  # the outputs carry the charts, not the chart library


DRIFT = '''
import numpy as np
import pandas as pd
import ipyvuetify as v
import ipywidgets
from figvane.render.local_server import utils as fv_events
from trelvo.data.frame_store import FrameStore
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.dashboard.utils.drift_pairs import DriftPairs
from trelvo.dashboard.utils.charts import draw_chart
from trelvo.dashboard.custom_widgets.chart_events import ChartEvents

# The worst rows are those with x1 > 0.6: x1 is the column that shifts most.
rng = np.random.default_rng(0)
frame = pd.DataFrame({"x%d" % i: rng.normal(size=600) for i in range(4)})
frame["y"] = frame["x0"] + 0.1 * rng.normal(size=600)
ds = FrameStore(name="planted")
ds.load_dataframe(frame)
ds.set_target("y")
ds.set_task_type("Regression")
ds.set_random_split(test_ratio=0.5, random_state=0)
X, _, _ = ds.get_X_y_data(dataset="test")
info = {"dataset1": "test", "dataset2": "test", "sample_idx1": np.flatnonzero(X[:, 1] > 0.6),
        "sample_idx2": np.flatnonzero(X[:, 1] <= 0.6)}
pairs = DriftPairs(AuditBench(dataset=ds, name="drift-page"))
result = pairs.drift_pairs(info, figsize=(6, 4), link_id="drift-view",
                           additional_info={"figsize": (560, 360), "link_id": "drift-view"})
event_id = result.options["event"]["event_id"]
bars = ipywidgets.Output()
draw_chart(bars, result.options)
view = ChartEvents(link_id="drift-view")
v.Html(tag="div", children=[bars, view])
'''

# The page position of the middle of bar `index` of the chart around `el`.
BAR_POINT = """(el, index) => {
    const chart = el.__fvChart, option = chart.getOption();
    const name = option.xAxis[0].data[index], value = option.series[0].data[index].value[1];
    const [x, y] = chart.convertToPixel({xAxisIndex: 0, yAxisIndex: 0}, [name, value / 2]);
    const box = el.getBoundingClientRect();
    return {name: name, x: box.left + x, y: box.top + y};
}"""
LINKED = """el => { const o = el.__fvChart.getOption();
    return {axis: o.xAxis[0].name, legend: o.legend[0].data}; }"""
FORGE = """detail => document.dispatchEvent(new CustomEvent("figvane:event", {detail: detail}))"""


def click_bar(page, chart, index):
    """Click the middle of bar `index` of `chart`; returns the bar's column name."""
    chart.scroll_into_view_if_needed()
    point = chart.evaluate(BAR_POINT, index)
    page.page.mouse.click(point["x"], point["y"])
    return point["name"]


def test_a_click_on_a_drift_bar_draws_the_density_of_its_column(lab):
    path = "drift.ipynb"
    page = open_notebook(lab, path, [DRIFT])
    out = page.output(0)
    (bar_chart,) = drawn_charts(out.locator(".widget-output"), 1).all()
    view = out.locator(".trelvo-chart-events")
    expect(view).to_have_count(1)

    assert click_bar(page, bar_chart, 0) == "x1"  # the planted shift is the top bar
    (density,) = drawn_charts(view, 1).all()
    assert density.evaluate(LINKED) == {"axis": "x1", "legend": ["Worst", "Base"]}
    assert page.kernel_state(path, "[fv_events.get_resource(event_id)['selected'], "
                                   "result.value['features'][0], repr(view.last_error)]") == ["x1", "x1", "None"]

    # another bar replaces the linked view
    second = click_bar(page, bar_chart, 1)
    expect(view.locator(".figvane-chart")).to_have_count(1)
    page.page.wait_for_function(
        "([el, name]) => { const c = el.querySelector('.figvane-chart'); return !!c && !!c.__fvChart"
        " && c.__fvChart.getOption().xAxis[0].name === name; }",
        arg=[view.element_handle(), second], timeout=WAIT_MS)

    # forged reports: an unknown event id is ignored, a bad selection is shown as text
    page.page.evaluate(FORGE, {"event_id": "fv-event-forged", "link_id": "drift-view", "selected": "x1",
                               "click_id": "forged-1"})
    assert page.kernel_state(path, "fv_events.get_resource(event_id)['selected']") == second
    event_id = page.kernel_state(path, "event_id")
    page.page.evaluate(FORGE, {"event_id": event_id, "link_id": "drift-view", "selected": HOSTILE,
                               "click_id": "forged-2"})
    expect(view).to_contain_text("The linked view could not be drawn: KeyError", timeout=WAIT_MS)
    assert view.locator(".figvane-chart").count() == 0
    assert page.page.locator("img[src='x']").count() == 0 and page.dialogs == []
