"""The names of the vertical category axes of every chart kind: each is written as tall as its
line, so that names thin where they crowd (the top one always written) and all of them stand
where there is room, in images, in notebook outputs and in the HTML report alike."""

import json

import numpy as np
import pytest

import figvane as mc
from figvane.render import html as fv_html
from trelvo.dashboard.utils.report import create_html_reprt
from trelvo.utils.results import ValidationResult

from .named_bars import (FONT_SIZE, NAME_PLACES_FN, assert_names_readable, category_places, save_chart, save_options,
                         svg_bars_and_names)


def feature_names(count):
    return ["feature_%03d" % i for i in range(count)]


def box_chart(names):
    """The chart of ``interpret_llm_violin``: one horizontal box of coefficients per feature."""
    rng = np.random.default_rng(len(names))
    return mc.boxplot(x=np.repeat(names, 12), y=rng.normal(size=12 * len(names)), orient="horizontal")


def heat_map(names):
    """A heat map whose columns, on its vertical axis, are the features."""
    return mc.heatmap(np.random.default_rng(len(names)).normal(size=(4, len(names))), col_names=names)


KINDS = {"box, horizontal": box_chart, "heat map": heat_map}
# figsize of ``plot_save`` and ``plot``, in pixels.
IMAGE_SIZES = {"(6, 4)": (600, 400), "(6, 6)": (600, 600), "(6, 20)": (600, 2000)}


def assert_names_thinned_from_the_top(places, names, drawn):
    """`places` maps each category of the axis (`names`, bottom to top) to its place, `drawn`
    lists the (name, y) written: a line apart, left out only where they crowd, the top one
    written, and every one where the categories stand a line apart."""
    assert_names_readable(places, drawn)
    shown = {name for name, _ in drawn}
    assert names[-1] in shown, "the top category is not named"
    if np.diff(sorted(places.values())).min() >= FONT_SIZE - 0.5:
        assert shown == set(names)


def save_result(chart, size, folder):
    """What ``plot_save`` writes of a result, which keeps its chart as the rendered option."""
    return save_options("coefficients", {"chart": chart.render()}, size, folder)[1]


@pytest.mark.parametrize("save", [save_chart, save_result], ids=["figvane_save", "plot_save"])
@pytest.mark.parametrize("size", IMAGE_SIZES.values(), ids=IMAGE_SIZES.keys())
@pytest.mark.parametrize("count", [20, 76, 146])
@pytest.mark.parametrize("kind", KINDS)
def test_an_image_writes_the_names_it_has_room_for_a_line_apart(chromium, tmp_path, kind, count, size, save):
    names = feature_names(count)
    with open(save(KINDS[kind](names), size, tmp_path), encoding="utf-8") as handle:
        drawn = svg_bars_and_names(handle.read(), names)[1]
    assert_names_thinned_from_the_top(category_places(drawn, names), names, drawn)


def plotted(cfg, size):
    """The notebook output of ``ValidationResult.plot`` of a result holding the chart `cfg`."""
    result = ValidationResult("coefficients", options={"chart": cfg})
    return fv_html.page(result.plot(figsize=(size[0] / 100, size[1] / 100)).data)


def reported(cfg, size):
    """The HTML report of a suite that registered a result with the chart `cfg`."""
    cfg = dict(cfg, figsize={"width": size[0], "height": size[1]})
    entry = {"name": "coefficients", "data": '"data"', "model": '"model"', "inputs": "{}", "tables": "[]",
             "plots": json.dumps([cfg])}
    return create_html_reprt("suite", [entry])


# The explainability panel's two-column card, and a notebook's ``result.plot()``.
PAGE_SIZES = {"panel": (460, 345), "notebook": (600, 600)}


@pytest.mark.parametrize("where", [plotted, reported], ids=["plot", "report"])
@pytest.mark.parametrize("size", PAGE_SIZES.values(), ids=PAGE_SIZES.keys())
@pytest.mark.parametrize("count", [20, 76, 146])
@pytest.mark.parametrize("kind", KINDS)
def test_a_page_writes_the_names_it_has_room_for_a_line_apart(browser_page, kind, count, size, where):
    names = feature_names(count)
    page = browser_page.load(where(KINDS[kind](names).render(), size))
    places = page.js("() => { %s return namePlaces(document.querySelector('.figvane-chart')); }"
                     % NAME_PLACES_FN)
    (axis,) = places["axes"]
    assert axis["names"] == names
    assert_names_thinned_from_the_top(dict(zip(axis["names"], axis["at"])), names, places["drawn"])
    assert page.errors == []
