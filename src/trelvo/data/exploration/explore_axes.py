"""Principal-component exploration of a data set.

``ExploreAxes`` encodes the categorical and standardises the numerical
columns of one sample, projects the rows onto principal components and
returns the component scores with a chart of the explained variance and the
loadings. ``visualize_eigenscore_scatter`` draws three columns of such scores
as a three-dimensional scatter chart, optionally coloured by the raw values of
one of the analysed features.

Rows with a missing or infinite value in an analysed feature are removed
before the projection; the raw values kept for colouring hold exactly the
rows that remain, in the order of the component table. Drawing a row sample
reseeds numpy's process-wide random generator with ``random_state``
(``numpy.random.seed``), which later users of that generator in the process
see. The data set is only read.
"""

from __future__ import annotations

from typing import List, Optional, Tuple, Union

import numpy as np
import pandas as pd
import scipy.sparse
from sklearn.decomposition import PCA
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

import figvane as mc
from trelvo.data.utils.preprocess import clean_nan_inf
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["ExploreAxes"]

# Width, height and depth of the scatter's box.
_BOX_SIZE = 120
_ENCODINGS = ("onehot", "ordinal")


def _feature_list(features, all_feature_names) -> list:
    """The chosen names as a list: None is every column, a single name is that one column."""
    if features is None:
        return list(all_feature_names)
    if isinstance(features, str):
        return [features]
    return list(features)


def _row_positions(n_rows: int, sample_size: Optional[int], sample_method: str,
                   random_state: int) -> np.ndarray:
    """Every row position in order, or ``sample_size`` distinct ones drawn with the global generator."""
    if sample_size is not None and sample_size < 0:
        raise ValueError("sample_size must not be negative, got %d." % sample_size)
    if sample_size is None or n_rows <= sample_size:
        return np.arange(n_rows)
    if sample_method != "random":
        raise ValueError("Unsupported sample_method %r; the available method is 'random'."
                         % (sample_method,))
    np.random.seed(random_state)
    return np.random.choice(n_rows, sample_size, replace=False)


def _prepared_matrix(working: np.ndarray, names: list, idx_categorical: list, idx_numerical: list,
                     categorical_encoding: str):
    """(encoded categorical block | standardised numerical block, output names)."""
    blocks, names_out = [], []
    if idx_categorical:
        if categorical_encoding == "onehot":
            encoder = OneHotEncoder(drop="first")
        elif categorical_encoding == "ordinal":
            encoder = OrdinalEncoder()
        else:
            raise ValueError("Unsupported categorical_encoding %r; use one of %s."
                             % (categorical_encoding, ", ".join(repr(e) for e in _ENCODINGS)))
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


class ExploreAxes:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_explore_axes"

    @staticmethod
    def _visualize_eigenscore_loadings(components, feature_names, n_components, explained_variance):
        labels = ["PC" + str(i) for i in np.arange(1, n_components + 1)]
        heat = mc.heatmap(components, col_names=feature_names, row_names=labels)
        heat.set_title("PCA Loadings")
        heat.set_tooltip(precision=4)

        bars = mc.barplot(x=labels, y=np.asarray(explained_variance, dtype=float) * 100)
        bars.set_xaxis(axis_name="Components")
        bars.set_yaxis(axis_name="Explained Variance (%)")
        bars.set_tooltip(precision=4)

        figure = mc.SubPlots([bars, heat], subplots_grid=[10, 10],
                             subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]])
        figure.set_title("PCA Loadings")
        figure.set_toolbox(tool_list=["saveAsImage"])
        figure.set_visualmap(calculable=True)
        return figure.render()

    @check_types
    def visualize_eigenscore_scatter(self, eigenscore_data, x_component_idx: int = 0,
                                     y_component_idx: int = 1, z_component_idx: int = 2,
                                     feature_color: str = None, sample_method: str = "random",
                                     sample_size: Optional[int] = 1000, random_state: int = 0):
        """Draw the 3D scatter plot of PCA data.

        Parameters
        ----------
        eigenscore_data : np.ndarray
            The data after PCA: the values of the table of ``run``, one row
            per sample and one column per component.
        x_component_idx : int
            The first component's index to visualize.
        y_component_idx : int
            The second component's index to visualize.
        z_component_idx : int
            The third component's index to visualize.
        feature_color : str, default None
            The feature used for determined the color of the scatter plot.
            It must be one of the features of the latest ``run`` of this
            object, whose rows ``eigenscore_data`` holds.
        sample_method : {"random"}, default 'random'
            Method of sampling.
        sample_size : int, default 1000
            Number of random samples for speeding up the visualization.
        random_state : int, default 0
            The seed for controlling the randomness in subsampling.

        Returns
        -------
        ValidationResult
            3D visualization result.
        """
        x_name = "PC" + str(x_component_idx + 1)
        y_name = "PC" + str(y_component_idx + 1)
        z_name = "PC" + str(z_component_idx + 1)
        inputs = {"feature_color": feature_color, "eigenscore_data": eigenscore_data,
                  "random_state": random_state, "sample_method": sample_method,
                  "sample_size": sample_size, "x_component_idx": x_component_idx, "x_name": x_name,
                  "y_component_idx": y_component_idx, "y_name": y_name,
                  "z_component_idx": z_component_idx, "z_name": z_name}
        n_rows = eigenscore_data.shape[0]
        rows = _row_positions(n_rows, sample_size, sample_method, random_state)

        coordinates = dict(x=eigenscore_data[rows, x_component_idx],
                           y=eigenscore_data[rows, y_component_idx],
                           z=eigenscore_data[rows, z_component_idx])
        if feature_color is None:
            chart = mc.scatter3Dplot(**coordinates, sampling=False)
        else:
            position = self.dataset.all_feature_names.index(feature_color)
            color_type = self.dataset.all_feature_types[position]
            color = self._color_values(feature_color, n_rows)[rows]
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
        chart.grid.boxWidth = _BOX_SIZE
        chart.grid.boxHeight = _BOX_SIZE
        chart.grid.boxDepth = _BOX_SIZE
        chart.set_title("PC Scatter Plot")
        chart.set_tooltip(precision=4)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                options=chart.render())

    def _color_values(self, feature_color: str, n_rows: int) -> np.ndarray:
        """The raw values of ``feature_color`` for the rows of the latest run's table."""
        original = self.original_data
        names = self._original_feature_names
        if feature_color not in names:
            raise ValueError("Feature %r was not analysed by the latest run; colour by one of "
                             "its features %s, or run again with it." % (feature_color, names))
        if original.shape[0] != n_rows:
            raise ValueError("The scores hold %d rows but the latest run kept %d: colour only the "
                             "scores of this object's latest run." % (n_rows, original.shape[0]))
        return original[:, names.index(feature_color)]

    @check_types
    def run(self, features: Union[Tuple, List] = None, n_components: int = None, dataset: str = "main",
            sample_size: int = None, categorical_encoding: str = "ordinal", random_state: int = 0):
        """Performs Principal Component Analysis (PCA) on specified features with preprocessing for both numerical and categorical variables.

        Categorical features are encoded and numerical features standardised;
        the encoded block comes first, then the numerical block, whatever the
        order of ``features``. Features of other types are left out of the
        projection. Rows with a missing or infinite value in one of the
        features are removed first.

        Parameters
        ----------
        features : tuple or list, default None
            The features to project; None uses every column of the data set,
            a single name that one feature.
        n_components : int, default None
            The number of principal components; None means the number of
            features. It is capped at the number of prepared columns.
        dataset : str, default "main"
            The sample to analyse: "main", "train" or "test".
        sample_size : int, default None
            The most rows to use; None uses every row. When the sample has
            more rows, ``sample_size`` of them are drawn at random after
            seeding numpy's global random generator with ``random_state``.
        categorical_encoding : str, default "ordinal"
            How categorical features are encoded:

            - "ordinal": converts categories to integer values;
            - "onehot": creates binary columns for each category minus one
              reference category.
        random_state : int, default 0
            The seed of the row sample and of the PCA.

        Returns
        -------
        ValidationResult
            - key: "data_explore_axes"
            - data: name of the data set
            - inputs: the arguments of the call
            - table: the transformed data, one column per component ("PC1", "PC2", ...)
            - options: the loadings and explained-variance chart
        """
        inputs = {"categorical_encoding": categorical_encoding, "dataset": dataset,
                  "features": features, "n_components": n_components, "random_state": random_state,
                  "sample_size": sample_size}
        all_names = list(self.dataset.all_feature_names)
        all_types = list(self.dataset.all_feature_types)
        features = _feature_list(features, all_names)
        if n_components is None:
            n_components = len(features)
        features_idx = [all_names.index(name) for name in features]
        idx_categorical = [i for i in features_idx if all_types[i] == CATEGORICAL]
        idx_numerical = [i for i in features_idx if all_types[i] == NUMERICAL]

        data = self.dataset.get_data(dataset=dataset)
        subidx = _row_positions(data.shape[0], sample_size, "random", random_state)
        sample = data[subidx]
        working, kept = clean_nan_inf(sample, clean_features=features_idx, return_index=True)

        # Constant columns give 0/0 in the explained-variance ratios; that is the answer, not an error.
        with np.errstate(divide="ignore", invalid="ignore"):
            matrix, features_out = _prepared_matrix(working, all_names, idx_categorical, idx_numerical,
                                                    categorical_encoding)
            pca = PCA(n_components=min(n_components, matrix.shape[1]), random_state=random_state)
            scores = pca.fit_transform(matrix)

        table = pd.DataFrame(scores, columns=["PC" + str(j + 1) for j in range(scores.shape[1])])
        options = self._visualize_eigenscore_loadings(
            components=pca.components_, feature_names=features_out, n_components=pca.n_components,
            explained_variance=pca.explained_variance_ratio_)
        # Kept only once the run has succeeded, so a failed run leaves the previous state.
        self.original_data = sample[kept][:, features_idx]
        self._original_feature_names = features
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                options=options)
