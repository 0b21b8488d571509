"""Interpretation of a single decision tree: its structure, its importances and one sample's path.

A node's value is what the tree predicts for the samples reaching it: the
(weighted) mean target of a regression tree, the share of the second class
(``classes_[1]``, class 1 of a 0/1 target) among the node's weighted samples
for a classification tree. Walking a sample from the root to its leaf, each
step from a node to a child changes the value by value(child) - value(node);
that change is credited to the feature split on at the node. A feature's local
contribution is the sum of its changes along the path, so that

    root value + sum of the contributions = the sample's prediction.

Samples follow the tree's own routing, missing values included (a fitted
scikit-learn tree sends them to the child it learned, or to the child with
more samples when the feature had none in training).

Deep trees are drawn to a bounded depth: ``CHART_DEPTH`` levels below the
root, of which ``INITIAL_DEPTH`` start expanded (a click expands or collapses a
node). The decision path of ``run_local_tree`` is drawn and expanded to its
leaf, with the other child of each node on it. The tables always hold every
node.
"""

import numpy as np
import pandas as pd
from sklearn.base import is_classifier
from sklearn.utils.validation import check_is_fitted

import figvane as mc
from trelvo.testsuite.interpret.fanova.overall_imp import GlobalFeatureImportance
from trelvo.testsuite.interpret.fanova.pointwise_imp import LocalFeatureImportance, prediction_title
from trelvo.testsuite.utils.arg_checks import check_sample_index
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["InterpretSplittree", "CHART_DEPTH", "INITIAL_DEPTH"]

# Levels below the root that the tree charts draw, and how many of them start expanded.
CHART_DEPTH = 6
INITIAL_DEPTH = 3

NODE_COLUMNS = ["Node", "Depth", "Parent", "Feature", "Threshold", "Left", "Right", "Samples", "Value",
                "Impurity", "Leaf"]
PATH_COLUMNS = ["Node", "Feature", "Threshold", "Sample value", "Direction", "Value", "Change"]



def _actual_value(actual):
    """The sample's target as a float, or a class label that is no number ("Yes") as it is."""
    value = np.ravel(np.asarray(actual, dtype=object))[0]
    try:
        return float(value)
    except (TypeError, ValueError):
        return str(value)


class InterpretSplittree(GlobalFeatureImportance, LocalFeatureImportance):
    """Interpreter of the built-in decision-tree models.

    Parameters
    ----------
    model : TrSplittreeRegressor or TrSplittreeClassifier
        The fitted model; its scikit-learn tree is ``model.estimator``, fitted
        on the data set's ``feature_names`` columns in that order.
    dataset : DataSet
        The data set whose splits are interpreted.
    """

    def __init__(self, model, dataset):
        self.model = model
        self.dataset = dataset

    # -- the tree ----------------------------------------------------------

    def _estimator(self):
        estimator = self.model.estimator
        check_is_fitted(estimator)
        n_outputs = estimator.tree_.n_outputs
        if n_outputs != 1:
            raise ValueError("The decision-tree interpreter explains a tree of one output; this tree has %d."
                             % n_outputs)
        return estimator

    def _feature_names(self, estimator):
        names = list(self.dataset.feature_names)
        if estimator.n_features_in_ != len(names):
            raise ValueError("The tree was fitted on %d features, the data set has %d (%s)."
                             % (estimator.n_features_in_, len(names), ", ".join(map(str, names))))
        return names

    @staticmethod
    def _node_values(estimator):
        """The value of every node: the predicted target, or the class-1 share of a classifier."""
        value = estimator.tree_.value[:, 0, :]
        if not is_classifier(estimator):
            return value[:, 0].astype(float)
        if value.shape[1] < 2:
            raise ValueError("The decision-tree interpreter needs a classifier fitted on two classes; "
                             "this one saw %d." % value.shape[1])
        # Normalised as the tree's predict_proba does, so that leaf values are its probabilities.
        total = value.sum(axis=1)
        total[total == 0.0] = 1.0
        return value[:, 1] / total

    def _explain(self, X, record=False):
        """Leaves, contributions (rows x features) and predictions of the rows of a matrix.

        All rows walk down the tree together, one level per step, each step
        crediting value(child) - value(node) to the feature split on. The walk
        compares as the tree's own ``apply`` does: the values as 32-bit floats
        against the thresholds, a missing value to the side the node keeps for
        it. (The tree's ``decision_path`` sends every missing value right in
        some scikit-learn versions, so it is not used.) With ``record`` it also
        returns the node of every row at every level: levels x rows, -1 below
        a row's leaf.
        """
        estimator = self._estimator()
        values = self._node_values(estimator)
        leaves = estimator.apply(X)  # checks X as the tree's prediction does
        X = np.asarray(X, dtype=np.float32)
        tree = estimator.tree_
        left, right, feature, threshold = tree.children_left, tree.children_right, tree.feature, tree.threshold
        missing_left = tree.missing_go_to_left.astype(bool)
        node = np.zeros(X.shape[0], dtype=np.intp)
        contributions = np.zeros(X.shape, dtype=float)
        levels = [node.copy()] if record else None
        rows = np.flatnonzero(left[node] >= 0)
        while rows.size:
            parent = node[rows]
            split_on = feature[parent]
            x = X[rows, split_on]
            go_left = np.where(np.isnan(x), missing_left[parent], x <= threshold[parent])
            child = np.where(go_left, left[parent], right[parent])
            # One step per row and level, so no row appears twice in this update.
            contributions[rows, split_on] += values[child] - values[parent]
            node[rows] = child
            if record:
                level = np.full(X.shape[0], -1, dtype=np.intp)
                level[rows] = child
                levels.append(level)
            rows = rows[left[child] >= 0]
        if not np.array_equal(node, leaves):
            raise RuntimeError("The decision paths disagree with the tree's own routing of %d row(s)."
                               % int(np.sum(node != leaves)))
        out = (node, contributions, values[node])
        return out + (np.asarray(levels),) if record else out

    def _structure(self, estimator):
        """Node arrays in node-id order, with the parent of every node (-1 for the root)."""
        tree = estimator.tree_
        left, right = tree.children_left, tree.children_right
        split = left >= 0
        parent = np.full(tree.node_count, -1, dtype=np.intp)
        parent[left[split]] = np.flatnonzero(split)
        parent[right[split]] = np.flatnonzero(split)
        names = self._feature_names(estimator)
        return {
            "Node": np.arange(tree.node_count),
            "Depth": tree.compute_node_depths().astype(np.intp) - 1,
            "Parent": parent,
            "Feature": [names[f] if s else None for f, s in zip(tree.feature.tolist(), split.tolist())],
            "Threshold": np.where(split, tree.threshold, np.nan),
            "Left": left.astype(np.intp),
            "Right": right.astype(np.intp),
            "Samples": tree.n_node_samples.astype(np.intp),
            "Value": self._node_values(estimator),
            "Impurity": tree.impurity.astype(float),
            "Leaf": ~split,
        }

    # -- hooks of the importance reports -------------------------------------

    def calculate_fi(self, X):
        """The impurity importance of every feature: (feature names, importances).

        ``X`` is not used: the importances are the tree's ``feature_importances_``,
        the normalised total impurity decrease of the splits on each feature in
        training.
        """
        estimator = self._estimator()
        return self._feature_names(estimator), np.asarray(estimator.feature_importances_, dtype=float)

    def calculate_pointwise_imp(self, X):
        """One sample's contributions: (feature names, contributions, prediction).

        ``X`` is the sample, a 1-D row of feature values. Each feature's
        contribution is the sum of the value changes of the steps that split on
        it along the sample's path; the root's value plus the contributions is
        the prediction (the predicted value, or the class-1 probability).
        """
        row = np.asarray(X)
        if row.ndim != 1:
            raise ValueError("calculate_pointwise_imp takes one sample as a 1-D row, got an array of shape %s."
                             % (row.shape,))
        _, contributions, predictions = self._explain(row.reshape(1, -1))
        return self._feature_names(self._estimator()), contributions[0], float(predictions[0])

    def predict_main_effect(self, X):
        """The contributions of every feature to every row of the matrix ``X``: rows x features."""
        return self._explain(X)[1]

    # -- reports -------------------------------------------------------------

    def run_global_tree(self):
        """The structure of the decision tree: a table of its nodes and a tree chart.

        Every node is a row of the table, in node-id order (the root is node 0;
        ``-1`` stands for no parent or no child). The chart draws the tree top
        to bottom, a split node labelled with its test ("feature <= threshold",
        samples with a larger value go right), a leaf with its value; the
        tooltips give the node's samples, value and impurity. The chart draws
        ``CHART_DEPTH`` (6) levels below the root, of which the first
        ``INITIAL_DEPTH`` (3) start expanded; the subtitle says when levels
        are left out or collapsed.

        Returns
        -------
        ValidationResult
            - key: "interpret_global_tree"
            - data: the data set's name
            - model: the model's name
            - inputs: {}
            - value: the node arrays, by column name: "Node", "Depth" (root 0),
              "Parent", "Feature" (None at leaves), "Threshold" (NaN at leaves),
              "Left", "Right" (the children, -1 at leaves), "Samples" (training
              samples reaching the node), "Value" (the node's prediction: the
              target mean, or the share of class 1), "Impurity" and "Leaf"
            - table: a data frame of those columns, one row per node
            - options: the tree chart "Decision Tree"

        Examples
        --------
        >>> result = ts.interpret_global_tree()
        >>> result.table
        >>> result.plot()
        """
        estimator = self._estimator()
        nodes = self._structure(estimator)
        table = pd.DataFrame(nodes, columns=NODE_COLUMNS)
        drawn = nodes["Depth"] <= CHART_DEPTH
        chart = self._tree_chart(nodes, drawn)
        depth = int(nodes["Depth"].max())
        notes = []
        if depth > CHART_DEPTH:
            notes.append("%d of %d levels drawn (the table lists all %d nodes)" % (CHART_DEPTH, depth, len(drawn)))
        if depth > INITIAL_DEPTH:
            notes.append("click a node to expand or collapse it")
        subtitle = "; ".join(notes)
        chart.set_title("Decision Tree", subtitle=subtitle[:1].upper() + subtitle[1:] if notes else None)
        return ValidationResult(key="interpret_global_tree", data=self.dataset.name, model=self.model.name,
                                inputs={}, value=nodes, table=table, options=chart.render())

    @check_types
    def run_local_tree(self, dataset: str = "test", sample_index: int = 0):
        """The decision path of one sample: the splits it passes and the value change at each.

        The sample walks from the root to its leaf; at each split node it goes
        left when its value of the split feature is at most the threshold,
        right when larger, and the way the tree learned for a missing value.
        Each step changes the node value by the "Change" shown; summed per
        feature the changes are the sample's feature contributions, and the
        root's value plus all the changes is the prediction.

        Parameters
        ----------
        dataset : str, default "test"
            The split the sample comes from: "main", "train", "test" or the
            name of an extra data set.
        sample_index : int, default 0
            The sample's row position in that split; negative positions count
            from the end.

        Returns
        -------
        ValidationResult
            - key: "interpret_local_tree"
            - data: the data set's name
            - model: the model's name
            - inputs: {"dataset": dataset, "sample_index": sample_index}
            - value: {"path": node ids from the root to the leaf, "features",
              "thresholds", "sample_values", "directions" and "changes" (one
              entry per split passed), "values" (node values along the path),
              "feature_names", "contributions" (one per feature),
              "root_value", "prediction", "actual"}
            - table: one row per node of the path, leaf last: "Node",
              "Feature", "Threshold", "Sample value", "Direction" ("<=", ">",
              "missing (left)" or "missing (right)"), "Value" (the node's
              value) and "Change" (the value change of the step taken from
              the node; none at the leaf)
            - options: the tree chart with the path highlighted and
              expanded to the leaf, titled
              "Decision path of sample <position>" with the prediction and
              the actual target below

        Raises
        ------
        TypeError
            ``dataset`` is not a str or ``sample_index`` not an int; nothing is
            read.
        IndexError
            ``sample_index`` outside the split.

        Examples
        --------
        >>> result = ts.interpret_local_tree(sample_index=3)
        >>> result.table
        >>> result.plot()
        """
        inputs = {"dataset": dataset, "sample_index": sample_index}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        check_sample_index(dataset, X.shape[0], sample_index)
        row = X[sample_index]
        position = sample_index % X.shape[0]
        estimator = self._estimator()
        names = self._feature_names(estimator)
        _, contributions, predictions, levels = self._explain(row.reshape(1, -1), record=True)
        nodes = self._structure(estimator)
        path = levels[:, 0]
        steps = path[:-1]
        features = [nodes["Feature"][n] for n in steps]
        feature_index = estimator.tree_.feature[steps]
        thresholds = nodes["Threshold"][steps]
        sample_values = np.asarray(row, dtype=float)[feature_index]
        went_left = nodes["Left"][steps] == path[1:]
        directions = [("missing (left)" if left else "missing (right)") if np.isnan(v) else ("<=" if left else ">")
                      for v, left in zip(sample_values.tolist(), went_left.tolist())]
        path_values = nodes["Value"][path]
        changes = np.diff(path_values)
        actual = y[sample_index] if y is not None else np.nan
        value = {
            "path": path, "features": features, "thresholds": thresholds, "sample_values": sample_values,
            "directions": directions, "values": path_values, "changes": changes, "feature_names": names,
            "contributions": contributions[0], "root_value": float(path_values[0]),
            "prediction": float(predictions[0]), "actual": _actual_value(actual),
        }
        table = pd.DataFrame({
            "Node": path,
            "Feature": features + [None],
            "Threshold": np.append(thresholds, np.nan),
            "Sample value": np.append(sample_values, np.nan),
            "Direction": directions + [None],
            "Value": path_values,
            "Change": np.append(changes, np.nan),
        }, columns=PATH_COLUMNS)
        drawn = nodes["Depth"] <= CHART_DEPTH
        drawn[path] = True
        drawn[nodes["Left"][steps]] = True
        drawn[nodes["Right"][steps]] = True
        chart = self._tree_chart(nodes, drawn, highlight=path)
        chart.set_title("Decision path of sample %d" % position, subtitle=prediction_title(predictions[0], actual))
        return ValidationResult(key="interpret_local_tree", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=chart.render())

    # -- chart ---------------------------------------------------------------

    def _tree_chart(self, nodes, drawn, highlight=None):
        """The tree chart of the nodes marked in ``drawn`` (a set closed under taking parents)."""
        missing_left = self.model.estimator.tree_.missing_go_to_left.astype(bool)
        ids = np.flatnonzero(drawn)
        labels, tooltips = [], []
        for n in ids.tolist():
            leaf = bool(nodes["Leaf"][n])
            lines = ["Node %d (depth %d)" % (n, nodes["Depth"][n]),
                     "Samples: %d" % nodes["Samples"][n],
                     "Value: %.4f" % nodes["Value"][n],
                     "Impurity: %.4f" % nodes["Impurity"][n]]
            if leaf:
                labels.append("%.4f" % nodes["Value"][n])
            else:
                labels.append(_split_label(nodes["Feature"][n], nodes["Threshold"][n], missing_left[n]))
                lines.insert(1, "Split: %s <= %.4f" % (nodes["Feature"][n], nodes["Threshold"][n]))
                lines.append("Missing values go %s" % ("left" if missing_left[n] else "right"))
                if not drawn[nodes["Left"][n]] and not drawn[nodes["Right"][n]]:
                    lines.append("Deeper levels not drawn")
            tooltips.append("\n".join(lines))
        parents = [None if p < 0 else p for p in nodes["Parent"][ids].tolist()]
        chart = mc.treeplot({"id": ids.tolist(), "parent": parents, "label": labels, "tooltip": tooltips},
                            highlight=highlight, initial_depth=INITIAL_DEPTH)
        chart.set_tooltip(precision=4)
        return chart


def _split_label(feature, threshold, missing_left):
    """The test of a split node: left when true."""
    if np.isposinf(threshold) and not missing_left:
        return "%s not missing" % feature  # the split of the missing values from all others
    return "%s <= %s" % (feature, _short(threshold))


def _short(threshold):
    """A threshold as the chart label shows it: four significant digits, more for the whole part."""
    if not np.isfinite(threshold):
        return str(threshold)
    whole = int(np.floor(np.log10(abs(threshold)))) + 1 if threshold != 0 else 1
    return "%.*g" % (max(4, whole + 1), threshold)
