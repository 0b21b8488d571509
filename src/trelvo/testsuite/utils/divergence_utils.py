"""Distances between two samples and the feature-by-feature drift table.

* ``ecdf(a)``: distinct values of a sample and the cumulative share at each.
* ``_calculate_distance_metric(X, Y, distance_metric, psi_method, psi_bins)``:
  one distance between two samples of one variable, as ``(score, p_value)``:
  the population stability index of ``Y`` against ``X`` ("PSI", ``X`` sets
  the buckets), the first Wasserstein distance of the standardised samples
  ("WD1") or the two-sample Kolmogorov-Smirnov statistic with its p-value
  ("KS"); ``p_value`` is None except for "KS". Missing values are dropped.
  Numeric samples are measured on ordinal codes (a value's code is the number
  of distinct pooled values below it), so only the order of the values and
  their ties count.
* ``_calculate_psi``: the population stability index of two samples, with
  "uniform" or "quantile" buckets.
* ``energy_dist(X, Y)``: energy distance of two multivariate samples, computed
  by the engine without forming a distance matrix.
* ``get_data_distance``: the drift table of two samples over many features,
  largest distance first, with a summary bar chart and one chart per feature.
  Samples are two-dimensional arrays or data frames; a data frame is worked
  on column by column, so numeric columns stay float arrays next to its text
  columns and are measured on their codes whatever the other columns are.

The leading underscore of ``_calculate_distance_metric`` and
``_calculate_psi`` marks helpers; other modules import them by name.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from trelvo import _core
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.typecheck import check_types

__all__ = ["ecdf", "energy_dist", "get_data_distance", "_calculate_distance_metric", "_calculate_psi"]

DISTANCE_METRICS = ("PSI", "WD1", "KS")
PSI_BUCKET_TYPES = ("uniform", "quantile")
ZERO_SHARE = 0.0001
PERCENT_SCALE = 100


def _unsupported_metric(distance_metric) -> ValueError:
    return ValueError("Distance metric `%s` is not supported." % (distance_metric,))


def _check_psi_options(buckettype, buckets) -> None:
    if buckettype not in PSI_BUCKET_TYPES:
        raise ValueError('PSI bucket type %r is not supported; use "uniform" or "quantile".'
                         % (buckettype,))
    if buckets < 1:
        raise ValueError("The number of PSI buckets must be at least 1, got %d." % buckets)


# --------------------------------------------------------------------------
# Empirical distribution and energy distance
# --------------------------------------------------------------------------

def ecdf(a):
    """``(values, shares)``: sorted distinct values of ``a`` and the fraction of
    the sample less than or equal to each (the last share is 1.0)."""
    values, counts = np.unique(a, return_counts=True)
    running = np.cumsum(counts)
    if running.size == 0:
        return values, running.astype(float)
    return values, running / running[-1]


def energy_dist(X, Y):
    """Energy distance ``2 mean(Dxy) - mean(Dxx) - mean(Dyy)`` of two samples.

    ``X`` (n x d) and ``Y`` (m x d) hold one observation per row; the means are
    over the full Euclidean distance matrices (zero diagonals included), and no
    square root is taken. No matrix is formed: memory stays O(d).

    Raises:
        ValueError: an input is not two-dimensional, has no rows, or the
            column counts differ.
    """
    x = np.ascontiguousarray(X, dtype=np.float64)
    y = np.ascontiguousarray(Y, dtype=np.float64)
    return float(_core.energy_distance(x, y))


# --------------------------------------------------------------------------
# Population stability index
# --------------------------------------------------------------------------
#
# Buckets are counted the way numpy's histogram counts with explicit edges:
# bucket j holds e_j <= v < e_(j+1), the last bucket also v == e_b, values
# outside the edges are counted nowhere. On a sorted sample that is a binary
# search per edge.

def _percent_positions(buckets):
    """0, 100/b, 200/b, ... 100 (division first)."""
    return (np.arange(buckets + 1) / buckets) * PERCENT_SCALE


def scale_range(_input, _min, _max):
    """Rescale the percent positions ``_input`` in place onto [_min, _max]."""
    _input += -np.min(_input)
    # A sample with one distinct value gives _max == _min: the quotient is
    # infinite and every edge becomes _min.
    with np.errstate(divide="ignore"):
        _input /= np.max(_input) / (_max - _min)
    _input += _min
    return _input


def sub_psi(e_perc, a_perc):
    """Per-bucket terms (e - a) ln(e / a), a share of exactly 0 taken as 0.0001."""
    a_perc = np.where(a_perc == 0, ZERO_SHARE, a_perc)
    e_perc = np.where(e_perc == 0, ZERO_SHARE, e_perc)
    return (e_perc - a_perc) * np.log(e_perc / a_perc)


def _sorted_counts(sorted_values, edges):
    """Bucket counts of an ascending sample over ascending edges."""
    below = np.searchsorted(sorted_values, edges[:-1], side="left")
    last = np.searchsorted(sorted_values, edges[-1:], side="right")
    return np.diff(np.concatenate([below, last]))


def _code_counts(sorted_values, distinct, edges):
    """Bucket counts of the ordinal codes of an ascending sample.

    The code of a value is its index in ``distinct`` (the ascending distinct
    pooled values). Codes are integers, so "code < e" means "code <
    ceil(e)", that is "value < distinct[ceil(e)]", and "code <= e" means
    "value <= distinct[floor(e)]": the counts come from binary searches on the
    raw sorted sample, without coding every value.
    """
    n, k = len(sorted_values), len(distinct)
    lows = np.ceil(edges[:-1])
    idx = np.clip(lows, 0, k - 1).astype(np.intp)
    below = np.searchsorted(sorted_values, distinct[idx], side="left")
    below = np.where(lows >= k, n, below)        # lows <= 0 search distinct[0]: 0
    top = np.floor(edges[-1])
    if top < 0:
        last = 0
    elif top >= k - 1:
        last = n
    else:
        last = np.searchsorted(sorted_values, distinct[int(top)], side="right")
    return np.diff(np.append(below, last))


def _psi_from_counts(expected_counts, n_expected, actual_counts, n_actual):
    # The divisors are the whole sample sizes, values outside the edges included.
    return np.sum(sub_psi(expected_counts / n_expected, actual_counts / n_actual))


def psi(expected_array, actual_array, buckets, buckettype="uniform"):
    """Population stability index of two one-dimensional samples (NaN if one is empty)."""
    expected = np.sort(np.asarray(expected_array, dtype=np.float64).ravel())
    actual = np.sort(np.asarray(actual_array, dtype=np.float64).ravel())
    if expected.size == 0 or actual.size == 0:
        return np.nan
    positions = _percent_positions(buckets)
    if buckettype == "uniform":
        edges = scale_range(positions, expected[0], expected[-1])
    else:
        edges = np.percentile(expected, positions)
    return _psi_from_counts(_sorted_counts(expected, edges), expected.size,
                            _sorted_counts(actual, edges), actual.size)


@check_types
def _calculate_psi(expected, actual, buckettype: str = "uniform", buckets: int = 10, axis: int = 0):
    """Population stability index of ``actual`` against ``expected``.

    One-dimensional samples (their lengths may differ) give a float. Two
    two-dimensional arrays give one index per column (``axis`` 0) or per row
    (``axis`` 1), each slice's buckets taken from that slice of ``expected``; a
    single column or row gives a float. ``buckettype`` "uniform": ``buckets``
    equal-width buckets from the expected minimum to its maximum; "quantile":
    the expected sample's percentiles at 0, 100/b, ... 100. A bucket share of 0
    counts as 0.0001. An empty sample gives NaN.

    Raises:
        TypeError: ``buckettype`` not a str, ``buckets`` or ``axis`` not an int.
        ValueError: an unknown bucket type, fewer than 1 bucket, an ``axis``
            other than 0 and 1, or inputs of different or unsupported shapes.
    """
    _check_psi_options(buckettype, buckets)
    expected, actual = np.asarray(expected), np.asarray(actual)
    if expected.ndim == 1 and actual.ndim == 1:
        return float(psi(expected, actual, buckets, buckettype))
    if expected.ndim != 2 or actual.ndim != 2:
        raise ValueError("expected and actual must both be one-dimensional or both "
                         "two-dimensional, got %d and %d dimensions." % (expected.ndim, actual.ndim))
    if axis not in (0, 1):
        raise ValueError("axis must be 0 (one index per column) or 1 (one per row), got %d." % axis)
    if expected.shape[1 - axis] != actual.shape[1 - axis]:
        raise ValueError("expected and actual must have the same number of %s, got %d and %d."
                         % ("columns" if axis == 0 else "rows",
                            expected.shape[1 - axis], actual.shape[1 - axis]))
    n_slices = expected.shape[1 - axis]
    if axis == 1:
        expected, actual = expected.T, actual.T
    if n_slices == 1:
        return float(psi(expected[:, 0], actual[:, 0], buckets, buckettype))
    return np.array([psi(expected[:, j], actual[:, j], buckets, buckettype) for j in range(n_slices)],
                    dtype=np.float64)


# --------------------------------------------------------------------------
# One distance between two samples
# --------------------------------------------------------------------------

def _drop_missing(values):
    values = np.asarray(values)
    if values.dtype.kind in "biu":
        return values
    missing = pd.isna(values)
    return values[~missing] if missing.any() else values


_REAL_TYPES = (int, float, np.integer, np.floating)
_BOOL_TYPES = (bool, np.bool_)


def _real_type(t) -> bool:
    return issubclass(t, _REAL_TYPES) and not issubclass(t, _BOOL_TYPES)


def _all_real_numbers(values) -> bool:
    """True when every value is an int or a float (numpy's too), booleans excluded."""
    if values.dtype != object:
        return values.size == 0 or _real_type(values.dtype.type)
    # One check per distinct type, not per value.
    return all(_real_type(t) for t in set(map(type, values)))


def _sorted_text_codes(values):
    """``(distinct, codes)`` of a 1-D object array that holds only text, else None.

    ``distinct`` holds the distinct texts in ascending order (``np.unique``'s
    order) and ``codes`` the index of each value in it; the values are hashed
    rather than sorted, and only the distinct texts are sorted.
    """
    if values.dtype != object or pd.api.types.infer_dtype(values, skipna=False) != "string":
        return None
    codes, uniques = pd.factorize(values)
    uniques = np.asarray(uniques, dtype=object)
    order = np.argsort(uniques)
    rank = np.empty(order.size, dtype=np.intp)
    rank[order] = np.arange(order.size)
    return uniques[order], rank[codes]


def _text_codes(x, y):
    """Ordinal codes of two samples that hold only text: ``(xs, ys, distinct)``, else None.

    ``xs`` and ``ys`` are the sorted codes of the values among the distinct
    pooled texts and ``distinct`` the codes 0..k-1, so that they stand in for
    the texts.
    """
    if x.dtype != object or y.dtype != object:
        return None
    coded = _sorted_text_codes(np.concatenate([x, y]))
    if coded is None:
        return None
    distinct, codes = coded
    return np.sort(codes[:x.size]), np.sort(codes[x.size:]), np.arange(distinct.size)


class _Ranked:
    """Two samples, sorted, and the scale on which they are measured.

    ``distinct`` holds the ascending distinct pooled values when the samples
    are measured on their ordinal codes, and is None when they are measured on
    their raw (float) values. The codes themselves are formed only where a
    metric needs every one of them.
    """

    __slots__ = ("xs", "ys", "distinct")

    def __init__(self, x, y):
        numeric = x.dtype.kind in "iufc" and y.dtype.kind in "iufc"
        if numeric:
            # Numbers are measured on the ordinal codes of the pooled values.
            self.xs, self.ys = np.sort(x), np.sort(y)
        elif (x.dtype == object or y.dtype == object) and _all_real_numbers(x) and _all_real_numbers(y):
            # Numbers held in an object array are measured on their raw values.
            self.xs, self.ys = np.sort(x.astype(np.float64)), np.sort(y.astype(np.float64))
            self.distinct = None
            return
        else:
            # Text, booleans, dates and other values: ordinal codes of their order.
            coded = _text_codes(x, y)
            if coded is not None:
                self.xs, self.ys, self.distinct = coded
                return
            if x.dtype != y.dtype:
                x, y = x.astype(object), y.astype(object)
            try:
                self.xs, self.ys = np.sort(x), np.sort(y)
            except TypeError as err:
                raise TypeError("The values of the two samples cannot be ordered against each "
                                "other (%s); pass numbers or values of one kind." % err) from None
        pooled = np.concatenate([self.xs, self.ys])
        if pooled.dtype != object:
            pooled.sort(kind="stable")      # two ascending runs: a merge
        else:
            pooled.sort()
        keep = np.empty(pooled.size, dtype=bool)
        keep[:1] = True
        np.not_equal(pooled[1:], pooled[:-1], out=keep[1:])
        self.distinct = pooled[keep]

    def values(self):
        """The sorted values measured: codes (as floats) or raw values."""
        if self.distinct is None:
            return self.xs, self.ys
        return (np.searchsorted(self.distinct, self.xs).astype(np.float64),
                np.searchsorted(self.distinct, self.ys).astype(np.float64))

    def psi(self, buckettype, buckets):
        if self.distinct is None:
            return psi(self.xs, self.ys, buckets, buckettype)
        positions = _percent_positions(buckets)
        if buckettype == "uniform":
            low, high = np.searchsorted(self.distinct, self.xs[[0, -1]]).astype(np.float64)
            edges = scale_range(positions, low, high)
        else:
            codes_x = np.searchsorted(self.distinct, self.xs).astype(np.float64)
            edges = np.percentile(codes_x, positions)
        return _psi_from_counts(_code_counts(self.xs, self.distinct, edges), self.xs.size,
                                _code_counts(self.ys, self.distinct, edges), self.ys.size)

    def wd1(self):
        vx, vy = self.values()
        from sklearn.preprocessing import StandardScaler

        scaler = StandardScaler().fit(np.concatenate([vx, vy]).reshape(-1, 1))
        from scipy.stats import wasserstein_distance

        return wasserstein_distance(scaler.transform(vx.reshape(-1, 1)).ravel(),
                                    scaler.transform(vy.reshape(-1, 1)).ravel())

    def ks(self):
        from scipy.stats import ks_2samp

        result = ks_2samp(*self.values())
        return float(result.statistic), float(result.pvalue)


@check_types
def _calculate_distance_metric(X, Y, distance_metric: str = "PSI", psi_method: str = "uniform",
                               psi_bins: int = 10):
    """``(metric_score, p_value)`` between the samples ``X`` and ``Y`` of one variable.

    Missing values (NaN, None, NaT) are dropped from each sample. Numeric
    samples are measured on their pooled ordinal codes; numbers in an object
    array on their raw values; text, booleans and dates on the codes of their
    order. "PSI" is the stability index of ``Y`` against ``X`` with
    ``psi_method`` buckets ("uniform" or "quantile") and ``psi_bins`` of them;
    "WD1" the first Wasserstein distance after standardising with the pooled
    mean and standard deviation; "KS" the two-sided Kolmogorov-Smirnov
    statistic. ``p_value`` is the KS p-value, None for the other metrics. A
    sample that is empty once its missing values are dropped gives NaN.

    Raises:
        TypeError: an argument of the wrong exact type, or values that cannot
            be ordered against each other.
        ValueError: "Distance metric `<name>` is not supported." for a name
            other than "PSI", "WD1" and "KS"; for "PSI", an unknown bucket type
            or fewer than 1 bucket.
    """
    if distance_metric not in DISTANCE_METRICS:
        raise _unsupported_metric(distance_metric)
    if distance_metric == "PSI":
        _check_psi_options(psi_method, psi_bins)
    return _distance(X, Y, distance_metric, psi_method, psi_bins)


def _distance(X, Y, distance_metric, psi_method, psi_bins):
    """``_calculate_distance_metric`` on checked arguments."""
    score, p_value, _ = _ranked_distance(X, Y, distance_metric, psi_method, psi_bins)
    return score, p_value


def _ranked_distance(X, Y, distance_metric, psi_method, psi_bins):
    """``(metric_score, p_value, ordered)``: the distance, and the two samples of
    real numbers without their missing values, each sorted ascending, where the
    metric sorted them (None otherwise)."""
    x, y = _drop_missing(X), _drop_missing(Y)
    if x.size == 0 or y.size == 0:
        return np.nan, (np.nan if distance_metric == "KS" else None), None
    if distance_metric == "KS" and x.dtype.kind in "iufc" and y.dtype.kind in "iufc":
        # Ordinal codes keep the order and the ties of numbers: the statistic
        # and its p-value are those of the raw numbers, so no coding is needed.
        from scipy.stats import ks_2samp

        result = ks_2samp(x, y)
        return float(result.statistic), float(result.pvalue), None
    ranked = _Ranked(x, y)
    ordered = (ranked.xs, ranked.ys) if x.dtype.kind in "iuf" and y.dtype.kind in "iuf" else None
    if distance_metric == "PSI":
        return float(ranked.psi(psi_method, psi_bins)), None, ordered
    if distance_metric == "WD1":
        return float(ranked.wd1()), None, ordered
    statistic, p_value = ranked.ks()
    return statistic, p_value, ordered


# --------------------------------------------------------------------------
# Drift table
# --------------------------------------------------------------------------

def _hide_value_axis_line(chart):
    chart.yAxis[0].axisLine = {"show": False}


# Label of the missing values of an object column in a share chart (numpy's text of NaN).
_MISSING_LABEL = "nan"


def _shares(codes, k):
    counts = np.bincount(codes, minlength=k)
    return counts / np.sum(counts) if codes.size else np.zeros(k, dtype=np.float64)


def _share_chart(x_col, y_col, x_name, y_name):
    """Bars of each value's share in either sample, over the union of the values.

    Shares are of every row of a sample. The missing values (None, NaN, NaT)
    of object columns form one last category, "nan", as the NaN of a float
    column does: text cannot be sorted together with them.
    """
    import figvane as mc

    n_x = len(x_col)
    pooled = np.hstack([x_col, y_col])
    missing = pd.isna(pooled) if pooled.dtype == object else None
    if missing is not None and not missing.any():
        missing = None
    present = pooled if missing is None else pooled[~missing]
    coded = _sorted_text_codes(present)
    if coded is not None:
        ticks, codes = coded
    else:
        ticks, codes = np.unique(present, return_inverse=True)
    k = ticks.size
    if missing is not None:
        with_missing = np.full(pooled.size, k, dtype=np.intp)
        with_missing[~missing] = codes
        codes = with_missing
        ticks = np.append(ticks.astype(object), _MISSING_LABEL)
        k += 1
    shares = [_shares(codes[:n_x], k), _shares(codes[n_x:], k)]
    labels_all = np.repeat(np.array([x_name, y_name], dtype=object), k)
    chart = mc.barplot(x=np.hstack([ticks, ticks]), y=np.hstack(shares), label=labels_all,
                       label_order=[x_name, y_name], orient="vertical")
    chart.set_yaxis(axis_name="Percentage")
    _hide_value_axis_line(chart)
    return chart


def __getattr__(name):
    # figvane, which only the charts need, is imported on the first chart
    if name == "mc":
        import figvane

        return figvane
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def kde_samples(samples, names, **kwargs):
    """figvane's density chart of ``samples`` taken as they are, one curve per name."""
    from figvane.plot.line import kde_samples as chart

    return chart(samples, names, **kwargs)


def _density_chart(x_col, y_col, x_name, y_name):
    import figvane as mc

    if isinstance(x_name, str) and isinstance(y_name, str) and x_name != y_name:
        # Two names: the chart takes the samples as they are, without joining and regrouping them.
        chart = kde_samples([x_col, y_col], [x_name, y_name], common_norm=False, fill_area=True)
    else:
        sides = np.repeat(np.array([0, 1], dtype=np.int8), [len(x_col), len(y_col)])
        labels_all = np.array([x_name, y_name], dtype=object)[sides]
        chart = mc.kdeplot(x=np.concatenate([x_col, y_col]).astype(float, copy=False),
                           label=labels_all, label_order=[x_name, y_name], common_norm=False,
                           fill_area=True)
    _hide_value_axis_line(chart)
    return chart


def _two_dimensional(data):
    return data if isinstance(data, pd.DataFrame) else np.asarray(data)


def _numeric_matrix(data) -> bool:
    """Whether the matrix of a sample is numeric (a frame's: every column numeric)."""
    if isinstance(data, pd.DataFrame):
        return all(pd.api.types.is_numeric_dtype(t) for t in data.dtypes)
    return bool(np.issubdtype(data.dtype, np.number))


def _frame_column(series):
    """A frame's column as measured: numbers (booleans and nullable numbers too) as
    float64 with NaN for missing values, any other column as objects."""
    if pd.api.types.is_numeric_dtype(series.dtype):
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    return series.to_numpy(dtype=object)


def _sample_columns(data):
    """The columns of one sample as 1-D arrays, as they are measured.

    A two-dimensional array gives its columns. A data frame gives one array
    per column without stacking them (see ``_frame_column``): a numeric
    column is the same float array whatever the frame's other columns are.
    """
    if not isinstance(data, pd.DataFrame):
        return [data[:, j] for j in range(data.shape[1])]
    return [_frame_column(data.iloc[:, j]) for j in range(data.shape[1])]


def _object_frame(data) -> bool:
    """Whether ``data`` is a frame whose matrix would be an object matrix (a column not numeric)."""
    return isinstance(data, pd.DataFrame) and not _numeric_matrix(data)


def _share_values(data, j, column, object_frame):
    """The values of column ``j`` of a sample as its share chart labels them.

    The labels are those of the matrix the data set builds from a frame: the
    object matrix of a frame with a column that is not numeric holds the
    numbers and booleans of a numpy column as Python numbers (1 and True
    rather than 1.0). Any other column is charted as measured, ``column``.
    """
    if object_frame:
        dtype = data.dtypes.iloc[j]
        if isinstance(dtype, np.dtype) and dtype.kind in "biuf":
            return data.iloc[:, j].to_numpy(dtype=object)
    return column


def _feature_distances(X, Y, feature_names, distance_metric, psi_method, psi_bins):
    """The distance of every feature, in the order of ``feature_names``.

    ``X`` and ``Y`` are two-dimensional arrays or data frames (see
    ``get_data_distance``); the arguments are not checked.
    """
    x_cols, y_cols = _sample_columns(X), _sample_columns(Y)
    return np.array([_distance(x_cols[j], y_cols[j], distance_metric, psi_method, psi_bins)[0]
                     for j in range(len(feature_names))], dtype=np.float64)


@check_types
def get_data_distance(X, Y, x_name="Sample-X", y_name="Sample-Y", feature_names=None, feature_types=None,
                      distance_metric: str = "PSI", psi_method: str = "uniform", psi_bins: int = 10,
                      top_n: int = 30):
    """Compare two samples feature by feature.

    ``X`` and ``Y`` are two-dimensional arrays or data frames with the same
    columns (their row counts may differ). Each feature's distance is computed
    as by ``_calculate_distance_metric``. A data frame is read one column at a
    time: a numeric column (booleans and nullable numbers too, missing values
    as NaN) is measured as a float array on its ordinal codes, whatever the
    frame's other columns are, and any other column as an array of objects.
    ``feature_names`` defaults to X0, X1, ...; ``feature_types`` to numerical
    for every column of a numeric ``X`` and categorical otherwise (a feature is
    categorical when its type equals the categorical constant).

    Returns ``(metric_scores, options_all)``: the dict from feature name to its
    distance, largest first (NaN last), and ``{"summary": bar chart of the
    ``top_n`` largest distances, "density": {feature name: chart}}``, where a
    numerical feature gets the two density curves and a categorical one the
    bars of each value's share, every chart with a legend. Share bars label
    the values as the matrix the data set builds from a frame holds them (a
    frame with text holds 1 and True, an all-numeric one 1.0); the missing
    values of an object column form the last bar, "nan".

    Raises:
        TypeError: ``distance_metric`` or ``psi_method`` not a str, ``psi_bins``
            or ``top_n`` not an int.
        ValueError: "Two samples must have same dimensions." for different
            column counts; "Distance metric `<name>` is not supported."; for
            "PSI", an unknown bucket type or fewer than 1 bucket.
    """
    import figvane as mc

    X, Y = _two_dimensional(X), _two_dimensional(Y)
    if X.ndim != 2 or Y.ndim != 2:
        raise ValueError("X and Y must be two-dimensional arrays (one row per observation), "
                         "got %d and %d dimensions." % (X.ndim, Y.ndim))
    if X.shape[1] != Y.shape[1]:
        raise ValueError("Two samples must have same dimensions.")
    if distance_metric not in DISTANCE_METRICS:
        raise _unsupported_metric(distance_metric)
    if distance_metric == "PSI":
        _check_psi_options(psi_method, psi_bins)
    if feature_names is None:
        feature_names = ["X%d" % j for j in range(X.shape[1])]
    if feature_types is None:
        default_type = NUMERICAL if _numeric_matrix(X) else CATEGORICAL
        feature_types = [default_type] * X.shape[1]

    x_cols, y_cols = _sample_columns(X), _sample_columns(Y)
    scores = np.zeros(len(feature_names), dtype=np.float64)
    density = {}
    x_objects, y_objects = _object_frame(X), _object_frame(Y)
    # Each column's chart is drawn right after its distance, so that a density
    # chart reads the samples the distance has just sorted.
    for j, name in enumerate(feature_names):
        x_col, y_col = x_cols[j], y_cols[j]
        scores[j], _, ordered = _ranked_distance(x_col, y_col, distance_metric, psi_method, psi_bins)
        if feature_types[j] == CATEGORICAL:
            chart = _share_chart(_share_values(X, j, x_col, x_objects),
                                 _share_values(Y, j, y_col, y_objects), x_name, y_name)
        else:
            chart = _density_chart(*(ordered or (x_col, y_col)), x_name, y_name)
        chart.set_legend()
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_name=name)
        chart.set_title("Density Comparison (" + distance_metric + " = "
                        + format(float(scores[j]), "0.4f") + ")")
        density[name] = chart.render()
    sort_idx = np.argsort(scores * -1)
    names_sorted = [feature_names[i] for i in sort_idx]
    scores_sorted = scores[sort_idx]

    options_all = {}
    summary = mc.barplot(x=names_sorted[:top_n][::-1], y=scores_sorted[:top_n][::-1], orient="horizontal")
    summary.set_title(distance_metric)
    _hide_value_axis_line(summary)
    summary.set_tooltip(precision=4)
    options_all["summary"] = summary.render()
    options_all["density"] = density

    metric_scores = {name: float(score) for name, score in zip(names_sorted, scores_sorted)}
    return metric_scores, options_all
