"""The boosted GLM trees of depth one on a planted piecewise-linear signal.

y = 2 * x0 + 3 * x1 where x2 > 0.3, and -x0 where x2 <= 0.3, plus a little
noise; x3 is noise. The classifier's labels are y + noise > 1.2.
"""

import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.special import expit
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV
from sklearn.utils.validation import check_is_fitted
from threadpoolctl import threadpool_limits

from trelvo.models.glmtree.glmtreeboost import (GLMTreeLeaf, GLMTreeStage, TrGLMTreeBoostClassifier,
                                                 TrGLMTreeBoostRegressor)

SETTINGS = dict(n_estimators=40, learning_rate=0.3)
KINDS = [pytest.param(TrGLMTreeBoostRegressor, id="regressor"),
         pytest.param(TrGLMTreeBoostClassifier, id="classifier")]
OWN_SETTINGS = ["max_depth", "n_estimators", "learning_rate", "reg_lambda", "n_bins", "min_samples_leaf",
                "val_ratio", "n_iter_no_change", "verbose", "random_state"]


def planted(n, seed, noise=0.05):
    """(X, regression target, 0/1 labels)."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(0.0, 1.0, size=(n, 4))
    y = np.where(X[:, 2] > 0.3, 2.0 * X[:, 0] + 3.0 * X[:, 1], -X[:, 0]) + noise * rng.normal(size=n)
    labels = (y + 0.3 * rng.normal(size=n) > 1.2).astype(int)
    return X, y, labels


def target(cls, y, labels):
    return labels if cls is TrGLMTreeBoostClassifier else y


def raw_output(model, X):
    return model.decision_function(X) if is_classifier(model) else model.predict(X)


@pytest.fixture(scope="module")
def data():
    return planted(3000, seed=0)


@pytest.fixture(scope="module")
def fitted(data):
    """{class: the booster fitted on the planted data}, shared: tests must not change them."""
    X, y, labels = data
    return {cls: cls(**SETTINGS).fit(X, target(cls, y, labels))
            for cls in (TrGLMTreeBoostRegressor, TrGLMTreeBoostClassifier)}


# -- what the boosting finds --------------------------------------------------------------

@pytest.mark.parametrize("cls", KINDS)
def test_first_split_stage_splits_x2_near_its_planted_threshold(fitted, cls):
    root = fitted[cls].estimators_[1].tree_[1]
    assert root["feature"] == 2
    assert abs(root["threshold"] - 0.3) < 0.05
    assert root["loss_reduction"] > 0.0


def test_regressor_fits_the_planted_signal(fitted):
    X, y, _ = planted(2000, seed=1)
    assert fitted[TrGLMTreeBoostRegressor].score(X, y) > 0.98
    # The signal is linear within the two regions: a leaf above the split
    # sees the slopes 2 and 3, a leaf below about -1 on x0.
    first = fitted[TrGLMTreeBoostRegressor].estimators_[1].leaf_estimators_
    assert first[2].coef_[1] > first[3].coef_[1] + 1.0


def test_classifier_separates_the_planted_labels(fitted):
    X, _, labels = planted(2000, seed=1)
    assert fitted[TrGLMTreeBoostClassifier].score(X, labels) > 0.85


# -- the fitted form ----------------------------------------------------------------------

@pytest.mark.parametrize("cls", KINDS)
def test_stages_node_tables_and_leaf_order(fitted, cls):
    model = fitted[cls]
    assert len(model.learning_rates_) == len(model.estimators_) >= 2
    assert model.learning_rates_[0] == 1.0
    assert all(rate == SETTINGS["learning_rate"] for rate in model.learning_rates_[1:])
    glm = model.estimators_[0]
    assert list(glm.tree_) == [1] and list(glm.leaf_estimators_) == [1]
    assert glm.tree_[1]["is_leaf"] and glm.tree_[1]["feature"] is None
    for stage in model.estimators_[1:]:
        assert isinstance(stage, GLMTreeStage)
        assert list(stage.tree_) == [1, 2, 3] and list(stage.leaf_estimators_) == [1, 2, 3]
        root = stage.tree_[1]
        assert isinstance(root["feature"], int) and isinstance(root["threshold"], float)
        assert root["threshold"] in model.bin_edges_[root["feature"]]
        assert stage.tree_[2]["side"] == ">" and stage.tree_[3]["side"] == "<="
        assert stage.tree_[2]["n_samples"] + stage.tree_[3]["n_samples"] == root["n_samples"]
        assert min(stage.tree_[2]["n_samples"], stage.tree_[3]["n_samples"]) >= 20
        leaves = [leaf for leaf in stage.leaf_estimators_.values() if leaf is not None]
        assert stage.leaf_estimators_[1] is None and len(leaves) == 2
        assert all(isinstance(leaf, GLMTreeLeaf) and leaf.coef_.shape == (4,)
                   and isinstance(leaf.intercept_, float) for leaf in leaves)


@pytest.mark.parametrize("cls", KINDS)
def test_raw_prediction_is_the_sum_of_rate_times_leaf_on_the_raw_scale(fitted, cls):
    model = fitted[cls]
    X, _, _ = planted(500, seed=2)
    total = np.zeros(len(X))
    for stage, rate in zip(model.estimators_, model.learning_rates_):
        if len(stage.tree_) == 1:
            leaf = stage.leaf_estimators_[1]
            values = X @ leaf.coef_ + leaf.intercept_
        else:
            root = stage.tree_[1]
            above, below = stage.leaf_estimators_[2], stage.leaf_estimators_[3]
            values = np.where(X[:, root["feature"]] > root["threshold"],
                              X @ above.coef_ + above.intercept_, X @ below.coef_ + below.intercept_)
            np.testing.assert_array_equal(stage.apply(X), np.where(X[:, root["feature"]] > root["threshold"], 2, 3))
        total += rate * values
    np.testing.assert_allclose(raw_output(model, X), total, rtol=1e-12, atol=1e-12)
    exact = sum(rate * stage.predict(X) for stage, rate in zip(model.estimators_, model.learning_rates_))
    np.testing.assert_array_equal(raw_output(model, X), exact)


def test_classifier_probability_is_the_sigmoid_of_the_raw_prediction(fitted):
    model = fitted[TrGLMTreeBoostClassifier]
    X, _, _ = planted(300, seed=3)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba[:, 1], expit(model.decision_function(X)), rtol=1e-15)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.predict(X), (proba[:, 1] > 0.5).astype(int))
    np.testing.assert_array_equal(model.classes_, [0, 1])


def weighted_ridge_loss(Z, r, h, lam):
    """Minimum of sum h (r - Z b)^2 + lam |b|^2, and b."""
    A = (Z * h[:, None]).T @ Z + lam * np.eye(Z.shape[1])
    b = np.linalg.solve(A, Z.T @ (h * r))
    return float(np.sum(h * (r - Z @ b) ** 2) + lam * np.sum(b ** 2)), b


@pytest.mark.parametrize("min_samples_leaf", [5, 60])
def test_first_split_is_the_best_candidate_by_direct_search(min_samples_leaf):
    # Every candidate refitted on its rows: the kernel's statistics and the
    # prefix sums must choose the same split and the same leaves.
    X, y, _ = planted(400, seed=4, noise=0.3)
    model = TrGLMTreeBoostRegressor(n_estimators=1, n_bins=8, val_ratio=0.0, reg_lambda=0.5,
                                    min_samples_leaf=min_samples_leaf).fit(X, y)
    r = y - model.estimators_[0].predict(X)
    Z = np.hstack([(X - model.x_mean_) / model.x_scale_, np.ones((len(X), 1))])
    h = np.ones(len(X))
    best = None
    for j, edges in enumerate(model.bin_edges_):
        for t in edges:
            below = X[:, j] <= t
            if min(below.sum(), (~below).sum()) < min_samples_leaf:
                continue
            loss = sum(weighted_ridge_loss(Z[side], r[side], h[side], 0.5)[0] for side in (below, ~below))
            if best is None or loss < best[0] - 1e-9:
                best = (loss, j, t, below)
    stage = model.estimators_[1]
    assert (stage.tree_[1]["feature"], stage.tree_[1]["threshold"]) == (best[1], best[2])
    for node, side in ((2, ~best[3]), (3, best[3])):
        b = weighted_ridge_loss(Z[side], r[side], h[side], 0.5)[1]
        leaf = stage.leaf_estimators_[node]
        np.testing.assert_allclose(leaf.coef_, b[:-1] / model.x_scale_, rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(X @ leaf.coef_ + leaf.intercept_, Z @ b, rtol=1e-8, atol=1e-10)


def test_ties_go_to_the_lowest_feature():
    # Two identical columns split equally well: the first one wins.
    X, y, _ = planted(600, seed=5)
    X = np.column_stack([X[:, 2], X[:, 2], X[:, 0], X[:, 1]])
    model = TrGLMTreeBoostRegressor(n_estimators=3, val_ratio=0.0).fit(X, y)
    assert all(stage.tree_[1]["feature"] != 1 for stage in model.estimators_[1:])
    assert model.estimators_[1].tree_[1]["feature"] == 0


def test_classifier_stages_never_raise_the_training_loss():
    # Bernoulli labels: the global GLM is overconfident where x2 is large, so
    # the rows it gets wrong there carry tiny weights p (1 - p) and a full
    # Newton step of a leaf over them would overshoot by far.
    X, y, _ = planted(3000, seed=0)
    rng = np.random.default_rng(11)
    labels = (rng.random(len(y)) < expit(4.0 * (y - 0.5))).astype(int)
    model = TrGLMTreeBoostClassifier(n_estimators=30, learning_rate=1.0, val_ratio=0.0).fit(X, labels)
    assert np.all(np.diff(model.train_loss_) <= 1e-12)
    assert model.train_loss_[-1] < 0.8 * model.train_loss_[0]


# -- early stopping -----------------------------------------------------------------------

@pytest.mark.parametrize("cls", KINDS)
def test_early_stopping_keeps_the_stages_up_to_the_best_held_out_loss(data, cls):
    X, y, labels = data
    model = cls(n_estimators=300, learning_rate=0.8, n_iter_no_change=3).fit(X, target(cls, y, labels))
    kept = len(model.estimators_)
    assert model.n_iter_ < 300
    assert model.n_iter_ == kept - 1 + 3  # three stages without improvement, then dropped
    assert len(model.validation_loss_) == len(model.train_loss_) == model.n_iter_ + 1
    assert int(np.argmin(model.validation_loss_)) == kept - 1


@pytest.mark.parametrize("changes", [dict(val_ratio=0.0), dict(n_iter_no_change=None)])
def test_without_early_stopping_every_stage_is_kept(data, changes):
    X, y, _ = data
    model = TrGLMTreeBoostRegressor(n_estimators=25, learning_rate=0.8, **changes).fit(X, y)
    assert len(model.estimators_) == 26 and model.n_iter_ == 25
    assert (model.validation_loss_ is None) == (changes.get("val_ratio") == 0.0)


def test_held_out_share_follows_random_state(data):
    X, y, _ = data
    fit = lambda seed: TrGLMTreeBoostRegressor(n_estimators=5, random_state=seed).fit(X, y)  # noqa: E731
    a, b, c = fit(1), fit(1), fit(2)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    assert not np.array_equal(a.predict(X), c.predict(X))


def test_fit_does_not_depend_on_the_thread_counts(monkeypatch):
    # enough rows and features for the kernel to use several threads
    rng = np.random.default_rng(6)
    X = rng.normal(size=(30_000, 8))
    labels = (X[:, 0] + np.abs(X[:, 1]) + 0.5 * rng.normal(size=len(X)) > 0.5).astype(int)
    outputs = []
    for n in (1, 8):
        monkeypatch.setenv("TRELVO_NUM_THREADS", str(n))
        with threadpool_limits(n):
            model = TrGLMTreeBoostClassifier(n_estimators=4).fit(X, labels)
        outputs.append(model.decision_function(X[:500]))
    np.testing.assert_array_equal(outputs[0], outputs[1])


def test_min_samples_leaf_too_large_leaves_only_the_global_glm(data):
    X, y, _ = data
    model = TrGLMTreeBoostRegressor(min_samples_leaf=5000).fit(X, y)
    assert len(model.estimators_) == 1 and model.n_iter_ == 0


def test_verbose_prints_one_line_per_stage(data, capsys):
    X, y, _ = data
    TrGLMTreeBoostRegressor(n_estimators=3, verbose=True, n_iter_no_change=None).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 4 and lines[0].startswith("Stage 0: global GLM") and "split X2" in lines[1]


# -- data and settings --------------------------------------------------------------------

def test_constant_column_and_data_frames_are_handled(data):
    X, y, _ = data
    frame = pd.DataFrame(np.column_stack([X, np.full(len(X), 7.0)]), columns=list("abcde"))
    model = TrGLMTreeBoostRegressor(n_estimators=5).fit(frame, y)
    assert list(model.feature_names_in_) == list("abcde")
    assert all(leaf.coef_[4] == 0.0 for stage in model.estimators_
               for leaf in stage.leaf_estimators_.values() if leaf is not None)
    assert model.score(frame, y) > 0.8


@pytest.mark.parametrize("changes, exc, fragment", [
    (dict(max_depth=2), ValueError, "max_depth=2 is not supported"),
    (dict(max_depth=1.0), TypeError, "max_depth"),
    (dict(n_estimators=-1), ValueError, "n_estimators must be >= 0"),
    (dict(n_estimators=[5]), TypeError, "n_estimators"),
    (dict(learning_rate=0.0), ValueError, "learning_rate must be a finite number in (0, inf)"),
    (dict(learning_rate="0.1"), TypeError, "learning_rate"),
    (dict(reg_lambda=-1.0), ValueError, "reg_lambda"),
    (dict(reg_lambda=np.inf), ValueError, "reg_lambda"),
    (dict(n_bins=1), ValueError, "n_bins must be in [2, 256]"),
    (dict(n_bins=np.array([8])), TypeError, "n_bins"),
    (dict(min_samples_leaf=0), ValueError, "min_samples_leaf must be >= 1"),
    (dict(val_ratio=1.0), ValueError, "val_ratio must be a finite number in [0, 1)"),
    (dict(n_iter_no_change=0), ValueError, "n_iter_no_change must be >= 1"),
    (dict(verbose="yes"), TypeError, "verbose"),
    (dict(random_state=np.random.RandomState(0)), TypeError, "random_state"),
])
def test_unusable_settings_are_refused_at_fit(data, changes, exc, fragment):
    X, y, _ = data
    model = TrGLMTreeBoostRegressor(**changes)  # construction stores, fit checks
    with pytest.raises(exc) as err:
        model.fit(X, y)
    assert fragment in str(err.value)
    assert not hasattr(model, "estimators_")


@pytest.mark.parametrize("cls, y, fragment", [
    (TrGLMTreeBoostClassifier, np.zeros(50), "needs rows of both classes"),
    (TrGLMTreeBoostClassifier, np.r_[np.zeros(25), np.full(25, 2.0)], "labels 0 and 1"),
    (TrGLMTreeBoostRegressor, np.ones(50), "all zero"),
])
def test_unusable_data_is_refused(cls, y, fragment):
    X = np.random.default_rng(0).normal(size=(50, 2))
    weight = np.zeros(50) if cls is TrGLMTreeBoostRegressor else None
    with pytest.raises(ValueError, match=fragment):
        cls().fit(X, y, sample_weight=weight)


@pytest.mark.parametrize("cls", KINDS)
def test_prediction_input_is_checked(fitted, cls):
    with pytest.raises(NotFittedError):
        cls().predict(np.zeros((2, 4)))
    with pytest.raises(ValueError, match="features"):
        fitted[cls].predict(np.zeros((2, 3)))
    with pytest.raises(ValueError):
        fitted[cls].predict(np.array([[0.0, np.nan, 0.0, 0.0]]))


# -- the model contract -------------------------------------------------------------------

@pytest.mark.parametrize("cls", KINDS)
def test_parameters_are_the_settings_without_a_name(cls):
    model = cls(n_bins=16)
    params = model.get_params()
    assert list(params) == sorted(OWN_SETTINGS) and "name" not in params
    assert params["max_depth"] == 1 and params["n_bins"] == 16
    assert model.name is None
    assert is_classifier(model) == (cls is TrGLMTreeBoostClassifier)
    assert is_regressor(model) == (cls is TrGLMTreeBoostRegressor)


@pytest.mark.parametrize("cls", KINDS)
def test_set_params_is_strict(cls):
    model = cls()
    assert model.set_params(learning_rate=0.5, n_bins=8) is model
    assert model.learning_rate == 0.5 and model.n_bins == 8
    for key in ("name", "depth", "linear_tree"):
        with pytest.raises(ValueError, match="Invalid parameter"):
            model.set_params(**{key: 1})


@pytest.mark.parametrize("cls", KINDS)
def test_clone_and_pickle(fitted, cls, data):
    X = data[0][:200]
    model = fitted[cls]
    copy = clone(model)
    assert copy.get_params() == model.get_params()
    with pytest.raises(NotFittedError):
        check_is_fitted(copy)
    check_is_fitted(model)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(raw_output(restored, X), raw_output(model, X))


@pytest.mark.parametrize("cls", KINDS)
def test_grid_search(data, cls):
    X, y, labels = data
    search = GridSearchCV(cls(n_estimators=4), {"learning_rate": [0.1, 0.5], "reg_lambda": [1.0]}, cv=2)
    search.fit(X[:600], target(cls, y, labels)[:600])
    assert search.best_params_["learning_rate"] in (0.1, 0.5)
    assert len(search.best_estimator_.estimators_) == 5
