"""The test suite: one object through which every test of the package is run.

``AuditBench`` binds a data set to one model (explanations, diagnostics,
interpretations), to a list of models (comparisons), or to both. Its test
methods hold no logic: each checks its declared argument types, passes its
gate, normalises the arguments its definition names and forwards every
argument by keyword to the same-named method of a dispatcher, whose result
comes back unchanged. A method is declared once, with ``_forward``, and
carries the documentation of the test that does its work.

The suite also keeps a registry of test results in its MLflow experiment: one
run per registered result, named by the registered name, holding the result as
one strict JSON document "<name>.json". The document is written before the run
is created, and the run is marked FINISHED once the document is logged; a
registration that fails removes the run it created, so the registry never
holds a run without its document. Listing, loading and deleting see finished
runs only.

MLflow is imported when a suite is built, not with this module.
"""

from __future__ import annotations

import gc
import inspect
import json
import os
import tempfile
import uuid
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from trelvo.data import frame_store
from trelvo.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel
from trelvo.models import base
from trelvo.testsuite.compare.accuracy import CompareAccuracyTable
from trelvo.testsuite.compare.base import Comparer
from trelvo.testsuite.compare.error_groups import CompareErrorGroups
from trelvo.testsuite.compare.fairness import CompareFairness
from trelvo.testsuite.compare.reliability import CompareReliability
from trelvo.testsuite.compare.resilience import CompareResilience
from trelvo.testsuite.compare.robustness import CompareRobustness
from trelvo.testsuite.compare.segment_equity import CompareSegmentEquity
from trelvo.testsuite.compare.segment_gap import CompareSegmentGap
from trelvo.testsuite.compare.segment_interval import CompareSegmentInterval
from trelvo.testsuite.compare.segment_noise import CompareSegmentNoise
from trelvo.testsuite.compare.segment_score import CompareSegmentScore
from trelvo.testsuite.diagnose.accuracy import AccuracyTable
from trelvo.testsuite.diagnose.base import Diagnoser
from trelvo.testsuite.diagnose.equity_cutoffs import EquityCutoffs
from trelvo.testsuite.diagnose.equity_rebin import EquityRebin
from trelvo.testsuite.diagnose.error_explainer import ErrorExplainer
from trelvo.testsuite.diagnose.error_groups import ErrorGroupsTest
from trelvo.testsuite.diagnose.fairness import FairnessTest
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.residual import ResidualAnalysis
from trelvo.testsuite.diagnose.resilience import ResilienceTest
from trelvo.testsuite.diagnose.robustness import RobustnessTest
from trelvo.testsuite.diagnose.segment_equity import SegmentEquity
from trelvo.testsuite.diagnose.segment_gap import SegmentGap
from trelvo.testsuite.diagnose.segment_interval import SegmentInterval
from trelvo.testsuite.diagnose.segment_noise import SegmentNoise
from trelvo.testsuite.diagnose.segment_score import SegmentScore
from trelvo.testsuite.explain.ale import ALEExplainer
from trelvo.testsuite.explain.base import Explainer
from trelvo.testsuite.explain.depcurve import PDPExplainer
from trelvo.testsuite.explain.interplay import Interplays
from trelvo.testsuite.explain.lime import LIMEExplainer
from trelvo.testsuite.explain.shap import SHAPExplainer
from trelvo.testsuite.explain.shuffleimp import PFIExplainer
from trelvo.testsuite.interpret.base import Interpreter
from trelvo.testsuite.interpret.expertmix import InterpretMoeFANOVA
from trelvo.testsuite.interpret.fanova.base import InterpretFANOVA
from trelvo.testsuite.interpret.fanova.overall_imp import GlobalFeatureImportance
from trelvo.testsuite.interpret.fanova.pointwise_imp import LocalFeatureImportance
from trelvo.testsuite.interpret.fanova.pointwise_linear import LocalLinearFeatureImportance
from trelvo.testsuite.interpret.linfit.base import InterpretLinfit
from trelvo.testsuite.interpret.skelvane.base import InterpretReLUDNN
from trelvo.testsuite.interpret.splittree import InterpretSplittree
from trelvo.utils import registry
from trelvo.utils.constants import TRELVO_TEST_TAG, WORKSPACE_TAGS
from trelvo.utils.helper import (NumpyEncoder, add_docs, convert_timestamp_to_datetime,
                                 hash_list_dict)
from trelvo.utils.mlflow import (StoreBinding, check_store_writable, open_mlflow_store,
                                 serving_store,
                                 store_writable, store_write_errors)
from trelvo.utils.registry import (check_test_lookup_name, check_test_name,
                                   list_registered_tests_)
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["AuditBench"]

_EMPTY_DATASET = ("Dataset cannot be empty. Set the dataset using set_dataset or load registered "
                  "dataset using load_dataset.")
_EMPTY_MODEL = ("Model cannot be empty. Set the model using set_model or load registered model "
                "using load_model.")
_NO_COMPARISON = "Please enable model comparison by running the compare_models function."
_UNBOUND_COMPARISON = ("The data set of this suite was unset; set a data set with set_dataset to "
                       "compare its models.")

_FINISHED = "FINISHED"
_DESCRIPTION_TAG = "mlflow.note.content"  # the run description that MLflow shows
_LABEL_JOIN = "_-_-_"  # joins the parts of a tuple column label in stored tables

_GATES = {"validate": "_validate", "compare": "_AuditBench__check_compare"}


def _check_bound(name: str, value, method: str, expected: str) -> None:
    """Refuse a model (``value`` of argument ``name``) without its ``method``."""
    if value is not None and not callable(getattr(value, method, None)):
        raise type_error(name, expected, value)


# -- the forwarding pattern --------------------------------------------------------------

def _forward(dispatcher: str, doc_source, normalise: Tuple[str, ...] = (),
             gate: str = "validate"):
    """Make a forwarding method of the suite from a signature stub.

    The stub declares the method's parameters, their types and defaults; its
    body is never run. A call binds the arguments and enforces the declared
    types (``check_types``: numbers converted, then exact types checked), runs
    the gate ("validate": data set and model bound; "compare": comparison
    dispatcher present), passes the parameters named in ``normalise`` through
    ``hash_list_dict`` in that order, and calls the same-named method of the
    dispatcher member ``dispatcher`` ("explainer", "diagnoser", "comparer" or
    "interpreter") with every parameter as a keyword, in alphabetical order.
    The method's documentation is that of ``doc_source``.
    """
    member = "_AuditBench__" + dispatcher
    gate_method = _GATES[gate]

    def decorate(stub):
        signature = inspect.signature(stub)
        parameters = list(signature.parameters)[1:]
        missing = [name for name in normalise if name not in parameters]
        if missing:
            raise TypeError("%s normalises parameters it does not have: %s"
                            % (stub.__name__, ", ".join(missing)))
        keywords = sorted(parameters)
        method_name = stub.__name__

        def forward(self, *args, **kwargs):
            bound = signature.bind(self, *args, **kwargs)
            bound.apply_defaults()
            values = bound.arguments
            getattr(self, gate_method)()
            for name in normalise:
                values[name] = hash_list_dict(values[name])
            call = {name: values[name] for name in keywords}
            return getattr(getattr(self, member), method_name)(**call)

        forward.__name__ = stub.__name__
        forward.__qualname__ = stub.__qualname__
        forward.__module__ = stub.__module__
        forward.__annotations__ = stub.__annotations__
        forward.__signature__ = signature
        return add_docs(doc_source.__doc__)(check_types(forward))

    return decorate


# -- registered test documents -----------------------------------------------------------

class _DocumentEncoder(NumpyEncoder):
    """``NumpyEncoder`` that writes a text placeholder for what JSON cannot carry.

    A function, a model or a data set held in a result becomes
    "<not stored: TypeName>", so that a result always registers whole.
    """

    def default(self, o):
        if o is pd.NaT or o is pd.NA:
            return None
        try:
            return super().default(o)
        except TypeError:
            return "<not stored: %s>" % type(o).__name__


def _column_label(label):
    return _LABEL_JOIN.join(str(part) for part in label) if isinstance(label, tuple) else label


def _cells(column: pd.Series) -> list:
    """The cells of one column as plain values, missing and non-finite numbers as None."""
    values = column.to_numpy()
    kind = values.dtype.kind
    if kind == "f":
        finite = np.isfinite(values)
        return values.tolist() if finite.all() else np.where(finite, values, None).tolist()
    if kind in "iub":
        return values.tolist()
    cells = column.tolist()
    missing = column.isna().to_numpy()
    if missing.any():
        cells = [None if gap else cell for cell, gap in zip(cells, missing)]
    return cells


def _table_columns(frame: pd.DataFrame) -> dict:
    """A table as stored: {column label: {row label: cell}}, tuple column labels joined."""
    if isinstance(frame.index, pd.MultiIndex):
        raise ValueError("A table with a multi-level row index cannot be registered; call "
                         "reset_index() on it first.")
    rows = frame.index.tolist()
    return {_column_label(label): dict(zip(rows, _cells(frame.iloc[:, position])))
            for position, label in enumerate(frame.columns.tolist())}


def _stored_table(table):
    if isinstance(table, pd.DataFrame):
        return _table_columns(table)
    if isinstance(table, dict):
        stored = {}
        for key, entry in table.items():
            if isinstance(entry, pd.DataFrame):
                stored[key] = _table_columns(entry)
            elif hasattr(entry, "to_dict"):
                stored[key] = {_column_label(label): column
                               for label, column in entry.to_dict().items()}
            else:
                raise TypeError("The table %r of the result is a %s, not a table."
                                % (key, type(entry).__name__))
        return stored
    return table


def _document_text(result) -> str:
    """The registered document of a result, as strict JSON text."""
    document = {
        "key": result.key,
        "inputs": result.inputs,
        "model": result.model,
        "data": result.data,
        "value": result.value,
        "options": result.options,
        "table": _stored_table(result.table),
    }
    # The encoder lists the items of each mapping it writes: a tuple per cell of a
    # table, a few hundred thousand for a large one, all alive until the mapping is
    # written and then freed. With the collector running they would be traversed
    # over and over and, outliving its young generations, set off a collection of
    # the notebook's whole heap, which can take longer than the encoding itself.
    # Encoding makes no reference cycles, so the collector waits until it is done.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return json.dumps(document, cls=_DocumentEncoder)
    finally:
        if collecting:
            gc.enable()


def _depth(value) -> int:
    """0 for a non-mapping, 1 for an empty mapping, else 1 + the greatest depth of its values."""
    if not isinstance(value, dict):
        return 0
    if not value:
        return 1
    values = value.values()
    if not any(issubclass(kind, dict) for kind in set(map(type, values))):
        return 1
    return 1 + max(_depth(item) for item in values)


def _column_key(key: str):
    return tuple(key.split(_LABEL_JOIN)) if _LABEL_JOIN in key else key


def _frame(columns: dict) -> pd.DataFrame:
    frame = pd.DataFrame({_column_key(key): column for key, column in columns.items()})
    for position, kind in enumerate(frame.dtypes.tolist()):
        if kind == object:
            column = frame.iloc[:, position]
            missing = column.isna()
            if missing.any():
                frame.isetitem(position, column.where(~missing, np.nan))
    return frame


def _rebuild_tables(stored):
    """The tables of a loaded document: None, one table, or a mapping of tables."""
    if not isinstance(stored, dict):
        raise ValueError("The stored table is neither null nor an object of tables or columns.")
    tables = [key for key, value in stored.items() if _depth(value) == 2]
    if not tables:
        return _frame(stored) if stored else {}
    others = [key for key in stored if _depth(stored[key]) != 2]
    if any(stored[key] != {} for key in others):
        raise ValueError("The stored table mixes tables with columns: %s."
                         % ", ".join(repr(key) for key in others))
    # A mapping of tables, some of them without columns.
    return {key: _frame(value) for key, value in stored.items()}


# -- the report ----------------------------------------------------------------------------

def _report_charts(options) -> list:
    if not options:
        return []
    if "chart_id" in options:
        return [options]
    charts = []
    for value in options.values():
        if not isinstance(value, dict):
            continue
        if "chart_id" in value:
            charts.append(value)
        else:
            charts.extend(chart for chart in value.values() if isinstance(chart, dict))
    return charts


def _auto_name_gaps(value):
    """A copy of a chart option with every "nameGap" of "auto" set to 40."""
    if isinstance(value, dict):
        return {key: (40 if key == "nameGap" and item == "auto" else _auto_name_gaps(item))
                for key, item in value.items()}
    if isinstance(value, list):
        return [_auto_name_gaps(item) for item in value]
    return value


def _report_json(value) -> str:
    # NumpyEncoder writes every non-finite number as null, structurally.
    return json.dumps(value, cls=NumpyEncoder)


class _UnreadableTest(Exception):
    """A registered test whose document is missing, cut short or not one this registry wrote.

    Each failure is raised as a class that derives from this one and from the
    error type of its cause, so that callers may catch either.
    """

    def __str__(self):
        # KeyError would show its message quoted.
        return str(self.args[0]) if self.args else ""


class _InvalidTestDocument(_UnreadableTest, ValueError):
    """The document is cut short, is not JSON, is not an object or its tables cannot be rebuilt."""


class _MissingTestDocument(_UnreadableTest, FileNotFoundError):
    """The test's run holds no document of that name."""


class _DeletedTest(_MissingTestDocument):
    """The test was deleted while it was being read: its run is gone with its document."""


class _MissingTestMember(_UnreadableTest, KeyError):
    """The document lacks members of a registered result."""


# The members of every registered document.
_DOCUMENT_MEMBERS = ("key", "inputs", "model", "data", "value", "options", "table")


def _report_entry(name: str, document: dict) -> dict:
    table = document["table"]
    frames = [] if table is None else (list(table.values()) if isinstance(table, dict)
                                       else [table])
    tables = [frame.round(6).to_dict("split") for frame in frames]
    charts = [_auto_name_gaps(chart) for chart in _report_charts(document["options"])]
    return {
        "name": name,
        "data": _report_json(document["data"]),
        "model": _report_json(document["model"]),
        "inputs": _report_json(document["inputs"]),
        "tables": _report_json(tables),
        "plots": _report_json(charts),
    }


def _check_run_id(run_id: str) -> None:
    if run_id == "" or any(char in run_id for char in "'\"\\\x00"):
        raise ValueError("Invalid run id %r." % run_id)


def _reusable(experiment) -> bool:
    """A suite's own experiment, or a dashboard workspace's, which its suite shares."""
    tags = experiment.tags or {}
    kind = tags.get("type")
    if kind is not None:
        return kind == TRELVO_TEST_TAG
    return any(tag in tags for tag in WORKSPACE_TAGS)


# -- the suite -------------------------------------------------------------------------------

class AuditBench:
    """A comprehensive model evaluation and analysis toolkit that provides methods for explaining, diagnosing, comparing, and interpreting machine learning models.

    - Explain model behavior using various techniques (PFI, SHAP, LIME, etc.)
    - Diagnose model performance (accuracy, reliability, robustness, fairness, etc.)
    - Compare multiple models across different metrics
    - Interpret model decisions and feature importance
    - Register and manage test results using MLflow

    Parameters
    ----------
    dataset : FrameStore, default None
        The dataset object to be used for evaluation
    model : ModelBase, default None
        The primary model to be evaluated
    models : list of ModelBase, default None
        List of models for comparison purposes
    name : str, default "testsuite"
        Name of the testsuite, used for MLflow experiment tracking

    The suite keeps using the store it was built on. When that store's folder
    is moved away or cleared while the suite lives, its registry methods raise
    RuntimeError (the store there no longer holds the suite's experiment) and
    write nothing; build the suite again. A write that fails for want of space
    raises OSError naming the store's folder.

    Examples
    --------
    >>> ts = AuditBench(dataset=ds, model=model, name="model_evaluation")
    >>> result = ts.diagnose_accuracy_table()

    >>> ts = AuditBench(dataset=ds, models=[model1, model2])
    >>> result = ts.compare_accuracy_table()
    """

    @check_types
    def __init__(self, dataset: frame_store.FrameStore = None, model: base.ModelBase = None,
                 models: List[base.ModelBase] = None, name: Optional[str] = "testsuite"):
        _check_bound("model", model, "predict", "ModelBase")
        for position, each in enumerate(models or ()):
            _check_bound("models[%d]" % position, each, "predict", "ModelBase")
        self.name = name
        self.__dataset = dataset
        self.__model = model
        self.__models = models
        self._setup()
        if name is None:
            self.experiment_name = "testsuite-" + str(uuid.uuid4())[:8]
        else:
            self.experiment_name = name
        self._init_mlflow()

    # -- binding -----------------------------------------------------------------------

    def get_dataset(self):
        """Return the dataset object."""
        return self.__dataset

    def set_dataset(self, dataset: frame_store.FrameStore):
        """Set dataset for test suite.

        Parameters
        ----------
        dataset : FrameStore
            Dataset object
        """
        self.__dataset = dataset
        self._setup()

    def get_model(self):
        """Return the model object."""
        return self.__model

    def set_model(self, model: base.ModelBase):
        """Set model for test suite.

        Parameters
        ----------
        model : ModelBase
            trelvo built-in models or external models that implement ModelBase
        """
        _check_bound("model", model, "predict", "ModelBase")
        self.__model = model
        self._setup()

    def _setup(self):
        if self.__dataset is not None and self.__model is not None:
            self.__explainer = Explainer(self.__dataset, self.__model)
            self.__diagnoser = Diagnoser(self.__dataset, self.__model)
            self.__interpreter = Interpreter(self.__dataset, self.__model)
        if self.__dataset is not None and self.__models is not None:
            self.__comparer = Comparer(self.__dataset, self.__models)

    def _validate(self):
        if self.__dataset is None:
            raise EmptyDataset(_EMPTY_DATASET)
        if self.__model is None:
            raise EmptyModel(_EMPTY_MODEL)

    def __check_compare(self):
        try:
            self.__comparer
        except Exception:
            raise ComparisonNotEnable(_NO_COMPARISON) from None
        if self.__dataset is None:
            raise ComparisonNotEnable(_UNBOUND_COMPARISON)

    def _init_mlflow(self):
        import mlflow

        home, tracking_uri, _ = open_mlflow_store()
        mlflow.set_tracking_uri(tracking_uri)
        self.mlflow_client = mlflow.MlflowClient(tracking_uri=tracking_uri)
        self.mlflow_tag = TRELVO_TEST_TAG
        # The store and experiment the suite talks to, checked before each use.
        self._store = StoreBinding(home, tracking_uri, "test suite")
        with store_write_errors(home):
            self.experiment_id = self._open_experiment()
        self._store.bind(self.mlflow_client, self.experiment_id)

    def _open_experiment(self):
        import mlflow
        from mlflow.exceptions import MlflowException

        error = None
        # A store that refuses writes is only read: its suites are reused as they are.
        if store_writable():
            try:
                # The store keeps tag values as text: the true flag is written "True".
                return mlflow.create_experiment(
                    self.experiment_name,
                    tags={"type": TRELVO_TEST_TAG, "register_purpose": "True"})
            except MlflowException as exc:
                error = exc
        experiment = self.mlflow_client.get_experiment_by_name(self.experiment_name)
        if experiment is None:
            check_store_writable()  # a read-only store: say so, naming its folder
            raise error
        if not _reusable(experiment):
            raise ValueError(
                "The MLflow experiment %r belongs neither to a test suite nor to a workspace "
                "(its tag 'type' is %r); build the suite under another name."
                % (self.experiment_name, (experiment.tags or {}).get("type")))
        if experiment.lifecycle_stage == "deleted":
            self.mlflow_client.restore_experiment(experiment.experiment_id)
        mlflow.set_experiment(self.experiment_name)
        return experiment.experiment_id

    def _check_store(self):
        """Refuse to go on when the store in the suite's folder no longer holds its experiment.

        Returns the store's home folder (None when the suite knows none).
        """
        store = getattr(self, "_store", None)
        if store is None:
            return None
        store.check()
        return store.home

    # -- explain ---------------------------------------------------------------------------

    @_forward("explainer", PFIExplainer.run)
    def explain_shuffleimp(self, dataset: str = "test", sample_size: int = 5000,
                           n_repeats: int = 10, random_state: int = 0):
        ...

    @_forward("explainer", Interplays.run)
    def explain_interplay(self, features: Union[Tuple, List] = None, dataset: str = "test",
                          sample_size: int = 5000, percentiles: Tuple = (0, 1),
                          grid_resolution: int = 10, response_method: str = "auto",
                          random_state: int = 0):
        ...

    @_forward("explainer", PDPExplainer.run)
    def explain_depcurve(self, features: Union[str, Tuple] = None, dataset: str = "test",
                         sample_size: int = 5000, percentiles: Tuple = (0, 1),
                         grid_resolution: int = 20, response_method: str = "auto",
                         random_state: int = 0):
        ...

    @_forward("explainer", ALEExplainer.run)
    def explain_ale(self, features: Union[str, Tuple] = None, dataset: str = "test",
                    sample_size: int = 5000, grid_resolution: int = 20,
                    response_method: str = "auto", random_state: int = 0):
        ...

    @_forward("explainer", LIMEExplainer.run)
    def explain_lime(self, dataset: str = "test", sample_index: int = 0, centered=True,
                     random_state: int = 0):
        ...

    @_forward("explainer", SHAPExplainer.run)
    def explain_shap(self, dataset: str = "test", sample_index: int = 0,
                     baseline_dataset: str = "train", baseline_sample_index: int = None,
                     baseline_sample_size: int = 500, random_state: int = 0):
        ...

    # -- diagnose --------------------------------------------------------------------------

    @_forward("diagnoser", AccuracyTable.run)
    def diagnose_accuracy_table(self, train_dataset: str = "train", test_dataset: str = "test",
                                metric: Union[str, Tuple] = None):
        ...

    @_forward("diagnoser", ResidualAnalysis.run)
    def diagnose_residual_analysis(self, features: str = None, use_prediction: bool = False,
                                   dataset: str = "test", sample_size: int = 2000,
                                   random_state: int = 0):
        ...

    @_forward("diagnoser", ErrorExplainer.run, normalise=("xgb_kwargs",))
    def diagnose_error_explainer(self, dataset: str = "test", n_estimators: int = 100,
                                 max_depth: int = 2, **xgb_kwargs):
        ...

    @_forward("diagnoser", ErrorGroupsTest.run)
    def diagnose_error_groups(self, dataset: str = "test", response_type: str = "abs_residual",
                              metric: str = None, n_clusters: int = 10,
                              cluster_method: str = "pam", sample_size: int = 2000,
                              rf_n_estimators: int = 100, rf_max_depth: int = 5,
                              random_state: int = 0, n_repeats: int = 10,
                              perturb_features: Union[str, Tuple] = None,
                              perturb_method: str = "normal",
                              noise_level: Union[float, int] = 0.1, alpha: float = 0.1):
        ...

    @_forward("diagnoser", RobustnessTest.run, normalise=("perturb_features", "noise_levels"))
    def diagnose_robustness(self, dataset: str = "test", threshold: float = 0.1,
                            metric: str = None, n_repeats: int = 10,
                            perturb_features: Union[str, Tuple] = None,
                            perturb_method: str = "normal",
                            noise_levels: Union[float, int, Tuple] = 0.1,
                            random_state: int = 0):
        ...

    @_forward("diagnoser", ReliabilityTest.run)
    def diagnose_reliability(self, train_dataset: str = "test", test_dataset: str = "test",
                             test_size: float = 0.5, alpha: float = 0.1, max_depth: int = 5,
                             width_threshold: float = 0.1, random_state: int = 0):
        ...

    @_forward("diagnoser", ResilienceTest.run)
    def diagnose_resilience(self, dataset: str = "test", method: str = "worst-sample",
                            metric: str = None, alphas: Tuple = None, n_clusters: int = 10,
                            random_state: int = 0):
        ...

    @_forward("diagnoser", SegmentScore.run, normalise=("features", "bins"))
    def diagnose_segment_score(self, features: Union[str, Tuple] = None, dataset: str = "test",
                               metric: str = None, method: str = "uniform",
                               bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                               threshold: Union[float, int] = None):
        ...

    @_forward("diagnoser", SegmentGap.run, normalise=("features", "bins"))
    def diagnose_segment_gap(self, features: Union[str, Tuple] = None,
                             train_dataset: str = "train", test_dataset: str = "test",
                             metric: str = None, method: str = "uniform",
                             bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                             threshold: Union[float, int] = None):
        ...

    @_forward("diagnoser", SegmentInterval.run, normalise=("features", "bins"))
    def diagnose_segment_interval(self, features: Union[str, Tuple] = None,
                                  train_dataset: str = "test", test_dataset: str = "test",
                                  test_size: float = 0.5, method: str = "uniform",
                                  bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                  threshold: Union[float, int] = None, metric: str = "width",
                                  alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        ...

    @_forward("diagnoser", SegmentNoise.run,
              normalise=("features", "bins", "perturb_features", "noise_levels"))
    def diagnose_segment_noise(self, features: Union[str, Tuple] = None, dataset: str = "test",
                               method: str = "uniform", bins: Union[int, Dict] = 10,
                               metric: str = None, n_estimators: int = 1000,
                               threshold: Union[float, int] = None, n_repeats: int = 10,
                               perturb_features: Union[str, Tuple] = None,
                               perturb_method: str = "normal",
                               noise_levels: Union[float, int] = 0.1, random_state: int = 0):
        ...

    @_forward("diagnoser", SegmentEquity.run, normalise=("features", "group_config"))
    def diagnose_segment_equity(self, group_config, features: Union[str, Tuple] = None,
                                favorable_label: int = 1, dataset: str = "test",
                                metric: str = None, method: str = "uniform",
                                bins: Union[int, Dict] = 10, n_estimators: int = 1000,
                                threshold: Union[float, int] = None):
        ...

    @_forward("diagnoser", FairnessTest.run, normalise=("group_config",))
    def diagnose_fairness(self, group_config, favorable_label: int = 1, dataset: str = "test",
                          metric: str = None, threshold: Union[float, int] = None):
        ...

    @_forward("diagnoser", EquityCutoffs.run, normalise=("group_config", "proba_cutoff"))
    def diagnose_equity_cutoffs(self, group_config, favorable_label: int = 1,
                                dataset: str = "test", metric: str = None,
                                performance_metric: str = None,
                                proba_cutoff: Union[int, Tuple] = None):
        ...

    @_forward("diagnoser", EquityRebin.run, normalise=("group_config", "bins"))
    def diagnose_equity_rebin(self, group_config, favorable_label: int = 1,
                              dataset: str = "test", metric: str = None,
                              performance_metric: str = None,
                              binning_features: Union[str, Tuple] = None,
                              binning_method: str = "uniform", bins: Union[int, Dict] = 10):
        ...

    # -- compare ---------------------------------------------------------------------------

    @_forward("comparer", CompareAccuracyTable.run, normalise=("metric",), gate="compare")
    def compare_accuracy_table(self, train_dataset: str = "train", test_dataset: str = "test",
                               metric: Union[str, Tuple] = None):
        ...

    @_forward("comparer", CompareRobustness.run, normalise=("perturb_features", "noise_levels"),
              gate="compare")
    def compare_robustness(self, dataset: str = "test", metric: str = None, n_repeats: int = 10,
                           perturb_features: Union[str, Tuple] = None,
                           perturb_method: str = "normal",
                           noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0):
        ...

    @_forward("comparer", CompareReliability.run, gate="compare")
    def compare_reliability(self, train_dataset: str = "test", test_dataset: str = "test",
                            test_size: float = 0.5, alpha: float = 0.1, max_depth: int = 5,
                            random_state: int = 0):
        ...

    @_forward("comparer", CompareResilience.run, gate="compare")
    def compare_resilience(self, dataset: str = "test", method: str = "worst-sample",
                           metric: str = None, alphas: Tuple = None, n_clusters: int = 10,
                           random_state: int = 0):
        ...

    @_forward("comparer", CompareErrorGroups.run, gate="compare")
    def compare_error_groups(self, dataset: str = "test", response_type: str = "abs_residual",
                             metric: str = None, n_clusters: int = 10,
                             cluster_method: str = "pam", sample_size: int = 2000,
                             rf_n_estimators: int = 100, rf_max_depth: int = 5,
                             random_state: int = 0, n_repeats: int = 10,
                             perturb_features: Union[str, Tuple] = None,
                             perturb_method: str = "normal",
                             noise_level: Union[float, int] = 0.1, alpha: float = 0.1):
        ...

    @_forward("comparer", CompareFairness.run, normalise=("group_config",), gate="compare")
    def compare_fairness(self, group_config, favorable_label: int = 1, dataset: str = "test",
                         metric: str = None, threshold: Union[float, int] = None):
        ...

    @_forward("comparer", CompareSegmentScore.run, normalise=("bins",), gate="compare")
    def compare_segment_score(self, features: str, dataset: str = "test", metric: str = None,
                              method: str = "uniform", bins: Union[int, Dict] = 10,
                              n_estimators: int = 1000, threshold: Union[float, int] = None):
        ...

    @_forward("comparer", CompareSegmentGap.run, normalise=("bins",), gate="compare")
    def compare_segment_gap(self, features: str, train_dataset: str = "train",
                            test_dataset: str = "test", metric: str = None,
                            method: str = "uniform", bins: Union[int, Dict] = 10,
                            n_estimators: int = 1000, threshold: Union[float, int] = None):
        ...

    @_forward("comparer", CompareSegmentInterval.run, normalise=("bins",), gate="compare")
    def compare_segment_interval(self, features: str, train_dataset: str = "test",
                                 test_dataset: str = "test", test_size: float = 0.5,
                                 method: str = "uniform", bins: Union[int, Dict] = 10,
                                 n_estimators: int = 1000, threshold: Union[float, int] = None,
                                 metric: str = "width", alpha: float = 0.1, max_depth: int = 5,
                                 random_state: int = 0):
        ...

    @_forward("comparer", CompareSegmentNoise.run,
              normalise=("bins", "perturb_features", "noise_levels"), gate="compare")
    def compare_segment_noise(self, features: str, dataset: str = "test", metric: str = None,
                              method: str = "uniform", bins: Union[int, Dict] = 10,
                              n_estimators: int = 1000, threshold: Union[float, int] = None,
                              n_repeats: int = 10, perturb_features: Union[str, Tuple] = None,
                              perturb_method: str = "normal",
                              noise_levels: Union[float, int] = 0.1, random_state: int = 0):
        ...

    @_forward("comparer", CompareSegmentEquity.run, normalise=("group_config", "bins"),
              gate="compare")
    def compare_segment_equity(self, group_config, features: str, favorable_label: int = 1,
                               dataset: str = "test", metric: str = None,
                               method: str = "uniform", bins: Union[int, Dict] = 10,
                               n_estimators: int = 1000, threshold: Union[float, int] = None):
        ...

    # -- interpret -------------------------------------------------------------------------

    @_forward("interpreter", InterpretFANOVA.get_main_effects)
    def get_main_effects(self):
        ...

    @_forward("interpreter", InterpretFANOVA.get_interactions)
    def get_interactions(self):
        ...

    @_forward("interpreter", InterpretFANOVA.run_effects, normalise=("features",))
    def interpret_effects(self, features: Union[str, Tuple] = None, dataset: str = "test",
                          grid_size: int = 200):
        ...

    @_forward("interpreter", InterpretFANOVA.run_ei)
    def interpret_ei(self, dataset: str = "test"):
        ...

    @_forward("interpreter", InterpretFANOVA.run_local_ei)
    def interpret_local_ei(self, dataset: str = "test", sample_index: int = 0):
        ...

    @_forward("interpreter", InterpretLinfit.run_coef, normalise=("features",))
    def interpret_coef(self, features: Union[str, Tuple[str]] = None):
        ...

    @_forward("interpreter", GlobalFeatureImportance.run_fi)
    def interpret_fi(self, dataset: str = "test"):
        ...

    @_forward("interpreter", LocalFeatureImportance.run_pointwise_imp)
    def interpret_pointwise_imp(self, dataset: str = "test", sample_index: int = 0,
                                centered: bool = True):
        ...

    @_forward("interpreter", LocalLinearFeatureImportance.run_pointwise_linear)
    def interpret_pointwise_linear(self, dataset: str = "test", sample_index: int = 0,
                                   centered: bool = True):
        ...

    @_forward("interpreter", InterpretReLUDNN.run_llm_summary)
    def interpret_llm_summary(self, dataset: str = "test"):
        ...

    @_forward("interpreter", InterpretReLUDNN.run_llm_pc)
    def interpret_llm_pc(self, dataset: str = "test"):
        ...

    @_forward("interpreter", InterpretReLUDNN.run_textmodel_lens)
    def interpret_textmodel_lens(self, feature: str = None, dataset: str = "test"):
        ...

    @_forward("interpreter", InterpretReLUDNN.run_llm_violin)
    def interpret_llm_violin(self, feature: str = None, dataset: str = "test"):
        ...

    @_forward("interpreter", InterpretSplittree.run_global_tree)
    def interpret_global_tree(self):
        ...

    @_forward("interpreter", InterpretSplittree.run_local_tree)
    def interpret_local_tree(self, dataset: str = "test", sample_index: int = 0):
        ...

    @_forward("interpreter", InterpretMoeFANOVA.run_local_expertmix_weights)
    def interpret_local_expertmix_weights(self, dataset: str = "test", sample_index: int = 0):
        ...

    @_forward("interpreter", InterpretMoeFANOVA.run_effects_expertmix_average)
    def interpret_effects_expertmix_average(self, features: Union[str, Tuple],
                                            dataset: str = "test", grid_size: int = 100,
                                            sample_size: int = 5000, random_state: int = 0):
        ...

    @_forward("interpreter", InterpretMoeFANOVA.run_cluster_analysis)
    def interpret_expertmix_cluster_analysis(self, dataset: str = "test", metric: str = None):
        ...

    # -- registry ------------------------------------------------------------------------

    @check_types
    @serving_store
    def register(self, name: str, test_result: ValidationResult, register_name: str = None,
                 description: str = None, tags: Optional[Dict[str, Any]] = None,
                 run_id: str = None):
        """Register a test into MLFlow.

        Parameters
        ----------
        name : str
            The current name of the test to be registered.
        test_result : ValidationResult
            The validation result object of test.
        register_name : str, default None
            The register name of the test in MLFlow.
            If None, will be the same as name.
        description : str, default None
            The description of this test.
        tags : dict, default None
            The tags.
        run_id : str, default None
            The run id in MLFLow.

        The result becomes one JSON document "<register name>.json" of a new
        run named by the register name, holding ``tags`` and ``description``
        (as the run's description), or of the run ``run_id``, whose name and
        tags stay as they are. Values that JSON cannot carry (functions,
        models, data sets) are stored as the text "<not stored: TypeName>",
        non-finite numbers as null.

        Raises
        ------
        ValueError
            When the register name is empty, is ".", is longer than 200 bytes
            in UTF-8, holds a quote, a backslash, a path separator, "..", a
            control or formatting character (such as NUL, tab or a right-to-left
            override), or begins or ends with a blank; nothing is created.
            When the run's experiment keeps its files in no folder of the
            MLflow store in use; the message names both folders, and nothing
            is written.
        """
        if not isinstance(test_result, ValidationResult):
            raise type_error("test_result", "ValidationResult", test_result)
        if tags is None:
            tags = {}
        self._register_test(name=name, test_result=test_result, register_name=register_name,
                            description=description, tags=tags,
                            experiment_id=self.experiment_id, run_id=run_id)

    @check_types
    def _register_test(self, name: str, test_result: ValidationResult,
                       register_name: str = None, description: str = None,
                       tags: Optional[Dict[str, Any]] = None, experiment_id: str = None,
                       run_id: str = None):
        argument = "register_name"
        if register_name is None:
            register_name, argument = name, "name"
        check_test_name(register_name, argument)
        if tags is None:
            tags = {}
        # Everything that can fail on the result's content happens before a run exists.
        text = _document_text(test_result)
        home = self._check_store()
        check_store_writable()
        with store_write_errors(home):
            self._log_test(text, register_name, description, tags, run_id)

    def _log_test(self, text, register_name, description, tags, run_id):
        client = self.mlflow_client
        if run_id is None:
            registry.check_experiment_location(client, self.experiment_id)
        with tempfile.TemporaryDirectory(prefix="trelvo_register_") as folder:
            path = os.path.join(folder, register_name + ".json")
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(text)
            run = None
            if run_id is None:
                run_tags = dict(tags)
                if description is not None:
                    run_tags[_DESCRIPTION_TAG] = description
                run = client.create_run(self.experiment_id, run_name=register_name,
                                        tags=run_tags)
                run_id = run.info.run_id
            target = run if run is not None else client.get_run(run_id)
            document = registry._run_artifact_file(target, register_name + ".json")
            held = document is not None and os.path.exists(document)
            try:
                registry.log_run_files(client, target, path)
                if run is not None:
                    client.set_terminated(run_id, status=_FINISHED)
            except BaseException:
                # What was written goes again, so that a failure takes no space
                # (the original error is the one to report).
                try:
                    if run is not None:
                        registry._discard_run(client, run)
                    elif not held:
                        registry._discard_file(document)
                except Exception:
                    pass
                raise

    def _find_run(self, name: str, run_id: Optional[str]):
        """The newest finished run of the name (and run id), or None."""
        check_test_lookup_name(name)
        self._check_store()
        filter_string = ("attributes.status = '%s' and attributes.run_name = '%s'"
                         % (_FINISHED, name))
        if run_id is not None:
            _check_run_id(run_id)
            filter_string += " and attributes.run_id = '%s'" % run_id
        runs = self.mlflow_client.search_runs([self.experiment_id], filter_string=filter_string,
                                              max_results=1,
                                              order_by=["attributes.start_time DESC"])
        return runs[0] if runs else None

    @check_types
    @serving_store
    def delete_registed_test(self, name, run_id: str = None):
        """Delete a registered test.

        Parameters
        ----------
        name : str
            The name of the registered test.
        run_id : str, default None
            The run id of the registered test; when None, the newest run of the
            name is deleted.
        """
        run = self._find_run(str(name), run_id)
        if run is not None:
            check_store_writable()
            # The run goes first, then its folder, which is removed only when it
            # lies inside the store's artefact folder.
            with store_write_errors(self._check_store()):
                registry._remove_run(self.mlflow_client, run)

    @check_types
    @serving_store
    def list_registered_tests(self, name: str = None):
        """Return the list all registered tests.

        Parameters
        ----------
        name : str, default None
            The name of test used for filtering.

        Returns
        -------
        pandas.DataFrame
            One row per registered test, oldest first, with the columns "Id",
            "Name", "Start Time" and "Tags".
        """
        self._check_store()
        return list_registered_tests_(mlflow_client=self.mlflow_client, name=name,
                                      experiment_id=self.experiment_id)

    @check_types
    @serving_store
    def load_registered_test(self, name: str, run_id: str = None):
        """Load config and result of registered tests.

        Parameters
        ----------
        name : str
            The name of test used for filtering.
        run_id : str, default None
            run id of the registered test.

        Returns
        -------
        dict or None
            The registered document: "key", "inputs", "model", "data",
            "value", "options", "table" (None, a DataFrame or a dict of
            DataFrames) and "name" (the name, "-" and the run's start time in
            milliseconds); None when no such test is registered.

        Raises
        ------
        FileNotFoundError
            When the test's run holds no document of that name, or the test was
            deleted while it was being read (the message says which).
        KeyError
            When the document lacks members of a registered result.
        ValueError
            When the document is cut short, not JSON, not an object or its tables
            cannot be rebuilt.

        Each message names the test, its run and the reason.
        """
        run = self._find_run(name, run_id)
        if run is None:
            return None
        path = registry._run_artifact_file(run, name + ".json")
        if path is None:
            raise ValueError("The document of registered test %r (run %s) is not inside the "
                             "MLflow home's artefact folder; it is not read."
                             % (name, run.info.run_id))

        def unreadable(reason, kind=_InvalidTestDocument):
            return kind("The registered test %r (run %s) cannot be read: %s."
                        % (name, run.info.run_id, reason))

        try:
            with open(path, "rb") as handle:
                document = json.load(handle)
        except FileNotFoundError as exc:
            # A deletion removes the run before its folder: a run that is gone
            # now was deleted while it was being read.
            if not registry._is_active(self.mlflow_client, run.info.run_id):
                raise _DeletedTest("The registered test %r (run %s) was deleted while it was "
                                   "being read." % (name, run.info.run_id)) from exc
            raise unreadable("its document %r is missing" % (name + ".json"),
                             _MissingTestDocument) from exc
        except OSError as exc:
            raise unreadable("its document %r cannot be opened (%s)"
                             % (name + ".json", exc)) from exc
        except ValueError as exc:  # cut short or not JSON at all
            raise unreadable("its document %r is not valid JSON (%s)"
                             % (name + ".json", exc)) from exc
        if not isinstance(document, dict):
            raise unreadable("its document holds a %s, not an object"
                             % type(document).__name__)
        missing = [member for member in _DOCUMENT_MEMBERS if member not in document]
        if missing:
            raise unreadable("its document lacks %s" % ", ".join(map(repr, missing)),
                             _MissingTestMember)
        if document["table"] is not None:
            try:
                document["table"] = _rebuild_tables(document["table"])
            except (TypeError, ValueError) as exc:
                raise unreadable("its tables cannot be rebuilt (%s)" % exc) from exc
        document["name"] = "%s-%d" % (name, run.info.start_time)
        return document

    @check_types(skip=("test_list",))
    @serving_store
    def display_test_results(self, testsuite_name, test_list: list = None):
        """Show the registered test results of a test suite on a notebook page.

        Parameters
        ----------
        testsuite_name : str
            The name of the test suite whose registry is shown (not necessarily
            this suite's); a suite of that name is built to read it.
        test_list : list, default None
            The entries to show, in order: registered test names, or dicts with
            "name", "display_table", "display_plot" and optionally "run_id".
            None shows every registered test once, in the order of first
            registration.

        Returns
        -------
        ipyvuetify.Card
            The report page.
        """
        from trelvo.dashboard.html_digest import HtmlDigest

        suite = AuditBench(name=testsuite_name)
        page = HtmlDigest(ts=suite)
        if test_list is None:
            listing = suite.list_registered_tests()
            test_list = list(dict.fromkeys(listing["Name"].tolist()))
        return page.show_panel(component_list=test_list)

    @check_types
    @serving_store
    def export_report(self, path: str = "report.html"):
        """Write every registered test result of the suite into one HTML file.

        Parameters
        ----------
        path : str, default "report.html"
            The file to write; missing folders on its way are created. An
            existing file is replaced only once the whole report is built.

        A registered test that cannot be read is listed in the report with the
        reason; the other tests are shown as usual.
        """
        from trelvo.dashboard.utils.report import create_html_reprt

        listing = self.list_registered_tests()
        names = list(dict.fromkeys(listing["Name"].tolist()))
        entries = []
        for name in reversed(names):
            try:
                document = self.load_registered_test(name=name)
            except _DeletedTest:
                continue  # deleted meanwhile: no longer registered
            except _UnreadableTest as exc:
                # Listed as unreadable; the other tests are reported as usual.
                entries.append({"name": name, "error": str(exc)})
                continue
            if document is not None:  # deleted meanwhile
                entries.append(_report_entry(name, document))
        text = create_html_reprt(self.name, entries)
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)

    @classmethod
    def list(cls):
        """List all the experiments saved in database.

        Returns
        -------
        pandas.DataFrame
            A table showing the experiments details in database.
        """
        from mlflow import MlflowClient

        _, tracking_uri, _ = open_mlflow_store()
        client = MlflowClient(tracking_uri=tracking_uri)
        rows, token = [], None
        while True:
            page = client.search_experiments(filter_string="tags.type = '%s'" % TRELVO_TEST_TAG,
                                             page_token=token)
            rows.extend([experiment.name, convert_timestamp_to_datetime(experiment.creation_time)]
                        for experiment in page)
            token = page.token
            if not token:
                break
        return pd.DataFrame(rows, columns=["Name", "Creation Time"])
