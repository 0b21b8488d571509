"""Activation regions of a ReLU network against the numpy formulation."""

import warnings

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from trelvo import _core

THREADS = (1, 2, 4, 0)


def forward(X, weights, biases):
    """The network's output and the pre-activations of every hidden layer."""
    pre, a = [], X
    for w, b in zip(weights[:-1], biases[:-1]):
        z = a @ w + b
        pre.append(z)
        a = np.where(z > 0, z, 0.0)
    return (a @ weights[-1] + biases[-1])[:, 0], pre


def compose(masks, weights, biases):
    """Local (bias, weights) of each row of 0/1 unit masks, backward from the output."""
    grad = np.tile(weights[-1][:, 0], (len(masks), 1))
    bias = np.full(len(masks), biases[-1][0])
    stop = masks.shape[1]
    for w, b in zip(weights[-2::-1], biases[-2::-1]):
        masked = masks[:, stop - w.shape[1]:stop] * grad
        stop -= w.shape[1]
        bias = bias + masked @ b
        grad = masked @ w.T
    return bias, grad


def reference_regions(X, weights, biases):
    """np.unique of the activation patterns, renumbered by first occurrence."""
    _, pre = forward(X, weights, biases)
    patterns = np.concatenate([z > 0 for z in pre], axis=1)
    unique, first, inverse, counts = np.unique(patterns, axis=0, return_index=True, return_inverse=True,
                                               return_counts=True)
    order = np.argsort(first)
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    bias, grad = compose(unique[order], weights, biases)
    return rank[inverse.reshape(-1)], first[order], counts[order], bias, grad, unique[order]


def model_scale(masks, weights, biases):
    """The local models with every weight and bias taken in magnitude: a scale for their rounding."""
    return compose(masks, [np.abs(w) for w in weights], [np.abs(b) for b in biases])


def random_net(rng, sizes, bias_scale=0.1):
    weights = [rng.normal(size=(a, b)) / np.sqrt(a) for a, b in zip(sizes[:-1], sizes[1:])]
    biases = [bias_scale * rng.normal(size=b) for b in sizes[1:]]
    return weights, biases


def check_against_reference(X, weights, biases, got, exact):
    region, first_row, count, bias, local = got
    want_region, want_first, want_count, want_bias, want_local, masks = reference_regions(X, weights, biases)
    n_regions = len(want_first)
    assert [a.dtype for a in got] == [np.int64] * 3 + [np.float64] * 2
    assert region.shape == (len(X),) and local.shape == (n_regions, X.shape[1])
    np.testing.assert_array_equal(region, want_region)
    np.testing.assert_array_equal(first_row, want_first)
    np.testing.assert_array_equal(count, want_count)
    y, _ = forward(X, weights, biases)
    fitted = bias[region] + np.einsum("ij,ij->i", local[region], X)
    if exact:
        np.testing.assert_array_equal(bias, want_bias)
        np.testing.assert_array_equal(local, want_local)
        np.testing.assert_array_equal(fitted, y)
        return
    bias_scale, local_scale = model_scale(masks, weights, biases)
    assert np.all(np.abs(bias - want_bias) <= 1e-12 * bias_scale)
    assert np.all(np.abs(local - want_local) <= 1e-12 * local_scale)
    row_scale = bias_scale[region] + np.einsum("ij,ij->i", local_scale[region], np.abs(X))
    assert np.all(np.abs(fitted - y) <= 1e-10 * row_scale)


@st.composite
def networks(draw, exact):
    """A small net and rows drawn from a pool, so that rows share regions.

    exact: every value a multiple of 1/8, so that all sums are exact in
    float64 (pre-activations of exactly 0 are common); otherwise floats,
    kept off 0 by at least 1e-9 so that rounding cannot move a row.
    """
    if exact:
        values = st.integers(-32, 32).map(lambda v: v / 8)
        params = st.integers(-16, 16).map(lambda v: v / 8)
    else:
        values, params = st.floats(-4, 4), st.floats(-2, 2)
    p = draw(st.integers(1, 5))
    # widths of 33 and 65 put patterns over more than one 64-bit word
    hidden = draw(st.lists(st.integers(1, 6) | st.sampled_from([33, 65]), min_size=1, max_size=3))
    sizes = [p, *hidden, 1]
    weights = [draw(arrays(np.float64, (a, b), elements=params)) for a, b in zip(sizes[:-1], sizes[1:])]
    biases = [draw(arrays(np.float64, b, elements=params)) for b in sizes[1:]]
    pool = draw(arrays(np.float64, (draw(st.integers(1, 12)), p), elements=values))
    picks = draw(st.lists(st.integers(0, len(pool) - 1), min_size=1, max_size=40))
    X = pool[picks]
    if not exact:
        _, pre = forward(X, weights, biases)
        assume(all(np.all(np.abs(z) > 1e-9) for z in pre))
    return X, weights, biases


@pytest.mark.parametrize("exact", [True, False], ids=["multiples of 1/8", "floats"])
def test_regions_and_local_models_match_numpy(exact):
    @settings(max_examples=300, deadline=None)
    @given(networks(exact))
    def check(case):
        X, weights, biases = case
        got = _core.relu_regions(X, weights, biases, n_threads=1)
        check_against_reference(X, weights, biases, got, exact)
        for t in THREADS[1:]:
            for a, b in zip(_core.relu_regions(X, weights, biases, n_threads=t), got):
                np.testing.assert_array_equal(a, b)

    check()


@pytest.mark.parametrize("rows", ["distinct", "repeated"])
def test_many_blocks_of_rows_agree_with_numpy_on_every_thread_count(rows):
    rng = np.random.default_rng(3)
    weights, biases = random_net(rng, (6, 40, 33, 1))  # 73 hidden units: two words per pattern
    X = rng.normal(size=(20_000, 6))
    if rows == "repeated":  # the same rows in many blocks of rows
        X = X[rng.integers(0, 3_000, len(X))]
    one = _core.relu_regions(X, weights, biases, n_threads=1)
    check_against_reference(X, weights, biases, one, exact=False)
    if rows == "repeated":
        assert one[2].max() > 1
    for t in (2, 3, 8, 0):
        for a, b in zip(_core.relu_regions(X, weights, biases, n_threads=t), one):
            np.testing.assert_array_equal(a, b)


def test_zero_pre_activation_is_inactive():
    # one hidden unit z = x - 1, output 3 * relu(z) + 0.5
    X = np.array([[1.0], [2.0], [-1.0], [1.0], [3.0]])
    weights = [np.array([[1.0]]), np.array([[3.0]])]
    biases = [np.array([-1.0]), np.array([0.5])]
    region, first_row, count, bias, local = _core.relu_regions(X, weights, biases)
    assert region.tolist() == [0, 1, 0, 0, 1]
    assert first_row.tolist() == [0, 1] and count.tolist() == [3, 2]
    assert bias.tolist() == [0.5, -2.5] and local.tolist() == [[0.0], [3.0]]


@pytest.mark.parametrize("X, sizes, n_regions", [
    (np.zeros((0, 3)), (3, 4, 1), 0),
    (np.zeros((5, 0)), (0, 4, 1), 1),  # no features: every row in the bias-only region
    (np.ones((5, 2)), (2, 0, 1), 1),  # a hidden layer without units
    (np.ones((5, 2)), (2, 3, 0, 2, 1), 1),
])
def test_empty_shapes(X, sizes, n_regions):
    weights, biases = random_net(np.random.default_rng(0), sizes, bias_scale=1.0)
    region, first_row, count, bias, local = _core.relu_regions(X, weights, biases)
    assert region.shape == (len(X),) and local.shape == (n_regions, X.shape[1])
    assert first_row.shape == count.shape == bias.shape == (n_regions,)
    assert np.all(region == 0) and count.sum() == len(X)
    if len(X):
        y, _ = forward(X, weights, biases)
        np.testing.assert_allclose(bias[0] + X @ local[0], y, rtol=1e-12, atol=1e-12)


def test_fitted_scikit_learn_network():
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPRegressor

    rng = np.random.default_rng(1)
    X = rng.normal(size=(400, 5))
    y = X[:, 0] - np.abs(X[:, 1]) + 0.1 * rng.normal(size=400)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        net = MLPRegressor(hidden_layer_sizes=(16, 8), max_iter=50, random_state=0).fit(X, y)
    X.setflags(write=False)  # read-only inputs are taken as they are
    got = _core.relu_regions(X, net.coefs_, tuple(net.intercepts_))
    check_against_reference(X, net.coefs_, net.intercepts_, got, exact=False)
    region, _, _, bias, local = got
    np.testing.assert_allclose(bias[region] + np.einsum("ij,ij->i", local[region], X), net.predict(X),
                               rtol=1e-10, atol=1e-10)


X3 = np.linspace(-1.0, 1.0, 12).reshape(4, 3)
W = [np.full((3, 4), 0.5), np.full((4, 2), -0.25), np.ones((2, 1))]
B = [np.zeros(4), np.full(2, 0.1), np.zeros(1)]


def replace(seq, i, value):
    seq = list(seq)
    seq[i] = value
    return seq


def with_entry(a, index, value):
    a = a.copy()
    a[index] = value
    return a


ARGUMENT_ERRORS = [
    ("X list", (X3.tolist(), W, B), TypeError, "argument 'X' must be a 2-D C-contiguous numpy array"),
    ("X none", (None, W, B), TypeError, "argument 'X'"),
    ("X float32", (X3.astype(np.float32), W, B), TypeError, "argument 'X' must have dtype float64"),
    ("X 1-d", (X3[0], W, B), ValueError, "argument 'X' must be 2-dimensional"),
    ("X fortran", (np.asfortranarray(X3), W, B), ValueError, "argument 'X' must be C-contiguous"),
    ("weights array", (X3, W[0], B), TypeError, "argument 'weights' must be a list or tuple"),
    ("biases none", (X3, W, None), TypeError, "argument 'biases' must be a list or tuple"),
    ("weights int64", (X3, replace(W, 1, W[1].astype(np.int64)), B), TypeError,
     "argument 'weights[1]' must have dtype float64"),
    ("weights 1-d", (X3, replace(W, 2, W[2][:, 0]), B), ValueError, "argument 'weights[2]' must be 2-dimensional"),
    ("weights fortran order", (X3, replace(W, 0, np.asfortranarray(W[0])), B), ValueError,
     "argument 'weights[0]' must be C-contiguous"),
    ("biases 2-d", (X3, W, replace(B, 0, B[0][None])), ValueError, "argument 'biases[0]' must be 1-dimensional"),
    ("biases list of lists", (X3, W, replace(B, 1, [0.1, 0.1])), TypeError, "argument 'biases[1]'"),
    ("no layers", (X3, [], []), ValueError, "at least two layers"),
    ("output layer only", (X3, [np.ones((3, 1))], [np.zeros(1)]), ValueError, "at least two layers"),
    ("lengths differ", (X3, W, B[:2]), ValueError, "'weights' and 'biases' must have the same length, got 3 and 2"),
    ("features", (X3[:, :2].copy(), W, B), ValueError, "'weights[0]' has 3 rows, but 'X' has 2 columns"),
    ("chain", (X3, replace(W, 1, np.ones((5, 2))), B), ValueError, "'weights[1]' has 5 rows, but 'weights[0]' has 4"),
    ("bias length", (X3, W, replace(B, 1, np.zeros(3))), ValueError,
     "'biases[1]' has length 3, but 'weights[1]' has 2 columns"),
    ("two outputs", (X3, replace(W, 2, np.ones((2, 2))), replace(B, 2, np.zeros(2))), ValueError,
     "exactly one output, but the output layer 'weights[2]' has 2 columns"),
    ("no output", (X3, replace(W, 2, np.ones((2, 0))), replace(B, 2, np.zeros(0))), ValueError,
     "exactly one output"),
    ("X nan", (with_entry(X3, (1, 2), np.nan), W, B), ValueError, "'X' must be finite, but entry [1, 2] is nan"),
    ("weights inf", (X3, replace(W, 1, with_entry(W[1], (3, 0), np.inf)), B), ValueError,
     "'weights[1]' must be finite, but entry [3, 0] is inf"),
    ("biases -inf", (X3, W, replace(B, 0, with_entry(B[0], 2, -np.inf))), ValueError,
     "'biases[0]' must be finite, but entry 2 is -inf"),
]


@pytest.mark.parametrize("args, exc, fragment", [pytest.param(*case[1:], id=case[0]) for case in ARGUMENT_ERRORS])
def test_bad_arguments_are_refused_with_named_argument(args, exc, fragment):
    with pytest.raises(exc) as err:
        _core.relu_regions(*args)
    assert str(err.value).startswith("relu_regions(): ")
    assert fragment in str(err.value)


def test_valid_arguments_of_the_error_table_run_on_any_thread_count():
    one = _core.relu_regions(X3, W, B, n_threads=1)
    for t in (-3, 0, 10_000):
        for a, b in zip(_core.relu_regions(X3, tuple(W), tuple(B), n_threads=t), one):
            np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError):
        _core.relu_regions(X3, W, B, n_threads="4")
