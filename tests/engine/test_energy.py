"""Energy distance kernel against the matrix formula in numpy/scipy/scikit-learn."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays
from scipy.spatial.distance import cdist, pdist, squareform
from sklearn.metrics import pairwise_distances

from trelvo import _core


def reference_terms(x, y, cross=pairwise_distances):
    """The three means of the full distance matrices."""
    return cross(x, y).mean(), squareform(pdist(x)).mean(), squareform(pdist(y)).mean()


def reference(x, y, cross=pairwise_distances):
    dxy, dxx, dyy = reference_terms(x, y, cross)
    return 2 * dxy - dxx - dyy


def assert_close_to_reference(got, x, y, cross, rel=1e-12):
    dxy, dxx, dyy = reference_terms(x, y, cross)
    want = 2 * dxy - dxx - dyy
    # The result is a difference of the means, so its error is measured
    # against their size, not against the (possibly tiny) result.
    scale = 2 * dxy + dxx + dyy
    assert abs(got - want) <= rel * scale + 1e-300, (got, want, scale)


@pytest.mark.parametrize("n, m, p, shift", [
    (1, 1, 1, 0.0),
    (1, 5, 3, 1.0),
    (40, 33, 1, 0.5),
    (300, 200, 7, 0.0),   # several row blocks and tiles of 256 rows
    (97, 120, 40, 0.3),   # narrower tiles for wider rows
    (20, 25, 700, 0.1),   # very wide rows: the smallest tiles
])
def test_matches_matrix_formula(n, m, p, shift):
    rng = np.random.default_rng(n + m + p)
    x = rng.normal(size=(n, p))
    y = rng.normal(loc=shift, scale=1.5, size=(m, p))
    got = _core.energy_distance(x, y)
    assert isinstance(got, float)
    # scikit-learn's cross distances go through |x|^2 - 2xy + |y|^2 and are
    # less exact than scipy's direct ones; either is a fair reference here.
    assert_close_to_reference(got, x, y, pairwise_distances)
    assert_close_to_reference(got, x, y, cdist)


finite = st.floats(-1e3, 1e3, allow_nan=False, allow_subnormal=False)
few_values = st.sampled_from([-2.0, 0.0, 0.5, 3.0])


@st.composite
def samples(draw):
    p = draw(st.integers(1, 6))
    elements = draw(st.sampled_from([finite, few_values]))  # few values: duplicate rows, zero distances
    x = draw(arrays(np.float64, (draw(st.integers(1, 12)), p), elements=elements))
    y = draw(arrays(np.float64, (draw(st.integers(1, 12)), p), elements=elements))
    return x, y


@settings(max_examples=200, deadline=None)
@given(samples())
def test_matches_matrix_formula_on_random_samples(xy):
    x, y = xy
    # Duplicate rows make scikit-learn's expanded formula return tiny nonzero
    # distances (rounding of |x|^2 - 2xy + |y|^2 under a square root), so the
    # cross term is taken from scipy's direct evaluation here.
    assert_close_to_reference(_core.energy_distance(x, y), x, y, cdist, rel=1e-13)


def test_identical_samples_give_zero_and_order_of_rows_does_not_matter():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(150, 4))
    assert abs(_core.energy_distance(x, x)) < 1e-13
    shuffled = x[rng.permutation(len(x))]
    y = rng.normal(size=(90, 4)) + 0.2
    assert _core.energy_distance(shuffled, y) == pytest.approx(_core.energy_distance(x, y), rel=1e-13)


def test_result_does_not_depend_on_thread_count():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(777, 5))
    y = rng.standard_t(3, size=(555, 5))
    results = {t: _core.energy_distance(x, y, n_threads=t) for t in (1, 2, 3, 4, 8)}
    assert len(set(results.values())) == 1, results


@pytest.mark.parametrize("where", ["x", "y"])
def test_nan_input_gives_nan(where):
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(10, 3)), rng.normal(size=(8, 3))
    (x if where == "x" else y)[4, 1] = np.nan
    assert np.isnan(_core.energy_distance(x, y))


def test_infinite_input_follows_the_formula():
    x = np.array([[0.0], [np.inf]])
    y = np.array([[1.0], [2.0]])
    with np.errstate(invalid="ignore"):
        want = reference(x, y, cdist)
    got = _core.energy_distance(x, y)
    assert np.isnan(want) and np.isnan(got)
