"""Leaf-index Hamming kernels against scikit-learn's pairwise distances."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays
from sklearn.metrics import pairwise_distances

from trelvo import _core

I32_MIN, I32_MAX = np.iinfo(np.int32).min, np.iinfo(np.int32).max

# Pools of leaf ids. The span of a pool decides how the kernel compares ids
# (8-bit codes, 16-bit codes, or the raw int32 values), so each pool drives
# another code path. Few values per pool make equal ids and equal rows common.
POOLS = {
    "narrow": [0, 1, 2],
    "byte_edge": [-7, 248],  # span 255
    "short": [3, 4, 40000],
    "short_edge": [-32768, 32767],  # span 65535
    "wide": [0, 1, 65536],
    "full": [I32_MIN, -1, 0, I32_MAX],
}


def reference(a, b):
    return pairwise_distances(a, b, metric="hamming")


@st.composite
def leaf_pair(draw, min_b_rows=0):
    pool = draw(st.sampled_from(sorted(POOLS)))
    values = st.sampled_from(POOLS[pool])
    n_trees = draw(st.integers(1, 40))
    a = draw(arrays(np.int32, (draw(st.integers(0, 11)), n_trees), elements=values))
    b = draw(arrays(np.int32, (draw(st.integers(min_b_rows, 9)), n_trees), elements=values))
    # Copy some rows of a into b so that distance 0 occurs whatever the pool.
    if len(a) and len(b):
        for i, j in draw(st.lists(st.tuples(st.integers(0, len(a) - 1), st.integers(0, len(b) - 1)),
                                  max_size=3)):
            b[j] = a[i]
    return a, b


@settings(max_examples=150, deadline=None)
@given(leaf_pair())
def test_leaf_hamming_equals_sklearn(pair):
    a, b = pair
    got = _core.leaf_hamming(a, b)
    assert got.dtype == np.float64 and got.shape == (len(a), len(b))
    if len(a) and len(b):
        np.testing.assert_array_equal(got, reference(a, b))


@settings(max_examples=150, deadline=None)
@given(leaf_pair(min_b_rows=1))
def test_nearest_rows_equals_argmin(pair):
    a, centers = pair
    idx, dist = _core.nearest_rows(a, centers)
    assert idx.dtype == np.int64 and dist.dtype == np.float64
    assert idx.shape == dist.shape == (len(a),)
    if len(a):
        d = reference(a, centers)
        np.testing.assert_array_equal(idx, d.argmin(axis=1))
        np.testing.assert_array_equal(dist, d.min(axis=1))


@pytest.mark.parametrize("n, m, n_trees, high", [
    (70, 300, 37, 5),          # several row blocks, one tile
    (67, 150, 257, 100000),    # raw int32 ids, many tiles of b
    (3, 5, 5000, 3),           # 8-bit lane counters overflow and are flushed
    (2, 3, 270000, 1000),      # 16-bit lane counters overflow and are flushed
    (1, 700, 10, 4),           # a single row: the work is split by columns
])
def test_larger_shapes_and_thread_counts(n, m, n_trees, high):
    rng = np.random.default_rng(n * m + n_trees)
    a = rng.integers(0, high, (n, n_trees), dtype=np.int32)
    b = rng.integers(0, high, (m, n_trees), dtype=np.int32)
    b[: min(n, m)] = a[: min(n, m)]
    want = reference(a, b)
    runs = {t: _core.leaf_hamming(a, b, n_threads=t) for t in (1, 4, 7)}
    for got in runs.values():
        np.testing.assert_array_equal(got, want)
    idx, dist = _core.nearest_rows(a, b, n_threads=4)
    np.testing.assert_array_equal(idx, want.argmin(axis=1))
    np.testing.assert_array_equal(dist, want.min(axis=1))


def test_nearest_rows_many_rows_and_centers_threads_agree():
    rng = np.random.default_rng(7)
    a = rng.integers(0, 3, (1000, 9), dtype=np.int32)  # ties everywhere
    centers = rng.integers(0, 3, (45, 9), dtype=np.int32)
    one = _core.nearest_rows(a, centers, n_threads=1)
    four = _core.nearest_rows(a, centers, n_threads=4)
    np.testing.assert_array_equal(one[0], four[0])
    np.testing.assert_array_equal(one[1], four[1])
    d = reference(a, centers)
    np.testing.assert_array_equal(one[0], d.argmin(axis=1))


def test_first_center_wins_ties():
    a = np.array([[1, 2, 3, 4]], dtype=np.int32)
    centers = np.array([[9, 2, 3, 4], [1, 9, 3, 4], [1, 2, 3, 4], [1, 2, 3, 4]], dtype=np.int32)
    idx, dist = _core.nearest_rows(a, centers)
    assert idx.tolist() == [2] and dist.tolist() == [0.0]
    idx, dist = _core.nearest_rows(a, centers[:2])
    assert idx.tolist() == [0] and dist.tolist() == [0.25]


@pytest.mark.parametrize("n, m", [(0, 4), (3, 0), (0, 0)])
def test_leaf_hamming_empty_rows(n, m):
    out = _core.leaf_hamming(np.zeros((n, 6), np.int32), np.zeros((m, 6), np.int32))
    assert out.shape == (n, m) and out.dtype == np.float64


def test_nearest_rows_no_rows():
    idx, dist = _core.nearest_rows(np.zeros((0, 6), np.int32), np.zeros((2, 6), np.int32))
    assert idx.shape == dist.shape == (0,)
    assert idx.dtype == np.int64 and dist.dtype == np.float64


def test_outputs_are_fresh_writable_arrays_and_inputs_untouched():
    a = np.arange(12, dtype=np.int32).reshape(3, 4)
    a.flags.writeable = False  # read-only input is accepted
    before = a.copy()
    out = _core.leaf_hamming(a, a)
    out[0, 0] = 5.0
    assert _core.leaf_hamming(a, a)[0, 0] == 0.0
    np.testing.assert_array_equal(a, before)
    idx, dist = _core.nearest_rows(a, a)
    assert idx.flags.writeable and dist.flags.writeable
