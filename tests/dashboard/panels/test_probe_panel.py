"""The model test panel, driven through its handlers on a temporary MLflow store."""

import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from figvane.render.local_server import utils as fv_events
from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.base import _walk
from trelvo.dashboard.panels.component import RegisterPopup
from trelvo.dashboard.panels.probe_panel import ModelProbePanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet, TrLogisticRegression
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

TABS = ["performance", "reliability", "robustness", "resilience"]


# -- store, data and models ----------------------------------------------------------------

pytestmark = pytest.mark.usefixtures("workspace_store")


@pytest.fixture(scope="module", autouse=True)
def _one_openmp_thread():
    """The gradient-boosting models of the tests wait on idle threads when the machine is busy."""
    with threadpool_limits(limits=1, user_api="openmp"):
        yield


def uid(prefix="ws"):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def planted_dataset(name, task="Regression", n_rows=400, split=True, seed=0):
    """y = 2a - b + noise, the noise large only where c > 0.5 (classification: the sign).

    The worst, the unreliable and the widest-interval samples are thus those
    with c > 0.5: the column c is the one that shifts most between the groups.
    """
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 3)), columns=["a", "b", "c"])
    scale = np.where(frame["c"] > 0.5, 3.0, 0.05)
    signal = 2 * frame["a"] - frame["b"] + scale * rng.normal(size=n_rows)
    frame["y"] = signal if task == "Regression" else (signal > 0).astype(int)
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type(task)
    if split:
        ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def register_model(ws, ds, name, alpha=0.01):
    roster = ModelRoster(ds, experiment_name=ds.name + ":" + ws.name)
    if ds.task_type == "Regression":
        model = TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types,
                             alpha=alpha)
    else:
        model = TrLogisticRegression(feature_names=ds.feature_names,
                                     feature_types=ds.feature_types)
    roster.add_model(model, name=name)
    roster.train(name)
    ws.register_model(name, roster)


def workspace(task="Regression", models=("lin-a",)):
    ws = Experiment(uid())
    ws.data_load(planted_dataset(uid("ds"), task))
    for index, name in enumerate(models):
        register_model(ws, ws.ds, name, alpha=0.01 * (index + 1))
    return ws


@pytest.fixture(scope="module")
def shared_ws(_workspace_home):
    """A regression workspace with two registered models (only read by the tests using it)."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _workspace_home)
        return workspace(models=("lin-a", "lin-b"))


def open_panel(ws, **kwargs):
    panel = ModelProbePanel(experiment=ws, **kwargs)
    panel.show_panel()
    return panel


# -- reaching the widgets -----------------------------------------------------------------

def header(panel):
    return panel.whole_panel.children[0].children


def content(panel):
    return panel.whole_panel.children[1].children[0].children


def register_popup(panel):
    return next(w for w in _walk([panel.whole_panel]) if isinstance(w, RegisterPopup))


def show_tab(panel, key):
    panel.selected_item.fire_event("change", TABS.index(key))


def set_setting(panel, tab, key, value):
    panel._param_widgets[tab][key].fire_event("change", value)


def drift_top(panel, key):
    return panel.drift_results[key].value["features"]


def density_html(panel, key):
    """The HTML that the tab's linked density view shows."""
    (record,) = panel.drift_views[key].output.outputs
    return record["data"]["text/html"]


def record_calls(panel, method, monkeypatch):
    calls = []
    original = getattr(panel.ts, method)

    def spy(**kwargs):
        calls.append(kwargs)
        return original(**kwargs)

    monkeypatch.setattr(panel.ts, method, spy)
    return calls


# -- construction -------------------------------------------------------------------------

def test_construction_binds_the_split_data_set_the_model_and_its_suite(shared_ws):
    panel = ModelProbePanel(experiment=shared_ws, data_select_disable=True)
    assert panel.overflow_y == "visible" and panel.data_select_disable
    assert panel.dataset_select.disabled and panel.dataset_list == [shared_ws.ds.name]
    assert panel.data_select.v_model == "test"
    # one model at a time, under its registered name
    assert isinstance(panel.model_select, v.Select) and panel.model_select.label == "Select Model"
    assert panel.model_select.items == ["lin-a", "lin-b"] and panel.model_select.v_model == "lin-a"
    assert panel.model.name == "lin-a" and panel.models == [panel.model]
    assert isinstance(panel.ts, AuditBench)
    assert panel.ts.get_dataset() is panel.ds and panel.ts.get_model() is panel.model
    assert [panel.switch_dict[k]["display_name"] for k in panel.switch_dict] == [
        "Performance", "Reliability", "Robustness", "Resilience"]
    assert all(r["output_area"] == [] and r["latest_result"] is None
               for r in panel.switch_dict.values())
    assert panel.error_list == []


def test_only_data_sets_with_a_split_are_offered_and_the_first_is_loaded():
    ws = Experiment(uid())
    ws.data_load(planted_dataset(uid("raw"), split=False))
    processed = planted_dataset(uid("md"), seed=1)
    processed.register(name=processed.name)
    ws.link_dataset(processed.name, md=True)
    register_model(ws, processed, uid("m"))
    panel = ModelProbePanel(experiment=ws)
    assert panel.dataset_list == [processed.name] and panel.ds.name == processed.name
    assert panel.model_select.items == [panel.model.name]


def test_models_of_other_data_sets_are_not_offered(shared_ws):
    other = Experiment(uid())
    other.data_load(planted_dataset(uid("other"), seed=3))
    register_model(other, other.ds, uid("foreign"))
    panel = ModelProbePanel(experiment=shared_ws)
    assert panel.model_select.items == ["lin-a", "lin-b"]


@pytest.mark.parametrize("task, metrics", [("Regression", REGRESSION_METRICS),
                                           ("Classification", CLASSIFICATION_METRICS)])
def test_settings_follow_the_task_type_and_features(task, metrics):
    panel = ModelProbePanel(experiment=workspace(task))
    settings = panel.param_dict
    assert list(settings) == TABS and settings["performance"] == {}
    for tab in ("robustness", "resilience"):
        assert settings[tab]["metric"]["info"] == list(metrics)
        assert settings[tab]["metric"]["output"] == metrics[0]
    assert settings["robustness"]["perturb_features"]["info"] == ["All Features", "a", "b", "c"]
    assert settings["reliability"]["alpha"]["output"] == 0.9


def test_a_given_param_dict_is_kept_as_it_is(shared_ws):
    given = {"reliability": {"alpha": {"default": "0.8", "type": float, "label": "Coverage"}}}
    panel = ModelProbePanel(experiment=shared_ws, param_dict=given)
    assert panel.param_dict is given and list(given) == ["reliability"]
    assert given["reliability"]["alpha"]["output"] == 0.8


def test_errors_while_building_reach_the_caller(shared_ws, monkeypatch):
    def broken():
        raise RuntimeError("no information")

    monkeypatch.setattr(shared_ws, "get_dataset_info", broken)
    with pytest.raises(RuntimeError, match="no information"):
        ModelProbePanel(experiment=shared_ws)
    with pytest.raises(TypeError, match="'param_dict'"):
        ModelProbePanel(experiment=shared_ws, param_dict=[])


# -- layout and the first tab ---------------------------------------------------------------

def test_show_panel_lays_out_the_navigator_and_draws_performance_first(shared_ws):
    panel = ModelProbePanel(experiment=shared_ws)
    tree = panel.show_panel()
    assert tree is panel.whole_panel
    texts = [w.children[0] for w in _walk([header(panel)[1]]) if isinstance(w, v.Html)]
    assert texts == ["Model Test"]
    selects = [col.children[0] for col in header(panel)[2].children]
    assert selects == [panel.dataset_select, panel.data_select, panel.model_select]
    assert register_popup(panel).button.children == ["Register"]
    assert panel.selected_item in header(panel)
    # only the first tab is computed
    assert panel.switch_dict["performance"]["latest_result"] is not None
    assert all(panel.switch_dict[k]["latest_result"] is None for k in TABS[1:])
    assert content(panel) == panel.switch_dict["performance"]["output_area"]


def test_performance_lists_the_scores_and_has_no_drift_chart(shared_ws):
    panel = open_panel(shared_ws)
    result = panel.switch_dict["performance"]["latest_result"]
    assert result.key == "diagnose_accuracy_table" and result.model == "lin-a"
    table = panel.score_table
    assert table.headers == ["Split", "MSE", "MAE", "R2"]
    assert [row[0] for row in table.desserts] == ["train", "test", "GAP"]
    np.testing.assert_allclose([row[1:] for row in table.desserts], result.table.values, atol=1e-4)
    assert panel.outputs["performance"].outputs  # the chart is drawn
    assert result.options["figsize"] == {"width": panel.flex_width(),
                                         "height": panel.flex_height(cols=2)}
    assert panel.drift_results["performance"] is None
    assert "d-none" in panel._drift_rows["performance"].class_


@pytest.mark.parametrize("key, test_key", [("reliability", "diagnose_reliability"),
                                           ("resilience", "diagnose_resilience")])
def test_the_planted_shift_is_the_top_drift_bar_and_its_density_is_shown(shared_ws, key,
                                                                         test_key):
    panel = open_panel(shared_ws)
    show_tab(panel, key)
    assert panel.last_error is None
    result = panel.switch_dict[key]["latest_result"]
    assert result.key == test_key
    assert content(panel) == panel.switch_dict[key]["output_area"]
    features = drift_top(panel, key)
    assert sorted(features) == ["a", "b", "c", "y"]
    inputs = [name for name in features if name != "y"]
    assert inputs[0] == "c"  # the noisy region is what marks the samples
    assert panel.drift_outputs[key].outputs
    assert "d-none" not in panel._drift_rows[key].class_
    # the density of the most shifted column is on view before any click
    top = features[0]
    assert panel.drift_results[key] is not None
    options = panel.drift_results[key].options
    assert fv_events.get_resource(options["event"]["event_id"])["selected"] == top
    assert density_html(panel, key)


def test_robustness_compares_the_non_robust_samples_of_the_noise_level_set(shared_ws,
                                                                           monkeypatch):
    panel = open_panel(shared_ws)
    seen = []
    original = panel.ts.get_dataset().shift_check_test

    def spy(**kwargs):
        seen.append(kwargs)
        return original(**kwargs)

    monkeypatch.setattr(panel.ts.get_dataset(), "shift_check_test", spy)
    show_tab(panel, "robustness")
    assert panel.last_error is None
    result = panel.switch_dict["robustness"]["latest_result"]
    assert list(result.value) == [0.1, 0.2, 0.3, 0.4]
    (call,) = seen
    expected = result.value[0.1]["data_info"]
    assert call["sample_idx1"] == expected["sample_idx1"]
    assert call["sample_idx2"] == expected["sample_idx2"]
    assert (call["name1"], call["name2"]) == ("Worst", "Base")


def test_a_click_on_a_drift_bar_shows_the_density_of_its_column(shared_ws):
    panel = open_panel(shared_ws)
    show_tab(panel, "resilience")
    view = panel.drift_views["resilience"]
    event_id = panel.drift_results["resilience"].options["event"]["event_id"]
    before = density_html(panel, "resilience")
    assert view.handle_click({"event_id": event_id, "selected": "a", "click_id": "k1"})
    assert view.last_error is None and density_html(panel, "resilience") != before
    # the density configuration of "a" was drawn at the size the panel asked for
    options_all = fv_events.get_event(event_id)["additional_info"]["options"]
    assert options_all["density"]["a"]["figsize"] == {"width": panel.flex_width(cols=2),
                                                      "height": panel.flex_height(cols=2)}
    assert options_all["density"]["a"]["link_id"] == view.link_id


def test_each_tab_links_its_own_density_view(shared_ws):
    panel = open_panel(shared_ws)
    links = {panel.drift_views[key].link_id for key in TABS}
    assert len(links) == 4
    other = open_panel(shared_ws)
    assert not links & {other.drift_views[key].link_id for key in TABS}


# -- settings reach the tests ---------------------------------------------------------------

@pytest.mark.parametrize("coverage, alpha", [("0.9", 0.1), ("0.8", 0.2), ("0.01", 0.99)])
def test_the_expected_coverage_becomes_the_exact_miscoverage(shared_ws, monkeypatch, coverage,
                                                             alpha):
    panel = open_panel(shared_ws)
    calls = record_calls(panel, "diagnose_reliability", monkeypatch)
    show_tab(panel, "reliability")
    set_setting(panel, "reliability", "alpha", coverage)
    assert panel.last_error is None
    assert calls[-1] == {"train_dataset": "test", "test_dataset": "test", "alpha": alpha}


@pytest.mark.parametrize("coverage", ["1", "0"])
def test_a_coverage_of_one_or_zero_is_refused_at_the_setting(shared_ws, monkeypatch, coverage):
    # The interval test takes a miscoverage strictly between 0 and 1.
    panel = open_panel(shared_ws)
    show_tab(panel, "reliability")
    calls = record_calls(panel, "diagnose_reliability", monkeypatch)
    set_setting(panel, "reliability", "alpha", coverage)
    assert calls == [] and panel._param_widgets["reliability"]["alpha"].error_messages


@pytest.mark.parametrize("level, features, expected_levels, expected_features", [
    ("0.2", "All Features", (0.2, 0.4, 0.6, 0.8), None),
    ("0.25", "b", (0.25, 0.5, 0.75, 1.0), "b"),
])
def test_robustness_settings_reach_the_test(shared_ws, monkeypatch, level, features,
                                            expected_levels, expected_features):
    panel = open_panel(shared_ws)
    show_tab(panel, "robustness")
    calls = record_calls(panel, "diagnose_robustness", monkeypatch)
    set_setting(panel, "robustness", "perturb_features", features)
    set_setting(panel, "robustness", "noise_levels", level)
    assert panel.last_error is None
    assert calls[-1] == {"dataset": "test", "perturb_features": expected_features,
                         "perturb_method": "quantile", "noise_levels": expected_levels,
                         "metric": "MSE", "random_state": 0}


def test_resilience_settings_reach_the_test(shared_ws, monkeypatch):
    panel = open_panel(shared_ws)
    show_tab(panel, "resilience")
    calls = record_calls(panel, "diagnose_resilience", monkeypatch)
    set_setting(panel, "resilience", "method", "worst-cluster")
    set_setting(panel, "resilience", "metric", "MAE")
    assert panel.last_error is None
    assert calls[-1] == {"dataset": "test", "method": "worst-cluster", "metric": "MAE"}
    result = panel.switch_dict["resilience"]["latest_result"]
    assert result.inputs["method"] == "worst-cluster" and result.inputs["metric"] == "MAE"


# -- the selects ------------------------------------------------------------------------------

def test_a_split_change_recomputes_the_tab_on_view_only(shared_ws, monkeypatch):
    panel = open_panel(shared_ws)
    show_tab(panel, "reliability")
    calls = record_calls(panel, "diagnose_reliability", monkeypatch)
    accuracy = record_calls(panel, "diagnose_accuracy_table", monkeypatch)
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert calls[-1]["train_dataset"] == "train" and calls[-1]["test_dataset"] == "train"
    assert accuracy == []
    show_tab(panel, "performance")  # recomputed when shown next
    assert accuracy == [{"train_dataset": "train", "test_dataset": "train"}]


def test_a_model_change_rebinds_the_suite_and_redraws(shared_ws):
    panel = open_panel(shared_ws)
    first = panel.switch_dict["performance"]["latest_result"]
    panel.model_select.v_model = "lin-b"
    panel.model_select.fire_event("change", "lin-b")
    assert panel.last_error is None
    assert panel.model.name == "lin-b" and panel.ts.get_model() is panel.model
    result = panel.switch_dict["performance"]["latest_result"]
    assert result is not first and result.model == "lin-b"


def test_a_data_set_change_refits_settings_and_models():
    ws = workspace(models=("lin-a",))
    ws.support_multiple_datasets()
    other = planted_dataset(uid("cls"), task="Classification", seed=5)
    other.register(name=other.name)
    register_model(ws, other, "logit")
    panel = open_panel(ws)
    panel.dataset_select.v_model = other.name
    panel.dataset_select.fire_event("change", other.name)
    assert panel.last_error is None
    assert panel.ds.name == other.name and panel.ts.get_dataset() is panel.ds
    assert panel.model_select.items == ["logit"] and panel.model.name == "logit"
    assert panel.data_select.v_model == "test"
    assert panel.param_dict["resilience"]["metric"]["info"] == list(CLASSIFICATION_METRICS)
    assert panel.switch_dict["performance"]["latest_result"].data == other.name
    assert panel.score_table.headers == ["Split"] + list(CLASSIFICATION_METRICS)


# -- registering ---------------------------------------------------------------------------

def test_the_register_button_registers_the_latest_result_of_the_tab_on_view():
    ws = workspace()
    panel = open_panel(ws)
    show_tab(panel, "resilience")
    popup = register_popup(panel)
    popup.button.fire_event("click", {})
    popup.name_field.v_model = "worst samples"
    popup.dialog.children[0].children[-1].children[-1].fire_event("click", {})
    assert panel.last_error is None
    listed = ws.list_testsuite()
    assert listed["Name"].tolist() == ["worst samples"]


def test_registering_before_a_result_exists_shows_an_alert(shared_ws):
    panel = open_panel(shared_ws)
    panel.switch_dict["performance"]["latest_result"] = None
    panel.guard(panel.register_test_general)()
    assert "no result to register" in str(panel.last_error)


# -- nothing to test -------------------------------------------------------------------------

def test_a_workspace_without_models_shows_why_and_computes_nothing():
    ws = workspace(models=())
    panel = open_panel(ws)
    alerts = content(panel)
    assert alerts == panel.error_list and len(alerts) == 1
    assert "No model is selected" in alerts[0].children[0]
    show_tab(panel, "reliability")
    assert content(panel) == alerts
    assert all(r["latest_result"] is None for r in panel.switch_dict.values())


def test_the_workspace_opener_builds_this_panel(shared_ws):
    tree = shared_ws.model_test()
    assert isinstance(tree, v.Card)
    texts = [w.children[0] for w in _walk([tree.children[0].children[1]]) if isinstance(w, v.Html)]
    assert texts == ["Model Test"]

