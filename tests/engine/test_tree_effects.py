"""Tree effect kernels against the numpy loops and lookups they replace, bit for bit."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from trelvo import _core

INF = np.inf


def assert_same_bits(got, want):
    """Equal shapes and dtypes, NaN at the same places and every other entry equal bit for bit."""
    assert got.dtype == want.dtype and got.shape == want.shape
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint64), want[~nan].view(np.uint64))


# -- references ---------------------------------------------------------------

def accumulate_main_reference(n_cells, lb, ub, values):
    acc = np.zeros((n_cells, values.shape[1]))
    for i in range(len(lb)):
        acc[lb[i]:ub[i]] += values[i]
    return acc


def accumulate_pair_reference(n1, n2, lb1, ub1, lb2, ub2, values):
    acc = np.zeros((n1, n2, values.shape[1]))
    for i in range(len(lb1)):
        acc[lb1[i]:ub1[i], lb2[i]:ub2[i]] += values[i]
    return acc


def intervals(bounds, x, right_include, float32):
    if float32:
        with np.errstate(over="ignore"):
            x = x.astype(np.float32).astype(np.float64)
    i = np.searchsorted(bounds, x, side="left" if right_include else "right") - 1
    return np.clip(i, 0, len(bounds) - 2)


def eval_reference(X, effects, linear, right_include, float32):
    """effects: (f1, f2, bounds1, bounds2, params) per effect, f2 = -1 for a main effect."""
    out = np.empty((len(X), len(effects)))
    for e, (f1, f2, b1, b2, params) in enumerate(effects):
        x1 = X[:, f1]
        i1 = intervals(b1, x1, right_include, float32)
        with np.errstate(invalid="ignore", over="ignore"):
            if f2 < 0:
                missing = np.isnan(x1)
                if linear:
                    value = np.take(params[0::2], i1) * x1 + np.take(params[1::2], i1)
                else:
                    value = np.take(params, i1)
            else:
                x2 = X[:, f2]
                cell = i1 * (len(b2) - 1) + intervals(b2, x2, right_include, float32)
                missing = np.isnan(x1) | np.isnan(x2)
                if linear:
                    w = params.reshape(-1, 3)
                    value = np.take(w[:, 0], cell) * x1 + np.take(w[:, 1], cell) * x2 + np.take(w[:, 2], cell)
                else:
                    value = np.take(params, cell)
        out[:, e] = np.where(missing, np.nan, value)
    return out


def pack(effects, main_bounds2=()):
    """The kernel's arguments for a list of effects; main effects put `main_bounds2` in their bounds2 slice."""
    f1 = np.array([e[0] for e in effects], dtype=np.int64)
    f2 = np.array([e[1] for e in effects], dtype=np.int64)
    b2s = [np.asarray(e[3] if e[1] >= 0 else main_bounds2, dtype=np.float64) for e in effects]

    def concat(parts):
        offsets = np.concatenate([[0], np.cumsum([len(p) for p in parts])]).astype(np.int64)
        flat = np.concatenate(parts).astype(np.float64) if parts else np.empty(0)
        return flat, offsets

    bounds1, offsets1 = concat([np.asarray(e[2], dtype=np.float64) for e in effects])
    bounds2, offsets2 = concat(b2s)
    params, param_offsets = concat([np.asarray(e[4], dtype=np.float64) for e in effects])
    return f1, f2, bounds1, offsets1, bounds2, offsets2, params, param_offsets


def evaluate(X, effects, linear, right_include, float32, n_threads=0, main_bounds2=()):
    return _core.effect_eval(X, *pack(effects, main_bounds2), linear, right_include, float32, n_threads=n_threads)


# -- strategies ---------------------------------------------------------------

# Inner boundaries from a small pool, so that data values often sit on them;
# 0.1 and 0.3 are not float32 numbers, so rounding to float32 moves values
# across them.
# Beyond the largest float32, values round to it up to the midpoint
# between it and 2**128, and to infinity from there on.
F32_MAX = float(np.finfo(np.float32).max)
F32_MIDPOINT = F32_MAX + 2.0**103
BOUNDARY_POOL = [-2.0, -1.0, -0.5, -0.0, 0.0, 0.1, 0.3, 1.0, 1.5, 2.0, 3.0e38, F32_MAX, 1.0e300]
VALUE_POOL = BOUNDARY_POOL + [
    np.nan, -INF, INF, 0.1 + 1e-17, 0.30000001, np.float32(0.1).item(), 5.0, -1.0e300,
    np.nextafter(F32_MAX, INF), -np.nextafter(F32_MIDPOINT, 0.0), F32_MIDPOINT, -F32_MIDPOINT,
]
CELL_VALUES = st.floats(-10, 10, allow_subnormal=False) | st.sampled_from([0.1, 0.2, 0.3, -0.0, 1e16, -1e16])


@st.composite
def boundary_arrays(draw):
    inner = draw(st.lists(st.sampled_from(BOUNDARY_POOL) | st.floats(-3, 3), max_size=6))
    inner = np.unique(np.array(inner, dtype=np.float64))  # one of -0.0 and 0.0 survives
    return np.concatenate([[-INF], inner, [INF]])


@st.composite
def leaves(draw, n_cells, n):
    ends = draw(arrays(np.int64, (n, 2), elements=st.integers(0, n_cells)))
    ends.sort(axis=1)
    return ends[:, 0].copy(), ends[:, 1].copy()


@st.composite
def main_cases(draw):
    n_cells, n, k = draw(st.integers(0, 12)), draw(st.integers(0, 30)), draw(st.integers(0, 3))
    lb, ub = draw(leaves(n_cells, n))
    values = draw(arrays(np.float64, (n, k), elements=CELL_VALUES))
    return n_cells, lb, ub, values


@st.composite
def pair_cases(draw):
    n1, n2 = draw(st.integers(0, 8)), draw(st.integers(0, 8))
    n, k = draw(st.integers(0, 30)), draw(st.integers(0, 3))
    lb1, ub1 = draw(leaves(n1, n))
    lb2, ub2 = draw(leaves(n2, n))
    values = draw(arrays(np.float64, (n, k), elements=CELL_VALUES))
    return n1, n2, lb1, ub1, lb2, ub2, values


@st.composite
def effect_tables(draw):
    p = draw(st.integers(1, 4))
    linear = draw(st.booleans())
    # a few boundary arrays per feature, so that effects often share them
    shared = {f: draw(st.lists(boundary_arrays(), min_size=1, max_size=2)) for f in range(p)}
    effects = []
    for _ in range(draw(st.integers(0, 6))):
        f1 = draw(st.integers(0, p - 1))
        f2 = draw(st.sampled_from([-1, *range(p)]))
        b1 = draw(st.sampled_from(shared[f1]))
        b2 = draw(st.sampled_from(shared[f2])) if f2 >= 0 else np.empty(0)
        cells = (len(b1) - 1) * (len(b2) - 1 if f2 >= 0 else 1)
        per_cell = (3 if f2 >= 0 else 2) if linear else 1
        params = draw(arrays(np.float64, cells * per_cell, elements=CELL_VALUES))
        effects.append((f1, f2, b1, b2, params))
    X = draw(arrays(np.float64, (draw(st.integers(0, 25)), p),
                    elements=st.sampled_from(VALUE_POOL) | st.floats(-4, 4)))
    return X, effects, linear


# -- accumulation -------------------------------------------------------------

@settings(max_examples=300, deadline=None)
@given(main_cases())
def test_main_accumulation_is_the_numpy_loop(case):
    n_cells, lb, ub, values = case
    want = accumulate_main_reference(*case)
    for t in (1, 4):
        assert_same_bits(_core.effect_accumulate_main(n_cells, lb, ub, values, n_threads=t), want)


@settings(max_examples=300, deadline=None)
@given(pair_cases())
def test_pair_accumulation_is_the_numpy_loop(case):
    want = accumulate_pair_reference(*case)
    for t in (1, 4):
        assert_same_bits(_core.effect_accumulate_pair(*case, n_threads=t), want)


def random_leaves(rng, n_cells, n):
    ends = np.sort(rng.integers(0, n_cells + 1, size=(n, 2)), axis=1)
    ends[: n // 4, 0] = 0  # depth-2 leaves often reach an end of the axis
    ends[n // 4: n // 2, 1] = n_cells
    return ends[:, 0].copy(), ends[:, 1].copy()


@pytest.mark.parametrize("k", [1, 2, 3])
def test_large_accumulations_split_over_threads_match_the_loop(k):
    rng = np.random.default_rng(k)
    values = rng.normal(size=(1500, k)) * 10.0 ** rng.integers(-3, 4, size=(1500, 1))
    # enough additions (several million) for the kernels to use every thread asked for
    lb, ub = random_leaves(rng, 12_000, 1500)
    want = accumulate_main_reference(12_000, lb, ub, values)
    lb1, ub1 = random_leaves(rng, 300, 1500)
    lb2, ub2 = random_leaves(rng, 120, 1500)
    want_pair = accumulate_pair_reference(300, 120, lb1, ub1, lb2, ub2, values)
    for t in (1, 3, 4, 0):
        assert_same_bits(_core.effect_accumulate_main(12_000, lb, ub, values, n_threads=t), want)
        assert_same_bits(_core.effect_accumulate_pair(300, 120, lb1, ub1, lb2, ub2, values, n_threads=t), want_pair)


def test_leaves_add_in_input_order():
    # 1e16 + 1 - 1e16 is 0 in doubles, 1e16 - 1e16 + 1 is 1: the order shows.
    values = np.array([[1e16], [1.0], [-1e16]])
    lb, ub = np.array([0, 0, 0]), np.array([2, 1, 2])
    np.testing.assert_array_equal(_core.effect_accumulate_main(3, lb, ub, values).ravel(), [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(
        _core.effect_accumulate_main(3, lb[[0, 2, 1]], ub[[0, 2, 1]], values[[0, 2, 1]]).ravel(), [1.0, 0.0, 0.0])
    pair = _core.effect_accumulate_pair(2, 2, np.array([0, 1]), np.array([2, 2]), np.array([1, 0]),
                                        np.array([2, 2]), np.array([[1.0, 2.0], [10.0, 20.0]]))
    np.testing.assert_array_equal(pair, [[[0, 0], [1, 2]], [[10, 20], [11, 22]]])


@pytest.mark.parametrize("call, shape", [
    (lambda: _core.effect_accumulate_main(0, np.zeros(3, np.int64), np.zeros(3, np.int64), np.ones((3, 2))), (0, 2)),
    (lambda: _core.effect_accumulate_main(4, np.empty(0, np.int64), np.empty(0, np.int64), np.empty((0, 2))), (4, 2)),
    (lambda: _core.effect_accumulate_main(4, np.array([1]), np.array([3]), np.empty((1, 0))), (4, 0)),
    (lambda: _core.effect_accumulate_pair(0, 5, *[np.zeros(2, np.int64)] * 4, np.ones((2, 1))), (0, 5, 1)),
    (lambda: _core.effect_accumulate_pair(3, 0, *[np.zeros(2, np.int64)] * 4, np.ones((2, 1))), (3, 0, 1)),
])
def test_empty_grids_and_leaf_lists(call, shape):
    got = call()
    assert got.shape == shape and got.dtype == np.float64 and not got.any()


# -- evaluation ---------------------------------------------------------------

@settings(max_examples=400, deadline=None)
@given(effect_tables(), st.booleans(), st.booleans())
def test_evaluation_is_searchsorted_and_take(table, right_include, float32):
    X, effects, linear = table
    want = eval_reference(X, effects, linear, right_include, float32)
    for t in (1, 4):
        assert_same_bits(evaluate(X, effects, linear, right_include, float32, n_threads=t), want)


B = np.array([-INF, 0.0, 1.0, INF])
EDGE_X = np.array([-INF, -1.0, 0.0, 0.5, 1.0, 2.0, INF, np.nan])


@pytest.mark.parametrize("right_include, want", [
    (True, [10, 10, 10, 20, 20, 30, 30, np.nan]),  # b[i] < x <= b[i + 1]
    (False, [10, 10, 20, 20, 30, 30, 30, np.nan]),  # b[i] <= x < b[i + 1]
])
def test_values_on_boundaries_and_infinities(right_include, want):
    got = evaluate(EDGE_X[:, None], [(0, -1, B, (), [10.0, 20.0, 30.0])], False, right_include, False)
    np.testing.assert_array_equal(got[:, 0], want)


@pytest.mark.parametrize("x, float32, want", [
    (0.1, False, 1.0),  # on the boundary: the interval below
    (0.1, True, 2.0),  # float32(0.1) > 0.1
    (0.1 - 1e-12, True, 2.0),  # rounds up onto float32(0.1)
    (0.09, True, 1.0),
    (1e300, True, 4.0),  # float32 overflow: +inf
    (-1e300, True, 1.0),
    (np.nextafter(F32_MAX, INF), False, 3.0),
    (np.nextafter(F32_MAX, INF), True, 2.0),  # rounds down onto the largest float32
    (np.nextafter(F32_MIDPOINT, 0.0), True, 2.0),
    (F32_MIDPOINT, True, 4.0),  # the tie goes to the even 2**128: +inf
])
def test_float32_rounding_moves_values_across_boundaries(x, float32, want):
    effects = [(0, -1, np.array([-INF, 0.1, F32_MAX, 3.5e38, INF]), (), [1.0, 2.0, 3.0, 4.0])]
    assert evaluate(np.array([[x]]), effects, False, True, float32)[0, 0] == want
    if float32:
        with np.errstate(over="ignore"):
            rounded = np.float64(np.float32(x))
        assert evaluate(np.array([[rounded]]), effects, False, True, False)[0, 0] == want


def test_linear_effects_use_the_unrounded_values():
    x = np.array([[0.1, 3.0], [2.0, np.nan], [-1.0, -2.0]])
    main = (0, -1, np.array([-INF, 1.0, INF]), (), [2.0, 0.5, -1.0, 4.0])  # (coef, intercept) per interval
    pair = (0, 1, np.array([-INF, 1.0, INF]), np.array([-INF, INF]), [1.0, 10.0, 0.25, -0.0, -0.0, -0.0])
    got = evaluate(x, [main, pair], True, True, True)
    np.testing.assert_array_equal(got[:, 0], [2.0 * 0.1 + 0.5, -1.0 * 2.0 + 4.0, 2.0 * -1.0 + 0.5])
    np.testing.assert_array_equal(got[:, 1], [(0.1 + 30.0) + 0.25, np.nan, (-1.0 - 20.0) + 0.25])
    zero = evaluate(np.array([[2.0, 0.0]]), [pair], True, True, False)
    assert zero[0, 0] == 0.0 and np.signbit(zero[0, 0])  # (-0 * 2 + -0 * 0) + -0


def test_main_effects_ignore_their_second_boundaries():
    X = np.array([[0.5], [1.5]])
    effects = [(0, -1, np.array([-INF, 1.0, INF]), (), [1.0, 2.0])]
    got = evaluate(X, effects, False, True, False, main_bounds2=[3.0, np.nan, -5.0])
    np.testing.assert_array_equal(got, [[1.0], [2.0]])


def test_equal_boundaries_are_shared_only_within_a_column():
    X = np.array([[-1.0, 1.0], [0.0, 0.0], [1.0, -1.0]])
    zero, minus_zero = np.array([-INF, 0.0, INF]), np.array([-INF, -0.0, INF])
    effects = [(0, -1, zero, (), [1.0, 2.0]), (1, -1, zero, (), [1.0, 2.0]), (0, -1, minus_zero, (), [3.0, 4.0]),
               (1, 0, minus_zero, zero, [10.0, 20.0, 30.0, 40.0])]
    for right_include in (True, False):
        got = evaluate(X, effects, False, right_include, False)
        assert_same_bits(got, eval_reference(X, effects, False, right_include, False))
    np.testing.assert_array_equal(evaluate(X, effects, False, True, False),
                                  [[1, 2, 3, 30], [1, 1, 3, 10], [2, 1, 4, 20]])


@pytest.mark.parametrize("linear", [False, True])
def test_large_tables_split_over_threads_match_the_reference(linear):
    rng = np.random.default_rng(7)
    p, n_rows = 6, 5000
    X = rng.normal(size=(n_rows, p))
    X[rng.random(X.shape) < 0.02] = np.nan
    grid = [np.concatenate([[-INF], np.sort(rng.choice(np.unique(np.round(rng.normal(size=60), 1)), 12,
                                                        replace=False)), [INF]])
            for _ in range(p)]
    X[::7, 1] = grid[1][3]  # on a boundary
    effects = []
    for f1 in range(p):
        effects.append((f1, -1, grid[f1], (), rng.normal(size=(len(grid[f1]) - 1) * (2 if linear else 1))))
        for f2 in range(f1 + 1, p):
            # every other pair brings its own boundaries for its second feature
            b2 = grid[f2] if f2 % 2 else np.unique(np.concatenate([grid[f2], [0.05]]))
            cells = (len(grid[f1]) - 1) * (len(b2) - 1)
            effects.append((f1, f2, grid[f1], b2, rng.normal(size=cells * (3 if linear else 1))))
    want = eval_reference(X, effects, linear, True, False)
    for t in (1, 3, 4, 0):
        assert_same_bits(evaluate(X, effects, linear, True, False, n_threads=t), want)


@pytest.mark.parametrize("n_rows, n_effects", [(0, 2), (3, 0), (0, 0)])
def test_empty_rows_or_effects(n_rows, n_effects):
    effects = [(0, -1, np.array([-INF, INF]), (), [1.0])] * n_effects
    got = evaluate(np.ones((n_rows, 2)), effects, False, True, False)
    assert got.shape == (n_rows, n_effects) and got.dtype == np.float64


# -- argument errors ----------------------------------------------------------

I0, I2, I3 = np.array([0]), np.array([2]), np.array([3])
V1 = np.ones((1, 1))

MAIN_ERRORS = [
    ("n_cells negative", (-1, I0, I2, V1), ValueError, "argument 'n_cells' must be >= 0, got -1"),
    ("n_cells float", (2.0, I0, I2, V1), TypeError, ""),
    ("lb list", (3, [0], I2, V1), TypeError, "argument 'lb' must be a 1-D contiguous numpy array"),
    ("lb int32", (3, I0.astype(np.int32), I2, V1), TypeError, "argument 'lb' must have dtype int64"),
    ("ub 2-d", (3, I0, I2[None], V1), ValueError, "argument 'ub' must be 1-dimensional"),
    ("values 1-d", (3, I0, I2, np.ones(1)), ValueError, "argument 'values' must be 2-dimensional"),
    ("values float32", (3, I0, I2, V1.astype(np.float32)), TypeError, "argument 'values' must have dtype float64"),
    ("ub length", (3, I0, np.array([2, 3]), V1), ValueError, "argument 'ub' has length 2, but 'lb' has length 1"),
    ("values rows", (3, I0, I2, np.ones((2, 1))), ValueError, "argument 'values' has 2 rows, but 'lb' has length 1"),
    ("lb negative", (3, np.array([0, -1]), np.array([1, 2]), np.ones((2, 1))), ValueError,
     "leaf 1 has lb[1] = -1 and ub[1] = 2, but 0 <= lb <= ub <= n_cells = 3 is required"),
    ("lb above ub", (3, np.array([2]), np.array([1]), V1), ValueError, "leaf 0 has lb[0] = 2 and ub[0] = 1"),
    ("ub above n_cells", (3, I0, np.array([4]), V1), ValueError, "ub[0] = 4, but 0 <= lb <= ub <= n_cells = 3"),
]

PAIR_ERRORS = [
    ("n2 negative", (2, -3, I0, I2, I0, I2, V1), ValueError, "argument 'n2' must be >= 0, got -3"),
    ("ub1 none", (2, 2, I0, None, I0, I2, V1), TypeError, "argument 'ub1'"),
    ("lb2 float", (2, 2, I0, I2, I0.astype(float), I2, V1), TypeError, "argument 'lb2' must have dtype int64"),
    ("ub2 strided", (2, 2, I0, I2, I0, np.array([2, 2, 2, 2])[::2], np.ones((2, 1))), ValueError,
     "argument 'ub2' must be contiguous"),
    ("lb2 length", (2, 2, I0, I2, np.array([0, 0]), I2, V1), ValueError,
     "argument 'lb2' has length 2, but 'lb1' has length 1"),
    ("values fortran", (2, 2, *[np.zeros(2, np.int64)] * 4, np.asfortranarray(np.ones((2, 2)))), ValueError,
     "argument 'values' must be C-contiguous"),
    ("ub1 above n1", (2, 2, I0, I3, I0, I2, V1), ValueError,
     "leaf 0 has lb1[0] = 0 and ub1[0] = 3, but 0 <= lb1 <= ub1 <= n1 = 2 is required"),
    ("lb2 above ub2", (2, 2, I0, I2, I2, np.array([1]), V1), ValueError, "leaf 0 has lb2[0] = 2 and ub2[0] = 1"),
]


@pytest.mark.parametrize("func, args, exc, fragment", [
    pytest.param(_core.effect_accumulate_main, *case[1:], id="main-" + case[0]) for case in MAIN_ERRORS
] + [
    pytest.param(_core.effect_accumulate_pair, *case[1:], id="pair-" + case[0]) for case in PAIR_ERRORS
])
def test_bad_accumulate_arguments_are_refused(func, args, exc, fragment):
    with pytest.raises(exc) as err:
        func(*args)
    if exc is ValueError or fragment:
        assert str(err.value).startswith(func.__name__ + "(): ")
    assert fragment in str(err.value)


X2 = np.zeros((2, 2))
MAIN = (0, -1, np.array([-INF, 0.0, INF]), (), [1.0, 2.0])
PAIR = (0, 1, np.array([-INF, 0.0, INF]), np.array([-INF, INF]), [1.0, 2.0])
GOOD = pack([MAIN, PAIR])
NAMES = ["X", "f1", "f2", "bounds1", "offsets1", "bounds2", "offsets2", "params", "param_offsets"]


def eval_args(**changes):
    args = dict(zip(NAMES, (X2, *GOOD)))
    args.update(linear=False, right_include=True, float32=False)
    args.update(changes)
    return args


def packed_with(effects):
    return dict(zip(NAMES[1:], pack(effects)))


EVAL_ERRORS = [
    ("X list", eval_args(X=X2.tolist()), TypeError, "argument 'X' must be a 2-D C-contiguous numpy array"),
    ("X 1-d", eval_args(X=X2[0]), ValueError, "argument 'X' must be 2-dimensional"),
    ("X transposed", eval_args(X=np.zeros((2, 3)).T), ValueError, "argument 'X' must be C-contiguous"),
    ("f1 int32", eval_args(f1=GOOD[0].astype(np.int32)), TypeError, "argument 'f1' must have dtype int64"),
    ("bounds1 none", eval_args(bounds1=None), TypeError, "argument 'bounds1'"),
    ("params int64", eval_args(params=np.ones(4, np.int64)), TypeError, "argument 'params' must have dtype float64"),
    ("param_offsets 2-d", eval_args(param_offsets=GOOD[7][None]), ValueError,
     "argument 'param_offsets' must be 1-dimensional"),
    ("f2 length", eval_args(f2=np.array([-1])), ValueError, "argument 'f2' has length 1, but 'f1' has length 2"),
    ("offsets1 length", eval_args(offsets1=GOOD[3][:2].copy()), ValueError,
     "argument 'offsets1' must have 3 entries (one more than the 2 effects of 'f1'), got 2"),
    ("offsets2 past end", eval_args(offsets2=np.array([0, 0, 3])), ValueError,
     "argument 'offsets2' entry 2 is 3, outside [0, 2] (the length of 'bounds2')"),
    ("offsets1 negative", eval_args(offsets1=np.array([-1, 3, 6])), ValueError,
     "argument 'offsets1' entry 0 is -1, outside [0, 6]"),
    ("param_offsets decreasing", eval_args(param_offsets=np.array([0, 3, 2])), ValueError,
     "argument 'param_offsets' must be non-decreasing, but entry 2 (2) is below entry 1 (3)"),
    ("f1 out of range", eval_args(f1=np.array([0, 2])), ValueError,
     "argument 'f1' entry 1 is 2, outside [0, 2) (the columns of 'X')"),
    ("f1 negative", eval_args(f1=np.array([-1, 0])), ValueError, "argument 'f1' entry 0 is -1, outside [0, 2)"),
    ("f2 below -1", eval_args(f2=np.array([-2, 1])), ValueError,
     "argument 'f2' entry 0 is -2, but must be -1 (a main effect) or in [0, 2)"),
    ("f2 out of range", eval_args(f2=np.array([-1, 5])), ValueError, "argument 'f2' entry 1 is 5"),
    ("one boundary", eval_args(**packed_with([(0, -1, [-INF], (), [])])), ValueError,
     "effect 0: boundaries 'bounds1[0:1]' must hold at least two values (-inf first, +inf last), got 1"),
    ("finite first", eval_args(**packed_with([MAIN, (0, 1, [-INF, INF], [-0.5, INF], [1.0])])), ValueError,
     "effect 1: boundaries 'bounds2[0:2]' must start with -inf, got -0.5"),
    ("finite last", eval_args(**packed_with([(0, -1, [-INF, 0.5], (), [1.0])])), ValueError,
     "effect 0: boundaries 'bounds1[0:2]' must end with +inf, got 0.5"),
    ("repeated boundary", eval_args(**packed_with([MAIN, (1, -1, [-INF, 1.0, 1.0, INF], (), [1.0] * 3)])),
     ValueError, "effect 1: boundaries 'bounds1[3:7]' must be strictly increasing, but bounds1[5] = 1 does not "
                 "exceed bounds1[4] = 1"),
    ("nan boundary", eval_args(**packed_with([(0, -1, [-INF, np.nan, INF], (), [1.0] * 2)])), ValueError,
     "but bounds1[1] = nan does not exceed bounds1[0] = -inf"),
    ("descending", eval_args(**packed_with([(0, -1, [-INF, 2.0, 1.0, INF], (), [1.0] * 3)])), ValueError,
     "bounds1[2] = 1 does not exceed bounds1[1] = 2"),
    ("constant count", eval_args(**packed_with([(0, -1, [-INF, 0.0, INF], (), [1.0])])), ValueError,
     "effect 0: 'params[0:1]' holds 1 parameters, but a constant main effect of 2 intervals needs 2 (1 per interval)"),
    ("linear main count", eval_args(linear=True), ValueError,
     "effect 0: 'params[0:2]' holds 2 parameters, but a linear main effect of 2 intervals needs 4 (2 per interval)"),
    ("linear pair count", eval_args(linear=True, **packed_with([(0, 1, [-INF, 0.0, INF], [-INF, 1.0, INF],
                                                                  [1.0] * 4)])), ValueError,
     "effect 0: 'params[0:4]' holds 4 parameters, but a linear pair of 2 x 2 cells needs 12 (3 per cell)"),
    ("linear not bool", eval_args(linear="yes"), TypeError, ""),
    ("float32 none", eval_args(float32=None), TypeError, ""),
]


@pytest.mark.parametrize("args, exc, fragment", [pytest.param(*case[1:], id=case[0]) for case in EVAL_ERRORS])
def test_bad_eval_arguments_are_refused(args, exc, fragment):
    with pytest.raises(exc) as err:
        _core.effect_eval(**args)
    if fragment:
        assert str(err.value).startswith("effect_eval(): ")
        assert fragment in str(err.value)


def test_valid_arguments_of_the_error_tables_run_on_any_thread_count():
    one = _core.effect_eval(**eval_args(), n_threads=1)
    np.testing.assert_array_equal(one, [[1.0, 1.0], [1.0, 1.0]])
    for t in (-3, 0, 10_000):
        np.testing.assert_array_equal(_core.effect_eval(**eval_args(), n_threads=t), one)
        np.testing.assert_array_equal(_core.effect_accumulate_main(3, I0, I2, V1, n_threads=t), [[1.0], [1.0], [0.0]])
    with pytest.raises(TypeError):
        _core.effect_accumulate_pair(2, 2, I0, I2, I0, I2, V1, n_threads="4")
