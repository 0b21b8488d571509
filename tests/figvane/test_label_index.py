"""The vectorised label grouping agrees with grouping point by point on the label text."""

import datetime as dt
import math

import numpy as np
import pytest

from figvane.plot._data import (as_array, label_groups, label_index, label_text, labels, number_list, number_rows,
                                sorted_order)


def _object_array(values):
    arr = np.empty(len(values), dtype=object)
    arr[:] = values
    return arr


def _reference_groups(values, order=None):
    """Group positions keyed by each point's label text, first appearance first (or `order` first)."""
    groups = {}
    for i, v in enumerate(values):
        groups.setdefault(label_text(v), []).append(i)
    names = list(groups)
    if order is not None:
        wanted = [label_text(k) for k in as_array(order)]   # as label_groups reads label_order
        names = [k for k in dict.fromkeys(wanted) if k in groups] + [k for k in names if k not in set(wanted)]
    return [(k, groups[k]) for k in names]


NAN_PAYLOAD = np.frombuffer(np.uint64(0x7FF8000000000001).tobytes(), dtype=np.float64)[0]

CASES = {
    "object str, two blocks": _object_array(["Sample-X"] * 5 + ["Sample-Y"] * 4),
    "object str, many": _object_array([f"k{i % 9}" for i in range(40)][::-1]),
    "fixed-width str": np.array(["b", "a", "b", "c", "a"]),
    "np.str_ and str": _object_array([np.str_("p"), "p", "q", np.str_("q")]),
    "equal numbers, different texts": _object_array([1, 1.0, True, "1", np.int64(1), np.float32(1), None, "None"]),
    "signed zeros and NaNs": np.array([0.0, -0.0, np.nan, NAN_PAYLOAD, 0.0, -0.0, np.inf]),
    "float32": np.array([0.1, 0.5, 0.1, np.nan], dtype=np.float32),
    "ints": np.array([3, -1, 3, 2, -1, 0]),
    "bools": np.array([True, False, True]),
    "bytes decoding alike": _object_array([b"\xff", b"\xfe", "x", b"x"]),
    "fixed-width bytes": np.array([b"\xff", b"\xfe", b"x"]),
    "big ints": _object_array([10**20, 5, 10**20, 2**63]),
    "dates": _object_array([dt.date(2020, 1, 1), None, dt.date(2020, 1, 1), "2020-01-01"]),
    "datetime64": np.array(["2020-01-01", "NaT", "2020-01-01"], dtype="datetime64[D]"),
    "one of each": np.arange(30)[::-1].copy(),
    "empty": np.zeros(0),
}


@pytest.mark.parametrize("order", [None, [], ["q", "1", "nan", "Sample-Y", "k3", "a", "a"]])
@pytest.mark.parametrize("name", list(CASES))
def test_groups_match_point_by_point_grouping(name, order):
    values = CASES[name]
    got = label_groups(values, order, np.zeros(len(values)))
    expected = _reference_groups(values, order)
    assert [k for k, _ in got] == [k for k, _ in expected]
    assert [type(k) for k, _ in got] == [type(k) for k, _ in expected]
    assert [p.tolist() for _, p in got] == [p for _, p in expected]


@pytest.mark.parametrize("name", list(CASES))
def test_labels_and_index(name):
    values = CASES[name]
    texts = [label_text(v) for v in values]
    assert labels(values) == texts
    index = label_index(values)
    assert [index.names[c] for c in index.codes.tolist()] == texts
    assert index.first.tolist() == [texts.index(k) for k in index.names]


def test_labels_of_str_objects_are_the_objects():
    values = CASES["object str, two blocks"]
    assert all(a is b for a, b in zip(labels(values), values))


def test_single_label_and_length_check():
    assert [(k, p.tolist()) for k, p in label_groups("grp", ["x"], np.zeros(3))] == [("grp", [0, 1, 2])]
    assert label_groups(7, None, np.zeros(0)) == []
    with pytest.raises(ValueError, match=r"\(x=3, label=2\)"):
        label_groups(["a", "b"], None, np.zeros(3))


def test_sorted_order_numeric_and_text():
    raw = _object_array([3, None, 1.5, 3.0, np.nan, -2])
    index = label_index(raw)
    assert [index.names[g] for g in sorted_order(index, raw)] == ["-2", "1.5", "3", "3.0", "None", "nan"]
    raw = np.array(["b", "B", "a", "b"])
    index = label_index(raw)
    assert [index.names[g] for g in sorted_order(index, raw)] == ["B", "a", "b"]


def test_number_rows_and_list():
    x = np.array([0.5, np.nan, -0.0, np.inf])
    y = np.array([1.0, 2.0, -np.inf, 3.0])
    rows = number_rows(x, y)
    assert rows == [[0.5, 1.0], [None, 2.0], [-0.0, None], [None, 3.0]]
    assert math.copysign(1.0, rows[2][0]) == -1.0
    assert all(type(v) is float for row in rows for v in row if v is not None)
    assert number_rows(np.zeros(0), np.zeros(0)) == []
    assert number_list(x) == [0.5, None, -0.0, None]
