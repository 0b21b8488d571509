"""Charts in JupyterLab notebooks: the chart library reaches each page once, from the server."""

import sys

import pytest

import figvane as mc
from figvane.render import assets
from figvane.render import html as fv_html

pytestmark = pytest.mark.browser

PRELUDE = "import sys\nprint(sys.prefix)"
CHARTS = [
    "mc.barplot(x=['a', 'b', 'c'], y=[{i}, 2, 3])",
    "mc.lineplot([0, 1, 2], [1, {i}, 0])",
    "mc.heatmap([[1, {i}], [3, 4]], row_names=['r1', 'r2'], col_names=['c1', 'c2'])",
    "mc.scatterplot(x=[0, 1, 2, 3], y=[{i}, 1, 0, 2])",
    "mc.histplot(x=[0.1 * k for k in range({i} + 20)])",
    "mc.boxplot(x=['g'] * 5 + ['h'] * 5, y=list(range({i}, {i} + 10)))",
]
GL_CHART = "mc.scatter3Dplot(x=[0, 1, 2], y=[1, 0, 2], z=[{i}, 1, 0], sampling=False)"

# State of every chart element in the notebook's output areas.
CHART_STATE_JS = """
return Array.from(panel.node.querySelectorAll('.jp-OutputArea-output .figvane-chart')).map(el => {
  const chart = el.__fvChart, canvas = el.querySelector('canvas');
  return {drawn: !!chart && !chart.isDisposed() && el.getAttribute('data-fv-ready') === '1',
          canvas: !!canvas && canvas.width > 0 && canvas.height > 0,
          error: el.getAttribute('data-fv-error') === '1' ? el.textContent : null};
});
"""
# How often the page fetched each served file.
FETCHES_JS = """
const names = performance.getEntriesByType('resource').map(e => e.name).filter(n => n.includes('/figvane/static/'));
const counts = {};
names.forEach(n => { const f = n.split('/figvane/static/')[1].split('?')[0]; counts[f] = (counts[f] || 0) + 1; });
return counts;
"""


def chart_cell(i: int, template: str | None = None) -> str:
    expr = (template or CHARTS[i % len(CHARTS)]).format(i=i + 1)
    return f"import figvane as mc\nmc.figvane_plot({expr})"


def wait_for_charts(page, path: str, count: int) -> list[dict]:
    page.wait_for(path, "panel.node.querySelectorAll('.jp-OutputArea-output .figvane-chart').length === "
                     f"{count} && Array.from(panel.node.querySelectorAll('.jp-OutputArea-output .figvane-chart'))"
                     ".every(el => el.getAttribute('data-fv-ready') === '1' || el.hasAttribute('data-fv-error'))",
               f"{count} charts drawing")
    return page.evaluate(path, CHART_STATE_JS)


def assert_all_drawn(states: list[dict], count: int) -> None:
    assert len(states) == count
    assert [s["error"] for s in states if s["error"]] == []
    assert all(s["drawn"] and s["canvas"] for s in states), states


def chart_outputs(nb) -> list[str]:
    return [out["data"]["text/html"] for cell in nb.cells for out in cell.get("outputs", [])
            if "text/html" in out.get("data", {})]


def test_thirty_charts_load_the_library_once_and_draw_again_after_reopening(lab):
    path = "thirty charts.ipynb"
    cells = [PRELUDE] + [chart_cell(i) for i in range(29)] + [chart_cell(29, GL_CHART)]
    lab.server.write_notebook(path, cells)

    first = lab.page().open(path)
    first.run_all(path)
    assert_all_drawn(wait_for_charts(first, path, 30), 30)
    assert first.evaluate(path, FETCHES_JS) == {"echarts.min.js": 1, "runtime.js": 1, "echarts-gl.min.js": 1}
    first.save(path)
    first.close()

    saved = lab.server.root / path
    assert saved.stat().st_size < 5 * 2**20
    nb = lab.server.read_notebook(path)
    assert nb.cells[0].outputs[0]["text"].strip() == sys.prefix  # the kernel is this environment's Python
    outputs = chart_outputs(nb)
    assert len(outputs) == 30 and max(map(len, outputs)) < 50_000

    again = lab.page().open(path)
    assert_all_drawn(wait_for_charts(again, path, 30), 30)
    assert again.evaluate(path, FETCHES_JS) == {"echarts.min.js": 1, "runtime.js": 1, "echarts-gl.min.js": 1}


def test_charts_draw_after_out_of_order_runs_and_a_cleared_first_output(lab):
    path = "partial.ipynb"
    lab.server.write_notebook(path, [chart_cell(i) for i in range(4)])
    page = lab.page().open(path)
    page.run_cells(path, [3, 1, 2, 0])
    page.clear_output(path, 0)
    page.save(path)
    page.close()

    nb = lab.server.read_notebook(path)
    assert nb.cells[0].outputs == [] and len(chart_outputs(nb)) == 3
    counts = [nb.cells[i].execution_count for i in (3, 1, 2)]
    assert counts == sorted(counts)

    again = lab.page().open(path)
    assert_all_drawn(wait_for_charts(again, path, 3), 3)


def test_a_chart_whose_library_cannot_be_loaded_says_so(lab):
    path = "blocked.ipynb"
    lab.server.write_notebook(path, [chart_cell(i) for i in range(2)])
    page = lab.page().open(path)
    page.run_all(path)
    wait_for_charts(page, path, 2)
    page.save(path)
    page.close()

    lab.allow_console_errors("net::ERR_FAILED")
    blocked = lab.page()
    blocked.page.route("**/figvane/static/**", lambda route: route.abort())
    states = wait_for_charts(blocked.open(path), path, 2)
    assert all(s["error"] and "could not be loaded from the Jupyter server" in s["error"] for s in states)


def test_outside_a_jupyter_server_the_chart_says_what_it_needs(chromium_browser):
    page = chromium_browser.new_page()
    requests = []
    page.on("request", lambda r: requests.append(r.url))
    try:
        page.set_content(fv_html.page(fv_html.chart_fragment(mc.barplot(x=["a"], y=[1]), library="server")[1]))
        page.wait_for_selector('.figvane-chart[data-fv-error="1"]', state="attached", timeout=10_000)
        text = page.inner_text(".figvane-chart")
    finally:
        page.close()
    assert "figvane_save" in text and "JupyterLab" in text
    assert requests == []


@pytest.mark.parametrize("path, token, status", [
    ("figvane/static/echarts.min.js", True, 200),
    ("figvane/static/echarts-gl.min.js", True, 200),
    ("figvane/static/runtime.js", True, 200),
    ("figvane/static/runtime.js", False, None),  # the server's login is required
    ("figvane/static/loader.js", True, 404),
    ("figvane/static/RUNTIME.JS", True, 404),
    ("figvane/static/..%2Fjupyter%2F__init__.py", True, 404),
    ("figvane/static/%2e%2e/%2e%2e/assets/echarts.min.js", True, 404),
    ("figvane/static/runtime.js/..%2F..%2Fhtml.py", True, 404),
])
def test_the_route_serves_only_the_packaged_files_by_name(jupyterlab, path, token, status):
    code, headers, body = jupyterlab.request("GET", path, token=token)
    if status is None:
        assert code in (302, 401, 403) and b"__figvane" not in body
        return
    assert code == status
    if status == 200:
        name = path.rsplit("/", 1)[1]
        assert body == assets.served_bytes(name)
        assert headers["Content-Type"].startswith("text/javascript")
        assert headers["X-Content-Type-Options"] == "nosniff"


def test_the_library_version_in_the_url_decides_how_long_it_is_cached(jupyterlab):
    current = jupyterlab.request("GET", f"figvane/static/runtime.js?v={assets.assets_version()}")[1]
    stale = jupyterlab.request("GET", "figvane/static/runtime.js?v=0")[1]
    assert "immutable" in current["Cache-Control"] and stale["Cache-Control"] == "no-cache"
