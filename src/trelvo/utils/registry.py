"""Registries kept in the local MLflow store.

Data sets
---------
Registered data sets live in one MLflow experiment of their own,
``DATASET_REGISTRY_EXPERIMENT``, tagged "type" = ``TRELVO_DATASET_TAG`` and
"register_purpose" = "True" (so that workspace listings leave it out). Each
registered data set is one run of that experiment:

* the run's name is the registered name;
* the run's artefacts are the files that the data set object wrote (this module
  does not look inside them);
* the run's tags are the listing tags: text values only, e.g. "data_splits"
  and "splitted" from the data set, plus the user's own tags in text form.

A registration is visible only once it is complete: its run is created in the
RUNNING state, the files are logged, and only then is the run marked FINISHED.
Listings and loads consider FINISHED runs alone, so a registration that fails
half way (or a process that dies during it) never shows. When a name has
several finished runs (a moment during an override), the newest one is the
registered data set. Replacing a data set registers the new run first and
removes the older runs of the name afterwards, so the previous registration
survives a failed override.

Registrations and deletions of one name take that name's lock file in the
MLflow home (folder ``LOCK_FOLDER``), so that processes replacing the same data
set do so one after the other: an override removes only the runs that were
there when it took the lock, never a run another process is writing, and the
newest finished run of the name is always its own. Readers take no lock: a
load that raced with a replacement (its run was removed while it was being
copied) reads the then newest registration instead.

Models
------
Registered models are MLflow registered models tagged "artifact_type" =
``TRELVO_MODEL_TAG``; each version's pickle lies among the artefacts of the run
it names, and its SHA-256 digest is recorded as the version tag
``MODEL_DIGEST_TAG`` (see the model registry section below). Adding versions,
and removing a registered model that has none left, take the model name's lock
file, so that no process removes a version another process has just added.

Files
-----
Every artefact is read and written on disk under
<artefact folder>/<experiment id>/<run id>/artifacts of the store in use
(``_local_run_folder``). MLflow records each experiment's absolute location
when it is created; in a store that was copied or moved (a backup restored
elsewhere, a folder handed on) those locations still name the folder it came
from, and the runs' files are read, written and removed in the store in use
instead. Locations are file URIs whose path is escaped; those that stores made
before the escaping recorded in a folder whose name holds '#' or '?' name no
folder as URIs, and are known by their text (``_legacy_location``). A
registration into an experiment whose recorded location is neither inside the
store's artefact folder nor such a location elsewhere is refused
(``check_experiment_location``), so nothing is written into another store.

Every function builds its own client on the store of ``open_mlflow_store``
unless it is given one, and changes no process-wide MLflow setting; the store
is shared by every process that uses the same MLflow home. MLflow is imported
when a function first talks to the store, not with this module.
"""

from __future__ import annotations

import errno
import hashlib
import os
import pickle
import re
import shutil
import tempfile
import unicodedata
import urllib.parse
import warnings
from typing import TYPE_CHECKING, Optional

import pandas as pd

from trelvo.utils.constants import TRELVO_DATASET_TAG, TRELVO_MODEL_TAG
from trelvo.utils.helper import convert_timestamp_to_datetime
from trelvo.utils.mlflow import (_ARTIFACTS, LOCK_FOLDER, check_store_writable,
                                 get_mlflow_config, open_mlflow_store, store_write_errors)
from trelvo.utils.typecheck import check_types, type_error

if TYPE_CHECKING:
    from mlflow import MlflowClient

__all__ = [
    "DATASET_REGISTRY_EXPERIMENT",
    "DATASET_LIST_COLUMNS",
    "RESERVED_DATASET_TAGS",
    "MAX_NAME_BYTES",
    "check_registry_name",
    "check_tag_key",
    "get_dataset_experiment_id",
    "check_experiment_location",
    "log_run_files",
    "register_data_",
    "list_registered_data_",
    "download_registered_data_",
    "delete_registered_data_",
]

# The experiment that holds one run per registered data set. It is not the
# experiment named TRELVO_DATASET_TAG: that one is a dashboard workspace, and a
# workspace treats the runs of its experiment as its test results.
DATASET_REGISTRY_EXPERIMENT = TRELVO_DATASET_TAG + "_registry"

DATASET_LIST_COLUMNS = ["Name", "Id", "Updated Time", "Tags"]

# Listing tags written by the data set object itself; users cannot set them.
RESERVED_DATASET_TAGS = ("data_splits", "splitted")

# MLflow's limits on run tags.
_MAX_TAG_KEY_LENGTH = 250
_MAX_TAG_VALUE_LENGTH = 8000
_TAG_KEY_PATTERN = re.compile(r"^[\w.\- :/]+$")

_FINISHED = "FINISHED"
_SYSTEM_TAG_PREFIX = "mlflow."

# How long a registration waits for another process's registration of the same
# name (seconds), and how many times a load reads the newest registration anew
# when the one it was copying was replaced meanwhile.
_NAME_LOCK_TIMEOUT = 600.0
_READ_ATTEMPTS = 20

# The longest registered name, in bytes of UTF-8: with the longest suffix the
# registries add (".json") it stays well inside the 255 bytes that file systems
# allow a file name, and inside MLflow's limits on run and model names.
MAX_NAME_BYTES = 200
# Unicode categories refused in new names: control, formatting (bidirectional
# overrides, zero-width characters), surrogates, and line or paragraph separators.
_REFUSED_CATEGORIES = frozenset(("Cc", "Cf", "Cs", "Zl", "Zp"))


# -- names and tags ------------------------------------------------------------

def _shown(name: str) -> str:
    """The name as messages show it: its repr, cut short when it is long."""
    text = repr(name)
    return text if len(text) <= 80 else text[:60] + "..." + text[-12:]


def _check_lookup_name(name, argument: str = "name") -> None:
    """Refuse a name that could change a path or a search filter.

    This is all that reading, listing and deleting ask of a name, so that every
    name a store already holds stays reachable; new names follow
    ``check_registry_name``.
    """
    if type(name) is not str:
        raise type_error(argument, "str", name)
    if name == "" or name.strip() == "":
        raise ValueError("Invalid %s %s: a name must not be empty." % (argument, _shown(name)))
    if "/" in name or "\\" in name or ".." in name or "'" in name or '"' in name:
        raise ValueError("Invalid %s %s: a name may not contain '/', '\\', '..' or quotes."
                         % (argument, _shown(name)))


def _refused_character(name: str) -> Optional[str]:
    for char in name:
        if unicodedata.category(char) in _REFUSED_CATEGORIES:
            return char
    return None


@check_types
def check_registry_name(name: str, argument: str = "name") -> None:
    """Refuse a new registry name (data set, model or test) that could not safely be stored.

    A registered name becomes a file name (documents, pickles, saved
    preprocessing) and a value of MLflow search filters, and it is shown in
    listings. So it must be a non-empty text of at most ``MAX_NAME_BYTES``
    bytes in UTF-8, without path separators, "..", quotes, control or
    formatting characters (such as NUL, tab or a right-to-left override), that
    is not "." and neither begins nor ends with a blank. The message names
    ``argument``, the argument that carried the name.
    """
    _check_lookup_name(name, argument)
    if name == ".":
        raise ValueError("Invalid %s '.': a name may not be '.'." % argument)
    char = _refused_character(name)
    if char is not None:
        raise ValueError("Invalid %s %s: a name may not hold control or formatting characters "
                         "(it holds U+%04X)." % (argument, _shown(name), ord(char)))
    if name != name.strip():
        raise ValueError("Invalid %s %s: a name may not begin or end with a blank."
                         % (argument, _shown(name)))
    size = len(name.encode("utf-8"))
    if size > MAX_NAME_BYTES:
        raise ValueError("Invalid %s %s: a name may hold at most %d bytes in UTF-8, this one "
                         "holds %d." % (argument, _shown(name), MAX_NAME_BYTES, size))


def check_tag_key(key) -> None:
    """Refuse a tag key that MLflow cannot store or that the registry reserves."""
    if type(key) is not str:
        raise TypeError("Tag keys must be str, got %s." % type(key).__name__)
    if key in RESERVED_DATASET_TAGS or key.startswith(_SYSTEM_TAG_PREFIX):
        raise ValueError("Tag key %r is reserved for the data set registry." % key)
    if (len(key) > _MAX_TAG_KEY_LENGTH or not _TAG_KEY_PATTERN.match(key)
            or ".." in key or key.startswith("/")):
        raise ValueError("Invalid tag key %r: use at most %d letters, digits, '_', '-', '.', "
                         "' ', ':' or '/' (no '..', no leading '/')."
                         % (key, _MAX_TAG_KEY_LENGTH))


def _tag_text(value: str) -> str:
    """A tag value as MLflow stores it; over-long values are cut at MLflow's limit."""
    return value if len(value) <= _MAX_TAG_VALUE_LENGTH else value[:_MAX_TAG_VALUE_LENGTH]


# -- store access --------------------------------------------------------------

def _client(mlflow_client: Optional[MlflowClient]) -> MlflowClient:
    if mlflow_client is not None:
        return mlflow_client
    from mlflow import MlflowClient

    _, tracking_uri, _ = open_mlflow_store()
    return MlflowClient(tracking_uri=tracking_uri)


def _write_refused(home, exc: OSError) -> OSError:
    """``exc`` itself, or, when the folder refuses writes or its disk is full, the error that
    names the store."""
    from trelvo.utils.mlflow import _full_disk_error, _out_of_space, _read_only_error

    if exc.errno in (errno.EROFS, errno.EACCES, errno.EPERM):
        error = _read_only_error(home, exc)
        error.__cause__ = exc
        return error
    if _out_of_space(exc):
        error = _full_disk_error(home, exc)
        error.__cause__ = exc
        return error
    return exc


class _NameLock:
    """The lock file of one registered name, held by registrations and deletions of it.

    ``kind`` keeps the names of different registries apart ("dataset",
    "model"). The file is named by a digest of the name, so any name the
    registry accepts gives a plain, short file name.
    """

    def __init__(self, kind: str, name: str):
        home, _, _ = get_mlflow_config()
        folder = os.path.join(home, LOCK_FOLDER)
        self._home = home
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as exc:
            raise _write_refused(home, exc)
        digest = hashlib.sha256(name.encode("utf-8")).hexdigest()[:32]
        self.path = os.path.join(folder, "%s-%s.lock" % (kind, digest))
        self.kind, self.name = kind, name
        self._lock = None

    def __enter__(self):
        from filelock import FileLock, Timeout

        self._lock = FileLock(self.path)
        try:
            self._lock.acquire(timeout=_NAME_LOCK_TIMEOUT)
        except Timeout:
            raise TimeoutError("Waited %g s for another process registering the %s %r (it holds "
                               "the lock file %r)." % (_NAME_LOCK_TIMEOUT, self.kind, self.name,
                                                       self.path)) from None
        except OSError as exc:
            raise _write_refused(self._home, exc)
        return self

    def __exit__(self, *exc_info):
        self._lock.release()
        return False


def _is_registry_experiment(experiment) -> bool:
    return experiment.tags.get("type") == TRELVO_DATASET_TAG


def get_dataset_experiment_id(mlflow_client: Optional[MlflowClient] = None,
                              create: bool = True) -> Optional[str]:
    """Id of the data set registry's experiment, created (or restored) on first use.

    With ``create`` false (reading), nothing is written: a registry that does
    not exist yet gives None, and a deleted one is not restored.
    """
    from mlflow.exceptions import MlflowException

    client = _client(mlflow_client)
    experiment = client.get_experiment_by_name(DATASET_REGISTRY_EXPERIMENT)
    if experiment is None and not create:
        return None
    if experiment is None:
        check_store_writable()
        try:
            return client.create_experiment(
                DATASET_REGISTRY_EXPERIMENT,
                tags={"type": TRELVO_DATASET_TAG, "register_purpose": "True"})
        except MlflowException:
            # Another process created it in the meantime.
            experiment = client.get_experiment_by_name(DATASET_REGISTRY_EXPERIMENT)
            if experiment is None:
                raise
    if not _is_registry_experiment(experiment):
        raise RuntimeError("The MLflow experiment %r exists but is not the data set registry "
                           "(its tag 'type' is not %r)."
                           % (DATASET_REGISTRY_EXPERIMENT, TRELVO_DATASET_TAG))
    if experiment.lifecycle_stage == "deleted":
        if not create:
            return None
        check_store_writable()
        client.restore_experiment(experiment.experiment_id)
    return experiment.experiment_id


def _search(client, experiment_id, filter_string):
    """Every active run matching ``filter_string``, newest first."""
    runs, token = [], None
    while True:
        page = client.search_runs([experiment_id], filter_string=filter_string,
                                  order_by=["attributes.start_time DESC"], page_token=token)
        runs.extend(page)
        token = page.token
        if not token:
            return runs


def _finished_runs(client, experiment_id, name=None):
    """The completed registrations, newest first, one per name."""
    filter_string = "attributes.status = '%s'" % _FINISHED
    if name is not None:
        _check_lookup_name(name)
        filter_string += " and attributes.run_name = '%s'" % name
    latest, seen = [], set()
    for run in _search(client, experiment_id, filter_string):
        if run.info.run_name not in seen:
            seen.add(run.info.run_name)
            latest.append(run)
    return latest


def _runs_named(client, experiment_id, name):
    """Every run of the name, finished or not, newest first."""
    _check_lookup_name(name)
    return _search(client, experiment_id, "attributes.run_name = '%s'" % name)


def _uri_path(uri) -> Optional[str]:
    """The local path that an artefact URI names, or None for another scheme."""
    uri = uri or ""
    parsed = urllib.parse.urlparse(uri)
    if parsed.scheme not in ("", "file"):
        return None
    if not parsed.scheme:
        return uri
    from urllib.request import url2pathname  # here: a first data set reads no store

    return url2pathname(parsed.path)


def _inside(root, path) -> bool:
    return os.path.commonpath([root, path]) == root and path != root


def _legacy_location(uri, artifact_folder, *parts) -> bool:
    """Whether ``uri`` is the address that a store made before file URIs were escaped gave
    <artefact folder>/<parts...>.

    Such a store joined its artefact folder to "file://" as it is, and MLflow
    joined the experiment id (and a run's id and "artifacts") to that URI: in a
    folder whose name holds '#' or '?', the ids went before that character and
    the address names no folder of the store. Comparing the text itself finds
    them again.
    """
    from mlflow.utils.uri import append_to_uri_path

    from trelvo.utils.mlflow import _legacy_artifact_uri

    root = _legacy_artifact_uri(artifact_folder)
    try:
        experiment = append_to_uri_path(root, str(parts[0]))
        expected = experiment if len(parts) == 1 else append_to_uri_path(experiment, *parts[1:])
    except Exception:  # a folder name MLflow refuses to join to: no such address
        return False
    return uri == expected


def _in_layout(path, *ids) -> bool:
    """Whether ``path`` ends in <artefact folder name>/<ids...>, the layout of every store.

    The path is not resolved: the store it was recorded in may be gone.
    """
    parts = os.path.normpath(path).split(os.sep)
    return (len(parts) > len(ids) + 1 and parts[-len(ids) - 1] == _ARTIFACTS
            and parts[-len(ids):] == [str(part) for part in ids]
            and all(part not in ("", ".", "..") and "\\" not in part and "\x00" not in part
                    for part in parts[-len(ids):]))


def _recorded_run_folder(run) -> Optional[str]:
    """The run's folder as the store records it (resolved), or None when it is not local."""
    path = _uri_path(run.info.artifact_uri)
    if path is None:
        return None
    path = os.path.realpath(path)
    return os.path.dirname(path) if os.path.basename(path) == "artifacts" else path


def _local_run_folder(run) -> Optional[str]:
    """The run's own folder in the artefact folder of the store in use, or None.

    A run recorded inside that artefact folder has its folder where it is
    recorded. A store that was copied or moved keeps, for each experiment, the
    absolute location it was created with: a run recorded as
    <artefact folder elsewhere>/<experiment id>/<run id>/artifacts has its
    folder at <artefact folder>/<experiment id>/<run id> of the store in use,
    where its files were copied to. Any other location (another scheme, or a
    local folder in neither place) is not the store's own: None.
    """
    path = _uri_path(run.info.artifact_uri)
    if path is None:
        return None
    _, _, artifact_folder = get_mlflow_config()
    root = os.path.realpath(artifact_folder)
    recorded = _recorded_run_folder(run)
    if _inside(root, recorded):
        return recorded
    experiment_id = getattr(run.info, "experiment_id", None)
    run_id = getattr(run.info, "run_id", None)
    if experiment_id is None or run_id is None:
        return None
    if not (_in_layout(path, experiment_id, run_id, "artifacts")
            or _legacy_location(run.info.artifact_uri, artifact_folder, experiment_id, run_id,
                                "artifacts")):
        return None
    folder = os.path.realpath(os.path.join(root, str(experiment_id), run_id))
    return folder if _inside(root, folder) else None


def _outside_store_error(what, location) -> ValueError:
    _, _, artifact_folder = get_mlflow_config()
    return ValueError("%s keeps its artefacts in %r, outside the artefact folder %r of the MLflow "
                      "store in use; nothing is written there, nor into this store."
                      % (what, location, artifact_folder))


def check_experiment_location(client, experiment_id) -> None:
    """Refuse to register into an experiment whose files lie in no folder of the store in use.

    An experiment's runs keep their artefacts under the location recorded when
    the experiment was created. It is the store's own when it lies inside the
    store's artefact folder, or when it is <artefact folder elsewhere>/<its id>
    (a store copied or moved from there): the runs' files are then written
    under <artefact folder>/<its id> of the store in use. Any other location
    raises ValueError naming it and the store's artefact folder.
    """
    location = client.get_experiment(str(experiment_id)).artifact_location
    path = _uri_path(location)
    if path is not None:
        _, _, artifact_folder = get_mlflow_config()
        root = os.path.realpath(artifact_folder)
        if (os.path.commonpath([root, os.path.realpath(path)]) == root
                or _in_layout(path, experiment_id)
                or _legacy_location(location, artifact_folder, experiment_id)):
            return
    raise _outside_store_error("The MLflow experiment %s" % experiment_id, location)


def log_run_files(client, run, path) -> None:
    """Write the file or folder ``path`` among the artefacts of ``run``, in the store in use.

    A folder's content goes to the top of the artefacts, a file under its own
    name. The files go to the run's folder in the store's artefact folder (see
    ``_local_run_folder``), through MLflow's client when the store records the
    run there, else (a store copied or moved) straight into that folder, never
    into the folder the run was recorded in. A run of no folder of the store
    raises ValueError naming both folders, and nothing is written.
    """
    folder = _local_run_folder(run)
    if folder is None:
        raise _outside_store_error("The MLflow run %s" % run.info.run_id, run.info.artifact_uri)
    if folder == _recorded_run_folder(run):
        if os.path.isdir(path):
            client.log_artifacts(run.info.run_id, path)
        else:
            client.log_artifact(run.info.run_id, path)
        return
    from mlflow.store.artifact.local_artifact_repo import LocalArtifactRepository

    from trelvo.utils.mlflow import _artifact_uri

    repository = LocalArtifactRepository(_artifact_uri(os.path.join(folder, "artifacts")))
    if os.path.isdir(path):
        repository.log_artifacts(path)
    else:
        repository.log_artifact(path)


def _download_run_files(client, run, dst_path) -> str:
    """Copy the artefacts of ``run`` into ``dst_path``, from the store in use; returns the copy."""
    folder = _local_run_folder(run)
    if folder is None or folder == _recorded_run_folder(run):
        return client.download_artifacts(run.info.run_id, "", dst_path=dst_path)
    from mlflow.store.artifact.local_artifact_repo import LocalArtifactRepository

    from trelvo.utils.mlflow import _artifact_uri

    repository = LocalArtifactRepository(_artifact_uri(os.path.join(folder, "artifacts")))
    return repository.download_artifacts("", dst_path=dst_path)


def _remove_run(client, run) -> None:
    """Delete a run and then its artefact files (only inside the store's artefact folder)."""
    client.delete_run(run.info.run_id)
    folder = _local_run_folder(run)
    if folder is None:
        warnings.warn("The artefacts of run %s are not inside the MLflow home's artefact "
                      "folder and were left in place." % run.info.run_id)
        return
    shutil.rmtree(folder, ignore_errors=True)


def _discard_run(client, run) -> None:
    """Remove, after a registration failed, the run it created: its files, then the run itself.

    The files go first, so that a disk that the registration filled has room
    again for the database to remove the run. The run is deleted for good where
    the store allows it (no deleted run is left to take space), else marked
    deleted. Files outside the store's artefact folder are left in place.
    Errors propagate: the caller reports its own.
    """
    folder = _local_run_folder(run)
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)
    run_id = run.info.run_id
    store = getattr(getattr(client, "_tracking_client", None), "store", None)
    hard_delete = getattr(store, "_hard_delete_run", None)
    if hard_delete is not None:
        try:
            hard_delete(run_id)
            return
        except Exception:
            pass  # a store that cannot: the run is marked deleted below
    client.delete_run(run_id)


def _discard_file(path) -> None:
    """Remove a file a failed registration wrote into a run it was given, if it is there."""
    if path is not None:
        try:
            os.remove(path)
        except OSError:
            pass


def _is_active(client, run_id) -> bool:
    """Whether the run exists and is not deleted."""
    from mlflow.exceptions import MlflowException

    try:
        return client.get_run(run_id).info.lifecycle_stage == "active"
    except MlflowException:
        return False


def _row(run) -> dict:
    info = run.info
    tags = {key: value for key, value in run.data.tags.items()
            if not key.startswith(_SYSTEM_TAG_PREFIX)}
    return {
        "Name": info.run_name,
        "Id": info.run_id,
        "Updated Time": convert_timestamp_to_datetime(info.end_time or info.start_time),
        "Tags": tags,
    }


# -- data set registry -----------------------------------------------------------

@check_types
def register_data_(name: str, artifact_dir: str, tags: Optional[dict] = None,
                   override: bool = False, mlflow_client=None) -> str:
    """Register the files of ``artifact_dir`` as the data set ``name``; returns the run id.

    ``tags`` maps tag keys to text; they become the listing tags of the data set.
    A name that is already registered is refused with ValueError unless
    ``override`` is true, in which case the new registration replaces the old
    one once it is complete. On any failure the new run is removed again, with
    its files, and the previous registration, if any, is left as it was. A
    write that fails for want of space raises OSError naming the store's folder
    and saying that its disk is full. A registry
    experiment whose files lie in no folder of the store in use raises
    ValueError (see ``check_experiment_location``) before anything is written.
    """
    check_registry_name(name)
    tags = {} if tags is None else tags
    for key, value in tags.items():
        if type(key) is not str or key.startswith(_SYSTEM_TAG_PREFIX):
            raise ValueError("Invalid registry tag key %r." % (key,))
        if type(value) is not str:
            raise TypeError("Registry tag values must be str; %r holds %s."
                            % (key, type(value).__name__))
    if not os.path.isdir(artifact_dir):
        raise ValueError("No folder of data set files at %r." % artifact_dir)

    client = _client(mlflow_client)
    check_store_writable()
    with store_write_errors():
        experiment_id = get_dataset_experiment_id(client)
        check_experiment_location(client, experiment_id)
        with _NameLock("dataset", name):
            # With the lock held, no other process writes a run of this name:
            # every run found now is a finished registration or the leftover of
            # a registration that died, and these are what an override replaces.
            earlier = _runs_named(client, experiment_id, name)
            if not override and any(run.info.status == _FINISHED for run in earlier):
                raise ValueError("A data set named %r is already registered; pass "
                                 "override=True to replace it." % name)

            run = client.create_run(experiment_id, run_name=name,
                                    tags={key: _tag_text(value) for key, value in tags.items()})
            run_id = run.info.run_id
            try:
                log_run_files(client, run, artifact_dir)
                client.set_terminated(run_id, status=_FINISHED)
            except BaseException:
                try:
                    _discard_run(client, run)
                except Exception:  # the original error is the one to report
                    pass
                raise

            for old in earlier:
                try:
                    _remove_run(client, old)
                except Exception as exc:  # the new registration stands and hides the old one
                    warnings.warn("An earlier registration of %r (run %s) could not be removed: "
                                  "%s" % (name, old.info.run_id, exc))
    return run_id


@check_types
def list_registered_data_(name: Optional[str] = None, mlflow_client=None):
    """Table of the registered data sets, newest first: one row per data set.

    Columns "Name", "Id" (the run id), "Updated Time" and "Tags" (a dict of
    tag key to text). Given a name, the table holds that data set's row, or no
    row when it is not registered.
    """
    if name is not None:
        _check_lookup_name(name)
    client = _client(mlflow_client)
    experiment_id = get_dataset_experiment_id(client, create=False)
    runs = [] if experiment_id is None else _finished_runs(client, experiment_id, name)
    rows = [_row(run) for run in runs]
    return pd.DataFrame(rows, columns=DATASET_LIST_COLUMNS)


@check_types
def download_registered_data_(name: str, dst_dir: str, mlflow_client=None):
    """Copy the files of the registered data set ``name`` into ``dst_dir``.

    Returns (folder holding the files, listing tags). An unknown name raises
    ValueError.
    """
    _check_lookup_name(name)
    client = _client(mlflow_client)
    experiment_id = get_dataset_experiment_id(client, create=False)
    if experiment_id is None:
        raise ValueError("No registered data set named %r." % name)
    os.makedirs(dst_dir, exist_ok=True)
    for _ in range(_READ_ATTEMPTS):
        runs = _finished_runs(client, experiment_id, name)
        if not runs:
            raise ValueError("No registered data set named %r." % name)
        run = runs[0]
        target = tempfile.mkdtemp(prefix="run_", dir=dst_dir)
        try:
            folder, failure = _download_run_files(client, run, target), None
        except Exception as exc:  # the local store raises a bare Exception for a folder gone
            folder, failure = None, exc
        # A replacement deletes the run before its files: a run that is still
        # there after the copy was copied whole, and a copy that failed on it
        # failed for a reason of its own.
        if _is_active(client, run.info.run_id):
            if failure is not None:
                raise failure
            return folder, _row(run)["Tags"]
        shutil.rmtree(target, ignore_errors=True)
    raise RuntimeError("The registered data set %r was replaced %d times while it was being "
                       "read; try again." % (name, _READ_ATTEMPTS))


@check_types
def delete_registered_data_(name: str, mlflow_client=None) -> None:
    """Remove the registered data set ``name``: its runs and their artefact files.

    The runs go oldest first, so that a deletion stopped part-way leaves the
    name either gone or still showing its newest registration, never an older
    one. An unknown name raises ValueError and changes nothing; a full disk
    raises OSError naming the store's folder.
    """
    _check_lookup_name(name)
    client = _client(mlflow_client)
    experiment_id = get_dataset_experiment_id(client, create=False)
    if experiment_id is None:
        raise ValueError("No registered data set named %r." % name)
    check_store_writable()
    with store_write_errors(), _NameLock("dataset", name):
        runs = _runs_named(client, experiment_id, name)
        if not any(run.info.status == _FINISHED for run in runs):
            raise ValueError("No registered data set named %r." % name)
        for run in reversed(runs):
            _remove_run(client, run)


# -- model registry ----------------------------------------------------------------
#
# Registered models are MLflow registered models tagged "artifact_type" =
# TRELVO_MODEL_TAG. Each version's model is one pickle file, named by the
# registered name and ".pkl", at the root of the artefacts of the run that the
# version names; the version's source is "<experiment id>/<run id>" (or
# "runs:/<run id>", looked for in the loading roster's experiment). Every
# version carries the SHA-256 digest of its pickle under MODEL_DIGEST_TAG, and a
# file whose content no longer matches is never unpickled.

MODEL_LIST_COLUMNS = ["Name", "Version", "Description", "Run Id", "Source", "Updated Time",
                      "Tags"]

# Version tag holding the hex SHA-256 digest of the version's pickle; reserved.
MODEL_DIGEST_TAG = "trelvo.sha256"

_RUNS_PREFIX = "runs:/"
_FAILED = "FAILED"
_LIST_FORMATS = ("frame", "dict")

__all__ += [
    "MODEL_LIST_COLUMNS",
    "MODEL_DIGEST_TAG",
    "check_model_name",
    "file_sha256",
    "model_pickle_path",
    "register_model_",
    "load_registered_model_",
    "load_registered_version_",
    "list_registered_models_",
    "delete_registered_model_",
]


def file_sha256(path) -> str:
    """Hex SHA-256 digest of the file at ``path``."""
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _is_trelvo_model(registered_model) -> bool:
    return registered_model.tags.get("artifact_type") == TRELVO_MODEL_TAG


def _versions(client, name):
    """Every version of the registered model ``name``, newest (highest number) first."""
    _check_lookup_name(name)
    versions, token = [], None
    while True:
        page = client.search_model_versions("name = '%s'" % name, page_token=token)
        versions.extend(page)
        token = page.token
        if not token:
            break
    return sorted(versions, key=lambda mv: int(mv.version), reverse=True)


def _split_source(source: str, experiment_id: Optional[str]):
    """(experiment id, run id) named by a version's source."""
    if source.startswith(_RUNS_PREFIX):
        if experiment_id is None:
            raise ValueError("The source %r names no experiment and no experiment id was "
                             "given." % source)
        return str(experiment_id), source[len(_RUNS_PREFIX):].split("/")[0]
    parts = source.split("/")
    if len(parts) < 2:
        raise ValueError("Unrecognised model version source %r." % source)
    return parts[0], parts[1]


@check_types
def model_pickle_path(name: str, source: str, experiment_id: Optional[str] = None) -> str:
    """The resolved path of the pickle of a version of ``name`` whose source is ``source``.

    The path is <artefact folder>/<experiment id>/<run id>/artifacts/<name>.pkl.
    It is resolved (links followed) and must lie inside the store's artefact
    folder; otherwise ValueError. A "runs:/" source is looked for in the
    experiment ``experiment_id``.
    """
    _check_lookup_name(name)
    exp_id, run_id = _split_source(source, experiment_id)
    _, _, artifact_folder = get_mlflow_config()
    root = os.path.realpath(artifact_folder)
    path = os.path.realpath(os.path.join(root, exp_id, run_id, "artifacts", name + ".pkl"))
    bad_part = any(part in ("", ".", "..") or "\\" in part for part in (exp_id, run_id))
    if bad_part or os.path.commonpath([root, path]) != root:
        raise ValueError("Refusing to read registered model %r: its source %r points outside "
                         "the MLflow artefact folder %r." % (name, source, artifact_folder))
    return path


def check_model_name(name, argument: str = "name") -> None:
    """Refuse a new registered model name: the rules of ``check_registry_name``, and no ':'
    (MLflow's model registry refuses it)."""
    check_registry_name(name, argument)
    if ":" in name:
        raise ValueError("Invalid %s %s: a model name may not contain ':'."
                         % (argument, _shown(name)))


def _model_version_tags(tags, dataset_name):
    """A new dict of the version's tags: the caller's, with "dataset" set to the data set."""
    if tags is None:
        tags = {}
    if type(tags) is not dict:
        raise TypeError("Argument 'tags' has incorrect type (expected dict, got %s)"
                        % type(tags).__name__)
    for key in tags:
        if type(key) is not str or key.startswith(_SYSTEM_TAG_PREFIX):
            raise ValueError("Invalid registry tag key %r." % (key,))
        if key == MODEL_DIGEST_TAG:
            raise ValueError("Tag key %r is reserved for the model registry." % key)
    result = dict(tags)
    result["dataset"] = dataset_name
    return result


def _run_artifact_file(run, file_name) -> Optional[str]:
    """Local path of ``file_name`` among the run's artefacts, or None when not local."""
    folder = _local_run_folder(run)
    if folder is None:
        return None
    return os.path.join(folder, "artifacts", file_name)


def register_model_(model, name: str, dataset_name: str, description: Optional[str] = None,
                    tags: Optional[dict] = None, experiment_id: Optional[str] = None,
                    run_id: Optional[str] = None, run_experiment_id: Optional[str] = None,
                    mlflow_client=None) -> int:
    """Register ``model`` as a new version of the registered model ``name``; returns the version.

    The model's ``save`` writes the pickle "<name>.pkl" into a temporary folder,
    which is logged into the run ``run_id`` or, when that is None, into a new
    run of the experiment ``run_experiment_id``. The registered model is
    created on first use with the tags "artifact_type" and "experiment_id";
    the version's source is "<experiment_id>/<run id>" ("runs:/<run id>"
    without an experiment id) and its tags are a copy of ``tags`` with
    "dataset" set to ``dataset_name`` and the pickle's SHA-256 digest under
    ``MODEL_DIGEST_TAG``. ``tags`` itself is not changed.

    A run created here is marked FINISHED once the version exists. On any
    failure what the call wrote is removed again: a run created here (with its
    files), or the pickle it wrote into a given run, and a registered model it
    created that has no version; no version is left that points to a missing
    or different file. A write that fails for want of space raises OSError
    naming the store's folder and saying that its disk is full. A given run is left in the state it is in, and
    is refused (ValueError) when it already holds a pickle of that name. The
    pickle goes to the run's folder in the store in use; a run or experiment
    whose files lie in no folder of that store raises ValueError naming both
    folders (see ``log_run_files``).
    """
    check_model_name(name)
    version_tags = _model_version_tags(tags, dataset_name)
    client = _client(mlflow_client)
    check_store_writable()
    file_name = name + ".pkl"

    with store_write_errors():
        return _register_model_version(client, model, name, file_name, version_tags,
                                       description, experiment_id, run_id, run_experiment_id)


def _register_model_version(client, model, name, file_name, version_tags, description,
                            experiment_id, run_id, run_experiment_id) -> int:
    from mlflow.exceptions import MlflowException

    from trelvo.utils.mlflow import _out_of_space

    own_run = run_id is None
    if own_run:
        if run_experiment_id is not None:
            check_experiment_location(client, run_experiment_id)
        run = client.create_run(run_experiment_id)
        run_id = run.info.run_id
    else:
        run = client.get_run(run_id)
        existing = _run_artifact_file(run, file_name)
        if existing is not None and os.path.exists(existing):
            raise ValueError("Run %s already holds a registered model file %r; register into "
                             "another run." % (run_id, file_name))

    created_model = False
    mv = None
    # The lock covers the failure path too: a registered model created here is
    # removed again only while no other process can be adding a version to it.
    with _NameLock("model", name):
        try:
            with tempfile.TemporaryDirectory() as tmpdirname:
                path = os.path.join(tmpdirname, file_name)
                model.save(path)
                digest = file_sha256(path)
                log_run_files(client, run, path)
            logged = _run_artifact_file(run, file_name)
            if logged is None or not os.path.exists(logged) or file_sha256(logged) != digest:
                raise RuntimeError("The model file %r was not stored in the artefacts of run %s."
                                   % (file_name, run_id))

            model_tags = {"artifact_type": TRELVO_MODEL_TAG}
            if experiment_id is not None:
                model_tags["experiment_id"] = experiment_id
            try:
                client.create_registered_model(name, tags=model_tags)
                created_model = True
            except MlflowException as exc:
                if _out_of_space(exc):
                    raise
                # registered already (by this or another process): add a version

            source = (_RUNS_PREFIX + run_id if experiment_id is None
                      else str(experiment_id) + "/" + run_id)
            version_tags[MODEL_DIGEST_TAG] = digest
            mv = client.create_model_version(name, source, run_id, description=description,
                                             tags=version_tags)
            if own_run:
                client.set_terminated(run_id, status=_FINISHED)
        except BaseException:
            # What the registration wrote goes again (the original error is the
            # one to report): the version first, then, once no version names
            # it, the pickle and a run created here, so that a failure takes
            # no space in the store.
            if mv is not None:
                try:
                    client.delete_model_version(name, mv.version)
                    mv = None
                except Exception:
                    pass
            if mv is None:
                try:
                    if own_run:
                        _discard_run(client, run)
                    else:
                        _discard_file(_run_artifact_file(run, file_name))
                except Exception:
                    if own_run:
                        try:
                            client.set_terminated(run_id, status=_FAILED)
                        except Exception:
                            pass
            elif own_run:
                try:
                    client.set_terminated(run_id, status=_FAILED)
                except Exception:
                    pass
            if created_model:
                try:
                    if not _versions(client, name):
                        client.delete_registered_model(name)
                except Exception:
                    pass
            raise
    return int(mv.version)


def load_registered_model_(name: str, version: Optional[int] = None,
                           experiment_id: Optional[str] = None, mlflow_client=None):
    """Read a registered version back; returns (model object, version number).

    ``version`` None means the latest (highest) version. The pickle is read only
    from inside the store's artefact folder and only when its SHA-256 digest
    matches the one recorded at registration.

    Raises ValueError "Cannot find registered model <name>." for a name the
    store does not hold (or that has no version), "Cannot find version
    <version> of registered model <name>." for a version it does not hold (the
    message adds when it was deleted while it was being read), and ValueError
    for a file outside the artefact folder, without a recorded digest or
    changed since registration; a missing file raises FileNotFoundError. A
    latest version deleted while it was being read gives the then latest one.
    """
    model, mv = load_registered_version_(name, version=version, experiment_id=experiment_id,
                                         mlflow_client=mlflow_client)
    return model, int(mv.version)


def _find_version(client, name, version):
    from mlflow.exceptions import MlflowException

    try:
        client.get_registered_model(name)
        versions = _versions(client, name)
    except MlflowException:
        raise ValueError("Cannot find registered model " + name + ".")
    if version is None:
        if not versions:
            raise ValueError("Cannot find registered model " + name + ".")
        return versions[0]
    try:
        return client.get_model_version(name, str(version))
    except MlflowException:
        raise ValueError("Cannot find version %s of registered model %s." % (version, name))


def _same_version(client, name, mv):
    """The version ``mv`` as the store holds it now; None when it is gone or is another one."""
    from mlflow.exceptions import MlflowException

    try:
        current = client.get_model_version(name, str(mv.version))
    except MlflowException:
        return None
    if current.source != mv.source or current.run_id != mv.run_id:
        return None  # deleted, and its number given to a new registration
    return current


def _read_version(name, mv, experiment_id):
    """The unpickled model of version ``mv``, checked against its recorded digest."""
    path = model_pickle_path(name, mv.source, experiment_id)
    expected = (mv.tags or {}).get(MODEL_DIGEST_TAG)
    if not expected:
        raise ValueError("Refusing to load version %s of registered model %r: it has no "
                         "recorded SHA-256 digest." % (mv.version, name))
    with open(path, "rb") as handle:
        content = handle.read()
    if hashlib.sha256(content).hexdigest() != expected:
        raise ValueError("Refusing to load version %s of registered model %r: the file %r was "
                         "changed since it was registered (SHA-256 digest mismatch)."
                         % (mv.version, name, path))
    return pickle.loads(content)


def load_registered_version_(name: str, version: Optional[int] = None,
                             experiment_id: Optional[str] = None, mlflow_client=None):
    """As ``load_registered_model_``, but returns (model object, the version as MLflow gives it),
    whose ``tags`` tell what the version was registered for."""
    _check_lookup_name(name)
    client = _client(mlflow_client)
    for _ in range(_READ_ATTEMPTS):
        mv = _find_version(client, name, version)
        try:
            return _read_version(name, mv, experiment_id), mv
        except (OSError, ValueError) as failure:
            # A deletion removes the version while its tags or its file are read:
            # what failed is told apart by reading the version again.
            current = _same_version(client, name, mv)
            if current is None:
                if version is not None:
                    raise ValueError("Cannot find version %s of registered model %s: it was "
                                     "deleted while it was being read." % (version, name)) from None
                continue  # the latest version went: read the then latest one
            if (current.tags or {}).get(MODEL_DIGEST_TAG) == (mv.tags or {}).get(MODEL_DIGEST_TAG):
                raise failure
            # The first read saw the version before its tags were complete: read it again.
    raise RuntimeError("The registered model %r changed %d times while it was being read; try "
                       "again." % (name, _READ_ATTEMPTS))


def _version_row(mv) -> dict:
    tags = {key: value for key, value in (mv.tags or {}).items() if key != MODEL_DIGEST_TAG}
    return {
        "Name": mv.name,
        "Version": int(mv.version),
        "Description": mv.description or None,
        "Run Id": mv.run_id,
        "Source": mv.source,
        "Updated Time": convert_timestamp_to_datetime(mv.last_updated_timestamp
                                                      or mv.creation_timestamp),
        "Tags": tags,
    }


def _registered_model_names(client):
    models, token = [], None
    while True:
        page = client.search_registered_models(page_token=token)
        models.extend(page)
        token = page.token
        if not token:
            break
    return sorted(rm.name for rm in models if _is_trelvo_model(rm))


@check_types
def list_registered_models_(mlflow_client=None, name: Optional[str] = None,
                            experiment_id: Optional[str] = None, format: str = "frame",
                            flat=False):
    """Table of the registered models of the store.

    Without ``name``: one row per registered model (every one in the store,
    whatever experiment registered it), sorted by name, describing its latest
    version. With ``name``: one row per version of that model, newest first
    (no row when the name is not registered). Columns: "Name", "Version" (int),
    "Description", "Run Id", "Source", "Updated Time" and "Tags" (a dict of the
    version's tags, holding "dataset").

    ``format`` "frame" gives a pandas data frame, "dict" a list of row dicts.
    When ``flat`` is true, each tag becomes a column "Tags.<key>" in place of the
    "Tags" column. ``experiment_id`` is accepted for the callers' convenience;
    the listing is not limited to one experiment.
    """
    if format not in _LIST_FORMATS:
        raise ValueError("Invalid format %r: use one of %s." % (format, ", ".join(_LIST_FORMATS)))
    from mlflow.exceptions import MlflowException

    client = _client(mlflow_client)
    rows = []
    if name is None:
        for model_name in _registered_model_names(client):
            versions = _versions(client, model_name)
            if versions:
                rows.append(_version_row(versions[0]))
    else:
        _check_lookup_name(name)
        try:
            registered = client.get_registered_model(name)
        except MlflowException:
            registered = None
        if registered is not None and _is_trelvo_model(registered):
            rows = [_version_row(mv) for mv in _versions(client, name)]

    columns = list(MODEL_LIST_COLUMNS)
    if flat:
        keys = []
        for row in rows:
            for key in row["Tags"]:
                if key not in keys:
                    keys.append(key)
        for row in rows:
            tags = row.pop("Tags")
            for key in keys:
                row["Tags." + key] = tags.get(key)
        columns = columns[:-1] + ["Tags." + key for key in keys]
    if format == "dict":
        return rows
    return pd.DataFrame(rows, columns=columns)


@check_types
def delete_registered_model_(mlflow_client=None, name: str = None, dataset: str = None,
                             experiment_id: Optional[str] = None) -> None:
    """Delete the versions of the registered model ``name`` registered for data set ``dataset``.

    Their pickle files are removed too (only inside the store's artefact
    folder), each once the store no longer lists its version, and the
    registered model goes once it has no version left. The versions go oldest
    (lowest number) first, so that a deletion stopped part-way (or refused for
    want of space) leaves the newest of them the latest version, listed and
    loadable. Once the chosen versions are gone the deletion has succeeded: a
    registered model left without versions that a full disk keeps from going
    is no error (no listing shows it, and a new version of the name is added
    to it). A name without any version for that data set raises ValueError and
    changes nothing.
    """
    if name is None or dataset is None:
        raise TypeError("delete_registered_model_ needs both 'name' and 'dataset'.")
    from mlflow.exceptions import MlflowException

    from trelvo.utils.mlflow import _out_of_space

    _check_lookup_name(name)
    client = _client(mlflow_client)
    check_store_writable()
    # Under the name's lock, so that the registered model is not removed just as
    # another process adds a version to it.
    with store_write_errors(), _NameLock("model", name):
        try:
            registered = client.get_registered_model(name)
        except MlflowException:
            registered = None
        versions = _versions(client, name) if registered is not None else []
        chosen = [mv for mv in versions if (mv.tags or {}).get("dataset") == dataset]
        if registered is None or not _is_trelvo_model(registered) or not chosen:
            raise ValueError("No registered model named %r for data set %r." % (name, dataset))
        chosen_numbers = {mv.version for mv in chosen}
        kept_sources = {mv.source for mv in versions if mv.version not in chosen_numbers}
        for mv in reversed(chosen):
            client.delete_model_version(name, mv.version)
            if mv.source in kept_sources:
                continue
            try:
                path = model_pickle_path(name, mv.source, experiment_id)
            except ValueError:
                warnings.warn("The model file of version %s of %r is not inside the MLflow "
                              "artefact folder and was left in place." % (mv.version, name))
                continue
            if os.path.isfile(path):
                os.remove(path)
        if not _versions(client, name):
            try:
                client.delete_registered_model(name)
            except MlflowException as exc:
                if not _out_of_space(exc):
                    raise


# -- test result registry ---------------------------------------------------------
#
# A test suite keeps each registered test result as one run of its experiment:
# the run's name is the registered name, and its artefacts hold the result's
# JSON document. A run counts once it is FINISHED, which the suite marks after
# the document is logged.

TEST_LIST_COLUMNS = ["Id", "Name", "Start Time", "Tags"]

__all__ += ["TEST_LIST_COLUMNS", "check_test_name", "check_test_lookup_name",
            "list_registered_tests_"]


def check_test_name(name, argument: str = "name") -> None:
    """Refuse a new registered test name: the rules of ``check_registry_name``.

    The name is the file name of the result's document and a value of MLflow
    run searches.
    """
    check_registry_name(name, argument)


def check_test_lookup_name(name, argument: str = "name") -> None:
    """Refuse a test name to search, load or delete by that could change a path or a filter.

    Names that registrations accepted before the rules of ``check_test_name``
    stay reachable: only path separators, "..", quotes, "." and NUL are refused.
    """
    _check_lookup_name(name, argument)
    if name == "." or "\x00" in name:
        raise ValueError("Invalid %s %s: a name may not be '.' or hold a NUL character."
                         % (argument, _shown(name)))


@check_types
def list_registered_tests_(mlflow_client=None, name: Optional[str] = None, *,
                           experiment_id: str) -> pd.DataFrame:
    """Table of the test results registered in the experiment ``experiment_id``.

    One row per registered result, oldest first, with the columns "Id" (the
    run id), "Name" (the registered name), "Start Time" (when it was
    registered, as "YYYY-MM-DD HH:MM:SS") and "Tags" (a dict of the run's own
    tags, MLflow's system tags left out). Given ``name``, only the results
    registered under that name. The columns are there also when no row is.
    """
    filter_string = "attributes.status = '%s'" % _FINISHED
    if name is not None:
        check_test_lookup_name(name)
        filter_string += " and attributes.run_name = '%s'" % name
    client = _client(mlflow_client)
    rows = []
    for run in reversed(_search(client, experiment_id, filter_string)):
        info = run.info
        rows.append({
            "Id": info.run_id,
            "Name": info.run_name,
            "Start Time": convert_timestamp_to_datetime(info.start_time),
            "Tags": {key: value for key, value in run.data.tags.items()
                     if not key.startswith(_SYSTEM_TAG_PREFIX)},
        })
    return pd.DataFrame(rows, columns=TEST_LIST_COLUMNS)
