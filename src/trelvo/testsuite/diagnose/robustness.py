"""Robustness test: how far a model's performance and predictions move under input noise."""

from typing import Tuple, Union

import figvane
import numpy as np
import pandas as pd

from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.arg_checks import check_choice, check_finite, check_noise_levels
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["RobustnessTest"]

N_REPEATS_MESSAGE = "n_repeats must be at least 1, got %d."
PERTURB_METHODS = ("normal", "quantile")


def _response_gap(perturbed, prediction):
    """Per-row distance of two responses: the absolute difference, or 1.0 where text labels differ."""
    if perturbed.dtype.kind in "biuf" and prediction.dtype.kind in "biuf":
        return np.abs(perturbed - prediction)
    return (perturbed != prediction).astype(float)


class RobustnessTest(TestBase):
    """Perturb input features and measure the change of the model's scores and predictions."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_robustness"

    # -- column perturbers (change ``X`` in place and return it) -----------------------

    @staticmethod
    def _perturb_normal(X, fidx, noise_level, random_state=0):
        """Add Gaussian noise of ``noise_level`` standard deviations to column ``fidx``.

        Missing values stay missing. A column with fewer than two present values
        has no spread to scale by and is left as it is.
        """
        n_samples = X.shape[0]
        rng = np.random.default_rng(random_state)
        column = np.asarray(X[:, fidx], dtype=float)
        if np.count_nonzero(~np.isnan(column)) < 2:
            data_scale = 0.0
        else:
            data_scale = np.nanstd(column, ddof=1)
        noise = rng.normal(loc=0, scale=noise_level * data_scale, size=(n_samples, 1))
        X[:, fidx:fidx + 1] = X[:, fidx:fidx + 1] + noise
        return X

    @staticmethod
    def _perturb_quantile(X, fidx, noise_level, random_state=0):
        """Move each value of column ``fidx`` by a uniform random shift of its empirical rank.

        The shift is at most ``noise_level / 2`` in quantile units either way;
        ties are broken at random and missing values hold the top ranks.
        """
        n_samples = X.shape[0]
        rng = np.random.default_rng(random_state)
        if n_samples == 0:
            return X
        sorted_X = np.sort(X[:, fidx])
        shuffle_idx = np.arange(n_samples)
        rng.shuffle(shuffle_idx)
        sorted_shuffle_idx = np.argsort(X[shuffle_idx, fidx])
        quantiles = np.zeros(n_samples)
        quantiles[sorted_shuffle_idx] = np.arange(n_samples) / n_samples
        quantile_noise = quantiles + noise_level * rng.uniform(-0.5, 0.5, size=(n_samples,))
        quantile_noise = np.clip(quantile_noise, quantiles.min(), quantiles.max())
        sorted_shuffle_noise_idx = np.round(quantile_noise * n_samples).astype(int)
        X[shuffle_idx, fidx] = sorted_X[sorted_shuffle_noise_idx]
        return X

    @staticmethod
    def _perturb_categorical(X, fidx, noise_level, random_state=0):
        """Re-draw each row of column ``fidx`` with probability ``min(noise_level, 1)``.

        Replacements are drawn from the column's own rows, uniformly with replacement.
        """
        n_samples = X.shape[0]
        rng = np.random.default_rng(random_state)
        noise_proba = min(noise_level, 1.0)
        picked = rng.choice(2, n_samples, replace=True, p=[1 - noise_proba, noise_proba])
        noise_idx = np.where(picked == 1)[0]
        replacements = rng.choice(X[:, fidx], len(noise_idx), replace=True)
        X[noise_idx, fidx] = replacements
        return X

    # -- perturbation of a feature set ------------------------------------------------

    def _perturb_settings(self, perturb_features, perturb_method, noise_levels):
        """The features to perturb as a list, once the settings of a perturbation are checked.

        ``perturb_features`` (None: every feature, or a name, or names) must name
        known features; a name given again is dropped, the first occurrence
        keeping its place. ``perturb_method`` is "normal" or "quantile"; every
        noise level is a finite number of at least 0.
        """
        check_choice("perturb_method", perturb_method, PERTURB_METHODS)
        check_noise_levels("noise_levels", noise_levels)
        feature_names = self.dataset.feature_names
        if perturb_features is None:
            return list(feature_names)
        if isinstance(perturb_features, str):
            perturb_features = [perturb_features]
        perturb_features = list(dict.fromkeys(perturb_features))
        for name in perturb_features:
            if name not in feature_names:
                raise ValueError("perturb_features names %r, which is not a feature of the data "
                                 "set." % (name,))
        return perturb_features


    def _perturb(self, X, perturb_features, perturb_method, noise_level, random_state=0):
        """A copy of ``X`` with the numerical and categorical ``perturb_features`` perturbed.

        Numerical features follow ``perturb_method`` ("normal" or "quantile"; any
        other method leaves them alone); categorical features are re-drawn. Every
        feature uses the same ``random_state``.
        """
        X_new = np.array(X, copy=True)
        feature_names = self.dataset.feature_names
        feature_types = self.dataset.feature_types
        for fn in perturb_features:
            fidx = feature_names.index(fn)
            ftype = feature_types[fidx]
            if ftype == NUMERICAL:
                if perturb_method == "normal":
                    X_new = self._perturb_normal(X=X_new, fidx=fidx, noise_level=noise_level,
                                                 random_state=random_state)
                elif perturb_method == "quantile":
                    X_new = self._perturb_quantile(X=X_new, fidx=fidx, noise_level=noise_level,
                                                   random_state=random_state)
            elif ftype == CATEGORICAL:
                X_new = self._perturb_categorical(X=X_new, fidx=fidx, noise_level=noise_level,
                                                  random_state=random_state)
        return X_new

    @check_types
    def _repeat_perturb_pred(self, X, predict_func, n_repeats: int = 10, perturb_features=None,
                             perturb_method: str = "normal", noise_level=0.1,
                             random_state: int = 0):
        """Predict on ``n_repeats`` perturbed copies of ``X``; repeat i is seeded ``random_state + i``.

        Returns the predictions side by side: shape (n_samples, n_repeats) for
        one-dimensional predictions.
        """
        perturb_features = self._perturb_settings(perturb_features, perturb_method, (noise_level,))
        prediction_all = []
        for i in range(n_repeats):
            perturb_X = self._perturb(X=X, perturb_features=perturb_features,
                                      perturb_method=perturb_method, noise_level=noise_level,
                                      random_state=random_state + i)
            prediction_all.append(predict_func(perturb_X))
        return np.array(prediction_all).T

    # -- chart ------------------------------------------------------------------------

    @staticmethod
    def _visualize_robustness(scores, noise_levels, metric):
        """Box plot of the scores against the noise level."""
        chart = figvane.boxplot(x=noise_levels, y=scores, orient="vertical", outliers=True)
        chart.set_xaxis(axis_name="Level of Perturbation", axis_type="category")
        chart.set_yaxis(axis_name=metric, axis_type="value")
        chart.set_title("Perturbed Model Performance")
        return chart.render()

    # -- run --------------------------------------------------------------------------

    @check_types
    def run(self, dataset: str = "test", metric: str = None, n_repeats: int = 10,
            perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_levels: Union[float, int, Tuple] = 0.1, threshold: float = 0.1,
            random_state: int = 0):
        """Evaluate model robustness by measuring performance under feature perturbations.

        Parameters
        ----------
        dataset : str, default="test"
            The partition to evaluate: "main", "train", "test" or another
            partition name of the data set.
        metric : str, default=None
            The metric: "MSE", "MAE" or "R2" for regression; "ACC", "AUC", "F1",
            "LogLoss" or "Brier" for classification. None takes the task's
            default, "MSE" for regression and "AUC" for classification.
        n_repeats : int, default=10
            The number of perturbed copies per noise level, at least 1.
        perturb_features : str, list or tuple, default=None
            One feature name or a sequence of names; None perturbs every
            feature. Repeated names count once.
        perturb_method : str, default="normal"
            How numerical features are perturbed: "normal" adds Gaussian noise of
            ``noise_level`` standard deviations, "quantile" shifts each value's
            empirical rank by a uniform amount of width ``noise_level``.
            Categorical features are re-drawn with probability ``noise_level``.
        noise_levels : float, int or tuple, default=0.1
            One noise level or a sequence of them, used in the given order.
        threshold : float, default=0.1
            The share of samples marked "Non-robust" at each noise level.
        random_state : int, default=0
            The seed of repeat 0; repeat i uses ``random_state + i`` at every level.

        Returns
        -------
        ValidationResult
            - key: "diagnose_robustness"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments as given
            - value: per noise level a dict with "score" ("Pred 0", "Pred 1", ...:
              the perturbed predictions of each repeat) and "data_info" (the
              "Non-robust" and "Remaining" samples, ready for the data set's
              ``shift_check_test``)
            - table: the score of each repeat (rows, "Repeats") at each noise
              level (columns, "Noise Level"; 0.0 is the unperturbed score)
            - options: a box plot of the scores against the noise level

        Raises
        ------
        TypeError
            An argument of the wrong type.
        ValueError
            ``n_repeats`` below 1, an unknown feature name or an unknown metric.
        """
        inputs = {"dataset": dataset, "metric": metric, "n_repeats": n_repeats,
                  "noise_levels": noise_levels, "perturb_features": perturb_features,
                  "perturb_method": perturb_method, "random_state": random_state,
                  "threshold": threshold}
        if n_repeats < 1:
            raise ValueError(N_REPEATS_MESSAGE % n_repeats)

        check_finite("threshold", threshold)
        if not isinstance(noise_levels, (tuple, list, np.ndarray)):
            noise_levels = [noise_levels]
        perturb_features = self._perturb_settings(perturb_features, perturb_method, noise_levels)
        metric = self.default_metric(metric)

        _, score_func, predict_func = get_scorer_funcs(self.model, metric)
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        n_samples = X.shape[0]

        prediction = np.ravel(predict_func(X))
        score = score_func(y=y, prediction=prediction, sample_weight=sample_weight)
        scores_all = [np.repeat(score, n_repeats)]
        noise_levels_all = [np.zeros(n_repeats)]

        n_weak = max(int(threshold * n_samples), 0)
        res_value = {}
        for noise_level in noise_levels:
            prediction_all = self._repeat_perturb_pred(
                X=X, predict_func=predict_func, n_repeats=n_repeats,
                perturb_features=perturb_features, perturb_method=perturb_method,
                noise_level=noise_level, random_state=random_state)
            columns = [np.ravel(prediction_all[:, i]) for i in range(n_repeats)]
            gaps = np.mean(np.stack([_response_gap(col, prediction) for col in columns]), axis=0)
            scores_all.append(np.array([
                score_func(y=y, prediction=col, sample_weight=sample_weight) for col in columns]))
            noise_levels_all.append(np.repeat(noise_level, n_repeats))
            sorted_idx = np.argsort(gaps)[::-1]
            weak_idx, others_idx = sorted_idx[:n_weak], sorted_idx[n_weak:]
            res_value[noise_level] = {
                "score": {"Pred %d" % i: col.tolist() for i, col in enumerate(columns)},
                "data_info": {"dataset1": dataset, "dataset2": dataset,
                              "sample_idx1": weak_idx.tolist(),
                              "sample_idx2": others_idx.tolist(),
                              "name1": "Non-robust", "name2": "Remaining"},
            }

        res_table = pd.DataFrame(scores_all).T
        res_table.columns = [float(levels[0]) for levels in noise_levels_all]
        res_table.index.name = "Repeats"
        res_table.columns.name = "Noise Level"

        options = self._visualize_robustness(
            scores=np.concatenate(scores_all),
            noise_levels=np.concatenate(noise_levels_all).astype(float),
            metric=metric)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=res_value, table=res_table,
                                options=options)
