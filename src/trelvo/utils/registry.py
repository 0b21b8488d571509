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
several finished runs (a moment during an override, or two processes racing),
the newest one is the registered data set. Replacing a data set registers the
new run first and removes the older runs of the name afterwards, so the
previous registration survives a failed override.

Every function builds its own client on the store of ``get_mlflow_config``
unless it is given one, and changes no process-wide MLflow setting; the store
is shared by every process that uses the same MLflow home.
"""

from __future__ import annotations

import os
import re
import shutil
import urllib.parse
import urllib.request
import warnings
from typing import Optional

import pandas as pd
from mlflow import MlflowClient
from mlflow.exceptions import MlflowException

from trelvo.utils.constants import TRELVO_DATASET_TAG
from trelvo.utils.helper import convert_timestamp_to_datetime
from trelvo.utils.mlflow import get_mlflow_config
from trelvo.utils.typecheck import check_types

__all__ = [
    "DATASET_REGISTRY_EXPERIMENT",
    "DATASET_LIST_COLUMNS",
    "RESERVED_DATASET_TAGS",
    "check_registry_name",
    "check_tag_key",
    "get_dataset_experiment_id",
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


# -- names and tags ------------------------------------------------------------

@check_types
def check_registry_name(name: str) -> None:
    """Refuse a name that could not safely become a file name or a filter value.

    A data set name ends up in file names (saved preprocessing) and in MLflow
    search filters (the registry), so it must be a non-empty text without path
    separators, without "..", and without quotes.
    """
    if name == "" or name.strip() == "":
        raise ValueError("Invalid name %r: a name must not be empty." % name)
    if "/" in name or "\\" in name or ".." in name or "'" in name or '"' in name:
        raise ValueError("Invalid name %r: a name may not contain '/', '\\', '..' or quotes."
                         % name)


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
    _, tracking_uri, _ = get_mlflow_config()
    return MlflowClient(tracking_uri=tracking_uri)


def _is_registry_experiment(experiment) -> bool:
    return experiment.tags.get("type") == TRELVO_DATASET_TAG


def get_dataset_experiment_id(mlflow_client: Optional[MlflowClient] = None) -> str:
    """Id of the data set registry's experiment, created (or restored) on first use."""
    client = _client(mlflow_client)
    experiment = client.get_experiment_by_name(DATASET_REGISTRY_EXPERIMENT)
    if experiment is None:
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
        check_registry_name(name)
        filter_string += " and attributes.run_name = '%s'" % name
    latest, seen = [], set()
    for run in _search(client, experiment_id, filter_string):
        if run.info.run_name not in seen:
            seen.add(run.info.run_name)
            latest.append(run)
    return latest


def _runs_named(client, experiment_id, name):
    """Every run of the name, finished or not, newest first."""
    check_registry_name(name)
    return _search(client, experiment_id, "attributes.run_name = '%s'" % name)


def _local_run_folder(run) -> Optional[str]:
    """The run's own folder in the store's artefact folder, or None when it lies elsewhere."""
    uri = run.info.artifact_uri or ""
    parsed = urllib.parse.urlparse(uri)
    if parsed.scheme not in ("", "file"):
        return None
    path = urllib.request.url2pathname(parsed.path) if parsed.scheme else uri
    path = os.path.realpath(path)
    if os.path.basename(path) == "artifacts":
        path = os.path.dirname(path)
    _, _, artifact_folder = get_mlflow_config()
    root = os.path.realpath(artifact_folder)
    if os.path.commonpath([root, path]) != root or path == root:
        return None
    return path


def _remove_run(client, run) -> None:
    """Delete a run and then its artefact files (only inside the store's artefact folder)."""
    client.delete_run(run.info.run_id)
    folder = _local_run_folder(run)
    if folder is None:
        warnings.warn("The artefacts of run %s are not inside the MLflow home's artefact "
                      "folder and were left in place." % run.info.run_id)
        return
    shutil.rmtree(folder, ignore_errors=True)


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
    one once it is complete. On any failure the new run is removed again and
    the previous registration, if any, is left as it was.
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
    experiment_id = get_dataset_experiment_id(client)
    if _finished_runs(client, experiment_id, name) and not override:
        raise ValueError("A data set named %r is already registered; pass override=True to "
                         "replace it." % name)

    run = client.create_run(experiment_id, run_name=name,
                            tags={key: _tag_text(value) for key, value in tags.items()})
    run_id = run.info.run_id
    try:
        client.log_artifacts(run_id, artifact_dir)
        client.set_terminated(run_id, status=_FINISHED)
    except BaseException:
        try:
            _remove_run(client, run)
        except Exception:  # the original error is the one to report
            pass
        raise

    for old in _runs_named(client, experiment_id, name):
        if old.info.run_id == run_id:
            continue
        try:
            _remove_run(client, old)
        except Exception as exc:  # the new registration stands and hides the old one
            warnings.warn("An earlier registration of %r (run %s) could not be removed: %s"
                          % (name, old.info.run_id, exc))
    return run_id


@check_types
def list_registered_data_(name: Optional[str] = None, mlflow_client=None):
    """Table of the registered data sets, newest first: one row per data set.

    Columns "Name", "Id" (the run id), "Updated Time" and "Tags" (a dict of
    tag key to text). Given a name, the table holds that data set's row, or no
    row when it is not registered.
    """
    if name is not None:
        check_registry_name(name)
    client = _client(mlflow_client)
    experiment_id = get_dataset_experiment_id(client)
    rows = [_row(run) for run in _finished_runs(client, experiment_id, name)]
    return pd.DataFrame(rows, columns=DATASET_LIST_COLUMNS)


@check_types
def download_registered_data_(name: str, dst_dir: str, mlflow_client=None):
    """Copy the files of the registered data set ``name`` into ``dst_dir``.

    Returns (folder holding the files, listing tags). An unknown name raises
    ValueError.
    """
    check_registry_name(name)
    client = _client(mlflow_client)
    experiment_id = get_dataset_experiment_id(client)
    runs = _finished_runs(client, experiment_id, name)
    if not runs:
        raise ValueError("No registered data set named %r." % name)
    run = runs[0]
    folder = client.download_artifacts(run.info.run_id, "", dst_path=dst_dir)
    return folder, _row(run)["Tags"]


@check_types
def delete_registered_data_(name: str, mlflow_client=None) -> None:
    """Remove the registered data set ``name``: its runs and their artefact files.

    An unknown name raises ValueError and changes nothing.
    """
    check_registry_name(name)
    client = _client(mlflow_client)
    experiment_id = get_dataset_experiment_id(client)
    if not _finished_runs(client, experiment_id, name):
        raise ValueError("No registered data set named %r." % name)
    for run in _runs_named(client, experiment_id, name):
        _remove_run(client, run)
