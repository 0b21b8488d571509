"""Horizontal bar charts of many bars in a real browser: every bar drawn carries its name,
the longest bar on top, and the slider scrolls through the others."""

import numpy as np
import pytest

import figvane as mc
from figvane.render import html as fv_html
from figvane.render import utils as render_utils

from .named_bars import DRAWN_NAMES_FN, SHOWN_BARS, assert_drawn_bars_named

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


def drag_the_window_down(page, size):
    """Drags the slider's window from the top of its track to the bottom, as a user would."""
    box = page.js("() => { const r = document.querySelector('.figvane-chart').getBoundingClientRect();"
                  " return [r.left, r.top]; }")
    x = box[0] + size[0] - 10 - 7
    track_top, track_bottom = box[1] + 70, box[1] + size[1] - 44
    start = track_top + 0.5 * SHOWN_BARS / len(NAMES) * (track_bottom - track_top)
    mouse = page.page.mouse
    mouse.move(x, start)
    mouse.down()
    mouse.move(x, track_bottom + 40, steps=12)
    mouse.up()
    page.page.wait_for_timeout(600)  # the bars move in with an animation


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
@pytest.mark.parametrize("kind", CHARTS)
def test_every_bar_drawn_is_named_on_top_and_after_scrolling(browser_page, kind, size):
    page = load(browser_page, CHARTS[kind]().render(), size)
    assert assert_drawn_bars_named(drawn(page), "longest_bar_name") == NAMES[-SHOWN_BARS:]
    drag_the_window_down(page, size)
    assert assert_drawn_bars_named(drawn(page), NAMES[SHOWN_BARS - 1]) == NAMES[:SHOWN_BARS]
    assert page.errors == []


@pytest.mark.parametrize("kept", [10, SHOWN_BARS, 30])
def test_a_copy_that_keeps_the_last_bars_draws_the_top_ones_named(browser_page, kept):
    cfg = CHARTS["importance"]().render()
    cfg["yAxis"][0]["data"] = cfg["yAxis"][0]["data"][-kept:]  # what ValidationResult.plot(n_bars=kept) does
    page = load(browser_page, cfg, SIZES["panel"])
    assert assert_drawn_bars_named(drawn(page), "longest_bar_name") == NAMES[-min(kept, SHOWN_BARS):]
