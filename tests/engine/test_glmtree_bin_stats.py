"""The split statistics of GLM trees against np.add.at, bit for bit, on any number of threads."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from trelvo import _core

THREADS = (1, 2, 8)


def assert_same_bits(got, want):
    """Equal shapes and dtypes, NaN at the same places and every other entry equal bit for bit."""
    assert got.dtype == want.dtype and got.shape == want.shape
    if want.dtype.kind != "f":
        np.testing.assert_array_equal(got, want)
        return
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint64), want[~nan].view(np.uint64))


def bin_stats_reference(X, codes, r, h, n_bins):
    """np.add.at over the rows, one feature at a time."""
    n, p = X.shape
    d = p + 1
    iu0, iu1 = np.triu_indices(d)
    Z = np.hstack([X, np.ones((n, 1))])
    with np.errstate(all="ignore"):
        HZ = h[:, None] * Z
        terms_zz = HZ[:, iu0] * Z[:, iu1]
        terms_zr = HZ * r[:, None]
        terms_rr = (h * r) * r
    count = np.zeros((p, n_bins), np.int64)
    zz = np.zeros((p, n_bins, len(iu0)))
    zr = np.zeros((p, n_bins, d))
    rr = np.zeros((p, n_bins))
    with np.errstate(all="ignore"):
        for j in range(p):
            np.add.at(count[j], codes[:, j], 1)
            np.add.at(zz[j], codes[:, j], terms_zz)
            np.add.at(zr[j], codes[:, j], terms_zr)
            np.add.at(rr[j], codes[:, j], terms_rr)
    return count, zz, zr, rr


def assert_matches_reference(X, codes, r, h, n_bins, threads=THREADS):
    want = bin_stats_reference(X, codes, r, h, n_bins)
    for t in threads:
        got = _core.glmtree_bin_stats(X, codes, r, h, n_bins, n_threads=t)
        assert isinstance(got, tuple) and len(got) == 4
        for g, w in zip(got, want):
            assert_same_bits(g, w)


# -- against the reference ---------------------------------------------------------------

# Values whose sums depend on the order of addition (1e16 and 1), signed
# zeros, and values that are not exact in binary.
VALUES = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.1, 0.3, 1e16, -1e16, 2.5e-300]) | st.floats(-4, 4)
SPECIAL = VALUES | st.sampled_from([np.nan, np.inf, -np.inf])


@st.composite
def cases(draw, elements=VALUES):
    n, p, n_bins = draw(st.integers(0, 40)), draw(st.integers(0, 4)), draw(st.integers(1, 6))
    dtype = draw(st.sampled_from([np.int32, np.int64]))
    X = draw(arrays(np.float64, (n, p), elements=elements))
    codes = draw(arrays(dtype, (n, p), elements=st.integers(0, n_bins - 1)))
    r = draw(arrays(np.float64, n, elements=elements))
    h = draw(arrays(np.float64, n, elements=elements))
    return X, codes, r, h, n_bins


@settings(max_examples=300, deadline=None)
@given(cases())
def test_statistics_are_add_at_bit_for_bit(case):
    assert_matches_reference(*case)


@settings(max_examples=100, deadline=None)
@given(cases(elements=SPECIAL))
def test_nan_and_infinities_propagate_as_in_add_at(case):
    assert_matches_reference(*case)


@pytest.mark.parametrize("n, p, n_bins, dtype", [
    (40_000, 8, 32, np.int32),  # enough work for every thread asked for
    (150_000, 3, 7, np.int64),  # fewer features than threads: the threads split the statistics
    (60_000, 5, 5_000, np.int32),  # more bins than rows in most of them
])
def test_large_inputs_shared_over_threads_match_add_at(n, p, n_bins, dtype):
    rng = np.random.default_rng(n + p)
    X = rng.normal(size=(n, p)) * 10.0 ** rng.integers(-3, 4, size=(1, p))
    codes = rng.integers(0, n_bins, size=(n, p)).astype(dtype)
    codes[: n // 3, 0] = 0  # a crowded bin
    r, h = rng.normal(size=n), rng.exponential(size=n)
    assert_matches_reference(X, codes, r, h, n_bins, threads=(1, 2, 3, 8, 0))


def test_rows_add_in_row_order():
    # 1e16 + 1 - 1e16 is 0 in doubles, 1e16 - 1e16 + 1 is 1: the order shows.
    X = np.zeros((3, 1))
    codes = np.zeros((3, 1), np.int32)
    h = np.ones(3)
    r = np.array([1e16, 1.0, -1e16])
    assert _core.glmtree_bin_stats(X, codes, r, h, 1)[2][0, 0, 1] == 0.0
    assert _core.glmtree_bin_stats(X, codes, r[[0, 2, 1]], h, 1)[2][0, 0, 1] == 1.0


def test_layout_of_the_statistics():
    # two features, so z = (x0, x1, 1) and the triangle is (00, 01, 02, 11, 12, 22)
    X = np.array([[1.0, 2.0], [3.0, 5.0], [7.0, 11.0]])
    codes = np.array([[0, 1], [1, 1], [0, 0]], np.int64)
    r, h = np.array([1.0, 2.0, 3.0]), np.array([1.0, 0.5, 2.0])
    count, zz, zr, rr = _core.glmtree_bin_stats(X, codes, r, h, 2)
    assert zz.shape == (2, 2, 6) and zr.shape == (2, 2, 3) and rr.shape == (2, 2)
    np.testing.assert_array_equal(count, [[2, 1], [1, 2]])
    # feature 0, bin 0: rows 0 and 2
    np.testing.assert_array_equal(zz[0, 0], [1 + 2 * 49, 2 + 2 * 77, 1 + 2 * 7, 4 + 2 * 121, 2 + 2 * 11, 1 + 2])
    np.testing.assert_array_equal(zr[0, 0], [1 + 2 * 7 * 3, 2 + 2 * 11 * 3, 1 + 2 * 3])
    np.testing.assert_array_equal(rr[:, 0], [1 + 2 * 9, 2 * 9])
    # feature 1, bin 1: rows 0 and 1
    np.testing.assert_array_equal(zr[1, 1], [1 + 0.5 * 3 * 2, 2 + 0.5 * 5 * 2, 1 + 0.5 * 2])


@pytest.mark.parametrize("n, p, n_bins", [(0, 3, 4), (5, 0, 4), (0, 0, 1)])
def test_empty_inputs(n, p, n_bins):
    count, zz, zr, rr = _core.glmtree_bin_stats(np.zeros((n, p)), np.zeros((n, p), np.int32),
                                                np.zeros(n), np.zeros(n), n_bins)
    d = p + 1
    assert count.shape == (p, n_bins) and count.dtype == np.int64 and not count.any()
    assert zz.shape == (p, n_bins, d * (d + 1) // 2) and not zz.any()
    assert zr.shape == (p, n_bins, d) and rr.shape == (p, n_bins) and not zr.any() and not rr.any()


# -- argument errors ----------------------------------------------------------------------

X3 = np.arange(6.0).reshape(3, 2)
C3 = np.zeros((3, 2), np.int32)
V3 = np.ones(3)
GOOD = dict(X=X3, codes=C3, r=V3, h=V3, n_bins=2)

ERRORS = [
    ("X list", dict(X=X3.tolist()), TypeError, "argument 'X' must be a 2-D C-contiguous numpy array"),
    ("X float32", dict(X=X3.astype(np.float32)), TypeError, "argument 'X' must have dtype float64"),
    ("X 1-d", dict(X=V3), ValueError, "argument 'X' must be 2-dimensional"),
    ("X fortran", dict(X=np.asfortranarray(X3)), ValueError, "argument 'X' must be C-contiguous"),
    ("codes float", dict(codes=C3.astype(float)), TypeError, "argument 'codes' must have dtype"),
    ("codes uint8", dict(codes=C3.astype(np.uint8)), TypeError, "argument 'codes' must have dtype"),
    ("codes transposed", dict(codes=np.zeros((2, 3), np.int32).T), ValueError, "argument 'codes' must be C-contiguous"),
    ("codes shape", dict(codes=C3[:2].copy()), ValueError,
     "argument 'codes' has shape (2, 2), but 'X' has shape (3, 2)"),
    ("r none", dict(r=None), TypeError, "argument 'r'"),
    ("r length", dict(r=np.ones(4)), ValueError, "argument 'r' has length 4, but 'X' has 3 rows"),
    ("h strided", dict(h=np.ones(6)[::2]), ValueError, "argument 'h' must be contiguous"),
    ("h int", dict(h=np.ones(3, np.int64)), TypeError, "argument 'h' must have dtype float64"),
    ("n_bins zero", dict(n_bins=0), ValueError, "argument 'n_bins' must be in [1, 2**24], got 0"),
    ("n_bins huge", dict(n_bins=2**40), ValueError, "argument 'n_bins' must be in [1, 2**24]"),
    ("code negative", dict(codes=np.array([[0, 0], [0, -1], [0, 0]], np.int64)), ValueError,
     "argument 'codes' entry [1, 1] is -1, outside [0, n_bins) = [0, 2)"),
    ("code too large", dict(codes=np.array([[0, 0], [0, 0], [2, 0]], np.int32)), ValueError,
     "argument 'codes' entry [2, 0] is 2, outside [0, n_bins) = [0, 2)"),
]


@pytest.mark.parametrize("changes, exc, fragment", [pytest.param(*case[1:], id=case[0]) for case in ERRORS])
def test_bad_arguments_are_refused(changes, exc, fragment):
    args = dict(GOOD, **changes)
    with pytest.raises(exc) as err:
        _core.glmtree_bin_stats(*args.values())
    assert str(err.value).startswith("glmtree_bin_stats(): ")
    assert fragment in str(err.value)


@pytest.mark.parametrize("n_bins, n_threads", [(2.0, 0), ("2", 0), (2, "1")])
def test_scalar_arguments_must_be_ints(n_bins, n_threads):
    with pytest.raises(TypeError):
        _core.glmtree_bin_stats(X3, C3, V3, V3, n_bins, n_threads=n_threads)


@pytest.mark.parametrize("n_threads", [-3, 0, 1, 10_000])
def test_any_thread_count_works(n_threads):
    want = _core.glmtree_bin_stats(X3, C3, V3, V3, 2, n_threads=1)
    for got, w in zip(_core.glmtree_bin_stats(X3, C3, V3, V3, 2, n_threads=n_threads), want):
        assert_same_bits(got, w)


def test_inputs_are_not_modified_and_read_only_arrays_are_accepted():
    X, codes, r, h = X3.copy(), C3.copy(), V3.copy(), V3.copy()
    for a in (X, codes, r, h):
        a.flags.writeable = False
    _core.glmtree_bin_stats(X, codes, r, h, 2)
    np.testing.assert_array_equal(X, X3)
    np.testing.assert_array_equal(codes, C3)
