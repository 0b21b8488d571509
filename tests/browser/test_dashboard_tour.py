"""The dashboard tour notebook of examples/, run as it ships: every panel opens in JupyterLab."""

import shutil
from pathlib import Path

import nbformat
import pytest
from playwright.sync_api import expect

pytestmark = pytest.mark.browser

WAIT_MS = 120_000

TOUR = Path(__file__).resolve().parents[2] / "examples" / "dashboard_tour.ipynb"

# The title each opening cell's panel shows, by the call the cell ends with.
TITLES = {
    "exp.data_summary()": "Data Summary",
    "exp.data_process()": "Data Processing",
    "exp.duovar()": "EDA 2D Charts",
    "exp.trivar()": "EDA 3D Scatter",
    "exp.eda_multivariate()": "EDA Multivariate",
    "exp.model_train()": "Model Training",
    "exp.model_tune()": "Model Tuning",
    "exp.model_leaderboard()": "Model Training",
    "exp.model_test()": "Model Test",
    "exp.model_compare()": "Model Comparison",
    "exp.test_weakness()": "Model Weakness",
    "exp.test_explainability()": "Model Explainability",
    "exp.test_fairness()": "Model Fairness",
    "CatalogPanel().show_panel()": "Registry Hub",
}


def _panel_cells(notebook):
    """(cell index, expected title) of every cell that opens a panel."""
    found = []
    for index, cell in enumerate(notebook.cells):
        if cell.cell_type == "code":
            last = cell.source.strip().splitlines()[-1]
            if last in TITLES:
                found.append((index, TITLES[last]))
    return found


def test_tour_opens_every_panel(lab):
    notebook = nbformat.read(str(TOUR), as_version=4)
    cells = _panel_cells(notebook)
    # every opener of the workspace and the registry panel
    assert sorted(title for _, title in cells) == sorted(TITLES.values())

    path = "dashboard_tour.ipynb"
    shutil.copy(TOUR, lab.server.root / path)
    page = lab.page().open(path)
    page.run_all(path)
    for index, cell in enumerate(notebook.cells):
        if cell.cell_type == "code":
            page.cell_text(path, index)  # a cell that raised fails here
    for index, title in cells:
        out = page.output(index)
        out.scroll_into_view_if_needed()
        expect(out.locator(".trelvo-title").first).to_have_text(title, timeout=WAIT_MS)
        page.screenshot("%02d %s" % (index, title))
    # panels that compute after showing have finished without an error alert
    page.run_code(path, "import time; time.sleep(1)")
    for index, title in cells:
        assert page.output(index).locator(".trelvo-error").count() == 0, title
    # The tour registers its model "tree"; other browser tests on this server's
    # store may have registered models of the same data set before it ran.
    assert "tree" in page.kernel_state(
        path, "exp.get_models().list_registered_models()['Name'].tolist()")
