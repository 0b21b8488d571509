"""Charts in JupyterLab notebooks: the chart library reaches each page once, from the server."""

import re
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


# ---- a notebook executed headless (its kernel not started by the server with figvane's extension) ----------

JOINED = ("from IPython.display import HTML\n"
          "HTML(''.join(mc.figvane_plot(c, return_html=True, silent=True) for c in "
          "[mc.barplot(x=['a'], y=[1]), mc.lineplot([0, 1], [1, 0]), mc.histplot(x=[1, 2, 2])]))")
HEADLESS_CELLS = (["import figvane as mc"] + [chart_cell(i)[len("import figvane as mc\n"):] for i in range(28)]
                  + [JOINED, chart_cell(28, GL_CHART)[len("import figvane as mc\n"):]])
HEADLESS_CHARTS = 28 + 3 + 1
# State of every chart element of a page (nbconvert's HTML, a page of one output).
PAGE_CHARTS_JS = """
() => Array.from(document.querySelectorAll('.figvane-chart')).map(el => {
  const chart = el.__fvChart, canvas = el.querySelector('canvas');
  return {drawn: !!chart && !chart.isDisposed() && el.getAttribute('data-fv-ready') === '1',
          canvas: !!canvas && canvas.width > 0 && canvas.height > 0,
          error: el.getAttribute('data-fv-error') === '1' ? el.textContent : null};
})
"""
PAGE_SETTLED_JS = ("() => { const els = document.querySelectorAll('.figvane-chart'); return els.length > 0 && "
                   "Array.from(els).every(el => el.getAttribute('data-fv-ready') === '1' || "
                   "el.hasAttribute('data-fv-error')); }")


def execute_headless(folder, cells: list[str]):
    """The notebook of `cells` executed by nbclient (in a kernel no server started), as saved in `folder`."""
    import json
    import os

    import nbclient
    import nbformat
    from jupyter_client import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    from figvane.render import jupyter

    spec = folder / "kernels" / "python3"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python 3", "language": "python"}), encoding="utf-8")
    km = KernelManager(kernel_name="python3", kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(spec.parent)]))
    nb = nbformat.v4.new_notebook()
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    nb.cells = [nbformat.v4.new_code_cell(code) for code in cells]
    nbclient.NotebookClient(nb, km=km, timeout=600).execute(
        env={k: v for k, v in os.environ.items() if k != jupyter.ENV_NAME})
    path = folder / "headless.ipynb"
    nbformat.write(nb, str(path))
    return path, nb


@pytest.fixture(scope="module")
def headless_notebook(tmp_path_factory):
    """30 chart outputs (one of them three charts, one a 3-D chart) executed by nbclient, as saved."""
    path, nb = execute_headless(tmp_path_factory.mktemp("headless"), HEADLESS_CELLS)
    assert path.stat().st_size < 5 * 2**20
    assert len(chart_outputs(nb)) == 30
    return path


def place_notebook(lab, source, name: str, change=None):
    """Copy the executed notebook into the server's root, changed by `change(nb)`, signed as trusted there."""
    import nbformat
    from nbformat.sign import NotebookNotary

    nb = nbformat.read(str(source), as_version=4)
    if change:
        change(nb)
    NotebookNotary(data_dir=str(lab.server.data_dir)).sign(nb)
    nbformat.write(nb, str(lab.server.root / name))


def clear_first_chart(nb):
    nb.cells[1].outputs = []


def first_chart_last(nb):
    nb.cells.append(nb.cells.pop(1))


@pytest.mark.parametrize("change, server, charts", [
    (None, False, HEADLESS_CHARTS),
    (first_chart_last, False, HEADLESS_CHARTS),  # the output that carries the library is drawn after the others
    # The output that carried it was cleared: the charts get the library from the server.
    (clear_first_chart, True, HEADLESS_CHARTS - 1),
])
def test_a_notebook_executed_headless_draws_in_jupyterlab(lab, headless_notebook, change, server, charts):
    draws_in_jupyterlab(lab, headless_notebook, f"headless {change.__name__ if change else 'as saved'}.ipynb",
                        change, server, charts)


def opened_in_jupyterlab(lab, source, path: str, change, server: bool = False):
    """The page of JupyterLab with the executed notebook `source` (changed by `change`) open as `path`;
    without `server`, the server's chart route is blocked."""
    place_notebook(lab, source, path, change)
    page = lab.page()
    if not server:
        # Only the library that the notebook carries can draw the charts.
        lab.allow_console_errors("net::ERR_FAILED")
        page.page.route("**/figvane/static/**", lambda route: route.abort())
    page.open(path)
    return page


def draws_in_jupyterlab(lab, source, path: str, change, server: bool, charts: int) -> None:
    """The executed notebook `source`, opened trusted in JupyterLab (the server's chart route blocked unless
    `server`), draws its `charts` charts."""
    page = opened_in_jupyterlab(lab, source, path, change, server)
    selector = "panel.node.querySelectorAll('.jp-OutputArea-output .figvane-chart[data-fv-ready=\"1\"]').length"
    try:
        page.wait_for(path, f"{selector} === {charts}", f"{charts} charts drawn")
    finally:
        states = page.evaluate(path, CHART_STATE_JS)
    assert_all_drawn(states, charts)


def test_without_the_carrying_output_or_the_server_the_charts_say_how_to_draw(lab, headless_notebook):
    path = "headless without the library.ipynb"
    page = opened_in_jupyterlab(lab, headless_notebook, path, clear_first_chart)
    states = wait_for_charts(page, path, HEADLESS_CHARTS - 1)
    assert all(s["error"] and "does not serve figvane's chart library" in s["error"]
               and "Restart the kernel and run the notebook again" in s["error"] for s in states), states
    # Each page asks the server once for each file, not once for each chart.
    fetches = page.evaluate(path, FETCHES_JS)
    assert fetches and max(fetches.values()) == 1, fetches


def test_a_notebook_executed_headless_draws_as_nbconvert_html(chromium_browser, headless_notebook, tmp_path):
    draws_as_nbconvert_html(chromium_browser, headless_notebook, tmp_path, HEADLESS_CHARTS)


def draws_as_nbconvert_html(chromium_browser, source, tmp_path, charts: int) -> None:
    """The nbconvert HTML of the executed notebook `source`, opened offline, draws its `charts` charts."""
    import nbformat
    from nbconvert import HTMLExporter

    body, _ = HTMLExporter().from_notebook_node(nbformat.read(str(source), as_version=4))
    target = tmp_path / "headless.html"
    target.write_text(body, encoding="utf-8")
    page = chromium_browser.new_page()
    errors, outside = [], []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    # The page draws offline: what it asks for outside the file (nbconvert's script links) is refused.
    page.route("**/*", lambda route: route.continue_() if route.request.url.startswith("file:")
               else (outside.append(route.request.url), route.abort()))
    try:
        page.goto(target.as_uri(), wait_until="load")
        page.wait_for_function(PAGE_SETTLED_JS, polling=200, timeout=120_000)
        states = page.evaluate(PAGE_CHARTS_JS)
    finally:
        page.close()
    assert_all_drawn(states, charts)
    assert errors == []
    assert not any("figvane" in url for url in outside)


# The output that carries the library, a later one, the one of three charts, the 3-D one (GL only).
@pytest.mark.parametrize("index, draws", [(0, True), (5, False), (28, False), (29, False)])
def test_one_output_alone_in_a_page_draws_or_says_how(chromium_browser, headless_notebook, index, draws):
    import nbformat

    outputs = chart_outputs(nbformat.read(str(headless_notebook), as_version=4))
    page = chromium_browser.new_page()
    errors, requests = [], []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.on("request", lambda r: requests.append(r.url))
    try:
        page.set_content(fv_html.page(outputs[index]))
        page.wait_for_function(PAGE_SETTLED_JS, polling=200, timeout=60_000)
        states = page.evaluate(PAGE_CHARTS_JS)
    finally:
        page.close()
    assert errors == [] and requests == []
    if draws:
        assert_all_drawn(states, 1)
    else:
        assert states and all(s["error"] and "restart the kernel and run the notebook again" in s["error"]
                              for s in states)


# Notebook habits run headless on a built-in data set: a chart built and kept (never shown), a display
# handle updated, one chart shown twice; the number of charts each notebook shows.
HABIT_SETUP = ("from IPython.display import display\nfrom trelvo.data.frame_store import FrameStore\n"
               "ds = FrameStore()\nds.load('SimuCredit')")
HABITS = {
    "kept": (['fig = ds.solovar("Savings").plot()', 'ds.solovar("Utilization").plot()',
              'ds.solovar("Inquiries").plot()'], 2),
    "updated": (['h = display(ds.solovar("Savings").plot(), display_id=True)',
                 'h.update(ds.solovar("Utilization").plot())', 'ds.solovar("Inquiries").plot()'], 2),
    "twice": (['fig = ds.solovar("Savings").plot()\ndisplay(fig)\ndisplay(fig)', 'ds.solovar("Utilization").plot()'],
              3),
    # The only chart output, sent from another thread (whose outputs pass no output hook of the kernel).
    "thread": (['fig = ds.solovar("Savings").plot()',
                "import threading\nt = threading.Thread(target=lambda: display(fig))\nt.start()\nt.join()"], 1),
}


@pytest.fixture(scope="module")
def habit_notebooks(tmp_path_factory):
    return {name: execute_headless(tmp_path_factory.mktemp(f"habit-{name}"), [HABIT_SETUP, *cells])[0]
            for name, (cells, _) in HABITS.items()}


@pytest.mark.parametrize("habit", list(HABITS))
def test_notebook_habits_executed_headless_draw_in_jupyterlab_without_the_server(lab, habit_notebooks, habit):
    draws_in_jupyterlab(lab, habit_notebooks[habit], f"habit {habit}.ipynb", None, False, HABITS[habit][1])


@pytest.mark.parametrize("habit", list(HABITS))
def test_notebook_habits_executed_headless_draw_as_nbconvert_html(chromium_browser, habit_notebooks, habit,
                                                                   tmp_path):
    draws_as_nbconvert_html(chromium_browser, habit_notebooks[habit], tmp_path, HABITS[habit][1])


def collapse_first_chart(nb):
    """The carrying output collapsed, as JupyterLab saves "Collapse Selected Outputs"."""
    nb.cells[1].metadata.update({"collapsed": True, "jupyter": {"outputs_hidden": True}})


def test_a_collapsed_carrying_output_leaves_words_that_name_what_draws_the_charts(lab, headless_notebook):
    path = "headless collapsed.ipynb"
    page = opened_in_jupyterlab(lab, headless_notebook, path, collapse_first_chart)
    states = wait_for_charts(page, path, HEADLESS_CHARTS - 1)
    words = {s["error"] for s in states}
    assert len(words) == 1 and None not in words, words
    [text] = words
    # Running the notebook again would carry the library into the same collapsed output: that is the
    # advice only once every output is expanded.
    assert "Expand All Outputs" in text and "install figvane where the Jupyter server runs" in text
    assert "Restart the kernel" not in text
    assert text.index("run the notebook again") > text.index("once every output is expanded") > 0
    page.command(path, "notebook:show-all-cell-outputs")
    selector = "panel.node.querySelectorAll('.jp-OutputArea-output .figvane-chart[data-fv-ready=\"1\"]').length"
    page.wait_for(path, f"{selector} === {HEADLESS_CHARTS}", "the charts drawn after expanding")
    assert_all_drawn(page.evaluate(path, CHART_STATE_JS), HEADLESS_CHARTS)


def test_a_collapsed_carrying_output_draws_as_nbconvert_html(chromium_browser, headless_notebook, tmp_path):
    import nbformat

    nb = nbformat.read(str(headless_notebook), as_version=4)
    collapse_first_chart(nb)
    source = tmp_path / "collapsed.ipynb"
    nbformat.write(nb, str(source))
    draws_as_nbconvert_html(chromium_browser, source, tmp_path, HEADLESS_CHARTS)


# A result of four charts (the third 3-D) as one output: outside a kernel, and in a widget output of a
# notebook executed headless.
SEVERAL = ("import figvane as mc\nfrom trelvo.utils.results import ValidationResult\n"
           "several = ValidationResult('k', options={'bar': mc.barplot(x=['a'], y=[1]).render(), "
           "'line': mc.lineplot([0, 1], [1, 0]).render(), "
           "'cloud': mc.scatter3Dplot(x=[0, 1], y=[1, 0], z=[1, 1], sampling=False).render(), "
           "'more': {'hist': mc.histplot(x=[1, 2, 2]).render()}})")


def several_outside_a_kernel(tmp_path) -> str:
    namespace: dict = {}
    exec(SEVERAL, namespace)
    return namespace["several"].plot().data


def several_in_a_widget_output(tmp_path) -> str:
    _, nb = execute_headless(tmp_path, [SEVERAL + "\nimport ipywidgets\nout = ipywidgets.Output()\n"
                                        "with out:\n    display(several.plot())\nout"])
    state = nb.metadata["widgets"]["application/vnd.jupyter.widget-state+json"]["state"]
    [markup] = [out["data"]["text/html"] for widget in state.values()
                for out in widget["state"].get("outputs", []) if "text/html" in out.get("data", {})]
    return markup


@pytest.mark.parametrize("made", [several_outside_a_kernel, several_in_a_widget_output])
def test_one_output_of_several_charts_draws_offline_with_one_copy_of_the_library(chromium_browser, tmp_path,
                                                                                  made):
    markup = made(tmp_path)
    assert markup.count(assets.read_asset(assets.ECHARTS)) == 1
    assert markup.count(assets.read_asset(assets.ECHARTS_GL)) == 1
    page = chromium_browser.new_page()
    errors, requests = [], []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.on("request", lambda r: requests.append(r.url))
    try:
        page.set_content(fv_html.page(markup))
        page.wait_for_function(PAGE_SETTLED_JS, polling=200, timeout=60_000)
        states = page.evaluate(PAGE_CHARTS_JS)
    finally:
        page.close()
    assert errors == [] and requests == []
    assert_all_drawn(states, 4)


def test_one_chart_shown_twice_draws_twice_through_the_server(lab):
    path = "shown twice.ipynb"
    lab.server.write_notebook(path, [HABIT_SETUP + '\nfig = ds.solovar("Savings").plot()',
                                     "display(fig)\ndisplay(fig)"])
    page = lab.page().open(path)
    page.run_all(path)
    assert_all_drawn(wait_for_charts(page, path, 2), 2)
    page.save(path)
    ids = [re.findall(r'class="figvane-chart" id="([^"]+)"', markup) for markup in chart_outputs(
        lab.server.read_notebook(path))]
    assert len(ids) == 2 and ids[0] != ids[1]  # each output with an element of its own
