"""Residual analysis: a model's residuals against one feature or against its prediction."""

import numpy as np
import pandas as pd

import figvane
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.diagnose.accuracy import task_metrics
from trelvo.testsuite.utils.score_utils import float_labels, get_predict_func
from trelvo.utils.constants import NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["ResidualAnalysis"]

# quantile bins of the mean band of a numerical feature
N_BINS = 10
PREDICTION = "Prediction"


def _as_numbers(values) -> np.ndarray:
    """A column as float; a value without a numeric form becomes NaN."""
    values = np.asarray(values)
    if values.dtype.kind in "biuf":
        return values.astype(float)
    return pd.to_numeric(pd.Series(values, dtype=object), errors="coerce").to_numpy(
        dtype=float, na_value=np.nan)


def _group_stats(codes, residual, n_groups):
    """Count, mean and standard deviation (ddof 0) of the residuals of each group code."""
    count = np.bincount(codes, minlength=n_groups)
    safe = np.maximum(count, 1)
    mean = np.bincount(codes, weights=residual, minlength=n_groups) / safe
    var = np.bincount(codes, weights=(residual - mean[codes]) ** 2, minlength=n_groups) / safe
    return count, mean, np.sqrt(var)


def numerical_summary(x, residual, n_bins: int = N_BINS):
    """The binned mean band of the residuals along a numerical ``x``.

    Bins are cut at the quantiles of ``x`` (repeated cut points merge bins);
    each bin holds the values from its lower edge up to, not including, its
    upper edge, the last one its upper edge too. Empty bins are left out.
    Returns a dict of aligned arrays "bin_lower", "bin_upper", "bin_x" (the
    mean of ``x`` in the bin), "count", "mean" and "std".
    """
    edges = np.unique(np.quantile(x, np.linspace(0, 1, n_bins + 1))) if x.size else np.zeros(1)
    n_groups = max(edges.size - 1, 1)
    codes = np.searchsorted(edges[1:-1], x, side="right")
    count, mean, std = _group_stats(codes, residual, n_groups)
    bin_x = np.bincount(codes, weights=x, minlength=n_groups) / np.maximum(count, 1)
    upper = edges[1:] if edges.size > 1 else edges
    kept = count > 0
    return {"bin_lower": edges[:n_groups][kept], "bin_upper": upper[kept], "bin_x": bin_x[kept],
            "count": count[kept], "mean": mean[kept], "std": std[kept]}


def categorical_summary(x, residual):
    """Count, mean and standard deviation of the residuals per category of ``x``.

    Categories are sorted where their values can be compared (first-seen order
    otherwise); a missing value is a category of its own. Returns a dict of
    aligned arrays "category", "count", "mean" and "std".
    """
    values = pd.Series(np.asarray(x, dtype=object))
    try:
        codes, categories = pd.factorize(values, sort=True, use_na_sentinel=False)
    except TypeError:
        codes, categories = pd.factorize(values, sort=False, use_na_sentinel=False)
    categories = np.asarray(categories, dtype=object)
    count, mean, std = _group_stats(codes, residual, len(categories))
    return {"category": categories, "count": count, "mean": mean, "std": std}


class ResidualAnalysis(TestBase):
    """Residuals of a model against a feature or its prediction, with a binned mean band."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual_analysis"

    @check_types
    def run(self, features: str = None, use_prediction: bool = False, dataset: str = "test",
            sample_size: int = 2000, random_state: int = 0):
        """Residual analysis against features or the prediction.

        The residual is the response minus the prediction (regression) or the
        label minus the predicted probability of class 1 (classification).
        A numerical feature gets a scatter of the residuals with their binned
        mean and mean +/- one standard deviation (10 quantile bins of the
        feature) as lines; a categorical feature gets a box plot of the
        residuals per category. The prediction is treated as a numerical
        feature. Rows whose numerical value is missing are left out of that
        feature's chart; a missing category is a category of its own.

        Parameters
        ----------
        features : str, default None
            The feature to analyse. None analyses every active feature of the
            data set. Not used when ``use_prediction`` is True.
        use_prediction : bool, default False
            Analyse the residuals against the model's prediction (the class-1
            probability for classification) instead of a feature.
        dataset : str, default "test"
            The partition to analyse: "main", "train", "test" or an extra data set.
        sample_size : int, default 2000
            The largest number of rows analysed, at least 1; a larger partition
            is subsampled without replacement.
        random_state : int, default 0
            The seed of the subsample (a numpy Generator).

        Returns
        -------
        ValidationResult
            - key: "diagnose_residual_analysis"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: per analysed name (the feature names, or "Prediction") a
              dict with "type" ("numerical" or "categorical") and the aligned
              lists "sample_idx" (positions in the partition), "x" and
              "residual" of the plotted rows; numerical entries also hold the
              band of each bin ("bin_lower", "bin_upper", "bin_x", "count",
              "mean", "std"), categorical ones the summary of each category
              ("category", "count", "mean", "std")
            - table: a data frame of the bins (columns "Lower", "Upper",
              "Count", "Mean", "Std" of the residuals) or categories (index
              "Category", columns "Count", "Mean", "Std"); a dict of them by
              feature name when every feature is analysed
            - options: the chart; a dict of charts by feature name when every
              feature is analysed

        Raises
        ------
        TypeError
            An argument of the wrong type; nothing is read.
        ValueError
            An unknown feature name, ``sample_size`` below 1, a data set
            without target, or a task type that is neither regression nor
            classification.

        Examples
        --------
        >>> result = ts.diagnose_residual_analysis(features="age")
        >>> result.table
        """
        inputs = {"dataset": dataset, "features": features, "random_state": random_state,
                  "sample_size": sample_size, "use_prediction": use_prediction}
        if not isinstance(use_prediction, (bool, np.bool_)):
            raise type_error("use_prediction", "bool", use_prediction)
        if sample_size < 1:
            raise ValueError("sample_size must be at least 1, got %d." % sample_size)
        task_type = self.dataset.task_type
        task_metrics(task_type, "The residual analysis")
        feature_names = list(self.dataset.feature_names)
        if not use_prediction and features is not None and features not in feature_names:
            raise ValueError("Unknown feature %r; choose one of %s." % (features, feature_names))

        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        if y is None:
            raise ValueError("The residual analysis needs the target; set it on the data set "
                             "first.")
        n_samples = X.shape[0]
        rng = np.random.default_rng(random_state)
        if n_samples > sample_size:
            sample_idx = np.sort(rng.choice(n_samples, size=sample_size, replace=False))
        else:
            sample_idx = np.arange(n_samples)
        X = X[sample_idx]
        predict = get_predict_func(model=self.model, task_type=task_type,
                                   response_method="predict_proba")
        prediction = predict(X)
        # the labels are coded on the whole partition, whatever rows are sampled
        residual = float_labels(np.ravel(y))[0][sample_idx] - prediction

        if use_prediction:
            names = [PREDICTION]
        elif features is None:
            names = feature_names
        else:
            names = [features]
        feature_types = dict(zip(feature_names, self.dataset.feature_types))

        res_value, res_table, options = {}, {}, {}
        for name in names:
            if use_prediction:
                column, kind = prediction, NUMERICAL
            else:
                column, kind = X[:, feature_names.index(name)], feature_types[name]
            res_value[name], res_table[name], options[name] = self._analyse(
                name, column, kind, residual, sample_idx)
        if use_prediction or features is not None:
            res_table, options = res_table[names[0]], options[names[0]]
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table, options=options)

    @staticmethod
    def _analyse(name, column, kind, residual, sample_idx):
        """(value entry, table, chart) of one feature column."""
        if kind == NUMERICAL:
            x = _as_numbers(column)
            present = np.isfinite(x)
            x, r, idx = x[present], residual[present], sample_idx[present]
            summary = numerical_summary(x, r)
            table = pd.DataFrame({"Lower": summary["bin_lower"], "Upper": summary["bin_upper"],
                                  "Count": summary["count"], "Mean": summary["mean"],
                                  "Std": summary["std"]})
            table.index.name = "Bin"
            chart = ResidualAnalysis._visualize_numerical(name, x, r, summary)
            entry = {"type": "numerical"}
        else:
            x, r, idx = np.asarray(column, dtype=object), residual, sample_idx
            summary = categorical_summary(x, r)
            table = pd.DataFrame({"Count": summary["count"], "Mean": summary["mean"],
                                  "Std": summary["std"]},
                                 index=pd.Index(summary["category"], name="Category"))
            chart = ResidualAnalysis._visualize_categorical(name, x, r)
            entry = {"type": "categorical"}
        entry.update({"sample_idx": idx.tolist(), "x": x.tolist(), "residual": r.tolist()})
        entry.update({key: np.asarray(values).tolist() for key, values in summary.items()})
        return entry, table, chart

    @staticmethod
    def _visualize_numerical(name, x, residual, summary):
        """Scatter of the residuals, with the binned mean and mean +/- one std as lines."""
        fig = figvane.Figure()
        points = figvane.scatterplot(x=x, y=residual,
                                     label=np.full(len(x), "Residual", dtype=object))
        fig.add(points)
        mean, std = summary["mean"], summary["std"]
        for label, values in (("Mean", mean), ("Mean + 1 Std", mean + std),
                              ("Mean - 1 Std", mean - std)):
            fig.add(figvane.lineplot(x=summary["bin_x"], y=values, label=label, symbol="circle"))
        fig.add_hline(y=0, line_type="dashed", color="gray")
        fig.set_xaxis(axis_name=name)
        fig.set_yaxis(axis_name="Residual")
        fig.set_tooltip(precision=4)
        fig.set_legend()
        fig.set_title("Residual Analysis")
        return fig.render()

    @staticmethod
    def _visualize_categorical(name, x, residual):
        """Box plot of the residuals per category."""
        chart = figvane.boxplot(x=x, y=residual, orient="vertical", outliers=True)
        chart.set_xaxis(axis_name=name, axis_type="category")
        chart.set_yaxis(axis_name="Residual", axis_type="value")
        chart.set_title("Residual Analysis")
        return chart.render()
