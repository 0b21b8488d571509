"""Fairness and performance of 0/1 decisions over a sweep of probability cut-offs.

The decisions at cut-off c are d = 1 where the probability exceeds c, else 0
(a NaN probability decides 0). Every metric of the package on such decisions
is a function of four weighted sums per weight row w: the total weight Σw,
the weight of the positive decisions Σw·d, the weight of the positive labels
Σw·y and of the true positives Σw·d·y. ``cutoff_counts`` gives them for every
cut-off and weight row; ``fairness_from_counts`` and ``score_from_counts``
turn them into the values that ``equity_utils.calculate_metric`` and the
``score_utils`` scorers give on the decisions themselves. Where a value hinges
on the rounding of a difference of sums, or on an undefined case the scorer
settles its own way, they return None and the caller scores the decisions
directly.
"""

from __future__ import annotations

import numpy as np

from trelvo import _core

__all__ = ["cutoff_counts", "cutoff_counts_reference", "fairness_from_counts",
           "score_from_counts", "decisions"]

# A difference of sums within this share of the total weight is left to the
# direct computation. Each sum of fractional weights carries a rounding of a
# few units in the last place of the total (the direct route's differ), so a
# difference of at least 1% of the total keeps the value within about 1e-13
# (relative) of the direct one, ratios of such values within 1e-12.
_CANCELLATION = 1e-2
# Whole-number weights give exact sums while the totals stay below this.
_EXACT_LIMIT = 2.0 ** 53
_EPS = np.finfo(np.float64).eps
_LOSS_RIGHT = -np.log(1 - _EPS)
_LOSS_WRONG = -np.log(_EPS)


def decisions(proba, cutoff):
    """The 0/1 decisions at ``cutoff``: 1 where ``proba`` exceeds it."""
    return (np.asarray(proba) > cutoff).astype(int)


def cutoff_counts_reference(proba, y, weights, cutoffs):
    """``cutoff_counts`` by the literal loop over cut-offs and weight rows."""
    proba = np.asarray(proba, dtype=float)
    y = np.asarray(y, dtype=float)
    weights = np.atleast_2d(np.asarray(weights, dtype=float))
    out = np.empty((len(cutoffs), weights.shape[0], 4))
    for i, c in enumerate(cutoffs):
        d = (proba > c).astype(float)
        for j, w in enumerate(weights):
            out[i, j] = (w.sum(), (w * d).sum(), (w * y).sum(), (w * d * y).sum())
    return out


def cutoff_counts(proba, y, weights, cutoffs, n_threads: int = 0):
    """The four sums of every weight row at every cut-off, shape (cut-offs, rows, 4).

    ``proba`` and ``y`` are 1-D of length n, ``weights`` is (rows, n),
    ``cutoffs`` 1-D. Entry [i, j] is (Σw, Σw·d, Σw·y, Σw·d·y) for the weight
    row j and the decisions d at cut-off i. One pass over the rows in the
    compiled engine (``trelvo._core.cutoff_counts``) serves every cut-off;
    the sums are compensated, so they agree with ``cutoff_counts_reference``
    to a few units in the last place (exactly for whole numbers), and do not
    depend on ``n_threads``. ``y`` and the weights must be finite
    (ValueError otherwise).
    """
    proba = np.ascontiguousarray(proba, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    weights = np.ascontiguousarray(np.atleast_2d(np.asarray(weights, dtype=np.float64)))
    cutoffs = np.ascontiguousarray(cutoffs, dtype=np.float64)
    return _core.cutoff_counts(proba, y, weights, cutoffs, int(n_threads))


# The sums (by position in (W, D, Y, DY)) each ratio metric divides.
_USES = {"AIR": (1,), "PR": (1, 3), "RR": (2, 3)}


def _side(sums, favorable_label, exact, uses):
    """(W, D, Y, DY) of one side with the favourable outcome as the positive one.

    None when a sum in ``uses`` is a difference that may be mostly rounding.
    """
    W, D, Y, DY = sums
    if favorable_label == 1:
        return W, D, Y, DY
    flipped = (W, W - D, W - Y, W - D - Y + DY)
    if not exact and any(abs(flipped[i]) <= _CANCELLATION * abs(W) for i in uses):
        return None
    return flipped


def _smd(favorable_label, protected, reference, everyone, exact):
    n, k = everyone[0], everyone[1]
    if n < 2:
        return np.nan
    std = np.sqrt(k * (n - k) / (n * (n - 1))) if 0 < k < n else 0.0
    if not std > 0 or not (protected[0] > 0 and reference[0] > 0):
        return np.nan
    means = [s[1] / s[0] for s in (protected, reference)]
    difference = means[0] - means[1]
    # Two means of fractional weights that are close differ mostly by their
    # rounding, unless no row of either side is decided 1 (both exactly 0).
    if (not exact and not (protected[1] == 0 and reference[1] == 0)
            and abs(difference) <= _CANCELLATION * max(abs(means[0]), abs(means[1]))):
        return None
    sign = 1.0 if favorable_label == 1 else -1.0
    return sign * difference / std * 100


def fairness_from_counts(metric, favorable_label, protected, reference, everyone, exact):
    """The fairness metric of the decisions from the sums of the two sides.

    ``everyone`` holds the sums of a row of ones (all rows, unweighted).
    ``exact``: the weights are whole numbers, so the sums are exact (while
    they stay below 2**53). The weights are taken to be non-negative. None
    where the value must be computed on the decisions.
    """
    exact = exact and max(abs(protected[0]), abs(reference[0])) < _EXACT_LIMIT
    if metric == "SMD":
        return _smd(favorable_label, protected, reference, everyone, exact)
    if metric not in _USES:
        return None
    sides = [_side(s, favorable_label, exact, _USES[metric]) for s in (protected, reference)]
    if sides[0] is None or sides[1] is None:
        return None
    values = []
    for W, D, Y, DY in sides:
        if not W > 0:
            values.append(np.nan)
        elif metric == "AIR":
            values.append(D / W)
        elif metric == "PR":
            values.append(DY / D if D > 0 else 0.0)
        else:
            values.append(DY / Y if Y > 0 else 0.0)
    return values[0] / values[1] if values[1] > 0 else np.nan


def score_from_counts(metric, sums, exact, y_classes):
    """A performance score of the decisions from the sums of the sample-weight row.

    ``y_classes`` is the number of distinct labels; ``exact`` as for
    ``fairness_from_counts``, and the weights are taken to be non-negative. None
    where the scorer must be called on the decisions.
    """
    W, D, Y, DY = sums
    if not W > 0 or y_classes < 2:
        return None
    exact = exact and W < _EXACT_LIMIT
    wrong = D + Y - 2 * DY
    right = W - wrong
    if not exact and (abs(wrong) <= _CANCELLATION * W or abs(right) <= _CANCELLATION * W):
        return None
    if metric == "ACC":
        return right / W
    if metric in ("MSE", "MAE", "Brier"):
        return wrong / W
    if metric == "LogLoss":
        return (right * _LOSS_RIGHT + wrong * _LOSS_WRONG) / W
    if metric == "F1":
        return 2 * DY / (D + Y) if D + Y > 0 else None
    if metric == "AUC":
        positives, negatives = Y, W - Y
        if not (positives > 0 and negatives > (0 if exact else _CANCELLATION * W)):
            return None
        tp, fp = DY, D - DY
        area = tp * (negatives - fp) + 0.5 * (tp * fp + (positives - tp) * (negatives - fp))
        auc = area / (positives * negatives)
        # The scorer's own rounding (a trapezoid over rates near 1) is a few
        # units in the last place of 1: too much for an area close to 0.
        return auc if auc > _CANCELLATION else None
    if metric == "R2":
        # The spread of y around its weighted mean, as the scorer takes it:
        # the mean rounded first, then the two labels' squared deviations.
        mean = Y / W
        total = (W - Y) * mean * mean + Y * (1 - mean) * (1 - mean)
        if not total > (0 if exact else _CANCELLATION * W):
            return None
        r2 = 1 - wrong / total
        # 1 - a ratio close to 1 is mostly rounding
        return r2 if abs(r2) > _CANCELLATION or wrong == 0 else None
    return None
