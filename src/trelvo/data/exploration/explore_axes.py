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

from trelvo.data.exploration._rows import (
    analysed_colour,
    component_scatter,
    encoded_matrix,
    projection_rows,
)
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["ExploreAxes"]

_ROW_MISMATCH = ("The scores hold %d rows but the latest run kept %d: colour only the "
                 "scores of this object's latest run.")


class ExploreAxes:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_explore_axes"

    @staticmethod
    def _visualize_eigenscore_loadings(components, feature_names, n_components, explained_variance):
        import figvane as mc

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
        return component_scatter(self.dataset, self.key, self._color_values, eigenscore_data,
                                 x_component_idx, y_component_idx, z_component_idx, feature_color,
                                 sample_method, sample_size, random_state, axis_prefix="PC",
                                 title="PC Scatter Plot")

    def _color_values(self, feature_color: str, n_rows: int) -> np.ndarray:
        """The raw values of ``feature_color`` for the rows of the latest run's table."""
        return analysed_colour(self.original_data, self._original_feature_names, feature_color,
                               n_rows, _ROW_MISMATCH)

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
        from sklearn.decomposition import PCA

        rows = projection_rows(self.dataset, features, dataset, sample_size, random_state)
        if n_components is None:
            n_components = len(rows.features)

        # Constant columns give 0/0 in the explained-variance ratios; that is the answer, not an error.
        with np.errstate(divide="ignore", invalid="ignore"):
            matrix, features_out = encoded_matrix(rows.working, rows.names, rows.idx_categorical,
                                                  rows.idx_numerical, categorical_encoding)
            pca = PCA(n_components=min(n_components, matrix.shape[1]), random_state=random_state)
            scores = pca.fit_transform(matrix)

        table = pd.DataFrame(scores, columns=["PC" + str(j + 1) for j in range(scores.shape[1])])
        options = self._visualize_eigenscore_loadings(
            components=pca.components_, feature_names=features_out, n_components=pca.n_components,
            explained_variance=pca.explained_variance_ratio_)
        # Kept only once the run has succeeded, so a failed run leaves the previous state.
        self.original_data = rows.analysed_values()
        self._original_feature_names = rows.features
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                options=options)
