"""The drift test between two samples of one data set: ``ShiftCheckTest``."""

from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from trelvo.testsuite.utils.arg_checks import check_positions
from trelvo.testsuite.utils.divergence_utils import get_data_distance
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["ShiftCheckTest"]


def _sample(dataset, partition, positions=None):
    """Features with the target joined on the right, for every row or the rows at ``positions``.

    A data set that hands over its columns one by one (``get_X_y_frame``)
    gives a data frame whose columns keep their types; otherwise the sample
    is the stacked matrix of ``get_X_y_data``.
    """
    read_frame = getattr(dataset, "get_X_y_frame", None)
    X, y, _ = (read_frame if read_frame is not None else dataset.get_X_y_data)(dataset=partition)
    if y is None:
        raise ValueError("The drift test compares the target as the last column; set the "
                         "target of the data set first.")
    if read_frame is None:
        if positions is not None:
            X, y = X[positions], y[positions]
        return np.hstack([X, y])
    sample = pd.concat([X, y], axis=1)
    if positions is not None:
        # Positions follow numpy's indexing rules, as on the stacked matrix.
        sample = sample.iloc[np.arange(len(sample))[positions]]
    return sample


class ShiftCheckTest:
    """Column-by-column distances between two samples of a data set.

    Each sample is a partition of the data set, whole or restricted to row
    positions, with its features and its target; the target is always
    compared as the last column.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "shift_check"

    @check_types
    def run(self, dataset1: str = "train", dataset2: str = "test", sample_idx1=None,
            sample_idx2=None, name1: Optional[str] = None, name2: Optional[str] = None,
            distance_metric: str = "PSI", psi_method: str = "uniform", psi_bins: int = 10):
        """Measure how far apart two samples are, column by column.

        Parameters
        ----------
        dataset1 : str, default "train"
            Partition that sample 1 is drawn from.
        dataset2 : str, default "test"
            Partition that sample 2 is drawn from.
        sample_idx1 : array-like of int or None, default None
            0-based positions, within ``dataset1``, of the rows of sample 1;
            None takes every row.
        sample_idx2 : array-like of int or None, default None
            0-based positions, within ``dataset2``, of the rows of sample 2;
            None takes every row. Give both position lists or neither.
        name1 : str or None, default None
            Display name of sample 1; None gives ``dataset1``.
        name2 : str or None, default None
            Display name of sample 2; None gives ``dataset2``.
        distance_metric : {"PSI", "WD1", "KS"}, default "PSI"
            The distance of each column. PSI and WD1 are computed on the ranks
            of the pooled values of both samples (each number replaced by its
            position among the distinct pooled values), not on the raw values,
            so they differ from textbook values computed on raw data: on ranks
            they are scale-free and robust to outliers.
        psi_method : {"uniform", "quantile"}, default "uniform"
            Bucketing of PSI.
        psi_bins : int, default 10
            Number of PSI buckets.

        Returns
        -------
        ValidationResult
            - key: "shift_check"
            - data: the data set's name
            - inputs: the arguments of the call
            - value: {"Distance_Scores": dict from column name (every feature,
              then the target) to its distance, largest first}
            - table: a data frame with one column "Distance_Scores", one row per
              compared column, largest distance first
            - options: {"summary": bar chart of the 30 largest distances,
              "density": {column name: chart comparing the two samples}}

        Raises
        ------
        ValueError
            "name1 and name2 should be different." when the names (after
            defaulting) are equal; only one of ``sample_idx1`` and
            ``sample_idx2`` given; an unsupported distance metric.
        """
        inputs = {"dataset1": dataset1, "dataset2": dataset2, "distance_metric": distance_metric,
                  "name1": name1, "name2": name2, "psi_bins": psi_bins, "psi_method": psi_method,
                  "sample_idx1": sample_idx1, "sample_idx2": sample_idx2}
        if name1 is None:
            name1 = dataset1
        if name2 is None:
            name2 = dataset2
        if name1 == name2:
            raise ValueError("name1 and name2 should be different.")
        if (sample_idx1 is None) != (sample_idx2 is None):
            given, missing = ("sample_idx1", "sample_idx2") if sample_idx2 is None else \
                ("sample_idx2", "sample_idx1")
            raise ValueError("%s is given but %s is None; give the row positions of both samples, "
                             "or neither to compare the whole partitions." % (given, missing))
        if sample_idx1 is not None:
            check_positions("sample_idx1", sample_idx1)
            check_positions("sample_idx2", sample_idx2)

        sample1 = _sample(self.dataset, dataset1, sample_idx1)
        sample2 = _sample(self.dataset, dataset2, sample_idx2)
        distances, options = get_data_distance(
            X=sample1, Y=sample2, x_name=name1, y_name=name2,
            feature_names=self.dataset.feature_names + [self.dataset.target_feature_name],
            feature_types=self.dataset.feature_types + [self.dataset.target_feature_type],
            distance_metric=distance_metric, psi_method=psi_method, psi_bins=psi_bins)

        value = {"Distance_Scores": distances}
        table = pd.DataFrame({"Distance_Scores": pd.Series(distances, dtype=np.float64)})
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value=value,
                                table=table, options=options)
