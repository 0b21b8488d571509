"""The fairness panel in JupyterLab: groups, disparity metrics of two models, unfair
segments, two-sample tests, both mitigations, a registration, and a model deleted in the
registry while the panel is open."""

import re

import pytest
from playwright.sync_api import expect

pytestmark = pytest.mark.browser

WAIT_MS = 120_000

SETUP = r'''
import os
os.environ["TRELVO_NUM_THREADS"] = "1"
from trelvo.dashboard.experiment import Experiment
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrLogisticRegression, TrSplittreeClassifier
from trelvo.models.model_roster import ModelRoster

ds = FrameStore(name="credit")
ds.load("SimuCredit")
ds.set_protected_features(["Gender", "Ethnicity"])
ds.set_random_split(test_ratio=0.2, random_state=0)
ws = Experiment("equity-browser")
ws.data_load(ds)
roster = ModelRoster(ws.ds, experiment_name="credit:equity-browser")
for name, model in [("logit", TrLogisticRegression(max_iter=300)),
                    ("tree", TrSplittreeClassifier(max_depth=3))]:
    roster.add_model(model, name=name)
    roster.train(name)
    ws.register_model(name, roster)
'''

FIND_PANEL = r'''
import gc
from trelvo.dashboard.panels.equity_panel import EquityPanel
[panel] = [o for o in gc.get_objects() if type(o) is EquityPanel]
'''

CHARTS_DRAWN = """els => els.map(el => { const c = el.__fvChart, canvas = el.querySelector('canvas');
    return !!c && !c.isDisposed() && !!canvas && canvas.width > 0; })"""


def pick(page, select, item):
    select.locator(".v-select__slot").click()
    menu = page.locator(".v-menu__content.menuable__content__active")
    menu.locator(".v-list-item__title", has_text=re.compile("^%s$" % re.escape(item))).click()


def charts_ready(area, count):
    charts = area.locator('.figvane-chart[data-fv-ready="1"]')
    expect(charts).to_have_count(count, timeout=WAIT_MS)
    for _ in range(100):
        if all(charts.evaluate_all(CHARTS_DRAWN)):
            break
        area.page.wait_for_timeout(200)
    assert all(charts.evaluate_all(CHARTS_DRAWN))
    return charts


def latest_key(page, path, tab):
    """The key of a tab's latest result, once the tab's handler has stored one (the tab
    switcher reports a click a moment after it, so the kernel may not have it yet)."""
    expression = "getattr(panel.switch_dict[%r]['latest_result'], 'key', None)" % tab
    for _ in range(20):
        key = page.kernel_state(path, expression)
        if key is not None:
            return key
        page.page.wait_for_timeout(500)
    return None


def shot(page, out, label):
    """An image of the panel from its tab switcher down."""
    out.locator(".trelvo-tabs").evaluate("el => el.scrollIntoView({block: 'start'})")
    page.screenshot(label)


def test_groups_metrics_segments_two_sample_mitigation_and_register(lab):
    path = "fairness.ipynb"
    lab.server.write_notebook(path, [SETUP, "ws.test_fairness()", FIND_PANEL])
    page = lab.page().open(path)
    page.run_all(path)
    pw = page.page
    out = page.output(1)
    expect(out.locator(".trelvo-title")).to_have_text("Model Fairness", timeout=WAIT_MS)
    tabs = out.locator(".trelvo-tabs .v-tab")
    expect(tabs).to_have_count(6)
    assert tabs.evaluate_all("els => els.map(e => e.textContent.trim())") == [
        "Settings", "Disparity Metrics", "Diagnose", "Two Sample Test",
        "Bias Mitigation-Thresholding", "Bias Mitigation-Binning"]
    content = out.locator(".trelvo-content")

    # Without a group the other tabs are refused.
    tabs.nth(1).click()
    expect(out.locator(".v-alert", has_text="Please set protected feature first")).to_be_visible(
        timeout=WAIT_MS)
    expect(content.locator("h3", has_text="Fairness Settings")).to_be_visible()

    # The planted disparity: Ethnicity 1 (protected) against 0 (reference).
    pick(pw, out.locator(".trelvo-group-feature"), "Ethnicity")
    pick(pw, out.locator(".trelvo-protected-category"), "1")
    pick(pw, out.locator(".trelvo-reference-category"), "0")
    out.locator(".trelvo-add-group").click()
    row = content.locator(".trelvo-group-row")
    expect(row).to_have_count(1, timeout=WAIT_MS)
    assert [t.strip() for t in row.locator("> div").all_inner_texts()][:3] == [
        "Ethnicity", "Protected: 1", "Reference: 0"]
    assert page.kernel_state(path, "panel.get_group_config()") == {
        "Ethnicity": {"feature": "Ethnicity", "protected": 1, "reference": 0}}
    shot(page, out, "settings")

    # Two models: only Settings and Disparity Metrics stay open; the metrics compare them.
    pick(pw, out.locator(".trelvo-model-select"), "tree")
    pw.keyboard.press("Escape")
    expect(tabs.nth(2)).to_have_class(re.compile("v-tab--disabled"), timeout=WAIT_MS)
    assert page.kernel_state(path, "[m.name for m in panel.models]") == ["logit", "tree"]
    tabs.nth(1).click()
    charts_ready(content, 1)
    assert page.kernel_state(path, "panel.switch_dict['metrics']['latest_result'].key") == \
        "compare_fairness"
    shot(page, out, "metrics two models")

    # Back to one model: the diagnose tab lists the least fair segments.
    out.locator(".trelvo-model-select .v-chip", has_text="tree").locator(
        ".v-chip__close").click()
    expect(tabs.nth(2)).not_to_have_class(re.compile("v-tab--disabled"), timeout=WAIT_MS)
    tabs.nth(2).click()
    table = content.locator(".trelvo-segment-table")
    expect(table.locator("tbody tr").first).to_be_visible(timeout=WAIT_MS)
    assert [h.strip() for h in table.locator("thead th").all_inner_texts()] == [
        "Feature", "Segment", "Size", "AIR", "Threshold", "Weak", "Group"]
    rows = table.locator("tbody tr")
    assert 1 < rows.count() <= 10
    expect(rows.first).to_have_class(re.compile("selected"))
    charts_ready(content, 1)
    numeric = page.kernel_state(path, "[i for i, r in enumerate(panel.data_grid.desserts) "
                                      "if panel.ds.feature_types[panel.ds.feature_names"
                                      ".index(r[0])] == 'numerical']")
    target = numeric[0] if numeric and numeric[0] != 0 else 1
    rows.nth(target).click()
    expect(rows.nth(target)).to_have_class(re.compile("selected"), timeout=WAIT_MS)
    expect(rows.first).not_to_have_class(re.compile("selected"))
    charts_ready(content, 1)
    chosen = page.kernel_state(path, "panel.data_grid.desserts[%d][0]" % target)
    assert page.kernel_state(path, "panel.data_grid.selected_idx") == target
    if target in numeric:
        assert page.kernel_state(path, "panel.switch_dict['diagnose']['latest_result']"
                                       ".options['xAxis'][1]['axisLabel']['fvFormatter']") == \
            "interval_lower"
    shot(page, out, "diagnose %s" % chosen)

    # The two-sample test of the group: one chart card.
    tabs.nth(3).click()
    assert latest_key(page, path, "two_sample_test") == "diagnose_fairness"
    charts_ready(content, 1)
    # The planted disparity: the protected group's predictions lie clearly apart.
    assert page.kernel_state(path, "panel.switch_dict['two_sample_test']['latest_result']"
                                   ".value['Ethnicity']['distance']") > 0.3
    assert sorted(page.kernel_state(path, "list(panel.switch_dict['two_sample_test']"
                                          "['latest_result'].options)")) == ["Ethnicity",
                                                                             "fairness"]
    shot(page, out, "two sample test")

    # Both mitigations draw one chart per group.
    tabs.nth(4).click()
    assert latest_key(page, path, "thresholding") == "diagnose_equity_cutoffs"
    charts_ready(content, 1)
    shot(page, out, "thresholding")
    tabs.nth(5).click()
    assert latest_key(page, path, "binning") == "diagnose_equity_rebin"
    charts_ready(content, 1)
    expect(content.locator(".figvane-chart")).to_have_count(1)
    shot(page, out, "binning")

    # Register the binning result under a typed name.
    out.locator(".trelvo-register-btn").click()
    dialog = pw.locator(".v-dialog--active")
    expect(dialog).to_contain_text("Register result", timeout=WAIT_MS)
    dialog.locator("input").fill("credit-binning")
    dialog.locator(".trelvo-register-confirm").click()
    expect(out.locator(".trelvo-notice .v-snack__content")).to_have_text(
        "Result registered", timeout=WAIT_MS)
    assert "credit-binning" in page.kernel_state(path, "ws.list_testsuite()['Name'].tolist()")
    assert out.locator(".trelvo-error").count() == 0

    # A model deleted in the registry meanwhile is no longer offered when the select opens.
    page.run_code(path, 'roster.delete_registered_model(name="tree", dataset=ws.ds.name)')
    select = out.locator(".trelvo-model-select")
    select.scroll_into_view_if_needed()
    select.locator(".v-select__slot").click()
    menu = pw.locator(".v-menu__content.menuable__content__active")
    expect(menu.locator(".v-list-item__title")).to_have_text(["logit"], timeout=WAIT_MS)
    expect(select.locator(".v-chip")).to_have_text(["logit"])
    page.screenshot("deleted model not offered")
    pw.keyboard.press("Escape")
    expect(menu).to_have_count(0, timeout=WAIT_MS)
    assert page.kernel_state(path, "[[m.name for m in panel.models], repr(panel.last_error)]") \
        == [["logit"], "None"]
    assert out.locator(".trelvo-error").count() == 0
