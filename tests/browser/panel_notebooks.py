"""What the panel flows in JupyterLab share: notebook set-up code and page helpers.

The set-up pieces are notebook source, joined into a first cell:

- ``planted_frame(n_rows)``: ``frame`` with columns a, b, c and y = 2a - b + noise;
- ``workspace_from(dataset, workspace, test_ratio)``: ``ds``, a regression data set
  on ``frame`` with target y and a random split, loaded into a new workspace ``ws``;
- ``registered_elastic_nets(alphas)``: an elastic net per name -> alpha, trained and
  registered in ``ws`` through the model roster ``zoo``.
"""

from __future__ import annotations

import re
import time

from playwright.sync_api import expect

IMPORTS = '''
import numpy as np, pandas as pd
from trelvo.dashboard.experiment import Experiment
from trelvo.data.frame_store import FrameStore
'''

MODEL_IMPORTS = '''
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster
'''


def planted_frame(n_rows: int) -> str:
    return '''
rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(%d, 3)), columns=["a", "b", "c"])
frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=%d)
''' % (n_rows, n_rows)


def workspace_from(dataset: str, workspace: str, test_ratio: float = 0.25) -> str:
    return '''
ds = FrameStore(name=%r)
ds.load_dataframe(frame)
ds.set_target("y")
ds.set_task_type("Regression")
ds.set_random_split(test_ratio=%r, random_state=0)
ws = Experiment(%r)
ws.data_load(ds)
''' % (dataset, test_ratio, workspace)


def registered_elastic_nets(alphas: dict) -> str:
    return '''
zoo = ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)
for name, alpha in %r:
    zoo.add_model(TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types,
                               alpha=alpha), name=name)
    zoo.train(name)
    ws.register_model(name, modelzoo=zoo)
''' % (list(alphas.items()),)


def open_and_run(lab, path: str, cells: list[str]):
    """Writes the notebook ``path``, opens it and runs all its cells; the page."""
    lab.server.write_notebook(path, cells)
    page = lab.page().open(path)
    page.run_all(path)
    return page


def ready_charts(area, count: int, timeout: float):
    """Waits until ``area`` holds ``count`` charts that are ready."""
    expect(area.locator('.figvane-chart[data-fv-ready="1"]')).to_have_count(count,
                                                                            timeout=timeout)


def kernel_value(page, path: str, expression: str, expected, tries: int, pause: float):
    """The kernel's value of ``expression`` once it equals ``expected``, asked ``tries`` times."""
    value = None
    for _ in range(tries):
        value = page.kernel_state(path, expression)
        if value == expected:
            return value
        time.sleep(pause)
    assert value == expected
    return value


def choose(page, select, item: str, timeout: float):
    """Picks the entry reading exactly ``item`` in the menu of ``select``."""
    select.locator(".v-select__slot").click()
    menu = page.locator(".v-menu__content.menuable__content__active")
    menu.locator(".v-list-item__title", has_text=re.compile("^%s$" % re.escape(item))).click()
    expect(menu).to_be_hidden(timeout=timeout)
