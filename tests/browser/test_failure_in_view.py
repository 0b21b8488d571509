"""A processing run that fails after it closed its settings dialog, in JupyterLab: why it failed
shows in view beside "Processing failed", in its own words, and stays when the dialog is
opened again; the next run that succeeds takes both away."""

import pytest
from playwright.sync_api import expect

pytestmark = pytest.mark.browser

WAIT_MS = 120_000

ONE_ROW = "A test ratio of 0.2 leaves the train or the test part of the 1 active samples empty."

SETUP = '''
import pandas as pd
from trelvo.dashboard.experiment import Experiment
from trelvo.data.frame_store import FrameStore

ds = FrameStore(name="one-applicant")
ds.load_dataframe(pd.DataFrame({"income": [52000.0], "debt": [1200.0], "term": [30],
                                "approved": ["Yes"]}))
ws = Experiment("one-row-browser")
ws.data_load(ds)
'''


def test_the_reason_of_a_failed_run_shows_beside_its_status(lab):
    path = "one row.ipynb"
    lab.server.write_notebook(path, [SETUP, "ws.data_process()"])
    page = lab.page().open(path)
    page.run_cells(path, [0, 1])
    pw, out = page.page, page.output(1)
    table = out.locator(".trelvo-process-table")
    expect(table.locator("tbody tr")).to_have_count(4, timeout=WAIT_MS)
    table.locator("thead .trelvo-select-all").click()
    opener = out.locator(".trelvo-process-open")
    expect(opener).to_be_enabled(timeout=WAIT_MS)
    opener.click()
    dialog = pw.locator(".trelvo-process-dialog")
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    dialog.locator(".trelvo-process-run").click()

    expect(out.locator(".trelvo-status-failure")).to_have_text("Processing failed",
                                                               timeout=WAIT_MS)
    expect(dialog).to_be_hidden(timeout=WAIT_MS)
    reason = out.locator(".trelvo-status-reason")
    expect(reason).to_have_text(ONE_ROW, timeout=WAIT_MS)
    expect(reason).to_be_in_viewport(ratio=1, timeout=WAIT_MS)
    gap = reason.bounding_box()["y"] - out.locator(".trelvo-status-failure").bounding_box()["y"]
    assert abs(gap) < 60, gap
    assert out.locator(".trelvo-error").count() == 0
    page.screenshot("reason beside the failed status")

    # Opened again and closed: the reason stays with its status, and the dialog holds no note.
    opener.click()
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    expect(dialog.locator(".trelvo-refusal:visible")).to_have_count(0)
    dialog.locator(".trelvo-process-cancel").click()
    expect(dialog).to_be_hidden(timeout=WAIT_MS)
    expect(reason).to_have_text(ONE_ROW, timeout=WAIT_MS)

    # Without the split the run succeeds: status and reason change together.
    opener.click()
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    dialog.locator(".trelvo-split-check .v-input--selection-controls__ripple").click()
    expect(dialog.locator(".trelvo-split-check input")).not_to_be_checked(timeout=WAIT_MS)
    dialog.locator(".trelvo-process-run").click()
    expect(out.locator(".trelvo-status-success")).to_be_visible(timeout=WAIT_MS)
    expect(out.locator(".trelvo-status-reason:visible")).to_have_count(0, timeout=WAIT_MS)
    page.screenshot("processed without the split")
