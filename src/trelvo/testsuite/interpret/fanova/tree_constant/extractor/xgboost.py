"""Reading an XGBoost tree ensemble into constant-leaf records.

The booster's node table (``trees_to_dataframe()``, one row per node) is
turned into node arrays per tree: a value, a feature index, a threshold and
the two children's positions within the tree's own rows. Trees with a split
are walked by ``search_nodes``; the values of single-leaf trees and the
booster's base score (on the margin scale) make the intercept, so that the
records plus the intercept give the booster's raw output
(``predict(X, output_margin=True)``).

XGBoost rounds a row's values to float32 and sends it left when the value is
below the split (a float32 number), so a leaf's range is [lower, upper) with
the splits as float32 values, and the effects are evaluated on float32-rounded
inputs: every row falls on the booster's own side of every split.
"""

from __future__ import annotations

import json
import math

import numpy as np
import pandas as pd

from trelvo.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from trelvo.testsuite.interpret.fanova.tree_constant.utils import search_nodes

__all__ = ["InterpretXGBoot", "base_margin"]

_LEAF = -2
# objectives whose base score is a probability (margin: its log-odds) or a mean
# on the log link (margin: its log); every other objective keeps it as it is
_LOGIT_OBJECTIVES = frozenset({"binary:logistic", "reg:logistic"})
_LOG_OBJECTIVES = frozenset({"count:poisson", "reg:gamma", "reg:tweedie", "survival:cox",
                             "survival:aft"})


def _config(booster) -> dict:
    return json.loads(booster.save_config())


def base_margin(booster, config=None) -> float:
    """The booster's base score as a margin: what every row's raw output starts from."""
    config = _config(booster) if config is None else config
    learner = config["learner"]
    text = str(learner["learner_model_param"]["base_score"]).strip().strip("[]")
    scores = [float(part) for part in text.split(",") if part.strip()]
    if len(scores) != 1:
        raise ValueError("The booster has %d base scores; only single-output boosters are read."
                         % len(scores))
    score = scores[0]
    objective = learner["objective"]["name"]
    if objective in _LOGIT_OBJECTIVES:
        return math.log(score) - math.log1p(-score)
    if objective in _LOG_OBJECTIVES:
        return math.log(score)
    return score


def _check_booster(config):
    learner = config["learner"]
    params = learner["learner_model_param"]
    n_class = int(params.get("num_class", 0) or 0)
    n_target = int(params.get("num_target", 1) or 1)
    if n_class > 1 or n_target > 1:
        raise ValueError("The booster has %d outputs per row; only single-output boosters are read."
                         % max(n_class, n_target))
    kind = learner.get("gradient_booster", {}).get("name")
    if kind == "dart":
        raise ValueError("A dart booster weighs its trees at prediction time; only gbtree "
                         "boosters are read.")


def _feature_indexes(split_names, booster_names):
    """Column index of every split row's "Feature" name."""
    codes, uniques = pd.factorize(split_names)
    if booster_names is None:
        try:
            mapped = [int(name[1:]) for name in uniques]
        except ValueError:
            bad = next(name for name in uniques if not name[1:].lstrip("-").isdigit())
            raise ValueError("The split feature %r is not of the form 'f<index>' and the booster "
                             "has no feature names." % bad) from None
    else:
        first = {}
        for position, name in enumerate(booster_names):
            first.setdefault(name, position)
        missing = [name for name in uniques if name not in first]
        if missing:
            raise ValueError("The split feature %r is not among the booster's feature names."
                             % missing[0])
        mapped = [first[name] for name in uniques]
    return np.asarray(mapped, dtype=np.int64)[codes]


def node_table(booster) -> pd.DataFrame:
    """The booster's node table, indexed by "ID", with the node-array columns added.

    Added: "is_leaf", "value", "features" (-2 on leaves), "thresholds" ("Split"
    as a float32 number, -2 on leaves), "root_index" (table position of the tree's
    root) and "children_left"/"children_right" (table positions of "Yes"/"No"
    minus "root_index"; -2 on leaves).
    """
    table = booster.trees_to_dataframe().set_index("ID")
    n_rows = len(table)
    is_leaf = table["Yes"].isna().to_numpy()
    split = ~is_leaf
    split_values = table["Split"].to_numpy(dtype=float)
    if np.isnan(split_values[split]).any():
        raise ValueError("The booster holds categorical splits; only numerical splits are read.")

    features = np.full(n_rows, _LEAF, dtype=np.int64)
    names = table["Feature"].to_numpy(dtype=object)[split]
    if names.size:
        features[split] = _feature_indexes(names, booster.feature_names)

    # the table prints splits with nine digits, which gives back the float32 split
    exact = split_values.astype(np.float32).astype(float)
    thresholds = np.where(is_leaf, float(_LEAF), exact)

    trees = table["Tree"].to_numpy(dtype=np.int64)
    nodes = table["Node"].to_numpy(dtype=np.int64)
    # the ID of a tree's root is "<tree>-0": the row of that tree with node number 0
    roots = np.flatnonzero(nodes == 0)
    root_of = np.full(int(trees.max()) + 1 if n_rows else 0, -1, dtype=np.int64)
    root_of[trees[roots]] = roots
    root_index = root_of[trees]
    if (root_index < 0).any():
        raise ValueError("Tree %d of the booster has no root node."
                         % int(trees[np.flatnonzero(root_index < 0)[0]]))

    ids = pd.Index(table.index)
    children = {}
    for column, target in (("Yes", "children_left"), ("No", "children_right")):
        referred = table[column].to_numpy(dtype=object)[split]
        where = ids.get_indexer(referred)
        if (where < 0).any():
            raise ValueError("The node %r that a split refers to is not in the booster's table."
                             % referred[np.flatnonzero(where < 0)[0]])
        child = np.full(n_rows, _LEAF, dtype=np.int64)
        child[split] = where - root_index[split]
        children[target] = child

    table["is_leaf"] = is_leaf
    table["value"] = table["Gain"].to_numpy(dtype=float)
    table["features"] = features
    table["thresholds"] = thresholds
    table["root_index"] = root_index
    table["children_left"] = children["children_left"]
    table["children_right"] = children["children_right"]
    return table


class InterpretXGBoot(InterpretConstantTreeBase):
    """Effects of an XGBoost tree ensemble of depth two at most.

    ``model`` answers ``get_booster()`` (``TrXGBRegressor``, ``TrXGBClassifier``
    or an estimator of XGBoost's scikit-learn interface); classifiers are read
    on the log-odds scale. The other parameters are the base's.
    """

    RIGHT_INCLUDE = False
    FLOAT32 = True

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _leaf_flatting(self):
        booster = self.model.get_booster()
        config = _config(booster)
        _check_booster(config)
        table = node_table(booster)

        is_leaf = table["is_leaf"].to_numpy()
        nodes = table["Node"].to_numpy(dtype=np.int64)
        trees = table["Tree"].to_numpy(dtype=np.int64)
        # a model trained with early stopping predicts with its trees up to the best round
        best = booster.attr("best_iteration")
        used = trees <= int(best) if best is not None else np.ones(trees.size, dtype=bool)
        single = is_leaf & (nodes == 0) & used
        intercept = float(table["value"].to_numpy()[single].sum()) + base_margin(booster, config)

        # trees with a split: those with a leaf below the root, in order of first appearance
        deep_leaves = trees[is_leaf & (nodes != 0) & used]
        _, first = np.unique(deep_leaves, return_index=True)
        searched = deep_leaves[np.sort(first)]

        # the table lists each tree's rows together, its root first
        n_rows = len(trees)
        change = np.flatnonzero(np.diff(trees)) + 1
        block_start = np.concatenate([[0], change]).astype(np.int64) if n_rows else change
        block_stop = np.concatenate([change, [n_rows]]).astype(np.int64) if n_rows else change
        block_tree = trees[block_start]
        roots = table["root_index"].to_numpy(dtype=np.int64)
        if (np.unique(block_tree).size != block_tree.size
                or (roots[block_start] != block_start).any()):
            raise ValueError("The booster's node table does not list each tree's rows together, "
                             "root first.")
        block_of = dict(zip(block_tree.tolist(), range(block_tree.size)))
        blocks = [block_of[t] for t in searched.tolist()]
        value, feature, threshold, left, right = (
            table[key].to_numpy().tolist()
            for key in ("value", "features", "thresholds", "children_left", "children_right"))

        leaf_nodes = []
        for block in blocks:
            start, stop = int(block_start[block]), int(block_stop[block])
            tree = {"value": value[start:stop], "feature": feature[start:stop],
                    "threshold": threshold[start:stop], "children_left": left[start:stop],
                    "children_right": right[start:stop]}
            leaf_nodes.extend(search_nodes(tree=tree, node_id=0, rule={}, lr=1.0))
        return leaf_nodes, intercept
