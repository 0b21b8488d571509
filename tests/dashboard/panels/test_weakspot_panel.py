"""The weakness slicing panel, driven through its handlers.

The cases build the panel on stand-ins for the workspace, its data sets and
its model registry, swap the weak-segment engine for a recorder with a
planted segment table, and record what each output area shows. One case at
the end runs the real engine on registered models of a temporary MLflow store.
"""

import types
import uuid

import ipyvuetify as v
import ipywidgets
import numpy as np
import pandas as pd
import pytest

from .panel_stubs import StubData, StubWorkspace, StubZoo
from trelvo.dashboard.custom_widgets import TrelvoRowSelectableTable
from trelvo.dashboard.panels import weakspot_panel
from trelvo.dashboard.panels.weakspot_panel import WeakspotPanel
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from trelvo.utils.results import ValidationResult

OVERFIT_ON_TRAIN = 'Overfit does not support data "train"'


# -- stand-ins ---------------------------------------------------------------------------------

class Data(StubData):
    """A data set whose task type follows its name."""

    tasks = {"raw": "Regression", "second": "Classification"}

    @property
    def task_type(self):
        return self.tasks.get(self.name, "Regression")


class Workspace(StubWorkspace):
    def get_dataset_info(self):
        return {"task_type": self.ds.task_type, "feature_names": ["x"]}


REGISTRY = {"raw": {"splitted": "True"}, "second": {"splitted": "True"},
            "empty": {"splitted": "True"}}
MODELS = {"alpha-net": [(2, "raw")], "beta": [(1, "raw")], "gamma": [(3, "raw")],
          "delta": [(1, "second")], "eps": [(4, "second")], "zeta": [(1, "second")]}


def planted_table(rows=12):
    """Segments in the engine's order: index labels are ids, not positions."""
    ids = [40 + 3 * i for i in range(rows)]
    return pd.DataFrame({"Feature": ["x%d" % (i % 3) for i in range(rows)],
                         "Segment": ["[%d, %d)" % (i, i + 1) for i in range(rows)],
                         "Size": np.arange(rows, dtype=np.int64) + 5,
                         "MSE": [1 / 3 + i for i in range(rows)],
                         "Weak": [i < 2 for i in range(rows)]}, index=ids)


class Engine:
    """Stands in for the weak-segment engine: records calls, returns planted segments."""

    built, calls = [], []
    fail = set()
    table = None

    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model
        self.result = None
        Engine.built.append(self)

    def _record(self, key, kwargs):
        Engine.calls.append((self, key, dict(kwargs)))
        if key in Engine.fail:
            raise RuntimeError("%s failed" % key)

    def slicing_diagnose(self, **kwargs):
        self._record("diagnose", kwargs)
        self.result = types.SimpleNamespace(table=Engine.table.copy())

    def plot_marginal(self, **kwargs):
        self._record("marginal", kwargs)
        return ValidationResult(key="marginal", inputs=kwargs,
                                options={"chart_id": "m-%s" % kwargs["segment_id"]})

    def plot_compare_marginal(self, **kwargs):
        self._record("compare", kwargs)
        return ValidationResult(key="compare", inputs=kwargs,
                                options={"chart_id": "c-%s" % kwargs["segment_id"]})


def engine_calls(key):
    return [kwargs for _, name, kwargs in Engine.calls if name == key]


class Area(ipywidgets.Output):
    """An output area that records what is displayed and drawn while it is the current one."""

    current = None

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.shown = []

    def __enter__(self):
        self._outer, Area.current = Area.current, self

    def __exit__(self, *exc):
        Area.current = self._outer
        return False


@pytest.fixture(autouse=True)
def recorded(monkeypatch):
    Engine.built, Engine.calls, Engine.fail = [], [], set()
    Engine.table = planted_table()
    monkeypatch.setattr(weakspot_panel, "WeaknessSlicing", Engine)
    monkeypatch.setattr(weakspot_panel, "ipywidgets", types.SimpleNamespace(Output=Area))
    monkeypatch.setattr(weakspot_panel, "clear_output", lambda: Area.current.shown.clear())
    monkeypatch.setattr(weakspot_panel, "display", lambda w: Area.current.shown.append(w))
    monkeypatch.setattr(weakspot_panel.figvane, "figvane_plot",
                        lambda options: Area.current.shown.append(("chart", options)))


def make_workspace(models=None, ds_name="raw"):
    zoo = StubZoo(MODELS if models is None else models)
    ds = Data(name=ds_name, registry=REGISTRY)
    ws = Workspace(ds=ds, zoo=zoo, tags={"raw_dataset": "raw", "md_datasets": "second,empty",
                                         "single_dataset": "True"})
    return ws


def build(models=None, show=True, **kwargs):
    ws = make_workspace(models)
    panel = WeakspotPanel(experiment=ws, **kwargs)
    panel._new_dataset = lambda: Data(registry=REGISTRY)
    if show:
        panel.show_panel()
    return panel


def handler(panel, select, data):
    select.fire_event("change", data)


def messages(panel):
    return [w.children[0] for w in panel.whole_panel.children[0].children[-2].children
            if isinstance(w, v.Alert)]


def alerts(area):
    return [w.children[0] for w in area.shown if isinstance(w, v.Alert)]


def charts(area):
    return [item[1]["chart_id"] for item in area.shown if isinstance(item, tuple)]


def setting(panel, key, value):
    panel._param_widgets["diagnose"][key].fire_event("change", value)


# -- construction ----------------------------------------------------------------------------

@pytest.mark.parametrize("ds_name, metrics", [("raw", REGRESSION_METRICS),
                                               ("second", CLASSIFICATION_METRICS)])
def test_the_settings_table_and_the_metric_choices(ds_name, metrics):
    ws = make_workspace()
    ws.ds.name = ds_name
    panel = WeakspotPanel(experiment=ws)
    settings = panel.param_dict["diagnose"]
    assert list(panel.param_dict) == ["diagnose"]
    assert settings == {
        "weakness_type": {"default": "Performance", "type": str,
                          "info": ["Performance", "Overfit", "Reliability", "Robustness"],
                          "label": "Weakness Type", "output": "Performance"},
        "slice_method": {"default": "Uniform", "type": str,
                         "info": ["Uniform", "Quantile", "Auto-XGB1"], "label": "Slice Method",
                         "output": "Uniform"},
        "n_bins": {"default": "5", "type": int, "info": {"step": 1, "min": 0, "max": 100},
                   "label": "Max Num of Bins", "output": 5},
        "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric",
                   "output": metrics[0]},
        "random_state": {"default": "0", "type": int,
                         "info": {"step": 1, "min": 0, "max": 10000}, "label": "Random State",
                         "output": 0},
    }
    assert [list(d)[:4] for d in settings.values()] == [["default", "type", "info", "label"]] * 5
    record = panel.switch_dict["diagnose"]
    assert list(record) == ["panel_func", "update_func", "output_area", "display_name",
                            "latest_result"]
    assert (record["output_area"], record["display_name"], record["latest_result"]) == \
        ([], "Weakness", None)


def test_a_given_settings_table_is_kept_and_a_wrong_one_refused():
    given = {"diagnose": {"weakness_type": {"default": "Overfit", "type": str,
                                            "info": ["Overfit"], "label": "Weakness Type"}}}
    panel = build(show=False, param_dict=given)
    assert panel.param_dict is given and list(given["diagnose"]) == ["weakness_type"]
    with pytest.raises(TypeError, match="param_dict"):
        WeakspotPanel(experiment=make_workspace(), param_dict=["diagnose"])


@pytest.mark.parametrize("models, target, choices", [
    (MODELS, "alpha-net", ["beta", "gamma"]),
    ({"alpha-net": [(2, "raw")]}, "alpha-net", []),
])
def test_the_first_model_is_the_target_and_the_others_are_offered(models, target, choices):
    panel = build(models, show=False)
    select = panel.target_model_select
    assert (select.v_model, select.items, select.label) == (target, panel.model_list,
                                                           "Select Target Model")
    assert (select.class_, select.dense, select.outlined, select.hide_details) == (
        "my-2", True, True, True)
    assert panel.model_select.label == "Select Comparison Models"
    assert (panel.model_select.items, panel.model_select.v_models) == (choices, [])
    assert panel.compared_model == []
    # the target keeps a "-" of its registered name; only the version goes
    assert panel.target_model.name == "alpha-net"
    (engine,) = Engine.built
    assert engine.dataset is panel.ds and engine.model is panel.target_model
    assert panel.data_select.v_model == "test" and "main" not in panel.data_select.items


def test_show_panel_lays_out_the_selects_and_draws_the_tab_once():
    panel = build(show=False)
    widgets = panel.show_panel()
    assert widgets is panel.whole_panel
    header = panel.whole_panel.children[0]
    assert header.children[1].children == ["Model Weakness"]
    assert [c.children[0] for c in header.children[2].children] == [
        panel.dataset_select, panel.data_select, panel.target_model_select, panel.model_select]
    (call,) = engine_calls("diagnose")
    assert list(call.items()) == [("compared_models", []), ("dataset", "test"),
                                  ("method", "uniform"), ("features", None), ("bins", 5),
                                  ("metric", "performance"), ("performance_metric", "MSE")]
    row = panel.switch_dict["diagnose"]["output_area"]
    assert len(row) == 1 and [c.children[0].children[0] for c in row[0].children] == [
        panel.diagnose_out, panel.diagnose_out2]


# -- the diagnosis ------------------------------------------------------------------------------

def test_a_diagnosis_lists_ten_rounded_segments_and_draws_the_first():
    panel = build()
    grid = panel.data_grid
    assert isinstance(grid, TrelvoRowSelectableTable)
    assert panel.diagnose_out.shown == [grid]
    assert grid.headers == ["Feature", "Segment", "Size", "MSE", "Weak"]
    assert len(grid.desserts) == 10
    assert grid.desserts[1] == ["x1", "[1, 2)", 6, 1.3333, True]
    assert all(type(cell) in (str, int, float, bool) for row in grid.desserts for cell in row)
    assert grid.selected_idx == 0
    (call,) = engine_calls("marginal")
    assert call == {"feature": "x0", "segment_id": 40,
                    "figsize": (panel.flex_width(cols=2), panel.flex_height(cols=2))}
    assert charts(panel.diagnose_out2) == ["m-40"]
    assert panel.switch_dict["diagnose"]["latest_result"].key == "marginal"


def test_a_row_click_highlights_the_row_and_draws_its_segment():
    panel = build()
    grid = panel.data_grid
    grid.vue_click_row(4)
    assert grid.selected_idx == 4
    call = engine_calls("marginal")[-1]
    assert (call["feature"], call["segment_id"]) == ("x1", 52)
    assert charts(panel.diagnose_out2) == ["m-52"]
    assert panel.switch_dict["diagnose"]["latest_result"].inputs["segment_id"] == 52
    # a failed chart keeps the former one and its result; the row stays highlighted
    Engine.fail.add("marginal")
    grid.vue_click_row(6)
    assert grid.selected_idx == 6 and charts(panel.diagnose_out2) == ["m-52"]
    assert panel.switch_dict["diagnose"]["latest_result"].inputs["segment_id"] == 52
    assert "marginal failed" in messages(panel)[-1]


def test_the_register_button_registers_the_segment_drawn_last():
    panel = build()
    panel.data_grid.vue_click_row(2)
    panel.register_test_general()
    ((name, result),) = panel.experiment.registered
    assert (name, result.inputs["segment_id"]) == ("marginal", 46)


@pytest.mark.parametrize("weakness, split, runs", [
    ("Overfit", "train", False), ("Performance", "train", True), ("Overfit", "test", True),
])
def test_overfit_is_refused_on_the_train_split_only(weakness, split, runs):
    panel = build()
    setting(panel, "weakness_type", weakness)
    grid, latest = panel.data_grid, panel.switch_dict["diagnose"]["latest_result"]
    runs_before = len(engine_calls("diagnose"))
    panel.data_select.v_model = split
    handler(panel, panel.data_select, split)
    diagnoses = engine_calls("diagnose")
    if runs:
        assert diagnoses[-1]["metric"] == weakness.lower() and diagnoses[-1]["dataset"] == split
        assert panel.data_grid is not grid
    else:
        assert len(diagnoses) == runs_before
        assert alerts(panel.diagnose_out) == [OVERFIT_ON_TRAIN]
        assert panel.diagnose_out2.shown == []
        assert panel.data_grid is grid
        assert panel.switch_dict["diagnose"]["latest_result"] is latest


def test_a_refused_first_diagnosis_shows_its_alert_and_later_only_a_completed_grid():
    panel = build(show=False)
    panel.data_select.v_model = "train"
    panel.param_dict["diagnose"]["weakness_type"]["output"] = "Overfit"
    panel.show_panel()
    assert panel.last_error is None and engine_calls("diagnose") == []
    assert alerts(panel.diagnose_out) == [OVERFIT_ON_TRAIN]
    panel._diagnose_panel()  # shown again: no grid exists, the alert stays
    assert alerts(panel.diagnose_out) == [OVERFIT_ON_TRAIN]
    panel.data_select.v_model = "test"
    handler(panel, panel.data_select, "test")
    grid = panel.data_grid
    panel.data_select.v_model = "train"
    handler(panel, panel.data_select, "train")
    assert alerts(panel.diagnose_out) == [OVERFIT_ON_TRAIN]
    panel._diagnose_panel()
    assert panel.diagnose_out.shown == [grid]
    assert len(engine_calls("diagnose")) == 1


def test_a_failed_diagnosis_keeps_the_former_table_and_chart():
    panel = build()
    grid = panel.data_grid
    Engine.fail.add("diagnose")
    handler(panel, panel.data_select, "test")
    assert "diagnose failed" in messages(panel)[-1]
    assert panel.data_grid is grid and panel.diagnose_out.shown == [grid]
    assert charts(panel.diagnose_out2) == ["m-40"]


def test_an_empty_segment_table_shows_an_empty_grid_and_no_chart():
    Engine.table = planted_table(0)
    panel = build()
    assert panel.last_error is None
    assert panel.data_grid.desserts == [] and panel.diagnose_out2.shown == []
    assert panel.switch_dict["diagnose"]["latest_result"] is None


def test_without_a_registered_model_the_tab_shows_an_alert():
    panel = build(models={})
    assert panel.last_error is None and Engine.built == []
    assert panel.target_model_select.items == [] and panel.target_model_select.v_model is None
    assert alerts(panel.diagnose_out) == [
        "No model is registered for data set raw: register a model for it first."]


# -- comparison models --------------------------------------------------------------------------

def test_comparison_models_are_loaded_without_version_and_charted_side_by_side():
    panel = build()
    panel.model_select.v_models = ["beta", "gamma"]
    handler(panel, panel.model_select, ["beta", "gamma"])
    assert [m.name for m in panel.compared_model] == ["beta", "gamma"]
    assert [m.name for m in panel.models] == ["beta", "gamma"]
    call = engine_calls("diagnose")[-1]
    assert [m.name for m in call["compared_models"]] == ["beta", "gamma"]
    compare = engine_calls("compare")[-1]
    assert compare["segment_id"] == 40 and type(compare["segment_id"]) is int
    panel.data_grid.vue_click_row(1)
    assert engine_calls("compare")[-1]["segment_id"] == 43
    assert charts(panel.diagnose_out2) == ["c-43"]


def test_the_target_among_the_comparisons_is_left_out():
    panel = build()
    handler(panel, panel.model_select, ["alpha-net"])
    # a model left out keeps the name it was loaded under
    assert panel.compared_model == [] and [m.name for m in panel.models] == ["alpha-net-2"]
    assert engine_calls("diagnose")[-1]["compared_models"] == []
    assert engine_calls("compare") == []


def test_a_refused_comparison_change_leaves_the_panel_as_it_was():
    panel = build()
    handler(panel, panel.model_select, ["beta"])
    before = (panel.compared_model, panel.target_model, panel.models, panel.data_grid)
    runs = len(engine_calls("diagnose"))
    panel.model_select.v_models = ["beta", "retired"]
    handler(panel, panel.model_select, ["beta", "retired"])
    assert (panel.compared_model, panel.target_model, panel.models, panel.data_grid) == before
    assert panel.model_select.v_models == ["beta"]
    assert messages(panel)[-1] == "Model retired is not registered for data set raw."
    assert len(engine_calls("diagnose")) == runs
    # a model the registry cannot load: nothing is taken either
    panel.model_zoo.load_registered_model = lambda name, version: (_ for _ in ()).throw(
        ValueError("Cannot find registered model %s." % name))
    panel.model_select.v_models = ["gamma"]
    handler(panel, panel.model_select, ["gamma"])
    assert (panel.compared_model, panel.target_model, panel.models) == before[:3]
    assert panel.model_select.v_models == ["beta"]
    assert messages(panel)[-1] == "ValueError: Cannot find registered model gamma."


# -- target, split and data set changes ---------------------------------------------------------

def test_a_new_target_clears_the_comparisons_and_builds_a_new_engine():
    panel = build()
    handler(panel, panel.model_select, ["beta", "gamma"])
    panel.target_model_select.v_model = "beta"
    handler(panel, panel.target_model_select, "beta")
    assert panel.target_model.name == "beta"
    assert panel.model_select.items == ["alpha-net", "gamma"]
    assert panel.model_select.v_models == [] and panel.compared_model == []
    engine = Engine.built[-1]
    assert panel.segmented_analysis is engine and engine.model is panel.target_model
    assert Engine.calls[-2][0] is engine and engine_calls("diagnose")[-1]["compared_models"] == []


def test_a_target_that_fails_to_load_leaves_the_panel_as_it_was():
    panel = build()
    panel.model_select.v_models = ["gamma"]
    handler(panel, panel.model_select, ["gamma"])
    engine, target, compared = panel.segmented_analysis, panel.target_model, panel.compared_model
    panel.model_zoo.load_registered_model = lambda name, version: (_ for _ in ()).throw(
        ValueError("Cannot find registered dataset version %s." % version))
    panel.target_model_select.v_model = "beta"
    handler(panel, panel.target_model_select, "beta")
    assert messages(panel)[-1] == "ValueError: Cannot find registered dataset version 1."
    assert (panel.segmented_analysis, panel.target_model, panel.compared_model) == (
        engine, target, compared)
    assert panel.target_model_select.v_model == "alpha-net"
    assert panel.model_select.v_models == ["gamma"] and panel.model_select.items == [
        "beta", "gamma"]
    # a name the framework's checks refuse: nothing is loaded, nothing changes
    del panel.model_zoo.load_registered_model
    loads = len(panel.model_zoo.loads)
    panel.target_model_select.v_model = "retired"
    handler(panel, panel.target_model_select, "retired")
    assert messages(panel)[-1] == "Model retired is not registered for data set raw."
    assert len(panel.model_zoo.loads) == loads
    assert (panel.segmented_analysis, panel.target_model) == (engine, target)
    assert panel.target_model_select.v_model == "alpha-net"


def test_a_new_split_diagnoses_again_with_the_same_engine():
    panel = build()
    handler(panel, panel.model_select, ["beta"])
    engine = panel.segmented_analysis
    panel.data_select.v_model = "train"
    handler(panel, panel.data_select, "train")
    assert panel.segmented_analysis is engine and Engine.calls[-2][0] is engine
    call = engine_calls("diagnose")[-1]
    assert call["dataset"] == "train" and [m.name for m in call["compared_models"]] == ["beta"]


def test_a_new_data_set_gets_its_target_engine_and_metric_choices():
    panel = build()
    before = {k: dict(d) for k, d in panel.param_dict["diagnose"].items()}
    handler(panel, panel.dataset_select, "second")
    assert panel.ds.name == "second"
    settings = panel.param_dict["diagnose"]
    assert settings["metric"]["info"] == CLASSIFICATION_METRICS
    assert settings["metric"]["default"] == CLASSIFICATION_METRICS[0]
    assert all(settings[k] == before[k] for k in before if k != "metric")
    assert panel.target_model_select.items == ["delta", "eps", "zeta"]
    assert panel.target_model_select.v_model == "delta" and panel.target_model.name == "delta"
    assert panel.model_select.v_models == ["eps", "zeta"]
    assert [m.name for m in panel.compared_model] == ["eps", "zeta"]
    engine = Engine.built[-1]
    assert engine.dataset is panel.ds and engine.model.name == "delta"
    # the diagnosis ran on the new data set's engine, not on the former one
    assert Engine.calls[-2][0] is engine and Engine.calls[-2][1] == "diagnose"
    assert engine_calls("diagnose")[-1]["performance_metric"] == "ACC"


def test_a_new_data_set_without_models_shows_an_alert_and_nothing_of_the_former():
    panel = build()
    handler(panel, panel.dataset_select, "empty")
    assert panel.last_error is None
    assert panel.segmented_analysis is None and panel.data_grid is None
    assert panel.switch_dict["diagnose"]["latest_result"] is None
    assert alerts(panel.diagnose_out) == [
        "No model is registered for data set empty: register a model for it first."]
    assert panel.diagnose_out2.shown == []
    panel._diagnose_panel()
    assert alerts(panel.diagnose_out) and panel.data_grid is None
    # back to a data set with models: the tab works again
    handler(panel, panel.dataset_select, "raw")
    assert panel.target_model.name == "alpha-net" and panel.data_grid is not None


# -- the real engine on registered models -------------------------------------------------------

def test_the_real_engine_finds_the_planted_weak_bin_and_registers_its_chart(
        module_store, monkeypatch):
    from threadpoolctl import threadpool_limits

    from trelvo.dashboard.experiment import Experiment
    from trelvo.data.frame_store import FrameStore
    from trelvo.dashboard.utils.weakness_slicing import WeaknessSlicing
    from trelvo.models import TrElasticNet
    from trelvo.models.model_roster import ModelRoster

    monkeypatch.setattr(weakspot_panel, "WeaknessSlicing", WeaknessSlicing)
    rng = np.random.default_rng(0)
    n = 400
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                          "c": rng.uniform(size=n)})
    noise = np.where(frame["c"] < 0.2, rng.normal(scale=6, size=n), 0.0)
    frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=n) + noise
    ds = FrameStore(name="weak-%s" % uuid.uuid4().hex[:8])
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ws = Experiment("weak-%s" % uuid.uuid4().hex[:8])
    ws.data_load(ds)
    zoo = ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)
    for name in ("risk-model", "plain"):
        zoo.add_model(TrElasticNet(feature_names=ds.feature_names,
                                   feature_types=ds.feature_types, alpha=0.01), name=name)
        zoo.train(name)
        ws.register_model(name, modelzoo=zoo)
    with threadpool_limits(1):
        panel = WeakspotPanel(experiment=ws)
        panel.show_panel()
        assert panel.last_error is None
        grid = panel.data_grid
        assert grid.desserts[0][:2] == ["c", panel.segmented_analysis.result.table.iloc[0][
            "Segment"]]
        assert grid.desserts[0][1].startswith("[0.0")
        target = panel.target_model.name
        other = [name for name in panel.model_list if name != target]
        panel.model_select.v_models = other
        handler(panel, panel.model_select, other)
        assert panel.last_error is None
        latest = panel.switch_dict["diagnose"]["latest_result"]
        # comparison models reach the engine under their registered names
        assert latest.model == [target] + other
        assert sorted(latest.model) == ["plain", "risk-model"]
    panel.register_test_general()
    listing = ws.list_testsuite()
    assert latest.key in listing.astype(str).values
