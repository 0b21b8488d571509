"""The registry panel in JupyterLab: upload, register, preview and delete data; browse and prune a workspace."""

import pytest
from playwright.sync_api import expect

from .panel_notebooks import IMPORTS, MODEL_IMPORTS, choose, open_and_run, planted_frame

pytestmark = pytest.mark.browser

WAIT_MS = 60_000

PANEL = "from trelvo.dashboard.panels.catalog_panel import CatalogPanel\npanel = CatalogPanel()\n"

UPLOADED = "catalog_upload"


def csv_payload(name: str, rows: int, seed: int) -> dict:
    lines = ["a,b,y"] + ["%d,%d,%d" % (i + seed, 2 * i, (i * seed) % 7) for i in range(rows)]
    return {"name": name, "mimeType": "text/csv", "buffer": ("\n".join(lines) + "\n").encode()}


def rows(table):
    return table.locator(".trelvo-registry-table tbody tr")


def row_of(table, text: str):
    return rows(table).filter(has=table.page.get_by_role("cell", name=text, exact=True))


def click_crumb(table, text: str):
    table.locator(".trelvo-crumb-link", has_text=text).click()


def confirm(pw, text: str):
    dialog = pw.locator(".trelvo-confirm")
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    assert text in dialog.inner_text()
    pw.locator(".trelvo-confirm-delete").click()
    expect(dialog).to_be_hidden(timeout=WAIT_MS)


def upload(page, path: str, payload: dict, name: str, extra_of: str | None = None):
    """Opens the dialog, chooses the file and registers it; returns when the kernel has handled
    the click and "Data Registered" shows (the notice of an earlier upload keeps its text)."""
    pw = page.page
    pw.locator(".trelvo-upload-open").click()
    dialog = pw.locator(".v-dialog--active", has=pw.locator(".trelvo-upload-form"))
    expect(dialog).to_be_visible(timeout=WAIT_MS)
    dialog.locator("input[type=file]").set_input_files([payload])
    field = dialog.locator(".trelvo-data-name input")
    expect(field).to_have_value(payload["name"][:-4], timeout=WAIT_MS)
    if extra_of is not None:
        choose(pw, dialog.locator(".trelvo-data-type"), "Extra", WAIT_MS)
        choose(pw, dialog.locator(".trelvo-parent-dataset"), extra_of, WAIT_MS)
    field.fill(name)
    register = dialog.locator(".trelvo-register-data")
    expect(register).to_be_enabled(timeout=WAIT_MS)
    register.click()
    page.wait_for_widgets(path)
    expect(dialog.locator(".trelvo-registered-snackbar .v-snack__content")).to_have_text(
        "Data Registered", timeout=WAIT_MS)
    pw.mouse.click(10, 450)  # outside the dialog, on its overlay
    expect(dialog).to_be_hidden(timeout=WAIT_MS)


def test_upload_register_preview_and_delete_data(lab):
    path = "catalog data.ipynb"
    page = open_and_run(lab, path, [IMPORTS + PANEL, "panel.show_panel()"])
    pw = page.page
    out = page.output(1)
    table = out.locator(".trelvo-ds-registry")
    expect(rows(table).first).to_be_visible(timeout=WAIT_MS)
    expect(row_of(table, "Demo-BikeShare").locator(".trelvo-action-delete")).to_be_disabled()

    # A main data set from a CSV file: listed first, its splits, a preview of its rows.
    upload(page, path, csv_payload("catalog_file.csv", 25, 3), UPLOADED)
    expect(rows(table).first.locator("td").first).to_have_text(UPLOADED, timeout=WAIT_MS)
    page.screenshot("registered")
    row_of(table, UPLOADED).locator(".trelvo-action-view_detail").click()
    expect(table.locator(".trelvo-registry-title")).to_have_text("Data Details", timeout=WAIT_MS)
    expect(rows(table)).to_have_count(3)
    expect(row_of(table, "main").locator(".trelvo-action-delete")).to_be_disabled()
    row_of(table, "main").locator(".trelvo-action-view_processing").click()
    expect(table.locator(".trelvo-registry-title")).to_have_text("Preview", timeout=WAIT_MS)
    headers = [h.strip() for h in table.locator("thead th").all_inner_texts()]
    assert headers == ["a", "b", "y"]
    expect(rows(table)).to_have_count(10)
    expect(rows(table).first.locator("td").first).to_have_text("3")
    page.screenshot("preview")

    # An extra split of it, then deleted after confirming.
    click_crumb(table, "All")
    upload(page, path, csv_payload("holdout.csv", 6, 5), "holdout", extra_of=UPLOADED)
    row_of(table, UPLOADED).locator(".trelvo-action-view_detail").click()
    expect(rows(table)).to_have_count(4, timeout=WAIT_MS)
    row_of(table, "holdout").locator(".trelvo-action-delete").click()
    confirm(pw, "split holdout of data set " + UPLOADED)
    expect(rows(table)).to_have_count(3, timeout=WAIT_MS)

    # The data set itself.
    click_crumb(table, "All")
    row_of(table, UPLOADED).locator(".trelvo-action-delete").click()
    page.screenshot("confirm")
    confirm(pw, "data set " + UPLOADED)
    expect(row_of(table, UPLOADED)).to_have_count(0, timeout=WAIT_MS)
    expect(pw.locator(".trelvo-notice .v-snack__content")).to_have_text(
        "Deleted data set " + UPLOADED, timeout=WAIT_MS)
    assert out.locator(".trelvo-error").count() == 0
    assert page.kernel_state(path, "panel.last_error is None") is True


WORKSPACE = "catalog-browser"
SETUP = IMPORTS + MODEL_IMPORTS + planted_frame(60) + '''
from trelvo.utils.results import ValidationResult
ws = Experiment(%(ws)r)
raw = FrameStore(name="catalog_raw")
raw.load_dataframe(frame)
raw.set_target("y")
raw.set_task_type("Regression")
ws.data_load(raw)
md = FrameStore(name="catalog_raw_md_" + ws.name)
md.load_dataframe(frame)
md.set_target("y")
md.set_task_type("Regression")
md.set_random_split(test_ratio=0.25, random_state=0)
md.register(name=md.name, tags={"preprocessing": {
    "features": [{"name": n, "type": "numerical", "missing": 0, "unique": 60, "imputation": "mean",
                  "binning": "-", "encoding": "-", "scaling": "standardize"} for n in "abcy"],
    "global_settings": {"active": ["a", "b", "y"], "target_feature": "y"}}})
ws.link_dataset(md.name, md=True)
zoo = ModelRoster(md, experiment_name=md.name + ":" + ws.name)
zoo.add_model(TrElasticNet(feature_names=md.feature_names, feature_types=md.feature_types,
                           alpha=0.25), name="catalog_enet")
zoo.train("catalog_enet")
ws.register_model("catalog_enet", modelzoo=zoo)
ws.register_testsuite("catalog_result", ValidationResult("k", data=md.name, model="catalog_enet",
                                                         inputs={"dataset": "test"}))
''' % {"ws": WORKSPACE} + PANEL


def test_a_workspaces_data_processing_models_and_results(lab):
    path = "catalog experiments.ipynb"
    page = open_and_run(lab, path, [SETUP, "panel.show_panel()"])
    pw = page.page
    out = page.output(1)
    out.locator(".trelvo-tabs .v-tab", has_text="Experiment").click()
    table = out.locator(".trelvo-exp-registry")
    workspace = row_of(table, WORKSPACE)
    expect(workspace).to_be_visible(timeout=WAIT_MS)
    headers = [h.strip() for h in table.locator("thead th").all_inner_texts()]
    assert headers == ["Name", "Last Update Time", "DataSet", "Detail", "Processing", "Model",
                       "Testsuite", "Delete"]
    page.screenshot("experiments")

    workspace.locator(".trelvo-action-view_detail").click()
    expect(table.locator(".trelvo-registry-title")).to_have_text("Data Details", timeout=WAIT_MS)
    expect(row_of(table, "train").locator("td").nth(1)).to_have_text("45")
    click_crumb(table, "All")

    row_of(table, WORKSPACE).locator(".trelvo-action-view_processing").click()
    expect(table.locator(".trelvo-registry-title")).to_have_text("Processing", timeout=WAIT_MS)
    expect(rows(table)).to_have_count(4)
    expect(row_of(table, "c").locator("td").nth(2)).to_have_text("-")
    expect(row_of(table, "y").locator("td").nth(7)).to_have_text("Yes")
    page.screenshot("processing")
    click_crumb(table, "All")

    row_of(table, WORKSPACE).locator(".trelvo-action-view_model").click()
    expect(table.locator(".trelvo-registry-title")).to_have_text("Model", timeout=WAIT_MS)
    row_of(table, "catalog_enet").locator(".trelvo-action-view_model").click()
    expect(table.locator(".trelvo-registry-title")).to_have_text("Parameters", timeout=WAIT_MS)
    expect(row_of(table, "alpha").locator("td").nth(1)).to_have_text("0.25")
    page.screenshot("parameters")
    click_crumb(table, WORKSPACE)
    expect(table.locator(".trelvo-registry-title")).to_have_text("Model", timeout=WAIT_MS)
    row_of(table, "catalog_enet").locator(".trelvo-action-delete").click()
    confirm(pw, "model catalog_enet of data set catalog_raw_md_" + WORKSPACE)
    expect(row_of(table, "catalog_enet")).to_have_count(0, timeout=WAIT_MS)
    click_crumb(table, "All")

    row_of(table, WORKSPACE).locator(".trelvo-action-view_testsuite").click()
    expect(table.locator(".trelvo-registry-title")).to_have_text("Testsuite", timeout=WAIT_MS)
    result = row_of(table, "catalog_result")
    expect(result.locator("td").nth(2)).to_have_text("catalog_raw_md")
    expect(result.locator("td").nth(4)).to_have_text("test")
    result.locator(".trelvo-action-delete").click()
    confirm(pw, "test result catalog_result of experiment " + WORKSPACE)
    expect(row_of(table, "catalog_result")).to_have_count(0, timeout=WAIT_MS)
    assert out.locator(".trelvo-error").count() == 0
    assert page.kernel_state(path, "len(ws.fs.list_registered_tests())") == 0
