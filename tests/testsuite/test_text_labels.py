"""Classifiers trained on text labels ("yes"/"no"): scorers and the tests built on them.

The reference is the same data with the labels coded 1 ("yes", the greater
label and column 1 of ``predict_proba``) and 0 ("no"): a model fitted on
either gives the same probabilities, so every score and table must agree.
"""

import numbers

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import trelvo
from trelvo.models import TrSKLearnClassifier
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.utils.score_utils import (get_predict_func, get_scorer_funcs, safe_accuracy_score,
                                                safe_brier_score_loss, safe_f1_score, safe_log_loss,
                                                safe_roc_auc_score)
from trelvo.utils.constants import CLASSIFICATION

Y = np.array(["yes", "no", "yes", "yes", "no", "no", "yes", "no"], dtype=object)
PRED = np.array(["yes", "no", "no", "yes", "yes", "no", "yes", "yes"], dtype=object)
P1 = np.array([0.9, 0.2, 0.4, 0.7, 0.6, 0.1, 0.8, 0.55])
W = np.array([1.0, 2.0, 0.5, 1.0, 3.0, 1.0, 2.0, 0.5])


def _reference(metric, w):
    """Weighted metrics of Y, PRED and P1 worked out directly, "yes" the positive class."""
    y, d = (Y == "yes").astype(float), (PRED == "yes").astype(float)
    if metric == "ACC":
        return np.sum(w * (y == d)) / np.sum(w)
    if metric == "F1":
        tp, fp, fn = np.sum(w * y * d), np.sum(w * (1 - y) * d), np.sum(w * y * (1 - d))
        return 2 * tp / (2 * tp + fp + fn)
    if metric == "AUC":  # weighted share of (positive, negative) pairs ranked right
        pos, neg = np.flatnonzero(y == 1), np.flatnonzero(y == 0)
        pairs = np.array([[w[i] * w[j] * ((P1[i] > P1[j]) + 0.5 * (P1[i] == P1[j]))
                           for j in neg] for i in pos])
        return pairs.sum() / (w[pos].sum() * w[neg].sum())
    if metric == "LogLoss":
        return -np.sum(w * (y * np.log(P1) + (1 - y) * np.log(1 - P1))) / np.sum(w)
    return np.sum(w * (P1 - y) ** 2) / np.sum(w)  # Brier


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("metric, scorer, prediction", [
    ("ACC", safe_accuracy_score, PRED), ("F1", safe_f1_score, PRED),
    ("AUC", safe_roc_auc_score, P1), ("LogLoss", safe_log_loss, P1),
    ("Brier", safe_brier_score_loss, P1)])
def test_scorers_score_text_labels_with_the_greater_label_positive(metric, scorer, prediction,
                                                                    weighted):
    w = W if weighted else np.ones(len(Y))
    got = scorer(Y, prediction, W if weighted else None)
    assert got == pytest.approx(_reference(metric, w), abs=1e-12)
    # a column of labels, as data sets hand the target out, scores the same
    assert scorer(Y.reshape(-1, 1), prediction, W if weighted else None) == pytest.approx(got)


@pytest.mark.parametrize("scorer, y, prediction", [
    (safe_f1_score, np.array(["no", "no"], dtype=object), np.array(["no", "no"], dtype=object)),
    (safe_f1_score, Y, np.where(PRED == "yes", "maybe", PRED)),  # three labels
    (safe_f1_score, Y, (PRED == "yes").astype(float)),  # text against numbers
    (safe_accuracy_score, Y, (PRED == "yes").astype(float)),
    (safe_roc_auc_score, np.array(["no", "no"], dtype=object), np.array([0.1, 0.9])),
    (safe_log_loss, np.array(["no", "no"], dtype=object), np.array([0.1, 0.9])),
    (safe_brier_score_loss, np.array(["yes", "yes"], dtype=object), np.array([0.1, 0.9])),
])
def test_text_labels_without_a_positive_class_give_nan(scorer, y, prediction):
    assert np.isnan(scorer(y, prediction))


def _frame(labels):
    rng = np.random.default_rng(0)
    n = 400
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n)})
    signal = df["a"] + 0.5 * df["b"] + np.where(df["a"] > 0.5, 3.0, 0.4) * rng.normal(size=n)
    df["y"] = np.where(signal > 0, labels[1], labels[0])
    return df


def _dataset(labels):
    ds = trelvo.DataSet()
    ds.load_dataframe(_frame(labels))
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def _fitted(ds):
    X, y, _ = ds.get_X_y_data(dataset="train")
    return TrSKLearnClassifier(LogisticRegression(), name="LR").fit(X, y.ravel())


@pytest.fixture(scope="module")
def text_and_coded():
    """(data set, model) with "no"/"yes" labels, and the same with 0/1 labels."""
    pairs = []
    for labels in (("no", "yes"), (0, 1)):
        ds = _dataset(labels)
        pairs.append((ds, _fitted(ds)))
    return pairs


def test_prediction_functions_keep_text_labels(text_and_coded):
    (ds, model), (_, coded) = text_and_coded
    X = ds.get_X_y_data(dataset="test")[0]
    labels = get_predict_func(model, CLASSIFICATION, "auto")  # the class-1 probability
    np.testing.assert_array_equal(labels(X), get_predict_func(coded, CLASSIFICATION)(X))
    predict = get_scorer_funcs(model, "ACC")[2](X)
    assert set(predict) == {"no", "yes"}
    np.testing.assert_array_equal(predict == "yes", get_scorer_funcs(coded, "ACC")[2](X) == 1)


def _run(pair, test_method, **kwargs):
    ds, model = pair
    suite = (trelvo.AuditBench(ds, models=[model]) if test_method.startswith("compare_")
             else trelvo.AuditBench(ds, model))
    return getattr(suite, test_method)(**kwargs)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.UndefinedMetricWarning")
@pytest.mark.parametrize("method, kwargs", [
    ("diagnose_accuracy_table", {}),
    ("diagnose_robustness", {"metric": "ACC", "n_repeats": 3}),
    ("diagnose_robustness", {"metric": "F1", "n_repeats": 3}),
    ("diagnose_robustness", {"metric": "AUC", "n_repeats": 3}),
    ("diagnose_segment_score", {"metric": "ACC", "features": "a"}),
    ("diagnose_segment_score", {"metric": "F1", "features": ("a", "b")}),
    ("diagnose_segment_score", {"metric": "AUC", "features": "a", "method": "auto-xgb1"}),
    ("diagnose_segment_noise", {"metric": "F1", "features": "a", "n_repeats": 3}),
    ("diagnose_segment_gap", {"metric": "ACC", "features": "a"}),
    ("diagnose_segment_interval", {"features": "a"}),
    ("compare_segment_score", {"metric": "F1", "features": "a"}),
    ("compare_segment_noise", {"metric": "ACC", "features": "a", "n_repeats": 2}),
    ("compare_robustness", {"metric": "ACC", "n_repeats": 2}),
    ("diagnose_resilience", {"metric": "ACC"}),
    ("diagnose_error_groups", {"metric": "F1", "n_clusters": 3, "rf_n_estimators": 10}),
    ("diagnose_reliability", {}),
    ("diagnose_reliability", {"train_dataset": "train", "test_dataset": "test"}),
    ("diagnose_residual_analysis", {"features": "a"}),
])
def test_tests_on_text_labels_match_the_coded_labels(text_and_coded, method, kwargs, mlflow_store):
    text, coded = (_run(pair, method, **kwargs) for pair in text_and_coded)
    if text.table is not None:
        pd.testing.assert_frame_equal(text.table, coded.table)
        assert np.isfinite(text.table.select_dtypes("number").to_numpy()).any()
    else:
        assert text.table is coded.table is None
    np.testing.assert_equal(_numbers(text.value), _numbers(coded.value))


def _numbers(value):
    """The numbers of a result's value, with the texts "no"/"yes" read as 0/1."""
    if isinstance(value, dict):
        return {key: _numbers(item) for key, item in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return [_numbers(item) for item in value]
    if isinstance(value, pd.DataFrame):
        return _numbers(value.to_dict("list"))
    if hasattr(value, "get_X_y_data"):  # a data set the result hands on: its rows
        return _numbers(list(value.get_X_y_data(dataset="main")[:2]))
    if isinstance(value, str):
        return {"no": 0, "yes": 1}.get(value, value)
    if value is None or isinstance(value, (numbers.Number, np.generic)):
        return value
    return type(value).__name__  # a function, model or suite the result hands on


def test_robustness_flags_the_rows_whose_label_flips(text_and_coded, mlflow_store):
    text, coded = (_run(pair, "diagnose_robustness", metric="ACC", n_repeats=3,
                        noise_levels=0.3) for pair in text_and_coded)
    for key in ("sample_idx1", "sample_idx2"):
        assert text.value[0.3]["data_info"][key] == coded.value[0.3]["data_info"][key]
    assert set(text.value[0.3]["score"]["Pred 0"]) == {"no", "yes"}


def test_model_zoo_leaderboard_scores_text_labels(text_and_coded, mlflow_store):
    boards = []
    for ds, _ in text_and_coded:
        roster = ModelRoster(ds)
        roster.add_model(TrSKLearnClassifier(LogisticRegression()), name="LR")
        roster.train("LR")
        boards.append(roster.leaderboard().drop(columns=["start_time", "end_time", "Duration"]))
    text, coded = boards
    assert {"train ACC", "test ACC", "train F1", "test F1", "train AUC", "test AUC"} <= set(text)
    assert np.isfinite(text.to_numpy(dtype=float)).all()
    pd.testing.assert_frame_equal(text.astype(float), coded.astype(float))


def _planted(labels):
    """A data set whose worst rows, and some residual clusters, hold one label only.

    The label is a + 0.5 b > 0, except that a quarter of the rows with a < -0.4
    are flipped to the greater label: the model misses them most, so the worst
    samples are all of that label. The protected column g is "A" on seven in
    ten rows with a < 0 and three in ten otherwise, so "A" is approved less.
    """
    rng = np.random.default_rng(1)
    n = 600
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n)})
    df["g"] = np.where(rng.uniform(size=n) < np.where(df["a"] < 0, 0.7, 0.3), "A", "B")
    flipped = (df["a"] < -0.4) & (rng.uniform(size=n) < 0.25)
    df["y"] = np.where((df["a"] + 0.5 * df["b"] > 0) | flipped, labels[1], labels[0])
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_protected_features(["g"])
    ds.set_active_features(["a", "b"])
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


@pytest.fixture(scope="module")
def planted_text_and_coded():
    """(data set, model) of the planted data with "no"/"yes" labels, and with 0/1 labels."""
    pairs = []
    for labels in (("no", "yes"), (0, 1)):
        ds = _planted(labels)
        pairs.append((ds, _fitted(ds)))
    return pairs


GROUP_A = {"A": {"feature": "g", "protected": "A", "reference": "B"}}


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.UndefinedMetricWarning")
@pytest.mark.parametrize("method, kwargs", [
    ("diagnose_error_explainer", {"n_estimators": 10}),
    ("diagnose_resilience", {"metric": "LogLoss", "alphas": (0.05, 0.1, 0.2)}),
    ("diagnose_resilience", {"metric": "Brier", "alphas": (0.05, 0.1, 0.2)}),
    ("compare_resilience", {"metric": "LogLoss", "alphas": (0.05, 0.1, 0.2)}),
    ("diagnose_error_groups", {"metric": "F1", "n_clusters": 8, "rf_n_estimators": 10}),
    ("diagnose_error_groups", {"metric": "LogLoss", "n_clusters": 8, "rf_n_estimators": 10,
                               "response_type": "abs_residual_perturb", "n_repeats": 2}),
    ("compare_error_groups", {"metric": "F1", "n_clusters": 8, "rf_n_estimators": 10}),
    ("diagnose_residual_analysis", {"features": "a", "sample_size": 1}),
    ("diagnose_fairness", {"group_config": GROUP_A}),
    ("diagnose_fairness", {"group_config": GROUP_A, "metric": "PR", "favorable_label": 0}),
    ("diagnose_fairness", {"group_config": GROUP_A, "metric": "RR"}),
    ("compare_fairness", {"group_config": GROUP_A}),
    ("diagnose_segment_equity", {"group_config": GROUP_A, "features": "a"}),
    ("compare_segment_equity", {"group_config": GROUP_A, "features": "a"}),
    ("diagnose_equity_cutoffs", {"group_config": GROUP_A, "performance_metric": "F1"}),
    ("diagnose_equity_rebin", {"group_config": GROUP_A, "performance_metric": "ACC",
                               "metric": "RR"}),
])
def test_the_rest_of_the_tests_on_text_labels_match_the_coded_labels(planted_text_and_coded,
                                                                     method, kwargs,
                                                                     mlflow_store):
    text, coded = (_run(pair, method, **kwargs) for pair in planted_text_and_coded)
    _assert_same_tables(text.table, coded.table)
    np.testing.assert_equal(_numbers(text.value), _numbers(coded.value))


def _assert_same_tables(text, coded):
    if isinstance(coded, dict):
        assert list(text) == list(coded)
        for key in coded:
            _assert_same_tables(text[key], coded[key])
    elif coded is None:
        assert text is None
    else:
        pd.testing.assert_frame_equal(text, coded)


@pytest.mark.parametrize("metric", ["LogLoss", "Brier"])
def test_the_worst_samples_of_one_label_are_scored(planted_text_and_coded, metric, mlflow_store):
    # the planted flips are the worst rows: the 5 % worst hold the greater label only
    (ds, _), _ = planted_text_and_coded
    result = _run(planted_text_and_coded[0], "diagnose_resilience", metric=metric,
                  alphas=(0.05, 0.1, 0.2))
    _, y, _ = ds.get_X_y_data(dataset="test")
    assert set(np.ravel(y)[result.value[0.05]["data_info"]["sample_idx1"]]) == {"yes"}
    scores = result.table["Score"].to_numpy()
    assert np.isfinite(scores).all() and scores[0] > scores[1] > scores[2]
