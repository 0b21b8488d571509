"""Weight of a saved notebook holding the data summary panel and 30 charts.

A JupyterLab server of this environment (the browser tests' harness,
tests/browser/jupyterlab.py) and headless Chromium open a notebook that shows
the data summary panel on TaiwanCredit (30000 rows, 24 columns) on its
"Numeric" tab (its table and histogram), and 30 charts of the same data set,
each in an ``Output`` widget as a panel draws them: histograms of the 20
numerical features, bar charts of the 4 categorical ones and density charts of
6 numerical ones. With JupyterLab's "save widget state" setting on (set through
the settings API and reset after), the notebook is saved and the size of the
.ipynb file is printed against the 5 MB bound, with the part that the widget
state takes. The run fails (exit status 1) above the bound. The server runs
under the interpreter of the environment JupyterLab is installed in, whose
prefix holds the widget extensions, also when this script runs in the
benchmark environment.

The same bound holds for a notebook that no server with figvane's extension
ran (nbclient executes it headless, as validation reports are run): 30 cells of
``solovar(...).plot()`` on TaiwanCredit, each output a density or bar chart. The
size of the saved .ipynb is printed against the bound, with the number of
outputs that carry the chart library (at most one copy in any of them). A
second headless notebook shows one result of 17 charts joined into one output,
as a cell's result, in a widget ``Output`` and from another thread, and one
chart from another thread: each of those outputs holds one copy.

Run with ``.venv/bin/python benchmarks/bench_notebook_weight.py`` (needs
Debian's chromium; everything stays on 127.0.0.1).
"""

import importlib.util
import json
import sys
import tempfile
from pathlib import Path

from _harness import check, lab_python, target

ROOT = Path(__file__).resolve().parents[1]
BOUND_MB = 5.0
CHARTS = 30
WAIT_MS = 120_000
SETTINGS = "/lab/api/settings/@jupyter-widgets/jupyterlab-manager:plugin"


def load_harness():
    """tests/browser/jupyterlab.py, under a name that does not hide the jupyterlab package."""
    spec = importlib.util.spec_from_file_location("_lab_harness", ROOT / "tests" / "browser" / "jupyterlab.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


PANEL = '''
import gc
from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.profile_panel import ProfilePanel
exp = Experiment("notebook-weight")
exp.data_load("Demo-TwCredit")
shown = exp.data_summary()
[panel] = [o for o in gc.get_objects() if type(o) is ProfilePanel]
shown
'''

# The charts a user draws next to the panel, from the panel's own data summary
# and sized as the panel sizes its charts.
CHARTS_CELL = f'''
import ipywidgets
from trelvo.dashboard.utils.charts import draw_chart

numerical = panel.numerical_table_pd["name"].tolist()
categorical = panel.categorical_table_pd["name"].tolist()
picks = ([(name, {{"plot_type": "histogram", "bins": 10}}) for name in numerical]
         + [(name, {{}}) for name in categorical]
         + [(name, {{"plot_type": "density"}}) for name in numerical])[:{CHARTS}]
outputs = []
for name, keywords in picks:
    out = ipywidgets.Output()
    options = panel.eda_obj.run(name, dataset="main", **keywords).options
    draw_chart(out, options, width=panel.flex_width(), height=panel.flex_height(cols=2, rows=2))
    outputs.append(out)
print(len(outputs), "charts:", len(numerical), "numerical,", len(categorical), "categorical")
ipywidgets.VBox(outputs)
'''

HEADLESS_SETUP = '''
from trelvo.data.frame_store import FrameStore
ds = FrameStore()
ds.load("TaiwanCredit")
columns = list(ds.data.columns)
'''
HEADLESS_CELL = "ds.solovar(columns[{i}]).plot()"
# A piece of ECharts' own code: how many copies of the library an output holds.
LIBRARY_PIECE_AT = 500_000


JOINED_CHARTS = 17
# One result of 17 charts: a cell's result, in a widget output, from another thread; one chart from a thread.
JOINED_CELLS = [
    HEADLESS_SETUP + "import threading\nimport ipywidgets\nfrom IPython.display import display\n"
    "from trelvo.utils.results import ValidationResult\n"
    f"result = ValidationResult('k', options={{c: ds.solovar(c).options for c in columns[:{JOINED_CHARTS}]}})",
    "result.plot()",
    "out = ipywidgets.Output()\nwith out:\n    display(result.plot())\nout",
    "t = threading.Thread(target=lambda: display(result.plot()))\nt.start()\nt.join()",
    "fig = ds.solovar(columns[0]).plot()\nt = threading.Thread(target=lambda: display(fig))\nt.start()\nt.join()",
]


def execute_headless(folder, name: str, cells: list[str]):
    """The notebook of `cells` executed by nbclient in a kernel that no server started, saved in `folder`."""
    import os

    import nbclient
    import nbformat
    from jupyter_client import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    from figvane.render import jupyter

    spec = Path(folder) / name / "kernels" / "python3"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [lab_python(), "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python 3", "language": "python"}), encoding="utf-8")
    km = KernelManager(kernel_name="python3", kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(spec.parent)]))
    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_code_cell(code) for code in cells]
    nbclient.NotebookClient(nb, km=km, timeout=600).execute(
        env={k: v for k, v in os.environ.items() if k != jupyter.ENV_NAME})
    path = Path(folder) / f"{name}.ipynb"
    nbformat.write(nb, str(path))
    return path, nb


def chart_outputs(nb) -> list[str]:
    """The HTML of each chart output of the notebook: the cells' and those kept in widget state."""
    state = nb.metadata.get("widgets", {}).get("application/vnd.jupyter.widget-state+json", {}).get("state", {})
    outputs = [out for cell in nb.cells for out in cell.outputs] + [
        out for widget in state.values() for out in widget.get("state", {}).get("outputs", []) or []]
    return [out["data"]["text/html"] for out in outputs
            if "figvane-chart" in out.get("data", {}).get("text/html", "")]


def copies(markup: str) -> int:
    from figvane.render import assets

    return markup.count(assets.read_asset(assets.ECHARTS)[LIBRARY_PIECE_AT:LIBRARY_PIECE_AT + 80])


def headless_weight(folder):
    """(size of the saved notebook in MB, library copies of each chart output) of the headless route."""
    cells = [HEADLESS_SETUP] + [HEADLESS_CELL.format(i=i % 24) for i in range(CHARTS)]
    path, nb = execute_headless(folder, "headless", cells)
    return path.stat().st_size / 1e6, [copies(markup) for markup in chart_outputs(nb)]


def headless_joined(folder):
    """(charts, library copies) of each chart output of the notebook of JOINED_CELLS."""
    _, nb = execute_headless(folder, "joined", JOINED_CELLS)
    return [(markup.count('class="figvane-chart"'), copies(markup)) for markup in chart_outputs(nb)]


def main():
    with tempfile.TemporaryDirectory(prefix="trelvo-headless-") as folder:
        headless_mb, carried = headless_weight(folder)
        joined = headless_joined(folder)
    print(f"headless (nbclient): saved notebook {headless_mb:.2f} MB, {len(carried)} chart outputs, "
          f"{sum(1 for c in carried if c)} carrying the chart library")
    ok = check("headless: every chart output carries the library at most once", max(carried, default=0) <= 1,
               f"most copies in one output: {max(carried, default=0)}")
    ok = target("saved notebook, 30 solovar outputs executed headless", headless_mb, "<", BOUND_MB, "MB") and ok
    ok = check("headless: 30 chart outputs", len(carried) == CHARTS, f"{len(carried)} outputs") and ok
    print("headless (nbclient), one result of 17 charts as a cell's result, in a widget output and from a thread, "
          "one chart from a thread: (charts, library copies) per output", joined)
    expected = [(JOINED_CHARTS, 1)] * 3 + [(1, 1)]
    ok = check("headless: a 17-chart output (cell, widget, thread) and a thread's chart carry one copy each",
               sorted(joined) == sorted(expected), f"copies per output: {[c for _, c in joined]}") and ok

    harness = load_harness()
    from playwright.sync_api import expect, sync_playwright

    from figvane.render import export

    path = "notebook weight.ipynb"
    with tempfile.TemporaryDirectory(prefix="trelvo-weight-") as home, \
            harness.JupyterLab(Path(home), python=lab_python()) as lab, sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=export.chromium_path(), headless=True,
                                     args=export.LAUNCH_ARGS + export.GL_ARGS)
        blocked = []
        context = browser.new_context(viewport={"width": 1280, "height": 900}, service_workers="block")
        context.route("**/*", harness.only_loopback(blocked))
        lab.api("PUT", SETTINGS, {"raw": json.dumps({"saveState": True})})
        try:
            lab.write_notebook(path, [PANEL, CHARTS_CELL])
            page = harness.LabPage(lab, context)
            page.open(path)
            page.run_cells(path, [0])
            page.page.locator(".trelvo-panel .trelvo-title").wait_for(timeout=WAIT_MS)
            # The panel on its "Numeric" tab: the feature table and a histogram.
            page.page.locator(".trelvo-tabs .v-tab", has_text="Numeric").click()
            page.page.locator('.trelvo-content .figvane-chart[data-fv-ready="1"]').wait_for(timeout=WAIT_MS)
            page.run_cells(path, [1])
            print(page.cell_text(path, 1).splitlines()[0])
            drawn = page.output(1).locator('.figvane-chart[data-fv-ready="1"]')
            expect(drawn).to_have_count(CHARTS, timeout=WAIT_MS)
            page.save(path)
            problems = page.problems() + [f"blocked request: {url}" for url in blocked]
            page.close()
        finally:
            lab.api("PUT", SETTINGS, {"raw": "{}"})
            context.close()
            browser.close()

        saved = lab.root / path
        size_mb = saved.stat().st_size / 1e6
        notebook = json.loads(saved.read_text(encoding="utf-8"))
        widgets = notebook.get("metadata", {}).get("widgets", {})
        state = widgets.get("application/vnd.jupyter.widget-state+json", {}).get("state", {})
        state_mb = len(json.dumps(widgets)) / 1e6
        in_state = json.dumps(state).count('class=\\"figvane-chart\\"')

    if problems:
        print("page problems:\n" + "\n".join(problems))
    print(f"saved notebook: {size_mb:.2f} MB (widget state {state_mb:.2f} MB, {len(state)} widget models, "
          f"{in_state} charts in the state)")
    print(f"bound: {BOUND_MB:.1f} MB; size / bound: {size_mb / BOUND_MB:.3f}")
    if not state or in_state < CHARTS + 1:
        sys.exit("the saved notebook does not hold the widget state of the charts")
    if not target("saved notebook, panel and 30 charts", size_mb, "<", BOUND_MB, "MB") or not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
