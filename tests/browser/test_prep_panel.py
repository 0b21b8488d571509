"""The data processing panel in JupyterLab: select features, edit a step, run and register."""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import choose, open_and_run

pytestmark = pytest.mark.browser

WAIT_MS = 60_000

OPEN = '''
from trelvo.dashboard.experiment import Experiment
from trelvo.data.frame_store import FrameStore

exp = Experiment("prep-flow")
exp.data_load("Demo-BikeShare", override=True)
exp.data_process()
'''


def _row(table, name):
    """The table row whose feature cell reads exactly ``name``."""
    return table.locator("tbody tr").filter(
        has=table.page.locator("td:nth-child(2)", has_text=re.compile("^%s$" % re.escape(name))))


def _choose(page, select, item):
    choose(page, select, item, timeout=WAIT_MS)


def test_process_a_builtin_data_set_and_register_it(lab):
    path = "prep panel.ipynb"
    page = open_and_run(lab, path, [OPEN])
    pw = page.page
    table = pw.locator(".trelvo-process-table")
    expect(table).to_be_visible(timeout=WAIT_MS)
    expect(pw.locator(".trelvo-panel .trelvo-title")).to_have_text("Data Processing")
    expect(pw.locator(".trelvo-process-open")).to_be_disabled()
    expect(pw.locator(".trelvo-dataset-select .v-select__selection")).to_have_text(
        "Demo-BikeShare")

    # Select a categorical and a numerical feature: the editors offer them.
    _row(table, "season").locator(".v-data-table__checkbox").click()
    _row(table, "temp").locator(".v-data-table__checkbox").click()
    expect(pw.locator(".trelvo-process-open")).to_be_enabled(timeout=WAIT_MS)
    binning = pw.locator(".trelvo-ops-binning")
    expect(binning.locator(".trelvo-ops-features .v-chip")).to_have_text(["temp"])

    # Edit two steps: one-hot encode season, standardize temp.
    encoding = pw.locator(".trelvo-ops-encoding")
    _choose(pw, encoding.locator(".trelvo-ops-method"), "Onehot")
    encoding.locator(".trelvo-ops-apply").click()
    expect(_row(table, "season").locator("td").nth(7)).to_have_text("Onehot", timeout=WAIT_MS)
    scaling = pw.locator(".trelvo-ops-scaling")
    _choose(pw, scaling.locator(".trelvo-ops-method"), "Standardize")
    scaling.locator(".trelvo-ops-apply").click()
    expect(_row(table, "temp").locator("td").nth(8)).to_have_text("Standardize", timeout=WAIT_MS)

    # Run with the proposed register name.
    pw.locator(".trelvo-process-open").click()
    dialog = pw.locator(".trelvo-process-dialog")
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    expect(dialog.locator(".trelvo-register-name input")).to_have_value("Demo-BikeShare_md")
    pw.wait_for_timeout(500)  # let the dialog's fade-in end before the image
    page.screenshot("dialog")
    dialog.locator(".trelvo-process-run").click()
    expect(pw.locator(".trelvo-status-success")).to_have_text("Processing finished",
                                                              timeout=WAIT_MS)
    expect(dialog).to_be_hidden(timeout=WAIT_MS)
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0

    state = page.kernel_state(path, """{
        "registered": "Demo-BikeShare_md_prep-flow" in FrameStore().list_registered_data()["Name"].tolist(),
        "md": exp.get_mlflow_experiment().tags["md_datasets"],
        "columns": (lambda d: (d.load_registered_data("Demo-BikeShare_md_prep-flow"),
                               d.all_feature_names)[1])(FrameStore())}""")
    assert state["registered"] is True
    assert "Demo-BikeShare_md_prep-flow" in state["md"]
    # The registered data set is the processed one: season one-hot encoded.
    assert "season" not in state["columns"]
    assert any(name.startswith("season_") for name in state["columns"])
