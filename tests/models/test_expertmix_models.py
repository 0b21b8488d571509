"""The mixture-of-experts models on two planted regimes told apart by the feature g.

Regime 0 (g near 0): y = 2 * x1; regime 1 (g near 3): y = -3 * x1 + 1. The
classifier's labels are x1 > 0 in regime 0 and x1 < 0 in regime 1, a few
flipped. x2 is noise.
"""

import copy
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import trelvo.models as tm
from trelvo.models import TrMoEClassifier, TrMoERegressor, TrXGBClassifier, TrXGBRegressor

NAMES = ["g", "x1", "x2"]
SETTINGS = dict(cluster_features=["g"], feature_names=NAMES, n_estimators=60,
                learning_rate=0.3)
KINDS = [pytest.param(TrMoERegressor, TrXGBRegressor, id="regressor"),
         pytest.param(TrMoEClassifier, TrXGBClassifier, id="classifier")]


def regime_data(n, seed, flip=0.03):
    """(X, regime of each row, regression target, 0/1 labels)."""
    rng = np.random.default_rng(seed)
    regime = rng.integers(0, 2, n)
    g = 3.0 * regime + 0.3 * rng.normal(size=n)
    x1 = rng.uniform(-1, 1, n)
    X = np.column_stack([g, x1, rng.normal(size=n)])
    y = np.where(regime == 0, 2.0 * x1, -3.0 * x1 + 1.0) + 0.05 * rng.normal(size=n)
    labels = np.where(regime == 0, x1 > 0, x1 < 0).astype(int)
    labels = np.where(rng.random(n) < flip, 1 - labels, labels)
    return X, regime, y, labels


def target(cls, y, labels):
    return y if cls is TrMoERegressor else labels


@pytest.fixture(scope="module")
def train():
    return regime_data(400, seed=0)


@pytest.fixture(scope="module")
def fitted(train):
    """{class: the model fitted on the training data}, shared: tests must not change them."""
    X, _, y, labels = train
    return {cls: cls(**SETTINGS).fit(X, target(cls, y, labels))
            for cls in (TrMoERegressor, TrMoEClassifier)}


def expert_of_regime(model):
    """{regime: expert id}: the cluster whose centre lies nearer each regime's g."""
    g_centres = model.centroids_[:, 0]
    return {0: int(np.argmin(g_centres)), 1: int(np.argmax(g_centres))}


def at(g, x1):
    """Rows with the given g, x1 values (x2 = 0)."""
    x1 = np.atleast_1d(np.asarray(x1, dtype=float))
    return np.column_stack([np.full_like(x1, g), x1, np.zeros_like(x1)])


# -- clusters, experts and gates ---------------------------------------------------------


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_clusters_are_the_regimes(cls, expert_cls, fitted, train):
    model = fitted[cls]
    X, regime, _, _ = train
    np.testing.assert_array_equal(model.cluster_features_index_, [0])
    assert model.centroids_scaled_.shape == model.centroids_.shape == (2, 1)
    np.testing.assert_allclose(model.centroids_,
                               model.scaler_.inverse_transform(model.centroids_scaled_))
    np.testing.assert_allclose(np.sort(model.centroids_[:, 0]), [0.0, 3.0], atol=0.1)
    # Each training row's nearest centre (in the scaler's space) is its regime's cluster.
    scaled = model.scaler_.transform(X[:, model.cluster_features_index_])
    nearest = np.argmin(np.abs(scaled - model.centroids_scaled_[:, 0]), axis=1)
    mapping = expert_of_regime(model)
    np.testing.assert_array_equal(nearest, np.where(regime == 0, mapping[0], mapping[1]))


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_experts_and_gates_are_keyed_by_cluster(cls, expert_cls, fitted):
    model = fitted[cls]
    assert list(model.estimators_) == list(model.pr_estimators_) == [0, 1]
    for k, expert in model.estimators_.items():
        assert type(expert) is expert_cls and expert.__sklearn_is_fitted__()
        assert expert.name == "Expert %d" % k and expert.get_params()["max_depth"] == 2
        assert callable(expert.interpret)
    for gate in model.pr_estimators_.values():
        assert isinstance(gate, Pipeline)
        assert [type(step) for _, step in gate.steps] == [StandardScaler, LogisticRegression]


def test_regression_experts_follow_their_regime(fitted):
    model = fitted[TrMoERegressor]
    grid = np.linspace(-0.9, 0.9, 19)
    mapping = expert_of_regime(model)
    for regime, line in [(0, 2.0 * grid), (1, -3.0 * grid + 1.0)]:
        expert = model.estimators_[mapping[regime]]
        g = 3.0 * regime
        np.testing.assert_allclose(expert.predict(at(g, grid)), line, atol=0.25)


def test_classification_experts_follow_their_regime(fitted):
    model = fitted[TrMoEClassifier]
    mapping = expert_of_regime(model)
    for regime, rising in [(0, True), (1, False)]:
        expert = model.estimators_[mapping[regime]]
        left, right = expert.predict_proba(at(3.0 * regime, [-0.5, 0.5]))[:, 1]
        low, high = (left, right) if rising else (right, left)
        assert low < 0.2 and high > 0.8


def test_a_fitted_expert_is_read_by_the_tree_reader(fitted, train):
    X = train[0]
    expert = copy.deepcopy(fitted[TrMoERegressor].estimators_[0])
    expert.extract_model_info(X, feature_names=NAMES)
    effects = expert.trelvo_effects_
    terms = list(range(3)) + [(0, 1), (0, 2), (1, 2)]
    total = expert.trelvo_intercept_ + sum(expert.predict_effect(t, X) for t in terms)
    np.testing.assert_allclose(total, expert.predict(X), atol=1e-4)
    assert "x1" in effects["main_effect"]


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_gating_weights(cls, expert_cls, fitted, train):
    model = fitted[cls]
    X = train[0]
    weights, names = model.get_pr_weight(X=X)
    assert names == ["Expert 0", "Expert 1"] and weights.shape == (len(X), 2)
    np.testing.assert_allclose(weights.sum(axis=1), 1.0)
    # the weights are the gates' last-column scores, normalised per row
    scores = np.column_stack([gate.predict_proba(X[:, model.cluster_features_index_])[:, -1]
                              for gate in model.pr_estimators_.values()])
    np.testing.assert_allclose(weights, scores / scores.sum(axis=1, keepdims=True))
    mapping = expert_of_regime(model)
    for regime in (0, 1):
        one, _ = model.get_pr_weight(X=at(3.0 * regime, 0.2))
        assert one.shape == (1, 2) and one[0, mapping[regime]] > 0.9


def test_three_experts_blend_their_normalised_gate_scores(train):
    X, _, y, _ = train
    model = TrMoERegressor(**{**SETTINGS, "cluster_features": ["g", "x1"]}, n_clusters=3)
    model.fit(X, y)
    weights, names = model.get_pr_weight(X=X)
    assert names == ["Expert 0", "Expert 1", "Expert 2"] and weights.shape == (len(X), 3)
    scores = np.column_stack([gate.predict_proba(X[:, [0, 1]])[:, -1]
                              for gate in model.pr_estimators_.values()])
    assert np.ptp(scores.sum(axis=1)) > 0.01   # the gates alone do not sum to 1
    np.testing.assert_allclose(weights, scores / scores.sum(axis=1, keepdims=True))
    expected = sum(weights[:, k] * e.predict(X) for k, e in model.estimators_.items())
    np.testing.assert_allclose(model.predict(X), expected)


def test_rows_whose_gate_scores_are_all_zero_get_equal_weights(fitted):
    model = copy.deepcopy(fitted[TrMoERegressor])

    class Silent:
        def predict_proba(self, X):
            return np.zeros((len(X), 2))

    model.pr_estimators_ = {k: Silent() for k in model.pr_estimators_}
    weights, _ = model.get_pr_weight(X=at(0.0, [0.1, 0.2]))
    np.testing.assert_allclose(weights, 0.5)


# -- predictions ---------------------------------------------------------------------


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_predictions_are_the_gated_blend_of_the_experts(cls, expert_cls, fitted):
    model = fitted[cls]
    X = regime_data(50, seed=1)[0]
    weights, _ = model.get_pr_weight(X=X)
    experts = model.estimators_.values()
    if cls is TrMoERegressor:
        expected = sum(weights[:, k] * e.predict(X) for k, e in enumerate(experts))
        np.testing.assert_allclose(model.predict(X), expected)
        return
    expected = sum(weights[:, [k]] * e.predict_proba(X) for k, e in enumerate(experts))
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba, expected)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(model.decision_function(X), np.log(proba[:, 1] / proba[:, 0]))
    np.testing.assert_array_equal(model.predict(X), np.argmax(proba, axis=1))
    np.testing.assert_array_equal(model.classes_, [0, 1])


def test_decision_function_is_finite_at_certain_probabilities(fitted, monkeypatch):
    model = fitted[TrMoEClassifier]
    monkeypatch.setattr(TrMoEClassifier, "_predict_proba",
                        lambda self, X: np.array([[0.0, 1.0], [1.0, 0.0]]))
    scores = model.decision_function(at(0.0, [0.1, 0.2]))
    assert np.all(np.isfinite(scores)) and scores[0] > 30 and scores[1] < -30


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_a_mixed_test_set_is_predicted_well(cls, expert_cls, fitted):
    model = fitted[cls]
    X, _, y, labels = regime_data(300, seed=2, flip=0.0)
    if cls is TrMoERegressor:
        assert np.sqrt(np.mean((model.predict(X) - y) ** 2)) < 0.15
        assert model.score(X, y) > 0.98
    else:
        assert model.score(X, labels) > 0.93


# -- cluster features ------------------------------------------------------------------


@pytest.mark.parametrize("features, names, frame, expected", [
    (["g"], NAMES, False, [0]),
    ([0], None, False, [0]),
    ("g", None, True, [0]),
    (np.array([2, 0]), None, False, [0, 2]),
    (["x2", 0], NAMES, False, [0, 2]),
    (None, None, False, [0, 1, 2]),
])
def test_cluster_features_by_position_or_name(features, names, frame, expected, train):
    X, _, y, _ = train
    data = pd.DataFrame(X, columns=NAMES) if frame else X
    model = TrMoERegressor(cluster_features=features, feature_names=names, n_estimators=5)
    model.fit(data, y)
    np.testing.assert_array_equal(model.cluster_features_index_, expected)
    assert model.centroids_.shape == (2, len(expected))
    assert model.predict(data).shape == (len(X),)


@pytest.mark.parametrize("settings, error, message", [
    (dict(cluster_features=["z"], feature_names=NAMES), ValueError,
     r"Unknown cluster feature 'z'; the features are \['g', 'x1', 'x2'\]"),
    (dict(cluster_features=["g"]), ValueError, "has no feature names: give feature_names"),
    (dict(cluster_features=[3]), ValueError, "position 3; X has 3 features"),
    (dict(cluster_features=[-1]), ValueError, "position -1"),
    (dict(cluster_features=[]), ValueError, "cluster_features is empty"),
    (dict(cluster_features=[0, "g"], feature_names=NAMES), ValueError, "more than once"),
    (dict(cluster_features=[1.0]), TypeError, "positions \\(int\\) or feature names"),
    (dict(cluster_features=[True]), TypeError, "positions \\(int\\) or feature names"),
    (dict(cluster_features=["g"], feature_names=["g", "x1"]), ValueError,
     "feature_names has 2 names; X has 3"),
    (dict(n_clusters=1), ValueError, "n_clusters must be at least 2"),
    (dict(n_clusters=2.0), TypeError, "n_clusters must be an integer"),
    (dict(monotone_constraints=(1, 0)), ValueError, "monotone_constraints has 2 entries"),
])
def test_bad_settings_are_refused_at_fit(settings, error, message, train):
    X, _, y, _ = train
    model = TrMoERegressor(n_estimators=5, **settings)
    with pytest.raises(error, match=message):
        model.fit(X, y)
    assert not model.__sklearn_is_fitted__()


def test_name_must_be_text():
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        TrMoERegressor(name=3)


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_a_cluster_too_small_for_an_expert_is_refused(cls, expert_cls, train):
    X, _, y, labels = train
    # one far-away row is a cluster of its own
    X = np.vstack([X[:60] * [0.0, 1.0, 1.0], [[50.0, 0.5, 0.0]]])
    y, labels = np.r_[y[:60], 0.0], np.r_[labels[:60], 1]
    model = cls(**SETTINGS)
    with pytest.raises(ValueError, match=r"Cluster [01] has 1 training rows; an expert needs "
                                         r"at least 2"):
        model.fit(X, target(cls, y, labels))
    assert not model.__sklearn_is_fitted__()


def test_a_classifier_cluster_of_one_class_is_refused(fitted, train):
    X, regime, _, labels = train
    labels = np.where(regime == 1, 1, labels)
    model = clone(fitted[TrMoEClassifier]).fit(X, train[3])   # fitted first ...
    with pytest.raises(ValueError, match=r"Cluster [01] has \d+ training rows, all of class 1"):
        model.fit(X, labels)
    assert not model.__sklearn_is_fitted__()                  # ... and unfitted by the failure
    assert "estimators_" not in vars(model)


# -- settings and the scikit-learn contract ----------------------------------------------


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_defaults_and_params(cls, expert_cls):
    model = cls()
    assert is_regressor(model) if cls is TrMoERegressor else is_classifier(model)
    assert model.get_params() == {
        "n_clusters": 2, "cluster_features": None, "feature_names": None,
        "n_estimators": 100, "max_depth": 2, "learning_rate": 0.1,
        "monotone_constraints": None, "random_state": 0, "n_jobs": 2,
        "name": "MoE-Regressor" if cls is TrMoERegressor else "MoE-Classifier"}
    assert model.n_clusters == 2
    assert tm.TrMoERegressor is TrMoERegressor and tm.TrMoEClassifier is TrMoEClassifier
    model = cls(n_clusters=3, subsample=0.8)
    assert list(model.get_params())[-1] == "subsample" and model.get_params()["n_clusters"] == 3
    assert model.set_params(n_clusters=4, reg_lambda=2.0, name="m") is model
    assert model.n_clusters == 4 and model.name == "m"
    assert model.get_params()["reg_lambda"] == 2.0 and model.get_params()["subsample"] == 0.8
    assert cls(**model.get_params()).get_params() == model.get_params()


def test_expert_settings_and_monotone_constraints_reach_every_expert(train):
    X, _, y, _ = train
    model = TrMoERegressor(**{**SETTINGS, "n_estimators": 20}, max_depth=1,
                           monotone_constraints=[0, 1, 0], subsample=0.9).fit(X, y)
    grid = np.linspace(-1, 1, 21)
    for expert in model.estimators_.values():
        params = expert.get_params()
        assert (params["n_estimators"], params["max_depth"], params["subsample"]) == (20, 1, 0.9)
        assert params["monotone_constraints"] == (0, 1, 0)
        for g in (0.0, 3.0):   # regime 1 falls with x1, but no expert may
            assert np.all(np.diff(expert.predict(at(g, grid))) >= -1e-6)


def test_data_frames_keep_their_column_names(train):
    X, _, y, _ = train
    frame = pd.DataFrame(X, columns=NAMES)
    model = TrMoERegressor(cluster_features=["g"], n_estimators=5).fit(frame, y)
    assert list(model.feature_names_in_) == NAMES
    weights, _ = model.get_pr_weight(X=frame.iloc[:2])
    assert weights.shape == (2, 2)
    with pytest.raises(ValueError, match="feature names"):
        model.predict(frame[["x1", "g", "x2"]])


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_save_round_trip_and_clone(cls, expert_cls, fitted, tmp_path):
    model = fitted[cls]
    path = tmp_path / "moe.pkl"
    model.save(path)
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    X = regime_data(30, seed=3)[0]
    assert type(restored) is cls and restored.get_params() == model.get_params()
    np.testing.assert_allclose(restored.predict(X), model.predict(X))
    np.testing.assert_allclose(restored.get_pr_weight(X)[0], model.get_pr_weight(X)[0])
    copy_ = clone(model)
    assert type(copy_) is cls and copy_.get_params() == model.get_params()
    assert not copy_.__sklearn_is_fitted__() and not hasattr(copy_, "estimators_")
    with pytest.raises(Exception, match="not fitted"):
        copy_.predict(X)


@pytest.mark.parametrize("cls, expert_cls", KINDS)
def test_grid_search_over_n_clusters(cls, expert_cls, train):
    X, _, y, labels = train
    model = cls(**{**SETTINGS, "n_estimators": 10}, subsample=0.9)
    search = GridSearchCV(model, {"n_clusters": [2, 3]}, cv=3, error_score="raise")
    search.fit(X, target(cls, y, labels))
    best = search.best_estimator_
    assert type(best) is cls
    assert best.get_params() == {**model.get_params(), **search.best_params_}
    assert len(best.estimators_) == len(best.pr_estimators_) == best.n_clusters
    assert not model.__sklearn_is_fitted__()
