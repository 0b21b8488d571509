"""Every dialog of the dashboard closes by its button and by Escape, and leaves no overlay behind.

One notebook opens the panels that own dialogs: the leaderboard (parameter
dialog, delete confirmation), the training panel (parameter dialogs of its
trained and registered tables), the two-feature panel (feature types, register
name), the processing panel (processing settings) and the registry panel (data
upload). Each dialog is opened twice: closed once by Escape, once by its button.
"""

import pytest
from playwright.sync_api import expect

from .panel_notebooks import (IMPORTS, MODEL_IMPORTS, open_and_run, planted_frame,
                              registered_elastic_nets, workspace_from)

pytestmark = pytest.mark.browser

WAIT_MS = 90_000

SETUP = IMPORTS + MODEL_IMPORTS + planted_frame(300) \
    + workspace_from("dialog-planted", "dialogs-browser") \
    + registered_elastic_nets({"dialog-net": 0.01}) + '''
from trelvo.dashboard.panels.ranking_panel import ModelRankingPanel
from trelvo.dashboard.panels.catalog_panel import CatalogPanel
'''

CELLS = [SETUP,
         "board = ModelRankingPanel(experiment=ws)\nboard.show_panel()",
         "ws.model_train()",
         "ws.duovar()",
         "ws.data_process()",
         "catalog = CatalogPanel()\ncatalog.show_panel()"]


def _closes_both_ways(page, open_it, title: str, close_text: str):
    """Opens the dialog titled ``title`` by ``open_it()`` twice: Escape closes it, then the
    button reading ``close_text``; no dialog and no overlay stay on the page."""
    pw = page.page
    dialog = pw.locator(".v-dialog--active")
    for how in ("Escape", "button"):
        open_it()
        expect(dialog).to_have_count(1, timeout=WAIT_MS)
        expect(dialog).to_contain_text(title)
        pw.wait_for_timeout(300)  # the fade-in
        if how == "Escape":
            page.screenshot("%s open" % title)
            pw.keyboard.press("Escape")
        else:
            dialog.locator("button", has_text=close_text).click()
        expect(dialog).to_have_count(0, timeout=WAIT_MS)
        expect(pw.locator(".v-overlay--active")).to_have_count(0, timeout=WAIT_MS)


def test_every_dialog_closes_by_button_and_escape(lab):
    path = "dialogs.ipynb"
    page = open_and_run(lab, path, CELLS)
    pw = page.page

    # The leaderboard: a row's parameters, then the delete confirmation.
    board = page.output(1)
    row = board.locator(".trelvo-registered-models tbody tr").first
    expect(row).to_contain_text("dialog-net", timeout=WAIT_MS)
    _closes_both_ways(page, lambda: row.locator("td").nth(-2).locator("button").click(),
                      "Model Parameters:", "Close")
    _closes_both_ways(page, lambda: row.locator(".mdi-delete").click(),
                      "Delete model dialog-net", "Cancel")
    state = page.kernel_state(path, "[board.confirm_dialog.v_model, board.confirm_dialog.pending,"
                                    " board.leaderboard_out.param_dialog,"
                                    " 'dialog-net' in ws.mz.list_registered_models()['Name'].tolist()]")
    assert state == [False, False, None, True]

    # The training panel: the registered table, then a trained model's parameters.
    train = page.output(2)
    registered = train.locator(".trelvo-registered-models tbody tr").first
    expect(registered).to_be_visible(timeout=WAIT_MS)
    _closes_both_ways(page, lambda: registered.locator("td").nth(-2).locator("button").click(),
                      "Model Parameters:", "Close")
    train.locator(".trelvo-train-btn").click()
    trained = train.locator(".trelvo-trained-models tbody tr").first
    expect(trained).to_be_visible(timeout=WAIT_MS)
    _closes_both_ways(page, lambda: trained.locator("td").nth(-2).locator("button").click(),
                      "Model Parameters:", "Close")

    # The two-feature panel: feature types and the register name.
    duovar = page.output(3)
    expect(duovar.locator(".trelvo-register-btn")).to_be_visible(timeout=WAIT_MS)
    _closes_both_ways(page, lambda: duovar.locator("button", has_text="Feature Types").click(),
                      "Feature types", "Close")
    _closes_both_ways(page, lambda: duovar.locator(".trelvo-register-btn").click(),
                      "Register result", "Cancel")

    # The processing panel: its settings, once a feature is selected.
    prep = page.output(4)
    table = prep.locator(".trelvo-process-table")
    expect(table).to_be_visible(timeout=WAIT_MS)
    table.locator("tbody tr").first.locator(".v-data-table__checkbox").click()
    expect(prep.locator(".trelvo-process-open")).to_be_enabled(timeout=WAIT_MS)
    _closes_both_ways(page, lambda: prep.locator(".trelvo-process-open").click(),
                      "Processing settings", "Cancel")

    # The registry panel: the data upload.
    catalog = page.output(5)
    expect(catalog.locator(".trelvo-upload-open")).to_be_visible(timeout=WAIT_MS)
    catalog.locator(".trelvo-upload-open").scroll_into_view_if_needed()
    _closes_both_ways(page, lambda: catalog.locator(".trelvo-upload-open").click(),
                      "Upload Data", "Close")
    assert page.kernel_state(path, "catalog.popup_widget.v_model") is False

    # Nothing blocks the panels afterwards: a widget below the closed dialogs takes clicks.
    prep.locator(".trelvo-process-open").click()
    expect(pw.locator(".v-dialog--active")).to_contain_text("Processing settings",
                                                            timeout=WAIT_MS)
    pw.keyboard.press("Escape")
    expect(pw.locator(".v-dialog--active")).to_have_count(0, timeout=WAIT_MS)
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0
