"""Layout of several charts on one canvas."""

import copy

import numpy as np
import pytest

import figvane as mc


def pct(text: str) -> float:
    assert text.endswith("%")
    return float(text[:-1])


def score_and_counts():
    up = mc.barplot(x=["a", "b"], y=[0.8, 0.6])
    up.set_tooltip(precision=4)
    up.add_hline(0.7, line_type="dashed", color="red")
    low = mc.barplot(x=["a", "b"], y=[10, 20])
    low.set_tooltip(precision=0)
    return up, low


def test_positions_are_horizontal_then_vertical_extents_in_grid_units():
    up, low = score_and_counts()
    fig = mc.SubPlots([up, low], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
    fig.set_grid(left="0%", right="0%", top="10%", bottom="0%")
    grids = fig.render()["grid"]
    assert [(pct(g["left"]), pct(g["right"])) for g in grids] == [(0, 0), (0, 0)]
    assert [(pct(g["top"]), pct(g["bottom"])) for g in grids] == [(10, 36), (68.5, 9)]
    assert all(g["outerBounds"]["top"] == g["top"] for g in grids)


def test_side_by_side_charts_and_frame_margins():
    left, right = mc.barplot(x=["a"], y=[1], orient="horizontal"), mc.barplot(x=["a"], y=[2], orient="horizontal")
    fig = mc.SubPlots([left, right], subplots_grid=[10, 10], subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])
    fig.set_grid(contain_label=False, left="0%", right="20%", top="0%", bottom="0%")
    g0, g1 = fig.render()["grid"]
    assert (pct(g0["left"]), pct(g0["right"])) == (8, 60)
    assert (pct(g1["left"]), pct(g1["right"])) == (48, 20)
    assert "outerBounds" not in g0  # labels are then only kept inside the canvas


def test_axes_and_series_are_reindexed_per_chart():
    up, low = score_and_counts()
    second = mc.lineplot([0, 1], [0, 1])
    second.add(mc.lineplot([0, 1], [5, 6]), yaxis_idx=1)
    opt = mc.SubPlots([up, second, low]).render()
    assert [a["gridIndex"] for a in opt["xAxis"]] == [0, 1, 2]
    assert [a["gridIndex"] for a in opt["yAxis"]] == [0, 1, 1, 2]
    index = [(s["type"], s["xAxisIndex"], s["yAxisIndex"]) for s in opt["series"]]
    assert index == [("bar", 0, 0), ("line", 0, 0), ("line", 1, 1), ("line", 1, 2), ("bar", 2, 3)]
    # each chart keeps its own tooltip precision on its series
    assert [s["tooltip"].get("precision") for s in opt["series"]] == [4, 4, None, None, 0]


def test_figure_level_settings_apply_to_every_chart_without_changing_them():
    up, low = score_and_counts()
    before = (copy.deepcopy(up.render()), copy.deepcopy(low.render()))
    fig = mc.SubPlots([up, low], subplots_grid=[10, 10], subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
    fig.set_title("Cluster Residual", fontsize=15)
    fig.set_yaxis(axis_name="Binning Features", name_location="end", name_gap=5)
    fig.set_tooltip(precision=3)
    opt = fig.render()
    assert opt["title"]["text"] == "Cluster Residual" and opt["title"]["textStyle"]["fontSize"] == 15
    assert {(a["name"], a["nameLocation"], a["nameGap"]) for a in opt["yAxis"]} == {("Binning Features", "end", 5)}
    assert {s["tooltip"]["precision"] for s in opt["series"]} == {3}
    after = (up.render(), low.render())
    for b, a in zip(before, after):
        b.pop("chart_id"), a.pop("chart_id")
        assert b == a


def test_sharey_hides_the_labels_of_all_but_the_leftmost_chart_of_a_row():
    charts = [mc.barplot(x=["a", "b"], y=[1, 2], orient="horizontal") for _ in range(3)]
    fig = mc.SubPlots(charts, subplots_grid=[10, 10], sharey="row",
                      subplots_position=[[[6, 10], [0, 5]], [[1, 5], [0, 5]], [[1, 10], [5, 10]]])
    fig.set_yaxis(axis_name="Features")
    shown = [(a["axisLabel"].get("show", True), a["name"]) for a in fig.render()["yAxis"]]
    assert shown == [(False, None), (True, "Features"), (True, "Features")]


def test_visual_map_belongs_to_the_chart_that_has_one_and_takes_figure_settings():
    hm_fig = mc.Figure()
    hm_fig.add(mc.heatmap(np.arange(6.0).reshape(2, 3)))
    bars = mc.barplot(x=["a", "b"], y=[1, 2])
    fig = mc.SubPlots([bars, hm_fig], subplots_grid=[10, 10],
                      subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]])
    fig.set_visualmap(calculable=True)
    fig.set_toolbox(tool_list=["saveAsImage"])
    opt = fig.render()
    assert opt["visualMap"]["seriesIndex"] == [1] and opt["visualMap"]["calculable"] is True
    assert (opt["visualMap"]["min"], opt["visualMap"]["max"]) == (0.0, 5.0)
    assert list(opt["toolbox"]["feature"]) == ["saveAsImage"]
    assert opt["grid"][0]["top"] != opt["grid"][1]["top"]


def test_legend_lists_the_series_of_all_charts_once():
    a = mc.lineplot([0, 1, 0, 1], [1, 2, 3, 4], label=["m1", "m1", "m2", "m2"])
    b = mc.barplot(x=["c1", "c1"], y=[1, 2], label=["m2", "m3"])
    fig = mc.SubPlots([a, b])
    assert fig.render()["legend"]["show"] is False
    fig.set_legend()
    assert fig.render()["legend"]["data"] == ["m1", "m2", "m3"]


@pytest.mark.parametrize("kwargs, error", [
    (dict(subplots_position=[[[0, 1], [0, 1]]]), ValueError),
    (dict(subplots_position=[[[0, 1], [1, 0]], [[0, 1], [0, 1]]]), ValueError),
    (dict(subplots_grid=[0, 10]), ValueError),
])
def test_bad_layouts_are_refused(kwargs, error):
    with pytest.raises(error):
        mc.SubPlots([mc.barplot(x=["a"], y=[1]), mc.barplot(x=["a"], y=[1])], **kwargs)


def test_only_cartesian_charts_can_be_laid_out():
    with pytest.raises(TypeError):
        mc.SubPlots([mc.scatter3Dplot(x=[1], y=[1], z=[1])])


def test_default_layout_stacks_charts_from_top_to_bottom():
    fig = mc.SubPlots([mc.barplot(x=["a"], y=[1]), mc.barplot(x=["a"], y=[1])])
    g0, g1 = fig.render()["grid"]
    assert pct(g0["top"]) < pct(g1["top"]) and g0["left"] == g1["left"]


@pytest.mark.parametrize("count", [10, 40])
def test_horizontal_bars_in_a_layout_leave_thinning_their_names_to_the_axis(count):
    names = ["bin %d" % i for i in range(count)]
    bars = mc.barplot(x=names, y=np.arange(count, dtype=float), orient="horizontal")
    layout = mc.SubPlots([bars, mc.lineplot([0, 1], [1, 2])], subplots_grid=[10, 10],
                         subplots_position=[[[0, 4], [0, 10]], [[5, 10], [0, 10]]])
    opt = layout.render()
    (axis,) = [a for a in opt["yAxis"] if a.get("data") == names]
    assert "interval" not in axis["axisLabel"] and axis["axisLabel"]["hideOverlap"] is True
    assert "dataZoom" not in opt
    # The chart drawn on its own names every bar, in the window it makes room with.
    assert bars.render()["yAxis"][0]["axisLabel"]["interval"] == 0


ROWS = ["row %02d" % i for i in range(40)]


def heat_map_naming_every_row(setting):
    """A layout of a heat map whose maker asks for the name of every one of its 40 rows (`setting`
    of its axis labels), even where they touch, in a cell too short to stand them a line apart,
    beside a line chart."""
    heat = mc.heatmap(np.arange(3 * 40, dtype=float).reshape(3, 40), col_names=ROWS)
    heat.yAxis[0].axisLabel.update(setting)
    layout = mc.SubPlots([heat, mc.lineplot([0, 1], [1, 2])], subplots_grid=[10, 10],
                         subplots_position=[[[0, 6], [0, 5]], [[0, 6], [5.5, 10]]], figsize=(6, 6))
    return layout


def row_names_drawn(svg):
    from .named_bars import svg_bars_and_names

    return {name for name, _ in svg_bars_and_names(svg, ROWS)[1]}


@pytest.mark.parametrize("setting", [{"interval": 0}, {"interval": 0, "hideOverlap": False}],
                         ids=["every name", "every name, overlapping or not"])
def test_a_heat_map_in_a_layout_keeps_its_makers_setting_to_name_every_row(browser_page, chromium, tmp_path,
                                                                           setting):
    from figvane.render import html as fv_html
    from figvane.render import utils as render_utils
    from trelvo.utils.results import ValidationResult

    from .named_bars import NAME_PLACES_FN

    layout = heat_map_naming_every_row(setting)
    for cfg in (layout.render(), fv_html.config_of(layout), fv_html.config_of(layout.render())):
        assert cfg["yAxis"][0]["data"] == ROWS and cfg["yAxis"][0]["axisLabel"]["interval"] == 0
    # Drawn in a notebook output of the chart and of its rendered option, and saved as images.
    for shown in (layout, layout.render()):
        page = browser_page.load(fv_html.page(render_utils.figvane_plot(shown, return_html=True, silent=True)))
        places = page.js("() => { %s return namePlaces(document.querySelector('.figvane-chart')); }"
                         % NAME_PLACES_FN)
        assert sorted(name for name, _ in places["drawn"]) == ROWS
        assert page.errors == []
    saved = mc.figvane_save(layout, file_name=str(tmp_path / "layout"), format="svg")
    result = ValidationResult("rows", options={"layout": layout.render()})
    result.plot_save(figsize=(6, 6), file_name=str(tmp_path / "result"), format="svg")
    for path in (saved, str(tmp_path / "result-layout.svg")):
        with open(path, encoding="utf-8") as handle:
            assert row_names_drawn(handle.read()) == set(ROWS)
