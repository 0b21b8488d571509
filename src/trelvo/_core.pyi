"""trelvo's compiled numeric engine.

Conventions shared by every kernel:

* Array arguments must be numpy arrays (or other CPU arrays exporting DLPack
  or the buffer protocol) with exactly the dtype named, the number of
  dimensions named (two unless said otherwise) and C-contiguous (row-major)
  layout. Nothing is converted or copied silently:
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

    The value of the ``TRELVO_NUM_THREADS`` environment variable (a positive
    integer, capped at 1024); when it is unset or blank, the number of CPUs the
    calling thread may run on (its affinity mask, as ``os.sched_getaffinity``
    reports it), not the machine's core count. The variable is read on every
    call.

    Raises:
        ValueError: ``TRELVO_NUM_THREADS`` is set to something other than a
            positive integer (``"0"``, ``"-2"``, ``"abc"``, ``"4.5"``).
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

def median_pair_distance(a: npt.NDArray[np.float64], n_threads: int = 0) -> float:
    """Median of the Euclidean distances between the rows of ``a`` taken in pairs.

    ``a`` is m x k; the m * (m - 1) / 2 pairs ``(i, j)`` with ``i > j`` are
    used once each. Each distance is evaluated the way numpy evaluates
    ``sqrt(sum((a[j] - a[i]) ** 2))`` (its pairwise summation order), and the
    median is numpy's (the mean of the two middle values for an even count),
    so the result equals, bit for bit,
    ``np.median(scipy.spatial.distance_matrix(a, a)[np.tril_indices(m, -1)])``.
    This is the kernel width of the randomized independence tests, taken over
    the first rows of a standardised sample.

    Memory: for k >= 2 one buffer of the m * (m - 1) / 2 squared distances
    (1 MB for m = 500), for k == 1 a sorted copy of the column; never an
    m x m matrix.

    Returns NaN when m < 2 (there is no pair) or when any distance is NaN
    (NaN in ``a``, or two infinities of one sign in a column); 0.0 when k == 0.

    Raises:
        TypeError: ``a`` is not a float64 array.
        ValueError: ``a`` is not 2-D or not C-contiguous.
    """

def cross_covariance(
    a: npt.NDArray[np.float64], b: npt.NDArray[np.float64], n_threads: int = 0
) -> npt.NDArray[np.float64]:
    """Sample covariances between the columns of two matrices.

    For ``a`` (n x p) and ``b`` (n x q) returns the p x q float64 array whose
    entry ``[i, j]`` is the covariance (divisor n - 1) of ``a[:, i]`` and
    ``b[:, j]``: the block ``np.cov(np.hstack([a, b]), rowvar=False)[:p, p:]``,
    to within rounding (relative differences of order 1e-15 of the product
    scale). Columns are centred on their means first (two passes over the
    rows); no joint matrix is formed. Sums are kept per fixed block of rows,
    so the result does not depend on ``n_threads``. ``n < 2`` gives NaN entries (numpy's
    zero degrees of freedom); p or q of 0 gives an empty array.

    Raises:
        TypeError: ``a`` or ``b`` is not a float64 array.
        ValueError: either is not 2-D or not C-contiguous, or their numbers
            of rows differ.
    """

def null_covariance(
    x: npt.NDArray[np.float64], y: npt.NDArray[np.float64], n_threads: int = 0
) -> npt.NDArray[np.float64]:
    """Second-moment matrix of the products of two sets of feature columns.

    For ``x`` (n x p) and ``y`` (n x q) let ``res`` be the n x (p*q) matrix
    whose column ``j * p + i`` is ``x[:, i] * y[:, j]`` (x's index varying
    fastest, as ``np.meshgrid`` orders the pairs). Returns the (p*q) x (p*q)
    float64 array ``(1 / n) * res.T @ res``, without centring, exactly
    symmetric and to within rounding of the numpy product; ``res`` is never
    formed. This is the null covariance whose eigenvalues weight the
    chi-square law of the independence tests. ``n == 0`` gives NaN entries;
    p or q of 0 gives a 0 x 0 array.

    Raises:
        TypeError: ``x`` or ``y`` is not a float64 array.
        ValueError: either is not 2-D or not C-contiguous, or their numbers
            of rows differ.
    """

def condindep_statistics(
    four_x: npt.NDArray[np.float64],
    f_yz: npt.NDArray[np.float64],
    z_i_czz: npt.NDArray[np.float64],
    proj: npt.NDArray[np.float64],
    res_y: npt.NDArray[np.float64],
    centre: bool,
    n_threads: int = 0,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """One candidate's part of a randomized (conditional) independence test.

    With n samples, q random features per variable and f conditioning
    features (f may be 0):

    * ``four_x`` (n x q): the candidate's random Fourier features, not yet
      standardised;
    * ``f_yz`` (n x (q + f)): the standardised features of the target side,
      then those of the conditioning set;
    * ``z_i_czz`` (n x f): the conditioning features times the (regularised)
      inverse of their covariance;
    * ``proj`` (f x q): that inverse times the conditioning/target
      cross-covariance;
    * ``res_y`` (n x q): the target side's residual features.

    The kernel standardises ``four_x`` column by column (centred, divided by
    the population standard deviation, a zero deviation read as 1: ``f_x``),
    takes ``C = cross_covariance(f_x, f_yz)`` split into ``Cxy`` (q x q) and
    ``Cxz`` (q x f), and returns ``(cxy_z, cov)`` with

    * ``cxy_z = Cxy - Cxz @ proj`` (q x q), whose scaled squared Frobenius
      norm is the test statistic;
    * ``cov = null_covariance(res_x, res_y)`` (q^2 x q^2) for
      ``res_x = f_x - z_i_czz @ Cxz.T``, less its column means when
      ``centre`` (the unconditional test, f = 0).

    Each equals its numpy evaluation to within rounding; the result does not
    depend on ``n_threads``. ``n == 0`` gives NaN entries.

    Raises:
        TypeError: an argument is not a float64 array, or ``centre`` is not a bool.
        ValueError: an argument is not 2-D or not C-contiguous, or the shapes
            do not fit together as above.
    """

def kmedoids_swap(
    d: npt.NDArray[np.float64], medoids: npt.NDArray[np.int64], n_threads: int = 0
) -> tuple[int, int] | None:
    """The best "pam" swap of k-medoids on a precomputed distance matrix.

    ``d`` is the m x m matrix of finite distances (not required to be
    symmetric), ``medoids`` the k >= 2 distinct current medoid indices. For
    every non-medoid ``h`` in increasing order and every medoid position
    ``i``, the change of the total cost when ``medoids[i]`` is replaced by
    ``h`` is computed from each point's nearest and second-nearest medoid
    distances (a point whose distance to medoid ``i`` equals its nearest
    distance counts as a member of ``i``, ties included). Returns
    ``(medoids[i], h)`` for the first strictly smallest change, or ``None``
    when no change is negative. The sums are numpy's pairwise sums of the
    same terms in the same order, so the result is that of the numpy
    formulation exactly, whatever ``n_threads``. O(k * m) memory besides
    ``d``; O(k * m^2) time.

    Raises:
        TypeError: ``d`` is not a float64 array or ``medoids`` not an int64 array.
        ValueError: ``d`` is not 2-D, square, C-contiguous or finite;
            ``medoids`` is not 1-D and contiguous, has fewer than 2 or more
            than m entries, an index outside ``[0, m)`` or a repeated index.
    """

def kmedoids_alternate(
    d: npt.NDArray[np.float64], medoids: npt.NDArray[np.int64], n_threads: int = 0
) -> npt.NDArray[np.int64]:
    """The medoids after one "alternate" k-medoids update.

    Each point of the m x m finite distance matrix ``d`` is labelled with its
    nearest medoid (the lowest position winning ties), the labels staying
    fixed for the step. Each medoid then moves to the member of its cluster
    with the smallest sum of distances to the other members (the first such
    member on ties) when that sum is strictly below the medoid's own (a
    medoid that is not in its own cluster is compared with the first
    member's sum); a cluster without members keeps its medoid. Returns the
    new k medoids as a new int64 array; ``medoids`` is not modified. Sums are
    numpy's pairwise sums, so the result equals the numpy formulation
    exactly, whatever ``n_threads``.

    Raises:
        TypeError: ``d`` is not a float64 array or ``medoids`` not an int64 array.
        ValueError: ``d`` is not 2-D, square, C-contiguous or finite;
            ``medoids`` is not 1-D and contiguous, is empty, has more than m
            entries or an index outside ``[0, m)``.
    """

def segment_index(
    values: npt.NDArray[np.float64] | npt.NDArray[np.int64],
    inner_edges: npt.NDArray[np.float64] | npt.NDArray[np.int64],
    n_threads: int = 0,
) -> npt.NDArray[np.int64]:
    """Bin index of each value for non-decreasing inner edges.

    ``values`` and ``inner_edges`` are 1-D contiguous arrays, both float64 or
    both int64 (datetimes pass their ``.view(np.int64)``). Entry ``i`` of the
    int64 result is the number of edges ``<= values[i]``: exactly
    ``np.digitize(values, inner_edges, right=False)``, so bin 0 lies below the
    first edge and bin ``len(inner_edges)`` at or above the last. A NaN value
    goes to the last bin (``len(inner_edges)``); for int64, the smallest
    int64 (``NaT``) goes to the first bin (0). No edges put every value in
    bin 0 (NaN included).

    Raises:
        TypeError: either is not an array, ``values`` is neither float64 nor
            int64, or ``inner_edges`` has another dtype than ``values``.
        ValueError: either is not 1-D or not contiguous, ``inner_edges`` is
            decreasing somewhere or holds NaN.
    """

def group_segments(
    codes: npt.NDArray[np.int64] | npt.NDArray[np.int32], n_groups: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Rows of each segment, by a stable counting sort of their codes.

    ``codes`` (1-D int64 or int32) holds each row's segment in
    ``[0, n_groups)``; any other code (-1 for a missing or unlisted
    category, say) puts the row in no segment. Returns ``(offsets, order)``,
    both int64: ``offsets`` has ``n_groups + 1`` entries from 0 and
    ``order[offsets[s]:offsets[s + 1]]`` equals ``np.flatnonzero(codes == s)``;
    ``len(order) == offsets[-1]``, which is less than ``len(codes)`` when rows
    fall in no segment. Cells of two features are the codes ``i * n2 + j``.
    O(n + n_groups) time and memory.

    Raises:
        TypeError: ``codes`` is not an int64 or int32 array.
        ValueError: ``codes`` is not 1-D or not contiguous; ``n_groups`` is
            negative, above 2**40, or too large to allocate.
    """

def segment_scores(
    metric: str,
    y: npt.NDArray[np.float64],
    pred: npt.NDArray[np.float64],
    sample_weight: npt.NDArray[np.float64] | None,
    offsets: npt.NDArray[np.int64],
    order: npt.NDArray[np.int64],
    n_threads: int = 0,
) -> npt.NDArray[np.float64]:
    """A performance metric on the rows of every segment.

    ``metric`` is one of "MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss",
    "Brier"; ``y``, ``pred`` and ``sample_weight`` (or None) are 1-D float64
    of one length n; ``(offsets, order)`` is a segmentation as
    :func:`group_segments` returns it. Entry ``s`` of the result is the
    metric of the package's safe scorers on the rows
    ``order[offsets[s]:offsets[s + 1]]``, to about 1e-12 relative:
    weighted means for MSE, MAE, ACC, LogLoss (probabilities clipped to
    ``[eps, 1 - eps]``) and Brier (halved two-class form); R2 with a zero
    residual sum giving 1.0, a zero spread of ``y`` 0.0, and fewer than two
    rows NaN; binary F1 of label 1 with 0.0 when there is no positive label
    or prediction (an empty segment included); AUC as the weighted
    Mann-Whitney statistic with ties counted one half, from one sort of
    ``pred`` shared by all segments, NaN for a single class. Other empty
    segments give NaN. Segments are scored in parallel, each on its own, so
    the result does not depend on ``n_threads``.

    The kernel's domain: finite ``y`` and ``pred``, finite positive weights;
    ``y`` in {0, 1} for ACC, AUC, F1, LogLoss and Brier; ``pred`` in {0, 1}
    for ACC and F1 and in [0, 1] for LogLoss and Brier.
    ``trelvo.testsuite.utils.segment_kernels.segment_scores`` takes every
    other input to the per-segment scorers.

    Raises:
        TypeError: an array argument is not an array or has another dtype.
        ValueError: an unknown ``metric``; an array that is not 1-D or not
            contiguous; lengths that differ; ``offsets`` empty, not starting
            at 0, decreasing or ending past ``len(order)``; ``order`` longer
            than n or holding an index outside ``[0, n)``; input outside the
            kernel's domain.
    """

def segment_scores_batch(
    metric: str,
    y: npt.NDArray[np.float64],
    pred: npt.NDArray[np.float64],
    sample_weight: npt.NDArray[np.float64] | None,
    codes: list[npt.NDArray[np.int64] | npt.NDArray[np.int32]],
    n_groups: list[int],
    n_threads: int = 0,
) -> list[npt.NDArray[np.float64]]:
    """:func:`segment_scores` over many segmentations of the same rows.

    ``codes`` and ``n_groups`` are lists (or tuples) of one length: for each
    ``f``, ``codes[f]`` holds one code per row (1-D int64 or int32, length
    n) and ``n_groups[f]`` the number of its segments, as
    :func:`group_segments` takes them; a code outside ``[0, n_groups[f])``
    puts the row in no segment of ``f``. Entry ``f`` of the returned list is
    ``segment_scores(metric, y, pred, sample_weight,
    *group_segments(codes[f], n_groups[f]))``, bit for bit, whatever
    ``n_threads``. AUC sorts ``pred`` once for the whole batch and then makes
    one pass over the sorted rows per segmentation; the other metrics score
    each segmentation's segments on their own. Segmentations run side by
    side. The kernel's domain is that of :func:`segment_scores`, checked once.

    Raises:
        TypeError: an array argument is not an array or has another dtype;
            ``codes`` or ``n_groups`` is not a list or tuple; an entry of
            ``n_groups`` is not an int.
        ValueError: an unknown ``metric``; an array that is not 1-D or not
            contiguous; lengths that differ (``codes[f]`` included);
            ``codes`` and ``n_groups`` of different lengths; an entry of
            ``n_groups`` negative, above 2**40 or too large to allocate;
            input outside the kernel's domain.
    """

def segment_fairness(
    metric: str,
    y: npt.NDArray[np.float64],
    pred: npt.NDArray[np.float64],
    protected: npt.NDArray[np.uint8],
    reference: npt.NDArray[np.uint8],
    favorable_label: int,
    offsets: npt.NDArray[np.int64],
    order: npt.NDArray[np.int64],
    n_threads: int = 0,
) -> npt.NDArray[np.float64]:
    """A group-fairness metric on the rows of every segment.

    ``metric`` is "AIR", "SMD", "PR" or "RR"; ``y`` and ``pred`` are 1-D
    float64 of length n, ``protected`` and ``reference`` 1-D uint8 group
    masks (used as row weights), ``favorable_label`` 0 or 1, and
    ``(offsets, order)`` a segmentation as :func:`group_segments` returns it.
    Entry ``s`` equals ``equity_utils.calculate_metric`` on the segment's
    rows: AIR the ratio of the groups' mean predictions (``1 - pred`` when
    the favorable label is 0), SMD the difference of the groups' mean
    predictions over the segment's standard deviation (ddof 1) times 100
    (``-pred`` when the favorable label is 0), PR and RR the ratios of the
    groups' weighted precision and recall (``1 - y`` and ``1 - pred`` when the
    favorable label is 0; a group without predicted or actual positives
    scores 0). An empty group, a reference value that is not positive, a
    zero standard deviation or fewer than two rows under SMD give NaN.
    ``y`` is not read by AIR and SMD. The result does not depend on
    ``n_threads``.

    With 2-D ``protected`` and ``reference`` masks of shape ``(k, n)`` (one
    row per group, C-contiguous uint8) the result has shape
    ``(k, segments)``: row ``g`` is, bit for bit, the result for the masks of
    group ``g``. When each segment lists its rows in increasing order (as
    :func:`group_segments` makes them) the rows are read in one sequential
    pass for all groups together.

    Raises:
        TypeError: an array argument is not an array or has another dtype.
        ValueError: an unknown ``metric``; ``favorable_label`` not 0 or 1; an
            array that is not 1-D or not contiguous; lengths that differ; an
            invalid segmentation (as for :func:`segment_scores`); ``pred`` not
            finite, or for PR and RR ``y`` or ``pred`` outside {0, 1}.
    """

def cutoff_counts(
    proba: npt.NDArray[np.float64],
    y: npt.NDArray[np.float64],
    weights: npt.NDArray[np.float64] | npt.NDArray[np.uint8],
    cutoffs: npt.NDArray[np.float64],
    n_threads: int = 0,
) -> npt.NDArray[np.float64]:
    """Weighted decision counts of every weight row at every probability cut-off.

    ``proba`` and ``y`` are 1-D float64 of length n, ``weights`` a 2-D
    float64 array of k rows of n weights, ``cutoffs`` 1-D float64 of length
    m. The decision of row ``r`` at cut-off ``c`` is ``d = proba[r] > c``
    (strictly); a NaN probability, and every row at a NaN cut-off, decides
    0. Entry ``[i, j]`` of the float64 result (shape ``(m, k, 4)``) is
    ``(sum w, sum w*d, sum w*y, sum w*d*y)`` for ``w = weights[j]`` and the
    decisions at ``cutoffs[i]``: the first and third do not depend on the
    cut-off. The distinct cut-offs are sorted once; one pass over the rows
    (in parallel) sums w and w*y per number of cut-offs below the row's
    probability (a grid lookup or a binary search), and running sums over
    those buckets give every cut-off: O((n + m) * (k + log m)) work, the
    weights read in order, no memory per row. The sums are compensated
    (Neumaier): accurate to a few units in the last place of the largest
    partial sum, and exact for whole-number weights and labels whose partial
    sums stay below 2**53 in magnitude. Without NaN probabilities, a cut-off
    below every probability gives ``sum w*d == sum w`` and
    ``sum w*d*y == sum w*y`` exactly. Cut-offs may be repeated, in any
    order, infinite or outside [0, 1]. ``trelvo.testsuite.utils.cutoff_kernels
    .cutoff_counts_reference`` is the literal loop over cut-offs.

    ``weights`` may also be uint8 (whole-number weights such as group
    memberships): the sums are the same as for the float64 weights, bit for
    bit; with labels 0 and 1 they are counted in integers, one byte read per
    weight.

    Raises:
        TypeError: an argument is not an array or is not float64.
        ValueError: ``proba``, ``y`` or ``cutoffs`` not 1-D or not
            contiguous; ``weights`` not 2-D or not C-contiguous; ``y`` of
            another length than ``proba``; ``weights`` without n columns;
            ``y`` or ``weights`` not finite.
    """

def relu_regions(
    X: npt.NDArray[np.float64],
    weights: list[npt.NDArray[np.float64]],
    biases: list[npt.NDArray[np.float64]],
    n_threads: int = 0,
) -> tuple[
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
]:
    """Activation regions of a ReLU network with one output, and their local linear models.

    ``X`` is n x p; ``weights`` and ``biases`` are lists (or tuples) of the
    layers' float64 arrays as a scikit-learn MLP keeps them (``coefs_`` and
    ``intercepts_``): layer ``l`` maps ``in_l`` inputs to ``out_l`` units by
    ``a @ weights[l] + biases[l]``, with ``weights[l]`` of shape
    ``(in_l, out_l)``, ``in_0 == p`` and ``in_l == out_{l-1}``. Every layer but
    the last is followed by a ReLU; the last is affine with exactly one
    output. A hidden unit is active on a row when its pre-activation is
    ``> 0`` (exactly 0 is inactive); the activation pattern of a row is the
    set of its active units over all hidden layers, and the rows of one
    pattern form a region on which the network is affine.

    Returns ``(region, first_row, count, bias, weights)``:

    * ``region`` (int64, n): the region of each row, regions numbered
      0, 1, ... in the order of their first row;
    * ``first_row`` and ``count`` (int64, one per region): the first row of
      each region and its number of rows;
    * ``bias`` (float64, one per region) and ``weights`` (float64, regions x
      p): the region's local model, ``output = bias + weights @ x`` for every
      row ``x`` of the region. With ``D_l`` the 0/1 diagonal of layer ``l``'s
      active units, ``weights = W_0 D_0 W_1 D_1 ... W_L`` (composed backward
      from the output) and the bias likewise.

    The patterns are bit-packed into 64-bit words and found by hashing, the
    words compared exactly. The forward pass (in parallel over blocks of
    rows), the search of the patterns (by hash shard) and the local models
    (in parallel over regions) all give results that depend on the data only:
    identical, bit for bit, for every thread count. The sums are taken in a
    fixed order, without fused multiply-adds, so the local models agree with
    a numpy evaluation to rounding (about 1e-15 relative to the sums of the
    magnitudes of their terms), and exactly when every product and sum is
    exact (weights and inputs that are multiples of a power of two, say).
    Memory besides the outputs: the packed patterns, three 8-byte values per
    row and hash tables of two to four 8-byte slots per row. ``n == 0`` gives no regions; ``p == 0``, or hidden
    layers without units, put every row in one region.

    Raises:
        TypeError: ``X``, an entry of ``weights`` or of ``biases`` is not a
            float64 array; ``weights`` or ``biases`` is not a list or tuple.
        ValueError: ``X`` or an entry of ``weights`` is not 2-D or not
            C-contiguous; an entry of ``biases`` is not 1-D or not
            contiguous; ``weights`` and ``biases`` of different lengths or
            fewer than two layers; shapes that do not chain (``weights[0]``
            without p rows, ``weights[l]`` without as many rows as
            ``weights[l - 1]`` has columns, ``biases[l]`` without as many
            entries as ``weights[l]`` has columns); an output layer without
            exactly one column; ``X``, a weight or a bias that is NaN or
            infinite (the message names the first such entry).
    """

def effect_accumulate_main(
    n_cells: int,
    lb: npt.NDArray[np.int64],
    ub: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    n_threads: int = 0,
) -> npt.NDArray[np.float64]:
    """Cell values of a main effect from the leaves of shallow trees.

    ``lb`` and ``ub`` (1-D int64, one entry per leaf) give each leaf's range
    of cells ``lb[i]:ub[i]``; ``values`` (n x k float64) its k value
    channels (one for constant leaves; two, coefficient and intercept, for
    linear ones). Returns the ``(n_cells, k)`` float64 array of

        acc = np.zeros((n_cells, k))
        for i in range(n):
            acc[lb[i]:ub[i]] += values[i]

    bit for bit: every cell adds its leaves directly, in input order (no
    running sums, which would round differently). The cells are shared out
    in contiguous ranges among the threads, each range walking all the
    leaves; small work runs on one thread. The result does not depend on
    ``n_threads``. Empty ranges (``lb[i] == ub[i]``), ``n == 0``, ``k == 0``
    and ``n_cells == 0`` are allowed.

    Raises:
        TypeError: ``lb`` or ``ub`` is not an int64 array, ``values`` not a
            float64 array, ``n_cells`` not an int.
        ValueError: ``lb`` or ``ub`` not 1-D or not contiguous; ``values``
            not 2-D or not C-contiguous; ``n_cells`` negative; lengths that
            differ (``values`` needs one row per leaf); a leaf outside
            ``0 <= lb[i] <= ub[i] <= n_cells`` (the message names it).
    """

def effect_accumulate_pair(
    n1: int,
    n2: int,
    lb1: npt.NDArray[np.int64],
    ub1: npt.NDArray[np.int64],
    lb2: npt.NDArray[np.int64],
    ub2: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    n_threads: int = 0,
) -> npt.NDArray[np.float64]:
    """Cell values of a pairwise interaction from the leaves of shallow trees.

    As :func:`effect_accumulate_main` on the ``n1 x n2`` grid of cells:
    leaf ``i`` covers the rectangle ``lb1[i]:ub1[i]`` (intervals of the
    first feature) by ``lb2[i]:ub2[i]`` (of the second). Returns the
    ``(n1, n2, k)`` float64 array of

        acc = np.zeros((n1, n2, k))
        for i in range(n):
            acc[lb1[i]:ub1[i], lb2[i]:ub2[i]] += values[i]

    bit for bit, whatever ``n_threads``; the threads own disjoint rows of
    the grid, each walking all the leaves.

    Raises:
        TypeError: an index array is not int64, ``values`` not float64,
            ``n1`` or ``n2`` not an int.
        ValueError: an index array not 1-D or not contiguous; ``values``
            not 2-D or not C-contiguous; ``n1`` or ``n2`` negative; lengths
            that differ; a leaf outside ``0 <= lb1[i] <= ub1[i] <= n1`` or
            ``0 <= lb2[i] <= ub2[i] <= n2`` (the message names it).
    """

def effect_eval(
    X: npt.NDArray[np.float64],
    f1: npt.NDArray[np.int64],
    f2: npt.NDArray[np.int64],
    bounds1: npt.NDArray[np.float64],
    offsets1: npt.NDArray[np.int64],
    bounds2: npt.NDArray[np.float64],
    offsets2: npt.NDArray[np.int64],
    params: npt.NDArray[np.float64],
    param_offsets: npt.NDArray[np.int64],
    linear: bool,
    right_include: bool,
    float32: bool,
    n_threads: int = 0,
) -> npt.NDArray[np.float64]:
    """Values of piecewise constant or linear effects on the rows of ``X``.

    ``X`` is n_rows x p. Effect ``e`` (of E, ``f1`` and ``f2`` int64[E])
    reads column ``f1[e]`` and, for a pair, column ``f2[e]`` (``-1`` marks a
    main effect). Its boundaries on the first feature are
    ``b1 = bounds1[offsets1[e]:offsets1[e + 1]]``, m1 + 1 strictly
    increasing values from ``-inf`` to ``+inf`` cutting the axis into m1
    intervals; on the second ``b2 = bounds2[offsets2[e]:offsets2[e + 1]]``
    likewise (a main effect ignores its slice: m2 = 1). ``offsets1``,
    ``offsets2`` and ``param_offsets`` are int64[E + 1].

    The interval of a value ``v`` is ``np.searchsorted(b, v, side="left") -
    1`` (``b[i] < v <= b[i + 1]``) when ``right_include``, else
    ``np.searchsorted(b, v, side="right") - 1`` (``b[i] <= v < b[i + 1]``),
    clipped to ``[0, m - 1]``; with ``float32`` the value is rounded to
    float32 (and back) for this comparison only. The cell is ``c = i1 * m2 +
    i2`` and the effect's parameters ``q = params[param_offsets[e]:]``:

    * constant (``linear=False``): one per cell, the value is ``q[c]``;
    * linear main effect: ``(coef, intercept)`` per interval at
      ``q[2c], q[2c + 1]``, the value ``coef * x1 + intercept``;
    * linear pair: ``(coef1, coef2, intercept)`` per cell at ``q[3c:3c + 3]``,
      the value ``(coef1 * x1 + coef2 * x2) + intercept``,

    with x1 and x2 the row's float64 values (never rounded), every product
    and sum rounded on its own (no fused multiply-add). A NaN in either of an
    effect's columns gives NaN. Returns the ``(n_rows, E)`` float64 array,
    equal bit for bit to ``np.searchsorted`` and ``np.take`` effect by
    effect, whatever ``n_threads``. Effects that cut one column at equal
    boundaries share one search per row; rows go to the threads in blocks.

    Raises:
        TypeError: an argument is not an array of the dtype named, or
            ``linear``, ``right_include`` or ``float32`` is not a bool.
        ValueError: ``X`` not 2-D or not C-contiguous; another array not 1-D
            or not contiguous; ``f2`` of another length than ``f1``; offsets
            without E + 1 entries, decreasing or outside their array; a
            column outside ``[0, p)`` (``f2`` may also be -1); boundaries of
            fewer than two values, not starting with -inf, not ending with
            +inf or not strictly increasing (NaN included); a parameter
            count other than ``m1 * m2`` times 1 (constant), 2 (linear main)
            or 3 (linear pair). Messages name the effect and the entry.
    """

def glmtree_bin_stats(
    X: npt.NDArray[np.float64],
    codes: npt.NDArray[np.int32] | npt.NDArray[np.int64],
    r: npt.NDArray[np.float64],
    h: npt.NDArray[np.float64],
    n_bins: int,
    n_threads: int = 0,
) -> tuple[
    npt.NDArray[np.int64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
]:
    """Per-bin sums of a weighted linear fit, for every feature: the split statistics of GLM trees.

    ``X`` is n x p, ``codes`` (int32 or int64, n x p) the bin of every value
    of ``X``, in ``[0, n_bins)``; ``r`` (the target of the fit) and ``h``
    (the row weights) are 1-D of length n. Each row is extended by a
    constant to ``z = (X[i, 0], ..., X[i, p - 1], 1)``, of length
    ``d = p + 1``. Returns ``(count, zz, zr, rr)``:

    * ``count`` (int64, ``(p, n_bins)``): the rows of each bin of each feature;
    * ``zz`` (float64, ``(p, n_bins, d * (d + 1) // 2)``): the upper triangle
      (diagonal included, in the order of ``np.triu_indices(d)``) of
      ``sum h z z^T`` over the bin's rows;
    * ``zr`` (float64, ``(p, n_bins, d)``): ``sum h z r``;
    * ``rr`` (float64, ``(p, n_bins)``): ``sum h r**2``.

    With ``Z = np.hstack([X, np.ones((n, 1))])``, ``HZ = h[:, None] * Z`` and
    ``iu = np.triu_indices(d)``, feature ``j``'s entries are, bit for bit,
    ``np.add.at`` over the rows in order (starting from zeros) of
    ``HZ[:, iu[0]] * Z[:, iu[1]]``, ``HZ * r[:, None]`` and ``(h * r) * r``
    at the indices ``codes[:, j]``: every sum adds its rows one by one in row
    order, each product rounded on its own (no fused multiply-add). NaN and
    infinite values propagate as in those sums; nothing but the codes is
    checked. The split of a feature between bins t and t + 1 has the sums of
    bins ``0..t`` on one side and the rest on the other: prefix sums over
    the bins give every split.

    The threads share out the features and ranges of the statistics; each
    sum is built by one thread, so the result does not depend on
    ``n_threads``. A thread computes each row's products once for all the
    features it serves. Memory besides the outputs: about one output's worth
    of partial sums and a block of products per thread.

    Raises:
        TypeError: ``X``, ``r`` or ``h`` is not a float64 array, ``codes``
            not an int32 or int64 array, ``n_bins`` not an int.
        ValueError: ``X`` or ``codes`` not 2-D or not C-contiguous; ``r`` or
            ``h`` not 1-D or not contiguous; ``codes`` of another shape than
            ``X``; ``r`` or ``h`` without n entries; ``n_bins`` outside
            ``[1, 2**24]``; a code outside ``[0, n_bins)`` (the message names
            its row and column).

    ``n == 0`` gives zero sums; ``p == 0`` empty arrays.
    """


def text_match(
    values: npt.NDArray[np.object_], texts: tuple[str, ...], n_threads: int = 0
) -> npt.NDArray[np.uint8] | None:
    """Which of ``texts`` each element of a 1-D, contiguous object array equals.

    Returns uint8 codes: ``i + 1`` where the element equals ``texts[i]`` (the
    first such), 0 where it equals none. Texts are compared by their
    characters, without a Python comparison per element; None, floats, ints
    and bools never equal a text. None when an element is of any other type
    (its own ``__eq__`` decides: compare in Python). The elements are read
    by ``n_threads`` threads while the GIL stays held; the result does not
    depend on their number.

    Raises:
        TypeError: ``texts`` is not a tuple of str, or ``values`` is not a
            1-D, contiguous numpy array of dtype object.
        ValueError: more than 254 texts.
    """
