"""The explainability panel, driven through its handlers on real models.

One workspace on a temporary MLflow store holds a data set with a planted
signal (y = 2a - b: feature "a" matters most, "c" not at all) and three
registered models: a linear model whose registered name holds a hyphen, a
decision tree and a mixture of experts. The charts that the panel draws are
recorded instead of rendered.
"""

import copy
import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest

import figvane
from figvane.render.local_server.utils import dispatch_event, get_resource
from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.insight_panel import InsightPanel
from trelvo.data.frame_store import FrameStore
from trelvo.exceptions import ModelNotSupported
from trelvo.models import TrElasticNet, TrMoERegressor, TrSplittreeRegressor
from trelvo.models.model_roster import ModelRoster

INHERENT = "Inherent Interpretability"
POST_HOC = "Post-hoc Explainability"


# -- store, data and registered models -----------------------------------------------------

pytestmark = pytest.mark.usefixtures("workspace_store")


def uid(prefix="ws"):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def planted_dataset(name, n_rows=80):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 3)), columns=["a", "b", "c"])
    frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=n_rows)
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture(scope="module")
def workspace(_workspace_home):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _workspace_home)
        ws = Experiment(uid())
        ws.data_load(planted_dataset(uid("ds")))
        ds = ws.ds
        zoo = ModelRoster(ds, experiment_name=ds.name + ":" + ws.name)
        zoo.add_model(TrElasticNet(feature_names=ds.feature_names,
                                   feature_types=ds.feature_types, alpha=0.01), name="lin-ear")
        zoo.add_model(TrSplittreeRegressor(max_depth=3), name="tree")
        zoo.add_model(TrMoERegressor(n_clusters=3, cluster_features=["c"],
                                     feature_names=ds.feature_names, n_estimators=10),
                      name="moe")
        for name in ("lin-ear", "tree", "moe"):
            zoo.train(name)
            ws.register_model(name, modelzoo=zoo)
    return ws


class Drawn:
    """Records the charts drawn and the placeholders shown."""

    def __init__(self):
        self.charts, self.second, self.placeholders = [], [], []
        self.as_drawn = []


@pytest.fixture
def drawn(monkeypatch):
    record = Drawn()

    def plot(chart, return_html=False, silent=False):
        if not silent:
            record.charts.append(chart)
            record.as_drawn.append(copy.deepcopy(chart))
        return "<div>chart</div>" if return_html else None

    def plot_second(chart, return_html=False, silent=False):
        record.second.append(chart)

    class Placeholder:
        def __init__(self, chart_id=None, figsize=None):
            self.chart_id, self.figsize = chart_id, figsize

        def show(self):
            record.placeholders.append((self.chart_id, self.figsize))

    monkeypatch.setattr(figvane, "figvane_plot", plot)
    monkeypatch.setattr(figvane.render.utils, "figvane_plot", plot_second)
    monkeypatch.setattr(figvane, "Figure", Placeholder)
    return record


@pytest.fixture
def panel(workspace, drawn):
    panel = InsightPanel(experiment=workspace, data_select_disable=True)
    panel.show_panel()
    assert panel.last_error is None
    return panel


def choose_model(panel, name):
    panel.model_select.v_model = name
    panel.model_select.fire_event("change", name)
    assert panel.last_error is None, panel.last_error


def set_method(panel, tab, method):
    """Change a tab's method as the user does: through its setting widget."""
    widget = panel._param_widgets[tab]["method"]
    widget.fire_event("change", method)
    assert panel.last_error is None, panel.last_error


def cards(row):
    return [(type(child).__name__, child.lg) for child in row.children]


def texts(widget):
    found = []

    def walk(node):
        if isinstance(node, str):
            found.append(node)
        for child in getattr(node, "children", None) or []:
            walk(child)
    walk(widget)
    return found


def result(panel, tab):
    return panel.switch_dict[tab]["latest_result"]


# -- construction and layout -----------------------------------------------------------------

def test_construction_settings_tabs_and_engine(panel, workspace):
    assert panel.__class__.__doc__ == "Panel for tesing explainability of model"
    assert list(panel.param_dict) == ["global", "local"]
    assert list(panel.param_dict["global"]) == ["method"]
    assert list(panel.param_dict["local"]) == ["method", "sample_idx"]
    method = panel.param_dict["local"]["method"]
    assert (method["default"], method["type"], method["info"], method["label"], method["control"]) \
        == (INHERENT, str, [INHERENT, POST_HOC], "Method", {"model_idx": [INHERENT]})
    sample = panel.param_dict["local"]["sample_idx"]
    assert sample["default"] == "0" and sample["type"] is int and sample["label"] == "Sample Index"
    assert sample["info"] == {"step": 1, "min": 0, "max": 10000}
    assert [(k, r["display_name"], r["icon"]) for k, r in panel.switch_dict.items()] == [
        ("global", "Global", "mdi-table-column"), ("local", "Local", "mdi-table-row")]
    assert panel.data_select.v_model == "test"
    assert panel.model_list == ["lin-ear", "moe", "tree"]
    # the registered name keeps its own hyphen once the version is cut off
    assert panel.model.name == "lin-ear"
    assert panel.explainability_obj.ts.get_model() is panel.model
    assert panel.explainability_obj.ts.get_dataset() is panel.ds
    header = panel.whole_panel.children[0]
    assert "Model Explainability" in texts(header)
    selects = [col.children[0] for col in header.children[2].children]
    assert selects == [panel.dataset_select, panel.data_select, panel.model_select]
    assert "Register" in texts(header.children[-1])


def test_a_caller_given_param_dict_is_read_by_the_handlers(workspace, drawn):
    settings = {"global": {"method": {"default": POST_HOC, "type": str,
                                      "info": [INHERENT, POST_HOC], "label": "Method"}},
                "local": {"method": {"default": POST_HOC, "type": str,
                                     "info": [INHERENT, POST_HOC], "label": "Method"},
                          "sample_idx": {"default": "3", "type": int, "label": "Row"}}}
    panel = InsightPanel(experiment=workspace, param_dict=settings)
    assert panel.param_dict is settings and list(settings["global"]) == ["method"]
    panel.show_panel()
    assert result(panel, "global").options["result1"]["title"]["text"] \
        == "Permutation Feature Importance"
    panel.selected_item.fire_event("change", 1)
    assert result(panel, "local").inputs == {"dataset": "test", "sample_idx": 3}


def test_param_dict_of_another_type_is_refused(workspace):
    with pytest.raises(TypeError, match="param_dict"):
        InsightPanel(experiment=workspace, param_dict=[("global", {})])


# -- global explanations ---------------------------------------------------------------------

@pytest.mark.parametrize("method, prefix, title", [
    (INHERENT, "interpret_effect", "Feature Importance"),
    (POST_HOC, "explain_effect", "Permutation Feature Importance"),
])
def test_linked_global_run_draws_the_planted_feature_and_stores_the_result(
        panel, drawn, method, prefix, title):
    if method == POST_HOC:
        set_method(panel, "global", method)
    assert cards(panel.global_output_widgets) == [("Col", 6), ("Col", 6)]
    importance, effect = drawn.charts[-1], drawn.charts[-2]  # the effect is drawn first
    link_id = importance["event"]["link_id"]
    assert link_id.startswith(prefix) and float(link_id[len(prefix):]) > 0
    assert importance["title"]["text"] == title
    assert importance["series"][0]["x_value"][-1] == "a"  # the planted strongest feature
    assert drawn.placeholders[-1] == (link_id, (panel.flex_width(cols=2) / 100,
                                                panel.flex_height(cols=2) / 100))
    stored = result(panel, "global")
    assert stored.key == "explain_global"
    assert (stored.data, stored.model) == (panel.ds.name, "lin-ear")
    assert stored.inputs == {"dataset": "test", "feature": "a"}
    assert stored.options["result1"] is importance
    # drawn with the bar of the feature shown highlighted, stored plain
    assert drawn.as_drawn[-1]["series"][0]["data"][-1]["itemStyle"]["color"] == "#ff7f0e"
    assert stored.options["result1"]["series"][0]["data"][-1]["itemStyle"]["color"] == "#1f77b4"
    assert stored.options["result2"] is effect
    assert (effect["chart_id"], effect["link_id"]) == (None, None)
    assert panel.event_id == importance["event"]["event_id"]
    assert panel.chart_events.link_id == link_id


def test_each_run_makes_its_own_link(panel, drawn):
    first = panel.event_id
    panel._update_global()
    assert panel.event_id != first
    assert drawn.charts[-1]["event"]["link_id"] != drawn.charts[-3]["event"]["link_id"]


def test_a_click_draws_the_clicked_feature_and_register_follows_it(panel, workspace):
    record = panel.switch_dict["global"]
    stored = record["latest_result"]
    assert panel.chart_events.handle_click({"event_id": panel.event_id, "type": "click",
                                            "selected": "b", "click_id": uid("click")})
    assert get_resource(panel.event_id)["selected"] == "b"
    # the effect of "b" replaces the right area's content
    assert panel.global_out2.outputs[0]["data"]["text/html"] == "<div>chart</div>"
    name = uid("global")
    popup = _register_popup(panel)
    popup.name_field.v_model = name
    _confirm(popup).fire_event("click", None)
    assert panel.last_error is None
    assert name in workspace.list_testsuite().to_string()
    refreshed = record["latest_result"]
    assert refreshed is not stored
    assert refreshed.inputs == {"dataset": "test", "feature": "b"}
    assert refreshed.options["result1"] is stored.options["result1"]
    assert refreshed.options["result2"]["chart_id"] is None
    assert "b" in str(refreshed.options["result2"]["title"])
    assert stored.inputs["feature"] == "a"  # the drawn result itself is left as it was


def test_decision_tree_shows_its_tree_alone_and_unlinks_the_earlier_chart(panel, drawn):
    linked = panel.event_id
    dispatch_event(linked, {"selected": "c"})
    choose_model(panel, "tree")
    assert cards(panel.global_output_widgets) == [("Col", 12)]
    chart = drawn.charts[-1]
    assert chart["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    stored = result(panel, "global")
    assert stored.inputs == {"dataset": "test"} and stored.options["result2"] is None
    assert stored.model == "tree"
    assert panel.event_id is None
    # registering now takes the tree result as drawn, not the feature clicked before
    panel.register_test_general = lambda: None
    before = stored
    _register_callback(panel)()
    assert result(panel, "global") is before


def test_post_hoc_on_a_decision_tree_gets_the_linked_pair(panel, drawn):
    choose_model(panel, "tree")
    set_method(panel, "global", POST_HOC)
    assert cards(panel.global_output_widgets) == [("Col", 6), ("Col", 6)]
    assert panel.event_id is not None


def test_an_inherent_failure_shows_an_alert_and_keeps_the_result(panel, monkeypatch):
    stored, linked = result(panel, "global"), panel.event_id

    def refuse(**kwargs):
        raise ModelNotSupported("The model is not inherently interpretable.")

    monkeypatch.setattr(panel.explainability_obj, "interpret_overall_imp", refuse)
    panel._update_global()
    (column,) = panel.global_output_widgets.children
    assert (column.class_, column.cols, column.sm) == ("d-flex pt-2 pb-0", "12", "12")
    (alert,) = column.children
    assert (alert.type, alert.dense, alert.dismissible, alert.class_) == ("error", True, True,
                                                                          "mx-4 py-2")
    assert alert.children == ["The model is not inherently interpretable."]
    assert result(panel, "global") is stored and panel.event_id == linked
    monkeypatch.undo()
    panel._update_global()
    assert cards(panel.global_output_widgets) == [("Col", 6), ("Col", 6)]


def _register_popup(panel):
    return panel.whole_panel.children[0].children[-1].children[0].children[0]


def _confirm(popup):
    return popup.dialog.children[0].children[-1].children[-1]


def _register_callback(panel):
    """Confirming the register dialog, without the framework's guard around it."""
    confirm = _confirm(_register_popup(panel))
    callbacks = confirm._event_handlers_map["click"].callbacks

    def call():
        for callback in callbacks:
            getattr(callback, "__wrapped__", callback)(confirm, "click", None)
    return call


# -- mixtures of experts ---------------------------------------------------------------------

def test_expert_index_setting_follows_the_model(panel):
    choose_model(panel, "moe")
    for tab in ("global", "local"):
        desc = panel.param_dict[tab]["model_idx"]
        assert (desc["default"], desc["type"], desc["info"]) == ("0", int, ["0", "1", "2"])
        assert desc["disabled"] is False
    assert result(panel, "global").inputs["model_idx"] == 0
    choose_model(panel, "lin-ear")
    assert "model_idx" not in panel.param_dict["global"]
    assert "model_idx" not in panel.param_dict["local"]


def test_each_tab_enables_its_expert_index_by_its_own_method(panel):
    set_method(panel, "global", POST_HOC)
    choose_model(panel, "moe")
    assert panel.param_dict["global"]["model_idx"]["disabled"] is True
    assert panel.param_dict["local"]["model_idx"]["disabled"] is False
    set_method(panel, "global", INHERENT)
    assert panel.param_dict["global"]["model_idx"]["disabled"] is False
    assert panel._param_widgets["global"]["model_idx"].disabled is False


def test_register_recomputes_the_effect_of_the_expert_drawn(panel, monkeypatch):
    choose_model(panel, "moe")
    widget = panel._param_widgets["global"]["model_idx"]
    widget.fire_event("change", "2")
    assert panel.last_error is None
    assert result(panel, "global").inputs["model_idx"] == 2
    calls = []
    engine = panel.explainability_obj
    original = engine.interpret_global_effect

    def record(**kwargs):
        calls.append(kwargs)
        return original(**kwargs)

    monkeypatch.setattr(engine, "interpret_global_effect", record)
    dispatch_event(panel.event_id, {"selected": "b"})
    panel.register_test_general = lambda: None
    _register_callback(panel)()
    assert calls[-1]["model_idx"] == 2 and calls[-1]["defalut_feature"] == "b"


def test_the_local_tab_on_view_registers_without_refreshing_the_global_result(panel):
    stored = result(panel, "global")
    dispatch_event(panel.event_id, {"selected": "b"})
    panel.selected_item.fire_event("change", 1)
    registered = []
    panel.register_test_general = lambda: registered.append(result(panel, "local"))
    _register_callback(panel)()
    assert result(panel, "global") is stored
    assert registered == [result(panel, "local")]


# -- local explanations ----------------------------------------------------------------------

def test_local_inherent_run(panel, drawn):
    panel.selected_item.fire_event("change", 1)
    assert panel.last_error is None
    assert cards(panel.local_output_widgets) == [("Col", 6), ("Col", 6)]
    stored = result(panel, "local")
    assert stored.key == "explain_local"
    assert stored.inputs == {"dataset": "test", "sample_idx": 0}
    assert stored.options["result1"] is drawn.charts[-1]
    assert stored.options["result2"] is drawn.second[-1]
    # showing the tab again recomputes nothing
    count = len(drawn.charts)
    panel.selected_item.fire_event("change", 0)
    panel.selected_item.fire_event("change", 1)
    assert len(drawn.charts) == count


def test_local_decision_tree_gets_one_full_width_card(panel, drawn):
    panel.selected_item.fire_event("change", 1)
    choose_model(panel, "tree")
    assert cards(panel.local_output_widgets) == [("Col", 12)]
    first = result(panel, "local").options["result1"]
    assert first["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert result(panel, "local").options["result2"] is None
    set_method(panel, "local", POST_HOC)
    assert cards(panel.local_output_widgets) == [("Col", 6), ("Col", 6)]
    engine, stored = panel.explainability_obj, result(panel, "local")
    lime = engine.explain_local_lime(dataset="test", sample_idx=0).options
    shap = engine.explain_local_shap(dataset="test", sample_idx=0).options
    assert stored.options["result1"]["series"][0]["data"] == lime["series"][0]["data"]
    assert stored.options["result2"]["series"][0]["data"] == shap["series"][0]["data"]


def test_a_sample_outside_the_split_is_an_alert_in_the_inherent_method(panel):
    panel.selected_item.fire_event("change", 1)
    stored = result(panel, "local")
    panel._param_widgets["local"]["sample_idx"].fire_event("change", "5000")
    assert panel.last_error is None
    (column,) = panel.local_output_widgets.children
    assert column.children[0].type == "error"
    assert result(panel, "local") is stored


# -- model, split and data set changes ---------------------------------------------------------

def test_split_change_reloads_the_model_and_redraws(panel):
    engine = panel.explainability_obj
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert panel.last_error is None
    assert panel.explainability_obj is not engine and panel.ts is panel.explainability_obj.ts
    assert result(panel, "global").inputs["dataset"] == "train"


def test_a_refused_model_change_leaves_the_panel_as_it_was(panel):
    before = (panel.model, panel.ts if hasattr(panel, "ts") else None, panel.explainability_obj,
              result(panel, "global"), panel.event_id)
    panel.model_select.fire_event("change", "ghost")
    after = (panel.model, panel.ts if hasattr(panel, "ts") else None, panel.explainability_obj,
             result(panel, "global"), panel.event_id)
    assert after == before
    assert panel.model_select.v_model == "lin-ear"
    messages = panel.whole_panel.children[0].children[-2]
    assert any("ghost" in text for text in texts(messages))


def test_a_failed_load_leaves_the_panel_as_it_was(panel, monkeypatch):
    before = (panel.model, panel.explainability_obj, dict(panel.param_dict["global"]))

    def fail(name, version=None):
        raise ValueError("Cannot find registered model %s." % name)

    monkeypatch.setattr(panel.model_zoo, "load_registered_model", fail)
    panel.model_select.v_model = "moe"
    panel.model_select.fire_event("change", "moe")
    assert "Cannot find registered model moe." in str(panel.last_error)
    assert (panel.model, panel.explainability_obj, dict(panel.param_dict["global"])) == before
    assert panel.model_select.v_model == "lin-ear"


def test_no_registered_model_is_an_alert_not_a_crash(drawn):
    ws = Experiment(uid())
    ws.data_load(planted_dataset(uid("empty")))
    panel = InsightPanel(experiment=ws, data_select_disable=True)
    assert panel.model is None
    panel.show_panel()
    (alert,) = panel.global_output_widgets.children
    assert isinstance(alert, v.Alert) and "No model is registered" in alert.children[0]
    panel.selected_item.fire_event("change", 1)
    assert panel.last_error is None
    assert "No model is registered" in texts(panel.local_output_widgets)[0]
    panel.model_select.fire_event("change", None)
    assert panel.last_error is None
    assert result(panel, "global") is None and not drawn.charts


def test_a_data_set_entry_naming_no_data_set_keeps_the_data_and_reloads_the_model(panel):
    ds, engine = panel.ds, panel.explainability_obj
    panel.dataset_select.fire_event("change", "not-registered")
    assert panel.last_error is None
    assert panel.ds is ds
    assert panel.model_select.v_model == "lin-ear"
    assert panel.explainability_obj is not engine
    assert result(panel, "global").model == "lin-ear"


def test_a_split_change_resets_the_chosen_expert(panel):
    choose_model(panel, "moe")
    panel._param_widgets["local"]["model_idx"].fire_event("change", "1")
    assert panel.param_dict["local"]["model_idx"]["output"] == 1
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert panel.last_error is None
    assert panel.param_dict["local"]["model_idx"]["output"] == 0
    assert panel.param_dict["global"]["model_idx"]["default"] == "0"


def test_a_data_set_without_models_blocks_the_tabs_until_one_with_models_is_chosen(drawn):
    ws = Experiment(uid())
    ws.support_multiple_datasets()
    first, second = planted_dataset(uid("with")), planted_dataset(uid("without"))
    ws.data_load(first)
    second.register(name=second.name)
    zoo = ModelRoster(ws.ds, experiment_name=ws.ds.name + ":" + ws.name)
    zoo.add_model(TrElasticNet(feature_names=first.feature_names,
                               feature_types=first.feature_types), name="only")
    zoo.train("only")
    ws.register_model("only", modelzoo=zoo)
    panel = InsightPanel(experiment=ws)
    panel.show_panel()
    # the models offered at start are those of the data set shown, whatever its place
    assert set(panel.dataset_list) >= {first.name, second.name}
    assert panel.dataset_select.v_model == panel.ds.name == first.name
    assert panel.model_list == ["only"]
    assert result(panel, "global").model == "only"

    panel.dataset_select.fire_event("change", second.name)
    assert panel.last_error is None and panel.ds.name == second.name
    (alert,) = panel.global_output_widgets.children
    assert "No model is registered for data set %s" % second.name in alert.children[0]
    assert panel.event_id is None
    panel.selected_item.fire_event("change", 1)
    assert "No model is registered" in texts(panel.local_output_widgets)[0]

    panel.dataset_select.fire_event("change", first.name)
    assert panel.last_error is None and panel.ds.name == first.name
    assert cards(panel.local_output_widgets) == [("Col", 6), ("Col", 6)]
    assert result(panel, "local").data == first.name


def test_the_workspace_opens_the_panel(workspace, drawn):
    widget = workspace.test_explainability()
    assert "Model Explainability" in texts(widget.children[0])
    header_selects = widget.children[0].children[2].children
    assert header_selects[0].children[0].disabled is True  # a single-data-set workspace
