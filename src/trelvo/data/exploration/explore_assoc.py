"""The correlation heat map of chosen columns of a data set.

``ExploreAssoc`` measures the pairwise association of the chosen numerical
and categorical columns with ``calculate_corr`` and draws the matrix as a heat
map. It only reads the data set; drawing a row sample reseeds numpy's
process-wide random generator with ``random_state`` (``numpy.random.seed``),
which later users of that generator in the process see.
"""

from __future__ import annotations

from typing import Optional

from trelvo.data.exploration._rows import feature_list, position, sampled_rows
from trelvo.data.utils.correlation import calculate_corr
from trelvo.data.utils.preprocess import clean_nan_inf
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["ExploreAssoc"]


class ExploreAssoc:
    """Correlation heat map of chosen columns of a data set.

    Parameters
    ----------
    dataset : DataSetBase
        The data set to read, held by reference.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_explore_assoc"

    @check_types
    def run(self, features=None, dataset: str = "main", method: str = "pearson",
            sample_size: Optional[int] = None, random_state: int = 0):
        """Measure the pairwise association of columns and draw it as a heat map.

        A pair of numerical columns is measured by the coefficient ``method``
        names, a pair of categorical columns by the symmetric Theil's U, and a
        numerical column with a categorical one by the correlation ratio.
        Columns of other types (mixed, date) are left out of the matrix, but
        their rows are still cleaned: rows with a missing or infinite value in
        any requested column are removed first.

        Parameters
        ----------
        features : str or sequence of str, default None
            The columns to correlate, in the order of the matrix; a single
            name may be given as a string. None takes every column of the
            data set, the target included.
        dataset : str, default "main"
            The sample to read: "main", "train" or "test".
        method : str, default "pearson"
            The coefficient of two numerical columns:

            - "pearson": Pearson's linear correlation, from -1 to 1;
            - "spearman": Spearman's rank correlation, from -1 to 1;
            - "kendall": Kendall's tau, from -1 to 1;
            - "xicor": the xi correlation coefficient, which detects linear
              and non-linear dependence; it typically lies between 0 (no
              dependence) and 1 (strong dependence), a negative value meaning
              no more than a value close to 0.
        sample_size : int, default None
            The most rows to use; None uses every row. When the sample has
            more rows, ``sample_size`` of them are drawn at random after
            seeding numpy's global random generator with ``random_state``.
        random_state : int, default 0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            - key: "data_explore_assoc"
            - data: name of the data set
            - inputs: the arguments of the call
            - table: the association matrix (a data frame, one row and one
              column per numerical or categorical column, in the requested order)
            - options: the heat map ("Correlation Heatmap")

        Raises
        ------
        ValueError
            A requested name is no column of the data set.
        """
        import figvane as mc

        inputs = {"dataset": dataset, "features": features, "method": method,
                  "random_state": random_state, "sample_size": sample_size}
        all_names = list(self.dataset.all_feature_names)
        all_types = self.dataset.all_feature_types
        requested = feature_list(features, all_names)
        features_idx = [position(all_names, name) for name in requested]
        kept = [all_names[i] for i in features_idx if all_types[i] in (CATEGORICAL, NUMERICAL)]

        sample = sampled_rows(self.dataset, dataset, sample_size, random_state)
        cleaned = clean_nan_inf(sample, clean_features=features_idx)
        table = calculate_corr(data=cleaned, features=kept, feature_names=self.dataset.all_feature_names,
                               feature_types=all_types, method=method)

        chart = mc.heatmap(table.to_numpy(), row_names=kept, col_names=kept)
        chart.set_xaxis(axis_label_rotate=90)
        chart.set_tooltip(precision=4)
        chart.set_title("Correlation Heatmap")
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                options=chart.render())
