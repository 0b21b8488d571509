"""Where the package's local MLflow store lives.

One home folder holds the SQLite tracking database ("trelvo.db") and the
artefact folder ("mlruns"). The home is taken from the ``MLFLOW_HOME``
environment variable, else "~/trelvo_mlflow".
"""

import os
import shutil

import mlflow  # noqa: F401  (the store modules below are part of mlflow)

from .typecheck import check_types

__all__ = ["get_mlflow_config", "get_mlflow_home", "set_mlflow_home", "clear_mlflow_home"]

_DEFAULT_HOME = os.path.join("~", "trelvo_mlflow")
_DATABASE = "trelvo.db"
_ARTIFACTS = "mlruns"
# What the package itself creates in a home folder: the database (with SQLite's
# side files) and the artefact folder.
_OWNED = (_DATABASE, _DATABASE + "-journal", _DATABASE + "-wal", _DATABASE + "-shm", _ARTIFACTS)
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
    home = get_mlflow_home()
    return home, "sqlite:///" + home + "/" + _DATABASE, home + "/" + _ARTIFACTS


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
    for entry in ours:
        path = os.path.join(home, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    if not os.listdir(home):
        os.rmdir(home)
