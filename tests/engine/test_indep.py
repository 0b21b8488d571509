"""Kernels of the randomized independence tests against their numpy/scipy references."""

import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays
from scipy.spatial import distance_matrix

from trelvo import _core


def median_reference(a):
    m = a.shape[0]
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the median of no pair
        return np.median(distance_matrix(a, a)[np.tril_indices(m, -1)])


def cross_reference(a, b):
    return np.cov(np.hstack([a, b]), rowvar=False)[: a.shape[1], a.shape[1]:]


def null_reference(x, y):
    xi, yi = np.meshgrid(np.arange(x.shape[1]), np.arange(y.shape[1]))
    res = x[:, xi.flatten()] * y[:, yi.flatten()]
    return 1 / x.shape[0] * res.T @ res


def same_float(got, want):
    return (np.isnan(got) and np.isnan(want)) or got == want


finite = st.floats(-1e3, 1e3, allow_nan=False, allow_subnormal=False)
few_values = st.sampled_from([-2.0, 0.0, 0.5, 3.0])  # many ties and zero distances


@st.composite
def matrices(draw, max_rows=40, max_cols=12):
    elements = draw(st.sampled_from([finite, few_values]))
    shape = (draw(st.integers(0, max_rows)), draw(st.integers(1, max_cols)))
    return draw(arrays(np.float64, shape, elements=elements))


# -- median of pairwise distances -------------------------------------------------------------

@settings(max_examples=300, deadline=None)
@given(matrices())
def test_median_equals_numpy_bit_for_bit(a):
    assert same_float(_core.median_pair_distance(a), median_reference(a))


@pytest.mark.parametrize("m, k, kind", [
    (500, 1, "normal"),      # the widths of one variable: 124750 pairs, even count
    (499, 1, "normal"),      # odd count of pairs
    (500, 3, "normal"),      # scipy's vectorised path
    (700, 3, "normal"),      # scipy's row loop (m * m * k above its threshold)
    (300, 9, "normal"),      # numpy's eight partial sums
    (200, 140, "normal"),    # numpy's split pairwise summation
    (500, 2, "sorted"),      # rows in order: the kernel's sample of pairs is skewed
    (600, 1, "integers"),    # mostly ties
    (500, 1, "halfzero"),    # more than half of the pairs at distance 0
])
def test_median_equals_numpy_on_large_samples(m, k, kind):
    rng = np.random.default_rng(m + k)
    if kind == "normal":
        a = rng.normal(size=(m, k))
    elif kind == "sorted":
        a = np.sort(rng.exponential(size=(m, k)), axis=0)
    elif kind == "integers":
        a = rng.integers(0, 4, size=(m, k)).astype(np.float64)
    else:
        a = np.zeros((m, k))
        a[: m // 10] = rng.normal(size=(m // 10, k))
    want = median_reference(a)
    assert _core.median_pair_distance(a) == want
    if kind == "halfzero":
        assert want == 0.0


@pytest.mark.parametrize("a, want", [
    (np.zeros((0, 2)), np.nan),           # no pair
    (np.ones((1, 3)), np.nan),            # no pair
    (np.zeros((5, 0)), 0.0),              # no coordinates: every distance is 0
    (np.array([[0.0], [3.0]]), 3.0),
    (np.array([[0.0, 0.0], [3.0, 4.0], [6.0, 8.0]]), 5.0),
    (np.array([[1.0], [np.nan], [2.0]]), np.nan),
    (np.array([[np.inf], [np.inf], [0.0]]), np.nan),   # inf - inf
    (np.array([[np.inf], [0.0], [1.0]]), np.inf),      # distances 1, inf, inf
])
def test_median_edge_cases(a, want):
    got = _core.median_pair_distance(a)
    assert same_float(got, want)
    if a.shape[0] >= 2 and a.shape[1] > 0:
        assert same_float(got, median_reference(a))


def test_median_does_not_depend_on_thread_count():
    a = np.random.default_rng(4).normal(size=(1500, 4))  # large enough to be split
    results = {t: _core.median_pair_distance(a, n_threads=t) for t in (1, 2, 3, 8)}
    assert len(set(results.values())) == 1
    assert results[1] == median_reference(a)


# -- covariance products -------------------------------------------------------------------------

@st.composite
def two_blocks(draw):
    n = draw(st.integers(2, 60))
    a = draw(arrays(np.float64, (n, draw(st.integers(0, 6))), elements=finite))
    b = draw(arrays(np.float64, (n, draw(st.integers(0, 6))), elements=finite))
    return a, b


def assert_close(got, want, a, b, rel=1e-11):
    # Products of entries of a and b: errors are measured against their size.
    scale = (np.abs(a).max(initial=0) + 1) * (np.abs(b).max(initial=0) + 1)
    np.testing.assert_allclose(got, want, rtol=rel, atol=rel * scale)


@settings(max_examples=200, deadline=None)
@given(two_blocks())
def test_cross_covariance_matches_numpy_cov(ab):
    a, b = ab
    got = _core.cross_covariance(a, b)
    assert got.shape == (a.shape[1], b.shape[1]) and got.dtype == np.float64
    if got.size:
        assert_close(got, cross_reference(a, b), a, b)


@settings(max_examples=200, deadline=None)
@given(two_blocks())
def test_null_covariance_matches_numpy_product(xy):
    x, y = xy
    got = _core.null_covariance(x, y)
    pq = x.shape[1] * y.shape[1]
    assert got.shape == (pq, pq)
    if pq:
        np.testing.assert_array_equal(got, got.T)
        assert_close(got, null_reference(x, y), x ** 2, y ** 2)


@pytest.mark.parametrize("n, p, q", [(5000, 5, 30), (2500, 25, 25), (1, 3, 4), (3000, 1, 1)])
def test_covariances_on_feature_sized_inputs(n, p, q):
    rng = np.random.default_rng(n + p + q)
    a = np.sqrt(2) * np.cos(rng.normal(size=(n, p)))
    b = np.sqrt(2) * np.cos(rng.normal(size=(n, q)) + 1)
    if n < 2:
        assert np.isnan(_core.cross_covariance(a, b)).all()
    else:
        assert_close(_core.cross_covariance(a, b), cross_reference(a, b), a, b, rel=1e-12)
    c = np.ascontiguousarray(b[:, :5])
    assert_close(_core.null_covariance(a, c), null_reference(a, c), a, c, rel=1e-12)


def test_covariances_do_not_depend_on_thread_count():
    rng = np.random.default_rng(9)
    a, b = rng.normal(size=(20000, 5)), rng.normal(size=(20000, 30))
    c = np.ascontiguousarray(b[:, :5])
    cross = [_core.cross_covariance(a, b, n_threads=t) for t in (1, 2, 5, 8)]
    null = [_core.null_covariance(a, c, n_threads=t) for t in (1, 2, 5, 8)]
    for results in (cross, null):
        for other in results[1:]:
            np.testing.assert_array_equal(other, results[0])


def test_nan_propagates_and_empty_samples_give_nan():
    a = np.random.default_rng(0).normal(size=(10, 2))
    a[3, 1] = np.nan
    cross = _core.cross_covariance(a, a)
    assert np.isnan(cross[1]).all() and np.isnan(cross[:, 1]).all() and np.isfinite(cross[0, 0])
    assert np.isnan(_core.null_covariance(a, a)).any()
    assert np.isnan(_core.null_covariance(np.zeros((0, 2)), np.zeros((0, 3)))).all()
    assert _core.null_covariance(np.zeros((4, 0)), np.zeros((4, 3))).shape == (0, 0)


# -- one candidate's statistics ---------------------------------------------------------------------

def statistics_reference(four_x, f_yz, z_i_czz, proj, res_y, centre):
    std = np.std(four_x, axis=0)
    std[std == 0] = 1
    f_x = (four_x - four_x.mean(axis=0)) / std
    q = four_x.shape[1]
    c = np.cov(np.hstack([f_x, f_yz]), rowvar=False)[:q, q:]
    cxy, cxz = c[:, :q], c[:, q:]
    res_x = f_x - z_i_czz @ cxz.T
    if centre:
        res_x = res_x - res_x.mean(axis=0)
    return cxy - cxz @ proj, null_reference(res_x, res_y)


def statistics_inputs(n, q, f, seed, constant_column=False):
    rng = np.random.default_rng(seed)
    four_x = np.sqrt(2) * np.cos(rng.normal(size=(n, q)) * 3)
    if constant_column:
        four_x[:, 0] = 0.7
    f_yz = rng.normal(size=(n, q + f))
    z_i_czz = rng.normal(size=(n, f)) / 5
    proj = rng.normal(size=(f, q))
    res_y = rng.normal(size=(n, q))
    return four_x, f_yz, z_i_czz, proj, res_y


@pytest.mark.parametrize("n, q, f, centre, constant", [
    (5000, 5, 25, False, False),
    (5000, 5, 0, True, False),
    (300, 3, 7, False, True),    # a constant feature: deviation read as 1
    (40, 1, 2, True, False),
    (1200, 6, 10, True, False),
])
def test_statistics_match_numpy(n, q, f, centre, constant):
    args = statistics_inputs(n, q, f, n + q + f, constant)
    cxy_z, cov = _core.condindep_statistics(*args, centre)
    want_cxy_z, want_cov = statistics_reference(*args, centre)
    assert cxy_z.shape == (q, q) and cov.shape == (q * q, q * q)
    np.testing.assert_allclose(cxy_z, want_cxy_z, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(cov, want_cov, rtol=1e-10, atol=1e-12)
    if n >= 1000:
        for t in (1, 3, 8):
            got = _core.condindep_statistics(*args, centre, n_threads=t)
            np.testing.assert_array_equal(got[0], cxy_z)
            np.testing.assert_array_equal(got[1], cov)


@pytest.mark.parametrize("position, shape, fragment", [
    (1, (50, 6), "'f_yz' must have shape (50, 7)"),
    (3, (2, 3), "'proj' must have shape (4, 3)"),
    (4, (50, 2), "'res_y' must have shape (50, 3)"),
    (2, (49, 4), "same number of rows"),
])
def test_statistics_shapes_must_fit(position, shape, fragment):
    args = list(statistics_inputs(50, 3, 4, 0))
    args[position] = np.zeros(shape)
    with pytest.raises(ValueError) as err:
        _core.condindep_statistics(*args, False)
    assert fragment in str(err.value)
    args = list(statistics_inputs(50, 3, 4, 0))
    args[0] = args[0].astype(np.float32)
    with pytest.raises(TypeError, match="'four_x' must have dtype float64"):
        _core.condindep_statistics(*args, False)


# -- argument checks ------------------------------------------------------------------------------

GOOD = np.linspace(0.0, 1.0, 12).reshape(4, 3)


@pytest.mark.parametrize("func, names", [
    (_core.median_pair_distance, ("a",)),
    (_core.cross_covariance, ("a", "b")),
    (_core.null_covariance, ("x", "y")),
])
@pytest.mark.parametrize("value, exc, fragment", [
    (GOOD.tolist(), TypeError, "numpy array"),
    (None, TypeError, "numpy array"),
    (GOOD.astype(np.float32), TypeError, "must have dtype"),
    (GOOD.astype(np.int64), TypeError, "must have dtype"),
    (GOOD.astype(object), TypeError, "must have dtype"),
    (GOOD[0], ValueError, "2-dimensional"),
    (GOOD[None], ValueError, "2-dimensional"),
    (GOOD[:, ::2], ValueError, "C-contiguous"),
    (GOOD.T, ValueError, "C-contiguous"),
])
def test_bad_arrays_are_refused(func, names, value, exc, fragment):
    for position, name in enumerate(names):
        args = [GOOD] * len(names)
        args[position] = value
        with pytest.raises(exc, match=fragment) as err:
            func(*args)
        assert f"'{name}'" in str(err.value)


@pytest.mark.parametrize("func", [_core.cross_covariance, _core.null_covariance])
def test_row_counts_must_agree(func):
    with pytest.raises(ValueError, match="same number of rows"):
        func(GOOD, GOOD[:3].copy())
