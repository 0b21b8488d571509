"""The cut-off sweep kernel against the literal loop over cut-offs."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from trelvo import _core
from trelvo.testsuite.utils.cutoff_kernels import cutoff_counts, cutoff_counts_reference

# A few probabilities, so that ties are common, NaN among them.
PROBAS = st.sampled_from([0.0, -0.0, 0.1, 0.25, 0.5, 0.75, 1.0, np.nan]) | st.floats(-0.5, 1.5)
EXTRA_CUTOFFS = st.sampled_from([np.nan, -np.inf, np.inf, -1.0, -0.0, 0.0, 1.0, 2.0]) | st.floats(-2, 2)
THREADS = (1, 2, 3, 7)


def counts_bound(proba, y, weights, cutoffs):
    """The literal sums of |w| and |w * y|: a scale for the rounding of every sum."""
    return cutoff_counts_reference(proba, np.abs(y), np.abs(weights), cutoffs)


@st.composite
def sweeps(draw, whole):
    n = draw(st.integers(0, 40))
    proba = draw(arrays(np.float64, n, elements=PROBAS))
    if draw(st.booleans()):
        y = draw(arrays(np.float64, n, elements=st.sampled_from([0.0, 1.0])))
    else:
        y = draw(arrays(np.float64, n, elements=st.floats(-3, 3)))
    k = draw(st.integers(0, 4))
    if whole:
        y = np.round(y)
        elements = st.integers(-3, 5).map(float)
    else:
        elements = st.floats(-2, 10) | st.sampled_from([0.0, 1.0])
    weights = draw(arrays(np.float64, (k, n), elements=elements))
    # cut-offs equal to probabilities, outside [0, 1], NaN, repeated, in any
    # order; more than eight distinct finite ones are looked up on a grid
    pool = proba.tolist() + draw(st.lists(EXTRA_CUTOFFS, max_size=30))
    cutoffs = draw(st.lists(st.sampled_from(pool), max_size=40)) if pool else []
    return proba, y, weights, np.array(cutoffs, dtype=np.float64)


@settings(max_examples=400, deadline=None)
@given(sweeps(whole=True))
def test_whole_weights_give_the_literal_sums_exactly(case):
    proba, y, weights, cutoffs = case
    got = _core.cutoff_counts(proba, y, weights, cutoffs)
    assert got.dtype == np.float64 and got.shape == (len(cutoffs), len(weights), 4)
    np.testing.assert_array_equal(got, cutoff_counts_reference(proba, y, weights, cutoffs))


@settings(max_examples=400, deadline=None)
@given(sweeps(whole=False))
def test_fractional_weights_agree_with_the_literal_sums(case):
    proba, y, weights, cutoffs = case
    got = _core.cutoff_counts(proba, y, weights, cutoffs, n_threads=1)
    want = cutoff_counts_reference(proba, y, weights, cutoffs)
    assert got.shape == want.shape
    assert np.all(np.abs(got - want) <= 1e-13 * counts_bound(proba, y, weights, cutoffs))
    for t in THREADS[1:]:
        np.testing.assert_array_equal(_core.cutoff_counts(proba, y, weights, cutoffs, n_threads=t), got)


@settings(max_examples=300, deadline=None)
@given(sweeps(whole=True), st.data())
def test_byte_memberships_give_the_sums_of_the_same_float_weights(case, data):
    """uint8 weights: counted in integers for 0/1 labels, summed as floats otherwise; same sums."""
    proba, y, _, cutoffs = case
    k = data.draw(st.integers(0, 4))
    weights = data.draw(arrays(np.uint8, (k, len(proba)), elements=st.sampled_from([0, 1, 1, 2, 255])))
    want = _core.cutoff_counts(proba, y, weights.astype(float), cutoffs)
    for t in (1, 3):
        np.testing.assert_array_equal(_core.cutoff_counts(proba, y, weights, cutoffs, n_threads=t), want)


def test_byte_memberships_on_many_rows_and_labels_that_are_not_finite():
    rng = np.random.default_rng(5)
    n = 200_000
    proba = rng.random(n)
    proba[::101] = np.nan
    y = rng.integers(0, 2, n).astype(float)
    members = rng.integers(0, 2, (5, n)).astype(np.uint8)
    cutoffs = np.linspace(0, 1, 202)[1:-1]
    got = _core.cutoff_counts(proba, y, members, cutoffs, n_threads=4)
    np.testing.assert_array_equal(got, cutoff_counts_reference(proba, y, members, cutoffs))
    y[7] = np.nan
    with pytest.raises(ValueError, match="'y' must be finite, but entry 7 is nan"):
        _core.cutoff_counts(proba, y, members, cutoffs)


PROBABILITIES = ["distinct", "ties", "nan", "one value", "all nan", "wide range"]
# distinct cut-offs: few (counted one by one), evenly spaced or random (grid
# lookup), infinite or bunched together (bisection)
CUTOFF_SETS = ["few", "even", "random", "infinite", "bunched"]


def large_case(kind, cutoff_set="even", n=100_000, k=5, seed=0):
    rng = np.random.default_rng(seed)
    proba = {
        "distinct": rng.random(n),
        "ties": np.round(rng.random(n), 2),
        "nan": np.where(rng.random(n) < 0.1, np.nan, rng.random(n)),
        "one value": np.full(n, 0.5),
        "all nan": np.full(n, np.nan),
        "wide range": rng.normal(scale=1e6, size=n),
    }[kind]
    y = (rng.random(n) < 0.4).astype(float)
    weights = rng.random((k, n))
    cutoffs = {
        "few": np.array([0.5, 0.25, 0.5, np.nan, 0.75, -1.0]),
        "even": np.linspace(-0.1, 1.1, 57),
        "random": rng.random(40),
        "infinite": np.concatenate([np.linspace(0, 1, 21), [-np.inf, np.inf]]),
        "bunched": np.concatenate([np.linspace(0, 1, 11), 0.5 + np.arange(12) * 1e-9]),
    }[cutoff_set]
    picked = proba[rng.integers(0, n, 5)]
    cutoffs = np.concatenate([cutoffs, picked, [np.nan, 0.5, 0.5], cutoffs[::-3]])
    return proba, y, weights, cutoffs


@pytest.mark.parametrize("cutoff_set", CUTOFF_SETS)
@pytest.mark.parametrize("kind", PROBABILITIES)
def test_large_sweep_matches_literal_loop_on_every_thread_count(kind, cutoff_set):
    proba, y, weights, cutoffs = large_case(kind, cutoff_set)
    one = _core.cutoff_counts(proba, y, weights, cutoffs, n_threads=1)
    want = cutoff_counts_reference(proba, y, weights, cutoffs)
    np.testing.assert_allclose(one, want, rtol=1e-13, atol=0)
    for t in (2, 5, 16, 0):
        np.testing.assert_array_equal(_core.cutoff_counts(proba, y, weights, cutoffs, n_threads=t), one)
    whole = np.floor(weights * 4)
    np.testing.assert_array_equal(_core.cutoff_counts(proba, y, whole, cutoffs, n_threads=4),
                                  cutoff_counts_reference(proba, y, whole, cutoffs))


@pytest.mark.parametrize("cutoff_set", CUTOFF_SETS)
@pytest.mark.parametrize("kind", PROBABILITIES)
def test_large_sweep_of_byte_memberships_matches_literal_loop(kind, cutoff_set):
    """Blocks of many rows: 0/1 labels and memberships counted in integers, rows spread
    over several tables and merged; every thread count gives the literal sums."""
    proba, y, weights, cutoffs = large_case(kind, cutoff_set, k=7, seed=1)
    members = (weights < 0.3).astype(np.uint8)
    want = cutoff_counts_reference(proba, y, members, cutoffs)
    for t in (1, 3, 0):
        np.testing.assert_array_equal(_core.cutoff_counts(proba, y, members, cutoffs, n_threads=t), want)


def test_sums_are_compensated_to_the_last_unit():
    proba, y, weights, _ = large_case("nan", n=200_000, k=2)
    y = y * 0.7 + 0.1  # fractional labels: w * y is rounded, then summed exactly
    cutoffs = np.array([-1.0, 0.3, 0.9])
    got = _core.cutoff_counts(proba, y, weights, cutoffs)
    for i, c in enumerate(cutoffs):
        d = proba > c
        for j, w in enumerate(weights):
            exact = [math.fsum(w), math.fsum(w[d]), math.fsum(w * y), math.fsum((w * y)[d])]
            np.testing.assert_allclose(got[i, j], exact, rtol=2 * np.finfo(float).eps, atol=0)


@pytest.mark.parametrize("with_nan", [False, True])
def test_cutoff_below_every_probability_selects_the_totals_exactly(with_nan):
    proba, y, weights, _ = large_case("distinct")
    if with_nan:
        proba[::11] = np.nan
    got = _core.cutoff_counts(proba, y, weights, np.array([-1.0, np.nan, np.inf]), n_threads=3)
    positive, nan_cut, above_all = got
    if not with_nan:
        np.testing.assert_array_equal(positive[:, 1], positive[:, 0])
        np.testing.assert_array_equal(positive[:, 3], positive[:, 2])
    else:
        assert np.all(positive[:, 1] < positive[:, 0])
    for nothing in (nan_cut, above_all):
        np.testing.assert_array_equal(nothing[:, [1, 3]], 0.0)
        np.testing.assert_array_equal(nothing[:, [0, 2]], positive[:, [0, 2]])


def test_strict_decisions_and_nan_at_small_sizes():
    proba = np.array([0.2, np.nan, 0.5, 0.5, -0.0])
    y = np.array([1.0, 1.0, 0.0, 1.0, 1.0])
    weights = np.array([[1.0, 2.0, 4.0, 8.0, 16.0]])
    got = _core.cutoff_counts(proba, y, weights, np.array([0.5, 0.2, 0.0, np.nan, -0.0, -1e-300]))
    # (sum w, sum w*d, sum w*y, sum w*d*y)
    assert got[:, 0].tolist() == [[31, 0, 27, 0], [31, 12, 27, 8], [31, 13, 27, 9],
                                  [31, 0, 27, 0], [31, 13, 27, 9], [31, 29, 27, 25]]
    empty = _core.cutoff_counts(np.empty(0), np.empty(0), np.empty((3, 0)), np.array([0.5, np.nan]))
    np.testing.assert_array_equal(empty, np.zeros((2, 3, 4)))
    assert _core.cutoff_counts(proba, y, weights, np.empty(0)).shape == (0, 1, 4)
    assert _core.cutoff_counts(proba, y, np.empty((0, 5)), np.array([0.5])).shape == (1, 0, 4)


def test_wrapper_converts_and_passes_threads():
    proba, y, weights, cutoffs = large_case("ties", "random", n=5_000, k=1)
    got = cutoff_counts(proba.tolist(), (y > 0).astype(int), weights[0].astype(np.float32), cutoffs, n_threads=2)
    want = cutoff_counts_reference(proba, y, weights[0].astype(np.float32), cutoffs)
    np.testing.assert_allclose(got, want, rtol=1e-13)


P3, Y3, W3, C3 = np.array([0.1, 0.6, 0.9]), np.array([0.0, 1.0, 1.0]), np.ones((2, 3)), np.array([0.5])


@pytest.mark.parametrize("position, value, exc, fragment", [
    (0, P3.tolist(), TypeError, "'proba' must be a 1-D contiguous numpy array"),
    (0, P3.astype(np.float32), TypeError, "'proba' must have dtype float64"),
    (0, P3[None], ValueError, "'proba' must be 1-dimensional"),
    (0, np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6])[::2], ValueError, "'proba' must be contiguous"),
    (1, Y3.astype(np.int64), TypeError, "'y' must have dtype float64"),
    (1, Y3[:2].copy(), ValueError, "'y' has length 2, but 'proba' has length 3"),
    (1, np.array([0.0, np.nan, 1.0]), ValueError, "'y' must be finite, but entry 1 is nan"),
    (1, np.array([0.0, 1.0, -np.inf]), ValueError, "'y' must be finite, but entry 2 is -inf"),
    (2, W3[0].copy(), ValueError, "'weights' must be 2-dimensional"),
    (2, np.ones((3, 2)).T, ValueError, "'weights' must be C-contiguous"),
    (2, np.ones((2, 4)), ValueError, "'weights' has 4 columns, but 'proba' has length 3"),
    (2, np.array([[1.0, 1.0, 1.0], [1.0, 1.0, np.inf]]), ValueError,
     "'weights' must be finite, but entry [1, 2] is inf"),
    (2, None, TypeError, "'weights' must be a 2-D C-contiguous numpy array"),
    (3, 0.5, TypeError, "'cutoffs' must be a 1-D contiguous numpy array"),
    (3, np.array([[0.5]]), ValueError, "'cutoffs' must be 1-dimensional"),
])
def test_bad_arguments_are_refused_with_named_argument(position, value, exc, fragment):
    args = [P3, Y3, W3, C3]
    args[position] = value
    with pytest.raises(exc, match="^cutoff_counts\\(\\): ") as err:
        _core.cutoff_counts(*args)
    assert fragment in str(err.value)
