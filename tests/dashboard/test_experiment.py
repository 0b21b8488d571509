import ast
import os
import shutil
import subprocess
import sys
import textwrap
import types
import uuid

import mlflow
import numpy as np
import pandas as pd
import pytest

from trelvo.dashboard import experiment as experiment_module
from trelvo.dashboard.experiment import Experiment
from trelvo.data.frame_store import FrameStore
from trelvo.exceptions import EmptyDataset
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils import registry
from trelvo.utils.constants import TRELVO_DATASET_TAG
from trelvo.utils.mlflow import open_mlflow_store
from trelvo.utils.results import ValidationResult

DEMOS = ["Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"]
WORKSPACE_TAG_KEYS = ["md_datasets", "raw_dataset", "models", "single_dataset"]


# -- stores --------------------------------------------------------------------------------
#
# Creating a tracking database takes seconds, so one empty database is made per
# module and copied. Most tests share one store (with the demonstration data
# sets registered once) and keep apart by unique names; tests that need an
# empty store take ``fresh_home``.

@pytest.fixture(scope="module")
def _template_db(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("mlflow_template"))
    before = os.environ.get("MLFLOW_HOME")
    os.environ["MLFLOW_HOME"] = home
    try:
        open_mlflow_store()
    finally:
        if before is None:
            del os.environ["MLFLOW_HOME"]
        else:
            os.environ["MLFLOW_HOME"] = before
    return os.path.join(home, "trelvo.db")


def _home_from(template, folder):
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(template, os.path.join(folder, "trelvo.db"))
    return folder


@pytest.fixture(scope="module")
def _module_home(_template_db, tmp_path_factory):
    return _home_from(_template_db, str(tmp_path_factory.mktemp("mlflow_home")))


@pytest.fixture(autouse=True)
def _isolated_mlflow_home(_module_home, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", _module_home)


@pytest.fixture
def fresh_home(_template_db, tmp_path, monkeypatch):
    home = _home_from(_template_db, str(tmp_path / "fresh_home"))
    monkeypatch.setenv("MLFLOW_HOME", home)
    return home


def uid(prefix="ws"):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:10])


@pytest.fixture
def ws():
    return Experiment(uid())


@pytest.fixture(scope="module")
def shared_ws(_module_home):
    """One workspace for the tests that only read it or set what they test first."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _module_home)
        return Experiment(uid())


def tags_of(exp):
    return dict(exp.get_mlflow_experiment().tags)


def small_dataset(name, seed=0, n_rows=60):
    """y = 2a - b + noise: a tiny regression data set, split 3:1."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 3)), columns=["a", "b", "c"])
    frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=n_rows)
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def registered(name):
    return name in FrameStore().list_registered_data()["Name"].tolist()


def registered_model_names():
    return registry.list_registered_models_()["Name"].tolist()


def result(data="ds", model="m", inputs=None):
    return ValidationResult(key="diagnose_accuracy_table", data=data, model=model,
                            inputs={"dataset": "test"} if inputs is None else inputs,
                            table=pd.DataFrame({"MSE": [0.5]}))


# -- construction and tags -----------------------------------------------------------------

def test_new_workspace_state():
    name = uid()
    exp = Experiment(name)
    assert tags_of(exp) == {"md_datasets": "{}", "raw_dataset": "", "models": "{}",
                            "single_dataset": "True"}
    assert exp.name == name and exp.clear_tag is False and exp.register_name is None
    assert exp.ds.data is None and not hasattr(exp, "md_data_name")
    assert mlflow.get_experiment_by_name(name).experiment_id == exp.experiment_id
    # The suite shares the workspace's experiment; the zoo has one of its own.
    assert exp.fs.experiment_id == exp.experiment_id
    assert exp.mz.experiment_id != exp.experiment_id
    assert exp.mz.dataset is not exp.ds


def test_default_name():
    assert Experiment().name == "Experiment"


@pytest.mark.parametrize("name", [None, 5, b"ws", type("Text", (str,), {})("ws")])
def test_name_must_be_exactly_text(name):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str"):
        Experiment(name)


def test_a_name_mlflow_refuses():
    with pytest.raises(ValueError, match="^Cannot open the workspace ''"):
        Experiment("")


def test_reopen_keeps_id_and_tags_and_reloads_the_raw_data_set():
    name = uid()
    first = Experiment(name)
    first.data_load("Demo-BikeShare")
    before = tags_of(first)
    second = Experiment(name)
    assert second.experiment_id == first.experiment_id
    assert tags_of(second) == before
    assert second.ds.data is not None and second.ds.name == "Demo-BikeShare"
    assert second.md_data_name == "Demo-BikeShare_md_" + name
    assert second.register_name is None and second.clear_tag is False


def store_experiment_names():
    """Every experiment name of the store, deleted ones included."""
    return sorted(e.name for e in mlflow.search_experiments(view_type=mlflow.entities.ViewType.ALL))


def test_opening_a_workspace_adds_no_experiment_but_its_own():
    Experiment(uid())  # the first workspace of the store also registers the demonstration data
    before = store_experiment_names()
    name = uid()
    first = Experiment(name)
    assert store_experiment_names() == sorted(before + [name])
    again = Experiment(name)
    assert store_experiment_names() == sorted(before + [name])
    assert first.mz.experiment_id is None and again.mz.experiment_id is None
    assert again.mz.list_registered_models().columns[0] == "Name"  # listing makes none either
    assert store_experiment_names() == sorted(before + [name])


def test_single_dataset_false_survives_construction(ws):
    ws.support_multiple_datasets()
    assert tags_of(Experiment(ws.name))["single_dataset"] == "False"


def test_missing_single_dataset_tag_is_added(ws):
    ws.mlflow_client.delete_experiment_tag(ws.experiment_id, "single_dataset")
    Experiment(ws.name)
    assert tags_of(ws)["single_dataset"] == "True"


def test_deleted_workspace_is_restored_and_cleared(ws):
    ws.support_multiple_datasets()
    ws.data_load("Demo-BikeShare")
    ws.link_dataset("Demo-CalHouse", md=True)
    ws.register_testsuite("acc", result())
    mlflow.MlflowClient().delete_experiment(ws.experiment_id)
    again = Experiment(ws.name)
    assert again.experiment_id == ws.experiment_id and again.clear_tag is True
    assert mlflow.get_experiment(ws.experiment_id).lifecycle_stage == "active"
    assert tags_of(again) == {"md_datasets": "", "raw_dataset": "", "models": "",
                              "single_dataset": "True"}
    assert again.ds.data is None and len(again.list_testsuite()) == 0


@pytest.mark.parametrize("owner", ["model zoo", "data set registry"])
def test_experiments_of_zoos_and_registries_are_not_opened_as_workspaces(owner):
    if owner == "model zoo":
        name = ModelRoster(FrameStore(), experiment_name=uid("zoo")).experiment_name
    else:
        registry.get_dataset_experiment_id()  # the registry's experiment, made on first use
        name = registry.DATASET_REGISTRY_EXPERIMENT
    before = dict(mlflow.get_experiment_by_name(name).tags)
    with pytest.raises(ValueError, match="is not a workspace"):
        Experiment(name)
    assert dict(mlflow.get_experiment_by_name(name).tags) == before


def test_demonstration_data_sets(ws, monkeypatch):
    for demo in DEMOS:
        assert registered(demo)
    calls = []
    real = FrameStore.register
    monkeypatch.setattr(FrameStore, "register",
                        lambda self, **kw: calls.append(kw["name"]) or real(self, **kw))
    ws._register_bulitin_dataset()
    assert calls == []
    FrameStore().delete_registered_data("Demo-CalHouse")
    Experiment(ws.name)
    assert calls == ["Demo-CalHouse"] and registered("Demo-CalHouse")
    loaded = FrameStore()
    loaded.load_registered_data("Demo-CalHouse")
    assert loaded.data.shape[0] > 1000


# A workspace keeps to the store it was built on.
BOUND_CALLS = {
    "link a data set": lambda ws: ws.link_dataset("X"),
    "link a processed data set": lambda ws: ws.link_dataset("X", md=True),
    "unlink a processed data set": lambda ws: ws.unlink_dataset("X", md=True),
    "several data sets": lambda ws: ws.support_multiple_datasets(),
    "delete a model": lambda ws: ws.delete_model("m", "X"),
    "register a model": lambda ws: ws.register_model("m"),
    "clear": lambda ws: ws.clear(),
    "read its tags": lambda ws: ws.get_mlflow_experiment(),
}


@pytest.mark.parametrize("call", sorted(BOUND_CALLS))
def test_a_workspace_whose_store_folder_moved_leaves_the_new_store_there_alone(
        fresh_home, _template_db, monkeypatch, call):
    monkeypatch.setattr(Experiment, "_register_bulitin_dataset", lambda self: None)
    ws = Experiment("mine")
    ws.mz.add_model(TrElasticNet(), name="m")
    os.rename(fresh_home, fresh_home + "-moved")
    _home_from(_template_db, fresh_home)  # a new store in the old folder
    other = Experiment("someone_else")
    assert other.experiment_id == ws.experiment_id
    before = tags_of(other)
    with pytest.raises(RuntimeError) as raised:
        BOUND_CALLS[call](ws)
    assert str(raised.value).startswith("The MLflow store in %r no longer holds the experiment "
                                        "'mine' (id %s) of this workspace" % (fresh_home,
                                                                              ws.experiment_id))
    assert "Build the workspace again" in str(raised.value)
    assert tags_of(other) == before
    assert registered_model_names() == [] and len(store_experiment_names()) == 2


def test_a_workspace_keeps_to_its_store_after_the_home_changed(fresh_home, tmp_path,
                                                               monkeypatch):
    monkeypatch.setattr(Experiment, "_register_bulitin_dataset", lambda self: None)
    ws = Experiment("mine")
    ds = small_dataset("wsdata")
    zoo = ModelRoster(ds, name="wszoo")
    zoo.add_model(TrElasticNet().fit(*ds.get_X_y_data("train")[:2]), name="m")
    elsewhere = str(tmp_path / "elsewhere")
    monkeypatch.setenv("MLFLOW_HOME", elsewhere)

    ws.register_model("m", modelzoo=zoo)
    assert tags_of(ws)["models"] == "wsdata:m"
    pickles = [name for _, _, found in os.walk(fresh_home) for name in found if name == "m.pkl"]
    assert len(pickles) == 1 and zoo.load_registered_model("m").name == "m-1"
    ws.delete_model("m", "wsdata")
    assert tags_of(ws)["models"] == "" and zoo.list_registered_models().empty
    ws.link_dataset("X", md=True)
    assert tags_of(ws)["md_datasets"] == "X"
    assert not os.path.exists(elsewhere)  # nothing of the workspace went there


def test_panels_opened_on_a_workspace_keep_to_its_store_after_the_home_changed(
        fresh_home, tmp_path, monkeypatch):
    from trelvo.dashboard.panels.prep_panel import PrepPanel
    from trelvo.dashboard.panels.roster_panel import RosterPanel

    monkeypatch.setattr(Experiment, "_register_bulitin_dataset", lambda self: None)
    ws = Experiment("mine")
    ws.data_load(small_dataset("wsdata"), override=True)
    elsewhere = str(tmp_path / "elsewhere")
    monkeypatch.setenv("MLFLOW_HOME", elsewhere)

    ws.data_summary()
    prep = PrepPanel(experiment=ws, data_select_disable=True)
    prep.show_panel()
    prep.dp.table.vue_select_rows(["a", "b", "c"])
    settings = prep.dp.other_setting_widget
    settings.split_check.v_model = True
    settings.register_check.v_model = True
    settings.register_field.v_model = "proc"
    settings.run_btn.fire_event("click", None)  # the run registers the processed data set
    assert prep.last_error is None and prep.dp.status == "success"
    assert tags_of(ws)["md_datasets"] == "proc_mine"
    assert ws.get_dataset(processed=True).raw_data.shape == (60, 4)
    roster = RosterPanel(experiment=ws, data_select_disable=True)
    roster.show_panel()
    assert roster.dataset_list == ["wsdata", "proc_mine"]
    roster.dataset_select.fire_event("change", "proc_mine")
    assert roster.last_error is None and roster.ds.name == "proc_mine" and roster.ds.splitted
    assert not os.path.exists(elsewhere)  # nothing the panels did went there


# -- the tag rule --------------------------------------------------------------------------

@pytest.mark.parametrize("key, stored, name, expected", [
    ("raw_dataset", "a,b", "c", "c"),
    ("raw_dataset", "", "c", "c"),
    ("models", "{}", "d:m", "d:m"),
    ("md_datasets", "", "x", "x"),
    ("models", "d:m", "d:n", "d:m,d:n"),
    ("models", "d:m,d:n", "d:m", "d:m,d:n"),
    ("md_datasets", "b,a", "c", "b,a,c"),
    ("md_datasets", "b,b,a", "b", "b,a"),
    ("fresh_key", None, "v", "v"),
])
def test_set_experiment_tag(shared_ws, key, stored, name, expected):
    if stored is not None:
        shared_ws.mlflow_client.set_experiment_tag(shared_ws.experiment_id, key, stored)
    shared_ws._set_experiment_tag_(key, name)
    assert tags_of(shared_ws)[key] == expected


def test_merged_names_keep_their_order_in_every_kernel(ws):
    for name in ["zeta", "alpha", "mid", "alpha"]:
        ws.link_dataset(name, md=True)
    assert tags_of(Experiment(ws.name))["md_datasets"] == "zeta,alpha,mid"


def test_tag_rule_refuses_bad_arguments(shared_ws):
    before = tags_of(shared_ws)
    with pytest.raises(ValueError, match="may not contain one"):
        shared_ws._set_experiment_tag_("md_datasets", "a,b")
    for args in [(None, "x"), ("models", None), ("models", 1)]:
        with pytest.raises(TypeError, match="has incorrect type"):
            shared_ws._set_experiment_tag_(*args)
    assert tags_of(shared_ws) == before


# -- listing -------------------------------------------------------------------------------

def test_list_experiments_hides_zoos_suites_and_the_registry_workspace(ws):
    AuditBench(name=uid("suite"))
    Experiment(TRELVO_DATASET_TAG)
    listing = ws.list_experiments()
    assert listing.columns.tolist() == ["id", "name", "creation_time", "last_update_time",
                                        "tags"]
    names = listing["name"].tolist()
    assert names.count(ws.name) == 1
    assert TRELVO_DATASET_TAG not in names
    assert not any(n.startswith(("modelzoo-", "suite-")) for n in names)
    assert registry.DATASET_REGISTRY_EXPERIMENT not in names
    row = listing[listing["name"] == ws.name].iloc[0]
    assert row["id"] == ws.experiment_id and ast.literal_eval(row["tags"]) == tags_of(ws)


def test_list_experiments_pages_through_every_experiment(ws, monkeypatch):
    names = [Experiment(uid()).name for _ in range(3)]
    pages = []
    real = ws.mlflow_client.search_experiments

    def one_per_page(**kwargs):
        page = real(max_results=1, **kwargs)
        pages.append(len(page))
        return page

    monkeypatch.setattr(ws.mlflow_client, "search_experiments", one_per_page)
    listed = ws.list_experiments()["name"].tolist()
    assert set(names + [ws.name]) <= set(listed)
    assert len(pages) > len(listed) and set(pages) <= {0, 1}


def test_list_experiments_with_nothing_to_show(fresh_home):
    exp = Experiment(TRELVO_DATASET_TAG)
    exp.mlflow_client.delete_experiment("0")  # MLflow's default experiment
    listing = exp.list_experiments()
    assert listing.shape == (0, 0)


# -- data sets -----------------------------------------------------------------------------

def test_data_load_by_name(ws):
    ws.data_load("Demo-BikeShare")
    assert tags_of(ws)["raw_dataset"] == "Demo-BikeShare"
    assert ws.ds.name == "Demo-BikeShare" and ws.ds.data is not None
    assert ws.md_data_name == "Demo-BikeShare_md_" + ws.name and ws.register_name is None


def test_second_data_load_needs_override(ws):
    ws.data_load("Demo-BikeShare")
    ws.register_testsuite("acc", result())
    before, ds = tags_of(ws), ws.ds
    with pytest.raises(ValueError, match=r"^run exp.clear\(\) or set override to True first$"):
        ws.data_load("Demo-CalHouse")
    assert tags_of(ws) == before and ws.ds is ds
    ws.data_load("Demo-CalHouse", override=True)
    assert tags_of(ws)["raw_dataset"] == "Demo-CalHouse" and ws.ds.name == "Demo-CalHouse"
    assert len(ws.list_testsuite()) == 0


def test_raw_dataset_braces_count_as_none(ws):
    ws.mlflow_client.set_experiment_tag(ws.experiment_id, "raw_dataset", "{}")
    ws.data_load("Demo-SimuCredit")
    assert tags_of(ws)["raw_dataset"] == "Demo-SimuCredit"


def test_override_keeps_multiple_mode_and_clear_resets_it(ws):
    ws.support_multiple_datasets()
    ws.data_load("Demo-BikeShare", override=True)
    assert tags_of(ws)["single_dataset"] == "False"
    ws.clear()
    assert tags_of(ws)["single_dataset"] == "True"


@pytest.mark.parametrize("override", [False, True])
def test_refused_data_load_changes_nothing(ws, override):
    if override:
        ws.data_load("Demo-BikeShare")
    ws.link_dataset("Demo-CalHouse", md=True)
    ws.register_testsuite("acc", result())
    taken = small_dataset(uid("taken"))
    taken.register()
    fresh = small_dataset(uid("fresh"))
    before, ds = tags_of(ws), ws.ds

    unknown = uid("unknown")
    with pytest.raises(ValueError, match="^No registered dataset " + unknown + "$"):
        ws.data_load(unknown, override=override)
    with pytest.raises(ValueError, match="^Register name is exist, please change another one$"):
        ws.data_load(taken, override=override)
    with pytest.raises(ValueError, match="^Register name is exist"):
        ws.data_load(fresh, register_name=taken.name, override=override)
    with pytest.raises(ValueError, match="may not contain ',' or ':'"):
        ws.data_load(fresh, register_name="a:b", override=override)
    with pytest.raises(ValueError, match="may not contain"):
        ws.data_load(fresh, register_name="it's", override=override)
    with pytest.raises(EmptyDataset):
        ws.data_load(FrameStore(name=uid("empty")), override=override)
    with pytest.raises(TypeError, match="Argument 'register_name' has incorrect type"):
        ws.data_load(fresh, register_name=5, override=override)

    assert tags_of(ws) == before and ws.ds is ds and ws.register_name is None
    assert len(ws.list_testsuite()) == 1
    assert not registered(fresh.name) and not registered("a:b")


def test_data_load_of_an_object(ws):
    fresh = small_dataset(uid("obj"))
    ws.data_load(fresh, register_name=fresh.name + "-v2")
    assert ws.ds is fresh and ws.register_name == fresh.name + "-v2"
    assert tags_of(ws)["raw_dataset"] == fresh.name + "-v2" and registered(fresh.name + "-v2")
    assert ws.md_data_name == fresh.name + "-v2_md_" + ws.name
    other = Experiment(uid())
    own = small_dataset(uid("own"))
    other.data_load(own)
    assert other.register_name == own.name and registered(own.name)


@pytest.mark.parametrize("call", [
    lambda exp: exp.link_dataset(None),
    lambda exp: exp.link_dataset(3, md=True),
    lambda exp: exp.unlink_dataset(None),
])
def test_link_argument_types(shared_ws, call):
    with pytest.raises(TypeError, match="^Argument 'name' has incorrect type"):
        call(shared_ws)


def test_dataset_info(ws):
    info = ws.get_dataset_info()
    assert list(info) == ["all_feature_names", "task_type", "feature_names", "target_name"]
    assert info == {"all_feature_names": ["", ""], "task_type": "Classification",
                    "feature_names": [], "target_name": ""}
    ws.data_load(small_dataset(uid("info")))
    assert ws.get_dataset_info() == {"all_feature_names": ["a", "b", "c", "y"],
                                     "task_type": "Regression",
                                     "feature_names": ["a", "b", "c"], "target_name": "y"}
    assert ws.get_dataset_info() is not ws.get_dataset_info()


def test_link_and_unlink(ws):
    ws.link_dataset("Demo-BikeShare")
    ws.link_dataset("Demo-CalHouse-processed", md=True)
    ws.link_dataset("Other", md=True)
    ws._set_experiment_tag_("models", "Other:m")
    assert ws.ds.data is None  # linking touches only the tags
    ws.unlink_dataset("Demo-CalHouse")
    assert tags_of(ws)["raw_dataset"] == "Demo-BikeShare"
    # A part of a linked name drops every linked processed data set and the models.
    ws.unlink_dataset("Demo-Cal", md=True)
    assert tags_of(ws)["md_datasets"] == "" and tags_of(ws)["models"] == ""
    ws.unlink_dataset("Demo-BikeShare")
    assert tags_of(ws) == {"md_datasets": "", "raw_dataset": "", "models": "",
                           "single_dataset": "True"}


def test_link_refuses_separators(ws):
    before = tags_of(ws)
    for name, md in [("a,b", True), ("a:b", True), ("a,b", False)]:
        with pytest.raises(ValueError, match="may not contain ',' or ':'"):
            ws.link_dataset(name, md=md)
    assert tags_of(ws) == before


def test_get_dataset(ws):
    ws.data_load("Demo-BikeShare")
    ws.link_dataset("Demo-SimuCredit", md=True)
    ws.link_dataset("Demo-CalHouse", md=True)
    raw = ws.get_dataset()
    assert raw is not ws.ds and raw.name == "Demo-BikeShare" and raw.data is not None
    assert ws.get_dataset(processed=True).name == "Demo-SimuCredit"
    empty = Experiment(uid())
    for processed in (False, True):
        with pytest.raises(ValueError, match="has no (raw|processed) data set"):
            empty.get_dataset(processed=processed)


def test_clear(ws):
    ws.data_load("Demo-BikeShare")
    ws.support_multiple_datasets()
    for index in range(3):
        ws.register_testsuite("t%d" % index, result())
    ws.clear()
    assert ws.ds.data is None and len(ws.list_testsuite()) == 0
    assert tags_of(ws) == {"md_datasets": "", "raw_dataset": "", "models": "",
                           "single_dataset": "True"}
    assert registered("Demo-BikeShare")  # registered data sets stay


# -- models --------------------------------------------------------------------------------

@pytest.fixture
def processed(ws):
    """A workspace with a registered processed data set linked, and its roster."""
    ds = small_dataset(uid("md"))
    ds.register()
    ws.link_dataset(ds.name, md=True)
    roster = ModelRoster(ds, experiment_name=ds.name + ":" + ws.name)
    return ws, ds, roster


def test_get_models_picks_the_versions_of_the_processed_data_set(processed):
    ws, ds, roster = processed
    other = small_dataset(uid("other"), seed=1)
    other_roster = ModelRoster(other)
    shared, foreign = uid("m"), uid("foreign")
    # Version 1 of `shared` belongs to another data set, version 2 to ours.
    other_roster.add_model(TrElasticNet(), name=shared)
    other_roster.register(shared)
    model = TrElasticNet(alpha=0.01)
    roster.add_model(model, name=shared)
    roster.register(shared)
    other_roster.add_model(TrElasticNet(), name=foreign)
    other_roster.register(foreign)

    first, second = ws.get_models(), ws.get_models()
    assert first is not second and first.dataset.name == ds.name
    assert shared in first.list_model_names() and foreign not in first.list_model_names()
    loaded = first.get_model(shared)
    assert loaded.name == shared + "-2" and loaded.get_params()["alpha"] == 0.01
    first.add_model(TrElasticNet(), name="extra")
    assert "extra" not in second.list_model_names() and ws.mz.list_model_names() == []


def test_get_models_without_a_processed_data_set(ws):
    with pytest.raises(ValueError, match="has no processed data set"):
        ws.get_models()
    ws.mlflow_client.delete_experiment_tag(ws.experiment_id, "md_datasets")
    with pytest.raises(KeyError):
        ws.get_models()


def test_register_model(processed):
    ws, ds, roster = processed
    name = uid("m")
    roster.add_model(TrElasticNet(), name=name)
    ws.register_model(name, roster)
    ws.register_model(name, roster)
    assert tags_of(ws)["models"] == ds.name + ":" + name
    assert len(roster.list_registered_models(name)) == 2
    with pytest.raises(ValueError, match="^Model missing not found$"):
        ws.register_model("missing", roster)
    assert tags_of(ws)["models"] == ds.name + ":" + name


def test_register_model_refuses_separators(processed):
    ws, ds, roster = processed
    bad_model = uid("m") + ",x"
    roster.add_model(TrElasticNet(), name=bad_model)
    bad_data = small_dataset(uid("d") + ":x")
    bad_roster = ModelRoster(bad_data)
    good = uid("m")
    bad_roster.add_model(TrElasticNet(), name=good)
    with pytest.raises(ValueError, match="may not contain ','"):
        ws.register_model(bad_model, roster)
    with pytest.raises(ValueError, match="may not contain ',' or ':'"):
        ws.register_model(good, bad_roster)
    assert bad_model not in registered_model_names() and good not in registered_model_names()
    assert tags_of(ws)["models"] == "{}"


def test_delete_model(processed):
    ws, ds, roster = processed
    keep, drop = uid("keep"), uid("drop")
    for name in (keep, drop):
        roster.add_model(TrElasticNet(), name=name)
        ws.register_model(name, roster)
    ws.delete_model(drop, ds.name)
    assert tags_of(ws)["models"] == ds.name + ":" + keep
    assert drop not in registered_model_names() and keep in registered_model_names()


def test_the_workspace_zoo_makes_its_experiment_at_its_first_registration(ws):
    before = store_experiment_names()
    name, other = uid("m"), uid("m")
    ws.mz.add_model(TrElasticNet(alpha=0.02), name=name)
    ws.mz.add_model(TrElasticNet(), name=other)
    ws.register_model(name)
    zoo_id = ws.mz.experiment_id
    zoo = mlflow.get_experiment(zoo_id)
    assert zoo_id != ws.experiment_id and zoo.tags["register_purpose"] == "True"
    assert store_experiment_names() == sorted(before + [zoo.name])
    ws.register_model(name)
    ws.register_model(other)
    assert ws.mz.experiment_id == zoo_id and store_experiment_names() == sorted(before + [zoo.name])
    assert tags_of(ws)["models"] == "dataset:%s,dataset:%s" % (name, other)
    runs = ws.mlflow_client.search_runs([zoo_id])
    assert len(runs) == 3 and {run.info.status for run in runs} == {"FINISHED"}
    assert ws.mz.list_registered_models(name)["Version"].tolist() == [2, 1]
    loaded = ws.mz.load_registered_model(name)
    assert loaded.name == name + "-2" and loaded.get_params()["alpha"] == 0.02
    ws.delete_model(name, "dataset")
    assert name not in registered_model_names() and other in registered_model_names()
    assert tags_of(ws)["models"] == "dataset:" + other


def test_a_refused_registration_leaves_the_workspace_zoo_without_experiment(ws):
    before = store_experiment_names()
    with pytest.raises(ValueError, match="^Model missing not found$"):
        ws.register_model("missing")
    assert ws.mz.experiment_id is None and store_experiment_names() == before


def test_delete_model_tag_cases(ws, monkeypatch):
    calls = []
    monkeypatch.setattr(experiment_module, "delete_registered_model_",
                        lambda **kwargs: calls.append(kwargs))
    ws.mlflow_client.set_experiment_tag(ws.experiment_id, "models", "d:b,d:a,d:b")
    ws.delete_model("zz", "d")
    assert tags_of(ws)["models"] == "d:b,d:a"
    assert calls == [{"mlflow_client": ws.mz.mlflow_client, "name": "zz", "dataset": "d",
                      "experiment_id": ws.mz.experiment_id}]
    ws.mlflow_client.delete_experiment_tag(ws.experiment_id, "models")
    ws.delete_model("a", "d")
    assert "models" not in tags_of(ws) and len(calls) == 2
    with pytest.raises(TypeError, match="Argument 'dataset'"):
        ws.delete_model("a", None)


# -- test results --------------------------------------------------------------------------

def run_tags(ws, name):
    listing = ws.fs.list_registered_tests(name)
    return listing.iloc[-1]["Tags"]


def test_register_testsuite_tags(ws):
    inputs = {"dataset": "test", "alpha": np.float64(0.25), "n": np.int64(3),
              "idx": np.arange(3), "grid": [np.float32(0.5), np.nan], "flag": np.bool_(True),
              "pair": (1, np.int32(2)), "func": len}
    ws.register_testsuite("plain", result(model=["a", np.str_("b")], inputs=inputs))
    tags = run_tags(ws, "plain")
    assert tags["dataset"] == "ds" and tags["model"] == "['a', 'b']"
    assert "array(" not in tags["inputs"] and "np." not in tags["inputs"]
    parsed = ast.literal_eval(tags["inputs"])
    assert parsed["alpha"] == 0.25 and parsed["n"] == 3 and parsed["idx"] == [0, 1, 2]
    assert parsed["grid"] == [0.5, None] and parsed["flag"] is True and parsed["pair"] == (1, 2)
    assert parsed["func"] == str(len)
    ws.register_testsuite("nomodel", result(model=None, data=None))
    assert run_tags(ws, "nomodel")["model"] == "None"


def test_long_inputs_stay_a_literal_within_the_limit(ws):
    inputs = {"dataset": "test", "sample_index": np.arange(5000), "alpha": 0.5}
    ws.register_testsuite("long", result(inputs=inputs))
    text = run_tags(ws, "long")["inputs"]
    assert len(text) <= 8000
    parsed = ast.literal_eval(text)
    assert parsed["dataset"] == "test" and parsed["alpha"] == 0.5
    assert "(%d characters)" % len(repr(list(range(5000)))) in parsed["sample_index"]
    document = ws.fs.load_registered_test("long")
    assert document["inputs"]["sample_index"] == list(range(5000))
    # Too many keys to shorten: the text is cut at the limit.
    many = {"k%05d" % i: i for i in range(2000)}
    ws.register_testsuite("many", result(inputs=many))
    assert len(run_tags(ws, "many")["inputs"]) == 8000


def test_list_and_delete_testsuite(ws):
    empty = ws.list_testsuite()
    assert empty.columns.tolist() == ws.fs.list_registered_tests().columns.tolist()[1:]
    assert len(empty) == 0
    ws.register_testsuite("one", result())
    ws.register_testsuite("two", result())
    listing = ws.list_testsuite()
    assert listing["Name"].tolist() == ["one", "two"] and "Id" not in listing.columns
    run_id = ws.fs.list_registered_tests("one").iloc[0]["Id"]
    ws.delete_testsuite("one", run_id)
    assert ws.list_testsuite()["Name"].tolist() == ["two"]
    with pytest.raises(TypeError, match="Argument 'run_id'"):
        ws.delete_testsuite("two", None)


def test_export_report(ws, tmp_path, monkeypatch):
    ws.register_testsuite("acc", result())
    with pytest.raises(TypeError, match="Argument 'path'"):
        ws.export_report(None)
    monkeypatch.chdir(tmp_path)
    ws.export_report()
    text = (tmp_path / "report.html").read_text(encoding="utf-8")
    assert "acc" in text


def test_report(ws, monkeypatch):
    with pytest.raises(TypeError, match="Argument 'testsuites'"):
        ws.report(("a",))
    if not hasattr(ws.fs, "display_test_results"):
        with pytest.raises(NotImplementedError, match="report page"):
            ws.report()
    calls = []
    monkeypatch.setattr(ws.fs, "display_test_results",
                        lambda **kwargs: calls.append(kwargs) or "page", raising=False)
    selection = []
    assert ws.report(selection) == "page" and ws.report() == "page"
    assert calls[0]["testsuite_name"] == ws.name and calls[0]["test_list"] is selection
    assert calls[1] == {"testsuite_name": ws.name, "test_list": None}


# -- panel openers -------------------------------------------------------------------------

OPENERS = [
    ("data_summary", "profile_panel", "ProfilePanel", False),
    ("data_process", "prep_panel", "PrepPanel", True),
    ("duovar", "duovar_panel", "DuovarPanel", False),
    ("trivar", "cloud_panel", "CloudPanel", False),
    ("eda_multivariate", "multivar_panel", "MultivarPanel", False),
    ("model_compare", "versus_panel", "ModelVersusPanel", True),
    ("model_train", "roster_panel", "RosterPanel", True),
    ("model_tune", "hyperparam_panel", "HyperparamPanel", True),
    ("model_leaderboard", "ranking_panel", "ModelRankingPanel", True),
    ("model_test", "probe_panel", "ModelProbePanel", True),
    ("test_explainability", "insight_panel", "InsightPanel", True),
    ("test_weakness", "weakspot_panel", "WeakspotPanel", True),
    ("test_fairness", "equity_panel", "EquityPanel", True),
]


def fake_panel_module(class_name):
    built = []

    class FakePanel:
        def __init__(self, *args, **kwargs):
            assert not args
            self.kwargs = kwargs
            built.append(self)

        def show_panel(self, *args):
            assert not args
            return ("widget tree", self)

    FakePanel.__name__ = class_name
    module = types.ModuleType("fake")
    setattr(module, class_name, FakePanel)
    return module, built


@pytest.fixture
def fake_panels(monkeypatch):
    imported, built = [], {}
    modules = {}
    for _, module, class_name, _ in OPENERS:
        modules["trelvo.dashboard.panels." + module], built[class_name] = \
            fake_panel_module(class_name)

    def importer(name):
        imported.append(name)
        return modules[name]

    monkeypatch.setattr(experiment_module, "_import_panel_module", importer)
    return imported, built


@pytest.mark.parametrize("tag, expected", [("True", True), ("False", False), (None, False),
                                           ("true", False), ("", False)])
def test_openers_build_their_panel(shared_ws, fake_panels, tag, expected):
    imported, built = fake_panels
    client, experiment_id = shared_ws.mlflow_client, shared_ws.experiment_id
    if tag is None:
        client.delete_experiment_tag(experiment_id, "single_dataset")
    else:
        client.set_experiment_tag(experiment_id, "single_dataset", tag)
    for opener, module, class_name, from_tag in OPENERS:
        widget, panel = getattr(shared_ws, opener)()
        assert widget == "widget tree" and imported[-1] == "trelvo.dashboard.panels." + module
        assert built[class_name] == [panel]
        assert panel.kwargs == {"experiment": shared_ws,
                                "data_select_disable": expected if from_tag else False}


def test_openers_build_a_new_panel_per_call(shared_ws, fake_panels):
    _, built = fake_panels
    first, second = shared_ws.model_train()[1], shared_ws.model_train()[1]
    assert first is not second and built["RosterPanel"] == [first, second]


def test_openers_take_no_argument(shared_ws, fake_panels, monkeypatch):
    monkeypatch.setattr(shared_ws, "get_mlflow_experiment", lambda: pytest.fail("store queried"))
    for opener, *_ in OPENERS:
        with pytest.raises(TypeError):
            getattr(shared_ws, opener)(True)


@pytest.mark.parametrize("opener, module, class_name, from_tag", OPENERS)
def test_missing_panel_is_not_available_yet(shared_ws, monkeypatch, opener, module, class_name,
                                            from_tag):
    monkeypatch.setitem(sys.modules, "trelvo.dashboard.panels." + module, None)
    with pytest.raises(NotImplementedError,
                       match=r"^The .* panel \(%s\) is not available yet\.$" % class_name):
        getattr(shared_ws, opener)()


def test_missing_panel_message(shared_ws, monkeypatch):
    monkeypatch.setitem(sys.modules, "trelvo.dashboard.panels.roster_panel", None)
    with pytest.raises(NotImplementedError) as info:
        shared_ws.model_train()
    assert str(info.value) == "The model training panel (RosterPanel) is not available yet."


def test_errors_inside_a_panel_module_are_not_hidden(shared_ws, monkeypatch):
    def broken(name):
        raise ModuleNotFoundError("No module named 'missing_dependency'",
                                  name="missing_dependency")

    monkeypatch.setattr(experiment_module, "_import_panel_module", broken)
    with pytest.raises(ModuleNotFoundError, match="missing_dependency"):
        shared_ws.model_test()
    monkeypatch.setattr(experiment_module, "_import_panel_module",
                        lambda name: types.ModuleType(name))
    with pytest.raises(ImportError, match="cannot import name 'ModelProbePanel'"):
        shared_ws.model_test()


# -- listings unpickle no model, and the workspace outlives the kernel ---------------------

def test_opening_and_listing_unpickle_no_model(processed, monkeypatch):
    ws, ds, roster = processed
    ws.data_load(ds.name)
    for index in range(3):
        name = uid("m%d" % index)
        roster.add_model(TrElasticNet(), name=name)
        ws.register_model(name, roster)
        ws.register_testsuite("t%d" % index, result())
    loads = []
    monkeypatch.setattr(registry, "pickle",
                        types.SimpleNamespace(loads=lambda data: loads.append(1)))
    reopened = Experiment(ws.name)
    reopened.list_experiments()
    assert len(reopened.list_testsuite()) == 3
    reopened.get_dataset_info()
    assert loads == []


ROUND_TRIP_CHILD = textwrap.dedent("""
    import ast, json, sys
    from trelvo.dashboard.experiment import Experiment
    exp = Experiment(sys.argv[1])
    tags = exp.get_mlflow_experiment().tags
    roster = exp.get_models()
    tests = exp.list_testsuite()
    model = roster.get_model(sys.argv[2])
    print(json.dumps({
        "raw": tags["raw_dataset"], "md": tags["md_datasets"], "models": tags["models"],
        "ds_name": exp.ds.name, "rows": int(exp.ds.data.shape[0]),
        "md_data_name": exp.md_data_name,
        "roster": roster.list_model_names(), "model_name": model.name,
        "coef": [float(c) for c in model.coef_],
        "tests": tests["Name"].tolist(),
        "inputs": ast.literal_eval(tests.iloc[0]["Tags"]["inputs"]),
        "panels": [m for m in sys.modules if m.startswith("trelvo.dashboard.panels.")],
    }))
""")


def test_round_trip_through_a_new_kernel(processed):
    ws, md, roster = processed
    raw = small_dataset(uid("raw"), seed=3)
    ws.data_load(raw)
    model_name = uid("glm")
    model = TrElasticNet(alpha=0.001)
    roster.add_model(model, name=model_name)
    roster.train(model_name)
    ws.register_model(model_name, roster)
    accuracy = AuditBench(dataset=md, model=model).diagnose_accuracy_table()
    ws.register_testsuite("accuracy", accuracy)

    out = subprocess.run([sys.executable, "-c", ROUND_TRIP_CHILD, ws.name, model_name],
                         capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert out.returncode == 0, out.stderr
    found = __import__("json").loads(out.stdout.strip().splitlines()[-1])
    assert found["raw"] == raw.name and found["ds_name"] == raw.name and found["rows"] == 60
    assert found["md"] == md.name and found["models"] == md.name + ":" + model_name
    assert found["md_data_name"] == raw.name + "_md_" + ws.name
    assert found["roster"] == [model_name] and found["model_name"] == model_name + "-1"
    # The planted relation y = 2a - b comes back with the reloaded model.
    assert np.allclose(found["coef"], model.coef_) and abs(found["coef"][0] - 2) < 0.2
    assert found["tests"] == ["accuracy"] and found["inputs"] == accuracy.inputs
    assert found["panels"] == []
