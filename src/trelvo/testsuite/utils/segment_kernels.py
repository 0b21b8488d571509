"""Per-segment scores and fairness metrics through the compiled engine.

A segmentation is ``(offsets, order)`` as ``trelvo._core.group_segments``
returns it: the rows of segment ``s`` are ``order[offsets[s]:offsets[s + 1]]``.
``segment_scores`` and ``segment_fairness`` give, for every segment, what the
package's own per-segment computation gives (the ``safe_*`` scorers of
``score_utils`` and ``equity_utils.calculate_metric``). Inputs the engine
covers are computed there in one pass; any other input (NaN or infinite
values, weights that are not positive, labels other than 0 and 1,
probabilities outside [0, 1], ...) and the few segments whose result hinges
on rounding (a constant target under R2, a constant prediction under SMD)
take the per-segment Python route, so values and errors (warnings aside) are
the same either way.
"""

from __future__ import annotations

import numpy as np

from trelvo import _core
from trelvo.testsuite.utils import equity_utils, score_utils

__all__ = ["segment_scores", "segment_scores_batch", "segment_fairness", "fairness_scorer"]

_SCORERS = {
    "MSE": score_utils.safe_mean_squared_error,
    "MAE": score_utils.safe_mean_absolute_error,
    "R2": score_utils.safe_r2_score,
    "ACC": score_utils.safe_accuracy_score,
    "AUC": score_utils.safe_roc_auc_score,
    "F1": score_utils.safe_f1_score,
    "LogLoss": score_utils.safe_log_loss,
    "Brier": score_utils.safe_brier_score_loss,
}


def _float_vector(values):
    arr = np.asarray(values)
    if arr.ndim != 1 or arr.dtype.kind not in "biuf":
        return None
    return np.ascontiguousarray(arr, dtype=np.float64)


def _is_labels(values):
    return bool(np.all((values == 0) | (values == 1)))


def _segments(offsets, order):
    offsets = np.asarray(offsets)
    order = np.asarray(order)
    return [order[offsets[s]:offsets[s + 1]] for s in range(len(offsets) - 1)]


def _constant_segments(values, offsets, order):
    """Indices of the non-empty segments whose ``values`` are all equal."""
    offsets = np.asarray(offsets, dtype=np.int64)
    sizes = np.diff(offsets)
    filled = np.flatnonzero(sizes > 0)
    if len(filled) == 0:
        return filled
    ordered = values[np.asarray(order, dtype=np.int64)[: offsets[-1]]]
    starts = offsets[filled]
    low = np.minimum.reduceat(ordered, starts)
    high = np.maximum.reduceat(ordered, starts)
    return filled[low == high]


def _as_membership(mask):
    """A 0/1 float mask as uint8 (the engine's form); anything else as it is."""
    mask = np.asarray(mask)
    if mask.dtype.kind == "f" and mask.ndim == 1 and bool(np.all((mask == 0) | (mask == 1))):
        return mask.astype(np.uint8)
    return mask


def _outside_domain(exc):
    return "outside the kernel's domain" in str(exc)


def _scorer(metric):
    scorer = _SCORERS.get(metric) if isinstance(metric, str) else None
    if scorer is None:
        raise ValueError(score_utils.INVALID_METRIC_MESSAGE)
    return scorer


def _engine_inputs(y, pred, sample_weight):
    """Float64 copies of the inputs for the engine, or None when they are not
    numeric vectors of one length (those take the per-segment route)."""
    y_f, pred_f = _float_vector(y), _float_vector(pred)
    w_f = None if sample_weight is None else _float_vector(sample_weight)
    if (y_f is None or pred_f is None or len(y_f) != len(pred_f)
            or (sample_weight is not None and (w_f is None or len(w_f) != len(y_f)))):
        return None
    return y_f, pred_f, w_f


def _call_engine(kernel, *args):
    """``kernel(*args)``, or None when the input is outside its domain."""
    try:
        return kernel(*args)
    except ValueError as exc:
        # The engine covers finite values, positive weights and 0/1
        # labels; anything else is scored segment by segment.
        if not _outside_domain(exc):
            raise
    return None


def _scorer_route(scorer, y, pred, sample_weight, offsets, order):
    weights = None if sample_weight is None else np.asarray(sample_weight)
    return np.array([scorer(y[idx], pred[idx], None if weights is None else weights[idx])
                     for idx in _segments(offsets, order)], dtype=np.float64)


def _fix_constant_r2(out, scorer, y, pred, sample_weight, offsets, order):
    """Rescore, in place, the R2 segments with a constant target.

    With a constant target the scorer's result depends on whether its own
    rounding leaves an exactly zero spread. ``y``, ``pred`` and
    ``sample_weight`` are the float64 vectors the engine scored.
    """
    offsets = np.asarray(offsets, dtype=np.int64)
    order = np.asarray(order, dtype=np.int64)
    for s in _constant_segments(y, offsets, order):
        idx = order[offsets[s]:offsets[s + 1]]
        out[s] = scorer(y[idx], pred[idx], None if sample_weight is None else sample_weight[idx])


def segment_scores(metric, y, pred, sample_weight, offsets, order, n_threads: int = 0):
    """The score ``metric`` on the rows of every segment, as a float64 array.

    Entry ``s`` equals ``score_utils``' safe scorer of ``metric`` called on
    ``y[idx]``, ``pred[idx]`` and ``sample_weight[idx]`` (or None) for
    ``idx = order[offsets[s]:offsets[s + 1]]``: NaN where that scorer fails
    (an empty segment, a single class under AUC, probabilities under ACC or
    F1). Values computed by the engine agree with the scorer to about 1e-12
    relative.

    Raises:
        ValueError: ``metric`` is not one of the eight names, or ``offsets``
            and ``order`` do not describe segments of the rows.
    """
    scorer = _scorer(metric)
    inputs = _engine_inputs(y, pred, sample_weight)
    out = None if inputs is None else _call_engine(
        _core.segment_scores, metric, *inputs, np.ascontiguousarray(offsets, dtype=np.int64),
        np.ascontiguousarray(order, dtype=np.int64), n_threads)
    if out is None:
        return _scorer_route(scorer, y, pred, sample_weight, offsets, order)
    if metric == "R2":
        _fix_constant_r2(out, scorer, *inputs, offsets, order)
    return out


def segment_scores_batch(metric, y, pred, sample_weight, codes_list, n_groups_list, n_threads: int = 0):
    """``segment_scores`` over many segmentations of the same rows, as a list of float64 arrays.

    ``codes_list[f]`` (1-D int64 or int32, one code per row of ``y``) and
    ``n_groups_list[f]`` give segmentation ``f`` as ``_core.group_segments``
    takes them: a code outside ``[0, n_groups_list[f])`` puts the row in no
    segment. Entry ``f`` of the result equals ``segment_scores(metric, y,
    pred, sample_weight, *_core.group_segments(codes_list[f],
    n_groups_list[f]))``. Under AUC the engine sorts ``pred`` once for the
    whole batch.

    Raises:
        TypeError: a code array is not an int64 or int32 array.
        ValueError: ``metric`` is not one of the eight names; the two lists
            differ in length; a code array is not 1-D or differs from ``y``
            in length; a segment count is negative or above 2**40.
    """
    scorer = _scorer(metric)
    codes_list = [np.ascontiguousarray(codes) if isinstance(codes, np.ndarray) else codes
                  for codes in codes_list]
    n_groups_list = list(n_groups_list)
    if len(codes_list) != len(n_groups_list):
        raise ValueError(f"segment_scores_batch(): codes_list and n_groups_list must have the same length, "
                         f"got {len(codes_list)} and {len(n_groups_list)}")
    n_rows = len(y)
    for f, codes in enumerate(codes_list):
        if np.ndim(codes) == 1 and len(codes) != n_rows:
            raise ValueError(f"segment_scores_batch(): codes_list[{f}] has length {len(codes)}, "
                             f"but y has length {n_rows}")
    inputs = _engine_inputs(y, pred, sample_weight)
    outs = None if inputs is None else _call_engine(
        _core.segment_scores_batch, metric, *inputs, codes_list, n_groups_list, n_threads)
    if outs is None:
        return [_scorer_route(scorer, y, pred, sample_weight, *_core.group_segments(codes, n_groups))
                for codes, n_groups in zip(codes_list, n_groups_list)]
    if metric == "R2":
        for out, codes, n_groups in zip(outs, codes_list, n_groups_list):
            _fix_constant_r2(out, scorer, *inputs, *_core.group_segments(codes, n_groups))
    return outs


def fairness_scorer(metric, y, pred, protected, reference, favorable_label):
    """``segment_fairness`` with the inputs checked once: a function of ``(offsets, order[, n_threads])``.

    A slicing test that scores many segmentations of the same rows and
    groups converts and checks the inputs once and calls the result for each.
    """
    y_f, pred_f = _float_vector(y), _float_vector(pred)
    masks = [_as_membership(m) for m in (protected, reference)]
    in_domain = (
        metric in equity_utils.FAIRNESS_METRICS
        and type(favorable_label) is int and favorable_label in (0, 1)
        and y_f is not None and pred_f is not None and len(y_f) == len(pred_f)
        and all(m.ndim == 1 and len(m) == len(pred_f) and m.dtype.kind in "biu"
                and np.all((m >= 0) & (m <= 255)) for m in masks)
        and bool(np.all(np.isfinite(pred_f)))
    )
    if in_domain and metric in ("PR", "RR"):
        in_domain = bool(np.all(np.isfinite(y_f))) and _is_labels(y_f) and _is_labels(pred_f)

    def per_segment(offsets, order):
        return np.array([equity_utils.calculate_metric(metric, y[idx], pred[idx], protected[idx],
                                                       reference[idx], favorable_label)
                         for idx in _segments(offsets, order)], dtype=np.float64)

    if not in_domain:
        return lambda offsets, order, n_threads=0: per_segment(offsets, order)
    prot, ref = (np.ascontiguousarray(m, dtype=np.uint8) for m in masks)

    def score(offsets, order, n_threads=0):
        offsets = np.ascontiguousarray(offsets, dtype=np.int64)
        order = np.ascontiguousarray(order, dtype=np.int64)
        out = _core.segment_fairness(metric, y_f, pred_f, prot, ref, favorable_label, offsets,
                                     order, n_threads)
        if metric == "SMD":
            # A constant prediction: the result hinges on the rounding of the
            # standard deviation, so it is left to the per-segment route.
            for s in _constant_segments(pred_f, offsets, order):
                idx = order[offsets[s]:offsets[s + 1]]
                out[s] = equity_utils.calculate_metric(metric, y[idx], pred[idx], protected[idx],
                                                       reference[idx], favorable_label)
        return out

    return score


def segment_fairness(metric, y, pred, protected, reference, favorable_label, offsets, order,
                     n_threads: int = 0):
    """The fairness metric on the rows of every segment, as a float64 array.

    Entry ``s`` equals ``equity_utils.calculate_metric(metric, y[idx],
    pred[idx], protected[idx], reference[idx], favorable_label)`` for
    ``idx = order[offsets[s]:offsets[s + 1]]``. ``protected`` and
    ``reference`` are the groups' row masks (the engine takes them as uint8;
    other weights take the per-segment route). Errors are those of
    ``calculate_metric``.
    """
    return fairness_scorer(metric, y, pred, protected, reference, favorable_label)(
        offsets, order, n_threads)
