"""Binning of numerical columns: the binning step of the preprocessing pipeline.

``NumericalBinning`` follows the pipeline's step contract: ``run`` fits the
bin edges of each chosen column on one sample of the data set, ``transform``
replaces values by their bin number and ``inverse_transform`` maps bin
numbers back to the middle of their bin (binning loses the exact values).
"""

from __future__ import annotations

import numbers
from typing import List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from trelvo.data.preprocessing.roles import role_columns
from trelvo.utils.constants import NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["NumericalBinning", "BINNING_METHODS"]

BINNING_METHODS = ("uniform", "quantile")


def _chosen(features, names: list, default: list) -> list:
    """The configured names: None is ``default``, a str one name; unknown names are skipped."""
    if features is None:
        chosen = default
    elif isinstance(features, str):
        chosen = [features]
    elif isinstance(features, (list, tuple)):
        chosen = list(features)
    else:
        raise type_error("features", "str, list or tuple", features)
    return [n for n in names if n in chosen]


def check_bins(bins) -> None:
    """Refuse a bin setting that is neither a count of at least 2 nor a dict of such settings."""
    if isinstance(bins, dict):
        for name, setting in bins.items():
            _check_one(setting, "bins[%r]" % (name,))
        return
    if type(bins) is not int:
        raise type_error("bins", "int or dict", bins)
    _check_one(bins, "bins")


def _check_one(setting, what: str) -> None:
    if isinstance(setting, (bool, np.bool_)):
        raise type_error(what, "int or list of edges", setting)
    if isinstance(setting, numbers.Integral):
        if setting < 2:
            raise ValueError("%s must be at least 2 bins, got %d." % (what, setting))
        return
    if isinstance(setting, (list, tuple, np.ndarray)):
        edges = np.asarray(setting, dtype=np.float64)
        if edges.ndim != 1 or edges.size < 2 or not np.all(np.isfinite(edges)) \
                or not np.all(np.diff(edges) > 0):
            raise ValueError("%s must list at least two finite, strictly increasing bin edges."
                             % what)
        return
    raise type_error(what, "int or list of edges", setting)


def check_method(method: str) -> None:
    if method not in BINNING_METHODS:
        raise ValueError("Binning method '%s' is not supported; choose 'uniform' or 'quantile'."
                         % method)


def _edges(values: np.ndarray, method: str, setting) -> np.ndarray:
    """Bin edges of one column (present values only); a column without values has none."""
    if not isinstance(setting, numbers.Integral):
        return np.asarray(setting, dtype=np.float64)
    present = values[np.isfinite(values)]
    if present.size == 0:
        return np.zeros(0)
    if method == "uniform":
        edges = np.linspace(present.min(), present.max(), int(setting) + 1)
    else:
        edges = np.quantile(present, np.linspace(0.0, 1.0, int(setting) + 1))
    return np.unique(edges)  # equal edges (a constant column, repeated quantiles) merge


def _floats(values, name) -> np.ndarray:
    """One column as floats (numeric text too); missing cells become NaN."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "biuf":
        return values.astype(np.float64).reshape(-1)
    try:
        return pd.to_numeric(pd.Series(np.asarray(values, dtype=object).reshape(-1), dtype=object),
                             errors="raise").to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        raise ValueError("Column '%s' holds values that are not numbers; only numerical columns "
                         "can be binned." % (name,)) from None


def _bin(values: np.ndarray, edges: np.ndarray) -> np.ndarray:
    """Bin numbers 0..k-1 (values outside the edges go to the outer bins); NaN stays NaN."""
    out = np.full(values.shape, np.nan)
    present = ~np.isnan(values)
    if edges.size == 0:
        return out
    out[present] = np.searchsorted(edges[1:-1], values[present], side="right")
    return out


class NumericalBinning:
    """The binning step of the data set's preprocessing pipeline."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_binning"
        self.fitted_ = False

    @check_types(skip=("bins",))
    def run(self, features: Optional[Union[str, Tuple, List]] = None, dataset: str = "main",
            method: str = "uniform", bins: Union[int, dict] = 10):
        """Bin numerical features.

        Each chosen feature is cut into bins fitted on the chosen sample of the
        data set; ``transform`` replaces a value by the number of its bin (0 for
        the lowest), ``inverse_transform`` a bin number by the middle of its
        bin. Values below the lowest or above the highest edge fall into the
        outer bins; missing values stay missing.

        Parameters
        ----------
        features : str, list or tuple of str, default None
            The feature to bin, or a list or tuple of features; None means
            every numerical feature of the data set, leaving its target,
            sample weight and prediction columns as they are (with a dict
            ``bins``: the features that it names, whatever their role).
            Names the data set does not hold are ignored.
        dataset : str, default "main"
            The data to fit on: "main", "train" or "test".
        method : str, default "uniform"
            - "uniform": bins of equal width between the smallest and the
              largest value;
            - "quantile": bins holding about equally many values.

            Equal edges (a constant column, repeated quantiles) merge, so a
            column may get fewer bins than asked for.
        bins : int or dict, default 10
            The number of bins (at least 2) of every chosen feature, or a dict
            from feature name to its number of bins or to its own list of
            strictly increasing bin edges; a chosen feature that the dict does
            not name gets 10 bins.

        Returns
        -------
        ValidationResult
            - key: "data_preprocess_binning"
            - data: name of the data set
            - inputs: the arguments of the call
            - value: the configuration, a dict from each binned feature to
              {"fidx": its position among the data set's columns, "edges": its
              bin edges, "feature_names_out": [its name]}

        Raises
        ------
        TypeError
            When ``dataset`` or ``method`` is not a str, or ``bins`` neither an
            int nor a dict.
        ValueError
            For another method, fewer than 2 bins, edges that do not increase,
            or a chosen column whose values are not numbers.
        """
        inputs = {"features": features, "dataset": dataset, "method": method, "bins": bins}
        check_method(method)
        check_bins(bins)
        names = list(self.dataset.all_feature_names)
        types = list(self.dataset.all_feature_types)
        if features is None and isinstance(bins, dict):
            default = list(bins)
        else:
            roles = role_columns(self.dataset)
            default = [n for n, t in zip(names, types) if t == NUMERICAL and n not in roles]
        chosen = _chosen(features, names, default)
        data = self.dataset.get_data(dataset=dataset) if chosen else None
        config = {}
        for name in chosen:
            fidx = names.index(name)
            setting = bins.get(name, 10) if isinstance(bins, dict) else bins
            edges = _edges(_floats(data[:, fidx], name), method, setting)
            config[name] = {"fidx": fidx, "edges": edges, "feature_names_out": [name]}
        self.config = config
        self.all_feature_names_in_ = names
        self.all_feature_names_out_ = list(names)
        self.fitted_ = True
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                value=self.config)

    def transform(self, data):
        """Bin numbers of the configured columns of ``data``.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            A frame with columns named like the data set's (a configured
            column it lacks counts as wholly missing), or an array with the
            data set's columns in order.

        Returns
        -------
        dict
            Configured feature -> one-column data frame of its bin numbers
            (floats, NaN for missing values).
        """
        frame = pd.DataFrame(data, columns=self.all_feature_names_in_)
        return {name: pd.DataFrame({name: _bin(_floats(frame[name].to_numpy(), name),
                                               entry["edges"])})
                for name, entry in self.config.items()}

    def inverse_transform(self, data):
        """The middle of the bin of each bin number of the configured columns.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            Binned data, columns named like the step's output (or an array of
            them in order). Bin numbers are rounded to the nearest bin.

        Returns
        -------
        dict
            Configured feature -> one-column data frame of bin middles (NaN for
            missing values).
        """
        frame = pd.DataFrame(data, columns=self.all_feature_names_out_)
        result = {}
        for name, entry in self.config.items():
            edges = entry["edges"]
            numbers_ = _floats(frame[name].to_numpy(), name)
            out = np.full(numbers_.shape, np.nan)
            if edges.size:
                middles = (edges[:-1] + edges[1:]) / 2.0 if edges.size > 1 else edges
                present = ~np.isnan(numbers_)
                index = np.clip(np.rint(numbers_[present]), 0, middles.size - 1).astype(int)
                out[present] = middles[index]
            result[name] = pd.DataFrame({name: out})
        return result
