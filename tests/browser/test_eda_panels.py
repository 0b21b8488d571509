"""The exploration panels in JupyterLab: each draws its chart and follows a change of feature and split."""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import choose, kernel_value, open_and_run, ready_charts

pytestmark = pytest.mark.browser

WAIT_MS = 60_000

SETUP = '''
import numpy as np
import pandas as pd
from trelvo.dashboard.experiment import Experiment
from trelvo.data.frame_store import FrameStore
from trelvo.dashboard.panels.multivar_panel import MultivarPanel
from trelvo.dashboard.panels.duovar_panel import DuovarPanel
from trelvo.dashboard.panels.cloud_panel import CloudPanel

rng = np.random.default_rng(0)
a = rng.normal(size=300)
frame = pd.DataFrame({"a": a, "b": 2 * a + rng.normal(scale=0.1, size=300),
                      "c": rng.choice(["u", "v", "w"], size=300), "y": rng.normal(size=300)})
ds = FrameStore(name="eda-planted")
ds.load_dataframe(frame)
exp = Experiment("eda-flow")
exp.data_load(ds, override=True)
'''

CELLS = [SETUP,
         "multivar = MultivarPanel(experiment=exp)\nmultivar.show_panel()",
         "duovar = DuovarPanel(experiment=exp)\nduovar.show_panel()",
         "cloud = CloudPanel(experiment=exp)\ncloud.show_panel()"]


def _choose(page, select, item):
    choose(page, select, item, timeout=WAIT_MS)


def _setting(area, label):
    return area.locator(".trelvo-setting").filter(
        has=area.page.locator(".v-label", has_text=re.compile("^%s$" % re.escape(label))))


def _charts(area, count):
    ready_charts(area, count, timeout=WAIT_MS)


def _until(page, path, expression, expected):
    """The kernel's value of ``expression`` once it equals ``expected`` (a few tries)."""
    return kernel_value(page, path, expression, expected, tries=20, pause=0.25)


def test_eda_panels_draw_and_follow_feature_and_split(lab):
    path = "eda panels.ipynb"
    page = open_and_run(lab, path, CELLS)
    pw = page.page

    # Multivariate: the correlation heat map first; PCA draws two charts; UMAP is not fitted.
    multivar = page.output(1)
    expect(multivar.locator(".trelvo-title")).to_have_text("EDA Multivariate", timeout=WAIT_MS)
    _charts(multivar, 1)
    multivar.locator(".trelvo-tabs .v-tab", has_text="PCA").click()
    _charts(multivar, 2)
    _choose(pw, _setting(multivar, "Coordinate-X"), "PC2")
    _until(page, path, "multivar.switch_dict['eigenscore']['latest_result']"
                       ".options['scatter']['xAxis3D']['name']", "PC2")
    _charts(multivar, 2)
    _choose(pw, multivar.locator(".trelvo-data-select"), "test")
    _until(page, path, "multivar.eigenscore_result.inputs['dataset']", "test")
    _charts(multivar, 2)
    assert page.kernel_state(path, "[multivar.umap_result is None, multivar.last_error is None]") \
        == [True, True]
    multivar.scroll_into_view_if_needed()
    page.screenshot("multivariate pca")

    # Two features: a scatter of a against y, then against b, then on the training rows.
    duovar = page.output(2)
    expect(duovar.locator(".trelvo-title")).to_have_text("EDA 2D Charts", timeout=WAIT_MS)
    _charts(duovar, 1)
    _choose(pw, _setting(duovar, "Coordinate-Y"), "b")
    _until(page, path, "duovar.switch_dict['duovar']['latest_result'].inputs['feature_y']", "b")
    _charts(duovar, 1)
    _choose(pw, duovar.locator(".trelvo-data-select"), "train")
    _until(page, path, "duovar.switch_dict['duovar']['latest_result'].inputs['dataset']", "train")
    _charts(duovar, 1)
    # a categorical Y hides the settings that apply only to two numerical columns
    expect(_setting(duovar, "Smoother Order")).to_be_visible()
    _choose(pw, _setting(duovar, "Coordinate-Y"), "c")
    expect(_setting(duovar, "Smoother Order")).to_be_hidden(timeout=WAIT_MS)
    _charts(duovar, 1)
    duovar.scroll_into_view_if_needed()
    page.screenshot("two features")

    # Three features: the 3-D scatter follows the X axis and the split.
    cloud = page.output(3)
    expect(cloud.locator(".trelvo-title")).to_have_text("EDA 3D Scatter", timeout=WAIT_MS)
    _charts(cloud, 1)
    _choose(pw, _setting(cloud, "Coordinate-X"), "y")
    _until(page, path, "cloud.switch_dict['trivar']['latest_result'].inputs['feature_x']", "y")
    _charts(cloud, 1)
    _choose(pw, cloud.locator(".trelvo-data-select"), "test")
    _until(page, path, "cloud.switch_dict['trivar']['latest_result'].inputs['dataset']", "test")
    _charts(cloud, 1)

    assert page.kernel_state(path, "[p.last_error is None for p in (multivar, duovar, cloud)]") \
        == [True, True, True]
    assert pw.locator(".trelvo-panel .trelvo-error").count() == 0
    cloud.scroll_into_view_if_needed()
    page.screenshot("three features")
