"""The model tuning panel, driven through its handlers on a temporary MLflow store."""

import re
import uuid

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from trelvo.dashboard.custom_widgets import TrelvoRegisterDataTable
from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels import hyperparam_panel
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.config import (MODEL_DICT, MODEL_NAME_DICT, MODEL_NAME_GENERAL,
                                            MODEL_PARAM_DICT)
from trelvo.dashboard.panels.hyperparam_panel import (DEFAULT_GRIDS, GRID, OPTUNA, PSO,
                                                      HyperparamPanel)
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet, model_roster


# -- store and data ----------------------------------------------------------------------

pytestmark = pytest.mark.usefixtures("workspace_store")


def uid(prefix="ws"):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def small_dataset(name, task="Regression", seed=0, n_rows=120):
    """Regression: y = 2a - b + noise; classification: y = [a * b > 0] (needs depth). Split 3:1."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 3)), columns=["a", "b", "c"])
    if task == "Regression":
        frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=n_rows)
    else:
        frame["y"] = (frame["a"] * frame["b"] > 0).astype(int)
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
    panel = HyperparamPanel(experiment=ws, **kwargs)
    panel.show_panel()
    return panel


@pytest.fixture
def panel():
    return open_panel(workspace())


# -- reaching the widgets ------------------------------------------------------------------

def tab(panel):
    return panel.switch_dict["train"]["output_area"]


def search_button(panel):
    return tab(panel)[1].children[0]


def progress(panel):
    return tab(panel)[2].children[0]


def register_button(panel):
    return panel.result_card.children[-1].children[2].children[0]


def messages(panel):
    return panel.whole_panel.children[0].children[-2].children


def error_texts(panel):
    return [w.children[0] for w in messages(panel) if "trelvo-error" in (w.class_ or "")]


def refusal_texts(panel):
    """What the notes beside the search and register controls show."""
    return [note.message for _, note in panel._refusal_notes.values() if note.message]


def hidden(widget):
    return "d-none" in (widget.class_ or "")


def use_type(panel, display_name):
    panel.model_type_select.fire_event("change", display_name)


def use_method(panel, method):
    panel.method_select.fire_event("change", method)


def set_grid(panel, **values):
    """Tune exactly the parameters given, typing their candidate values."""
    panel.grid_select.fire_event("change", list(values))
    for key, text in values.items():
        widget = panel.grid_widgets[key]
        widget.v_model = text


def search(panel):
    search_button(panel).fire_event("click", {})


def candidate_params(panel, record):
    return panel.tune_result.value["params"][record["index"]]


# -- construction ------------------------------------------------------------------------

def test_construction_hands_the_arguments_on_and_builds_the_parts(monkeypatch):
    ws = workspace()
    seen = {}
    original_init, original_select = BasePanel.__init__, BasePanel.get_dataset_select

    def spy_init(self, *args, **kwargs):
        seen["init"] = (args, kwargs)
        original_init(self, *args, **kwargs)

    def spy_select(self, *args, **kwargs):
        seen["select"] = (args, kwargs)
        return original_select(self, *args, **kwargs)

    monkeypatch.setattr(BasePanel, "__init__", spy_init)
    monkeypatch.setattr(BasePanel, "get_dataset_select", spy_select)
    panel = HyperparamPanel(experiment=ws, data_select_disable=True)
    assert seen["init"] == ((), {"experiment": ws, "data_select_disable": True,
                                 "param_dict": None})
    assert seen["select"] == ((), {"splitted": True})
    assert panel.dataset_select.disabled is True and panel.dataset_select.v_model == ws.ds.name
    assert panel.model_zoo.dataset is panel.ds
    assert panel.model_zoo.experiment_name == ws.ds.name + ":" + ws.name
    assert panel.model_zoo.list_model_names() == []
    assert panel.model_type_select.label == "Model Type"
    assert panel.model_type_select.v_model == "XGBoost"
    assert panel.model_obj == "TrXGBRegressor"
    assert panel.candidate_select.label == "Model to register"
    assert isinstance(panel.candidate_table, TrelvoRegisterDataTable)
    assert [r["display_name"] for r in panel.switch_dict.values()] == ["Training"]
    assert set(panel.param_dict) == {"train"}


def test_errors_while_building_reach_the_caller(monkeypatch):
    ws = workspace()

    def broken(*args, **kwargs):
        raise RuntimeError("store unreachable")

    monkeypatch.setattr(model_roster, "ModelRoster", broken)
    with pytest.raises(RuntimeError, match="store unreachable"):
        HyperparamPanel(experiment=ws)


def test_show_panel_layout(panel):
    header = panel.whole_panel.children[0]
    assert header.children[1].children == ["Model Tuning"]
    selects = [col.children[0] for col in header.children[2].children]
    assert selects == [panel.dataset_select, panel.model_type_select, panel.method_select,
                       panel.metric_select, panel.grid_select]
    assert messages(panel)[-1] is panel.snackbar
    assert panel.snackbar.children == ["Model Registered"] and panel.snackbar.v_model is False
    assert panel.whole_panel.children[1].children[0].children == tab(panel)
    assert search_button(panel).children == ["Search"]
    assert hidden(progress(panel)) and hidden(panel.result_card)
    for select in (panel.dataset_select, panel.model_type_select):
        assert len(select._event_handlers_map["change"].callbacks) == 1
    # Settings of the tab: the folds; iterations and particles only for their methods.
    settings = panel._param_widgets["train"]
    assert list(settings) == ["cv", "n_iter", "n_particles"]
    assert not hidden(settings["cv"]) and hidden(settings["n_iter"])
    assert hidden(settings["n_particles"])
    again = HyperparamPanel(experiment=panel.experiment)
    assert again.show_panel() is again.whole_panel and again.whole_panel is not panel.whole_panel


@pytest.mark.parametrize("method, iterations, particles", [(GRID, False, False),
                                                           (OPTUNA, True, False),
                                                           (PSO, True, True)])
def test_method_shows_its_settings(panel, method, iterations, particles):
    use_method(panel, PSO if method != PSO else GRID)
    use_method(panel, method)
    settings = panel._param_widgets["train"]
    assert panel.method_select.v_model == method
    assert hidden(settings["n_iter"]) is not iterations
    assert hidden(settings["n_particles"]) is not particles


@pytest.mark.parametrize("task, items, default, model_obj", [
    ("Regression", ["MSE", "MAE", "R2"], "MSE", "TrXGBRegressor"),
    ("Classification", ["ACC", "AUC", "F1", "LogLoss", "Brier"], "AUC", "TrXGBClassifier"),
])
def test_metric_and_model_class_follow_the_task(task, items, default, model_obj):
    panel = HyperparamPanel(experiment=workspace(task))
    assert panel.metric_select.items == items and panel.metric_select.v_model == default
    assert panel.model_obj == model_obj


@pytest.fixture(scope="module")
def grid_panel(_workspace_home):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _workspace_home)
        return open_panel(workspace())


@pytest.mark.parametrize("model_type", list(MODEL_NAME_GENERAL))
@pytest.mark.parametrize("element", [0, 1])
def test_default_grids_are_small_and_valid(grid_panel, model_type, element):
    panel = grid_panel
    panel.model_obj = MODEL_NAME_DICT[model_type][element]
    panel.model_type = model_type
    panel._set_grid_choices()
    grid = panel.read_grid()
    assert grid, "every model type starts with a grid"
    descriptors = MODEL_PARAM_DICT[panel.model_obj]
    assert set(grid) <= set(descriptors) and "random_state" not in grid
    assert set(grid) <= set(DEFAULT_GRIDS[model_type])
    assert int(np.prod([len(values) for values in grid.values()])) <= 12
    model = MODEL_DICT[panel.model_obj](**panel._base_params(panel.model_obj, model_type))
    model.set_params(**{key: values[-1] for key, values in grid.items()})
    assert all(model.get_params()[key] == values[-1] for key, values in grid.items())
    offered = [item["value"] for item in panel.grid_select.items]
    assert offered == [key for key, d in descriptors.items()
                       if d["type"] in (int, float, str) and key != "random_state"]


# -- search spaces -------------------------------------------------------------------------

TYPES = {"max_depth": int, "learning_rate": float, "criterion": str}
GRID_VALUES = {"max_depth": [1, 4, 2], "learning_rate": [0.1], "criterion": ["gini", "entropy"]}


def test_grid_search_space_is_the_values():
    space, kinds = HyperparamPanel.search_space(GRID, GRID_VALUES, TYPES)
    assert space == GRID_VALUES and kinds is None


def test_optuna_searches_numeric_ranges():
    space, kinds = HyperparamPanel.search_space(OPTUNA, GRID_VALUES, TYPES)
    assert kinds is None
    depth = space["max_depth"]
    assert isinstance(depth.dist, type(stats.randint)) and depth.support() == (1, 4)
    assert space["learning_rate"] == [0.1] and space["criterion"] == ["gini", "entropy"]
    rate = HyperparamPanel.search_space(OPTUNA, {"learning_rate": [0.3, 0.05]}, TYPES)[0]
    assert rate["learning_rate"].support() == pytest.approx((0.05, 0.3))


def test_swarm_searches_bounds_and_choices():
    space, kinds = HyperparamPanel.search_space(PSO, GRID_VALUES, TYPES)
    assert space == {"max_depth": (1, 4), "learning_rate": [0.1],
                     "criterion": ["gini", "entropy"]}
    assert kinds == {"max_depth": "int", "learning_rate": "categorical",
                     "criterion": "categorical"}
    # None among the values makes a choice of the given values.
    space, kinds = HyperparamPanel.search_space(PSO, {"max_depth": [None, 3]}, TYPES)
    assert space == {"max_depth": [None, 3]} and kinds == {"max_depth": "categorical"}


# -- searching -------------------------------------------------------------------------------

def test_grid_search_ranks_the_planted_best_first(panel, monkeypatch):
    charts = []
    monkeypatch.setattr(hyperparam_panel.figvane, "figvane_plot", charts.append)
    use_type(panel, "GLM")
    set_grid(panel, alpha="10.0, 0.001, 1.0", l1_ratio="0.5")
    search(panel)
    assert panel.last_error is None
    result = panel.tune_result
    assert result.key == "model_tune_fullgrid" and result.model == "GLM"
    table = panel.candidate_table
    assert [h["value"] for h in table.headers] == ["Candidate", "alpha", "l1_ratio", "MSE",
                                                   "MSE_rank", "Time", "register"]
    assert table.sort_metric == "MSE_rank" and table.sort_asc is False
    best = table.items[0]
    assert best["MSE_rank"] == 1 and candidate_params(panel, best)["alpha"] == 0.001
    assert [row["alpha"] for row in table.items] == [0.001, 1.0, 10.0]
    assert best["Candidate"] == "Candidate %d" % best["index"]
    assert panel.candidate_select.items == [row["Candidate"] for row in table.items]
    assert panel.candidate_select.v_model == best["Candidate"]
    assert panel.switch_dict["train"]["latest_result"] is result
    assert not hidden(panel.result_card) and hidden(progress(panel))
    # The tuning result's parallel-coordinates chart, as wide as its card.
    [chart] = charts
    assert chart["chart_id"] == result.options["parallel"]["chart_id"]
    assert chart["series"] == result.options["parallel"]["series"]
    assert chart["figsize"] == {"width": "99%", "height": 420}


def test_classification_search_finds_the_deeper_tree():
    panel = open_panel(workspace("Classification"))
    use_type(panel, "Decision Tree")
    set_grid(panel, max_depth="1, 4", criterion=["gini"])
    panel.param_dict["train"]["cv"]["output"] = 2
    search(panel)
    assert panel.last_error is None
    best = panel.candidate_table.items[0]
    assert candidate_params(panel, best) == {"criterion": "gini", "max_depth": 4}
    assert best["AUC"] > panel.candidate_table.items[1]["AUC"]
    assert [h["value"] for h in panel.candidate_table.headers][3:5] == ["AUC", "AUC_rank"]


@pytest.mark.parametrize("method, key, count", [(OPTUNA, "model_tune_optuna", 3),
                                                (PSO, "model_tune_swarmtune", 2 * 2 * 2)])
def test_other_methods_search_within_the_typed_range(panel, method, key, count):
    use_type(panel, "GLM")
    use_method(panel, method)
    set_grid(panel, alpha="0.01, 0.5", l1_ratio="0.2, 0.8")
    settings = panel.param_dict["train"]
    settings["n_iter"]["output"], settings["n_particles"]["output"] = (3, 2) if method == OPTUNA \
        else (2, 2)
    search(panel)
    assert panel.last_error is None
    assert panel.tune_result.key == key
    assert len(panel.candidate_table.items) == count
    for params in panel.tune_result.value["params"]:
        assert 0.01 <= params["alpha"] <= 0.5 and 0.2 <= params["l1_ratio"] <= 0.8
    assert [h["value"] for h in panel.candidate_table.headers][-2] == "mean_fit_time"


@pytest.mark.parametrize("values, message", [
    ("0.1, many", "is not a number"),
    ("-1", "must lie between 0 and 1000"),
    (" , ", "Give at least one value of Alpha"),
])
def test_refused_values_search_nothing(panel, values, message):
    use_type(panel, "GLM")
    set_grid(panel, alpha=values)
    search(panel)
    assert panel.last_error is not None and message in refusal_texts(panel)[-1]
    assert panel.tune_result is None and hidden(panel.result_card) and hidden(progress(panel))
    assert not search_button(panel).disabled


def test_an_empty_grid_is_refused(panel):
    set_grid(panel)
    assert panel.grid_row.children[0].children == [
        "Choose the parameters to tune in the Parameter Grid select."]
    search(panel)
    assert "choose at least one in the Parameter Grid select" in refusal_texts(panel)[-1]
    assert panel.tune_result is None


def test_grid_select_keeps_typed_values_of_kept_parameters(panel):
    use_type(panel, "GLM")
    panel.grid_widgets["alpha"].v_model = "0.2, 0.3"
    panel.grid_select.fire_event("change", ["alpha", "max_iter"])
    assert list(panel.grid_widgets) == ["alpha", "max_iter"]
    assert panel.grid_widgets["alpha"].v_model == "0.2, 0.3"
    assert panel.grid_widgets["max_iter"].v_model == "1000"
    assert [col.children[0] for col in panel.grid_row.children] == list(
        panel.grid_widgets.values())
    assert panel.read_grid() == {"alpha": [0.2, 0.3], "max_iter": [1000]}


def test_choice_parameters_are_chosen_from_their_options(panel):
    panel2 = open_panel(workspace("Classification"))
    use_type(panel2, "GLM")
    panel2.grid_select.fire_event("change", ["C", "penalty"])
    widget = panel2.grid_widgets["penalty"]
    assert widget.items == ["l2", "l1", "None"] and widget.v_model == ["l2"]
    widget.v_model = ["None", "l2"]
    assert panel2.read_grid()["penalty"] == [None, "l2"]


# -- registering ---------------------------------------------------------------------------

def searched_glm(panel):
    use_type(panel, "GLM")
    set_grid(panel, alpha="10.0, 0.001")
    search(panel)
    assert panel.last_error is None
    return panel


def test_registering_the_best_candidate(panel):
    searched_glm(panel)
    ws = panel.experiment
    # The search proposes a free name that says the model was tuned (the store of this
    # module may hold a "GLM-tuned" of another test's data set already).
    name = panel.register_name.v_model
    assert re.fullmatch(r"GLM-tuned(_v\d+)?", name)
    assert name not in ws.mz.list_registered_models()["Name"].tolist()
    assert panel.result_card.children[-1].children[1].children[0] is panel.register_name
    best = panel.candidate_table.items[0]
    panel.candidate_table.vue_click_btn(best)
    assert panel.last_error is None and panel.snackbar.v_model is True
    assert panel.model_zoo.list_model_names() == [name]
    model = panel.model_zoo.get_model(name)
    assert isinstance(model, TrElasticNet) and model.get_params()["alpha"] == 0.001
    assert name in panel.model_zoo.run_logs, "trained in the roster"
    assert panel.model_zoo.run_logs[name]["test MSE"] < 0.1
    assert ws.ds.name + ":" + name in ws.get_mlflow_experiment().tags["models"]
    assert name in ws.mz.list_registered_models()["Name"].tolist()
    assert panel.candidate_table.disable_btn is False

    # The next registration is offered a free name; the select and its button register the
    # chosen candidate under the name typed.
    following = panel.register_name.v_model
    assert re.fullmatch(r"GLM-tuned_v\d+", following) and following != name
    worst = panel.candidate_table.items[-1]["Candidate"]
    panel.snackbar.v_model = False
    panel.candidate_select.v_model = worst
    panel.register_name.v_model = " glm-wide "
    register_button(panel).fire_event("click", {})
    assert panel.last_error is None and panel.snackbar.v_model is True
    assert panel.model_zoo.list_model_names() == [name, "glm-wide"]
    assert panel.model_zoo.get_model("glm-wide").get_params()["alpha"] == 10.0
    assert len(ws.mz.list_registered_models(name="glm-wide")) == 1


def registered_elsewhere(ws, name):
    """A model ``name`` registered in the store by another roster of the workspace."""
    zoo = model_roster.ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)
    zoo.add_model(TrElasticNet(feature_names=ws.ds.feature_names,
                               feature_types=ws.ds.feature_types), name=name)
    zoo.train(name)
    ws.register_model(name, modelzoo=zoo)


@pytest.mark.parametrize("typed, message", [
    ("GLM", "Model name GLM exists, please provide a new name."),  # registered elsewhere
    (None, "exists, please provide a new name."),  # None: the name just registered
    ("", "The model name is empty: type a name for the model."),
    ("  ", "The model name is empty: type a name for the model."),
    ("my glm", "There can not be space in model name"),
    ("a,b", "There can not be ',' in model name"),
    ("../glm", "may not contain '/'"),
])
def test_a_taken_or_invalid_register_name_is_refused(panel, typed, message):
    registered_elsewhere(panel.experiment, "GLM")
    searched_glm(panel)
    first = panel.register_name.v_model
    panel.candidate_table.vue_click_btn(panel.candidate_table.items[0])
    assert panel.last_error is None
    versions = panel.experiment.mz.list_registered_models(name="GLM")["Version"].tolist()
    panel.snackbar.v_model = False

    panel.register_name.v_model = first if typed is None else typed
    panel.candidate_table.vue_click_btn(panel.candidate_table.items[-1])
    assert isinstance(panel.last_error, ValueError)
    assert message in refusal_texts(panel)[-1] and error_texts(panel) == []
    # nothing was added, trained or registered, and the buttons work again
    assert panel.model_zoo.list_model_names() == [first]
    assert panel.experiment.mz.list_registered_models(name="GLM")["Version"].tolist() \
        == versions
    assert panel.snackbar.v_model is False and panel.candidate_table.disable_btn is False
    # The next registration that succeeds clears the refusal.
    panel.register_name.v_model = uid("GLM-free")
    register_button(panel).fire_event("click", {})
    assert panel.snackbar.v_model is True and refusal_texts(panel) == []


def test_a_failed_registration_keeps_nothing(panel, monkeypatch):
    searched_glm(panel)
    monkeypatch.setattr(TrElasticNet, "fit", lambda *a, **k: (_ for _ in ()).throw(
        RuntimeError("fit failed")))
    panel.candidate_table.vue_click_btn(panel.candidate_table.items[0])
    assert isinstance(panel.last_error, RuntimeError)
    assert "fit failed" in error_texts(panel)[-1]
    assert panel.model_zoo.list_model_names() == [] and panel.snackbar.v_model is False
    assert panel.candidate_table.disable_btn is False
    assert "GLM" not in panel.experiment.get_mlflow_experiment().tags.get("models", "")


def test_registering_needs_a_search_and_a_candidate(panel):
    with pytest.raises(ValueError, match="run a search first"):
        panel._register_candidate(0)
    searched_glm(panel)
    with pytest.raises(ValueError, match="not one of the 2 candidates"):
        panel._register_candidate(7)
    panel.candidate_select.v_model = None
    register_button(panel).fire_event("click", {})
    assert "Choose a candidate to register" in refusal_texts(panel)[-1]
    assert panel.model_zoo.list_model_names() == []


# -- changing model type and data set --------------------------------------------------------

def test_changing_the_model_type_swaps_the_grid_and_drops_the_result(panel):
    searched_glm(panel)
    use_type(panel, "Random Forest")
    assert panel.last_error is None
    assert panel.model_type == "rf" and panel.model_obj == "TrBaggedtreesRegressor"
    assert panel.grid_select.v_model == ["max_depth", "min_samples_leaf"]
    assert panel.grid_widgets["max_depth"].v_model == "2, 4, 6"
    assert panel.tune_result is None and panel.candidate_table.items == []
    assert panel.candidate_select.items == [] and hidden(panel.result_card)


def test_changing_the_data_set_starts_a_new_roster_and_metric():
    ws = workspace()
    ws.support_multiple_datasets()
    other = small_dataset(uid("cls"), "Classification", seed=3)
    other.register()
    panel = open_panel(ws)
    searched_glm(panel)
    old_zoo = panel.model_zoo
    panel.dataset_select.fire_event("change", other.name)
    assert panel.last_error is None
    assert panel.ds.name == other.name and panel.model_obj == "TrLogisticRegression"
    assert panel.model_zoo is not old_zoo
    assert panel.model_zoo.experiment_name == other.name + ":" + ws.name
    assert panel.metric_select.v_model == "AUC" and panel.tune_result is None
    assert panel.grid_select.v_model == ["C"]


def test_a_workspace_without_data_shows_why_it_cannot_tune():
    ws = Experiment(uid())
    panel = open_panel(ws)
    content = panel.whole_panel.children[1].children[0].children
    assert content and all("trelvo-loading-alert" in w.class_ for w in content)
    assert "no processed data set with a train/test split" in content[0].children[0]
    with pytest.raises(ValueError, match="holds no data"):
        panel.run_search()


def test_given_settings_drive_the_search_and_missing_ones_default():
    given = {"train": {"cv": {"default": "4", "type": int, "label": "CV Folds"}}}
    panel = open_panel(workspace(), param_dict=given)
    assert panel.param_dict is given
    use_type(panel, "GLM")
    set_grid(panel, alpha="0.1, 1.0")
    search(panel)
    assert panel.last_error is None and panel.tune_result.inputs["cv"] == 4
    use_method(panel, OPTUNA)
    search(panel)
    assert panel.last_error is None and panel.tune_result.inputs["n_iter"] == 10
