import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.model_selection import GridSearchCV

from trelvo.models.wrappers.builtin.additivetrees import (
    FANOVATreeInterpretBase,
    TrAdditivetreesClassifier,
    TrAdditivetreesRegressor,
)
from trelvo.models.wrappers.sklearn import TrSKLearnClassifier, TrSKLearnRegressor

CASES = [
    pytest.param(TrAdditivetreesRegressor, GradientBoostingRegressor, id="regressor"),
    pytest.param(TrAdditivetreesClassifier, GradientBoostingClassifier, id="classifier"),
]


class _Text(str):
    pass


@pytest.mark.parametrize("cls, ensemble_cls", CASES)
def test_defaults_bases_and_kind(cls, ensemble_cls):
    model = cls()
    base = TrSKLearnRegressor if cls is TrAdditivetreesRegressor else TrSKLearnClassifier
    assert cls.__bases__ == (base, FANOVATreeInterpretBase)
    assert model.name is None and type(model.estimator) is ensemble_cls
    assert model.estimator.get_params() == ensemble_cls().get_params()
    assert model.get_params()["max_depth"] == 3
    assert is_regressor(model) if cls is TrAdditivetreesRegressor else is_classifier(model)


@pytest.mark.parametrize("cls, ensemble_cls", CASES)
def test_name_first_then_ensemble_arguments(cls, ensemble_cls):
    model = cls("gbm", n_estimators=7, max_depth=2)
    assert model.name == "gbm"
    assert model.estimator.n_estimators == 7 and model.estimator.max_depth == 2
    with pytest.raises(TypeError):  # the ensembles take keyword arguments only
        cls("gbm", 0.5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'estimator'"):
        cls(estimator=ensemble_cls())


@pytest.mark.parametrize("cls, ensemble_cls", CASES)
@pytest.mark.parametrize("value, got", [(1, "int"), (["g"], "list"), (_Text("g"), "_Text")])
def test_name_must_be_a_plain_string(cls, ensemble_cls, value, got, type_message):
    with pytest.raises(TypeError) as err:
        cls(value)
    assert str(err.value) == type_message("name", "str", got)


@pytest.mark.parametrize("cls, ensemble_cls", CASES)
def test_get_params_set_params_and_rebuild_keep_every_setting(cls, ensemble_cls):
    model = cls("gbm", n_estimators=5)
    for deep in (True, False):
        params = model.get_params(deep=deep)
        assert params == {"name": "gbm", **model.estimator.get_params(deep=deep)}
        assert "estimator" not in params
    rebuilt = cls(**model.get_params())
    assert rebuilt.get_params() == model.get_params() and rebuilt.name == "gbm"
    assert model.set_params(max_depth=2, name="renamed") is model
    assert model.get_params()["max_depth"] == 2 and model.name == "renamed"
    assert model.set_params(**model.get_params()).get_params() == model.get_params()


@pytest.mark.parametrize("cls, ensemble_cls", CASES)
def test_fit_predict_and_forwarding_to_the_ensemble(cls, ensemble_cls, data, target_of):
    X, y, labels = data
    target = target_of(cls, y, labels)
    model = cls(n_estimators=10, max_depth=2, random_state=0)
    assert model.fit(X, target) is model
    reference = ensemble_cls(n_estimators=10, max_depth=2, random_state=0).fit(X, target)
    np.testing.assert_allclose(model.predict(X), reference.predict(X))
    assert model.estimators_.shape == (10, 1)
    np.testing.assert_allclose(model.feature_importances_, reference.feature_importances_)
    staged = list(model.staged_predict(X[:5]))
    assert len(staged) == 10
    if cls is TrAdditivetreesClassifier:
        np.testing.assert_allclose(model.predict_proba(X), reference.predict_proba(X))


@pytest.mark.parametrize("cls, ensemble_cls", CASES)
def test_sample_weights_are_used(cls, ensemble_cls, data, target_of):
    X, y, labels = data
    target = target_of(cls, y, labels)
    weights = np.r_[np.full(30, 3.0), np.ones(30)]
    settings = dict(n_estimators=10, max_depth=2, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the weights are taken, not dropped
        weighted = cls(**settings).fit(X, target, sample_weight=weights)
    direct = ensemble_cls(**settings).fit(X, target, sample_weight=weights)
    np.testing.assert_allclose(weighted.predict(X), direct.predict(X))


def test_interpretation_members_come_from_the_second_base():
    model = TrAdditivetreesRegressor()
    assert type(model).interpret is FANOVATreeInterpretBase.interpret
    assert "interpret" not in vars(TrAdditivetreesRegressor)


@pytest.mark.parametrize("cls, ensemble_cls", CASES)
def test_save_unpickle_and_clone(cls, ensemble_cls, data, tmp_path, target_of):
    X, y, labels = data
    model = cls("gbm", n_estimators=10, max_depth=2, random_state=0)
    model.fit(X, target_of(cls, y, labels))
    path = tmp_path / "gbm.pkl"
    model.save(str(path))
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    assert type(restored) is cls and restored.get_params() == model.get_params()
    np.testing.assert_allclose(restored.predict(X), model.predict(X))
    copy = clone(model)
    assert type(copy) is cls and copy.get_params() == model.get_params()
    assert not copy.__sklearn_is_fitted__() and model.__sklearn_is_fitted__()


@pytest.mark.parametrize("cls, ensemble_cls", CASES)
def test_grid_search_tunes_a_faithful_copy(cls, ensemble_cls, data, target_of):
    X, y, labels = data
    model = cls("gbm", n_estimators=10, random_state=0)
    search = GridSearchCV(model, {"max_depth": [1, 2]}, cv=3).fit(X, target_of(cls, y, labels))
    best = search.best_estimator_
    assert type(best) is cls and best.name == "gbm"
    assert best.get_params() == {**model.get_params(), "max_depth": search.best_params_["max_depth"]}
    assert not model.__sklearn_is_fitted__()
