"""Flat leaf records of trees with linear leaves (LightGBM dumps, sums of depth-one stages)."""

import math

import numpy as np

from trelvo.testsuite.interpret.fanova.tree_effects import (PAIR_JOIN, accumulate_main,
                                                            accumulate_pair, boundaries)

__all__ = ["search_nodes_lgbm", "linear_leaf_effects", "stage_leaf_records"]

_FULL = (-math.inf, math.inf)


def _is_leaf(node) -> bool:
    return "split_feature" not in node


def _leaf_record(node, ranges, n_features):
    """The record of one dumped leaf: its ranges, its coefficients and its constant."""
    coef = np.zeros(n_features)
    features = list(node.get("leaf_features", []))
    weights = list(node.get("leaf_coeff", []))
    if len(features) != len(weights):
        raise ValueError("A leaf lists %d linear features but %d coefficients."
                         % (len(features), len(weights)))
    for j, weight in zip(features, weights):
        j = int(j)
        if not 0 <= j < n_features:
            raise ValueError("A leaf's linear model uses feature %d; the data has %d features."
                             % (j, n_features))
        coef[j] += float(weight)
    # a linear leaf keeps its constant as "leaf_const"; "leaf_value" is then the value
    # the model falls back to for rows with missing values
    if "leaf_const" in node:
        constant = float(node["leaf_const"])
    elif features:
        raise ValueError("A leaf with a linear model has no constant (\"leaf_const\").")
    else:
        constant = float(node["leaf_value"])
    return {"splits": ranges, "coef": coef, "intercept": constant}


def search_nodes_lgbm(tree_structure, rule=None, lr=1.0, n_features=None):
    """The leaf records of one tree of LightGBM's ``dump_model()``, left before right.

    ``tree_structure`` is the tree's root node: split nodes hold
    "split_feature", "threshold", "decision_type" ("<=": rows with
    x <= threshold go left), "left_child" and "right_child"; leaves hold
    "leaf_value" and, for linear trees, "leaf_const", "leaf_features" and
    "leaf_coeff". ``rule`` holds the feature ranges met above the node.

    Each record is {"splits": {"f<j>": {"lower", "upper"}}, "coef": one
    coefficient per feature (0 where the leaf's model has none), "intercept":
    the leaf's constant}. A leaf's range is (lower, upper]. The dumped values
    already carry the tree's shrinkage, so ``lr`` (the tree's shrinkage) is
    not applied again. A tree that is a single leaf gives one record with no
    splits.
    """
    if n_features is None or int(n_features) < 1:
        raise ValueError("n_features must be a positive number of features, got %r."
                         % (n_features,))
    n_features = int(n_features)
    start = {key: dict(bounds) for key, bounds in (rule or {}).items()}
    stack = [(tree_structure, start)]
    records = []
    while stack:
        node, ranges = stack.pop()
        if _is_leaf(node):
            records.append(_leaf_record(node, ranges, n_features))
            continue
        decision = node.get("decision_type", "<=")
        if decision != "<=":
            raise ValueError("Split of decision type %r: only numerical splits (\"<=\") are "
                             "read." % (decision,))
        j = int(node["split_feature"])
        if not 0 <= j < n_features:
            raise ValueError("A tree splits on feature %d; the data has %d features."
                             % (j, n_features))
        key = "f%d" % j
        cut = float(node["threshold"])
        bounds = ranges.get(key, {"lower": -math.inf, "upper": math.inf})
        left_ranges = {k: dict(v) for k, v in ranges.items()}
        left_ranges[key] = {"lower": bounds["lower"], "upper": min(bounds["upper"], cut)}
        right_ranges = {k: dict(v) for k, v in ranges.items()}
        right_ranges[key] = {"lower": max(bounds["lower"], cut), "upper": bounds["upper"]}
        # right first on the stack, so that the left subtree's leaves come first
        stack.append((node["right_child"], right_ranges))
        stack.append((node["left_child"], left_ranges))
    return records


def _split_index(key) -> int:
    try:
        return int(str(key)[1:])
    except ValueError:
        raise ValueError("Split key %r does not name a feature column (\"f<index>\")."
                         % (key,)) from None


def _groups(leaf_nodes):
    """Positions of the records per split-feature set, keyed by ascending feature indexes."""
    groups = {}
    for position, record in enumerate(leaf_nodes):
        key = tuple(sorted({_split_index(k) for k in record["splits"]}))
        if not key:
            raise ValueError("Leaf record %d has no split feature; a tree that is a single "
                             "leaf belongs to the intercept." % position)
        if len(key) > 2:
            raise ValueError("Leaf record %d splits on %d features (%s); only leaves of trees "
                             "of depth two at most, with one or two split features, are read."
                             % (position, len(key), ", ".join(str(j) for j in key)))
        groups.setdefault(key, []).append(position)
    return dict(sorted(groups.items()))


def _bounds(records, j):
    """Lower and upper bounds of ``records`` on feature j, their grid and grid positions."""
    lower, upper = [], []
    for record in records:
        bounds = next(v for k, v in record["splits"].items() if _split_index(k) == j)
        lower.append(bounds["lower"])
        upper.append(bounds["upper"])
    lower = np.asarray(lower, dtype=float)
    upper = np.asarray(upper, dtype=float)
    if np.isnan(lower).any() or np.isnan(upper).any():
        raise ValueError("A leaf's bounds on feature %d are not numbers." % j)
    edges = boundaries(np.concatenate([lower, upper]))
    lb = np.searchsorted(edges, lower).astype(np.int64)
    # an empty range (lower above upper) covers nothing
    ub = np.maximum(np.searchsorted(edges, upper).astype(np.int64), lb)
    return edges, lb, ub


def _coefficients(records, j):
    values = []
    for record in records:
        coef = record["coef"]
        if len(coef) <= j:
            raise ValueError("A leaf's coefficients cover %d features; its split feature is %d."
                             % (len(coef), j))
        values.append(float(coef[j]))
    return np.asarray(values, dtype=float)


def linear_leaf_effects(leaf_nodes, feature_names):
    """Main effects and interactions of linear leaf records: (main effects, interactions).

    The records are grouped by their split features; every record adds its
    slope(s) on its own split features and its constant to the intervals (or
    cells) its range covers, in record order. A main effect entry is
    {"fidx": [j], "splits", "coef", "intercept"}, an interaction entry
    {"fidx": [j1, j2], "splits1", "splits2", "coef1", "coef2", "intercept"}
    with j1 < j2, named "<name j1> & <name j2>"; cells no record covers hold 0.
    """
    main, interaction = {}, {}
    for key, positions in _groups(leaf_nodes).items():
        records = [leaf_nodes[p] for p in positions]
        constants = np.asarray([float(r["intercept"]) for r in records], dtype=float)
        if len(key) == 1:
            j = key[0]
            edges, lb, ub = _bounds(records, j)
            values = np.column_stack([_coefficients(records, j), constants])
            sums = accumulate_main(len(edges) - 1, lb, ub, values)
            main[str(feature_names[j])] = {
                "fidx": [j], "splits": edges,
                "coef": np.ascontiguousarray(sums[:, 0]),
                "intercept": np.ascontiguousarray(sums[:, 1])}
        else:
            j1, j2 = key
            edges1, lb1, ub1 = _bounds(records, j1)
            edges2, lb2, ub2 = _bounds(records, j2)
            values = np.column_stack([_coefficients(records, j1), _coefficients(records, j2),
                                      constants])
            sums = accumulate_pair(len(edges1) - 1, len(edges2) - 1, lb1, ub1, lb2, ub2, values)
            name = str(feature_names[j1]) + PAIR_JOIN + str(feature_names[j2])
            interaction[name] = {
                "fidx": [j1, j2], "splits1": edges1, "splits2": edges2,
                "coef1": np.ascontiguousarray(sums[:, :, 0]),
                "coef2": np.ascontiguousarray(sums[:, :, 1]),
                "intercept": np.ascontiguousarray(sums[:, :, 2])}
    return main, interaction


def _stage_record(ranges, n_features, slopes, intercept):
    """A leaf record: {"splits": {"f<j>": {"lower", "upper"}}, "coef", "intercept"}."""
    coef = np.zeros(n_features)
    for j, slope in slopes.items():
        coef[j] += slope
    return {"splits": {"f%d" % j: {"lower": float(lower), "upper": float(upper)}
                       for j, (lower, upper) in ranges.items()},
            "coef": coef, "intercept": float(intercept)}


def stage_leaf_records(features, thresholds, w, b, v, n_features):
    """Leaf records and intercept of a sum of depth-one stages with linear leaves.

    Stage j splits feature ``features[j]`` at ``thresholds[j]``; column 2j of
    the coefficients ``w`` (n_features, 2E) and entry 2j of the intercepts
    ``b`` are the leaf above the threshold (x_f > t), column 2j+1 the one at
    or below it; ``v[j]`` scales both. Of a stage's leaves, the slope on f
    and the constants make a main effect of f (one line per side of t); the
    lower leaf's slope on another feature k is a main effect of k, and the
    upper leaf's difference from it an interaction of f and k (linear in x_k
    above t, zero below). A stage whose two leaves are equal does not split:
    its slopes are main effects and its constant goes to the intercept.
    """
    n_estimators = len(thresholds)
    if w.shape != (n_features, 2 * n_estimators):
        raise ValueError("The leaf coefficients have shape %s; %d features and %d stages "
                         "need (%d, %d)." % (w.shape, n_features, n_estimators,
                                             n_features, 2 * n_estimators))
    records, intercept = [], 0.0
    for j in range(n_estimators):
        upper_coef, lower_coef = v[j] * w[:, 2 * j], v[j] * w[:, 2 * j + 1]
        upper_const, lower_const = v[j] * b[2 * j], v[j] * b[2 * j + 1]
        if np.array_equal(upper_coef, lower_coef) and upper_const == lower_const:
            intercept += upper_const
            for k in np.flatnonzero(upper_coef):
                records.append(_stage_record({k: _FULL}, n_features, {k: upper_coef[k]}, 0.0))
            continue
        f, t = int(features[j]), float(thresholds[j])
        above, below = (t, math.inf), (-math.inf, t)
        records.append(_stage_record({f: above}, n_features, {f: upper_coef[f]}, upper_const))
        records.append(_stage_record({f: below}, n_features, {f: lower_coef[f]}, lower_const))
        for k in range(n_features):
            if k == f:
                continue
            if lower_coef[k] != 0:
                records.append(_stage_record({k: _FULL}, n_features, {k: lower_coef[k]}, 0.0))
            difference = upper_coef[k] - lower_coef[k]
            if difference != 0:
                records.append(_stage_record({f: above, k: _FULL}, n_features,
                                             {k: difference}, 0.0))
    return records, intercept
