"""A ready MLflow tracking store for the tests that build test suites.

Creating a tracking database takes seconds (MLflow runs its migrations), so it
is built once per session and copied into each test's own MLflow home.
"""

import os
import shutil

import pytest

from trelvo.utils.mlflow import get_mlflow_home, open_mlflow_store


@pytest.fixture(scope="session")
def _store_template(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("mlflow_template"))
    before = os.environ.get("MLFLOW_HOME")
    os.environ["MLFLOW_HOME"] = home
    try:
        open_mlflow_store()
    finally:
        if before is None:
            del os.environ["MLFLOW_HOME"]
        else:
            os.environ["MLFLOW_HOME"] = before
    return os.path.join(home, "trelvo.db")


@pytest.fixture
def mlflow_store(_store_template):
    """This test's MLflow home, holding a tracking database that is ready to use."""
    home = get_mlflow_home()
    shutil.copyfile(_store_template, os.path.join(home, "trelvo.db"))
    return home
