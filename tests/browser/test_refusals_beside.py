"""Refusals in JupyterLab show beside the control that was clicked, in the user's words,
and go at the next success: the tuning panel's registration and the training panel's name;
a long one beside Train keeps the form's fields whole."""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import IMPORTS, choose, open_and_run, planted_frame, workspace_from

pytestmark = pytest.mark.browser

WAIT_MS = 90_000

SETUP = IMPORTS + planted_frame(300) + workspace_from("planted-refusals", "refusals-browser")


def test_a_taken_name_is_refused_beside_register_and_cleared_by_the_next_registration(lab):
    path = "tuning refusals.ipynb"
    page = open_and_run(lab, path, [SETUP, "ws.model_tune()"])
    out = page.output(1)
    search = out.locator(".trelvo-tune-btn")
    expect(search).to_be_visible(timeout=WAIT_MS)
    search.click()
    expect(out.locator(".trelvo-candidates tbody tr")).to_have_count(5, timeout=WAIT_MS)
    expect(search).to_be_enabled(timeout=WAIT_MS)

    name_field = out.locator(".trelvo-tuned-name input")
    register = out.locator(".trelvo-register-candidate-btn")
    snackbar = out.locator(".trelvo-registered-snackbar .v-snack__content")
    first = name_field.input_value()
    register.click()
    expect(snackbar).to_have_text("Model Registered", timeout=WAIT_MS)
    expect(name_field).not_to_have_value(first, timeout=WAIT_MS)
    expect(snackbar).to_be_hidden(timeout=WAIT_MS)  # its own timer hides it

    # The name just registered again: refused beside the button, without the exception class.
    name_field.fill(first)
    register.click()
    refusal = out.locator(".trelvo-tune-result .trelvo-refusal:visible")
    expect(refusal).to_have_text("Model name %s exists, please provide a new name." % first,
                                 timeout=WAIT_MS)
    # The whole note, not only a part of it: the panel's scroll area does not cut it off.
    expect(refusal).to_be_in_viewport(ratio=1)
    expect(register).to_be_in_viewport()
    assert not re.search(r"\w+Error", refusal.inner_text())
    assert out.locator(".trelvo-error").count() == 0
    gap = refusal.bounding_box()["y"] - register.bounding_box()["y"]
    assert abs(gap) < 120, gap
    page.screenshot("taken name refused beside register")
    assert page.kernel_state(path, "len(ws.mz.list_registered_models(name=%r))" % first) == 1

    # A free name registers, and the refusal goes.
    name_field.fill(first + "-again")
    register.click()
    expect(snackbar).to_have_text("Model Registered", timeout=WAIT_MS)
    expect(refusal).to_have_count(0, timeout=WAIT_MS)
    page.screenshot("registered, refusal gone")
    assert first + "-again" in page.kernel_state(
        path, 'ws.mz.list_registered_models()["Name"].tolist()')


def test_a_refused_model_name_shows_beside_train_and_goes_when_training_succeeds(lab):
    path = "training refusals.ipynb"
    page = open_and_run(lab, path, [SETUP, "ws.model_train()"])
    out = page.output(1)
    train = out.locator(".trelvo-train-btn")
    expect(train).to_be_visible(timeout=WAIT_MS)
    name = out.locator(".trelvo-model-name input")
    name.fill("two words")
    train.click()
    refusal = out.locator(".trelvo-refusal:visible")
    expect(refusal).to_have_text("There can not be space in model name", timeout=WAIT_MS)
    expect(refusal).to_be_in_viewport(ratio=1)
    train.click()  # refused again: still one note, not a pile of alerts
    expect(train).to_be_enabled(timeout=WAIT_MS)
    expect(refusal).to_have_count(1)
    assert out.locator(".trelvo-error, .trelvo-name-alert").count() == 0
    page.screenshot("name refused beside train")

    name.fill("fine")
    train.click()
    expect(out.locator(".trelvo-trained-models tbody tr")).to_have_count(1, timeout=WAIT_MS)
    expect(refusal).to_have_count(0, timeout=WAIT_MS)
    page.screenshot("trained, refusal gone")


GAPS_SETUP = IMPORTS + planted_frame(300) + '''
frame.loc[::7, "c"] = np.nan
''' + workspace_from("planted-gaps", "refusals-gaps")

# How far the panel's body is scrolled sideways, and where its right edge is.
BODY_JS = """(out) => {
  const body = out.querySelector('.trelvo-body');
  return {scrollLeft: body.scrollLeft, right: body.getBoundingClientRect().right};
}"""


def across(locator):
    box = locator.bounding_box()
    return box["x"], box["width"], box["height"]


def test_a_long_refusal_beside_train_keeps_the_form_whole(lab):
    path = "long refusal.ipynb"
    page = open_and_run(lab, path, [GAPS_SETUP, "ws.model_train()"])
    pw, out = page.page, page.output(1)
    train = out.locator(".trelvo-train-btn")
    expect(train).to_be_visible(timeout=WAIT_MS)
    choose(pw, out.locator(".trelvo-model-type-select"), "GLM", timeout=WAIT_MS)
    name = out.locator(".trelvo-model-name")
    expect(name.locator("input")).to_have_value("GLM", timeout=WAIT_MS)
    before = [across(name), across(train)]
    train.click()

    # The library's many-line refusal of the gaps, whole, beside Train.
    refusal = out.locator(".trelvo-refusal:visible")
    expect(refusal).to_contain_text("Input X contains NaN.", timeout=WAIT_MS)
    expect(refusal).to_contain_text("estimators-that-handle-nan-values")
    expect(train).to_be_enabled(timeout=WAIT_MS)
    expect(refusal).to_be_in_viewport(ratio=0.99)     # whole, to a fraction of a pixel
    # The name field and Train keep their place across and their size (the page may have
    # scrolled down to the note), wholly in view; nothing of the panel is scrolled sideways,
    # and the note stays inside it.
    assert [across(name), across(train)] == before
    after = name.bounding_box(), train.bounding_box()
    expect(name).to_be_in_viewport(ratio=1)
    expect(train).to_be_in_viewport(ratio=1)
    body = out.evaluate(BODY_JS)
    assert body["scrollLeft"] <= 4, body
    box = refusal.bounding_box()
    assert box["x"] >= after[1]["x"] + after[1]["width"]
    assert box["x"] + box["width"] <= body["right"] + 1
    assert box["y"] <= after[1]["y"] + after[1]["height"]
    assert out.locator(".trelvo-error").count() == 0
    page.screenshot("long refusal beside train")
