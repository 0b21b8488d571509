"""Drawing in a real browser: offline pages, escaping, notebook insertion, image export."""

import struct

import numpy as np
import pytest

import figvane as mc
from figvane.render import html as fv_html
from figvane.render import utils as render_utils

EVIL = "</script><img src=x onerror=alert(1)>"


def fragment(chart) -> str:
    return render_utils.chart_html(chart)


def show_tip(page, chart_index: int, series: int, item: int) -> str:
    """Show the tooltip of one data item and return the chart element's HTML (the tooltip is its only markup)."""
    return page.js(
        """([i, s, d]) => { const el = document.querySelectorAll('.figvane-chart')[i];
             el.__fvChart.dispatchAction({type: 'showTip', seriesIndex: s, dataIndex: d});
             return new Promise(r => setTimeout(() => r(el.innerHTML), 150)); }""",
        [chart_index, series, item])


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_user_text_is_shown_as_text_everywhere(browser_page):
    bars = mc.barplot(x=[EVIL, "ok"], y=[0.123456, 2], label=[EVIL, EVIL])
    bars.set_title(EVIL)
    bars.set_legend()
    bars.set_tooltip(precision=2)
    heat = mc.heatmap([[1.0, 2.0], [3.0, 4.0]], row_names=[EVIL, "r"], col_names=["c", EVIL])
    p = browser_page.load(fv_html.page(fragment(bars) + fragment(heat)), charts=2)
    bar_tip = show_tip(p, 0, 0, 0)
    heat_tip = show_tip(p, 1, 0, 0)
    for tip in (bar_tip, heat_tip):
        assert "&lt;img src=x onerror" in tip and "<img" not in tip
    assert "0.12" in bar_tip and "0.123456" not in bar_tip
    assert p.js("document.querySelectorAll('img').length") == 0
    assert p.dialogs == [] and p.errors == []
    assert p.requests == []  # nothing fetched: the page is self-contained


def test_script_formatters_in_a_configuration_are_not_run(browser_page):
    fig = mc.SubPlots([mc.lineplot([0, 1], [1, 2]), mc.barplot(x=["[0.25, 0.50)", "[0.50, 1.00]"], y=[3, 4])])
    cfg = fig.render()
    cfg["xAxis"][1]["axisLabel"]["formatter_func"] = {
        "arguments": "value,index", "body": "return value.split(',')[0].slice(1);"}
    cfg["yAxis"][1]["axisLabel"]["formatter_func"] = {"arguments": "value", "body": "window.__pwned = 1; return value;"}
    cfg["tooltip"]["formatter"] = "<img src=x onerror=alert(2)>{b}"
    cfg["title"]["link"] = "javascript:alert(3)"
    p = browser_page.load(fv_html.page(fragment(cfg)))
    result = p.js("""() => { const c = document.querySelector('.figvane-chart').__fvChart.getOption();
        return [c.xAxis[1].axisLabel.formatter('[0.25, 0.50)', 0), typeof c.yAxis[1].axisLabel.formatter,
                c.title[0].link === undefined, window.__pwned === undefined]; }""")
    assert result == ["0.25", "undefined", True, True]
    assert "<img" not in show_tip(p, 0, 2, 0)
    assert p.dialogs == [] and p.errors == []


def test_charts_inserted_the_way_notebooks_do_it_draw_and_share_one_library(browser_page):
    p = browser_page.load(fv_html.page(fragment(mc.barplot(x=["a"], y=[1]))))
    p.js("window.echarts.__loadedOnce = true")
    # Notebook front ends set the HTML, then re-create each script so that it runs.
    p.js("""html => { const out = document.createElement('div'); document.body.appendChild(out);
        out.innerHTML = html;
        out.querySelectorAll('script').forEach(old => { const s = document.createElement('script');
            s.textContent = old.textContent; old.replaceWith(s); }); }""",
         fragment(mc.lineplot([0, 1], [1, 0])) + fragment(mc.heatmap([[1, 2]])))
    p.page.wait_for_function("document.querySelectorAll('[data-fv-ready=\"1\"]').length === 3")
    assert p.js("window.echarts.__loadedOnce") is True
    assert p.js("Array.from(document.querySelectorAll('.figvane-chart')).every(e => !!e.__fvChart)")
    assert p.errors == []


def test_one_chart_output_shown_twice_draws_in_each_place(browser_page):
    # The same markup twice on one page (one output shown twice, saved before each display got its own element).
    twice = fragment(mc.barplot(x=["a"], y=[1]))
    p = browser_page
    p.page.set_content(fv_html.page(twice + twice))
    p.js("""html => { const out = document.createElement('div'); document.body.appendChild(out);
        out.innerHTML = html + html;
        out.querySelectorAll('script').forEach(old => { const s = document.createElement('script');
            s.textContent = old.textContent; old.replaceWith(s); }); }""", twice)
    assert p.js("Array.from(document.querySelectorAll('.figvane-chart')).map(e => !!e.__fvChart)") == [True] * 4
    p.page.wait_for_function("document.querySelectorAll('[data-fv-ready=\"1\"]').length === 4")
    assert p.errors == []


@pytest.mark.parametrize("popup, expected", [(True, True), (False, False)])
def test_popup_entry_controls_the_enlarge_tool(browser_page, popup, expected):
    cfg = mc.barplot(x=["a"], y=[1]).render()
    cfg["toolbox"]["popup"] = popup
    p = browser_page.load(fv_html.page(fragment(cfg)))
    features = p.option()["toolbox"][0]["feature"]
    assert ("myFvEnlarge" in features) is expected and "saveAsImage" in features


def test_enlarge_opens_and_closes_a_larger_copy(browser_page):
    p = browser_page.load(fv_html.page(fragment(mc.barplot(x=["a", "b"], y=[1, 2]))))
    p.js("document.querySelector('.figvane-chart').__fvChart.getOption().toolbox[0].feature.myFvEnlarge.onclick()")
    assert p.js("document.querySelectorAll('[aria-label=Close]').length") == 1
    assert p.js("document.querySelectorAll('canvas').length") == 2  # the chart and its enlarged copy
    p.page.keyboard.press("Escape")
    assert p.js("document.querySelectorAll('[aria-label=Close]').length") == 0


def test_trimmed_category_axis_draws_only_the_kept_bars(browser_page):
    cfg = mc.barplot(x=["f1", "f2", "f3", "f4", "f5"], y=[1, 2, 3, 4, 5], orient="horizontal").render()
    cfg["yAxis"][0]["data"] = cfg["yAxis"][0]["data"][-3:]  # what ValidationResult.plot(n_bars=3) does
    p = browser_page.load(fv_html.page(fragment(cfg)))
    drawn = p.js("""() => { const d = document.querySelector('.figvane-chart').__fvChart.getModel()
        .getSeriesByIndex(0).getData(); const out = [];
        for (let i = 0; i < d.count(); i++) { const l = d.getItemLayout(i);
            if (l && [l.x, l.y, l.width, l.height].every(isFinite)) out.push(d.getRawDataItem(i).name); }
        return out; }""")
    assert drawn == ["f3", "f4", "f5"]


def test_chart_with_a_placeholder_id_draws_into_the_placeholder(browser_page):
    effect = mc.lineplot([0, 1], [1, 2], chart_id="explain_effect1.5")
    page = fv_html.page(fv_html.placeholder("explain_effect1.5", {"width": 300, "height": 200}) + fragment(effect))
    p = browser_page.load(page)
    assert p.js("document.querySelector('[data-fv-placeholder]').firstElementChild.className") == "figvane-chart"
    assert p.js("document.querySelector('.figvane-chart').getBoundingClientRect().width") == 300


def test_style_entries_are_applied_as_css_only(browser_page):
    cfg = mc.barplot(x=["a"], y=[1]).render()
    cfg["style"] = {"overflow": "hidden", 'x" onload="alert(1)': "1", "border": ["not", "a", "string"]}
    p = browser_page.load(fv_html.page(fragment(cfg)))
    style = p.js("document.querySelector('.figvane-chart').getAttribute('style')")
    assert "overflow: hidden" in style and "onload" not in style and "border" not in style


def test_missing_heatmap_cells_stay_empty(browser_page):
    p = browser_page.load(fv_html.page(fragment(mc.heatmap([[1.0, np.nan]]))))
    assert p.option()["series"][0]["data"][1] == [0, 1, "-"]
    assert p.errors == []


def test_png_and_svg_export(chromium, tmp_path):
    chart = mc.barplot(x=[EVIL, "b"], y=[1, 2], orient="horizontal")
    chart.set_title(EVIL)
    chart.set_figsize((4, 3))
    png = mc.figvane_save(chart, file_name=str(tmp_path / "out" / "bars"), format="png")
    assert png.endswith("bars.png")
    assert png_size((tmp_path / "out" / "bars.png").read_bytes()) == (800, 600)  # drawn at twice the size
    svg = (tmp_path / "bars.svg")
    mc.figvane_save(chart.render(), file_name=str(tmp_path / "bars"), format="svg")
    text = svg.read_text(encoding="utf-8")
    assert text.lstrip().startswith("<svg") and "&lt;/script&gt;&lt;img" in text and "<img" not in text


def test_3d_export_uses_webgl_and_refuses_svg(chromium, tmp_path):
    rng = np.random.default_rng(0)
    chart = mc.scatter3Dplot(x=rng.normal(size=50), y=rng.normal(size=50), z=rng.normal(size=50))
    chart.set_figsize((3, 3))
    mc.figvane_save(chart, file_name=str(tmp_path / "cloud"), format="png")
    data = (tmp_path / "cloud.png").read_bytes()
    assert png_size(data) == (600, 600) and len(data) > 20000  # not a blank canvas
    with pytest.raises(ValueError, match="SVG"):
        mc.figvane_save(chart, file_name=str(tmp_path / "cloud"), format="svg")
