"""Slicing bins: edges, categories and row counts of each method, on small frames worked by hand."""

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.utils.slicing_utils import get_slicing_bins
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

TYPES = [NUMERICAL, CATEGORICAL, DATE, NUMERICAL, NUMERICAL]


@pytest.fixture
def frame():
    return pd.DataFrame({
        "x": [0.0, 1.0, 2.0, 3.0, np.nan, 9.0, np.inf],
        "c": ["b", "a", None, "b", "a", "c", np.nan],
        "d": pd.to_datetime(["2020-01-01", "2020-01-03", None, "2020-01-05", "2020-01-02",
                             "2020-01-04", "2020-01-05"]),
        "k": [5.0] * 7,
        "e": [np.nan] * 7,
    })


def bins_of(frame, method="uniform", bins=3, **kw):
    return get_slicing_bins(X=frame, residuals=np.zeros(len(frame)), feature_names=list(frame),
                            feature_types=TYPES, method=method, bins=bins, **kw)


@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_shared_rules(frame, method):
    edges, counts = bins_of(frame, method)
    assert list(edges) == list(counts) == ["x", "c", "d", "k", "e"]
    # Categories sorted, missing left out, counted in their order.
    assert edges["c"] == ["a", "b", "c"] and counts["c"].tolist() == [2, 2, 1]
    # A constant column is one bin, a column without values has none.
    assert edges["k"].tolist() == [5.0, 5.0] and counts["k"].tolist() == [7]
    assert edges["e"].size == 0 and counts["e"].size == 0
    # Dates come back as dates spanning the present range.
    assert edges["d"].dtype == np.dtype("datetime64[ns]")
    assert edges["d"][0] == np.datetime64("2020-01-01") and edges["d"][-1] == np.datetime64("2020-01-05")
    # Counts are of present rows (NaN, inf, NaT left out), one per bin.
    assert counts["x"].sum() == 5 and counts["d"].sum() == 6
    assert all(len(counts[f]) == len(edges[f]) - 1 for f in ("x", "d", "k"))


def test_uniform_edges_and_bin_rule(frame):
    edges, counts = bins_of(frame, "uniform", bins=3, sample_weight=np.arange(7.0))
    assert edges["x"].tolist() == [0.0, 3.0, 6.0, 9.0]
    # 3.0 on an inner edge goes right; the maximum sits in the closed last bin; weights don't count.
    assert counts["x"].tolist() == [3, 1, 1]
    days = np.datetime64("2020-01-01") + np.array([0, 32, 64, 96], dtype="timedelta64[h]")
    assert (edges["d"] == days).all()
    assert counts["d"].tolist() == [2, 1, 3]


def test_quantile_ties_merge_bins():
    data = pd.DataFrame({"x": [0.0] * 6 + [1.0, 2.0, 3.0, 4.0]})
    edges, counts = get_slicing_bins(data, np.zeros(10), method="quantile", bins=4)
    # Quantiles 0, 0, 0, 1.75, 4: the tied ones merge into a single edge.
    assert edges["x"].tolist() == [0.0, 1.75, 4.0]
    assert counts["x"].tolist() == [7, 3]


def test_object_array_with_mixed_columns_matches_frame(frame):
    types = [NUMERICAL, MIXED, DATE, NUMERICAL, NUMERICAL]
    mixed = frame.assign(c=["b", 1, None, "b", 1, 2.5, np.nan])
    edges, counts = get_slicing_bins(mixed.to_numpy(dtype=object), np.zeros(7), feature_names=list(frame),
                                     feature_types=types, method="quantile", bins=2)
    expected, expected_counts = bins_of(frame, "quantile", bins=2)
    for name in ("x", "d", "k"):
        np.testing.assert_array_equal(edges[name], expected[name])
        np.testing.assert_array_equal(counts[name], expected_counts[name])
    assert edges["c"] == [1, 2.5, "b"] and counts["c"].tolist() == [2, 1, 2]


@pytest.fixture
def step():
    """Residual jumping at x = 0.3 and flat in z; x also as a daily date column."""
    rng = np.random.default_rng(0)
    x = np.linspace(0.0, 1.0, 201)
    data = pd.DataFrame({"x": x, "z": rng.uniform(size=201),
                         "day": pd.Timestamp("2021-03-01") + pd.to_timedelta(np.arange(201), unit="D"),
                         "c": rng.choice(["u", "v"], size=201)})
    return data, np.where(x >= 0.3, 1.0, 0.0)


def test_auto_xgb1_finds_planted_step(step):
    data, residuals = step
    data = data[["x", "z", "c"]]
    edges, counts = get_slicing_bins(data, residuals, feature_names=list(data),
                                     feature_types=[NUMERICAL, NUMERICAL, CATEGORICAL],
                                     method="auto-xgb1", n_estimators=50)
    assert len(edges["x"]) == 3 and abs(edges["x"][1] - 0.3) < 0.01
    assert counts["x"].tolist() == [60, 141]
    # No split where the residual is flat: z keeps the single bin from its minimum to its maximum.
    assert edges["z"].tolist() == [data.z.min(), data.z.max()] and counts["z"].tolist() == [201]
    assert edges["c"] == ["u", "v"]


def test_auto_xgb1_on_dates_and_weights(step):
    data, residuals = step
    day = data[["day"]]
    edges, counts = get_slicing_bins(day, residuals, feature_types=[DATE], method="auto-xgb1",
                                     n_estimators=20)
    assert edges["day"].dtype == np.dtype("datetime64[ns]")
    assert abs(edges["day"][1] - np.datetime64("2021-04-30")) <= np.timedelta64(1, "D")
    assert counts["day"].tolist() == [60, 141]
    # With no weight past the step the residual the booster sees is flat: no split.
    weights = np.where(data.x < 0.3, 1.0, 0.0)
    edges, _ = get_slicing_bins(day, residuals, sample_weight=weights, method="auto-xgb1", n_estimators=20)
    assert len(edges["day"]) == 2


def test_precompute_round_trip_and_given_bins(frame):
    edges, counts = bins_of(frame, "quantile", bins=2)
    again, again_counts = bins_of(frame, "precompute", bins=edges)
    for name in edges:
        np.testing.assert_array_equal(again[name], edges[name])
        np.testing.assert_array_equal(again_counts[name], counts[name])
    given = dict(edges, x=[1.0, 2.0, 2.0, 4.0], c=["c", "a", "z"])
    got, got_counts = bins_of(frame, "precompute", bins=given)
    # Out-of-range values join the outer bins; categories stay as given, unseen ones count zero.
    assert got["x"].tolist() == [1.0, 2.0, 2.0, 4.0] and got_counts["x"].tolist() == [2, 0, 3]
    assert got["c"] == ["c", "a", "z"] and got_counts["c"].tolist() == [1, 2, 0]


@pytest.mark.parametrize("change, match", [
    ({"x": None}, "'x' is missing"),
    ({"x": [1.0]}, "'x' need at least two"),
    ({"x": [0.0, np.nan]}, "'x' must be finite"),
    ({"x": ["a", "b"]}, "'x' must be finite"),
    ({"x": [0.0, 2.0, 1.0]}, "'x' must be non-decreasing"),
    ({"d": ["2020-01-02", "2020-01-01"]}, "'d' must be non-decreasing"),
    ({"c": None}, "'c' is missing"),
    ({"c": "abc"}, "'c' must be a list"),
    ({"c": ["a", "a"]}, "'c' must be distinct"),
])
def test_precompute_rejects_bad_bins(frame, change, match):
    edges, _ = bins_of(frame)
    edges.update(change)
    edges = {k: v for k, v in edges.items() if v is not None}
    with pytest.raises(ValueError, match=match):
        bins_of(frame, "precompute", bins=edges)


@pytest.mark.parametrize("kw, error, match", [
    ({"method": "tree"}, ValueError, "'uniform', 'quantile', 'auto-xgb1', 'precompute'"),
    ({"method": None}, TypeError, "'method'"),
    ({"bins": 0}, ValueError, "bins must be an integer"),
    ({"bins": 2.5}, ValueError, "bins must be an integer"),
    ({"bins": True}, ValueError, "bins must be an integer"),
    ({"bins": {"x": [0, 1]}}, ValueError, "bins must be an integer"),
    ({"method": "precompute", "bins": 3}, ValueError, "bins must be a dict"),
    ({"n_estimators": True}, TypeError, "'n_estimators'"),
    ({"feature_types": [NUMERICAL, "text", DATE, NUMERICAL, NUMERICAL]}, ValueError, "unknown type 'text'"),
    ({"feature_types": [CATEGORICAL, NUMERICAL, DATE, NUMERICAL, NUMERICAL]}, ValueError, "'c' is declared numerical"),
    ({"feature_names": ["x", "c"]}, ValueError, "5 column"),
    ({"residuals": np.zeros(3)}, ValueError, "residuals must be a 1-D"),
])
def test_argument_errors(frame, kw, error, match):
    args = dict(X=frame, residuals=np.zeros(7), feature_names=list(frame), feature_types=TYPES)
    args.update(kw)
    with pytest.raises(error, match=match):
        get_slicing_bins(**args)


@pytest.mark.parametrize("method, bins", [("uniform", 3), ("quantile", 4),
                                          ("precompute", {"x": [0.0, 2.0, 9.0], "c": ["a", "c"],
                                                          "d": ["2020-01-01", "2020-01-05"],
                                                          "k": [5.0, 5.0], "e": []})])
def test_bins_without_counts_are_the_same_bins(frame, method, bins):
    edges, counts = bins_of(frame, method, bins)
    only, none = bins_of(frame, method, bins, counts=False)
    assert none is None and list(only) == list(edges)
    for name in edges:
        np.testing.assert_array_equal(np.asarray(only[name]), np.asarray(edges[name]))


@pytest.mark.parametrize("n_rows", [500, 25_000])  # below and above the one-thread size
def test_auto_xgb1_bins_do_not_depend_on_the_thread_count(monkeypatch, n_rows):
    rng = np.random.default_rng(5)
    data = pd.DataFrame({"x": rng.normal(size=n_rows), "z": rng.uniform(size=n_rows)})
    data.loc[rng.random(n_rows) < 0.05, "z"] = np.nan
    residuals = np.where(data["x"] > 0.4, 1.0, 0.0) + 0.3 * rng.normal(size=n_rows)
    weights = rng.uniform(0.5, 2.0, n_rows)
    found = []
    for threads in ("1", "4"):
        monkeypatch.setenv("TRELVO_NUM_THREADS", threads)
        edges, counts = get_slicing_bins(data, residuals, sample_weight=weights,
                                         feature_names=list(data), method="auto-xgb1",
                                         n_estimators=20)
        found.append((edges, counts))
    (edges_1, counts_1), (edges_4, counts_4) = found
    assert any(abs(e - 0.4) < 0.05 for e in edges_1["x"])
    for name in data:
        np.testing.assert_array_equal(edges_1[name], edges_4[name])
        np.testing.assert_array_equal(counts_1[name], counts_4[name])
