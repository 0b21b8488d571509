"""The model comparison and leaderboard panels in JupyterLab, on two registered small models."""

import re
import time

import pytest
from playwright.sync_api import expect

pytestmark = pytest.mark.browser

WAIT_MS = 90_000

SETUP = r'''
import os
os.environ["OMP_NUM_THREADS"] = "1"  # small data: one thread is quickest, also on a busy machine
import numpy as np, pandas as pd
import sklearn.ensemble  # loads the OpenMP runtime, so that the limit below reaches it
from threadpoolctl import threadpool_limits
from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.ranking_panel import ModelRankingPanel
from trelvo.dashboard.panels.versus_panel import ModelVersusPanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster

threadpool_limits(1)
rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(400, 3)), columns=["a", "b", "c"])
frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=400)
ds = FrameStore(name="versus-planted")
ds.load_dataframe(frame)
ds.set_target("y")
ds.set_task_type("Regression")
ds.set_random_split(test_ratio=0.25, random_state=0)
ws = Experiment("versus-browser")
ws.data_load(ds)
zoo = ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)
for name, alpha in [("tight-fit", 0.001), ("loose", 2.0)]:
    zoo.add_model(TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types,
                               alpha=alpha), name=name)
    zoo.train(name)
    ws.register_model(name, modelzoo=zoo)
'''

CELLS = [SETUP,
         "versus = ModelVersusPanel(experiment=ws)\nversus.show_panel()",
         "ranking = ModelRankingPanel(experiment=ws)\nranking.show_panel()"]


def _charts(area, count):
    expect(area.locator('.figvane-chart[data-fv-ready="1"]')).to_have_count(count,
                                                                            timeout=WAIT_MS)


def _until(page, path, expression, expected):
    value = None
    for _ in range(60):
        value = page.kernel_state(path, expression)
        if value == expected:
            return value
        time.sleep(0.5)
    assert value == expected
    return value


def _tab(page, path, area, name, index):
    """Show a tab; a click that lands while the layout still moves is repeated."""
    tab = area.locator(".trelvo-tabs .v-tab", has_text=name)
    for _ in range(5):
        tab.click()
        for _ in range(20):
            if page.kernel_state(path, "versus.selected_item.v_model") == index:
                return
            time.sleep(0.25)
    raise AssertionError("The tab %s was not shown." % name)


def test_compare_two_models_and_see_the_leaderboard(lab):
    path = "model comparison.ipynb"
    lab.server.write_notebook(path, CELLS)
    page = lab.page().open(path)
    page.run_all(path)
    pw = page.page

    versus = page.output(1)
    expect(versus.locator(".trelvo-title")).to_have_text("Model Comparison", timeout=WAIT_MS)
    _charts(versus, 1)
    expect(versus.locator(".trelvo-data-select .v-select__selection")).to_have_text("test")
    chips = versus.locator(".trelvo-model-select .v-chip")
    expect(chips).to_have_count(1)

    # Taking away the only model is refused: the chip stays, with a warning.
    first, second = page.kernel_state(
        path, "versus.model_select.v_models + [n for n in versus.model_list"
              " if n not in versus.model_select.v_models]")
    menu = pw.locator(".v-menu__content.menuable__content__active")
    versus.locator(".trelvo-model-select .v-select__slot").click()
    menu.locator(".v-list-item__title", has_text=re.compile("^%s$" % first)).click()
    expect(versus.locator(".trelvo-loading-alert")).to_contain_text("No model is selected",
                                                                     timeout=WAIT_MS)
    expect(chips).to_have_count(1)
    _charts(versus, 1)

    # Add the second model: both are compared, under their registered names.
    menu.locator(".v-list-item__title", has_text=re.compile("^%s$" % second)).click()
    expect(chips).to_have_count(2, timeout=WAIT_MS)
    expect(versus.locator(".trelvo-loading-alert")).to_have_count(0, timeout=WAIT_MS)
    versus.locator(".trelvo-title").click()  # closes the menu
    expect(menu).to_have_count(0, timeout=WAIT_MS)
    _until(page, path, "sorted(versus.switch_dict['performance']['latest_result'].value)",
           ["loose", "tight-fit"])
    _charts(versus, 1)
    versus.locator(".trelvo-content").scroll_into_view_if_needed()
    page.screenshot("performance of two models")

    # The other tabs: two reliability charts side by side, then one chart each.
    for index, (name, count, key) in enumerate([("Reliability", 2, "reliability"),
                                                ("Robustness", 1, "robustness"),
                                                ("Resilience", 1, "resilience")], start=1):
        _tab(page, path, versus, name, index)
        _until(page, path, "versus.switch_dict[%r]['latest_result'] is not None" % key, True)
        _charts(versus, count)
        versus.locator(".trelvo-content").scroll_into_view_if_needed()
        page.screenshot(name.lower())
    assert page.kernel_state(path, "versus.last_error is None") is True

    # The leaderboard: both models ranked by test MSE, with their parameters.
    ranking = page.output(2)
    ranking.scroll_into_view_if_needed()
    expect(ranking.locator(".trelvo-title")).to_have_text("Model Training", timeout=WAIT_MS)
    rows = ranking.locator(".trelvo-registered-models tbody tr")
    expect(rows).to_have_count(2, timeout=WAIT_MS)
    headers = [h.strip() for h in ranking.locator(".trelvo-registered-models thead th")
               .all_inner_texts()]
    assert headers == ["Model", "train MSE", "test MSE", "train MAE", "test MAE", "Parameter",
                       "Delete"]
    assert [rows.nth(i).locator("td").first.inner_text().strip() for i in range(2)] == \
        ["tight-fit", "loose"]
    rows.nth(1).locator(".mdi-file-document-box-search-outline").click()
    dialog = pw.locator(".v-dialog--active")
    expect(dialog.locator(".v-card__title")).to_have_text("Model Parameters:", timeout=WAIT_MS)
    expect(dialog.locator("tbody tr", has_text="alpha")).to_contain_text("2.0")
    page.screenshot("leaderboard parameters")
    pw.mouse.click(1000, 820)  # outside the dialog
    expect(dialog).to_have_count(0, timeout=WAIT_MS)

    # Deleting asks first; once confirmed, the row is gone.
    rows.nth(1).locator(".mdi-delete").click()
    confirm = pw.locator(".v-dialog--active .trelvo-confirm")
    expect(confirm).to_contain_text("loose", timeout=WAIT_MS)
    confirm.locator(".trelvo-confirm-delete").click()
    expect(rows).to_have_count(1, timeout=WAIT_MS)
    _until(page, path, "[r['Model'] for r in ranking.leaderboard_out.items]", ["tight-fit"])
    assert page.kernel_state(path, "ranking.last_error is None") is True
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0
    ranking.scroll_into_view_if_needed()
    page.screenshot("leaderboard after deletion")

    # Back in the comparison, opening the model select no longer offers the deleted model,
    # and the comparison goes on with the model that is left.
    versus.scroll_into_view_if_needed()
    versus.locator(".trelvo-model-select .v-select__slot").click()
    _until(page, path, "versus.model_select.items", ["tight-fit"])
    expect(menu.locator(".v-list-item__title")).to_have_text(["tight-fit"], timeout=WAIT_MS)
    expect(chips).to_have_count(1, timeout=WAIT_MS)
    expect(chips).to_have_text("tight-fit")
    _until(page, path, "[m.name for m in versus.models]", ["tight-fit"])
    _charts(versus, 1)
    versus.locator(".trelvo-model-select").scroll_into_view_if_needed()
    page.screenshot("comparison after deletion")
    versus.locator(".trelvo-title").click()
    expect(menu).to_have_count(0, timeout=WAIT_MS)
    assert page.kernel_state(path, "versus.last_error is None") is True
