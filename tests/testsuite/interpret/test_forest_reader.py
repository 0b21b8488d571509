"""The ensemble unwrapper: reader by class name, depth limits, forwarding."""

import copy

import numpy as np
import pytest

from trelvo.models import TrCatBoostClassifier, TrCatBoostRegressor
from trelvo.testsuite.interpret.fanova.forest_reader import InterpretEnsembleTree

NAMES, TYPES = ["a", "b"], ["numerical", "numerical"]


def fake(class_name, **params):
    """A model of the given class name whose get_params gives ``params``."""
    calls = []

    def get_params(self, deep=True):
        calls.append(deep)
        return dict(params)

    model = type(class_name, (), {"get_params": get_params})()
    model.calls = calls
    return model


@pytest.mark.parametrize("class_name, params, reader", [
    ("TrXGBRegressor", {"max_depth": 2}, "InterpretXGBoot"),
    ("TrXGBClassifier", {"max_depth": 1}, "InterpretXGBoot"),
    ("TrCatBoostClassifier", {"max_depth": 2}, "InterpretCATBoost"),
    ("TrLGBMRegressor", {"max_depth": 2}, "InterpretLGBM"),
    ("TrLGBMClassifier", {"max_depth": 2, "linear_trees": None}, "InterpretLGBM"),
    ("TrLGBMRegressor", {"max_depth": 2, "linear_trees": True}, "InterpretLGBMLinear"),
    ("TrBaggedtreesRegressor", {"max_depth": 2}, "InterpretRFRegressor"),
    ("TrBaggedtreesClassifier", {"max_depth": 2}, "InterpretRFClassifier"),
    ("TrAdditivetreesRegressor", {"max_depth": 2}, "InterpretGBDTRegressor"),
    ("TrAdditivetreesClassifier", {"max_depth": 2}, "InterpretGBDTClassifier"),
    ("TrGLMTreeBoostRegressor", {"max_depth": 1}, "InterpretBGLMTree"),
    ("TrBranchnetClassifier", {"max_depth": 1}, "InterpretBranchnet"),
])
def test_the_reader_is_chosen_by_class_name(class_name, params, reader):
    unwrapper = InterpretEnsembleTree(fake(class_name, **params), NAMES, TYPES)
    assert type(unwrapper.__unp__).__name__ == reader
    assert unwrapper.feature_names is NAMES


@pytest.mark.parametrize("class_name, depth, limit", [
    ("TrXGBRegressor", 3, 2),
    ("TrXGBRegressor", None, 2),  # XGBoost's own default depth, 6
    ("TrCatBoostRegressor", 6, 2),
    ("TrCatBoostClassifier", None, 2),
    ("TrLGBMRegressor", 3, 2),
    ("TrBaggedtreesClassifier", 4, 2),
    ("TrAdditivetreesRegressor", 5, 2),  # held to depth two like its classifier
    ("TrAdditivetreesClassifier", 3, 2),
    ("TrGLMTreeBoostClassifier", 2, 1),
    ("TrBranchnetRegressor", 2, 1),
])
def test_trees_too_deep_are_refused(class_name, depth, limit):
    with pytest.raises(ValueError, match=r"^Does not support max_depth > %d\.$" % limit):
        InterpretEnsembleTree(fake(class_name, max_depth=depth), NAMES, TYPES)


@pytest.mark.parametrize("class_name, depth", [
    ("TrXGBRegressor", 0), ("TrXGBClassifier", 0),  # XGBoost: 0 sets no depth limit
    ("TrLGBMRegressor", -1), ("TrLGBMClassifier", 0), ("TrLGBMRegressor", None),  # LightGBM: <= 0
    ("TrBaggedtreesClassifier", None), ("TrAdditivetreesRegressor", None),  # scikit-learn: None
])
def test_unlimited_depths_are_refused_as_unlimited(class_name, depth):
    with pytest.raises(ValueError, match=r"^Does not support an unlimited tree depth: max_depth=%r sets "
                                         r"no depth limit; use a max_depth of 2 at most\.$" % (depth,)):
        InterpretEnsembleTree(fake(class_name, max_depth=depth), NAMES, TYPES)


@pytest.mark.parametrize("class_name, reader", [
    ("TrCatBoostRegressor", "InterpretCATBoost"), ("TrCatBoostClassifier", "InterpretCATBoost"),
    ("TrBaggedtreesRegressor", "InterpretRFRegressor"),
])
def test_single_leaf_trees_are_read(class_name, reader):
    unwrapper = InterpretEnsembleTree(fake(class_name, max_depth=0), NAMES, TYPES)
    assert type(unwrapper.__unp__).__name__ == reader


def test_negative_depths_are_refused_by_value():
    with pytest.raises(ValueError, match=r"^Does not support max_depth=-2: a depth is 0 or more\.$"):
        InterpretEnsembleTree(fake("TrCatBoostRegressor", max_depth=-2), NAMES, TYPES)


def test_unknown_classes_are_refused_by_name_alone():
    model = fake("MyBooster", max_depth=2)
    with pytest.raises(ValueError, match=r"^Not supported estimator\.$"):
        InterpretEnsembleTree(model, NAMES, TYPES)
    assert model.calls == []
    base = type(fake("TrXGBRegressor", max_depth=2))
    derived = type("MyXGB", (base,), {})()
    with pytest.raises(ValueError, match="Not supported estimator."):
        InterpretEnsembleTree(derived, NAMES, TYPES)


@pytest.mark.parametrize("sample_size", [1000.0, True, None])
def test_sample_size_must_be_an_int(sample_size):
    with pytest.raises(TypeError, match="'sample_size'"):
        InterpretEnsembleTree(object(), NAMES, TYPES, sample_size=sample_size)


def test_settings_are_handed_on():
    unwrapper = InterpretEnsembleTree(fake("TrXGBRegressor", max_depth=2), NAMES, TYPES,
                                      purification=False, tolerance=1, sample_size=50)
    reader = unwrapper.__unp__
    assert (reader.purification, reader.tolerance, reader.sample_size) == (False, 1.0, 50)
    assert type(reader.tolerance) is float
    linear = InterpretEnsembleTree(fake("TrLGBMRegressor", max_depth=2, linear_trees=True),
                                   NAMES, TYPES, tolerance=0.5)
    assert linear.__unp__.tolerance == 1e-3  # the linear reader takes no tolerance


def test_reads_are_forwarded_and_writes_stay_on_the_unwrapper():
    unwrapper = InterpretEnsembleTree(fake("TrXGBRegressor", max_depth=2), NAMES, TYPES)
    with pytest.raises(AttributeError, match="InterpretXGBoot"):
        unwrapper.effects_
    unwrapper.__unp__.effects_ = {"x": 1}
    assert unwrapper.effects_ == {"x": 1}
    unwrapper.effects_ = "mine"
    assert unwrapper.effects_ == "mine" and unwrapper.__unp__.effects_ == {"x": 1}


def test_dunder_names_are_not_forwarded_and_an_empty_unwrapper_does_not_recurse():
    unwrapper = InterpretEnsembleTree(fake("TrXGBRegressor", max_depth=2), NAMES, TYPES)
    clone = copy.deepcopy(unwrapper)
    assert type(clone.__unp__).__name__ == "InterpretXGBoot"
    with pytest.raises(AttributeError):
        unwrapper.__len__
    empty = InterpretEnsembleTree.__new__(InterpretEnsembleTree)
    with pytest.raises(AttributeError, match="no tree reader yet"):
        empty.effects_


@pytest.mark.parametrize("classification", [False, True])
def test_catboost_of_depth_zero_is_its_intercept(classification):
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(200, 2))
    y = X[:, 0] + 0.1 * rng.normal(size=200)
    if classification:
        model = TrCatBoostClassifier(max_depth=0, n_estimators=5).fit(X, (y > 0.5).astype(int))
        proba = model.predict_proba(X)[:, 1]
        raw = np.log(proba / (1 - proba))
    else:
        model = TrCatBoostRegressor(max_depth=0, n_estimators=5).fit(X, y)
        raw = model.predict(X)
    unwrapper = InterpretEnsembleTree(model, NAMES, TYPES)
    unwrapper.fit(X)
    assert unwrapper.effects_ == {"main_effect": {}, "interaction": {}}
    np.testing.assert_allclose(raw, unwrapper.intercept_, rtol=0, atol=1e-12)
