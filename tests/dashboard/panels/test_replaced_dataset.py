"""Panels opened on a processed data set that is then processed and registered again.

The panel's next action loads the new data set instead of running on the old one, and says
so; the action after that runs on the new one. Nothing is trained, searched or registered on
the data set that was replaced.
"""

import pytest

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels._shared import MATCH_COLUMN, NOT_MATCHING
from trelvo.dashboard.panels.base import _walk
from trelvo.dashboard.panels.component import RegisterPopup
from trelvo.dashboard.panels.equity_panel import EquityPanel
from trelvo.dashboard.panels.hyperparam_panel import HyperparamPanel
from trelvo.dashboard.panels.insight_panel import InsightPanel
from trelvo.dashboard.panels.prep_panel import PrepPanel
from trelvo.dashboard.panels.probe_panel import ModelProbePanel
from trelvo.dashboard.panels.ranking_panel import ModelRankingPanel
from trelvo.dashboard.panels.roster_panel import RosterPanel
from trelvo.dashboard.panels.versus_panel import ModelVersusPanel
from trelvo.dashboard.panels.weakspot_panel import WeakspotPanel

from .test_equity_panel import add_group
from .test_reprocessed_models import _one_thread  # noqa: F401  (one thread for the module)
from .test_reprocessed_models import process as run_processing
from .test_reprocessed_models import raw_dataset, register, uid

pytestmark = pytest.mark.usefixtures("workspace_store")

ALL = ["a", "b", "c", "d"]


def process(prep, features):
    """One processing run of ``features``, confirmed where it replaces the data set."""
    run_processing(prep, features)
    if prep.dp.status == "confirm":
        prep.confirm_dialog.confirm_button.fire_event("click", None)
    assert prep.dp.status == "success", prep.last_error


def register_model(ws, name):
    register(ws, ws.get_mlflow_experiment().tags["md_datasets"].split(",")[0], name)


def messages(panel):
    return panel.whole_panel.children[0].children[-2].children


def replaced_alerts(panel):
    return [str(w.children[0]) for w in messages(panel) if "trelvo-replaced" in (w.class_ or "")]


def train(panel, name):
    panel.name_wid.v_model = name
    panel.switch_dict["train"]["output_area"][1].children[1].children[0].fire_event("click", {})


def trained_table(panel):
    return panel.switch_dict["train"]["output_area"][3].children[1].children[0]


@pytest.fixture
def workspace():
    ws = Experiment(uid("replaced"))
    ws.data_load(raw_dataset(uid("raw")))
    prep = PrepPanel(ws)
    prep.show_panel()
    process(prep, ["a"])
    return ws, prep


def test_training_after_a_replacement_loads_the_new_data_set_first(workspace):
    ws, prep = workspace
    panel = RosterPanel(experiment=ws)
    panel.show_panel()
    panel.model_type_select.fire_event("change", "GLM")
    train(panel, "old")
    trained_table(panel).vue_click_btn(trained_table(panel).desserts[0])
    assert panel.last_error is None and list(panel.ds.feature_names) == ["a"]

    process(prep, ALL)
    assert panel.dataset_replaced()
    train(panel, "new")
    # Not trained: the panel holds the new data set now, and says why nothing ran.
    assert panel.last_error is None and list(panel.ds.feature_names) == ALL
    assert panel.model_zoo.list_model_names() == [] and not panel.dataset_replaced()
    [alert] = replaced_alerts(panel)
    assert "was replaced since this panel loaded it" in alert and "try again" in alert
    assert "new" not in ws.mz.list_registered_models()["Name"].tolist()

    panel.model_type_select.fire_event("change", "GLM")
    train(panel, "new")
    assert panel.model_zoo.get_model("new").n_features_in_ == 4
    assert replaced_alerts(panel) == []   # gone at the next success
    trained_table(panel).vue_click_btn(trained_table(panel).desserts[0])
    board = panel._get_registered_leaderboard().set_index("Model")
    assert board.loc["old", MATCH_COLUMN] == NOT_MATCHING
    assert board.loc["new", MATCH_COLUMN] != NOT_MATCHING


def test_a_search_after_a_replacement_searches_nothing_on_the_old_data_set(workspace):
    ws, prep = workspace
    panel = HyperparamPanel(experiment=ws)
    panel.show_panel()
    process(prep, ALL)
    search = panel.switch_dict["train"]["output_area"][1].children[0]
    search.fire_event("click", {})
    assert panel.tune_result is None and list(panel.ds.feature_names) == ALL
    assert len(replaced_alerts(panel)) == 1
    search.fire_event("click", {})
    assert panel.last_error is None and panel.tune_result is not None
    assert panel.tune_result.value["params"] and replaced_alerts(panel) == []


@pytest.mark.parametrize("cls", [ModelProbePanel, ModelVersusPanel, WeakspotPanel, InsightPanel,
                                 EquityPanel, ModelRankingPanel])
def test_every_model_panel_follows_the_replacement_at_its_next_action(workspace, cls):
    ws, prep = workspace
    register_model(ws, "old")
    panel = cls(experiment=ws)
    panel.show_panel()
    assert list(panel.ds.feature_names) == ["a"]
    process(prep, ALL)
    # Any action of the panel: a change of split where it has a split select, else a delete
    # click in its leaderboard, which does not ask to delete then.
    if panel.data_select is not None:
        panel.data_select.fire_event("change", panel.data_select.v_model)
    else:
        panel.leaderboard_out.vue_click_btn(panel.leaderboard_out.items[0])
        assert not panel.confirm_dialog.v_model
    assert list(panel.ds.feature_names) == ALL and not panel.dataset_replaced()
    assert len(replaced_alerts(panel)) == 1


def fairness_tab(panel):
    """The fairness panel's metrics tab, drawn for the groups of g."""
    add_group(panel, "g", 1, 0)
    panel.selected_item.fire_event("change", 1)


@pytest.mark.parametrize("cls, draw", [(ModelProbePanel, None), (InsightPanel, None),
                                       (EquityPanel, fairness_tab), (ModelVersusPanel, None),
                                       (WeakspotPanel, None)])
def test_register_after_a_replacement_registers_nothing_computed_on_the_old_data_set(
        workspace, cls, draw):
    ws, prep = workspace
    register_model(ws, "olda")
    panel = cls(experiment=ws)
    panel.show_panel()
    if draw is not None:
        draw(panel)
    assert panel.switch_dict[panel._current_key()]["latest_result"] is not None
    process(prep, ALL)   # no model the panel holds takes the new features
    popup = next(w for w in _walk([panel.whole_panel]) if isinstance(w, RegisterPopup))

    # The first press loads the new data set and says so; the results go with the models.
    popup.button.fire_event("click", {})
    assert len(replaced_alerts(panel)) == 1 and not popup.dialog.v_model
    assert list(panel.ds.feature_names) == ALL
    assert [record["latest_result"] for record in panel.switch_dict.values()] \
        == [None] * len(panel.switch_dict)

    # Nothing of the new data set to register: refused beside the button, no name asked for.
    popup.button.fire_event("click", {})
    refusal = "The tab on view has no result to register yet."
    assert popup.note.message == refusal and not popup.dialog.v_model
    # The dialog's own Register (a dialog opened before) refuses the same way.
    popup.name_field.v_model = "stale"
    popup.confirm.fire_event("click", {})
    assert popup.note.message == refusal
    assert [w for w in messages(panel) if "trelvo-error" in (w.class_ or "")] == []
    assert ws.list_testsuite().empty
