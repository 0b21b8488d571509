import os

import pytest


def _usable_cpus() -> int:
    """The CPUs this process may run on (its affinity mask, so `taskset` and CPU sets count)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # no affinity masks on this platform
        return os.cpu_count() or 1


# Under pytest-xdist (`make test` runs `-n auto`) every worker is a process of
# its own: the workers share the CPUs, so each runs the engine, the model fits
# and the BLAS/OpenMP pools on its share, set here before anything of the
# package or of numpy is imported in the worker. A value set by hand is kept.
_WORKERS = os.environ.get("PYTEST_XDIST_WORKER_COUNT")
if _WORKERS:
    _share = str(max(1, _usable_cpus() // max(1, int(_WORKERS))))
    for _name in ("TRELVO_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                  "NUMBA_NUM_THREADS"):
        os.environ.setdefault(_name, _share)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per CPU this process may use (xdist alone would count the machine's cores)."""
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return None
    return _usable_cpus()


def pytest_collection_modifyitems(config, items):
    """Tests that share a module- or class-scoped fixture run on one worker, which builds it once.

    With `--dist loadgroup` each other test is a unit of its own; a test that
    carries an `xdist_group` mark keeps its group.
    """
    for item in items:
        if item.get_closest_marker("xdist_group") is not None:
            continue
        info = getattr(item, "_fixtureinfo", None)
        if info is None:
            continue
        scopes = {defs[-1].scope for name, defs in info.name2fixturedefs.items()
                  if defs and name in info.names_closure}
        if "module" in scopes:
            item.add_marker(pytest.mark.xdist_group(item.nodeid.split("::")[0]))
        elif "class" in scopes and item.cls is not None:
            item.add_marker(pytest.mark.xdist_group(item.nodeid.rsplit("::", 1)[0]))


@pytest.fixture(autouse=True)
def _isolated_mlflow_home(tmp_path_factory, monkeypatch):
    """Every test gets its own MLflow home, never the user's."""
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("mlflow_home")))
    yield


@pytest.fixture(autouse=True)
def _tracking_uri_of_the_home(_isolated_mlflow_home, monkeypatch):
    """A test that calls MLflow itself before the package has pointed MLflow at a store
    reaches the store of the test's home (however a module chose it), never a database
    in the current folder that the workers would create and migrate at the same time."""
    from trelvo.utils.mlflow import get_mlflow_config

    monkeypatch.setenv("MLFLOW_TRACKING_URI", get_mlflow_config()[1])


def chromium_available() -> bool:
    return os.path.exists(os.environ.get("FIGVANE_CHROMIUM", "/usr/bin/chromium"))
