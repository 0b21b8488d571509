"""Data panels opened on the workspace's data set, which is then registered anew under its name.

What the panel computed belongs to the data it replaced: a Register press loads the new data
set instead of registering it, and says so; what is registered afterwards is of the new data.
"""

import uuid

import numpy as np
import pandas as pd
import pytest

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.base import _walk
from trelvo.dashboard.panels.cloud_panel import CloudPanel
from trelvo.dashboard.panels.component import RegisterPopup
from trelvo.dashboard.panels.duovar_panel import DuovarPanel
from trelvo.dashboard.panels.multivar_panel import MultivarPanel
from trelvo.dashboard.panels.profile_panel import ProfilePanel
from trelvo.data.frame_store import FrameStore

pytestmark = pytest.mark.usefixtures("workspace_store")

OLD, NEW = ["a", "b", "c", "y"], ["p", "q", "y"]


def register(name, columns, n_rows, override=False):
    rng = np.random.default_rng(len(columns))
    ds = FrameStore(name=name)
    ds.load_dataframe(pd.DataFrame(rng.normal(size=(n_rows, len(columns))), columns=columns))
    ds.register(name=name, override=override)


def messages(panel):
    return panel.whole_panel.children[0].children[-2].children


def replaced_alerts(panel):
    return [str(w.children[0]) for w in messages(panel) if "trelvo-replaced" in (w.class_ or "")]


def register_popup(panel):
    return next(w for w in _walk([panel.whole_panel]) if isinstance(w, RegisterPopup))


@pytest.mark.parametrize("cls", [ProfilePanel, DuovarPanel, CloudPanel, MultivarPanel])
def test_register_after_a_replacement_registers_nothing_of_the_old_data(cls):
    name = "sumraw-" + uuid.uuid4().hex[:8]
    register(name, OLD, 200)
    ws = Experiment("replaced-" + uuid.uuid4().hex[:8])
    ws.data_load(name, override=True)
    panel = cls(experiment=ws)
    panel.show_panel()
    old_result = panel.switch_dict[panel._current_key()]["latest_result"]
    assert old_result is not None
    registered = []
    keep = ws.register_testsuite
    ws.register_testsuite = lambda name, result: (registered.append(result), keep(name, result))
    popup = register_popup(panel)
    popup.button.fire_event("click", {})           # the dialog opens on the old data
    assert popup.dialog.v_model

    register(name, NEW, 50, override=True)
    assert panel.dataset_replaced()
    popup.name_field.v_model = "stale"
    popup.confirm.fire_event("click", {})
    # Nothing registered: the panel holds the new data set now, and says why.
    assert ws.list_testsuite().empty and panel.last_error is None
    assert list(panel.ds.all_feature_names) == NEW and not panel.dataset_replaced()
    [alert] = replaced_alerts(panel)
    assert "was replaced since this panel loaded it" in alert

    # The next Register registers what the panel computed on the new data.
    popup = register_popup(panel)
    popup.button.fire_event("click", {})
    popup.name_field.v_model = "fresh"
    popup.confirm.fire_event("click", {})
    assert panel.last_error is None, panel.last_error
    assert ws.list_testsuite()["Name"].tolist() == ["fresh"]
    [result] = registered
    assert result is panel.switch_dict[panel._current_key()]["latest_result"]
    assert result is not old_result


def test_a_panel_opened_after_the_replacement_on_the_workspaces_old_data_follows_it():
    name = "sumraw-" + uuid.uuid4().hex[:8]
    register(name, OLD, 200)
    ws = Experiment("replaced-" + uuid.uuid4().hex[:8])
    ws.data_load(name, override=True)
    register(name, NEW, 50, override=True)   # the workspace still holds the old data
    panel = ProfilePanel(experiment=ws)
    panel.show_panel()
    assert list(panel.ds.all_feature_names) == OLD and panel.dataset_replaced()
    popup = register_popup(panel)
    popup.button.fire_event("click", {})
    assert not popup.dialog.v_model and len(replaced_alerts(panel)) == 1
    assert list(panel.ds.all_feature_names) == NEW and ws.list_testsuite().empty
