"""Where the package's local MLflow store lives, and how it is opened.

One home folder holds the SQLite tracking database ("trelvo.db") and the
artefact folder ("mlruns"). The home is taken from the ``MLFLOW_HOME``
environment variable, else "~/trelvo_mlflow".

Every part of the package that talks to the store goes through
``open_mlflow_store``: the first time a process opens a home whose tracking
database is missing or incomplete, it creates (or finishes creating) it while
holding a lock file in the home ("trelvo.db.lock"), so that processes starting
on a fresh home at the same time wait for each other instead of creating the
same tables twice. A complete store is opened without the lock, so a store on a
read-only mount can be read; ``check_store_writable`` refuses a write into one
with a message that names its folder. MLflow itself is imported only when a
store is opened or configured.
"""

import errno
import os
import shutil
import sqlite3
import threading
import urllib.request

from .typecheck import check_types

__all__ = ["get_mlflow_config", "get_mlflow_home", "set_mlflow_home", "clear_mlflow_home",
           "open_mlflow_store", "check_store_writable", "store_writable"]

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

    The first call of a process for a home looks at the database, reading it
    only. When it is missing or incomplete (no tables, an older schema, no
    default experiment), the call takes the lock file "trelvo.db.lock" in the
    home, lets MLflow create the database (its tables, their migrations and the
    default experiment) or check the one that is there, and releases the lock.
    Processes that open a fresh home at the same moment thus create it one
    after the other. A complete database is used as it is, without the lock,
    so a store on a read-only mount can be read. Later calls for the same home
    do nothing while its database file exists.

    Returns
    -------
    (home folder, tracking URI, artefact folder), as ``get_mlflow_config``.

    Raises
    ------
    TimeoutError
        Another process held the lock for longer than ten minutes.
    OSError
        The store must be created but its folder refuses writes; the message
        names the folder.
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
                if not _store_complete(database):
                    _create_store(home, tracking_uri)
                _OPENED.add(database)
    return home, tracking_uri, artifact_folder


def _store_complete(database) -> bool:
    """Whether the database holds MLflow's current schema and the default experiment.

    The file is opened read-only and nothing is written; any doubt counts as
    incomplete, which makes the caller create or check it under the lock.
    """
    if not os.path.isfile(database):
        return False
    try:
        from mlflow.store.db.utils import _get_latest_schema_revision

        head = _get_latest_schema_revision()
        uri = "file:" + urllib.request.pathname2url(database) + "?mode=ro"
        connection = sqlite3.connect(uri, uri=True)
        try:
            revisions = connection.execute("SELECT version_num FROM alembic_version").fetchall()
            default = connection.execute(
                "SELECT 1 FROM experiments WHERE experiment_id = 0").fetchall()
        finally:
            connection.close()
    except Exception:  # unreadable, partly created or another layout: create or check it
        return False
    return revisions == [(head,)] and bool(default)


def _read_only_error(home, exc=None) -> OSError:
    """The error of a write into the store of ``home`` that its folder refuses."""
    try:
        read_only_mount = bool(os.statvfs(home).f_flag & os.ST_RDONLY)
    except OSError:
        read_only_mount = False
    if exc is not None and exc.errno in (errno.EROFS, errno.EACCES, errno.EPERM):
        code = exc.errno
    else:
        code = errno.EROFS if read_only_mount else errno.EACCES
    where = ("it is on a read-only file system" if code == errno.EROFS
             else "this user may not write into it")
    detail = "" if exc is None else " (%s)" % exc
    return OSError(code, "The MLflow store in %r cannot be written: %s%s. Set MLFLOW_HOME to "
                         "a folder that takes writes." % (home, where, detail))


def check_store_writable() -> None:
    """Refuse, before anything is written, a write into a store whose folder refuses writes.

    Raises OSError (errno EROFS for a read-only mount, else EACCES) naming the
    home folder when the home, its database or its artefact folder cannot be
    written by this process.
    """
    home, _, artifact_folder = get_mlflow_config()
    for path in (home, os.path.join(home, _DATABASE), artifact_folder):
        if os.path.exists(path) and not os.access(path, os.W_OK):
            raise _read_only_error(home)


def store_writable() -> bool:
    """Whether ``check_store_writable`` lets writes through."""
    try:
        check_store_writable()
    except OSError:
        return False
    return True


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
    except OSError as exc:
        if exc.errno in (errno.EROFS, errno.EACCES, errno.EPERM):
            raise _read_only_error(home, exc) from exc
        raise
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
