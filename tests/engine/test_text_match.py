"""Text equality over object arrays against Python's own comparison."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from trelvo import _core

ELEMENTS = (st.text(alphabet="ab\u00e9\u4e2d\U0001f600", max_size=3) | st.none()
            | st.sampled_from([np.nan, 0, 1, 1.5, True, False, -0.0]))


TEXTS = st.text(alphabet="ab\u00e9\u4e2d\U0001f600", max_size=3)


@settings(max_examples=200, deadline=None)
@given(st.lists(ELEMENTS, max_size=30), st.lists(TEXTS, max_size=4))
def test_text_match_is_python_equality(values, texts):
    array = np.empty(len(values), dtype=object)
    array[:] = values
    got = _core.text_match(array, tuple(texts))
    assert got.dtype == np.uint8 and got.shape == (len(values),)
    np.testing.assert_array_equal(_core.text_match(array, tuple(texts), 3), got)
    want = [next((i + 1 for i, t in enumerate(texts) if isinstance(v, str) and v == t), 0)
            for v in values]
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("odd", [pd.NA, np.str_("a"), np.float64(1.0), b"a", ("a",)])
def test_other_objects_are_left_to_python(odd):
    assert _core.text_match(np.array(["a", odd, "b"], dtype=object), ("a",)) is None


def test_many_rows_on_many_threads():
    rng = np.random.default_rng(0)
    values = rng.choice(["north", "south", "east", "\u00e9st"], 300_000).astype(object)
    values[::7] = None
    want = np.select([values == "south", values == "\u00e9st"], [1, 2], 0)
    for threads in (1, 4):
        np.testing.assert_array_equal(_core.text_match(values, ("south", "\u00e9st"), threads), want)
    values[123_456] = pd.NA  # found by whichever thread reads it
    assert _core.text_match(values, ("south",), 4) is None


@pytest.mark.parametrize("values, texts, error, fragment", [
    (np.array(["a", "b"]), ("a",), TypeError, "dtype object"),
    (np.array([["a"]], dtype=object), ("a",), TypeError, "1-dimensional"),
    (np.array(["a", "b", "c"], dtype=object)[::2], ("a",), TypeError, "contiguous"),
    (["a", "b"], ("a",), TypeError, "numpy array"),
    (np.array(["a"], dtype=object), (1,), TypeError, "'texts' must be a tuple of str"),
    (np.array(["a"], dtype=object), ["a"], TypeError, "'texts' must be a tuple of str"),
    (np.array(["a"], dtype=object), tuple(str(i) for i in range(255)), ValueError, "at most 254"),
])
def test_text_match_refuses(values, texts, error, fragment):
    with pytest.raises(error, match=fragment):
        _core.text_match(values, texts)
