"""Manifold (UMAP) exploration of a data set.

``ExploreManifold`` encodes the categorical and standardises the numerical
columns of one sample and embeds the rows in a few dimensions with
umap-learn, which is imported only when an embedding is computed: the module
loads, and the scatter works, without it. ``visualize_umap_scatter`` draws
three columns of such an embedding as a three-dimensional scatter chart,
optionally coloured by the raw values of one of the embedded features.

Rows with a missing or infinite value in an analysed feature are removed
before the embedding; the raw values kept for colouring hold exactly the rows
that remain, in the order of the embedding table. Drawing a row sample
reseeds numpy's process-wide random generator with ``random_state``
(``numpy.random.seed``), which later users of that generator in the process
see; the embedding itself gets no seed. The data set is only read.
"""

from __future__ import annotations

from typing import List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from trelvo.data.exploration._rows import (
    analysed_colour,
    component_scatter,
    encoded_matrix,
    projection_rows,
)
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["ExploreManifold"]

_ROW_MISMATCH = ("The embedding holds %d rows but the latest run kept %d: colour only "
                 "the embedding of this object's latest run.")


class ExploreManifold:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_explore_manifold"

    @check_types
    def visualize_umap_scatter(self, eigenscore_data, x_component_idx: int = 0, y_component_idx: int = 1,
                               z_component_idx: int = 2, feature_color: str = None,
                               sample_method: str = "random", sample_size: Optional[int] = 1000,
                               random_state: int = 0):
        """Draw the 3D scatter plot of UMAP data.

        Parameters
        ----------
        eigenscore_data : np.ndarray
            The data after UMAP: the values of the table of ``run``, one row
            per sample and one column per dimension.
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
        return component_scatter(self.dataset, self.key, self._color_values, eigenscore_data,
                                 x_component_idx, y_component_idx, z_component_idx, feature_color,
                                 sample_method, sample_size, random_state, axis_prefix="C",
                                 title="Component Scatter Plot")

    def _color_values(self, feature_color: str, n_rows: int) -> np.ndarray:
        """The raw values of ``feature_color`` for the rows of the latest run's table."""
        return analysed_colour(self.original_data, self._original_feature_names, feature_color,
                               n_rows, _ROW_MISMATCH)

    @check_types
    def run(self, features: Union[Tuple, List] = None, n_neighbors: int = 15, n_components: int = 3,
            metric: str = "euclidean", dataset: str = "main", sample_size: int = None,
            categorical_encoding: str = "ordinal", random_state: int = 0):
        """Performs UMAP dimensionality reduction on the specified features of the dataset.

        Categorical features are encoded and numerical features standardised;
        the encoded block comes first, then the numerical block. Features of
        other types are left out of the embedding. Rows with a missing or
        infinite value in one of the features are removed first. Needs the
        package umap-learn.

        Parameters
        ----------
        features : tuple or list, default None
            The features to embed; None uses every column of the data set, a
            single name that one feature.
        n_neighbors : int, default 15
            The size of the local neighbourhood of UMAP.
        n_components : int, default 3
            The number of embedding dimensions, capped at the number of
            encoded columns.
        metric : str, default "euclidean"
            The distance measure of UMAP.
        dataset : str, default "main"
            The sample to analyse: "main", "train" or "test".
        sample_size : int, default None
            The most rows to embed; None embeds every row. When the sample
            has more rows, ``sample_size`` of them are drawn at random after
            seeding numpy's global random generator with ``random_state``.
        categorical_encoding : str, default "ordinal"
            How categorical features are encoded: "ordinal" (integer codes)
            or "onehot" (binary columns for each category minus one reference
            category).
        random_state : int, default 0
            The seed of the row sample; the embedding itself is not seeded.

        Returns
        -------
        ValidationResult
            - key: "data_explore_manifold"
            - data: name of the data set
            - inputs: the arguments of the call
            - table: the embedding, one column per dimension ("D1", "D2", ...)
        """
        inputs = {"categorical_encoding": categorical_encoding, "dataset": dataset,
                  "features": features, "metric": metric, "n_components": n_components,
                  "n_neighbors": n_neighbors, "random_state": random_state, "sample_size": sample_size}
        rows = projection_rows(self.dataset, features, dataset, sample_size, random_state)

        with np.errstate(divide="ignore", invalid="ignore"):
            matrix, _ = encoded_matrix(rows.working, rows.names, rows.idx_categorical,
                                       rows.idx_numerical, categorical_encoding)
            from umap import UMAP

            reducer = UMAP(n_components=min(n_components, matrix.shape[1]), n_neighbors=n_neighbors,
                           metric=metric, n_jobs=1)
            embedding = reducer.fit_transform(matrix)

        table = pd.DataFrame(embedding, columns=["D" + str(j + 1) for j in range(embedding.shape[1])])
        # Kept only once the run has succeeded, so a failed run leaves the previous state.
        self.original_data = rows.analysed_values()
        self._original_feature_names = rows.features
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table)
