import os

import pytest


@pytest.fixture(autouse=True)
def _isolated_mlflow_home(tmp_path_factory, monkeypatch):
    """Every test gets its own MLflow home, never the user's."""
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("mlflow_home")))
    yield


def chromium_available() -> bool:
    return os.path.exists(os.environ.get("FIGVANE_CHROMIUM", "/usr/bin/chromium"))
