"""Horizontal bar charts of many bars in a real browser: every bar drawn carries its name,
the longest bar on top, and the slider scrolls through the others on one value scale; a saved
image draws all bars, and a composite chart thins the names where they crowd."""

import copy
import json

import numpy as np
import pytest

import figvane as mc
from figvane.plot.forms import static_bars
from figvane.render import html as fv_html
from figvane.render import utils as render_utils
from trelvo.dashboard.utils.report import create_html_reprt

from .named_bars import (DRAWN_NAMES_FN, FONT_SIZE, NAME_PLACES_FN, SHOWN_BARS, VALUE_FONT_SIZE,
                         assert_drawn_bars_named, assert_lines_apart, assert_names_readable, drag_the_window_down,
                         save_chart, save_options, svg_bars_and_names)

# 64 names by ascending importance; the longest bar's name comes last.
NAMES = ["feature_%02d" % i for i in range(62)] + ["city_boston", "longest_bar_name"]
VALUES = np.sort(np.random.default_rng(0).uniform(0.01, 1.0, 64))

CHARTS = {
    "importance": lambda: mc.barplot(x=NAMES, y=VALUES, orient="horizontal"),
    "contributions": lambda: mc.barstemplot(x=NAMES, y=-VALUES, value=VALUES),
    "contributions with stems": lambda: mc.barstemplot(x=NAMES, y=VALUES, value=VALUES, stem_value=2 * VALUES),
}
# The explainability panel's two-column card, and a notebook's ``result.plot()``.
SIZES = {"panel": (460, 345), "notebook": (600, 600)}


def drawn(page):
    return page.js("() => { %s return drawnNames(document.querySelector('.figvane-chart')); }"
                   % DRAWN_NAMES_FN)


def load(browser_page, cfg, size):
    cfg["figsize"] = {"width": size[0], "height": size[1]}
    return browser_page.load(fv_html.page(render_utils.chart_html(cfg)))


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
@pytest.mark.parametrize("kind", CHARTS)
def test_every_bar_drawn_is_named_on_top_and_after_scrolling(browser_page, kind, size):
    page = load(browser_page, CHARTS[kind]().render(), size)
    top = drawn(page)
    assert assert_drawn_bars_named(top, "longest_bar_name") == NAMES[-SHOWN_BARS:]
    drag_the_window_down(page.page, top, len(NAMES))
    assert assert_drawn_bars_named(drawn(page), NAMES[SHOWN_BARS - 1]) == NAMES[:SHOWN_BARS]
    assert page.errors == []


@pytest.mark.parametrize("kept", [10, SHOWN_BARS, 30])
def test_a_copy_that_keeps_the_last_bars_draws_the_top_ones_named(browser_page, kept):
    cfg = CHARTS["importance"]().render()
    cfg["yAxis"][0]["data"] = cfg["yAxis"][0]["data"][-kept:]  # what ValidationResult.plot(n_bars=kept) does
    page = load(browser_page, cfg, SIZES["panel"])
    assert assert_drawn_bars_named(drawn(page), "longest_bar_name") == NAMES[-min(kept, SHOWN_BARS):]


# -- images, composite charts and the value scale ------------------------------------------------

# A saved page as tall as a 64-input importance chart needs (``plot_save(figsize=(6, 20))``), a
# notebook's chart and the panel's card.
IMAGE_SIZES = {"tall": (600, 2000), **SIZES}


def save_result(chart, size, folder):
    """What ``plot_save`` writes of a result, which keeps its charts as rendered options."""
    result, path = save_options("importance", {"bars": chart.render()}, size, folder)
    assert result.options["bars"]["dataZoom"], "the stored chart keeps its window for the notebook"
    return path


def as_saved_before(cfg):
    """A rendered chart as versions before the window had an id and kept one scale saved it
    (the options of results registered then)."""
    for zoom in cfg.get("dataZoom", []):
        zoom.pop("id", None)
        zoom.pop("fvBoundsLeft", None)
        zoom["filterMode"] = "filter"
    cfg["yAxis"][0]["axisLabel"] = {"show": True, "hideOverlap": True, "interval": 0}
    return cfg


def save_result_saved_before(chart, size, folder):
    """What ``plot_save`` writes of a result registered before, reloaded."""
    return save_options("importance", {"bars": as_saved_before(chart.render())}, size, folder)[1]


@pytest.mark.parametrize("save", [save_chart, save_result, save_result_saved_before],
                         ids=["figvane_save", "plot_save", "plot_save of a result saved before"])
@pytest.mark.parametrize("size", IMAGE_SIZES.values(), ids=IMAGE_SIZES.keys())
@pytest.mark.parametrize("kind", CHARTS)
def test_a_saved_image_draws_every_bar_and_every_name_it_has_room_for(chromium, tmp_path, kind, size, save):
    with open(save(CHARTS[kind](), size, tmp_path), encoding="utf-8") as handle:
        bars, drawn = svg_bars_and_names(handle.read(), NAMES)
    assert len(bars) == len(NAMES)
    lengths = np.array([length for _, length in bars])  # bottom to top
    np.testing.assert_allclose(lengths, lengths[-1] * VALUES / VALUES[-1], atol=1)
    assert_names_readable(dict(zip(NAMES, (y for y, _ in bars))), drawn)
    if size == IMAGE_SIZES["tall"]:
        assert sorted(name for name, _ in drawn) == sorted(NAMES)


def many_bars(count):
    """`count` names by ascending importance, their values, and a value text per bar that no
    other text of the chart writes ("1000" beside the bottom bar, "1001" above it...)."""
    names = ["input_%03d" % i for i in range(count)]
    values = np.sort(np.random.default_rng(count).uniform(0.01, 1.0, count))
    return names, values, ["%d" % (1000 + i) for i in range(count)]


MANY = {
    "importance": lambda names, values, texts: mc.barplot(x=names, y=values, orient="horizontal"),
    "contributions": lambda names, values, texts: mc.barstemplot(x=names, y=-values, value=[float(t) for t in texts]),
    "contributions with stems": lambda names, values, texts: mc.barstemplot(
        x=names, y=values, value=[float(t) for t in texts], stem_value=2 * values),
}
MANY_COUNTS = [20, 64, 76, 146, 200]
FIGSIZES = {"(6, 4)": (600, 400), "(6, 5)": (600, 500), "(6, 20)": (600, 2000)}
MANY_CASES = [(kind, count, size, save_chart) for kind in ("importance", "contributions with stems")
              for count in MANY_COUNTS for size in FIGSIZES] + \
             [("contributions", count, size, save) for count in (76, 146) for size in ("(6, 4)", "(6, 5)")
              for save in (save_result, save_result_saved_before)]


def assert_names_and_texts_thinned_together(places, names, texts, drawn_names, drawn_texts):
    """`places` maps each of the bar names `names` (bottom to top) to the place (pixel y) of its
    bar, `drawn_names` and `drawn_texts` are the (text, y) of the names and value texts written.
    The top bar is named; names stand at their bars, a line apart, left out only where they
    would crowd, and all of them where the bars stand a line apart; a value text stands beside
    each named bar and beside no other, so that the texts are a line apart too."""
    assert_names_readable(places, drawn_names)
    shown = {name for name, _ in drawn_names}
    assert names[-1] in shown, "the top bar is not named"
    if np.diff(sorted(places.values())).min() >= FONT_SIZE:
        assert shown == set(names)
    if texts is None:
        assert drawn_texts == []
        return
    beside = {names[texts.index(text)]: y for text, y in drawn_texts}
    assert len(beside) == len(drawn_texts) and set(beside) == shown
    for name, y in beside.items():
        assert abs(y - places[name]) < 1, (name, y, places[name])
    assert_lines_apart(beside.values(), VALUE_FONT_SIZE, "value texts")


@pytest.mark.parametrize("kind, count, size, save", MANY_CASES,
                         ids=["%s-%d-%s-%s" % (k, c, s, f.__name__) for k, c, s, f in MANY_CASES])
def test_an_image_of_many_bars_names_the_top_bar_and_writes_value_texts_beside_named_bars_only(
        chromium, tmp_path, kind, count, size, save):
    names, values, texts = many_bars(count)
    with open(save(MANY[kind](names, values, texts), FIGSIZES[size], tmp_path), encoding="utf-8") as handle:
        svg = handle.read()
    bars, drawn_names = svg_bars_and_names(svg, names)
    assert len(bars) == count
    drawn_texts = svg_bars_and_names(svg, texts)[1]
    assert_names_and_texts_thinned_together(dict(zip(names, (y for y, _ in bars))), names,
                                            None if kind == "importance" else texts, drawn_names, drawn_texts)


BINS = ["[%.2f, %.2f)" % (k / 40, (k + 1) / 40) for k in range(40)]
COUNTS = np.random.default_rng(1).integers(1, 50, 40)


AXIS_NAME = "Binning Features"
# textBoxes(el): every text the chart in element `el` draws, with its box [x, y, width, height].
TEXT_BOXES_FN = r'''
function textBoxes(el) {
  return el.__fvChart.getZr().storage.getDisplayList(true)
    .filter(e => e.style && typeof e.style.text === "string" && !e.ignore && !e.invisible)
    .map(e => {
      const r = e.getBoundingRect().clone();
      r.applyTransform(e.getComputedTransform());
      return [e.style.text, r.x, r.y, r.width, r.height];
    });
}
'''


def resize(page, height):
    """Gives the chart of `page` the height `height` in pixels and waits until it is drawn again."""
    page.js("""h => { const el = document.querySelector('.figvane-chart');
                      el.style.height = h + 'px'; el.__fvChart.resize({height: h}); }""", height)
    page.page.wait_for_function(
        "() => document.querySelector('.figvane-chart').__fvChart.getZr().animation.isFinished()", timeout=20000)


@pytest.mark.parametrize("count", [76, 146])
@pytest.mark.parametrize("kind", ["importance", "contributions with stems"])
def test_a_page_of_all_bars_thins_names_and_value_texts_together_at_every_height(browser_page, kind, count):
    names, values, texts = many_bars(count)
    # All bars at once, as an image draws them; the page follows its element's size.
    page = load(browser_page, static_bars(MANY[kind](names, values, texts).render()), SIZES["notebook"])
    for height in (None, 400, 2000, SIZES["panel"][1]):
        if height is not None:
            resize(page, height)
        places = page.js("() => { %s return namePlaces(document.querySelector('.figvane-chart')); }"
                         % NAME_PLACES_FN)
        (axis,) = places["axes"]
        boxes = page.js("() => { %s return textBoxes(document.querySelector('.figvane-chart')); }"
                        % TEXT_BOXES_FN)
        drawn_texts = [(box[0], box[2] + box[4] / 2) for box in boxes if box[0] in texts]
        assert_names_and_texts_thinned_together(dict(zip(axis["names"], axis["at"])), names,
                                                None if kind == "importance" else texts,
                                                places["drawn"], drawn_texts)
    assert page.errors == []


def side_by_side():
    """Two bar charts of one row sharing their names (the equity re-binning chart)."""
    charts = [mc.barplot(BINS, COUNTS, orient="horizontal"), mc.barplot(BINS, -COUNTS, orient="horizontal")]
    charts[0].set_yaxis(axis_name=AXIS_NAME, name_location="end", name_gap=5)
    return mc.SubPlots(charts, subplots_grid=[10, 10], sharey="row",
                       subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])


def beside_a_plot():
    """Bars of counts beside a plot and below it (a two-feature segment chart)."""
    main = mc.lineplot(x=np.arange(40.0), y=np.arange(40.0))
    side = mc.barplot(x=BINS, y=COUNTS, orient="horizontal", bar_width="100%")
    below = mc.barplot(x=[b.replace("[", "(") for b in BINS], y=COUNTS, orient="vertical", bar_width="100%")
    return mc.SubPlots([main, side, below], subplots_grid=[10, 10],
                       subplots_position=[[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]])


def beside_a_plot_in_a_figure():
    """The segment chart with its side bars drawn by a ``Figure`` that adopted them."""
    chart = beside_a_plot()
    figure = mc.Figure()
    figure.add(chart.charts[1])
    chart.charts[1] = figure
    return chart


def composite_saved_before(layout):
    """The chart as versions that drew every name of a composite chart's bars saved it."""

    def saved_before():
        cfg = layout().render()
        for axis in cfg["yAxis"]:
            if axis["type"] == "category":
                label = axis["axisLabel"]
                del label["showMaxLabel"]
                label.pop("lineHeight", None)
                label["interval"] = 0
        return cfg

    return saved_before


COMPOSITES = {"side by side": side_by_side, "beside a plot": beside_a_plot,
              "beside a plot, in a Figure": beside_a_plot_in_a_figure,
              "side by side, saved before": composite_saved_before(side_by_side),
              "beside a plot, saved before": composite_saved_before(beside_a_plot)}


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
@pytest.mark.parametrize("layout", COMPOSITES.values(), ids=COMPOSITES.keys())
def test_bars_in_a_composite_chart_have_their_names_thinned_where_they_crowd(browser_page, layout, size):
    chart = layout()
    page = load(browser_page, chart if isinstance(chart, dict) else chart.render(), size)
    places = page.js("() => { %s return namePlaces(document.querySelector('.figvane-chart')); }"
                     % NAME_PLACES_FN)
    (axis,) = places["axes"]
    assert_names_readable(dict(zip(axis["names"], axis["at"])), places["drawn"])
    assert 0 < len(places["drawn"]) < len(BINS)
    boxes = page.js("() => { %s return textBoxes(document.querySelector('.figvane-chart')); }" % TEXT_BOXES_FN)
    for _, x, y, w, h in (box for box in boxes if box[0] == AXIS_NAME):
        # The axis name stands a line clear of the bar names below it, the top one included (a text's
        # height is taken from its font: ECharts measures it from a glyph that may be missing).
        assert not [b for b in boxes if b[0] in BINS and b[1] < x + w and x < b[1] + b[3]
                    and abs(b[2] + b[4] / 2 - (y + h / 2)) < FONT_SIZE + 1]
    assert page.errors == []


SCALES = {
    "importance": CHARTS["importance"],
    "signed": lambda: mc.barplot(x=NAMES, y=np.where(np.arange(64) % 3, 1, -1) * VALUES, orient="horizontal"),
    "stacked": lambda: mc.barplot(x=NAMES * 2, y=np.r_[VALUES, VALUES / 2], label=["a"] * 64 + ["b"] * 64,
                                  multiple="stack", orient="horizontal"),
    "contributions with stems": CHARTS["contributions with stems"],
}


@pytest.mark.parametrize("kept", [None, 30], ids=["all bars", "30 kept"])
@pytest.mark.parametrize("kind", SCALES)
def test_a_bar_is_drawn_as_long_whichever_part_of_the_chart_is_in_view(browser_page, kind, kept):
    cfg = SCALES[kind]().render()
    if kept:
        cfg["yAxis"][0]["data"] = cfg["yAxis"][0]["data"][-kept:]  # ValidationResult.plot(n_bars=kept)
    # The value axis of the chart as a whole: every bar drawn at once, as in an image.
    whole = drawn(load(browser_page, static_bars(copy.deepcopy(cfg)), SIZES["notebook"]))
    page = load(browser_page, cfg, SIZES["notebook"])
    top = drawn(page)
    drag_the_window_down(page.page, top, kept or len(NAMES))
    bottom = drawn(page)
    assert top["extent"] == bottom["extent"] == whole["extent"]
    low, high = whole["extent"]
    for window in (top, bottom):
        # Each bar takes the share of the value axis that its value takes of the whole extent.
        for bar in window["bars"]:
            share = bar["length"] / window["plotWidth"]
            assert share == pytest.approx(abs(bar["value"]) / (high - low), abs=1 / window["plotWidth"]), bar
    assert page.errors == []


def report_of(cfg):
    """The HTML report of a suite that registered a result with the chart `cfg`."""
    entry = {"name": "importance", "data": '"data"', "model": '"model"', "inputs": "{}", "tables": "[]",
             "plots": json.dumps([cfg])}
    return create_html_reprt("suite", [entry])


@pytest.mark.parametrize("where", ["page", "report"])
def test_a_chart_saved_before_keeps_one_value_scale_while_scrolling(browser_page, where):
    cfg = as_saved_before(SCALES["importance"]().render())
    if where == "page":
        page = load(browser_page, cfg, SIZES["notebook"])
    else:
        cfg["figsize"] = {"width": SIZES["notebook"][0], "height": SIZES["notebook"][1]}
        page = browser_page.load(report_of(cfg))
    top = drawn(page)
    drag_the_window_down(page.page, top, len(NAMES))
    bottom = drawn(page)
    assert top["extent"] == bottom["extent"] and top["extent"][1] >= VALUES[-1]
    assert page.errors == []
