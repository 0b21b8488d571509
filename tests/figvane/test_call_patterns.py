"""The call sequences trelvo's analyses, panels and results make, end to end.

Each case builds a chart exactly the way one caller does and checks what that
caller (or whoever draws the stored configuration later) relies on.
"""

import copy
import json

import numpy as np
import pytest

import figvane as mc
from figvane.plot import config


def ok(opt: dict) -> dict:
    json.dumps(opt, allow_nan=False)
    assert "chart_id" in opt
    return opt


def one_feature_slice():
    ticks, scores, counts = np.array(["a", "b", "c"]), np.array([0.7, np.nan, 0.9]), [10, 0, 5]
    up = mc.barplot(x=ticks, y=scores, orient="vertical")
    up.set_yaxis(axis_name=None)
    up.xAxis[0].show = False
    up.yAxis[0].axisLine = {"show": False}
    up.add_hline(0, line_type="dashed", color="red")
    up.set_tooltip(precision=4)
    low = mc.barplot(x=ticks, y=counts, orient="vertical")
    low.set_xaxis(axis_name="f", axis_label_rotate=20)
    low.set_yaxis(axis_name="Counts", split_number=2)
    low.set_tooltip(precision=0)
    fig = mc.SubPlots([up, low], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
    fig.set_title("slice")
    opt = ok(fig.render())
    assert opt["xAxis"][0]["show"] is False and opt["yAxis"][0]["axisLine"] == {"show": False}
    assert opt["yAxis"][0]["name"] is None and opt["yAxis"][1]["splitNumber"] == 2
    return opt


def two_feature_slice():
    heat_fig = mc.Figure()
    heat = mc.heatmap(data=np.array([[1.0, np.nan], [2.0, 3.0], [0.5, 1.5]]))
    heat.set_visualmap(color=config.DEFAULT_SQUENCIAL_PALETTE + ["#eeeeee"], calculable=True)
    heat_fig.add(heat)
    heat_fig.xAxis[0].show = False
    heat_fig.yAxis[0].show = False
    heat_fig.set_visualmap(calculable=True, map_range=None)
    heat_fig.set_tooltip(precision=4)
    first = mc.barplot(x=["x0", "x1", "x2"], y=[1, 2, 3], orient="vertical", bar_width="100%")
    first.set_xaxis(axis_name="f1", axis_label_rotate=20)
    first.yAxis[0].show = False
    first.set_tooltip(precision=0)
    second = mc.barplot(x=["y0", "y1"], y=[4, 5], orient="horizontal", bar_width="100%")
    second.set_yaxis(axis_name="f2", name_location="start", name_gap=5)
    second.xAxis[0].show = False
    second.set_tooltip(precision=0)
    fig = mc.SubPlots([heat_fig, second, first], subplots_grid=[10, 10],
                      subplots_position=[[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]])
    fig.set_title("slice with Metric None")
    opt = ok(fig.render())
    vm = opt["visualMap"]
    assert vm["seriesIndex"] == [0] and vm["inRange"]["color"][-1] == "#eeeeee" and vm["max"] == 3.0
    # rows of the matrix line up with the bars beneath, columns with the bars at the left
    assert len(opt["xAxis"][0]["data"]) == 3 and len(opt["yAxis"][0]["data"]) == 2
    return opt


def multi_model_slice():
    grid = np.linspace(0, 1, 1000)
    edges = np.linspace(0, 1, 4)[1:-1]
    idx = np.digitize(grid, bins=edges, right=False)
    xs, ys, names = [], [], []
    for name, s in {"m1": np.array([0.1, 0.2, 0.3]), "m2": np.array([0.3, 0.2, 0.1])}.items():
        xs.append(grid), ys.append(s[idx]), names.append(np.array([name] * 3)[idx])
    score = mc.lineplot(np.array(xs).ravel(), np.array(ys).ravel(), label=np.array(names).ravel())
    score.set_xaxis(lim=[0, 1])
    score.set_yaxis(axis_name="MSE")
    score.xAxis[0].show = False
    score.yAxis[0].axisLine = {"show": False}
    score.set_tooltip(precision=4)
    count = mc.barplot(x=["b0", "b1", "b2"], y=[3, 4, 5], orient="vertical")
    count.set_xaxis(axis_name="f", axis_label_rotate=20)
    count.set_yaxis(axis_name="Counts")
    count.set_tooltip(precision=0)
    fig = mc.SubPlots([score, count], subplots_grid=[10, 10],
                      subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
    fig.set_title("cmp")
    fig.set_legend()
    fig.set_grid(contain_label=False, right="20%")
    opt = ok(fig.render())
    assert opt["legend"]["data"] == ["m1", "m2"] and len(opt["series"][0]["data"]) == 1000
    return opt


def drift_density():
    x = np.r_[np.random.default_rng(0).normal(size=50), np.random.default_rng(1).normal(1, 1, 30)]
    labels = np.array(["Worst"] * 50 + ["Base"] * 30)
    chart = mc.kdeplot(x=x.astype(np.float64), label=labels, label_order=["Worst", "Base"], common_norm=False,
                       fill_area=True)
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_legend()
    chart.set_tooltip(precision=4)
    chart.set_xaxis(axis_name="f")
    chart.set_title("Density Comparison (PSI = 0.1235)")
    opt = ok(chart.render())
    opt["legend"]["data"] = ["Worst", "Base"]  # the distribution-shift chart renames its samples
    opt["figsize"] = {"width": 800, "height": 600}
    opt["link_id"] = "link"
    opt["auto_size"] = False
    assert mc.render.utils.figvane_plot(opt, return_html=True, silent=True)
    return opt


def drift_summary_with_click():
    fig = mc.barplot(x=["c1", "c2"], y=[0.3, 0.1])
    fig.set_title("PSI (Worst vs. Base)")
    fig.set_yaxis(axis_name="PSI")
    fig.set_xaxis(axis_label_rotate=90)
    fig.series[0].data[0]["itemStyle"]["color"] = "#ff7f0e"
    fig.set_figsize(figsize=(8, 6))
    fig.set_tooltip(precision=4)
    fig.set_event(type_="click", event_id=None, func=lambda js, py: "", link_id="l1", additional_info={"options": {}})
    opt = ok(fig.render())
    assert opt["event"]["event_id"] and opt["figsize"] == {"width": 800, "height": 600}
    assert opt["series"][0]["data"][0]["itemStyle"]["color"] == "#ff7f0e"
    return opt


def share_chart():
    ticks = np.array(["a", "b"])
    chart = mc.barplot(x=np.r_[ticks, ticks], y=[0.4, 0.6, 0.5, 0.5], label=np.array(["X", "X", "Y", "Y"]),
                       label_order=["X", "Y"], orient="vertical")
    chart.set_yaxis(axis_name="Percentage")
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_legend()
    return ok(chart.render())


def fairness_lines():
    fair = mc.lineplot(x=[0.1, 0.5], y=[0.8, 0.9], label="AIR", symbol="circle")
    fair.set_yaxis(axis_name="AIR", axis_type="value")
    perf = mc.lineplot(x=[0.1, 0.5], y=[0.7, 0.6], label="ACC", symbol="circle")
    perf.set_yaxis(axis_name="ACC", axis_type="value")
    fair.add(perf, yaxis_idx=1)
    fair.set_legend()
    fair.set_xaxis(axis_name="Cut-off Value")
    fair.set_title("Gender")
    fair.set_tooltip(precision=4)
    return ok(fair.render())


def rebin_panels():
    ticks = ["f1", "f2"]
    metric_bar = mc.barplot(ticks, np.array([0.8, 0.7]), orient="horizontal")
    metric_bar.set_xaxis(axis_name="ACC")
    metric_bar.xAxis[0].splitNumber = 3
    metric_bar.add_vline(0.75, line_type="dashed", color="red")
    fairness_bar = mc.barplot(ticks, np.array([0.9, 1.1]), orient="horizontal")
    fairness_bar.set_xaxis(axis_name="AIR")
    fairness_bar.xAxis[0].splitNumber = 3
    fairness_bar.add_vline(1.0, line_type="dashed", color="red")
    chart = mc.SubPlots([metric_bar, fairness_bar], subplots_grid=[10, 10], sharey="row",
                        subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])
    chart.set_title("Gender")
    chart.set_yaxis(axis_name="Binning Features", name_location="end", name_gap=5)
    chart.set_tooltip(precision=4)
    opt = ok(chart.render())
    assert [a["splitNumber"] for a in opt["xAxis"]] == [3, 3]
    return opt


def reliability_figures():
    y = np.array([3.0, 1.0, 2.0])
    idx = np.argsort(y)
    fig = mc.Figure()
    for values, label in ((y + 0.1, "Pred"), (y - 1, "Low"), (y + 1, "High")):
        fig.add(mc.lineplot(x=y[idx], y=values[idx], label=label))
    fig.set_xaxis(axis_name="Actual Response")
    fig.set_yaxis(axis_name="Prediction Values")
    fig.set_tooltip(show=False)
    fig.set_legend()
    fig.set_title("Reliability Test")
    opt = ok(fig.render())
    assert opt["legend"]["data"] == ["Pred", "Low", "High"] and opt["tooltip"]["show"] is False
    sets = mc.Figure()
    sets.add(mc.lineplot(x=[0.1, 0.9], y=[0.2, 0.8], label="Calib Curve"))
    sets.add(mc.scatterplot(x=[0.1, 0.9], y=[0, 1], label=np.array(["Pred Set: {0}", "Pred Set: {1}"]), sampling=True))
    sets.set_xaxis(axis_name="Predicted Probability", lim=(-0.05, 1.05))
    sets.set_yaxis(axis_name="Probability of Being Grounded", lim=(-0.05, 1.05))
    sets.set_legend()
    sets.set_tooltip(precision=4)
    sets.set_title("Reliability Test")
    opt = ok(sets.render())
    assert [s["type"] for s in opt["series"]] == ["line", "scatter", "scatter"]
    return opt


def llm_profile():
    xx = np.array([0.0, 1.0, 2.0, 0.5, 1.5])
    yy = np.array([-1.0, 0.0, 1.0, 0.5, -0.5])
    lab = [0, 0, 0, 2, 2]
    line = mc.lineplot(xx, yy, label=lab, symbol="circle")
    dens = mc.kdeplot(x=xx, label=lab, common_norm=False)
    for chart in (line, dens):
        chart.set_xaxis(lim=(xx.min(), xx.max()), axis_type="value")
    fig = mc.SubPlots([line, dens], subplots_grid=[1, 10], subplots_position=[[[0, 1], [0, 7]], [[0, 1], [8, 10]]])
    fig.set_title("LLM Feature Importance of x1: 12.34%", fontsize=15)
    return ok(fig.render())


def eigen_loadings():
    labels = ["PC1", "PC2"]
    heat = mc.heatmap(np.array([[0.5, -0.5, 0.1], [0.2, 0.3, -0.9]]), col_names=["a", "b", "c"], row_names=labels)
    heat.set_title("PCA Loadings")
    heat.set_tooltip(precision=4)
    bar = mc.barplot(x=labels, y=np.array([0.6, 0.3]) * 100)
    bar.set_xaxis(axis_name="Components")
    bar.set_yaxis(axis_name="Explained Variance (%)")
    bar.set_tooltip(precision=4)
    fig = mc.SubPlots([bar, heat], subplots_grid=[10, 10], subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]])
    fig.set_title("PCA Loadings")
    fig.set_toolbox(tool_list=["saveAsImage"])
    fig.set_visualmap(calculable=True)
    opt = ok(fig.render())
    opt["visualMap"]["show"] = False  # the multivariate panel hides it
    return opt


def eigen_scatter():
    colour = np.array([1.0, 5.0, 3.0])
    chart = mc.scatter3Dplot(x=[1, 2, 3], y=[3, 2, 1], z=[0, 1, 0], samples_color=colour, sampling=False)
    chart.set_visualmap(map_min=colour.min(), map_max=colour.max(), calculable=True, title="age",
                        precision=mc.plot.utils.auto_round_num(colour))
    for setter, name in ((chart.set_xaxis, "PC1"), (chart.set_yaxis, "PC2"), (chart.set_zaxis, "PC3")):
        setter(axis_name=name, lim=None)
    chart.grid.boxWidth = 120
    chart.grid.boxHeight = 120
    chart.grid.boxDepth = 120
    chart.set_title("PC Scatter Plot")
    chart.set_tooltip(precision=4)
    opt = ok(chart.render())
    opt["visualMap"]["itemHeight"] = mc.plot.utils.get_itemheight(top=opt["grid3D"]["top"], bottom="20%",
                                                                    height=500, with_title=True)
    return opt


def duovar_charts():
    scatter = mc.scatterplot(x=[1, 2, 3], y=[2, 4, 6], smoother_order=None)
    coloured = mc.scatterplot(x=[1, 2, 3], y=[2, 4, 6], label=np.array(["u", "v", "u"]), smoother_order=1,
                              allow_large=False)
    coloured.set_legend(title="group")
    box = mc.boxplot(x=np.array(["p", "q", "p"], dtype=object), y=[1.0, 2.0, 3.0], orient="horizontal", outliers=True)
    pairs = mc.barplot(x=["p", "p", "q"], y=[0.2, 0.3, 0.5], label=["u", "v", "u"], multiple="dodge")
    for chart in (scatter, coloured, box, pairs):
        chart.set_xaxis(axis_name="fx")
        chart.set_yaxis(axis_name="fy")
        chart.set_tooltip(precision=4)
        chart.yAxis[0].axisLine = {"show": False}
        chart.xAxis[0].axisLine = {"show": False}
        opt = ok(chart.render())
        assert "visualMap" in opt  # the panel reads the entry, None included
    return opt


def solovar_and_scores():
    for chart in (mc.kdeplot(x=[1.0, 2.0, np.nan], common_norm=False, fill_area=True),
                  mc.histplot(x=np.array([1.0, 2.0, np.inf]), bins=10, show_label=None),
                  mc.barplot(x=np.array(["a", "b"]).astype(str), y=[0.5, 0.5], orient="vertical")):
        chart.set_yaxis(axis_name="Density")
        chart.set_title("Density of f")
        chart.set_tooltip(precision=4)
        chart.yAxis[0].axisLine = {"show": False}
        chart.set_xaxis(axis_name="f", axis_label_rotate=20)
        ok(chart.render())
    scores = mc.histplot(np.arange(10.0))
    scores.set_xaxis(axis_name="Outlier Scores")
    scores.set_yaxis(axis_name="Counts")
    scores.add_vline(7.5, line_type="dashed", color="red")
    scores.set_title("Score Distribution")
    scores.set_tooltip(precision=4)
    return ok(scores.render())


def feature_selection_map():
    chart = mc.heatmap(np.array([[0, -1, 1], [-1, -1, 1]]))
    chart.set_yaxis(data=["a", "b", "c"])
    chart.set_xaxis("Steps")
    chart.set_tooltip(precision=4)
    chart.set_title("Feature Selection (CONDINDEP)")
    opt = ok(chart.render())
    assert opt["yAxis"][0]["data"] == ["a", "b", "c"] and opt["xAxis"][0]["name"] == "Steps"
    return opt


def tuning_boxes():
    chart = mc.boxplot(x=np.array([0.1, 0.01, 0.1, 0.01]), y=np.array([0.5, 0.6, 0.55, 0.65]), orient="vertical")
    chart.set_yaxis(axis_name="AUC")
    chart.set_xaxis(axis_name="learning_rate")
    chart.set_title("HPO (Grid Search)")
    chart.set_tooltip(precision=4)
    opt = ok(chart.render())
    assert opt["xAxis"][0]["data"] == ["0.01", "0.1"]
    return opt


def fairness_panel_edit():
    opt = one_feature_slice()
    opt["xAxis"][1]["axisLabel"]["formatter_func"] = {"arguments": "value,index",
                                                      "body": "return value.split(',')[0].slice(1);"}
    opt["xAxis"][1]["axisLabel"]["rotate"] = 0
    for grid in opt["grid"][:2]:
        grid["left"] = "15%"
        grid["containLabel"] = False
    opt["figsize"] = {"height": 400, "width": "99%"}
    return opt


CASES = [one_feature_slice, fairness_panel_edit, two_feature_slice, multi_model_slice, drift_density, drift_summary_with_click,
         share_chart, fairness_lines, rebin_panels, reliability_figures, llm_profile, eigen_loadings, eigen_scatter,
         duovar_charts, solovar_and_scores, feature_selection_map, tuning_boxes]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_call_pattern(case):
    opt = case()
    # Results draw deep copies with their own size and pop-up setting.
    drawn = copy.deepcopy(opt)
    drawn["figsize"] = {"width": 600, "height": 600}
    drawn["toolbox"]["popup"] = False
    assert mc.figvane_plot(drawn, return_html=True, silent=True).count("</script>") == 1


def test_every_call_pattern_draws_in_the_browser_without_errors(browser_page):
    from figvane.render import html as fv_html

    body = "".join(mc.render.utils.chart_html(case()) for case in CASES)
    page = browser_page.load(fv_html.page(body), charts=len(CASES))
    assert page.errors == [] and page.dialogs == [] and page.console == []
