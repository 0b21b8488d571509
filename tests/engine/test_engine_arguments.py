"""Argument checks of the engine bindings: bad input raises, never crashes."""

import numpy as np
import pytest

from trelvo import _core

LEAVES = np.arange(24, dtype=np.int32).reshape(4, 6)
SAMPLE = np.linspace(0.0, 1.0, 12).reshape(4, 3)

# Each kernel with a valid pair of arguments; cases replace one of them.
KERNELS = {
    "leaf_hamming": (_core.leaf_hamming, LEAVES, LEAVES, ("a", "b"), "int32"),
    "nearest_rows": (_core.nearest_rows, LEAVES, LEAVES, ("a", "centers"), "int32"),
    "energy_distance": (_core.energy_distance, SAMPLE, SAMPLE, ("x", "y"), "float64"),
}


def misaligned(good):
    """A C-contiguous copy of `good` that starts one byte off its alignment."""
    raw = np.zeros(good.nbytes + 1, np.uint8)
    view = np.frombuffer(raw.data, dtype=good.dtype, offset=1, count=good.size).reshape(good.shape)
    view[...] = good
    return view


def bad_values(good):
    """(label, value, exception, message fragment) for one array argument."""
    other = np.float32 if good.dtype == np.int32 else np.int32
    return [
        ("list", good.tolist(), TypeError, "numpy array"),
        ("none", None, TypeError, "numpy array"),
        ("int64", good.astype(np.int64), TypeError, "must have dtype"),
        ("other dtype", good.astype(other), TypeError, "must have dtype"),
        ("float16", good.astype(np.float16), TypeError, "must have dtype"),
        ("bool", good.astype(bool), TypeError, "must have dtype"),
        ("object", good.astype(object), TypeError, "must have dtype"),
        ("big endian", good.astype(good.dtype.newbyteorder(">")), TypeError, "must have dtype"),
        ("0-d", good[0, 0].reshape(()), ValueError, "2-dimensional"),
        ("1-d", good[0], ValueError, "2-dimensional"),
        ("3-d", good[None], ValueError, "2-dimensional"),
        ("column slice", good[:, ::2], ValueError, "C-contiguous"),
        ("fortran order", np.asfortranarray(good), ValueError, "C-contiguous"),
        ("transposed", good.T, ValueError, "C-contiguous"),
        ("misaligned", misaligned(good), ValueError, "not aligned"),
    ]


CASES = [
    pytest.param(kernel, position, value, exc, fragment, id=f"{kernel}-{position}-{label}")
    for kernel, (_, first, _second, _, _) in KERNELS.items()
    for position in (0, 1)
    for label, value, exc, fragment in bad_values(first)
]


@pytest.mark.parametrize("kernel, position, value, exc, fragment", CASES)
def test_bad_array_is_refused_with_named_argument(kernel, position, value, exc, fragment):
    func, first, second, names, _ = KERNELS[kernel]
    args = [first, second]
    args[position] = value
    with pytest.raises(exc) as err:
        func(*args)
    message = str(err.value)
    assert fragment in message
    assert f"{kernel}()" in message and f"'{names[position]}'" in message


@pytest.mark.parametrize("kernel, first, second, fragment", [
    ("leaf_hamming", np.zeros((3, 0), np.int32), np.zeros((2, 0), np.int32), "at least one tree"),
    ("leaf_hamming", LEAVES, LEAVES[:, :5].copy(), "same number of columns"),
    ("nearest_rows", np.zeros((3, 0), np.int32), np.zeros((2, 0), np.int32), "at least one tree"),
    ("nearest_rows", LEAVES, LEAVES[:, :5].copy(), "same number of columns"),
    ("nearest_rows", LEAVES, np.zeros((0, 6), np.int32), "at least one center"),
    ("nearest_rows", np.zeros((0, 6), np.int32), np.zeros((0, 6), np.int32), "at least one center"),
    ("energy_distance", SAMPLE, SAMPLE[:, :2].copy(), "same number of columns"),
    ("energy_distance", np.zeros((3, 0)), np.zeros((2, 0)), "no columns"),
    ("energy_distance", np.zeros((0, 3)), SAMPLE, "'x' has no rows"),
    ("energy_distance", SAMPLE, np.zeros((0, 3)), "'y' has no rows"),
    ("energy_distance", np.zeros((0, 3)), np.zeros((0, 3)), "no rows"),
])
def test_inconsistent_or_empty_shapes_raise_value_error(kernel, first, second, fragment):
    with pytest.raises(ValueError, match=fragment):
        KERNELS[kernel][0](first, second)


@pytest.mark.parametrize("kernel", sorted(KERNELS))
def test_contiguous_views_are_accepted(kernel):
    func, first, second, _, _ = KERNELS[kernel]
    base = np.concatenate([first, first[::-1]])
    # Row slices and single-row views of a strided array are C-contiguous.
    views = [base[2:6], base[::3][:1]]
    for view in views:
        assert view.flags.c_contiguous
        a, b = func(view, second), func(np.array(view), second)
        if isinstance(a, tuple):
            for u, v in zip(a, b):
                np.testing.assert_array_equal(u, v)
        else:
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kernel", sorted(KERNELS))
@pytest.mark.parametrize("n_threads", [-3, 0, 1, 10_000])
def test_any_thread_count_works(kernel, n_threads):
    func, first, second, _, _ = KERNELS[kernel]
    a, b = func(first, second, n_threads=n_threads), func(first, second, n_threads=1)
    np.testing.assert_equal(a, b)


@pytest.mark.parametrize("kernel", sorted(KERNELS))
def test_n_threads_must_be_an_int(kernel):
    func, first, second, _, _ = KERNELS[kernel]
    with pytest.raises(TypeError):
        func(first, second, n_threads="4")


@pytest.mark.parametrize("value, expected", [("3", 3), ("1", 1), ("", None)])
def test_default_thread_count_honours_environment(monkeypatch, value, expected):
    monkeypatch.delenv("TRELVO_NUM_THREADS", raising=False)
    default = _core.default_thread_count()
    monkeypatch.setenv("TRELVO_NUM_THREADS", value)
    assert _core.default_thread_count() == (default if expected is None else expected)


@pytest.mark.parametrize("value", ["0", "-2", "x"])
def test_default_thread_count_refuses_a_bad_setting(monkeypatch, value):
    monkeypatch.setenv("TRELVO_NUM_THREADS", value)
    with pytest.raises(ValueError, match="TRELVO_NUM_THREADS"):
        _core.default_thread_count()
