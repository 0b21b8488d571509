"""Feature selection by the association of each feature with the target.

``FeatureSelectCORR(dataset).run(...)`` measures, on one sample of the data
set, how strongly each feature is associated with the target (the measures of
``trelvo.data.utils.correlation.calculate_corr``: the chosen coefficient for a
numerical feature and a numerical target, the correlation ratio between a
numerical and a categorical column, Theil's U between two categorical
columns) and selects the features whose absolute association exceeds a
threshold.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from trelvo.data.utils.correlation import CORRELATION_METHODS, calculate_corr
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["FeatureSelectCORR"]

_NO_TARGET = "Feature selection needs a target column: set one with set_target first."


class FeatureSelectCORR:
    """Correlation-based feature selection on a data set."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_corr"

    @check_types
    def run(self, dataset: str = "train", method: str = "pearson", threshold: float = 0.2,
            random_state: int = 0):
        """Select the features that are associated with the target.

        Parameters
        ----------
        dataset : str, default "train"
            The sample to measure on: "main", "train", "test" or the name of an
            extra data set (its active rows).
        method : str, default "pearson"
            The coefficient between a numerical feature and a numerical target:
            "pearson", "spearman", "kendall" or "xicor". A categorical feature
            or target is measured with the correlation ratio (numerical with
            categorical) or Theil's U (categorical with categorical), which lie
            between 0 and 1.
        threshold : float, default 0.2
            A feature is selected when the absolute value of its association
            with the target is strictly greater than ``threshold``.
        random_state : int, default 0
            Accepted for a uniform interface with the other selectors; the
            measures are deterministic, so it changes nothing.

        Returns
        -------
        ValidationResult
            - key: "data_fs_corr"
            - data: name of the data set
            - inputs: the arguments of the call
            - value: {"selected": the selected feature names in the data set's
              feature order, "association": feature name -> its association
              with the target (NaN where it has no value, e.g. for a constant
              feature or a mixed or date feature, which is never selected)}
            - table: a data frame with "Name", "Association" (the absolute
              association) and "Selected", sorted by "Association" from highest
              to lowest; the row labels are the features' positions
            - options: a horizontal bar chart of the absolute associations with
              a dashed line at the threshold

        Raises
        ------
        TypeError
            When ``dataset`` or ``method`` is not a str, ``threshold`` not a
            number or ``random_state`` not an int.
        ValueError
            For a method outside the four, a data set without target, or a
            sample name that the data set does not know.
        """
        import figvane as mc

        inputs = {"dataset": dataset, "method": method, "threshold": threshold,
                  "random_state": random_state}
        if method not in CORRELATION_METHODS:
            raise ValueError("Correlation method '%s' is not supported; choose one of 'pearson', "
                             "'spearman', 'kendall' or 'xicor'." % method)
        target = self.dataset.target_feature_name
        if target is None:
            raise ValueError(_NO_TARGET)
        x, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        names = list(self.dataset.feature_names)
        types = list(self.dataset.feature_types)
        target_type = self.dataset.target_feature_type
        if target_type not in (NUMERICAL, CATEGORICAL):
            raise ValueError("The target '%s' is of type %r; correlation-based selection needs a "
                             "numerical or categorical target." % (target, target_type))

        measured = [j for j, t in enumerate(types) if t in (NUMERICAL, CATEGORICAL)]
        association = np.full(len(names), np.nan)
        if measured:
            target_label = "\x00target"  # cannot clash with a column name of the data set
            columns = [names[j] for j in measured] + [target_label]
            frame = pd.DataFrame(np.column_stack([x[:, measured], y[:, :1]]), columns=columns)
            matrix = calculate_corr(frame, features=[target_label] + columns[:-1],
                                    feature_names=columns,
                                    feature_types=[types[j] for j in measured] + [target_type],
                                    method=method)
            # Rows are the features, the column the target: for "xicor", how far the
            # target is a function of the feature.
            association[measured] = matrix.iloc[1:, 0].to_numpy(dtype=np.float64)

        strength = np.abs(association)
        chosen = np.nan_to_num(strength, nan=-np.inf) > threshold
        selected = [n for n, keep in zip(names, chosen) if keep]

        table = pd.DataFrame({"Name": names, "Association": strength, "Selected": chosen})
        table = table.sort_values("Association", ascending=False, kind="stable",
                                  na_position="last")
        shown = table[table["Association"].notna()]
        chart = mc.barplot(x=shown["Name"].tolist()[::-1],
                           y=shown["Association"].tolist()[::-1], orient="horizontal")
        chart.add_vline(threshold, line_type="dashed", color="red")
        chart.set_tooltip(precision=4)
        chart.set_title("Feature Selection (Correlation)")

        value = {"selected": selected,
                 "association": {n: float(a) for n, a in zip(names, association)}}
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                value=value, table=table, options=chart.render())
