"""Writes into a store whose disk is full: a clear error naming the store, and nothing left behind."""

import contextlib
import errno
import json
import logging
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from mlflow import MlflowClient
from mlflow.entities import ViewType

from trelvo.data.base import DataSetBase
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils import mlflow as home_mod
from trelvo.utils import registry
from trelvo.utils.results import ValidationResult

from .store_contents import zoo_and_suite

FULL = "cannot be written: the disk it is on is full"


def data_set(rows=10, offset=0):
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(rows, dtype=float) + offset,
                                    "y": np.arange(rows, dtype=float) * 0.5}))
    return ds


def every_run(client):
    """(experiment name, run name, status) of every run of the store, deleted ones included."""
    runs = []
    for experiment in client.search_experiments(view_type=ViewType.ALL):
        for run in client.search_runs([experiment.experiment_id], run_view_type=ViewType.ALL):
            runs.append((experiment.name, run.info.run_name, run.info.status))
    return sorted(runs, key=str)


def run_folders(home):
    artefacts = os.path.join(home, "mlruns")
    return sorted(os.path.join(experiment, run) for experiment in os.listdir(artefacts)
                  if os.path.isdir(os.path.join(artefacts, experiment))
                  for run in os.listdir(os.path.join(artefacts, experiment))
                  if os.path.isdir(os.path.join(artefacts, experiment, run)))


# -- a full disk simulated where the store writes ---------------------------------------------

@pytest.fixture
def store(monkeypatch):
    """A store holding a data set "d0", a registered model "m" of zoo "z" and a test "t0"."""
    home = os.environ["MLFLOW_HOME"]
    ds = data_set()
    ds.register(name="d0")
    zoo, suite = zoo_and_suite(ds)
    client = MlflowClient(tracking_uri=home_mod.get_mlflow_config()[1])
    return dict(home=home, ds=ds, zoo=zoo, suite=suite, client=client)


@pytest.fixture
def full_files(store, monkeypatch):
    """Files copied into the store's artefact folder stop half way: no space left."""
    artefacts = os.path.realpath(os.path.join(store["home"], "mlruns")) + os.sep
    copyfile, copyfileobj = shutil.copyfile, shutil.copyfileobj

    def in_store(target):
        name = getattr(target, "name", target)
        if isinstance(name, int):  # a file opened from a descriptor
            name = os.readlink("/proc/self/fd/%d" % name)
        return isinstance(name, str) and os.path.realpath(name).startswith(artefacts)

    def filling_copy(src, dst, *args, **kwargs):
        if not in_store(dst):
            return copyfile(src, dst, *args, **kwargs)
        with open(src, "rb") as source, open(dst, "wb") as target:
            target.write(source.read()[: max(1, os.path.getsize(src) // 2)])
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), dst)

    def filling_stream(source, target, *args, **kwargs):
        if not in_store(target):
            return copyfileobj(source, target, *args, **kwargs)
        target.write(source.read(16))
        target.flush()
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(shutil, "copyfile", filling_copy)
    monkeypatch.setattr(shutil, "copyfileobj", filling_stream)


def _full_for(refused):
    """Statements of the tracking database for which ``refused(statement)`` is true find the
    disk full, until the returned function is called."""
    from mlflow.store.model_registry.sqlalchemy_store import SqlAlchemyStore as RegistryStore
    from mlflow.store.tracking.sqlalchemy_store import SqlAlchemyStore

    uri = home_mod.get_mlflow_config()[1]
    engines = {id(e): e for e in (SqlAlchemyStore._engine_map.get(uri),
                                  RegistryStore._engine_map.get(uri)) if e is not None}

    def refuse(conn, cursor, statement, parameters, context, executemany):
        if refused(statement.lstrip()):
            raise sqlite3.OperationalError("database or disk is full")

    for engine in engines.values():
        sqlalchemy.event.listen(engine, "before_cursor_execute", refuse)

    def undo():
        for engine in engines.values():
            sqlalchemy.event.remove(engine, "before_cursor_execute", refuse)
    return undo


def _refusing_writes(statement):
    return statement.split(" ", 1)[0].upper() in ("INSERT", "UPDATE", "DELETE")


@pytest.fixture
def full_database(store):
    """Every statement that would write into the tracking database finds the disk full."""
    undo = _full_for(_refusing_writes)
    yield
    undo()


WRITES = {
    "register data set": lambda s: data_set(offset=1).register(name="d1"),
    "override data set": lambda s: data_set(offset=1).register(name="d0", override=True),
    "register model": lambda s: s["zoo"].register("m"),
    "register test": lambda s: s["suite"].register("t1", ValidationResult(key="k")),
}


@pytest.mark.parametrize("full", ["full_files", "full_database"])
@pytest.mark.parametrize("write", sorted(WRITES))
def test_a_registration_on_a_full_disk_names_the_store_and_leaves_nothing(store, full, write,
                                                                          request):
    runs, folders = every_run(store["client"]), run_folders(store["home"])
    request.getfixturevalue(full)
    with pytest.raises(OSError, match=FULL) as raised:
        WRITES[write](store)
    assert raised.value.errno == errno.ENOSPC
    assert "The MLflow store in %r" % store["home"] in str(raised.value)
    assert every_run(store["client"]) == runs
    assert run_folders(store["home"]) == folders
    assert registry.list_registered_data_()["Name"].tolist() == ["d0"]
    assert store["zoo"].list_registered_models(name="m")["Version"].tolist() == [1]
    assert store["suite"].list_registered_tests()["Name"].tolist() == ["t0"]


def _new_workspace():
    from trelvo.dashboard.experiment import Experiment

    return Experiment(name="workspace")


@pytest.mark.parametrize("write", [
    "delete data set", "delete model", "delete test", "new zoo", "new suite", "new workspace"])
def test_other_writes_on_a_full_database_name_the_store(store, full_database, write):
    calls = {
        "new workspace": _new_workspace,
        "delete data set": lambda: DataSetBase().delete_registered_data("d0"),
        "delete model": lambda: store["zoo"].delete_registered_model("m", dataset=store["ds"].name),
        "delete test": lambda: store["suite"].delete_registed_test("t0"),
        "new zoo": lambda: ModelRoster(store["ds"], name="other"),
        "new suite": lambda: AuditBench(name="other"),
    }
    with pytest.raises(OSError, match=FULL) as raised:
        calls[write]()
    assert raised.value.errno == errno.ENOSPC
    assert "The MLflow store in %r" % store["home"] in str(raised.value)
    assert registry.list_registered_data_()["Name"].tolist() == ["d0"]
    assert store["zoo"].list_registered_models(name="m")["Version"].tolist() == [1]
    assert store["suite"].list_registered_tests()["Name"].tolist() == ["t0"]


@pytest.fixture
def workspace(store, monkeypatch):
    """A workspace on the store, with the processed data set "d0" and the model "m" registered
    through it (version 2); the demonstration data sets are left out."""
    from trelvo.dashboard.experiment import Experiment

    monkeypatch.setattr(Experiment, "_register_bulitin_dataset", lambda self: None)
    ws = Experiment(name="workspace")
    ws.link_dataset("d0", md=True)
    ws.register_model("m", store["zoo"])
    return ws


WORKSPACE_WRITES = {
    "link data set": lambda ws, s: ws.link_dataset("d1"),
    "link processed data set": lambda ws, s: ws.link_dataset("d1", md=True),
    "unlink processed data set": lambda ws, s: ws.unlink_dataset("d0", md=True),
    "delete model": lambda ws, s: ws.delete_model("m", s["ds"].name),
    "several data sets": lambda ws, s: ws.support_multiple_datasets(),
    "clear": lambda ws, s: ws.clear(),
}


@pytest.mark.parametrize("write", sorted(WORKSPACE_WRITES))
def test_every_write_of_a_workspace_on_a_full_database_names_the_store(store, workspace, write,
                                                                      request):
    tags, ds = dict(workspace.get_mlflow_experiment().tags), workspace.ds
    request.getfixturevalue("full_database")
    with pytest.raises(OSError, match=FULL) as raised:
        WORKSPACE_WRITES[write](workspace, store)
    assert raised.value.errno == errno.ENOSPC
    assert "The MLflow store in %r" % store["home"] in str(raised.value)
    assert dict(workspace.get_mlflow_experiment().tags) == tags and workspace.ds is ds
    assert store["zoo"].list_registered_models(name="m")["Version"].tolist() == [2, 1]


def _refusing_deletes(statement):
    return statement.upper().startswith("DELETE")


def _refusing_the_model_registry(statement):
    return _refusing_writes(statement) and ("model_versions" in statement
                                             or "registered_models" in statement)


def test_a_model_delete_that_removed_the_model_succeeds(store):
    """Its versions went; removing the registered model left without them found the disk full."""
    zoo = store["zoo"]
    undo = _full_for(_refusing_deletes)
    try:
        zoo.delete_registered_model("m", store["ds"].name)
    finally:
        undo()
    assert zoo.list_registered_models(name="m").empty and zoo.list_registered_models().empty
    with pytest.raises(ValueError, match="^Cannot find registered model m.$"):
        zoo.load_registered_model("m")
    with pytest.raises(ValueError, match="No registered model named 'm'"):
        zoo.delete_registered_model("m", store["ds"].name)
    zoo.register("m")  # the name takes versions again
    assert zoo.load_registered_model("m").name.startswith("m-")


def _registry_panel_on(workspace, dataset):
    """The registry panel, on the model page of ``workspace`` for the data set ``dataset``."""
    from trelvo.dashboard.panels.catalog_panel import CatalogPanel

    panel = CatalogPanel()
    panel.show_panel()
    panel.exp = workspace.get_mlflow_experiment()
    panel.exp_dict = {"id": workspace.experiment_id, "name": workspace.name}
    panel.ds_name = dataset
    return panel


def _delete_in(panel, name):
    """Delete the model ``name`` from the panel's model page, confirmed; the panel's error."""
    panel._delete_model_({"Name": name})
    panel.confirm_dialog.confirm_button.fire_event("click", {})
    return panel.last_error


@pytest.mark.parametrize("full", ["every write", "the model registry"])
@pytest.mark.parametrize("where", ["workspace", "registry panel"])
def test_a_workspace_model_delete_that_fails_leaves_the_model_whole(store, workspace, full,
                                                                    where):
    tags = dict(workspace.get_mlflow_experiment().tags)
    panel = _registry_panel_on(workspace, store["ds"].name) if where == "registry panel" else None
    undo = _full_for(_refusing_the_model_registry if full == "the model registry"
                     else _refusing_writes)
    try:
        if panel is None:
            with pytest.raises(OSError, match=FULL):
                workspace.delete_model("m", store["ds"].name)
        else:
            error = _delete_in(panel, "m")
            assert isinstance(error, OSError) and FULL in str(error)
    finally:
        undo()
    assert dict(workspace.get_mlflow_experiment().tags) == tags
    assert store["zoo"].list_registered_models(name="m")["Version"].tolist() == [2, 1]
    assert store["zoo"].load_registered_model("m").name == "m-2"


class _Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def mlflow_statement_log():
    """The records that MLflow's database logger lets through."""
    handler = _Records()
    logger = logging.getLogger("mlflow.store.db.utils")
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)


def test_mlflow_does_not_log_the_full_disk_the_package_reports(store, full_database,
                                                               mlflow_statement_log):
    for write in (WRITES["register model"], WRITES["register test"],
                  lambda s: s["zoo"].delete_registered_model("m", dataset=s["ds"].name)):
        with pytest.raises(OSError, match=FULL):
            write(store)
    assert [record.getMessage() for record in mlflow_statement_log] == []

    # Its other logging stays: another failure, and a full disk outside the package's writes.
    logger = logging.getLogger("mlflow.store.db.utils")
    for inside, failure in ((True, "database is locked"), (False, "database or disk is full")):
        with contextlib.ExitStack() as block:
            if inside:
                block.enter_context(home_mod.store_write_errors(store["home"]))
            try:
                raise sqlite3.OperationalError(failure)
            except sqlite3.OperationalError:
                logger.exception("SQLAlchemy database error: %s", failure)
    logger.info("Updating database tables")
    assert [record.getMessage() for record in mlflow_statement_log] == [
        "SQLAlchemy database error: database is locked",
        "SQLAlchemy database error: database or disk is full", "Updating database tables"]


def test_other_errors_pass_as_they_are(store):
    with pytest.raises(OSError) as raised, home_mod.store_write_errors(store["home"]):
        raise PermissionError(errno.EACCES, "refused")
    assert type(raised.value) is PermissionError


# -- a real full disk: a small file system of its own ------------------------------------------

# Fills a 3 MB store with data sets until registrations fail, then fills what
# is left with a file of its own and tries each kind of write; prints one JSON
# document of what it saw.
FILLER = textwrap.dedent("""
    import json, os, sys
    import numpy as np, pandas as pd
    from mlflow import MlflowClient
    from mlflow.entities import ViewType
    from trelvo.data.base import DataSetBase
    from trelvo.models import TrElasticNet
    from trelvo.models.model_roster import ModelRoster
    from trelvo.testsuite.audit_bench import AuditBench
    from trelvo.utils import registry
    from trelvo.utils.mlflow import get_mlflow_config
    from trelvo.utils.results import ValidationResult

    home = os.environ["MLFLOW_HOME"]
    rng = np.random.default_rng(0)

    def used():
        info = os.statvfs(home)
        return (info.f_blocks - info.f_bfree) * info.f_frsize

    def attempt(call):
        try:
            call()
            return "ok"
        except Exception as exc:
            return [type(exc).__name__, getattr(exc, "errno", None), str(exc)]

    def big(k):
        ds = DataSetBase()
        ds.load_dataframe(pd.DataFrame(rng.normal(size=(15000, 4)), columns=list("abcd")))
        return lambda: ds.register(name="d%d" % k)

    small = DataSetBase()
    small.load_dataframe(pd.DataFrame({"x": np.arange(10.0), "y": np.arange(10.0)}))
    small.register(name="small")
    zoo = ModelRoster(small, name="z")
    x = np.arange(30.0).reshape(10, 3)
    zoo.add_model(TrElasticNet().fit(x, x[:, 0]), name="m")
    zoo.register("m")
    suite = AuditBench(name="suite")
    suite.register("t0", ValidationResult(key="k"))

    out = {"registered": [], "failures": []}
    for k in range(12):
        before = used()
        result = attempt(big(k))
        if result == "ok":
            out["registered"].append("d%d" % k)
            continue
        out["failures"].append({"error": result, "grown": used() - before})
        if len(out["failures"]) == 3:
            break

    # What is left is taken by a file that is not the store's.
    ballast = os.path.join(home, "ballast")
    handle = os.open(ballast, os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(handle, b"x" * 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(handle)
    out["full"] = {
        "register data set": attempt(big(99)),
        "delete data set": attempt(lambda: DataSetBase().delete_registered_data("small")),
        "register model": attempt(lambda: zoo.register("m")),
        "register test": attempt(lambda: suite.register("t1", ValidationResult(key="k"))),
    }
    os.remove(ballast)
    out["delete after"] = attempt(lambda: DataSetBase().delete_registered_data("small"))
    out["listed"] = sorted(registry.list_registered_data_()["Name"])
    out["versions"] = zoo.list_registered_models(name="m")["Version"].tolist()
    out["tests"] = suite.list_registered_tests()["Name"].tolist()
    client = MlflowClient(tracking_uri=get_mlflow_config()[1])
    out["runs"] = sorted([run.info.run_name, run.info.status, run.info.lifecycle_stage]
                         for e in client.search_experiments(view_type=ViewType.ALL)
                         for run in client.search_runs([e.experiment_id],
                                                       run_view_type=ViewType.ALL))
    artefacts = get_mlflow_config()[2]
    out["folders"] = sum(len(os.listdir(os.path.join(artefacts, e)))
                         for e in os.listdir(artefacts)
                         if os.path.isdir(os.path.join(artefacts, e)))
    print(json.dumps(out))
""")


def _small_disk_command(home):
    """The command that runs FILLER with ``home`` on a 3 MB file system, or a reason to skip.

    The file system is mounted in a mount namespace of the child's own (as root,
    else in a user namespace where the system allows one) and unmounted when
    the child ends.
    """
    mount = 'mount -t tmpfs -o size=3m tmpfs "$0"'
    script = mount + ' || exit 97; "$@"; status=$?; umount "$0"; exit $status'
    reasons = []
    for prefix in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        probe = subprocess.run(prefix + ["sh", "-c", mount + ' && umount "$0"', str(home)],
                               capture_output=True, text=True)
        if probe.returncode == 0:
            return prefix + ["sh", "-c", script, str(home), sys.executable, "-c", FILLER], None
        reasons.append(probe.stderr.strip())
    return None, "no small file system can be mounted here: %s" % "; ".join(reasons)


@pytest.mark.skipif(not shutil.which("unshare"), reason="no unshare to mount a file system")
def test_a_store_on_a_full_disk(tmp_path, monkeypatch):
    home = tmp_path / "store"
    home.mkdir()
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    command, reason = _small_disk_command(home)
    if command is None:
        pytest.skip(reason)
    child = subprocess.run(command, env=dict(os.environ), capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr[-3000:]
    assert os.listdir(home) == []  # the file system went with the child
    # Each failure is told once, by the package's error: MLflow does not log it besides.
    assert "SQLAlchemy database error" not in child.stderr, child.stderr[-3000:]
    out = json.loads(child.stdout.splitlines()[-1])
    message = "The MLflow store in %r %s" % (str(home), FULL)

    assert len(out["failures"]) == 3
    for failure in out["failures"]:
        kind, code, text = failure["error"]
        assert (kind, code) == ("OSError", errno.ENOSPC) and message in text, failure
        # A failed registration gives back what it took (the database may keep a page).
        assert failure["grown"] < 64 * 1024, failure
    for write, result in out["full"].items():
        assert result != "ok" and result[:2] == ["OSError", errno.ENOSPC], (write, result)
        assert message in result[2], (write, result)
    assert out["delete after"] == "ok"
    # Nothing listed is lost, and no hidden run is left.
    assert out["listed"] == sorted(out["registered"])
    assert out["versions"] == [1] and out["tests"] == ["t0"]
    # The data sets, the model's run and the test's, each with its folder; the
    # deleted data set's run is marked deleted and its folder is gone.
    assert all(status == "FINISHED" for _, status, _ in out["runs"]), out["runs"]
    assert [run for run in out["runs"] if run[2] != "active"] == [["small", "FINISHED", "deleted"]]
    active = len(out["runs"]) - 1
    assert active == len(out["registered"]) + 2 and out["folders"] == active


def test_preprocessing_saved_into_a_run_of_a_full_store_names_it(store, tmp_path, request):
    from trelvo.data.frame_store import FrameStore

    ds = FrameStore()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(10.0), "y": np.arange(10.0)}))
    run_id = store["client"].create_run(store["zoo"].experiment_id).info.run_id
    request.getfixturevalue("full_files")
    with pytest.raises(OSError, match=FULL) as raised:
        ds.save_preprocessing(str(tmp_path / "steps"), run_id)
    assert raised.value.errno == errno.ENOSPC
    assert store["client"].list_artifacts(run_id) == []
