"""Distribution distances and the drift table, against values worked by hand
and against a direct step-by-step evaluation of each distance."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.spatial.distance import pdist, squareform
from scipy.stats import ks_2samp, wasserstein_distance
from sklearn.metrics import pairwise_distances
from sklearn.preprocessing import OrdinalEncoder, StandardScaler

from trelvo.testsuite.utils import divergence_utils
from trelvo.testsuite.utils.divergence_utils import (_calculate_distance_metric, _calculate_psi, ecdf, energy_dist,
                                                     get_data_distance)
from trelvo.utils.constants import CATEGORICAL, NUMERICAL

NOT_SUPPORTED = "^Distance metric `{}` is not supported.$"


# ---------------------------------------------------------------- direct evaluation, step by step

def direct_psi(expected, actual, buckettype, buckets):
    positions = np.array([(k / buckets) * 100 for k in range(buckets + 1)])
    if buckettype == "uniform":
        lo, hi = np.min(expected), np.max(expected)
        positions = positions - positions.min()
        with np.errstate(divide="ignore"):
            positions = positions / (positions.max() / (hi - lo))
        edges = positions + lo
    else:
        edges = np.percentile(expected, positions)
    e = np.histogram(expected, edges)[0] / len(expected)
    a = np.histogram(actual, edges)[0] / len(actual)
    terms = []
    for ei, ai in zip(e, a):
        ai = 0.0001 if ai == 0 else ai
        ei = 0.0001 if ei == 0 else ei
        terms.append((ei - ai) * np.log(ei / ai))
    return np.sum(terms)


def direct_distance(x, y, metric, buckettype="uniform", buckets=10):
    x, y = x[~pd.isna(x)], y[~pd.isna(y)]
    xy = np.hstack([x, y])
    if np.issubdtype(xy.dtype, np.number):
        enc = OrdinalEncoder().fit(xy.reshape(-1, 1))
        x = enc.transform(x.reshape(-1, 1)).ravel()
        y = enc.transform(y.reshape(-1, 1)).ravel()
        xy = np.hstack([x, y])
    if metric == "PSI":
        return direct_psi(x, y, buckettype, buckets), None
    if metric == "WD1":
        scaler = StandardScaler().fit(xy.reshape(-1, 1))
        return wasserstein_distance(scaler.transform(x.reshape(-1, 1)).ravel(),
                                    scaler.transform(y.reshape(-1, 1)).ravel()), None
    res = ks_2samp(x, y)
    return res.statistic, res.pvalue


# ---------------------------------------------------------------- ecdf and energy

def test_ecdf():
    values, shares = ecdf(np.array([3, 1, 3]))
    np.testing.assert_array_equal(values, [1, 3])
    np.testing.assert_allclose(shares, [1 / 3, 1.0])
    assert shares.dtype == np.float64 and shares[-1] == 1.0


@pytest.mark.parametrize("n, m, d", [(1, 1, 1), (7, 5, 3), (40, 60, 4)])
def test_energy_distance_equals_the_full_matrix_formula(n, m, d):
    rng = np.random.default_rng(n)
    x, y = rng.normal(size=(n, d)), rng.normal(0.5, 2.0, size=(m, d))
    want = 2 * pairwise_distances(x, y).mean() - squareform(pdist(x)).mean() - squareform(pdist(y)).mean()
    got = energy_dist(x, y)
    assert type(got) is float
    assert got == pytest.approx(want, rel=1e-10, abs=1e-12)


def test_energy_distance_takes_any_layout_and_refuses_bad_shapes():
    x = np.asfortranarray(np.arange(12, dtype=np.int64).reshape(6, 2))      # ints, Fortran order
    y = [[0.5, 1.0], [3.0, 2.0]]
    want = 2 * pairwise_distances(x, y).mean() - squareform(pdist(x)).mean() - squareform(pdist(y)).mean()
    assert energy_dist(x, y) == pytest.approx(want, rel=1e-12)
    assert energy_dist(x, x) == pytest.approx(0.0, abs=1e-12)
    with pytest.raises(ValueError):
        energy_dist(x, np.ones((3, 3)))
    with pytest.raises(ValueError):
        energy_dist(np.ones(4), np.ones(4))


# ---------------------------------------------------------------- PSI

def test_psi_worked_by_hand():
    # edges 1, 2.5, 4; expected shares 0.5, 0.5; actual 0.75 and 0 (the 5 is
    # above the last edge but still counts in the divisor) -> 0.0001
    want = (0.5 - 0.75) * math.log(0.5 / 0.75) + (0.5 - 0.0001) * math.log(0.5 / 0.0001)
    got = _calculate_psi(np.array([1, 2, 3, 4]), np.array([1, 1, 1, 5]), "uniform", 2)
    assert type(got) is float and got == pytest.approx(want) and got == pytest.approx(4.3591, abs=1e-4)


@pytest.mark.parametrize("buckettype, want", [
    # uniform edges 1, 5.5, 10: expected 3/4, 1/4; actual 1/2, 1/2
    ("uniform", 0.25 * math.log(0.75 / 0.5) + (0.25 - 0.5) * math.log(0.25 / 0.5)),
    # quantile edges 1, 2.5, 10: both samples split 2 / 2
    ("quantile", 0.0),
])
def test_psi_bucket_types(buckettype, want):
    got = _calculate_psi(expected=np.array([1, 2, 3, 10]), actual=np.array([1, 2, 9, 10]),
                         buckettype=buckettype, buckets=2)
    assert got == pytest.approx(want, abs=1e-15)


def test_psi_of_identical_samples_is_exactly_zero():
    x = np.array([0.1, 0.1, 0.5, 7.0, 9.0])
    assert _calculate_psi(x, x.copy()) == 0.0


def test_psi_of_a_constant_expected_sample_warns_nothing():
    # every edge is 5: the expected share of the last bucket is 1, the actual one 1/3
    before = np.geterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = _calculate_psi(np.array([5.0, 5.0, 5.0]), np.array([5.0, 4.0, 6.0]))
    assert got == pytest.approx((1 - 1 / 3) * math.log(3))
    assert np.geterr() == before


def test_psi_two_dimensional():
    rng = np.random.default_rng(3)
    e, a = rng.normal(size=(30, 3)), rng.normal(0.3, 1, size=(20, 3))
    by_column = _calculate_psi(e, a)
    assert by_column.dtype == np.float64 and by_column.shape == (3,)
    for j in range(3):
        assert by_column[j] == _calculate_psi(e[:, j], a[:, j])
    by_row = _calculate_psi(e.T, a.T, axis=1)
    np.testing.assert_array_equal(by_row, by_column)
    single = _calculate_psi(e[:, :1], a[:, :1])
    assert type(single) is float and single == by_column[0]
    with pytest.raises(ValueError, match="axis"):
        _calculate_psi(e, a, axis=2)
    with pytest.raises(ValueError, match="same number of columns"):
        _calculate_psi(e, a[:, :2])


def test_psi_of_an_empty_sample_is_nan():
    assert math.isnan(_calculate_psi(np.array([1.0, 2.0]), np.array([])))


@pytest.mark.parametrize("kwargs, error, match", [
    ({"buckettype": "Uniform"}, ValueError, "PSI bucket type 'Uniform' is not supported"),
    ({"buckettype": "equal"}, ValueError, "PSI bucket type"),
    ({"buckets": 0}, ValueError, "at least 1"),
    ({"buckettype": None}, TypeError, "Argument 'buckettype' has incorrect type"),
    ({"buckets": 10.0}, TypeError, "Argument 'buckets' has incorrect type"),
    ({"buckets": np.int64(10)}, TypeError, "Argument 'buckets' has incorrect type"),
    ({"axis": True}, TypeError, "Argument 'axis' has incorrect type"),
])
def test_psi_argument_errors(kwargs, error, match):
    with pytest.raises(error, match=match):
        _calculate_psi(np.arange(5.0), np.arange(5.0), **kwargs)


# ---------------------------------------------------------------- one distance between two samples

X_HAND = np.array([1, 2, np.nan, 3])
Y_HAND = np.array([2, 3, 10.0])


def test_wd1_worked_by_hand():
    # codes of 1, 2, 3, 10 are 0..3: X -> [0, 1, 2], Y -> [1, 2, 3]; pooled mean 1.5,
    # population std sqrt(((1.5^2 + 0.5^2) * 2 + 0.5^2 * 2) / 6) ~ 0.95743; each
    # Y code is one step above an X code, so the distance is 1 / 0.95743
    std = np.std([0, 1, 2, 1, 2, 3])
    score, p = _calculate_distance_metric(X_HAND, Y_HAND, "WD1")
    assert score == pytest.approx(1 / std) and score == pytest.approx(1.0445, abs=1e-4) and p is None


def test_psi_distance_worked_by_hand():
    # edges 0, 0.2, ... 2.0 over X's codes 0, 1, 2, which land in buckets 0, 5 and 9 (the last
    # edge belongs to the last bucket); Y's codes 1 and 2 land in buckets 5 and 9, its code 3
    # lies above the edges. Buckets 5 and 9 hold 1/3 on both sides; bucket 0 alone counts.
    score, p = _calculate_distance_metric(X=X_HAND, Y=Y_HAND)
    want = (1 / 3 - 0.0001) * math.log((1 / 3) / 0.0001)
    assert score == pytest.approx(want) and score == pytest.approx(2.7031, abs=1e-4) and p is None


def test_ks_distance_is_that_of_the_raw_values():
    score, p = _calculate_distance_metric(X_HAND, Y_HAND, distance_metric="KS")
    raw = ks_2samp([1.0, 2.0, 3.0], [2.0, 3.0, 10.0])
    assert score == pytest.approx(1 / 3) and score == raw.statistic and p == raw.pvalue
    assert type(score) is float and type(p) is float


@pytest.mark.filterwarnings("ignore:ks_2samp. Exact calculation unsuccessful")
@settings(max_examples=150, deadline=None)
@given(
    x=st.lists(st.one_of(st.integers(-4, 4), st.floats(-5, 5, allow_nan=False), st.just(math.nan)),
               min_size=1, max_size=40),
    y=st.lists(st.one_of(st.integers(-6, 6), st.floats(-8, 8, allow_nan=False), st.just(math.nan)),
               min_size=1, max_size=40),
    buckettype=st.sampled_from(["uniform", "quantile"]),
    buckets=st.integers(1, 12),
)
def test_distances_equal_the_direct_evaluation(x, y, buckettype, buckets):
    x, y = np.array(x, dtype=float), np.array(y, dtype=float)
    if np.isnan(x).all() or np.isnan(y).all():
        return
    psi, _ = _calculate_distance_metric(x, y, "PSI", buckettype, buckets)
    assert psi == pytest.approx(direct_distance(x, y, "PSI", buckettype, buckets)[0], rel=1e-12, abs=1e-15)
    wd1, _ = _calculate_distance_metric(x, y, "WD1")
    assert wd1 == pytest.approx(direct_distance(x, y, "WD1")[0], rel=1e-9, abs=1e-12)
    ks = _calculate_distance_metric(x, y, "KS")
    want = direct_distance(x, y, "KS")
    assert ks[0] == pytest.approx(want[0], rel=1e-12) and ks[1] == pytest.approx(want[1], rel=1e-9)


def test_integer_and_mixed_width_samples_are_coded_together():
    x = np.array([1, 5, 5, 9], dtype=np.int32)
    y = np.array([5.0, 9.0, 12.0], dtype=np.float32)
    for metric in ("PSI", "WD1", "KS"):
        got = _calculate_distance_metric(x, y, metric, "quantile", 3)
        want = direct_distance(x, y, metric, "quantile", 3)
        assert got[0] == pytest.approx(want[0], rel=1e-9)


def test_infinite_values_get_codes_like_any_other():
    x = np.array([-np.inf, 0.0, 1.0, np.inf])
    y = np.array([0.0, 1.0, 2.0])
    # codes: -inf 0, 0 -> 1, 1 -> 2, 2 -> 3, inf -> 4
    assert _calculate_distance_metric(x, y, "PSI")[0] == pytest.approx(
        direct_psi(np.array([0.0, 1, 2, 4]), np.array([1.0, 2, 3]), "uniform", 10))
    assert np.isfinite(_calculate_distance_metric(x, y, "WD1")[0])


def test_missing_values_are_dropped_from_object_and_date_samples():
    x = np.array([1, None, 2.0, 3, np.nan], dtype=object)
    y = np.array([2, 3, 10, None], dtype=object)
    # numbers in an object array are measured on their raw values: pooled mean 3.5
    score, _ = _calculate_distance_metric(x, y, "WD1")
    xy = np.array([1.0, 2, 3, 2, 3, 10])
    s = xy.std()
    assert score == pytest.approx(wasserstein_distance((xy[:3] - 3.5) / s, (xy[3:] - 3.5) / s))
    dates = np.array(["2020-01-01", "NaT", "2020-03-01"], dtype="datetime64[D]")
    later = np.array(["2020-03-01", "2020-06-01"], dtype="datetime64[D]")
    assert _calculate_distance_metric(dates, later, "KS")[0] == pytest.approx(0.5)


def test_text_samples_are_measured_on_the_codes_of_their_order():
    x = np.array(["a", "b", "b", None], dtype=object)
    y = np.array(["b", "c", "c"], dtype=object)
    codes = {"a": 0.0, "b": 1.0, "c": 2.0}
    for metric in ("PSI", "WD1", "KS"):
        got = _calculate_distance_metric(x, y, metric)
        want = direct_distance(np.array([codes[v] for v in "abb"]), np.array([codes[v] for v in "bcc"]), metric)
        assert got[0] == pytest.approx(want[0])
    flags = _calculate_distance_metric(np.array([True, False, False]), np.array([True, True]), "KS")
    assert flags[0] == pytest.approx(2 / 3)


def test_text_codes_follow_the_sorted_order_not_the_first_appearance(chart_calls):
    # first appearance pear, apple, fig, kiwi; sorted apple 0, fig 1, kiwi 2, pear 3
    x = np.array(["pear", "apple", "fig", "apple", "pear", "pear"], dtype=object)
    y = np.array(["fig", "kiwi", "pear", "kiwi", None], dtype=object)
    codes = {"apple": 0.0, "fig": 1.0, "kiwi": 2.0, "pear": 3.0}
    cx, cy = np.array([codes[v] for v in x]), np.array([codes[v] for v in y[:-1]])
    for metric, method in [("PSI", "uniform"), ("PSI", "quantile"), ("WD1", "uniform"), ("KS", "uniform")]:
        got = _calculate_distance_metric(x, y, metric, method, 3)
        want = direct_distance(cx, cy, metric, method, 3)
        assert got[0] == pytest.approx(want[0], rel=1e-12) and got[1] == pytest.approx(want[1]), metric
    get_data_distance(x[:, None], y[:4, None], feature_types=[CATEGORICAL])
    share = chart_calls[0][1]
    np.testing.assert_array_equal(share["x"], ["apple", "fig", "kiwi", "pear"] * 2)
    np.testing.assert_allclose(share["y"], [2 / 6, 1 / 6, 0, 3 / 6, 0, 1 / 4, 2 / 4, 1 / 4])


def test_values_that_cannot_be_ordered_raise_a_clear_error():
    with pytest.raises(TypeError, match="cannot be ordered"):
        _calculate_distance_metric(np.array(["a", 1], dtype=object), np.array(["b", 2], dtype=object))


@pytest.mark.parametrize("metric, want_p", [("PSI", None), ("WD1", None), ("KS", "nan")])
def test_a_sample_missing_throughout_gives_nan(metric, want_p):
    score, p = _calculate_distance_metric(np.array([np.nan, np.nan]), np.array([1.0, 2.0]), metric)
    assert math.isnan(score)
    assert (p is None) if want_p is None else math.isnan(p)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"distance_metric": "psi"}, ValueError, NOT_SUPPORTED.format("psi")),
    ({"distance_metric": "KL"}, ValueError, NOT_SUPPORTED.format("KL")),
    ({"distance_metric": None}, TypeError, "Argument 'distance_metric' has incorrect type"),
    ({"psi_bins": True}, TypeError, "Argument 'psi_bins' has incorrect type"),
    ({"psi_bins": np.int64(10)}, TypeError, "Argument 'psi_bins' has incorrect type"),
    ({"psi_method": 1}, TypeError, "Argument 'psi_method' has incorrect type"),
    ({"psi_method": "Uniform"}, ValueError, "PSI bucket type 'Uniform' is not supported"),
])
def test_distance_argument_errors(kwargs, error, match):
    with pytest.raises(error, match=match):
        _calculate_distance_metric(X_HAND, Y_HAND, **kwargs)


def test_psi_options_are_not_used_by_other_metrics():
    assert _calculate_distance_metric(X_HAND, Y_HAND, "KS", psi_method="other")[0] == pytest.approx(1 / 3)


# ---------------------------------------------------------------- drift table

@pytest.fixture
def chart_calls(monkeypatch):
    """Record the builder calls of the drift table (the charts are still built): one per
    feature in their order, then the summary."""
    calls = []
    for builder in ("barplot", "kdeplot"):
        original = getattr(divergence_utils.mc, builder)

        def spy(*args, _original=original, _name=builder, **kwargs):
            calls.append((_name, kwargs))
            return _original(*args, **kwargs)

        monkeypatch.setattr(divergence_utils.mc, builder, spy)
    original_samples = divergence_utils.kde_samples

    def samples_spy(samples, names, **kwargs):
        # recorded as the kdeplot of the samples end to end, which draws the same chart
        calls.append(("kdeplot", dict(kwargs, x=np.hstack(samples), label_order=list(names),
                                      label=[n for n, s in zip(names, samples) for _ in s])))
        return original_samples(samples, names, **kwargs)

    monkeypatch.setattr(divergence_utils, "kde_samples", samples_spy)
    return calls


@pytest.fixture
def drifted():
    """Five numeric features, feature j shifted by j / 2 in Y."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(100, 5))
    Y = rng.normal(size=(40, 5)) + np.arange(5) / 2
    return X, Y


def test_drift_table_orders_features_and_charts_each(drifted, chart_calls):
    X, Y = drifted
    names = ["f0", "f1", "f2", "f3", "f4"]
    scores, options = get_data_distance(X, Y, x_name="Train", y_name="Test", feature_names=names,
                                        feature_types=[NUMERICAL] * 5, distance_metric="WD1")
    expected = {n: _calculate_distance_metric(X[:, j], Y[:, j], "WD1")[0] for j, n in enumerate(names)}
    assert list(scores) == sorted(expected, key=expected.get, reverse=True)
    assert list(scores)[0] == "f4"
    assert scores == pytest.approx(expected)
    assert list(options) == ["summary", "density"]
    assert list(options["density"]) == names                      # column order, not distance order
    kde = [kw for name, kw in chart_calls if name == "kdeplot"]
    assert len(kde) == 5
    assert list(kde[0]["label"]) == ["Train"] * 100 + ["Test"] * 40
    drawn = np.split(kde[0]["x"], [100])                          # each sample, in any order
    np.testing.assert_array_equal(np.sort(drawn[0]), np.sort(X[:, 0]))
    np.testing.assert_array_equal(np.sort(drawn[1]), np.sort(Y[:, 0]))
    assert kde[0]["label_order"] == ["Train", "Test"]
    assert kde[0]["common_norm"] is False and kde[0]["fill_area"] is True
    chart = options["density"]["f2"]
    assert chart["title"]["text"] == "Density Comparison (WD1 = %s)" % format(scores["f2"], "0.4f")
    assert chart["legend"]["data"] == ["Train", "Test"]
    assert chart["xAxis"][0]["name"] == "f2"
    assert chart["tooltip"]["precision"] == 4
    assert chart["yAxis"][0]["axisLine"] == {"show": False}
    summary = options["summary"]
    assert summary["title"]["text"] == "WD1" and summary["tooltip"]["precision"] == 4
    assert summary["yAxis"][0]["axisLine"] == {"show": False}


@pytest.mark.parametrize("top_n, shown", [(30, 5), (5, 5), (2, 2), (0, 0), (-1, 4)])
def test_summary_shows_the_top_n_largest_last(drifted, chart_calls, top_n, shown):
    X, Y = drifted
    scores, options = get_data_distance(X, Y, distance_metric="KS", top_n=top_n)
    ranked = list(scores)
    summary_call = chart_calls[-1][1]
    assert chart_calls[-1][0] == "barplot" and summary_call["orient"] == "horizontal"
    assert summary_call["x"] == ranked[:shown][::-1]
    np.testing.assert_array_equal(summary_call["y"], [scores[n] for n in ranked[:shown]][::-1])
    assert len(scores) == 5 and len(options["density"]) == 5


def test_defaults_for_names_and_types(chart_calls):
    rng = np.random.default_rng(0)
    scores, options = get_data_distance(rng.normal(size=(30, 3)), rng.normal(size=(20, 3)))
    assert sorted(scores) == ["X0", "X1", "X2"] and list(options["density"]) == ["X0", "X1", "X2"]
    assert [name for name, _ in chart_calls] == ["kdeplot", "kdeplot", "kdeplot", "barplot"]
    assert options["summary"]["title"]["text"] == "PSI"
    chart_calls.clear()
    codes = np.array([["a", "x", 1], ["b", "y", 2]], dtype=object)
    get_data_distance(codes, codes[::-1])
    assert [name for name, _ in chart_calls] == ["barplot"] * 4     # object array: share charts


def test_share_chart_covers_the_union_of_values(chart_calls):
    X = np.array([["a"], ["b"], ["a"]], dtype=object)
    Y = np.array([["c"], ["a"]], dtype=object)
    scores, options = get_data_distance(X, Y, x_name="Old", y_name="New", feature_names=["city"],
                                        feature_types=[CATEGORICAL])
    share = chart_calls[0][1]
    np.testing.assert_array_equal(share["x"], ["a", "b", "c", "a", "b", "c"])
    np.testing.assert_allclose(share["y"], [2 / 3, 1 / 3, 0.0, 0.5, 0.0, 0.5])
    assert list(share["label"]) == ["Old"] * 3 + ["New"] * 3
    assert share["label_order"] == ["Old", "New"] and share["orient"] == "vertical"
    chart = options["density"]["city"]
    assert chart["yAxis"][0]["name"] == "Percentage" and chart["legend"]["data"] == ["Old", "New"]
    assert chart["title"]["text"].startswith("Density Comparison (PSI = ")


@pytest.mark.parametrize("feature_type", [None, "Numerical", "mixed"])
def test_other_feature_types_get_density_charts(chart_calls, feature_type):
    X = np.array([[1.0], [2.0], [3.0]])
    get_data_distance(X, X + 1, feature_types=[feature_type])
    assert chart_calls[0][0] == "kdeplot"


def test_nan_distance_comes_last_and_shows_nan(chart_calls):
    X = np.array([[1.0, np.nan], [2.0, np.nan], [3.0, np.nan]])
    Y = np.array([[3.0, 1.0], [4.0, 2.0]])
    scores, options = get_data_distance(X, Y, feature_names=["a", "b"])
    assert list(scores) == ["a", "b"] and math.isnan(scores["b"])
    assert options["density"]["b"]["title"]["text"] == "Density Comparison (PSI = nan)"


def _without_ids(options):
    if isinstance(options, dict):
        return {k: _without_ids(v) for k, v in options.items() if k != "chart_id"}
    if isinstance(options, list):
        return [_without_ids(v) for v in options]
    return options


def _untitled(charts):
    """The charts without their ids and titles (a title shows the distance)."""
    return {name: {k: v for k, v in _without_ids(chart).items() if k != "title"} for name, chart in charts.items()}


@pytest.mark.parametrize("with_text", [False, True])
@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_data_frames_give_the_results_of_their_matrix(with_text, metric):
    # the charts, the text columns and KS as on the matrix the data set builds
    # (float when every column is numeric, else object); a numeric column is
    # measured on its codes, as in the frame of the numeric columns alone
    rng = np.random.default_rng(11)

    def sample(shift):
        frame = pd.DataFrame({"skewed": rng.exponential(size=80) + shift, "count": rng.integers(0, 4, 80),
                              "flag": rng.random(80) < 0.5 + shift / 2,
                              "gaps": np.where(rng.random(80) < 0.1, np.nan, rng.normal(size=80))})
        if with_text:
            frame["word"] = rng.choice(["b", "a", "c"], 80)
        return frame

    X, Y = sample(0.0), sample(0.5)
    dtype = object if with_text else np.float64
    for types in ([NUMERICAL, CATEGORICAL, CATEGORICAL, NUMERICAL, CATEGORICAL][:X.shape[1]], None):
        scores, options = get_data_distance(X, Y, feature_types=types, distance_metric=metric)
        matrix, matrix_options = get_data_distance(X.to_numpy(dtype=dtype), Y.to_numpy(dtype=dtype),
                                                   feature_types=types, distance_metric=metric)
        numeric = get_data_distance(X.iloc[:, :4], Y.iloc[:, :4], distance_metric=metric)[0]
        want = {name: numeric[name] if name in numeric and metric != "KS" else matrix[name] for name in matrix}
        assert scores == want and list(scores.values()) == sorted(want.values(), reverse=True)
        assert _untitled(options["density"]) == _untitled(matrix_options["density"])
        for name, chart in options["density"].items():
            assert chart["title"]["text"] == "Density Comparison (%s = %s)" % (metric, format(scores[name], "0.4f"))


@pytest.mark.parametrize("metric, method", [("PSI", "uniform"), ("PSI", "quantile"), ("WD1", "uniform"),
                                            ("KS", "uniform")])
def test_a_text_column_leaves_the_numeric_distances_unchanged(metric, method, chart_calls):
    # skewed values and an integer column with missing values, shifted in Y
    rng = np.random.default_rng(4)

    def sample(shift, n):
        frame = pd.DataFrame({"skewed": rng.lognormal(shift, 1.0, n), "count": rng.poisson(2 + 2 * shift, n),
                              "flag": rng.random(n) < 0.3 + shift / 3,
                              "nullable": pd.array(rng.integers(0, 6, n) + int(2 * shift), dtype="Int64")})
        frame.loc[rng.random(n) < 0.2, "nullable"] = pd.NA
        return frame

    X, Y = sample(0.0, 120), sample(1.0, 90)
    alone, alone_options = get_data_distance(X, Y, distance_metric=metric, psi_method=method)
    X["word"], Y["word"] = rng.choice(["a", "b"], 120), rng.choice(["a", "b", "c"], 90)
    chart_calls.clear()
    mixed, mixed_options = get_data_distance(X, Y, feature_types=[NUMERICAL] * 4 + [CATEGORICAL],
                                             distance_metric=metric, psi_method=method)
    assert {name: mixed[name] for name in alone} == alone
    assert all(alone[name] > 0.1 for name in alone)                 # every column was shifted
    for name in alone:
        assert _without_ids(mixed_options["density"][name]) == _without_ids(alone_options["density"][name])
    kde = [kw for name, kw in chart_calls if name == "kdeplot"][3]   # the values present, as floats
    present = [np.sort(s["nullable"].dropna().to_numpy(np.float64)) for s in (X, Y)]
    drawn = np.asarray(kde["x"], dtype=np.float64)
    drawn = np.split(drawn, [list(kde["label"]).count(kde["label_order"][0])])
    for got, want in zip(drawn, present):
        np.testing.assert_array_equal(np.sort(got[np.isfinite(got)]), want)


@pytest.mark.parametrize("make", [
    lambda values: pd.DataFrame({"city": values, "n": np.arange(len(values), dtype=float)}),
    lambda values: pd.DataFrame({"city": pd.array(values, dtype="string"), "n": np.arange(len(values))}),
    lambda values: np.array([values, list(range(len(values)))], dtype=object).T,
])
def test_missing_text_forms_the_last_share_category(make, chart_calls):
    X = make(["rome", None, "oslo", "rome"])
    Y = make(["oslo", np.nan, np.nan])
    scores, options = get_data_distance(X, Y, feature_names=["city", "n"], feature_types=[CATEGORICAL, NUMERICAL],
                                        distance_metric="KS")
    share = chart_calls[0][1]
    np.testing.assert_array_equal(share["x"], ["oslo", "rome", "nan"] * 2)
    np.testing.assert_allclose(share["y"], [1 / 4, 2 / 4, 1 / 4, 1 / 3, 0, 2 / 3])
    assert options["density"]["city"]["xAxis"][0]["data"] == ["oslo", "rome", "nan"]
    # the distance leaves the missing values out: codes oslo 0, rome 1 -> [1, 0, 1] against [0]
    assert scores["city"] == pytest.approx(2 / 3)


def test_repeated_feature_name_keeps_one_entry(drifted):
    X, Y = drifted
    scores, options = get_data_distance(X[:, :2], Y[:, :2], feature_names=["same", "same"], distance_metric="KS")
    assert list(scores) == ["same"] and list(options["density"]) == ["same"]


def test_inputs_are_not_modified(drifted):
    X, Y = drifted
    X_nan = X.copy()
    X_nan[0, 0] = np.nan
    before_x, before_y = X_nan.copy(), Y.copy()
    names = ["a", "b", "c", "d", "e"]
    get_data_distance(X_nan, Y, feature_names=names)
    np.testing.assert_array_equal(X_nan, before_x)
    np.testing.assert_array_equal(Y, before_y)
    assert names == ["a", "b", "c", "d", "e"]


@pytest.mark.parametrize("kwargs, error, match", [
    ({"distance_metric": "psi"}, ValueError, NOT_SUPPORTED.format("psi")),
    ({"distance_metric": None}, TypeError, "Argument 'distance_metric'"),
    ({"psi_bins": 10.0}, TypeError, "Argument 'psi_bins'"),
    ({"psi_bins": np.int64(10)}, TypeError, "Argument 'psi_bins'"),
    ({"top_n": None}, TypeError, "Argument 'top_n'"),
    ({"psi_method": "Quantile"}, ValueError, "PSI bucket type"),
    ({"psi_bins": 0}, ValueError, "at least 1"),
])
def test_drift_table_argument_errors(drifted, chart_calls, kwargs, error, match):
    X, Y = drifted
    with pytest.raises(error, match=match):
        get_data_distance(X, Y, **kwargs)
    assert chart_calls == []


def test_drift_table_shape_errors(drifted):
    X, Y = drifted
    with pytest.raises(ValueError, match="^Two samples must have same dimensions.$"):
        get_data_distance(X[:, :3], Y[:, :4], distance_metric="bad")     # the column check comes first
    with pytest.raises(ValueError, match="two-dimensional"):
        get_data_distance(X[:, 0], Y[:, 0])
    with pytest.raises(IndexError):
        get_data_distance(X, Y, feature_names=list("abcdef"))
    with pytest.raises(TypeError):
        get_data_distance(X)
    with pytest.raises(TypeError):
        get_data_distance(X, Y, "a", "b", None, None, "PSI", "uniform", 10, 30, "extra")


def test_psi_method_does_not_matter_for_other_metrics(drifted):
    X, Y = drifted
    scores, _ = get_data_distance(X, Y, distance_metric="KS", psi_method="other")
    assert len(scores) == 5


def test_numpy_error_state_is_left_at_its_defaults():
    # the helpers silence numpy only inside a computation, never for the process
    X = np.array([[5.0, 1.0], [5.0, 2.0]])
    get_data_distance(X, X + 1)
    assert np.geterr() == {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}
