"""The processing table in JupyterLab on a data set with more columns than a page of the table:
its heading box ticks every row on every page, shows a partial tick while some rows are not
ticked, and the processed data set holds exactly the features ticked."""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import kernel_value

pytestmark = pytest.mark.browser

WAIT_MS = 120_000

N_NUMERIC = 22
FEATURES = ["f%02d" % i for i in range(N_NUMERIC)] + ["grade"]

SETUP = '''
import gc
import numpy as np, pandas as pd
from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.prep_panel import PrepPanel
from trelvo.data.frame_store import FrameStore

rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(300, %d)), columns=["f%%02d" %% i for i in range(%d)])
frame["grade"] = rng.choice(["A", "B", "C"], 300)
frame["approved"] = (frame["f00"] - frame["f01"] > 0).astype(int)
ds = FrameStore(name="wide-approvals")
ds.load_dataframe(frame)
ws = Experiment("wide-table-browser")
ws.data_load(ds)
MD = "wide-approvals_md_" + ws.name
''' % (N_NUMERIC, N_NUMERIC)

FIND_PREP = "[prep] = [o for o in gc.get_objects() if type(o) is PrepPanel]"

PROCESSED = "(lambda d: (d.load_registered_data(MD), d.feature_names)[1])(FrameStore())"


def row(table, name):
    return table.locator("tbody tr").filter(
        has=table.page.locator("td:nth-child(2)", has_text=re.compile("^%s$" % re.escape(name))))


def heading_box_shows(table, icon):
    expect(table.locator("thead .trelvo-select-all .v-icon")).to_have_class(
        re.compile(r"\bmdi-%s\b" % icon), timeout=WAIT_MS)


def run(page, out):
    pw = page.page
    out.locator(".trelvo-process-open").click()
    dialog = pw.locator(".trelvo-process-dialog")
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    dialog.locator(".trelvo-process-run").click()
    expect(out.locator(".trelvo-status-success")).to_be_visible(timeout=WAIT_MS)


def test_the_heading_box_ticks_every_page_and_all_ticked_features_are_processed(lab):
    path = "wide table.ipynb"
    lab.server.write_notebook(path, [SETUP, "ws.data_process()", FIND_PREP])
    page = lab.page().open(path)
    page.run_cells(path, [0, 1, 2])
    pw, out = page.page, page.output(1)
    table = out.locator(".trelvo-process-table")
    expect(table.locator("tbody tr")).to_have_count(10, timeout=WAIT_MS)
    heading_box_shows(table, "checkbox-blank-outline")

    table.locator("thead .trelvo-select-all").click()
    expect(table.locator("tbody tr.v-data-table__selected")).to_have_count(10, timeout=WAIT_MS)
    heading_box_shows(table, "checkbox-marked")
    # Every row of the table, not only the page on view, reached the editors.
    kernel_value(page, path, "len(prep.dp.impute_widget.features)", len(FEATURES) + 1,
                 tries=60, pause=1)
    page.screenshot("every row ticked")

    # The last page: its rows are ticked too; one ticked off leaves the heading box partial.
    after = out.locator(".v-data-footer__icons-after .v-btn")
    after.click()
    after.click()
    expect(out.locator(".v-data-footer__pagination")).to_contain_text("21-24 of 24",
                                                                      timeout=WAIT_MS)
    expect(table.locator("tbody tr.v-data-table__selected")).to_have_count(4, timeout=WAIT_MS)
    row(table, "f21").locator(".v-data-table__checkbox").click()
    expect(table.locator("tbody tr.v-data-table__selected")).to_have_count(3, timeout=WAIT_MS)
    heading_box_shows(table, "minus-box")
    page.screenshot("one row ticked off")
    run(page, out)
    kernel_value(page, path, PROCESSED, [name for name in FEATURES if name != "f21"],
                 tries=30, pause=1)

    # The partial box ticks every row again, and the next run processes every feature.
    table.locator("thead .trelvo-select-all").click()
    heading_box_shows(table, "checkbox-marked")
    expect(table.locator("tbody tr.v-data-table__selected")).to_have_count(4, timeout=WAIT_MS)
    page.run_code(path, 'prep.dp.status = ""')
    expect(out.locator(".trelvo-status-success")).to_have_count(0, timeout=WAIT_MS)
    run(page, out)
    assert kernel_value(page, path, PROCESSED, FEATURES, tries=30, pause=1) == FEATURES
    page.screenshot("processed with every feature")
    assert pw.locator(".trelvo-error").count() == 0
