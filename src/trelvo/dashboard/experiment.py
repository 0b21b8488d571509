"""The notebook workspace of the dashboard: ``Experiment``.

A workspace owns one MLflow experiment of its name. Four tags of that
experiment are the workspace's state between kernels:

* "raw_dataset": the registered name of the workspace's raw data set (empty for none);
* "md_datasets": the registered names of its processed data sets, joined with ",";
* "models": one entry per model registered through the workspace, the data
  set's name, ":" and the model's name, entries joined with ",";
* "single_dataset": "True" while the workspace keeps to one data set, else "False".

"{}" and the empty text both mean that a tag names nothing. Names merged into
a comma-joined tag keep the order in which they were added, so the first name
of "md_datasets" is the same in every kernel. Because of that format, data set
names of a workspace may hold neither "," nor ":", and model names no ",".

The test results registered through the workspace are runs of the same MLflow
experiment: the workspace's test suite is built under the workspace's name and
shares it.

A workspace keeps to the store it was built on, as its zoo and suite do: once
that store's folder was moved or cleared (or its database replaced) and the
store there no longer holds the workspace's experiment, its methods raise
RuntimeError naming the folder and write nothing. Every write that finds the
disk full raises the OSError that names the store.

The panels are imported when they are opened, not with this module, so the
workspace is usable whatever panels are installed.
"""

import importlib
import math
from typing import Optional, Union

import mlflow
import numpy as np
import pandas as pd
from mlflow import MlflowClient
from mlflow.exceptions import MlflowException

from trelvo.data.frame_store import FrameStore
from trelvo.exceptions import EmptyDataset
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.constants import TRELVO_DATASET_TAG, TRELVO_TEST_TAG, WORKSPACE_TAGS
from trelvo.utils.helper import convert_timestamp_to_datetime
from trelvo.utils.mlflow import (StoreBinding, _is_full_disk_error, open_mlflow_store,
                                 serving_store, store_write_errors)
from trelvo.utils.registry import check_registry_name, delete_registered_model_
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["Experiment"]

# MLflow refuses run tag values longer than this.
_RUN_TAG_LIMIT = 8000
# What is left of a value that had to be shortened in the "inputs" run tag.
_SHORT_VALUE = 200


# -- names in comma-joined tags ------------------------------------------------------

def _check_dataset_name(name: str) -> None:
    for char in (",", ":"):
        if char in name:
            raise ValueError("Invalid data set name %r: a workspace data set name may not "
                             "contain ',' or ':' (the workspace tags join names with them)."
                             % name)


def _check_model_name(name: str) -> None:
    if "," in name:
        raise ValueError("Invalid model name %r: a workspace model name may not contain ',' "
                         "(the workspace tags join names with it)." % name)


def _names_nothing(value: str) -> bool:
    return value in ("", "{}")


# -- run tags of registered test results -------------------------------------------------

def _plain(value):
    """``value`` with numpy values as Python numbers and lists, non-finite floats as None.

    What has no literal form (functions, models, frames...) becomes its text, so
    that the text of the result can be read back as a Python literal.
    """
    if isinstance(value, np.generic):
        item = value.item()
        if isinstance(item, np.generic):  # e.g. long double, which has no Python twin
            return _plain(float(item)) if isinstance(item, np.floating) else str(item)
        return _plain(item)
    if value is None or type(value) in (bool, int, str, bytes):
        return value
    if isinstance(value, float):
        value = float(value)
        return value if math.isfinite(value) else None
    for kind in (bool, int, str, bytes):  # subclasses (enums, ...) as their base value
        if isinstance(value, kind):
            return kind(value)
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, dict):
        return {_plain_key(key): _plain(item) for key, item in value.items()}
    if isinstance(value, tuple):
        return tuple(_plain(item) for item in value)
    if isinstance(value, (list, set, frozenset)):
        return [_plain(item) for item in value]
    return str(value)


def _plain_key(key):
    key = _plain(key)
    try:
        hash(key)
    except TypeError:
        return str(key)
    return key


def _field_tag(value) -> str:
    """The run tag of a result's field: its text, cut at MLflow's limit."""
    text = str(value) if isinstance(value, str) else str(_plain(value))
    return text[:_RUN_TAG_LIMIT]


def _inputs_tag(inputs) -> str:
    """The "inputs" run tag: the plain inputs as a dict literal, within MLflow's limit.

    When the text is too long, the longest values are shortened first (each
    to a text telling its first characters and its length), so that the tag
    stays a literal; only when that is not enough is the text cut.
    """
    plain = _plain(inputs)
    text = str(plain)
    if len(text) <= _RUN_TAG_LIMIT or not isinstance(plain, dict):
        return text[:_RUN_TAG_LIMIT]
    shortened = dict(plain)
    sizes = {key: len(repr(item)) for key, item in shortened.items()}
    for key in sorted(shortened, key=lambda k: sizes[k], reverse=True):
        if sizes[key] <= _SHORT_VALUE:
            break
        full = repr(shortened[key])
        shortened[key] = "%s... (%d characters)" % (full[:_SHORT_VALUE], len(full))
        text = str(shortened)
        if len(text) <= _RUN_TAG_LIMIT:
            return text
    return str(shortened)[:_RUN_TAG_LIMIT]


# -- panels ------------------------------------------------------------------------------

_PANEL_PACKAGE = "trelvo.dashboard.panels"


def _import_panel_module(module_name: str):
    return importlib.import_module(module_name)


def _panel_class(module: str, class_name: str, title: str):
    """The panel class ``class_name`` of ``trelvo.dashboard.panels.<module>``.

    A panel whose module is not installed raises NotImplementedError naming
    the panel; an error inside an installed panel module reaches the caller.
    """
    full_name = _PANEL_PACKAGE + "." + module
    try:
        panel_module = _import_panel_module(full_name)
    except ModuleNotFoundError as exc:
        missing = exc.name
        if not missing or not (full_name == missing or full_name.startswith(missing + ".")):
            raise  # the panel is there, but something it imports is not
        raise NotImplementedError("The %s (%s) is not available yet." % (title, class_name)) \
            from None
    try:
        return getattr(panel_module, class_name)
    except AttributeError:
        raise ImportError("cannot import name %r from %r" % (class_name, full_name),
                          name=full_name) from None


def delete_listed_model(tags, write_tag, delete, name: str, dataset: str) -> None:
    """Delete a model that a workspace's "models" tag lists: the entry first, then ``delete()``.

    ``tags`` are the workspace's experiment tags, ``write_tag(key, value)``
    writes one of them. A delete that fails otherwise than for want of the
    model (a full disk, say) leaves the model registered, so the tag names it
    again before the error goes on.
    """
    listed = tags.get("models")
    if listed is not None:
        entry = dataset + ":" + name
        write_tag("models", ",".join(e for e in dict.fromkeys(listed.split(",")) if e != entry))
    try:
        delete()
    except ValueError:  # no such model: the tag no longer names it either
        raise
    except BaseException:
        if listed is not None:
            try:
                write_tag("models", listed)
            except Exception:  # the original error is the one to report
                pass
        raise


def _is_workspace_experiment(experiment) -> bool:
    """A workspace's experiment (or a test suite's, which a workspace of its name shares)."""
    tags = experiment.tags or {}
    if any(tag in tags for tag in WORKSPACE_TAGS):
        return True
    return tags.get("type") == TRELVO_TEST_TAG


class _WorkspaceRoster(ModelRoster):
    """The workspace's own model zoo: its MLflow experiment is made at its first registration.

    Every opening of a workspace builds one; an experiment made at once would
    leave one more empty experiment in the store per opening. Until a model is
    registered through it, ``experiment_id`` is None.
    """

    _eager_experiment = False


class Experiment:
    """The notebook workspace of the dashboard, kept in the local MLflow store.

    If experiment name is defined before, the experiment will load the previous experiment.
    If experiment name is new, a new experiment will be created.

    Parameters
    ----------
    name : str, default "Experiment"
        The workspace name: the name of its MLflow experiment and of its test suite.

    Attributes
    ----------
    ds : FrameStore
        The current raw data set.
    mz : ModelRoster
        The workspace's model zoo. Its MLflow experiment is made when a model
        is first registered through it (its ``experiment_id`` is None until then).
    fs : AuditBench
        The workspace's test suite.
    ds_registration : tuple or None
        (name, registration id) of the registered data set ``ds`` was loaded from.
    mlflow_client : MlflowClient
        The client of the tracking store.
    experiment_id : str
        The id of the workspace's MLflow experiment.
    """

    @check_types
    def __init__(self, name: str = "Experiment"):
        self.name = name
        self.clear_tag = False
        self._init_mlflow_settings()
        self.ds = FrameStore()
        self.mz = _WorkspaceRoster(dataset=FrameStore())
        self.fs = AuditBench(name=name)
        if self.clear_tag:
            self.clear()
        tags = self.get_mlflow_experiment().tags
        raw = tags.get("raw_dataset", "")
        # (name, registration id) of the registered data set that ``ds`` was loaded from, so
        # that the panels opened on ``ds`` can tell when that name is registered anew.
        self.ds_registration = None
        if not _names_nothing(raw):
            registration = self._registration_of(raw)
            self.ds.load_registered_data(raw)
            self.ds_registration = (raw, registration)
            self.md_data_name = self.ds.name + "_md_" + self.name
        self.register_name = None
        if "single_dataset" not in tags:
            self._write_tag("single_dataset", "True")
        self._register_bulitin_dataset()

    # -- data sets and models of the workspace ------------------------------------------

    @serving_store
    def get_dataset(self, processed=False):
        """Get Dataset object

        Parameters
        ----------
        processed : bool, default False
            Whether to load the first processed data set of the workspace rather
            than its raw data set.

        Returns
        -------
        FrameStore
            A new data set object holding the registered data set.
        """
        tags = self.get_mlflow_experiment().tags
        if processed:
            name = tags["md_datasets"].split(",")[0]
            what = "processed"
        else:
            name = tags["raw_dataset"]
            what = "raw"
        if _names_nothing(name):
            raise ValueError("The workspace %r has no %s data set." % (self.name, what))
        ds = FrameStore()
        ds.load_registered_data(name)
        return ds

    @serving_store
    def get_models(self):
        """Get model zoo object

        Returns
        -------
        ModelRoster
            A new roster on the workspace's processed data set, holding for each
            registered model its newest version registered for that data set.
        """
        tags = self.get_mlflow_experiment().tags
        md_name = tags["md_datasets"].split(",")[0]
        if _names_nothing(md_name):
            raise ValueError("The workspace %r has no processed data set; link one with "
                             "link_dataset(name, md=True) first." % self.name)
        ds = FrameStore()
        ds.load_registered_data(md_name)
        modelzoo = ModelRoster(dataset=ds, experiment_name=ds.name + ":" + self.name)
        names = modelzoo.list_registered_models()["Name"].tolist()
        for model_name in names:
            versions = modelzoo.list_registered_models(model_name)
            for _, row in versions.iterrows():
                version_tags = row["Tags"]
                if isinstance(version_tags, dict) and version_tags.get("dataset") == md_name:
                    model = modelzoo.load_registered_model(model_name, version=int(row["Version"]))
                    modelzoo.add_model(model, name=model_name)
                    break
        return modelzoo

    def get_dataset_info(self):
        """Get dataset info

        Returns
        -------
        dict
            "all_feature_names", "task_type", "feature_names" and "target_name"
            of the current data set.
        """
        if self.ds.data is not None:
            ds_info = {"all_feature_names": self.ds.all_feature_names,
                       "task_type": self.ds.task_type,
                       "feature_names": self.ds.feature_names,
                       "target_name": self.ds.target_feature_name}
        else:
            ds_info = {"all_feature_names": ["", ""],
                       "task_type": "Classification",
                       "feature_names": [],
                       "target_name": ""}
        return ds_info

    def _registration_of(self, name):
        """The id of the current registration of data set ``name`` (None: unknown)."""
        try:
            table = self.ds.list_registered_data(name=name)
            ids = table.loc[table["Name"] == name, "Id"].tolist()
        except Exception:  # a store that cannot be read: nothing to compare with later
            return None
        return ids[0] if ids else None

    @serving_store
    def support_multiple_datasets(self):
        """Make this experiment support multiple datasets selection"""
        self._write_tag("single_dataset", "False")

    # -- the MLflow experiment ---------------------------------------------------------

    def _init_mlflow_settings(self):
        """Initialize mlflow."""
        home, tracking_uri, _ = open_mlflow_store()
        mlflow.set_tracking_uri(tracking_uri)
        self.mlflow_client = MlflowClient()
        # The store and experiment the workspace talks to, checked before each use.
        self._store = StoreBinding(home, tracking_uri, "workspace")
        self._open_experiment()
        self._store.bind(self.mlflow_client, self.experiment_id)

    def _open_experiment(self):
        home = self._store.home
        try:
            with store_write_errors(home):
                self.experiment_id = mlflow.create_experiment(
                    self.name, tags={"md_datasets": "{}", "raw_dataset": "", "models": "{}"})
            return
        except MlflowException as exc:
            error = exc
        except OSError as exc:  # a full disk, which an existing workspace does not mind
            if not _is_full_disk_error(exc):
                raise
            error = exc
        experiment = mlflow.get_experiment_by_name(self.name)
        if experiment is None:
            if isinstance(error, OSError):
                raise error
            raise ValueError("Cannot open the workspace %r: %s" % (self.name, error)) from error
        if not _is_workspace_experiment(experiment):
            raise ValueError("The MLflow experiment %r is not a workspace (it belongs to a model "
                             "zoo, a registry or another program); open the workspace under "
                             "another name." % self.name)
        self.experiment_id = experiment.experiment_id
        if experiment.lifecycle_stage == "deleted":
            with store_write_errors(home):
                self.mlflow_client.restore_experiment(self.experiment_id)
            self.clear_tag = True
        else:
            mlflow.set_experiment(self.name)

    def _check_store(self):
        """Refuse to go on when the store in the workspace's folder lacks its experiment."""
        store = getattr(self, "_store", None)
        if store is not None:
            store.check()

    @serving_store
    def _write_tag(self, key, value):
        """Set the tag ``key`` of the workspace's experiment to ``value``, in its own store."""
        self._check_store()
        with store_write_errors(getattr(getattr(self, "_store", None), "home", None)):
            self.mlflow_client.set_experiment_tag(self.experiment_id, key, value)

    @serving_store
    def get_mlflow_experiment(self):
        """Get experiment of mlflow"""
        self._check_store()
        return self.mlflow_client.get_experiment(self.experiment_id)

    @serving_store
    def list_experiments(self):
        """List all experiments

        Returns
        -------
        pandas.DataFrame
            One row per workspace of the store, with the columns "id", "name",
            "creation_time", "last_update_time" and "tags".
        """
        self._check_store()
        rows, token = [], None
        while True:
            page = self.mlflow_client.search_experiments(page_token=token)
            for experiment in page:
                creation_time = convert_timestamp_to_datetime(experiment.creation_time)
                last_update_time = convert_timestamp_to_datetime(experiment.last_update_time)
                tags = experiment.tags
                if "register_purpose" in tags or experiment.name == TRELVO_DATASET_TAG:
                    continue
                rows.append({"id": experiment.experiment_id, "name": experiment.name,
                             "creation_time": creation_time,
                             "last_update_time": last_update_time, "tags": str(tags)})
            token = page.token
            if not token:
                break
        return pd.DataFrame(rows)

    @check_types
    def _set_experiment_tag_(self, resources: str, name: str):
        tags = self.get_mlflow_experiment().tags
        if resources == "raw_dataset":
            value = name
        else:
            if "," in name:
                raise ValueError("Invalid name %r for the tag %r: names in it are joined with "
                                 "',' and may not contain one." % (name, resources))
            stored = tags.get(resources)
            if stored is None or _names_nothing(stored):
                value = name
            else:
                value = ",".join(dict.fromkeys(stored.split(",") + [name]))
        self._write_tag(resources, value)

    # -- test results and models ---------------------------------------------------------

    @check_types
    def delete_testsuite(self, name: str, run_id: str):
        """Delete test result of experiment

        Parameters
        ----------
        name : str
            The test result name to delete
        run_id : str
            The run id to delete
        """
        self.fs.delete_registed_test(name=name, run_id=run_id)

    @check_types
    @serving_store
    def link_dataset(self, name: str, md: bool = False):
        """Link dataset to experiment

        Parameters
        ----------
        name : str
            The dataset name to link
        md : bool, default False
            Whether the dataset is md dataset
        """
        _check_dataset_name(name)
        if md:
            self._set_experiment_tag_("md_datasets", name)
        else:
            self._set_experiment_tag_("raw_dataset", name)

    @check_types
    @serving_store
    def unlink_dataset(self, name: str, md: bool = False):
        """Unlink dataset from experiment

        Parameters
        ----------
        name : str
            The dataset name to delete
        """
        exp_tags = self.get_mlflow_experiment().tags
        if not md:
            if exp_tags.get("raw_dataset") == name:
                self.clear()
        elif "md_datasets" in exp_tags and name in exp_tags["md_datasets"]:
            self._write_tag("md_datasets", "")
            if "models" in exp_tags:
                self._write_tag("models", "")

    @check_types
    @serving_store
    def delete_model(self, name: str, dataset: str):
        """Delete model from experiment

        Parameters
        ----------
        name : str
            The model name to delete
        dataset : str
            The dataset name to trained model
        """
        delete_listed_model(
            self.get_mlflow_experiment().tags, self._write_tag,
            lambda: delete_registered_model_(mlflow_client=self.mz.mlflow_client, name=name,
                                             dataset=dataset,
                                             experiment_id=self.mz.experiment_id),
            name, dataset)

    @check_types
    @serving_store
    def register_model(self, name: str, modelzoo: ModelRoster = None):
        """Log model to experiment

        Parameters
        ----------
        name : str
            The model name to log
        modelzoo : ModelRoster, default None
            The model zoo object managed model to register
        """
        roster = self.mz if modelzoo is None else modelzoo
        dataset_name = roster.dataset.name
        _check_model_name(name)
        _check_dataset_name(dataset_name)
        self._check_store()
        roster.register(name)
        self._set_experiment_tag_("models", dataset_name + ":" + name)

    @check_types
    def register_testsuite(self, name: str, test_result: ValidationResult):
        """Log testsuite to experiment

        Parameters
        ----------
        name : str
            The test result name to log
        test_result : ValidationResult
            The test result to log

        The run carries the tags "dataset", "model" and "inputs", the text of the
        result's fields (numbers as plain numbers); a tag longer than MLflow
        allows is shortened, and the whole result is in the run's document.
        """
        tags = {"dataset": _field_tag(test_result.data),
                "model": _field_tag(test_result.model),
                "inputs": _inputs_tag(test_result.inputs)}
        self.fs.register(name=name, test_result=test_result, tags=tags)

    def list_testsuite(self):
        """List registered testsuite

        Returns
        -------
        pandas.DataFrame
            The registered test results of the workspace.
        """
        testsuites = self.fs.list_registered_tests()
        return testsuites.iloc[:, 1:]

    @check_types
    def export_report(self, path: str = "report.html"):
        """Export report to html

        Parameters
        ----------
        path : str, default "report.html"
            The export path, by default "report.html"
        """
        self.fs.export_report(path=path)

    @check_types
    def report(self, testsuites: list = None):
        """Generate report of experiment

        Parameters
        ----------
        testsuites : list, default None
            The testsuites list to display, by default None
            If None, all testsuites will be displayed.

        Returns
        -------
        ipyvuetify.Card
            The report page of the test suite named like the workspace.
        """
        return self.fs.display_test_results(testsuite_name=self.name, test_list=testsuites)

    # -- resetting and loading -----------------------------------------------------------

    @serving_store
    def clear(self):
        """Remove all records of this experiment, including all registered testsuites."""
        for key, value in (("md_datasets", ""), ("raw_dataset", ""), ("models", ""),
                           ("single_dataset", "True")):
            self._write_tag(key, value)
        # Once the store says so: a clear refused by the store keeps the data set too.
        self.ds = FrameStore()
        self.ds_registration = None
        testsuites = self.fs.list_registered_tests()
        for row in range(testsuites.shape[0]):
            record = testsuites.iloc[row]
            self.fs.delete_registed_test(name=record["Name"], run_id=record["Id"])

    @serving_store
    def _register_bulitin_dataset(self):
        ds = FrameStore()
        ds_dict = {"Demo-BikeShare": "BikeSharing",
                   "Demo-CalHouse": "CaliforniaHousing",
                   "Demo-SimuCredit": "SimuCredit",
                   "Demo-TwCredit": "TaiwanCredit"}
        present = set(ds.list_registered_data()["Name"].tolist())
        for ds_name, builtin_name in ds_dict.items():
            if ds_name in present:
                continue
            ds.load(builtin_name)
            ds.register(name=ds_name)

    @check_types
    @serving_store
    def data_load(self, dataset: Union[FrameStore, str], register_name: Optional[str] = None,
                  override: bool = False):
        """Load dataset to experiment

        Parameters
        ----------
        dataset : FrameStore or str
            The dataset to load.
            If dataset is str, it will load dataset from registered datasets.
            A data set object is loaded and registered.
        register_name : str, default None
            The register name of dataset, by default None. Used only with a data
            set object; None registers it under its own name.
        override : bool, default False
            Whether to replace the data set already registered for this
            experiment; the experiment is cleared first.

        Every refusal happens before the experiment is changed: a name that is
        not registered (str), a register name that is taken (data set object),
        or a data set name holding ',' or ':'.
        """
        tags = self.get_mlflow_experiment().tags
        if not override and "single_dataset" in tags and not _names_nothing(tags["raw_dataset"]):
            raise ValueError("run exp.clear() or set override to True first")
        by_name = isinstance(dataset, str)
        if by_name:
            _check_dataset_name(dataset)
            if dataset not in self.ds.list_registered_data()["Name"].tolist():
                raise ValueError("No registered dataset " + dataset)
        else:
            new_name = register_name if register_name is not None else dataset.name
            check_registry_name(new_name)
            _check_dataset_name(new_name)
            if dataset.data is None:
                raise EmptyDataset("The data set to load holds no data; load data into it "
                                   "first.")
            if new_name in dataset.list_registered_data()["Name"].tolist():
                raise ValueError("Register name is exist, please change another one")

        if override:
            multiple_data = tags.get("single_dataset") == "False"
            self.clear()
            if multiple_data:
                self.support_multiple_datasets()

        if by_name:
            # Read before the data: a registration made in between is then seen as newer.
            registration = self._registration_of(dataset)
            self.ds.load_registered_data(dataset)
            self.ds_registration = (self.ds.name, registration)
            self._set_experiment_tag_("raw_dataset", self.ds.name)
            self.md_data_name = self.ds.name + "_md_" + self.name
        else:
            dataset.register(name=new_name)
            self.ds = dataset
            self.ds_registration = (new_name, self._registration_of(new_name))
            self.register_name = new_name
            self._set_experiment_tag_("raw_dataset", new_name)
            self.md_data_name = new_name + "_md_" + self.name

    # -- panels --------------------------------------------------------------------------

    def _data_select_disable(self) -> bool:
        tags = self.get_mlflow_experiment().tags
        return tags.get("single_dataset") == "True"

    def _open_panel(self, module: str, class_name: str, title: str, from_tag: bool):
        panel_class = _panel_class(module, class_name, title)
        flag = self._data_select_disable() if from_tag else False
        panel = panel_class(experiment=self, data_select_disable=flag)
        return panel.show_panel()

    def data_summary(self):
        """Call data summary panel"""
        return self._open_panel("profile_panel", "ProfilePanel", "data summary panel", False)

    def data_process(self):
        """Call data process panel"""
        return self._open_panel("prep_panel", "PrepPanel", "data processing panel", True)

    def duovar(self):
        """Call eda 2d panel"""
        return self._open_panel("duovar_panel", "DuovarPanel", "EDA 2D panel", False)

    def trivar(self):
        """Call eda 3d panel"""
        return self._open_panel("cloud_panel", "CloudPanel", "EDA 3D panel", False)

    def eda_multivariate(self):
        """Call eda multivariate panel"""
        return self._open_panel("multivar_panel", "MultivarPanel", "EDA multivariate panel",
                                False)

    def model_compare(self):
        """Call model compare panel"""
        return self._open_panel("versus_panel", "ModelVersusPanel", "model comparison panel",
                                True)

    def model_train(self):
        """Call model train panel"""
        return self._open_panel("roster_panel", "RosterPanel", "model training panel", True)

    def model_tune(self):
        """Call model tune panel"""
        return self._open_panel("hyperparam_panel", "HyperparamPanel", "model tuning panel",
                                True)

    def model_leaderboard(self):
        """Call model leaderboard panel"""
        return self._open_panel("ranking_panel", "ModelRankingPanel", "model leaderboard panel",
                                True)

    def model_test(self):
        """Call model test panel"""
        return self._open_panel("probe_panel", "ModelProbePanel", "model test panel", True)

    def test_explainability(self):
        """Call test explainability panel"""
        return self._open_panel("insight_panel", "InsightPanel", "explainability panel", True)

    def test_weakness(self):
        """Call test weakness panel"""
        return self._open_panel("weakspot_panel", "WeakspotPanel", "weakness panel", True)

    def test_fairness(self):
        """Call test fairness panel"""
        return self._open_panel("equity_panel", "EquityPanel", "fairness panel", True)
