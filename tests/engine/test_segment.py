"""Segmentation kernels against numpy, scikit-learn and the package's scorers."""

import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from trelvo import _core
from trelvo.testsuite.utils import equity_utils, score_utils
from trelvo.testsuite.utils.segment_kernels import segment_fairness, segment_scores, segment_scores_batch

I64_MIN = np.iinfo(np.int64).min
FLOATS = st.sampled_from([-np.inf, -2.5, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0, np.inf, np.nan]) | st.floats(-4, 4)
INTS = st.sampled_from([I64_MIN, -3, 0, 1, 2, 7]) | st.integers(-10, 10)


@settings(max_examples=200, deadline=None)
@given(st.data())
def test_segment_index_equals_digitize(data):
    if data.draw(st.booleans()):
        values = data.draw(arrays(np.float64, st.integers(0, 30), elements=FLOATS))
        edges = np.sort(data.draw(arrays(np.float64, st.integers(0, 6),
                                         elements=FLOATS.filter(lambda v: not np.isnan(v)))))
        want = np.digitize(values, edges, right=False)
        want[np.isnan(values)] = len(edges)
    else:
        values = data.draw(arrays(np.int64, st.integers(0, 30), elements=INTS))
        edges = np.sort(data.draw(arrays(np.int64, st.integers(0, 6), elements=INTS)))
        want = np.digitize(values, edges, right=False)
        want[values == I64_MIN] = 0
    got = _core.segment_index(values, edges)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, want)


def test_segment_index_threads_and_datetimes():
    rng = np.random.default_rng(0)
    values = rng.normal(size=300_000)
    values[::97] = np.nan
    edges = np.quantile(values[~np.isnan(values)], np.linspace(0.05, 0.95, 9))
    one = _core.segment_index(values, edges, n_threads=1)
    np.testing.assert_array_equal(one, _core.segment_index(values, edges, n_threads=5))
    want = np.digitize(values, edges)
    want[np.isnan(values)] = len(edges)
    np.testing.assert_array_equal(one, want)
    dates = np.array(["2020-01-01", "NaT", "2021-06-01", "2019-01-01"], dtype="datetime64[ns]")
    cut = np.array(["2020-01-01", "2021-01-01"], dtype="datetime64[ns]").view(np.int64)
    assert _core.segment_index(dates.view(np.int64), cut).tolist() == [1, 0, 2, 0]


@settings(max_examples=150, deadline=None)
@given(arrays(np.int64, st.integers(0, 40), elements=st.integers(-2, 7)), st.integers(0, 6),
       st.booleans())
def test_group_segments_is_stable_counting_sort(codes, n_groups, as_int32):
    offsets, order = _core.group_segments(codes.astype(np.int32) if as_int32 else codes, n_groups)
    assert offsets.dtype == order.dtype == np.int64
    assert len(offsets) == n_groups + 1 and offsets[0] == 0 and len(order) == offsets[-1]
    for s in range(n_groups):
        np.testing.assert_array_equal(order[offsets[s]:offsets[s + 1]], np.flatnonzero(codes == s))


SCORE_METRICS = ["MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier"]


@st.composite
def segmented(draw, labels_pred=False, probability=False):
    n = draw(st.integers(1, 40))
    y = draw(arrays(np.float64, n, elements=st.sampled_from([0.0, 1.0])))
    if labels_pred:
        pred = draw(arrays(np.float64, n, elements=st.sampled_from([0.0, 1.0])))
    elif probability:
        pred = draw(arrays(np.float64, n, elements=st.sampled_from([0.0, 0.25, 0.5, 1.0])
                           | st.floats(0, 1)))
    else:
        pred = draw(arrays(np.float64, n, elements=st.sampled_from([-1.0, 0.0, 0.5, 2.0])
                           | st.floats(-3, 3)))
    weight = (draw(arrays(np.float64, n, elements=st.floats(0.01, 5.0)))
              if draw(st.booleans()) else None)
    n_groups = draw(st.integers(1, 6))
    codes = draw(arrays(np.int64, n, elements=st.integers(-1, n_groups - 1)))
    return y, pred, weight, codes, n_groups


def reference_scores(metric, y, pred, weight, offsets, order):
    scorer = dict(zip(SCORE_METRICS, [
        score_utils.safe_mean_squared_error, score_utils.safe_mean_absolute_error,
        score_utils.safe_r2_score, score_utils.safe_accuracy_score, score_utils.safe_roc_auc_score,
        score_utils.safe_f1_score, score_utils.safe_log_loss, score_utils.safe_brier_score_loss]))[metric]
    out = []
    for s in range(len(offsets) - 1):
        idx = order[offsets[s]:offsets[s + 1]]
        out.append(scorer(y[idx], pred[idx], None if weight is None else weight[idx]))
    return np.array(out, dtype=np.float64)


def draw_case(data, metric):
    if metric in ("ACC", "F1"):
        # Predicted labels go to the engine; probabilities give NaN either way.
        return data.draw(segmented(labels_pred=data.draw(st.booleans()), probability=True))
    return data.draw(segmented(probability=metric in ("LogLoss", "Brier", "AUC") and data.draw(st.booleans())))


def check_scores(metric, case, n_threads):
    y, pred, weight, codes, n_groups = case
    offsets, order = _core.group_segments(codes, n_groups)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = reference_scores(metric, y, pred, weight, offsets, order)
        got = segment_scores(metric, y, pred, weight, offsets, order, n_threads=n_threads)
        batch = segment_scores_batch(metric, y, pred, weight, [codes], [n_groups], n_threads=n_threads)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    assert len(batch) == 1
    np.testing.assert_array_equal(batch[0], got)


@pytest.mark.parametrize("metric", SCORE_METRICS)
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_segment_scores_equal_safe_scorers(metric, data):
    check_scores(metric, draw_case(data, metric), data.draw(st.sampled_from([1, 3])))


def test_segment_scores_thread_counts_agree():
    # Enough rows that the shared score sort is split over several threads.
    rng = np.random.default_rng(3)
    n = 150_000
    y = rng.normal(size=n)
    pred = np.round(y + rng.normal(scale=0.5, size=n), 2)  # ties across chunks
    weight = rng.uniform(0.1, 2.0, size=n)
    codes = rng.integers(-1, 30, size=n)
    for metric in ("MSE", "R2", "AUC"):
        target = (y > 0).astype(float) if metric == "AUC" else y
        for w in (None, weight):
            runs = [_core.segment_scores(metric, target, pred, w, *_core.group_segments(codes, 30),
                                         n_threads=t) for t in (1, 3, 8)]
            np.testing.assert_array_equal(runs[0], runs[1])
            np.testing.assert_array_equal(runs[0], runs[2])
        check_scores(metric, (target, pred, weight, codes, 30), 4)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("metric", ["AUC", "MSE", "F1"])
def test_overlapping_segments_are_scored_on_their_own(metric):
    # A row may sit in several segments (nested slices); each is scored alone.
    rng = np.random.default_rng(5)
    y = (rng.random(300) < 0.4).astype(float)
    pred = np.round(rng.random(300), 1) if metric != "F1" else (rng.random(300) < 0.5).astype(float)
    parts = [np.arange(0, 150), np.arange(100, 200), np.arange(0, 150, 3), np.array([], np.int64)]
    order = np.concatenate(parts).astype(np.int64)
    offsets = np.concatenate([[0], np.cumsum([len(p) for p in parts])]).astype(np.int64)
    weight = rng.uniform(0.5, 2.0, 300)
    got = _core.segment_scores(metric, y, pred, weight, offsets, order)
    want = reference_scores(metric, y, pred, weight, offsets, order)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))


@pytest.mark.parametrize("metric, y, pred, weight", [
    ("MSE", [0.0, np.nan, 1.0], [0.0, 1.0, 1.0], None),           # NaN target
    ("MAE", [0.0, 2.0, 1.0], [0.0, 1.0, 1.0], [1.0, -1.0, 2.0]),  # negative weight
    ("AUC", [0.0, 2.0, 1.0, 0.0], [0.1, 0.4, 0.3, 0.2], None),    # three classes
    ("LogLoss", [0.0, 1.0, 1.0], [0.2, 1.5, 0.3], None),          # probability above 1
    ("ACC", [0.0, 1.0, 2.0], [0.0, 1.0, 2.0], None),              # multiclass labels
])
def test_out_of_domain_inputs_take_the_scorer_route(metric, y, pred, weight):
    y, pred = np.array(y), np.array(pred)
    weight = None if weight is None else np.array(weight)
    codes = np.array([0, 0, 1, 1][: len(y)])
    with pytest.raises(ValueError, match="outside the kernel's domain"):
        _core.segment_scores(metric, y, pred, weight, *_core.group_segments(codes, 2))
    with pytest.raises(ValueError, match="segment_scores_batch\\(\\): input outside the kernel's domain"):
        _core.segment_scores_batch(metric, y, pred, weight, [codes, codes], [2, 1])
    check_scores(metric, (y, pred, weight, codes, 2), 1)


def test_r2_constant_target_follows_scorer():
    y = np.full(6, 0.1)
    pred = np.array([0.1, 0.1, 0.1, 0.2, 0.1, 0.3])
    codes = np.array([0, 0, 0, 1, 1, 1])
    check_scores("R2", (y, pred, np.array([0.3, 0.7, 1.1, 1.0, 2.0, 0.5]), codes, 2), 1)


@st.composite
def batch_codes(draw, n):
    """Segmentations of n rows: codes (int64 or int32, some outside the
    range) and segment counts, zero segments and zero features included."""
    codes, n_groups = [], []
    for _ in range(draw(st.integers(0, 4))):
        g = draw(st.integers(0, 6))
        dtype = draw(st.sampled_from([np.int64, np.int32]))
        codes.append(draw(arrays(dtype, n, elements=st.integers(-3, g + 2))))
        n_groups.append(g)
    return codes, n_groups


def engine_per_segmentation(metric, y, pred, weight, codes, n_groups):
    # The domain covers every row, in a segment or not, with no segmentation too.
    _core.segment_scores(metric, y, pred, weight, np.zeros(1, np.int64), np.zeros(0, np.int64))
    return [_core.segment_scores(metric, y, pred, weight, *_core.group_segments(c, g))
            for c, g in zip(codes, n_groups)]


@pytest.mark.parametrize("metric", SCORE_METRICS)
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_segment_scores_batch_equals_segment_scores(metric, data):
    y, pred, weight, _, _ = draw_case(data, metric)
    codes, n_groups = data.draw(batch_codes(len(y)))
    n_threads = data.draw(st.sampled_from([1, 2, 5]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            want = engine_per_segmentation(metric, y, pred, weight, codes, n_groups)
        except ValueError as exc:
            assert "outside the kernel's domain" in str(exc)
            with pytest.raises(ValueError, match="outside the kernel's domain"):
                _core.segment_scores_batch(metric, y, pred, weight, codes, n_groups, n_threads)
        else:
            got = _core.segment_scores_batch(metric, y, pred, weight, codes, n_groups, n_threads)
            assert len(got) == len(want)
            for g, a, b in zip(n_groups, got, want):
                assert a.dtype == np.float64 and a.shape == (g,)
                np.testing.assert_array_equal(a, b)  # bit for bit, NaN where NaN
        # The wrapper: what segment_scores gives on each segmentation, and
        # the scorers on the rows of every segment.
        wrapped = segment_scores_batch(metric, y, pred, weight, codes, n_groups, n_threads=n_threads)
        assert len(wrapped) == len(codes)
        for c, g, got in zip(codes, n_groups, wrapped):
            offsets, order = _core.group_segments(c, g)
            np.testing.assert_array_equal(got, segment_scores(metric, y, pred, weight, offsets, order))
            want = reference_scores(metric, y, pred, weight, offsets, order)
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
            np.testing.assert_array_equal(np.isnan(got), np.isnan(want))


def test_segment_scores_batch_thread_counts_agree():
    # Enough rows that the shared score sort is split over several threads,
    # fewer and more features than threads.
    rng = np.random.default_rng(11)
    n = 150_000
    y = rng.normal(size=n)
    pred = np.round(y + rng.normal(scale=0.5, size=n), 2)  # ties across chunks
    weight = rng.uniform(0.1, 2.0, size=n)
    n_groups = [30, 7, 1, 0, 400, 12, 3, 5, 9, 2]
    codes = [rng.integers(-2, g + 2, size=n).astype(np.int32 if f % 3 == 1 else np.int64)
             for f, g in enumerate(n_groups)]
    codes[0][:1000] = 0  # one crowded segment
    for metric in ("AUC", "MSE", "R2", "F1"):
        target = (y > 0).astype(float) if metric in ("AUC", "F1") else y
        p = (pred > 0).astype(float) if metric == "F1" else pred
        for w in (None, weight):
            for k in (2, len(n_groups)):
                want = engine_per_segmentation(metric, target, p, w, codes[:k], n_groups[:k])
                for t in (1, 3, 8):
                    got = _core.segment_scores_batch(metric, target, p, w, codes[:k], n_groups[:k], n_threads=t)
                    for a, b in zip(got, want):
                        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("metric, n_rows, codes, n_groups, want", [
    ("AUC", 0, [np.zeros(0, np.int64)], [2], [[np.nan, np.nan]]),
    ("F1", 0, [np.zeros(0, np.int32)], [2], [[0.0, 0.0]]),
    ("MSE", 4, [], [], []),
    ("AUC", 4, [np.zeros(4, np.int64)], [0], [[]]),
    ("AUC", 4, [np.array([5, -1, 2, 9])], [2], [[np.nan, np.nan]]),  # every code outside
])
def test_segment_scores_batch_edges(metric, n_rows, codes, n_groups, want):
    y = np.arange(n_rows, dtype=np.float64) % 2
    for got in (_core.segment_scores_batch(metric, y, y, None, codes, n_groups),
                segment_scores_batch(metric, y, y, None, codes, n_groups)):
        assert len(got) == len(want)
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, np.array(b, dtype=np.float64))


def test_segment_scores_batch_wrapper_inputs():
    rng = np.random.default_rng(2)
    y = (rng.random(60) < 0.5).astype(float)
    pred = rng.random(60)
    wide = rng.integers(0, 4, size=(60, 3))
    codes = [wide[:, 1], wide[:, 2].astype(np.int32)]  # a strided column is copied
    got = segment_scores_batch("AUC", list(y), pred, None, codes, np.array([4, 4]))
    for c, a in zip(codes, got):
        np.testing.assert_array_equal(
            a, segment_scores("AUC", y, pred, None, *_core.group_segments(np.ascontiguousarray(c), 4)))
    # Scores of labels that are not 0/1 take the scorers, segmentation by segmentation.
    labels = y + 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = segment_scores_batch("ACC", labels, labels, None, codes[1:], np.array([4]))
    np.testing.assert_array_equal(got[0], np.ones(4))


@pytest.mark.parametrize("call, exc, fragment", [
    (lambda: segment_scores_batch("RMSE", GOOD_Y, GOOD_Y, None, [], []), ValueError, "metric"),
    (lambda: segment_scores_batch("MSE", GOOD_Y, GOOD_Y, None, [GOOD_ORDER], []), ValueError,
     "codes_list and n_groups_list must have the same length, got 1 and 0"),
    (lambda: segment_scores_batch("MSE", GOOD_Y, GOOD_Y, None, [GOOD_ORDER[:3]], [4]), ValueError,
     r"codes_list\[0\] has length 3, but y has length 4"),
    # Outside the engine's domain the codes still meet group_segments' checks.
    (lambda: segment_scores_batch("MSE", [np.nan] * 4, GOOD_Y, None, [GOOD_ORDER.astype(float)], [4]),
     TypeError, "must have dtype int64"),
    (lambda: segment_scores_batch("MSE", [np.nan] * 4, GOOD_Y, None, [GOOD_ORDER], [-1]),
     ValueError, r"'n_groups\[0\]' must be in"),
    (lambda: segment_scores_batch("MSE", GOOD_Y, GOOD_Y, None, [GOOD_ORDER.astype(np.uint8)], [4]),
     TypeError, "'codes\\[0\\]' must have dtype int64"),
])
def test_segment_scores_batch_wrapper_refuses(call, exc, fragment):
    with pytest.raises(exc, match=fragment):
        call()


FAIRNESS_METRICS = ["AIR", "SMD", "PR", "RR"]


@pytest.mark.parametrize("metric", FAIRNESS_METRICS)
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_segment_fairness_equals_calculate_metric(metric, data):
    y, pred, _, codes, n_groups = data.draw(segmented(
        labels_pred=metric in ("PR", "RR", "AIR") and data.draw(st.booleans())))
    n = len(y)
    mask_dtype = data.draw(st.sampled_from([np.uint8, bool]))  # the wrapper takes both
    protected = data.draw(arrays(np.uint8, n, elements=st.integers(0, 1))).astype(mask_dtype)
    reference = data.draw(arrays(np.uint8, n, elements=st.integers(0, 1))).astype(mask_dtype)
    favorable = data.draw(st.sampled_from([0, 1]))
    offsets, order = _core.group_segments(codes, n_groups)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = []
        for s in range(n_groups):
            idx = order[offsets[s]:offsets[s + 1]]
            try:
                want.append(equity_utils.calculate_metric(metric, y[idx], pred[idx], protected[idx],
                                                          reference[idx], favorable))
            except ValueError as exc:
                want.append(exc)
        if any(isinstance(w, ValueError) for w in want):
            with pytest.raises(ValueError):
                segment_fairness(metric, y, pred, protected, reference, favorable, offsets, order)
            return
        got = segment_fairness(metric, y, pred, protected, reference, favorable, offsets, order,
                               n_threads=data.draw(st.sampled_from([1, 3])))
    want = np.array(want, dtype=np.float64)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-10)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))


@pytest.mark.parametrize("metric", FAIRNESS_METRICS)
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_segment_fairness_of_many_groups_equals_each_group_alone(metric, data):
    """(groups, n) masks: row g is the one-group result of group g, bit for bit, in any row order."""
    y, pred, _, codes, n_groups = data.draw(segmented(
        labels_pred=metric in ("PR", "RR") or data.draw(st.booleans())))
    n = len(y)
    k = data.draw(st.integers(1, 4))
    protected = data.draw(arrays(np.uint8, (k, n), elements=st.sampled_from([0, 1, 1, 3])))
    reference = data.draw(arrays(np.uint8, (k, n), elements=st.sampled_from([0, 1, 1, 2])))
    favorable = data.draw(st.sampled_from([0, 1]))
    offsets, order = _core.group_segments(codes, n_groups)
    if data.draw(st.booleans()):
        # rows out of order inside their segments: gathered segment by segment
        order = order.copy()
        for s in range(n_groups):
            order[offsets[s]:offsets[s + 1]] = order[offsets[s]:offsets[s + 1]][::-1]
    threads = data.draw(st.sampled_from([1, 2, 5]))
    got = _core.segment_fairness(metric, y, pred, protected, reference, favorable, offsets, order,
                                 threads)
    assert got.shape == (k, n_groups)
    for g in range(k):
        want = _core.segment_fairness(metric, y, pred, protected[g].copy(), reference[g].copy(),
                                      favorable, offsets, order, 1)
        np.testing.assert_array_equal(got[g], want)


def test_segment_fairness_of_many_groups_on_large_segments():
    """Whole-number predictions are counted exactly; fractional ones summed as for one group."""
    rng = np.random.default_rng(3)
    n = 50_000
    codes = rng.integers(-1, 9, n)
    offsets, order = _core.group_segments(codes, 9)
    masks = rng.integers(0, 2, (3, n)).astype(np.uint8)
    y = rng.integers(0, 2, n).astype(float)
    for pred in (rng.integers(0, 2, n).astype(float), rng.random(n)):
        for metric in FAIRNESS_METRICS[:2]:
            for favorable in (0, 1):
                got = _core.segment_fairness(metric, y, pred, masks, 1 - masks, favorable, offsets,
                                             order, 0)
                for g in range(3):
                    np.testing.assert_array_equal(got[g], _core.segment_fairness(
                        metric, y, pred, masks[g].copy(), 1 - masks[g], favorable, offsets, order))
                    idx = order[offsets[4]:offsets[5]]
                    np.testing.assert_allclose(got[g, 4], equity_utils.calculate_metric(
                        metric, y[idx], pred[idx], masks[g][idx], 1 - masks[g][idx], favorable),
                        rtol=1e-12)


GOOD_Y = np.array([0.0, 1.0, 1.0, 0.0])
GOOD_OFFSETS = np.array([0, 2, 4])
GOOD_ORDER = np.array([0, 1, 2, 3])
MASK = np.array([1, 0, 1, 0], dtype=np.uint8)


def scores_call(**change):
    args = dict(metric="MSE", y=GOOD_Y, pred=GOOD_Y, sample_weight=None, offsets=GOOD_OFFSETS,
                order=GOOD_ORDER)
    args.update(change)
    return lambda: _core.segment_scores(*args.values())


def batch_call(**change):
    args = dict(metric="MSE", y=GOOD_Y, pred=GOOD_Y, sample_weight=None, codes=[GOOD_ORDER, GOOD_ORDER],
                n_groups=[4, 2])
    args.update(change)
    return lambda: _core.segment_scores_batch(*args.values())


def fairness_call(**change):
    args = dict(metric="AIR", y=GOOD_Y, pred=GOOD_Y, protected=MASK, reference=1 - MASK,
                favorable_label=1, offsets=GOOD_OFFSETS, order=GOOD_ORDER)
    args.update(change)
    return lambda: _core.segment_fairness(*args.values())


@pytest.mark.parametrize("call, exc, fragment", [
    (lambda: _core.segment_index(np.zeros(3, np.float32), np.zeros(1, np.float32)), TypeError,
     "'values' must have dtype float64"),
    (lambda: _core.segment_index(np.zeros(3), np.zeros(1, np.int64)), TypeError, "'inner_edges' must have dtype"),
    (lambda: _core.segment_index(np.zeros((3, 1)), np.zeros(1)), ValueError, "1-dimensional"),
    (lambda: _core.segment_index(np.zeros(6)[::2], np.zeros(1)), ValueError, "contiguous"),
    (lambda: _core.segment_index([1.0, 2.0], np.zeros(1)), TypeError, "numpy array"),
    (lambda: _core.segment_index(np.zeros(3), np.array([2.0, 1.0])), ValueError, "non-decreasing"),
    (lambda: _core.segment_index(np.zeros(3, np.int64), np.array([2, 1])), ValueError, "non-decreasing"),
    (lambda: _core.segment_index(np.zeros(3), np.array([1.0, np.nan])), ValueError, "NaN"),
    (lambda: _core.group_segments(np.zeros(3), 2), TypeError, "'codes' must have dtype int64"),
    (lambda: _core.group_segments(np.zeros((2, 2), np.int64), 2), ValueError, "1-dimensional"),
    (lambda: _core.group_segments(np.zeros(3, np.int64), 2 ** 41), ValueError, "'n_groups'"),
    (lambda: _core.group_segments(np.zeros(3, np.int64), -1), ValueError, "'n_groups'"),
    (lambda: _core.group_segments(np.zeros(3, np.int64), 2 ** 40), ValueError, "too large"),
    (scores_call(metric="RMSE"), ValueError, "'metric'"),
    (scores_call(y=GOOD_Y.astype(np.float32)), TypeError, "'y' must have dtype float64"),
    (scores_call(pred=GOOD_Y[:3]), ValueError, "'pred' has length 3"),
    (scores_call(sample_weight=np.ones(5)), ValueError, "'sample_weight' has length 5"),
    (scores_call(offsets=np.array([0, 3, 2])), ValueError, "non-decreasing"),
    (scores_call(offsets=np.array([1, 2, 4])), ValueError, "start with 0"),
    (scores_call(offsets=np.array([], np.int64)), ValueError, "start with 0"),
    (scores_call(offsets=np.array([0, 2, 5])), ValueError, "past the end"),
    (scores_call(order=np.array([0, 1, 4, 3])), ValueError, "row index 4"),
    (scores_call(order=np.array([0, 1, -1, 3])), ValueError, "row index -1"),
    (scores_call(order=np.arange(5), offsets=np.array([0, 5])), ValueError, "more than the 4 rows"),
    (scores_call(order=GOOD_ORDER.astype(np.int32)), TypeError, "'order' must have dtype int64"),
    (scores_call(offsets=GOOD_OFFSETS.reshape(1, 3)), ValueError, "1-dimensional"),
    (batch_call(metric="RMSE"), ValueError, r"segment_scores_batch\(\): argument 'metric'"),
    (batch_call(y=GOOD_Y.astype(np.float32)), TypeError, "'y' must have dtype float64"),
    (batch_call(pred=GOOD_Y[:3]), ValueError, "'pred' has length 3"),
    (batch_call(sample_weight=np.ones(5)), ValueError, "'sample_weight' has length 5"),
    (batch_call(codes=np.stack([GOOD_ORDER, GOOD_ORDER])), TypeError, "'codes' must be a list or tuple"),
    (batch_call(n_groups=4), TypeError, "'n_groups' must be a list or tuple"),
    (batch_call(n_groups=[4]), ValueError, "must have the same length, got 2 and 1"),
    (batch_call(codes=[GOOD_ORDER, GOOD_ORDER[:3]]), ValueError, r"'codes\[1\]' has length 3, but 'y' has length 4"),
    (batch_call(codes=[GOOD_ORDER, GOOD_ORDER.astype(float)]), TypeError, r"'codes\[1\]' must have dtype int64"),
    (batch_call(codes=[GOOD_ORDER, list(GOOD_ORDER)]), TypeError, r"'codes\[1\]' must be"),
    (batch_call(codes=[GOOD_ORDER, GOOD_ORDER.reshape(2, 2)]), ValueError, "1-dimensional"),
    (batch_call(codes=(GOOD_ORDER, np.arange(8)[::2])), ValueError, "contiguous"),
    (batch_call(n_groups=[4, -1]), ValueError, r"'n_groups\[1\]' must be in \[0, 2\*\*40\]"),
    (batch_call(n_groups=[2 ** 41, 1]), ValueError, r"'n_groups\[0\]' must be in"),
    (batch_call(n_groups=[2 ** 70, 1]), ValueError, r"'n_groups\[0\]' must be in"),
    (batch_call(n_groups=[2 ** 40, 1]), ValueError, "too large"),
    (batch_call(n_groups=[4, 2.0]), TypeError, r"'n_groups\[1\]' must be an int"),
    (batch_call(n_groups=[True, 2]), TypeError, r"'n_groups\[0\]' must be an int"),
    (fairness_call(metric="DI"), ValueError, "'metric'"),
    (fairness_call(protected=MASK.astype(bool)), TypeError, "'protected' must have dtype uint8"),
    (fairness_call(reference=MASK[:2]), ValueError, "'reference' has length 2"),
    (fairness_call(favorable_label=2), ValueError, "'favorable_label'"),
    (fairness_call(order=np.array([0, 1, 2, 9])), ValueError, "row index 9"),
    (fairness_call(protected=np.vstack([MASK, MASK]), reference=1 - MASK), ValueError,
     "'reference' must be 2-dimensional"),
    (fairness_call(protected=np.vstack([MASK, MASK]), reference=np.vstack([MASK])), ValueError,
     r"'reference' has shape \(1, 4\), but 'protected' has shape \(2, 4\)"),
    (fairness_call(protected=np.vstack([MASK[:3]] * 2), reference=np.vstack([MASK[:3]] * 2)),
     ValueError, "'protected' has 3 columns, but 'y' has length 4"),
    (fairness_call(protected=np.vstack([MASK] * 2).astype(float), reference=np.vstack([MASK] * 2)),
     TypeError, "'protected' must have dtype uint8"),
])
def test_bad_arguments_are_refused(call, exc, fragment):
    with pytest.raises(exc, match=fragment):
        call()
