"""What each builder puts into the rendered ECharts option."""

import copy
import datetime as dt
import json

import numpy as np
import pandas as pd
import pytest

import figvane as mc
from figvane.plot.forms import static_bars
from figvane.plot.line import kde_samples

from .named_bars import SHOWN_BARS, assert_every_bar_named


def rendered(chart) -> dict:
    opt = chart.render()
    # Every rendered option is strict JSON: no NaN, no numpy scalars, no tuples.
    assert json.loads(json.dumps(opt, allow_nan=False)) == opt
    return opt


def data_series(opt):
    return [s for s in opt["series"] if "markLine" not in s]


BUILDERS = {
    "barplot": lambda: mc.barplot(x=["a", "b"], y=[1, 2]),
    "lineplot": lambda: mc.lineplot([0, 1], [1, 2]),
    "heatmap": lambda: mc.heatmap([[1, 2], [3, 4]]),
    "barstemplot": lambda: mc.barstemplot(x=["a", "b"], y=[1, -2], value=[3, 4], stem_value=[0.5, 1]),
    "kdeplot": lambda: mc.kdeplot(x=[1.0, 2.0, 2.5]),
    "histplot": lambda: mc.histplot([1.0, 2.0, 2.5]),
    "scatterplot": lambda: mc.scatterplot(x=[1, 2], y=[3, 4]),
    "boxplot": lambda: mc.boxplot(x=["a", "a", "b"], y=[1, 2, 3]),
    "scatter3Dplot": lambda: mc.scatter3Dplot(x=[1, 2], y=[3, 4], z=[5, 6]),
    "Figure": lambda: mc.Figure(),
    "SubPlots": lambda: mc.SubPlots([mc.barplot(x=["a"], y=[1]), mc.lineplot([0, 1], [0, 1])]),
}


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_every_chart_renders_the_entries_results_and_panels_rely_on(name):
    chart_a, chart_b = BUILDERS[name](), BUILDERS[name]()
    opt = rendered(chart_a)
    assert opt["chart_id"] and opt["chart_id"] != rendered(chart_b)["chart_id"]
    assert isinstance(opt["series"], list)
    assert isinstance(opt["toolbox"], dict) and opt["toolbox"]["popup"] is True
    assert isinstance(opt["legend"], dict) and isinstance(opt["legend"]["data"], list)
    assert isinstance(opt["style"], dict)
    assert "visualMap" in opt and "figsize" in opt
    if name == "scatter3Dplot":
        assert {"grid3D", "xAxis3D", "yAxis3D", "zAxis3D"} <= set(opt) and "top" in opt["grid3D"]
    else:
        for key in ("xAxis", "yAxis"):
            assert opt[key] and all("type" in a and isinstance(a["axisLabel"], dict) for a in opt[key])
    if name not in ("SubPlots", "scatter3Dplot"):
        assert "top" in opt["grid"]


def test_render_reflects_later_changes_and_does_not_share_state():
    chart = mc.barplot(x=["a"], y=[1])
    first = chart.render()
    first["series"][0]["data"][0]["itemStyle"]["color"] = "red"
    chart.set_title("later")
    second = chart.render()
    assert second["title"]["text"] == "later"
    assert second["series"][0]["data"][0]["itemStyle"] == {}
    assert second["chart_id"] == first["chart_id"]


@pytest.mark.parametrize("orient, cat_key, value_key, point", [
    ("vertical", "xAxis", "yAxis", lambda cat, v: [cat, v]),
    ("horizontal", "yAxis", "xAxis", lambda cat, v: [v, cat]),
])
def test_barplot_labels_stand_on_the_category_axis_in_given_order(orient, cat_key, value_key, point):
    names = np.array(["z", "a", "m"])
    values = pd.Series([0.3, np.nan, -1.5])
    opt = rendered(mc.barplot(x=names, y=values, orient=orient))
    assert opt[cat_key][0]["type"] == "category" and opt[cat_key][0]["data"] == ["z", "a", "m"]
    assert opt[value_key][0]["type"] == "value"
    (series,) = opt["series"]
    assert series["type"] == "bar" and series["x_value"] == ["z", "a", "m"]
    # Bars are placed by label, so trimming the axis labels drops the matching bars.
    assert [d["value"] for d in series["data"]] == [point("z", 0.3), point("a", None), point("m", -1.5)]
    assert all(d["itemStyle"] == {} for d in series["data"])


def test_barplot_labels_split_series_in_order_with_label_order_first():
    x = ["c1", "c2", "c1", "c2", "c1"]
    y = [1, 2, 3, 4, 5]
    label = ["test", "test", "train", "train", "other"]
    opt = rendered(mc.barplot(x=x, y=y, label=label, label_order=["train"], multiple="stack"))
    assert [s["name"] for s in opt["series"]] == ["train", "test", "other"]
    assert opt["legend"]["data"] == ["train", "test", "other"]
    assert [d["value"] for d in opt["series"][0]["data"]] == [["c1", 3.0], ["c2", 4.0]]
    assert all(s.get("stack") == "total" for s in opt["series"])
    assert opt["xAxis"][0]["data"] == ["c1", "c2"]


@pytest.mark.parametrize("kwargs, error", [
    (dict(x=["a", "b"], y=[1]), "same length"),
    (dict(x=["a"], y=[1], orient="sideways"), "orient"),
    (dict(x=["a"], y=[1], multiple="overlap"), "multiple"),
])
def test_barplot_rejects_bad_arguments(kwargs, error):
    with pytest.raises(ValueError, match=error):
        mc.barplot(**kwargs)


def test_barplot_accepts_unflattened_values_and_number_labels():
    opt = rendered(mc.barplot(x=np.array([0, 1, 2]), y=np.array([[0.2, 0.3, 0.5]])))
    assert opt["xAxis"][0]["data"] == ["0", "1", "2"]
    assert [d["value"][1] for d in opt["series"][0]["data"]] == [0.2, 0.3, 0.5]


@pytest.mark.parametrize("build", [
    lambda names, values: mc.barplot(x=names, y=values, orient="horizontal"),
    lambda names, values: mc.barstemplot(x=names, y=values, value=values, stem_value=2 * values),
], ids=["barplot", "barstemplot"])
@pytest.mark.parametrize("count", [3, SHOWN_BARS, SHOWN_BARS + 1, 64])
def test_horizontal_bars_name_every_bar_and_scroll_past_the_window(build, count):
    names = ["feature_%02d" % i for i in range(count)]
    values = np.linspace(-0.01, -1, count)  # ascending magnitude, the largest on top
    assert_every_bar_named(rendered(build(names, values)), names, values)


def test_the_window_follows_the_names_the_axis_ends_with_and_vertical_bars_keep_their_axis():
    names = ["f%d" % i for i in range(64)]
    chart = mc.barplot(x=names, y=np.arange(64.0), orient="horizontal")
    chart.set_yaxis(data=names[-SHOWN_BARS:])
    assert "dataZoom" not in rendered(chart)
    chart.set_yaxis(data=names[-40:])
    assert rendered(chart)["dataZoom"][0]["startValue"] == names[-SHOWN_BARS]
    upright = rendered(mc.barplot(x=names, y=np.arange(64.0)))
    assert "dataZoom" not in upright and "interval" not in upright["xAxis"][0]["axisLabel"]


def test_an_image_of_horizontal_bars_leaves_out_the_window_and_the_room_kept_for_its_slider(tmp_path):
    names = ["f%d" % i for i in range(64)]
    chart = mc.barplot(x=names, y=np.arange(64.0), orient="horizontal")
    shown = rendered(chart)
    image = static_bars(copy.deepcopy(shown))
    assert "dataZoom" not in image and "interval" not in image["yAxis"][0]["axisLabel"]
    # Laid out as a chart of bars that all fit.
    assert image["grid"] == rendered(mc.barplot(x=names[:3], y=[1, 2, 3], orient="horizontal"))["grid"]
    assert {k: v for k, v in image.items() if k not in ("grid", "yAxis")} == \
        {k: v for k, v in shown.items() if k not in ("grid", "yAxis", "dataZoom")}
    # The page saved as HTML keeps its slider.
    page = open(mc.figvane_save(chart, file_name=str(tmp_path / "bars"), format="html"), encoding="utf-8").read()
    assert json.dumps(shown["dataZoom"][0]["id"]) in page


USER_ZOOM = {"type": "slider", "xAxisIndex": 0}


def _line_with_zoom():
    return dict(rendered(mc.lineplot(list(range(40)), list(range(40)))), dataZoom=[dict(USER_ZOOM)])


def _last_names_kept(kept):
    """What ``ValidationResult.plot(n_bars=kept)`` draws of a chart of 64 bars."""
    opt = rendered(mc.barplot(x=["%02d" % i for i in range(64)], y=np.arange(64.0), orient="horizontal"))
    opt["yAxis"][0]["data"] = opt["yAxis"][0]["data"][-kept:]
    return opt


@pytest.mark.parametrize("option, zoom", [
    (lambda: rendered(mc.barplot(x=["a", "b"], y=[1, 2], orient="horizontal")), None),
    (_line_with_zoom, [USER_ZOOM]),
    (lambda: _last_names_kept(10), None),
], ids=["few bars", "a zoom of the chart's own", "few names kept"])
def test_an_image_names_every_one_of_few_bars_and_keeps_other_zooms(option, zoom):
    opt = option()
    image = static_bars(copy.deepcopy(opt))
    assert image.get("dataZoom") == zoom
    assert {k: v for k, v in image.items() if k not in ("grid", "dataZoom")} == \
        {k: v for k, v in opt.items() if k not in ("grid", "dataZoom")}


def test_lineplot_draws_one_line_per_label_in_given_point_order():
    x = [3, 1, 2, 5, 4]
    y = [30, 10, 20, 50, 40]
    opt = rendered(mc.lineplot(x, y, label=[7, 7, 7, 2, 2], symbol="circle"))
    assert [s["name"] for s in opt["series"]] == ["7", "2"]
    assert opt["series"][0]["data"] == [[3.0, 30.0], [1.0, 10.0], [2.0, 20.0]]
    assert all(s["showSymbol"] and s["symbol"] == "circle" for s in opt["series"])
    assert opt["xAxis"][0]["type"] == "value"


@pytest.mark.parametrize("x, axis_type, first", [
    (["b", "a", "b"], "category", "b"),
    (np.array(["2024-01-01", "2024-01-02", "2024-01-03"], dtype="datetime64[D]"), "time", 1704067200000.0),
    ([dt.date(2024, 1, 1), dt.date(2024, 1, 2), dt.date(2024, 1, 3)], "time", 1704067200000.0),
])
def test_lineplot_axis_type_follows_x(x, axis_type, first):
    opt = rendered(mc.lineplot(x=x, y=[1, 2, 3]))
    assert opt["xAxis"][0]["type"] == axis_type
    assert opt["series"][0]["data"][0][0] == first


def test_lineplot_scalar_label_step_and_missing_values():
    opt = rendered(mc.lineplot(x=[0, 1, 2], y=[1, np.nan, 3], label="AIR", step="end"))
    (line,) = opt["series"]
    assert line["name"] == "AIR" and line["step"] == "end" and not line["showSymbol"]
    assert line["data"][1] == [1.0, None]
    with pytest.raises(ValueError, match="step"):
        mc.lineplot([0], [0], step="sideways")


def test_heatmap_rows_run_along_x_and_columns_along_y():
    m = np.array([[1.0, 2.0, 3.0], [4.0, np.nan, 6.0]])
    opt = rendered(mc.heatmap(m, row_names=["r0", "r1"], col_names=["c0", "c1", "c2"]))
    assert opt["xAxis"][0]["data"] == ["r0", "r1"] and opt["yAxis"][0]["data"] == ["c0", "c1", "c2"]
    cells = {(i, j): v for i, j, v in opt["series"][0]["data"]}
    assert cells[(0, 2)] == 3.0 and cells[(1, 0)] == 4.0 and cells[(1, 1)] is None
    assert (opt["visualMap"]["min"], opt["visualMap"]["max"]) == (1.0, 6.0)


@pytest.mark.parametrize("extent, x_labels, y_labels", [
    ([0, 1, -2, 2], ["0.00", "0.50", "1.00"], ["-2", "0", "2"]),
    (None, ["0", "1", "2"], ["0", "1", "2"]),
])
def test_heatmap_extent_spans_rows_over_x_range_and_columns_over_y_range(extent, x_labels, y_labels):
    opt = rendered(mc.heatmap(data=np.ones((3, 3)), extent=extent))
    assert opt["xAxis"][0]["data"] == x_labels and opt["yAxis"][0]["data"] == y_labels


@pytest.mark.parametrize("data, kwargs", [
    (np.ones((2, 2, 2)), {}),
    (np.ones((2, 2)), {"extent": [0, 1]}),
    (np.ones((2, 2)), {"row_names": ["only one"]}),
])
def test_heatmap_rejects_malformed_input(data, kwargs):
    with pytest.raises(ValueError):
        mc.heatmap(data, **kwargs)


def test_barstemplot_lists_bars_first_and_relabelled_stems_reach_the_render():
    chart = mc.barstemplot(x=np.array(["f1", "f2", "f3"]), y=[0.1, -0.2, 0.3], value=[1.5, "cat", 7],
                           stem_value=[1.0, 2.0, -3.0])
    assert [s.type for s in chart.series] == ["bar", "line", "line", "line"]
    labels = None
    for s in chart.series:  # the relabelling done by local explanations
        if s["type"] == "bar":
            labels = s.x_value
        elif s["type"] == "line":
            for point in (s.data[0], s.data[1]):
                point[1] = labels[int(point[1])]
    opt = rendered(chart)
    bar, *stems = opt["series"]
    assert opt["yAxis"][0]["type"] == "category" and opt["yAxis"][0]["data"] == ["f1", "f2", "f3"]
    assert [d["labelText"] for d in bar["data"]] == ["1.5", "cat", "7"]
    assert [d["value"] for d in bar["data"]] == [[0.1, "f1"], [-0.2, "f2"], [0.3, "f3"]]
    assert [s["data"] for s in stems] == [[[0.0, "f1"], [1.0, "f1"]], [[0.0, "f2"], [2.0, "f2"]],
                                         [[0.0, "f3"], [-3.0, "f3"]]]


def test_barstemplot_without_stems_has_only_the_bar_series():
    opt = rendered(mc.barstemplot(x=["a", "b"], y=[1, 2], value=[0, 1]))
    assert [s["type"] for s in opt["series"]] == ["bar"]


def _integral(series) -> float:
    pts = np.asarray(series["data"], dtype=float)
    return float(np.sum(np.diff(pts[:, 0]) * (pts[1:, 1] + pts[:-1, 1]) / 2))


@pytest.mark.parametrize("common_norm, expected", [(False, [1.0, 1.0]), (True, [0.8, 0.2])])
def test_kdeplot_normalises_each_label_or_all_together(common_norm, expected):
    rng = np.random.default_rng(0)
    x = np.r_[rng.normal(0, 1, 400), rng.normal(5, 0.5, 100), [np.nan, np.inf]]
    label = ["A"] * 400 + ["B"] * 100 + ["A", "B"]
    opt = rendered(mc.kdeplot(x=x, label=label, common_norm=common_norm, fill_area=True))
    assert [s["name"] for s in opt["series"]] == ["A", "B"]
    assert [_integral(s) for s in opt["series"]] == pytest.approx(expected, abs=0.01)
    assert all("areaStyle" in s for s in opt["series"])


def test_kdeplot_density_peaks_where_the_data_is_and_binning_keeps_the_shape():
    rng = np.random.default_rng(1)
    small = rng.normal(3.0, 1.0, 2000)
    large = rng.normal(3.0, 1.0, 50000)
    for sample in (small, large):  # the large one goes through the binned estimate
        (s,) = rendered(mc.kdeplot(x=sample, bw=0.3))["series"]
        pts = np.asarray(s["data"])
        peak = pts[np.argmax(pts[:, 1]), 0]
        assert peak == pytest.approx(3.0, abs=0.25)
        assert pts[:, 1].max() == pytest.approx(1 / np.sqrt(2 * np.pi * (1 + 0.3 ** 2)), rel=0.08)


_RNG = np.random.default_rng(5)


def _scott(sample) -> float:
    iqr = np.subtract(*np.percentile(sample, [75, 25]))
    spread = min(sample.std(ddof=1), iqr / 1.349) if iqr > 0 else sample.std(ddof=1)
    return 1.06 * spread * sample.size ** -0.2


def _exact_kernel_sum(grid, sample, bw) -> np.ndarray:
    """The Gaussian kernel density of ``sample`` on ``grid``, summed over every value."""
    out = np.empty(grid.size)
    for start in range(0, grid.size, 10):
        z = (grid[start:start + 10, None] - sample[None, :]) / bw
        out[start:start + 10] = np.exp(-0.5 * z * z).sum(axis=1)
    return out / (sample.size * bw * np.sqrt(2 * np.pi))


def _incomes(n):
    """Pareto-tailed incomes, rounded to hundreds: a long tail and many ties."""
    return np.round(20_000 * (1 + _RNG.pareto(1.5, n)), -2)


def _zero_inflated(n):
    """Most values exactly 0, the rest lognormal."""
    return np.where(_RNG.random(n) < 0.6, 0.0, _RNG.lognormal(3.0, 1.0, n))


@pytest.mark.parametrize("sample", [
    _RNG.normal(size=30_000),
    np.round(_RNG.normal(size=30_000) * 3),           # many ties off the fine grid
    np.r_[_RNG.normal(size=4_000), 40 + _RNG.normal(size=4_000)],
    1e9 + _RNG.normal(size=20_000),                   # far from zero
    _RNG.exponential(size=5_000),
    # kernels narrower than the grid step, or a few fine cells wide
    _RNG.lognormal(0.0, 1.5, 100_000),
    _incomes(50_000),
    _zero_inflated(50_000),
], ids=["normal", "ties", "two-modes", "offset", "skewed", "lognormal", "incomes",
        "zero-inflated"])
def test_kdeplot_binned_estimate_matches_the_exact_kernel_sum(sample):
    (s,) = rendered(mc.kdeplot(x=sample))["series"]
    pts = np.asarray(s["data"], dtype=float)
    exact = _exact_kernel_sum(pts[:, 0], sample, _scott(sample))
    assert np.abs(pts[:, 1] - exact).max() <= 1e-3 * exact.max()


def test_kdeplot_of_two_samples_matches_the_exact_kernel_sum_of_each():
    """As the drift test draws them: two labels, one grid, each with its own width."""
    first, second = _zero_inflated(30_000), _RNG.lognormal(3.0, 1.2, 20_000)
    opt = rendered(mc.kdeplot(x=np.r_[first, second], label=["a"] * 30_000 + ["b"] * 20_000,
                              common_norm=False, fill_area=True))
    for series, sample in zip(opt["series"], (first, second)):
        pts = np.asarray(series["data"], dtype=float)
        exact = _exact_kernel_sum(pts[:, 0], sample, _scott(sample))
        assert np.abs(pts[:, 1] - exact).max() <= 1e-3 * exact.max()


def test_kdeplot_takes_categorical_labels_as_their_texts():
    rng = np.random.default_rng(2)
    x = rng.normal(size=9_000)
    texts = np.repeat(np.array(["late", "early"], dtype=object), [5_000, 4_000])
    codes = np.repeat([1, 0], [5_000, 4_000])
    categorical = pd.Categorical.from_codes(codes, categories=["early", "late"])
    for order in (None, ["early", "late"]):
        want = rendered(mc.kdeplot(x=x, label=texts, label_order=order))
        got = rendered(mc.kdeplot(x=x, label=categorical, label_order=order))
        want.pop("chart_id"), got.pop("chart_id")
        assert got == want
    assert [s["name"] for s in want["series"]] == ["early", "late"]
    with pytest.raises(ValueError):
        mc.kdeplot(x=x[:10], label=categorical)


@pytest.mark.parametrize("first, second", [
    (_RNG.normal(size=50_000), _RNG.normal(size=40_000) + 1),                  # binned
    (_RNG.normal(size=300), _RNG.integers(0, 5, 200)),                         # exact, integers
    (np.r_[_RNG.normal(size=5_000), np.nan, np.inf], np.r_[np.nan, 1.0, 2.5]),  # left out
    (np.array([]), _RNG.normal(size=100)),                                     # no curve
    (_RNG.normal(size=100), np.array([np.nan, np.nan])),                       # an empty curve
    (np.array([1.0, 1.0]), np.array([2.0])),
])
@pytest.mark.parametrize("common_norm", [True, False])
def test_kde_samples_draws_the_chart_of_the_samples_end_to_end(first, second, common_norm):
    kept = first.copy(), second.copy()
    got = rendered(kde_samples([first, second], ["train", "test"], common_norm=common_norm,
                               fill_area=True))
    want = rendered(mc.kdeplot(x=np.r_[first, second].astype(float),
                               label=["train"] * len(first) + ["test"] * len(second),
                               label_order=["train", "test"], common_norm=common_norm,
                               fill_area=True))
    reordered = rendered(kde_samples([np.sort(first), _RNG.permutation(second)], ["train", "test"],
                                     common_norm=common_norm, fill_area=True))
    got.pop("chart_id"), want.pop("chart_id"), reordered.pop("chart_id")
    assert got == want
    assert reordered == got                         # the rows' order does not change the chart
    np.testing.assert_array_equal(first, kept[0])  # the samples are left as they were
    np.testing.assert_array_equal(second, kept[1])


def test_kdeplot_constant_and_empty_groups_do_not_fail():
    opt = rendered(mc.kdeplot(x=[2.0, 2.0, 2.0, np.nan], label=["c", "c", "c", "gone"]))
    assert _integral(opt["series"][0]) == pytest.approx(1.0, abs=0.02)
    assert opt["series"][1]["data"] == []


def test_histplot_bins_span_their_edges_and_count_finite_values():
    values = np.r_[np.linspace(0, 10, 101), [np.nan, -np.inf]]
    opt = rendered(mc.histplot(values, bins=5, show_label=True))
    (series,) = opt["series"]
    assert series["type"] == "custom" and series["showLabel"] is True
    edges = [(a, b) for a, b, _ in series["data"]]
    assert edges[0] == (0.0, 2.0) and edges[-1] == (8.0, 10.0)
    assert sum(c for *_, c in series["data"]) == 101
    assert opt["xAxis"][0]["type"] == "value"


def test_boxplot_statistics_order_and_outliers():
    y = np.r_[np.arange(1.0, 11.0), [100.0], np.arange(20.0, 25.0), [np.nan]]
    x = [0.2] * 11 + [0.1] * 5 + [0.1]
    opt = rendered(mc.boxplot(x=x, y=y, orient="vertical", outliers=True))
    assert opt["xAxis"][0]["data"] == ["0.1", "0.2"]  # numeric categories in numeric order
    box, points = opt["series"]
    q1, med, q3 = np.quantile(np.arange(1.0, 11.0).tolist() + [100.0], [0.25, 0.5, 0.75])
    assert box["data"][1] == [1.0, q1, med, q3, 10.0]
    assert box["data"][0] == [20.0, 21.0, 22.0, 23.0, 24.0]
    assert points["data"] == [["0.2", 100.0]]


def test_boxplot_horizontal_puts_categories_on_y_and_can_hide_outliers():
    opt = rendered(mc.boxplot(x=["b", "a", "b"], y=[1, 2, 3], orient="horizontal", outliers=False))
    assert opt["yAxis"][0]["type"] == "category" and opt["yAxis"][0]["data"] == ["a", "b"]
    assert [s["type"] for s in opt["series"]] == ["boxplot"]


def test_scatterplot_groups_by_sorted_label_and_colours_through_a_visual_map():
    opt = rendered(mc.scatterplot(x=[1, 2, 3, 4], y=[4, 3, 2, 1], label=["b", "a", "b", "a"]))
    assert [s["name"] for s in opt["series"]] == ["a", "b"]
    assert opt["series"][0]["data"] == [[2.0, 3.0], [4.0, 1.0]]
    assert opt["visualMap"] is None
    opt = rendered(mc.scatterplot(x=[1, 2], y=[3, 4], samples_color=[10, 30], allow_large=False))
    assert opt["series"][0]["data"] == [[1.0, 3.0, 10.0], [2.0, 4.0, 30.0]]
    vm = opt["visualMap"]
    assert vm["dimension"] == 2 and (vm["min"], vm["max"]) == (10.0, 30.0) and vm["calculable"]


def test_scatterplot_smoother_recovers_a_planted_polynomial():
    rng = np.random.default_rng(2)
    x = rng.uniform(-3, 3, 400)
    y = 1.0 - 2.0 * x + 0.5 * x ** 2 + rng.normal(0, 0.05, 400)
    opt = rendered(mc.scatterplot(x=x, y=y, smoother_order=2))
    trend = np.asarray(opt["series"][-1]["data"])
    assert opt["series"][-1]["type"] == "line"
    np.testing.assert_allclose(trend[:, 1], 1.0 - 2.0 * trend[:, 0] + 0.5 * trend[:, 0] ** 2, atol=0.05)
    # Too few points for the order: no trend line rather than an error.
    assert len(rendered(mc.scatterplot(x=[1, 2], y=[1, 2], smoother_order=3))["series"]) == 1


@pytest.mark.parametrize("n, sampling, allow_large, drawn, large", [
    (6000, True, True, 5000, True),
    (6000, False, False, 6000, False),
    (100, True, True, 100, False),
])
def test_scatterplot_sampling_and_large_mode(n, sampling, allow_large, drawn, large):
    x = np.arange(n, dtype=float)
    opt = rendered(mc.scatterplot(x=x, y=x, sampling=sampling, allow_large=allow_large))
    (s,) = opt["series"]
    xs = [p[0] for p in s["data"]]
    assert len(xs) == drawn and xs == sorted(xs)  # a subset in original order
    assert bool(s.get("large")) is large


def test_scatterplot_date_strings_make_a_time_axis():
    opt = rendered(mc.scatterplot(x=np.array(["2024-01-01", "2024-02-01"], dtype=object), y=[1, 2]))
    assert opt["xAxis"][0]["type"] == "time"
    assert opt["series"][0]["data"][0][0] == 1704067200000.0


def test_scatter3Dplot_settings_reach_the_3d_components():
    chart = mc.scatter3Dplot(x=[1, 2, 3], y=[4, 5, 6], z=[7, 8, 9], samples_color=[0.5, 1.5, 2.5], sampling=False)
    chart.set_visualmap(map_min=0.5, map_max=2.5, calculable=True, title="age", precision=1)
    chart.set_xaxis(axis_name="PC1", lim=None)
    chart.set_zaxis(axis_name="PC3", lim=(0, 10))
    chart.grid.boxWidth = 120
    chart.grid.boxDepth = 80
    opt = rendered(chart)
    assert opt["series"][0]["type"] == "scatter3D" and opt["series"][0]["data"][0] == [1.0, 4.0, 7.0, 0.5]
    assert opt["visualMap"]["dimension"] == 3 and opt["visualMap"]["precision"] == 1
    assert opt["grid3D"]["boxWidth"] == 120 and opt["grid3D"]["boxDepth"] == 80
    assert opt["xAxis3D"]["name"] == "PC1" and (opt["zAxis3D"]["min"], opt["zAxis3D"]["max"]) == (0.0, 10.0)
    labelled = rendered(mc.scatter3Dplot(x=[1, 2], y=[1, 2], z=[1, 2], label=["u", "v"]))
    assert [s["name"] for s in labelled["series"]] == ["u", "v"]
