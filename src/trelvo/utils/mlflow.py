"""Where the package's local MLflow store lives, and how it is opened.

One home folder holds the SQLite tracking database ("trelvo.db") and the
artefact folder ("mlruns"). The home is taken from the ``MLFLOW_HOME``
environment variable, else "~/trelvo_mlflow".

Every part of the package that talks to the store goes through
``open_mlflow_store``: the first time a process opens a home whose tracking
database is missing or incomplete, it creates (or finishes creating) it while
holding a lock file in the home ("trelvo.db.lock"), so that processes starting
on a fresh home at the same time wait for each other instead of creating the
same tables twice. A new database is built whole under a temporary name in the
home ("trelvo.db.creating-...") and renamed into place once it is complete, so
a process killed while it creates the store leaves either no database or a
complete one, and the next opening succeeds. A complete store is opened without
the lock, so a store on a read-only mount can be read; ``check_store_writable``
refuses a write into one with a message that names its folder, and
``store_write_errors`` turns a write that fails for want of space into an
error that names the folder and says that its disk is full. A database file
replaced at its path (a store moved, cleared or restored) is looked at again
on the next opening, and the connections that MLflow keeps to the file that
went are closed. ``StoreBinding`` lets an object built on a store (a model zoo,
a test suite, a workspace) tell that the store in its folder no longer holds
its experiment, and keeps what the object does on that store: within
``StoreBinding.serving`` the store's locations are the ones
``get_mlflow_config`` gives, whatever home ``MLFLOW_HOME`` names by then.
MLflow itself is imported only when a store is opened or configured.
"""

import contextlib
import contextvars
import errno
import glob
import logging
import os
import secrets
import shutil
import sqlite3
import threading

from .typecheck import check_types

__all__ = ["get_mlflow_config", "get_mlflow_home", "set_mlflow_home", "clear_mlflow_home",
           "open_mlflow_store", "check_store_writable", "store_writable", "store_write_errors",
           "StoreBinding", "serving_store"]

_DEFAULT_HOME = os.path.join("~", "trelvo_mlflow")
_DATABASE = "trelvo.db"
_ARTIFACTS = "mlruns"
_LOCK = _DATABASE + ".lock"
# A database being built; it becomes _DATABASE once complete. Any file of this
# prefix found by the creator (who holds _LOCK) is the leftover of a creation
# that was stopped, and is removed.
_CREATING = _DATABASE + ".creating-"
# SQLite's side files of a database.
_SIDE_FILES = ("-journal", "-wal", "-shm")
# The folder of the registries' lock files, one per registered name (see
# trelvo.utils.registry).
LOCK_FOLDER = "trelvo.locks"
# What the package itself creates in a home folder: the database (with SQLite's
# side files), the lock files and the artefact folder.
_OWNED = (_DATABASE,) + tuple(_DATABASE + side for side in _SIDE_FILES) + (
    _LOCK, LOCK_FOLDER, _ARTIFACTS)
# How long a process waits for another one to finish creating a store (seconds).
_LOCK_TIMEOUT = 600.0
# Databases that this process has created or found complete, each with the
# identity of its file then (see _file_identity); their later opens take no lock
# while that file is the one at the path. Guarded by _OPENING, which also keeps
# two threads from creating one store together.
_OPENED = {}
_OPENING = threading.Lock()
# The home of the store that the object at work was built on (see
# StoreBinding.serving), or None: the home that MLFLOW_HOME names.
_IN_USE = contextvars.ContextVar("trelvo_store_in_use", default=None)
# Read-only connections kept to the databases that bound objects check, one per
# database file and process, shared by every object built on that store:
# database path -> _Reader. _READERS_LOCK guards the table and the readers' use
# counts only; the statements on a connection run under its reader's own lock,
# so that a database that keeps a reader waiting holds up no other store.
_READERS = {}
_READERS_LOCK = threading.Lock()
# The artefact URI of each store that this process opened or that an object was
# built on, by tracking URI: the default artefact root of the tracking store that
# MLflow builds for that URI (see _keep_store_root).
_STORE_ROOTS = {}
_ROOTING = threading.Lock()
_ROOTED = False


def _forget_readers_in_child():
    # A child made by fork starts with locks of its own (another thread of the
    # parent may have held these) and leaves the parent's connections to it.
    global _READERS_LOCK, _ROOTING
    _READERS_LOCK = threading.Lock()
    _ROOTING = threading.Lock()
    _READERS.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_readers_in_child)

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
    """The file URI of ``folder``: its path escaped as URIs require.

    MLflow reads the path of a file URI percent-decoded, and joins experiment
    and run folders to it as a URI: a '#', '?' or '%' left as it is would cut
    the path short or name another folder.
    """
    from urllib.parse import quote

    # A drive letter's ':' and a Windows path's '\\' stay as they are.
    return ("file://" if folder.startswith("/") else "file:///") + quote(folder, safe="/:\\")


def _legacy_artifact_uri(folder: str) -> str:
    """The file URI of ``folder`` as stores made before the escaping recorded it."""
    return ("file://" if folder.startswith("/") else "file:///") + folder


def _sqlite_uri(database: str) -> str:
    """The SQLAlchemy URI of the SQLite database file ``database``.

    SQLAlchemy reads the part after "sqlite:///" up to a '?' as the path,
    percent-decoded: the path is escaped the way SQLAlchemy itself writes it
    (blanks and '+' kept), so that a '?', '#' or '%' in a folder name reaches
    the file it names.
    """
    from urllib.parse import quote

    return "sqlite:///" + quote(database, safe=" +/:\\")


def _set_default_artifact_root(uri: str) -> None:
    import importlib

    for name in _ARTIFACT_ROOT_MODULES:
        module = importlib.import_module(name)
        setattr(module, "DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH", uri)


def _keep_store_root(home, tracking_uri):
    """Have the tracking store that MLflow builds for ``tracking_uri`` keep its files in ``home``.

    MLflow builds one tracking store per tracking URI and process, and gives it
    the default artefact root of that moment: the root of every experiment
    created through it later. Taken from the store's own home instead, an
    experiment's location is the artefact folder of the store it is created in,
    whatever home ``MLFLOW_HOME`` names and whatever other threads do.
    """
    _STORE_ROOTS[tracking_uri] = _artifact_uri(home + "/" + _ARTIFACTS)
    global _ROOTED
    if _ROOTED:
        return
    with _ROOTING:
        if _ROOTED:
            return
        from mlflow.tracking._tracking_service import utils

        registry = utils._tracking_store_registry
        builder = registry.get_store_builder("sqlite:///")
        if not getattr(builder, "_trelvo_rooted", False):
            def build(store_uri, artifact_uri=None, **kwargs):
                if artifact_uri is None:
                    artifact_uri = _STORE_ROOTS.get(store_uri)
                return builder(store_uri=store_uri, artifact_uri=artifact_uri, **kwargs)

            build._trelvo_rooted = True
            registry.register("sqlite", build)
        _ROOTED = True


def get_mlflow_config():
    """(home folder, tracking URI, artefact folder) of the current MLflow home.

    The store is not opened: use ``open_mlflow_store`` before talking to it.
    Within ``StoreBinding.serving`` (a zoo, suite or workspace at work) the
    current home is the folder of the store that object was built on; nothing
    is created there.
    """
    home = _IN_USE.get()
    if home is None:
        home = get_mlflow_home()
    return home, _sqlite_uri(home + "/" + _DATABASE), home + "/" + _ARTIFACTS


def open_mlflow_store():
    """Make sure the tracking database of the current MLflow home exists and is complete.

    The first call of a process for a home looks at the database, reading it
    only. When it is missing or incomplete (no tables, an older schema, no
    default experiment), the call takes the lock file "trelvo.db.lock" in the
    home and creates the database, or lets MLflow check the one that is there,
    and releases the lock. A new database (its tables, their migrations and the
    default experiment) is built under a temporary name in the home and renamed
    to "trelvo.db" once complete: a process stopped at any moment of the
    creation leaves no database or a complete one, never a part of one.
    Processes that open a fresh home at the same moment thus create it one
    after the other. A complete database is used as it is, without the lock,
    so a store on a read-only mount can be read. Later calls for the same home
    do nothing while its database file exists. ``MLFLOW_HOME`` keeps the text
    the user gave it: a relative home names a folder of the current working
    folder each time it is read, while what was built on a store keeps the
    absolute folder it was built on (``StoreBinding``).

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
    RuntimeError
        The database is a part of a store whose creation was stopped (as
        versions that built it in place left it), or no SQLite database, and
        MLflow cannot finish it; the message names the folder and what to do.
    """
    # Reads from the local store are small file copies; MLflow's progress bar
    # for them would only clutter notebook and panel outputs. A value the user
    # set is kept.
    os.environ.setdefault("MLFLOW_ENABLE_ARTIFACTS_PROGRESS_BAR", "false")
    home, tracking_uri, artifact_folder = get_mlflow_config()
    _open_store_at(home, tracking_uri)
    return home, tracking_uri, artifact_folder



def _open_store_at(home, tracking_uri):
    _keep_store_root(home, tracking_uri)
    database = os.path.join(home, _DATABASE)
    identity = _file_identity(database)
    if identity is None or _OPENED.get(database) != identity:
        with _OPENING:
            identity = _file_identity(database)
            if identity is None or _OPENED.get(database) != identity:
                if database in _OPENED:
                    # Another file than the one opened before (a store moved away,
                    # cleared, or put back from elsewhere): connections kept to the
                    # file that went must not be reused.
                    _dispose_engines(tracking_uri)
                with store_write_errors(home):
                    if not _store_complete(database):
                        _create_store(home, tracking_uri)
                _OPENED[database] = _file_identity(database)


def _file_identity(path):
    """(device, inode) of the file at ``path``, or None when there is none."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def _dispose_engines(tracking_uri):
    """Close the connections that MLflow keeps to the database of ``tracking_uri``.

    Later statements open new connections, which reach the file now at the path.
    """
    import sys

    for module in ("mlflow.store.tracking.sqlalchemy_store",
                   "mlflow.store.model_registry.sqlalchemy_store"):
        store_class = getattr(sys.modules.get(module), "SqlAlchemyStore", None)
        engine = getattr(store_class, "_engine_map", {}).get(tracking_uri)
        if engine is not None:
            engine.dispose()


# What _database_state finds in a home's database file.
_MISSING = "missing"      # no file: build one
_EMPTY = "empty"          # a file without any table: build one in its place
_COMPLETE = "complete"    # MLflow's current schema and the default experiment
_TO_CHECK = "to check"    # MLflow's to finish (default experiment) or judge (other schema)
_PARTIAL = "partial"      # a part of a store, or not a database: MLflow's to finish, if it can


def _database_state(database, write=False):
    """(state, reason) of the tracking database file ``database``.

    The file is only read. With ``write`` true (the creator, holding the lock)
    it is opened for writing, so that SQLite can roll back what a process
    killed in a transaction left in the journal; it is never created. A
    schema that MLflow itself knows how to judge (an older or newer revision
    of a store that holds the default experiment, or the current one without
    it) is to be checked by MLflow. A store whose creation in place was
    stopped (MLflow tables without a revision, or another revision than the
    current one and no default experiment) is partial, as is a file that is no
    SQLite database; the reason says which.
    """
    if not os.path.isfile(database):
        return _MISSING, None
    try:
        if os.path.getsize(database) == 0:
            return _EMPTY, None
        from mlflow.store.db.utils import _get_latest_schema_revision
        from mlflow.store.tracking.dbmodels.initial_models import Base as InitialBase

        head = _get_latest_schema_revision()
        mode = "rw" if write else "ro"
        from urllib.request import pathname2url  # here: a first data set opens no store

        uri = "file:" + pathname2url(database) + "?mode=" + mode
        connection = sqlite3.connect(uri, uri=True, timeout=60)
        try:
            tables = {row[0] for row in connection.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table'")}
            if not tables:
                return _EMPTY, None
            if "alembic_version" not in tables:
                if tables & set(InitialBase.metadata.tables):
                    return _PARTIAL, ("its creation was stopped before its first migration, "
                                      "so it holds no registrations")
                return _TO_CHECK, None  # tables of something else: MLflow adds its own
            if "experiments" not in tables:
                return _PARTIAL, "it holds an MLflow schema revision but no experiments table"
            revisions = connection.execute("SELECT version_num FROM alembic_version").fetchall()
            default = bool(connection.execute(
                "SELECT 1 FROM experiments WHERE experiment_id = 0").fetchall())
        finally:
            connection.close()
    except sqlite3.DatabaseError as exc:
        if "not a database" in str(exc):
            return _PARTIAL, "it is not an SQLite database (%s)" % exc
        return _TO_CHECK, None  # locked, unreadable: MLflow says what it finds
    except Exception:  # any other doubt: MLflow checks it
        return _TO_CHECK, None
    if revisions == [(head,)]:
        return (_COMPLETE if default else _TO_CHECK), None
    if len(revisions) == 1 and default:
        return _TO_CHECK, None  # a whole store of another schema revision
    return _PARTIAL, ("its creation was stopped part-way (schema revision %s of %s, no default "
                      "experiment), so it holds no registrations"
                      % (revisions[0][0] if revisions else "none", head))


def _store_complete(database) -> bool:
    """Whether the database holds MLflow's current schema and the default experiment.

    The file is opened read-only and nothing is written; any doubt counts as
    incomplete, which makes the caller create or check it under the lock.
    """
    return _database_state(database)[0] == _COMPLETE


def _broken_store_error(home, reason, exc) -> RuntimeError:
    database = os.path.join(home, _DATABASE)
    failure = (str(exc).strip().splitlines() or [""])[0]
    if len(failure) > 200:
        failure = failure[:200] + "..."
    return RuntimeError(
        "The MLflow store in %r cannot be opened: its tracking database %r is not a whole "
        "store: %s; MLflow cannot finish it (%s: %s). Move %r out of that folder (with "
        "any %r beside it) or delete it, or clear the folder with clear_mlflow_home(), and "
        "open the store again: a new store is created."
        % (home, database, reason, type(exc).__name__, failure, _DATABASE,
           _DATABASE + "-journal"))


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


# errno values of a write that fails for want of space (quotas included).
_NO_SPACE = tuple(code for code in (errno.ENOSPC, getattr(errno, "EDQUOT", None))
                  if code is not None)


def _out_of_space(exc):
    """The error behind ``exc`` that is a write which found no space, or None.

    Either the system's error (errno ENOSPC or EDQUOT) or SQLite's "database or
    disk is full", also as MLflow and SQLAlchemy wrap it (the errors it was
    raised from are looked at, and the innermost such one is returned).
    """
    import sqlite3

    found, seen = None, set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if ((isinstance(exc, OSError) and exc.errno in _NO_SPACE)
                or (isinstance(exc, sqlite3.Error)
                    and getattr(exc, "sqlite_errorcode", None) == sqlite3.SQLITE_FULL)
                or "database or disk is full" in str(exc)):
            found = exc
        exc = getattr(exc, "orig", None) or exc.__cause__
    return found


def _full_disk_error(home, exc) -> OSError:
    """The error of a write into the store of ``home`` that found its disk full."""
    cause = _out_of_space(exc) or exc
    lines = [line.strip() for line in str(cause).strip().splitlines()]
    failure = next((line for line in lines if "full" in line or "space" in line),
                   lines[0] if lines else "")
    if len(failure) > 300:
        failure = failure[:300] + "..."
    return OSError(errno.ENOSPC, "The MLflow store in %r cannot be written: the disk it is on is "
                                 "full (%s: %s). Free space on that disk, or set MLFLOW_HOME to a "
                                 "folder on another disk." % (home, type(cause).__name__, failure))


# MLflow's loggers that report a failed statement (with its traceback) before
# raising it.
_STATEMENT_LOGGERS = ("mlflow.store.db.utils",)
# How deep the current thread is in store_write_errors blocks.
_WRITING = threading.local()
_LOG_FILTER = None
_LOG_FILTER_LOCK = threading.Lock()


class _FullDiskLogFilter(logging.Filter):
    """Hold back MLflow's error log of a write that found the disk full, inside a block of
    ``store_write_errors``: the block raises its own error for it, which says the same."""

    def filter(self, record):
        if (getattr(_WRITING, "depth", 0) and record.levelno >= logging.ERROR
                and record.exc_info and record.exc_info[1] is not None
                and _out_of_space(record.exc_info[1]) is not None):
            return False
        return True


def _hold_back_full_disk_logs():
    global _LOG_FILTER
    if _LOG_FILTER is None:
        with _LOG_FILTER_LOCK:
            if _LOG_FILTER is None:
                log_filter = _FullDiskLogFilter()
                for name in _STATEMENT_LOGGERS:
                    logging.getLogger(name).addFilter(log_filter)
                _LOG_FILTER = log_filter


@contextlib.contextmanager
def store_write_errors(home=None):
    """Raise, for a write into the store that fails for want of space, an OSError naming it.

    Within the block, an error that comes from a full disk (see
    ``_out_of_space``) becomes an OSError of errno ENOSPC that names the home
    folder (by default the current one) and says that its disk is full; the
    original error is its cause. Other errors pass as they are. MLflow's own
    error log of a statement that found the disk full (an error line and its
    traceback) is not printed within the block; its other logging is.
    """
    _hold_back_full_disk_logs()
    _WRITING.depth = getattr(_WRITING, "depth", 0) + 1
    try:
        yield
    except Exception as exc:
        if _out_of_space(exc) is None or _is_full_disk_error(exc):
            raise
        if home is None:
            home = _IN_USE.get() or _expand(os.environ.get("MLFLOW_HOME", _DEFAULT_HOME))
        raise _full_disk_error(home, exc) from exc
    finally:
        _WRITING.depth -= 1


def _is_full_disk_error(exc) -> bool:
    """Whether ``exc`` is already the error of ``_full_disk_error``."""
    return (type(exc) is OSError and exc.errno == errno.ENOSPC
            and str(exc.strerror or "").startswith("The MLflow store in "))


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

    database = os.path.join(home, _DATABASE)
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
        # Only the holder of the lock creates: what a stopped creation left is
        # garbage now.
        for leftover in glob.glob(glob.escape(os.path.join(home, _CREATING)) + "*"):
            _remove_file(leftover)
        state, reason = _database_state(database, write=os.access(database, os.W_OK))
        if state in (_MISSING, _EMPTY):
            _build_store(home, database, tracking_uri)
        elif state != _COMPLETE:
            from mlflow import MlflowClient

            # MLflow builds each store once per process and URI; building them
            # here, with the lock held, adds the default experiment to a store
            # that lacks it, resumes the migrations of one whose creation in
            # place was stopped, where it can (tracking store), and judges
            # another schema revision (both stores).
            try:
                client = MlflowClient(tracking_uri=tracking_uri)
                client.search_experiments(max_results=1)
                client.search_registered_models(max_results=1)
            except Exception as exc:
                if state == _PARTIAL:
                    raise _broken_store_error(home, reason, exc) from exc
                raise
    finally:
        lock.release()


def _remove_file(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def _build_store(home, database, tracking_uri):
    """Build a complete tracking database under a temporary name and rename it to ``database``."""
    import mlflow.store.model_registry.sqlalchemy_store  # noqa: F401 (its engines are disposed)
    from mlflow.store.tracking.sqlalchemy_store import SqlAlchemyStore

    # A name of its own for each creation: MLflow keeps one engine per database
    # URI for the whole process, and one kept from an earlier creation would
    # reach the file that it renamed.
    building = os.path.join(home, "%s%d-%s" % (_CREATING, os.getpid(), secrets.token_hex(4)))
    try:
        # The tracking store runs MLflow's migrations, which create the model
        # registry's tables too, and adds the default experiment.
        uri = _sqlite_uri(building)
        store = SqlAlchemyStore(uri, _artifact_uri(os.path.join(home, _ARTIFACTS)))
        # Its connections close (SQLite then leaves no side file of it), and
        # MLflow forgets the engine of a name that is not used again.
        store.engine.dispose()
        getattr(SqlAlchemyStore, "_engine_map", {}).pop(uri, None)
        # A side file of a database that is not there (or holds no table) belongs
        # to nothing and must not be taken for one of the new database.
        for side in _SIDE_FILES:
            _remove_file(database + side)
        os.replace(building, database)
    except BaseException:
        for path in (building,) + tuple(building + side for side in _SIDE_FILES):
            _remove_file(path)
        raise
    # Engines that this process keeps for the store's URI (from a database that
    # was there before, cleared or replaced) hold connections to the file that
    # went: closed, they reach the new one.
    _dispose_engines(tracking_uri)
    try:
        folder = os.open(home, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(folder)
    except OSError:
        pass
    finally:
        os.close(folder)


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
    in it (a home that is a symbolic link to a folder keeps the link and that
    folder). A folder that is the user's home, the current folder or the root, or
    that holds other files but no store of ours, is refused with ValueError.
    """
    home = get_mlflow_home()
    real = os.path.realpath(home)
    protected = {os.path.realpath(os.path.expanduser("~")), os.path.realpath(os.getcwd()),
                 os.path.realpath(os.sep)}
    entries = os.listdir(home)
    ours = [e for e in entries if e in _OWNED or e.startswith(_CREATING)]
    if real in protected:
        raise ValueError("Refusing to clear %r: it is not a folder of its own for the MLflow "
                         "store; set MLFLOW_HOME to a dedicated folder." % home)
    if entries and not ours:
        raise ValueError("Refusing to clear %r: it does not look like a trelvo MLflow home "
                         "(no %s or %s in it)." % (home, _DATABASE, _ARTIFACTS))
    with _OPENING:
        _OPENED.pop(os.path.join(home, _DATABASE), None)
    with _READERS_LOCK:
        _drop_reader(os.path.join(home, _DATABASE))
    for entry in ours:
        path = os.path.join(home, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    # A home that is a symbolic link keeps the link and the folder it names.
    if not os.path.islink(home.rstrip("/" + os.sep) or home) and not os.listdir(home):
        os.rmdir(home)


class _Reader:
    """A read-only connection kept to the database file ``database``, opened by its first read.

    ``identity`` is the file's identity taken before the connection was opened:
    a file put in its place meanwhile differs from it at the next check, which
    then opens that one. ``users`` counts the threads between taking the reader
    and letting it go; a reader dropped (``retired``) is closed once none uses
    it. Both are guarded by _READERS_LOCK; ``lock`` lets one statement at a
    time run on the connection.
    """

    def __init__(self, database, identity):
        self.database, self.identity, self.pid = database, identity, os.getpid()
        self.lock = threading.Lock()
        self.connection = None
        self.users = 0
        self.retired = False

    def read(self, statement, parameters):
        """All the rows of ``statement`` (called with ``lock`` held); sqlite3.Error on failure."""
        if self.connection is None:
            from urllib.request import pathname2url

            uri = "file:" + pathname2url(self.database) + "?mode=ro"
            self.connection = sqlite3.connect(uri, uri=True, timeout=20,
                                              check_same_thread=False)
        # Every row is fetched, so that the read ends and holds no lock.
        return self.connection.execute(statement, parameters).fetchall()

    def close(self):
        """Close the connection (called with _READERS_LOCK held, when no thread uses it).

        A connection that a parent process opened is only forgotten: it is the
        parent's to close.
        """
        connection, self.connection = self.connection, None
        if connection is not None and self.pid == os.getpid():
            try:
                connection.close()
            except sqlite3.Error:
                pass


def _reader(database, identity):
    """The kept reader of the file ``identity`` at ``database`` (made when needed).

    Called with _READERS_LOCK held; the reader's connection is opened by its
    first read, which raises sqlite3.Error when the file cannot be opened.
    """
    reader = _READERS.get(database)
    if reader is not None and (reader.identity, reader.pid) == (identity, os.getpid()):
        return reader
    _drop_reader(database)
    reader = _READERS[database] = _Reader(database, identity)
    return reader


def _drop_reader(database):
    """Forget the kept reader of ``database`` (called with _READERS_LOCK held).

    Its connection is closed now, or by the last thread that reads through it.
    """
    reader = _READERS.pop(database, None)
    if reader is not None:
        reader.retired = True
        if not reader.users:
            reader.close()


def _drop_gone_readers(keep=None):
    """Close the kept connections to databases that are gone from their path or replaced there.

    ``keep`` names a database whose reader the caller looks after itself.
    """
    with _READERS_LOCK:
        kept = [(database, reader) for database, reader in _READERS.items()
                if database != keep]
    gone = [(database, reader) for database, reader in kept
            if _file_identity(database) != reader.identity]
    if gone:
        with _READERS_LOCK:
            for database, reader in gone:
                if _READERS.get(database) is reader:
                    _drop_reader(database)


def _experiment_row(database, identity, experiment_id):
    """The (name, creation time) rows of experiment ``experiment_id`` in the file at ``database``.

    Raises sqlite3.Error when the file cannot be opened or read, ValueError for
    an id that is no number. Waiting for a lock on that file holds up only the
    reads of the same database.
    """
    parameters = (int(experiment_id),)
    while True:
        with _READERS_LOCK:
            reader = _reader(database, identity)
            reader.users += 1
        try:
            with reader.lock:
                if reader.retired:
                    continue  # dropped while this thread waited for it: take the current one
                try:
                    return reader.read("SELECT name, creation_time FROM experiments "
                                       "WHERE experiment_id = ?", parameters)
                except sqlite3.Error:
                    with _READERS_LOCK:
                        if _READERS.get(database) is reader:
                            _drop_reader(database)
                    raise
        finally:
            with _READERS_LOCK:
                reader.users -= 1
                if reader.retired and not reader.users:
                    reader.close()


class StoreBinding:
    """The store that an object (a model zoo, a test suite, a workspace) was built on, and its
    experiment there.

    The object keeps talking to the store in the folder it was built on, under
    the experiment it was given there, whatever home ``MLFLOW_HOME`` or
    ``set_mlflow_home`` names later: ``serving`` makes that store the one in use
    while the object works, so that its database rows and its files go to one
    store. When that folder is renamed, cleared or replaced while the object
    lives, a new store may be built in its place (new objects build one, as on
    a fresh home), and the experiment id the object holds names nothing there,
    or another experiment. ``check`` tells this apart before the object reads
    or writes anything: it looks at the store's database file alone, read-only,
    without MLflow, through one connection per database and process.

    ``what`` names the object in messages ("model zoo", "test suite",
    "workspace").
    """

    def __init__(self, home, tracking_uri, what):
        self.home, self.tracking_uri, self.what = home, tracking_uri, what
        self.database = os.path.join(home, _DATABASE)
        self._file = _file_identity(self.database)
        self._experiment = None  # (id, name, creation time) in the store

    def __setstate__(self, state):
        # Bindings pickled by earlier versions kept a connection of their own (saved empty).
        state = dict(state)
        state.pop("_reader", None)
        state.pop("_reader_lock", None)
        self.__dict__.update(state)

    def bind(self, client, experiment_id):
        """Record the experiment ``experiment_id`` of the store as the object's own."""
        experiment = client.get_experiment(str(experiment_id))
        self._experiment = (str(experiment_id), experiment.name, experiment.creation_time)
        self._file = _file_identity(self.database)

    def _holds_experiment(self, identity):
        """Whether the database at the path holds the recorded experiment; None when unsure.

        False only for a file that is gone or holds no store (an empty file, or
        no SQLite database): any other failure to open or read it (the process
        out of file handles, the file locked) is no sign of a moved store.
        """
        experiment_id, name, created = self._experiment
        try:
            rows = _experiment_row(self.database, identity, experiment_id)
        except sqlite3.DatabaseError as exc:
            if "no such table" in str(exc) or "not a database" in str(exc):
                return False  # an empty file, or one that holds no store
            return False if _file_identity(self.database) is None else None
        except (sqlite3.Error, ValueError):
            return False if _file_identity(self.database) is None else None
        row = rows[0] if rows else None
        return row is not None and row[0] == name and (created is None or row[1] == created)

    def check(self):
        """Refuse to go on when the store in the folder no longer holds the object's experiment.

        Raises RuntimeError naming the folder, the experiment and what to do
        when the database file is gone from the folder, or holds no experiment
        of that id, name and creation time (a store moved or cleared, and maybe
        a new one built there since, or a database copied over the one bound);
        nothing is written. The experiment's row is read at every call, through
        the read-only connection this process keeps to the file. When the file
        at the path is another one that does hold the experiment (the store put
        back as it was), the connections kept to the file that went are closed
        and the call goes on. Without a recorded experiment, the store in the
        folder is opened (or built) as a new object would.
        """
        identity = _file_identity(self.database)
        _drop_gone_readers(keep=self.database)
        if self._experiment is None:
            if identity != self._file:
                _open_store_at(self.home, self.tracking_uri)
                self._file = _file_identity(self.database)
            return
        # The experiment is read even when the file at the path is the one bound:
        # a database copied over it (a backup put back) keeps its device and
        # inode, and may give the ids to other experiments.
        if identity is None:
            with _READERS_LOCK:
                _drop_reader(self.database)  # the file that went is not kept open
        holds = identity is not None and self._holds_experiment(identity)
        if holds is False:
            experiment_id, name, _ = self._experiment
            raise RuntimeError(
                "The MLflow store in %r no longer holds the experiment %r (id %s) of this %s: "
                "the store was moved or cleared (or its database replaced) after the %s was "
                "built, and nothing was written there for it. Build the %s again: it then uses "
                "the store now in that folder (or the moved store, once MLFLOW_HOME names its "
                "new folder)."
                % (self.home, name, experiment_id, self.what, self.what, self.what))
        if holds and identity != self._file:
            with _OPENING:
                _dispose_engines(self.tracking_uri)
                _OPENED.pop(self.database, None)
            self._file = identity

    @contextlib.contextmanager
    def serving(self):
        """Check the store (see ``check``), then make it the store in use within the block
        (see ``in_use``)."""
        self.check()
        with self.in_use():
            yield self

    @contextlib.contextmanager
    def in_use(self):
        """Make the store the one in use within the block, without a check.

        Inside, ``get_mlflow_config`` and ``open_mlflow_store`` give this
        store's locations, so that everything the object reads or writes, its
        files included, stays in the store it was built on after
        ``MLFLOW_HOME`` names another folder or a relative home another working
        folder; so do the objects made within the block (a dashboard panel's
        data sets, zoos and suites). The setting is the current thread's (and
        context's) alone: MLflow's default artefact root, which names the home
        that ``MLFLOW_HOME`` names, is left as it is, and the experiments
        created in this store record its own artefact folder (see
        ``_keep_store_root``).
        """
        _keep_store_root(self.home, self.tracking_uri)
        token = _IN_USE.set(self.home)
        try:
            yield self
        finally:
            _IN_USE.reset(token)


def serving_store(method):
    """Run the method of an object with a ``_store`` binding on the store it was built on.

    The binding is checked first (see ``StoreBinding.check``); an object
    without one (built before it had a binding) works on the current home.
    """
    import functools

    @functools.wraps(method)
    def on_own_store(self, *args, **kwargs):
        store = getattr(self, "_store", None)
        if store is None:
            return method(self, *args, **kwargs)
        with store.serving():
            return method(self, *args, **kwargs)

    return on_own_store
