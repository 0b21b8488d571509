"""Wide and long tables scroll inside their card: at 1,280 and 1,000 pixels the last column and
the last row of the summary's numerical table and of the weakness panel's overfit table can be
brought into view (by the mouse wheel over the table) and take clicks there."""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import (IMPORTS, MODEL_IMPORTS, choose, open_and_run,
                              registered_elastic_nets, workspace_from)

pytestmark = pytest.mark.browser

WAIT_MS = 90_000

SETUP = IMPORTS + MODEL_IMPORTS + '''
rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(400, 6)), columns=["a", "b", "c", "d", "e", "f"])
frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.5, size=400)
''' + workspace_from("wide-planted", "wide-tables-browser") \
    + registered_elastic_nets({"wide-net": 0.01})

CELLS = [SETUP, "ws.data_summary()", "ws.test_weakness()"]

# Whether the cell lies inside every box that clips it, up to its card (with ``rows``: between
# their top and bottom), and whether a click at its centre reaches it.
_PLACE = """(cell, rows) => {
  const r = cell.getBoundingClientRect();
  const card = cell.closest('.trelvo-card');
  let inside = true;
  for (let p = cell.parentElement; p; p = p.parentElement) {
    const s = window.getComputedStyle(p);
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
      const box = p.getBoundingClientRect();
      inside = inside && (rows || (r.left >= box.left - 1 && r.right <= box.right + 1))
                      && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
    }
    if (p === card) {
      break;
    }
  }
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return {inside: inside, hit: !!hit && cell.contains(hit)};
}"""


def _reached(cell) -> bool:
    place = cell.evaluate(_PLACE, False)
    return place["inside"] and place["hit"]


def _reach(pw, table, cell, dx: int, dy: int) -> bool:
    """Turns the mouse wheel over ``table`` until ``cell`` is in view there (or gives up)."""
    for _ in range(12):
        if _reached(cell):
            return True
        box = table.locator(".v-data-table__wrapper").bounding_box()
        pw.mouse.move(box["x"] + 30, box["y"] + min(box["height"] - 10, 80))
        pw.mouse.wheel(dx, dy)
        pw.wait_for_timeout(150)
    return _reached(cell)


def _last_cells(table):
    return table.locator("thead th").last, table.locator("tbody tr").last.locator("td").last


def test_wide_tables_scroll_inside_their_card(lab):
    path = "wide tables.ipynb"
    page = open_and_run(lab, path, CELLS)
    pw = page.page
    summary, weakness = page.output(1), page.output(2)

    # The weakness panel's overfit table: GAP, Threshold and Weak at its right end.
    expect(weakness.locator(".trelvo-title")).to_have_text("Model Weakness", timeout=WAIT_MS)
    choose(pw, weakness.locator(".trelvo-setting").first, "Overfit", timeout=WAIT_MS)
    segments = weakness.locator(".trelvo-content table").first
    expect(segments.locator("thead th", has_text="GAP")).to_have_count(1, timeout=WAIT_MS)
    expect(segments.locator("tbody tr")).to_have_count(10, timeout=WAIT_MS)
    headers = [h.strip() for h in segments.locator("thead th").all_inner_texts()]
    assert headers[-3:] == ["GAP", "Threshold", "Weak"]

    summary.locator(".v-tab", has_text="Numeric").click()
    numerical = summary.locator(".trelvo-content table").first
    expect(numerical.locator("tbody tr")).to_have_count(7, timeout=WAIT_MS)

    for size in (1280, 1000):
        pw.set_viewport_size({"width": size, "height": 900})
        pw.wait_for_timeout(500)

        # The summary's numerical table shows all its rows; its last column can be reached.
        numerical.scroll_into_view_if_needed()
        rows = numerical.locator("tbody tr")
        for index in range(7):
            assert rows.nth(index).evaluate(_PLACE, True)["inside"], (size, index)
        assert _reach(pw, summary.locator(".trelvo-content .v-data-table").first,
                      numerical.locator("thead th").last, 400, 0), size
        page.screenshot("numerical table at %d" % size)

        # The overfit table scrolls in a box no taller than the chart beside it, so that its
        # scroll bars are in view with the chart; the last column and row can be reached.
        weakness.locator(".trelvo-content").scroll_into_view_if_needed()
        table = weakness.locator(".trelvo-content .v-data-table").first
        chart_card = weakness.locator(".trelvo-card").nth(1)
        if size == 1280:  # the two cards side by side
            box = table.locator(".v-data-table__wrapper").bounding_box()
            chart = chart_card.bounding_box()
            assert box["y"] + box["height"] <= chart["y"] + chart["height"] + 1
        last_column, last_row = _last_cells(segments)
        assert _reach(pw, table, last_column, 400, 0), size
        assert _reach(pw, table, last_row, 400, 300), size
        page.screenshot("overfit table at %d" % size)
        last_row.click()
        expect(segments.locator("tbody tr").last).to_have_class(re.compile("selected"), timeout=WAIT_MS)
        rows.first.click()  # back to the first feature; the summary keeps working
        expect(rows.first).to_have_class(re.compile("selected"), timeout=WAIT_MS)
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0
