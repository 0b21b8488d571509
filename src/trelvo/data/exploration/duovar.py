"""The chart of the relation between two columns of a data set.

``Duovar`` picks the chart from the pair of column types: a scatter chart for
two numerical columns (or a date column against a numerical one), a box plot
for a categorical column with a numerical one, and side-by-side bars of the
shares of category pairs for two categorical columns. It only reads the data
set; drawing a row sample reseeds numpy's process-wide random generator with
``random_state`` (``numpy.random.seed``), which later users of that generator
in the process see.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from trelvo.data.exploration._rows import color_range, position, sampled_rows, with_colour
from trelvo.data.utils.preprocess import clean_nan_inf
from trelvo.utils.constants import CATEGORICAL, DATE, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["Duovar"]


class Duovar:
    """Chart of the relation between two columns of a data set.

    Parameters
    ----------
    dataset : DataSetBase
        The data set to read, held by reference.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_duovar"

    @check_types
    def run(self, feature_x: str, feature_y: str, feature_color: Optional[str] = None,
            dataset: str = "main", sample_method: str = "random", sample_size: Optional[int] = None,
            smoother_order: Optional[int] = None, random_state: int = 0):
        """Chart two columns against each other.

        The chart follows the column types (x, y):

        - numerical or date against numerical: scatter chart, optionally
          coloured by ``feature_color`` (a colour scale for a numerical column,
          a legend for a categorical one) and with a polynomial trend line;
        - categorical against numerical: vertical box plot; numerical against
          categorical: horizontal box plot;
        - categorical against categorical: side-by-side bars of the share of
          rows (a fraction between 0 and 1) holding each pair of categories,
          grouped by the x category; categories are compared as text of at
          most 32 characters.

        Other pairs are refused. Rows with a missing or infinite value in the
        x, y or colour column are removed before charting.

        Parameters
        ----------
        feature_x : str
            Name of the column on the x axis.
        feature_y : str
            Name of the column on the y axis.
        feature_color : str, default None
            Name of the column that colours the points of a scatter chart; None
            draws no colour. Its rows are cleaned whatever the chart.
        dataset : str, default "main"
            The sample to read: "main", "train", "test" or an extra data set.
        sample_method : str, default "random"
            How a sample is drawn; "random" is the only method.
        sample_size : int, default None
            The most rows to chart; None charts every row. When the sample has
            more rows, ``sample_size`` of them are drawn at random after
            seeding numpy's global random generator with ``random_state``.
        smoother_order : int, default None
            Order of the polynomial trend line of a scatter chart; None draws none.
        random_state : int, default 0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            - key: "data_duovar"
            - data: name of the data set
            - inputs: the arguments of the call
            - options: the chart

        Raises
        ------
        ValueError
            A name is no column of the data set, the pair of types has no
            chart, or the colour column of a scatter chart is neither
            numerical nor categorical.
        ValueError
            A sample is needed with a ``sample_method`` other than "random".
        """
        import figvane as mc

        inputs = {"dataset": dataset, "feature_color": feature_color, "feature_x": feature_x,
                  "feature_y": feature_y, "random_state": random_state,
                  "sample_method": sample_method, "sample_size": sample_size,
                  "smoother_order": smoother_order}
        names = self.dataset.all_feature_names
        types = self.dataset.all_feature_types
        ix = position(names, feature_x)
        iy = position(names, feature_y)
        x_type, y_type = types[ix], types[iy]

        sample = sampled_rows(self.dataset, dataset, sample_size, random_state, sample_method)
        clean_features, ic = with_colour(names, [ix, iy], feature_color)
        working = clean_nan_inf(sample, clean_features=clean_features)

        if x_type in (NUMERICAL, DATE) and y_type == NUMERICAL:
            chart = self._scatter(working, ix, iy, ic, feature_color, types, smoother_order)
            chart.set_xaxis(axis_name=feature_x)
            chart.set_yaxis(axis_name=feature_y)
        elif x_type == CATEGORICAL and y_type == NUMERICAL:
            chart = mc.boxplot(x=working[:, ix], y=working[:, iy], orient="vertical", outliers=True)
            chart.set_xaxis(axis_name=feature_x)
            chart.set_yaxis(axis_name=feature_y)
        elif x_type == NUMERICAL and y_type == CATEGORICAL:
            chart = mc.boxplot(x=working[:, iy], y=working[:, ix], orient="horizontal", outliers=True)
            chart.set_xaxis(axis_name=feature_x)
            chart.set_yaxis(axis_name=feature_y)
        elif x_type == CATEGORICAL and y_type == CATEGORICAL:
            pairs = np.column_stack([working[:, ix], working[:, iy]]).astype("<U32")
            distinct, counts = np.unique(pairs, return_counts=True, axis=0)
            total = counts.sum()
            shares = counts / total if total else counts.astype(float)
            chart = mc.barplot(x=distinct[:, 0], y=shares, label=distinct[:, 1], multiple="dodge")
            chart.set_xaxis(axis_name=feature_x)
            chart.set_yaxis(axis_name="Percentage")
            chart.set_legend(title=feature_y)
        else:
            raise ValueError("The type of " + feature_x + " is " + str(x_type)
                             + ", and the type of " + feature_y + " is " + str(y_type)
                             + " which is not supported.")

        chart.set_tooltip(precision=4)
        chart.yAxis[0].axisLine = {"show": False}
        chart.xAxis[0].axisLine = {"show": False}
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                options=chart.render())

    @staticmethod
    def _scatter(working, ix, iy, ic, feature_color, types, smoother_order):
        """The scatter chart, coloured by the column at ``ic`` when one is given."""
        import figvane as mc

        x, y = working[:, ix], working[:, iy]
        if ic is None:
            return mc.scatterplot(x=x, y=y, smoother_order=smoother_order)
        color = working[:, ic]
        color_type = types[ic]
        if color_type == NUMERICAL:
            low, high = color_range(color)
            chart = mc.scatterplot(x=x, y=y, samples_color=color, smoother_order=smoother_order,
                                   allow_large=False)
            chart.set_visualmap(title=feature_color, map_min=low, map_max=high, calculable=True,
                                precision=mc.plot.utils.auto_round_num(color))
            return chart
        if color_type == CATEGORICAL:
            chart = mc.scatterplot(x=x, y=y, smoother_order=smoother_order, label=color,
                                   allow_large=False)
            chart.set_legend(title=feature_color)
            return chart
        raise ValueError("Unsupported feature_type for coloring variable " + feature_color)
