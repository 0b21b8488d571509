"""The interpreter of ReLU networks: their local linear models.

A network whose hidden units are rectified linear computes one affine function
on each region of its input space where the pattern of active units stays the
same. The engine finds the region of every row and the affine function of each
region (``_core.relu_regions``); the reports here rank those local linear
models by how many samples they cover and show their coefficients.

A scikit-learn multi-layer perceptron with ``activation="relu"`` and one output
(a regressor, or a binary classifier, whose local models are on the log-odds
scale), wrapped by ``TrSKLearnRegressor`` or ``TrSKLearnClassifier``, is
supported.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import figvane as mc
from trelvo import _core
from trelvo.exceptions import ModelNotSupported
from trelvo.testsuite.interpret.fanova.base import predict_rows
from trelvo.testsuite.interpret.fanova.overall_imp import GlobalFeatureImportance
from trelvo.testsuite.interpret.fanova.pointwise_linear import LocalLinearFeatureImportance
from trelvo.testsuite.interpret.skelvane.textmodel_lens import TextmodelLens
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["InterpretReLUDNN", "is_relu_network", "relu_network"]

# Local linear models drawn by the summary and coefficient charts.
N_CHARTED = 30


def _network_estimator(model):
    estimator = getattr(model, "__dict__", {}).get("estimator")
    if estimator is None:
        return None
    if type(estimator).__name__ not in ("MLPRegressor", "MLPClassifier"):
        return None
    if getattr(estimator, "activation", None) != "relu":
        return None
    return estimator


def is_relu_network(model) -> bool:
    """Whether ``model`` wraps a scikit-learn multi-layer perceptron with ReLU units."""
    return _network_estimator(model) is not None


def relu_network(model):
    """(weights, biases) of the wrapped ReLU network, as float64 arrays per layer.

    Raises ModelNotSupported for any other model, an unfitted network, or one
    with more than one output.
    """
    estimator = _network_estimator(model)
    if estimator is None:
        raise ModelNotSupported(
            "The local linear models need a scikit-learn MLPRegressor or MLPClassifier with "
            "activation='relu', wrapped by TrSKLearnRegressor or TrSKLearnClassifier.")
    if not hasattr(estimator, "coefs_"):
        raise ModelNotSupported("The ReLU network is not fitted; fit it first.")
    weights = [np.ascontiguousarray(w, dtype=np.float64) for w in estimator.coefs_]
    biases = [np.ascontiguousarray(b, dtype=np.float64) for b in estimator.intercepts_]
    if weights[-1].shape[1] != 1:
        raise ModelNotSupported(
            "The ReLU network has %d outputs; its local linear models are read for networks "
            "with one output (a regressor of one target or a binary classifier)."
            % weights[-1].shape[1])
    return weights, biases


class InterpretReLUDNN(TextmodelLens, GlobalFeatureImportance, LocalLinearFeatureImportance):
    """Local linear models of a ReLU network.

    Parameters
    ----------
    model : TrSKLearnRegressor or TrSKLearnClassifier
        A fitted wrapper around a scikit-learn MLP with ReLU activation.
    dataset : DataSet
        The data set whose splits are interpreted.
    """

    def __init__(self, model, dataset):
        relu_network(model)
        self.model = model
        self.dataset = dataset

    # -- the local linear models ---------------------------------------------------------

    def _regions(self, X):
        weights, biases = relu_network(self.model)
        X = np.ascontiguousarray(np.asarray(X, dtype=np.float64))
        return _core.relu_regions(X, weights, biases)

    def _row_weights(self, X):
        """(local bias, local weights) of every row of X: rows x 1 and rows x features."""
        region, _, _, bias, weights = self._regions(X)
        return bias[region], weights[region]

    def get_llm_statistics(self, X, y):
        """The local linear models of the rows of ``X``, most samples first.

        Returns (number of models, bias and weights per model (bias in column
        0), row positions per model, sample count per model, mean and
        population standard deviation of ``y`` per model (NaN without y)).
        Models with equal counts keep the order of their first row.
        """
        region, first_row, count, bias, weights = self._regions(X)
        order = np.lexsort((first_row, -count))
        renumber = np.empty_like(order)
        renumber[order] = np.arange(order.size)
        ranked = renumber[region]
        rows_by_model = np.argsort(ranked, kind="stable")
        bounds = np.cumsum(count[order])[:-1]
        sample_idx = np.split(rows_by_model, bounds) if order.size else []
        counts = count[order]
        if y is None:
            ymean = ystd = np.full(order.size, np.nan)
        else:
            target = np.ravel(np.asarray(y, dtype=float))
            sums = np.bincount(ranked, weights=target, minlength=order.size)
            ymean = sums / counts
            squares = np.bincount(ranked, weights=(target - ymean[ranked]) ** 2,
                                  minlength=order.size)
            ystd = np.sqrt(squares / counts)
        bias_weight = np.column_stack([bias[order], weights[order]])
        return int(order.size), bias_weight, sample_idx, counts, ymean, ystd

    def _contributions(self, X):
        """Each row's local coefficient times its centred value, rows x features."""
        X = np.asarray(X, dtype=float)
        _, row_weights = self._row_weights(X)
        return row_weights * (X - X.mean(axis=0))

    def calculate_fi(self, X):
        """Feature importance: the mean square of each feature's local contribution
        (local coefficient times the centred value) over the rows, as shares of their sum.
        """
        contributions = self._contributions(X)
        raw = np.mean(contributions ** 2, axis=0)
        total = raw.sum()
        importance = raw / total if total > 0 and np.isfinite(total) else np.zeros_like(raw)
        return list(self.dataset.feature_names), importance

    def calculate_pointwise_linear(self, X):
        """The local linear model at one sample (a 1-D row).

        Returns (feature names, coefficient times value, the local
        coefficients, the model's prediction).
        """
        row = np.asarray(X, dtype=float).reshape(1, -1)
        _, coefs = self._row_weights(row)
        coefs = coefs[0]
        prediction = predict_rows(self.model, self.dataset.task_type, row)
        return list(self.dataset.feature_names), coefs * row[0], coefs, prediction

    # -- reports -------------------------------------------------------------------------

    @check_types
    def run_llm_summary(self, dataset: str = "test"):
        """Summary of the local linear models of the network on a split.

        The samples of the split are grouped by the local linear model that
        the network applies to them (one per pattern of active ReLU units);
        the models are listed by the number of samples they cover, most
        first, with the mean and spread of the response over those samples
        and their bias and coefficients.

        Parameters
        ----------
        dataset : str, default "test"
            The split to read: "main", "train", "test" or the name of an
            extra split.

        Returns
        -------
        ValidationResult
            key "interpret_llm_summary"; table one row per local model
            ("LLM", "Count", "Response Mean", "Response Std", "Bias" and one
            coefficient column per feature); value the same columns as
            lists; options a bar chart of the sample counts of the largest
            models.
        """
        inputs = {"dataset": dataset}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        n_llms, bias_weight, _, counts, ymean, ystd = self.get_llm_statistics(X, y)
        names = list(self.dataset.feature_names)
        table = pd.DataFrame({"LLM": np.arange(n_llms), "Count": counts,
                              "Response Mean": ymean, "Response Std": ystd,
                              "Bias": bias_weight[:, 0]})
        coefficients = pd.DataFrame(bias_weight[:, 1:], columns=names)
        table = pd.concat([table, coefficients], axis=1)
        shown = min(n_llms, N_CHARTED)
        chart = mc.barplot(x=["LLM %d" % k for k in range(shown)], y=counts[:shown])
        chart.set_title("Samples per Local Linear Model (%d of %d models)" % (shown, n_llms))
        chart.set_yaxis(axis_name="Count")
        chart.set_tooltip(precision=4)
        return ValidationResult(key="interpret_llm_summary", data=self.dataset.name,
                                model=self.model.name, inputs=inputs,
                                value={column: table[column].tolist() for column in table},
                                table=table, options=chart.render())

    @check_types
    def run_llm_pc(self, dataset: str = "test"):
        """Coefficients of the largest local linear models, one line per model.

        Each line runs over the features and gives one local linear model's
        coefficient of each; the models covering most samples of the split
        are drawn (at most 30).

        Parameters
        ----------
        dataset : str, default "test"
            The split to read: "main", "train", "test" or the name of an
            extra split.

        Returns
        -------
        ValidationResult
            key "interpret_llm_pc"; value {"LLM": model numbers, "Count":
            their sample counts, "Coefficients": one list of coefficients
            per model}; table one row per charted model, one column per
            feature; options the line chart.
        """
        inputs = {"dataset": dataset}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        n_llms, bias_weight, _, counts, _, _ = self.get_llm_statistics(X, y)
        names = list(self.dataset.feature_names)
        shown = min(n_llms, N_CHARTED)
        coefs = bias_weight[:shown, 1:]
        labels = np.repeat(["LLM %d" % k for k in range(shown)], len(names))
        chart = mc.lineplot(x=np.tile(np.asarray(names, dtype=object), shown).tolist(),
                            y=coefs.ravel(), label=labels.tolist(), symbol="circle")
        chart.set_title("Coefficients of the Local Linear Models")
        chart.set_yaxis(axis_name="Coefficient")
        chart.set_tooltip(precision=4)
        table = pd.DataFrame(coefs, columns=names, index=pd.Index(np.arange(shown), name="LLM"))
        value = {"LLM": list(range(shown)), "Count": counts[:shown].tolist(),
                 "Coefficients": coefs.tolist()}
        return ValidationResult(key="interpret_llm_pc", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=value,
                                table=table, options=chart.render())

    @check_types
    def run_llm_violin(self, feature: str = None, dataset: str = "test"):
        """Distribution over the samples of the local coefficients.

        Every sample of the split has the coefficients of its local linear
        model; this shows how they spread: one box per feature, or, for one
        feature, the density of its local coefficient.

        Parameters
        ----------
        feature : str, default None
            The feature to show; None shows every feature.
        dataset : str, default "test"
            The split to read: "main", "train", "test" or the name of an
            extra split.

        Returns
        -------
        ValidationResult
            key "interpret_llm_violin"; value {feature name: its local
            coefficient on every sample}; table the quartiles of each
            feature's coefficients; options the chart.
        """
        inputs = {"dataset": dataset, "feature": feature}
        names = list(self.dataset.feature_names)
        if feature is not None and feature not in names:
            raise ValueError("Feature '%s' is not a feature of the data set." % feature)
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        _, row_weights = self._row_weights(X)
        chosen = names if feature is None else [feature]
        columns = {name: row_weights[:, names.index(name)] for name in chosen}
        if feature is None:
            chart = mc.boxplot(x=np.repeat(np.asarray(chosen, dtype=object),
                                           row_weights.shape[0]).tolist(),
                               y=np.concatenate([columns[n] for n in chosen]),
                               orient="horizontal")
            chart.set_title("Local Coefficients by Feature")
            chart.set_xaxis(axis_name="Coefficient")
        else:
            chart = mc.kdeplot(x=columns[feature])
            chart.set_title("Local Coefficients of %s" % feature)
            chart.set_xaxis(axis_name="Coefficient")
        chart.set_tooltip(precision=4)
        table = pd.DataFrame(columns).describe().T
        return ValidationResult(key="interpret_llm_violin", data=self.dataset.name,
                                model=self.model.name, inputs=inputs,
                                value={name: values.tolist() for name, values in columns.items()},
                                table=table, options=chart.render())
