"""The data summary panel in JupyterLab: tabs, a row pick and its chart."""

import pytest
from playwright.sync_api import expect

pytestmark = pytest.mark.browser

WAIT_MS = 60_000

OPEN = '''
from trelvo.dashboard.experiment import Experiment
exp = Experiment("summary-flow")
exp.data_load("Demo-SimuCredit")
exp.data_summary()
'''

# The panel object behind the widget tree that the workspace returned.
PANEL = '''
import gc
from trelvo.dashboard.panels.profile_panel import ProfilePanel
[panel] = [o for o in gc.get_objects() if type(o) is ProfilePanel]
'''

CHART_JS = """el => { const c = el.__fvChart, canvas = el.querySelector('canvas');
    return {drawn: !!c && !c.isDisposed() && !!canvas && canvas.width > 0,
            title: c ? c.getOption().title[0].text : null}; }"""


def chart_state(out):
    chart = out.locator('.trelvo-content .figvane-chart[data-fv-ready="1"]')
    expect(chart).to_have_count(1, timeout=WAIT_MS)
    return chart.evaluate(CHART_JS)


def test_summary_tabs_row_pick_and_chart(lab):
    path = "data summary.ipynb"
    lab.server.write_notebook(path, [OPEN, PANEL])
    page = lab.page().open(path)
    page.run_cells(path, [0])
    pw, out = page.page, page.output(0)

    expect(out.locator(".trelvo-title")).to_have_text("Data Summary", timeout=WAIT_MS)
    tabs = out.locator(".trelvo-tabs .v-tab")
    expect(tabs).to_have_count(3)
    assert tabs.evaluate_all("els => els.map(e => e.textContent.trim())") == [
        "Overall", "Numeric", "Categorical"]
    assert out.locator(".trelvo-register-btn").count() == 1
    expect(out.get_by_role("button", name="Feature Types")).to_have_count(1)

    # Overall: one table of attributes and no chart.
    table = out.locator(".trelvo-content .v-data-table")
    expect(table).to_have_count(1, timeout=WAIT_MS)
    assert table.locator("thead th").all_inner_texts() == ["Attribute", "Count"]
    first = table.locator("tbody tr").first.locator("td").all_inner_texts()
    assert first == ["samples", "20000"]
    assert out.locator(".trelvo-content .figvane-chart").count() == 0
    page.screenshot("overall")

    # Numeric: the first row is selected and charted as a histogram.
    tabs.nth(1).click()
    expect(table.locator("thead th")).to_have_text(
        ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"], timeout=WAIT_MS)
    rows = table.locator("tbody tr")
    names = [row.locator("td").first.inner_text() for row in rows.all()]
    assert len(names) >= 2
    expect(rows.nth(0)).to_have_class("selected")
    state = chart_state(out)
    assert state == {"drawn": True, "title": "Histogram of " + names[0]}
    expect(out.locator(".trelvo-settings .v-label", has_text="n_bins")).to_be_visible()

    # A click on the second row selects it and draws its chart.
    rows.nth(1).locator("td").first.click()
    expect(rows.nth(1)).to_have_class("selected", timeout=WAIT_MS)
    expect(rows.nth(0)).not_to_have_class("selected")
    out.locator('.figvane-chart[data-fv-ready="1"]').first.wait_for()
    pw.wait_for_function(
        "name => { const el = document.querySelector('.trelvo-content .figvane-chart');"
        " return el && el.__fvChart && el.__fvChart.getOption().title[0].text === 'Histogram of ' + name; }",
        arg=names[1], timeout=WAIT_MS)
    assert chart_state(out)["drawn"]
    out.locator(".trelvo-content .figvane-chart").scroll_into_view_if_needed()
    page.screenshot("numeric-second-row")

    # Fewer than one bin is refused with an alert, and the chart stays.
    bins = out.get_by_label("n_bins")
    bins.fill("0")
    bins.press("Enter")
    alert = out.locator(".trelvo-error")
    expect(alert).to_contain_text("n_bins must be at least 1", timeout=WAIT_MS)
    assert chart_state(out)["title"] == "Histogram of " + names[1]
    page.screenshot("bins-alert")
    # Leaving the field may report the value once more (an equal alert replaces the
    # first): once the kernel has handled every event, the alert on view is dismissed.
    bins.press("Tab")
    assert page.kernel_state(path, "'settled'") == "settled"
    expect(alert).to_contain_text("n_bins must be at least 1", timeout=WAIT_MS)
    alert.locator("button").click()
    expect(alert).to_be_hidden(timeout=WAIT_MS)

    # Categorical: a table of top categories and a bar chart of the first feature.
    tabs.nth(2).click()
    expect(table.locator("thead th")).to_have_text(
        ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"], timeout=WAIT_MS)
    cat_rows = table.locator("tbody tr")
    cat_name = cat_rows.first.locator("td").first.inner_text()
    top1 = cat_rows.first.locator("td").nth(3).inner_text()
    assert ": " in top1
    # A feature of two categories has no third: an empty cell, not "nan".
    cells = [row.locator("td").all_inner_texts() for row in cat_rows.all()]
    two = [row for row in cells if row[2] == "2"]
    assert two and all(row[5] == "" for row in two), cells
    pw.wait_for_function(
        "name => { const el = document.querySelector('.trelvo-content .figvane-chart');"
        " return el && el.__fvChart && el.__fvChart.getOption().title[0].text === 'Histogram of ' + name"
        " && el.getAttribute('data-fv-ready') === '1'; }", arg=cat_name, timeout=WAIT_MS)
    out.locator(".trelvo-content .figvane-chart").scroll_into_view_if_needed()
    page.screenshot("categorical")

    # The kernel recorded the picks as the tabs' latest results, and nothing failed.
    page.run_cells(path, [1])
    page.cell_text(path, 1)  # raises what the cell raised
    latest = 'panel.switch_dict["%s"]["latest_result"].inputs["feature"]'
    state = page.kernel_state(path, '{"error": type(panel.last_error).__name__, "numeric": %s, '
                                    '"categorical": %s, "selected": panel.numerical_table.selected_idx}'
                              % (latest % "numerical", latest % "categorical"))
    assert state == {"error": "ValueError", "numeric": names[1], "categorical": cat_name, "selected": 1}
    assert out.locator(".trelvo-error:visible").count() == 0
    assert "JSON compliant" not in page.cell_text(path, 0)

    # Back to Overall: the chart goes.
    tabs.nth(0).click()
    expect(table.locator("thead th")).to_have_text(["Attribute", "Count"], timeout=WAIT_MS)
    expect(out.locator(".trelvo-content .figvane-chart")).to_have_count(0, timeout=WAIT_MS)
