"""A processed data set registered again under its name with other features.

The models registered for it before take three features; the data set now has
four. They are kept, marked as not matching in the leaderboards and the
registry (no score), and the test, comparison, weakness, explainability and
fairness panels offer only the model trained on the new features; every panel
opens. Replacing the data set asks first and says how many models it leaves
behind.
"""

import types
import uuid

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels._shared import MATCH_COLUMN, MATCHING, NOT_MATCHING
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.catalog_panel import CatalogPanel
from trelvo.dashboard.panels.equity_panel import EquityPanel
from trelvo.dashboard.panels.insight_panel import InsightPanel
from trelvo.dashboard.panels.prep_panel import PrepPanel
from trelvo.dashboard.panels.probe_panel import ModelProbePanel
from trelvo.dashboard.panels.ranking_panel import ModelRankingPanel
from trelvo.dashboard.panels.roster_panel import RosterPanel
from trelvo.dashboard.panels.versus_panel import ModelVersusPanel
from trelvo.dashboard.panels.weakspot_panel import WeakspotPanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster

from .panel_stubs import StubData, StubWorkspace, StubZoo

pytestmark = pytest.mark.usefixtures("workspace_store")


@pytest.fixture(scope="module", autouse=True)
def _one_thread():
    import sklearn.ensemble  # noqa: F401  (loads the OpenMP runtime that the limit reaches)
    with threadpool_limits(limits=1):
        yield


def uid(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def raw_dataset(name, n_rows=160):
    """y = 2a - b + c + noise, with a fourth feature d and a protected 0/1 column g."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=n_rows), "b": rng.normal(size=n_rows),
                          "c": rng.normal(size=n_rows), "d": rng.normal(size=n_rows),
                          "g": rng.integers(0, 2, size=n_rows)})
    frame["y"] = 2 * frame["a"] - frame["b"] + frame["c"] + rng.normal(scale=0.1, size=n_rows)
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    return ds


def process(panel, features, scaling=None):
    """One run of the processing panel: ``features`` with g protected, split and registered."""
    panel.dp.protected_select.fire_event("change", ["g"])
    panel.dp.table.vue_select_rows(list(features))
    if scaling:
        panel._set_preprocess_("scaling", {name: scaling for name in features})
    panel._split_({"split": {"ratio": "0.25", "random_state": "0"},
                   "register": {"name": panel.dp.other_setting_widget.register_name}})


def register(ws, md_name, name):
    ds = FrameStore()
    ds.load_registered_data(md_name)
    zoo = ModelRoster(ds, experiment_name=md_name + ":" + ws.name)
    zoo.add_model(TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types,
                               alpha=0.01), name=name)
    zoo.train(name)
    ws.register_model(name, modelzoo=zoo)


def registered_features(name):
    ds = FrameStore()
    ds.load_registered_data(name)
    return ds.feature_names


def dialog_text(panel):
    return " ".join(str(p.children[0]) for p in panel.confirm_dialog.message.children)


@pytest.fixture(scope="module")
def reprocessed(_workspace_home):
    """A workspace whose processed data set held a, b, c when "old" was registered, and holds
    a, b, c, d now, with "new" registered on it."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _workspace_home)
        patch.setenv("TRELVO_NUM_THREADS", "1")
        ws = Experiment(uid("reprocess"))
        ws.data_load(raw_dataset(uid("raw")))
        md_name = ws.ds.name + "_md_" + ws.name
        panel = PrepPanel(ws)
        panel.show_panel()
        process(panel, ["a", "b", "c"])
        register(ws, md_name, "old")
        process(panel, ["a", "b", "c", "d"])
        panel.confirm_dialog._confirm()
        register(ws, md_name, "new")
        return types.SimpleNamespace(ws=ws, md=md_name)


# -- replacing asks first ---------------------------------------------------------------------

def test_replacing_a_data_set_with_models_on_other_features_asks_first():
    ws = Experiment(uid("ask"))
    ws.data_load(raw_dataset(uid("raw")))
    md_name = ws.ds.name + "_md_" + ws.name
    panel = PrepPanel(ws)
    panel.show_panel()
    process(panel, ["a", "b", "c"])
    register(ws, md_name, "first")
    register(ws, md_name, "second")

    # The same features, scaled: the models still take them, nothing to ask.
    process(panel, ["a", "b", "c"], scaling="Standardize")
    assert panel.dp.status == "success" and not panel.confirm_dialog.v_model

    # Other features: the dialog says how many models it leaves behind; nothing is replaced yet.
    process(panel, ["a", "b", "c", "d"])
    dialog = panel.confirm_dialog
    assert dialog.v_model and panel.dp.status == "confirm"
    assert dialog.title.children == ["Replace processed data set %s?" % md_name]
    assert "2 models trained on other features: first, second" in dialog_text(panel)
    assert "leaves 2 models behind" in dialog_text(panel)
    assert dialog.confirm_button.children == ["Replace"]
    assert registered_features(md_name) == ["a", "b", "c"]

    # Cancel keeps the registered data set.
    dialog.cancel_button.fire_event("click", None)
    assert not dialog.v_model and panel.dp.status == "cancelled"
    assert registered_features(md_name) == ["a", "b", "c"]

    # Asked again and confirmed: replaced and linked.
    process(panel, ["a", "b", "c", "d"])
    dialog.confirm_button.fire_event("click", None)
    assert panel.last_error is None and panel.dp.status == "success"
    assert registered_features(md_name) == ["a", "b", "c", "d"]
    assert md_name in ws.get_mlflow_experiment().tags["md_datasets"]

    # A later deletion dialog reads as one again.
    panel.confirm_delete("x", on_confirm=lambda: None)
    assert dialog.confirm_button.children == ["Delete"]


# -- every panel opens, the old model is marked or not offered --------------------------------

# The panels mark such a model themselves: the roster's warning about a version of
# other features is not repeated by them.
QUIET = pytest.mark.filterwarnings("error::trelvo.models.model_roster.OtherFeaturesWarning")


@QUIET
def test_the_leaderboards_mark_the_model_without_a_score(reprocessed):
    ranking = ModelRankingPanel(experiment=reprocessed.ws)
    ranking.show_panel()
    assert ranking.last_error is None
    rows = {row["Model"]: row for row in ranking.leaderboard_out.items}
    assert set(rows) == {"old", "new"}
    assert rows["old"][MATCH_COLUMN] == NOT_MATCHING and rows["old"]["test MSE"] is None
    assert rows["new"][MATCH_COLUMN] == MATCHING and rows["new"]["test MSE"] < 0.1
    assert [row["Model"] for row in ranking.leaderboard_out.items][-1] == "old"
    # Its parameters are still shown, and it can be deleted from there.
    assert "old" in ranking.leaderboard_out.item_to_edit

    training = RosterPanel(experiment=reprocessed.ws)
    training.show_panel()
    board = training._get_trained_leaderboard()
    assert board.set_index("Model").loc["old", MATCH_COLUMN] == NOT_MATCHING
    assert np.isnan(board.set_index("Model").loc["old", "test MSE"])
    assert board.set_index("Model").loc["new", "test MSE"] < 0.1


@QUIET
def test_the_registry_marks_the_model(reprocessed):
    panel = CatalogPanel()
    panel.show_panel()
    table = panel.exp_registry_widget
    row = next(i for i, r in enumerate(table.items) if r["name"] == reprocessed.ws.name)
    table.click_action("view_model", row)
    assert panel.last_error is None
    marks = {r["Name"]: r["features"] for r in table.items}
    assert marks == {"old": NOT_MATCHING, "new": MATCHING}


@QUIET
@pytest.mark.parametrize("cls", [ModelProbePanel, ModelVersusPanel, WeakspotPanel, InsightPanel,
                                 EquityPanel])
def test_the_model_panels_open_and_offer_only_the_matching_model(reprocessed, cls):
    panel = cls(experiment=reprocessed.ws)
    panel.show_panel()
    assert panel.last_error is None
    assert panel.model_list == ["new"]
    assert [model.name for model in panel.models] == ["new"]
    assert "old" not in list(panel.model_select.items)
    # Re-read when a select opens: still not offered.
    panel.reread_models()
    assert panel.model_list == ["new"]


def test_the_fairness_panel_finds_the_protected_feature_set_in_processing(reprocessed):
    panel = EquityPanel(experiment=reprocessed.ws)
    panel.show_panel()
    assert panel.ds.protected_feature_names == ["g"]
    assert not any("no protected features" in str(alert.children[0])
                   for alert in panel.get_loading_error(require_protected=True))


# -- versions registered before the features tag ---------------------------------------------

class CountedZoo(StubZoo):
    """Versions without the features tag, whose loaded models know their feature count."""

    def __init__(self, versions, counts):
        super().__init__(versions)
        self.counts = counts

    def load_registered_model(self, name, version=None):
        model = super().load_registered_model(name, version)
        model.n_features_in_ = self.counts[name]
        return model


def test_older_versions_are_told_by_their_feature_count_read_once():
    data = StubData(name="raw")
    data.feature_names = ["x"]
    zoo = CountedZoo({"one": [(1, "raw")], "two": [(1, "raw")]}, {"one": 1, "two": 3})
    panel = BasePanel(experiment=StubWorkspace(ds=data, zoo=zoo))
    assert panel._related_models("raw") == {"one": 1}
    assert panel._related_models("raw") == {"one": 1}
    assert sorted(zoo.loads) == [("one", 1), ("two", 1)]


def test_the_fairness_message_names_the_processing_control():
    panel = BasePanel(experiment=StubWorkspace(ds=StubData(name="raw", protected=())))
    [alert] = panel.get_loading_error(require_protected=True)
    text = alert.children[0]
    assert text.startswith("The data set has no protected features")
    assert '"Protected Features" of the data processing panel (exp.data_process())' in text
    assert '"Register the processed data set"' in text
