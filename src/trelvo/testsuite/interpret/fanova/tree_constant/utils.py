"""Walking a tree's node arrays into flat leaf records."""

import math

import numpy as np

__all__ = ["search_nodes"]

_LEAF = -2


def _leaf_value(value) -> float:
    values = np.ravel(np.asarray(value, dtype=float))
    if values.size != 1:
        raise ValueError("A leaf holds %d values; only single-output trees are read." % values.size)
    return float(values[0])


def search_nodes(tree, node_id=0, rule=None, lr=1.0):
    """The leaf records of the subtree under ``node_id``, left before right.

    ``tree`` maps "value", "feature", "threshold", "children_left" and
    "children_right" to node arrays (position 0 the root; a leaf has feature
    -2, or children below 0). ``rule`` holds the feature ranges met above
    ``node_id``. Each record is {"splits": {"f<j>": {"upper", "lower"}}, "values":
    lr times the leaf value}; going left narrows "upper" to the threshold, going
    right raises "lower" to it.
    """
    feature = tree["feature"]
    threshold = tree["threshold"]
    left = tree["children_left"]
    right = tree["children_right"]
    value = tree["value"]
    start = {key: dict(bounds) for key, bounds in (rule or {}).items()}
    stack = [(int(node_id), start)]
    records = []
    while stack:
        node, ranges = stack.pop()
        split = int(feature[node])
        if split == _LEAF or int(left[node]) < 0 or int(right[node]) < 0:
            records.append({"splits": ranges, "values": lr * _leaf_value(value[node])})
            continue
        key = "f%d" % split
        cut = float(threshold[node])
        bounds = ranges.get(key, {"upper": math.inf, "lower": -math.inf})
        left_ranges = {k: dict(v) for k, v in ranges.items()}
        left_ranges[key] = {"upper": min(bounds["upper"], cut), "lower": bounds["lower"]}
        right_ranges = {k: dict(v) for k, v in ranges.items()}
        right_ranges[key] = {"upper": bounds["upper"], "lower": max(bounds["lower"], cut)}
        # right first on the stack, so that the left subtree's leaves come first
        stack.append((int(right[node]), right_ranges))
        stack.append((int(left[node]), left_ranges))
    return records
