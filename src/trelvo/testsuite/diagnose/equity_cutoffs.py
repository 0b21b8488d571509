"""Unfairness mitigation by thresholding: fairness and performance over a sweep of cut-offs."""

import numbers

import numpy as np
import pandas as pd

import figvane
from trelvo import _core
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils import cutoff_kernels
from trelvo.testsuite.utils.arg_checks import check_binary_target
from trelvo.testsuite.utils.equity_utils import calculate_metric, dataset_groups
from trelvo.testsuite.utils.score_utils import float_labels, get_scorer_funcs
from trelvo.utils.constants import REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.threads import thread_count
from trelvo.utils.typecheck import check_types

__all__ = ["EquityCutoffs"]

DEFAULT_CUTOFFS = 20


def _sweep(proba_cutoff):
    """The distinct cut-offs of ``proba_cutoff`` in their order, as the keys of the result.

    A count n (None: 20) gives k / (n + 1) for k = 1 ... n; a tuple its
    elements as a numpy array; any other iterable its own elements.
    """
    if proba_cutoff is None:
        proba_cutoff = DEFAULT_CUTOFFS
    if isinstance(proba_cutoff, (int, np.integer)):
        if proba_cutoff < 1:
            raise ValueError("proba_cutoff must be a count of at least 1 or a sequence of "
                             "cut-offs; got %r." % (proba_cutoff,))
        sweep = np.linspace(0, 1, int(proba_cutoff) + 2)[1:-1]
    elif isinstance(proba_cutoff, tuple):
        sweep = np.array(proba_cutoff)
    else:
        try:
            sweep = list(proba_cutoff)
        except TypeError:
            raise TypeError("proba_cutoff must be a count or a sequence of cut-offs; got %s."
                            % type(proba_cutoff).__name__) from None
    if len(sweep) == 0:
        raise ValueError("proba_cutoff holds no cut-off.")
    for c in sweep:
        if isinstance(c, (bool, np.bool_)) or not isinstance(c, numbers.Real):
            raise TypeError("Every cut-off must be a number; got %r." % (c,))
    # a cut-off given twice is evaluated once, at its first place
    return list(dict.fromkeys(sweep))


def _counts(proba, y, rows, known, cutoffs):
    """``cutoff_counts`` of the weight ``rows`` (None: ones) and which rows hold whole numbers.

    Rows of memberships (0 and 1; ``known[i]``: row i holds only those) go
    to the engine as bytes, the others as floats in a second call. Returns
    ``(counts, whole)``.
    """
    n = len(proba)
    members, others, ones = [], [], []
    for i, row in enumerate(rows):
        if row is None and ones:
            ones.append(i)  # the sums of ones are counted once
            continue
        if row is None:
            ones.append(i)
        if row is None or known[i]:
            members.append(i)
            continue
        row = np.asarray(row)
        if row.dtype.kind in "biuf" and bool(np.all((row == 0) | (row == 1))):
            members.append(i)
        else:
            others.append(i)
    counts = np.empty((len(cutoffs), len(rows), 4))
    whole = [True] * len(rows)
    threads = thread_count()
    if members:
        matrix = np.empty((len(members), n), dtype=np.uint8)
        # a membership is 1 where it is not 0: a comparison, faster than a cast
        flags = matrix.view(np.bool_)
        for j, i in enumerate(members):
            if rows[i] is None:
                matrix[j] = 1
            else:
                np.not_equal(rows[i], 0, out=flags[j])
        counts[:, members] = _core.cutoff_counts(np.ascontiguousarray(proba, dtype=np.float64),
                                                 np.ascontiguousarray(y, dtype=np.float64), matrix,
                                                 np.ascontiguousarray(cutoffs, dtype=np.float64),
                                                 threads)
    for i in ones[1:]:
        counts[:, i] = counts[:, ones[0]]
    if others:
        matrix = np.empty((len(others), n))
        for j, i in enumerate(others):
            matrix[j] = np.asarray(rows[i], dtype=float)
            whole[i] = _whole(matrix[j])
        counts[:, others] = cutoff_kernels.cutoff_counts(proba, y, matrix, cutoffs, threads)
    return counts, whole


def _whole(row):
    """Are all values of ``row`` whole numbers? (0/1 memberships answer fast.)"""
    return bool(np.all((row == 0) | (row == 1))) or bool(np.all(np.modf(row)[0] == 0))


class EquityCutoffs(TestBase):
    """Fairness and performance of a binary classifier's decisions at many cut-offs."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_equity_cutoffs"

    @check_types
    def run(self, group_config, favorable_label: int = 1, dataset: str = "test",
            metric: str = None, performance_metric: str = None, proba_cutoff=DEFAULT_CUTOFFS):
        """Unfairness mitigation by thresholding: fairness and performance at each cut-off.

        The model's class-1 probabilities are turned into decisions (1 above
        the cut-off, 0 at or below it) for every cut-off of the sweep; the
        fairness metric of every group and the performance metric are
        computed on the decisions, so that a cut-off trading little
        performance for less disparity can be chosen.

        Parameters
        ----------
        group_config : dict
            The fairness groups, as for the fairness test.
        favorable_label : int, default 1
            The favourable decision (1 or 0); it changes the fairness values
            only.
        dataset : str, default "test"
            The partition: "main", "train" or "test".
        metric : str, default None
            The fairness metric: "AIR", "SMD", "PR" or "RR"; None: "AIR".
        performance_metric : str, default None
            "ACC", "AUC", "F1", "LogLoss", "Brier" (or "MSE", "MAE", "R2"),
            computed on the decisions with the sample weights; None: "ACC".
        proba_cutoff : int or tuple, default 20
            A count n of evenly spaced cut-offs 1/(n+1) ... n/(n+1), or the
            cut-offs themselves in the order to evaluate them. None: 20. A
            cut-off given twice is evaluated once.

        Returns
        -------
        ValidationResult
            - key: "diagnose_equity_cutoffs"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: cut-off to {"Performance": {metric: score},
              "Fairness": {group: value}}
            - table: {"Fairness": cut-offs by groups, "Performance": the
              scores}, both indexed by "Threshold"
            - options: group name to the chart of its fairness curve and the
              performance curve over the cut-offs

        Raises
        ------
        TypeError
            An argument of the wrong type.
        ValueError
            A regression data set ("This test is only used for binary
            classification tasks."), an unknown metric, a malformed group
            configuration or an empty sweep.

        Examples
        --------
        >>> ts.diagnose_equity_cutoffs(group_config=groups, proba_cutoff=(0.3, 0.5, 0.7))
        """
        inputs = {"dataset": dataset, "favorable_label": favorable_label,
                  "group_config": group_config, "metric": metric,
                  "performance_metric": performance_metric, "proba_cutoff": proba_cutoff}
        metric = "AIR" if metric is None else metric
        performance_metric = "ACC" if performance_metric is None else performance_metric
        ds = self.dataset
        check_binary_target(ds, "The cut-off search")
        X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
        score_func = get_scorer_funcs(self.model, performance_metric)[1]
        if ds.task_type == REGRESSION:
            raise ValueError("This test is only used for binary classification tasks.")
        sweep = _sweep(proba_cutoff)
        groups = dataset_groups(ds, dataset, group_config)
        proba = np.asarray(self.model.predict_proba(X))[:, 1].astype(float)
        # text class labels as 1.0 (the greater label) and 0.0, as the scorers
        # code them, on the whole partition
        y = float_labels(np.asarray(y).ravel())[0]

        value = self._evaluate(sweep, proba, y, sample_weight, groups, metric, performance_metric,
                               favorable_label, score_func)
        fairness = pd.DataFrame([entry["Fairness"] for entry in value.values()],
                                index=list(value), columns=list(groups))
        fairness.index.name = "Threshold"
        performance = pd.DataFrame(
            {performance_metric: [entry["Performance"][performance_metric]
                                  for entry in value.values()]}, index=list(value))
        performance.index.name = "Threshold"
        options = {name: self._visualize(sweep, fairness[name].tolist(),
                                         performance[performance_metric].tolist(), metric,
                                         performance_metric, name)
                   for name in groups}
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs,
                                value=value, table={"Fairness": fairness,
                                                    "Performance": performance},
                                options=options)

    @staticmethod
    def _evaluate(sweep, proba, y, sample_weight, groups, metric, performance_metric,
                  favorable_label, score_func):
        """The value of every cut-off: sums from one engine pass, direct scoring where needed."""
        n = len(proba)
        # weight rows: both sides of every group, ones, the sample weights
        rows = [entry[side] for entry in groups.values() for side in ("protected", "reference")]
        rows += [None, sample_weight]
        # a feature-form group holds memberships by construction
        known = [not entry.get("by_weights") for entry in groups.values() for _ in range(2)]
        known += [True, False]
        y_float = np.asarray(y, dtype=float)
        binary = (bool(np.all((y_float == 0) | (y_float == 1)))
                  and favorable_label in (0, 1))
        counts, whole = None, None
        if binary:
            try:
                counts, whole = _counts(proba, y_float, rows, known, np.asarray(sweep, dtype=float))
            except ValueError:
                counts = None  # weights that are not finite: scored cut-off by cut-off
        exact_groups = [counts is not None and whole[2 * g] and whole[2 * g + 1]
                        for g in range(len(groups))]
        exact_weights = counts is not None and (sample_weight is None or whole[-1])
        n_classes = len(np.unique(y_float)) if not binary else (
            0 if n == 0 else 1 + int(y_float.min() != y_float.max()))

        value = {}
        for i, cutoff in enumerate(sweep):
            d = None
            fairness = {}
            for g, (name, entry) in enumerate(groups.items()):
                result = None
                if counts is not None:
                    result = cutoff_kernels.fairness_from_counts(
                        metric, favorable_label, counts[i, 2 * g], counts[i, 2 * g + 1],
                        counts[i, -2], exact_groups[g])
                if result is None:
                    d = cutoff_kernels.decisions(proba, cutoff) if d is None else d
                    result = calculate_metric(metric=metric, y=y, prediction=d,
                                              protected=entry["protected"],
                                              reference=entry["reference"],
                                              favorable_label=favorable_label)
                fairness[name] = result
            score = None
            if counts is not None:
                score = cutoff_kernels.score_from_counts(performance_metric, counts[i, -1],
                                                         exact_weights, n_classes)
            if score is None:
                d = cutoff_kernels.decisions(proba, cutoff) if d is None else d
                score = score_func(y=y, prediction=d, sample_weight=sample_weight)
            value[cutoff] = {"Performance": {performance_metric: score}, "Fairness": fairness}
        return value

    @staticmethod
    def _visualize(sweep, fairness, scores, metric, performance_metric, group_name):
        fairness_line = figvane.lineplot(x=sweep, y=fairness, label=metric, symbol="circle")
        fairness_line.set_yaxis(axis_name=metric, axis_type="value")
        performance_line = figvane.lineplot(x=sweep, y=scores, label=performance_metric,
                                            symbol="circle")
        performance_line.set_yaxis(axis_name=performance_metric, axis_type="value")
        fairness_line.add(performance_line, yaxis_idx=1)
        fairness_line.set_legend()
        fairness_line.set_xaxis(axis_name="Cut-off Value")
        fairness_line.set_title(group_name)
        fairness_line.set_tooltip(precision=4)
        return fairness_line.render()
