"""The model comparison panel, driven through its handlers.

Most cases swap the test suite for a recorder with planted chart
configurations, so that they check what the panel passes and draws; one case
runs the real comparisons on a temporary MLflow store.
"""

import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels import versus_panel
from trelvo.dashboard.panels.versus_panel import ModelVersusPanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet, TrLogisticRegression
from trelvo.models.model_roster import ModelRoster
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from trelvo.utils.mlflow import open_mlflow_store
from trelvo.utils.results import ValidationResult

TABS = ["performance", "reliability", "robustness", "resilience"]


# -- store, data and registered models -----------------------------------------------------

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


def small_dataset(name, task="Regression", seed=0, n_rows=80, columns=("a", "b", "c")):
    """Regression: y = 2a - b + noise; classification: y = [2a - b > 0]. Split 3:1."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 3)), columns=list(columns))
    signal = 2 * frame.iloc[:, 0] - frame.iloc[:, 1]
    if task == "Regression":
        frame["y"] = signal + rng.normal(scale=0.1, size=n_rows)
    else:
        frame["y"] = (signal + rng.normal(scale=0.3, size=n_rows) > 0).astype(int)
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type(task)
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def register(ws, ds, name, alpha=0.1):
    """Train a small linear model on ``ds`` and register it with the workspace."""
    zoo = ModelRoster(ds, experiment_name=ds.name + ":" + ws.name)
    if ds.task_type == "Regression":
        model = TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types,
                             alpha=alpha)
    else:
        model = TrLogisticRegression(feature_names=ds.feature_names,
                                     feature_types=ds.feature_types)
    zoo.add_model(model, name=name)
    zoo.train(name)
    ws.register_model(name, modelzoo=zoo)


def workspace(task="Regression", models=()):
    ws = Experiment(uid())
    ws.data_load(small_dataset(uid("ds"), task))
    for name in models:
        register(ws, ws.ds, name)
    return ws


# -- a recording suite ---------------------------------------------------------------------

def bar(name):
    return {"chart_id": name, "legend": {"show": True},
            "xAxis": [{"axisLabel": {"show": True}}]}


class RecordingSuite:
    """Stands in for the test suite: records each call, returns planted charts."""

    calls = []
    built = []
    fail = set()

    def __init__(self, dataset, models=None):
        self.dataset, self.models = dataset, models
        RecordingSuite.built.append(self)

    def _result(self, key, kwargs, options):
        RecordingSuite.calls.append((key, kwargs))
        if key in RecordingSuite.fail:
            raise RuntimeError("%s failed" % key)
        return ValidationResult(key=key, inputs=dict(kwargs), options=options)

    def compare_accuracy_table(self, **kwargs):
        metrics = self.dataset_metrics()
        return self._result("accuracy", kwargs, {m: bar(m) for m in metrics})

    def compare_reliability(self, **kwargs):
        return self._result("reliability", kwargs, {"width": bar("width"),
                                                    "coverage": bar("coverage")})

    def compare_robustness(self, **kwargs):
        return self._result("robustness", kwargs, bar("robustness"))

    def compare_resilience(self, **kwargs):
        return self._result("resilience", kwargs, bar("resilience"))

    def dataset_metrics(self):
        if getattr(self.dataset, "task_type", None) == "Classification":
            return list(CLASSIFICATION_METRICS)
        return list(REGRESSION_METRICS)


@pytest.fixture
def suite(monkeypatch):
    RecordingSuite.calls, RecordingSuite.built, RecordingSuite.fail = [], [], set()
    monkeypatch.setattr(versus_panel, "AuditBench", RecordingSuite)
    drawn = []
    monkeypatch.setattr(versus_panel.figvane, "figvane_plot", lambda chart: drawn.append(chart))
    RecordingSuite.drawn = drawn
    return RecordingSuite


def calls(key):
    return [kwargs for name, kwargs in RecordingSuite.calls if name == key]


@pytest.fixture(scope="module")
def shared(_module_home):
    """One regression workspace with two registered models, shared by the recorder cases."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _module_home)
        return workspace(models=[uid("one"), uid("two-part")])


def open_panel(ws, **kwargs):
    panel = ModelVersusPanel(experiment=ws, **kwargs)
    panel.show_panel()
    return panel


def setting(panel, tab, key, value):
    panel._param_widgets[tab][key].fire_event("change", value)


def show_tab(panel, tab):
    panel.selected_item.fire_event("change", TABS.index(tab))


def messages(panel):
    return panel.whole_panel.children[0].children[-2].children


def alert_texts(widgets):
    return [w.children[0] for w in widgets if isinstance(w, v.Alert)]


# -- construction and settings ---------------------------------------------------------------

@pytest.mark.parametrize("task, metrics, locked", [
    ("Regression", REGRESSION_METRICS, False),
    ("Classification", CLASSIFICATION_METRICS, True),
])
def test_settings_follow_the_task_type(suite, task, metrics, locked):
    ws = workspace(task)
    panel = ModelVersusPanel(experiment=ws)
    settings = panel.param_dict
    assert list(settings) == TABS
    assert [list(settings[t]) for t in TABS] == [
        ["metric"], ["alpha"],
        ["perturb_features", "perturb_method", "noise_levels", "metric", "random_state"],
        ["method", "metric"]]
    for tab in ("performance", "robustness", "resilience"):
        assert settings[tab]["metric"]["info"] == metrics
        assert settings[tab]["metric"]["default"] == metrics[0]
    alpha = settings["reliability"]["alpha"]
    assert alpha["disabled"] is locked and panel._param_widgets["reliability"]["alpha"].disabled \
        is locked
    assert (alpha["default"], alpha["type"], alpha["info"]) == ("0.9", float,
                                                               {"step": 0.1, "min": 0, "max": 1})
    robust = settings["robustness"]
    assert robust["perturb_features"]["info"] == ["All Features", "a", "b", "c"]
    assert (robust["perturb_method"]["default"], robust["perturb_method"]["info"]) == \
        ("quantile", ["normal", "quantile"])
    assert (robust["noise_levels"]["default"], robust["noise_levels"]["info"]) == \
        ("0.1", {"step": 0.1, "min": 0, "max": 10})
    assert (robust["random_state"]["default"], robust["random_state"]["type"]) == ("0", int)
    assert settings["resilience"]["method"]["info"] == ["worst-sample", "worst-cluster",
                                                        "outer-sample", "hard-sample"]
    assert [(r["display_name"], r["icon"]) for r in panel.switch_dict.values()] == [
        ("Performance", "mdi-chart-bar"), ("Reliability", "mdi-sticker-check-outline"),
        ("Robustness", "mdi-clipboard-list-outline"), ("Resilience", "mdi-file-search-outline")]
    # Built, not drawn.
    assert suite.calls == [] and all(not r["output_area"] for r in panel.switch_dict.values())


def test_a_given_param_dict_is_kept_and_a_dict_subclass_refused(suite, shared):
    given = {"performance": {"metric": {"default": "MAE", "type": str, "info": ["MSE", "MAE"],
                                        "label": "Metric"}}}
    panel = ModelVersusPanel(experiment=shared, param_dict=given)
    assert panel.param_dict is given and given["performance"]["metric"]["output"] == "MAE"

    class Settings(dict):
        pass

    with pytest.raises(TypeError, match="param_dict"):
        ModelVersusPanel(experiment=shared, param_dict=Settings())


def test_show_panel_draws_performance_once(suite, shared):
    panel = open_panel(shared)
    header = panel.whole_panel.children[0]
    assert "Model Comparison" in header.children[1].children
    selects = [col.children[0] for col in header.children[2].children]
    assert selects == [panel.dataset_select, panel.data_select, panel.model_select]
    assert panel.data_select.v_model == "test"
    assert calls("accuracy") == [{"test_dataset": "test"}]
    record = panel.switch_dict["performance"]
    chart = record["latest_result"].options[REGRESSION_METRICS[0]]
    assert suite.drawn == [chart] and list(chart["figsize"]) == ["height", "width"]
    assert chart["figsize"] == {"height": panel.flex_height(), "width": panel.flex_width()}
    assert panel._content.children == record["output_area"]
    # The framework's first model, under its registered name.
    assert [m.name for m in suite.built[-1].models] == panel.model_select.v_models[:1]


def test_performance_metric_picks_the_chart_and_split_is_passed(suite, shared):
    panel = open_panel(shared)
    setting(panel, "performance", "metric", "MAE")
    assert panel.last_error is None
    assert suite.drawn[-1] is panel.switch_dict["performance"]["latest_result"].options["MAE"]
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert calls("accuracy")[-1] == {"test_dataset": "train"}
    assert len(suite.built) == 1  # a change of split keeps the suite


def test_reliability_two_charts_decimal_alpha_and_split(suite, shared):
    panel = open_panel(shared)
    panel.data_select.v_model = "train"
    show_tab(panel, "reliability")
    assert panel.last_error is None
    assert calls("reliability") == [{"train_dataset": "train", "test_dataset": "train",
                                     "alpha": 0.1}]
    assert type(calls("reliability")[0]["alpha"]) is float
    row = panel.switch_dict["reliability"]["output_area"][0]
    cards = [col.children[0].children[0] for col in row.children]
    assert cards == [panel.reliability_output, panel.reliability_output2]
    options = panel.switch_dict["reliability"]["latest_result"].options
    assert suite.drawn[-2:] == [options["width"], options["coverage"]]
    size = {"height": panel.flex_height(cols=2), "width": panel.flex_width(cols=2)}
    for chart in (options["width"], options["coverage"]):
        assert chart["figsize"] == size
        assert chart["legend"]["show"] is False and chart["xAxis"][0]["axisLabel"]["rotate"] == 45


@pytest.mark.parametrize("coverage, alpha", [("0.9", 0.1), ("1", 0.0), ("0", 1.0),
                                             ("0.7", 0.3)])
def test_coverage_becomes_the_exact_miscoverage(suite, shared, coverage, alpha):
    panel = open_panel(shared)
    show_tab(panel, "reliability")
    setting(panel, "reliability", "alpha", coverage)
    assert panel.last_error is None and calls("reliability")[-1]["alpha"] == alpha


@pytest.mark.parametrize("level, expected", [
    ("0.1", (0.1, 0.2, 0.3, 0.4)), ("0.25", (0.25, 0.5, 0.75, 1.0)), ("0", (0.0,) * 4),
])
def test_robustness_passes_four_decimal_noise_levels(suite, shared, level, expected):
    panel = open_panel(shared)
    show_tab(panel, "robustness")
    setting(panel, "robustness", "noise_levels", level)
    setting(panel, "robustness", "random_state", "7")
    assert panel.last_error is None
    assert calls("robustness")[-1] == {
        "dataset": "test", "perturb_features": "All Features", "perturb_method": "quantile",
        "noise_levels": expected, "metric": REGRESSION_METRICS[0], "random_state": 7}
    chart = panel.switch_dict["robustness"]["latest_result"].options
    assert chart["figsize"] == {"height": panel.flex_height(), "width": panel.flex_width()}


def test_resilience_passes_method_and_metric(suite, shared):
    panel = open_panel(shared)
    show_tab(panel, "resilience")
    setting(panel, "resilience", "method", "worst-cluster")
    setting(panel, "resilience", "metric", "MAE")
    assert calls("resilience")[-1] == {"dataset": "test", "method": "worst-cluster",
                                       "metric": "MAE"}
    assert suite.drawn[-1] is panel.switch_dict["resilience"]["latest_result"].options


def test_a_drawn_tab_is_not_recomputed_when_shown_again(suite, shared):
    panel = open_panel(shared)
    show_tab(panel, "robustness")
    show_tab(panel, "performance")
    show_tab(panel, "robustness")
    assert len(calls("robustness")) == 1 and len(calls("accuracy")) == 1
    # A builder whose output list is filled builds and computes nothing.
    area = panel.switch_dict["robustness"]["output_area"]
    panel._robustness_panel()
    assert panel.switch_dict["robustness"]["output_area"] is area
    assert len(calls("robustness")) == 1


def test_a_failed_comparison_keeps_the_previous_result(suite, shared):
    panel = open_panel(shared)
    before = panel.switch_dict["performance"]["latest_result"]
    suite.fail.add("accuracy")
    with pytest.raises(RuntimeError, match="accuracy failed"):
        panel._update_performance()
    assert panel.switch_dict["performance"]["latest_result"] is before
    # Through a widget event the error is an alert of the panel.
    setting(panel, "performance", "metric", "MAE")
    assert str(panel.last_error) == "accuracy failed"
    assert any("accuracy failed" in t for t in alert_texts(messages(panel)))


def test_reliability_coverage_chart_without_any_result_says_so(suite, shared):
    panel = ModelVersusPanel(experiment=shared)
    suite.fail.add("reliability")
    with pytest.raises(RuntimeError):
        panel._update_reliability()
    panel.param_dict["reliability"]["alpha"]["output"] = "high"
    with pytest.raises(ValueError, match="not a number"):
        panel._update_reliability()


def test_register_button_registers_the_tab_on_view(suite, shared, monkeypatch):
    panel = open_panel(shared)
    show_tab(panel, "resilience")
    registered = []
    monkeypatch.setattr(shared, "register_testsuite", lambda name, result:
                        registered.append((name, result)))
    popup = panel.whole_panel.children[0].children[-1].children[0].children[0]
    popup.name_field.v_model = "versus"
    popup.dialog.children[0].children[-1].children[-1].fire_event("click", {})
    assert panel.last_error is None
    assert registered == [("versus", panel.switch_dict["resilience"]["latest_result"])]


# -- model selection ---------------------------------------------------------------------------

def test_a_new_selection_rebuilds_the_suite_under_registered_names(suite, shared):
    panel = open_panel(shared)
    names = list(panel.model_list)
    assert any("-" in name for name in names)
    panel.model_select.fire_event("change", names)
    assert panel.last_error is None
    assert [m.name for m in panel.models] == names
    assert suite.built[-1].models == panel.models and panel.ts is suite.built[-1]
    assert calls("accuracy")[-1] == {"test_dataset": "test"} and len(calls("accuracy")) == 2


@pytest.mark.parametrize("selection", [[], ["never-registered"]])
def test_a_refused_selection_leaves_the_panel_as_it_was(suite, shared, selection):
    panel = open_panel(shared)
    models, ts, area = panel.models, panel.ts, panel._content.children
    chosen = list(panel.model_select.v_models)
    loads = []
    zoo = panel.model_zoo
    original = zoo.load_registered_model
    zoo.load_registered_model = lambda **kw: loads.append(kw) or original(**kw)
    try:
        panel.model_select.fire_event("change", selection)
    finally:
        zoo.load_registered_model = original
    assert panel.last_error is None and loads == []
    assert panel.models is models and panel.ts is ts and panel._content.children == area
    assert panel.model_select.v_models == chosen
    texts = alert_texts(messages(panel))
    assert texts and ("No model is selected" in texts[-1] or "never-registered" in texts[-1])
    assert len(calls("accuracy")) == 1
    # Once a selection passes, the reasons of the refusal go.
    panel.model_select.fire_event("change", list(panel.model_list))
    assert alert_texts(messages(panel)) == [] and len(calls("accuracy")) == 2


def test_a_model_that_cannot_be_loaded_changes_nothing(suite, shared, monkeypatch):
    panel = open_panel(shared)
    models, ts = panel.models, panel.ts
    chosen = list(panel.model_select.v_models)

    def broken(name, version=None):
        raise ValueError("Cannot find registered model %s." % name)

    monkeypatch.setattr(panel.model_zoo, "load_registered_model", broken)
    panel.model_select.fire_event("change", list(panel.model_list))
    assert "Cannot find registered model" in str(panel.last_error)
    assert panel.models is models and panel.ts is ts and panel.model_select.v_models == chosen


def test_no_registered_model_shows_an_alert_not_a_crash(suite):
    panel = open_panel(workspace())
    assert suite.calls == []
    texts = alert_texts(panel._content.children)
    assert texts == ["No model is selected: choose at least one registered model."]
    for fire in (lambda: show_tab(panel, "robustness"),
                 lambda: panel.data_select.fire_event("change", "train")):
        fire()
        assert panel.last_error is None and suite.calls == []
        assert alert_texts(panel._content.children) == texts


def test_a_workspace_without_data_offers_classification_settings_and_an_alert(suite):
    panel = open_panel(Experiment(uid()))
    assert panel.param_dict["performance"]["metric"]["info"] == CLASSIFICATION_METRICS
    assert panel.param_dict["reliability"]["alpha"]["disabled"] is True
    assert panel.param_dict["robustness"]["perturb_features"]["info"] == ["All Features"]
    assert "train/test split" in alert_texts(panel._content.children)[0]
    assert suite.calls == []


# -- data set changes ---------------------------------------------------------------------------

def two_dataset_workspace():
    """A regression workspace with one model, linked to a classification data set with one."""
    ws = Experiment(uid())
    ws.data_load(small_dataset(uid("reg")))
    ws.support_multiple_datasets()
    other = small_dataset(uid("cls"), task="Classification", columns=("p", "q", "r"), seed=3)
    other.register()
    ws.link_dataset(other.name, md=True)
    register(ws, ws.ds, uid("lin"))
    register(ws, other, uid("logit"))
    return ws, other


def test_a_change_to_a_classification_data_set_refits_the_settings(suite):
    ws, other = two_dataset_workspace()
    panel = open_panel(ws)
    panel.data_select.v_model = "train"
    untouched = {key: dict(panel.param_dict[tab][key]) for tab, key in
                 [("robustness", "perturb_method"), ("robustness", "noise_levels"),
                  ("robustness", "random_state"), ("resilience", "method")]}
    alpha_default = panel.param_dict["reliability"]["alpha"]["default"]
    panel.dataset_select.fire_event("change", other.name)
    assert panel.last_error is None and panel.ds.name == other.name
    for tab in ("performance", "robustness", "resilience"):
        metric = panel.param_dict[tab]["metric"]
        assert metric["info"] == CLASSIFICATION_METRICS
        assert metric["default"] == CLASSIFICATION_METRICS[0]
    assert panel.param_dict["reliability"]["alpha"]["disabled"] is True
    assert panel.param_dict["reliability"]["alpha"]["default"] == alpha_default
    assert panel.param_dict["robustness"]["perturb_features"]["info"] == ["All Features", "p",
                                                                         "q", "r"]
    for key, desc in untouched.items():
        current = panel.param_dict["robustness" if key != "method" else "resilience"][key]
        assert {k: current[k] for k in desc if k != "output"} == \
            {k: desc[k] for k in desc if k != "output"}
    assert panel.model_list == [m.name for m in panel.models]
    assert suite.built[-1].dataset is panel.ds and panel.ts is suite.built[-1]
    assert calls("accuracy")[-1] == {"test_dataset": "train"}
    chart = panel.switch_dict["performance"]["latest_result"].options[CLASSIFICATION_METRICS[0]]
    assert suite.drawn[-1] is chart


def test_a_change_to_a_data_set_without_models_shows_the_alert(suite):
    ws, other = two_dataset_workspace()
    panel = open_panel(ws)
    first = panel.ds.name
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(type(panel), "_related_models", lambda self, name: {})
        panel.dataset_select.fire_event("change", other.name)
    assert panel.last_error is None
    assert alert_texts(panel._content.children) == [
        "No model is selected: choose at least one registered model."]
    assert all(r["latest_result"] is None for r in panel.switch_dict.values())
    # A setting changed meanwhile computes nothing on the former selection's suite.
    before = len(suite.calls)
    setting(panel, "performance", "metric", CLASSIFICATION_METRICS[1])
    assert len(suite.calls) == before and panel.switch_dict["performance"]["latest_result"] is None
    # Back to the first data set: its model is compared again.
    panel.dataset_select.fire_event("change", first)
    assert panel.last_error is None and panel._content.children == \
        panel.switch_dict["performance"]["output_area"]


def test_an_unregistered_entry_keeps_the_data_set(suite, shared):
    panel = open_panel(shared)
    ds = panel.ds
    panel.dataset_select.fire_event("change", "no-such-data-set")
    assert panel.last_error is None and panel.ds is ds
    assert len(calls("accuracy")) == 2


# -- the real comparisons ----------------------------------------------------------------------

def test_real_comparisons_draw_every_tab(monkeypatch):
    # The reliability comparison fits small boosted models: on a busy machine one thread
    # is far quicker than a team of spinning ones.
    import sklearn.ensemble  # noqa: F401  (loads the OpenMP runtime that the limit reaches)
    with threadpool_limits(1):
        _draw_every_tab(monkeypatch)


def _draw_every_tab(monkeypatch):
    drawn = []
    monkeypatch.setattr(versus_panel.figvane, "figvane_plot", lambda chart: drawn.append(chart))
    ws = workspace(models=[uid("alpha-small"), uid("big")])
    panel = open_panel(ws)
    panel.model_select.fire_event("change", list(panel.model_list))
    for tab in TABS[1:]:
        show_tab(panel, tab)
        assert panel.last_error is None, tab
    results = {tab: panel.switch_dict[tab]["latest_result"] for tab in TABS}
    board = results["performance"].value
    assert sorted(board) == sorted(panel.model_list)  # labelled by registered name
    assert set(results["reliability"].options) >= {"width", "coverage"}
    assert results["reliability"].options["width"]["legend"]["show"] is False
    assert results["robustness"].options["figsize"]["width"] == panel.flex_width()
    assert results["resilience"].options["figsize"]["height"] == panel.flex_height()
    assert len(drawn) == 6  # performance twice (first draw, new selection), then 2 + 1 + 1


# -- models deleted elsewhere --------------------------------------------------------------------

def delete_on_the_leaderboard(ws, name):
    """Delete ``name`` the way a user does: its row of the leaderboard panel, then confirm."""
    from trelvo.dashboard.panels.ranking_panel import ModelRankingPanel

    board = ModelRankingPanel(experiment=ws)
    board.show_panel()
    row = next(r for r in board.leaderboard_out.items if r["Model"] == name)
    board.leaderboard_out.vue_click_btn(row)
    board.confirm_dialog._confirm()
    assert board.last_error is None


def delete_in_the_registry(ws, name):
    ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name).delete_registered_model(
        name=name, dataset=ws.ds.name)


def comparing_both():
    keep, gone = uid("keep"), uid("gone")
    ws = workspace(models=[keep, gone])
    panel = open_panel(ws)
    panel.model_select.fire_event("change", [keep, gone])
    assert [m.name for m in panel.models] == [keep, gone]
    return ws, panel, keep, gone


@pytest.mark.parametrize("delete", [delete_on_the_leaderboard, delete_in_the_registry])
@pytest.mark.parametrize("use", [
    lambda panel: show_tab(panel, "robustness"),
    lambda panel: panel.data_select.fire_event("change", "train"),
    lambda panel: panel.model_select.fire_event("focus", None),
], ids=["tab", "split", "open-select"])
def test_a_deleted_model_is_no_longer_offered_nor_compared(suite, delete, use):
    ws, panel, keep, gone = comparing_both()
    delete(ws, gone)
    use(panel)
    assert panel.last_error is None
    assert panel.model_list == [keep] and panel.model_select.items == [keep]
    assert panel.model_select.v_models == [keep] and [m.name for m in panel.models] == [keep]
    assert [m.name for m in suite.built[-1].models] == [keep] and panel.ts is suite.built[-1]
    assert panel.error_list == []


def test_a_stale_choice_of_a_deleted_model_is_refused(suite):
    # what a menu opened before the deletion still offers
    ws, panel, keep, gone = comparing_both()
    delete_in_the_registry(ws, gone)
    panel.model_select.fire_event("change", [gone])
    assert panel.last_error is None
    assert "Model %s is not registered for data set %s." % (gone, ws.ds.name) in \
        alert_texts(messages(panel))
    assert panel.model_select.items == [keep] and panel.model_select.v_models == [keep]
    assert [m.name for m in panel.models] == [keep]


def test_deleting_every_chosen_model_shows_the_alert(suite):
    ws, panel, keep, gone = comparing_both()
    for name in (keep, gone):
        delete_in_the_registry(ws, name)
    show_tab(panel, "resilience")
    assert panel.last_error is None and panel.model_select.items == []
    assert alert_texts(panel._content.children) == [
        "No model is selected: choose at least one registered model."]
    # a model registered afterwards is offered, and comparing it clears the alert
    fresh = uid("fresh")
    register(ws, ws.ds, fresh)
    panel.model_select.fire_event("focus", None)
    assert panel.model_select.items == [fresh]
    panel.model_select.fire_event("change", [fresh])
    assert panel.error_list == [] and [m.name for m in panel.models] == [fresh]
