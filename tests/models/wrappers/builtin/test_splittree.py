import pickle
import sys
import types
import warnings

import numpy as np
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.model_selection import GridSearchCV
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor
from trelvo.models.wrappers.builtin.splittree import TrSplittreeClassifier, TrSplittreeRegressor
from trelvo.models.wrappers.sklearn import TrSKLearnClassifier, TrSKLearnRegressor

INTERPRETER_MODULE = "trelvo.testsuite.interpret.splittree"

CASES = [
    pytest.param(TrSplittreeRegressor, DecisionTreeRegressor, id="regressor"),
    pytest.param(TrSplittreeClassifier, DecisionTreeClassifier, id="classifier"),
]


class _Text(str):
    pass


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_defaults_bases_and_kind(cls, tree_cls):
    model = cls()
    base = TrSKLearnRegressor if cls is TrSplittreeRegressor else TrSKLearnClassifier
    assert cls.__bases__ == (base,)
    assert isinstance(model, ModelBaseRegressor if base is TrSKLearnRegressor else ModelBaseClassifier)
    assert model.name is None and type(model.estimator) is tree_cls
    assert model.estimator.get_params() == tree_cls().get_params()
    assert is_regressor(model) if cls is TrSplittreeRegressor else is_classifier(model)


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_name_first_then_tree_arguments(cls, tree_cls):
    model = cls("tree", max_depth=4, min_samples_leaf=3)
    assert model.name == "tree"
    assert model.estimator.max_depth == 4 and model.estimator.min_samples_leaf == 3
    with pytest.raises(TypeError):  # the trees take keyword arguments only
        cls("tree", "squared_error")
    with pytest.raises(TypeError, match="unexpected keyword argument 'estimator'"):
        cls(estimator=tree_cls())


@pytest.mark.parametrize("cls, tree_cls", CASES)
@pytest.mark.parametrize("value, got", [(1, "int"), (["t"], "list"), (_Text("t"), "_Text")])
def test_name_must_be_a_plain_string(cls, tree_cls, value, got, type_message):
    with pytest.raises(TypeError) as err:
        cls(value)
    assert str(err.value) == type_message("name", "str", got)


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_get_params_set_params_and_rebuild_keep_every_setting(cls, tree_cls):
    model = cls("tree", max_depth=5)
    for deep in (True, False):
        params = model.get_params(deep=deep)
        assert params == {"name": "tree", **model.estimator.get_params(deep=deep)}
        assert "estimator" not in params
    rebuilt = cls(**model.get_params())
    assert rebuilt.get_params() == model.get_params() and rebuilt.name == "tree"
    assert model.set_params(max_depth=3, name="renamed") is model
    assert model.get_params()["max_depth"] == 3 and model.name == "renamed"
    assert model.set_params(**model.get_params()).get_params() == model.get_params()
    with pytest.raises(ValueError):
        model.set_params(no_such_setting=1)


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_clone_is_an_unfitted_copy_with_the_same_settings(cls, tree_cls, data, target_of):
    X, y, labels = data
    model = cls("tree", max_depth=2, random_state=0).fit(X, target_of(cls, y, labels))
    copy = clone(model)
    assert type(copy) is cls and copy.name == "tree"
    assert copy.get_params() == model.get_params()
    assert copy.estimator is not model.estimator and not copy.__sklearn_is_fitted__()
    assert model.__sklearn_is_fitted__()


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_fit_predict_and_forwarded_attributes(cls, tree_cls, data, target_of):
    X, y, labels = data
    target = target_of(cls, y, labels)
    model = cls(max_depth=3, random_state=0)
    assert model.fit(X, target) is model
    reference = tree_cls(max_depth=3, random_state=0).fit(X, target)
    np.testing.assert_allclose(model.predict(X), reference.predict(X))
    assert model.tree_.max_depth == 3 and model.n_features_in_ == 3
    if cls is TrSplittreeClassifier:
        np.testing.assert_array_equal(model.classes_, [0, 1])
        np.testing.assert_allclose(model.predict_proba(X), reference.predict_proba(X))
    with pytest.raises(AttributeError):
        model.no_such_attribute


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_sample_weights_are_used(cls, tree_cls, data, target_of):
    X, y, labels = data
    target = target_of(cls, y, labels)
    weights = np.r_[np.ones(30), np.zeros(30)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the weights are taken, not dropped
        weighted = cls(max_depth=2, random_state=0).fit(X, target, sample_weight=weights)
    first_half = tree_cls(max_depth=2, random_state=0).fit(X[:30], target[:30])
    np.testing.assert_allclose(weighted.predict(X), first_half.predict(X))


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_type_error_inside_fit_is_not_retried(cls, tree_cls, data, monkeypatch, target_of):
    X, y, labels = data
    model = cls()
    calls = []

    def broken_fit(X, y, sample_weight=None, check_input=True):
        calls.append(sample_weight)
        raise TypeError("broken inside fit")

    monkeypatch.setattr(model.estimator, "fit", broken_fit)
    with pytest.raises(TypeError, match="broken inside fit"):
        model.fit(X, target_of(cls, y, labels), sample_weight=np.ones(len(X)))
    assert len(calls) == 1


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_unfitted_prediction_fails(cls, tree_cls, data):
    with pytest.raises(AttributeError):  # scikit-learn's not-fitted error
        cls().predict(data[0])


class _Recorder:
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_interpret_builds_the_tree_interpreter(cls, tree_cls, monkeypatch):
    module = types.ModuleType(INTERPRETER_MODULE)
    module.InterpretSplittree = _Recorder
    monkeypatch.setitem(sys.modules, INTERPRETER_MODULE, module)
    model, dataset = cls(), object()
    result = model.interpret(dataset)  # no fitted check of its own
    assert isinstance(result, _Recorder) and result.args == ()
    assert result.kwargs == {"dataset": dataset, "model": model}


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_interpret_without_the_interpreter_fails_at_call_time(cls, tree_cls, monkeypatch):
    monkeypatch.setitem(sys.modules, INTERPRETER_MODULE, None)
    with pytest.raises(ImportError):
        cls().interpret(object())


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_save_and_unpickle_give_the_same_model(cls, tree_cls, data, tmp_path, target_of):
    X, y, labels = data
    model = cls("tree", max_depth=3, random_state=0).fit(X, target_of(cls, y, labels))
    path = tmp_path / "tree.pkl"
    model.save(str(path))
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    assert type(restored) is cls and restored.get_params() == model.get_params()
    np.testing.assert_allclose(restored.predict(X), model.predict(X))


@pytest.mark.parametrize("cls, tree_cls", CASES)
def test_grid_search_tunes_a_faithful_copy(cls, tree_cls, data, target_of):
    X, y, labels = data
    model = cls("tree", random_state=0, min_samples_leaf=2)
    search = GridSearchCV(model, {"max_depth": [1, 4]}, cv=3).fit(X, target_of(cls, y, labels))
    best = search.best_estimator_
    assert type(best) is cls and best.name == "tree"
    assert best.get_params() == {**model.get_params(), "max_depth": search.best_params_["max_depth"]}
    assert not model.__sklearn_is_fitted__()
