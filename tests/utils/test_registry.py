import json
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from mlflow.entities import ViewType

from trelvo.data.base import DataSetBase
from trelvo.utils import registry
from trelvo.utils.constants import TRELVO_DATASET_TAG
from trelvo.utils.mlflow import get_mlflow_config


@pytest.fixture
def client():
    return MlflowClient(tracking_uri=get_mlflow_config()[1])


@pytest.fixture
def files(tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    (folder / "part.txt").write_text("payload", encoding="utf-8")
    return str(folder)


def small_data_set(offset=0):
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(10) + offset, "c": list("abababcbca"),
                                    "y": np.linspace(0, 1, 10)}))
    return ds


def registry_runs(client, view=ViewType.ALL):
    experiment_id = registry.get_dataset_experiment_id(client)
    return client.search_runs([experiment_id], run_view_type=view)


# -- names and tag keys ------------------------------------------------------------------

@pytest.mark.parametrize("name", ["data set", "v1.2", "Demo-BikeShare_md_e1", "größe", "a.b"])
def test_accepted_names(name):
    registry.check_registry_name(name)


@pytest.mark.parametrize("name", ["", "   ", "a/b", "/abs", "a\\b", "..", "a..b", "it's",
                                  'say "x"', "x' or '1'='1"])
def test_refused_names(name):
    with pytest.raises(ValueError):
        registry.check_registry_name(name)


# One rule for the names of every registry: what each refusal says.
REFUSED_NEW_NAMES = [
    (".", "may not be '.'"),
    ("a\x00b", "(it holds U+0000)"),
    ("a\tb", "(it holds U+0009)"),
    ("cod\u202egnp.exe", "(it holds U+202E)"),
    ("zero\u200bwidth", "(it holds U+200B)"),
    (" lead", "may not begin or end with a blank"),
    ("trail\u00a0", "may not begin or end with a blank"),
    ("x" * 201, "at most 200 bytes in UTF-8, this one holds 201"),
    ("é" * 101, "at most 200 bytes in UTF-8, this one holds 202"),
]


@pytest.mark.parametrize("check", [registry.check_registry_name, registry.check_test_name,
                                   registry.check_model_name])
@pytest.mark.parametrize("name, reason", REFUSED_NEW_NAMES)
def test_one_rule_for_every_new_registry_name(check, name, reason):
    with pytest.raises(ValueError) as raised:
        check(name, "register_name")
    assert str(raised.value).startswith("Invalid register_name ")
    assert reason in str(raised.value)


@pytest.mark.parametrize("name", ["x" * 200, "é" * 100, "a b", "v1.2"])
def test_longest_and_inner_blank_names_are_accepted(name):
    for check in (registry.check_registry_name, registry.check_test_name,
                  registry.check_model_name):
        check(name)


def test_data_set_registration_refuses_a_name_of_the_rule(client, files):
    with pytest.raises(ValueError, match=r"^Invalid name 'a\\tb': .*U\+0009"):
        registry.register_data_(name="a\tb", artifact_dir=files)
    with pytest.raises(ValueError, match="at most 200 bytes"):
        small_data_set().register(name="d" * 300)
    assert registry_runs(client) == []


def test_names_stored_before_the_rule_stay_reachable(client, files, tmp_path):
    # A store written when data set names could end with a blank or hold a tab.
    experiment_id = registry.get_dataset_experiment_id(client)
    for name in ("old\tname", "trailing "):
        run = client.create_run(experiment_id, run_name=name)
        client.log_artifacts(run.info.run_id, files)
        client.set_terminated(run.info.run_id, "FINISHED")
    assert sorted(registry.list_registered_data_()["Name"]) == ["old\tname", "trailing "]
    folder, _ = registry.download_registered_data_("old\tname", str(tmp_path / "copy"))
    assert open(os.path.join(folder, "part.txt")).read() == "payload"
    registry.delete_registered_data_("trailing ")
    assert registry.list_registered_data_()["Name"].tolist() == ["old\tname"]


@pytest.mark.parametrize("name", [None, 1, b"bytes"])
def test_names_must_be_text(name):
    with pytest.raises(TypeError):
        registry.check_registry_name(name)


@pytest.mark.parametrize("key, error", [
    ("data_splits", ValueError),
    ("splitted", ValueError),
    ("mlflow.source", ValueError),
    ("a|b", ValueError),
    ("a..b", ValueError),
    ("/lead", ValueError),
    ("k" * 251, ValueError),
    (3, TypeError),
])
def test_refused_tag_keys(key, error):
    with pytest.raises(error):
        registry.check_tag_key(key)


# -- storage -----------------------------------------------------------------------------

def test_storage_layout(client, files):
    run_id = registry.register_data_(name="layout", artifact_dir=files,
                                     tags={"data_splits": "{'main': 1}", "note": "n" * 9000})
    experiment = client.get_experiment_by_name(registry.DATASET_REGISTRY_EXPERIMENT)
    assert experiment.tags["type"] == TRELVO_DATASET_TAG
    assert experiment.tags["register_purpose"] == "True"
    # The workspace experiment of that name is not where data sets go.
    assert client.get_experiment_by_name(TRELVO_DATASET_TAG) is None

    run = client.get_run(run_id)
    assert run.info.run_name == "layout" and run.info.status == "FINISHED"
    assert [f.path for f in client.list_artifacts(run_id)] == ["part.txt"]
    assert run.data.tags["data_splits"] == "{'main': 1}"
    assert run.data.tags["note"] == "n" * 8000

    table = registry.list_registered_data_()
    assert table.columns.tolist() == registry.DATASET_LIST_COLUMNS
    assert table["Id"].tolist() == [run_id]
    assert not any(key.startswith("mlflow.") for key in table["Tags"].iloc[0])


def test_download_and_delete(client, files, tmp_path):
    run_id = registry.register_data_(name="gone", artifact_dir=files)
    folder, tags = registry.download_registered_data_(name="gone", dst_dir=str(tmp_path / "d"))
    with open(os.path.join(folder, "part.txt"), encoding="utf-8") as handle:
        assert handle.read() == "payload"
    run_folder = os.path.join(get_mlflow_config()[2],
                              registry.get_dataset_experiment_id(client), run_id)
    assert os.path.isdir(run_folder)

    registry.delete_registered_data_(name="gone")
    assert not os.path.exists(run_folder)
    assert client.get_run(run_id).info.lifecycle_stage == "deleted"
    assert registry.list_registered_data_().empty
    for call in (lambda: registry.delete_registered_data_(name="gone"),
                 lambda: registry.download_registered_data_(name="gone", dst_dir=str(tmp_path))):
        with pytest.raises(ValueError, match="No registered data set"):
            call()


@pytest.mark.parametrize("where, ids, inside", [
    ("{artifacts}/7/abc/artifacts", ("7", "abc"), "7/abc"),
    # A store copied or moved from elsewhere: the run's folder of the store in use.
    ("{tmp}/gone/mlruns/7/abc/artifacts", ("7", "abc"), "7/abc"),
    ("{tmp}/gone/mlruns/7/abc/artifacts", ("8", "abc"), None),
    ("{tmp}/gone/mlruns/7/abc/artifacts", ("7", "other"), None),
    ("{tmp}/gone/other/7/abc/artifacts", ("7", "abc"), None),
    ("{tmp}/gone/mlruns/7/abc/artifacts", None, None),
    ("{tmp}/x/artifacts", ("7", "abc"), None),
    ("{artifacts}/../elsewhere/artifacts", ("7", "abc"), None),
    ("{artifacts}", ("7", "abc"), None),
    ("s3://bucket/mlruns/7/abc/artifacts", ("7", "abc"), None),
])
def test_run_folder_only_of_the_store_in_use(tmp_path, where, ids, inside):
    artifacts = get_mlflow_config()[2]
    uri = where.format(artifacts=artifacts, tmp=tmp_path)
    uri = uri if "://" in uri else "file://" + uri
    info = SimpleNamespace(artifact_uri=uri)
    if ids is not None:
        info.experiment_id, info.run_id = ids
    expected = None if inside is None else os.path.realpath(os.path.join(artifacts, inside))
    assert registry._local_run_folder(SimpleNamespace(info=info)) == expected


def test_override(client, files):
    first = registry.register_data_(name="same", artifact_dir=files, tags={"v": "1"})
    with pytest.raises(ValueError, match="override=True"):
        registry.register_data_(name="same", artifact_dir=files, tags={"v": "2"})
    second = registry.register_data_(name="same", artifact_dir=files, tags={"v": "2"},
                                     override=True)
    table = registry.list_registered_data_()
    assert table["Id"].tolist() == [second] and table["Tags"].iloc[0]["v"] == "2"
    experiment_id = registry.get_dataset_experiment_id(client)
    assert not os.path.exists(os.path.join(get_mlflow_config()[2], experiment_id, first))
    assert os.path.exists(os.path.join(get_mlflow_config()[2], experiment_id, second))


def test_failed_registration_leaves_nothing(client, files, monkeypatch):
    old = registry.register_data_(name="kept", artifact_dir=files, tags={"v": "old"})

    def broken(self, run_id, local_dir, artifact_path=None):
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(MlflowClient, "log_artifacts", broken)
        for name, override in (("new", False), ("kept", True)):
            with pytest.raises(OSError, match="disk full"):
                registry.register_data_(name=name, artifact_dir=files, override=override)

    table = registry.list_registered_data_()
    assert table["Name"].tolist() == ["kept"] and table["Id"].tolist() == [old]
    active = registry_runs(client, ViewType.ACTIVE_ONLY)
    assert [run.info.run_id for run in active] == [old]


def test_failed_data_set_registration_keeps_the_old_one(monkeypatch):
    ds = small_data_set()
    ds.register(name="ds")
    def broken(*args, **kwargs):
        raise RuntimeError("lost")

    other = small_data_set(offset=100)
    with monkeypatch.context() as patch:
        patch.setattr(MlflowClient, "set_terminated", broken)
        with pytest.raises(RuntimeError, match="lost"):
            other.register(name="ds", override=True)
    loaded = DataSetBase()
    loaded.load_registered_data("ds")
    assert loaded.raw_data["x"].tolist() == list(range(10))


def test_unfinished_and_duplicate_runs(client, files):
    """Only finished runs count, and the newest of a name wins."""
    experiment_id = registry.get_dataset_experiment_id(client)
    stale = client.create_run(experiment_id, run_name="half")
    assert registry.list_registered_data_().empty
    with pytest.raises(ValueError):
        registry.download_registered_data_(name="half", dst_dir=files)
    # A new registration of the name succeeds and sweeps the leftover away.
    done = registry.register_data_(name="half", artifact_dir=files)
    assert client.get_run(stale.info.run_id).info.lifecycle_stage == "deleted"

    # Two finished runs of one name, as after a race between two processes.
    twin = client.create_run(experiment_id, run_name="half", tags={"twin": "yes"})
    client.log_artifacts(twin.info.run_id, files)
    client.set_terminated(twin.info.run_id, status="FINISHED")
    table = registry.list_registered_data_()
    assert table["Id"].tolist() == [twin.info.run_id]
    assert registry.list_registered_data_(name="half")["Tags"].iloc[0]["twin"] == "yes"
    registry.delete_registered_data_(name="half")
    assert registry.list_registered_data_().empty
    assert client.get_run(done).info.lifecycle_stage == "deleted"


def test_a_delete_stopped_between_removals_never_shows_an_older_copy(client, files, monkeypatch):
    older = registry.register_data_(name="twice", artifact_dir=files, tags={"v": "1"})

    def failing(client, run):
        raise OSError("busy")

    # An override whose removal of the older run failed: two finished runs.
    with monkeypatch.context() as patch:
        patch.setattr(registry, "_remove_run", failing)
        with pytest.warns(UserWarning, match="could not be removed: busy"):
            newer = registry.register_data_(name="twice", artifact_dir=files, tags={"v": "2"},
                                            override=True)
    delete_run = MlflowClient.delete_run
    deleted = []

    def stopping_after_one(self, run_id):
        if deleted:
            raise KeyboardInterrupt
        deleted.append(run_id)
        delete_run(self, run_id)

    with monkeypatch.context() as patch:
        patch.setattr(MlflowClient, "delete_run", stopping_after_one)
        with pytest.raises(KeyboardInterrupt):
            registry.delete_registered_data_(name="twice")
    assert deleted == [older]
    table = registry.list_registered_data_(name="twice")
    assert table["Id"].tolist() == [newer] and table["Tags"].iloc[0]["v"] == "2"
    registry.delete_registered_data_(name="twice")
    assert registry.list_registered_data_(name="twice").empty


def test_deleted_registry_experiment_is_restored(client, files):
    registry.register_data_(name="first", artifact_dir=files)
    experiment_id = registry.get_dataset_experiment_id(client)
    client.delete_experiment(experiment_id)
    assert registry.get_dataset_experiment_id(client) == experiment_id
    assert registry.list_registered_data_()["Name"].tolist() == ["first"]


def test_foreign_experiment_of_the_registry_name_is_refused(client):
    client.create_experiment(registry.DATASET_REGISTRY_EXPERIMENT)
    with pytest.raises(RuntimeError, match="not the data set registry"):
        registry.list_registered_data_()


@pytest.mark.parametrize("call", [
    lambda d: registry.register_data_(name="a'b", artifact_dir=d),
    lambda d: registry.register_data_(name="ok", artifact_dir=d, tags={"k": 1}),
    lambda d: registry.register_data_(name="ok", artifact_dir=d, tags={"mlflow.x": "1"}),
    lambda d: registry.register_data_(name="ok", artifact_dir=os.path.join(d, "missing")),
])
def test_register_arguments_refused(client, files, call):
    with pytest.raises((TypeError, ValueError)):
        call(files)
    assert registry_runs(client) == []


# -- a second process on the same store -------------------------------------------------

CHILD = textwrap.dedent("""
    import json
    from trelvo.data.base import DataSetBase

    ds = DataSetBase()
    names = ds.list_registered_data()["Name"].tolist()
    ds.load_registered_data("from parent")
    out = {"names": names, "x": ds.raw_data["x"].tolist(), "target": ds.target_feature_name,
           "test": ds.test_idx.tolist(), "tags": ds.col_schema.tags}
    ds.set_target("x")
    ds.register(name="from child", tags={"by": "child"})
    print(json.dumps(out))
""")


def test_second_process_shares_the_registry():
    ds = small_data_set()
    ds.set_target("c")
    ds.set_random_split(test_ratio=0.3, random_state=4)
    ds.register(name="from parent", tags={"by": "parent"})

    result = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                            env=dict(os.environ), timeout=300)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.strip().splitlines()[-1])
    assert seen == {"names": ["from parent"], "x": list(range(10)), "target": "c",
                    "test": ds.test_idx.tolist(), "tags": {"by": "parent"}}

    assert sorted(ds.list_registered_data()["Name"]) == ["from child", "from parent"]
    child = DataSetBase()
    child.load_registered_data("from child")
    assert child.target_feature_name == "x" and child.col_schema.tags == {"by": "child"}
