import importlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from filelock import FileLock

from trelvo.data.base import DataSetBase
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils import mlflow as home_mod
from trelvo.utils import registry
from trelvo.utils.results import ValidationResult

MODULES = ["mlflow.store.tracking", "mlflow.store.model_registry",
           "mlflow.store.tracking.file_store", "mlflow.store.model_registry.file_store",
           "mlflow.tracking._tracking_service.utils"]


@pytest.fixture
def user_home(tmp_path, monkeypatch):
    home = tmp_path / "user"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


def artifact_roots():
    return {importlib.import_module(m).DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in MODULES}


def test_default_home_and_locations(user_home, monkeypatch):
    monkeypatch.delenv("MLFLOW_HOME")
    home = str(user_home / "trelvo_mlflow")
    assert home_mod.get_mlflow_config() == (home, "sqlite:///" + home + "/trelvo.db",
                                            home + "/mlruns")
    assert os.path.isdir(home) and not os.path.exists(home + "/mlruns")
    assert artifact_roots() == {"file://" + home + "/mlruns"}
    assert home_mod.get_mlflow_home() == home and artifact_roots() == {"file://" + home + "/mlruns"}


def test_tilde_expanded_but_variable_kept(user_home, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", "~/stores/ml")
    assert home_mod.get_mlflow_home() == str(user_home / "stores" / "ml")
    assert os.environ["MLFLOW_HOME"] == "~/stores/ml"
    home_mod.set_mlflow_home("~/stores/ml")
    assert os.environ["MLFLOW_HOME"] == str(user_home / "stores" / "ml")


def test_relative_home_is_made_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MLFLOW_HOME", "rel/store")
    home, uri, folder = home_mod.get_mlflow_config()
    assert home == str(tmp_path / "rel" / "store")
    assert uri == "sqlite:///" + home + "/trelvo.db" and folder == home + "/mlruns"
    assert artifact_roots() == {"file://" + folder}


def test_set_home_default(user_home):
    home_mod.set_mlflow_home(None)
    assert os.environ["MLFLOW_HOME"] == str(user_home / "trelvo_mlflow")
    assert (user_home / "trelvo_mlflow").is_dir()
    home_mod.set_mlflow_home()
    assert os.environ["MLFLOW_HOME"] == str(user_home / "trelvo_mlflow")


def test_set_home_refuses_non_string(monkeypatch):
    before = os.environ["MLFLOW_HOME"]
    with pytest.raises(TypeError, match="Argument 'mlflow_home' has incorrect type "
                                        r"\(expected str, got int\)"):
        home_mod.set_mlflow_home(5)
    assert os.environ["MLFLOW_HOME"] == before


def test_empty_home_fails_with_os_error(monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", "")
    with pytest.raises(OSError):
        home_mod.get_mlflow_home()


def test_clear_removes_only_the_store(tmp_path, monkeypatch):
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    home_mod.clear_mlflow_home()  # missing home: created and removed again
    assert not home.exists()
    (home / "mlruns" / "1").mkdir(parents=True)
    (home / "trelvo.db").write_text("x")
    home_mod.clear_mlflow_home()
    assert not home.exists()
    (home / "mlruns").mkdir(parents=True)
    (home / "notes.txt").write_text("keep me")
    home_mod.clear_mlflow_home()
    assert (home / "notes.txt").read_text() == "keep me" and not (home / "mlruns").exists()


@pytest.mark.parametrize("trailing", ["", "/"])
def test_clear_through_a_symbolic_link_keeps_the_link_and_its_folder(tmp_path, monkeypatch,
                                                                     trailing):
    folder = tmp_path / "disk" / "store"
    folder.mkdir(parents=True)
    (tmp_path / "disk" / "beside.txt").write_text("keep me")
    link = tmp_path / "home"
    link.symlink_to(folder, target_is_directory=True)
    monkeypatch.setenv("MLFLOW_HOME", str(link) + trailing)
    AuditBench(name="suite").register("t", ValidationResult(key="k"))
    assert {"trelvo.db", "mlruns"} <= set(os.listdir(folder))
    home_mod.clear_mlflow_home()
    assert link.is_symlink() and os.path.samefile(link, folder)
    assert os.listdir(folder) == []
    assert (tmp_path / "disk" / "beside.txt").read_text() == "keep me"
    # The next store is made in that folder again.
    AuditBench(name="suite").register("t", ValidationResult(key="k"))
    assert "trelvo.db" in os.listdir(folder)


def test_clear_refuses_foreign_or_personal_folders(tmp_path, user_home, monkeypatch):
    foreign = tmp_path / "project"
    foreign.mkdir()
    (foreign / "thesis.tex").write_text("precious")
    monkeypatch.setenv("MLFLOW_HOME", str(foreign))
    with pytest.raises(ValueError, match="does not look like a trelvo MLflow home"):
        home_mod.clear_mlflow_home()
    assert (foreign / "thesis.tex").exists()
    (user_home / "trelvo.db").write_text("x")
    for target in ("~", str(tmp_path)):
        monkeypatch.chdir(tmp_path)
        monkeypatch.setenv("MLFLOW_HOME", target)
        with pytest.raises(ValueError, match="Refusing to clear"):
            home_mod.clear_mlflow_home()
    assert (user_home / "trelvo.db").exists()


# -- folder names that a URI reads otherwise, and a relative home ------------------------

def _small_data_set():
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(10.0), "y": np.arange(10.0) * 0.5}))
    return ds


def _experiments(home):
    """{name: artefact location} of the experiments in the database of ``home``, read by SQLite."""
    with sqlite3.connect(os.path.join(home, "trelvo.db")) as connection:
        return dict(connection.execute("SELECT name, artifact_location FROM experiments"))


def _register_and_read_back(round):
    """Register a data set, a model version and a test (the ``round``-th of each, from 0),
    then read every one registered so far back through new objects."""
    ds = _small_data_set()
    ds.register(name="d%d" % round)
    zoo = ModelRoster(ds, name="z")
    x = np.arange(30.0).reshape(10, 3)
    zoo.add_model(TrElasticNet().fit(x, x[:, 0]), name="m")
    zoo.register("m")
    suite = AuditBench(name="suite")
    suite.register("t%d" % round, ValidationResult(key="k%d" % round))
    for k in range(round + 1):
        loaded = DataSetBase()
        loaded.load_registered_data("d%d" % k)
        assert loaded.raw_data["x"].tolist() == list(np.arange(10.0))
        assert ModelRoster(ds, name="z").load_registered_model("m", version=k + 1).name == \
            "m-%d" % (k + 1)
        assert AuditBench(name="suite").load_registered_test("t%d" % k)["key"] == "k%d" % k


@pytest.mark.parametrize("folder", ["C# work", "q?x", "a%20b", "50% é&=;'"])
def test_a_store_folder_of_any_name_holds_the_whole_store(tmp_path, monkeypatch, folder):
    home = str(tmp_path / folder)
    monkeypatch.setenv("MLFLOW_HOME", home)
    _register_and_read_back(0)
    assert os.listdir(tmp_path) == [folder]  # nothing beside the home
    assert {"z", "suite", registry.DATASET_REGISTRY_EXPERIMENT} <= set(_experiments(home))
    files = {name for _, _, found in os.walk(os.path.join(home, "mlruns")) for name in found}
    assert {"m.pkl", "t0.json", "dataset.json"} <= files


@pytest.mark.parametrize("folder, registered_before", [("C# work", False), ("x y é", True)])
def test_a_store_made_before_its_addresses_were_escaped_stays_in_use(tmp_path, monkeypatch,
                                                                     folder, registered_before):
    home = str(tmp_path / folder)
    monkeypatch.setenv("MLFLOW_HOME", home)
    with pytest.MonkeyPatch.context() as before:  # the addresses as they were built before
        before.setattr(home_mod, "_artifact_uri", home_mod._legacy_artifact_uri)
        before.setattr(home_mod, "_sqlite_uri", lambda database: "sqlite:///" + database)
        if registered_before:
            _register_and_read_back(0)
        else:  # its registrations were refused, but the experiments were made
            registry.get_dataset_experiment_id()
            ModelRoster(_small_data_set(), name="z")
            AuditBench(name="suite")
    locations = _experiments(home)
    assert len(locations) == 4 and not any("%" in path for path in locations.values())

    # Today's addresses read what it holds and add to the same experiments.
    _register_and_read_back(1 if registered_before else 0)
    assert _experiments(home) == locations
    assert os.listdir(tmp_path) == [folder]


def test_a_relative_home_is_read_anew_while_what_was_built_keeps_its_store(tmp_path,
                                                                           monkeypatch):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    monkeypatch.chdir(first)
    monkeypatch.setenv("MLFLOW_HOME", "store")
    ds = _small_data_set()
    zoo = ModelRoster(ds, name="z")
    x = np.arange(30.0).reshape(10, 3)
    zoo.add_model(TrElasticNet().fit(x, x[:, 0]), name="m")
    suite = AuditBench(name="suite")
    assert os.environ["MLFLOW_HOME"] == "store"  # the user's text, not written back

    monkeypatch.chdir(second)
    zoo.register("m", register_name="M")
    suite.register("t0", ValidationResult(key="k"))
    assert os.listdir(second) == []  # what was built in the first folder stays there
    assert os.environ["MLFLOW_HOME"] == "store"

    # What is built or registered now follows the variable: the store of this folder.
    ds.register(name="d0")
    AuditBench(name="suite").register("t1", ValidationResult(key="k1"))
    assert sorted(os.listdir(second)) == ["store"]
    assert AuditBench(name="suite").list_registered_tests()["Name"].tolist() == ["t1"]
    loaded = DataSetBase()
    loaded.load_registered_data("d0")
    assert loaded.raw_data.shape == ds.raw_data.shape
    assert ModelRoster(ds, name="z").list_registered_models().empty

    monkeypatch.chdir(first)
    assert zoo.load_registered_model("M").name == "M-1"
    assert suite.load_registered_test("t0")["key"] == "k"
    assert suite.list_registered_tests()["Name"].tolist() == ["t0"]
    assert DataSetBase().list_registered_data().empty


# -- opening the store ----------------------------------------------------------------

def test_store_is_created_once_per_process_and_again_when_its_file_is_gone(tmp_path,
                                                                            monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    created = []

    def create(home, uri):
        created.append(uri)
        open(os.path.join(home, "trelvo.db"), "w").close()

    monkeypatch.setattr(home_mod, "_create_store", create)
    home, uri, folder = home_mod.open_mlflow_store()
    assert (home, uri, folder) == home_mod.get_mlflow_config()
    home_mod.open_mlflow_store()
    assert created == [uri]
    os.remove(os.path.join(home, "trelvo.db"))
    home_mod.open_mlflow_store()
    assert created == [uri, uri]


def test_opening_waits_for_the_lock_and_times_out_clearly(tmp_path, monkeypatch):
    home = tmp_path / "store"
    home.mkdir()
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    monkeypatch.setattr(home_mod, "_LOCK_TIMEOUT", 0.2)
    with FileLock(str(home / "trelvo.db.lock")):
        with pytest.raises(TimeoutError, match="another process to finish creating the MLflow "
                                               "store"):
            home_mod.open_mlflow_store()
    assert not (home / "trelvo.db").exists()


# Each writer opens the fresh store by another path (the data set's client, or a
# registration), once both have arrived at the barrier folder, and then registers
# a data set and a model.
WRITER = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    import pandas as pd
    from trelvo.data.base import DataSetBase
    from trelvo.models import TrElasticNet
    from trelvo.utils import registry

    k, barrier = int(sys.argv[1]), sys.argv[2]
    ds = DataSetBase(name="data-%d" % k)
    ds.load_dataframe(pd.DataFrame({"x": np.arange(12.0) * k, "y": np.arange(12.0)}))
    x = np.arange(30.0).reshape(10, 3)
    model = TrElasticNet().fit(x, x[:, 0] * k)

    open(os.path.join(barrier, str(k)), "w").close()
    deadline = time.monotonic() + 120
    while len(os.listdir(barrier)) < 2:
        if time.monotonic() > deadline:
            sys.exit("the other writer never arrived")
        time.sleep(0.001)
    if k == 1:
        ds.mlflow_client.search_experiments()
    ds.register()
    registry.register_model_(model=model, name="model-%d" % k, dataset_name=ds.name,
                             experiment_id="0", run_experiment_id="0")
""")


def test_two_writers_on_a_fresh_store(tmp_path, monkeypatch):
    home, barrier = tmp_path / "fresh", tmp_path / "barrier"
    barrier.mkdir()
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(k), str(barrier)],
                                env=dict(os.environ), stderr=subprocess.PIPE, text=True)
               for k in (1, 2)]
    for writer in writers:
        _, err = writer.communicate(timeout=300)
        assert writer.returncode == 0, err

    assert sorted(registry.list_registered_data_()["Name"]) == ["data-1", "data-2"]
    for k in (1, 2):
        ds = DataSetBase()
        ds.load_registered_data("data-%d" % k)
        assert ds.raw_data["x"].tolist() == (np.arange(12.0) * k).tolist()
        model, version = registry.load_registered_model_(name="model-%d" % k)
        x = np.arange(30.0).reshape(10, 3)
        assert version == 1
        assert np.corrcoef(model.predict(x), x[:, 0] * k)[0, 1] > 0.99


# -- a store that refuses writes ----------------------------------------------------------

def test_a_complete_store_is_opened_without_its_lock_file(tmp_path, monkeypatch):
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    home_mod.open_mlflow_store()
    os.remove(home / "trelvo.db.lock")
    monkeypatch.setattr(home_mod, "_OPENED", {})
    home_mod.open_mlflow_store()
    assert not (home / "trelvo.db.lock").exists()
    assert registry.list_registered_data_().empty


# Reads everything a read-only store holds, then tries each kind of write; prints
# one line per call: "ok" or the error's type and message.
READER = textwrap.dedent("""
    import sys
    from trelvo.data.base import DataSetBase
    from trelvo.models.model_roster import ModelRoster
    from trelvo.testsuite.audit_bench import AuditBench
    from trelvo.utils import registry
    from trelvo.utils.results import ValidationResult

    def attempt(label, call):
        try:
            call()
            print(label, "ok")
        except Exception as exc:
            print(label, type(exc).__name__, str(exc).replace("\\n", " "))

    def list_data():
        assert registry.list_registered_data_()["Name"].tolist() == ["d1"]

    def load_data():
        ds = DataSetBase()
        ds.load_registered_data("d1")
        assert ds.raw_data["x"].tolist() == [0.0, 1.0, 2.0, 3.0]

    def list_models():
        assert registry.list_registered_models_()["Name"].tolist() == ["m"]

    def load_test():
        assert AuditBench(name="suite").load_registered_test("t1")["key"] == "k"

    attempt("list_data", list_data)
    attempt("load_data", load_data)
    attempt("list_models", list_models)
    # A zoo of a name the store does not hold reads it too.
    attempt("load_model", lambda: ModelRoster(DataSetBase(), name="new").load_registered_model("m"))
    attempt("load_test", load_test)
    attempt("register_data", lambda: registry.register_data_("d2", sys.argv[1]))
    attempt("delete_data", lambda: DataSetBase().delete_registered_data("d1"))
    attempt("register_test",
            lambda: AuditBench(name="suite").register("t2", ValidationResult(key="k")))
    attempt("new_suite", lambda: AuditBench(name="other"))
""")


def _store_to_read(home):
    import pandas as pd

    from trelvo.models import TrElasticNet
    from trelvo.models.model_roster import ModelRoster
    from trelvo.testsuite.audit_bench import AuditBench
    from trelvo.utils.results import ValidationResult

    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(4.0), "y": np.arange(4.0) * 0.5}))
    ds.register(name="d1")
    zoo = ModelRoster(ds, name="z")
    x = np.arange(12.0).reshape(4, 3)
    zoo.add_model(TrElasticNet().fit(x, x[:, 0]), name="m")
    zoo.register("m")
    AuditBench(name="suite").register("t1", ValidationResult(key="k"))


def _read_only_command(home):
    """The command that runs READER with ``home`` refusing writes, or a reason to skip."""
    reader = [sys.executable, "-c", READER, str(home)]
    if os.getuid() != 0:
        return reader, None  # the folders' modes refuse the writes
    # Root writes whatever the modes say: a read-only bind mount of the home, in a
    # mount namespace of the child's own.
    probe = subprocess.run(["unshare", "-m", "sh", "-c",
                            'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"',
                            str(home)], capture_output=True, text=True)
    if probe.returncode != 0:
        return None, "running as root without a private mount namespace: %s" % probe.stderr
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && shift && exec "$@"'
    return ["unshare", "-m", "sh", "-c", script, str(home), "--"] + reader, None


def test_a_read_only_store_is_read_and_refuses_writes_naming_its_folder(tmp_path, monkeypatch):
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    _store_to_read(home)
    command, reason = _read_only_command(home)
    if command is None:
        pytest.skip(reason)
    modes = {}
    if os.getuid() != 0:
        for folder, names, files in os.walk(home):
            for path in [folder] + [os.path.join(folder, f) for f in files]:
                modes[path] = os.stat(path).st_mode
                os.chmod(path, modes[path] & ~0o222)
    try:
        child = subprocess.run(command, env=dict(os.environ), capture_output=True, text=True,
                               timeout=300)
    finally:
        for path, mode in modes.items():
            os.chmod(path, mode)
    assert child.returncode == 0, child.stderr
    outcome = dict(line.split(" ", 1) for line in child.stdout.splitlines())
    for read in ("list_data", "load_data", "list_models", "load_model", "load_test"):
        assert outcome[read] == "ok", (read, outcome[read])
    for write in ("register_data", "delete_data", "register_test", "new_suite"):
        assert outcome[write].startswith(("OSError", "PermissionError")), (write, outcome[write])
        assert "The MLflow store in %r cannot be written" % str(home) in outcome[write]
    assert registry.list_registered_data_()["Name"].tolist() == ["d1"]


# -- a creation that is stopped ------------------------------------------------------------

# Creates fresh stores in forked children of one process (which loaded MLflow
# once), each stopped at one point: after k statements to the database, just
# before or just after the database is renamed into place. The statements of a
# whole creation are counted first, in a creation that is not stopped, and the
# points are spread over them. A stop is SIGKILL, or a KeyboardInterrupt (a
# notebook's interrupt), after which the same process opens the store again.
# Each killed home is then looked at and opened by another child, which writes
# into the store. Prints one JSON line per point.
STOPPED_CREATIONS = textwrap.dedent("""
    import glob, json, os, signal, sys, traceback
    import sqlalchemy.event
    from sqlalchemy.engine import Engine
    import mlflow.store.tracking.sqlalchemy_store  # loaded once, before the forks
    from trelvo.utils import mlflow as home_mod
    from trelvo.utils import registry

    base, spread = sys.argv[1], int(sys.argv[2])

    def stop(how):
        if how == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        raise KeyboardInterrupt

    def leftovers(home):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(home, "trelvo.db.*"))
                      if not p.endswith(".lock"))

    def create(home, how, where):
        os.environ["MLFLOW_HOME"] = home
        count = [0]

        @sqlalchemy.event.listens_for(Engine, "before_cursor_execute")
        def counted(*args):
            count[0] += 1
            if count[0] == where:
                stop(how)

        replace = os.replace

        def stopping_replace(source, target):
            if where == "before rename":
                stop(how)
            replace(source, target)
            if where == "after rename":
                stop(how)

        os.replace = stopping_replace
        try:
            home_mod.open_mlflow_store()
        except KeyboardInterrupt:
            database = os.path.join(home, "trelvo.db")
            left = leftovers(home)
            if left or (os.path.exists(database) and not home_mod._store_complete(database)):
                raise SystemExit("interrupted creation left %s" % left)
            home_mod.open_mlflow_store()
            registry.get_dataset_experiment_id()
        with open(os.path.join(home, "statements"), "w") as handle:
            handle.write(str(count[0]))

    def reopen(home):
        os.environ["MLFLOW_HOME"] = home
        home_mod.open_mlflow_store()
        registry.get_dataset_experiment_id()
        assert registry.list_registered_data_().empty

    def in_children(jobs, parallel=4):
        status, queue, running = {}, list(jobs), {}
        while queue or running:
            while queue and len(running) < parallel:
                key, call = queue.pop(0)
                pid = os.fork()
                if pid == 0:
                    code = 0
                    try:
                        call()
                    except BaseException:
                        with open(os.path.join(base, key + ".err"), "w") as handle:
                            traceback.print_exc(file=handle)
                        code = 1
                    os._exit(code)
                running[pid] = key
            pid, code = os.wait()
            status[running.pop(pid)] = os.waitstatus_to_exitcode(code)
        return status

    def error(key):
        path = os.path.join(base, key + ".err")
        return open(path).read() if os.path.exists(path) else None

    whole = os.path.join(base, "whole")
    in_children([("whole", lambda: create(whole, "kill", None))])
    total = int(open(os.path.join(whole, "statements")).read())
    points = sorted({max(1, total * i // spread) for i in range(spread)} | {total})
    points = [("kill", k) for k in points] + [("kill", "before rename"), ("kill", "after rename"),
                                              ("interrupt", total // 3)]
    jobs = {"%s-%s" % (how, where): (how, where) for how, where in points}
    homes = {key: os.path.join(base, key.replace(" ", "_")) for key in jobs}
    stopped = in_children([(key, lambda key=key: create(homes[key], *jobs[key])) for key in jobs])
    found = {}
    for key, home in homes.items():
        database = os.path.join(home, "trelvo.db")
        found[key] = ("none" if not os.path.exists(database)
                      else "whole" if home_mod._store_complete(database) else "part")
    reopened = in_children([(key + "-reopen", lambda key=key: reopen(homes[key])) for key in jobs])
    for key, home in homes.items():
        print(json.dumps({"point": key, "total": total, "stopped": stopped[key],
                          "error": error(key), "found": found[key],
                          "reopened": reopened[key + "-reopen"],
                          "reopen_error": error(key + "-reopen"), "left": leftovers(home)}))
""")


def test_a_creation_stopped_at_any_point_leaves_no_store_or_a_whole_one(tmp_path):
    child = subprocess.run([sys.executable, "-c", STOPPED_CREATIONS, str(tmp_path), "14"],
                           env=dict(os.environ), capture_output=True, text=True, timeout=900)
    assert child.returncode == 0, child.stderr
    outcomes = [json.loads(line) for line in child.stdout.splitlines()]
    assert len(outcomes) == 18 and outcomes[0]["total"] > 100
    for outcome in outcomes:
        killed = outcome["point"].startswith("kill")
        # Every stop happened where it was meant to (a kill ends the process).
        assert outcome["stopped"] == (-signal.SIGKILL if killed else 0), outcome
        assert outcome["found"] in ("none", "whole"), outcome
        assert outcome["reopened"] == 0, outcome
        assert outcome["left"] == [], outcome
    found = {outcome["point"]: outcome["found"] for outcome in outcomes}
    assert found["kill-before rename"] == "none" and found["kill-after rename"] == "whole"


def _earliest_revision():
    from alembic.script import ScriptDirectory
    from mlflow.store.db.utils import _get_alembic_config

    return ScriptDirectory.from_config(_get_alembic_config("")).get_base()


def test_a_store_left_part_made_opens_where_mlflow_can_finish_it_else_says_what_to_do(
        tmp_path, monkeypatch):
    whole = tmp_path / "whole"
    monkeypatch.setenv("MLFLOW_HOME", str(whole))
    home_mod.open_mlflow_store()

    def damaged(label, damage):
        home = tmp_path / label
        home.mkdir()
        database = home / "trelvo.db"
        shutil.copyfile(whole / "trelvo.db", database)
        damage(database)
        monkeypatch.setenv("MLFLOW_HOME", str(home))
        return home

    def run_sql(*statements):
        def damage(database):
            with sqlite3.connect(database) as connection:
                for statement in statements:
                    connection.execute(statement)
            connection.close()
        return damage

    # What a creation built in place and stopped after its migrations left, and
    # a file that holds nothing: both are finished.
    for label, damage in (("no default experiment",
                           run_sql("DELETE FROM experiments WHERE experiment_id = 0")),
                          ("empty", lambda database: open(database, "w").close())):
        home = damaged(label, damage)
        home_mod.open_mlflow_store()
        assert home_mod._store_complete(str(home / "trelvo.db")), label
        assert registry.list_registered_data_().empty

    # A creation stopped between two migrations (the tables made, the revision
    # recorded short of the last one), and a file that is no database.
    for label, damage in (("stopped migrations",
                           run_sql("DELETE FROM experiments WHERE experiment_id = 0",
                                   "UPDATE alembic_version SET version_num = '%s'"
                                   % _earliest_revision())),
                          ("no database", lambda database: database.write_bytes(b"x" * 4096))):
        home = damaged(label, damage)
        with pytest.raises(RuntimeError) as caught:
            home_mod.open_mlflow_store()
        message = str(caught.value)
        assert message.startswith("The MLflow store in %r cannot be opened: its tracking "
                                  "database %r is not a whole store: "
                                  % (str(home), str(home / "trelvo.db"))), message
        assert "clear_mlflow_home()" in message and "a new store is created" in message
        home_mod.clear_mlflow_home()
        home_mod.open_mlflow_store()
        assert registry.list_registered_data_().empty
