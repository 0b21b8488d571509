"""Reader of CatBoost's oblivious trees into constant-leaf records."""

import numpy as np

from trelvo.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase

__all__ = ["InterpretCATBoost"]

_SEPARATOR = ", bin="


class InterpretCATBoost(InterpretConstantTreeBase):
    """Effects of a CatBoost model (regressor or binary classifier, raw score).

    Every tree is symmetric: a tree of depth d has d splits and 2**d leaves,
    and bit k of a leaf's index tells on which side of split k the leaf lies
    (0: at or below the border, 1: above). Each leaf is decoded from its index
    into a record {"splits": {"f<j>": {"upper", "lower"}}, "values": leaf
    value}; leaves whose ranges are empty (two splits on one feature that
    contradict each other) are dropped. Borders are taken at full precision
    from the feature's border list, as the printed split may be rounded.
    CatBoost rounds every input to float32 before it compares it with its
    float32 borders, and so do the effects.

    The intercept holds the values of trees without splits and the model's
    bias, so records plus intercept give ``predict(X,
    prediction_type="RawFormulaVal")``; a scale other than 1 is applied to the
    leaf values.

    Parameters
    ----------
    model : fitted CatBoost model, or ``TrCatBoostRegressor`` / ``TrCatBoostClassifier``
    feature_names, feature_types : list of str
    purification : bool, default True
    tolerance : float, default 0.001
    sample_size : int, default 1000
    """

    RIGHT_INCLUDE = True
    FLOAT32 = True

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance,
                         sample_size=sample_size)

    def _scale_and_bias(self):
        scale, bias = self.model.get_scale_and_bias()
        bias = np.ravel(np.asarray(bias, dtype=float))
        if bias.size != 1:
            raise ValueError("The model has %d outputs; only single-output models are read."
                             % bias.size)
        return float(scale), float(bias[0])

    def _leaf_flatting(self):
        model = self.model
        leaf_nodes = []
        intercept = 0
        leaf_loc = 0
        scale, bias = self._scale_and_bias()
        leaf_values = model.get_leaf_values()
        if scale != 1.0:
            leaf_values = np.asarray(leaf_values, dtype=float) * scale
        leaf_counts = model._object._get_tree_leaf_counts()
        borders = model.get_borders()
        for i in range(model.tree_count_):
            subtree_leaf_counts = leaf_counts[i]
            subtree_leaf_values = leaf_values[leaf_loc:leaf_loc + leaf_counts[i]]
            splits = model._get_tree_splits(i, None)
            # "<feature index>, bin=<border as printed>"
            parts = [(text.split(_SEPARATOR)[0], text.split(_SEPARATOR)[1]) for text in splits]
            subtree_split_features = [int(feature) for feature, _ in parts]
            subtree_split_points = [float(border) for _, border in parts]
            # the printed borders may be rounded: use the nearest border of the feature
            for idx, val in enumerate(subtree_split_points):
                true_split_points = np.array(borders[subtree_split_features[idx]])
                nearest = np.argmin(np.abs(true_split_points - val))
                subtree_split_points[idx] = true_split_points[nearest]
            leaf_loc += subtree_leaf_counts
            depth = int(np.log2(subtree_leaf_counts))
            pattern = "{:0" + str(depth) + "b}"
            for j in range(subtree_leaf_counts):
                rule = {}
                invalid_leaf = False
                # bit k of the leaf index is the side of split k
                code = pattern.format(j)[::-1]
                for k in range(len(subtree_split_features)):
                    feature_name = "f%d" % subtree_split_features[k]
                    if feature_name not in rule:
                        rule[feature_name] = {"upper": np.inf, "lower": -np.inf}
                    bounds = rule[feature_name]
                    threshold = subtree_split_points[k]
                    if code[k] == "0":
                        bounds["upper"] = min(threshold, bounds["upper"])
                    else:
                        bounds["lower"] = max(threshold, bounds["lower"])
                    if bounds["upper"] < bounds["lower"]:
                        invalid_leaf = True
                if invalid_leaf:
                    continue
                if not rule:
                    intercept += subtree_leaf_values[j]
                else:
                    leaf_nodes.append({"splits": rule, "values": subtree_leaf_values[j]})
        intercept += bias
        return leaf_nodes, intercept
