"""The three-dimensional scatter chart of three columns of a data set.

``Trivar`` draws one point per row in a rotatable box, optionally coloured by
a fourth column: a colour scale for a numerical column, a legend of categories
for a categorical one. It only reads the data set; drawing a row sample (by
default when the sample has more than 1000 rows) reseeds numpy's process-wide
random generator with ``random_state`` (``numpy.random.seed``), which later
users of that generator in the process see.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

import figvane as mc
from figvane.plot.utils import auto_round_num
from trelvo.data.utils.preprocess import clean_nan_inf
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["Trivar"]

# Width, height and depth of the drawn box.
_BOX_SIZE = 120


def _position(names, name: str) -> int:
    """Position of the first column called ``name``; ValueError when there is none."""
    names = list(names)
    if name not in names:
        raise ValueError("%r is not a column of the data set." % (name,))
    return names.index(name)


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


class Trivar:
    """Three-dimensional scatter chart of three columns of a data set.

    Parameters
    ----------
    dataset : DataSetBase
        The data set to read, held by reference.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_trivar"

    @check_types
    def run(self, feature_x: str, feature_y: str, feature_z: str, feature_color: Optional[str] = None,
            dataset: str = "main", sample_method: str = "random", sample_size: Optional[int] = 1000,
            random_state: int = 0):
        """Draw three columns as a three-dimensional scatter chart.

        The values of the three columns are drawn as they stand, whatever
        their types. Rows with a missing or infinite value in one of them or
        in the colour column are removed before charting.

        Parameters
        ----------
        feature_x : str
            Name of the column on the x axis.
        feature_y : str
            Name of the column on the y axis.
        feature_z : str
            Name of the column on the z axis.
        feature_color : str, default None
            Name of the column that colours the points: a colour scale for a
            numerical column, a legend for a categorical one. None draws every
            point in one colour.
        dataset : str, default "main"
            The sample to read: "main", "train", "test" or an extra data set.
        sample_method : str, default "random"
            How a sample is drawn; "random" is the only method.
        sample_size : int, default 1000
            The most rows to chart; None charts every row. When the sample has
            more rows, ``sample_size`` of them are drawn at random after
            seeding numpy's global random generator with ``random_state``.
        random_state : int, default 0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            - key: "data_trivar"
            - data: name of the data set
            - inputs: the arguments of the call
            - options: the chart

        Raises
        ------
        ValueError
            A name is no column of the data set, the colour column is neither
            numerical nor categorical, or a sample is needed with a
            ``sample_method`` other than "random".
        """
        inputs = {"dataset": dataset, "feature_color": feature_color, "feature_x": feature_x,
                  "feature_y": feature_y, "feature_z": feature_z, "random_state": random_state,
                  "sample_method": sample_method, "sample_size": sample_size}
        names = self.dataset.all_feature_names
        ix = _position(names, feature_x)
        iy = _position(names, feature_y)
        iz = _position(names, feature_z)

        data = self.dataset.get_data(dataset=dataset)
        rows = _row_positions(data.shape[0], sample_size, sample_method, random_state)
        clean_features = [ix, iy, iz]
        ic = None
        if feature_color is not None:
            ic = _position(names, feature_color)
            clean_features.append(ic)
        working = clean_nan_inf(data[rows], clean_features=clean_features)

        x, y, z = working[:, ix], working[:, iy], working[:, iz]
        if ic is None:
            chart = mc.scatter3Dplot(x=x, y=y, z=z)
        else:
            color = working[:, ic]
            color_type = self.dataset.all_feature_types[ic]
            if color_type == NUMERICAL:
                if color.shape[0] == 0:
                    raise ValueError("No rows are left to colour: the sample is empty once the rows "
                                     "with missing or infinite values are removed.")
                chart = mc.scatter3Dplot(x=x, y=y, z=z, samples_color=color)
                chart.set_visualmap(map_min=np.min(color), map_max=np.max(color), calculable=True,
                                    title=feature_color, precision=auto_round_num(color))
            elif color_type == CATEGORICAL:
                chart = mc.scatter3Dplot(x=x, y=y, z=z, label=color)
                chart.set_legend(title=feature_color)
            else:
                raise ValueError("Unsupported feature_type for coloring variable " + feature_color)

        chart.set_xaxis(axis_name=feature_x, lim=None)
        chart.set_yaxis(axis_name=feature_y, lim=None)
        chart.set_zaxis(axis_name=feature_z, lim=None)
        chart.grid.boxWidth = _BOX_SIZE
        chart.grid.boxHeight = _BOX_SIZE
        chart.grid.boxDepth = _BOX_SIZE
        chart.set_tooltip(precision=4)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                options=chart.render())
