"""The numerical scaling step of the data set's preprocessing pipeline.

``NumericalScaling`` fits one scikit-learn transformer per chosen column,
scales columns of new data with them, and maps scaled columns back.
"""

from typing import List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from trelvo.data.preprocessing.roles import role_columns
from trelvo.utils.constants import NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["NumericalScaling"]

_METHODS = ("standardize", "minmax", "quantile", "log1p", "square")
_METHOD_MESSAGE = ("Scaling method '%s' is not supported; choose one of 'standardize', "
                   "'minmax', 'quantile', 'log1p' or 'square'.")


class NumericalScaling:
    """The numerical scaling step of the data set's preprocessing pipeline."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_scaling"
        self.fitted_ = False

    @staticmethod
    def _trans_feature_names_out(transformer, input_features):
        """Output names of the function transformers: the input names themselves."""
        return list(input_features)

    def _transformer(self, method: str, minmax_range, n_quantiles: int):
        # imported here: building a data set needs none of scikit-learn's transformers
        from sklearn.preprocessing import (FunctionTransformer, MinMaxScaler, QuantileTransformer,
                                           StandardScaler)

        if method == "standardize":
            return StandardScaler()
        if method == "minmax":
            return MinMaxScaler(feature_range=minmax_range)
        if method == "quantile":
            return QuantileTransformer(n_quantiles=n_quantiles, random_state=0)
        if method == "log1p":
            return FunctionTransformer(func=np.log1p, inverse_func=np.expm1,
                                       feature_names_out=self._trans_feature_names_out)
        return FunctionTransformer(func=np.square, inverse_func=np.sqrt,
                                   feature_names_out=self._trans_feature_names_out)

    @check_types
    def run(self, features: Optional[Union[str, Tuple, List]] = None, dataset: str = "main",
            method: str = "minmax", minmax_range: Optional[tuple] = (0, 1),
            n_quantiles: int = 1000):
        """Scale chosen numerical features.

        One transformer is fitted per chosen feature on the chosen subset of
        the data set; each feature is scaled on its own and keeps its name.
        The data set itself is not changed; the preprocessing pipeline applies
        the step through ``transform`` and undoes it through
        ``inverse_transform``.

        Parameters
        ----------
        features : str, list or tuple of str, default None
            The feature to scale, or a list or tuple of features; None means
            every numerical feature of the data set, leaving its target,
            sample weight and prediction columns as they are (a column named
            here is scaled whatever its role). Names the data set does not
            hold are ignored, and a name given twice is scaled once.
        dataset : str, default "main"
            The data to fit on: "main", "train" or "test".
        method : str, default "minmax"
            The scaling method:

            - "standardize": centre to mean 0 and scale to unit variance;
            - "minmax": map the fitted minimum and maximum to ``minmax_range``;
            - "quantile": map to the uniform distribution by the quantiles;
            - "log1p": log(1 + x), undone by exp(x) - 1;
            - "square": x squared, undone by the square root.
        minmax_range : tuple, default (0, 1)
            The target range (low, high) of "minmax".
        n_quantiles : int, default 1000
            The number of quantiles of "quantile" (at most the number of rows).

        Returns
        -------
        ValidationResult
            - key: "data_preprocess_scaling"
            - data: name of the data set
            - inputs: the arguments of the call
            - value: the configuration, a dict from each scaled feature to
              {"fidx": its position among the data set's columns, "scaler":
              the fitted transformer, "feature_names_out": the names of its
              output columns (the feature's own name)}

        Raises
        ------
        TypeError
            When ``dataset`` or ``method`` is not a str, ``minmax_range`` not
            a tuple or None, or ``n_quantiles`` not an int.
        ValueError
            For a method outside the five, or when a chosen feature's values
            do not convert to numbers.
        """
        inputs = {"dataset": dataset, "features": features, "method": method,
                  "minmax_range": minmax_range, "n_quantiles": n_quantiles}
        if method not in _METHODS:
            raise ValueError(_METHOD_MESSAGE % (method,))
        all_names = self.dataset.all_feature_names
        if features is None:
            types = self.dataset.all_feature_types
            roles = role_columns(self.dataset)
            chosen = [n for n, t in zip(all_names, types) if t == NUMERICAL and n not in roles]
        elif isinstance(features, str):
            chosen = [features]
        else:
            try:
                chosen = list(features)
            except TypeError:
                raise type_error("features", "str, list or tuple", features) from None
        names_in = list(all_names)
        data = self.dataset.get_data(dataset=dataset)
        config, names_out = {}, []
        for name in names_in:
            if name not in chosen:
                names_out.append(name)
                continue
            fidx = names_in.index(name)
            transformer = self._transformer(method, minmax_range, n_quantiles)
            column = pd.DataFrame(data[:, [fidx]].astype(float), columns=[name])
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                transformer.fit(column)
            out = list(transformer.get_feature_names_out())
            names_out.extend(out)
            config[name] = {"fidx": fidx, "scaler": transformer, "feature_names_out": out}
        # Only a run that completes replaces the configuration.
        self.config = config
        self.all_feature_names_in_ = names_in
        self.all_feature_names_out_ = names_out
        self.fitted_ = True
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                value=self.config)

    def transform(self, data):
        """Scale the configured columns of ``data``.

        Parameters
        ----------
        data : pandas.DataFrame or numpy.ndarray
            A frame with columns named like the data set's (a configured
            column it lacks comes back missing), or an array laid out like
            the data set's columns.

        Returns
        -------
        dict
            Configured feature -> one-column data frame of its scaled values,
            named after the feature, with the row labels of ``data``.
        """
        frame = pd.DataFrame(data, columns=self.all_feature_names_in_)
        result = {}
        for name, entry in self.config.items():
            column = frame[[name]].astype(float)
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                out = entry["scaler"].transform(column)
            result[name] = pd.DataFrame(np.asarray(out, dtype=float),
                                        columns=entry["feature_names_out"], index=frame.index)
        return result

    def inverse_transform(self, transformed_data):
        """Map scaled columns back to their unscaled values.

        Parameters
        ----------
        transformed_data : pandas.DataFrame or numpy.ndarray
            Scaled columns named like the step's output columns (an array
            laid out like them).

        Returns
        -------
        dict
            Configured feature -> one-column data frame of its unscaled
            values, named after the feature, with the row labels of
            ``transformed_data``.
        """
        frame = pd.DataFrame(transformed_data, columns=self.all_feature_names_out_)
        result = {}
        for name, entry in self.config.items():
            columns = frame[list(entry["feature_names_out"])].astype(float)
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                out = entry["scaler"].inverse_transform(columns)
            result[name] = pd.DataFrame(np.asarray(out, dtype=float), columns=[name],
                                        index=frame.index)
        return result
