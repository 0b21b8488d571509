import importlib
import os

import pytest

from trelvo.utils import mlflow as home_mod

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
