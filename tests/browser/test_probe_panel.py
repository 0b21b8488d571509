"""The model test panel in JupyterLab: the four tests, a click on a drift bar, and models
deleted in the registry while the panel is open."""

import pytest
from playwright.sync_api import expect

from .panel_notebooks import (IMPORTS, MODEL_IMPORTS, open_and_run, registered_elastic_nets,
                              workspace_from)

pytestmark = pytest.mark.browser

WAIT_MS = 120_000

# The noise is large only where c > 0.5: the unreliable, non-robust and worst
# samples lie there, so c is the input that shifts most between the groups.
SETUP = IMPORTS + MODEL_IMPORTS + r'''
from threadpoolctl import threadpool_limits

rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(400, 3)), columns=["a", "b", "c"])
scale = np.where(frame["c"] > 0.5, 3.0, 0.05)
frame["y"] = 2 * frame["a"] - frame["b"] + scale * rng.normal(size=400)
''' + workspace_from("probe-planted", "probe-browser", test_ratio=0.5) \
    + registered_elastic_nets({"lin": 0.01, "wide": 1.0}) + r'''
threadpool_limits(limits=1, user_api="openmp")  # quick on a busy machine too
'''

OPEN = "from trelvo.dashboard.panels.probe_panel import ModelProbePanel\n" \
       "panel = ModelProbePanel(experiment=ws)\npanel.show_panel()"

DELETE = 'ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)' \
         '.delete_registered_model(name=%r, dataset=ws.ds.name)'

DRAWN = """els => els.map(el => { const c = el.__fvChart, canvas = el.querySelector('canvas');
    return !!c && !c.isDisposed() && !!canvas && canvas.width > 0; })"""
# The page position of the middle of bar `index` of the chart around `el`.
BAR_POINT = """(el, index) => {
    const chart = el.__fvChart, option = chart.getOption();
    const name = option.xAxis[0].data[index], value = option.series[0].data[index].value[1];
    const [x, y] = chart.convertToPixel({xAxisIndex: 0, yAxisIndex: 0}, [name, value / 2]);
    const box = el.getBoundingClientRect();
    return {name: name, x: box.left + x, y: box.top + y};
}"""
# The column of a density chart, and how many points each of its curves has.
DENSITY = """el => { const o = el.__fvChart.getOption();
    return {column: o.xAxis[0].name, points: o.series.map(s => (s.data || []).length)}; }"""
BARS = "el => el.__fvChart.getOption().xAxis[0].data"


def drawn_charts(locator, count):
    charts = locator.locator('.figvane-chart[data-fv-ready="1"]')
    expect(charts).to_have_count(count, timeout=WAIT_MS)
    assert charts.evaluate_all(DRAWN) == [True] * count
    return charts


def open_tab(out, name):
    out.locator(".trelvo-tabs .v-tab", has_text=name).click()
    expect(out.locator(".trelvo-tabs .v-tab--active")).to_have_text(name, timeout=WAIT_MS)


def density_column(view):
    """The column of the density chart in `view`; both of its curves must have points."""
    (density,) = drawn_charts(view, 1).all()
    drawn = density.evaluate(DENSITY)
    assert len(drawn["points"]) == 2 and min(drawn["points"]) > 0, drawn
    return drawn["column"]


def test_the_four_tests_and_a_click_on_a_drift_bar(lab):
    path = "model test.ipynb"
    page = open_and_run(lab, path, [SETUP, OPEN])
    out = page.output(1)
    expect(out.locator(".trelvo-title")).to_have_text("Model Test", timeout=WAIT_MS)
    expect(out.locator(".trelvo-model-select .v-select__selection")).to_have_text("lin")
    expect(out.locator(".trelvo-data-select .v-select__selection")).to_have_text("test")

    # Performance: the score table and the chart; no drift chart
    rows = out.locator(".trelvo-probe-scores tbody tr")
    expect(rows).to_have_count(3, timeout=WAIT_MS)
    assert [r.locator("td").first.inner_text().strip() for r in rows.all()] == ["train", "test", "GAP"]
    headers = [h.strip() for h in out.locator(".trelvo-probe-scores thead th").all_inner_texts()]
    assert headers == ["Split", "MSE", "MAE", "R2"]
    drawn_charts(out.locator(".trelvo-content .trelvo-probe-performance"), 1)
    expect(out.locator(".trelvo-probe-drift")).to_be_hidden()
    page.screenshot("performance")

    # The three tests with sample groups: their chart, the drift bars and the density of the top bar
    for name in ("Reliability", "Robustness", "Resilience"):
        open_tab(out, name)
        content = out.locator(".trelvo-content .trelvo-probe-" + name.lower())
        drawn_charts(content, 3)
        drift = content.locator(".trelvo-probe-bars")
        (bars,) = drawn_charts(drift, 1).all()
        columns = bars.evaluate(BARS)
        assert sorted(columns) == ["a", "b", "c", "y"]
        if name != "Robustness":
            assert [c for c in columns if c != "y"][0] == "c"  # the planted region
        assert density_column(content.locator(".trelvo-probe-density")) == columns[0]
        content.locator(".trelvo-probe-density").scroll_into_view_if_needed()
        page.screenshot(name.lower())
    assert out.locator(".trelvo-error").count() == 0

    # a click on another bar draws the density of its column
    content = out.locator(".trelvo-content .trelvo-probe-resilience")
    (bars,) = drawn_charts(content.locator(".trelvo-probe-bars"), 1).all()
    bars.scroll_into_view_if_needed()
    point = bars.evaluate(BAR_POINT, 1)
    page.page.mouse.click(point["x"], point["y"])
    view = content.locator(".trelvo-probe-density")
    page.page.wait_for_function(
        "([el, name]) => { const c = el.querySelector('.figvane-chart'); return !!c && !!c.__fvChart"
        " && c.__fvChart.getOption().xAxis[0].name === name; }",
        arg=[view.element_handle(), point["name"]], timeout=WAIT_MS)
    legend = view.locator(".figvane-chart").evaluate("el => el.__fvChart.getOption().legend[0].data")
    assert legend == ["Worst", "Base"] and density_column(view) == point["name"]
    page.screenshot("clicked")

    # the latest result of the tab on view is registered with the workspace
    out.locator(".trelvo-register-btn").click()
    dialog = page.page.locator(".v-dialog--active")
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    dialog.locator("input").fill("worst samples")
    dialog.locator(".trelvo-register-confirm").click()
    expect(page.page.locator(".trelvo-notice .v-snack__content")).to_have_text(
        "Result registered", timeout=WAIT_MS)
    assert page.kernel_state(path, 'ws.list_testsuite()["Name"].tolist()') == ["worst samples"]
    assert page.kernel_state(path, "repr(panel.last_error)") == "None"

    # a model deleted in the registry meanwhile is no longer offered when the select opens
    page.run_code(path, DELETE % "wide")
    select = out.locator(".trelvo-model-select")
    select.scroll_into_view_if_needed()
    select.locator(".v-select__slot").click()
    menu = page.page.locator(".v-menu__content.menuable__content__active")
    expect(menu.locator(".v-list-item__title")).to_have_text(["lin"], timeout=WAIT_MS)
    expect(select.locator(".v-select__selection")).to_have_text("lin")
    page.screenshot("deleted model not offered")
    out.locator(".trelvo-title").click()  # closes the menu
    expect(menu).to_have_count(0, timeout=WAIT_MS)

    # the model in use deleted too: the next tab shows why nothing can be tested
    page.run_code(path, DELETE % "lin")
    out.locator(".trelvo-tabs .v-tab", has_text="Performance").click()
    expect(out.locator(".trelvo-content .trelvo-loading-alert")).to_contain_text(
        "No model is selected", timeout=WAIT_MS)
    expect(select.locator(".v-select__selection")).to_have_count(0)
    out.locator(".trelvo-content").scroll_into_view_if_needed()
    page.screenshot("model in use deleted")
    assert page.kernel_state(path, "[repr(panel.last_error), panel.model_select.items]") == [
        "None", []]
    assert out.locator(".trelvo-error").count() == 0
