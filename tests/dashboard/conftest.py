"""Temporary MLflow stores shared by the tests of one module.

Creating a tracking database takes seconds, so a module whose tests need a
store makes one and points every test at it with
``pytestmark = pytest.mark.usefixtures("module_store")``; tests keep apart by
unique names. Without that, each test keeps the empty home of the root conftest.
"""

import pytest

from trelvo.utils.mlflow import open_mlflow_store


@pytest.fixture(scope="module")
def _module_home(tmp_path_factory):
    """The folder of the module's store, with its database created."""
    home = str(tmp_path_factory.mktemp("mlflow_home"))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", home)
        open_mlflow_store()
    return home


@pytest.fixture
def module_store(_isolated_mlflow_home, _module_home, monkeypatch):
    """Points MLflow at the module's store (after the per-test home has been set)."""
    monkeypatch.setenv("MLFLOW_HOME", _module_home)
    return _module_home
