import copy
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone, is_classifier, is_regressor
from sklearn.exceptions import NotFittedError
from sklearn.inspection import partial_dependence, permutation_importance
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils.validation import check_is_fitted

from trelvo.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor
from trelvo.models.wrappers.api import trelvo_sklearn_classifier, trelvo_sklearn_regressor
from trelvo.models.wrappers.sklearn import TrSKLearnClassifier, TrSKLearnRegressor

WRAPPERS = [TrSKLearnRegressor, TrSKLearnClassifier]


class Recording(BaseEstimator):
    """Records its fit and set_params calls; fit names sample_weight."""

    def __init__(self, alpha=1.0):
        self.alpha = alpha

    def fit(self, X, y, sample_weight=None):
        self.calls_ = getattr(self, "calls_", []) + [dict(X=X, y=y, sample_weight=sample_weight)]
        return "not the wrapper"

    def set_params(self, **params):
        self.set_calls = getattr(self, "set_calls", []) + [params]
        return super().set_params(**params)

    def predict(self, X):
        return np.zeros(len(X))


class NoWeights(BaseEstimator):
    def fit(self, X, y):
        self.fitted_ = (X, y)
        return self


class AnyKeywords(BaseEstimator):
    def fit(self, X, y, **fit_params):
        self.fit_params_ = fit_params
        return self


class WeightsButBroken(BaseEstimator):
    """Takes sample_weight, but its fit itself fails with a TypeError."""

    def fit(self, X, y, sample_weight=None):
        self.attempts = getattr(self, "attempts", 0) + 1
        raise TypeError("broken inside fit")


class OtherNames(BaseEstimator):
    def fit(self, data, target):
        return self


class CopiesItself(Ridge):
    """An estimator with its own deep-copy hook."""

    def __deepcopy__(self, memo):
        return Ridge(alpha=self.alpha)


@pytest.fixture
def reg_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(90, 3))
    y = X @ np.array([2.0, 0.0, -1.0]) + 0.05 * rng.normal(size=90)
    return X, y


@pytest.fixture
def clf_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(90, 3))
    y = (X[:, 0] - 0.5 * X[:, 2] + 0.2 * rng.normal(size=90) > 0).astype(int)
    return X, y


# -- construction and parameters ------------------------------------------------------

@pytest.mark.parametrize("cls", WRAPPERS)
def test_constructor_stores_name_and_estimator_only(cls):
    estimator = Ridge()
    model = cls(estimator)
    assert vars(model) == {"name": None, "estimator": estimator}
    assert cls(estimator, name="m").name == "m"
    assert isinstance(model, ModelBase)
    assert isinstance(model, ModelBaseRegressor if cls is TrSKLearnRegressor else ModelBaseClassifier)


@pytest.mark.parametrize("cls", WRAPPERS)
@pytest.mark.parametrize("name, got", [(3, "int"), (np.str_("m"), "str_"), (["m"], "list")])
def test_constructor_refuses_a_name_that_is_not_exactly_str(cls, name, got):
    with pytest.raises(TypeError) as info:
        cls(Ridge(), name=name)
    assert str(info.value) == "Argument 'name' has incorrect type (expected str, got %s)" % got


@pytest.mark.parametrize("cls", WRAPPERS)
def test_get_params_reports_name_and_estimator_only(cls):
    estimator = Ridge(alpha=3.0)
    model = cls(estimator, name="m")
    for deep in (True, False):
        params = model.get_params(deep=deep)
        assert params == {"name": "m", "estimator": estimator}
        assert params["estimator"] is estimator
    assert model.get_params() is not model.get_params()
    assert model.set_params(**model.get_params()).get_params() == {"name": "m",
                                                                   "estimator": estimator}
    assert estimator.alpha == 3.0


def test_set_params_routes_name_estimator_and_the_rest():
    first, second = Recording(), Recording()
    model = TrSKLearnRegressor(first, name="a")
    assert model.set_params() is model
    assert first.set_calls == [{}]

    model.set_params(name="b", alpha=2.0)
    assert (model.name, first.alpha, first.set_calls[-1]) == ("b", 2.0, {"alpha": 2.0})

    model.set_params(estimator=second, alpha=5.0)
    assert model.estimator is second and second.alpha == 5.0 and first.alpha == 2.0


def test_set_params_applies_name_and_estimator_before_the_estimator_refuses():
    model = TrSKLearnRegressor(Ridge(), name="a")
    replacement = Ridge()
    with pytest.raises(ValueError, match="Invalid parameter 'nonsense'"):
        model.set_params(name="b", estimator=replacement, nonsense=1)
    assert model.name == "b" and model.estimator is replacement


# -- fitting --------------------------------------------------------------------------

@pytest.mark.parametrize("cls", WRAPPERS)
def test_fit_passes_data_and_weights_by_keyword_and_returns_the_wrapper(cls):
    estimator = Recording()
    model = cls(estimator)
    X, y, w = np.zeros((2, 1)), np.array([0, 1]), np.array([1.0, 2.0])
    assert model.fit(X, y, sample_weight=w) is model
    assert model.fit(X, y) is model
    first, second = estimator.calls_
    assert first["X"] is X and first["y"] is y and first["sample_weight"] is w
    assert second["sample_weight"] is None


def test_an_estimator_without_weights_is_fitted_without_them_and_the_drop_is_warned(reg_data):
    X, y = reg_data
    model = TrSKLearnRegressor(NoWeights())
    with pytest.warns(UserWarning, match="NoWeights.fit takes no sample_weight"):
        model.fit(X, y, sample_weight=np.ones(len(y)))
    assert model.estimator.fitted_[0] is X
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.fit(X, y)                     # nothing dropped, nothing to warn about


def test_a_type_error_inside_a_fit_that_takes_weights_reaches_the_caller():
    estimator = WeightsButBroken()
    with pytest.raises(TypeError, match="broken inside fit"):
        TrSKLearnRegressor(estimator).fit(np.zeros((2, 1)), [0, 1], sample_weight=[1, 1])
    assert estimator.attempts == 1


def test_a_fit_with_any_keywords_gets_the_weights_when_there_are_some():
    model = TrSKLearnRegressor(AnyKeywords())
    w = np.ones(2)
    model.fit(np.zeros((2, 1)), [0, 1], sample_weight=w)
    assert model.estimator.fit_params_["sample_weight"] is w
    model.fit(np.zeros((2, 1)), [0, 1])
    assert model.estimator.fit_params_ == {}


def test_a_pipeline_can_be_wrapped(reg_data):
    X, y = reg_data
    model = TrSKLearnRegressor(make_pipeline(StandardScaler(), Ridge())).fit(X, y)
    assert model.score(X, y) > 0.99


def test_a_fit_with_other_parameter_names_fails():
    with pytest.raises(TypeError, match="unexpected keyword argument 'X'"):
        TrSKLearnRegressor(OtherNames()).fit(np.zeros((2, 1)), [0, 1])


# -- fitted state and attribute forwarding -----------------------------------------------

@pytest.mark.parametrize("cls, estimator", [(TrSKLearnRegressor, Ridge()),
                                            (TrSKLearnClassifier, LogisticRegression())])
def test_the_wrapper_is_fitted_exactly_when_its_estimator_is(cls, estimator, clf_data):
    X, y = clf_data
    model = cls(estimator)
    assert model.__sklearn_is_fitted__() is False
    with pytest.raises(NotFittedError):
        check_is_fitted(model)
    model.fit(X, y)
    assert model.__sklearn_is_fitted__() is True
    check_is_fitted(model)
    assert cls(clone(estimator).fit(X, y)).__sklearn_is_fitted__() is True


@pytest.mark.parametrize("estimator", [object(), None, "text"])
def test_the_fitted_check_never_raises(estimator):
    assert TrSKLearnRegressor(estimator).__sklearn_is_fitted__() is False
    assert TrSKLearnClassifier.__new__(TrSKLearnClassifier).__sklearn_is_fitted__() is False


def test_attributes_of_the_estimator_are_read_on_the_wrapper(clf_data):
    X, y = clf_data
    model = TrSKLearnClassifier(LogisticRegression()).fit(X, y)
    assert model.classes_ is model.estimator.classes_
    assert model.n_features_in_ == 3
    assert model.coef_.shape == (1, 3)
    assert not hasattr(model, "no_such_attribute")
    with pytest.raises(AttributeError, match="no_such_attribute"):
        model.no_such_attribute


def test_forwarding_does_not_recur_on_a_wrapper_without_estimator():
    bare = TrSKLearnRegressor.__new__(TrSKLearnRegressor)
    with pytest.raises(AttributeError, match="holds no estimator"):
        bare.coef_
    assert not hasattr(bare, "estimator")


def test_copies_of_a_wrapper_are_wrappers(reg_data):
    X, y = reg_data
    model = TrSKLearnRegressor(CopiesItself(alpha=2.0), name="c").fit(X, y)
    for other in (copy.copy(model), copy.deepcopy(model), pickle.loads(pickle.dumps(model))):
        assert type(other) is TrSKLearnRegressor and other.name == "c"
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_allclose(restored.predict(X), model.predict(X))


# -- predictions -------------------------------------------------------------------------

def test_predictions_come_from_the_estimator(reg_data, clf_data):
    X, y = reg_data
    reg = TrSKLearnRegressor(LinearRegression()).fit(X, y)
    np.testing.assert_array_equal(reg.predict(X), reg.estimator.predict(X))

    Xc, yc = clf_data
    labels = np.where(yc == 1, "yes", "no")
    clf = TrSKLearnClassifier(LogisticRegression()).fit(Xc, labels)
    np.testing.assert_array_equal(clf.predict_proba(Xc), clf.estimator.predict_proba(Xc))
    np.testing.assert_array_equal(clf.predict(Xc), clf.estimator.predict(Xc))
    np.testing.assert_array_equal(clf.decision_function(Xc), clf.estimator.decision_function(Xc))


def test_a_classifier_estimator_without_decision_function_gives_none(clf_data):
    X, y = clf_data
    model = TrSKLearnClassifier(DecisionTreeClassifier(max_depth=2)).fit(X, y)
    assert not hasattr(model, "decision_function")
    assert model.predict_proba(X).shape == (len(y), 2)


def test_predicting_before_fitting_gives_the_estimators_error():
    with pytest.raises(NotFittedError):
        TrSKLearnRegressor(Ridge()).predict(np.zeros((2, 3)))


# -- scikit-learn tools and saving --------------------------------------------------------

@pytest.mark.parametrize("cls, estimator", [(TrSKLearnRegressor, Ridge(alpha=0.3)),
                                            (TrSKLearnClassifier, LogisticRegression(C=0.3))])
def test_clone_gives_a_new_unfitted_wrapper_with_the_same_settings(cls, estimator, clf_data):
    X, y = clf_data
    model = cls(estimator, name="m").fit(X, y)
    copied = clone(model)
    assert type(copied) is cls and copied.name == "m"
    assert copied.estimator is not model.estimator
    assert copied.estimator.get_params() == model.estimator.get_params()
    assert not copied.__sklearn_is_fitted__()
    assert is_regressor(copied) if cls is TrSKLearnRegressor else is_classifier(copied)


def test_grid_search_tunes_the_estimator_through_the_wrapper(reg_data, clf_data):
    X, y = reg_data
    search = GridSearchCV(TrSKLearnRegressor(Ridge(), name="r"),
                          {"alpha": [0.01, 1e4]}, cv=3).fit(X, y, sample_weight=np.ones(len(y)))
    assert search.best_params_ == {"alpha": 0.01}
    best = search.best_estimator_
    assert type(best) is TrSKLearnRegressor and best.name == "r" and best.estimator.alpha == 0.01

    Xc, yc = clf_data
    search = GridSearchCV(TrSKLearnClassifier(LogisticRegression(), name="c"),
                          {"C": [1e-4, 10.0]}, cv=3, scoring="roc_auc").fit(Xc, yc)
    assert search.best_params_ == {"C": 10.0} and search.best_estimator_.name == "c"


def test_inspection_tools_run_on_fitted_wrappers(reg_data, clf_data):
    X, y = reg_data
    reg = TrSKLearnRegressor(LinearRegression()).fit(X, y)
    pd_reg = partial_dependence(reg, X, [0], grid_resolution=4)
    assert np.all(np.diff(pd_reg["average"][0]) > 0)
    assert np.argmax(permutation_importance(reg, X, y, n_repeats=3,
                                            random_state=0).importances_mean) == 0

    Xc, yc = clf_data
    clf = TrSKLearnClassifier(LogisticRegression()).fit(Xc, yc)
    assert partial_dependence(clf, Xc, [2], grid_resolution=4)["average"].shape == (1, 4)
    auc = permutation_importance(clf, Xc, yc, n_repeats=3, scoring="roc_auc", random_state=0)
    assert np.argmax(auc.importances_mean) == 0


@pytest.mark.parametrize("cls, estimator", [(TrSKLearnRegressor, Ridge()),
                                            (TrSKLearnClassifier, LogisticRegression())])
def test_save_and_unpickle_give_a_working_wrapper(cls, estimator, clf_data, tmp_path):
    X, y = clf_data
    model = cls(estimator, name="saved").fit(X, y)
    path = tmp_path / "saved.pkl"
    model.save(str(path))
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    assert type(restored) is cls and restored.name == "saved"
    np.testing.assert_allclose(restored.predict(X), model.predict(X))


def test_api_helpers_build_the_wrappers():
    estimator = Ridge()
    reg = trelvo_sklearn_regressor(estimator, name="r")
    assert type(reg) is TrSKLearnRegressor and reg.estimator is estimator and reg.name == "r"
    clf = trelvo_sklearn_classifier(LogisticRegression())
    assert type(clf) is TrSKLearnClassifier and clf.name is None
    with pytest.raises(TypeError, match="Argument 'name'"):
        trelvo_sklearn_regressor(estimator, name=1)
