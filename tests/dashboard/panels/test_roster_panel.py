"""The model training panel, driven through its handlers on a temporary MLflow store."""

import uuid

import numpy as np
import pandas as pd
import pytest

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.config import MODEL_NAME_DICT, MODEL_PARAM_DICT
from trelvo.dashboard.panels.roster_panel import RosterPanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster

MONOTONE_CLASSES = ["TrXGBRegressor", "TrXGBClassifier", "TrLGBMRegressor", "TrLGBMClassifier",
                    "TrMoERegressor", "TrMoEClassifier"]


# -- store and data ----------------------------------------------------------------------

pytestmark = pytest.mark.usefixtures("workspace_store")


def uid(prefix="ws"):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def small_dataset(name, task="Regression", seed=0, n_rows=80, columns=("a", "b", "c"),
                  labels=None):
    """Regression: y = 2a - b + noise; classification: y = [2a - b > 0], as the two ``labels``
    (0 and 1 when None). Split 3:1."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 3)), columns=list(columns))
    signal = 2 * frame.iloc[:, 0] - frame.iloc[:, 1]
    if task == "Regression":
        frame["y"] = signal + rng.normal(scale=0.1, size=n_rows)
    else:
        frame["y"] = (signal + rng.normal(scale=0.3, size=n_rows) > 0).astype(int)
        if labels is not None:
            frame["y"] = np.asarray(labels, dtype=object)[frame["y"]]
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type(task)
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def workspace(task="Regression"):
    ws = Experiment(uid())
    ws.data_load(small_dataset(uid("ds"), task))
    return ws


def open_panel(ws, **kwargs):
    panel = RosterPanel(experiment=ws, **kwargs)
    panel.show_panel()
    return panel


@pytest.fixture
def panel():
    return open_panel(workspace())


# -- reaching the tab's widgets ----------------------------------------------------------

def tab(panel):
    return panel.switch_dict["train"]["output_area"]


def train_button(panel):
    return tab(panel)[1].children[1].children[0]


def progress(panel):
    return tab(panel)[2].children[0]


def trained_card(panel):
    return tab(panel)[3]


def trained_table(panel):
    return tab(panel)[3].children[1].children[0]


def param_row(panel):
    return tab(panel)[0].children[1]


def messages(panel):
    return panel.whole_panel.children[0].children[-2].children


def train_note(panel):
    """The note beside "Train" that shows what training refuses."""
    return tab(panel)[1].children[2].children[0]


def register_note(panel):
    """The note under the trained models that shows what registering refuses."""
    return tab(panel)[3].children[2].children[0]


def error_alerts(panel):
    return [w for w in messages(panel) if "trelvo-error" in (w.class_ or "")]


def hidden(widget):
    return "d-none" in (widget.class_ or "")


def train(panel, name, **params):
    """Type ``name``, set form values by parameter key, and click "Train"."""
    panel.name_wid.v_model = name
    keys = list(panel.model_param_dict[panel.model_obj])
    for key, value in params.items():
        panel.initial_params[keys.index(key)].v_model = value
    train_button(panel).fire_event("click", {})


def use_type(panel, display_name):
    panel.model_type_select.fire_event("change", display_name)


def trained_names(panel):
    return [row[0] for row in trained_table(panel).desserts]


# -- construction ------------------------------------------------------------------------

@pytest.mark.parametrize("task, element", [("Regression", 0), ("Classification", 1)])
def test_model_class_follows_the_task_type(task, element):
    ws = workspace(task)
    panel = RosterPanel(experiment=ws)
    assert panel.model_type == "xgboost" and panel.model_name == "XGBoost"
    assert panel.model_obj == MODEL_NAME_DICT["xgboost"][element]
    assert panel.model_zoo.experiment_name == ws.ds.name + ":" + ws.name
    assert panel.model_zoo.list_model_names() == []
    assert panel.name_wid.v_model == "XGBoost" and panel.model_type_select.v_model == "XGBoost"


def test_workspace_without_data_starts_on_the_classification_class():
    ws = Experiment(uid())
    panel = RosterPanel(experiment=ws)
    assert panel.model_obj == MODEL_NAME_DICT["xgboost"][1]
    assert MODEL_PARAM_DICT["TrXGBClassifier"]["mono_increasing_list"]["info"] == []


def test_settings_and_descriptors(monkeypatch):
    calls = []
    original = BasePanel.sort_out_param
    monkeypatch.setattr(BasePanel, "sort_out_param",
                        lambda self: (calls.append(1), original(self))[1])
    ws = workspace()
    panel = RosterPanel(experiment=ws)
    assert panel.param_dict == {"train": {}} and calls == [1]
    assert panel.model_param_dict is MODEL_PARAM_DICT
    for params in MODEL_PARAM_DICT.values():
        for key, desc in params.items():
            assert "output" in desc and "label" in desc
    assert MODEL_PARAM_DICT["TrXGBRegressor"]["n_estimators"]["output"] == 100
    assert MODEL_PARAM_DICT["TrXGBRegressor"]["n_estimators"]["label"] == "Num of Estimators"
    assert MODEL_PARAM_DICT["TrLGBMRegressor"]["num_leaves"]["output"] is None
    for name in MONOTONE_CLASSES:
        assert MODEL_PARAM_DICT[name]["mono_decreasing_list"]["info"] == ["a", "b", "c"]

    calls.clear()
    given = {"train": {}}
    RosterPanel(experiment=ws, param_dict=given)
    assert calls == [1]  # once, by the base constructor for the given settings
    with pytest.raises(TypeError):
        RosterPanel(experiment=ws, param_dict=["train"])


def test_a_later_panel_leaves_its_features_in_the_monotone_choices():
    ws = workspace()
    RosterPanel(experiment=ws)
    other = Experiment(uid())
    other.data_load(small_dataset(uid("ds"), columns=("p", "q", "r")))
    RosterPanel(experiment=other)
    assert MODEL_PARAM_DICT["TrXGBRegressor"]["mono_increasing_list"]["info"] == ["p", "q", "r"]


def test_show_panel_layout(panel):
    assert messages(panel)[-1] is panel.snackbar
    assert panel.snackbar.children == ["Model Registered"]
    assert panel.whole_panel.children[0].children[1].children == ["Model Training"]
    area = tab(panel)
    assert len(area) == 6
    assert area[0].children[0].children == ["Model Parameters"]
    assert area[3].children[0].children == ["Trained Model Leaderboard"]
    assert area[4] is panel.register_card
    assert area[4].children[0].children == ["Registered Model Leaderboard"]
    assert panel.whole_panel.children[1].children[0].children == area
    assert hidden(progress(panel)) and hidden(trained_card(panel)) and hidden(panel.register_card)
    assert len(param_row(panel).children) == len(MODEL_PARAM_DICT["TrXGBRegressor"])
    # A second build while the tab is drawn changes nothing.
    panel._train_panel()
    handlers = train_button(panel)._event_handlers_map["click"].callbacks
    assert tab(panel) is area and len(handlers) == 1


# -- parameter forms -----------------------------------------------------------------------

@pytest.mark.parametrize("model_obj", MONOTONE_CLASSES)
def test_monotone_lists_become_one_constraint_tuple(panel, model_obj):
    panel.model_obj = model_obj
    panel._update_model_params()
    panel.initial_params[-2].v_model = ["c", "a"]
    panel.initial_params[-1].v_model = ["b", "a", "not-a-feature"]
    params = panel._render_params()
    assert params["monotone_constraints"] == (1, -1, 1)
    assert not set(params) & {"mono_increasing_list", "mono_decreasing_list"}
    panel.initial_params[-2].v_model = []
    panel.initial_params[-1].v_model = []
    assert panel._render_params()["monotone_constraints"] == (0, 0, 0)


def test_form_values_become_constructor_arguments(panel):
    use_type(panel, "GLM")
    params = panel._render_params()
    assert list(params)[:2] == ["feature_names", "feature_types"]
    assert params["feature_names"] == ["a", "b", "c"]
    assert params["alpha"] == 1.0 and params["max_iter"] == 1000
    use_type(panel, "LightGBM")
    params = panel._render_params()
    assert params["num_leaves"] is None  # the text "None"
    assert list(params.items())[-1] == ("verbose", -1) and "silent" not in params
    use_type(panel, "CatBoost")
    params = panel._render_params()
    assert list(params.items())[-1] == ("silent", True) and "verbose" not in params
    use_type(panel, "Decision Tree")
    panel.initial_params[0].v_model = "4"
    params = panel._render_params()
    assert params["max_depth"] == 4 and "silent" not in params and "verbose" not in params


def test_changing_the_model_type_swaps_the_form(panel):
    panel.name_wid.v_model = "typed"
    use_type(panel, "Random Forest")
    assert panel.last_error is None
    assert panel.model_type == "rf" and panel.model_obj == "TrBaggedtreesRegressor"
    assert panel.name_wid.v_model == "Random Forest" and panel.model is None
    labels = [d["label"] for d in MODEL_PARAM_DICT["TrBaggedtreesRegressor"].values()]
    row = param_row(panel).children
    assert [col.children[0].label for col in row] == labels
    assert [col.children[0] for col in row] == panel.initial_params


def test_changing_the_data_set_starts_a_new_roster_and_form():
    ws = workspace()
    ws.support_multiple_datasets()
    other = small_dataset(uid("cls"), "Classification", seed=3, columns=("u", "b", "c"))
    other.register()
    panel = open_panel(ws)
    train(panel, "first")
    old_zoo, old_form = panel.model_zoo, panel.initial_params
    panel.dataset_select.fire_event("change", other.name)
    assert panel.last_error is None
    assert panel.ds.name == other.name and panel.model_obj == "TrXGBClassifier"
    assert panel.model_zoo is not old_zoo and panel.model_zoo.list_model_names() == []
    assert panel.model_zoo.experiment_name == other.name + ":" + ws.name
    assert panel.initial_params is not old_form and hidden(trained_card(panel))
    assert panel.initial_params[-1].items == ["u", "b", "c"]
    assert panel.name_wid.v_model == "first" and panel.model_type_select.v_model == "XGBoost"
    # An entry that names no registered data set rebuilds the roster on the same data set.
    current = panel.model_zoo
    panel.dataset_select.fire_event("change", None)
    assert panel.ds.name == other.name and panel.model_zoo is not current and panel.model is None


# -- training ------------------------------------------------------------------------------

def test_repeated_names_get_the_next_free_version(panel):
    use_type(panel, "GLM")
    for name in ["N", "N", "N", "N_v2"]:
        train(panel, name)
    assert panel.last_error is None
    assert set(trained_names(panel)) == {"N", "N_v2", "N_v3", "N_v2_v2"}
    # A typed name that a generated one would take is skipped over.
    train(panel, "N_v4")
    train(panel, "N")
    assert panel.last_error is None
    assert "N_v5" in trained_names(panel) and panel.repeated_model_dict["N"] == 5
    assert not hidden(trained_card(panel)) and hidden(progress(panel))


def test_numbering_continues_in_a_new_roster(panel):
    use_type(panel, "GLM")
    train(panel, "N")
    train(panel, "N")
    panel.dataset_select.fire_event("change", panel.ds.name)
    use_type(panel, "GLM")
    train(panel, "N")
    train(panel, "N")
    assert trained_names(panel) and set(trained_names(panel)) == {"N", "N_v3"}


@pytest.mark.parametrize("name, message", [
    ("two words", "There can not be space in model name"),
    (" lead", "There can not be space in model name"),
    ("trail ", "There can not be space in model name"),
    ("", "The model name is empty: type a name for the model."),
    ("a,b", "There can not be ',' in model name"),
    ("a/b", "Invalid name 'a/b': a name may not contain '/', '\\', '..' or quotes."),
    ("x..y", "Invalid name 'x..y': a name may not contain '/', '\\', '..' or quotes."),
])
def test_refused_names_build_and_train_nothing(panel, monkeypatch, name, message):
    built = []
    monkeypatch.setattr(panel, "_render_params", lambda: built.append(1) or {})
    train(panel, name)
    train(panel, name)
    # Shown once, beside "Train", in the user's words; none at the top of the panel.
    assert train_note(panel).message == message and error_alerts(panel) == []
    assert isinstance(panel.last_error, ValueError)
    assert built == [] and panel.model is None and panel.model_zoo.list_model_names() == []
    assert hidden(progress(panel)) and hidden(trained_card(panel))
    use_type(panel, "GLM")
    train(panel, "fine")
    assert train_note(panel).message == "" and "fine" in trained_names(panel)


def test_a_text_target_trains_the_boosted_models():
    ws = Experiment(uid())
    ws.data_load(small_dataset(uid("ds"), "Classification", n_rows=120, labels=["No", "Yes"]))
    panel = open_panel(ws)
    assert panel.model_type == "xgboost"
    train(panel, "xgb")
    for display_name in ("LightGBM", "CatBoost"):
        use_type(panel, display_name)
        train(panel, display_name.lower())
    assert panel.last_error is None and train_note(panel).message == "" and not error_alerts(panel)
    assert sorted(trained_names(panel)) == ["catboost", "lightgbm", "xgb"]
    for row in trained_table(panel).desserts:
        assert row[4] > 0.8  # test AUC: the planted 2a - b
    for name in ("xgb", "lightgbm", "catboost"):
        assert panel.model_zoo.get_model(name).classes_.tolist() == ["No", "Yes"]


def test_the_glm_on_three_classes_is_refused_beside_train_before_fitting():
    frame = pd.DataFrame(np.random.default_rng(0).normal(size=(90, 3)), columns=list("abc"))
    frame["y"] = np.arange(90) % 3
    ds = FrameStore(name=uid("ds"))
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ws = Experiment(uid())
    ws.data_load(ds)
    panel = open_panel(ws)
    use_type(panel, "GLM")
    train(panel, "glm")
    assert train_note(panel).message == (
        "A binary classifier is trained on the labels 0 and 1; got also [2.0].")
    assert error_alerts(panel) == [] and type(panel.last_error) is ValueError
    assert hidden(progress(panel)) and hidden(trained_card(panel))
    assert panel.model_zoo.run_logs == {}


def test_a_text_feature_left_unencoded_is_named_beside_train():
    ds = small_dataset(uid("ds"), "Classification")
    raw = ds.raw_data
    raw.insert(1, "owner", np.where(raw["b"] > 0, "yes", "no"))
    ds.load_dataframe(raw)
    ds.set_target("y")
    ws = Experiment(uid())
    ws.data_load(ds)
    panel = open_panel(ws)
    for display_name in ("XGBoost", "Decision Tree"):
        use_type(panel, display_name)
        train(panel, display_name.replace(" ", "_"))
        assert train_note(panel).message == (
            "The feature 'owner' ('no') holds text: the model takes numbers only. Encode it "
            "first: choose an encoding in the processing panel, or call the data set's "
            "encode_categorical, then preprocess.")
        assert error_alerts(panel) == [] and type(panel.last_error) is ValueError
    assert hidden(progress(panel)) and hidden(trained_card(panel))
    assert panel.model_zoo.run_logs == {}


@pytest.mark.parametrize("task, column, ascending", [("Regression", "test MSE", True),
                                                     ("Classification", "test AUC", False)])
def test_trained_leaderboard_ranks_the_models(task, column, ascending):
    panel = open_panel(workspace(task))
    if task == "Regression":
        use_type(panel, "GLM")
        train(panel, "weak", alpha="5.0")
        train(panel, "strong", alpha="0.001")
    else:
        use_type(panel, "Decision Tree")
        train(panel, "weak", max_depth="1", criterion="gini")
        train(panel, "strong", max_depth="3")
    table = trained_table(panel)
    assert panel.last_error is None
    metrics = ["MSE", "MAE"] if task == "Regression" else ["AUC", "ACC"]
    assert table.headers == ["Model", "Start Time", "Duration", "train " + metrics[0],
                             "test " + metrics[0], "train " + metrics[1], "test " + metrics[1]]
    scores = [row[4] for row in table.desserts]
    assert scores == sorted(scores, reverse=not ascending)
    if task == "Regression":
        assert trained_names(panel) == ["strong", "weak"]
    for row in table.desserts:
        assert isinstance(row[1], str) and len(row[1]) == 19
        assert all(round(x, 4) == x for x in row[2:])
    assert set(table.item_to_edit) == {"weak", "strong"}


def test_parameter_tables_follow_the_descriptors(panel):
    use_type(panel, "GLM")
    train(panel, "glm", alpha="0.5")
    entry = trained_table(panel).item_to_edit["glm"]
    assert entry["headers"] == ["Parameter", "Value"]
    assert ["alpha", "0.5"] in entry["desserts"]
    assert {row[0] for row in entry["desserts"]} <= set(MODEL_PARAM_DICT["TrElasticNet"])
    assert "feature_names" not in {row[0] for row in entry["desserts"]}


@pytest.mark.parametrize("failure", ["value", "fit"])
def test_a_failed_training_shows_an_alert_and_frees_the_panel(panel, monkeypatch, failure):
    use_type(panel, "GLM")
    train(panel, "ok")
    before = list(trained_table(panel).desserts)
    if failure == "value":
        train(panel, "bad", max_iter="many")
    else:
        monkeypatch.setattr(TrElasticNet, "fit", lambda *a, **k: (_ for _ in ()).throw(
            RuntimeError("fit failed")))
        train(panel, "bad")
    assert panel.last_error is not None
    if failure == "value":  # a value refused: beside "Train"
        assert "many" in train_note(panel).message and error_alerts(panel) == []
    else:
        assert train_note(panel).message == "" and len(error_alerts(panel)) == 1
    assert hidden(progress(panel)) and not train_button(panel).disabled
    assert trained_table(panel).desserts == before


# -- registering and deleting -----------------------------------------------------------------

def register(panel, name):
    table = trained_table(panel)
    row = next(row for row in table.desserts if row[0] == name)
    table.vue_click_btn(row)


def registered_rows(panel):
    return {row[0]: row for row in panel.leaderboard_out.desserts}


def test_register_fills_the_registered_leaderboard(panel):
    use_type(panel, "GLM")
    train(panel, "one", alpha="0.01")
    train(panel, "two-part", alpha="3.0")
    register(panel, "one")
    register(panel, "two-part")
    assert panel.last_error is None and panel.snackbar.v_model is True
    assert not hidden(panel.register_card) and trained_table(panel).disable_click is False
    board = panel.leaderboard_out
    assert board.headers == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert [row[0] for row in board.desserts] == ["one", "two-part"]  # by test MSE
    assert all(round(x, 4) == x for row in board.desserts for x in row[1:])
    assert set(board.item_to_edit) == {"one", "two-part"}
    tags = panel.experiment.get_mlflow_experiment().tags
    assert panel.ds.name + ":one" in tags["models"].split(",")
    # The guard's own "Done" does not cover the registration's snackbar.
    assert panel._notice.v_model is False
    # A new panel on the workspace shows the registered models at once.
    again = open_panel(panel.experiment)
    assert [row[0] for row in again.leaderboard_out.desserts] == ["one", "two-part"]
    assert not hidden(again.register_card)


@pytest.mark.parametrize("error", [RuntimeError, ValueError])
def test_a_failed_registration_frees_the_buttons(panel, monkeypatch, error):
    use_type(panel, "GLM")
    train(panel, "one")

    def refuse(name, modelzoo=None):
        raise error("store is down")

    monkeypatch.setattr(panel.experiment, "register_model", refuse)
    register(panel, "one")
    assert str(panel.last_error) == "store is down"
    if error is ValueError:  # a refusal: under the trained models, in its own words
        assert register_note(panel).message == "store is down" and error_alerts(panel) == []
    else:
        assert register_note(panel).message == ""
        assert any("store is down" in str(w.children) for w in messages(panel))
    assert trained_table(panel).disable_click is False and panel.snackbar.v_model is False
    assert hidden(panel.register_card)  # nothing registered: the card stays hidden
    assert panel._progress.class_.endswith("d-none")


def test_delete_asks_first_and_deletes_the_versions_of_the_panels_data_set():
    ws = workspace()
    ws.support_multiple_datasets()
    other = small_dataset(uid("other"), seed=5)
    other.register()
    ws.link_dataset(other.name, md=True)
    first_ds = ws.ds.name

    panel = open_panel(ws)
    use_type(panel, "GLM")
    train(panel, "shared")
    register(panel, "shared")
    train(panel, "keep")
    register(panel, "keep")
    panel.dataset_select.fire_event("change", other.name)
    use_type(panel, "GLM")
    train(panel, "shared")
    register(panel, "shared")
    assert panel.last_error is None and list(registered_rows(panel)) == ["shared"]
    assert ws.ds.name == first_ds != panel.ds.name

    panel.leaderboard_out.vue_click_btn(panel.leaderboard_out.desserts[0])
    assert panel.confirm_dialog.v_model is True
    assert panel.confirm_dialog.title.children == ["Delete model shared of data set %s?"
                                                   % other.name]
    zoo = panel.model_zoo
    assert len(zoo.list_registered_models("shared")) == 2  # nothing deleted yet
    panel.confirm_dialog._cancel()
    assert len(zoo.list_registered_models("shared")) == 2

    panel.leaderboard_out.vue_click_btn(panel.leaderboard_out.desserts[0])
    panel.confirm_dialog._confirm()
    assert panel.last_error is None
    versions = zoo.list_registered_models("shared")
    assert [tags["dataset"] for tags in versions["Tags"]] == [first_ds]
    assert panel.leaderboard_out.desserts == [] and hidden(panel.register_card)
    assert panel._notice.children == ["Deleted model shared of data set %s" % other.name]
    models = ws.get_mlflow_experiment().tags["models"].split(",")
    assert other.name + ":shared" not in models and first_ds + ":shared" in models

    # Back on the first data set: deleting one of two rows keeps the card.
    panel.dataset_select.fire_event("change", first_ds)
    assert set(registered_rows(panel)) == {"keep", "shared"}
    panel.leaderboard_out.vue_click_btn(registered_rows(panel)["keep"])
    panel.confirm_dialog._confirm()
    assert list(registered_rows(panel)) == ["shared"] and not hidden(panel.register_card)
    assert panel.leaderboard_out.headers[0] == "Model"


def test_a_failed_deletion_keeps_the_table():
    panel = open_panel(workspace())
    use_type(panel, "GLM")
    train(panel, "m")
    register(panel, "m")
    rows = list(panel.leaderboard_out.desserts)
    panel.experiment.delete_model = lambda name, dataset: (_ for _ in ()).throw(
        ValueError("refused"))
    panel.leaderboard_out.vue_click_btn(rows[0])
    panel.confirm_dialog._confirm()
    assert str(panel.last_error) == "refused"
    assert panel.leaderboard_out.desserts == rows and not hidden(panel.register_card)


# -- leaderboards and parameter tables ----------------------------------------------------------

def register_elastic(ds, name, alpha, experiment_name=None):
    roster = ModelRoster(ds, experiment_name=experiment_name or uid("zoo"))
    model = TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types,
                         alpha=alpha)
    roster.add_model(model, name=name)
    roster.train(name)
    roster.register(name)


def test_the_parameter_dialog_shows_the_version_on_view_and_loads_only_shown_rows(monkeypatch):
    ws = workspace()
    ws.support_multiple_datasets()
    elsewhere = small_dataset(uid("elsewhere"), seed=2)
    name, foreign = uid("m"), uid("foreign")
    register_elastic(ws.ds, name, alpha=0.5)        # version 1, our data set
    register_elastic(elsewhere, name, alpha=7.0)    # version 2, another data set
    register_elastic(elsewhere, foreign, alpha=1.0)  # never shown here

    loads = []
    original = ModelRoster.load_registered_model

    def spy(self, name, version=None):
        loads.append((name, version))
        return original(self, name=name, version=version)

    monkeypatch.setattr(ModelRoster, "load_registered_model", spy)
    panel = open_panel(ws)
    assert [row[0] for row in panel.leaderboard_out.desserts] == [name]
    assert ["alpha", "0.5"] in panel.leaderboard_out.item_to_edit[name]["desserts"]
    assert set(panel.leaderboard_out.item_to_edit) == {name}
    assert loads == [(name, 1)]


def test_registered_leaderboard_keeps_to_the_workspace_data_sets(monkeypatch):
    ws = workspace()
    panel = RosterPanel(experiment=ws)
    assert panel._get_registered_leaderboard().empty
    assert panel._get_registered_model_params() == {} and panel._get_trained_model_params() == {}
    name = uid("with-hyphens")
    register_elastic(ws.ds, name, alpha=0.1)
    board = panel._get_registered_leaderboard()
    assert board["Model"].tolist() == [name]
    # A data set that the workspace does not list: only the trained variant shows it.
    tags = dict(ws.get_mlflow_experiment().tags, raw_dataset="elsewhere")
    monkeypatch.setattr(ws, "get_mlflow_experiment",
                        lambda: type("E", (), {"tags": tags})())
    assert panel._get_registered_leaderboard().empty
    assert panel._get_trained_leaderboard()["Model"].tolist() == [name]
