"""Metrics of cut-off decisions from the engine's sums, against the direct computations."""

import math
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from trelvo.testsuite.utils import cutoff_kernels
from trelvo.testsuite.utils.equity_utils import calculate_metric
from trelvo.testsuite.utils.score_utils import get_scorer_funcs

FAIRNESS = ["AIR", "SMD", "PR", "RR"]
SCORES = ["ACC", "AUC", "F1", "LogLoss", "Brier", "MSE", "MAE", "R2"]
PROBAS = st.sampled_from([0.0, 0.2, 0.4, 0.5, 0.6, 0.8, 1.0, np.nan])
CUTOFFS = st.sampled_from([-0.1, 0.0, 0.2, 0.45, 0.5, 0.7, 0.9, 1.0, np.nan])
# Fractional weights: zeros, tiny and large ones beside ordinary values, so
# that differences of sums can lose most of their digits.
FRACTIONS = (st.sampled_from([0.0, 0.0, 1.0, 0.5, 1e-3, 1e-7, 1e3, 1e7])
             | st.floats(0, 3, allow_subnormal=False))


class Model:
    """Enough of an estimator for ``get_scorer_funcs``."""

    def predict(self, X):
        raise NotImplementedError

    def predict_proba(self, X):
        raise NotImplementedError


def same(got, want):
    """Equal within 1e-12 (relative), NaN equal to NaN."""
    if np.isnan(want):
        return np.isnan(got)
    return math.isclose(got, want, rel_tol=1e-12, abs_tol=0.0)


def whole(values):
    return bool(np.all(values == np.round(values)))


@st.composite
def decisions_of_a_sweep(draw, max_rows=30):
    """(y, proba, cut-off, decisions) as the cut-off sweep sees them."""
    n = draw(st.integers(0, max_rows))
    y = draw(arrays(np.int64, n, elements=st.integers(0, 1)))
    proba = draw(arrays(np.float64, n, elements=PROBAS))
    cutoff = draw(CUTOFFS)
    return y, proba, cutoff, cutoff_kernels.decisions(proba, cutoff)


@st.composite
def weight_rows(draw, n, fractional):
    if fractional:
        return draw(arrays(np.float64, n, elements=FRACTIONS))
    return draw(arrays(np.float64, n, elements=st.sampled_from([0.0, 1.0])))


@settings(max_examples=500, deadline=None)
@given(st.data(), st.sampled_from(FAIRNESS), st.sampled_from([0, 1]), st.booleans())
def test_fairness_from_counts_equals_calculate_metric(data, metric, favorable_label, fractional):
    y, proba, cutoff, d = data.draw(decisions_of_a_sweep())
    n = len(y)
    protected = data.draw(weight_rows(n, fractional))
    reference = data.draw(weight_rows(n, fractional))
    # exact only when the sums are whole numbers; False is always allowed
    exact = whole(protected) and whole(reference) and data.draw(st.booleans())
    counts = cutoff_kernels.cutoff_counts(proba, y, np.vstack([protected, reference, np.ones(n)]),
                                          np.array([cutoff]))[0]
    got = cutoff_kernels.fairness_from_counts(metric, favorable_label, counts[0], counts[1],
                                              counts[2], exact)
    if not fractional:
        # 0/1 memberships are exact: only PR and RR may leave a value to the direct route
        assert got is not None or metric in ("PR", "RR") or not exact
    if got is None:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = calculate_metric(metric=metric, y=y, prediction=d, protected=protected,
                                reference=reference, favorable_label=favorable_label)
    assert same(got, want), (got, want)


@settings(max_examples=500, deadline=None)
@given(st.data(), st.sampled_from(SCORES), st.sampled_from(["none", "integer", "fractional"]))
def test_score_from_counts_equals_the_safe_scorer(data, metric, weighting):
    y, proba, cutoff, d = data.draw(decisions_of_a_sweep())
    n = len(y)
    sample_weight = {
        "none": lambda: None,
        "integer": lambda: data.draw(arrays(np.int64, n, elements=st.integers(1, 6))),
        "fractional": lambda: data.draw(arrays(np.float64, n, elements=FRACTIONS.filter(lambda v: v > 0))),
    }[weighting]()
    row = np.ones(n) if sample_weight is None else np.asarray(sample_weight, dtype=float)
    exact = whole(row) and data.draw(st.booleans())
    counts = cutoff_kernels.cutoff_counts(proba, y, row[None], np.array([cutoff]))[0, 0]
    got = cutoff_kernels.score_from_counts(metric, counts, exact, len(np.unique(y)))
    if got is None:
        return
    scorer = get_scorer_funcs(Model(), metric)[1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = scorer(y=y, prediction=d, sample_weight=sample_weight)
    assert same(got, want), (got, want)


@pytest.mark.parametrize("metric", SCORES)
def test_score_from_counts_covers_unweighted_two_class_decisions(metric):
    # whole weights, both classes, both decisions: every metric comes from the sums
    y = np.array([0, 1, 1, 0, 1, 0, 1])
    d = np.array([0, 1, 0, 1, 1, 0, 1])
    counts = cutoff_kernels.cutoff_counts(d.astype(float), y, np.ones((1, 7)), np.array([0.5]))[0, 0]
    got = cutoff_kernels.score_from_counts(metric, counts, True, 2)
    assert got is not None
    want = get_scorer_funcs(Model(), metric)[1](y=y, prediction=d, sample_weight=None)
    assert same(got, want), (got, want)


@pytest.mark.parametrize("metric", FAIRNESS)
@pytest.mark.parametrize("favorable_label", [0, 1])
def test_fairness_from_counts_covers_whole_memberships(metric, favorable_label):
    y = np.array([0, 1, 1, 0, 1, 0, 1, 1])
    d = np.array([0, 1, 0, 1, 1, 0, 1, 0])
    protected = np.array([1.0, 1, 1, 1, 0, 0, 0, 0])
    counts = cutoff_kernels.cutoff_counts(d.astype(float), y,
                                          np.vstack([protected, 1 - protected, np.ones(8)]),
                                          np.array([0.5]))[0]
    got = cutoff_kernels.fairness_from_counts(metric, favorable_label, *counts, True)
    assert got is not None
    want = calculate_metric(metric=metric, y=y, prediction=d, protected=protected,
                            reference=1 - protected, favorable_label=favorable_label)
    assert same(got, want), (got, want)


def skewed_case(kind, n=333_333):
    """Many rows whose scores hinge on a handful of them."""
    y = np.ones(n, dtype=np.int64)
    if kind == "few negatives":
        y[:3] = 0
        d = y.copy()
        d[:1], d[5:9] = 1, 0
    elif kind == "few positives":
        y[3:] = 0
        d = y.copy()
        d[:1], d[5:9] = 0, 1
    else:  # decisions opposite to the labels but for one true positive and one true negative
        y[n // 2:] = 0
        d = 1 - y
        d[0], d[n // 2] = 1, 0
    return y, d


@pytest.mark.parametrize("metric", SCORES)
@pytest.mark.parametrize("kind", ["few negatives", "few positives", "opposite"])
def test_score_from_counts_on_scores_hinging_on_few_rows(metric, kind):
    y, d = skewed_case(kind)
    counts = cutoff_kernels.cutoff_counts(d.astype(float), y, np.ones((1, len(y))), np.array([0.5]))[0, 0]
    got = cutoff_kernels.score_from_counts(metric, counts, True, 2)
    if got is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = get_scorer_funcs(Model(), metric)[1](y=y, prediction=d, sample_weight=None)
        assert same(got, want), (got, want)
