"""The distribution chart of one column of a data set.

``Solovar`` draws a density curve or a histogram of a numerical column and a
bar chart of category shares of a categorical column. It only reads the data
set; drawing a row sample reseeds numpy's process-wide random generator with
``random_state`` (``numpy.random.seed``), which later users of that generator
in the process see.
"""

from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from trelvo.data.exploration._rows import position, sampled_rows
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["Solovar"]

# Bar label of the missing values of a categorical column (numpy's text of NaN).
_MISSING_LABEL = "nan"


def _category_shares(values: np.ndarray):
    """(bar labels, shares) of the distinct values, in ascending order.

    Missing values (None, NaN, NaT) of a column of objects form one last
    category, as numpy gives them for a float column: text cannot be sorted
    together with them.
    """
    if values.dtype == object:
        missing = np.asarray(pd.isna(values), dtype=bool)
    else:
        missing = np.zeros(values.shape[0], dtype=bool)
    if missing.any():
        distinct, counts = np.unique(values[~missing], return_counts=True)
        labels = [str(v) for v in distinct] + [_MISSING_LABEL]
        counts = np.append(counts, int(missing.sum()))
    else:
        distinct, counts = np.unique(values, return_counts=True)
        labels = [str(v) for v in distinct]
    total = counts.sum()
    shares = counts / total if total else counts.astype(float)
    return labels, shares


class Solovar:
    """Distribution chart of one column of a data set.

    Parameters
    ----------
    dataset : DataSetBase
        The data set to read, held by reference.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_solovar"

    @check_types
    def run(self, feature: str, dataset: str = "main", plot_type: str = "density", bins: int = 10,
            sample_size: Optional[int] = None, random_state: int = 0):
        """Chart the distribution of one column.

        A numerical column is drawn as a density curve or a histogram, a
        categorical column as bars of the share of rows (a fraction between 0
        and 1) that hold each category, whatever ``plot_type`` says. Missing and
        infinite values are not removed; the missing values of a categorical
        column form the last bar, "nan".

        Parameters
        ----------
        feature : str
            Name of the column to chart (any column, the target included).
        dataset : str, default "main"
            The sample to read: "main", "train" or "test".
        plot_type : str, default "density"
            For a numerical column: "density" or "histogram".
        bins : int, default 10
            Number of bins of the histogram.
        sample_size : int, default None
            The most rows to chart; None charts every row. When the sample has
            more rows, ``sample_size`` of them are drawn at random after
            seeding numpy's global random generator with ``random_state``.
        random_state : int, default 0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            - key: "data_solovar"
            - data: name of the data set
            - inputs: the arguments of the call
            - options: the chart ("Density of <feature>" or "Histogram of <feature>")

        Raises
        ------
        ValueError
            ``feature`` is no column of the data set, its type is neither
            numerical nor categorical, or ``plot_type`` is neither "density"
            nor "histogram" for a numerical column.
        """
        import figvane as mc

        inputs = {"bins": bins, "dataset": dataset, "feature": feature, "plot_type": plot_type,
                  "random_state": random_state, "sample_size": sample_size}
        idx = position(self.dataset.all_feature_names, feature)
        sample = sampled_rows(self.dataset, dataset, sample_size, random_state)
        column = sample[:, idx]
        feature_type = self.dataset.all_feature_types[idx]

        if feature_type == NUMERICAL:
            if plot_type == "density":
                chart = mc.kdeplot(x=column.astype(float), common_norm=False, fill_area=True)
                chart.set_yaxis(axis_name="Density")
                chart.set_title("Density of %s" % feature)
            elif plot_type == "histogram":
                chart = mc.histplot(x=column.astype(float), bins=bins, show_label=None)
                chart.set_yaxis(axis_name="Counts")
                chart.set_title("Histogram of %s" % feature)
            else:
                raise ValueError("plot_type must be 'density' or 'histogram' for the numerical "
                                 "feature %s, got %r." % (feature, plot_type))
        elif feature_type == CATEGORICAL:
            labels, shares = _category_shares(column)
            chart = mc.barplot(x=labels, y=shares, orient="vertical")
            chart.set_yaxis(axis_name="Percentage")
            chart.set_title("Histogram of %s" % feature)
        else:
            raise ValueError(feature + " is of type " + str(feature_type)
                             + ", which cannot be visualized using solovar.")

        chart.set_tooltip(precision=4)
        chart.yAxis[0].axisLine = {"show": False}
        chart.set_xaxis(axis_name=feature, axis_label_rotate=20)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                options=chart.render())
