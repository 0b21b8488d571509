"""The weakness slicing panel in JupyterLab: find the planted weak region and chart its segments.

y = 2a - b, plus heavy noise where c < 0.2: the weakest segment of a linear
model is the lowest bin of c.
"""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import (IMPORTS, MODEL_IMPORTS, kernel_value, open_and_run, ready_charts,
                              registered_elastic_nets, workspace_from)

pytestmark = pytest.mark.browser

WAIT_MS = 90_000

SETUP = IMPORTS + MODEL_IMPORTS + r'''
from threadpoolctl import threadpool_limits

threadpool_limits(1)  # small data: one thread is quickest, also on a busy machine
rng = np.random.default_rng(0)
n = 400
frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.uniform(size=n)})
noise = np.where(frame["c"] < 0.2, rng.normal(scale=6, size=n), 0.0)
frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=n) + noise
''' + workspace_from("weak-planted", "weakspot-browser") \
    + registered_elastic_nets({"tight-fit": 0.01, "loose": 1.0})

CELLS = [SETUP,
         "from trelvo.dashboard.panels.weakspot_panel import WeakspotPanel\n"
         "panel = WeakspotPanel(experiment=ws)\npanel.show_panel()"]


def _until(page, path, expression, expected):
    return kernel_value(page, path, expression, expected, tries=60, pause=0.5)


def _charts(area, count):
    ready_charts(area, count, timeout=WAIT_MS)


def test_find_the_planted_weak_segment_and_chart_it(lab):
    path = "weakness slicing.ipynb"
    page = open_and_run(lab, path, CELLS)
    pw = page.page

    weak = page.output(1)
    expect(weak.locator(".trelvo-title")).to_have_text("Model Weakness", timeout=WAIT_MS)
    expect(weak.locator(".trelvo-data-select .v-select__selection")).to_have_text("test")
    labels = [t.strip() for t in weak.locator(".v-select .v-label").all_inner_texts()]
    assert labels[:4] == ["Data Set", "Data Split", "Select Target Model",
                          "Select Comparison Models"]
    settings = [t.strip() for t in weak.locator(".trelvo-setting .v-label").all_inner_texts()]
    assert settings == ["Weakness Type", "Slice Method", "Max Num of Bins", "Metric",
                        "Random State"]

    # The segments, weakest first: the planted bin of c heads the list.
    rows = weak.locator(".trelvo-content table tbody tr")
    expect(rows).to_have_count(10, timeout=WAIT_MS)
    headers = [h.strip() for h in weak.locator(".trelvo-content table thead th").all_inner_texts()]
    assert headers[:3] == ["Feature", "Segment", "Size"] and "MSE" in headers
    first = [c.strip() for c in rows.nth(0).locator("td").all_inner_texts()]
    assert first[0] == "c" and first[1].startswith("[0.0")
    expect(rows.nth(0)).to_have_class(re.compile("selected"))
    _charts(weak, 1)
    weak.locator(".trelvo-content").scroll_into_view_if_needed()
    page.screenshot("weakest segment")

    # A click on another row highlights it and charts its segment.
    rows.nth(2).click()
    expect(rows.nth(2)).to_have_class(re.compile("selected"), timeout=WAIT_MS)
    expect(rows.nth(0)).not_to_have_class(re.compile("selected"))
    state = "(lambda p: [p.data_grid.selected_idx, " \
            "int(p.switch_dict['diagnose']['latest_result'].inputs['segment_id']) == " \
            "int(p.segmented_analysis.result.table.index[2])])(panel)"
    _until(page, path, state, [2, True])
    _charts(weak, 1)

    # A comparison model: the segment is charted for both models.
    weak.locator(".trelvo-model-select .v-select__slot").click()
    menu = pw.locator(".v-menu__content.menuable__content__active")
    menu.locator(".v-list-item__title").first.click()
    weak.locator(".trelvo-title").click()  # closes the menu
    expect(menu).to_have_count(0, timeout=WAIT_MS)
    _until(page, path, "panel.switch_dict['diagnose']['latest_result'].key",
           "weakness_slicing_compare")
    _charts(weak, 1)
    expect(rows.nth(0)).to_have_class(re.compile("selected"))
    assert page.kernel_state(path, "panel.last_error is None") is True
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0
    weak.locator(".trelvo-content").scroll_into_view_if_needed()
    page.screenshot("segment of two models")

    # The comparison model deleted in the registry meanwhile: opening the target select
    # offers the target alone, and its segments are charted without the comparison.
    target, compared = page.kernel_state(
        path, "[panel.target_model.name, [m.name for m in panel.compared_model]]")
    page.run_code(path, 'ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)'
                        '.delete_registered_model(name=%r, dataset=ws.ds.name)' % compared[0])
    target_select = weak.locator(".v-select").filter(
        has=pw.locator(".v-label", has_text="Select Target Model"))
    target_select.locator(".v-select__slot").click()
    expect(menu.locator(".v-list-item__title")).to_have_text([target], timeout=WAIT_MS)
    weak.locator(".trelvo-title").click()  # closes the menu
    expect(menu).to_have_count(0, timeout=WAIT_MS)
    _until(page, path, "[[m.name for m in panel.compared_model], panel.model_select.items]",
           [[], []])
    _until(page, path, "panel.switch_dict['diagnose']['latest_result'].key",
           "weakness_slicing_segment")
    expect(weak.locator(".trelvo-model-select .v-chip")).to_have_count(0, timeout=WAIT_MS)
    expect(rows).to_have_count(10, timeout=WAIT_MS)
    _charts(weak, 1)
    assert page.kernel_state(path, "panel.last_error is None") is True
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0
    target_select.scroll_into_view_if_needed()
    page.screenshot("comparison model deleted")
