"""Where the package's local MLflow store lives, and how it is opened.

One home folder holds the SQLite tracking database ("trelvo.db") and the
artefact folder ("mlruns"). The home is taken from the ``MLFLOW_HOME``
environment variable, else "~/trelvo_mlflow".

Every part of the package that talks to the store goes through
``open_mlflow_store``: the first time a process opens a home, it creates (or
finishes creating) the tracking database while holding a lock file in the home
("trelvo.db.lock"), so that processes starting on a fresh home at the same time
wait for each other instead of creating the same tables twice. MLflow itself is
imported only when a store is opened or configured.
"""

import os
import shutil
import threading

from .typecheck import check_types

__all__ = ["get_mlflow_config", "get_mlflow_home", "set_mlflow_home", "clear_mlflow_home",
           "open_mlflow_store"]

_DEFAULT_HOME = os.path.join("~", "trelvo_mlflow")
_DATABASE = "trelvo.db"
_ARTIFACTS = "mlruns"
_LOCK = _DATABASE + ".lock"
# The folder of the registries' lock files, one per registered name (see
# trelvo.utils.registry).
LOCK_FOLDER = "trelvo.locks"
# What the package itself creates in a home folder: the database (with SQLite's
# side files), the lock files and the artefact folder.
_OWNED = (_DATABASE, _DATABASE + "-journal", _DATABASE + "-wal", _DATABASE + "-shm", _LOCK,
          LOCK_FOLDER, _ARTIFACTS)
# How long a process waits for another one to finish creating a store (seconds).
_LOCK_TIMEOUT = 600.0
# Databases that this process has created or found complete; their later opens
# take no lock. Guarded by _OPENING, which also keeps two threads from creating
# one store together.
_OPENED = set()
_OPENING = threading.Lock()
_ARTIFACT_ROOT_MODULES = (
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
)


def _expand(path: str) -> str:
    path = os.path.expanduser(path)
    # A relative home is anchored at the current folder now, so that the tracking
    # database and the artefact location keep naming the same place.
    if path and not os.path.isabs(path):
        path = os.path.abspath(path)
    return path


def _artifact_uri(folder: str) -> str:
    return ("file://" if folder.startswith("/") else "file:///") + folder


def _set_default_artifact_root(uri: str) -> None:
    import importlib

    for name in _ARTIFACT_ROOT_MODULES:
        module = importlib.import_module(name)
        setattr(module, "DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH", uri)


def get_mlflow_config():
    """(home folder, tracking URI, artefact folder) of the current MLflow home.

    The store is not opened: use ``open_mlflow_store`` before talking to it.
    """
    home = get_mlflow_home()
    return home, "sqlite:///" + home + "/" + _DATABASE, home + "/" + _ARTIFACTS


def open_mlflow_store():
    """Make sure the tracking database of the current MLflow home exists and is complete.

    The first call of a process for a home takes the lock file "trelvo.db.lock"
    in the home, lets MLflow create the database (its tables, their migrations
    and the default experiment) or check the one that is there, and releases
    the lock. Processes that open a fresh home at the same moment thus create
    it one after the other. Later calls for the same home take no lock while its
    database file exists.

    Returns
    -------
    (home folder, tracking URI, artefact folder), as ``get_mlflow_config``.

    Raises
    ------
    TimeoutError
        Another process held the lock for longer than ten minutes.
    """
    # Reads from the local store are small file copies; MLflow's progress bar
    # for them would only clutter notebook and panel outputs. A value the user
    # set is kept.
    os.environ.setdefault("MLFLOW_ENABLE_ARTIFACTS_PROGRESS_BAR", "false")
    home, tracking_uri, artifact_folder = get_mlflow_config()
    database = os.path.join(home, _DATABASE)
    if database not in _OPENED or not os.path.exists(database):
        with _OPENING:
            if database not in _OPENED or not os.path.exists(database):
                _create_store(home, tracking_uri)
                _OPENED.add(database)
    return home, tracking_uri, artifact_folder


def _create_store(home, tracking_uri):
    """Create or check the tracking database of ``home`` under the home's lock file."""
    from filelock import FileLock, Timeout
    from mlflow import MlflowClient

    lock = FileLock(os.path.join(home, _LOCK))
    try:
        lock.acquire(timeout=_LOCK_TIMEOUT)
    except Timeout:
        raise TimeoutError("Waited %g s for another process to finish creating the MLflow store "
                           "in %r (it holds the lock file %r)."
                           % (_LOCK_TIMEOUT, home, os.path.join(home, _LOCK))) from None
    try:
        # MLflow builds each store once per process and URI; building them here,
        # with the lock held, is what creates the tables (tracking store) and
        # checks the model registry's tables (registry store).
        client = MlflowClient(tracking_uri=tracking_uri)
        client.search_experiments(max_results=1)
        client.search_registered_models(max_results=1)
    finally:
        lock.release()


def get_mlflow_home():
    """Return the path of the mlflow home directory.

    By default it is a folder named trelvo_mlflow in the user home folder. The
    ``MLFLOW_HOME`` environment variable, or a folder set with
    ``set_mlflow_home``, overrides it. A leading "~" is expanded to the user
    home folder and a relative path is taken from the current folder. A missing
    folder is created.

    Returns
    -------
    mlflow_home : str
        The path to the mlflow directory.
    """
    home = _expand(os.environ.get("MLFLOW_HOME", _DEFAULT_HOME))
    os.makedirs(home, exist_ok=True)
    _set_default_artifact_root(_artifact_uri(home + "/" + _ARTIFACTS))
    return home


@check_types
def set_mlflow_home(mlflow_home: str = None):
    """Set the environment variable MLFLOW_HOME, which is the path of the mlflow home directory.

    Parameters
    ----------
    mlflow_home : str, default None
        The path to mlflow directory. When None, "~/trelvo_mlflow" is used.
    """
    if mlflow_home is None:
        mlflow_home = _DEFAULT_HOME
    os.environ["MLFLOW_HOME"] = _expand(mlflow_home)
    os.makedirs(os.environ["MLFLOW_HOME"], exist_ok=True)


def clear_mlflow_home():
    """Delete all the content of the data home cache.

    Only what the package keeps there is removed: the tracking database and the
    artefact folder; the home folder itself goes too when nothing else is left
    in it. A folder that is the user's home, the current folder or the root, or
    that holds other files but no store of ours, is refused with ValueError.
    """
    home = get_mlflow_home()
    real = os.path.realpath(home)
    protected = {os.path.realpath(os.path.expanduser("~")), os.path.realpath(os.getcwd()),
                 os.path.realpath(os.sep)}
    entries = os.listdir(home)
    ours = [e for e in entries if e in _OWNED]
    if real in protected:
        raise ValueError("Refusing to clear %r: it is not a folder of its own for the MLflow "
                         "store; set MLFLOW_HOME to a dedicated folder." % home)
    if entries and not ours:
        raise ValueError("Refusing to clear %r: it does not look like a trelvo MLflow home "
                         "(no %s or %s in it)." % (home, _DATABASE, _ARTIFACTS))
    with _OPENING:
        _OPENED.discard(os.path.join(home, _DATABASE))
    for entry in ours:
        path = os.path.join(home, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    if not os.listdir(home):
        os.rmdir(home)
