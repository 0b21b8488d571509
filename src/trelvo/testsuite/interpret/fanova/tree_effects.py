"""Main effects and pairwise interactions of shallow tree ensembles.

A reader flattens a model's trees into leaf records: the range of every
feature split on a leaf's path and the leaf's value (a constant, or a linear
model). With trees of depth two at most a leaf splits on one or two features,
so its record adds to one main effect or one pairwise interaction. An effect
is kept on a grid: a boundary array per feature (ascending, from -inf to
+inf) and a value per interval (main effect) or per cell (interaction). The
engine adds the leaves into the cells and evaluates the effects on rows.

Purification moves what an interaction holds of each of its features alone
into their main effects (weighted row and column means over the cells, the
weights being the cells' shares of a sample of the fitting rows) until the
means are below the tolerance, and moves each main effect's mean into the
intercept. Effects plus intercept give the same prediction before and after.
"""

from __future__ import annotations

import math

import numpy as np

from trelvo import _core
from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME

__all__ = ["TreeEffectsBase", "boundaries", "interval_index", "PAIR_JOIN"]

PAIR_JOIN = " & "
MAIN, PAIR = EFFECT_NAME[1], EFFECT_NAME[2]
_MAX_ROUNDS = 100


def boundaries(bounds) -> np.ndarray:
    """The distinct values of ``bounds`` together with -inf and +inf, ascending."""
    values = np.asarray(list(bounds) + [-math.inf, math.inf], dtype=float)
    return np.unique(values)


def interval_index(edges, x, right_include: bool) -> np.ndarray:
    """Interval of every x: (b[i], b[i+1]] with ``right_include``, else [b[i], b[i+1])."""
    side = "left" if right_include else "right"
    index = np.searchsorted(edges, x, side=side) - 1
    return np.clip(index, 0, len(edges) - 2)


def as_compared(x, float32: bool) -> np.ndarray:
    """``x`` as a reader compares it with the splits: rounded to float32 (and back) when
    ``float32``, as the engine's evaluator does; beyond the float32 range a value rounds
    to the largest float32 or to infinity, as IEEE rounding has it."""
    x = np.asarray(x, dtype=float)
    if not float32:
        return x
    with np.errstate(over="ignore"):
        return x.astype(np.float32).astype(float)


def _positions(edges, values) -> np.ndarray:
    return np.searchsorted(edges, np.asarray(values, dtype=float)).astype(np.int64)


def _feature_index(key: str) -> int:
    return int(key[1:])


class TreeEffectsBase:
    """Fits effects from a reader's leaf records; ``effects_`` and ``intercept_`` after ``fit``.

    Subclasses implement ``_leaf_flatting()`` -> (leaf records, intercept)
    and ``_build_effects(leaf records)``, and set ``RIGHT_INCLUDE`` (a leaf's
    range includes its upper bound) and ``FLOAT32`` (compare inputs rounded
    to float32).
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False
    LINEAR = False

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=1e-3,
                 sample_size=1000):
        self.model = model
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.purification = purification
        self.tolerance = float(tolerance)
        self.sample_size = sample_size

    # -- fitting ----------------------------------------------------------------------------

    def fit(self, X):
        """Read the model's trees into effects, purified on a sample of ``X``; returns self."""
        X = np.asarray(X, dtype=float)
        self.n_features_in_ = X.shape[1]
        self.effects_ = {MAIN: {}, PAIR: {}}
        leaf_nodes, intercept = self._leaf_flatting()
        self.leaf_nodes_ = list(leaf_nodes)
        self.intercept_ = float(intercept)
        self._build_effects(self.leaf_nodes_)
        self._order_effects()
        if self.purification:
            self._purify(self._sample(X))
        self._packed = None
        self._packed_one = None
        return self

    def _sample(self, X):
        if self.sample_size is not None and X.shape[0] > self.sample_size:
            rows = np.random.default_rng(0).choice(X.shape[0], self.sample_size, replace=False)
            return X[np.sort(rows)]
        return X

    def _name(self, fidx):
        if len(fidx) == 1:
            return str(self.feature_names[fidx[0]])
        return str(self.feature_names[fidx[0]]) + PAIR_JOIN + str(self.feature_names[fidx[1]])

    def _order_effects(self):
        """Main effects by feature index, interactions by their (first, second) indexes."""
        for group in (MAIN, PAIR):
            entries = self.effects_.get(group, {})
            self.effects_[group] = dict(sorted(entries.items(),
                                               key=lambda item: tuple(item[1]["fidx"])))

    # -- evaluation ---------------------------------------------------------------------------

    def _effect_list(self):
        return list(self.effects_[MAIN].items()) + list(self.effects_[PAIR].items())

    def _pack(self, entries):
        """The effects ``entries`` as the flat arrays of the engine's evaluator."""
        f1, f2, b1, b2, params = [], [], [[]], [[]], [[]]
        for entry in entries:
            fidx = entry["fidx"]
            f1.append(fidx[0])
            if len(fidx) == 1:
                f2.append(-1)
                b1.append(entry["splits"])
                b2.append(np.empty(0))
                if self.LINEAR:
                    cells = np.column_stack([entry["coef"], entry["intercept"]])
                else:
                    cells = entry["values"]
            else:
                f2.append(fidx[1])
                b1.append(entry["splits1"])
                b2.append(entry["splits2"])
                if self.LINEAR:
                    cells = np.stack([entry["coef1"], entry["coef2"], entry["intercept"]], axis=-1)
                else:
                    cells = entry["values"]
            params.append(np.ravel(cells))
        offsets = [np.cumsum([0] + [len(part) for part in parts[1:]]).astype(np.int64)
                   for parts in (b1, b2, params)]
        flat = [np.concatenate([np.asarray(p, dtype=float) for p in parts]) for parts in
                (b1, b2, params)]
        return (np.asarray(f1, dtype=np.int64), np.asarray(f2, dtype=np.int64),
                flat[0], offsets[0], flat[1], offsets[1], flat[2], offsets[2])

    def _evaluate(self, X, packed) -> np.ndarray:
        X = np.ascontiguousarray(np.asarray(X, dtype=float))
        f1, f2, b1, o1, b2, o2, params, po = packed
        if f1.size == 0:
            return np.zeros((X.shape[0], 0))
        return _core.effect_eval(X, f1, f2, b1, o1, b2, o2, params, po, self.LINEAR,
                                 self.RIGHT_INCLUDE, self.FLOAT32)

    def predict_effects(self, X) -> np.ndarray:
        """Every effect on every row of ``X``: rows x effects, main effects first."""
        if getattr(self, "_packed", None) is None:
            self._packed = self._pack([entry for _, entry in self._effect_list()])
        return self._evaluate(X, self._packed)

    def _predict_effect(self, X, fidx):
        """The effect of the feature position ``fidx`` (main) or of the pair ``fidx`` on X;
        zero on every row for an effect the model does not have."""
        wanted = tuple(sorted(int(i) for i in np.ravel(fidx)))
        if getattr(self, "_packed_one", None) is None:
            self._packed_one = {}
        if wanted not in self._packed_one:
            entries = [entry for _, entry in self._effect_list()
                       if tuple(sorted(entry["fidx"])) == wanted]
            self._packed_one[wanted] = self._pack(entries[:1])
        out = self._evaluate(X, self._packed_one[wanted])
        return out[:, 0] if out.shape[1] else np.zeros(out.shape[0])

    def predict(self, X) -> np.ndarray:
        """Intercept plus every effect: the model's raw output (margin) on X."""
        effects = self.predict_effects(X)
        return self.intercept_ + effects.sum(axis=1)

    # -- purification -------------------------------------------------------------------------

    def _interval_of(self, edges, x):
        """The interval of every x on ``edges``, compared as the model and the evaluator
        compare it (float32 when ``FLOAT32``)."""
        return interval_index(edges, as_compared(x, self.FLOAT32), self.RIGHT_INCLUDE)

    def _cell_stats(self, entry, X):
        """Sample weights and feature means of the cells of one interaction."""
        j1, j2 = entry["fidx"]
        e1, e2 = entry["splits1"], entry["splits2"]
        keep = ~(np.isnan(X[:, j1]) | np.isnan(X[:, j2]))
        x1, x2 = X[keep, j1], X[keep, j2]
        # rows go to the cells the evaluator puts them in; the means stay those of x
        i1 = self._interval_of(e1, x1)
        i2 = self._interval_of(e2, x2)
        shape = (len(e1) - 1, len(e2) - 1)
        flat = i1 * shape[1] + i2
        weight = np.bincount(flat, minlength=shape[0] * shape[1]).reshape(shape).astype(float)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean1 = np.bincount(flat, weights=x1, minlength=weight.size).reshape(shape) / weight
            mean2 = np.bincount(flat, weights=x2, minlength=weight.size).reshape(shape) / weight
        return weight, np.nan_to_num(mean1), np.nan_to_num(mean2)

    def _main_on(self, j, edges):
        """The main effect of feature j, re-cut so that its boundaries include ``edges``.

        Returns the entry and, for every interval of ``edges``, the positions
        of the entry's intervals that lie in it.
        """
        name = self._name([j])
        entry = self.effects_[MAIN].get(name)
        old = entry["splits"] if entry is not None else np.array([-math.inf, math.inf])
        merged = np.unique(np.concatenate([old, edges]))
        # every merged interval lies inside one old interval: take that one's parameters
        source = interval_index(old, merged[:-1], right_include=False)
        new = {"fidx": [j], "splits": merged}
        keys = ("coef", "intercept") if self.LINEAR else ("values",)
        for key in keys:
            new[key] = (np.asarray(entry[key], dtype=float)[source] if entry is not None
                        else np.zeros(len(merged) - 1))
        self.effects_[MAIN][name] = new
        within = interval_index(edges, merged[:-1], right_include=False)
        return new, within

    def _purify(self, X):
        for name, entry in list(self.effects_[PAIR].items()):
            weight, mean1, mean2 = self._cell_stats(entry, X)
            if weight.sum() == 0:
                continue
            j1, j2 = entry["fidx"]
            main1, within1 = self._main_on(j1, entry["splits1"])
            main2, within2 = self._main_on(j2, entry["splits2"])
            for _ in range(_MAX_ROUNDS):
                moved = self._move(entry, weight, mean1, mean2, main1, within1, axis=1)
                moved = max(moved, self._move(entry, weight, mean1, mean2, main2, within2,
                                              axis=0))
                if moved < self.tolerance:
                    break
        self._order_effects()
        self._centre_mains(X)

    def _move(self, entry, weight, mean1, mean2, main, within, axis):
        """Move the weighted means along ``axis`` of an interaction into a main effect.

        axis=1 averages over the second feature (a function of the first);
        axis=0 over the first. Returns the largest mean moved.
        """
        total = weight.sum(axis=axis)
        safe = np.where(total > 0, total, 1.0)
        if not self.LINEAR:
            means = (weight * entry["values"]).sum(axis=axis) / safe
            means = np.where(total > 0, means, 0.0)
            entry["values"] = entry["values"] - (means[:, None] if axis == 1 else means[None, :])
            main["values"] = main["values"] + means[within]
            return float(np.max(np.abs(means))) if means.size else 0.0
        # linear cells a1*x1 + a2*x2 + c: averaged over the other feature's values in the cell
        if axis == 1:
            slope_key, other_key, other_mean, own_mean = "coef1", "coef2", mean2, mean1
        else:
            slope_key, other_key, other_mean, own_mean = "coef2", "coef1", mean1, mean2
        slope = (weight * entry[slope_key]).sum(axis=axis) / safe
        const = (weight * (entry[other_key] * other_mean + entry["intercept"])).sum(axis=axis)
        const = const / safe
        slope = np.where(total > 0, slope, 0.0)
        const = np.where(total > 0, const, 0.0)
        expand = (lambda v: v[:, None]) if axis == 1 else (lambda v: v[None, :])
        entry[slope_key] = entry[slope_key] - expand(slope)
        entry["intercept"] = entry["intercept"] - expand(const)
        main["coef"] = main["coef"] + slope[within]
        main["intercept"] = main["intercept"] + const[within]
        at_mean = (weight * own_mean).sum(axis=axis) / safe
        size = np.abs(slope * at_mean + const)
        return float(np.max(np.maximum(size, np.abs(slope)))) if size.size else 0.0

    def _centre_mains(self, X):
        """Move each main effect's mean over the sample into the intercept."""
        for entry in self.effects_[MAIN].values():
            x = X[:, entry["fidx"][0]]
            x = x[~np.isnan(x)]
            if x.size == 0:
                continue
            index = self._interval_of(entry["splits"], x)
            if self.LINEAR:
                mean = float(np.mean(entry["coef"][index] * x + entry["intercept"][index]))
                entry["intercept"] = entry["intercept"] - mean
            else:
                mean = float(np.mean(entry["values"][index]))
                entry["values"] = entry["values"] - mean
            self.intercept_ += mean

    # -- hooks ----------------------------------------------------------------------------

    def _leaf_flatting(self):
        raise NotImplementedError

    def _build_effects(self, leaf_nodes):
        raise NotImplementedError


def accumulate_main(n_cells, lb, ub, values) -> np.ndarray:
    """Each leaf's values added, in order, to the cells lb..ub-1: (n_cells, k)."""
    values = np.ascontiguousarray(np.asarray(values, dtype=float).reshape(len(lb), -1))
    return _core.effect_accumulate_main(int(n_cells), np.asarray(lb, dtype=np.int64),
                                        np.asarray(ub, dtype=np.int64), values)


def accumulate_pair(n1, n2, lb1, ub1, lb2, ub2, values) -> np.ndarray:
    """Each leaf's values added, in order, to its block of the (n1, n2) grid: (n1, n2, k)."""
    values = np.ascontiguousarray(np.asarray(values, dtype=float).reshape(len(lb1), -1))
    as64 = [np.asarray(a, dtype=np.int64) for a in (lb1, ub1, lb2, ub2)]
    return _core.effect_accumulate_pair(int(n1), int(n2), *as64, values)


def group_leaves(leaf_nodes):
    """Leaf records grouped by their split features: {(j,) or (j1, j2): [positions]}.

    Feature pairs are ordered by feature index. Records without a split are
    returned under ().
    """
    groups = {}
    for position, record in enumerate(leaf_nodes):
        key = tuple(sorted(_feature_index(k) for k in record["splits"]))
        if len(key) > 2:
            raise ValueError("A leaf splits on %d features; trees of depth two at most are "
                             "read." % len(key))
        groups.setdefault(key, []).append(position)
    return groups


def leaf_bounds(records, key):
    """Lower and upper bounds of the records on the split key ``key``."""
    lower = np.array([r["splits"][key]["lower"] for r in records], dtype=float)
    upper = np.array([r["splits"][key]["upper"] for r in records], dtype=float)
    return lower, upper


def grid_of(records, key):
    """Boundary array of ``records`` on ``key`` and each record's lb/ub positions in it."""
    lower, upper = leaf_bounds(records, key)
    edges = boundaries(np.concatenate([lower, upper]))
    return edges, _positions(edges, lower), _positions(edges, upper)
