"""The module store with one workspace made up front, for the panels that build workspaces.

The first workspace of a store registers the demonstration data sets; doing
that once per module keeps it out of the tests. Modules use it with
``pytestmark = pytest.mark.usefixtures("workspace_store")`` and build their
module-wide workspaces on ``_workspace_home``.
"""

import pytest

from trelvo.dashboard.experiment import Experiment


@pytest.fixture(scope="module")
def _workspace_home(_module_home):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _module_home)
        Experiment("warm-up")
    return _module_home


@pytest.fixture
def workspace_store(_isolated_mlflow_home, _workspace_home, monkeypatch):
    """Points MLflow at the module's store, its demonstration data sets registered."""
    monkeypatch.setenv("MLFLOW_HOME", _workspace_home)
    return _workspace_home
