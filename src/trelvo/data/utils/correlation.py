"""Pairwise association of the columns of a data set.

``calculate_corr(data, features, feature_names, feature_types, method)``
returns a square data frame, one row and one column per name of
``features`` (in that order, a name given twice standing twice). The
measure follows the pair of column types:

* numerical with numerical: the coefficient that ``method`` names,
  "pearson" (linear correlation), "spearman" (rank correlation), "kendall"
  (Kendall's tau-b), all from -1 to 1, or "xicor" (the xi correlation
  coefficient, which detects any functional dependence and typically lies
  between 0, no dependence, and 1). xi is not symmetric: the cell in row a
  and column b is xi(a, b), how far column b is a function of column a;
* categorical with categorical: the symmetric Theil's U (uncertainty
  coefficient), from 0 to 1;
* numerical with categorical: the correlation ratio (eta), from 0 to 1.

Each pair uses the rows where both of its cells are present and finite. A
pair with fewer than two such rows, or with a column that is constant over
them (so that the measure has no value), gets NaN.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.typecheck import check_types

__all__ = ["calculate_corr", "CORRELATION_METHODS"]

CORRELATION_METHODS = ("pearson", "spearman", "kendall", "xicor")


def _pearson(x: np.ndarray, y: np.ndarray) -> float:
    with np.errstate(divide="ignore", invalid="ignore"):
        dx, dy = x - x.mean(), y - y.mean()
        denominator = np.sqrt((dx * dx).sum() * (dy * dy).sum())
        if not denominator > 0:
            return np.nan
        return float(np.clip((dx * dy).sum() / denominator, -1.0, 1.0))


def _numeric_pair(x: np.ndarray, y: np.ndarray, method: str, ranks=None) -> float:
    """The coefficient of two float columns over their common finite rows.

    ``ranks`` maps id(column) to the column's ranks for columns without a
    missing cell, so that Spearman's coefficient ranks each column once.
    """
    import scipy.stats
    keep = np.isfinite(x) & np.isfinite(y)
    complete = bool(keep.all())
    if not complete:
        x, y = x[keep], y[keep]
    if x.size < 2 or np.ptp(x) == 0 or np.ptp(y) == 0:
        return np.nan
    if method == "pearson":
        return _pearson(x, y)
    if method == "spearman":
        if complete and ranks is not None and id(x) in ranks and id(y) in ranks:
            return _pearson(ranks[id(x)], ranks[id(y)])
        return _pearson(scipy.stats.rankdata(x), scipy.stats.rankdata(y))
    with np.errstate(divide="ignore", invalid="ignore"):
        if method == "kendall":
            return float(scipy.stats.kendalltau(x, y).statistic)
        return float(scipy.stats.chatterjeexi(x, y).statistic)


def _entropy(counts: np.ndarray) -> float:
    counts = counts[counts > 0]
    p = counts / counts.sum()
    return float(-(p * np.log(p)).sum())


def _theils_u(a: np.ndarray, b: np.ndarray) -> float:
    """Symmetric uncertainty coefficient 2 I(a; b) / (H(a) + H(b)) of two code vectors."""
    keep = (a >= 0) & (b >= 0)
    a, b = a[keep], b[keep]
    if a.size < 2:
        return np.nan
    _, a = np.unique(a, return_inverse=True)
    _, b = np.unique(b, return_inverse=True)
    h_a = _entropy(np.bincount(a))
    h_b = _entropy(np.bincount(b))
    if h_a + h_b <= 0:
        return np.nan
    h_ab = _entropy(np.bincount(a * (b.max() + 1) + b))
    return float(np.clip(2.0 * (h_a + h_b - h_ab) / (h_a + h_b), 0.0, 1.0))


def _correlation_ratio(codes: np.ndarray, y: np.ndarray) -> float:
    """eta = sqrt(between-group / total sum of squares) of ``y`` grouped by ``codes``."""
    keep = (codes >= 0) & np.isfinite(y)
    codes, y = codes[keep], y[keep]
    if y.size < 2:
        return np.nan
    _, codes = np.unique(codes, return_inverse=True)
    mean = y.mean()
    total = float(((y - mean) ** 2).sum())
    if not total > 0:
        return np.nan
    counts = np.bincount(codes)
    group_means = np.bincount(codes, weights=y) / counts
    between = float((counts * (group_means - mean) ** 2).sum())
    return float(np.sqrt(np.clip(between / total, 0.0, 1.0)))


def _numbers(values) -> np.ndarray:
    if isinstance(values, np.ndarray) and values.dtype.kind in "biuf":
        out = values.astype(np.float64)
    else:
        out = pd.to_numeric(pd.Series(values, dtype=object), errors="coerce").to_numpy(
            dtype=np.float64, na_value=np.nan)
    out[~np.isfinite(out)] = np.nan
    return out


def _codes(values) -> np.ndarray:
    """Category codes (missing cells -1); values are told apart by equality."""
    return pd.factorize(pd.Series(values, dtype=object), use_na_sentinel=True)[0]


@check_types(skip=("data", "features", "feature_names", "feature_types"))
def calculate_corr(data, features=None, feature_names=None, feature_types=None,
                   method: str = "pearson"):
    """Association matrix of chosen columns.

    Parameters
    ----------
    data : 2-D array-like or pandas.DataFrame
        The rows, one column per name of ``feature_names``, in that order.
    features : str or sequence of str, default None
        The columns to associate, in the order of the matrix; a single name
        stands for that one column; None means every name of
        ``feature_names``.
    feature_names : list of str, default None
        The names of the columns of ``data``; None takes the columns of a
        data frame.
    feature_types : list of str, default None
        The type of each column (``NUMERICAL`` or ``CATEGORICAL`` for the
        chosen ones); None counts a column numerical when all its present
        values read as numbers, categorical otherwise.
    method : str, default "pearson"
        The coefficient for pairs of numerical columns: "pearson",
        "spearman", "kendall" or "xicor".

    Returns
    -------
    pandas.DataFrame
        One row and one column per name of ``features``, labelled by those
        names; see the module documentation for the measure of each pair.

    Raises
    ------
    ValueError
        For a ``method`` outside the four, a name that ``feature_names`` does
        not hold, a chosen column of another type, or a ``data`` whose width
        differs from ``feature_names``.
    """
    import scipy.stats  # loaded on first use: it costs most of the package's import time
    if method not in CORRELATION_METHODS:
        raise ValueError("Correlation method '%s' is not supported; choose one of 'pearson', "
                         "'spearman', 'kendall' or 'xicor'." % method)
    if isinstance(data, pd.DataFrame):
        if feature_names is None:
            feature_names = [str(c) for c in data.columns]
        columns = [data.iloc[:, j].to_numpy(dtype=object) for j in range(data.shape[1])]
    else:
        array = np.asarray(data)
        if array.ndim != 2:
            raise ValueError("data must be two-dimensional, got %d dimension(s)." % array.ndim)
        if feature_names is None:
            raise ValueError("feature_names must be given when data is not a data frame.")
        columns = [array[:, j] for j in range(array.shape[1])]
    feature_names = list(feature_names)
    if len(columns) != len(feature_names):
        raise ValueError("data has %d columns for %d feature_names."
                         % (len(columns), len(feature_names)))
    if features is None:
        features = list(feature_names)
    elif isinstance(features, str):
        features = [features]
    else:
        features = list(features)

    positions = []
    for name in features:
        if name not in feature_names:
            raise ValueError("'%s' is not among feature_names." % (name,))
        positions.append(feature_names.index(name))
    unique = list(dict.fromkeys(positions))
    if feature_types is None:
        types = {j: NUMERICAL if np.isfinite(_numbers(columns[j])).sum()
                 == pd.Series(columns[j], dtype=object).notna().sum() else CATEGORICAL
                 for j in unique}
    else:
        feature_types = list(feature_types)
        if len(feature_types) != len(feature_names):
            raise ValueError("feature_types has %d entries for %d feature_names."
                             % (len(feature_types), len(feature_names)))
        types = {j: feature_types[j] for j in unique}
    for j in unique:
        if types[j] not in (NUMERICAL, CATEGORICAL):
            raise ValueError("Column '%s' is of type %r; associations are measured between "
                             "numerical and categorical columns only."
                             % (feature_names[j], types[j]))

    prepared = {j: _numbers(columns[j]) if types[j] == NUMERICAL else _codes(columns[j])
                for j in unique}
    ranks = {}
    if method == "spearman":
        ranks = {id(prepared[j]): scipy.stats.rankdata(prepared[j]) for j in unique
                 if types[j] == NUMERICAL and np.isfinite(prepared[j]).all()}
    values = {}
    for a_index, a in enumerate(unique):
        for b in unique[a_index:]:
            ta, tb = types[a], types[b]
            if ta == NUMERICAL and tb == NUMERICAL:
                values[a, b] = _numeric_pair(prepared[a], prepared[b], method, ranks)
                values[b, a] = (values[a, b] if method != "xicor" or a == b
                                else _numeric_pair(prepared[b], prepared[a], method))
                continue
            if ta == CATEGORICAL and tb == CATEGORICAL:
                value = _theils_u(prepared[a], prepared[b])
            elif ta == CATEGORICAL:
                value = _correlation_ratio(prepared[a], prepared[b])
            else:
                value = _correlation_ratio(prepared[b], prepared[a])
            values[a, b] = values[b, a] = value
    matrix = np.array([[values[a, b] for b in positions] for a in positions],
                      dtype=np.float64).reshape(len(positions), len(positions))
    return pd.DataFrame(matrix, index=list(features), columns=list(features))
