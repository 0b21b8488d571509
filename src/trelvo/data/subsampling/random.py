"""Random subsampling of one sample of a data set.

``SubsampleRandom(dataset).run(...)`` picks rows of one sample at random, or
its first rows, optionally stratified by a column, and returns their row
positions. For "main", "train" and "test" the positions are those of the main
data, so they can be handed straight to the data set's ``set_active_samples``;
for an extra data set they are positions within that extra data.
"""

from __future__ import annotations

import numbers

import numpy as np
import pandas as pd

from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["SubsampleRandom"]

_MAIN_SAMPLES = ("main", "train", "test")


def _count(sample_size, n_rows: int) -> int:
    """The number of rows to keep: a count, or a share of ``n_rows``."""
    if isinstance(sample_size, (bool, np.bool_)) or not isinstance(sample_size, numbers.Real):
        raise type_error("sample_size", "int or float", sample_size)
    if isinstance(sample_size, numbers.Integral):
        count = int(sample_size)
        if not 1 <= count <= n_rows:
            raise ValueError("sample_size %d is not a number of rows between 1 and %d."
                             % (count, n_rows))
        return count
    share = float(sample_size)
    if not 0.0 < share <= 1.0:
        raise ValueError("sample_size %r as a share of the rows must lie in (0, 1]." % share)
    return max(1, int(round(share * n_rows)))


class SubsampleRandom:
    """Random subsample of the rows of a data set's sample."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_subsample_random"

    def _positions(self, dataset: str) -> np.ndarray:
        """Row positions of the active rows of ``dataset``, in the sample's order."""
        ds = self.dataset
        if dataset == "main":
            return ds.active_sample_idx
        if dataset in ("train", "test"):
            rows = ds.train_idx if dataset == "train" else ds.test_idx
            return rows[np.isin(rows, ds.active_sample_idx)]
        return np.arange(ds.get_data(dataset=dataset).shape[0], dtype=np.int64)

    @check_types(skip=("sample_size",))
    def run(self, dataset: str = "main", sample_size=0.2, shuffle: bool = True,
            stratify: str = None, random_state: int = 0):
        """Keep a random part of the rows of one sample.

        Parameters
        ----------
        dataset : str, default "main"
            The sample to draw from: "main", "train", "test" or the name of an
            extra data set. Only active rows are drawn.
        sample_size : int or float, default 0.2
            An int is the number of rows to keep (1 up to the sample's size); a
            float in (0, 1] the share of the sample's rows (rounded, at least
            one row).
        shuffle : bool, default True
            True draws the rows at random; False keeps the first rows of the
            sample, in its order.
        stratify : str, default None
            A column whose classes keep their shares in the subsample (missing
            values form a class of their own); needs ``shuffle``.
        random_state : int, default 0
            Seed of the draw.

        Returns
        -------
        ValidationResult
            - key: "data_subsample_random"
            - data: name of the data set
            - inputs: the arguments of the call
            - value: {"sample_idx": the kept row positions, ascending (positions
              in the main data for "main", "train" and "test", within the extra
              data otherwise), "sample_size": their number}

        Raises
        ------
        TypeError
            When ``sample_size`` is not a number, ``dataset`` is not a str,
            ``stratify`` neither a str nor None, or ``random_state`` not an int.
        ValueError
            For a size outside the sample, ``stratify`` without ``shuffle``, a
            ``stratify`` column that the data set lacks or whose classes are too
            small to stratify, or an unknown sample name.
        """
        inputs = {"dataset": dataset, "sample_size": sample_size, "shuffle": shuffle,
                  "stratify": stratify, "random_state": random_state}
        positions = self._positions(dataset)
        count = _count(sample_size, positions.size)
        if stratify is not None:
            if not shuffle:
                raise ValueError("Stratified subsampling needs shuffle=True.")
            names = list(self.dataset.all_feature_names)
            if stratify not in names:
                raise ValueError("The stratify column '%s' is not a column of the data set."
                                 % stratify)
            column = self.dataset.get_data(dataset=dataset)[:, names.index(stratify)]
            labels = pd.Series(column, dtype=object).astype(str).where(
                pd.Series(column, dtype=object).notna(), "\x00missing").to_numpy()
        if count == positions.size:
            kept = positions
        elif not shuffle:
            kept = positions[:count]
        else:
            from sklearn.model_selection import train_test_split

            kept, _ = train_test_split(positions, train_size=count, random_state=random_state,
                                       shuffle=True,
                                       stratify=labels if stratify is not None else None)
        kept = np.sort(np.asarray(kept, dtype=np.int64))
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                value={"sample_idx": kept, "sample_size": int(kept.size)})
