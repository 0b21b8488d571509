"""Row selection and column preparation shared by the exploration analyses.

The analyses of this package read one sample of a data set, optionally draw
a row sample of it (reseeding numpy's process-wide random generator with
``random_state``), look their columns up by name and, for the projections,
encode the categorical and standardise the numerical columns. Those steps
live here, so every analysis selects, samples and prepares rows the same way.
Nothing here writes to the data set.
"""

from __future__ import annotations

from typing import List, NamedTuple, Optional

import numpy as np
import pandas as pd
import scipy.sparse

from trelvo.data.utils.preprocess import clean_nan_inf
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult

# Width, height and depth of the box of a three-dimensional scatter chart.
BOX_SIZE = 120
ENCODINGS = ("onehot", "ordinal")


def position(names, name: str) -> int:
    """Position of the first column called ``name``; ValueError when there is none."""
    names = list(names)
    if name not in names:
        raise ValueError("%r is not a column of the data set." % (name,))
    return names.index(name)


def feature_list(features, all_feature_names) -> list:
    """The chosen names as a list: None is every column, a single name is that one column."""
    if features is None:
        return list(all_feature_names)
    if isinstance(features, str):
        return [features]
    return list(features)


def row_positions(n_rows: int, sample_size: Optional[int], random_state: int,
                  sample_method: str = "random") -> np.ndarray:
    """Every row position in order, or ``sample_size`` distinct ones drawn with the global generator.

    ``sample_method`` is checked only when a sample is drawn; "random" is the
    only method.
    """
    if sample_size is not None and sample_size < 0:
        raise ValueError("sample_size must not be negative, got %d." % sample_size)
    if sample_size is None or n_rows <= sample_size:
        return np.arange(n_rows)
    if sample_method != "random":
        raise ValueError("Unsupported sample_method %r; the available method is 'random'."
                         % (sample_method,))
    np.random.seed(random_state)
    return np.random.choice(n_rows, sample_size, replace=False)


def sampled_rows(dataset, dataset_name: str, sample_size: Optional[int], random_state: int,
                 sample_method: str = "random") -> np.ndarray:
    """The rows of the sample ``dataset_name`` of ``dataset``, reduced by ``row_positions``."""
    data = dataset.get_data(dataset=dataset_name)
    return data[row_positions(data.shape[0], sample_size, random_state, sample_method)]


def with_colour(names, positions: List[int], feature_color: Optional[str]):
    """(positions to clean, colour column position or None).

    The positions to clean are ``positions`` followed by the colour column's.
    """
    clean_features = list(positions)
    if feature_color is None:
        return clean_features, None
    colour = position(names, feature_color)
    clean_features.append(colour)
    return clean_features, colour


def color_range(values: np.ndarray):
    """Smallest and largest colour value; ValueError when no row is left."""
    if values.shape[0] == 0:
        raise ValueError("No rows are left to colour: the sample is empty once the rows with "
                         "missing or infinite values are removed.")
    return np.min(values), np.max(values)


# -- projections -----------------------------------------------------------------------


class ProjectionRows(NamedTuple):
    """The columns and rows a projection reads."""

    names: list             # every column name of the data set
    features: list          # the chosen names, in the given order
    features_idx: list      # their positions among the data set's columns
    idx_categorical: list   # the positions of the categorical ones
    idx_numerical: list     # the positions of the numerical ones
    sample: np.ndarray      # the sampled rows, before cleaning
    working: np.ndarray     # the sampled rows without a missing or infinite chosen value
    kept: np.ndarray        # the positions in ``sample`` of the rows of ``working``

    def analysed_values(self) -> np.ndarray:
        """The raw values of the chosen columns in the rows that remain, in their order."""
        return self.sample[self.kept][:, self.features_idx]


def projection_rows(dataset, features, dataset_name: str, sample_size: Optional[int],
                    random_state: int) -> ProjectionRows:
    """The columns and rows of a projection, without the rows with a missing or infinite value."""
    all_names = list(dataset.all_feature_names)
    all_types = list(dataset.all_feature_types)
    features = feature_list(features, all_names)
    features_idx = [all_names.index(name) for name in features]
    idx_categorical = [i for i in features_idx if all_types[i] == CATEGORICAL]
    idx_numerical = [i for i in features_idx if all_types[i] == NUMERICAL]

    sample = sampled_rows(dataset, dataset_name, sample_size, random_state)
    working, kept = clean_nan_inf(sample, clean_features=features_idx, return_index=True)
    return ProjectionRows(all_names, features, features_idx, idx_categorical, idx_numerical, sample,
                          working, kept)


def encoded_matrix(working: np.ndarray, names: list, idx_categorical: list, idx_numerical: list,
                   categorical_encoding: str):
    """(matrix, output column names) of a projection.

    The matrix holds the encoded categorical block (unscaled) beside the
    standardised numerical block.
    """
    from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

    blocks, names_out = [], []
    if idx_categorical:
        if categorical_encoding == "onehot":
            encoder = OneHotEncoder(drop="first")
        elif categorical_encoding == "ordinal":
            encoder = OrdinalEncoder()
        else:
            raise ValueError("Unsupported categorical_encoding %r; use one of %s."
                             % (categorical_encoding, ", ".join(repr(e) for e in ENCODINGS)))
        frame = pd.DataFrame(working[:, idx_categorical], columns=[names[i] for i in idx_categorical])
        block = encoder.fit_transform(frame)
        if scipy.sparse.issparse(block):
            block = block.toarray()
        blocks.append(block)
        names_out.extend(encoder.get_feature_names_out())
    if idx_numerical:
        scaler = StandardScaler()
        frame = pd.DataFrame(working[:, idx_numerical], columns=[names[i] for i in idx_numerical])
        blocks.append(scaler.fit_transform(frame))
        names_out.extend(scaler.get_feature_names_out())
    return np.hstack(blocks), [str(n) for n in names_out]


def analysed_colour(original: np.ndarray, names: list, feature_color: str, n_rows: int,
                    row_mismatch: str) -> np.ndarray:
    """The raw values of ``feature_color`` among the columns ``names`` of the latest run's rows.

    ``row_mismatch`` is the message (with the two row counts to fill in) of a
    table whose number of rows differs from the run's.
    """
    if feature_color not in names:
        raise ValueError("Feature %r was not analysed by the latest run; colour by one of "
                         "its features %s, or run again with it." % (feature_color, names))
    if original.shape[0] != n_rows:
        raise ValueError(row_mismatch % (n_rows, original.shape[0]))
    return original[:, names.index(feature_color)]


def component_scatter(dataset, key: str, color_values, eigenscore_data, x_component_idx: int,
                      y_component_idx: int, z_component_idx: int, feature_color: Optional[str],
                      sample_method: str, sample_size: Optional[int], random_state: int,
                      axis_prefix: str, title: str) -> ValidationResult:
    """The three-dimensional scatter chart of three columns of a projection's table.

    ``color_values(feature_color, n_rows)`` gives the raw values of the colour
    column for every row of the table. The axes are named ``axis_prefix``
    followed by the one-based column number; the result is filed under ``key``.
    """
    import figvane as mc

    x_name = axis_prefix + str(x_component_idx + 1)
    y_name = axis_prefix + str(y_component_idx + 1)
    z_name = axis_prefix + str(z_component_idx + 1)
    inputs = {"feature_color": feature_color, "eigenscore_data": eigenscore_data,
              "random_state": random_state, "sample_method": sample_method,
              "sample_size": sample_size, "x_component_idx": x_component_idx, "x_name": x_name,
              "y_component_idx": y_component_idx, "y_name": y_name,
              "z_component_idx": z_component_idx, "z_name": z_name}
    n_rows = eigenscore_data.shape[0]
    rows = row_positions(n_rows, sample_size, random_state, sample_method)

    coordinates = dict(x=eigenscore_data[rows, x_component_idx],
                       y=eigenscore_data[rows, y_component_idx],
                       z=eigenscore_data[rows, z_component_idx])
    if feature_color is None:
        chart = mc.scatter3Dplot(**coordinates, sampling=False)
    else:
        color_position = dataset.all_feature_names.index(feature_color)
        color_type = dataset.all_feature_types[color_position]
        color = color_values(feature_color, n_rows)[rows]
        if color_type == NUMERICAL:
            chart = mc.scatter3Dplot(**coordinates, samples_color=color, sampling=False)
            chart.set_visualmap(map_min=min(color), map_max=max(color), calculable=True,
                                title=feature_color, precision=mc.plot.utils.auto_round_num(color))
        elif color_type == CATEGORICAL:
            chart = mc.scatter3Dplot(**coordinates, label=color, sampling=False)
            chart.set_legend(title=feature_color)
        else:
            raise ValueError("Feature %r is of type %r; only a numerical or a categorical "
                             "feature can colour the points." % (feature_color, color_type))

    chart.set_xaxis(axis_name=x_name, lim=None)
    chart.set_yaxis(axis_name=y_name, lim=None)
    chart.set_zaxis(axis_name=z_name, lim=None)
    chart.grid.boxWidth = BOX_SIZE
    chart.grid.boxHeight = BOX_SIZE
    chart.grid.boxDepth = BOX_SIZE
    chart.set_title(title)
    chart.set_tooltip(precision=4)
    return ValidationResult(key=key, data=dataset.name, inputs=inputs,
                            options=chart.render())
