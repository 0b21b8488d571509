"""What was built on a store keeps working on that store: pickles made by earlier versions, a
home changed after it was built, and many of them alive at once."""

import copyreg
import io
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils import mlflow as home_mod
from trelvo.utils.mlflow import StoreBinding
from trelvo.utils.results import ValidationResult

from .store_contents import zoo_and_suite


def _data_set():
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(10.0), "y": np.arange(10.0) * 0.5}))
    return ds


def _files(folder):
    return {name for _, _, found in os.walk(folder) for name in found}


@pytest.fixture
def built(tmp_path, monkeypatch):
    """A zoo holding the model "m" (registered once) and a suite with "t0", in the store at h1."""
    home = str(tmp_path / "h1")
    monkeypatch.setenv("MLFLOW_HOME", home)
    ds = _data_set()
    zoo, suite = zoo_and_suite(ds, zoo_name="zoo")
    return dict(home=home, other=str(tmp_path / "h2"), ds=ds, zoo=zoo, suite=suite)


# -- pickles made by earlier versions ----------------------------------------------------

# The state each earlier version pickled for a store binding.
_EARLIER_STATES = {
    "without a kept connection": lambda state: {
        key: state[key] for key in ("home", "tracking_uri", "what", "database", "_file",
                                    "_experiment")},
    "with its own connection": lambda state: dict(state, _reader=None, _reader_lock=None),
}


def _pickled_as_before(obj, earlier_state):
    class Earlier(pickle.Pickler):
        def reducer_override(self, value):
            if type(value) is StoreBinding:
                return copyreg.__newobj__, (StoreBinding,), earlier_state(dict(value.__dict__))
            return NotImplemented

    buffer = io.BytesIO()
    Earlier(buffer).dump(obj)
    return buffer.getvalue()


@pytest.mark.parametrize("form", sorted(_EARLIER_STATES))
def test_zoos_and_suites_pickled_by_earlier_versions_load_and_work(built, form):
    zoo = pickle.loads(_pickled_as_before(built["zoo"], _EARLIER_STATES[form]))
    suite = pickle.loads(_pickled_as_before(built["suite"], _EARLIER_STATES[form]))
    assert zoo.list_registered_models()["Name"].tolist() == ["m"]
    zoo.register("m")
    assert zoo.load_registered_model("m").name == "m-2"
    assert suite.list_registered_tests()["Name"].tolist() == ["t0"]
    suite.register("t1", ValidationResult(key="k1"))
    assert suite.load_registered_test("t1")["key"] == "k1"
    # They still tell a moved store from theirs.
    os.rename(built["home"], built["home"] + "-moved")
    AuditBench(name="suite")
    with pytest.raises(RuntimeError, match="no longer holds the experiment"):
        suite.list_registered_tests()


# -- a home changed after they were built --------------------------------------------------

_NEW_HOME = {
    "set_mlflow_home": lambda folder, monkeypatch: home_mod.set_mlflow_home(folder),
    "MLFLOW_HOME": lambda folder, monkeypatch: monkeypatch.setenv("MLFLOW_HOME", folder),
}


@pytest.mark.parametrize("how", sorted(_NEW_HOME))
def test_what_was_built_before_the_home_changed_stays_whole_in_its_store(built, how,
                                                                        monkeypatch, tmp_path):
    _NEW_HOME[how](built["other"], monkeypatch)
    zoo, suite, home = built["zoo"], built["suite"], built["home"]

    zoo.register("m", register_name="M")
    assert zoo.load_registered_model("M", version=1).name == "M-1"
    assert zoo.list_registered_models()["Name"].tolist() == ["M", "m"]
    suite.register("t1", ValidationResult(key="k1"))
    assert suite.load_registered_test("t1")["key"] == "k1"
    suite.export_report(str(tmp_path / "report.html"))
    assert "t1" in (tmp_path / "report.html").read_text(encoding="utf-8")
    assert {"M.pkl", "t1.json"} <= _files(os.path.join(home, "mlruns"))

    zoo.delete_registered_model("M", built["ds"].name)
    suite.delete_registed_test("t1")
    assert "M.pkl" not in _files(home) and "t1.json" not in _files(home)
    assert zoo.list_registered_models()["Name"].tolist() == ["m"]
    # Nothing went to the home named now, and the components built now use it.
    assert not os.path.exists(built["other"]) or os.listdir(built["other"]) == []
    assert AuditBench(name="suite").list_registered_tests().empty
    assert ModelRoster(built["ds"], name="zoo").list_registered_models().empty
    assert os.path.isfile(os.path.join(built["other"], "trelvo.db"))


def test_a_zoo_that_makes_its_experiment_after_the_home_changed_makes_it_in_its_store(
        tmp_path, monkeypatch):
    from trelvo.models import TrElasticNet

    class LateZoo(ModelRoster):
        _eager_experiment = False

    home = str(tmp_path / "h1")
    monkeypatch.setenv("MLFLOW_HOME", home)
    zoo = LateZoo(_data_set(), name="late")
    x = np.arange(30.0).reshape(10, 3)
    zoo.add_model(TrElasticNet().fit(x, x[:, 0]), name="m")
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "h2"))
    AuditBench(name="elsewhere")  # the process now works on the other store

    zoo.register("m")
    assert zoo.load_registered_model("m").name == "m-1"
    assert "m.pkl" in _files(os.path.join(home, "mlruns", zoo.experiment_id))
    assert "m.pkl" not in _files(str(tmp_path / "h2"))


# -- many of them alive at once -------------------------------------------------------------

_MANY = textwrap.dedent("""
    import os, resource, sys, warnings
    warnings.simplefilter("ignore")
    from trelvo.testsuite.audit_bench import AuditBench
    from trelvo.utils.results import ValidationResult

    first = AuditBench(name="suite")
    first.list_registered_tests()
    limit = len(os.listdir("/proc/self/fd")) + 40
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    suites = []
    for k in range(3 * limit):  # each one checks its store before it reads it
        suite = AuditBench(name="suite")
        suite.list_registered_tests()
        suites.append(suite)
    suites[-1].register("t", ValidationResult(key="k"))
    assert suites[0].load_registered_test("t")["key"] == "k"
    print("kept", len(suites))

    # The process out of file handles: no check takes that for a moved store.
    from trelvo.utils import mlflow as home_mod
    with home_mod._READERS_LOCK:
        home_mod._drop_reader(first._store.database)
    held = []
    try:
        while True:
            held.append(open(os.devnull))
    except OSError:
        pass
    try:
        first._store.check()
        print("checked")
    except RuntimeError as exc:
        print("refused:", exc)
    finally:
        for handle in held:
            handle.close()
    first.register("t2", ValidationResult(key="k2"))
    print("registered")
""")


def test_many_zoos_and_suites_share_one_open_file_per_store(tmp_path):
    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"))
    env.pop("MLFLOW_TRACKING_URI", None)
    done = subprocess.run([sys.executable, "-c", _MANY], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.split("\n")
    assert lines[0].startswith("kept ")
    assert lines[1:3] == ["checked", "registered"], done.stdout


def test_a_store_that_cannot_be_opened_for_now_is_not_taken_for_a_moved_one(built, monkeypatch):
    import sqlite3

    def refused(database, identity):
        raise sqlite3.OperationalError("unable to open database file")

    monkeypatch.setattr(home_mod, "_reader", refused)
    built["suite"]._store.check()  # goes on: MLflow says what it finds
    os.rename(built["home"], built["home"] + "-moved")
    with pytest.raises(RuntimeError, match="no longer holds the experiment"):
        built["suite"]._store.check()


# -- another thread at work on another store ----------------------------------------------

def test_what_is_built_while_another_thread_works_on_another_store_keeps_its_files_there(
        tmp_path, monkeypatch):
    import importlib
    import threading

    from mlflow import MlflowClient

    from trelvo.dashboard.experiment import Experiment
    from trelvo.models import TrElasticNet

    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "h2"))
    elsewhere = AuditBench(name="elsewhere")
    elsewhere.register("e", ValidationResult(key="e"))
    stop = threading.Event()
    listed = []

    def list_the_other_store():
        while not stop.is_set():
            listed.append(elsewhere.list_registered_tests()["Name"].tolist())

    lister = threading.Thread(target=list_the_other_store)
    lister.start()
    homes = [str(tmp_path / ("h1-%d" % k)) for k in range(2)]
    try:
        for home in homes:
            monkeypatch.setenv("MLFLOW_HOME", home)
            ds = _data_set()
            zoo = ModelRoster(ds, name="zoo")
            x = np.arange(30.0).reshape(10, 3)
            zoo.add_model(TrElasticNet().fit(x, x[:, 0]), name="m")
            zoo.register("m")
            AuditBench(name="suite").register("t", ValidationResult(key="k"))
            Experiment(name="workspace")
            ds.register("d")
    finally:
        stop.set()
        lister.join()
    assert listed and all(names == ["e"] for names in listed)

    for home in homes:
        client = MlflowClient("sqlite:///" + home + "/trelvo.db")
        experiments = client.search_experiments()
        assert {"zoo", "suite", "workspace", "trelvo_dataset_registry"} <= {
            e.name for e in experiments}
        runs = 0
        for experiment in experiments:
            location = client.get_experiment(experiment.experiment_id).artifact_location
            assert location == "file://%s/mlruns/%s" % (home, experiment.experiment_id)
            for run in client.search_runs([experiment.experiment_id]):
                runs += 1
                listed_files = {f.path for f in client.list_artifacts(run.info.run_id)}
                copy = client.download_artifacts(run.info.run_id, "",
                                                 dst_path=str(tmp_path / run.info.run_id))
                assert listed_files and listed_files == set(os.listdir(copy))
                assert _files(copy) <= _files(os.path.join(home, "mlruns",
                                                           experiment.experiment_id,
                                                           run.info.run_id))
        assert runs >= 3  # the model, the test and the data set, at least
    # The process's default artefact root names the home that MLFLOW_HOME names.
    assert {importlib.import_module(name).DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH
            for name in home_mod._ARTIFACT_ROOT_MODULES} == {"file://%s/mlruns" % homes[-1]}


# -- one store's state reaches no other store -------------------------------------------

# Holds the database named by its argument in an exclusive transaction (as a backup or a
# long write does) until a line comes in on its input, or at most 15 s.
_HOLDER = textwrap.dedent("""
    import select, sqlite3, sys
    connection = sqlite3.connect(sys.argv[1], isolation_level=None)
    connection.execute("BEGIN EXCLUSIVE")
    print("held", flush=True)
    select.select([sys.stdin], [], [], 15)
    connection.execute("COMMIT")
""")


def test_a_database_held_by_another_process_holds_up_no_call_on_another_store(tmp_path,
                                                                              monkeypatch):
    import threading
    import time

    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "held"))
    held = AuditBench(name="suite")
    held.register("t", ValidationResult(key="k"))
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "free"))
    free = AuditBench(name="suite")
    free.list_registered_tests()

    holder = subprocess.Popen([sys.executable, "-c", _HOLDER, held._store.database],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        waiting = []
        other = threading.Thread(
            target=lambda: waiting.append(held.list_registered_tests()["Name"].tolist()))
        other.start()
        time.sleep(0.5)  # the other thread is now waiting for the held database
        free.register("t", ValidationResult(key="k2"))
        assert free.load_registered_test("t")["key"] == "k2"
        assert free.list_registered_tests()["Name"].tolist() == ["t"]
        # All of that went on while the other store was still held.
        assert holder.poll() is None and waiting == []
    finally:
        holder.communicate("done\n", timeout=60)
    other.join()
    assert waiting == [["t"]]


# Each store is used by a suite and then goes; the suites stay alive. What the process
# keeps open on databases that are gone, counted after a call on a store still there.
_GONE = textwrap.dedent("""
    import os, shutil, sys, warnings
    warnings.simplefilter("ignore")
    from trelvo.testsuite.audit_bench import AuditBench
    from trelvo.utils import mlflow as home_mod

    how, root, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.environ["MLFLOW_HOME"] = os.path.join(root, "spare")
    home_mod.open_mlflow_store()
    spare = os.path.join(root, "spare", "trelvo.db")
    suites = []
    for k in range(count):
        os.environ["MLFLOW_HOME"] = os.path.join(root, "store%d" % k)
        suite = AuditBench(name="suite")
        suite.list_registered_tests()
        suites.append(suite)
        if how == "removed":
            shutil.rmtree(os.environ["MLFLOW_HOME"])
        else:  # another database put in its place
            shutil.copyfile(spare, spare + ".copy")
            os.replace(spare + ".copy", suite._store.database)
    os.environ["MLFLOW_HOME"] = os.path.join(root, "last")
    AuditBench(name="suite").list_registered_tests()
    gone = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        gone += "trelvo.db" in target and target.endswith("(deleted)")
    print(gone)
""")


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
@pytest.mark.parametrize("how", ["removed", "replaced"])
def test_no_connection_is_kept_to_a_store_that_is_gone(tmp_path, how):
    env = dict(os.environ)
    env.pop("MLFLOW_TRACKING_URI", None)
    count = 5
    done = subprocess.run([sys.executable, "-c", _GONE, how, str(tmp_path), str(count)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    # At most MLflow's own connection to each store that went.
    assert int(done.stdout.split()[-1]) <= count
