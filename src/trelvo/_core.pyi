"""trelvo's compiled numeric engine.

Conventions shared by every kernel:

* Array arguments must be numpy arrays (or other CPU arrays exporting DLPack
  or the buffer protocol) with exactly the dtype named, two dimensions and
  C-contiguous (row-major) layout. Nothing is converted or copied silently:
  a wrong dtype, a non-array (a list, say) or an array on another device
  raises ``TypeError``; a wrong number of dimensions, a non-contiguous view
  (a column slice, a transposed or Fortran-ordered array), a view that is
  not aligned to its element size, or inconsistent shapes raise
  ``ValueError``. Messages name the function and the argument. Convert with
  ``np.ascontiguousarray(x, dtype=...)`` before calling.
  Read-only arrays are accepted; inputs are never modified.
* ``n_threads <= 0`` uses :func:`default_thread_count` threads. Results are
  identical, bit for bit, for every thread count.
* The GIL is released while a kernel runs.
"""

import numpy as np
import numpy.typing as npt

def default_thread_count() -> int:
    """Worker threads used when a kernel is called with ``n_threads <= 0``.

    The value of the ``TRELVO_NUM_THREADS`` environment variable when it is a
    positive integer (capped at 1024), otherwise the number of hardware
    threads. The variable is read on every call.
    """

def leaf_hamming(
    a: npt.NDArray[np.int32], b: npt.NDArray[np.int32], n_threads: int = 0
) -> npt.NDArray[np.float64]:
    """Hamming distances between the rows of two leaf-index matrices.

    Row ``i`` of ``a`` (n x T) and row ``j`` of ``b`` (m x T) hold, for each
    of T trees, the id of the leaf a sample reaches. The result is the
    n x m float64 array whose entry ``[i, j]`` is the fraction of the T
    positions where the two rows differ, ``count / T``: exactly (bit for bit)
    ``sklearn.metrics.pairwise_distances(a, b, metric="hamming")``.

    Besides the output, the kernel may hold a compact copy of the ids
    (at most ``2 * (n + m) * T`` bytes) when each tree's ids span fewer than
    65536 values.

    Raises:
        TypeError: ``a`` or ``b`` is not an array or its dtype is not int32.
            A forest's ``apply`` returns int64 in Fortran order: pass
            ``np.ascontiguousarray(forest.apply(X), dtype=np.int32)``.
        ValueError: ``a`` or ``b`` is not 2-D or not C-contiguous, T is 0,
            or the two have different numbers of columns.

    ``n == 0`` or ``m == 0`` gives an empty ``(n, m)`` array.
    """

def nearest_rows(
    a: npt.NDArray[np.int32], centers: npt.NDArray[np.int32], n_threads: int = 0
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Nearest center of each row by leaf-index Hamming distance.

    For every row of ``a`` (n x T) returns the index of the nearest row of
    ``centers`` (k x T), the lowest index winning ties, and that distance:
    ``(indices int64[n], distances float64[n])``, equal to
    ``d.argmin(axis=1)`` and ``d.min(axis=1)`` for
    ``d = pairwise_distances(a, centers, metric="hamming")``. The n x k
    matrix is never formed: beyond its outputs the kernel uses only a fixed
    scratch per thread.

    Raises:
        TypeError: ``a`` or ``centers`` is not an int32 array.
        ValueError: either is not 2-D or not C-contiguous, T is 0, ``centers``
            has no rows (k == 0), or the numbers of columns differ.

    ``n == 0`` gives two empty arrays.
    """

def energy_distance(
    x: npt.NDArray[np.float64], y: npt.NDArray[np.float64], n_threads: int = 0
) -> float:
    """Energy distance of two multivariate samples with Euclidean distances.

    ``2 * mean(Dxy) - mean(Dxx) - mean(Dyy)`` where ``Dxy`` is the n x m
    matrix of distances between the rows of ``x`` (n x p) and ``y`` (m x p),
    and ``Dxx`` (n x n) and ``Dyy`` (m x m) are the full within-sample
    matrices, zero diagonal and both triangles included (as
    ``squareform(pdist(x))``). No square root is taken of the result.

    No distance matrix is built: memory is O(p) per thread. Each distance is
    ``sqrt(sum_k (x_ik - y_jk)**2)``; the sums are accumulated per fixed
    block of rows with compensated addition and combined pairwise in block
    order, so the result does not depend on ``n_threads`` and agrees with a
    numpy/scipy evaluation to about 1e-13 relative to the mean distances.
    Note that the result itself can be much smaller than those means (two
    samples of one distribution), and then carries that absolute error.

    NaN anywhere in ``x`` or ``y`` gives NaN; infinite values give what the
    matrix formula gives (NaN or an infinity).

    Raises:
        TypeError: ``x`` or ``y`` is not a float64 array.
        ValueError: either is not 2-D or not C-contiguous, has no rows,
            p is 0, or the numbers of columns differ.
    """
