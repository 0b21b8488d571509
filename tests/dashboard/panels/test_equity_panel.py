"""The fairness panel, driven through its handlers on a temporary MLflow store."""

import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.equity_panel import EquityPanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet, TrLogisticRegression
from trelvo.models.model_roster import ModelRoster
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from trelvo.utils.results import ValidationResult


# -- store, data and models -------------------------------------------------------------

pytestmark = pytest.mark.usefixtures("workspace_store")


@pytest.fixture(autouse=True)
def _one_thread(monkeypatch):
    # Slicing fits boosted trees; one thread keeps them quick on a busy machine.
    monkeypatch.setenv("TRELVO_NUM_THREADS", "1")


def uid(prefix="ws"):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def planted_frame(task="Classification", n_rows=600, seed=0):
    """Group g=1 is favoured less than g=0 (planted disparity); "age" is a range feature,
    "sex" a text category, "score" a floating-valued category."""
    rng = np.random.default_rng(seed)
    g = rng.integers(0, 2, size=n_rows)
    age = rng.integers(18, 80, size=n_rows)
    x = rng.normal(size=n_rows)
    frame = pd.DataFrame({
        "x": x,
        "age": age,
        "g": g,
        "sex": np.where(rng.random(n_rows) < 0.5, "Female", "Male"),
        "score": rng.choice([0.5, 1.5, 2.5], size=n_rows),
    })
    signal = x + 1.5 * (g == 0) - 0.5
    if task == "Classification":
        frame["y"] = (signal + rng.normal(scale=0.3, size=n_rows) > 0).astype(int)
    else:
        frame["y"] = signal + rng.normal(scale=0.1, size=n_rows)
    return frame


def planted_dataset(name, task="Classification", protected=("g", "age", "sex", "score")):
    ds = FrameStore(name=name)
    ds.load_dataframe(planted_frame(task))
    ds.set_target("y")
    ds.set_task_type(task)
    ds.set_protected_features(list(protected))
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


def register_model(ds, name, task="Classification"):
    roster = ModelRoster(ds, experiment_name=uid("zoo"))
    kind = TrLogisticRegression if task == "Classification" else TrElasticNet
    roster.add_model(kind(feature_names=ds.feature_names, feature_types=ds.feature_types),
                     name=name)
    roster.train(name)
    roster.register(name)


def workspace(task="Classification", n_models=1, **kwargs):
    ws = Experiment(uid())
    ds = planted_dataset(uid("ds"), task, **kwargs)
    ws.data_load(ds)
    names = [uid("m") for _ in range(n_models)]
    for name in names:
        register_model(ws.ds, name, task)
    return ws, names


def open_panel(ws, **kwargs):
    panel = EquityPanel(experiment=ws, **kwargs)
    panel.show_panel()
    return panel


@pytest.fixture(scope="module")
def shared_ws(_workspace_home):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _workspace_home)
        return workspace()


@pytest.fixture
def panel(shared_ws):
    return open_panel(shared_ws[0])


# -- reaching widgets ---------------------------------------------------------------------

def editor(panel):
    return panel.switch_dict["settings"]["output_area"][0].children[0].children[0]


def rows_area(panel):
    return panel.switch_dict["settings"]["output_area"][0].children[0].children[1]


def controls(panel):
    row = editor(panel).children[2]
    return row.children[0].children[0], row.children[1].children[0]


def feature_select(panel):
    return editor(panel).children[1].children[0].children[0]


def add_button(panel):
    return editor(panel).children[3]


def choose_feature(panel, feature):
    select = feature_select(panel)
    select.v_model = feature
    select.fire_event("change", feature)


def add_group(panel, feature, protected, reference):
    choose_feature(panel, feature)
    first, second = controls(panel)
    first.v_model = protected
    second.v_model = reference
    add_button(panel).fire_event("click", {})


def live_rows(panel):
    return [row for row in rows_area(panel).children if isinstance(row, v.Row) and row.children]


def row_texts(row):
    return [row.children[k].children[0].children[0] for k in range(3)]


def delete_row(row):
    row.children[3].children[0].fire_event("click", {})


def switch(panel, index):
    panel.selected_item.fire_event("change", index)


def messages(panel):
    return panel.whole_panel.children[0].children[-2].children


def alert_area(panel):
    return panel.whole_panel.children[1].children[0]


def texts(widgets):
    return [w.children[0] for w in widgets if isinstance(w, v.Alert)]


# -- frame, settings and tabs ---------------------------------------------------------------

def test_frame_tabs_settings_and_single_model_state(panel, shared_ws):
    assert EquityPanel.__doc__ == "Panel for tesing fairness of model"
    assert list(panel.switch_dict) == ["settings", "metrics", "diagnose", "two_sample_test",
                                       "thresholding", "binning"]
    assert [r["display_name"] for r in panel.switch_dict.values()] == [
        "Settings", "Disparity Metrics", "Diagnose", "Two Sample Test",
        "Bias Mitigation-Thresholding", "Bias Mitigation-Binning"]
    assert [r["icon"] for r in panel.switch_dict.values()] == [
        "mdi-alpha-s-box", "mdi-sticker-check-outline", "mdi-file-search-outline",
        "mdi-clipboard-list-outline", "mdi-chart-multiline", "mdi-chart-bar"]
    assert panel.single_model and [m.name for m in panel.models] == shared_ws[1]
    assert [t.disabled for t in panel.selected_item.children] == [False] * 6
    assert panel.data_select.v_model == "test"
    assert panel.whole_panel.children[0].children[1].children == ["Model Fairness"]
    settings = panel.param_dict
    assert settings["settings"] == {} and settings["two_sample_test"] == {}
    assert settings["metrics"]["metric"]["info"] == ["AIR", "PR", "RR", "KS"]
    assert settings["diagnose"]["bins"]["default"] == "5"
    assert settings["diagnose"]["bins"]["output"] == 5
    assert settings["binning"]["bins"]["default"] == "10"
    assert settings["thresholding"]["favorable_label"]["info"] == ["0", "1"]
    assert settings["thresholding"]["favorable_label"]["output"] == 1
    assert settings["binning"]["performance_metric"]["default"] == CLASSIFICATION_METRICS[0]
    assert alert_area(panel).children and not texts(alert_area(panel).children)


def test_param_dict_type_and_given_table(shared_ws):
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type "
                                        r"\(expected dict, got list\)"):
        EquityPanel(experiment=shared_ws[0], param_dict=[])
    given = {"metrics": {"metric": {"default": "PR", "type": str, "info": ["PR"],
                                    "label": "Metric"}}}
    panel = EquityPanel(experiment=shared_ws[0], param_dict=given)
    assert panel.param_dict is given and "diagnose" not in panel.param_dict
    assert list(panel.switch_dict)[0] == "settings"


def test_regression_metrics_and_thresholding_alert():
    ws, _ = workspace("Regression")
    panel = open_panel(ws)
    assert panel.param_dict["metrics"]["metric"]["info"] == ["SMD", "KS"]
    assert panel.param_dict["diagnose"]["metric"]["info"] == ["SMD"]
    assert panel.param_dict["thresholding"]["performance_metric"]["info"] == REGRESSION_METRICS
    add_group(panel, "g", 1, 0)
    calls = []
    panel.ts.diagnose_equity_cutoffs = lambda **kw: calls.append(kw)
    switch(panel, 4)
    assert panel.last_error is None
    alerts = panel.thresholding_output_widgets.children
    assert texts(alerts) == ["Not support for regression task"] and calls == []
    assert alerts[0].type == "error" and alerts[0].dismissible
    assert panel.switch_dict["thresholding"]["latest_result"] is None
    switch(panel, 5)  # binning runs on regression data
    assert panel.last_error is None
    assert len(panel.binning_output_widgets.children) == 1


def test_tab_refused_without_groups_and_settings_allowed(panel):
    switch(panel, 2)
    assert texts(messages(panel))[-1:] == ["Please set protected feature first"]
    assert panel.selected_item.v_model == 0
    assert alert_area(panel).children == panel.switch_dict["settings"]["output_area"]
    switch(panel, {})  # no selection: the first tab
    assert panel.last_error is None and panel.selected_item.v_model == 0
    # A second refusal replaces the first alert rather than piling up.
    switch(panel, 1)
    switch(panel, 1)
    assert texts(messages(panel)).count("Please set protected feature first") == 1


# -- group editor and reader ----------------------------------------------------------------

def test_editor_controls_follow_the_feature_type(panel):
    protected, reference = controls(panel)
    assert isinstance(protected, v.Select) and sorted(protected.items) == [0, 1]
    frame = panel.ds.protected_data
    first_two = frame["g"].unique().tolist()[:2]
    assert [protected.v_model, reference.v_model] == first_two
    choose_feature(panel, "age")
    protected, reference = controls(panel)
    assert isinstance(protected, v.RangeSlider)
    low, high, mid = frame["age"].min(), frame["age"].max(), frame["age"].median()
    assert protected.v_model == [low, mid] and reference.v_model == [mid, high]
    assert (protected.min, protected.max) == (low, high) and protected.step == 0.1
    choose_feature(panel, "sex")
    protected, reference = controls(panel)
    assert isinstance(protected, v.Select)
    assert panel.category_type["sex"] is str and panel.tmp_type == "categorical"


def test_rows_texts_names_and_reading_back(panel):
    add_group(panel, "sex", "Female", "Male")
    add_group(panel, "age", [18, 40.5], [40.5, 90])
    add_group(panel, "g", 1, 0)
    add_group(panel, "score", 2.5, 0.5)
    rows = live_rows(panel)
    assert [row_texts(r) for r in rows] == [
        ["sex", "Protected: Female", "Reference: Male"],
        ["age", "Protected: [18, 40.5]", "Reference: [40.5, 90]"],
        ["g", "Protected: 1", "Reference: 0"],
        ["score", "Protected: 2.5", "Reference: 0.5"]]
    config = panel.get_group_config()
    assert list(config) == ["sex", "age", "g", "score"]
    assert config["sex"] == {"feature": "sex", "protected": "Female", "reference": "Male"}
    assert config["g"]["protected"] == 1 and type(config["g"]["protected"]) is int
    assert config["score"]["protected"] == 2.5 and type(config["score"]["protected"]) is float
    assert config["age"]["protected"] == {"lower": 18, "upper": 40.5,
                                          "lower_inclusive": True, "upper_inclusive": True}
    assert config["age"]["reference"] == {"lower": 40.5, "upper": 90,
                                          "lower_inclusive": False, "upper_inclusive": True}
    assert panel.get_group_config() == config

    # Two rows of one feature get composed names; deleting one renames the other.
    add_group(panel, "sex", "Male", "Female")
    names = list(panel.get_group_config())
    assert "sex(Ref:Male Pro:Female)" in names and "sex(Ref:Female Pro:Male)" in names
    before = len(rows_area(panel).children)
    delete_row(live_rows(panel)[-1])
    assert len(rows_area(panel).children) == before
    assert "d-none" in (rows_area(panel).children[-1].class_ or "")
    assert list(panel.get_group_config())[0] == "sex"


@pytest.mark.parametrize("protected, reference, flags", [
    # (protected lower, upper inclusive), (reference lower, upper inclusive)
    ([30, 40.5], [40.5, 60], ((False, True), (False, False))),
    ([40.5, 60], [30, 40.5], ((False, False), (False, True))),
    ([30, 50], [40, 60], ((False, False), (False, False))),
    ([30, 35], [45, 60], ((False, False), (False, False))),
])
def test_range_inclusive_flags(panel, protected, reference, flags):
    add_group(panel, "age", protected, reference)
    entry = panel.get_group_config()["age"]
    got = ((entry["protected"]["lower_inclusive"], entry["protected"]["upper_inclusive"]),
           (entry["reference"]["lower_inclusive"], entry["reference"]["upper_inclusive"]))
    assert got == flags


def test_range_from_the_minimum_leaves_no_sample_outside_both_groups(panel):
    frame = panel.ds.protected_data
    low, high, mid = frame["age"].min(), frame["age"].max(), frame["age"].median()
    choose_feature(panel, "age")
    add_button(panel).fire_event("click", {})  # the initial [min, median] and [median, max]
    entry = panel.get_group_config()["age"]
    assert entry["protected"]["lower"] == low and entry["reference"]["upper"] == high

    def member(part):
        above = frame["age"] >= part["lower"] if part["lower_inclusive"] else \
            frame["age"] > part["lower"]
        below = frame["age"] <= part["upper"] if part["upper_inclusive"] else \
            frame["age"] < part["upper"]
        return above & below

    protected, reference = member(entry["protected"]), member(entry["reference"])
    assert (protected | reference).all() and not (protected & reference).any()
    assert (frame["age"] == low).any() and protected[frame["age"] == low].all()
    assert mid == entry["protected"]["upper"]


def test_category_with_colon_and_boolean_categories():
    ws = Experiment(uid())
    frame = planted_frame()
    frame["label"] = np.where(frame["g"] == 1, "A: B", "C")
    frame["flag"] = frame["g"] == 1
    ds = FrameStore(name=uid("ds"))
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_protected_features(["label", "flag"])
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ws.data_load(ds)
    register_model(ws.ds, uid("m"))
    panel = open_panel(ws)
    add_group(panel, "label", "A: B", "C")
    assert panel.get_group_config()["label"] == {"feature": "label", "protected": "A: B",
                                                 "reference": "C"}
    add_group(panel, "flag", False, True)
    entry = panel.get_group_config()["flag"]
    assert entry["protected"] is False and entry["reference"] is True


def test_group_checks_run_when_the_groups_change(panel, monkeypatch):
    from trelvo.dashboard.panels import equity_panel

    add_group(panel, "age", [30, 40], [40, 60])
    add_group(panel, "g", 1, 0)
    calls = []
    real = equity_panel.check_type
    monkeypatch.setattr(equity_panel, "check_type", lambda df: calls.append(1) or real(df))
    first = panel.get_group_config()
    assert len(calls) == 2
    for _ in range(3):
        assert panel.get_group_config() == first
    assert len(calls) == 2
    first["g"]["protected"] = 99  # the caller's copy: the next reading is not affected
    assert panel.get_group_config()["g"]["protected"] == 1
    delete_row(live_rows(panel)[0])
    assert list(panel.get_group_config()) == ["g"] and len(calls) == 3


def test_adding_a_row_empties_the_test_tabs_but_not_diagnose(panel):
    for key in ("metrics", "diagnose", "two_sample_test", "thresholding", "binning"):
        panel.switch_dict[key]["output_area"] = ["drawn"]
    add_group(panel, "g", 1, 0)
    assert [panel.switch_dict[k]["output_area"] for k in
            ("metrics", "diagnose", "two_sample_test", "thresholding", "binning")] == [
        [], ["drawn"], [], [], []]
    for key in ("metrics", "two_sample_test"):
        panel.switch_dict[key]["output_area"] = ["drawn"]
    delete_row(live_rows(panel)[0])
    assert panel.switch_dict["metrics"]["output_area"] == ["drawn"]


# -- test tabs -----------------------------------------------------------------------------------

def spy(panel, method):
    calls = []
    real = getattr(panel.ts, method)

    def wrapped(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    setattr(panel.ts, method, wrapped)
    return calls


@pytest.fixture
def drawn(monkeypatch):
    """The chart configurations handed to the chart library, in order."""
    import figvane

    charts = []
    monkeypatch.setattr(figvane, "figvane_plot", lambda chart: charts.append(chart))
    return charts


def test_metrics_tab_runs_once_and_reruns_on_changed_groups(panel, drawn):
    add_group(panel, "g", 1, 0)
    calls = spy(panel, "diagnose_fairness")
    switch(panel, 1)
    assert panel.last_error is None
    assert calls == [{"group_config": panel.get_group_config(), "dataset": "test",
                      "metric": "AIR"}]
    latest = panel.switch_dict["metrics"]["latest_result"]
    assert isinstance(latest, ValidationResult)
    assert latest.options["figsize"] == {"height": panel.flex_height(),
                                         "width": panel.flex_width()}
    assert drawn and drawn[-1] is latest.options
    # The planted disparity is found for g only.
    assert latest.table.loc["AIR", "g"] < 0.8
    switch(panel, 0)
    switch(panel, 1)
    assert len(calls) == 1  # unchanged groups: nothing recomputed
    add_group(panel, "sex", "Female", "Male")
    switch(panel, 1)
    assert len(calls) == 2 and list(calls[-1]["group_config"]) == ["g", "sex"]


def test_metrics_ks_bar_chart_of_one_model(panel):
    add_group(panel, "g", 1, 0)
    add_group(panel, "sex", "Female", "Male")
    panel.param_dict["metrics"]["metric"]["output"] = "KS"
    calls = spy(panel, "diagnose_fairness")
    switch(panel, 1)
    assert calls[0]["metric"] is None
    chart = panel.switch_dict["metrics"]["latest_result"].options
    assert chart["yAxis"][0]["name"] == "KS" and chart["tooltip"]["precision"] == 4
    assert len(chart["series"][0]["data"]) == 2


def test_two_models_compare_and_only_two_tabs():
    ws, names = workspace(n_models=2)
    panel = open_panel(ws)
    assert panel.single_model  # the first model is preselected
    panel.model_select.fire_event("change", names)
    assert panel.last_error is None and not panel.single_model
    assert [t.disabled for t in panel.selected_item.children] == [False, False] + [True] * 4
    add_group(panel, "g", 1, 0)
    calls = spy(panel, "compare_fairness")
    switch(panel, 1)
    assert panel.last_error is None and calls[0]["metric"] == "AIR"
    panel.param_dict["metrics"]["metric"]["output"] = "KS"
    panel._update_metrics()
    assert calls[-1]["metric"] is None
    # Choosing one model enables the other tabs, with a one-model suite.
    panel.model_select.fire_event("change", names[:1])
    assert panel.last_error is None and panel.single_model
    assert [t.disabled for t in panel.selected_item.children] == [False] * 6
    assert panel.ts is not None and panel.models[0].name == names[0]
    assert panel.selected_item.v_model == 0


def test_dataset_change_rewrites_metric_settings_and_split_change_resets(monkeypatch):
    ws, names = workspace()
    ws.support_multiple_datasets()
    other = planted_dataset(uid("reg"), "Regression")
    other.register()
    register_model(other, uid("r"), "Regression")
    panel = open_panel(ws)
    assert other.name in panel.dataset_list
    add_group(panel, "g", 1, 0)
    switch(panel, 1)
    panel.dataset_select.v_model = other.name
    panel.dataset_select.fire_event("change", other.name)
    assert panel.last_error is None
    assert panel.ds.name == other.name and panel.ds.task_type == "Regression"
    assert panel.param_dict["metrics"]["metric"]["info"] == ["SMD", "KS"]
    assert panel.param_dict["binning"]["metric"]["default"] == "SMD"
    assert panel.param_dict["thresholding"]["performance_metric"]["info"] == REGRESSION_METRICS
    assert panel.param_dict["binning"]["bins"]["default"] == "10"
    assert panel.selected_item.v_model == 0 and panel.single_model
    # The editor is rebuilt for the new data set: no rows left.
    assert live_rows(panel) == [] and panel.get_group_config() == {}
    before = panel.ts
    panel.data_select.fire_event("change", "train")
    assert panel.last_error is None and panel.ts is not before
    assert panel.selected_item.v_model == 0


def test_loading_check_receives_the_selected_model_names(shared_ws, monkeypatch):
    seen = []
    real = EquityPanel.get_loading_error

    def record(self, model_selected=None, require_protected=False):
        seen.append((model_selected, require_protected))
        return real(self, model_selected=model_selected, require_protected=require_protected)

    monkeypatch.setattr(EquityPanel, "get_loading_error", record)
    panel = open_panel(shared_ws[0])
    assert seen == [(shared_ws[1], True)]
    tested = panel.models
    panel.model_select.fire_event("change", [])
    assert seen[-1][0] == []
    # refused: the models tested so far stay, the alert says why
    assert "No model is selected" in texts(messages(panel))[-1]
    assert panel.models == tested and panel.model_select.v_models == shared_ws[1]


def test_diagnose_table_sorted_by_unfairness_and_row_click(panel):
    add_group(panel, "g", 1, 0)
    add_group(panel, "sex", "Female", "Male")
    panel.param_dict["diagnose"]["binning_method"]["output"] = "Uniform"
    calls = spy(panel, "diagnose_segment_equity")
    switch(panel, 2)
    assert panel.last_error is None
    assert len(calls) == 1
    assert calls[0]["method"] == "uniform" and calls[0]["bins"] == 5
    assert calls[0]["metric"] == "AIR"
    assert calls[0]["features"] == tuple((f,) for f in panel.ds.feature_names)
    grid = panel.data_grid
    assert grid.headers == ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak", "Group"]
    assert 0 < len(grid.desserts) <= 10 and grid.selected_idx == 0
    values = [abs(row[3]) if row[3] is not None else 100 for row in grid.desserts]
    assert values == sorted(values)
    assert all(row[3] is None or round(row[3], 4) == row[3] for row in grid.desserts)
    assert {row[6] for row in grid.desserts} <= {"g", "sex"}
    latest = panel.switch_dict["diagnose"]["latest_result"]
    assert "grid" in latest.options

    # A click on a numerical feature's row: the axis shows the interval's lower bound
    # through the named formatter, never script text.
    numeric = [i for i, row in enumerate(grid.desserts)
               if panel.ds.feature_types[panel.ds.feature_names.index(row[0])] == "numerical"]
    assert numeric
    grid.vue_click_row(numeric[0])
    assert panel.last_error is None and grid.selected_idx == numeric[0]
    chart = panel.switch_dict["diagnose"]["latest_result"].options
    label = chart["xAxis"][1]["axisLabel"]
    assert label["fvFormatter"] == "interval_lower" and label["rotate"] == 0
    assert "formatter_func" not in label and "formatter" not in label
    assert [(g["left"], g["containLabel"]) for g in chart["grid"][:2]] == [("15%", False)] * 2
    assert chart["figsize"] == {"height": panel.flex_height(cols=2),
                                "width": panel.flex_width(cols=2)}
    assert "function" not in repr(chart) and "return value" not in repr(chart)
    switch(panel, 0)
    switch(panel, 2)
    assert len(calls) == 1  # unchanged groups


def test_two_sample_test_cards_and_stored_result(panel, drawn):
    add_group(panel, "g", 1, 0)
    add_group(panel, "sex", "Female", "Male")
    calls = spy(panel, "diagnose_fairness")
    switch(panel, 3)
    assert panel.last_error is None
    assert calls == [{"group_config": panel.get_group_config(), "dataset": "test"}]
    assert len(panel.two_sample_test_output_widgets.children) == 2
    latest = panel.switch_dict["two_sample_test"]["latest_result"]
    assert "fairness" in latest.options and "table" in vars(latest)
    assert drawn == [latest.options["g"], latest.options["sex"]]
    assert latest.options["g"]["figsize"]["width"] == panel.flex_width(cols=2)
    switch(panel, 0)
    switch(panel, 3)
    assert len(calls) == 1


def test_mitigation_tabs_arguments_results_and_register(panel):
    add_group(panel, "g", 1, 0)
    cut = spy(panel, "diagnose_equity_cutoffs")
    switch(panel, 4)
    assert panel.last_error is None
    assert cut[0]["proba_cutoff"] == 30 and cut[0]["favorable_label"] == 1
    assert cut[0]["metric"] == "AIR"
    assert cut[0]["performance_metric"] == CLASSIFICATION_METRICS[0]
    assert len(panel.thresholding_output_widgets.children) == 1
    assert isinstance(panel.switch_dict["thresholding"]["latest_result"].table, dict)
    panel.param_dict["binning"]["binning_method"]["output"] = "Uniform"
    rebin = spy(panel, "diagnose_equity_rebin")
    switch(panel, 5)
    assert panel.last_error is None
    assert rebin[0]["binning_method"] == "uniform" and rebin[0]["bins"] == 10
    latest = panel.switch_dict["binning"]["latest_result"]
    assert isinstance(latest.table, pd.DataFrame) and "g" in latest.table.columns
    assert len(panel.binning_output_widgets.children) == 1
    panel.register_test_general()
    names = panel.experiment.list_testsuite()["Name"].tolist()
    assert "diagnose_equity_rebin" in names


def test_empty_group_update_changes_nothing(panel):
    for update in (panel._update_metrics, panel._update_diagnose,
                   panel._update_two_sample_test, panel._update_thresholding,
                   panel._update_binning):
        update()
    assert all("group_config" not in r and r["latest_result"] is None
               for r in panel.switch_dict.values())
    assert not hasattr(panel, "data_grid")


def test_workspace_without_data_opens_with_loading_alerts():
    ws = Experiment(uid())
    widget = ws.test_fairness()
    assert isinstance(widget, v.Card)
    import gc
    panel = [o for o in gc.get_objects() if type(o) is EquityPanel and o.experiment is ws][0]
    assert panel.param_dict["metrics"]["metric"]["default"] == "AIR"
    assert panel.param_dict["thresholding"]["performance_metric"]["default"] == \
        CLASSIFICATION_METRICS[0]
    assert not panel.single_model and panel.models == []
    assert [t.disabled for t in panel.selected_item.children] == [False, False] + [True] * 4
    assert texts(alert_area(panel).children)
    assert panel.get_group_config() == {}


def planted_segments(metric, values):
    """A stand-in slicing result: one segment per value, features alternating x / g."""
    features = ["x" if i % 2 == 0 else "g" for i in range(len(values))]
    table = pd.DataFrame({"Feature": features, "Segment": ["s%d" % i for i in range(len(values))],
                          "Size": [10] * len(values), metric: values,
                          "Threshold": [0.8] * len(values), "Weak": [False] * len(values)})

    def chart():
        return {"chart_id": "c", "grid": [{}, {}], "xAxis": [{}, {"axisLabel": {"rotate": 45}}],
                "series": []}

    return ValidationResult(key="diagnose_segment_equity", table={"g": table},
                            options={"x": {"g": chart()}, "g": {"g": chart()}})


@pytest.mark.parametrize("metric, values, order", [
    # SMD: largest absolute value first, a missing value as 0.
    ("SMD", [5.0, -40.0, np.nan, 12.3456789, -0.5], [-40.0, 12.3457, 5.0, -0.5, None]),
    # Ratios: smallest absolute value first, a missing value as 100.
    ("AIR", [0.9, np.nan, 0.123456, 1.5, 0.6], [0.1235, 0.6, 0.9, 1.5, None]),
])
def test_diagnose_sorts_least_fair_first(panel, drawn, metric, values, order):
    add_group(panel, "g", 1, 0)
    panel.param_dict["diagnose"]["metric"]["output"] = metric
    result = planted_segments(metric, values)
    panel.ts.diagnose_segment_equity = lambda **kwargs: result
    switch(panel, 2)
    assert panel.last_error is None
    assert [row[3] for row in panel.data_grid.desserts] == order
    assert [row[6] for row in panel.data_grid.desserts] == ["g"] * len(values)
    # Row 0 drawn; a categorical feature (g) keeps its axis labels.
    rows = panel.data_grid.desserts
    first_cat = [i for i, row in enumerate(rows) if row[0] == "g"][0]
    panel.data_grid.vue_click_row(first_cat)
    label = drawn[-1]["xAxis"][1]["axisLabel"]
    assert label == {"rotate": 45}
    first_num = [i for i, row in enumerate(rows) if row[0] == "x"][0]
    panel.data_grid.vue_click_row(first_num)
    assert drawn[-1]["xAxis"][1]["axisLabel"] == {"rotate": 0, "fvFormatter": "interval_lower"}
    assert panel.switch_dict["diagnose"]["latest_result"].options == drawn[-1]
