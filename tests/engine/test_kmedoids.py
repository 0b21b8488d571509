"""k-medoids engine steps against the numpy formulation they replace."""

import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.exceptions import ConvergenceWarning

from trelvo import _core
from trelvo.testsuite.diagnose.error_groups import KMedoids


def reference_swap(D, medoids):
    """The (medoid, non-medoid) swap that lowers the cost most, or None (numpy)."""
    near = np.sort(D[medoids], axis=0)
    Dj = near[0]
    Ej = near[1]
    others = np.delete(np.arange(len(D)), medoids)
    Dj_o, Ej_o = Dj[others], Ej[others]
    in_i = D[np.ix_(medoids, others)] == Dj_o
    best, best_change = None, 0.0
    for h in others:
        d_h = D[h, others]
        closer = d_h < Dj_o
        change = np.where(in_i, np.where(d_h < Ej_o, d_h, Ej_o) - Dj_o,
                          np.where(closer, d_h - Dj_o, 0.0)).sum(axis=1)
        d_hi = D[h, medoids]
        change = change + np.where(d_hi < Ej[medoids], d_hi, Ej[medoids])
        i = int(np.argmin(change))
        if change[i] < best_change:
            best, best_change = (int(medoids[i]), int(h)), float(change[i])
    return best


def reference_alternate(D, medoids):
    """One "alternate" update in place (numpy)."""
    labels = np.argmin(D[medoids, :], axis=0)
    for k in range(len(medoids)):
        members = np.where(labels == k)[0]
        if len(members) == 0:
            continue
        costs = D[np.ix_(members, members)].sum(axis=1)
        best = int(np.argmin(costs))
        current = costs[np.argmax(members == medoids[k])]
        if costs[best] < current:
            medoids[k] = members[best]


def reference_fit(D, n_clusters, method, max_iter=300):
    """Medoids, labels and iteration count of the numpy k-medoids."""
    medoids = np.argpartition(np.sum(D, axis=1), n_clusters - 1)[:n_clusters].astype(np.int64)
    if method == "pam" and n_clusters == 1:
        max_iter = 0
    n_iter = 0
    for n_iter in range(max_iter):
        old = medoids.copy()
        if method == "pam":
            swap = reference_swap(D, medoids)
            if swap is not None:
                i, h = swap
                medoids[medoids == i] = h
        else:
            reference_alternate(D, medoids)
        if np.array_equal(old, medoids):
            break
    return medoids, np.argmin(D[medoids, :], axis=0), n_iter


def hamming_like(rng, m, n_trees, n_leaves):
    """Symmetric leaf-Hamming distances of random leaf ids: few values, many ties."""
    leaves = rng.integers(0, n_leaves, size=(m, n_trees), dtype=np.int32)
    return _core.leaf_hamming(leaves, leaves)


@st.composite
def tied_matrices(draw):
    m = draw(st.integers(2, 24))
    levels = draw(st.integers(1, 5))
    values = draw(st.lists(st.integers(0, levels), min_size=m * m, max_size=m * m))
    D = np.array(values, dtype=np.float64).reshape(m, m) / draw(st.sampled_from([1.0, 3.0, 7.0]))
    D = np.triu(D, 1)
    D = D + D.T
    k = draw(st.integers(1, m))
    return D, k


@settings(max_examples=300, deadline=None)
@given(tied_matrices(), st.sampled_from(["pam", "alternate"]))
def test_fit_matches_numpy_reference(case, method):
    D, k = case
    medoids, labels, n_iter = reference_fit(D, k, method)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        km = KMedoids(n_clusters=k, method=method).fit(D)
    np.testing.assert_array_equal(km.medoid_indices_, medoids)
    np.testing.assert_array_equal(km.labels_, labels)
    assert km.n_iter_ == n_iter


@settings(max_examples=200, deadline=None)
@given(tied_matrices(), st.randoms(use_true_random=False))
def test_steps_match_numpy_from_any_start(case, rnd):
    """Arbitrary (not just initial) medoid sets, including non-member medoids."""
    D, k = case
    medoids = np.array(rnd.sample(range(len(D)), k), dtype=np.int64)
    if k >= 2:
        assert _core.kmedoids_swap(D, medoids) == reference_swap(D, medoids)
    expected = medoids.copy()
    reference_alternate(D, expected)
    np.testing.assert_array_equal(_core.kmedoids_alternate(D, medoids), expected)


@pytest.mark.parametrize("m,n_leaves", [(150, 4), (300, 32)])
def test_larger_matrices_and_thread_count(m, n_leaves):
    """Long rows exercise the recursive pairwise sums; threads never change a result."""
    D = hamming_like(np.random.default_rng(m), m, 20, n_leaves)
    medoids = np.arange(0, m, m // 7, dtype=np.int64)[:7]
    swaps = {_core.kmedoids_swap(D, medoids, n_threads=t) for t in (1, 3, 8)}
    assert swaps == {reference_swap(D, medoids)}
    expected = medoids.copy()
    reference_alternate(D, expected)
    for t in (1, 3, 8):
        np.testing.assert_array_equal(_core.kmedoids_alternate(D, medoids, n_threads=t), expected)
    for method in ("pam", "alternate"):
        ref_medoids, ref_labels, ref_iter = reference_fit(D, 7, method)
        km = KMedoids(n_clusters=7, method=method).fit(D)
        np.testing.assert_array_equal(km.medoid_indices_, ref_medoids)
        np.testing.assert_array_equal(km.labels_, ref_labels)
        assert km.n_iter_ == ref_iter


def test_inputs_are_not_modified_and_read_only_accepted():
    D = hamming_like(np.random.default_rng(0), 40, 10, 3)
    medoids = np.array([0, 5, 9], dtype=np.int64)
    D.setflags(write=False)
    medoids.setflags(write=False)
    expected = medoids.copy()
    reference_alternate(D, expected)
    _core.kmedoids_swap(D, medoids)
    np.testing.assert_array_equal(_core.kmedoids_alternate(D, medoids), expected)
    np.testing.assert_array_equal(medoids, [0, 5, 9])


def test_max_iter_reached_warns():
    D = hamming_like(np.random.default_rng(1), 60, 10, 4)
    with pytest.warns(ConvergenceWarning):
        KMedoids(n_clusters=4, method="pam", max_iter=1).fit(D)


D4 = np.array([[0, 1, 2, 3], [1, 0, 1, 2], [2, 1, 0, 1], [3, 2, 1, 0]], dtype=np.float64)
M2 = np.array([0, 3], dtype=np.int64)


@pytest.mark.parametrize("func", [_core.kmedoids_swap, _core.kmedoids_alternate])
@pytest.mark.parametrize("d,medoids,exc,match", [
    (D4.tolist(), M2, TypeError, "argument 'd'"),
    (D4.astype(np.float32), M2, TypeError, "dtype float64"),
    (D4, [0, 3], TypeError, "argument 'medoids'"),
    (D4, M2.astype(np.int32), TypeError, "dtype int64"),
    (np.asfortranarray(D4[:, :3]), M2, ValueError, "argument 'd'"),
    (D4[:3], M2, ValueError, "square"),
    (np.where(D4 == 3, np.nan, D4), M2, ValueError, "finite"),
    (np.where(D4 == 3, np.inf, D4), M2, ValueError, "finite"),
    (D4, M2.reshape(1, 2), ValueError, "1-D"),
    (D4, np.array([0, 4], dtype=np.int64), ValueError, "outside"),
    (D4, np.array([-1, 2], dtype=np.int64), ValueError, "outside"),
    (D4, np.arange(5, dtype=np.int64), ValueError, "more than"),
    (D4, np.arange(4, dtype=np.int64)[::2], ValueError, "contiguous"),
])
def test_argument_errors(func, d, medoids, exc, match):
    with pytest.raises(exc, match=match):
        func(d, medoids)


@pytest.mark.parametrize("medoids,match", [
    (np.array([1], dtype=np.int64), "at least 2"),
    (np.array([1, 1], dtype=np.int64), "distinct"),
])
def test_swap_needs_two_distinct_medoids(medoids, match):
    with pytest.raises(ValueError, match=match):
        _core.kmedoids_swap(D4, medoids)


def test_alternate_needs_a_medoid():
    with pytest.raises(ValueError, match="at least 1"):
        _core.kmedoids_alternate(D4, np.array([], dtype=np.int64))
