"""Reading a LightGBM tree ensemble with constant leaves into leaf records.

The booster's model dump (``dump_model()["tree_info"]``) holds every tree as
nested split and leaf nodes. A tree's nodes are laid out as node arrays and
walked by ``search_nodes``. The dumped leaf values already carry the tree's
shrinkage (and the first tree the model's starting score), so they are taken
as they are; a tree that is a single leaf adds its value to the intercept.
The records plus the intercept give the booster's raw score
(``predict(X, raw_score=True)``).

LightGBM sends a row left when its value is at most the threshold: a leaf's
range is (lower, upper].
"""

from __future__ import annotations

from trelvo.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from trelvo.testsuite.interpret.fanova.tree_constant.utils import search_nodes

__all__ = ["InterpretLGBM"]

_LEAF = -2


def _booster(model):
    booster = getattr(model, "booster_", None)
    if booster is None and hasattr(model, "dump_model"):
        booster = model
    if booster is None:
        raise ValueError("Expected a fitted LightGBM model (with 'booster_') or booster, got %s."
                         % type(model).__name__)
    return booster


def _check_split(node, tree_index):
    kind = node.get("decision_type")
    if kind == "==":
        raise ValueError("Tree %d splits on the categorical feature %d; only numerical splits are "
                         "read." % (tree_index, node["split_feature"]))
    if kind != "<=":
        raise ValueError("Tree %d has a split of decision type %r; only '<=' splits are read."
                         % (tree_index, kind))
    if node.get("missing_type") == "Zero":
        # zero is sent the default way; the ranges hold that only if the threshold agrees
        if bool(node.get("default_left")) != (0.0 <= float(node["threshold"])):
            raise ValueError("Tree %d sends zero (as a missing value) against its threshold on "
                             "feature %d; such splits cannot be read as ranges."
                             % (tree_index, node["split_feature"]))


def _node_arrays(root, tree_index):
    """The nested nodes of one tree as node arrays, the root at position 0."""
    value, feature, threshold, left, right = [], [], [], [], []
    stack = [(root, -1, False)]
    while stack:
        node, parent, is_right = stack.pop()
        position = len(value)
        if parent >= 0:
            (right if is_right else left)[parent] = position
        if "leaf_value" in node:
            if "leaf_coeff" in node:
                raise ValueError("Tree %d has linear leaves; this reader takes constant leaves "
                                 "only." % tree_index)
            value.append(float(node["leaf_value"]))
            feature.append(_LEAF)
            threshold.append(float(_LEAF))
            left.append(_LEAF)
            right.append(_LEAF)
            continue
        _check_split(node, tree_index)
        value.append(float(node.get("internal_value", 0.0)))
        feature.append(int(node["split_feature"]))
        threshold.append(float(node["threshold"]))
        left.append(_LEAF)
        right.append(_LEAF)
        stack.append((node["right_child"], position, True))
        stack.append((node["left_child"], position, False))
    return {"value": value, "feature": feature, "threshold": threshold, "children_left": left,
            "children_right": right}


class InterpretLGBM(InterpretConstantTreeBase):
    """Effects of a LightGBM ensemble of constant-leaf trees of depth two at most.

    ``model`` offers ``booster_`` (``TrLGBMRegressor``, ``TrLGBMClassifier`` or
    an estimator of LightGBM's scikit-learn interface) or is a booster;
    classifiers are read on the log-odds scale. The other parameters are the
    base's.
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _leaf_flatting(self):
        dump = _booster(self.model).dump_model()
        per_iteration = int(dump.get("num_tree_per_iteration", 1))
        if per_iteration != 1:
            raise ValueError("The model has %d trees per boosting round; only regression and "
                             "binary classification models are read." % per_iteration)
        trees = dump["tree_info"]
        # a random forest's raw score is the mean of its trees
        weight = 1.0 / len(trees) if dump.get("average_output") and trees else 1.0
        leaf_nodes, intercept = [], 0.0
        for tree in trees:
            root = tree["tree_structure"]
            if "leaf_value" in root:
                if "leaf_coeff" in root:
                    raise ValueError("Tree %d has linear leaves; this reader takes constant "
                                     "leaves only." % tree.get("tree_index", -1))
                intercept += weight * float(root["leaf_value"])
                continue
            arrays = _node_arrays(root, tree.get("tree_index", -1))
            leaf_nodes.extend(search_nodes(tree=arrays, node_id=0, rule={}, lr=weight))
        return leaf_nodes, intercept
