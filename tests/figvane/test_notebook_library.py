"""Where notebook outputs get the chart library from: the Jupyter server's route, or embedded."""

import json
import logging
import os
import re
import subprocess
import sys

import pytest

import figvane as mc
from figvane.render import assets, jupyter
from figvane.render import html as fv_html
from figvane.render import utils as render_utils

EVIL = "</script><img src=x onerror=alert(1)>\u2028&amp;"
LIBRARY_MARK = "window.echarts === \"undefined\""


def loader_options(markup: str) -> dict:
    match = re.search(r"\}\)\(el, cfg, opts, (\{.*?\})\);", markup)
    assert match, "loader call not found"
    return json.loads(match.group(1))


@pytest.mark.parametrize("value, served", [
    (None, False),
    ("{ppid}:{version}", True),
    ("{ppid}:0123456789abcdef", False),  # the server has other files
    ("{other}:{version}", False),  # inherited from a server by a process it did not start as a kernel
    ("{ppid}", False),
    ("", False),
])
def test_outputs_use_the_served_library_only_in_a_kernel_of_a_serving_server(monkeypatch, value, served):
    if value is None:
        monkeypatch.delenv(jupyter.ENV_NAME, raising=False)
    else:
        monkeypatch.setenv(jupyter.ENV_NAME, value.format(ppid=os.getppid(), other=os.getppid() + 1,
                                                          version=assets.assets_version()))
    chart = mc.barplot(x=["a"], y=[1])
    markup = mc.figvane_plot(chart, return_html=True, silent=True)
    assert (LIBRARY_MARK not in markup) is served
    assert ("figvane/static/" in markup) is served
    if served:
        assert len(markup) < 20_000
    # Files always carry the library.
    assert LIBRARY_MARK in render_utils.chart_html(chart)


def test_saved_html_embeds_the_library_inside_a_serving_kernel(monkeypatch, tmp_path):
    monkeypatch.setenv(jupyter.ENV_NAME, f"{os.getppid()}:{assets.assets_version()}")
    written = mc.figvane_save(mc.barplot(x=["a"], y=[1]), file_name=str(tmp_path / "chart"), format="html")
    assert LIBRARY_MARK in open(written, encoding="utf-8").read()


@pytest.mark.parametrize("library, carry, extra", [
    ("server", (), {}),
    ("shared", (), {"shared": True}),
    ("shared", ("core", "gl"), {"shared": True}),
])
def test_served_fragment_keeps_the_escaping_and_asks_for_gl_only_for_3d_charts(library, carry, extra):
    chart = mc.barplot(x=[EVIL, "ok"], y=[1, 2])
    chart.set_title(EVIL)
    markup = fv_html.chart_fragment(chart, library=library, carry=carry)[1]
    assert markup.count("</script>") == 1 and markup.rstrip().endswith("</script>")
    body = re.findall(r"<script[^>]*>(.*?)</script>", markup, flags=re.S)[-1].split("var cfg =", 1)[1]
    for raw in ("</script", "<img", "\u2028", "&amp;"):
        assert raw not in body
    cfg = json.loads(re.search(r"var cfg = (\{.*?\});\n", markup).group(1))
    assert cfg["title"]["text"] == EVIL
    assert loader_options(markup) == {"version": assets.assets_version(), "gl": False, **extra}
    cloud = fv_html.chart_fragment(mc.scatter3Dplot(x=[1], y=[1], z=[1]), library=library, carry=carry)[1]
    assert loader_options(cloud)["gl"] is True


def test_unknown_library_mode_is_refused():
    with pytest.raises(ValueError, match="embed, server, shared"):
        fv_html.chart_fragment(mc.barplot(x=["a"], y=[1]), library="cdn")


def test_served_files_are_the_embedded_blocks_and_nothing_else():
    embedded = render_utils.chart_html(mc.scatter3Dplot(x=[1], y=[1], z=[1]))
    for name in assets.SERVED_FILES:
        assert assets.served_bytes(name).decode("utf-8") in embedded
    for name in ("loader.js", "../assets.py", "echarts.min.js.map", ""):
        with pytest.raises(KeyError):
            assets.served_bytes(name)


class _FakeWebApp:
    def __init__(self):
        self.settings = {"base_url": "/user/a/"}
        self.handlers = []

    def add_handlers(self, host, handlers):
        self.handlers += handlers


class _FakeServer:
    def __init__(self):
        self.web_app = _FakeWebApp()
        self.log = logging.getLogger("fake-jupyter-server")


def test_extension_registers_its_route_and_announces_itself_to_kernels(monkeypatch):
    monkeypatch.setenv(jupyter.ENV_NAME, "")
    server = _FakeServer()
    jupyter._load_jupyter_server_extension(server)
    assert os.environ[jupyter.ENV_NAME] == f"{os.getpid()}:{assets.assets_version()}"
    [(pattern, handler)] = server.web_app.handlers
    route = re.compile(pattern + "$")
    assert route.match("/user/a/figvane/static/runtime.js")
    assert not route.match("/user/a/figvane/static/../html.py")
    assert not route.match("/user/a/figvane/static/loader.js")
    assert handler.__name__ == "ChartLibraryHandler"


def test_extension_without_the_library_files_leaves_outputs_embedding(monkeypatch, tmp_path, caplog):
    monkeypatch.setenv(jupyter.ENV_NAME, "")
    monkeypatch.setattr(assets, "ASSETS_DIR", tmp_path)
    for cached in (assets.read_asset, assets.served_bytes, assets.assets_version):
        cached.cache_clear()
    try:
        server = _FakeServer()
        with caplog.at_level(logging.WARNING, logger="fake-jupyter-server"):
            jupyter._load_jupyter_server_extension(server)
        assert server.web_app.handlers == [] and os.environ[jupyter.ENV_NAME] == ""
        assert "copy_assets.py" in caplog.text
    finally:
        for cached in (assets.read_asset, assets.served_bytes, assets.assets_version):
            cached.cache_clear()


def test_importing_figvane_does_not_load_the_jupyter_server():
    code = "import sys, figvane; print(sorted(m for m in ('jupyter_server', 'tornado') if m in sys.modules))"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == "[]"


# ---- kernels that the server with the extension did not start ------------------------------------------

CORE_PIECE = assets.read_asset(assets.ECHARTS)[500_000:500_080]
GL_PIECE = assets.read_asset(assets.ECHARTS_GL)[100_000:100_080]
BAR = "mc.figvane_plot(mc.barplot(x=['a', 'b'], y=[1, 2]))"
CLOUD = "mc.scatter3Dplot(x=[0, 1], y=[1, 0], z=[1, 1], sampling=False)"
# Several charts (one of them 3-D) joined into one output, as ValidationResult.plot joins them.
JOINED = ("from IPython.display import HTML\n"
          "HTML(''.join(mc.figvane_plot(c, return_html=True, silent=True) for c in "
          f"[mc.barplot(x=['a'], y=[1]), mc.lineplot([0, 1], [1, 0]), {CLOUD}, mc.histplot(x=[1, 2, 2])]))")
IN_WIDGET = f"import ipywidgets\nout = ipywidgets.Output()\nwith out:\n    {BAR}\nout"
KEPT_BAR = "from IPython.display import HTML\nfig = HTML(mc.figvane_plot(mc.barplot(x=['a'], y=[1]), return_html=True, silent=True))"
SHOWN_IN_WIDGET = "import ipywidgets\nout = ipywidgets.Output()\nwith out:\n    display(fig)\nout"
# A result of four charts, the third of them 3-D, and the ways of showing it in a widget output.
SEVERAL = ("from trelvo.utils.results import ValidationResult\n"
           "several = ValidationResult('k', options={'bar': mc.barplot(x=['a'], y=[1]).render(), "
           f"'line': mc.lineplot([0, 1], [1, 0]).render(), 'cloud': {CLOUD}.render(), "
           "'more': {'hist': mc.histplot(x=[1, 2, 2]).render()}})")
SEVERAL_IN_WIDGET = (f"{SEVERAL}\nimport ipywidgets\nout = ipywidgets.Output()\nwith out:\n"
                     "    display(several.plot())\nout")
SEVERAL_KEPT_IN_WIDGET = "kept = several.plot()\nout = ipywidgets.Output()\nwith out:\n    display(kept)\nout"
DRAW_CHART = ("import ipywidgets\nfrom trelvo.dashboard.utils.charts import draw_chart, chart_output\n"
              "area = ipywidgets.Output()\ndraw_chart(area, mc.barplot(x=['a'], y=[1]))\n"
              "from IPython.display import HTML\nHTML(area.outputs[0]['data']['text/html'])")


def copies(markup: str) -> tuple[int, int]:
    """How many copies of ECharts and of ECharts GL an output holds."""
    return markup.count(CORE_PIECE), markup.count(GL_PIECE)


def kernel_manager(tmp_path):
    """A kernel of this interpreter (not whatever "python3" the machine's Jupyter paths name)."""
    from jupyter_client import KernelManager
    from jupyter_client.kernelspec import KernelSpecManager

    folder = tmp_path / "kernels" / "python3"
    folder.mkdir(parents=True)
    (folder / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python 3", "language": "python"}), encoding="utf-8")
    return KernelManager(kernel_name="python3",
                         kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(tmp_path / "kernels")]))


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    km = kernel_manager(tmp_path_factory.mktemp("kernel"))
    km.start_kernel(env={k: v for k, v in os.environ.items() if k != jupyter.ENV_NAME})
    kc = km.client()
    kc.start_channels()
    kc.wait_for_ready(timeout=120)
    try:
        yield kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def run_cell(kc, code: str, cell_id: str | None) -> list[str]:
    """The HTML outputs that running `code` as the cell `cell_id` leaves (as a front end shows them)."""
    content = {"code": code, "silent": False, "store_history": True, "user_expressions": {},
               "allow_stdin": False, "stop_on_error": False}
    msg = kc.session.msg("execute_request", content, metadata={"cellId": cell_id} if cell_id else {})
    kc.shell_channel.send(msg)
    outputs: list[str] = []
    while True:
        reply = kc.get_iopub_msg(timeout=120)
        if reply["parent_header"].get("msg_id") != msg["header"]["msg_id"]:
            continue
        kind = reply["msg_type"]
        if kind in ("display_data", "execute_result"):
            outputs.append(reply["content"]["data"].get("text/html", ""))
        elif kind == "clear_output":
            outputs.clear()
        elif kind == "status" and reply["content"]["execution_state"] == "idle":
            return outputs


@pytest.mark.parametrize("steps", [
    pytest.param([("a", BAR, [(1, 0)]), ("b", BAR, [(0, 0)]), ("c", JOINED, [(0, 1)]), ("d", BAR, [(0, 0)])],
                 id="the first chart output carries it, later ones and a joined output with 3-D do not"),
    pytest.param([("a", JOINED, [(1, 1)]), ("b", f"mc.figvane_plot({CLOUD})", [(0, 0)])],
                 id="a joined output carries each library once"),
    pytest.param([("a", BAR, [(1, 0)]), ("b", BAR, [(0, 0)]), ("a", BAR, [(1, 0)]), ("b", BAR, [(0, 0)])],
                 id="the carrying cell run again carries it again"),
    pytest.param([("a", BAR, [(1, 0)]), ("a", "x = 1", []), ("b", BAR, [(1, 0)]), ("c", BAR, [(0, 0)])],
                 id="the carrying cell run again without a chart passes carrying on"),
    pytest.param([("a", BAR + "\nraise ValueError('late')", [(1, 0)]), ("b", BAR, [(1, 0)]),
                  ("c", BAR, [(0, 0)])],
                 id="a failed execution does not count"),
    pytest.param([("a", f"from IPython.display import clear_output\n{BAR}\nclear_output()\n{BAR}", [(1, 0)]),
                  ("b", BAR, [(0, 0)])],
                 id="an execution that clears its outputs carries it again"),
    pytest.param([("a", IN_WIDGET, [(1, 0), ""]), ("b", BAR, [(1, 0)]), ("c", IN_WIDGET, [(1, 0), ""]),
                  ("d", DRAW_CHART, [(1, 0)]), ("e", BAR, [(0, 0)])],
                 id="charts in widget outputs embed it and never carry it for the cells"),
    pytest.param([(None, BAR, [(1, 0)]), (None, BAR, [(0, 0)])],
                 id="front ends that send no cell ids"),
    pytest.param([("a", KEPT_BAR, []), ("b", SHOWN_IN_WIDGET, [(1, 0), ""]), ("c", BAR, [(1, 0)]),
                  ("d", "fig", [(0, 0)])],
                 id="a chart built in a cell and shown in a widget output embeds it"),
    pytest.param([("a", SEVERAL_IN_WIDGET, [(1, 1), ""]), ("b", SEVERAL_KEPT_IN_WIDGET, [(1, 1), ""]),
                  ("c", BAR, [(1, 0)])],
                 id="a result of several charts in a widget output holds each library once"),
])
def test_a_kernel_without_the_served_library_carries_it_once(kernel, steps):
    run_cell(kernel, "import figvane as mc\nfrom figvane.render import shared\nshared.reset()", None)
    for cell_id, code, expected in steps:
        outputs = run_cell(kernel, code, cell_id)
        got = [copies(o) if isinstance(e, tuple) else "" for o, e in zip(outputs, expected)]
        assert len(outputs) == len(expected) and got == expected, (cell_id, code, [copies(o) for o in outputs])
        for markup in outputs:
            if "figvane-chart" in markup:
                assert "figvane/static/" not in markup or '"shared":true' in markup
            # What passed the kernel's output hook holds the library or not, no slot for it.
            assert "<!--figvane-library" not in markup and "<!--/figvane-library" not in markup


def execute_headless(tmp_path, cells: list[str]):
    """The notebook of `cells` as nbclient executes it, in a kernel that no server with the extension started."""
    nbclient = pytest.importorskip("nbclient")
    import nbformat

    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_code_cell(code) for code in cells]
    nbclient.NotebookClient(nb, km=kernel_manager(tmp_path), timeout=300).execute(
        env={k: v for k, v in os.environ.items() if k != jupyter.ENV_NAME})
    return nb


def test_thirty_chart_outputs_executed_headless_stay_small(tmp_path):
    import nbformat

    charts = [f"mc.figvane_plot(mc.barplot(x=['a', 'b', 'c'], y=[{i}, 2, 3]))" for i in range(28)]
    nb = execute_headless(tmp_path, ["import figvane as mc", *charts, JOINED, f"mc.figvane_plot({CLOUD})"])
    path = tmp_path / "thirty.ipynb"
    nbformat.write(nb, str(path))
    outputs = [out["data"]["text/html"] for cell in nb.cells for out in cell.outputs if "data" in out]
    assert len(outputs) == 30
    assert path.stat().st_size < 5 * 2**20
    assert [copies(o) for o in outputs if copies(o) != (0, 0)] == [(1, 0), (0, 1)]


# Charts as a user gets them: the HTML object that a result's plot() returns.
RESULT_CHARTS = ("import figvane as mc\nfrom IPython.display import HTML, display\n"
                 "from trelvo.utils.results import ValidationResult\n"
                 "def chart(i):\n"
                 "    return ValidationResult('k', options=mc.barplot(x=['a', 'b'], y=[i, 2]).render()).plot()")
KEPT_CLOUD = f"cloud = HTML(mc.figvane_plot({CLOUD}, return_html=True, silent=True))"
ELEMENT_ID = re.compile(r'<div class="figvane-chart" id="(figvane-[0-9a-f]{32})"')
IN_THREAD = "import threading\nt = threading.Thread(target=lambda: ({}))\nt.start()\nt.join()"


@pytest.mark.parametrize("cells, expected", [
    pytest.param(["fig = chart(1)", "chart(2)", "chart(3)", "fig"], [(1, 0), (0, 0), (0, 0)],
                 id="a chart built and kept does not carry it, the first one shown does"),
    pytest.param([KEPT_CLOUD, "chart(1)", f"mc.figvane_plot({CLOUD})", "cloud"], [(1, 0), (0, 1), (0, 0)],
                 id="a 3-D chart built and kept leaves ECharts GL to the first 3-D chart shown"),
    pytest.param(["h = display(chart(1), display_id=True)", "h.update(chart(2))", "chart(3)"], [(1, 0), (0, 0)],
                 id="an update of the carrying output carries it again"),
    pytest.param(["h = display(chart(1), display_id=True)", "h.update('no chart')", "chart(3)"], [(1, 0)],
                 id="an update of the carrying output without a chart passes carrying on"),
    pytest.param(["fig = chart(1)", "display(fig)\ndisplay(fig)", "chart(2)"], [(1, 0), (0, 0), (0, 0)],
                 id="one chart shown twice"),
    # The kernel's output hooks are those of its main thread: what another thread shows carries what it needs.
    pytest.param([KEPT_CLOUD, "fig = chart(1)", IN_THREAD.format("display(fig), display(cloud)"), "chart(2)",
                  IN_THREAD.format("display(chart(3))")], [(1, 0), (1, 1), (1, 0), (1, 0)],
                 id="charts shown from another thread carry it themselves"),
    pytest.param(["h = display(chart(1), display_id=True)", IN_THREAD.format("h.update('no chart')"), "chart(3)"],
                 [(1, 0)], id="an update from another thread of the carrying output passes carrying on"),
    pytest.param(["from IPython.display import clear_output\ndisplay(chart(1))\n" + IN_THREAD.format("clear_output()"),
                  "chart(3)"], [(1, 0)], id="the carrying output cleared from another thread"),
])
def test_the_first_chart_output_sent_carries_the_library(tmp_path, cells, expected):
    nb = execute_headless(tmp_path, [RESULT_CHARTS, *cells])
    outputs = [out["data"]["text/html"] for cell in nb.cells for out in cell.outputs
               if "text/html" in out.get("data", {})]
    assert [copies(o) for o in outputs] == expected
    # Each output draws into an element of its own.
    ids = [dom_id for markup in outputs for dom_id in ELEMENT_ID.findall(markup)]
    assert len(ids) == len(outputs) and len(set(ids)) == len(ids), ids


def test_a_result_of_several_charts_outside_a_kernel_holds_the_library_once():
    namespace = {"mc": mc}
    exec(SEVERAL, namespace)
    markup = namespace["several"].plot().data
    assert copies(markup) == (1, 1) and markup.count('class="figvane-chart"') == 4
    # The first chart carries ECharts and the runtime, the 3-D one ECharts GL.
    first, _, cloud, _ = re.split(r'(?=<div class="figvane-chart")', markup)[1:]
    assert copies(first) == (1, 0) and copies(cloud) == (0, 1)
    assert markup.count(assets.runtime_source()) == 1
