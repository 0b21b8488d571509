"""The processing table's heading box, on a data set with more columns than a page of the table:
it selects every row, and the processed data set holds exactly the features ticked."""

import uuid

import numpy as np
import pandas as pd
import pytest

from trelvo.dashboard.panels.prep_panel import PrepPanel
from trelvo.data.frame_store import FrameStore

from .panel_stubs import LinkWorkspace

pytestmark = pytest.mark.usefixtures("module_store")

N_FEATURES = 21


@pytest.fixture
def panel():
    rng = np.random.default_rng(0)
    data = pd.DataFrame(rng.normal(size=(60, N_FEATURES - 1)),
                        columns=["x%02d" % i for i in range(N_FEATURES - 1)])
    data["grade"] = rng.choice(["A", "B", "C"], 60)
    data.loc[::4, "x15"] = np.nan
    data["approved"] = rng.integers(0, 2, 60)
    ds = FrameStore(name="wide-%s" % uuid.uuid4().hex[:6])
    ds.load_dataframe(data)
    p = PrepPanel(LinkWorkspace(ds, name="wide"))
    p.show_panel()
    return p


def registered(panel, name):
    full = "%s_%s" % (name, panel.experiment.name)
    loaded = FrameStore()
    loaded.load_registered_data(full)
    return loaded


def test_the_heading_box_selects_every_feature_and_all_are_processed(panel):
    dp = panel.dp
    features = [row["name"] for row in dp.used_rows if row["name"] != "approved"]
    assert len(features) == N_FEATURES
    dp.table.vue_select_all(True)
    # Every editor offers every feature of its kind, not only those of the first page.
    assert len(dp.table.selected_rows) == N_FEATURES + 1
    assert [row["name"] for row in dp.impute_widget.features
            if row["name"] != "approved"] == features
    offered = {kind: [row["name"] for row in editor.features if row["name"] != "approved"]
               for kind, editor in (("numerical", dp.binning_widget),
                                    ("categorical", dp.encoding_widget))}
    assert offered == {"numerical": features[:-1], "categorical": ["grade"]}
    other = dp.other_setting_widget
    other.dialog = True
    other.register_field.v_model = "all"
    other.run_btn.fire_event("click", None)
    assert dp.status == "success", panel.last_error
    assert registered(panel, "all").feature_names == features

    # One feature ticked off after the heading box: the processed data set holds the rest.
    dp.table.vue_select_rows([name for name in features if name != "x15"])
    other.dialog = True
    other.register_field.v_model = "but-one"
    other.run_btn.fire_event("click", None)
    assert dp.status == "success", panel.last_error
    assert registered(panel, "but-one").feature_names == [n for n in features if n != "x15"]

    dp.table.vue_select_all(False)
    assert dp.table.selected_rows == [] and dp.impute_widget.features == []
    assert other.open_btn.disabled
