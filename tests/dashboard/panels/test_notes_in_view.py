"""Notes beside controls stay in view: why a run failed shows where its status shows, also when
the run has closed the dialog that holds the note beside its button (a refusal never goes to a
note out of sight), and a long refusal beside a form keeps the form's fields whole."""

import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels import component
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.prep_panel import PrepPanel
from trelvo.dashboard.panels.roster_panel import RosterPanel
from trelvo.data.frame_store import FrameStore

from .panel_stubs import LinkWorkspace

pytestmark = pytest.mark.usefixtures("workspace_store")

ONE_ROW = "A test ratio of 0.2 leaves the train or the test part of the 1 active samples empty."


def prep_panel(n_rows):
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"a": rng.normal(size=n_rows), "b": rng.normal(size=n_rows),
                         "y": rng.normal(size=n_rows)})
    ds = FrameStore(name="rows-%s" % uuid.uuid4().hex[:6])
    ds.load_dataframe(data)
    panel = PrepPanel(LinkWorkspace(ds, name="reasons"))
    panel.show_panel()
    panel.dp.table.vue_select_all(True)
    return panel


def alerts(panel):
    return [w for w in panel.whole_panel.children[0].children[-2].children
            if "trelvo-error" in (getattr(w, "class_", "") or "")]


def run(panel):
    other = panel.dp.other_setting_widget
    other.open_btn.fire_event("click", None)
    assert other.dialog is True
    other.run_btn.fire_event("click", None)


def test_a_run_that_fails_after_closing_its_dialog_says_why_beside_its_status():
    panel = prep_panel(1)
    dp, other = panel.dp, panel.dp.other_setting_widget
    run(panel)
    assert other.dialog is False and dp.status == "failure"
    assert dp.status_note in dp.status_area.children
    assert dp.status_note.message == ONE_ROW
    # Not in the closed dialog, nor once more as an alert at the top.
    assert panel.run_note.message == "" and alerts(panel) == []
    # Opening the dialog again leaves the reason with its status.
    other.open_btn.fire_event("click", None)
    assert other.dialog is True and dp.status_note.message == ONE_ROW
    # A run that succeeds takes status and reason away.
    other.split_check.v_model = False
    other.run_btn.fire_event("click", None)
    assert dp.status == "success" and dp.status_note.message == ""


def test_a_failure_other_than_a_refusal_shows_its_reason_by_the_status_and_its_alert():
    panel = prep_panel(20)
    panel._set_preprocess_("binning", {"a": "Uniform"})      # no bin count
    run(panel)
    assert panel.dp.status == "failure" and isinstance(panel.last_error, TypeError)
    assert panel.dp.status_note.message == str(panel.last_error)
    assert len(alerts(panel)) == 1


def test_a_failed_replacement_says_why_beside_the_status(monkeypatch):
    panel = prep_panel(20)
    dp = panel.dp
    monkeypatch.setattr(panel, "_models_left_behind", lambda name: ["m1"])
    run(panel)
    assert dp.status == "confirm" and panel.confirm_dialog.pending

    def broken(name, tags):
        raise ValueError("The store has no room left for the data set.")

    monkeypatch.setattr(panel, "_register_processed", broken)
    panel.confirm_dialog.confirm_button.fire_event("click", None)
    assert panel.confirm_dialog.v_model is False and dp.status == "failure"
    assert dp.status_note.message == "The store has no room left for the data set."
    assert alerts(panel) == []


class DialogPanel(BasePanel):
    """A panel whose button closes the dialog that holds the button's note, then fails."""

    def __init__(self, experiment, fallback):
        super().__init__(experiment=experiment)
        self.button = v.Btn(children=["Run"])
        self.note = component.RefusalNote()
        self.dialog = v.Dialog(v_model=True, children=[v.Card(children=[self.note, self.button])])
        self.status = component.RefusalNote()
        self.refusals_beside(self.note, self.button, fallback=self.status if fallback else None)

        self.closes = True

        def go(widget, event, data):
            if self.closes:
                self.dialog.v_model = False
            raise ValueError("Too few rows.")

        self.button.on_event("click", go)

    def show_panel(self):
        self.panel_template(self.navigator(title="Dialog", select_list=[], tab_area=False,
                                           custom_widgets=[self.dialog, self.status]))
        return self.whole_panel


@pytest.mark.parametrize("fallback", [True, False])
def test_a_refusal_never_goes_to_a_note_in_a_closed_dialog(fallback):
    ds = FrameStore(name="dialog")
    ds.load_dataframe(pd.DataFrame({"a": [1.0, 2.0], "y": [0.0, 1.0]}))
    panel = DialogPanel(LinkWorkspace(ds, name="reasons"), fallback)
    panel.show_panel()
    panel.button.fire_event("click", None)
    assert panel.note.message == ""
    if fallback:
        assert panel.status.message == "Too few rows." and alerts(panel) == []
    else:
        assert panel.status.message == ""
        assert [a.children[0] for a in alerts(panel)] == ["ValueError: Too few rows."]
    # A refusal while the dialog stays open goes to the note in it.
    panel.dialog.v_model, panel.closes = True, False
    panel.button.fire_event("click", None)
    assert panel.note.message == "Too few rows."


def test_a_long_refusal_beside_train_keeps_to_its_column():
    rng = np.random.default_rng(0)
    data = pd.DataFrame(rng.normal(size=(80, 3)), columns=["a", "b", "c"])
    data["y"] = 2 * data["a"] - data["b"]
    data.loc[::7, "c"] = np.nan                     # gaps the linear model refuses
    ds = FrameStore(name="gaps-%s" % uuid.uuid4().hex[:6])
    ds.load_dataframe(data)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ws = Experiment("gaps-%s" % uuid.uuid4().hex[:6])
    ws.data_load(ds)
    panel = RosterPanel(ws)
    panel.show_panel()
    panel.model_type_select.fire_event("change", "GLM")
    name_row = panel.switch_dict["train"]["output_area"][1]
    train = name_row.children[1].children[0]
    note = name_row.children[2].children[0]
    train.fire_event("click", None)
    # The whole of the library's many-line text, beside Train, and no alert at the top.
    assert note.message.startswith("Input X contains NaN.") and note.message.endswith(
        "estimators-that-handle-nan-values")
    assert alerts(panel) == []
    # The note is no wider than its column and breaks its long words; the fields beside it
    # stay at the top of their row.
    style = dict(part.split(":", 1) for part in note.style_.replace(" ", "").split(";") if part)
    assert style["min-width"] == "0" and style["max-width"] == "100%"
    assert style["overflow-wrap"] == "anywhere"
    assert name_row.align == "start"
