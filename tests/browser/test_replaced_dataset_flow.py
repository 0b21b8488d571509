"""A training panel left open while its processed data set is processed again, in JupyterLab:
its next action loads the new data set and says so, nothing is trained or registered on the
old one, and the model trained after that takes every feature."""

import re

import pytest
from playwright.sync_api import expect

pytestmark = pytest.mark.browser

WAIT_MS = 120_000

OPENING = '''
import os, gc
os.environ["TRELVO_NUM_THREADS"] = "1"
from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.roster_panel import RosterPanel

exp = Experiment("replaced-flow")
exp.data_load("Demo-SimuCredit", override=True)
'''

FIND_ROSTER = "[roster] = [o for o in gc.get_objects() if type(o) is RosterPanel]"


def row(table, name):
    """The processing table row whose feature cell reads exactly ``name``."""
    return table.locator("tbody tr").filter(
        has=table.page.locator("td:nth-child(2)", has_text=re.compile("^%s$" % re.escape(name))))


def run(page, out, expect_status):
    """Runs the processing with its default settings (split, registered); waits for the status."""
    out.locator(".trelvo-process-open").click()
    dialog = page.page.locator(".trelvo-process-dialog")
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    dialog.locator(".trelvo-process-run").click()
    expect(out.locator(".trelvo-status-%s" % expect_status)).to_be_visible(timeout=WAIT_MS)


def train(out, name):
    out.locator(".trelvo-model-name input").fill(name)
    train_btn = out.locator(".trelvo-train-btn")
    train_btn.click()
    expect(train_btn).to_be_enabled(timeout=WAIT_MS)


def register_trained(out, name):
    trained = out.locator(".trelvo-trained-models tbody tr").filter(
        has=out.page.locator("td:first-child", has_text=re.compile("^%s$" % re.escape(name))))
    trained.locator("td").last.locator("button").click()
    expect(out.locator(".trelvo-registered-models tbody tr").filter(
        has=out.page.locator("td:first-child", has_text=re.compile("^%s$" % re.escape(name))))
    ).to_have_count(1, timeout=WAIT_MS)


def test_an_open_training_panel_follows_a_replaced_data_set(lab):
    path = "replaced data set.ipynb"
    lab.server.write_notebook(path, [OPENING, "exp.data_process()", "exp.model_train()",
                                     FIND_ROSTER])
    page = lab.page().open(path)
    page.run_cells(path, [0, 1])
    pw, prep = page.page, page.output(1)

    # Processed with Savings only; the training panel opens on it and registers xgb-old.
    table = prep.locator(".trelvo-process-table")
    expect(table).to_be_visible(timeout=WAIT_MS)
    row(table, "Savings").locator(".v-data-table__checkbox").click()
    expect(prep.locator(".trelvo-process-open")).to_be_enabled(timeout=WAIT_MS)
    run(page, prep, "success")
    page.run_cells(path, [2, 3])
    roster = page.output(2)
    expect(roster.locator(".trelvo-train-btn")).to_be_visible(timeout=WAIT_MS)
    train(roster, "xgb-old")
    register_trained(roster, "xgb-old")
    assert page.kernel_state(path, "list(roster.ds.feature_names)") == ["Savings"]

    # Every feature now, the replacement confirmed in the processing panel.
    table.locator("thead .v-data-table__checkbox").click()
    run(page, prep, "confirm")
    confirm = pw.locator(".trelvo-confirm")
    expect(confirm).to_be_visible(timeout=WAIT_MS)
    confirm.locator(".trelvo-confirm-delete").click()
    expect(prep.locator(".trelvo-status-success")).to_be_visible(timeout=WAIT_MS)

    # The still open training panel: its next Train loads the new data set instead.
    train(roster, "xgb-all")
    notice = roster.locator(".trelvo-replaced")
    expect(notice).to_contain_text("was replaced since this panel loaded it", timeout=WAIT_MS)
    expect(notice).to_contain_text("The panel now holds the new data set")
    expect(notice).to_be_in_viewport()
    page.screenshot("replaced data set loaded instead of training")
    state = page.kernel_state(path, '{"features": len(roster.ds.feature_names), '
                                    '"trained": roster.model_zoo.list_model_names(), '
                                    '"registered": exp.mz.list_registered_models()["Name"]'
                                    '.tolist()}')
    assert state["features"] == 9 and state["trained"] == []
    assert "xgb-all" not in state["registered"]
    expect(roster.locator(".trelvo-trained-card")).to_be_hidden()

    # Trained now on every feature; its leaderboard marks xgb-old as not matching.
    train(roster, "xgb-all")
    expect(roster.locator(".trelvo-trained-models tbody tr")).to_have_count(1, timeout=WAIT_MS)
    expect(notice).to_have_count(0, timeout=WAIT_MS)
    register_trained(roster, "xgb-all")
    assert page.kernel_state(path, "roster.model_zoo.get_model('xgb-all').n_features_in_") == 9
    board = roster.locator(".trelvo-registered-models")
    headers = [h.strip() for h in board.locator("thead th").all_inner_texts()]
    marks = {r.locator("td").first.inner_text().strip():
             r.locator("td").nth(headers.index("Features")).inner_text().strip()
             for r in board.locator("tbody tr").all()}
    assert marks == {"xgb-old": "Do not match the data set", "xgb-all": "Match the data set"}
    board.scroll_into_view_if_needed()
    page.screenshot("leaderboard marks the old model")
    assert pw.locator(".trelvo-error").count() == 0


FIND_TESTERS = '''
from trelvo.dashboard.panels.insight_panel import InsightPanel
from trelvo.dashboard.panels.probe_panel import ModelProbePanel
[probe] = [o for o in gc.get_objects() if type(o) is ModelProbePanel]
[insight] = [o for o in gc.get_objects() if type(o) is InsightPanel]
'''

NO_RESULT = "The tab on view has no result to register yet."


def register_after_replacement(page, out):
    """Register in a panel whose data set was replaced: the first press loads the new one and
    says so, the second is refused beside the button; no name is asked for either time."""
    register = out.locator(".trelvo-register-btn")
    register.click()
    notice = out.locator(".trelvo-replaced")
    expect(notice).to_contain_text("was replaced since this panel loaded it", timeout=WAIT_MS)
    expect(register).to_be_enabled(timeout=WAIT_MS)
    register.click()
    refusal = out.locator(".trelvo-refusal:visible")
    expect(refusal).to_have_text(NO_RESULT, timeout=WAIT_MS)
    expect(refusal).to_be_in_viewport(ratio=1)
    gap = refusal.bounding_box()["y"] - register.bounding_box()["y"]
    assert abs(gap) < 120, gap
    expect(page.page.locator(".v-dialog--active")).to_have_count(0)
    assert out.locator(".trelvo-error").count() == 0


def test_open_test_panels_register_nothing_computed_on_a_replaced_data_set(lab):
    path = "replaced data set tests.ipynb"
    lab.server.write_notebook(path, [OPENING, "exp.data_process()", "exp.model_train()",
                                     "exp.model_test()", "exp.test_explainability()",
                                     FIND_TESTERS])
    page = lab.page().open(path)
    page.run_cells(path, [0, 1])
    pw, prep = page.page, page.output(1)

    # Processed with four features; olda trained and registered on them.
    table = prep.locator(".trelvo-process-table")
    expect(table).to_be_visible(timeout=WAIT_MS)
    for name in ("HomeLoan", "Savings", "PastDueAmount", "Utilization"):
        row(table, name).locator(".v-data-table__checkbox").click()
    expect(prep.locator(".trelvo-process-open")).to_be_enabled(timeout=WAIT_MS)
    run(page, prep, "success")
    page.run_cells(path, [2])
    roster = page.output(2)
    expect(roster.locator(".trelvo-train-btn")).to_be_visible(timeout=WAIT_MS)
    train(roster, "olda")
    register_trained(roster, "olda")

    # The test and explainability panels test olda.
    page.run_cells(path, [3, 4, 5])
    probe, insight = page.output(3), page.output(4)
    expect(probe.locator(".trelvo-probe-scores tbody tr")).not_to_have_count(0, timeout=WAIT_MS)
    expect(insight.locator(".trelvo-content .figvane-chart")).not_to_have_count(0,
                                                                             timeout=WAIT_MS)
    tested = page.kernel_state(path, '[probe.switch_dict["performance"]["latest_result"].model, '
                                     'insight.switch_dict["global"]["latest_result"].model]')
    assert tested == ["olda", "olda"]

    # Every feature now, the replacement confirmed in the processing panel.
    table.locator("thead .v-data-table__checkbox").click()
    run(page, prep, "confirm")
    confirm = pw.locator(".trelvo-confirm")
    expect(confirm).to_be_visible(timeout=WAIT_MS)
    confirm.locator(".trelvo-confirm-delete").click()
    expect(prep.locator(".trelvo-status-success")).to_be_visible(timeout=WAIT_MS)

    register_after_replacement(page, probe)
    page.screenshot("test panel refuses to register without a result")
    register_after_replacement(page, insight)
    page.screenshot("explainability panel refuses to register without a result")
    state = page.kernel_state(path, '{"registered": exp.list_testsuite()["Name"].tolist(), '
                                    '"features": [len(probe.ds.feature_names), '
                                    'len(insight.ds.feature_names)]}')
    assert state == {"registered": [], "features": [9, 9]}
