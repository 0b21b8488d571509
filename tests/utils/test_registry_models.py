import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from mlflow import MlflowClient

from trelvo.models import TrElasticNet
from trelvo.utils import registry
from trelvo.utils.constants import TRELVO_MODEL_TAG
from trelvo.utils.mlflow import get_mlflow_config


@pytest.fixture(scope="module")
def _module_mlflow_home(tmp_path_factory):
    return str(tmp_path_factory.mktemp("mlflow_home"))


@pytest.fixture(autouse=True)
def _isolated_mlflow_home(_module_mlflow_home, monkeypatch):
    """One temporary MLflow home for this module: a new store costs seconds to create."""
    monkeypatch.setenv("MLFLOW_HOME", _module_mlflow_home)


@pytest.fixture
def client():
    return MlflowClient(tracking_uri=get_mlflow_config()[1])


@pytest.fixture
def experiment_id(client):
    return client.create_experiment("models-%s" % os.urandom(4).hex())


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(40, 3))
    return TrElasticNet().fit(x, x @ np.array([1.0, -2.0, 0.5]))


def unique(prefix):
    return "%s-%s" % (prefix, os.urandom(3).hex())


def register(client, experiment_id, model, name, **kwargs):
    return registry.register_model_(model=model, name=name, dataset_name="ds", mlflow_client=client,
                                    experiment_id=experiment_id, run_experiment_id=experiment_id,
                                    **kwargs)


def test_round_trip_list_load_delete(client, experiment_id, model):
    name = unique("glm")
    tags = {"owner": "me", "dataset": "other"}
    assert register(client, experiment_id, model, name, tags=tags, description="first") == 1
    assert register(client, experiment_id, model, name) == 2
    assert tags == {"owner": "me", "dataset": "other"}  # the caller's dict is not changed

    versions = registry.list_registered_models_(mlflow_client=client, name=name)
    assert versions["Version"].tolist() == [2, 1]
    assert versions["Tags"].tolist() == [{"dataset": "ds"}, {"owner": "me", "dataset": "ds"}]
    assert versions["Description"].tolist() == [None, "first"]
    assert versions["Source"].str.startswith(experiment_id + "/").all()
    # The stored version tags hold the digest of the pickle.
    mv = client.get_model_version(name, "1")
    path = registry.model_pickle_path(name, mv.source)
    assert mv.tags[registry.MODEL_DIGEST_TAG] == registry.file_sha256(path)
    assert os.path.basename(path) == name + ".pkl"
    assert client.get_registered_model(name).tags == {"artifact_type": TRELVO_MODEL_TAG,
                                                      "experiment_id": experiment_id}
    # Both runs are finished once their version exists.
    assert {client.get_run(mv.run_id).info.status
            for mv in client.search_model_versions("name = '%s'" % name)} == {"FINISHED"}

    every = registry.list_registered_models_(mlflow_client=client)
    row = every[every["Name"] == name]
    assert len(row) == 1 and row["Version"].item() == 2
    records = registry.list_registered_models_(mlflow_client=client, name=name, format="dict",
                                               flat=True)
    assert records[1]["Tags.owner"] == "me" and records[0]["Tags.owner"] is None

    loaded, version = registry.load_registered_model_(name=name, mlflow_client=client)
    assert version == 2 and type(loaded) is TrElasticNet
    np.testing.assert_allclose(loaded.predict(np.ones((2, 3))), model.predict(np.ones((2, 3))))
    assert registry.load_registered_model_(name=name, version=1, mlflow_client=client)[1] == 1

    with pytest.raises(ValueError, match="No registered model"):
        registry.delete_registered_model_(mlflow_client=client, name=name, dataset="nope")
    registry.delete_registered_model_(mlflow_client=client, name=name, dataset="ds")
    assert registry.list_registered_models_(mlflow_client=client, name=name).empty
    assert name not in registry.list_registered_models_(mlflow_client=client)["Name"].tolist()
    assert not os.path.exists(path)


def test_unknown_names_and_versions(client, experiment_id, model):
    with pytest.raises(ValueError, match="^Cannot find registered model missing.$"):
        registry.load_registered_model_(name="missing", mlflow_client=client)
    name = unique("one")
    register(client, experiment_id, model, name)
    with pytest.raises(ValueError, match="^Cannot find version 7 of registered model %s.$" % name):
        registry.load_registered_model_(name=name, version=7, mlflow_client=client)
    with pytest.raises(ValueError, match="Invalid format"):
        registry.list_registered_models_(mlflow_client=client, format="table")


@pytest.mark.parametrize("name", ["a/b", "..", "../up", "a\\b", "", ".", "a:b", "m" * 300,
                                  "tab\there", " lead"])
def test_bad_names_are_refused_before_the_store_is_touched(client, experiment_id, model, name):
    with pytest.raises(ValueError):
        register(client, experiment_id, model, name)
    assert client.search_runs([experiment_id]) == []


@pytest.mark.parametrize("tags", [{registry.MODEL_DIGEST_TAG: "x"}, {"mlflow.user": "x"}])
def test_reserved_tag_keys_are_refused(client, experiment_id, model, tags):
    with pytest.raises(ValueError):
        register(client, experiment_id, model, unique("tagged"), tags=tags)


def test_changed_file_is_refused_and_never_unpickled(client, experiment_id, model, tmp_path):
    name = unique("tampered")
    register(client, experiment_id, model, name)
    path = registry.model_pickle_path(name, client.get_model_version(name, "1").source)
    marker = tmp_path / "unpickled"

    class Payload:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    import pickle
    with open(path, "wb") as handle:
        pickle.dump(Payload(), handle)
    with pytest.raises(ValueError, match="changed since it was registered"):
        registry.load_registered_model_(name=name, mlflow_client=client)
    assert not marker.exists()


# -- a load racing a deletion -------------------------------------------------------------

def _delete_version(client, name, number):
    """What a deletion does to a version: the version goes, then its pickle."""
    mv = client.get_model_version(name, str(number))
    client.delete_model_version(name, str(number))
    os.remove(registry.model_pickle_path(name, mv.source))


def _deleted_after(client, monkeypatch, method, name, number, tags_seen):
    """Make the client's ``method`` answer as it did just before version ``number`` was deleted.

    Its answer is read, then the version is deleted; with ``tags_seen`` false the
    answer's copy of the version lacks its tags, as a read of the version row
    that the deletion overtook before its tags were read.
    """
    original = getattr(client, method)

    def answer(*args, **kwargs):
        monkeypatch.setattr(client, method, original)
        found = original(*args, **kwargs)
        _delete_version(client, name, number)
        for mv in (found if isinstance(found, list) else [found]):
            if int(mv.version) == number and not tags_seen:
                mv._tags = {}
        return found

    monkeypatch.setattr(client, method, answer)


@pytest.mark.parametrize("tags_seen", [True, False])
def test_a_latest_version_deleted_while_read_gives_the_then_latest(client, experiment_id, model,
                                                                   monkeypatch, tags_seen):
    name = unique("raced")
    register(client, experiment_id, model, name)
    register(client, experiment_id, model, name)
    _deleted_after(client, monkeypatch, "search_model_versions", name, 2, tags_seen)
    loaded, version = registry.load_registered_model_(name=name, mlflow_client=client)
    assert version == 1 and np.allclose(loaded.predict(np.ones((2, 3))),
                                        model.predict(np.ones((2, 3))))


@pytest.mark.parametrize("tags_seen", [True, False])
def test_a_version_deleted_while_read_is_reported_as_deleted(client, experiment_id, model,
                                                             monkeypatch, tags_seen):
    name = unique("raced")
    register(client, experiment_id, model, name)
    _deleted_after(client, monkeypatch, "get_model_version", name, 1, tags_seen)
    with pytest.raises(ValueError, match="^Cannot find version 1 of registered model %s: it was "
                                         "deleted while it was being read.$" % name):
        registry.load_registered_model_(name=name, version=1, mlflow_client=client)


def test_a_delete_stopped_between_versions_leaves_the_newest_the_latest(client, experiment_id,
                                                                       model, monkeypatch):
    name = unique("stopped")
    for _ in range(3):
        register(client, experiment_id, model, name)
    delete_version = MlflowClient.delete_model_version
    deleted = []

    def stopping_after_one(self, name, version):
        if deleted:
            raise KeyboardInterrupt
        deleted.append(str(version))
        delete_version(self, name, version)

    monkeypatch.setattr(MlflowClient, "delete_model_version", stopping_after_one)
    with pytest.raises(KeyboardInterrupt):
        registry.delete_registered_model_(mlflow_client=client, name=name, dataset="ds")
    assert deleted == ["1"]
    assert registry.load_registered_model_(name=name, mlflow_client=client)[1] == 3
    monkeypatch.undo()
    registry.delete_registered_model_(mlflow_client=client, name=name, dataset="ds")
    assert registry.list_registered_models_(mlflow_client=client, name=name).empty


def test_a_version_there_without_its_digest_is_refused(client, experiment_id, model):
    name = unique("stripped")
    register(client, experiment_id, model, name)
    client.delete_model_version_tag(name, "1", registry.MODEL_DIGEST_TAG)
    for version in (None, 1):
        with pytest.raises(ValueError, match="it has no recorded SHA-256 digest"):
            registry.load_registered_model_(name=name, version=version, mlflow_client=client)


@pytest.mark.parametrize("source", ["../../../etc/x", "1/../../../outside", "/"])
def test_sources_outside_the_artefact_folder_are_refused(source):
    with pytest.raises(ValueError):
        registry.model_pickle_path("m", source)


def test_forged_version_source_is_refused(client, experiment_id, model):
    name = unique("forged")
    register(client, experiment_id, model, name)
    mv = client.get_model_version(name, "1")
    client.create_model_version(name, "../../elsewhere", mv.run_id, tags=mv.tags)
    with pytest.raises(ValueError, match="outside the MLflow artefact folder"):
        registry.load_registered_model_(name=name, mlflow_client=client)


class Unsaveable(TrElasticNet):
    def save(self, path):
        raise OSError("disk full")


def _every_run(client, experiment_id):
    from mlflow.entities import ViewType

    return client.search_runs([experiment_id], run_view_type=ViewType.ALL)


def _run_folders(experiment_id):
    folder = os.path.join(get_mlflow_config()[2], str(experiment_id))
    return os.listdir(folder) if os.path.isdir(folder) else []


def test_failed_save_removes_the_run_and_creates_nothing(client, experiment_id):
    name = unique("broken")
    with pytest.raises(OSError, match="disk full"):
        register(client, experiment_id, Unsaveable(), name)
    assert _every_run(client, experiment_id) == []
    assert registry.list_registered_models_(mlflow_client=client, name=name).empty


def test_failed_version_creation_leaves_no_registered_model(client, experiment_id, model,
                                                            monkeypatch):
    name = unique("noversion")

    def refuse(*args, **kwargs):
        raise RuntimeError("store down")

    monkeypatch.setattr(client, "create_model_version", refuse)
    with pytest.raises(RuntimeError, match="store down"):
        register(client, experiment_id, model, name)
    # Neither the run nor its pickle is left behind.
    assert _every_run(client, experiment_id) == []
    assert _run_folders(experiment_id) == []
    assert name not in registry.list_registered_models_(mlflow_client=client)["Name"].tolist()


def test_given_run_is_used_and_never_overwritten(client, experiment_id, model):
    run_id = client.create_run(experiment_id).info.run_id
    name = unique("inrun")
    register(client, experiment_id, model, name, run_id=run_id)
    assert client.get_model_version(name, "1").run_id == run_id
    assert client.get_run(run_id).info.status == "RUNNING"  # the caller's run is left alone
    with pytest.raises(ValueError, match="already holds"):
        register(client, experiment_id, model, name, run_id=run_id)
    assert registry.load_registered_model_(name=name, mlflow_client=client)[1] == 1


CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from trelvo.models import TrElasticNet
    from trelvo.utils import registry

    x = np.arange(30.0).reshape(10, 3)
    model = TrElasticNet().fit(x, x[:, 0] * float(sys.argv[1]))
    for _ in range(3):
        registry.register_model_(model=model, name=sys.argv[2], dataset_name=sys.argv[1],
                                 experiment_id=sys.argv[3], run_experiment_id=sys.argv[3])
""")


def test_two_processes_register_into_one_store_at_once(client, experiment_id):
    name = unique("shared")
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(k), name, experiment_id],
                                 env=dict(os.environ), stderr=subprocess.PIPE, text=True)
                for k in (1, 2)]
    for child in children:
        _, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
    versions = registry.list_registered_models_(mlflow_client=client, name=name)
    assert sorted(versions["Version"]) == [1, 2, 3, 4, 5, 6]
    assert sorted(tags["dataset"] for tags in versions["Tags"]) == ["1"] * 3 + ["2"] * 3
    for version in range(1, 7):
        loaded, _ = registry.load_registered_model_(name=name, version=version,
                                                    mlflow_client=client)
        assert isinstance(loaded, TrElasticNet)
