"""A store folder moved away (or cleared, or its database restored in place) under a model zoo and
a test suite built on it."""

import copy
import os
import pickle
import shutil

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils import mlflow as home_mod
from trelvo.utils.results import ValidationResult

from .store_contents import zoo_and_suite


@pytest.fixture
def built(tmp_path, monkeypatch):
    """A zoo with a registered model and a suite with a registered test, in the store at "store"."""
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(10.0), "y": np.arange(10.0) * 0.5}))
    zoo, suite = zoo_and_suite(ds, zoo_name="zoo")
    return dict(home=str(home), ds=ds, zoo=zoo, suite=suite)


CALLS = {
    "zoo register": ("model zoo", lambda b: b["zoo"].register("m")),
    "zoo list": ("model zoo", lambda b: b["zoo"].list_registered_models()),
    "zoo load": ("model zoo", lambda b: b["zoo"].load_registered_model("m")),
    "zoo delete": ("model zoo", lambda b: b["zoo"].delete_registered_model("m", b["ds"].name)),
    "suite register": ("test suite", lambda b: b["suite"].register("t1",
                                                                   ValidationResult(key="k"))),
    "suite list": ("test suite", lambda b: b["suite"].list_registered_tests()),
    "suite load": ("test suite", lambda b: b["suite"].load_registered_test("t0")),
    "suite delete": ("test suite", lambda b: b["suite"].delete_registed_test("t0")),
}


def _refused(built, call):
    what, run = CALLS[call]
    with pytest.raises(RuntimeError) as raised:
        run(built)
    message = str(raised.value)
    assert "The MLflow store in %r no longer holds the experiment" % built["home"] in message
    assert "moved or cleared" in message and "Build the %s again" % what in message


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_store_moved_away_is_no_longer_used_by_what_was_built_on_it(built, call, monkeypatch):
    moved = built["home"] + "-moved"
    os.rename(built["home"], moved)
    _refused(built, call)
    assert not os.path.exists(built["home"])  # nothing was written there on their behalf

    # New objects build a new store in the folder; the old ones still refuse it,
    # even where the new store gives their experiment ids to others.
    new_zoo, new_suite = ModelRoster(built["ds"], name="other"), AuditBench(name="suite")
    assert new_zoo.experiment_id == built["zoo"].experiment_id
    _refused(built, call)
    assert new_suite.list_registered_tests().empty
    assert new_zoo.list_registered_models().empty

    # The moved store still holds everything it held.
    monkeypatch.setenv("MLFLOW_HOME", moved)
    assert AuditBench(name="suite").list_registered_tests()["Name"].tolist() == ["t0"]
    assert ModelRoster(built["ds"], name="zoo").list_registered_models()["Name"].tolist() == ["m"]


def test_a_cleared_store_is_no_longer_used_by_what_was_built_on_it(built):
    home_mod.clear_mlflow_home()
    AuditBench(name="suite")  # a new store, and a new suite of the same name in it
    for call in ("zoo register", "suite register", "suite list"):
        _refused(built, call)
    assert AuditBench(name="suite").list_registered_tests().empty


@pytest.mark.parametrize("how", ["moved back", "copied back"])
def test_a_store_put_back_serves_what_was_built_on_it(built, how):
    moved = built["home"] + "-moved"
    os.rename(built["home"], moved)
    if how == "moved back":
        os.rename(moved, built["home"])
    else:  # another database file at the path, holding the same experiments
        shutil.copytree(moved, built["home"])
    built["zoo"].register("m")
    built["suite"].register("t1", ValidationResult(key="k"))
    assert built["zoo"].list_registered_models(name="m")["Version"].tolist() == [2, 1]
    assert built["suite"].list_registered_tests()["Name"].tolist() == ["t0", "t1"]
    assert built["suite"].load_registered_test("t1")["key"] == "k"


@pytest.mark.parametrize("backup_taken", ["before they were built", "after"])
def test_a_database_restored_in_place_serves_them_only_while_it_holds_their_experiments(
        tmp_path, monkeypatch, backup_taken):
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    database, backup = home / "trelvo.db", tmp_path / "backup.db"
    home_mod.open_mlflow_store()
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(10.0), "y": np.arange(10.0) * 0.5}))
    if backup_taken == "after":
        zoo, suite = zoo_and_suite(ds, zoo_name="zoo")
        shutil.copyfile(database, backup)
    else:
        shutil.copyfile(database, backup)
        zoo, suite = zoo_and_suite(ds, zoo_name="zoo")
    inode = os.stat(database).st_ino
    shutil.copyfile(backup, database)  # as `cp backup trelvo.db`: the file keeps its inode
    assert os.stat(database).st_ino == inode

    if backup_taken == "after":  # the store as it was: nothing is lost, and it takes more
        zoo.register("m")
        suite.register("t1", ValidationResult(key="k"))
        assert zoo.list_registered_models(name="m")["Version"].tolist() == [2, 1]
        assert suite.list_registered_tests()["Name"].tolist() == ["t0", "t1"]
        return
    # Others make experiments, which take the ids of the zoo's and the suite's.
    other_zoo, other_suite = ModelRoster(ds, name="other"), AuditBench(name="other suite")
    assert {other_zoo.experiment_id, other_suite.experiment_id} == {zoo.experiment_id,
                                                                     suite.experiment_id}
    built = dict(home=str(home), ds=ds, zoo=zoo, suite=suite)
    for call in ("zoo register", "suite register", "suite list", "zoo list"):
        _refused(built, call)
    assert other_zoo.list_registered_models().empty
    assert other_suite.list_registered_tests().empty


def test_copies_of_what_was_built_on_a_store_check_it_as_the_originals(built):
    zoo, suite = pickle.loads(pickle.dumps(built["zoo"])), copy.deepcopy(built["suite"])
    assert zoo.list_registered_models()["Name"].tolist() == ["m"]
    assert suite.list_registered_tests()["Name"].tolist() == ["t0"]
    os.rename(built["home"], built["home"] + "-moved")
    AuditBench(name="suite")  # a new store in the folder
    with pytest.raises(RuntimeError, match="no longer holds the experiment"):
        suite.register("t1", ValidationResult(key="k"))
