"""A store that was copied or moved reads and writes its own files, never another store's."""

import hashlib
import os
import shutil

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient

from trelvo.data.base import DataSetBase
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils import registry
from trelvo.utils.constants import TRELVO_DATASET_TAG, TRELVO_TEST_TAG
from trelvo.utils.mlflow import get_mlflow_config
from trelvo.utils.results import ValidationResult

X = np.arange(24.0).reshape(8, 3)


def data_set(offset):
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(8.0) + offset, "y": np.arange(8.0) * 0.5}))
    return ds


def model(slope):
    return TrElasticNet(alpha=1e-6).fit(X, X[:, 0] * slope)


def a_result(cell):
    return ValidationResult(key="diagnose_k", data="d", model="m", inputs={},
                            table=pd.DataFrame({"cell": [cell]}))


def files_of(folder):
    """Every file under ``folder``, by relative path, with its content's digest."""
    found = {}
    for path, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(path, name)
            with open(full, "rb") as handle:
                found[os.path.relpath(full, folder)] = hashlib.sha256(handle.read()).hexdigest()
    return found


def use(monkeypatch, home):
    monkeypatch.setenv("MLFLOW_HOME", str(home))


@pytest.fixture
def original(tmp_path, monkeypatch):
    """A store holding a data set, a model and a test, made in its own folder."""
    home = tmp_path / "original"
    use(monkeypatch, home)
    ds = data_set(0)
    ds.register(name="d1")
    zoo = ModelRoster(ds, name="zoo")
    zoo.add_model(model(1.0), name="m")
    zoo.register("m")
    AuditBench(name="suite").register("t1", a_result("first-cell"))
    return home


def loaded(name):
    ds = DataSetBase()
    ds.load_registered_data(name)
    return ds.raw_data["x"].tolist()


def predictions(name, version=None):
    found, _ = registry.load_registered_model_(name=name, version=version)
    return found.predict(X[:2])


@pytest.mark.parametrize("original_kept", [False, True])
def test_a_copied_store_reads_and_writes_under_its_own_folder(original, tmp_path, monkeypatch,
                                                              original_kept):
    copy = tmp_path / "copy"
    shutil.copytree(original, copy)
    if not original_kept:
        original = original.rename(tmp_path / "moved")
    untouched = files_of(original)
    use(monkeypatch, copy)

    # Everything the original held is read from the copy.
    assert loaded("d1") == list(range(8))
    np.testing.assert_allclose(predictions("m"), X[:2, 0], atol=1e-3)
    suite = AuditBench(name="suite")
    assert suite.load_registered_test("t1")["table"]["cell"].tolist() == ["first-cell"]
    report = tmp_path / "report.html"
    suite.export_report(str(report))
    page = report.read_text(encoding="utf-8")
    assert "first-cell" in page and "cannot be read" not in page

    # Registrations in the copy write under the copy, a replacement removes the
    # copy's own files, and deletions too.
    data_set(100).register(name="d1", override=True)
    data_set(200).register(name="d2")
    zoo = ModelRoster(data_set(0), name="zoo")
    zoo.add_model(model(3.0), name="m")
    zoo.register("m")
    suite.register("t2", a_result("second-cell"))
    suite.delete_registed_test("t1")
    assert files_of(original) == untouched
    artefacts = str(copy / "mlruns")
    client = MlflowClient(tracking_uri=get_mlflow_config()[1])
    experiment_id = registry.get_dataset_experiment_id(client)
    runs = registry.list_registered_data_()
    assert sorted(runs["Name"]) == ["d1", "d2"]
    assert sorted(os.listdir(os.path.join(artefacts, experiment_id))) == sorted(runs["Id"])
    assert loaded("d1") == list(range(100, 108)) and loaded("d2") == list(range(200, 208))
    np.testing.assert_allclose(predictions("m"), X[:2, 0] * 3.0, atol=1e-3)
    np.testing.assert_allclose(predictions("m", version=1), X[:2, 0], atol=1e-3)
    suite = AuditBench(name="suite")
    assert suite.list_registered_tests()["Name"].tolist() == ["t2"]
    assert suite.load_registered_test("t2")["table"]["cell"].tolist() == ["second-cell"]

    if original_kept:
        # A replacement and a deletion in the original leave the copy whole.
        use(monkeypatch, original)
        data_set(300).register(name="d1", override=True)
        AuditBench(name="suite").delete_registed_test("t1")
        use(monkeypatch, copy)
        assert loaded("d1") == list(range(100, 108))
        np.testing.assert_allclose(predictions("m", version=1), X[:2, 0], atol=1e-3)


@pytest.mark.parametrize("kind", ["data set", "test"])
def test_an_experiment_whose_files_lie_elsewhere_is_refused_and_its_documents_too(
        tmp_path, monkeypatch, kind):
    """An experiment recorded with a folder of no store (not <artefact folder>/<id>)."""
    use(monkeypatch, tmp_path / "home")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    files = tmp_path / "files"
    files.mkdir()
    (files / "dataset.json").write_text("{}")
    client = MlflowClient(tracking_uri=registry.open_mlflow_store()[1])
    if kind == "data set":
        experiment_id = client.create_experiment(
            registry.DATASET_REGISTRY_EXPERIMENT, artifact_location="file://%s" % elsewhere,
            tags={"type": TRELVO_DATASET_TAG, "register_purpose": "True"})
        register = lambda: registry.register_data_(name="d", artifact_dir=str(files))  # noqa: E731
    else:
        experiment_id = client.create_experiment("suite", artifact_location="file://%s" % elsewhere,
                                                 tags={"type": TRELVO_TEST_TAG})
        register = lambda: AuditBench(name="suite").register("t", a_result("c"))  # noqa: E731
    with pytest.raises(ValueError) as caught:
        register()
    assert "The MLflow experiment %s keeps its artefacts in %r, outside the artefact folder %r" % (
        experiment_id, "file://%s" % elsewhere, get_mlflow_config()[2]) in str(caught.value)
    assert os.listdir(elsewhere) == [] and client.search_runs([experiment_id]) == []

    if kind == "test":
        # A document that lies there, outside the store and its layout, is not read.
        run = client.create_run(experiment_id, run_name="t")
        (files / "t.json").write_text("{}")
        client.log_artifact(run.info.run_id, str(files / "t.json"))
        client.set_terminated(run.info.run_id, status="FINISHED")
        with pytest.raises(ValueError, match="is not inside the MLflow home's artefact folder"):
            AuditBench(name="suite").load_registered_test("t")
