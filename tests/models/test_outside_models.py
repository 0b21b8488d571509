"""The XGBoost, LightGBM, CatBoost and random-forest models of the package."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.exceptions import NotFittedError
from sklearn.inspection import partial_dependence, permutation_importance
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import GridSearchCV
from sklearn.utils.validation import check_is_fitted

import trelvo.models as tm
from trelvo.models import (TrBaggedtreesClassifier, TrBaggedtreesRegressor,
                           TrCatBoostClassifier, TrCatBoostRegressor, TrLGBMClassifier,
                           TrLGBMRegressor, TrXGBClassifier, TrXGBRegressor)
from trelvo.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor

REGRESSORS = [TrXGBRegressor, TrLGBMRegressor, TrCatBoostRegressor, TrBaggedtreesRegressor]
CLASSIFIERS = [TrXGBClassifier, TrLGBMClassifier, TrCatBoostClassifier, TrBaggedtreesClassifier]
ALL = REGRESSORS + CLASSIFIERS
BOOSTED_CLASSIFIERS = CLASSIFIERS[:3]

DEFAULT_NAMES = {
    TrXGBRegressor: "XGB-Regressor", TrXGBClassifier: "XGB-Classifier",
    TrLGBMRegressor: "LGBM-Regressor", TrLGBMClassifier: "LGBM-Classifier",
    TrCatBoostRegressor: "CatBoost-Regressor", TrCatBoostClassifier: "CatBoost-Classifier",
    TrBaggedtreesRegressor: "RF-Regressor", TrBaggedtreesClassifier: "RF-Classifier",
}

# One extra library keyword per class, and how the fitted library object reports it.
EXTRAS = {
    TrXGBRegressor: ("tree_method", "exact"), TrXGBClassifier: ("tree_method", "exact"),
    TrLGBMRegressor: ("min_split_gain", 0.01), TrLGBMClassifier: ("min_split_gain", 0.01),
    TrCatBoostRegressor: ("border_count", 32), TrCatBoostClassifier: ("border_count", 32),
    TrBaggedtreesRegressor: ("criterion", "absolute_error"),
    TrBaggedtreesClassifier: ("criterion", "entropy"),
}

# Settings that make the training random, to test that random_state fixes it.
RANDOMISED = {
    TrXGBRegressor: {"subsample": 0.6, "colsample_bytree": 0.6},
    TrXGBClassifier: {"subsample": 0.6, "colsample_bytree": 0.6},
    TrLGBMRegressor: {"subsample": 0.6, "subsample_freq": 1, "colsample_bytree": 0.6},
    TrLGBMClassifier: {"subsample": 0.6, "subsample_freq": 1, "colsample_bytree": 0.6},
    TrCatBoostRegressor: {"rsm": 0.5, "bootstrap_type": "Bernoulli", "subsample": 0.6},
    TrCatBoostClassifier: {"rsm": 0.5, "bootstrap_type": "Bernoulli", "subsample": 0.6},
    TrBaggedtreesRegressor: {},
    TrBaggedtreesClassifier: {},
}


def small(cls, **params):
    params.setdefault("n_estimators", 20)
    return cls(**params)


def _ids(classes):
    return [c.__name__ for c in classes]


@pytest.fixture(scope="module")
def reg_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    y = 2.0 * X[:, 0] + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=300)
    return X, y


@pytest.fixture(scope="module")
def clf_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 4))
    p = 1.0 / (1.0 + np.exp(-(2.5 * X[:, 0] - 1.5 * X[:, 1])))
    y = (rng.uniform(size=300) < p).astype(int)
    return X, y


def data_for(cls, reg_data, clf_data):
    return clf_data if is_classifier(cls()) else reg_data


def response(model, X):
    """Probabilities of a classifier, predictions of a regressor."""
    return model.predict_proba(X) if is_classifier(model) else model.predict(X)


# -- class layout and settings ---------------------------------------------------------


@pytest.mark.parametrize("cls", ALL, ids=_ids(ALL))
def test_class_contract_and_default_settings(cls):
    model = cls()
    assert isinstance(model, ModelBase)
    if cls in REGRESSORS:
        assert isinstance(model, ModelBaseRegressor) and is_regressor(model)
    else:
        assert isinstance(model, ModelBaseClassifier) and is_classifier(model)
    params = model.get_params()
    assert params["name"] == DEFAULT_NAMES[cls] == model.name
    # Shallow trees by default: the functional-ANOVA readers accept depth <= 2.
    assert params["max_depth"] == 2
    assert params["random_state"] == 0
    # Few threads: forests use one, so that their predictions are exactly repeatable.
    assert params["n_jobs"] == (1 if cls in (TrBaggedtreesRegressor,
                                             TrBaggedtreesClassifier) else 2)
    # Nothing fitted, nothing ending in "_" before fit.
    assert not [k for k in vars(model) if k.endswith("_")]
    with pytest.raises(NotFittedError):
        check_is_fitted(model)


@pytest.mark.parametrize("cls", ALL, ids=_ids(ALL))
def test_settings_are_kept_through_get_set_params_and_clone(cls):
    key, value = EXTRAS[cls]
    constraint = (1, 0, -1)
    model = cls(n_estimators=7, max_depth=1, name="mine", **{key: value})
    assert model.n_estimators == 7 and model.max_depth == 1 and model.name == "mine"
    params = model.get_params()
    assert params[key] == value and params["n_estimators"] == 7

    assert model.set_params(max_depth=2, name="renamed", newly_added="x") is model
    assert model.max_depth == 2 and model.name == "renamed"
    assert model.get_params()["newly_added"] == "x"
    model.set_params(newly_added="y")
    assert model.get_params()["newly_added"] == "y"

    if "monotone_constraints" in params:
        model.set_params(monotone_constraints=constraint)
        assert model.monotone_constraints is constraint

    copy = clone(model)
    assert type(copy) is cls and copy is not model
    assert copy.get_params() == model.get_params()
    assert copy.name == "renamed"


@pytest.mark.parametrize("cls", ALL, ids=_ids(ALL))
def test_name_must_be_text_or_none(cls):
    assert cls(name=None).name is None
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type "
                                        r"\(expected str, got int\)"):
        cls(name=1)


# -- fitting and predicting -----------------------------------------------------------


@pytest.mark.parametrize("cls", REGRESSORS, ids=_ids(REGRESSORS))
def test_regressors_fit_and_predict(cls, reg_data):
    X, y = reg_data
    model = small(cls)
    assert model.fit(X, y.reshape(-1, 1)) is model  # the data set's one-column target
    check_is_fitted(model)
    pred = model.predict(X)
    assert pred.shape == (300,)
    assert model.score(X, y) > 0.6
    assert model.n_features_in_ == 4
    assert not hasattr(model, "predict_proba")
    assert not hasattr(model, "decision_function")


@pytest.mark.parametrize("cls", CLASSIFIERS, ids=_ids(CLASSIFIERS))
def test_classifiers_fit_and_predict(cls, clf_data):
    X, y = clf_data
    model = small(cls).fit(X, y)
    proba = model.predict_proba(X)
    assert proba.shape == (300, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert roc_auc_score(y, proba[:, 1]) > 0.8
    np.testing.assert_array_equal(model.classes_, [0, 1])
    labels = model.predict(X)
    np.testing.assert_array_equal(labels, (proba[:, 1] > proba[:, 0]).astype(int))
    assert model.score(X, y) > 0.7


@pytest.mark.parametrize("cls", CLASSIFIERS, ids=_ids(CLASSIFIERS))
@pytest.mark.parametrize("as_labels", [
    lambda y: np.where(y == 1, "yes", "no"),                      # numpy text
    lambda y: np.where(y == 1, "Yes", "No").astype(object).reshape(-1, 1),  # a data set's target
    lambda y: pd.Series(np.where(y == 1, "b", "a")),
], ids=["str", "object-column", "series"])
def test_two_text_labels_train_as_the_lesser_0_and_the_greater_1(cls, as_labels, clf_data):
    X, y = clf_data
    labels = as_labels(y)
    model = small(cls).fit(X, labels)
    coded = small(cls).fit(X, y)
    flat = np.asarray(labels).ravel()
    np.testing.assert_array_equal(model.classes_, np.unique(flat))
    np.testing.assert_allclose(model.predict_proba(X), coded.predict_proba(X))
    np.testing.assert_array_equal(model.predict(X), model.classes_[coded.predict(X)])
    assert model.score(X, labels) == coded.score(X, y)
    # A refit on 0 and 1 gives the numeric classes back.
    np.testing.assert_array_equal(model.fit(X, y).classes_, [0, 1])


@pytest.mark.parametrize("labels, shown", [
    (np.array(["a", "b", "c"] * 100), r"\['a', 'b', 'c'\]"),
    (np.array(["a"] * 300), r"\['a'\]"),
    (np.array(["no", None] * 150, dtype=object), r"\[None, 'no'\]"),
])
def test_text_labels_other_than_two_are_refused_by_name(labels, shown, clf_data):
    X, _ = clf_data
    model = small(TrXGBClassifier)
    with pytest.raises(ValueError, match="two class labels.*the labels %s.*code the target as "
                                         "0 and 1" % shown):
        model.fit(X, labels)
    assert not hasattr(model, "estimator_")


@pytest.mark.parametrize("cls", BOOSTED_CLASSIFIERS, ids=_ids(BOOSTED_CLASSIFIERS))
def test_boosted_decision_function_is_the_log_odds(cls, clf_data):
    X, y = clf_data
    model = small(cls).fit(X, y)
    scores = model.decision_function(X)
    assert scores.shape == (300,)
    np.testing.assert_allclose(1.0 / (1.0 + np.exp(-scores)), model.predict_proba(X)[:, 1],
                               atol=1e-6)


def test_forest_classifier_has_no_decision_function(clf_data):
    X, y = clf_data
    model = small(TrBaggedtreesClassifier).fit(X, y)
    assert not hasattr(model, "decision_function")


@pytest.mark.parametrize("cls", ALL, ids=_ids(ALL))
def test_extra_keywords_reach_the_library(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    key, value = EXTRAS[cls]
    model = small(cls, **{key: value}).fit(X, y)
    assert model.estimator_.get_params()[key] == value


@pytest.mark.parametrize("cls", ALL, ids=_ids(ALL))
def test_training_is_deterministic_given_random_state(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    settings = RANDOMISED[cls]
    first = response(small(cls, random_state=3, **settings).fit(X, y), X)
    again = response(small(cls, random_state=3, **settings).fit(X, y), X)
    np.testing.assert_array_equal(first, again)
    other = response(small(cls, random_state=4, **settings).fit(X, y), X)
    assert not np.array_equal(first, other)


@pytest.mark.parametrize("cls", ALL, ids=_ids(ALL))
def test_sample_weights_weight_the_fit(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    plain = response(small(cls).fit(X, y), X)
    ones = response(small(cls).fit(X, y, sample_weight=np.ones(len(y))), X)
    np.testing.assert_allclose(plain, ones)
    weights = np.where(X[:, 0] > 0, 10.0, 0.1)
    weighted = response(small(cls).fit(X, y, weights), X)
    assert not np.allclose(plain, weighted)


@pytest.mark.parametrize("cls", [TrXGBRegressor, TrBaggedtreesRegressor],
                         ids=["TrXGBRegressor", "TrBaggedtreesRegressor"])
def test_several_target_columns_are_fitted_at_once(cls, reg_data):
    X, y = reg_data
    targets = np.c_[y, -y, X[:, 3]]
    model = small(cls, max_depth=2).fit(X[:, :2], targets)
    pred = model.predict(X[:, :2])
    assert pred.shape == (300, 3)
    # The second output mirrors the first.
    np.testing.assert_allclose(pred[:, 1], -pred[:, 0], atol=0.3)


@pytest.mark.parametrize("cls", [TrXGBRegressor, TrLGBMRegressor, TrCatBoostClassifier],
                         ids=["TrXGBRegressor", "TrLGBMRegressor", "TrCatBoostClassifier"])
def test_data_frames_and_input_checks(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = small(cls).fit(frame, pd.Series(y))
    np.testing.assert_array_equal(model.feature_names_in_, ["a", "b", "c", "d"])
    predict = model.predict_proba if is_classifier(model) else model.predict
    from_frame = predict(frame)
    with pytest.warns(UserWarning, match="feature names"):
        np.testing.assert_allclose(predict(X), from_frame)
    with pytest.raises(ValueError, match="feature names should match"):
        predict(frame.iloc[:, :3])
    with pytest.warns(UserWarning, match="feature names"), \
            pytest.raises(ValueError, match="expecting 4 features"):
        predict(X[:, :3])
    with pytest.raises(NotFittedError):
        small(cls).predict(X)
    if is_classifier(model):
        with pytest.raises(NotFittedError):
            small(cls).decision_function(X)


@pytest.mark.parametrize("cls,bad", [
    (TrXGBRegressor, {"objective": "no:such"}),
    (TrCatBoostClassifier, {"loss_function": "NoSuchLoss"}),
    (TrBaggedtreesRegressor, {"criterion": "no-such"}),
], ids=["TrXGBRegressor", "TrCatBoostClassifier", "TrBaggedtreesRegressor"])
def test_failed_refit_leaves_the_model_unfitted(cls, bad, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    model = small(cls).fit(X, y)
    model.set_params(**bad)
    with pytest.raises(Exception):
        model.fit(X, y)
    assert "estimator_" not in vars(model)
    with pytest.raises(NotFittedError):
        model.predict(X)


@pytest.mark.parametrize("cls,key,owner", [
    (TrLGBMRegressor, "linear_tree", "linear_trees"),
    (TrLGBMClassifier, "num_iterations", "n_estimators"),
    (TrCatBoostRegressor, "depth", "max_depth"),
    (TrCatBoostClassifier, "iterations", "n_estimators"),
    (TrXGBRegressor, "eta", "learning_rate"),
], ids=["lgbm-linear_tree", "lgbm-num_iterations", "catboost-depth",
        "catboost-iterations", "xgb-eta"])
def test_library_names_of_own_settings_are_refused(cls, key, owner, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    model = small(cls, **{key: 3})
    with pytest.raises(ValueError, match="'%s' repeats the setting '%s'" % (key, owner)):
        model.fit(X, y)


@pytest.mark.parametrize("cls", [TrXGBRegressor, TrLGBMRegressor],
                         ids=["TrXGBRegressor", "TrLGBMRegressor"])
def test_monotone_constraints_reach_the_library(cls, reg_data):
    X, y = reg_data
    # The target falls with x0 only where x3 > 0; constrain it to rise with x0.
    y = np.where(X[:, 3] > 0, -X[:, 0], X[:, 0]) + X[:, 1]
    model = small(cls, n_estimators=40, monotone_constraints=(1, 0, 0, 0)).fit(X, y)
    grid = np.tile(X[7], (25, 1))
    grid[:, 0] = np.linspace(-2, 2, 25)
    grid[:, 3] = 1.0
    assert np.all(np.diff(model.predict(grid)) >= -1e-9)


def test_lgbm_linear_trees(reg_data):
    X, _ = reg_data
    y = 3.0 * X[:, 0] - 2.0 * X[:, 1]  # linear: one linear leaf per split half fits it
    linear = small(TrLGBMRegressor, max_depth=1, linear_trees=True).fit(X, y)
    constant = small(TrLGBMRegressor, max_depth=1).fit(X, y)
    assert linear.get_params()["linear_trees"] is True
    assert linear.estimator_.get_params()["linear_tree"] is True
    assert constant.estimator_.get_params()["linear_tree"] is False
    leaves = []

    def collect(node):
        if "leaf_index" in node:
            leaves.append(node)
        else:
            collect(node["left_child"])
            collect(node["right_child"])

    for tree in linear.booster_.dump_model()["tree_info"]:
        collect(tree["tree_structure"])
    assert any(leaf["leaf_coeff"] for leaf in leaves)
    assert linear.score(X, y) > constant.score(X, y) + 0.1

    clf_y = (y > 0).astype(int)
    model = small(TrLGBMClassifier, linear_trees=True).fit(X, clf_y)
    assert model.estimator_.get_params()["linear_tree"] is True
    assert roc_auc_score(clf_y, model.predict_proba(X)[:, 1]) > 0.9


def test_lgbm_leaves_follow_the_depth():
    assert TrLGBMRegressor(max_depth=3)._named_kwargs()["num_leaves"] == 8
    assert TrLGBMRegressor(max_depth=None)._named_kwargs()["num_leaves"] == 31
    assert TrLGBMRegressor(max_depth=None)._named_kwargs()["max_depth"] == -1
    assert TrLGBMRegressor(max_depth=3, num_leaves=5)._named_kwargs()["num_leaves"] == 5


def test_catboost_writes_no_training_files(tmp_path, monkeypatch, clf_data):
    X, y = clf_data
    monkeypatch.chdir(tmp_path)
    small(TrCatBoostClassifier).fit(X, y)
    small(TrCatBoostRegressor, verbose=0).fit(X, y.astype(float))
    assert os.listdir(tmp_path) == []


# -- the fitted library object --------------------------------------------------------


def test_tree_readers_reach_the_fitted_libraries(reg_data, clf_data):
    X, y = reg_data
    xgb = small(TrXGBRegressor).fit(X, y)
    booster = xgb.get_booster()
    assert booster is xgb.estimator_.get_booster()
    table = booster.trees_to_dataframe()
    assert set(table["Tree"]) == set(range(20)) and booster.feature_names is None

    lgbm = small(TrLGBMClassifier).fit(*clf_data)
    assert len(lgbm.booster_.dump_model()["tree_info"]) == 20

    cat = small(TrCatBoostRegressor).fit(X, y)
    assert cat.tree_count_ == 20
    counts = cat._object._get_tree_leaf_counts()
    assert list(counts) == [4] * 20
    assert len(cat.get_leaf_values()) == 80
    splits = cat._get_tree_splits(0, None)
    assert len(splits) == 2 and ", bin=" in splits[0]
    feature = int(splits[0].split(", bin=")[0])
    assert len(cat.get_borders()[feature]) > 0

    forest = small(TrBaggedtreesClassifier).fit(*clf_data)
    assert forest.estimators_ is forest.estimator_.estimators_
    assert len(forest.estimators_) == 20
    assert forest.estimators_[0].tree_.max_depth <= 2

    assert xgb.feature_importances_.shape == (4,)


def test_forwarding_needs_a_fit_and_stays_public(reg_data):
    model = small(TrXGBRegressor)
    with pytest.raises(AttributeError, match="not fitted"):
        model.get_booster()
    model.fit(*reg_data)
    assert not hasattr(model, "_Booster")  # private library members are not forwarded
    cat = small(TrCatBoostRegressor)
    assert not hasattr(cat, "_object")


# -- persistence and scikit-learn tools ----------------------------------------------


@pytest.mark.parametrize("cls", ALL, ids=_ids(ALL))
def test_save_and_unpickle(cls, tmp_path, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    model = small(cls, name="saved").fit(X, y)
    path = tmp_path / "saved.pkl"
    model.save(str(path))
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    assert type(restored) is cls and restored.name == "saved"
    assert restored.get_params() == model.get_params()
    np.testing.assert_allclose(response(restored, X), response(model, X))
    # A clone of the fitted model is unfitted and trains to the same model.
    copy = clone(model)
    with pytest.raises(NotFittedError):
        check_is_fitted(copy)
    np.testing.assert_allclose(response(copy.fit(X, y), X), response(model, X))


@pytest.mark.parametrize("cls", ALL, ids=_ids(ALL))
def test_scikit_learn_tools(cls, reg_data, clf_data):
    X, y = data_for(cls, reg_data, clf_data)
    search = GridSearchCV(small(cls, n_estimators=10), {"max_depth": [1, 2]}, cv=2)
    search.fit(X, y)
    assert search.best_params_["max_depth"] in (1, 2)
    assert type(search.best_estimator_) is cls
    assert search.best_estimator_.n_estimators == 10
    model = search.best_estimator_
    importance = permutation_importance(model, X, y, n_repeats=2, random_state=0)
    # x0 carries the strongest planted signal in both data sets.
    assert np.argmax(importance.importances_mean) == 0
    curve = partial_dependence(model, X, [0], grid_resolution=5)
    assert curve["average"].shape == (1, 5)


# -- the package export ----------------------------------------------------------------


def test_package_exports_load_lazily():
    code = (
        "import sys\n"
        "import trelvo.models as tm\n"
        "heavy = ('xgboost', 'lightgbm', 'catboost')\n"
        "assert not [m for m in heavy if m in sys.modules], sys.modules.keys()\n"
        "tm.TrXGBRegressor\n"
        "assert 'xgboost' in sys.modules\n"
        "assert 'lightgbm' not in sys.modules and 'catboost' not in sys.modules\n"
        "from trelvo.models import *\n"
        "missing = [n for n in tm.__all__ if n not in globals()]\n"
        "assert not missing, missing\n"
        "print('ok')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_exports_are_the_classes_of_their_modules():
    from trelvo.models.wrappers.sklearn import TrSKLearnRegressor
    assert tm.TrSKLearnRegressor is TrSKLearnRegressor
    assert tm.TrCatBoostClassifier is TrCatBoostClassifier
    assert set(ALL) <= {getattr(tm, n) for n in tm.__all__}
    assert "TrLGBMRegressor" in dir(tm)
    with pytest.raises(AttributeError):
        tm.TrNoSuchModel
