"""Unfairness mitigation by thresholding: fairness and performance over a sweep of cut-offs."""

import numbers

import numpy as np
import pandas as pd

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils import cutoff_kernels
from trelvo.testsuite.utils.equity_utils import calculate_metric, parse_group_config
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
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
        X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
        protected_data = ds.get_protected_data(dataset=dataset)
        score_func = get_scorer_funcs(self.model, performance_metric)[1]
        if ds.task_type == REGRESSION:
            raise ValueError("This test is only used for binary classification tasks.")
        sweep = _sweep(proba_cutoff)
        groups = parse_group_config(data=protected_data, feature_names=ds.protected_feature_names,
                                    group_config=group_config)
        proba = np.asarray(self.model.predict_proba(X))[:, 1].astype(float)
        y = np.asarray(y).ravel()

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
        weights = np.empty((2 * len(groups) + 2, n))
        for g, entry in enumerate(groups.values()):
            weights[2 * g] = np.asarray(entry["protected"], dtype=float)
            weights[2 * g + 1] = np.asarray(entry["reference"], dtype=float)
        weights[-2] = 1.0
        weights[-1] = 1.0 if sample_weight is None else np.asarray(sample_weight, dtype=float)
        y_float = np.asarray(y, dtype=float)
        binary = (bool(np.all((y_float == 0) | (y_float == 1)))
                  and favorable_label in (0, 1))
        counts = None
        if binary:
            try:
                counts = cutoff_kernels.cutoff_counts(proba, y_float, weights,
                                                      np.asarray(sweep, dtype=float),
                                                      thread_count())
            except ValueError:
                counts = None  # weights that are not finite: scored cut-off by cut-off
        exact_groups = [counts is not None and _whole(weights[2 * g]) and _whole(weights[2 * g + 1])
                        for g in range(len(groups))]
        exact_weights = counts is not None and (sample_weight is None or _whole(weights[-1]))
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
