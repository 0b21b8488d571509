"""Bins of the features of a data set for the slicing tests.

``get_slicing_bins`` cuts each column of a feature matrix into segments and
counts the rows of each segment. A numerical or date feature gets ascending
bin edges (k + 1 edges for k bins), a categorical feature the list of its
categories. The slicing tests compute the bins once on one subset and hand
the bins dict to later runs with ``method="precompute"``, so that every run
slices the data the same way.

Rows are assigned to bins by the inner edges: a value v lies in bin i when
``edges[i] <= v < edges[i + 1]``, the last bin being closed
(``edges[-2] <= v <= edges[-1]``); in numpy terms
``np.digitize(v, edges[1:-1], right=False)``. Values below the first edge
count in the first bin, values above the last edge in the last one. Missing
and infinite values are in no bin, so the counts of a feature sum to its
present rows. Counts are numbers of rows: sample weights do not enter them.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from trelvo import _core
from trelvo.testsuite.utils.partition_reads import PartitionColumns
from trelvo.utils.constants import CATEGORICAL, DATE, FEATURE_TYPES, MIXED, NUMERICAL
from trelvo.utils.threads import thread_count
from trelvo.utils.typecheck import check_types

__all__ = ["get_slicing_bins", "request_bins", "request_features", "SLICING_METHODS"]

SLICING_METHODS = ("uniform", "quantile", "auto-xgb1", "precompute")
_SEED = 0


@check_types
def get_slicing_bins(X, residuals, sample_weight=None, feature_names=None, feature_types=None,
                     method: str = "uniform", bins=10, n_estimators: int = 1000,
                     counts: bool = True):
    """Bin every column of ``X`` and count the rows of each bin.

    Args:
        X: 2-D array or data frame; its columns follow ``feature_names`` by
            position. Columns of mixed types (an object array) are read one
            by one with their declared type.
        residuals: 1-D array, one value per row (label minus prediction);
            used by "auto-xgb1" only.
        sample_weight: 1-D array of non-negative row weights or None; used
            by "auto-xgb1" only.
        feature_names: one name per column of ``X``. None: the column labels
            of a data frame (an array then needs names).
        feature_types: one of "numerical", "categorical", "mixed" or "date"
            per column. A mixed column is binned as categorical. None: date
            for datetime columns, numerical for numeric and boolean columns,
            categorical otherwise.
        method: how the edges of numerical and date features are placed.

            * "uniform": ``bins`` bins of equal width over the range of the
              present values;
            * "quantile": edges at the ``bins + 1`` quantiles
              ``np.linspace(0, 1, bins + 1)`` of the present values, ties
              merged (fewer bins);
            * "auto-xgb1": one XGBoost booster of depth-one trees
              (``n_estimators`` of them, fixed seed) is fitted to the
              residuals, with the sample weights, over all numerical and
              date features; a feature's edges are its minimum, one edge
              per distinct split of its trees (halfway between the largest
              value the split sends left and the smallest it sends right)
              and its maximum. A feature with no split gets one bin from
              minimum to maximum.
              ``bins`` is checked but the number of bins follows from the
              splits;
            * "precompute": ``bins`` is a dict from feature name to its bins
              (edges of a numerical or date feature, categories of a
              categorical one), as returned by an earlier call.

            Categorical features always get their sorted distinct present
            categories (for "precompute": the categories of the dict, as
            given).
        bins: number of bins (an int of at least 1), or the dict of
            "precompute".
        n_estimators: number of trees of "auto-xgb1".
        counts: False skips counting the rows of the bins (a caller that
            only needs the bins); ``counts_dict`` is then None.

    Returns:
        ``(bins_dict, counts_dict)``, both keyed by feature name in column
        order. ``bins_dict`` holds float edges for a numerical feature,
        ``datetime64[ns]`` edges for a date feature (computed on the int64
        nanoseconds, timezone-aware values in UTC) and a list of categories
        for a categorical one. A constant feature gets the single bin
        ``[v, v]``; a feature without any present value gets an empty edges
        array (or category list) and an empty counts array. ``counts_dict``
        holds the int64 number of rows per bin (per category, in the order
        of the bins).

    Raises:
        ValueError: an unknown method; ``bins`` not an int of at least 1
            (not a dict for "precompute"); a feature missing from the dict of
            "precompute", or whose edges are not at least two finite,
            non-decreasing values; mismatched lengths of ``X``,
            ``feature_names``, ``feature_types``, ``residuals`` or
            ``sample_weight``; an unknown feature type; values that do not
            fit the declared type; non-finite residuals or bad weights with
            "auto-xgb1".
    """
    if method not in SLICING_METHODS:
        raise ValueError(f"method must be one of {', '.join(repr(m) for m in SLICING_METHODS)}; "
                         f"got {method!r}.")
    if method == "precompute":
        if not isinstance(bins, dict):
            raise ValueError(f"bins must be a dict of feature bins with method 'precompute'; "
                             f"got {type(bins).__name__}.")
    elif isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < 1:
        raise ValueError(f"bins must be an integer of at least 1 with method {method!r}; got {bins!r}.")
    if method == "auto-xgb1" and n_estimators < 1:
        raise ValueError(f"n_estimators must be at least 1; got {n_estimators}.")

    columns, names = _columns(X, feature_names)
    n_rows = len(columns[0]) if columns else (len(X) if hasattr(X, "__len__") else 0)
    types = _types(columns, names, feature_types)
    residuals = _row_vector(residuals, "residuals", n_rows)
    if sample_weight is not None:
        sample_weight = _row_vector(sample_weight, "sample_weight", n_rows)

    # Each feature as either ("cat", series) or ("num"/"date", float/int64 values, present mask).
    prepared = {}
    for name, column, ftype in zip(names, columns, types):
        if ftype == DATE or (ftype == NUMERICAL and _is_datetime(column)):
            values, present = _date_values(column, name)
            prepared[name] = ("date", values, present)
        elif ftype == NUMERICAL:
            values, present = _numeric_values(column, name)
            prepared[name] = ("num", values, present)
        else:
            prepared[name] = ("cat", column, None)

    splits = {}
    if method == "auto-xgb1":
        splits = _booster_splits(prepared, residuals, sample_weight, n_estimators)

    bins_dict, counts_dict = {}, {}
    for name in names:
        kind, values, present = prepared[name]
        if kind == "cat":
            if method == "precompute":
                categories = _given_categories(bins, name)
            else:
                categories = _categories(values)
            bins_dict[name] = categories
            if counts:
                counts_dict[name] = _category_counts(values, categories)
            continue
        present_values = values[present]
        if method == "precompute":
            edges = _given_edges(bins, name, kind)
        elif method == "auto-xgb1":
            edges = _split_edges(present_values, splits.get(name, ()))
        else:
            edges = _computed_edges(present_values, method, int(bins))
        if counts:
            counts_dict[name] = _edge_counts(present_values, edges)
        bins_dict[name] = edges.astype("datetime64[ns]") if kind == "date" else edges.astype(float)
    return bins_dict, (counts_dict if counts else None)


def request_features(features):
    """The names that a slicing request ("X1", ("X1", "X2") or (("X1",), ("X2",))) names."""
    if features is None:
        return []
    if isinstance(features, str):
        features = (features,)
    names = []
    for element in features:
        names.extend((element,) if isinstance(element, str) else element)
    return list(dict.fromkeys(names))


def request_bins(dataset, data, X, residuals, sample_weight, names, method, bins, n_estimators,
                 counts=True):
    """``get_slicing_bins`` for the features ``names`` of one slicing request.

    ``counts`` as for ``get_slicing_bins``.

    "auto-xgb1" fits its trees to the model's inputs ``X`` together (the
    data set's ``feature_names``); every other method bins each column on
    its own, so only the requested columns of ``data`` (all columns, in the
    data set's ``all_feature_names`` order, or a ``PartitionColumns`` holding
    those requested) are binned, and a "precompute"
    dict needs entries for those features only.
    """
    if method == "auto-xgb1":
        return get_slicing_bins(X=X, residuals=residuals, sample_weight=sample_weight,
                                feature_names=list(dataset.feature_names),
                                feature_types=list(dataset.feature_types), method=method,
                                bins=bins, n_estimators=n_estimators, counts=counts)
    all_names = list(dataset.all_feature_names)
    positions = [all_names.index(name) for name in names]
    if isinstance(data, PartitionColumns):
        return get_slicing_bins(X=data.matrix(positions), residuals=residuals,
                                sample_weight=sample_weight, feature_names=list(names),
                                feature_types=[dataset.all_feature_types[i] for i in positions],
                                method=method, bins=bins, n_estimators=n_estimators,
                                counts=counts)
    matrix = np.asarray(data)
    if positions and positions == list(range(positions[0], positions[0] + len(positions))):
        # neighbouring columns: a view of them, not a copy of the matrix
        columns = matrix[:, positions[0]:positions[0] + len(positions)]
    else:
        columns = matrix[:, positions]
    return get_slicing_bins(X=columns, residuals=residuals,
                            sample_weight=sample_weight, feature_names=list(names),
                            feature_types=[dataset.all_feature_types[i] for i in positions],
                            method=method, bins=bins, n_estimators=n_estimators, counts=counts)


# ---------------------------------------------------------------- inputs

def _columns(X, feature_names):
    """The columns of ``X`` as pandas series, with their names."""
    if isinstance(X, pd.DataFrame):
        columns = [X.iloc[:, j].reset_index(drop=True) for j in range(X.shape[1])]
        default = [str(c) for c in X.columns]
    else:
        array = np.asarray(X)
        if array.ndim != 2:
            raise ValueError(f"X must be a 2-D array or a data frame; got {array.ndim} dimension(s).")
        columns = [pd.Series(array[:, j]) for j in range(array.shape[1])]
        default = None
    if feature_names is None:
        if default is None:
            raise ValueError("feature_names must be given when X is an array.")
        names = default
    else:
        names = list(feature_names)
    if len(names) != len(columns):
        raise ValueError(f"X has {len(columns)} column(s) but feature_names has {len(names)} name(s).")
    if len(set(names)) != len(names):
        raise ValueError("feature_names must be distinct.")
    return columns, names


def _types(columns, names, feature_types):
    if feature_types is None:
        return [DATE if _is_datetime(c) else
                NUMERICAL if pd.api.types.is_numeric_dtype(c.dtype) or pd.api.types.is_bool_dtype(c.dtype)
                else CATEGORICAL for c in columns]
    types = list(feature_types)
    if len(types) != len(names):
        raise ValueError(f"feature_types has {len(types)} type(s) for {len(names)} feature(s).")
    for name, ftype in zip(names, types):
        if ftype not in FEATURE_TYPES:
            raise ValueError(f"Feature {name!r} has unknown type {ftype!r}; "
                             f"expected one of {', '.join(FEATURE_TYPES)}.")
    # A mixed column holds numbers and text together: it is binned by its categories.
    return [CATEGORICAL if t == MIXED else t for t in types]


def _row_vector(values, label, n_rows):
    array = np.asarray(values)
    if array.ndim == 2 and 1 in array.shape:
        array = array.ravel()
    if array.ndim != 1 or len(array) != n_rows:
        raise ValueError(f"{label} must be a 1-D array with one value per row of X ({n_rows}); "
                         f"got shape {np.shape(values)}.")
    try:
        return array.astype(float)
    except (TypeError, ValueError):
        raise ValueError(f"{label} must hold numbers.") from None


def _is_datetime(column):
    return pd.api.types.is_datetime64_any_dtype(column.dtype)


def _numeric_values(column, name):
    """Float values of a numerical column and the mask of its finite ones."""
    try:
        if column.dtype == object:
            column = pd.to_numeric(column, errors="raise")
        values = column.to_numpy(dtype=float, na_value=np.nan)
    except (TypeError, ValueError):
        raise ValueError(f"Feature {name!r} is declared numerical but holds values that are not "
                         f"numbers.") from None
    return values, np.isfinite(values)


def _date_values(column, name):
    """int64 nanoseconds of a date column (UTC for aware values) and the mask of non-missing ones."""
    try:
        dates = pd.to_datetime(column)
        if getattr(dates.dt, "tz", None) is not None:
            dates = dates.dt.tz_convert("UTC").dt.tz_localize(None)
        dates = dates.astype("datetime64[ns]")
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"Feature {name!r} is declared a date but holds values that are not dates.") from None
    present = dates.notna().to_numpy()
    return dates.to_numpy().view(np.int64), present


# ---------------------------------------------------------------- edges

def _computed_edges(values, method, bins):
    """Uniform or quantile edges of the present values (float or int64)."""
    if values.size == 0:
        return values[:0].copy()
    lo, hi = values.min(), values.max()
    if lo == hi:
        return np.array([lo, hi])
    if method == "uniform":
        edges = np.linspace(float(lo), float(hi), bins + 1)
    else:
        edges = np.quantile(values, np.linspace(0.0, 1.0, bins + 1))
    if values.dtype.kind == "i":
        # Dates: edges on whole nanoseconds, the ends exactly the extremes.
        edges = np.round(edges).astype(np.int64)
        edges[0], edges[-1] = lo, hi
        edges = np.maximum.accumulate(edges)
    return np.unique(edges)


def _split_edges(values, cuts):
    """Minimum, one edge per booster split that parts the present values, maximum.

    A tree sends a row left when the single-precision offset of its value
    from the minimum is below the cut. Each edge lies halfway between the
    largest value sent left and the smallest sent right, so the bins part
    the rows exactly as the trees do.
    """
    if values.size == 0:
        return values[:0].copy()
    ordered = np.sort(values)
    lo, hi = ordered[0], ordered[-1]
    if lo == hi or len(cuts) == 0:
        return np.array([lo, hi], dtype=values.dtype)
    offsets = (ordered - lo).astype(float).astype(np.float32)
    right = np.searchsorted(offsets, np.asarray(cuts, dtype=np.float32), side="left")
    right = np.unique(right[(right > 0) & (right < ordered.size)])
    below, above = ordered[right - 1], ordered[right]
    parts = below < above
    below, above = below[parts], above[parts]
    if values.dtype.kind == "i":
        inner = below + (above - below) // 2
        inner = np.where(inner > below, inner, above)
    else:
        inner = below + (above - below) / 2.0
        inner = np.where(inner > below, inner, above)
    return np.concatenate([[lo], np.unique(inner), [hi]]).astype(values.dtype)


def _booster_splits(prepared, residuals, sample_weight, n_estimators):
    """Split values of a depth-one booster on the residuals, per feature, as offsets from its minimum."""
    features, matrix = [], []
    for name, (kind, values, present) in prepared.items():
        if kind == "cat" or not present.any():
            continue
        lo, hi = values[present].min(), values[present].max()
        if lo == hi:
            continue
        # Offsets from the minimum keep the booster's single precision spent on the range.
        shifted = (values - lo).astype(float)
        shifted[~present] = np.nan
        features.append(name)
        matrix.append(shifted)
    if not features:
        return {}
    if not np.isfinite(residuals).all():
        raise ValueError("residuals must be finite with method 'auto-xgb1'.")
    if sample_weight is not None and not (np.isfinite(sample_weight).all() and (sample_weight >= 0).all()):
        raise ValueError("sample_weight must hold finite, non-negative values.")

    import xgboost

    from trelvo.testsuite.diagnose._helper_threads import helper_thread_count

    # One thread on small data, where a full pool mostly waits; these
    # depth-one hist trees come out the same on any number of threads.
    model = xgboost.XGBRegressor(n_estimators=n_estimators, max_depth=1, random_state=_SEED,
                                 tree_method="hist", verbosity=0,
                                 n_jobs=helper_thread_count(len(residuals)))
    model.fit(np.column_stack(matrix), residuals, sample_weight=sample_weight)
    trees = model.get_booster().trees_to_dataframe()
    trees = trees[trees["Feature"] != "Leaf"]
    splits = {}
    for code, group in trees.groupby("Feature"):
        splits[features[int(code[1:])]] = np.unique(group["Split"].to_numpy(dtype=np.float32))
    return splits


def _given_edges(bins, name, kind):
    """The edges of ``name`` in a precomputed bins dict, checked."""
    if name not in bins:
        raise ValueError(f"Feature {name!r} is missing from the precomputed bins.")
    given = bins[name]
    try:
        if kind == "date":
            edges = pd.to_datetime(np.asarray(given).ravel()).as_unit("ns")
            if edges.tz is not None:
                edges = edges.tz_convert("UTC").tz_localize(None)
            if edges.size and edges.isna().any():
                raise ValueError
            edges = edges.to_numpy().view(np.int64)
        else:
            edges = np.asarray(given, dtype=float).ravel()
            if not np.isfinite(edges).all():
                raise ValueError
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"Precomputed bins of feature {name!r} must be finite "
                         f"{'dates' if kind == 'date' else 'numbers'}.") from None
    # An empty array stands for a feature that had no present value when the bins were made.
    if edges.size == 1:
        raise ValueError(f"Precomputed bins of feature {name!r} need at least two edges.")
    if (np.diff(edges) < 0).any():
        raise ValueError(f"Precomputed bins of feature {name!r} must be non-decreasing.")
    return edges


def _edge_counts(values, edges):
    if edges.size < 2:
        return np.zeros(0, dtype=np.int64)
    values = np.ascontiguousarray(values)
    inner = np.ascontiguousarray(edges[1:-1].astype(values.dtype))
    codes = _core.segment_index(values, inner, thread_count())
    return np.bincount(codes, minlength=edges.size - 1).astype(np.int64)


# ---------------------------------------------------------------- categories

def _categories(column):
    """Sorted distinct present values: numbers by value first, then the others by text."""
    present = column[column.notna()]
    distinct = pd.unique(present.to_numpy())
    values = distinct.tolist() if isinstance(distinct, np.ndarray) else list(distinct)
    try:
        return sorted(values)
    except TypeError:
        numbers = sorted(v for v in values if _is_number(v))
        others = sorted((v for v in values if not _is_number(v)), key=str)
        return numbers + others


def _is_number(value):
    return isinstance(value, (int, float, np.number)) and not isinstance(value, bool)


def _given_categories(bins, name):
    if name not in bins:
        raise ValueError(f"Feature {name!r} is missing from the precomputed bins.")
    given = bins[name]
    if isinstance(given, (str, bytes)) or not hasattr(given, "__iter__"):
        raise ValueError(f"Precomputed bins of categorical feature {name!r} must be a list of categories.")
    categories = list(given)
    if len(pd.unique(pd.Series(categories, dtype=object))) != len(categories):
        raise ValueError(f"Precomputed categories of feature {name!r} must be distinct.")
    return categories


def _category_counts(column, categories):
    if not categories:
        return np.zeros(0, dtype=np.int64)
    codes = pd.Categorical(column.astype(object), categories=pd.Index(categories, dtype=object)).codes
    return np.bincount(codes[codes >= 0], minlength=len(categories)).astype(np.int64)
