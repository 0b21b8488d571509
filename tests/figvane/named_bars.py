"""What the options of a horizontal bar chart hold so that every bar it draws is named.

Shared by the tests of the charts built on ``figvane.barplot(orient="horizontal")``
and ``figvane.barstemplot``: the importance charts of the notebook and of the
explainability panel.
"""

import re
import xml.etree.ElementTree as ET

import numpy as np

from figvane.plot import config

SHOWN_BARS = config.SHOWN_BARS

# drawnNames(el): the bars that the chart in element `el` draws (with their values), the
# category names written beside them (a name hidden because it would overlap another is not
# in the display list), the element's box in the page, the place of the chart's slider, and
# the value axis: its extent and its length in pixels.
DRAWN_NAMES_FN = r'''
function drawnNames(el) {
  const chart = el.__fvChart;
  const names = chart.getOption().yAxis[0].data.map(String);
  const data = chart.getModel().getSeriesByIndex(0).getData();
  const bars = [];
  for (let i = 0; i < data.count(); i++) {
    const l = data.getItemLayout(i);
    if (l && [l.x, l.y, l.width, l.height].every(isFinite)) {
      bars.push({name: String(data.getName(i)), y: l.y + l.height / 2, length: Math.abs(l.width),
                 value: data.get(data.mapDimension("x"), i)});
    }
  }
  const labels = chart.getZr().storage.getDisplayList(true)
    .filter(e => e.style && typeof e.style.text === "string" && !e.ignore && !e.invisible
                 && names.indexOf(e.style.text) >= 0)
    .map(e => e.style.text);
  const box = el.getBoundingClientRect();
  const zoom = (chart.getOption().dataZoom || [])[0];
  const valueAxis = chart.getModel().getComponent("xAxis", 0).axis;
  return {bars: bars, labels: labels, box: [box.left, box.top, box.width, box.height],
          slider: zoom ? [zoom.left, zoom.width, zoom.top, zoom.bottom] : null,
          extent: valueAxis.scale.getExtent(),
          plotWidth: Math.abs(valueAxis.getExtent()[1] - valueAxis.getExtent()[0])};
}
'''

# namePlaces(el): for the chart in element `el`, the place (pixel y) of every category of each
# vertical category axis whose labels are shown, and the names drawn with the place of their centre.
NAME_PLACES_FN = r'''
function namePlaces(el) {
  const chart = el.__fvChart;
  const axes = [];
  chart.getOption().yAxis.forEach((a, i) => {
    if (a.type !== "category" || !a.data || a.show === false || (a.axisLabel && a.axisLabel.show === false)) {
      return;
    }
    const names = a.data.map(String);
    axes.push({names: names, at: names.map(n => chart.convertToPixel({yAxisIndex: i}, n))});
  });
  const known = new Set([].concat(...axes.map(a => a.names)));
  const drawn = chart.getZr().storage.getDisplayList(true)
    .filter(e => e.style && typeof e.style.text === "string" && !e.ignore && !e.invisible
                 && known.has(e.style.text))
    .map(e => {
      const r = e.getBoundingRect().clone();
      r.applyTransform(e.getComputedTransform());
      return [e.style.text, r.y + r.height / 2];
    });
  return {axes: axes, drawn: drawn};
}
'''

# Where ECharts thins category labels: a label takes 1.3 times its text's size.
FONT_SIZE = 12
CROWDED = 1.3 * FONT_SIZE


def assert_names_readable(places, drawn):
    """`places` maps every category to its place (pixel y), `drawn` lists (name, y) of the names
    written. Each name stands at its bar, no two overlap, and every name left out would crowd a
    drawn one: the names are thinned only where the bars stand closer than their names need."""
    for name, y in drawn:
        assert abs(y - places[name]) < 1, (name, y, places[name])
    ys = sorted(y for _, y in drawn)
    gaps = np.diff(ys)
    assert len(gaps) == 0 or gaps.min() >= FONT_SIZE - 0.5, "names drawn on top of each other"
    shown = {name for name, _ in drawn}
    for name, y in places.items():
        if name not in shown:
            assert ys and min(abs(np.asarray(ys) - y)) < CROWDED + 0.5, "%s left out with room for it" % name


def svg_bars_and_names(svg, names):
    """The bars of a saved SVG of one horizontal bar chart, as (y centre, length) from the bottom
    up, and the names in `names` written in it, as (name, y centre)."""
    root = ET.fromstring(svg)
    ns = "{http://www.w3.org/2000/svg}"
    bars, drawn = [], []
    clips = {id(path) for clip in root.iter(ns + "clipPath") for path in clip.iter(ns + "path")}
    for path in root.iter(ns + "path"):
        if id(path) in clips:
            continue
        d = path.get("d", "")
        fill = path.get("fill", "none")
        # A bar: a filled closed path of three relative lines ("M x y l dx dy l dx dy l dx dy Z").
        m = re.fullmatch(r"M([-\d.e]+) ([-\d.e]+)(?:l[-\d.e]+ [-\d.e]+){3}Z", d)
        if m is None or fill == "none" or path.get("fill-opacity") == "0" or not fill.startswith("#"):
            continue
        steps = [tuple(map(float, pair)) for pair in re.findall(r"l([-\d.e]+) ([-\d.e]+)", d)]
        x, y = float(m.group(1)), float(m.group(2))
        xs, ys = [x], [y]
        for dx, dy in steps:
            x, y = x + dx, y + dy
            xs.append(x)
            ys.append(y)
        bars.append(((min(ys) + max(ys)) / 2, max(xs) - min(xs)))
    wanted = set(map(str, names))
    for text in root.iter(ns + "text"):
        if text.text in wanted:
            t = re.search(r"translate\(([-\d.e]+)[ ,]([-\d.e]+)\)", text.get("transform", ""))
            drawn.append((text.text, float(t.group(2))))
    return sorted(bars, key=lambda bar: -bar[0]), drawn


def assert_drawn_bars_named(drawn, expected_top):
    """`drawn` is what ``drawnNames`` returned: every drawn bar has its name on the axis, and the
    top bar is the longest one and named `expected_top`. Returns the names, bottom to top."""
    bars = sorted(drawn["bars"], key=lambda bar: -bar["y"])
    names = [bar["name"] for bar in bars]
    assert sorted(names) == sorted(drawn["labels"]), \
        "bars drawn without their name: %s" % sorted(set(names) - set(drawn["labels"]))
    assert names[-1] == expected_top
    assert bars[-1]["length"] == max(bar["length"] for bar in bars)
    return names


def drag_the_window_down(page, drawn, count):
    """Drags the slider's window of chart `drawn` (what ``drawnNames`` returned) of `count` bars
    from the top of its track past the bottom, with the mouse of the Playwright page `page`."""
    left, top, _, height = drawn["box"]
    slider_left, width, track_top, track_bottom = drawn["slider"]
    x = left + slider_left + width / 2
    track = (top + track_top, top + height - track_bottom)
    grip = track[0] + 0.5 * SHOWN_BARS / count * (track[1] - track[0])
    page.mouse.move(x, grip)
    page.mouse.down()
    page.mouse.move(x, track[1] + 40, steps=12)
    page.mouse.up()
    # The chart under the slider (so the slider is not covered) has its window at the
    # bottom and has finished moving the bars in.
    page.wait_for_function("""([x, y]) => {
        let el = document.elementFromPoint(x, y);
        while (el && !el.__fvChart) { el = el.parentElement; }
        if (!el) { return false; }
        const chart = el.__fvChart;
        const range = chart.getModel().getComponent("dataZoom", 0).getPercentRange();
        return range[0] <= 1e-6 && chart.getZr().animation.isFinished(); }""",
                           arg=[x, (track[0] + track[1]) / 2], timeout=20000)


def assert_every_bar_named(options, names, values):
    """`options` is the rendered chart of `values` per name in `names`, as one horizontal bar chart.

    Every category label is drawn (none skipped where they would crowd); with more
    than ``SHOWN_BARS`` bars a fixed-size window shows the top ones and scrolls
    through the rest. The bars run by ascending magnitude, so the top bar is the
    largest one and the window starts with it.
    """
    axis = options["yAxis"][0]
    assert axis["type"] == "category" and axis["axisLabel"]["interval"] == 0
    labels = [str(label) for label in axis["data"]]
    assert sorted(labels) == sorted(map(str, names))
    by_name = dict(zip(map(str, names), np.abs(np.asarray(values, dtype=float))))
    drawn = [by_name[label] for label in labels]
    assert drawn == sorted(drawn)
    assert labels[-1] == max(by_name, key=by_name.get)
    bars = options["series"][0]
    assert [item["name"] for item in bars["data"]] == labels
    zoom = options.get("dataZoom")
    if len(labels) <= SHOWN_BARS:
        assert not zoom
        return
    (window,) = zoom
    assert window["type"] == "slider" and window["yAxisIndex"] == 0 and window["zoomLock"] is True
    assert window["startValue"] == labels[-SHOWN_BARS]
    assert not {"end", "endValue", "start"} & set(window)  # the window reaches the top bar


# The font size of the value texts that ``barstemplot`` writes beside its bars.
VALUE_FONT_SIZE = 11


def category_places(drawn, names):
    """The place (pixel y) of every category of a vertical category axis with the categories
    `names` (bottom to top), from the names `drawn` of it as (name, y): categories stand evenly
    spaced, so two drawn names give the places of all."""
    index = {name: i for i, name in enumerate(names)}
    known = sorted((index[name], y) for name, y in drawn)
    assert len(known) >= 2, "fewer than two names drawn: %s" % known
    (i0, y0), (i1, y1) = known[0], known[-1]
    pitch = (y1 - y0) / (i1 - i0)
    places = {name: y0 + (i - i0) * pitch for name, i in index.items()}
    for i, y in known:
        assert abs(places[names[i]] - y) < 0.5, "names not evenly spaced"
    return places


def assert_lines_apart(ys, line, what):
    gaps = np.diff(sorted(ys))
    assert len(gaps) == 0 or gaps.min() >= line - 0.5, "%s drawn closer than a line: %.2f px" % (what, gaps.min())


def save_chart(chart, size, folder):
    """The SVG file that ``figvane_save`` writes of `chart` at `size` (pixels)."""
    import figvane as mc

    chart.set_figsize((size[0] / 100, size[1] / 100))
    return mc.figvane_save(chart, file_name=str(folder / "chart"), format="svg")


def save_options(name, options, size, folder):
    """The SVG file that ``plot_save`` writes of a result keeping `options` (its one chart, rendered)
    at `size` (pixels)."""
    from trelvo.utils.results import ValidationResult

    result = ValidationResult(name, options=dict(options))
    result.plot_save(figsize=(size[0] / 100, size[1] / 100), file_name=str(folder / "result"), format="svg")
    (key,) = options
    return result, str(folder / ("result-%s.svg" % key))
