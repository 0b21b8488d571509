"""The model leaderboard panel, driven through its handlers on a temporary MLflow store."""

import math
import types
import uuid

import numpy as np
import pandas as pd
import pytest

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels import _shared
from trelvo.dashboard.panels.config import MODEL_PARAM_DICT
from trelvo.dashboard.panels.ranking_panel import ModelRankingPanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster
from trelvo.utils.mlflow import open_mlflow_store

from .panel_stubs import PlantedSuite


@pytest.fixture(scope="module")
def _module_home(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("mlflow_home"))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", home)
        open_mlflow_store()
        Experiment("warm-up")
    return home


@pytest.fixture(autouse=True)
def _isolated_mlflow_home(_module_home, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", _module_home)


def uid(prefix="ws"):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def small_dataset(name, seed=0, n_rows=80):
    """y = 2a - b + noise, split 3:1."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 3)), columns=["a", "b", "c"])
    frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=n_rows)
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def register(ws, ds, name, alpha):
    zoo = ModelRoster(ds, experiment_name=ds.name + ":" + ws.name)
    zoo.add_model(TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types,
                               alpha=alpha), name=name)
    zoo.train(name)
    ws.register_model(name, modelzoo=zoo)


def workspace():
    ws = Experiment(uid())
    ws.data_load(small_dataset(uid("ds")))
    return ws


def open_panel(ws, **kwargs):
    panel = ModelRankingPanel(experiment=ws, **kwargs)
    panel.show_panel()
    return panel


def names(panel):
    return [row["Model"] for row in panel.leaderboard_out.items]


BUTTONS = [{"text": "Parameter", "value": "param"}, {"text": "Delete", "value": "delete"}]


# -- construction and layout --------------------------------------------------------------------

def test_construction_draws_nothing_and_fills_the_descriptors():
    ws = workspace()
    panel = ModelRankingPanel(experiment=ws)
    assert panel.param_dict == {"leaderboard": {}}
    assert panel.model_zoo.experiment_name == ws.ds.name + ":" + ws.name
    record = panel.switch_dict["leaderboard"]
    assert (record["display_name"], record["icon"], record["update_func"]) == \
        ("Training", "mdi-application", None)
    assert record["output_area"] == [] and panel.leaderboard_out.items is None
    assert panel.model_param_dict is MODEL_PARAM_DICT
    for params in MODEL_PARAM_DICT.values():
        for key, descriptor in params.items():
            assert "output" in descriptor and descriptor["label"]
            if key in ("mono_increasing_list", "mono_decreasing_list"):
                assert descriptor["info"] == ["a", "b", "c"]
    assert panel.inverse_name_dict["GLM"] == "glm"


def test_a_given_param_dict_is_kept():
    given = {"leaderboard": {}}
    panel = ModelRankingPanel(experiment=workspace(), param_dict=given)
    assert panel.param_dict is given
    with pytest.raises(TypeError, match="param_dict"):
        ModelRankingPanel(experiment=workspace(), param_dict=[])


def test_no_registered_model_gives_an_empty_table():
    panel = open_panel(workspace())
    header = panel.whole_panel.children[0]
    assert "Model Training" in header.children[1].children
    assert panel.leaderboard_out.items == [] and panel.leaderboard_out.headers == BUTTONS
    assert panel.leaderboard_out.item_to_edit == {}
    card = panel.switch_dict["leaderboard"]["output_area"][0]
    assert card is panel.register_card
    assert card.children[0].children == ["Registered Model Leaderboard"]
    assert card.children[1].children == [panel.leaderboard_out]


def test_a_workspace_without_data_shows_an_alert():
    panel = open_panel(Experiment(uid()))
    assert panel.last_error is None and panel.switch_dict["leaderboard"]["output_area"] == []
    alerts = panel.whole_panel.children[1].children[0].children
    assert "train/test split" in alerts[0].children[0]


# -- the leaderboard ------------------------------------------------------------------------------

def test_models_are_ranked_rounded_and_named_by_registration():
    ws = workspace()
    loose, tight = uid("loose-fit"), uid("tight")
    register(ws, ws.ds, loose, alpha=3.0)
    register(ws, ws.ds, tight, alpha=0.001)
    panel = open_panel(ws)
    assert panel.last_error is None
    assert names(panel) == [tight, loose]  # the planted good fit first, by test MSE
    assert panel.leaderboard_out.headers[:5] == [
        {"text": t, "value": t} for t in ["Model", "train MSE", "test MSE", "train MAE",
                                          "test MAE"]]
    assert panel.leaderboard_out.headers[5:] == BUTTONS
    for row in panel.leaderboard_out.items:
        assert all(round(value, 4) == value for key, value in row.items() if key != "Model")
    dialog = panel.leaderboard_out.item_to_edit
    assert set(dialog) == {tight, loose}
    assert dialog[loose]["headers"] == ["Parameter", "Value"]
    assert ["alpha", "3.0"] in dialog[loose]["desserts"]
    assert {row[0] for row in dialog[loose]["desserts"]} <= set(MODEL_PARAM_DICT["TrElasticNet"])


def test_only_versions_of_the_panels_data_set_are_loaded_once_each(monkeypatch):
    ws = workspace()
    elsewhere = small_dataset(uid("elsewhere"), seed=2)
    shared, foreign = uid("shared"), uid("foreign")
    register(ws, ws.ds, shared, alpha=0.5)       # version 1, this data set
    register(ws, elsewhere, shared, alpha=7.0)   # version 2, another data set
    register(ws, elsewhere, foreign, alpha=1.0)  # never shown here
    loads = []
    original = ModelRoster.load_registered_model

    def spy(self, name, version=None):
        loads.append((name, version))
        return original(self, name=name, version=version)

    monkeypatch.setattr(ModelRoster, "load_registered_model", spy)
    panel = open_panel(ws)
    assert names(panel) == [shared]
    # The dialog shows the version that the row ranks.
    assert ["alpha", "0.5"] in panel.leaderboard_out.item_to_edit[shared]["desserts"]
    assert set(panel.leaderboard_out.item_to_edit) == {shared}
    assert loads == [(shared, 1)]


def test_a_data_set_outside_the_workspace_lists_nothing(monkeypatch):
    ws = workspace()
    register(ws, ws.ds, uid("m"), alpha=0.1)
    panel = ModelRankingPanel(experiment=ws)
    tags = dict(ws.get_mlflow_experiment().tags, raw_dataset="elsewhere")
    monkeypatch.setattr(ws, "get_mlflow_experiment", lambda: types.SimpleNamespace(tags=tags))
    assert panel._get_registered_leaderboard().empty


def test_nan_scores_reach_the_table_as_none(monkeypatch):
    monkeypatch.setattr(_shared, "AuditBench", PlantedSuite.scoring("MSE", [0.3, math.nan, 0.1]))
    panel = ModelRankingPanel(experiment=workspace())
    monkeypatch.setattr(panel, "_load_registered_models", lambda: {
        n: types.SimpleNamespace(name=n + "-1", get_params=dict) for n in ["a", "b", "c"]})
    panel._refresh_table()
    items = panel.leaderboard_out.items
    assert [row["Model"] for row in items] == ["c", "a", "b"]
    assert items[0]["train MSE"] == 0.1235 and items[-1]["test MSE"] is None


# -- data set changes and deletions ---------------------------------------------------------------

def test_a_data_set_change_rebuilds_the_zoo_and_the_table():
    ws = workspace()
    ws.support_multiple_datasets()
    other = small_dataset(uid("other"), seed=4)
    other.register()
    ws.link_dataset(other.name, md=True)
    here, there = uid("here"), uid("there")
    register(ws, ws.ds, here, alpha=0.1)
    register(ws, other, there, alpha=0.1)
    panel = open_panel(ws)
    assert names(panel) == [here]
    zoo = panel.model_zoo
    panel.dataset_select.fire_event("change", other.name)
    assert panel.last_error is None and panel.ds.name == other.name
    assert panel.model_zoo is not zoo
    assert panel.model_zoo.experiment_name == other.name + ":" + ws.name
    assert names(panel) == [there]
    # An entry that names no registered data set keeps the data set, rebuilds the zoo.
    zoo = panel.model_zoo
    panel.dataset_select.fire_event("change", "no-such-data")
    assert panel.ds.name == other.name and panel.model_zoo is not zoo
    assert names(panel) == [there]


def test_delete_asks_first_then_removes_the_row():
    ws = workspace()
    keep, gone = uid("keep"), uid("gone")
    register(ws, ws.ds, keep, alpha=0.001)
    register(ws, ws.ds, gone, alpha=2.0)
    panel = open_panel(ws)
    row = next(r for r in panel.leaderboard_out.items if r["Model"] == gone)
    panel.leaderboard_out.vue_click_btn(row)
    dialog = panel.confirm_dialog
    assert dialog.v_model is True
    assert dialog.title.children == ["Delete model %s of data set %s?" % (gone, ws.ds.name)]
    assert set(names(panel)) == {keep, gone}
    dialog._cancel()
    assert set(names(panel)) == {keep, gone} and len(panel.model_zoo.list_registered_models(gone))

    panel.leaderboard_out.vue_click_btn(row)
    dialog._confirm()
    assert panel.last_error is None and names(panel) == [keep]
    assert set(panel.leaderboard_out.item_to_edit) == {keep}
    assert panel._notice.children == ["Deleted model %s of data set %s" % (gone, ws.ds.name)]
    models = ws.get_mlflow_experiment().tags["models"].split(",")
    assert ws.ds.name + ":" + gone not in models and ws.ds.name + ":" + keep in models


def test_a_failed_deletion_keeps_the_table(monkeypatch):
    ws = workspace()
    register(ws, ws.ds, uid("m"), alpha=0.1)
    panel = open_panel(ws)
    items = list(panel.leaderboard_out.items)

    def refuse(name, dataset):
        raise ValueError("refused")

    monkeypatch.setattr(ws, "delete_model", refuse)
    panel.leaderboard_out.vue_click_btn(items[0])
    panel.confirm_dialog._confirm()
    assert str(panel.last_error) == "refused" and panel.leaderboard_out.items == items


def test_the_workspace_opener_returns_the_panel():
    ws = workspace()
    widget = ws.model_leaderboard()
    assert "Model Training" in widget.children[0].children[1].children
    widget = ws.model_compare()
    assert "Model Comparison" in widget.children[0].children[1].children
