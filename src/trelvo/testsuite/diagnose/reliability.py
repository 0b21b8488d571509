"""Reliability test: split-conformal prediction intervals and prediction sets."""

import math
import numbers

import numpy as np
import pandas as pd

import figvane as mc
from sklearn.calibration import calibration_curve
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.model_selection import train_test_split

from trelvo.data.utils.preprocess import preprocess_data
from trelvo.testsuite.base import TestBase, add_need
from trelvo.testsuite.diagnose._helper_threads import helper_fit_threads
from trelvo.testsuite.utils.arg_checks import check_at_least, check_non_negative, check_open_unit
from trelvo.testsuite.utils.score_utils import float_labels, get_predict_func
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["ReliabilityTest", "conformal_needs"]

_SET_LABELS = {frozenset({0}): 0, frozenset({1}): 1, frozenset({0, 1}): 2, frozenset(): 3}
_SET_TICKS = ["Pred Set: {0}", "Pred Set: {1}", "Pred Set: {0, 1}", "Pred Set: {}"]
# The four prediction sets by membership code (label 0 included) + 2 * (label 1 included).
_SETS_BY_CODE = np.empty(4, dtype=object)
_SETS_BY_CODE[:] = [frozenset(), frozenset({0}), frozenset({1}), frozenset({0, 1})]


def _split_sizes(n_rows, test_size):
    """(calibration rows, evaluation rows) of ``train_test_split`` of ``n_rows`` rows."""
    evaluation = math.ceil(test_size * n_rows)
    return n_rows - evaluation, evaluation


def _rows(count, what):
    return "%d %s row%s" % (count, what, "" if count == 1 else "s")


def conformal_needs(task_type, train_dataset, test_dataset, test_size, evaluated=1,
                    evaluated_reason=""):
    """The partition needs of the split conformal calibration (``_conformal``).

    Regression splits its calibration rows again, into rows that fit the
    quantile models and rows that give the conformal correction, so it needs
    two calibration rows; classification needs one. The caller needs
    ``evaluated`` evaluation rows (``evaluated_reason`` says why, if more than
    one). When the two partitions are one, it is split by ``test_size`` as
    ``train_test_split`` does, and needs the fewest rows that leave both
    shares large enough; a ``test_size`` that is no share in (0, 1) is left to
    ``train_test_split`` to refuse. The target of both partitions is read.
    """
    calibration = 2 if task_type == REGRESSION else 1
    needs = {}
    if train_dataset != test_dataset:
        add_need(needs, train_dataset, calibration,
                 reason="to calibrate on" if calibration > 1 else "")
        return add_need(needs, test_dataset, evaluated, reason=evaluated_reason)
    share_ok = (isinstance(test_size, numbers.Real) and not isinstance(test_size, bool)
                and 0.0 < test_size < 1.0)
    if not share_ok:
        return add_need(needs, train_dataset)
    # both shares grow with the rows: start below the least and count up
    least = max(1, int(max(calibration / (1.0 - test_size), (evaluated - 1) / test_size)) - 2)
    while True:
        kept, shown = _split_sizes(least, test_size)
        if kept >= calibration and shown >= evaluated:
            break
        least += 1
    reason = "to keep %s and %s with test_size=%r" % (
        _rows(calibration, "calibration"), _rows(evaluated, "evaluation"), test_size)
    if evaluated_reason:
        reason += " (%s)" % evaluated_reason
    return add_need(needs, train_dataset, least, reason=reason)


class ReliabilityTest(TestBase):
    """Sample-wise reliability of a model's predictions by split conformal prediction.

    Regression models get a conformalized-quantile interval around every
    prediction; binary classifiers get a conformal prediction set. The widest
    intervals, or the sets that are empty or hold both labels, mark the
    unreliable samples. The quantile models of regression take text
    categorical features one-hot encoded; the samples are reported as stored.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_reliability"

    def partition_needs(self, arguments):
        return conformal_needs(self.dataset.task_type, arguments["train_dataset"],
                               arguments["test_dataset"], arguments["test_size"])

    @check_types
    def run(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
            alpha: float = 0.1, max_depth: int = 5, width_threshold: float = 0.1,
            random_state: int = 0):
        """Reliability test by split conformal prediction.

        Parameters
        ----------
        train_dataset : str, default "test"
            The partition that gives the calibration data.
        test_dataset : str, default "test"
            The partition that gives the evaluation data. When it equals
            ``train_dataset`` the partition is split into a calibration and an
            evaluation share.
        test_size : float, default 0.5
            The share of the partition that becomes evaluation data when the two
            partition names are equal; not used otherwise.
        alpha : float, default 0.1
            The target miscoverage rate (0.1 aims at 90% coverage).
        max_depth : int, default 5
            The depth limit of the regression quantile models; not used for
            classification.
        width_threshold : float, default 0.1
            Regression only: the share of evaluation samples, widest intervals
            first, that are marked unreliable.
        random_state : int, default 0
            The seed of the split of one partition and of the regression
            calibration.

        Returns
        -------
        ValidationResult
            - key: "diagnose_reliability"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: a dict with
              - "interval": a dict of the aligned lists "X", "y", "sample_idx",
                "Prediction", "Coverage" and "Width" of the evaluation rows;
              - "data_info": the unreliable and the remaining samples, to be
                passed to the data set's drift test.
            - table: one row with "Avg.Width" and "Avg.Coverage"
            - options: the interval chart (regression) or the calibration and
              prediction-set chart (classification)

        Raises
        ------
        TypeError
            When an argument has the wrong type; nothing is read.
        ValueError
            When the data set's task type is neither regression nor
            classification. Run through the suite, also before any work when
            a partition has fewer rows than the calibration needs or its
            target has missing values.

        Examples
        --------
        >>> result = ts.diagnose_reliability()
        >>> ds.shift_check_test(**result.value["data_info"])
        """
        inputs = {"alpha": alpha, "max_depth": max_depth, "random_state": random_state,
                  "test_dataset": test_dataset, "test_size": test_size,
                  "train_dataset": train_dataset, "width_threshold": width_threshold}

        self._check_settings(alpha=alpha, max_depth=max_depth, width_threshold=width_threshold)
        task_type = self.dataset.task_type
        if task_type not in (REGRESSION, CLASSIFICATION):
            raise ValueError("The reliability test supports only the task types %r and %r, got %r."
                             % (REGRESSION, CLASSIFICATION, task_type))

        evaluated = self._conformal(train_dataset=train_dataset, test_dataset=test_dataset,
                                    test_size=test_size, alpha=alpha, max_depth=max_depth,
                                    random_state=random_state)
        test_idx, test_X, test_y = evaluated["sample_idx"], evaluated["X"], evaluated["y"]
        test_prediction = evaluated["prediction"]
        test_cov, test_width = evaluated["coverage"], evaluated["width"]
        if task_type == REGRESSION:
            order = np.argsort(np.ravel(test_width))[::-1]
            k = max(int(width_threshold * len(order)), 0)
            test_unreliable_idx, test_reliable_idx = order[:k], order[k:]
            options = self._visualize_prediction_interval(y=test_y, pred=test_prediction,
                                                          low=evaluated["low"],
                                                          high=evaluated["high"])
        else:
            test_unreliable_idx = np.flatnonzero(test_width != 1)
            test_reliable_idx = np.flatnonzero(test_width == 1)
            options = self._visualize_prediction_set(y=test_y, pred=test_prediction,
                                                     prediction_sets=evaluated["sets"])

        test_unreliable_idx = test_idx[test_unreliable_idx]
        test_reliable_idx = test_idx[test_reliable_idx]

        res_value = {
            "interval": {
                "X": np.asarray(test_X).tolist(),
                "y": np.asarray(test_y).tolist(),
                "sample_idx": test_idx.tolist(),
                "Prediction": np.asarray(test_prediction).tolist(),
                "Coverage": np.asarray(test_cov).tolist(),
                "Width": np.asarray(test_width).tolist(),
            },
            "data_info": {
                "dataset1": test_dataset,
                "dataset2": test_dataset,
                "sample_idx1": test_unreliable_idx.tolist(),
                "sample_idx2": test_reliable_idx.tolist(),
                "name1": "Unreliable",
                "name2": "Remaining",
            },
        }
        res_table = pd.DataFrame(
            np.array([[np.mean(test_width), np.mean(test_cov)]], dtype=float),
            columns=["Avg.Width", "Avg.Coverage"])
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, table=res_table, value=res_value, options=options)

    # -- the evaluation rows and their intervals -----------------------------------------

    @staticmethod
    def _check_settings(alpha, max_depth=1, width_threshold=0.0):
        """Refuse an ``alpha`` outside (0, 1), a ``max_depth`` below 1 and a
        ``width_threshold`` that is negative or not finite."""
        check_open_unit("alpha", alpha)
        check_at_least("max_depth", max_depth)
        check_non_negative("width_threshold", width_threshold)

    def _conformal(self, train_dataset, test_dataset, test_size, alpha, max_depth, random_state):
        """Calibrate on one partition and give the intervals of the evaluation rows.

        When the two partition names are equal the partition is split, with
        ``random_state``, into a calibration share and an evaluation share of
        ``test_size``; otherwise every row of ``test_dataset`` is evaluated.

        Returns a dict of the evaluation rows, aligned: "sample_idx" (their
        positions in ``test_dataset``), "X", "y", "prediction" (values, or the
        class-1 probability), "coverage" (whether the interval or set holds
        the true value), "width" (the interval's width, or the set's size)
        and "low" and "high" (regression) or "sets" (classification).
        """
        task_type = self.dataset.task_type
        # values for regression, the probability of class 1 for classification
        predict = get_predict_func(model=self.model, task_type=task_type,
                                   response_method="predict_proba")

        if train_dataset == test_dataset:
            X, y, _ = self.dataset.get_X_y_data(dataset=train_dataset)
            y = float_labels(y)[0]  # text class labels as 1.0 (positive) and 0.0
            all_prediction = predict(X)
            train_idx, test_idx = train_test_split(np.arange(X.shape[0]), test_size=test_size,
                                                   random_state=random_state)
            train_X, train_y, train_prediction = X[train_idx], y[train_idx], all_prediction[train_idx]
            test_X, test_y, test_prediction = X[test_idx], y[test_idx], all_prediction[test_idx]
        else:
            train_X, train_y, _ = self.dataset.get_X_y_data(dataset=train_dataset)
            test_X, test_y, _ = self.dataset.get_X_y_data(dataset=test_dataset)
            # text class labels as 1.0 (positive) and 0.0, the positive one told from both parts
            both = float_labels(np.concatenate([train_y, test_y]))[0]
            train_y, test_y = both[:len(train_y)], both[len(train_y):]
            test_idx = np.arange(test_X.shape[0])
            train_prediction = predict(train_X)
            test_prediction = predict(test_X)

        evaluated = {"sample_idx": np.asarray(test_idx), "X": test_X, "y": test_y,
                     "prediction": test_prediction}
        if task_type == REGRESSION:
            train_inputs, test_inputs = self._quantile_model_inputs(train_X, test_X)
            model_qr, calibration_qval = self._run_regressor(
                X=train_inputs, y=train_y, prediction=train_prediction, alpha=alpha,
                max_depth=max_depth, random_state=random_state)
            (evaluated["low"], evaluated["high"], evaluated["coverage"],
             evaluated["width"]) = self._eval_regressor(
                model_qr=model_qr, calibration_qval=calibration_qval, X=test_inputs, y=test_y,
                prediction=test_prediction)
        else:
            quantile = self._run_classifier(y=train_y, prediction=train_prediction, alpha=alpha)
            evaluated["sets"], evaluated["coverage"], evaluated["width"] = self._eval_classifier(
                quantile=quantile, y=test_y, prediction=test_prediction)
        return evaluated

    # -- regression: conformalized quantile regression on the residuals ----------------

    def _quantile_model_inputs(self, train_X, test_X):
        """The feature matrices of the calibration and the evaluation rows for the quantile models.

        A matrix of numbers goes to the models as it is (boosted trees take
        numbers of any scale, and missing values, directly). A matrix holding
        text, i.e. a data set with a text categorical feature, is turned into
        numbers as the other tests prepare inputs for their helper models
        (``preprocess_data`` by the data set's feature types: categories one-hot
        encoded, numbers standardised), fitted on the calibration rows and
        applied unchanged to the evaluation rows.
        """
        if np.asarray(train_X).dtype.kind in "biuf" and np.asarray(test_X).dtype.kind in "biuf":
            return train_X, test_X
        train_inputs, transform = preprocess_data(
            train_X, feature_types=list(self.dataset.feature_types))
        return train_inputs, transform(test_X)

    @staticmethod
    @check_types
    def _run_regressor(X, y, prediction, alpha: float = 0.1, max_depth: int = 5,
                       random_state: int = 0):
        """Fit residual quantile models on one half of the data, calibrate on the other.

        Returns (model_qr, calibration_qval): the record {"low": ..., "high": ...}
        of the quantile levels, signs and fitted regressors, and the conformal
        correction added to both sides of every interval.
        """
        n_samples = X.shape[0]
        residuals = np.ravel(y) - np.ravel(prediction)
        tr_idx, val_idx = train_test_split(np.arange(n_samples), test_size=0.5,
                                           random_state=random_state)
        tr_X, tr_residuals = X[tr_idx], residuals[tr_idx]
        val_X, val_residuals = X[val_idx], residuals[val_idx]
        val_size = val_X.shape[0]

        model_qr = {"low": {"quantile": alpha * 0.5, "sign": -1},
                    "high": {"quantile": 1 - alpha * 0.5, "sign": 1}}
        conformal_scores = []
        for entry in model_qr.values():
            regressor = HistGradientBoostingRegressor(loss="quantile", quantile=entry["quantile"],
                                                      max_depth=max_depth,
                                                      random_state=random_state)
            with helper_fit_threads(tr_X.shape[0]):
                regressor.fit(tr_X, tr_residuals)
            entry["model"] = regressor
            with helper_fit_threads(val_size):
                val_quantile = regressor.predict(val_X)
            conformal_scores.append((val_residuals - val_quantile) * entry["sign"])
        conformal_scores = np.max(np.vstack(conformal_scores), axis=0)

        quantile_ratio = (1 - alpha) * (val_size + 1) / val_size
        if quantile_ratio >= 1:
            quantile_ratio = 1.0
        if quantile_ratio <= 0:
            quantile_ratio = 0.0
        calibration_qval = np.quantile(conformal_scores, quantile_ratio)
        return model_qr, calibration_qval

    @staticmethod
    def predict_interval_regressor(model_qr, X):
        """The raw residual-quantile predictions for X: [lower, upper]."""
        quantile_all = []
        with helper_fit_threads(np.shape(X)[0]):
            for entry in model_qr.values():
                quantile_all.append(entry["model"].predict(X))
        return quantile_all

    @staticmethod
    def _eval_regressor(model_qr, calibration_qval, X, y, prediction):
        """Interval bounds, coverage flags and widths for the rows of X.

        Where the corrected bounds cross (lower above upper) the interval
        holds no value: it covers nothing and its width is 0.
        """
        quantile_low, quantile_high = ReliabilityTest.predict_interval_regressor(model_qr, X)
        prediction = np.ravel(prediction)
        eval_pred_low = prediction + np.ravel(quantile_low) - calibration_qval
        eval_pred_high = prediction + np.ravel(quantile_high) + calibration_qval
        y = np.ravel(y)
        eval_coverage = (eval_pred_high - y >= 0) & (eval_pred_low - y <= 0)
        eval_width = np.maximum(eval_pred_high - eval_pred_low, 0.0)
        return eval_pred_low, eval_pred_high, eval_coverage, eval_width

    # -- classification: conformal prediction sets --------------------------------------

    @staticmethod
    @check_types
    def _run_classifier(y, prediction, alpha: float = 0.1):
        """The conformal threshold: the (1 - alpha) quantile of |y - p| on the calibration rows."""
        calibration_scores = np.abs(np.ravel(y) - prediction)
        return np.quantile(calibration_scores, 1 - alpha)

    @staticmethod
    def _set_membership(quantile, prediction):
        """Boolean (n, 2) array: whether label 0 and label 1 are in each prediction set."""
        prediction = np.asarray(prediction)
        eval_scores = np.column_stack([np.abs(0 - prediction), np.abs(1 - prediction)])
        return eval_scores <= quantile

    @staticmethod
    def _sets_of(membership):
        """The prediction sets (Python sets) of a membership array."""
        codes = membership[:, 0].astype(np.intp) + 2 * membership[:, 1].astype(np.intp)
        return list(map(set, _SETS_BY_CODE[codes].tolist()))

    @staticmethod
    def predict_interval_classifier(quantile, prediction):
        """The prediction set of each probability: the labels whose score is <= quantile."""
        return ReliabilityTest._sets_of(ReliabilityTest._set_membership(quantile, prediction))

    @staticmethod
    def _eval_classifier(quantile, y, prediction):
        """Prediction sets, coverage flags and set sizes for the evaluation rows."""
        eval_binary_prediction_sets = ReliabilityTest._set_membership(quantile, prediction)
        eval_prediction_sets = ReliabilityTest._sets_of(eval_binary_prediction_sets)
        eval_y = np.ravel(np.asarray(y).astype(int))
        eval_coverage = eval_binary_prediction_sets[np.arange(len(eval_y)), eval_y]
        eval_width = eval_binary_prediction_sets.sum(axis=1).astype(int)
        return eval_prediction_sets, eval_coverage, eval_width

    # -- charts ------------------------------------------------------------------------

    @staticmethod
    def _visualize_prediction_interval(y, pred, low, high):
        """Prediction and interval bounds against the observed response."""
        idx = np.argsort(np.ravel(y))
        y_sorted = np.ravel(y)[idx]
        fig = mc.Figure()
        fig.add(mc.lineplot(x=y_sorted, y=np.ravel(pred)[idx], label="Pred"))
        fig.add(mc.lineplot(x=y_sorted, y=np.ravel(low)[idx], label="Low"))
        fig.add(mc.lineplot(x=y_sorted, y=np.ravel(high)[idx], label="High"))
        fig.set_xaxis(axis_name="Actual Response")
        fig.set_yaxis(axis_name="Prediction Values")
        fig.set_tooltip(show=False)
        fig.set_legend()
        fig.set_title("Reliability Test")
        return fig.render()

    @staticmethod
    def _visualize_prediction_set(y, pred, prediction_sets):
        """Calibration curve, with every sample grouped by its prediction set."""
        y_values = np.fromiter(map(_SET_LABELS.__getitem__, map(frozenset, prediction_sets)), dtype=np.intp)
        y_ticks = np.array(_SET_TICKS)
        prob_true, prob_pred = calibration_curve(y, pred, n_bins=10)
        idx = np.argsort(np.ravel(prob_pred))
        fig = mc.Figure()
        fig.add(mc.lineplot(x=prob_pred[idx], y=prob_true[idx], label="Calib Curve"))
        fig.add(mc.scatterplot(x=np.ravel(pred), y=np.ravel(y), label=y_ticks[y_values],
                               sampling=True))
        fig.set_xaxis(axis_name="Predicted Probability", lim=(-0.05, 1.05))
        fig.set_yaxis(axis_name="Probability of Being Grounded", lim=(-0.05, 1.05))
        fig.set_legend()
        fig.set_tooltip(precision=4)
        fig.set_title("Reliability Test")
        return fig.render()
