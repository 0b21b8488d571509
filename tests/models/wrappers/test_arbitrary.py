import pickle

import numpy as np
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.exceptions import NotFittedError
from sklearn.inspection import partial_dependence, permutation_importance
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.utils.validation import check_is_fitted

from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor
from trelvo.models.wrappers.api import trelvo_arbitrary_classifier, trelvo_arbitrary_regressor
from trelvo.models.wrappers.arbitrary import TrClassifier, TrRegressor


class Spy:
    """A callable that records its calls and returns a fixed result."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


# Module-level functions, so that wrappers of them can be pickled.
def first_column(X, scale=1.0):
    return np.asarray(X)[:, 0] * scale


def logistic_of_first_column(X):
    p = 1.0 / (1.0 + np.exp(-np.asarray(X)[:, 0]))
    return np.c_[1 - p, p]


class RidgeModel:
    """A user's model whose bound methods serve as the wrapper's functions."""

    def __init__(self):
        self.model = Ridge()

    def train(self, X, y, sample_weight, alpha=1.0):
        self.model.set_params(alpha=alpha).fit(X, y, sample_weight=sample_weight)

    def predict(self, X, alpha=1.0):
        return self.model.predict(X)


@pytest.fixture
def reg_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(90, 3))
    y = X @ np.array([1.5, 0.0, -1.0]) + 0.05 * rng.normal(size=90)
    return X, y


@pytest.fixture
def clf_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(90, 2))
    y = (X[:, 0] + 0.3 * rng.normal(size=90) > 0).astype(int)
    return X, y


# -- construction ------------------------------------------------------------------------

def test_a_regressor_from_a_prediction_function_alone_is_fitted_and_cannot_be_trained():
    model = TrRegressor(first_column)
    assert isinstance(model, ModelBaseRegressor) and is_regressor(model)
    assert model.is_fitted_ is True and model.fit_function is None
    assert model.get_params() == {"predict_function": first_column, "fit_function": None,
                                  "name": None}
    with pytest.raises(ValueError, match="^The provided fit function is not callable.$"):
        model.fit(np.zeros((2, 1)), [0, 1])
    assert model.is_fitted_ is True


def test_a_regressor_with_a_training_function_is_fitted_by_fit():
    predict, train = Spy(result=[1, 2]), Spy(result="dropped")
    model = TrRegressor(predict, train, alpha=1)
    assert not hasattr(model, "is_fitted_")
    with pytest.raises(NotFittedError):
        check_is_fitted(model)
    X, y = np.zeros((2, 1)), np.array([3.0, 4.0])
    assert model.fit(X, y) is model
    assert model.is_fitted_ is True
    (args, kwargs), = train.calls
    assert args[0] is X and args[1] is y and args[2] is None and kwargs == {"alpha": 1}
    assert model.predict(X) == [1, 2]                       # passed back unchanged
    (args, kwargs), = predict.calls
    assert args == (X,) and kwargs == {"alpha": 1}


def test_a_classifier_is_fitted_from_the_start_and_relabels_at_each_fit():
    proba, train = Spy(result=np.array([[0.3, 0.7]])), Spy()
    model = TrClassifier(proba, train, beta=3)
    assert isinstance(model, ModelBaseClassifier) and is_classifier(model)
    assert model.is_fitted_ is True and model.classes_.tolist() == [0, 1]
    X = np.zeros((1, 1))
    assert model.predict_proba(X) is proba.result
    assert proba.calls == [((X,), {})]                      # no hyper-parameters
    assert model.predict(X).tolist() == [1]

    w = np.ones(3)
    model.fit(np.zeros((3, 1)), np.array(["b", "a", "b"]), w)
    (args, kwargs), = train.calls
    assert args[2] is w and kwargs == {"beta": 3}
    assert model.classes_.tolist() == ["a", "b"]


@pytest.mark.parametrize("cls", [TrRegressor, TrClassifier])
@pytest.mark.parametrize("name, got", [(1, "int"), (np.str_("m"), "str_")])
def test_constructors_refuse_a_name_that_is_not_exactly_str(cls, name, got):
    with pytest.raises(TypeError) as info:
        cls(first_column, name=name)
    assert str(info.value) == "Argument 'name' has incorrect type (expected str, got %s)" % got


@pytest.mark.parametrize("model, message", [
    (TrRegressor(None), "The provided predict function is not callable."),
    (TrRegressor(Ridge()), "The provided predict function is not callable."),
    (TrClassifier("text"), "The provided predict proba function is not callable."),
])
def test_a_function_that_is_not_callable_fails_at_the_first_prediction(model, message):
    with pytest.raises(ValueError, match="^%s$" % message):
        model.predict(np.zeros((1, 1)))


# -- parameters ---------------------------------------------------------------------------

def test_get_params_lists_the_three_fixed_keys_then_the_hyper_parameters():
    model = TrRegressor(first_column, None, "m", scale=2.0, depth=3)
    params = model.get_params()
    assert list(params) == ["predict_function", "fit_function", "name", "scale", "depth"]
    assert model.get_params(deep=False) == params
    params["scale"] = 0
    assert model.hyperparameters["scale"] == 2.0
    before = model.get_params()
    assert model.set_params(**before).get_params() == before


def test_set_params_sets_fixed_keys_and_adds_or_replaces_hyper_parameters():
    model = TrRegressor(first_column, alpha=1)
    hyper = model.hyperparameters
    assert model.set_params(alpha=2, name="new", gamma=0.5) is model
    assert model.name == "new" and model.hyperparameters is hyper
    assert hyper == {"alpha": 2, "gamma": 0.5}
    assert list(model.get_params())[-2:] == ["alpha", "gamma"]


def test_the_fixed_prediction_key_differs_between_the_two_classes():
    new_predict = Spy(result=[0.5])
    reg = TrRegressor(first_column).set_params(predict_function=new_predict)
    assert reg.predict(np.zeros((1, 1))) == [0.5]

    train = Spy()
    clf = TrClassifier(logistic_of_first_column, train).set_params(predict_function=new_predict)
    assert clf.predict_proba_function is logistic_of_first_column
    assert clf.hyperparameters == {"predict_function": new_predict}
    clf.fit(np.zeros((2, 1)), [0, 1])
    assert train.calls[0][1] == {"predict_function": new_predict}


@pytest.mark.parametrize("cls, function", [(TrRegressor, first_column),
                                           (TrClassifier, logistic_of_first_column)])
def test_the_class_called_with_get_params_rebuilds_the_wrapper(cls, function):
    original = cls(function, Spy(), "m", alpha=1, beta=[2])
    rebuilt = cls(**original.get_params())
    for attr in ("fit_function", "name", "hyperparameters"):
        assert getattr(rebuilt, attr) == getattr(original, attr)
    key = "predict_function" if cls is TrRegressor else "predict_proba_function"
    assert getattr(rebuilt, key) is function


# -- failures of the user's functions -------------------------------------------------------

def test_a_failing_training_function_leaves_the_state_as_it_was():
    def failing(X, y, sample_weight):
        raise RuntimeError("training failed")

    reg = TrRegressor(first_column, failing)
    clf = TrClassifier(logistic_of_first_column, failing)
    for model in (reg, clf):
        with pytest.raises(RuntimeError, match="training failed"):
            model.fit(np.zeros((2, 1)), ["x", "y"])
    assert not hasattr(reg, "is_fitted_")
    assert clf.classes_.tolist() == [0, 1]


def test_a_hyper_parameter_the_function_does_not_take_gives_its_type_error():
    model = TrRegressor(first_column, unknown=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'unknown'"):
        model.predict(np.zeros((1, 1)))


def test_the_training_function_cannot_change_the_stored_hyper_parameters():
    def meddling(X, y, sample_weight, **kwargs):
        kwargs["alpha"] = "changed"

    model = TrRegressor(first_column, meddling, alpha=1)
    model.fit(np.zeros((1, 1)), [0])
    assert model.hyperparameters == {"alpha": 1}


# -- scikit-learn tools and saving ----------------------------------------------------------

def test_clone_keeps_every_setting_and_keeps_bound_functions_on_one_model(reg_data):
    X, y = reg_data
    user = RidgeModel()
    model = TrRegressor(user.predict, user.train, name="ridge", alpha=0.5)
    copied = clone(model)
    assert type(copied) is TrRegressor and copied.name == "ridge"
    assert copied.hyperparameters == {"alpha": 0.5}
    assert copied.hyperparameters is not model.hyperparameters
    assert copied.predict_function == user.predict and copied.fit_function == user.train
    copied.fit(X, y)
    assert copied.score(X, y) > 0.99                 # it predicts with what it trained
    assert user.model.alpha == 0.5


def test_grid_search_tunes_a_hyper_parameter(reg_data):
    X, y = reg_data
    user = RidgeModel()
    search = GridSearchCV(TrRegressor(user.predict, user.train, name="ridge"),
                          {"alpha": [1e5, 0.01]}, cv=3).fit(X, y)
    assert search.best_params_ == {"alpha": 0.01}
    best = search.best_estimator_
    assert best.name == "ridge" and best.hyperparameters == {"alpha": 0.01}
    assert best.score(X, y) > 0.99


def test_grid_search_on_a_classifier(clf_data):
    X, y = clf_data
    estimator = LogisticRegression()

    def train(X, y, sample_weight, C=1.0):
        estimator.set_params(C=C).fit(X, y)

    search = GridSearchCV(TrClassifier(estimator.predict_proba, train, name="lr", C=1.0),
                          {"C": [1e-6, 10.0]}, cv=3, scoring="neg_log_loss").fit(X, y)
    assert search.best_params_ == {"C": 10.0} and search.best_estimator_.name == "lr"


def test_inspection_tools_run_on_the_wrappers(reg_data, clf_data):
    X, y = reg_data
    reg = TrRegressor(first_column, scale=2.0)
    assert np.allclose(np.diff(partial_dependence(reg, X, [0], grid_resolution=3)["average"][0])
                       / np.diff(partial_dependence(reg, X, [0], grid_resolution=3)
                                 ["grid_values"][0]), 2.0)
    assert np.argmax(permutation_importance(reg, X, y, n_repeats=2,
                                            random_state=0).importances_mean) == 0

    Xc, yc = clf_data
    clf = TrClassifier(logistic_of_first_column)      # classes_ from construction
    assert partial_dependence(clf, Xc, [0], grid_resolution=3)["average"].shape == (1, 3)
    auc = permutation_importance(clf, Xc, yc, n_repeats=2, scoring="roc_auc", random_state=0)
    assert auc.importances_mean[0] > 0.2 and auc.importances_mean[1] == 0.0


@pytest.mark.parametrize("model", [TrRegressor(first_column, name="r", scale=3.0),
                                   TrClassifier(logistic_of_first_column, name="c")])
def test_save_and_unpickle_give_a_working_wrapper(model, tmp_path):
    X = np.array([[0.0, 1.0], [2.0, 3.0]])
    path = tmp_path / "model.pkl"
    model.save(str(path))
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    assert type(restored) is type(model) and restored.get_params() == model.get_params()
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))


def test_api_helpers_build_the_wrappers():
    train = Spy()
    reg = trelvo_arbitrary_regressor(first_column, train, name="r", scale=2)
    assert type(reg) is TrRegressor and reg.fit_function is train
    assert (reg.name, reg.hyperparameters) == ("r", {"scale": 2})
    clf = trelvo_arbitrary_classifier(logistic_of_first_column, beta=1)
    assert type(clf) is TrClassifier and clf.hyperparameters == {"beta": 1}
