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


def test_served_fragment_keeps_the_escaping_and_asks_for_gl_only_for_3d_charts():
    chart = mc.barplot(x=[EVIL, "ok"], y=[1, 2])
    chart.set_title(EVIL)
    markup = fv_html.chart_fragment(chart, library="server")[1]
    assert markup.count("</script>") == 1 and markup.rstrip().endswith("</script>")
    body = re.findall(r"<script[^>]*>(.*?)</script>", markup, flags=re.S)[-1].split("var cfg =", 1)[1]
    for raw in ("</script", "<img", "\u2028", "&amp;"):
        assert raw not in body
    cfg = json.loads(re.search(r"var cfg = (\{.*?\});\n", markup).group(1))
    assert cfg["title"]["text"] == EVIL
    assert loader_options(markup) == {"version": assets.assets_version(), "gl": False}
    cloud = fv_html.chart_fragment(mc.scatter3Dplot(x=[1], y=[1], z=[1]), library="server")[1]
    assert loader_options(cloud)["gl"] is True


def test_unknown_library_mode_is_refused():
    with pytest.raises(ValueError, match="embed, server"):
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
