"""The preprocessing pipeline of a data set: ``Preprocessing``.

A data set holds one ``Preprocessing`` object. Its step methods
(``impute_missing``, ``scale_numerical``, ``bin_numerical``,
``encode_categorical``) queue a step with its settings; ``preprocess(raw)``
fits the queued steps in order, each on the output of the steps before it,
and stores the result as the data set's preprocessed main data;
``transform`` and ``inverse_transform`` convert other frames with the fitted
steps; ``save`` and ``load`` write and read the queued and fitted steps.

Steps follow one contract: a step class is built with the data set alone,
``run(**settings)`` fits it on the data set's ``get_data`` and records
``config`` (configured column -> entry with "feature_names_out"),
``all_feature_names_in_`` and ``all_feature_names_out_``; ``transform`` and
``inverse_transform`` return a dict from configured column to a frame of its
output (or restored) columns. The pipeline joins those frames with the other
columns, column by column in the data set's order.

While the steps are fitted the data set itself is left alone: each step sees
a read-only view of the data as the steps before it left it. Only when every
step has been fitted is the result stored, so a step that fails leaves the
data, the queued steps and the fitted pipeline as they were.
"""

from __future__ import annotations

import copy
import inspect
import os
import pickle
import uuid

import numpy as np
import pandas as pd

from trelvo.data.base import added_column_active
from trelvo.data.preprocessing import binning, encoding
from trelvo.data.preprocessing.binning import NumericalBinning
from trelvo.data.preprocessing.encoding import CategoricalEncoding
from trelvo.data.preprocessing.gap_filling import DataImputation
from trelvo.data.preprocessing.roles import refuse_split_role
from trelvo.data.preprocessing.scaling import NumericalScaling
from trelvo.data.utils.checks import check_type
from trelvo.utils.typecheck import type_error

__all__ = ["Preprocessing"]

# Step name -> step class, in the order the data set's methods list them.
_STEPS = {
    "impute_missing": DataImputation,
    "scale_numerical": NumericalScaling,
    "bin_numerical": NumericalBinning,
    "encode_categorical": CategoricalEncoding,
}

_FILE_FORMAT = "trelvo-preprocessing"
_FILE_VERSION = 1

_PENDING = ("The preprocessing steps changed after the last preprocess(); call preprocess() to "
            "fit them before converting data.")


def _settings(step: str, params: dict) -> dict:
    """Check the settings of a step that can be checked before any data is read."""
    if step == "bin_numerical":
        binning.check_method(params["method"])
        binning.check_bins(params["bins"])
    elif step == "encode_categorical":
        encoding.check_method(params["method"])
        encoding.check_target(params["method"], params["target"])
    return copy.deepcopy(params)


def _forward(step, frame: pd.DataFrame) -> pd.DataFrame:
    """``frame`` (index 0..n-1) converted by one fitted step.

    Every input column the step knows is replaced by its output columns, in
    the step's column order; a column the input lacks stays absent (also when
    the step would fill it); input columns the step does not know follow at
    the end, unchanged.
    """
    names_in = list(step.all_feature_names_in_)
    converted = step.transform(frame)
    pieces = []
    for name in names_in:
        if name not in frame.columns:
            continue
        if name in step.config:
            block = converted[name].reset_index(drop=True)
            if block.shape[0] != frame.shape[0]:
                raise ValueError("The step %s returned %d rows for column '%s' of %d rows."
                                 % (type(step).__name__, block.shape[0], name, frame.shape[0]))
            pieces.append(block)
        else:
            pieces.append(frame[[name]])
    known = set(names_in)
    pieces.extend(frame[[c]] for c in frame.columns if c not in known)
    return _join(pieces, frame.shape[0], type(step).__name__)


def _carried_origins(step, origins: dict) -> dict:
    """``origins`` (column -> the raw column it was made from) carried through one fitted step.

    Each output column of a configured column comes from that column's origin;
    other columns keep theirs.
    """
    carried = dict(origins)
    for name, entry in step.config.items():
        origin = origins.get(name, name)
        for output in entry["feature_names_out"]:
            carried[output] = origin
    return carried


def _backward(step, frame: pd.DataFrame) -> pd.DataFrame:
    """``frame`` (index 0..n-1) taken back through one fitted step.

    A configured column comes back from its output columns (when the input
    holds any of them): restored by the step, or, where the step cannot undo
    itself, as the output column of the same name. Other columns the input
    lacks stay absent; columns the step does not know follow at the end.
    """
    restored = step.inverse_transform(frame)
    pieces, used = [], set()
    for name in step.all_feature_names_in_:
        entry = step.config.get(name)
        if entry is None:
            if name in frame.columns:
                pieces.append(frame[[name]])
                used.add(name)
            continue
        outputs = list(entry["feature_names_out"])
        used.update(outputs)
        if not any(o in frame.columns for o in outputs):
            continue
        if name in restored:
            pieces.append(restored[name].reset_index(drop=True))
        elif name in frame.columns:
            pieces.append(frame[[name]])
    pieces.extend(frame[[c]] for c in frame.columns if c not in used)
    return _join(pieces, frame.shape[0], type(step).__name__)


def _join(pieces: list, n_rows: int, step_name: str) -> pd.DataFrame:
    if not pieces:
        return pd.DataFrame(index=pd.RangeIndex(n_rows))
    frame = pd.concat(pieces, axis=1)
    repeated = frame.columns[frame.columns.duplicated()].unique().tolist()
    if repeated:
        raise ValueError("The step %s makes columns whose names exist already: %s."
                         % (step_name, repeated))
    return frame


class _StagedData:
    """What a step sees of the data set while the pipeline is fitted.

    It shows the main data as the steps fitted so far left it: the data
    set's name, sample selection and column types and activity (columns that
    stay, and raw columns that a former run replaced, keep theirs; new columns
    get inferred types and the activity of the column they were made from,
    ``origins``, as the data set itself does when the processed data is
    stored), without changing the data set.
    """

    def __init__(self, dataset, frame: pd.DataFrame, fitted: list, origins: dict):
        self.__dataset = dataset
        self.__frame = frame
        self.__fitted = fitted
        # Raw columns that the last run replaced are fitted with the records
        # they had, not with inferred ones.
        known = {} if dataset.col_schema is None else dataset._column_records()
        fresh = [c for c in frame.columns if c not in known]
        inferred = dict(zip(fresh, check_type(frame[fresh])[0])) if fresh else {}
        self.__types = [known[c].type if c in known else str(inferred[c]) for c in frame.columns]
        self.__active = [known[c].is_active() if c in known
                         else added_column_active(known, origins.get(c), str(inferred[c]))
                         for c in frame.columns]

    @property
    def name(self):
        return self.__dataset.name

    @property
    def task_type(self):
        return self.__dataset.task_type

    @property
    def target_feature_name(self):
        return self.__dataset.target_feature_name

    @property
    def sample_weight_name(self):
        return self.__dataset.sample_weight_name

    @property
    def prediction_name(self):
        return self.__dataset.prediction_name

    @property
    def prediction_proba_name(self):
        return self.__dataset.prediction_proba_name

    @property
    def all_feature_names(self):
        return list(self.__frame.columns)

    @property
    def all_feature_types(self):
        return list(self.__types)

    def get_data_list(self):
        return self.__dataset.get_data_list()

    def get_data(self, dataset="main", active_sample=True, active_feature=False):
        """The rows of ``dataset`` as a 2-D array, columns in ``all_feature_names`` order."""
        ds = self.__dataset
        frame = self.__frame
        if dataset in ("main", "train", "test"):
            if dataset == "main":
                rows = (ds.active_sample_idx if active_sample
                        else np.arange(frame.shape[0], dtype=np.int64))
            else:
                rows = ds.train_idx if dataset == "train" else ds.test_idx
                if active_sample:
                    rows = rows[np.isin(rows, ds.active_sample_idx)]
            part = frame.iloc[rows]
        elif dataset in ds.get_extra_data_list():
            part = ds.raw_extra_data[dataset].reset_index(drop=True)
            for step in self.__fitted:
                part = _forward(step, part)
        else:
            raise ValueError("Unknown data set %r; choose one of %s."
                             % (dataset, ds.get_data_list()))
        if active_feature:
            part = part[[c for c, on in zip(frame.columns, self.__active) if on]]
        return part.to_numpy()


class Preprocessing:
    """The preprocessing pipeline of one data set.

    Parameters
    ----------
    dataset : data set object
        The data set whose data the pipeline preprocesses; the pipeline keeps
        a reference to it.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.__steps = []  # queued (step name, settings) pairs
        self.__fitted = []  # fitted step objects, one per queued step after preprocess
        self.__fitted_for = []  # the queue that the fitted steps were fitted from

    # -- queue -----------------------------------------------------------------------

    def __queue(self, step: str, params: dict) -> None:
        self.__steps = self.__steps + [(step, _settings(step, params))]

    def impute_missing(self, **params):
        """Queue an imputation step (settings of ``DataImputation.run``)."""
        self.__queue("impute_missing", _defaults(DataImputation, params))

    def scale_numerical(self, **params):
        """Queue a scaling step (settings of ``NumericalScaling.run``)."""
        self.__queue("scale_numerical", _defaults(NumericalScaling, params))

    def bin_numerical(self, **params):
        """Queue a binning step (settings of ``NumericalBinning.run``)."""
        self.__queue("bin_numerical", _defaults(NumericalBinning, params))

    def encode_categorical(self, **params):
        """Queue an encoding step (settings of ``CategoricalEncoding.run``).

        A one-hot encoding that names a role column of the data set (its
        target, say) is refused here already; the step refuses it again when
        it is fitted, should the roles have changed meanwhile.
        """
        settings = _defaults(CategoricalEncoding, params)
        features = settings["features"]
        if settings["method"] == "onehot" and isinstance(features, (str, list, tuple)):
            named = [features] if isinstance(features, str) else list(features)
            refuse_split_role(self.dataset, named, "one-hot encoding")
        self.__queue("encode_categorical", settings)

    @property
    def steps(self):
        """The queued steps: a new list of (step name, copy of its settings) pairs."""
        return [(name, copy.deepcopy(params)) for name, params in self.__steps]

    @property
    def fitted_steps(self):
        """The fitted step objects of the last ``preprocess`` (a new list)."""
        return list(self.__fitted)

    def is_fitted(self):
        """True when every queued step has been fitted (also when none is queued)."""
        return self.__fitted_for == self.__steps and len(self.__fitted) == len(self.__steps)

    def reset(self):
        """Remove every queued and fitted step."""
        self.__steps = []
        self.__fitted = []
        self.__fitted_for = []

    # -- fitting and converting --------------------------------------------------------

    def preprocess(self, data):
        """Fit the queued steps on ``data`` (the raw main data) and store the result.

        The steps are fitted in queue order, each on the output of the steps
        before it. The result becomes the data set's preprocessed main data.
        A column that a step adds (an indicator, a one-hot column) is a model
        input only when the column it was made from is one. An error of any
        step leaves the data set and the pipeline unchanged.
        """
        if not isinstance(data, pd.DataFrame):
            raise type_error("data", "DataFrame", data)
        queue = list(self.__steps)
        frame = data.reset_index(drop=True)
        origins = {column: column for column in frame.columns}
        fitted = []
        for step_name, params in queue:
            view = _StagedData(self.dataset, frame, fitted, origins)
            step = _STEPS[step_name](view)
            step.run(**copy.deepcopy(params))
            frame = _forward(step, frame)
            origins = _carried_origins(step, origins)
            fitted.append(step)
        self.dataset._set_data(frame, sources={c: origins[c] for c in frame.columns
                                               if origins.get(c, c) != c})
        for step in fitted:
            step.dataset = self.dataset
        self.__fitted = fitted
        self.__fitted_for = queue

    def __check_fitted(self):
        if not self.is_fitted():
            raise ValueError(_PENDING)

    def transform(self, data):
        """Convert a raw frame with the fitted steps; returns a new frame.

        Columns are matched by name; the input's row labels are kept. Without
        any step the result is a copy of ``data``.
        """
        if not isinstance(data, pd.DataFrame):
            raise type_error("data", "DataFrame", data)
        self.__check_fitted()
        frame = data.reset_index(drop=True)
        for step in self.__fitted:
            frame = _forward(step, frame)
        return frame.set_axis(data.index, axis=0) if self.__fitted else data.copy()

    def inverse_transform(self, data):
        """Convert a preprocessed frame back to the raw form; returns a new frame.

        Steps are undone in reverse order as far as they can be: scaling,
        binning (to the middle of each bin) and ordinal or one-hot encoding
        are; imputation and target encoding are not, and their columns keep
        their values (indicator columns are dropped).
        """
        if not isinstance(data, pd.DataFrame):
            raise type_error("data", "DataFrame", data)
        self.__check_fitted()
        frame = data.reset_index(drop=True)
        for step in reversed(self.__fitted):
            frame = _backward(step, frame)
        return frame.set_axis(data.index, axis=0) if self.__fitted else data.copy()

    # -- files -------------------------------------------------------------------------

    def save(self, path):
        """Write the queued and fitted steps to the file ``path`` (a pickle).

        The file is written beside its destination and moved into place, so a
        failure leaves no partial file. The data set itself is not stored.
        """
        if isinstance(path, os.PathLike):
            path = os.fspath(path)
        if type(path) is not str:
            raise type_error("path", "str", path)
        content = {
            "format": _FILE_FORMAT,
            "version": _FILE_VERSION,
            "steps": self.steps,
            "fitted": [(type(step).__name__,
                        {k: v for k, v in vars(step).items() if k != "dataset"})
                       for step in self.__fitted],
            "fitted_for": len(self.__fitted_for),
        }
        temporary = "%s.%s.tmp" % (path, uuid.uuid4().hex)
        try:
            with open(temporary, "xb") as handle:
                pickle.dump(content, handle, protocol=pickle.HIGHEST_PROTOCOL)
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise

    def load(self, path):
        """Read steps that ``save`` wrote, replacing the queued and fitted steps.

        The file is a pickle: load only files that you trust. A file that is
        not a saved pipeline raises ValueError and changes nothing. The data
        set's data are not converted again.
        """
        if isinstance(path, os.PathLike):
            path = os.fspath(path)
        if type(path) is not str:
            raise type_error("path", "str", path)
        with open(path, "rb") as handle:
            content = pickle.load(handle)
        try:
            if content["format"] != _FILE_FORMAT or content["version"] != _FILE_VERSION:
                raise ValueError("format")
            steps = [(str(name), dict(params)) for name, params in content["steps"]]
            if any(name not in _STEPS for name, _ in steps):
                raise ValueError("step")
            classes = {cls.__name__: cls for cls in _STEPS.values()}
            fitted = []
            for class_name, state in content["fitted"]:
                step = object.__new__(classes[class_name])
                step.__dict__.update(dict(state))
                step.dataset = self.dataset
                fitted.append(step)
            fitted_for = steps[:int(content["fitted_for"])]
            if len(fitted_for) != len(fitted) or any(
                    type(step) is not _STEPS[name] for step, (name, _) in zip(fitted, fitted_for)):
                raise ValueError("steps")
        except (KeyError, TypeError, ValueError, AttributeError) as exc:
            raise ValueError("The file %r does not hold saved preprocessing steps." % path) from exc
        self.__steps = steps
        self.__fitted = fitted
        self.__fitted_for = fitted_for


def _defaults(step_class, params: dict) -> dict:
    """The settings of a step: ``params`` over the defaults of the step's ``run``."""
    signature = inspect.signature(step_class.run)
    bound = signature.bind_partial(None, **params)  # the step instance stands first
    bound.apply_defaults()
    settings = dict(bound.arguments)
    settings.pop(next(iter(signature.parameters)))
    return settings
