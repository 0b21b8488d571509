"""Processing runs in JupyterLab and what the other panels see after them: the raw data set
stays as loaded, runs sample from the data as loaded, protected features chosen in
processing reach the fairness panel, and models left behind by a re-processing are marked."""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import choose

pytestmark = pytest.mark.browser

WAIT_MS = 120_000


def opening(workspace):
    return '''
import os
os.environ["TRELVO_NUM_THREADS"] = "1"
from trelvo.dashboard.experiment import Experiment
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrLogisticRegression
from trelvo.models.model_roster import ModelRoster

exp = Experiment(%r)
exp.data_load("Demo-SimuCredit", override=True)
MD = "Demo-SimuCredit_md_" + exp.name


def register_model(name):
    md = FrameStore()
    md.load_registered_data(MD)
    zoo = ModelRoster(md, experiment_name=MD + ":" + exp.name)
    zoo.add_model(TrLogisticRegression(max_iter=300), name=name)
    zoo.train(name)
    exp.register_model(name, zoo)
''' % workspace


FIND_PREP = '''
import gc
from trelvo.dashboard.panels.prep_panel import PrepPanel
[prep] = [o for o in gc.get_objects() if type(o) is PrepPanel]
'''


def open_notebook(lab, path, workspace, cells):
    lab.server.write_notebook(path, [opening(workspace)] + cells)
    page = lab.page().open(path)
    page.run_cells(path, list(range(len(cells) + 1)))
    return page


def row(table, name):
    """The processing table row whose feature cell reads exactly ``name``."""
    return table.locator("tbody tr").filter(
        has=table.page.locator("td:nth-child(2)", has_text=re.compile("^%s$" % re.escape(name))))


def select_rows(out, names):
    table = out.locator(".trelvo-process-table")
    expect(table).to_be_visible(timeout=WAIT_MS)
    for name in names:
        row(table, name).locator(".v-data-table__checkbox").click()
    expect(out.locator(".trelvo-process-open")).to_be_enabled(timeout=WAIT_MS)
    return table


def run(page, out, sample=False, expect_status="success"):
    """Opens the run dialog, sets sampling, runs; waits for ``expect_status``."""
    pw = page.page
    out.locator(".trelvo-process-open").click()
    dialog = pw.locator(".trelvo-process-dialog")
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    check = dialog.locator(".trelvo-sample-check input")
    if check.is_checked() != sample:
        dialog.locator(".trelvo-sample-check .v-input--selection-controls__ripple").click()
    expect(check).to_be_checked(checked=sample, timeout=WAIT_MS)
    dialog.locator(".trelvo-process-run").click()
    expect(out.locator(".trelvo-status-%s" % expect_status)).to_be_visible(timeout=WAIT_MS)


def test_processing_leaves_the_raw_data_set_and_samples_from_it(lab):
    path = "raw stays.ipynb"
    page = open_notebook(lab, path, "prep-raw-stays", ["exp.data_process()", FIND_PREP])
    pw, out = page.page, page.output(1)
    table = select_rows(out, ["Savings", "HomeLoan"])

    # Standardize Savings, then run three times with "Random" sampling at 0.5.
    scaling = out.locator(".trelvo-ops-scaling")
    choose(pw, scaling.locator(".trelvo-ops-method"), "Standardize", timeout=WAIT_MS)
    scaling.locator(".trelvo-ops-apply").click()
    expect(row(table, "Savings").locator("td").nth(8)).to_have_text("Standardize",
                                                                    timeout=WAIT_MS)
    sizes = []
    for _ in range(3):
        run(page, out, sample=True)
        sizes.append(page.kernel_state(path, "len(prep.ds.active_sample_idx)"))
        page.run_code(path, 'prep.dp.status = ""')
        expect(out.locator(".trelvo-status-success")).to_have_count(0, timeout=WAIT_MS)
    # Each run draws from the 20,000 rows as loaded, not from the rows the last one kept.
    assert sizes == [10000, 10000, 10000]
    assert page.kernel_state(path, "float(prep.ds.data['Savings'].max()) < 50")
    page.screenshot("processing after three runs")

    # The summary panel opened now shows the raw data set as loaded.
    index = page.append_cell(path, "exp.data_summary()")
    page.run_cells(path, [index])
    summary = page.output(index)
    expect(summary.locator(".trelvo-title")).to_have_text("Data Summary", timeout=WAIT_MS)
    summary.locator(".trelvo-tabs .v-tab").nth(1).click()
    numeric = summary.locator(".trelvo-content .v-data-table")
    expect(numeric.locator("thead th")).to_have_text(
        ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"], timeout=WAIT_MS)
    savings = numeric.locator("tbody tr").filter(
        has=pw.locator("td:first-child", has_text=re.compile("^Savings$")))
    cells = savings.locator("td").all_inner_texts()
    assert float(cells[2]) == 45 and float(cells[7]) == 123715
    assert page.kernel_state(path, "[float(exp.ds.data['Savings'].max()), "
                                   "len(exp.ds.active_sample_idx)]") == [123715.0, 20000]
    savings.scroll_into_view_if_needed()
    page.screenshot("summary after processing")
    assert pw.locator(".trelvo-error").count() == 0


FIND_EQUITY = '''
from trelvo.dashboard.panels.equity_panel import EquityPanel
[equity] = [o for o in gc.get_objects() if type(o) is EquityPanel]
'''


def pick(page, select, item):
    select.locator(".v-select__slot").click()
    menu = page.locator(".v-menu__content.menuable__content__active")
    menu.locator(".v-list-item__title", has_text=re.compile("^%s$" % re.escape(item))).click()


def test_protected_features_chosen_in_processing_reach_the_fairness_panel(lab):
    path = "protected.ipynb"
    page = open_notebook(lab, path, "prep-protected", ["exp.data_process()", FIND_PREP])
    pw, out = page.page, page.output(1)

    # Gender and Ethnicity protected; the model inputs are the other features.
    protected = out.locator(".trelvo-protected-select")
    expect(protected).to_be_visible(timeout=WAIT_MS)
    for name in ("Gender", "Ethnicity"):
        pick(pw, protected, name)
    pw.keyboard.press("Escape")
    expect(protected.locator(".v-chip")).to_have_text(["Gender", "Ethnicity"], timeout=WAIT_MS)
    select_rows(out, ["HomeLoan", "Savings", "Utilization", "Inquiries"])
    page.screenshot("protected features")
    run(page, out)
    assert page.kernel_state(path, "(lambda d: (d.load_registered_data(MD), "
                                   "d.protected_feature_names)[1])(FrameStore())") == [
        "Gender", "Ethnicity"]

    # A model on the processed data set, then the fairness panel: a group and its metrics.
    page.run_code(path, 'register_model("logit")')
    index = page.append_cell(path, "exp.test_fairness()")
    page.run_cells(path, [index])
    fairness = page.output(index)
    expect(fairness.locator(".trelvo-title")).to_have_text("Model Fairness", timeout=WAIT_MS)
    assert fairness.locator(".trelvo-loading-alert").count() == 0
    pick(pw, fairness.locator(".trelvo-group-feature"), "Ethnicity")
    pick(pw, fairness.locator(".trelvo-protected-category"), "1")
    pick(pw, fairness.locator(".trelvo-reference-category"), "0")
    fairness.locator(".trelvo-add-group").click()
    content = fairness.locator(".trelvo-content")
    expect(content.locator(".trelvo-group-row")).to_have_count(1, timeout=WAIT_MS)
    fairness.locator(".trelvo-tabs .v-tab").nth(1).click()
    expect(content.locator('.figvane-chart[data-fv-ready="1"]')).to_have_count(1,
                                                                               timeout=WAIT_MS)
    page.run_code(path, FIND_EQUITY)
    assert page.kernel_state(path, "equity.switch_dict['metrics']['latest_result'].key") == \
        "diagnose_fairness"
    fairness.locator(".trelvo-tabs").scroll_into_view_if_needed()
    page.screenshot("fairness metrics")
    assert pw.locator(".trelvo-error").count() == 0


def test_reprocessing_with_other_features_asks_and_marks_the_models_left_behind(lab):
    path = "reprocess.ipynb"
    page = open_notebook(lab, path, "prep-reprocess", ["exp.data_process()", FIND_PREP])
    pw, out = page.page, page.output(1)
    select_rows(out, ["HomeLoan", "Savings", "Utilization"])
    run(page, out)
    page.run_code(path, 'register_model("three")')

    # Every feature now: the replacement asks first and says what it leaves behind.
    out.locator(".trelvo-process-table thead .v-data-table__checkbox").click()
    run(page, out, expect_status="confirm")
    confirm = pw.locator(".trelvo-confirm")
    expect(confirm).to_be_visible(timeout=WAIT_MS)
    expect(confirm).to_contain_text("Replace processed data set Demo-SimuCredit_md_"
                                    "prep-reprocess?")
    expect(confirm).to_contain_text("1 model trained on other features: three")
    expect(confirm).to_contain_text("leaves 1 model behind")
    pw.wait_for_timeout(500)
    page.screenshot("replace confirmation")
    confirm.locator(".trelvo-confirm-delete").click()
    expect(out.locator(".trelvo-status-success")).to_be_visible(timeout=WAIT_MS)
    assert page.kernel_state(path, "(lambda d: (d.load_registered_data(MD), "
                                   "len(d.feature_names))[1])(FrameStore())") == 9
    page.run_code(path, 'register_model("nine")')

    # The leaderboard opens: the old model's row is marked and has no score.
    index = page.append_cell(path, "exp.model_leaderboard()")
    page.run_cells(path, [index])
    board = page.output(index)
    expect(board.locator(".trelvo-title")).to_have_text("Model Training", timeout=WAIT_MS)
    table = board.locator(".trelvo-registered-models")
    expect(table.locator("tbody tr")).to_have_count(2, timeout=WAIT_MS)
    headers = [h.strip() for h in table.locator("thead th").all_inner_texts()]
    texts = {r.locator("td").first.inner_text().strip(): r.locator("td").all_inner_texts()
             for r in table.locator("tbody tr").all()}
    column = headers.index("Features")
    assert texts["three"][column].strip() == "Do not match the data set"
    assert texts["nine"][column].strip() == "Match the data set"
    assert texts["three"][headers.index("test AUC")].strip() == ""
    assert float(texts["nine"][headers.index("test AUC")]) > 0.5
    table.scroll_into_view_if_needed()
    page.screenshot("leaderboard marks the model left behind")

    # The training and test panels open; the test panel offers only the matching model.
    index = page.append_cell(path, "exp.model_train()")
    page.run_cells(path, [index])
    expect(page.output(index).locator(".trelvo-title")).to_have_text("Model Training",
                                                                     timeout=WAIT_MS)
    index = page.append_cell(path, "exp.model_test()")
    page.run_cells(path, [index])
    probe = page.output(index)
    expect(probe.locator(".trelvo-title")).to_have_text("Model Test", timeout=WAIT_MS)
    select = probe.locator(".trelvo-model-select")
    select.locator(".v-select__slot").click()
    menu = pw.locator(".v-menu__content.menuable__content__active")
    expect(menu.locator(".v-list-item__title")).to_have_text(["nine"], timeout=WAIT_MS)
    pw.keyboard.press("Escape")

    # The registry's models page of the workspace marks it too.
    index = page.append_cell(path, "from trelvo.dashboard.panels.catalog_panel import "
                                   "CatalogPanel\nCatalogPanel().show_panel()")
    page.run_cells(path, [index])
    registry = page.output(index)
    expect(registry.locator(".trelvo-title")).to_have_text("Registry Hub", timeout=WAIT_MS)
    registry.locator(".trelvo-tabs .v-tab", has_text="Experiment").click()
    table = registry.locator(".trelvo-exp-registry")
    workspace = table.locator(".trelvo-registry-table tbody tr").filter(
        has=pw.get_by_role("cell", name="prep-reprocess", exact=True))
    workspace.locator(".trelvo-action-view_model").click()
    expect(table.locator(".trelvo-registry-title")).to_have_text("Model", timeout=WAIT_MS)
    models = table.locator(".trelvo-registry-table tbody tr")
    expect(models).to_have_count(2, timeout=WAIT_MS)
    marks = {r.locator("td").first.inner_text().strip(): r.locator("td").nth(2).inner_text()
             .strip() for r in models.all()}
    assert marks == {"three": "Do not match the data set", "nine": "Match the data set"}
    table.scroll_into_view_if_needed()
    page.screenshot("registry marks the model left behind")
    page.run_code(path, "import time; time.sleep(1)")
    assert pw.locator(".trelvo-error").count() == 0
