"""Charts registered for clicks report them in the page as a DOM event of plain values."""

import pytest

import figvane as mc
from figvane.render import html as fv_html
from figvane.render import utils as render_utils

pytestmark = pytest.mark.browser

RECORD = """() => { window.__clicks = [];
    document.addEventListener('figvane:event', e => window.__clicks.push(e.detail)); }"""
# The viewport position of the middle of bar `index` of the chart `el`.
BAR_POINT = """(el, index) => {
    const chart = el.__fvChart, option = chart.getOption();
    const name = option.xAxis[0].data[index], value = option.series[0].data[index].value[1];
    const [x, y] = chart.convertToPixel({xAxisIndex: 0, yAxisIndex: 0}, [name, value / 2]);
    const box = el.getBoundingClientRect();
    return [box.left + x, box.top + y];
}"""


def click_bar(page, chart_index, index):
    """Click bar `index` of chart `chart_index` with the mouse; returns the click reports so far."""
    chart = page.page.locator(".figvane-chart").nth(chart_index)
    chart.scroll_into_view_if_needed()
    x, y = chart.evaluate(BAR_POINT, index)
    page.page.mouse.click(x, y)
    page.page.wait_for_timeout(100)
    return page.js("() => window.__clicks")


def test_a_click_on_a_registered_bar_reports_its_name_and_the_registration(browser_page):
    linked = mc.barplot(x=["<b>first</b>", "second"], y=[3, 1])
    event_id = linked.set_event(func=lambda *a: None, link_id="view")
    plain = mc.barplot(x=["a", "b"], y=[1, 2])
    page = browser_page.load(fv_html.page(render_utils.chart_html(linked) + render_utils.chart_html(plain)),
                             charts=2)
    page.js(RECORD)
    assert click_bar(page, 1, 0) == []  # no registration, no report
    clicks = click_bar(page, 0, 1)
    assert len(clicks) == 1
    (detail,) = clicks
    assert detail["click_id"] and len(detail["click_id"]) == 16
    assert {k: detail[k] for k in ("event_id", "type", "link_id", "chart_id", "selected", "data_index")} == {
        "event_id": event_id, "type": "click", "link_id": "view", "chart_id": linked.chart_id,
        "selected": "second", "data_index": 1}
    clicks = click_bar(page, 0, 0)
    assert clicks[1]["selected"] == "<b>first</b>" and clicks[1]["click_id"] != detail["click_id"]
    assert page.errors == [] and page.dialogs == []
