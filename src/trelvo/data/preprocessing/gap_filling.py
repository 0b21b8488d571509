"""Filling of missing and special values: the indicator imputer and the imputation step.

``IndicatorImputer`` is a scikit-learn transformer that fills the missing,
marker and special cells of each column and can add indicator columns that
mark them. ``DataImputation`` is the imputation step of the data set's
preprocessing pipeline: one fitted ``IndicatorImputer`` per chosen column.
"""

import copy
import warnings
from typing import List, Optional, Tuple, Union

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from trelvo.data.preprocessing.roles import role_columns
from trelvo.utils.constants import CATEGORICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["IndicatorImputer", "DataImputation"]

_STRATEGIES = ("mean", "median", "most_frequent", "constant")
_CONSTANT_MESSAGE = "`fill_value` must be specified when `strategy='constant'`."
_NON_NUMERIC_MESSAGE = "Imputation strategy '%s' is not supported for non-numeric data types."
_UNKNOWN_MESSAGE = ("Imputation strategy '%s' is not supported; choose one of 'mean', 'median', "
                    "'most_frequent' or 'constant'.")


def _is_missing_marker(value) -> bool:
    """True for a scalar that pandas counts as missing (NaN, None, NaT, NA)."""
    try:
        return np.ndim(value) == 0 and bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _equal_cells(column: pd.Series, value) -> np.ndarray:
    """Boolean mask of the cells equal to ``value``.

    A missing marker (NaN, NA, ...) matches the missing cells, since such a
    marker never compares equal to itself. Comparisons that pandas cannot
    make on the whole column are made cell by cell; a cell that cannot be
    compared with ``value`` is not equal to it.
    """
    if _is_missing_marker(value):
        return column.isna().to_numpy()
    try:
        mask = column == value
        return mask.fillna(False).to_numpy(dtype=bool)
    except (TypeError, ValueError):
        def equal(cell):
            try:
                return bool(cell == value)
            except (TypeError, ValueError):
                return False
        return np.array([equal(cell) for cell in column], dtype=bool)


def _warn_unfilled(labels: list, constant_hint: str, stacklevel: int) -> None:
    """Say which columns keep missing cells because no fill value could be found."""
    if not labels:
        return
    names = ", ".join("'%s'" % (label,) for label in labels)
    one = len(labels) == 1
    warnings.warn(
        "%s %s %s no value to compute a fill value from (every cell is missing): %s "
        "missing cells stay missing, and a model cannot be fitted on them. Impute %s "
        "with %s, or leave %s out."
        % ("Column" if one else "Columns", names, "has" if one else "have",
           "its" if one else "their", "it" if one else "them", constant_hint,
           "it" if one else "them"),
        UserWarning, stacklevel=stacklevel)


def _value_list(values) -> list:
    """Special values as a list: None is none, a single value (a text too) is one value."""
    if values is None:
        return []
    if isinstance(values, (list, tuple, np.ndarray, pd.Series, pd.Index)):
        return list(values)
    return [values]


class IndicatorImputer(BaseEstimator, TransformerMixin):
    """Fill missing and special values column by column, with indicator columns.

    Parameters
    ----------
    strategy : str, default "mean"
        How a column's fill value is chosen: "mean", "median",
        "most_frequent" (the most frequent value, the smallest of several
        equally frequent ones) or "constant" (``fill_value``). A column
        counts as numeric when its values convert to floating point; other
        columns accept only "most_frequent" and "constant".
    fill_value : object, default None
        The fill value of every column under "constant".
    add_indicators : bool, default True
        Whether ``transform`` and ``get_feature_names_out`` add the indicator
        columns.
    missing_values : object, default np.nan
        The marker of a missing value; cells equal to it are filled like
        missing cells (NaN, None, NaT and NA always count as missing).
    special_values : list, default None
        Further values that are filled like missing cells, of the type of the
        column's values; a single value stands for a list of that value.
        None is stored as an empty list.

    Attributes
    ----------
    imputation_values_ : dict
        Column label -> fill value. A column with no value left to count
        gets NaN, so its cells stay missing.
    indicator_columns_ : dict
        Column label -> names of its indicator columns: first
        "<label>_missing_<marker>" when the column held missing or marker
        cells at fit time, then "<label>_special_<value>" for each special
        value that occurred in it, in the order of ``special_values``.
    feature_names_ : pandas.Index
        The column labels of the fitted frame.

    Notes
    -----
    A ``fit`` that fails leaves the imputer as it was before the call. A
    column that holds no value to count (every cell missing) under "mean",
    "median" or "most_frequent" keeps its missing cells; ``fit`` warns with
    the names of such columns.
    """

    def __init__(self, strategy="mean", fill_value=None, add_indicators=True,
                 missing_values=np.nan, special_values=None):
        self.strategy = strategy
        self.fill_value = fill_value
        self.add_indicators = add_indicators
        self.missing_values = missing_values
        self.special_values = [] if special_values is None else special_values

    # -- names -----------------------------------------------------------------------

    def _missing_name(self, label) -> str:
        return "%s_missing_%s" % (label, self.missing_values)

    @staticmethod
    def _special_name(label, value) -> str:
        return "%s_special_%s" % (label, value)

    # -- fitting ---------------------------------------------------------------------

    def _fill_value(self, working: pd.Series):
        """The fill value of one column's working copy (marker and special cells NaN)."""
        strategy = self.strategy
        try:
            numeric = working.astype(float)
        except Exception:
            numeric = None
        if numeric is not None:
            empty = not numeric.notna().any()
            if strategy in ("mean", "median") and empty:
                return np.nan  # no value left to count; the cells stay missing
            if strategy == "mean":
                return numeric.mean()
            if strategy == "median":
                return numeric.median()
            if strategy == "most_frequent":
                modes = numeric.mode(dropna=True)
                return modes.iloc[0] if len(modes) else np.nan
            if strategy == "constant":
                if self.fill_value is None:
                    raise ValueError(_CONSTANT_MESSAGE)
                return self.fill_value
            raise ValueError(_UNKNOWN_MESSAGE % (strategy,))
        if strategy == "most_frequent":
            modes = working.mode(dropna=True)
            return modes.iloc[0] if len(modes) else np.nan
        if strategy == "constant":
            if self.fill_value is None:
                raise ValueError(_CONSTANT_MESSAGE)
            return self.fill_value
        raise TypeError(_NON_NUMERIC_MESSAGE % (strategy,))

    def fit(self, X, y=None):
        """Fit the fill values and indicators of every column of ``X``.

        Parameters
        ----------
        X : pandas.DataFrame or numpy.ndarray
            The data; an array gets the column labels 0, 1, 2, ...
        y : ignored

        Returns
        -------
        IndicatorImputer
            The imputer itself.

        Raises
        ------
        ValueError
            "`fill_value` must be specified when `strategy='constant'`." for
            "constant" without ``fill_value``; for a numeric column, a
            strategy outside the four.
        TypeError
            "Imputation strategy '<strategy>' is not supported for
            non-numeric data types." for "mean", "median" or another
            strategy on a non-numeric column.

        Warns
        -----
        UserWarning
            Naming the columns whose missing cells stay missing because they
            hold no value to compute a fill value from.
        """
        _warn_unfilled(self._fit(X), "strategy='constant' and a fill_value", stacklevel=3)
        return self

    def _fit(self, X) -> list:
        """Fit as ``fit`` does, without warning; returns the labels left unfilled."""
        frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(X)
        specials = _value_list(self.special_values)
        values, indicators, unfilled = {}, {}, []
        for position, label in enumerate(frame.columns):
            column = frame.iloc[:, position]
            marker = _equal_cells(column, self.missing_values)
            special = [_equal_cells(column, v) for v in specials]
            gaps = column.isna().to_numpy() | marker
            for mask in special:
                gaps = gaps | mask
            working = column.astype(object).where(~gaps, np.nan)
            values[label] = self._fill_value(working)
            if gaps.any() and _is_missing_marker(values[label]):
                unfilled.append(label)
            names = []
            if (column.isna().to_numpy() | marker).any():
                names.append(self._missing_name(label))
            names.extend(self._special_name(label, v) for v, mask in zip(specials, special)
                         if mask.any())
            if names:
                indicators[label] = names
        self.imputation_values_ = values
        self.indicator_columns_ = indicators
        self.feature_names_ = frame.columns
        return unfilled

    # -- applying ----------------------------------------------------------------------

    def transform(self, X):
        """Fill the fitted columns of ``X`` and add their indicator columns.

        Parameters
        ----------
        X : pandas.DataFrame or numpy.ndarray
            A frame holding every fitted column, or an array whose columns
            are in the fitted order. It is not changed.

        Returns
        -------
        pandas.DataFrame
            The columns of ``X`` in their order, the fitted ones filled,
            followed (with ``add_indicators``) by the indicator columns of
            each fitted column: the missing indicator (1 where the cell was
            missing or the marker, else 0), then one special indicator per
            special value (true where the cell equalled it). When every
            column converts to floating point, the whole frame is floating
            point; otherwise each column keeps its type.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        KeyError
            For a frame that lacks a fitted column.
        """
        check_is_fitted(self, "imputation_values_")
        frame = (X if isinstance(X, pd.DataFrame)
                 else pd.DataFrame(X, columns=self.feature_names_)).copy()
        specials = _value_list(self.special_values)
        if self.add_indicators:
            built = []
            for label, names in self.indicator_columns_.items():
                column = frame[label]
                by_name = {}
                for value in specials:
                    by_name.setdefault(self._special_name(label, value), value)
                missing_name = self._missing_name(label)
                for name in names:
                    if name == missing_name:
                        mask = column.isna().to_numpy() | _equal_cells(column, self.missing_values)
                        built.append((name, mask.astype(int)))
                    elif name in by_name:
                        built.append((name, _equal_cells(column, by_name[name])))
            for name, indicator in built:
                frame[name] = indicator
        for label in self.feature_names_:
            column = frame[label]
            gaps = _equal_cells(column, self.missing_values)
            for value in specials:
                gaps = gaps | _equal_cells(column, value)
            if gaps.any():
                column = column.astype(object).where(~gaps, np.nan).infer_objects()
            fill = self.imputation_values_[label]
            if column.isna().any() and not _is_missing_marker(fill):
                column = column.astype(object).where(column.notna(), fill)
                try:
                    column = column.infer_objects()
                except Exception:
                    pass
            frame[label] = column
        try:
            frame = frame.astype(float)
        except Exception:
            pass
        return frame

    def get_feature_names_out(self, input_features=None):
        """Names of the output columns.

        Parameters
        ----------
        input_features : list of str, default None
            The input names; None means the fitted column labels.

        Returns
        -------
        numpy.ndarray
            The input names, followed (with ``add_indicators``) by the
            indicator names of each input name that has indicators.
        """
        check_is_fitted(self, "imputation_values_")
        names = list(self.feature_names_ if input_features is None else input_features)
        out = list(names)
        if self.add_indicators:
            for name in names:
                if name in self.indicator_columns_:
                    out.extend(self.indicator_columns_[name])
        return np.array(out, dtype=object)


class DataImputation:
    """The imputation step of the data set's preprocessing pipeline."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_imputing"
        self.fitted_ = False

    @check_types
    def run(self, features: Optional[Union[str, Tuple, List]] = None, dataset: str = "main",
            method: str = "mean", fill_value: Union[int, float, str, None] = None,
            missing_values: Union[int, float, str, None] = np.nan,
            special_values: Union[int, float, str, List, Tuple, None] = None,
            add_indicators: bool = True):
        """Impute missing and special values of chosen features.

        One ``IndicatorImputer`` is fitted per chosen feature on the chosen subset
        of the data set. The data set itself is not changed; the preprocessing
        pipeline applies the step through ``transform``.

        Parameters
        ----------
        features : str, list or tuple of str, default None
            The feature to impute, or a list or tuple of features; None means every
            column of the data set, of any type, but its target, sample weight and
            prediction columns, which are left as they are. Names the data set does
            not hold are ignored, and a name given twice is imputed once. A role
            column named here (the target, say) is imputed, but gets no indicator
            column: an indicator of missing labels would be a model input made
            from the target.
        dataset : str, default "main"
            The data to fit on: "main", "train" or "test".
        method : str, default "mean"
            The imputation strategy:

            - "mean": the mean of the column;
            - "median": the median of the column;
            - "most_frequent": the most frequent value of the column;
            - "constant": ``fill_value``.

            Categorical features get "most_frequent" in place of "mean" and
            "median".
        fill_value : int, float or str, default None
            The fill value of "constant".
        missing_values : int, float or str, default np.nan
            The marker of a missing value; cells equal to it are imputed too.
        special_values : int, float, str, list or tuple, default None
            Further values to impute like missing values, each marked by an
            indicator column of its own.
        add_indicators : bool, default True
            Whether to add indicator columns: "<feature>_missing_<marker>" and
            "<feature>_special_<value>".

        Returns
        -------
        ValidationResult
            - key: "data_preprocess_imputing"
            - data: name of the data set
            - inputs: the arguments of the call
            - value: the configuration, a dict from each imputed feature to
              {"fidx": its position among the data set's columns, "imputer": the
              fitted IndicatorImputer, "feature_names_out": the names of its output
              columns}

        Raises
        ------
        TypeError
            When ``dataset`` or ``method`` is not a str, or for a strategy that a
            non-numeric column does not support.
        ValueError
            For "constant" without ``fill_value``, or an unknown strategy.

        Warns
        -----
        UserWarning
            Naming the chosen columns that hold no value to compute a fill value
            from (every cell missing): their missing cells stay missing.
"""
        inputs = {"add_indicators": add_indicators, "dataset": dataset, "features": features,
                  "fill_value": fill_value, "method": method,
                  "missing_values": missing_values, "special_values": special_values}
        roles = role_columns(self.dataset)
        chosen = _chosen_features(features, self.dataset.all_feature_names, roles)
        names_in = list(self.dataset.all_feature_names)
        types = self.dataset.all_feature_types
        data = self.dataset.get_data(dataset=dataset)
        config, names_out, unfilled = {}, [], []
        for name in names_in:
            if name not in chosen:
                names_out.append(name)
                continue
            fidx = names_in.index(name)
            strategy = method
            if types[fidx] == CATEGORICAL and method in ("mean", "median"):
                strategy = "most_frequent"
            # A role column is filled but never marked: its indicator would be a
            # model input made from the target (or weight, or prediction).
            imputer = IndicatorImputer(strategy=strategy, fill_value=fill_value,
                                       missing_values=missing_values,
                                       special_values=copy.copy(special_values),
                                       add_indicators=add_indicators and name not in roles)
            column = data[:, [fidx]]
            try:
                column = column.astype(float)
            except Exception:
                pass
            unfilled.extend(imputer._fit(pd.DataFrame(column, columns=[name])))
            out = list(imputer.get_feature_names_out())
            names_out.extend(out)
            config[name] = {"fidx": fidx, "imputer": imputer, "feature_names_out": out}
        # Only a run that completes replaces the configuration.
        self.config = config
        self.all_feature_names_in_ = names_in
        self.all_feature_names_out_ = names_out
        self.fitted_ = True
        # The caller of run stands behind the argument check's wrapper.
        _warn_unfilled(unfilled, "method='constant' and a fill_value", stacklevel=4)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                value=self.config)

    def transform(self, data):
        """Impute the configured columns of ``data``.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            A frame with columns named like the data set's (a configured
            column it lacks counts as wholly missing), or an array laid out
            like the step's output columns or like the data set's columns.

        Returns
        -------
        dict
            Configured feature -> data frame of its output columns (the
            filled column, then its indicators), in configuration order.
        """
        frame = _labelled(data, self.all_feature_names_out_, self.all_feature_names_in_)
        result = {}
        for name, entry in self.config.items():
            out = entry["imputer"].transform(frame[[name]])
            result[name] = pd.DataFrame(out, columns=entry["feature_names_out"])
        return result

    def inverse_transform(self, data):
        """Imputation is not undone: returns an empty dict.

        Parameters
        ----------
        data : object
            Not read.

        Returns
        -------
        dict
            A new empty dict.
        """
        return {}


def _chosen_features(features, all_names, roles=()) -> list:
    """The chosen names: None is every column but the role columns, a str is one name."""
    if features is None:
        return [name for name in all_names if name not in roles]
    if isinstance(features, str):
        return [features]
    try:
        return list(features)
    except TypeError:
        raise type_error("features", "str, list or tuple", features) from None


def _labelled(data, names: list, other_names: list) -> pd.DataFrame:
    """``data`` as a frame with the columns ``names``.

    A frame is reindexed by name; an array is labelled by ``names``, or by
    ``other_names`` when its width is theirs.
    """
    if isinstance(data, pd.DataFrame):
        return pd.DataFrame(data, columns=names)
    array = np.asarray(data)
    if array.ndim == 2 and array.shape[1] != len(names) and array.shape[1] == len(other_names):
        return pd.DataFrame(array, columns=other_names)
    return pd.DataFrame(array, columns=names)
