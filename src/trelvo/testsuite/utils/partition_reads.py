"""Reading a partition for slicing: only the columns sliced, and once for several runs.

A slicing run slices the partition's data matrix (``DataSet.get_data``: every
column, in ``all_feature_names`` order) along one or two of its columns.
``PartitionColumns`` holds just those columns, by their position in that
order, so that a run reads no column it does not slice; the slicing base and
``request_bins`` accept it wherever they take the data matrix.

``SharedReads`` keeps what the runs of one comparison read alike (the
partition, its bins, a model's predictions) so that each is read or computed
once and handed to every run.
"""

import contextlib

import numpy as np

__all__ = ["PartitionColumns", "SharedReads", "model_output_key", "sharing_reads"]


class PartitionColumns:
    """Some columns of a partition's data matrix, keyed by position in ``all_feature_names``."""

    def __init__(self, columns, n_rows):
        self._columns = dict(columns)
        self.n_rows = int(n_rows)

    def __len__(self):
        return self.n_rows

    def column(self, position):
        """The values of column ``position`` (a 1-D array, one value per row)."""
        try:
            return self._columns[position]
        except KeyError:
            raise KeyError("Column %d of the partition was not read." % position) from None

    def matrix(self, positions):
        """The columns ``positions`` side by side, as a 2-D array laid out column by column.

        Its readers take it column by column, so each column is one
        contiguous block (as in a data frame's matrix).
        """
        if len(positions) == 1:
            return self.column(positions[0]).reshape(-1, 1)
        if not positions:
            return np.zeros((self.n_rows, 0))
        return np.stack([self.column(p) for p in positions]).T


class SharedReads:
    """Values computed once and handed out again: ``get(key, compute)``.

    Keys name what is read (the partition and its columns, a bins request, a
    model's predictions); the values are read-only for their users.
    """

    def __init__(self):
        self._values = {}

    def get(self, key, compute):
        if key not in self._values:
            self._values[key] = compute()
        return self._values[key]


def model_output_key(model, predict_func, dataset):
    """The key of ``predict_func``'s output for ``model`` on the partition ``dataset``.

    ``predict_func`` is one of the functions of ``get_predict_func``; their
    names tell which of the model's methods they call and how they read it.
    """
    return ("output", id(model), predict_func.__name__, dataset)


@contextlib.contextmanager
def sharing_reads(test, shared):
    """Within the block, ``test``'s runs take what they read from ``shared`` (a ``SharedReads``)."""
    test._shared_reads = shared
    try:
        yield
    finally:
        del test._shared_reads
