"""Models deleted from the registry while a model panel is open.

Each case registers two models for a small data set on a temporary MLflow
store, opens one of the single-model and multi-model panels, deletes a model
through the registry behind the panel's back and then uses the panel: the
deleted model is no longer offered nor used, and nothing fails.
"""

import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.equity_panel import EquityPanel
from trelvo.dashboard.panels.insight_panel import InsightPanel
from trelvo.dashboard.panels.probe_panel import ModelProbePanel
from trelvo.dashboard.panels.weakspot_panel import WeakspotPanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster

pytestmark = pytest.mark.usefixtures("workspace_store")

NO_MODEL = "No model is selected: choose at least one registered model."
NO_TARGET = "No target model is chosen: choose a registered target model."


@pytest.fixture(scope="module", autouse=True)
def _one_thread():
    import sklearn.ensemble  # noqa: F401  (loads the OpenMP runtime that the limit reaches)
    with threadpool_limits(limits=1):
        yield


@pytest.fixture(autouse=True)
def _refusals(monkeypatch):
    """What the weakness tab shows in its place (its output area only prints in a kernel)."""
    shown = []
    original = WeakspotPanel._refuse

    def refuse(self, text):
        shown.append(text)
        original(self, text)

    monkeypatch.setattr(WeakspotPanel, "_refuse", refuse)
    monkeypatch.setenv("TRELVO_NUM_THREADS", "1")
    return shown


def uid(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def small_dataset(name, n_rows=120):
    """y = 2a - b + noise; "g" is a protected 0/1 column."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=n_rows), "b": rng.normal(size=n_rows),
                          "g": rng.integers(0, 2, size=n_rows)})
    frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=n_rows)
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_protected_features(["g"])
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def register(ws, name, alpha):
    zoo = ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)
    zoo.add_model(TrElasticNet(feature_names=ws.ds.feature_names,
                               feature_types=ws.ds.feature_types, alpha=alpha), name=name)
    zoo.train(name)
    ws.register_model(name, modelzoo=zoo)


def delete_in_the_registry(ws, name):
    ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name).delete_registered_model(
        name=name, dataset=ws.ds.name)


# -- what each panel offers and uses ----------------------------------------------------------

def content_alerts(panel):
    return [w.children[0] for w in panel.whole_panel.children[1].children[0].children
            if isinstance(w, v.Alert)]


def messages(panel):
    return [w.children[0] for w in panel.whole_panel.children[0].children[-2].children
            if isinstance(w, v.Alert)]


class Probe:
    cls, tabs, multiple = ModelProbePanel, True, False

    @staticmethod
    def used(panel):
        if panel.error_list:
            return []
        assert panel.ts.get_model() is panel.model
        return [panel.model.name]

    @staticmethod
    def offered(panel):
        return list(panel.model_select.items)

    @staticmethod
    def choose(panel, names):
        panel.model_select.v_model = names[0]
        panel.model_select.fire_event("change", names[0])

    @staticmethod
    def no_model(panel, refused):
        return content_alerts(panel) == [NO_MODEL]


class Insight(Probe):
    cls = InsightPanel

    @staticmethod
    def used(panel):
        if panel._blocking:
            return []
        assert panel.explainability_obj.ts.get_model() is panel.model
        return [panel.model.name]


class Equity(Probe):
    cls, multiple = EquityPanel, True

    @staticmethod
    def used(panel):
        names = [m.name for m in panel.models]
        if names:
            assert panel.single_model == (len(names) == 1)
        if names and panel.single_model:
            assert panel.ts.get_model() is panel.models[0]
        return names

    @staticmethod
    def choose(panel, names):
        panel.model_select.v_models = list(names)
        panel.model_select.fire_event("change", list(names))


class Weakspot:
    cls, tabs, multiple = WeakspotPanel, False, True

    @staticmethod
    def used(panel):
        if panel.target_model is None:
            return []
        assert panel.segmented_analysis.model.name == panel.target_model.name
        return [panel.target_model.name] + [m.name for m in panel.compared_model]

    @staticmethod
    def offered(panel):
        target = panel.target_model_select.v_model
        return list(panel.target_model_select.items), list(panel.model_select.items), target

    @staticmethod
    def choose(panel, names):
        if names[0] != panel.target_model_select.v_model:
            panel.target_model_select.v_model = names[0]
            panel.target_model_select.fire_event("change", names[0])
        panel.model_select.v_models = list(names[1:])
        panel.model_select.fire_event("change", list(names[1:]))

    @staticmethod
    def no_model(panel, refused):
        return refused[-1] == NO_TARGET


PANELS = [Probe, Insight, Equity, Weakspot]
IDS = [p.cls.__name__ for p in PANELS]


def opened(kind):
    """A workspace with the models "keep" and "gone" and the panel on it, both in use when
    the panel takes several models."""
    ws = Experiment(uid("ws"))
    ws.data_load(small_dataset(uid("ds")))
    keep, gone = uid("a-keep"), uid("b-gone")  # listed in this order
    register(ws, keep, alpha=0.01)
    register(ws, gone, alpha=0.5)
    panel = kind.cls(experiment=ws)
    panel.show_panel()
    assert kind.used(panel) == [keep]
    if kind.multiple:
        kind.choose(panel, [keep, gone])
        assert kind.used(panel) == [keep, gone]
    assert panel.last_error is None
    return ws, panel, keep, gone


def offered_only(kind, panel, name):
    """Whether ``name`` is the only model the panel offers."""
    if kind is Weakspot:
        targets, comparisons, target = kind.offered(panel)
        return targets == [name] and comparisons == ([] if target == name else [name])
    return kind.offered(panel) == [name]


USES = {
    "tab": lambda panel: panel.selected_item.fire_event("change", 1),
    "split": lambda panel: panel.data_select.fire_event("change", "train"),
    "open-select": lambda panel: panel.model_select.fire_event("focus", None),
}
CASES = [pytest.param(kind, use, id="%s-%s" % (kind.cls.__name__, use))
         for kind in PANELS for use in USES if kind.tabs or use != "tab"]
CASES.append(pytest.param(Weakspot, "open-target", id="WeakspotPanel-open-target"))


def use_panel(panel, use):
    if use == "open-target":
        panel.target_model_select.fire_event("focus", None)
    else:
        USES[use](panel)


# -- the cases ----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, use", CASES)
def test_a_deleted_model_is_no_longer_offered_nor_used(kind, use):
    ws, panel, keep, gone = opened(kind)
    delete_in_the_registry(ws, gone)
    use_panel(panel, use)
    assert panel.last_error is None
    assert offered_only(kind, panel, keep)
    assert kind.used(panel) == [keep]
    assert gone not in panel.related_models


@pytest.mark.parametrize("kind", PANELS, ids=IDS)
def test_a_stale_menu_entry_picked_anyway_is_refused_by_name(kind):
    ws, panel, keep, gone = opened(kind)
    if kind.multiple:
        kind.choose(panel, [keep])
    delete_in_the_registry(ws, gone)
    # what a menu opened before the deletion still offers
    kind.choose(panel, [keep, gone] if kind.multiple else [gone])
    assert panel.last_error is None
    assert messages(panel)[-1] == "Model %s is not registered for data set %s." % (
        gone, ws.ds.name)
    assert kind.used(panel) == [keep] and offered_only(kind, panel, keep)


@pytest.mark.parametrize("kind", PANELS, ids=IDS)
def test_the_model_in_use_deleted_leaves_the_no_model_alert_then_another_is_used(kind,
                                                                                 _refusals):
    ws, panel, keep, gone = opened(kind)
    if kind.multiple:
        kind.choose(panel, [keep])
    delete_in_the_registry(ws, keep)
    panel.data_select.fire_event("change", "train")
    assert panel.last_error is None
    assert kind.used(panel) == [] and kind.no_model(panel, _refusals)
    assert offered_only(kind, panel, gone)
    if kind.tabs:  # the tabs stay refused, without an error
        panel.selected_item.fire_event("change", 1)
        assert panel.last_error is None and kind.used(panel) == []
    # a model registered afterwards is offered too, and using it clears the alert
    fresh = uid("fresh")
    register(ws, fresh, alpha=0.1)
    panel.model_select.fire_event("focus", None)
    kind.choose(panel, [fresh])
    assert panel.last_error is None and kind.used(panel) == [fresh]
    assert NO_MODEL not in content_alerts(panel)


def test_the_weakness_target_deleted_keeps_no_comparison(_refusals):
    ws, panel, keep, gone = opened(Weakspot)
    delete_in_the_registry(ws, keep)
    panel.target_model_select.fire_event("focus", None)
    assert panel.last_error is None
    assert Weakspot.used(panel) == [] and panel.compared_model == []
    assert panel.model_select.v_models == [] and panel.target_model_select.v_model is None
    assert _refusals[-1] == NO_TARGET and panel.data_grid is None
