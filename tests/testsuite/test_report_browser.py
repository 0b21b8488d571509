"""The HTML report of registered results, opened from its file in headless Chromium."""

import importlib.util
import math
import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import figvane as mc
from figvane.render import assets, export
from trelvo.models import TrXGBRegressor
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.results import ValidationResult

pytestmark = [pytest.mark.browser, pytest.mark.usefixtures("mlflow_store")]

_SPEC = importlib.util.spec_from_file_location(
    "diagnose_data", Path(__file__).resolve().parent / "diagnose" / "conftest.py")
diagnose_data = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(diagnose_data)

# Each text breaks out of a different context: a script element, an attribute value.
# Registered names may hold no slash or quote, so a test name carries the markup alone.
HOSTILE = [("</script><img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"),
           ('"><svg onload=alert(1)>', "><svg onload=alert(1)>")]

CHARTS_DRAWN = """() => Array.from(document.querySelectorAll('.figvane-chart')).map(el => {
    const chart = el.__fvChart, canvas = el.querySelector('canvas');
    return !!chart && !chart.isDisposed() && el.getAttribute('data-fv-ready') === '1'
        && !!canvas && canvas.width > 0 && canvas.height > 0; })"""


@pytest.fixture(scope="module")
def browser():
    exe = export.chromium_path()
    if not os.path.isfile(exe):
        pytest.skip(f"Chromium not installed at {exe} (apt-get install chromium, or set FIGVANE_CHROMIUM)")
    sync_api = pytest.importorskip("playwright.sync_api")
    with sync_api.sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=exe, headless=True,
                                     args=export.LAUNCH_ARGS + export.GL_ARGS)
        try:
            yield browser
        finally:
            browser.close()


class ReportPage:
    """The report file opened in a fresh context; only file requests get through."""

    def __init__(self, browser, path):
        self.problems = []
        self.context = browser.new_context(viewport={"width": 1280, "height": 900},
                                           service_workers="block")
        self.context.route("**/*", self._route)
        self.page = self.context.new_page()
        self.page.on("pageerror", lambda error: self.problems.append(f"page error: {error}"))
        self.page.on("console", lambda m: self.problems.append(f"console error: {m.text}")
                     if m.type == "error" else None)
        self.page.on("dialog", lambda d: (self.problems.append(f"dialog: {d.message}"), d.dismiss()))
        self.page.goto(Path(path).resolve().as_uri())
        self.page.wait_for_function(f"() => ({CHARTS_DRAWN})().every(Boolean)", timeout=20000)

    def _route(self, route):
        if route.request.url.startswith("file:"):
            route.continue_()
        else:
            self.problems.append(f"blocked request: {route.request.url}")
            route.abort()

    def js(self, expression, arg=None):
        return self.page.evaluate(expression, arg)


@pytest.fixture
def open_report(browser):
    pages = []

    def opener(path):
        pages.append(ReportPage(browser, path))
        return pages[-1]

    yield opener
    for page in pages:
        page.context.close()
    problems = [problem for page in pages for problem in page.problems]
    assert not problems, "\n".join(problems)


@pytest.fixture(scope="module")
def fitted():
    ds = diagnose_data.planted_weak_region()
    X, y, _ = ds.get_X_y_data(dataset="train")
    return ds, TrXGBRegressor(n_estimators=10, max_depth=2).fit(X, y.ravel())


def hostile_result(text):
    bars = mc.barplot(x=[text, "b"], y=[1.0, 2.0])
    bars.set_title(text)
    return ValidationResult(key="diagnose_x", data=text, model="m", inputs={"label": text},
                            table=pd.DataFrame({text: [text, "ok"]}, index=[text, "r"]),
                            options=bars.render())


@pytest.mark.parametrize("text, test_name", HOSTILE)
def test_hostile_text_is_shown_as_text_and_every_chart_is_drawn(fitted, open_report, tmp_path,
                                                                text, test_name):
    ts = AuditBench(*fitted, name=text)
    ts.register("accuracy", ts.diagnose_accuracy_table())
    ts.register("groups", ts.diagnose_error_groups(n_clusters=3, rf_n_estimators=10, rf_max_depth=3))
    ts.register(test_name, hostile_result(text))
    path = tmp_path / "report.html"
    ts.export_report(str(path))
    source = path.read_text(encoding="utf-8")
    assert source.count('typeof window.echarts === "undefined"') == 1
    assert source.count(assets.read_asset(assets.ECHARTS)[:300]) == 1

    report = open_report(path)
    drawn = report.js(CHARTS_DRAWN)
    assert len(drawn) == 5 and all(drawn)  # accuracy 1, error groups 3, hostile 1
    shown = report.js("""() => ({
        title: document.querySelector('h1').innerText,
        names: Array.from(document.querySelectorAll('h2')).map(e => e.innerText),
        meta: Array.from(document.querySelectorAll('.meta')).map(e => e.innerText).join(' '),
        inputs: Array.from(document.querySelectorAll('pre')).map(e => e.innerText).join(' '),
        cells: Array.from(document.querySelectorAll('th, td')).map(e => e.innerText),
        chartTitles: Array.from(document.querySelectorAll('.figvane-chart'))
            .map(e => (e.__fvChart.getOption().title || []).map(t => t.text)).flat(),
        markup: document.querySelectorAll('img, svg, iframe, [onerror], [onload]').length,
        scripts: document.scripts.length})""")
    assert shown["title"].endswith(text) and test_name in shown["names"]
    assert text in shown["meta"] and text in shown["inputs"]
    assert shown["cells"].count(text) == 3  # column label, row label and cell
    assert text in shown["chartTitles"]
    assert shown["markup"] == 0
    assert shown["scripts"] == 1 + 5  # the library, then one per chart


def test_missing_numbers_show_as_empty_cells_and_labels_stay(open_report, tmp_path):
    table = pd.DataFrame({"score": [0.5, np.nan, np.inf], "label": ["Financial", "NaN", None]},
                         index=["r0", "r1", "r2"])
    long_table = pd.DataFrame({"v": np.arange(45.0)})
    line = mc.lineplot(x=[0, 1, 2, 3], y=[1.0, math.nan, math.inf, 2.0])
    line.set_title("NaN")
    line.set_xaxis(axis_name="Financial")
    bars = mc.barplot(x=["Financial", "NaN"], y=[math.nan, 1.0])
    ts = AuditBench(name="missing")
    ts.register("gaps", ValidationResult(
        key="diagnose_x", data="NaN", model="Financial", inputs={"alpha": math.nan},
        table={"t": table, "long": long_table},
        options={"line": line.render(), "bars": bars.render()}))
    path = tmp_path / "report.html"
    ts.export_report(str(path))

    report = open_report(path)
    assert all(report.js(CHARTS_DRAWN))
    rows = report.js("""() => Array.from(document.querySelectorAll('table')[0].rows).slice(1)
        .map(r => Array.from(r.cells).map(c => c.innerText))""")
    assert rows == [["r0", "0.5", "Financial"], ["r1", "", "NaN"], ["r2", "", ""]]
    assert report.js("document.querySelectorAll('table')[1].rows.length") == 1 + 30
    assert "showing 30 of 45 rows" in report.js("document.body.innerText")
    meta = report.js("document.querySelector('.meta').innerText")
    assert meta.split() == ["data", "NaN", "model", "Financial"]
    assert report.js("document.querySelector('pre').innerText") == '{"alpha": null}'
    options = report.js("""() => Array.from(document.querySelectorAll('.figvane-chart'))
        .map(e => { const o = e.__fvChart.getOption();
                    return {title: o.title[0].text, x: o.xAxis[0].name,
                            categories: o.xAxis[0].data || null}; })""")
    assert len(options) == 2 and options[0]["title"] == "NaN" and options[0]["x"] == "Financial"
    assert options[1]["categories"] == ["Financial", "NaN"]
