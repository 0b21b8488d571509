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

from trelvo.data.exploration._rows import BOX_SIZE, color_range, position, sampled_rows, with_colour
from trelvo.data.utils.preprocess import clean_nan_inf
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["Trivar"]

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
            A name is no column of the data set, or the colour column is
            neither numerical nor categorical.
        ValueError
            A sample is needed with a ``sample_method`` other than "random".
        """
        import figvane as mc

        inputs = {"dataset": dataset, "feature_color": feature_color, "feature_x": feature_x,
                  "feature_y": feature_y, "feature_z": feature_z, "random_state": random_state,
                  "sample_method": sample_method, "sample_size": sample_size}
        names = self.dataset.all_feature_names
        ix = position(names, feature_x)
        iy = position(names, feature_y)
        iz = position(names, feature_z)

        sample = sampled_rows(self.dataset, dataset, sample_size, random_state, sample_method)
        clean_features, ic = with_colour(names, [ix, iy, iz], feature_color)
        working = clean_nan_inf(sample, clean_features=clean_features)

        x, y, z = working[:, ix], working[:, iy], working[:, iz]
        if ic is None:
            chart = mc.scatter3Dplot(x=x, y=y, z=z)
        else:
            color = working[:, ic]
            color_type = self.dataset.all_feature_types[ic]
            if color_type == NUMERICAL:
                low, high = color_range(color)
                chart = mc.scatter3Dplot(x=x, y=y, z=z, samples_color=color)
                chart.set_visualmap(map_min=low, map_max=high, calculable=True,
                                    title=feature_color, precision=mc.plot.utils.auto_round_num(color))
            elif color_type == CATEGORICAL:
                chart = mc.scatter3Dplot(x=x, y=y, z=z, label=color)
                chart.set_legend(title=feature_color)
            else:
                raise ValueError("Unsupported feature_type for coloring variable " + feature_color)

        chart.set_xaxis(axis_name=feature_x, lim=None)
        chart.set_yaxis(axis_name=feature_y, lim=None)
        chart.set_zaxis(axis_name=feature_z, lim=None)
        chart.grid.boxWidth = BOX_SIZE
        chart.grid.boxHeight = BOX_SIZE
        chart.grid.boxDepth = BOX_SIZE
        chart.set_tooltip(precision=4)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                options=chart.render())
