"""The model tuning panel in JupyterLab: a grid search, then the best candidate registered."""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import IMPORTS, open_and_run, planted_frame, workspace_from

pytestmark = pytest.mark.browser

WAIT_MS = 90_000

SETUP = IMPORTS + planted_frame(300) + workspace_from("planted-tune", "tuning-browser")


def test_grid_search_and_register_the_best_candidate(lab):
    path = "model tuning.ipynb"
    page = open_and_run(lab, path, [SETUP, "ws.model_tune()"])
    pw = page.page
    out = page.output(1)
    search = out.locator(".trelvo-tune-btn")
    expect(search).to_be_visible(timeout=WAIT_MS)
    expect(out.locator(".trelvo-title")).to_have_text("Model Tuning")
    expect(out.locator(".trelvo-model-type-select .v-select__selection")).to_have_text("XGBoost")
    expect(out.locator(".trelvo-method-select .v-select__selection")).to_have_text("Grid Search")
    expect(out.locator(".trelvo-metric-select .v-select__selection")).to_have_text("MSE")
    chips = out.locator(".trelvo-grid-select .v-chip__content")
    assert [c.strip() for c in chips.all_inner_texts()] == ["Max Depth", "Learning Rate"]
    expect(out.locator(".trelvo-grid-values")).to_have_count(2)
    expect(out.locator(".trelvo-tune-result")).to_be_hidden()

    # The default grid: three depths by two learning rates; the table lists the best
    # candidate first, five rows a page.
    search.click()
    rows = out.locator(".trelvo-candidates tbody tr")
    expect(rows).to_have_count(5, timeout=WAIT_MS)
    expect(search).to_be_enabled(timeout=WAIT_MS)
    headers = [h.strip() for h in out.locator(".trelvo-candidates thead th").all_inner_texts()]
    assert headers[:4] == ["Candidate", "max_depth", "learning_rate", "MSE"]
    assert headers[-1] == "Register"
    first_rank = rows.first.locator("td").nth(4).inner_text().strip()
    assert first_rank == "1"
    best = rows.first.locator("td").first.inner_text().strip()
    expect(out.locator(".trelvo-candidate-select .v-select__selection")).to_have_text(best)
    chart = out.locator(".trelvo-tune-result canvas")
    expect(chart.first).to_be_visible(timeout=WAIT_MS)
    out.locator(".trelvo-tune-result").scroll_into_view_if_needed()
    page.screenshot("candidates")
    chart.first.scroll_into_view_if_needed()
    page.screenshot("chart")

    # The register name says the model was tuned (free in the store: other notebooks of the
    # session may have registered one); the best candidate is registered from its row.
    name_field = out.locator(".trelvo-tuned-name input")
    name = name_field.input_value()
    assert re.fullmatch(r"XGBoost-tuned(_v\d+)?", name), name
    rows.first.locator("td").last.locator("button, .v-icon").first.click()
    expect(out.locator(".trelvo-registered-snackbar .v-snack__content")).to_have_text(
        "Model Registered", timeout=WAIT_MS)
    page.screenshot("registered")
    state = page.kernel_state(path, (
        '{"registered": ws.mz.list_registered_models()["Name"].tolist(), '
        '"models": ws.get_mlflow_experiment().tags["models"]}'))
    assert name in state["registered"]
    assert "planted-tune:" + name in state["models"]
    assert out.locator(".trelvo-error").count() == 0
    expect(name_field).not_to_have_value(name, timeout=WAIT_MS)  # the next one is proposed

    # A name that is taken is refused beside the button, and nothing is registered under it.
    name_field.fill(name)
    out.locator(".trelvo-register-candidate-btn").click()
    refusal = out.locator(".trelvo-tune-result .trelvo-refusal:visible")
    expect(refusal).to_have_text("Model name %s exists, please provide a new name." % name,
                                 timeout=WAIT_MS)
    expect(refusal).to_be_in_viewport()
    page.screenshot("name taken")
    assert out.locator(".trelvo-error").count() == 0
    versions = page.kernel_state(path, "len(ws.mz.list_registered_models(name=%r))" % name)
    assert versions == 1
