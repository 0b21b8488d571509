"""HTML produced for notebooks and files, without a browser."""

import json
import os
import re
import subprocess
import sys

import pytest

import figvane as mc
from figvane.render import assets, export
from figvane.render import html as fv_html
from figvane.render import utils as render_utils

EVIL = "</script><img src=x onerror=alert(1)>\u2028&amp;"


def embedded_config(markup: str) -> dict:
    match = re.search(r"var cfg = (\{.*?\});\n", markup)
    assert match, "configuration literal not found"
    return json.loads(match.group(1))


def script_bodies(markup: str) -> list[str]:
    return re.findall(r"<script[^>]*>(.*?)</script>", markup, flags=re.S)


@pytest.fixture
def evil_chart():
    chart = mc.barplot(x=[EVIL, "ok"], y=[1, 2], label=[EVIL, "series"])
    chart.set_title(EVIL)
    chart.set_xaxis(axis_name=EVIL)
    return chart


def test_user_text_cannot_end_the_script_or_become_markup(evil_chart):
    markup = render_utils.chart_html(evil_chart)
    # Exactly one script element, which ends where the fragment ends.
    assert markup.count("</script>") == 1 and markup.rstrip().endswith("</script>")
    body = script_bodies(markup)[-1]
    for raw in ("</script", "<img", "\u2028", "&amp;"):
        assert raw not in body.split("var cfg =", 1)[1]
    # The escaped JSON still decodes to the original text.
    cfg = embedded_config(markup)
    assert cfg["title"]["text"] == EVIL and cfg["xAxis"][0]["name"] == EVIL
    assert cfg["xAxis"][0]["data"][0] == EVIL


def test_chart_id_attribute_is_escaped():
    cfg = mc.barplot(x=["a"], y=[1]).render()
    cfg["chart_id"] = '"><script>alert(1)</script>'
    markup = render_utils.chart_html(cfg)
    assert '"><script>' not in markup and "&quot;&gt;&lt;script&gt;" in markup


def test_fragments_use_fresh_element_ids_and_guard_the_library_load():
    chart = mc.lineplot([0, 1], [1, 2])
    a, b = render_utils.chart_html(chart), render_utils.chart_html(chart)
    ids = re.findall(r'id="(figvane-[0-9a-f]+)"', a + b)
    assert len(ids) == 2 and ids[0] != ids[1]
    assert 'if (typeof window.echarts === "undefined")' in a
    assert "__figvaneGL" not in a  # ECharts GL only for 3-D charts
    assert "__figvaneGL" in render_utils.chart_html(mc.scatter3Dplot(x=[1], y=[1], z=[1]))


def test_chart_object_and_rendered_configuration_give_the_same_drawing():
    chart = mc.heatmap([[1.0, float("nan")], [2.0, 3.0]])
    from_object = embedded_config(render_utils.chart_html(chart))
    from_dict = embedded_config(render_utils.chart_html(chart.render()))
    assert from_object == from_dict
    # a configuration read back from JSON with NaN (as the registry may store it) is still drawable
    cfg = chart.render()
    cfg["series"][0]["data"][0][2] = float("nan")
    assert embedded_config(render_utils.chart_html(cfg))["series"][0]["data"][0][2] is None


@pytest.mark.parametrize("figsize, style", [
    ({"width": 800, "height": 450.0}, "width:800px;height:450px;"),
    ({"width": "99%", "height": 400}, "width:99%;height:400px;"),
    ({"width": "1e9; background:url(x)", "height": None}, "width:600px;height:450px;"),
    (None, "width:600px;height:450px;"),
])
def test_container_size_comes_from_figsize(figsize, style):
    cfg = mc.barplot(x=["a"], y=[1]).render()
    cfg["figsize"] = figsize
    assert f'style="{style}"' in render_utils.chart_html(cfg)


def test_figvane_plot_display_and_return(monkeypatch):
    shown = []
    monkeypatch.setattr(render_utils, "_display", shown.append)
    chart = mc.barplot(x=["a"], y=[1])
    assert mc.figvane_plot(chart, return_html=True, silent=True).startswith('<div class="figvane-chart"')
    assert shown == []
    assert mc.figvane_plot(chart) is None and len(shown) == 1
    html_text = mc.figvane_plot(chart.render(), return_html=True, silent=False)
    assert len(shown) == 2 and isinstance(html_text, str)
    assert mc.render.utils.figvane_plot is mc.figvane_plot


def test_figvane_plot_rejects_other_objects():
    with pytest.raises(TypeError):
        mc.figvane_plot([1, 2, 3], silent=True)


def test_placeholder_figure_shows_an_empty_area(monkeypatch):
    shown = []
    monkeypatch.setattr(render_utils, "_display", shown.append)
    mc.Figure(chart_id="explain_effect1.5", figsize=(10.5, 4)).show()
    assert shown == ['<div class="figvane-placeholder" data-fv-placeholder="explain_effect1.5" '
                     'style="width:1050px;height:400px;"></div>\n']
    mc.barplot(x=["a"], y=[1]).show()
    assert shown[-1].startswith('<div class="figvane-chart"')


def test_save_html_adds_the_extension_and_creates_folders(tmp_path):
    target = tmp_path / "new" / "deeper" / "chart"
    written = mc.figvane_save(mc.barplot(x=["a"], y=[1]), file_name=str(target), format="html")
    assert written == str(target) + ".html"
    text = (tmp_path / "new" / "deeper" / "chart.html").read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>") and "figvane-chart" in text
    # a name that already carries the extension is not doubled
    assert mc.figvane_save(mc.barplot(x=["a"], y=[1]), file_name=str(tmp_path / "b.html"), format="HTML") \
        == str(tmp_path / "b.html")


@pytest.mark.parametrize("fmt, error", [("jpeg", ValueError), ("", ValueError), (None, TypeError)])
def test_save_refuses_unknown_formats(tmp_path, fmt, error):
    with pytest.raises(error):
        mc.figvane_save(mc.barplot(x=["a"], y=[1]), file_name=str(tmp_path / "x"), format=fmt)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("how", ["environment", "module setting"])
@pytest.mark.parametrize("fmt", ["png", "svg"])
def test_missing_browser_is_reported_with_how_to_get_it(tmp_path, monkeypatch, how, fmt):
    missing = str(tmp_path / "no-such-chromium")
    if how == "environment":
        monkeypatch.setenv("FIGVANE_CHROMIUM", missing)
    else:
        monkeypatch.setattr(export, "CHROMIUM_PATH", missing)
    with pytest.raises(export.BrowserNotFoundError) as info:
        mc.figvane_save(mc.barplot(x=["a"], y=[1]), file_name=str(tmp_path / "chart"), format=fmt)
    message = str(info.value)
    assert missing in message and "apt-get install chromium" in message and "FIGVANE_CHROMIUM" in message
    assert not (tmp_path / f"chart.{fmt}").exists()


def test_missing_playwright_is_reported(tmp_path, monkeypatch):
    fake = tmp_path / "chromium"
    fake.write_text("#!/bin/sh\n")
    fake.chmod(0o755)
    monkeypatch.setattr(export, "CHROMIUM_PATH", str(fake))
    monkeypatch.setitem(sys.modules, "playwright.sync_api", None)
    with pytest.raises(export.BrowserNotFoundError, match="pip install playwright"):
        export.render_image(mc.barplot(x=["a"], y=[1]), "png")


def test_missing_chart_library_names_the_copy_script(tmp_path, monkeypatch):
    monkeypatch.setattr(assets, "ASSETS_DIR", tmp_path)
    assets.read_asset.cache_clear()
    try:
        with pytest.raises(assets.AssetMissingError, match="scripts/copy_assets.py"):
            render_utils.chart_html(mc.barplot(x=["a"], y=[1]))
    finally:
        assets.read_asset.cache_clear()


def test_script_safe_escapes_end_tags_in_library_code():
    assert assets.script_safe('s="</SCRIPT>";x="<!--"') == 's="<\\/SCRIPT>";x="<\\!--"'


def test_import_is_cheap():
    code = ("import sys, figvane; assert callable(figvane.figvane_plot); "
            "print(sorted(m for m in ('playwright', 'IPython', 'pandas') if m in sys.modules))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == "[]"


def test_needs_gl_detection():
    assert fv_html.needs_gl({"series": [{"type": "scatterGL"}]})
    assert fv_html.needs_gl({"grid3D": {}, "series": []})
    assert not fv_html.needs_gl({"series": [{"type": "scatter"}]})
