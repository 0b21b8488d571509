"""Horizontal bar charts of many bars in a real browser: every bar drawn carries its name,
the longest bar on top, and the slider scrolls through the others."""

import numpy as np
import pytest

import figvane as mc
from figvane.render import html as fv_html
from figvane.render import utils as render_utils

from .named_bars import DRAWN_NAMES_FN, SHOWN_BARS, assert_drawn_bars_named, drag_the_window_down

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
