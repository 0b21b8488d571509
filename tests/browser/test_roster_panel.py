"""The model training panel in JupyterLab: train, rank, register and delete models."""

import pytest
from playwright.sync_api import expect

from .panel_notebooks import IMPORTS, open_and_run, planted_frame, workspace_from

pytestmark = pytest.mark.browser

WAIT_MS = 60_000

SETUP = IMPORTS + planted_frame(3000) + workspace_from("planted", "roster-browser")

# The registered models of the data set "planted": the store is shared with the other
# notebooks of the session, which register models of their own (some named alike).
PLANTED_MODELS = ('[n for n in ws.mz.list_registered_models()["Name"] if any('
                  'isinstance(t, dict) and t.get("dataset") == "planted" '
                  'for t in ws.mz.list_registered_models(name=n)["Tags"])]')

# Page-side record: whether the training progress bar was shown while "Train" was disabled.
PROGRESS_JS = """
window.__roster = {shown: 0};
const look = () => {
  const bar = document.querySelector('.trelvo-train-progress');
  const btn = document.querySelector('.trelvo-train-btn');
  const shown = bar && !bar.classList.contains('d-none') && bar.offsetParent !== null;
  if (shown && btn && btn.disabled) {
    window.__roster.shown += 1;
  }
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true,
                                                   attributeFilter: ['class', 'disabled']});
"""


def test_train_rank_register_and_delete(lab):
    path = "model training.ipynb"
    page = open_and_run(lab, path, [SETUP, "ws.model_train()"])
    pw = page.page
    out = page.output(1)
    train = out.locator(".trelvo-train-btn")
    expect(train).to_be_visible(timeout=WAIT_MS)
    expect(out.locator(".trelvo-model-type-select .v-select__selection")).to_have_text("XGBoost")
    expect(out.locator(".trelvo-trained-card")).to_be_hidden()
    expect(out.locator(".trelvo-registered-card")).to_be_hidden()
    pw.evaluate(PROGRESS_JS)

    # Two models under the same typed name: the second gets a version suffix.
    trained = out.locator(".trelvo-trained-models tbody tr")
    train.click()
    expect(trained).to_have_count(1, timeout=WAIT_MS)
    expect(train).to_be_enabled(timeout=WAIT_MS)
    train.click()
    expect(trained).to_have_count(2, timeout=WAIT_MS)
    assert pw.evaluate("window.__roster.shown") >= 2
    expect(out.locator(".trelvo-train-progress")).to_be_hidden()
    headers = out.locator(".trelvo-trained-models thead th").all_inner_texts()
    assert [h.strip() for h in headers] == ["Model", "Start Time", "Duration", "train MSE",
                                            "test MSE", "train MAE", "test MAE", "Parameters",
                                            "Register"]
    names = sorted(trained.nth(i).locator("td").first.inner_text().strip() for i in range(2))
    assert names == ["XGBoost", "XGBoost_v2"]
    page.screenshot("trained")

    # Register both: the registered leaderboard shows them, with the snackbar.
    for index in range(2):
        trained.nth(index).locator("td").last.locator("button").click()
        expect(out.locator(".trelvo-registered-snackbar .v-snack__content")).to_have_text(
            "Model Registered", timeout=WAIT_MS)
        expect(out.locator(".trelvo-registered-models tbody tr")).to_have_count(index + 1,
                                                                                timeout=WAIT_MS)
        expect(trained.first.locator("td").last.locator("button")).to_be_enabled(timeout=WAIT_MS)
    expect(out.locator(".trelvo-registered-card")).to_be_visible()
    page.screenshot("registered")

    # A registered row's parameter dialog lists the parameters of the version it shows.
    out.locator(".trelvo-registered-models tbody tr").first.locator("td").nth(-2).locator(
        "button").click()
    dialog = pw.locator(".v-dialog--active")
    expect(dialog).to_contain_text("Model Parameters:", timeout=WAIT_MS)
    expect(dialog.locator("tbody tr", has_text="n_estimators")).to_contain_text("100")
    page.screenshot("parameters")
    pw.mouse.click(10, 450)  # outside the dialog, on its overlay
    expect(dialog).to_have_count(0, timeout=WAIT_MS)

    # Delete one after confirming.
    registered = out.locator(".trelvo-registered-models tbody tr")
    doomed = registered.first.locator("td").first.inner_text().strip()
    registered.first.locator("td").last.locator("button").click()
    confirm = pw.locator(".trelvo-confirm")
    expect(confirm).to_be_visible(timeout=WAIT_MS)
    assert "model %s of data set planted" % doomed in confirm.inner_text()
    page.screenshot("confirm")
    pw.locator(".trelvo-confirm-delete").click()
    expect(registered).to_have_count(1, timeout=WAIT_MS)
    expect(pw.locator(".trelvo-notice .v-snack__content")).to_have_text(
        "Deleted model %s of data set planted" % doomed, timeout=WAIT_MS)
    left = sorted(page.kernel_state(path, PLANTED_MODELS))
    assert left == sorted({"XGBoost", "XGBoost_v2"} - {doomed})
    assert out.locator(".trelvo-error").count() == 0
