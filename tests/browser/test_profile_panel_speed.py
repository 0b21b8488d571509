"""The data summary panel on the largest built-in data set: each tab switch redraws its tab.

Measured on the page's own clock: from the click on a tab to the moment the
new tab's table (and, for a tab with a chart, the chart of its selected row,
painted) is in the page. The first switch to a tab with a chart counts too:
the chart library is already in the page by then. The test prints the
figures; the one-second target is checked only when ``TRELVO_BROWSER_TIMING``
is set, as ``benchmarks/bench_summary_tabs.py`` does, so that the suite's
verdict does not depend on how busy the machine is.
"""

import os

import pytest
from playwright.sync_api import expect

pytestmark = pytest.mark.browser

WAIT_MS = 60_000
REDRAW_MS = 1000

OPEN = '''
from trelvo.dashboard.experiment import Experiment
exp = Experiment("summary-speed")
exp.data_load("Demo-TwCredit")
exp.data_summary()
'''

# `__tabSwitch.arm(headers, charted)` waits for the next click on a tab; the
# switch is done once the content area shows a table with `headers` and, when
# `charted`, one painted chart titled after the table's selected row (else no
# chart). A mutation observer checks the page after every change.
TIMING_JS = """
(() => {
  const timing = {runs: []};
  timing.arm = (headers, charted) => {
    timing.current = {headers: headers, charted: charted, click: null, done: null};
    timing.runs.push(timing.current);
  };
  document.addEventListener('click', e => {
    const run = timing.current;
    if (run && run.click === null && e.target.closest('.trelvo-tabs .v-tab')) {
      run.click = performance.now();
      check();
    }
  }, true);
  const shown = run => {
    const content = document.querySelector('.trelvo-panel .trelvo-content');
    const table = content && content.querySelector('.v-data-table');
    if (!table) return false;
    const heads = Array.from(table.querySelectorAll('thead th')).map(th => th.textContent.trim());
    if (heads.join('|') !== run.headers.join('|')) return false;
    const rows = table.querySelectorAll('tbody tr');
    if (rows.length === 0) return false;
    const charts = content.querySelectorAll('.figvane-chart');
    if (!run.charted) return charts.length === 0;
    const selected = table.querySelector('tbody tr.selected td');
    if (!selected || charts.length !== 1) return false;
    const el = charts[0], chart = el.__fvChart;
    return el.getAttribute('data-fv-ready') === '1' && !!chart && !chart.isDisposed()
      && chart.getOption().title[0].text === 'Histogram of ' + selected.textContent.trim();
  };
  const check = () => {
    const run = timing.current;
    if (run && run.click !== null && run.done === null && shown(run)) run.done = performance.now();
  };
  new MutationObserver(check).observe(document.body, {subtree: true, childList: true,
      characterData: true, attributes: true, attributeFilter: ['class', 'data-fv-ready']});
  window.__tabSwitch = timing;
})();
"""

NUMERIC = ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
CATEGORICAL = ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
OVERALL = ["Attribute", "Count"]


def test_a_tab_switch_on_the_largest_data_set_redraws_its_tab(lab):
    path = "summary speed.ipynb"
    lab.server.write_notebook(path, [OPEN])
    page = lab.page().open(path)
    page.run_cells(path, [0])
    pw, out = page.page, page.output(0)
    expect(out.locator(".trelvo-title")).to_have_text("Data Summary", timeout=WAIT_MS)
    table = out.locator(".trelvo-content .v-data-table")
    expect(table.locator("thead th")).to_have_text(OVERALL, timeout=WAIT_MS)
    expect(table.locator("tbody tr").first.locator("td")).to_have_text(["samples", "30000"])
    # The panel has the page load the chart library while its first tab (a table) is on view.
    pw.wait_for_function("!!window.echarts && !!window.__figvane", timeout=WAIT_MS)
    pw.evaluate(TIMING_JS)

    tabs = out.locator(".trelvo-tabs .v-tab")
    figures = {}
    for index, name, headers, charted in [(1, "Numeric", NUMERIC, True),
                                          (2, "Categorical", CATEGORICAL, True),
                                          (0, "Overall", OVERALL, False)]:
        pw.evaluate("([headers, charted]) => window.__tabSwitch.arm(headers, charted)",
                    [headers, charted])
        tabs.nth(index).click()
        pw.wait_for_function("window.__tabSwitch.current.done !== null", timeout=WAIT_MS)
        run = pw.evaluate("window.__tabSwitch.current")
        figures[name] = run["done"] - run["click"]
        page.screenshot(name.lower())
    print("tab switch to the redrawn tab, TaiwanCredit 30000 x 24: "
          + ", ".join("%s %.0f ms" % item for item in figures.items()))
    if os.environ.get("TRELVO_BROWSER_TIMING"):
        assert all(ms < REDRAW_MS for ms in figures.values()), figures
    assert out.locator(".trelvo-error:visible").count() == 0
