"""Encoding of categorical columns: the encoding step of the preprocessing pipeline.

``CategoricalEncoding`` follows the pipeline's step contract: ``run`` fits
the categories of each chosen column on one sample of the data set,
``transform`` encodes them and ``inverse_transform`` decodes them where the
encoding can be undone (ordinal and one-hot codes; target means cannot).
"""

from __future__ import annotations

from typing import List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from trelvo.data.preprocessing.roles import refuse_split_role, role_columns
from trelvo.utils.constants import CATEGORICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["CategoricalEncoding", "ENCODING_METHODS"]

ENCODING_METHODS = ("ordinal", "onehot", "target")


def check_method(method: str) -> None:
    if method not in ENCODING_METHODS:
        raise ValueError("Encoding method '%s' is not supported; choose 'ordinal', 'onehot' or "
                         "'target'." % method)


def check_target(method: str, target) -> None:
    if method == "target" and target is None:
        raise ValueError("Target encoding needs the name of the target column: pass target=...")


def _chosen(features, names: list, default: list) -> list:
    if features is None:
        chosen = default
    elif isinstance(features, str):
        chosen = [features]
    elif isinstance(features, (list, tuple)):
        chosen = list(features)
    else:
        raise type_error("features", "str, list or tuple", features)
    return [n for n in names if n in chosen]


def _plain(value):
    """A category as a plain Python value; a whole float becomes an int (1.0 -> 1).

    Integer codes arrive as floats when the data set hands out a float matrix;
    the plain value names one-hot columns "<feature>_1" rather than
    "<feature>_1.0" and still matches 1.0 when new data is encoded.
    """
    if isinstance(value, np.generic):
        value = value.item()
    if type(value) is float and value.is_integer():
        return int(value)
    return value


def _categories(values: np.ndarray) -> list:
    """The distinct present values, ordered by number, else by their text form."""
    present = pd.Series(values, dtype=object)
    present = present[present.notna()]
    distinct = list(dict.fromkeys(_plain(v) for v in pd.unique(present.to_numpy(dtype=object))))
    try:
        return sorted(distinct)
    except TypeError:  # values of kinds that do not compare (numbers and texts)
        return sorted(distinct, key=lambda v: (type(v).__name__, str(v)))


def _codes(values, categories: list) -> np.ndarray:
    """Position of each value among ``categories``; -1 for a missing or an unseen value."""
    lookup = {}
    for position, category in enumerate(categories):
        lookup.setdefault(category, position)
    series = pd.Series(np.asarray(values, dtype=object).reshape(-1), dtype=object)
    codes = series.map(lookup).where(series.notna(), -1).fillna(-1)
    return codes.to_numpy(dtype=np.int64)


def _onehot_names(name: str, categories: list) -> list:
    return ["%s_%s" % (name, c) for c in categories]


class CategoricalEncoding:
    """The encoding step of the data set's preprocessing pipeline."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_encoding"
        self.fitted_ = False

    @check_types
    def run(self, features: Optional[Union[str, Tuple, List]] = None, dataset: str = "main",
            method: str = "ordinal", target: Optional[str] = None):
        """Encode categorical features as numbers.

        Parameters
        ----------
        features : str, list or tuple of str, default None
            The feature to encode, or a list or tuple of features; None means
            every categorical feature of the data set: the data set's target,
            sample weight and prediction columns are left as they are, and so
            is the ``target`` column under "target". Names the data set does
            not hold are ignored. A column named here is encoded whatever its
            role, but a role column (the target, say) cannot be one-hot
            encoded: it would lose its role and become model inputs.
        dataset : str, default "main"
            The data to fit on: "main", "train" or "test".
        method : str, default "ordinal"
            - "ordinal": each category becomes its position among the
              sorted categories (0, 1, ...; categories that do not compare,
              such as numbers and texts together, are sorted by kind, then
              text);
            - "onehot": the column is replaced by one 0/1 column per category,
              "<feature>_<category>", in the same order;
            - "target": each category becomes the mean of the ``target``
              column over its rows (a numerical target, e.g. 0/1 labels).

            Missing values stay missing under "ordinal" and give a row of
            zeros under "onehot"; a category not seen when fitting is treated
            like a missing value, except under "target", where both get the
            overall mean of the target.
        target : str, default None
            The target column of "target"; not used by the other methods.

        Returns
        -------
        ValidationResult
            - key: "data_preprocess_encoding"
            - data: name of the data set
            - inputs: the arguments of the call
            - value: the configuration, a dict from each encoded feature to
              {"fidx": its position among the data set's columns,
              "categories": its categories in code order, "means": the target
              mean of each category ("target" only, else None),
              "feature_names_out": the names of its output columns}

        Raises
        ------
        TypeError
            When ``dataset`` or ``method`` is not a str or ``target`` neither a
            str nor None.
        ValueError
            For another method, "target" without ``target``, a ``target`` that
            is not a column of the data set, or one whose values are not
            numbers; for "onehot" of one of the data set's role columns.
        """
        inputs = {"features": features, "dataset": dataset, "method": method, "target": target}
        check_method(method)
        check_target(method, target)
        names = list(self.dataset.all_feature_names)
        types = list(self.dataset.all_feature_types)
        roles = role_columns(self.dataset)
        default = [n for n, t in zip(names, types)
                   if t == CATEGORICAL and n not in roles
                   and not (method == "target" and n == target)]
        chosen = _chosen(features, names, default)
        if method == "onehot":
            refuse_split_role(self.dataset, chosen, "one-hot encoding")
        if method == "target" and target not in names:
            raise ValueError("The target column '%s' is not a column of the data set." % target)
        data = self.dataset.get_data(dataset=dataset) if chosen else None
        response = None
        if method == "target" and chosen:
            try:
                response = pd.to_numeric(pd.Series(data[:, names.index(target)], dtype=object),
                                         errors="raise").to_numpy(dtype=np.float64,
                                                                  na_value=np.nan)
            except (TypeError, ValueError):
                raise ValueError("The target column '%s' holds values that are not numbers; "
                                 "target encoding needs a numerical target." % target) from None
        config, names_out = {}, []
        for name in names:
            if name not in chosen:
                names_out.append(name)
                continue
            fidx = names.index(name)
            values = data[:, fidx]
            categories = _categories(values)
            means = None
            if method == "onehot":
                out = _onehot_names(name, categories)
            else:
                out = [name]
            if method == "target":
                codes = _codes(values, categories)
                known = np.isfinite(response)
                overall = float(response[known].mean()) if known.any() else np.nan
                means = []
                for position in range(len(categories)):
                    rows = known & (codes == position)
                    means.append(float(response[rows].mean()) if rows.any() else overall)
                means.append(overall)  # missing and unseen categories
            names_out.extend(out)
            config[name] = {"fidx": fidx, "categories": categories, "means": means,
                            "feature_names_out": out}
        self.config = config
        self.method_ = method
        self.all_feature_names_in_ = names
        self.all_feature_names_out_ = names_out
        self.fitted_ = True
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                value=self.config)

    def transform(self, data):
        """Encode the configured columns of ``data``.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            A frame with columns named like the data set's (a configured
            column it lacks counts as wholly missing), or an array with the
            data set's columns in order.

        Returns
        -------
        dict
            Configured feature -> data frame of its output columns: one column
            of codes or target means (floats), or the 0/1 columns of "onehot".
        """
        frame = pd.DataFrame(data, columns=self.all_feature_names_in_)
        result = {}
        for name, entry in self.config.items():
            codes = _codes(frame[name].to_numpy(dtype=object), entry["categories"])
            if self.method_ == "onehot":
                block = np.zeros((codes.size, len(entry["categories"])))
                seen = codes >= 0
                block[np.flatnonzero(seen), codes[seen]] = 1.0
                result[name] = pd.DataFrame(block, columns=entry["feature_names_out"])
            elif self.method_ == "target":
                means = np.asarray(entry["means"], dtype=np.float64)
                result[name] = pd.DataFrame({name: means[codes]})  # -1: the overall mean
            else:
                result[name] = pd.DataFrame({name: np.where(codes >= 0, codes, np.nan)})
        return result

    def inverse_transform(self, data):
        """Decode the configured columns of ``data`` back to their categories.

        Ordinal codes are rounded to the nearest category; a one-hot row goes
        to the category of its largest entry (a row of zeros to a missing
        value). Target means cannot be decoded: under "target" the result is
        an empty dict and the columns keep their means.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            Encoded data, columns named like the step's output (or an array of
            them in order).

        Returns
        -------
        dict
            Configured feature -> one-column data frame of its categories
            (None for a missing value).
        """
        if self.method_ == "target":
            return {}
        frame = pd.DataFrame(data, columns=self.all_feature_names_out_)
        result = {}
        for name, entry in self.config.items():
            categories = np.empty(len(entry["categories"]) + 1, dtype=object)
            categories[:-1] = entry["categories"]
            categories[-1] = None
            block = frame[entry["feature_names_out"]].apply(pd.to_numeric, errors="coerce")
            block = block.to_numpy(dtype=np.float64, na_value=np.nan)
            if self.method_ == "onehot":
                if block.shape[1]:
                    filled = np.nan_to_num(block, nan=0.0)
                    codes = np.where(filled.max(axis=1) > 0, filled.argmax(axis=1), -1)
                else:
                    codes = np.full(block.shape[0], -1)
            else:
                values = block[:, 0]
                codes = np.full(values.shape, -1)
                present = ~np.isnan(values)
                codes[present] = np.clip(np.rint(values[present]), 0,
                                         len(entry["categories"]) - 1)
                if not entry["categories"]:
                    codes[:] = -1
            result[name] = pd.DataFrame({name: categories[codes]})
        return result
