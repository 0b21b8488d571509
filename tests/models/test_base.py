import copy
import os
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import ClassifierMixin, RegressorMixin, clone, is_classifier, is_regressor
from sklearn.exceptions import NotFittedError
from sklearn.inspection import partial_dependence, permutation_importance
from sklearn.model_selection import GridSearchCV
from sklearn.utils.validation import check_is_fitted

from trelvo.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor


# Toy models: none of them runs the base constructor.

class LstsqRegressor(RegressorMixin, ModelBaseRegressor):
    def __init__(self, ridge=0.0, name=None):
        self.ridge = ridge
        self.name = name

    def fit(self, X, y, sample_weight=None):
        X, y, w = self._validate_fit_inputs(X, y, sample_weight)
        a = X.T @ (X * w[:, None]) + self.ridge * np.eye(X.shape[1])
        self.coef_ = np.linalg.solve(a, X.T @ (w * y))
        return self

    def _predict(self, X):
        return np.asarray(X, dtype=float) @ self.coef_


class NoMixinRegressor(ModelBaseRegressor):
    def __init__(self, name=None):
        self.name = name

    def fit(self, X, y, sample_weight=None):
        self.mean_ = float(np.mean(y))
        return self

    def _predict(self, X):
        return np.full(len(X), self.mean_)


class LogitClassifier(ClassifierMixin, ModelBaseClassifier):
    def __init__(self, scale=1.0, name=None):
        self.scale = scale
        self.name = name

    def fit(self, X, y, sample_weight=None):
        X, y, _ = self._validate_fit_inputs(X, y, sample_weight)
        self.w_ = X.T @ (y - 0.5) * self.scale
        return self

    def _predict_proba(self, X):
        p = 1.0 / (1.0 + np.exp(-np.asarray(X, dtype=float) @ self.w_))
        return np.c_[1 - p, p]


class FixedProba(ModelBaseClassifier):
    """Returns given probabilities; optional decision hook in a subclass."""

    def __init__(self, proba, classes=None, name=None):
        self.proba = proba
        self.name = name
        if classes is not None:
            self.classes_ = classes

    def _predict_proba(self, X):
        return self.proba


class FixedProbaWithDecision(FixedProba):
    def _decision_function(self, X):
        return np.asarray(X)[:, 0]


class DecisionOnly(ModelBaseClassifier):
    def __init__(self, name=None):
        self.name = name

    def _decision_function(self, X):
        return np.asarray(X)[:, 0]


class ConstantModel(RegressorMixin, ModelBaseRegressor):
    """A model with fixed predictions: no fit of its own."""

    def __init__(self, value=1.0, name=None):
        self.value = value
        self.name = name
        self.is_fitted_ = True

    def _predict(self, X):
        return np.full(len(X), self.value)


class NoHooks(ModelBaseRegressor):
    pass


@pytest.fixture
def reg_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(80, 3))
    y = X @ np.array([1.0, -2.0, 0.5]) + 0.01 * rng.normal(size=80)
    return X, y


@pytest.fixture
def clf_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(80, 3))
    y = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(int)
    return X, y


# -- the prediction methods --------------------------------------------------------

def test_predict_passes_x_unchanged_to_the_hook():
    seen = []

    class Recorder(ModelBaseRegressor):
        def _predict(self, X):
            seen.append(X)
            return "result"

    X = pd.DataFrame({"a": [1, 2]})
    assert Recorder().predict(X) == "result"
    assert seen[0] is X


def test_predict_proba_returns_the_hook_result_unchanged():
    proba = [[0.2, 0.8]]
    assert FixedProba(proba).predict_proba(np.zeros((1, 1))) is proba


@pytest.mark.parametrize("classes, expected", [
    (None, [1, 0, 0]),                                   # no classes_: labels 0 and 1
    (np.array(["no", "yes"]), ["yes", "no", "no"]),
    ([0, 1], [1, 0, 0]),
])
def test_classifier_predict_takes_the_label_of_the_larger_probability(classes, expected):
    proba = np.array([[0.2, 0.8], [0.9, 0.1], [0.5, 0.5]])   # a tie goes to the first class
    model = FixedProba(proba, classes=classes)
    assert model.predict(np.zeros((3, 1))).tolist() == expected


def test_classifier_predict_refuses_labels_that_do_not_fit_the_probabilities():
    model = FixedProba(np.array([[0.2, 0.8]]), classes=np.array([1]))
    with pytest.raises(ValueError, match="scores 2 classes but has 1 class labels"):
        model.predict(np.zeros((1, 1)))


def test_decision_function_exists_only_with_the_hook():
    X = np.array([[2.0], [-1.0]])
    assert not hasattr(FixedProba(np.zeros((2, 2))), "decision_function")
    with_hook = FixedProbaWithDecision(np.zeros((2, 2)))
    assert with_hook.decision_function(X).tolist() == [2.0, -1.0]
    only = DecisionOnly()
    assert not hasattr(only, "predict_proba")
    assert only.predict(X).tolist() == [1, 0]


def test_regressors_have_no_probability_methods():
    model = LstsqRegressor()
    assert not hasattr(model, "predict_proba")
    assert not hasattr(model, "decision_function")


def test_a_model_without_hooks_says_which_one_is_missing():
    with pytest.raises(NotImplementedError, match=r"NoHooks does not implement _predict\(X\)"):
        NoHooks().predict(np.zeros((1, 1)))

    class Bare(ModelBaseClassifier):
        pass

    with pytest.raises(NotImplementedError, match="neither _predict_proba"):
        Bare().predict(np.zeros((1, 1)))


def test_bases_build_without_arguments_and_set_no_fitted_state():
    for cls in (ModelBase, ModelBaseRegressor, ModelBaseClassifier):
        assert vars(cls()) == {}
    model = LstsqRegressor()
    with pytest.raises(NotFittedError):
        check_is_fitted(model)


# -- fit of models with fixed predictions -------------------------------------------

def test_fit_of_a_fixed_model_returns_it_unchanged(reg_data):
    X, y = reg_data
    model = ConstantModel(3.0)
    before = dict(vars(model))
    assert model.fit(X, y, sample_weight=np.ones(len(y))) is model
    assert vars(model) == before


def test_fit_of_an_unfitted_model_without_training_raises():
    with pytest.raises(NotImplementedError, match="NoHooks defines no training"):
        NoHooks().fit(np.zeros((2, 1)), [0, 1])


# -- training input validation ------------------------------------------------------

def test_validate_fit_inputs_normalises_the_triple(reg_data):
    X, y = reg_data
    model = LstsqRegressor()
    Xv, yv, w = model._validate_fit_inputs(X.astype(np.float32), y.reshape(-1, 1), None)
    assert Xv.dtype == np.float64 and Xv.shape == X.shape
    assert yv.dtype == np.float64 and yv.shape == (len(y),)
    assert w.tolist() == [1.0] * len(y)
    assert model.n_features_in_ == 3

    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    _, _, w = model._validate_fit_inputs(frame, list(y), np.arange(len(y)))
    assert model.feature_names_in_.tolist() == ["a", "b", "c"]
    assert w.dtype == np.float64 and w[5] == 5.0


@pytest.mark.parametrize("X, y, w, message", [
    ([[1.0, np.nan], [2.0, 3.0]], [1.0, 2.0], None, "NaN"),
    ([[1.0], [2.0]], [1.0, 2.0], [1.0], "sample_weight"),
    ([[1.0], [2.0]], [1.0, 2.0], [1.0, -1.0], "Negative values"),
    ([[1.0], [2.0]], [1.0], None, "inconsistent numbers of samples"),
    ([["a"], ["b"]], [1.0, 2.0], None, "could not convert"),
])
def test_validate_fit_inputs_refuses_unusable_data(X, y, w, message):
    with pytest.raises(ValueError, match=message):
        LstsqRegressor()._validate_fit_inputs(np.array(X, dtype=object), np.array(y), w)


@pytest.mark.parametrize("y", [[0, 1, 1, 0], [False, True, True, False], [0.0, 1.0, 1.0, 0.0]])
def test_classifier_validation_accepts_zero_one_labels(y):
    model = LogitClassifier()
    _, yv, _ = model._validate_fit_inputs(np.eye(4), np.array(y), None)
    assert yv.tolist() == [0.0, 1.0, 1.0, 0.0]
    assert model.classes_.tolist() == [0, 1]


@pytest.mark.parametrize("y, message", [
    ([1, 2, 2, 1], r"got also \[2.0\]"),
    (["no", "yes", "yes", "no"], "labels of type"),
])
def test_classifier_validation_refuses_other_labels(y, message):
    model = LogitClassifier()
    with pytest.raises(ValueError, match=message):
        model._validate_fit_inputs(np.eye(4), np.array(y), None)


# -- text features left unencoded ----------------------------------------------------

def _text_frame(n=40):
    """Numeric a and b, text city and owner (yes/no), target y of 0 and 1."""
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"a": rng.normal(size=n), "city": rng.choice(["boston", "austin"], n),
                      "b": rng.normal(size=n), "owner": ["yes", "no"] * (n // 2)})
    return X, np.array([0, 1] * (n // 2))


def _package_model(class_name):
    import trelvo.models as models

    cls = getattr(models, class_name)
    return cls(silent=True) if "CatBoost" in class_name else cls()


_TEXT_MESSAGE = (r"^The features 'city' \('(boston|austin)'\), 'owner' \('(yes|no)'\) hold text: "
                 r"the model takes numbers only\. Encode them first: choose an encoding in the "
                 r"processing panel, or call the data set's encode_categorical, then preprocess\.$")


@pytest.mark.parametrize("class_name", [
    "TrXGBClassifier", "TrLGBMRegressor", "TrCatBoostClassifier", "TrBaggedtreesRegressor",
    "TrGLMTreeBoostClassifier", "TrMoERegressor", "TrBranchnetClassifier",
    "TrSplittreeClassifier", "TrAdditivetreesRegressor"])
def test_a_text_feature_is_named_with_what_to_do(class_name):
    X, y = _text_frame()
    with pytest.raises(ValueError, match=_TEXT_MESSAGE) as raised:
        _package_model(class_name).fit(X, y)
    assert type(raised.value) is ValueError
    # One text column: the same words in the singular.
    with pytest.raises(ValueError, match=r"^The feature 'owner' \('yes'\) holds text: .*Encode "
                                         r"it first"):
        _package_model(class_name).fit(X.drop(columns="city"), y)


def test_text_in_the_frame_to_predict_is_named():
    X, y = _text_frame()
    model = _package_model("TrXGBRegressor").fit(X[["a", "b"]], y)
    with pytest.raises(ValueError, match="The feature 'b' \\('x'\\) holds text"):
        model.predict(X[["a", "b"]].assign(b="x"))


@pytest.mark.parametrize("case", ["numbers as text", "array without names", "text target"])
def test_inputs_without_named_text_are_left_as_they_were(case):
    X, y = _text_frame()
    numeric = X[["a", "b"]]
    model = _package_model("TrXGBRegressor")
    if case == "numbers as text":
        fitted = model.fit(numeric.astype(str).astype(object), y)
        expected = _package_model("TrXGBRegressor").fit(numeric, y)
        assert np.array_equal(fitted.predict(numeric), expected.predict(numeric))
        return
    if case == "array without names":
        X, target = X.to_numpy(), y  # no column names to give
    else:
        X, target = numeric, np.array(["yes", "no"] * 20, dtype=object)
    with pytest.raises(ValueError, match="^could not convert string to float: '[a-z]+'$"):
        model.fit(X, target)


# -- saving -------------------------------------------------------------------------

@pytest.mark.parametrize("as_path", [str, os.fspath, lambda p: p])
def test_save_round_trips_through_pickle(tmp_path, reg_data, as_path):
    X, y = reg_data
    model = LstsqRegressor(name="lsq").fit(X, y)
    target = tmp_path / "lsq.pkl"
    model.save(as_path(target))
    with open(target, "rb") as handle:
        restored = pickle.load(handle)
    assert type(restored) is LstsqRegressor and restored.name == "lsq"
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))
    assert os.listdir(tmp_path) == ["lsq.pkl"]


def test_a_failed_save_keeps_the_existing_file(tmp_path):
    target = tmp_path / "model.pkl"
    target.write_bytes(b"previous")
    model = ConstantModel(lambda: 0)          # a lambda cannot be pickled
    with pytest.raises((pickle.PicklingError, AttributeError)):
        model.save(str(target))
    assert target.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["model.pkl"]


@pytest.mark.parametrize("path, got", [(5, "int"), (None, "NoneType"), (b"m.pkl", "bytes")])
def test_save_refuses_a_path_of_another_type(path, got):
    with pytest.raises(TypeError) as info:
        ConstantModel().save(path)
    assert str(info.value) == ("Argument 'path' has incorrect type (expected str, got %s)" % got)


# -- scikit-learn -------------------------------------------------------------------

def test_estimator_kind_and_score_come_with_or_without_the_mixin(reg_data, clf_data):
    X, y = reg_data
    assert is_regressor(LstsqRegressor()) and is_regressor(NoMixinRegressor())
    assert is_classifier(LogitClassifier()) and is_classifier(DecisionOnly())
    no_mixin = NoMixinRegressor().fit(X, y)
    assert no_mixin.score(X, y) == pytest.approx(0.0)
    Xc, yc = clf_data
    only = DecisionOnly()
    assert only.score(Xc, yc.reshape(-1, 1)) == pytest.approx(np.mean((Xc[:, 0] > 0) == yc))


def test_clone_keeps_constructor_settings_that_get_params_leaves_out():
    class NamelessParams(ModelBaseRegressor):
        def __init__(self, name=None, alpha=1.0, features=None):
            self.name = name
            self.alpha = alpha
            self.features = features

        def get_params(self, deep=True):
            return {"alpha": self.alpha}

        def set_params(self, **params):
            for key, value in params.items():
                setattr(self, key, value)
            return self

        def fit(self, X, y, sample_weight=None):
            self.fitted_ = True
            return self

        def _predict(self, X):
            return np.zeros(len(X))

    original = NamelessParams(name="tuned", alpha=0.5, features=["a", "b"]).fit(None, None)
    copied = clone(original)
    assert type(copied) is NamelessParams
    assert (copied.name, copied.alpha, copied.features) == ("tuned", 0.5, ["a", "b"])
    assert copied.features is not original.features
    assert not hasattr(copied, "fitted_")


def test_clone_shares_callables_and_copies_other_shared_values_together():
    class Counter:
        def __init__(self):
            self.calls = 0

        def bump(self):
            self.calls += 1

        def read(self):
            return self.calls

    class Settings(ModelBaseRegressor):
        def __init__(self, train, read, left, right, name=None):
            self.train, self.read, self.left, self.right = train, read, left, right
            self.name = name

        def get_params(self, deep=True):
            return {"train": self.train, "read": self.read, "left": self.left,
                    "right": self.right, "name": self.name}

        def _predict(self, X):
            return self.read()

    counter, shared = Counter(), [1, 2]
    copied = clone(Settings(counter.bump, counter.read, shared, shared, name="n"))
    # functions bound to one model keep training and predicting through it
    copied.train()
    assert copied.predict(None) == 1 and counter.calls == 1
    # other values are copied, and what two settings shared stays shared
    assert copied.left is copied.right and copied.left is not shared
    assert copied.left == [1, 2]


def test_clone_refuses_a_constructor_that_changes_a_setting():
    class Changing(ModelBaseRegressor):
        def __init__(self, alpha=1.0):
            self.alpha = alpha * 2

        def get_params(self, deep=True):
            return {"alpha": self.alpha}

    with pytest.raises(RuntimeError, match="modifies parameter alpha"):
        clone(Changing(1.0))


def test_search_and_inspection_tools_run_on_a_model(reg_data, clf_data):
    X, y = reg_data
    search = GridSearchCV(LstsqRegressor(name="lsq"), {"ridge": [0.0, 1000.0]}, cv=3).fit(X, y)
    assert search.best_params_ == {"ridge": 0.0}
    assert search.best_estimator_.name == "lsq"
    model = search.best_estimator_
    result = partial_dependence(model, X, [1], grid_resolution=5)
    assert np.all(np.diff(result["average"][0]) < 0)          # coefficient -2
    importances = permutation_importance(model, X, y, n_repeats=3, random_state=0)
    assert np.argmax(importances.importances_mean) == 1

    Xc, yc = clf_data
    clf = LogitClassifier().fit(Xc, yc)
    assert partial_dependence(clf, Xc, [0], grid_resolution=5)["average"].shape == (1, 5)
    auc = permutation_importance(clf, Xc, yc, n_repeats=3, scoring="roc_auc", random_state=0)
    assert np.argmax(auc.importances_mean) == 0


def test_copies_of_a_fitted_model_predict_alike(reg_data):
    X, y = reg_data
    model = LstsqRegressor(name="m").fit(X, y)
    for other in (copy.deepcopy(model), pickle.loads(pickle.dumps(model))):
        np.testing.assert_array_equal(other.predict(X), model.predict(X))
        assert other.name == "m"
