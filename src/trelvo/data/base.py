"""The base of the package's data set objects.

``DataSetBase`` keeps one tabular data set:

* the raw main data and its preprocessed form (both pandas data frames with a
  default 0..n-1 row index; the preprocessed form is what models see), and any
  number of named extra data sets, each again in raw and preprocessed form;
* the column schema (``DataColSchema``): types, activity and roles of the
  columns of the preprocessed data, the task type, the split and the inactive
  rows;
* the protected attributes, which are read from the raw data;
* an MLflow client, and the link to the registry of data sets in the local
  MLflow store.

Samples are named "main" (every row), "train", "test" or by the name of an
extra data set. Rows are addressed by their 0-based position in the main data.
The train and test splits hold positions; the active samples are a subset of
the rows; the active part of a split is the split minus the inactive rows, in
the split's order. ``get_X_y_data``, ``get_data`` and ``get_protected_data``
give the rows of one sample in the same order.

Every setter checks its input before it changes anything, so a refused call
leaves the data set as it was.
"""

import datetime
import json
import math
import os
import tempfile
from typing import Optional

import numpy as np
import pandas as pd
import pyarrow as pa

from trelvo.data.col_schema import DataColSchema, Feature
from trelvo.data.utils.checks import check_type
from trelvo.data.utils.loading import load_builtin_data
from trelvo.exceptions import EmptyDataset
from trelvo.utils import registry
from trelvo.utils.constants import CLASSIFICATION, DATE, REGRESSION
from trelvo.utils.helper import NumpyEncoder
from trelvo.utils.mlflow import open_mlflow_store
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["DataSetBase", "MAIN", "TRAIN", "TEST"]

MAIN = "main"
TRAIN = "train"
TEST = "test"
_SAMPLE_NAMES = (MAIN, TRAIN, TEST)

# Split made when data is loaded, until the user sets one.
_DEFAULT_TEST_RATIO = 0.2
_DEFAULT_RANDOM_STATE = 0

# Files of a registered data set.
_FORMAT = 1
_META_FILE = "dataset.json"
_SCHEMA_FILE = "schema.json"

_ROLE_FLAGS = ("target", "sample_weight", "prediction", "prediction_proba")

_EMPTY_MESSAGE = ("The data set holds no data: load a data frame, a CSV file, a built-in "
                  "or a registered data set first.")


# -- input checks ------------------------------------------------------------------

def added_column_active(features: dict, source, kind) -> bool:
    """Whether a column that preprocessing adds to the data is a model input.

    ``features`` are the column records of the data before (name -> record),
    ``source`` the column the new one was made from (None: unknown) and
    ``kind`` the new column's inferred type. A column made from another (an
    indicator of its gaps, a one-hot column of its categories) is an input
    exactly when that column is one: an indicator of a protected attribute left
    out of the features stays in the data but out of the model. A column of
    unknown origin is an input unless it holds dates.
    """
    record = features.get(source) if source is not None else None
    if record is not None:
        return record.is_feature()
    return kind != DATE


def _frame(data, what: str) -> pd.DataFrame:
    """A private copy of ``data`` with text column names and a 0..n-1 row index."""
    if not isinstance(data, pd.DataFrame):
        raise type_error(what, "DataFrame", data)
    if data.shape[1] == 0:
        raise ValueError("The %s has no columns." % what)
    if data.shape[0] == 0:
        raise ValueError("The %s has no rows." % what)
    names = [c if type(c) is str else str(c) for c in data.columns]
    seen, repeated = set(), []
    for n in names:
        if n in seen and n not in repeated:
            repeated.append(n)
        seen.add(n)
    if repeated:
        raise ValueError("The %s has repeated column names: %s." % (what, repeated))
    frame = data.copy()
    frame.columns = names
    # Set in place: reset_index would copy every column a second time.
    frame.index = pd.RangeIndex(frame.shape[0])
    return frame


def _positions(value, n_rows: int, what: str) -> np.ndarray:
    """Row positions: a one-dimensional sequence of distinct integers in [0, n_rows)."""
    if (value is None or isinstance(value, (str, bytes, dict, set, frozenset))
            or np.isscalar(value)):
        raise TypeError("%s must be a sequence of row positions, got %s."
                        % (what, type(value).__name__))
    array = np.asarray(value)
    if array.ndim != 1:
        raise ValueError("%s must be one-dimensional." % what)
    if array.size == 0:
        return np.zeros(0, dtype=np.int64)
    if array.dtype.kind == "b":
        raise TypeError("%s must hold row positions, not a boolean mask." % what)
    if array.dtype.kind not in "iu":
        raise TypeError("%s must hold integer row positions, got values of dtype %s."
                        % (what, array.dtype))
    array = array.astype(np.int64)
    outside = array[(array < 0) | (array >= n_rows)]
    if outside.size:
        raise ValueError("%s holds positions outside 0..%d: %s."
                         % (what, n_rows - 1, outside[:10].tolist()))
    if np.unique(array).size != array.size:
        raise ValueError("%s holds repeated positions." % what)
    return array


def _random_partition(active: np.ndarray, test_ratio: float, random_state: int,
                      strict: bool):
    """(train, test) positions, sorted; the active and the inactive rows are split apart.

    Splitting the two groups separately gives the active rows exactly the
    asked ratio while every row still belongs to one side.
    """
    rng = np.random.RandomState(random_state)
    train, test = [], []
    for number, group in enumerate((np.flatnonzero(active), np.flatnonzero(~active))):
        n = group.size
        n_test = int(math.ceil(test_ratio * n - 1e-9))
        if strict and number == 0:
            if n_test < 1 or n_test > n - 1:
                raise ValueError("A test ratio of %r leaves the train or the test part of the "
                                 "%d active samples empty." % (test_ratio, n))
        n_test = min(n_test, max(n - 1, 0))
        shuffled = rng.permutation(group)
        test.append(shuffled[:n_test])
        train.append(shuffled[n_test:])
    return (np.sort(np.concatenate(train)).astype(np.int64),
            np.sort(np.concatenate(test)).astype(np.int64))


def _matrix(frame: pd.DataFrame) -> np.ndarray:
    """Float matrix when every column is numeric (booleans too), else an object matrix."""
    if frame.shape[1] == 0:
        return np.zeros((frame.shape[0], 0), dtype=np.float64)
    if all(pd.api.types.is_numeric_dtype(t) for t in frame.dtypes):
        return frame.to_numpy(dtype=np.float64, na_value=np.nan)
    return frame.to_numpy(dtype=object)


def _numeric_matrix_dtype(data: pd.DataFrame, columns):
    """The dtype of the matrix of the numpy-number ``columns`` of ``data``; None for other columns.

    Numbers share their promoted type, booleans stay booleans; booleans among
    numbers (an object matrix) and any other dtype answer None.
    """
    dtypes = [data[name].dtype for name in columns]
    if not dtypes or not all(isinstance(t, np.dtype) for t in dtypes):
        return None
    kinds = {t.kind for t in dtypes}
    if kinds == {"b"}:
        return np.dtype(bool)
    if kinds <= set("iuf"):
        return np.result_type(*dtypes)
    return None


def _stacked(data: pd.DataFrame, columns, rows: np.ndarray, every: bool, dtype) -> np.ndarray:
    """The ``rows`` of the numpy ``columns`` of ``data`` as a new matrix of ``dtype``.

    Laid out column by column (Fortran order), as a data frame's matrix is.
    """
    out = np.empty((len(columns), len(rows)), dtype=dtype)
    for j, name in enumerate(columns):
        values = data[name].to_numpy()
        if every:
            out[j] = values
        elif values.dtype == dtype:
            # the positions are the data set's own, all in range
            np.take(values, rows, out=out[j], mode="clip")
        else:
            out[j] = values[rows]
    return out.T


def _rows_matrix(data: pd.DataFrame, columns, rows: np.ndarray, every: bool) -> np.ndarray:
    """``_matrix`` of the ``rows`` of the ``columns`` of ``data``, copying only those."""
    if not columns:
        return np.zeros((len(rows), 0), dtype=np.float64)
    dtypes = [data[name].dtype for name in columns]
    if all(isinstance(t, np.dtype) and t.kind in "biuf" for t in dtypes):
        # numpy numbers and booleans: straight into the float matrix, no missing value to mend
        return _stacked(data, columns, rows, every, np.float64)
    part = data[columns]
    return _matrix(part if every else part.iloc[rows])


def _rows_series(series: pd.Series, rows: np.ndarray, every: bool, copy: bool) -> pd.Series:
    """The ``rows`` of ``series``; every row: the series itself, or its copy with ``copy``."""
    if every:
        return series.copy() if copy else series
    return series.iloc[rows]


def _column(series: pd.Series) -> np.ndarray:
    """One column as a one-column matrix; numpy dtypes are kept, the rest become float/object."""
    if isinstance(series.dtype, np.dtype) and series.dtype != object:
        values = series.to_numpy()
    elif pd.api.types.is_numeric_dtype(series.dtype):
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        values = series.to_numpy(dtype=object)
    return values.reshape(-1, 1)


def _weights(part: pd.DataFrame, schema: DataColSchema):
    """The sample weights of the rows ``part`` as a float array, or None without weights."""
    if not schema.has_sample_weight():
        return None
    return part[schema.sample_weight_name].to_numpy(dtype=np.float64, na_value=np.nan)


# -- parquet files with faithful object columns ---------------------------------

def _encode_cell(value) -> str:
    """One cell of an object column as tagged JSON text, so that its type survives."""
    if value is None:
        return '["none"]'
    if value is pd.NA:
        return '["na"]'
    if value is pd.NaT:
        return '["nat"]'
    if isinstance(value, (bool, np.bool_)):
        return json.dumps(["b", bool(value)])
    if isinstance(value, (int, np.integer)):
        return json.dumps(["i", int(value)])
    if isinstance(value, (float, np.floating)):
        return json.dumps(["f", repr(float(value))])
    if isinstance(value, str):
        return json.dumps(["s", str(value)])
    if isinstance(value, (datetime.datetime, np.datetime64)):
        return json.dumps(["t", pd.Timestamp(value).isoformat()])
    if isinstance(value, datetime.date):
        return json.dumps(["d", value.isoformat()])
    if isinstance(value, bytes):
        return json.dumps(["x", value.hex()])
    return json.dumps(["r", str(value)])  # any other object is kept as its text


_DECODERS = {
    "none": lambda: None,
    "na": lambda: pd.NA,
    "nat": lambda: pd.NaT,
    "b": bool,
    "i": int,
    "f": float,
    "s": str,
    "t": pd.Timestamp,
    "d": datetime.date.fromisoformat,
    "x": bytes.fromhex,
    "r": str,
}


def _decode_cell(text: str):
    tag, *rest = json.loads(text)
    return _DECODERS[tag](*rest)


def _object_values(values: np.ndarray):
    """How an object column is stored: ("str_nan"|"str_none", texts) or ("cells", texts)."""
    is_text = np.fromiter((type(v) is str for v in values), dtype=bool, count=len(values))
    others = values[~is_text]
    if all(v is None for v in others):
        return "str_none", values
    if all(type(v) is float and v != v for v in others):
        stored = values.copy()
        stored[~is_text] = None
        return "str_nan", stored
    return "cells", np.array([_encode_cell(v) for v in values], dtype=object)


def _write_parquet(frame: pd.DataFrame, path: str) -> dict:
    """Write ``frame``; returns the file's record (name, column order, encoded columns)."""
    stored = {}
    encoded = {}
    for name in frame.columns:
        column = frame[name]
        if column.dtype == object:
            kind, values = _object_values(column.to_numpy())
            encoded[name] = kind
            stored[name] = pd.Series(values, dtype=object)
        else:
            try:
                pa.Table.from_pandas(column.to_frame(), preserve_index=False)
                stored[name] = column
            except (pa.ArrowException, TypeError, ValueError):
                encoded[name] = "cells"
                stored[name] = pd.Series([_encode_cell(v) for v in column.to_numpy(dtype=object)],
                                         dtype=object)
    table = pa.Table.from_pandas(pd.DataFrame(stored), preserve_index=False)
    import pyarrow.parquet as pq  # on first use: its file systems take a while to import

    pq.write_table(table, path)
    return {"file": os.path.basename(path), "columns": list(frame.columns), "encoded": encoded}


def _read_parquet(folder: str, record: dict) -> pd.DataFrame:
    import pyarrow.parquet as pq

    frame = pq.read_table(os.path.join(folder, record["file"])).to_pandas()
    for name, kind in record["encoded"].items():
        values = frame[name].to_numpy(dtype=object)
        if kind == "cells":
            decoded = np.empty(len(values), dtype=object)
            decoded[:] = [_decode_cell(v) for v in values]
            values = decoded
        elif kind == "str_nan":
            values = values.copy()
            values[pd.isna(values)] = np.nan
        frame[name] = pd.Series(values, dtype=object)
    return frame[record["columns"]].reset_index(drop=True)


def _json_dump(content, path: str) -> None:
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(content, handle, cls=NumpyEncoder)


def _json_load(path: str):
    with open(path, "r", encoding="utf-8") as handle:
        return json.load(handle)


class DataSetBase:
    """A tabular data set: data, column roles, split, extra data and registry access.

    Parameters
    ----------
    name : str, default "dataset"
        The data set's name. It may become part of file names, so it follows
        the rules of registered names (``trelvo.utils.registry.check_registry_name``):
        not empty, not ".", at most 200 bytes in UTF-8, no "/", "\\", "..",
        quotes, control or formatting characters, and no blank at either end.
    experiment_name : str, default "default"
        The MLflow experiment name kept with the data set.
    """

    @check_types
    def __init__(self, name: str = "dataset", experiment_name: str = "default"):
        registry.check_registry_name(name)
        self.__name = name
        self.__experiment_name = experiment_name
        self.__mlflow_client = None
        self.__clear()

    def __clear(self):
        self.__raw_data = None
        self.__data = None
        self.__raw_extra = {}
        self.__extra = {}
        self.__schema = None
        self.__replaced = {}
        self.__train_idx = np.zeros(0, dtype=np.int64)
        self.__test_idx = np.zeros(0, dtype=np.int64)
        self.__active = np.zeros(0, dtype=bool)
        self.__protected = []
        self.__splitted = False

    def __repr__(self):
        if self.__data is None:
            return "%s(name=%r, empty)" % (type(self).__name__, self.__name)
        return "%s(name=%r, rows=%d, columns=%d)" % (type(self).__name__, self.__name,
                                                      self.__data.shape[0], self.__data.shape[1])

    # -- MLflow --------------------------------------------------------------------

    def _init_mlflow_settings(self):
        """Connect to the local MLflow store of ``get_mlflow_config``.

        Sets the process's tracking URI to that store and builds ``mlflow_client``;
        the store is created on its first opening (see ``open_mlflow_store``).
        """
        import mlflow

        _, tracking_uri, _ = open_mlflow_store()
        mlflow.set_tracking_uri(tracking_uri)
        self.__mlflow_client = mlflow.MlflowClient()

    @property
    def mlflow_client(self):
        """The MLflow tracking client; connects on first use if not yet connected."""
        if self.__mlflow_client is None:
            self._init_mlflow_settings()
        return self.__mlflow_client

    # -- state helpers ---------------------------------------------------------------

    def __require_data(self):
        if self.__data is None:
            raise EmptyDataset(_EMPTY_MESSAGE)

    def __install(self, raw, data, raw_extra, extra, schema, train, test, active, protected,
                  splitted, replaced):
        """Replace the whole state at once (everything has been checked before)."""
        self.__raw_data = raw
        self.__data = data
        self.__raw_extra = raw_extra
        self.__extra = extra
        self.__schema = schema
        self.__replaced = replaced
        self.__train_idx = train
        self.__test_idx = test
        self.__active = active
        self.__protected = protected
        self.__splitted = splitted
        self.__sync_samples()

    def __sync_samples(self):
        """Write the split and the inactive rows into the schema."""
        schema, active = self.__schema, self.__active
        train, test = self.__train_idx, self.__test_idx
        schema.set_train_idx(train.copy())
        schema.set_test_idx(test.copy())
        schema.set_inactive_sample_idx(np.flatnonzero(~active).astype(np.int64))
        schema.set_inactive_sample_idx_train(train[~active[train]])
        schema.set_inactive_sample_idx_test(test[~active[test]])

    def __new_schema(self, frame: pd.DataFrame) -> DataColSchema:
        """Schema of a newly loaded frame: inferred types, last column as target.

        Date columns are no model inputs, so they start inactive unless they hold
        the target role.
        """
        types, _ = check_type(frame)
        names = list(frame.columns)
        schema = DataColSchema(name=self.__name, feature_names=names,
                               feature_types=[str(t) for t in types])
        for name, kind in zip(names, types):
            feature = schema.get_feature(name)
            if kind == DATE and not feature.is_target():
                feature.deactivate()
        return schema

    def __schema_for(self, frame: pd.DataFrame, sources=None):
        """The current schema carried over to the columns of ``frame``.

        Returns the schema and the records of the raw columns that ``frame``
        lacks. Columns that stay keep their type, activity and role; a raw
        column that a step had replaced (a one-hot encoded column) and that
        comes back (after a reset) gets its record back; other new columns get
        an inferred type, and their activity from the column they were made
        from (``sources``: new column -> that column; see
        ``added_column_active``); roles of columns that are gone are dropped.
        """
        sources = sources or {}
        old = self.__schema
        columns = list(frame.columns)
        if columns == old.all_feature_names:
            return old, self.__replaced
        known = self.__known_records()
        replaced = {name: record for name, record in self.__replaced.items()
                    if name not in frame.columns}
        for name, feature in old.features.items():
            if name not in frame.columns and name in self.__raw_data.columns:
                replaced[name] = feature.to_dict()
        fresh = [c for c in columns if c not in old.features and c not in self.__replaced]
        inferred = dict(zip(fresh, check_type(frame[fresh])[0])) if fresh else {}
        records = {}
        for position, column in enumerate(columns):
            if column in old.features or column in self.__replaced:
                record = known[column].to_dict()
                record["id"] = position
            else:
                kind = str(inferred[column])
                active = added_column_active(known, sources.get(column), kind)
                record = {"id": position, "name": column, "type": kind,
                          "active": active, "target": False, "sample_weight": False,
                          "prediction": False, "prediction_proba": False}
            records[column] = record
        content = old.to_dict()
        content["features"] = records
        content["feature_names"] = columns
        content["feature_types"] = [records[c]["type"] for c in columns]
        return DataColSchema(**content), replaced

    def __known_records(self) -> dict:
        """Column name -> record of every column of the data, and of every raw
        column that the preprocessing replaced, as it was when it was replaced."""
        known = {name: Feature(**record) for name, record in self.__replaced.items()}
        known.update(self.__schema.features)
        return known

    def _column_records(self) -> dict:
        """Column name -> ``Feature`` (copies) of the columns of the data and of
        the raw columns that the last preprocessing replaced.

        The preprocessing pipeline reads it to fit its steps on the raw data
        with the types and activity the user gave each raw column.
        """
        self.__require_data()
        return {name: Feature(**feature.to_dict())
                for name, feature in self.__known_records().items()}

    def __fresh_state(self, frame: pd.DataFrame):
        """Everything a newly loaded main frame starts with."""
        schema = self.__new_schema(frame)
        active = np.ones(frame.shape[0], dtype=bool)
        train, test = _random_partition(active, _DEFAULT_TEST_RATIO, _DEFAULT_RANDOM_STATE,
                                        strict=False)
        return dict(raw=frame, data=frame.copy(), raw_extra={}, extra={}, schema=schema,
                    train=train, test=test, active=active, protected=[], splitted=False,
                    replaced={})

    def __sample(self, dataset: str, active_sample: bool = True):
        """(preprocessed frame, raw frame, row positions) of the sample ``dataset``."""
        self.__require_data()
        if dataset == MAIN:
            rows = (np.flatnonzero(self.__active) if active_sample
                    else np.arange(self.__data.shape[0]))
            return self.__data, self.__raw_data, rows
        if dataset in (TRAIN, TEST):
            rows = self.__train_idx if dataset == TRAIN else self.__test_idx
            if active_sample:
                rows = rows[self.__active[rows]]
            return self.__data, self.__raw_data, rows
        if dataset in self.__extra:
            data = self.__extra[dataset]
            if list(data.columns) != self.__schema.all_feature_names:
                raise ValueError("The extra data set %r is not in the form of the main data "
                                 "(its columns differ); preprocess it again." % dataset)
            return data, self.__raw_extra[dataset], np.arange(data.shape[0])
        raise ValueError("Unknown data set %r; choose one of %s."
                         % (dataset, self.get_data_list()))

    def __check_column(self, name: str):
        if name not in self.__schema.features:
            raise ValueError("%r is not a column of the data set." % name)

    # -- loading ---------------------------------------------------------------------

    @check_types
    def load(self, name: str):
        """Load the built-in data set ``name`` (one of ``BUILTIN_DATASETS``).

        Whatever the data set held before is replaced. Errors of the built-in
        loader (an unknown name, a damaged file) pass through unchanged.
        """
        self.load_dataframe(load_builtin_data(name))

    def load_csv(self, path, **read_csv_options):
        """Load a CSV file or buffer (pandas ``read_csv`` with ``read_csv_options``).

        Whatever the data set held before is replaced.
        """
        if not isinstance(path, (str, os.PathLike)) and not hasattr(path, "read"):
            raise type_error("path", "str, path or readable buffer", path)
        self.load_dataframe(pd.read_csv(path, **read_csv_options))

    def load_dataframe(self, data):
        """Load a data frame as the data set's raw (and preprocessed) main data.

        The frame is copied; column names become text, the row index becomes
        0..n-1. Column types are inferred, the last column becomes the target
        (the task type follows its type), every row is active and a default
        random split (test ratio 0.2, seed 0) is made. Extra data sets and
        protected features of the previous data are dropped.
        """
        frame = _frame(data, "data")
        self.__install(**self.__fresh_state(frame))

    def _set_raw_data(self, data):
        """Replace the raw main data by a frame of the same columns and row count.

        The preprocessed forms of the main data and the extra data go back to
        their raw forms; schema settings, split, active rows, extra data and
        protected features are kept. On an empty data set this loads ``data``.
        """
        frame = _frame(data, "data")
        if self.__raw_data is None:
            self.__install(**self.__fresh_state(frame))
            return
        raw = self.__raw_data
        if set(frame.columns) != set(raw.columns) or frame.shape[0] != raw.shape[0]:
            raise ValueError("The new raw data must have the columns and the row count of the "
                             "current raw data (%d rows, columns %s)."
                             % (raw.shape[0], list(raw.columns)))
        frame = frame[list(raw.columns)]
        schema, replaced = self.__schema_for(frame)
        self.__raw_data = frame
        self.__data = frame.copy()
        self.__extra = {k: v.copy() for k, v in self.__raw_extra.items()}
        self.__schema = schema
        self.__replaced = replaced
        self.__sync_samples()

    # -- preprocessed forms --------------------------------------------------------------

    @check_types
    def to_df(self, raw_data: bool = True):
        """A copy of the main data as a data frame: raw (default) or preprocessed."""
        self.__require_data()
        return (self.__raw_data if raw_data else self.__data).copy()

    def _set_data(self, data=None, sources=None):
        """Set the preprocessed main data; None puts the raw data back.

        ``data`` must have the raw data's row count. Its columns may differ from
        the raw columns (steps may add columns): the schema follows them.
        ``sources`` maps added columns to the column each was made from; an
        added column is a model input only when that column is one.
        """
        self.__require_data()
        if data is None:
            frame = self.__raw_data.copy()
        else:
            frame = _frame(data, "data")
            if frame.shape[0] != self.__raw_data.shape[0]:
                raise ValueError("The preprocessed data must have %d rows like the raw data, "
                                 "got %d." % (self.__raw_data.shape[0], frame.shape[0]))
        schema, replaced = self.__schema_for(frame, sources)
        self.__data = frame
        self.__schema = schema
        self.__replaced = replaced
        self.__sync_samples()

    def _set_extra_data(self, name=None, data=None):
        """Set the preprocessed form of extra data.

        Without ``name`` every extra data set goes back to its raw form. With
        ``name`` and no ``data`` that one does; with ``data`` it becomes that
        frame, which must have the extra data's row count and the columns of
        the preprocessed main data.
        """
        if name is None:
            if data is not None:
                raise ValueError("Name the extra data set that the data belongs to.")
            self.__extra = {k: v.copy() for k, v in self.__raw_extra.items()}
            return
        if name not in self.__raw_extra:
            raise ValueError("No extra data set named %r." % (name,))
        raw = self.__raw_extra[name]
        if data is None:
            self.__extra[name] = raw.copy()
            return
        frame = _frame(data, "data")
        columns = self.__schema.all_feature_names
        if frame.shape[0] != raw.shape[0]:
            raise ValueError("The preprocessed extra data %r must have %d rows, got %d."
                             % (name, raw.shape[0], frame.shape[0]))
        if set(frame.columns) != set(columns):
            raise ValueError("The preprocessed extra data %r must have the columns of the "
                             "preprocessed main data: %s." % (name, columns))
        self.__extra[name] = frame[columns]

    # -- extra data sets -----------------------------------------------------------------

    @check_types
    def set_raw_extra_data(self, name: str, data):
        """Add the extra data set ``name``: a frame with the columns of the raw main data.

        Its preprocessed form starts as a copy of it. The name must be new and
        cannot be "main", "train" or "test".
        """
        self.__require_data()
        if name.strip() == "":
            raise ValueError("An extra data set needs a non-empty name.")
        if name in _SAMPLE_NAMES:
            raise ValueError("%r is reserved and cannot name an extra data set." % name)
        if name in self.__raw_extra:
            raise ValueError("An extra data set named %r exists already; delete it first."
                             % name)
        frame = _frame(data, "data")
        columns = list(self.__raw_data.columns)
        missing = [c for c in columns if c not in frame.columns]
        unexpected = [c for c in frame.columns if c not in columns]
        if missing or unexpected:
            raise ValueError("An extra data set must have the columns of the raw main data; "
                             "missing %s, unexpected %s." % (missing, unexpected))
        frame = frame[columns]
        self.__raw_extra[name] = frame
        self.__extra[name] = frame.copy()

    @check_types
    def delete_extra_data(self, name: str):
        """Remove the extra data set ``name``."""
        if name not in self.__raw_extra:
            raise ValueError("No extra data set named %r." % name)
        del self.__raw_extra[name]
        del self.__extra[name]

    def get_extra_data_list(self):
        """Names of the extra data sets, in the order they were added."""
        return list(self.__raw_extra)

    def get_data_list(self):
        """Names of the selectable samples: "main", "train", "test", then the extra data."""
        return list(_SAMPLE_NAMES) + list(self.__raw_extra)

    @property
    def raw_extra_data(self):
        """Extra data name -> raw data frame (a new dict of the stored frames)."""
        return dict(self.__raw_extra)

    @property
    def extra_data(self):
        """Extra data name -> preprocessed data frame (a new dict of the stored frames)."""
        return dict(self.__extra)

    # -- roles, types and features ----------------------------------------------------

    @check_types
    def set_target(self, name: Optional[str]):
        """Make column ``name`` the target (None: no target).

        A numerical target sets the task type to regression and a categorical one
        to classification; other types leave the task type as it is.
        """
        self.__require_data()
        if name is not None:
            self.__check_column(name)
            if self.__schema.get_feature(name).type == DATE:
                raise ValueError("The column %r holds dates and cannot be the target; a target "
                                 "is numerical (regression) or categorical (classification)."
                                 % name)
        self.__schema.set_target_feature(name)

    @check_types
    def set_sample_weight(self, name: Optional[str]):
        """Make the numeric column ``name`` the sample weight (None: no sample weight)."""
        self.__require_data()
        if name is not None:
            self.__check_column(name)
            if not pd.api.types.is_numeric_dtype(self.__data[name].dtype):
                raise ValueError("The sample weight column %r is not numeric." % name)
        self.__schema.set_sample_weight(name)

    @check_types
    def set_prediction(self, name: Optional[str]):
        """Make column ``name`` the stored prediction (None: none)."""
        self.__require_data()
        if name is not None:
            self.__check_column(name)
        self.__schema.set_prediction(name)

    @check_types
    def set_prediction_proba(self, name: Optional[str]):
        """Make column ``name`` the stored prediction probability (None: none)."""
        self.__require_data()
        if name is not None:
            self.__check_column(name)
        self.__schema.set_prediction_proba(name)

    @check_types
    def set_task_type(self, task_type: str):
        """Set the task type: ``REGRESSION`` ("Regression") or ``CLASSIFICATION``."""
        if task_type not in (REGRESSION, CLASSIFICATION):
            raise ValueError("The task type must be %r or %r, got %r."
                             % (REGRESSION, CLASSIFICATION, task_type))
        self.__require_data()
        self.__schema.set_task_type(task_type)

    @check_types
    def set_feature_type(self, name: str, feature_type: str):
        """Give column ``name`` the type numerical, categorical or mixed; the task type stays."""
        self.__require_data()
        self.__check_column(name)
        self.__schema.set_feature_type(name, feature_type)

    @check_types
    def set_active_features(self, features: list):
        """Make the listed columns active and every other column inactive.

        Role columns that are not listed become inactive but keep their role.
        """
        self.__require_data()
        unknown = [f for f in features if f not in self.__schema.features]
        if unknown:
            raise ValueError("Not columns of the data set: %s." % unknown)
        self.__schema.set_active_features(features)

    @check_types
    def set_protected_features(self, features: Optional[list]):
        """Set the protected attributes: columns of the raw data, in the given order.

        None or an empty list clears them.
        """
        self.__require_data()
        features = [] if features is None else features
        unknown = [f for f in features if f not in self.__raw_data.columns]
        if unknown:
            raise ValueError("Not columns of the raw data: %s." % unknown)
        if len(set(features)) != len(features):
            raise ValueError("Protected features are listed more than once: %s." % features)
        self.__protected = list(features)

    # -- samples and split -----------------------------------------------------------------

    def set_active_samples(self, sample_idx=None):
        """Make the rows at positions ``sample_idx`` the active samples (None: every row).

        Inactive rows stay in the data and in the split but are left out of every
        active selection.
        """
        self.__require_data()
        n_rows = self.__data.shape[0]
        if sample_idx is None:
            active = np.ones(n_rows, dtype=bool)
        else:
            positions = _positions(sample_idx, n_rows, "sample_idx")
            if positions.size == 0:
                raise ValueError("sample_idx must keep at least one active sample.")
            active = np.zeros(n_rows, dtype=bool)
            active[positions] = True
        self.__active = active
        self.__sync_samples()

    @check_types
    def set_random_split(self, test_ratio: float = 0.2, random_state: int = 0):
        """Split the rows at random into train and test.

        The active rows are split with exactly ``test_ratio`` (rounded up) in the
        test part, and the inactive rows in the same ratio, so every row belongs
        to one side. The same data, active rows and ``random_state`` always give
        the same split.
        """
        self.__require_data()
        if not 0.0 < test_ratio < 1.0:
            raise ValueError("test_ratio must lie strictly between 0 and 1, got %r." % test_ratio)
        if not 0 <= random_state < 2 ** 32:
            raise ValueError("random_state must lie in 0..2**32-1, got %r." % random_state)
        train, test = _random_partition(self.__active, test_ratio, random_state, strict=True)
        self.__train_idx, self.__test_idx = train, test
        self.__splitted = True
        self.__sync_samples()

    def set_train_idx(self, train_idx):
        """Set the train split: row positions, in the order the split is read."""
        self.__require_data()
        self.__train_idx = _positions(train_idx, self.__data.shape[0], "train_idx")
        self.__splitted = True
        self.__sync_samples()

    def set_test_idx(self, test_idx):
        """Set the test split: row positions, in the order the split is read."""
        self.__require_data()
        self.__test_idx = _positions(test_idx, self.__data.shape[0], "test_idx")
        self.__splitted = True
        self.__sync_samples()

    # -- reading samples -------------------------------------------------------------------

    @check_types
    def get_X_y_data(self, dataset: str = "main"):
        """(X, y, sample weights) of the active samples of ``dataset``.

        X is a 2-D array of the ``feature_names`` columns (float when every one
        of them is numeric, else object); y the target as a one-column 2-D array,
        or None without target; the sample weights a 1-D float array, or None.
        """
        data, _, rows = self.__sample(dataset)
        schema = self.__schema
        every = self.__every_row(rows, data.shape[0])
        x = _rows_matrix(data, schema.feature_names, rows, every)
        y = None
        if schema.has_target():
            y = _column(_rows_series(data[schema.target_feature_name], rows, every, copy=True))
        weights = None
        if schema.has_sample_weight():
            weights = _rows_series(data[schema.sample_weight_name], rows, every,
                                   copy=True).to_numpy(dtype=np.float64, na_value=np.nan)
        return x, y, weights

    @check_types
    def _partition_target(self, dataset: str = "main"):
        """(number of rows, target) of the active samples of ``dataset``, reading no feature.

        The target is a series of the stored target values, row for row with
        ``get_X_y_data`` (not copied when every row is read), or None without
        target. Checks of a partition's size and target take it without
        building the feature matrix.
        """
        data, _, rows = self.__sample(dataset)
        schema = self.__schema
        if not schema.has_target():
            return len(rows), None
        every = self.__every_row(rows, data.shape[0])
        return len(rows), _rows_series(data[schema.target_feature_name], rows, every, copy=False)

    @check_types
    def get_X_y_frame(self, dataset: str = "main"):
        """``get_X_y_data`` column by column: (X, y, sample weights), nothing stacked.

        X is a data frame of the ``feature_names`` columns: float columns when
        every feature is numeric (``get_X_y_data``'s float matrix, by column),
        else each column as stored; y the target as a series with the dtype of
        ``get_X_y_data``'s target column, or None without target; the sample
        weights as in ``get_X_y_data``. Rows are those of ``get_X_y_data``, in
        its order, with their index. Work that reads one column at a time gets
        the values of ``get_X_y_data`` without building an object matrix of a
        frame with text columns.
        """
        data, _, rows = self.__sample(dataset)
        schema = self.__schema
        part = data.iloc[rows]
        x = part[schema.feature_names]
        if x.shape[1] and all(pd.api.types.is_numeric_dtype(t) for t in x.dtypes):
            x = pd.DataFrame(_matrix(x), index=x.index, columns=x.columns)
        y = None
        if schema.has_target():
            y = pd.Series(_column(part[schema.target_feature_name]).ravel(), index=part.index,
                          name=schema.target_feature_name)
        return x, y, _weights(part, schema)

    @check_types
    def get_data(self, dataset: str = "main", active_sample: bool = True,
                 active_feature: bool = False):
        """The rows of ``dataset`` as a 2-D array.

        Columns in ``all_feature_names`` order: every column, or with
        ``active_feature`` only the active ones (role columns included). With
        ``active_sample`` the rows are those of ``get_X_y_data``, else every row
        of the sample.
        """
        data, _, rows = self.__sample(dataset, active_sample=bool(active_sample))
        if active_feature:
            columns = [n for n, f in self.__schema.features.items() if f.is_active()]
        else:
            columns = self.__schema.all_feature_names
        every = self.__every_row(rows, data.shape[0])
        dtype = _numeric_matrix_dtype(data, columns)
        if dtype is not None:
            # numpy numbers: the frame's matrix, built column by column from the asked rows
            return _stacked(data, columns, rows, every, dtype)
        # the columns are taken before the rows, so only they are copied
        part = data[columns]
        return (part if every else part.iloc[rows]).to_numpy(copy=every)

    @staticmethod
    def __every_row(rows, n_rows):
        """Do the positions ``rows`` read all ``n_rows`` rows in their order?"""
        # n strictly increasing integers from 0 up to n - 1 at most are 0 .. n-1
        if len(rows) != n_rows:
            return False
        if n_rows == 0:
            return True
        return bool(rows[0] == 0 and rows[-1] == n_rows - 1 and np.all(rows[1:] > rows[:-1]))

    @check_types
    def get_protected_data(self, dataset: str = "main"):
        """The protected columns (raw values) of the active samples of ``dataset``.

        A 2-D array with the ``protected_feature_names`` columns in that order,
        row for row with ``get_X_y_data``.
        """
        _, raw, rows = self.__sample(dataset)
        # only the protected columns are taken, not every column of the rows
        part = raw[self.__protected]
        return (part if self.__every_row(rows, raw.shape[0]) else part.iloc[rows]).to_numpy()

    @check_types
    def _protected_frame(self, dataset: str = "main"):
        """The protected columns of ``get_protected_data`` as a data frame, each with its stored dtype.

        Row for row with ``get_X_y_data`` (index 0 .. n-1), columns in
        ``protected_feature_names`` order. Work that reads one column at a time
        gets the raw values without building an object matrix of a frame with
        text columns.
        """
        _, raw, rows = self.__sample(dataset)
        every = self.__every_row(rows, raw.shape[0])
        columns = {}
        for name in self.__protected:
            column = raw[name]
            # the stored values themselves when every row is read (the frame is a view)
            column = column if every else column.iloc[rows]
            columns[name] = column.to_numpy() if isinstance(column.dtype, np.dtype) else column.array
        if not columns:
            return pd.DataFrame(index=pd.RangeIndex(len(rows)))
        return pd.DataFrame(columns, copy=False)

    @property
    def protected_data(self):
        """The protected columns (raw values) of the active main rows, index 0..n-1."""
        if self.__data is None:
            return None
        rows = np.flatnonzero(self.__active)
        return self.__raw_data.iloc[rows][self.__protected].reset_index(drop=True)

    def __split_part(self, dataset: str, part: int):
        if self.__data is None:
            return None
        return self.get_X_y_data(dataset=dataset)[part]

    @property
    def train_x(self):
        return self.__split_part(TRAIN, 0)

    @property
    def train_y(self):
        return self.__split_part(TRAIN, 1)

    @property
    def train_sample_weight(self):
        return self.__split_part(TRAIN, 2)

    @property
    def test_x(self):
        return self.__split_part(TEST, 0)

    @property
    def test_y(self):
        return self.__split_part(TEST, 1)

    @property
    def test_sample_weight(self):
        return self.__split_part(TEST, 2)

    # -- views -------------------------------------------------------------------------

    @property
    @check_types
    def name(self) -> str:
        return self.__name

    @property
    def experiment_name(self):
        return self.__experiment_name

    def is_empty(self):
        """True while no data is loaded."""
        return self.__data is None

    @property
    def data(self):
        """The preprocessed main data (the stored frame), or None before loading."""
        return self.__data

    @property
    def raw_data(self):
        """The raw main data (the stored frame), or None before loading."""
        return self.__raw_data

    @property
    def shape(self):
        """Shape of ``data``, or None before loading."""
        return None if self.__data is None else self.__data.shape

    @property
    def col_schema(self):
        """The column schema (the live object), or None before loading."""
        return self.__schema

    @property
    def task_type(self):
        return None if self.__schema is None else self.__schema.task_type

    @property
    def feature_names(self):
        """Names of the model inputs (active columns without a role), in column order."""
        return [] if self.__schema is None else self.__schema.feature_names

    @property
    def feature_types(self):
        return [] if self.__schema is None else self.__schema.feature_types

    @property
    def n_features(self):
        return len(self.feature_names)

    @property
    def all_feature_names(self):
        """Every column of the preprocessed data, in column order."""
        return [] if self.__schema is None else self.__schema.all_feature_names

    @property
    def all_feature_types(self):
        return [] if self.__schema is None else self.__schema.all_feature_types

    @property
    def target_feature_name(self):
        return None if self.__schema is None else self.__schema.target_feature_name

    @property
    def target_feature_type(self):
        if self.__schema is None or not self.__schema.has_target():
            return None
        return self.__schema.target_feature_type

    @property
    def sample_weight_name(self):
        return None if self.__schema is None else self.__schema.sample_weight_name

    @property
    def prediction_name(self):
        return None if self.__schema is None else self.__schema.prediction_name

    @property
    def prediction_proba_name(self):
        return None if self.__schema is None else self.__schema.prediction_proba_name

    @property
    def protected_feature_names(self):
        return list(self.__protected)

    @property
    def train_idx(self):
        """Positions of the train split (inactive rows included)."""
        return self.__train_idx.copy()

    @property
    def test_idx(self):
        """Positions of the test split (inactive rows included)."""
        return self.__test_idx.copy()

    @property
    def active_sample_idx(self):
        """Positions of the active rows of the main data."""
        return np.flatnonzero(self.__active).astype(np.int64)

    @property
    def splitted(self):
        """True once a split was set explicitly (not only the default split of loading)."""
        return self.__splitted

    # -- registry --------------------------------------------------------------------------

    def __split_sizes(self):
        sizes = {MAIN: int(self.__active.sum()),
                 TRAIN: int(self.__active[self.__train_idx].sum()),
                 TEST: int(self.__active[self.__test_idx].sum())}
        for name, frame in self.__raw_extra.items():
            sizes[name] = int(frame.shape[0])
        return sizes

    def __write_files(self, folder: str, name: str, tags: dict):
        def frames(stem, raw, data):
            entry = {"raw": _write_parquet(raw, os.path.join(folder, stem + "_raw.parquet"))}
            entry["data"] = (None if data.equals(raw)
                             else _write_parquet(data, os.path.join(folder, stem + ".parquet")))
            return entry

        meta = {
            "format": _FORMAT,
            "name": name,
            "protected_feature_names": self.__protected,
            "splitted": self.__splitted,
            "main": frames("main", self.__raw_data, self.__data),
            "extra_data": [],
            "replaced_columns": list(self.__replaced.values()),
        }
        for number, extra_name in enumerate(self.__raw_extra):
            entry = frames("extra_%d" % number, self.__raw_extra[extra_name],
                           self.__extra[extra_name])
            entry["name"] = extra_name
            meta["extra_data"].append(entry)
        content = self.__schema.to_dict()
        content["name"] = name
        content["tags"] = tags
        _json_dump(content, os.path.join(folder, _SCHEMA_FILE))
        _json_dump(meta, os.path.join(folder, _META_FILE))

    @staticmethod
    def __read_files(folder: str) -> dict:
        """The state stored in a registered data set's files, fully checked."""
        meta = _json_load(os.path.join(folder, _META_FILE))
        if meta.get("format") != _FORMAT:
            raise ValueError("Unknown data set file format %r." % meta.get("format"))
        schema = DataColSchema.from_json(os.path.join(folder, _SCHEMA_FILE))

        def frames(entry):
            raw = _read_parquet(folder, entry["raw"])
            data = raw.copy() if entry["data"] is None else _read_parquet(folder, entry["data"])
            return raw, data

        raw, data = frames(meta["main"])
        if list(data.columns) != schema.all_feature_names or data.shape[0] != raw.shape[0]:
            raise ValueError("The stored data does not match its column schema.")
        n_rows = raw.shape[0]
        def stored(value, what):
            return _positions([] if value is None else value, n_rows, what)

        train = stored(schema.raw_train_idx, "stored train split")
        test = stored(schema.raw_test_idx, "stored test split")
        active = np.ones(n_rows, dtype=bool)
        active[stored(schema.inactive_sample_idx, "stored inactive rows")] = False
        protected = list(meta["protected_feature_names"])
        if any(p not in raw.columns for p in protected):
            raise ValueError("The stored protected features are not columns of the raw data.")
        raw_extra, extra = {}, {}
        for entry in meta["extra_data"]:
            raw_extra[entry["name"]], extra[entry["name"]] = frames(entry)
            if list(raw_extra[entry["name"]].columns) != list(raw.columns):
                raise ValueError("The stored extra data %r does not match the raw data."
                                 % entry["name"])
        # Records of raw columns that the preprocessing replaced (absent from
        # files written before they were kept).
        replaced = {}
        for record in meta.get("replaced_columns", []):
            feature = Feature(**record)
            # No step replaces a role column, so a stored record holds no role.
            if (feature.name not in raw.columns or feature.name in data.columns
                    or any(feature.to_dict()[role] for role in _ROLE_FLAGS)):
                raise ValueError("The stored record of the replaced column %r does not match "
                                 "the data." % feature.name)
            replaced[feature.name] = feature.to_dict()
        return dict(raw=raw, data=data, raw_extra=raw_extra, extra=extra, schema=schema,
                    train=train, test=test, active=active, protected=protected,
                    splitted=bool(meta["splitted"]), replaced=replaced)

    @check_types
    def register(self, name: Optional[str] = None, override: bool = False,
                 tags: Optional[dict] = None):
        """Store the data set in the registry of the local MLflow store.

        Parameters
        ----------
        name : str, default None
            The registered name; None uses the data set's name. The same rules as
            for data set names apply.
        override : bool, default False
            Whether an existing registration of that name is replaced. Without
            it, a registered name raises ValueError.
        tags : dict, default None
            Tags kept with the data set (``col_schema.tags`` after loading it);
            None keeps the data set's current tags. Keys are text; values must be
            JSON values. The listing shows them as text next to "data_splits"
            (split name -> number of active samples) and "splitted".

        What is stored: the raw and preprocessed main and extra data, the column
        schema with split and inactive rows, and the protected features. A
        failure leaves the registry as it was.
        """
        self.__require_data()
        name = self.__name if name is None else name
        registry.check_registry_name(name)
        if tags is None:
            tags = self.__schema.tags or {}
        for key in tags:
            registry.check_tag_key(key)
        try:
            stored_tags = json.loads(json.dumps(tags, cls=NumpyEncoder))
        except (TypeError, ValueError) as exc:
            raise ValueError("Data set tags must hold JSON values: %s" % exc) from exc
        listing = {key: value if type(value) is str else str(value)
                   for key, value in stored_tags.items()}
        listing["data_splits"] = str(self.__split_sizes())
        listing["splitted"] = str(self.__splitted)
        with tempfile.TemporaryDirectory(prefix="trelvo_dataset_") as folder:
            self.__write_files(folder, name, stored_tags)
            registry.register_data_(name=name, artifact_dir=folder, tags=listing,
                                    override=bool(override))

    @check_types
    def list_registered_data(self, name: Optional[str] = None):
        """Table of the registered data sets, newest first.

        Columns "Name", "Id", "Updated Time" and "Tags" (a dict of tag key to
        text, with "data_splits" holding a dict literal of split name to sample
        count). Given a name, the table holds only that data set's row (none when
        it is not registered).
        """
        return registry.list_registered_data_(name=name)

    @check_types
    def load_registered_data(self, name: str):
        """Load the registered data set ``name``, replacing what the data set held.

        Data, extra data, schema (roles, types, split, inactive rows, tags) and
        protected features come back as registered, and the data set takes the
        registered name. An unknown name raises ValueError and changes nothing.
        """
        # The registry checks the name (only for what could change a path or a
        # search), so that every data set a store holds can be loaded.
        with tempfile.TemporaryDirectory(prefix="trelvo_dataset_") as folder:
            files, _ = registry.download_registered_data_(name=name, dst_dir=folder)
            try:
                state = self.__read_files(files)
            except (OSError, KeyError, TypeError, ValueError, pa.ArrowException) as exc:
                raise ValueError("The registered data set %r cannot be read: %s"
                                 % (name, exc)) from exc
        state["schema"].set_name(name)
        self.__install(**state)
        self.__name = name

    @check_types
    def delete_registered_data(self, name: str):
        """Remove the registered data set ``name`` and its files from the store."""
        registry.delete_registered_data_(name=name)
