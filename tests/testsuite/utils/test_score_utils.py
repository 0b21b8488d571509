"""Prediction-function choice and the NaN-safe scorers."""

import math

import numpy as np
import pytest
from sklearn import metrics
from sklearn.linear_model import LinearRegression, LogisticRegression

from trelvo.testsuite.utils import score_utils
from trelvo.testsuite.utils.score_utils import (get_predict_func, get_scorer_funcs, safe_accuracy_score,
                                                safe_brier_score_loss, safe_f1_score, safe_log_loss,
                                                safe_mean_absolute_error, safe_mean_squared_error,
                                                safe_r2_score, safe_roc_auc_score)
from trelvo.utils.constants import CLASSIFICATION, REGRESSION

NO_RESPONSE = "Model does not have function predict_proba or decision_function."
X = np.arange(12, dtype=float).reshape(6, 2)


class ProbaModel:
    """Class-1 probabilities fixed per row; records its calls."""

    def __init__(self, p1):
        self.p1 = np.asarray(p1, dtype=float)
        self.calls = []

    def predict(self, X):
        self.calls.append("predict")
        return (self.p1 > 0.5).astype(int)

    def predict_proba(self, X):
        self.calls.append("predict_proba")
        return np.column_stack([1 - self.p1, self.p1])


class ProbaAndDecision(ProbaModel):
    def decision_function(self, X):
        self.calls.append("decision_function")
        return np.full(len(self.p1), 99.0)


class DecisionOnly:
    def predict(self, X):
        return np.zeros(len(X))

    def decision_function(self, X):
        return np.linspace(-3, 3, len(X))


class PredictOnly:
    def predict(self, X):
        return np.ones(len(X))


class BrokenLookup:
    """Looking up predict_proba raises something other than AttributeError."""

    def predict(self, X):
        return np.zeros(len(X))

    @property
    def predict_proba(self):
        raise RuntimeError("not fitted")

    def decision_function(self, X):
        return np.full(len(X), -1.0)


# ---------------------------------------------------------------- get_predict_func

@pytest.mark.parametrize("method", ["auto", "predict_proba", "decision_function", "anything"])
def test_regression_always_gives_plain_predict(method):
    model = ProbaAndDecision([0.2, 0.9])
    func = get_predict_func(model, REGRESSION, method)
    assert func.__name__ == "get_predict"
    np.testing.assert_array_equal(func(X[:2]), [0, 1])
    assert model.calls == ["predict"]


@pytest.mark.parametrize("model, method, name", [
    (ProbaAndDecision([0.3]), "auto", "get_predict_proba"),      # probability wins over decision
    (DecisionOnly(), "auto", "get_decision_function"),
    (BrokenLookup(), "auto", "get_decision_function"),           # a failing lookup counts as absent
    (PredictOnly(), "predict_proba", "get_predict_proba"),       # explicit choices test nothing
    (PredictOnly(), "decision_function", "get_decision_function"),
])
def test_classification_choice(model, method, name):
    assert get_predict_func(model, CLASSIFICATION, response_method=method).__name__ == name


def test_choice_calls_nothing_on_the_model():
    model = ProbaAndDecision([0.3])
    get_predict_func(model=model, task_type=CLASSIFICATION)
    assert model.calls == []


def test_class1_probability_and_keyword_x():
    func = get_predict_func(ProbaModel([0.1, 0.7, 0.4]), CLASSIFICATION)
    np.testing.assert_array_equal(func(X=X[:3]), [0.1, 0.7, 0.4])


def test_log_odds_clip_at_both_ends_and_keep_inner_values():
    p = np.array([0.0, 1e-05, 0.5, 0.8, 0.99999, 1.0])
    got = get_predict_func(ProbaAndDecision(p), CLASSIFICATION, "decision_function")(X)
    np.testing.assert_allclose(got[[0, 2, 5]], [-11.5129, 0.0, 11.5129], atol=5e-5)
    assert got[0] == got[1] and got[4] == got[5]          # clipped to the bounds
    assert got[3] == np.log(0.8 / (1 - 0.8))               # not altered inside the bounds


def test_decision_function_of_model_without_proba_is_returned_as_is():
    model = DecisionOnly()
    np.testing.assert_array_equal(get_predict_func(model, CLASSIFICATION)(X), model.decision_function(X))


def test_prediction_function_follows_the_model_state():
    model = ProbaModel([0.1, 0.2])
    func = get_predict_func(model, CLASSIFICATION, "predict_proba")
    model.p1 = np.array([0.9, 0.8])
    np.testing.assert_array_equal(func(X[:2]), [0.9, 0.8])


@pytest.mark.parametrize("model, method", [
    (PredictOnly(), "auto"),
    (ProbaModel([0.5]), "Predict_proba"),
    (ProbaModel([0.5]), ""),
])
def test_classification_without_a_response_raises(model, method):
    with pytest.raises(ValueError, match="^" + NO_RESPONSE + "$"):
        get_predict_func(model, CLASSIFICATION, method)


def test_missing_method_fails_only_when_called():
    func = get_predict_func(PredictOnly(), CLASSIFICATION, "predict_proba")
    with pytest.raises(AttributeError):
        func(X)


class Outputs:
    """Returns fixed outputs, whatever the rows."""

    def __init__(self, predict=None, proba=None, decision=None):
        self.outputs = {"predict": predict, "predict_proba": proba, "decision_function": decision}

    def predict(self, X):
        return self.outputs["predict"]

    def predict_proba(self, X):
        return self.outputs["predict_proba"]

    def decision_function(self, X):
        return self.outputs["decision_function"]


class DecisionOutputs:
    def __init__(self, decision):
        self.decision = decision

    def decision_function(self, X):
        return self.decision


V = np.array([0.2, 0.9, 0.6])
LOGIT = np.log(V / (1 - V))


@pytest.mark.parametrize("task, method, model, expected", [
    (REGRESSION, "auto", Outputs(predict=V.reshape(-1, 1)), V),
    (REGRESSION, "auto", Outputs(predict=V.reshape(1, -1)), V),
    (REGRESSION, "auto", Outputs(predict=[[1], [0], [1]]), [1.0, 0.0, 1.0]),     # a list of rows
    (CLASSIFICATION, "predict_proba", Outputs(proba=np.column_stack([1 - V, V])), V),
    (CLASSIFICATION, "predict_proba", Outputs(proba=V.reshape(-1, 1)), V),       # class 1 given alone
    (CLASSIFICATION, "predict_proba", Outputs(proba=V), V),
    (CLASSIFICATION, "decision_function", Outputs(proba=V.reshape(-1, 1)), LOGIT),
    (CLASSIFICATION, "auto", DecisionOutputs(LOGIT.reshape(-1, 1)), LOGIT),
])
def test_outputs_of_n_values_become_flat_float_arrays(task, method, model, expected):
    got = get_predict_func(model, task, method)(X[:3])
    assert got.shape == (3,) and got.dtype == np.float64
    np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize("task, method, model, source", [
    (REGRESSION, "auto", Outputs(predict=np.zeros((3, 2))), "predict"),
    (REGRESSION, "auto", Outputs(predict=np.zeros(2)), "predict"),
    (REGRESSION, "auto", Outputs(predict=np.float64(1.0)), "predict"),
    (CLASSIFICATION, "predict_proba", Outputs(proba=np.full((3, 3), 1 / 3)), "predict_proba"),
    (CLASSIFICATION, "predict_proba", Outputs(proba=np.zeros((2, 3))), "predict_proba"),
    (CLASSIFICATION, "decision_function", Outputs(proba=np.zeros((3, 4))), "predict_proba"),
    (CLASSIFICATION, "auto", DecisionOutputs(np.zeros((3, 2))), "decision_function"),
])
def test_outputs_that_are_not_one_value_per_row_raise(task, method, model, source):
    with pytest.raises(ValueError, match=r"model's %s returned an output of shape .* for 3 rows"
                                         % source):
        get_predict_func(model, task, method)(X[:3])


def test_scorer_predictions_are_flat_for_column_models():
    rng = np.random.default_rng(1)
    Xr = rng.normal(size=(30, 2))
    yr = (Xr @ [1.0, -1.0]).reshape(-1, 1)
    reg = LinearRegression().fit(Xr, yr)
    assert reg.predict(Xr).shape == (30, 1)
    for name in ["MSE", "MAE", "R2"]:
        np.testing.assert_allclose(get_scorer_funcs(reg, name)[2](Xr), yr.ravel(), atol=1e-10)
    clf = Outputs(predict=(V > 0.5).reshape(-1, 1), proba=np.column_stack([1 - V, V]))
    for name, expected in [("ACC", [0.0, 1.0, 1.0]), ("AUC", V)]:
        np.testing.assert_array_equal(get_scorer_funcs(clf, name)[2](X[:3]), expected)


@pytest.mark.parametrize("method", [None, 1, b"auto"])
def test_response_method_must_be_str(method):
    with pytest.raises(TypeError, match="Argument 'response_method' has incorrect type"):
        get_predict_func(PredictOnly(), REGRESSION, method)


def test_unknown_task_type_raises():
    with pytest.raises(ValueError, match="task type"):
        get_predict_func(PredictOnly(), "Ranking")


# ---------------------------------------------------------------- get_scorer_funcs

@pytest.mark.parametrize("name, sign, scorer, proba", [
    ("MSE", -1, safe_mean_squared_error, False),
    ("MAE", -1, safe_mean_absolute_error, False),
    ("R2", 1, safe_r2_score, False),
    ("ACC", 1, safe_accuracy_score, False),
    ("AUC", 1, safe_roc_auc_score, True),
    ("F1", 1, safe_f1_score, False),
    ("LogLoss", -1, safe_log_loss, True),
    ("Brier", -1, safe_brier_score_loss, True),
])
def test_metric_table(name, sign, scorer, proba):
    model = ProbaModel([0.2, 0.9, 0.6])
    score_sign, scoring_func, predict_func = get_scorer_funcs(estimator=model, score_name=name)
    assert type(score_sign) is int and score_sign == sign
    assert scoring_func is scorer
    if proba:
        assert predict_func.__name__ == "get_predict_proba"
        np.testing.assert_array_equal(predict_func(X[:3]), [0.2, 0.9, 0.6])
    else:
        assert predict_func.__name__ == "get_predict"
        np.testing.assert_array_equal(predict_func(X[:3]), [0.0, 1.0, 1.0])


@pytest.mark.parametrize("name", ["mse", " MSE", "MSE ", "RMSE", "logloss", "", None])
def test_unknown_metric_names(name):
    with pytest.raises(ValueError, match="^Invalid metric name encountered.$"):
        get_scorer_funcs(PredictOnly(), name)


def test_estimator_without_predict_fails_in_get_scorer_funcs():
    with pytest.raises(AttributeError):
        get_scorer_funcs(object(), "MSE")


def test_scoring_a_real_estimator_through_the_triple():
    rng = np.random.default_rng(0)
    Xr = rng.normal(size=(80, 3))
    yc = (Xr[:, 0] + 0.3 * rng.normal(size=80) > 0).astype(int)
    clf = LogisticRegression().fit(Xr, yc)
    for name in ["AUC", "LogLoss", "Brier", "ACC", "F1"]:
        sign, scorer, predict = get_scorer_funcs(clf, name)
        score = scorer(y=yc, prediction=predict(Xr), sample_weight=None)
        assert np.isfinite(score), name
    sign, scorer, predict = get_scorer_funcs(clf, "AUC")
    assert scorer(yc, predict(Xr)) == metrics.roc_auc_score(yc, clf.predict_proba(Xr)[:, 1])
    reg = LinearRegression().fit(Xr, Xr @ [1.0, 2.0, 0.0])
    sign, scorer, predict = get_scorer_funcs(reg, "R2")
    assert scorer(Xr @ [1.0, 2.0, 0.0], predict(Xr)) == pytest.approx(1.0)


# ---------------------------------------------------------------- the scorers

Y_BIN = np.array([0, 1, 1, 0, 1])
P_BIN = np.array([0.2, 0.8, 0.4, 0.3, 0.9])
W = np.array([1.0, 2.0, 0.5, 1.0, 3.0])


@pytest.mark.parametrize("scorer, reference, pred", [
    (safe_mean_absolute_error, metrics.mean_absolute_error, P_BIN),
    (safe_mean_squared_error, metrics.mean_squared_error, P_BIN),
    (safe_r2_score, metrics.r2_score, P_BIN),
    (safe_accuracy_score, metrics.accuracy_score, (P_BIN > 0.5).astype(int)),
    (safe_f1_score, metrics.f1_score, (P_BIN > 0.5).astype(int)),
    (safe_roc_auc_score, metrics.roc_auc_score, P_BIN),
    (safe_log_loss, metrics.log_loss, P_BIN),
    (safe_brier_score_loss, metrics.brier_score_loss, P_BIN),
])
@pytest.mark.parametrize("weights", [None, W])
def test_scorers_match_scikit_learn(scorer, reference, pred, weights):
    want = reference(Y_BIN.astype(float), pred.astype(float), sample_weight=weights)
    assert scorer(y=Y_BIN, prediction=pred, sample_weight=weights) == want
    assert scorer(Y_BIN, pred, weights) == want


def test_brier_worked_by_hand():
    # mean of (p - y)^2 = (0.04 + 0.04 + 0.36 + 0.09 + 0.01) / 5
    assert safe_brier_score_loss(Y_BIN, P_BIN) == pytest.approx(0.108)


def test_brier_keyword_follows_the_installed_signature():
    def renamed(y_true, y_proba, *, sample_weight=None):
        pass

    def older(y_true, y_prob, *, sample_weight=None, pos_label=None):
        pass

    def positional(truth, scores):
        pass

    assert score_utils._probability_keyword(renamed) == "y_proba"
    assert score_utils._probability_keyword(older) == "y_prob"
    assert score_utils._probability_keyword(positional) == "scores"
    assert score_utils._BRIER_KEYWORD == score_utils._probability_keyword(metrics.brier_score_loss)


def test_mse_is_not_rooted_and_lists_give_nan():
    assert safe_mean_squared_error(np.array([0, 0]), np.array([2, 2])) == 4.0
    assert math.isnan(safe_mean_squared_error([0, 0], [2, 2]))


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.UndefinedMetricWarning")
def test_single_class_scores_under_logloss_but_nan_under_auc():
    y = np.array([1, 1, 1])
    p = np.array([0.9, 0.8, 0.6])
    assert safe_log_loss(y, p) == pytest.approx(-np.mean(np.log(p)))
    assert math.isnan(safe_roc_auc_score(y, p))


@pytest.mark.parametrize("scorer", [safe_mean_absolute_error, safe_accuracy_score, safe_roc_auc_score,
                                    safe_brier_score_loss])
def test_length_mismatch_gives_nan(scorer):
    assert math.isnan(scorer(np.array([0, 1, 1]), np.array([0.5, 0.5])))
