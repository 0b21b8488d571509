"""The model zoo: several models of one data set, trained, ranked and registered in MLflow."""

from __future__ import annotations

import hashlib
import json
import time
import uuid
import warnings
from typing import Dict

import pandas as pd
from sklearn.base import BaseEstimator
from tqdm.auto import tqdm

from trelvo.exceptions import ModelNotSupported
from trelvo.models.base import ModelBase, naming_text_inputs
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.utils.constants import (CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION,
                                    REGRESSION_METRICS, TRELVO_MODEL_TAG)
from trelvo.utils.mlflow import (StoreBinding, _out_of_space, check_store_writable,
                                 open_mlflow_store, serving_store, store_writable,
                                 store_write_errors)
from trelvo.utils.registry import (check_model_name, delete_registered_model_,
                                   list_registered_models_, load_registered_version_,
                                   register_model_)
from trelvo.utils.typecheck import check_types, type_error

_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"

# The version tag that records which features a registered model takes: the digest of
# the names, in order, of the features of the data set it was registered for.
FEATURES_TAG = "features"


class OtherFeaturesWarning(UserWarning):
    """A loaded version was registered for features other than those of the zoo's data set."""


def features_digest(feature_names) -> str:
    """The SHA-256 digest (hex) of an ordered list of feature names."""
    text = json.dumps([str(name) for name in feature_names], ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def registered_model_matches(tags, feature_names, load_model=None) -> bool:
    """Whether a registered model version takes the features ``feature_names``.

    ``tags`` are the version's tags. A version registered with ``FEATURES_TAG``
    is compared by digest. An older version without the tag is loaded with
    ``load_model()`` (when given) and its ``n_features_in_`` compared with the
    number of features; a version that cannot tell (no tag, nothing to load,
    no feature count, or it cannot be loaded) is taken to match.
    """
    recorded = (tags or {}).get(FEATURES_TAG) if isinstance(tags, dict) else None
    if recorded:
        return recorded == features_digest(feature_names)
    if load_model is None:
        return True
    try:
        count = getattr(load_model(), "n_features_in_", None)
    except Exception:  # an unreadable version reports its own error where it is used
        return True
    return count is None or int(count) == len(list(feature_names))


def _prediction_key(predict_func):
    """Functions with one key give the same predictions: same code, same bound objects.

    A bound method is keyed by its function and instance; a closure by its
    code and the objects it captured.
    """
    func = getattr(predict_func, "__func__", predict_func)
    owner = getattr(predict_func, "__self__", None)
    cells = getattr(func, "__closure__", None) or ()
    captured = []
    for cell in cells:
        try:
            captured.append(id(cell.cell_contents))
        except ValueError:  # an empty cell
            captured.append(None)
    code = getattr(func, "__code__", None)
    if code is None:  # not a plain function: only the very object is known to match
        return ("object", id(predict_func))
    return ("function", code, id(owner), tuple(captured))


class ModelRoster:
    """A class for managing multiple models, their training, and evaluation.

    The roster provides:

    - adding and managing several models under unique names;
    - training them on the training part of a given data set, timed;
    - tracking their performance metrics on the training and test parts;
    - registering them with MLflow as pickled model versions, and reloading them;
    - comparing them on a leaderboard.

    Parameters
    ----------
    dataset : Dataset
        The dataset object to be used for model training and evaluation.
    models : Dict, default=None
        Dictionary of models to initialize with. If None, starts with empty dict.
    name : str, default=None
        Name for the model zoo. If None, a UUID-based name will be generated.
    random_state : int, default=0
        Random seed for reproducibility.
    experiment_name : str, default=None
        Name for the MLflow experiment. If None, will use name parameter or
        generate UUID-based name.

    The zoo keeps using the store it was built on. When that store's folder is
    moved away or cleared while the zoo lives, its registry methods raise
    RuntimeError (the store there no longer holds the zoo's experiment) and
    write nothing; build the zoo again. A write that fails for want of space
    raises OSError naming the store's folder.
    """

    @check_types
    def __init__(self, dataset, models: Dict = None, name: str = None, random_state: int = 0,
                 experiment_name: str = None):
        self.__dataset = dataset
        self.__models = models if models is not None else {}
        self.random_state = random_state
        if experiment_name is None:
            experiment_name = name if name is not None else "modelzoo-" + str(uuid.uuid4())[:8]
        self.experiment_name = experiment_name
        self._init_mlflow()
        self.run_logs = {}

    # -- model dictionary ------------------------------------------------------

    def __validate_model(self, model: BaseEstimator):
        if isinstance(model, ModelBase):
            return
        task_type = self.__dataset.task_type
        if task_type == REGRESSION:
            hint = "trelvo_sklearn_regressor or trelvo_arbitrary_regressor"
        elif task_type == CLASSIFICATION:
            hint = "trelvo_sklearn_classifier or trelvo_arbitrary_classifier"
        else:
            hint = ("trelvo_sklearn_regressor, trelvo_arbitrary_regressor, "
                    "trelvo_sklearn_classifier or trelvo_arbitrary_classifier")
        raise ModelNotSupported("Model not supported. Make sure to wrap your model using "
                                "trelvo.models.wrappers.api.%s" % hint)

    @property
    def dataset(self):
        """The roster's data set (the object given at construction)."""
        return self.__dataset

    @property
    def models(self):
        """The roster's dict of model name to model (the dict itself, not a copy)."""
        return self.__models

    @check_types
    def add_model(self, model, name: str = None, replace=False):
        """Add ``model`` under ``name`` (by default the model's own ``name``).

        Parameters
        ----------
        model : ModelBase
            A model object of the package (wrap other estimators first).
        name : str, default=None
            The key; None takes ``model.name``.
        replace : bool, default=False
            Overwrite a model already held under the key (it keeps its place).

        Raises
        ------
        TypeError: ``name`` (or ``model.name``) is neither a str nor None.
        NameError: the key is held already and ``replace`` is false.
        ModelNotSupported: ``model`` is not a model object of the package.
        """
        key = name
        if key is None:
            key = model.name
            if key is not None and type(key) is not str:
                raise type_error("model.name", "str", key)
        if not replace and key in self.__models:
            raise NameError("Model name " + str(key) + " exists, please provide a new name.")
        self.__validate_model(model)
        self.__models[key] = model

    def list_model_names(self):
        """A new list of the held model names, in the order they were added."""
        return list(self.__models.keys())

    @check_types
    def get_model(self, name: str):
        """The model held under ``name``; ValueError "Model <name> not found" otherwise."""
        if name in self.__models:
            return self.__models[name]
        raise ValueError("Model " + name + " not found")

    # -- training and leaderboard ------------------------------------------------

    def _metric_list(self):
        task_type = self.__dataset.task_type
        if task_type == REGRESSION:
            return REGRESSION_METRICS
        if task_type == CLASSIFICATION:
            return CLASSIFICATION_METRICS
        raise ValueError("Unsupported task type %r of the data set: expected %r or %r."
                         % (task_type, REGRESSION, CLASSIFICATION))

    @check_types
    def train(self, name: str):
        """Fit the model ``name`` on the training part, time the fit and score both parts.

        The run-log row ``run_logs[name]`` holds "start_time" and "end_time"
        (local time, "%Y-%m-%d %H:%M:%S"), "Duration" (seconds) and, for each
        metric of the task type in order, "train <metric>" and "test <metric>".
        The row is written only when fitting and scoring succeed; a scorer that
        fails inside gives NaN. Each part is predicted once per prediction
        function, whatever the number of metrics using it.
        """
        metric_list = self._metric_list()
        row = {}
        model = self.get_model(name=name)
        train_x, train_y, train_sample_weight = self.__dataset.get_X_y_data(dataset="train")
        test_x, test_y, test_sample_weight = self.__dataset.get_X_y_data(dataset="test")
        start_time = time.time()
        # A text feature left unencoded is named as the data set names it.
        with naming_text_inputs(train_x, self.__dataset.feature_names):
            model.fit(train_x, train_y, sample_weight=train_sample_weight)
        end_time = time.time()
        row["start_time"] = time.strftime(_TIME_FORMAT, time.localtime(int(start_time)))
        row["end_time"] = time.strftime(_TIME_FORMAT, time.localtime(int(end_time)))
        row["Duration"] = end_time - start_time

        estimator = self.get_model(name)
        predictions = {}

        def predict(predict_func, part, x):
            key = (_prediction_key(predict_func), part)
            if key not in predictions:
                predictions[key] = (predict_func, predict_func(x))
            return predictions[key][1]

        for score_name in metric_list:
            _, scoring_func, predict_func = get_scorer_funcs(estimator, score_name)
            row["train " + score_name] = scoring_func(
                y=train_y, prediction=predict(predict_func, "train", train_x),
                sample_weight=train_sample_weight)
            row["test " + score_name] = scoring_func(
                y=test_y, prediction=predict(predict_func, "test", test_x),
                sample_weight=test_sample_weight)
        self.run_logs[name] = row

    def train_all(self, silent=False):
        """Train every held model in order; a progress bar is shown unless ``silent``.

        The first failure stops the loop; models trained before it keep their rows.
        """
        items = self.__models.items()
        if not silent:
            items = tqdm(items, total=len(self.__models), leave=True)
        for name, _ in items:
            self.train(name)

    @check_types
    def leaderboard(self, order_by: str = None, ascending=False):
        """A new data frame of the run-log rows: one row per trained model name.

        Parameters
        ----------
        order_by : str, default=None
            A column to sort by; None keeps the training order.
        ascending : bool, default=False
            Sort order; by default the largest value comes first.
        """
        frame = pd.DataFrame(self.run_logs).T
        if order_by is not None:
            frame = frame.sort_values(order_by, ascending=ascending)
        return frame

    # -- MLflow ------------------------------------------------------------------

    # False in a subclass whose roster makes its experiment only when it first
    # registers a model (``experiment_id`` stays None until then), so that
    # building it just to load or list registered models adds nothing to the store.
    _eager_experiment = True

    def _init_mlflow(self):
        import mlflow

        home, local_mlflow_uri, _ = open_mlflow_store()
        mlflow.set_tracking_uri(local_mlflow_uri)
        self.mlflow_client = mlflow.MlflowClient()
        self.mlflow_tag = TRELVO_MODEL_TAG
        self.experiment_id = None
        # The store and experiment the zoo talks to, checked before each use.
        self._store = StoreBinding(home, local_mlflow_uri, "model zoo")
        exists = self.mlflow_client.get_experiment_by_name(self.experiment_name) is not None
        if exists or (self._eager_experiment and store_writable()):
            # A store that refuses writes is only read: its experiment is made (and
            # the refusal, naming the store's folder, given) when a model is registered.
            self._open_experiment()

    def _open_experiment(self):
        """The id of the roster's experiment, which is created when the store lacks it."""
        import mlflow
        from mlflow.exceptions import MlflowException

        self._check_store()
        if self.experiment_id is not None:
            return self.experiment_id
        if self.mlflow_client.get_experiment_by_name(self.experiment_name) is None:
            check_store_writable()
        # Made when the zoo is built, the experiment goes through the process's
        # tracking URI, which names the zoo's store then; made later (a zoo that
        # registers its first model), through the zoo's own client, as the
        # process may have moved to another store since.
        fluent = mlflow.get_tracking_uri() == self._store.tracking_uri
        # The store keeps tag values as text; the true flag is written as "True"
        # (this MLflow refuses a bool tag value).
        with store_write_errors(self._store.home):
            try:
                tags = {"register_purpose": "True"}
                experiment_id = (mlflow.create_experiment(self.experiment_name, tags=tags)
                                 if fluent else
                                 self.mlflow_client.create_experiment(self.experiment_name,
                                                                      tags=tags))
            except MlflowException as exc:
                if _out_of_space(exc):
                    raise
                if fluent:
                    mlflow.set_experiment(self.experiment_name)
                experiment = self.mlflow_client.get_experiment_by_name(self.experiment_name)
                experiment_id = dict(experiment)["experiment_id"]
        self._store.bind(self.mlflow_client, experiment_id)
        self.experiment_id = experiment_id
        return self.experiment_id

    def _check_store(self):
        """Refuse to go on when the store in the zoo's folder no longer holds its experiment."""
        store = getattr(self, "_store", None)
        if store is not None:
            store.check()

    def _register_model(self, name, model, register_name=None, description=None, tags=None,
                        experiment_id=None, run_id=None):
        argument = "register_name"
        if register_name is None:
            if name is not None and type(name) is not str:
                raise type_error("name", "str", name)
            register_name, argument = name, "name"
        if register_name is None:
            raise ValueError("A registered model needs a name.")
        check_model_name(register_name, argument)
        return register_model_(model=model, name=register_name,
                               dataset_name=self.__dataset.name, description=description,
                               tags=tags, experiment_id=experiment_id, run_id=run_id,
                               run_experiment_id=self.experiment_id,
                               mlflow_client=self.mlflow_client)

    @check_types
    @serving_store
    def register(self, name: str, register_name: str = None, description: str = None,
                 tags: dict = None, run_id: str = None):
        """Register the model ``name`` as a new version of the registered model ``register_name``.

        Parameters
        ----------
        name : str
            The roster key of the model.
        register_name : str, default=None
            The registered name (also the pickle's file name); None takes ``name``.
            It follows the rules of ``trelvo.utils.registry.check_model_name``:
            not empty, not ".", at most 200 bytes in UTF-8, no path separators,
            "..", quotes, ':', control or formatting characters, and no blank
            at either end.
        description : str, default=None
            The version's description.
        tags : dict, default=None
            The version's tags; in a copy, "dataset" is set to the data set's name
            and ``FEATURES_TAG`` to the digest of its feature names (see
            ``registered_model_matches``); the dict given is not changed.
        run_id : str, default=None
            An existing run to hold the pickle; None creates a run of the roster's
            experiment, which is finished once the version exists (failed when
            the registration fails).
        """
        model = self.get_model(name)
        tags = dict(tags or {})
        if getattr(self.__dataset, "data", None) is not None:
            tags[FEATURES_TAG] = features_digest(self.__dataset.feature_names)
        self._register_model(name=name, model=model, register_name=register_name,
                             description=description, tags=tags,
                             experiment_id=self._open_experiment(), run_id=run_id)

    @check_types
    @serving_store
    def load_registered_model(self, name: str, version: int = None):
        """The model of version ``version`` (None: the latest) of the registered model ``name``.

        The reloaded model is named "<name>-<version>". Raises ValueError
        "Cannot find registered model <name>." for an unknown name, "Cannot
        find version <version> of registered model <name>." for an unknown version, and
        ValueError when the file lies outside the store's artefact folder or
        was changed since registration (it is then not unpickled).

        The version is the one asked for (by default the latest of any data
        set); when it was registered for features other than those of the
        zoo's data set (see ``registered_model_matches``), a UserWarning names
        the data set it was registered for.
        """
        model, mv = load_registered_version_(name=name, version=version,
                                             experiment_id=self.experiment_id,
                                             mlflow_client=self.mlflow_client)
        number = int(mv.version)
        self._warn_other_features(name, number, mv.tags or {}, model)
        model.name = name + "-" + str(number)
        return model

    def _warn_other_features(self, name, number, tags, model):
        dataset = self.__dataset
        if getattr(dataset, "data", None) is None:
            return  # nothing to compare with
        feature_names = list(dataset.feature_names)
        if registered_model_matches(tags, feature_names, lambda: model):
            return
        registered_for, own = tags.get("dataset"), getattr(dataset, "name", None)
        if registered_for == own:
            where = ("was registered for the data set %r when it had other features than it "
                     "has now" % registered_for)
        else:
            where = ("was registered for the data set %r, whose features differ from those of "
                     "this zoo's data set %r" % (registered_for, own))
        warnings.warn("Version %d of registered model %r %s; its predictions on this data set "
                      "are not meaningful. Pass the version registered for this data set (see "
                      "list_registered_models(name=%r))." % (number, name, where, name),
                      OtherFeaturesWarning, stacklevel=4)

    @check_types
    @serving_store
    def list_registered_models(self, name: str = None, format: str = "frame", flat=False):
        """The registry listing: columns "Name", "Version", ..., "Tags".

        Without ``name``, one row per registered model of the store (its latest
        version); with ``name``, one row per version, newest first.
        """
        return list_registered_models_(mlflow_client=self.mlflow_client, name=name,
                                       experiment_id=self.experiment_id, format=format,
                                       flat=flat)

    @check_types
    @serving_store
    def delete_registered_model(self, name: str, dataset: str):
        """Delete the versions of the registered model ``name`` registered for data set ``dataset``."""
        delete_registered_model_(mlflow_client=self.mlflow_client, name=name, dataset=dataset,
                                 experiment_id=self.experiment_id)
