"""The LightGBM constant-leaf reader: leaf records from the booster's model dump."""

import copy
import math

import lightgbm
import numpy as np
import pytest

from trelvo.models.lgbm_models import TrLGBMClassifier, TrLGBMRegressor
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.lightgbm import InterpretLGBM

from .tree_helpers import assert_planted_terms, records_margin

INF = math.inf


def planted(n_features=6, main=0, pair=(1, 2), n=2000, seed=0):
    """Rows and both targets: a main effect of ``main`` and an interaction of ``pair``."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_features))
    y = (2.0 * np.sign(X[:, main]) + 1.5 * (X[:, pair[0]] > 0) * (X[:, pair[1]] > 0)
         + rng.normal(scale=0.1, size=n))
    # the labels' log-odds: a weaker main effect, so that the trees also split on the pair
    logit = np.sign(X[:, main]) + 2.5 * (X[:, pair[0]] > 0) * (X[:, pair[1]] > 0) - 0.6
    label = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit))).astype(int)
    return X, y, label


def reader(model, n_features=6):
    names = ["x%d" % j for j in range(n_features)]
    return InterpretLGBM(model=model, feature_names=names, feature_types=["numerical"] * n_features)


def raw(model, X):
    if isinstance(model, lightgbm.Booster):
        return model.predict(X, raw_score=True)
    return getattr(model, "estimator_", model).predict(X, raw_score=True)


def assert_reproduces(model, X, expected=None):
    one = reader(model, X.shape[1])
    assert one.RIGHT_INCLUDE and not one.FLOAT32
    records, intercept = one._leaf_flatting()
    np.testing.assert_allclose(records_margin(records, intercept, X, one.RIGHT_INCLUDE),
                               raw(model, X) if expected is None else expected,
                               rtol=1e-5, atol=1e-5)
    return records, intercept


def library(kind, **kwargs):
    cls = lightgbm.LGBMClassifier if kind == "classifier" else lightgbm.LGBMRegressor
    settings = {"n_estimators": 30, "max_depth": 2, "num_leaves": 4, "n_jobs": 2,
                "random_state": 0, "verbose": -1}
    settings.update(kwargs)
    return cls(**settings)


MODELS = {
    "regressor": lambda: TrLGBMRegressor(n_estimators=30, learning_rate=0.3),
    "classifier": lambda: TrLGBMClassifier(n_estimators=30, learning_rate=0.3),
    "library-regressor": lambda: library("regressor", learning_rate=0.3),
    "library-classifier": lambda: library("classifier", learning_rate=0.3),
}


@pytest.fixture(scope="module")
def data():
    return planted()


@pytest.fixture(scope="module", params=sorted(MODELS))
def fitted(request, data):
    X, y, label = data
    return MODELS[request.param]().fit(X, label if request.param.endswith("classifier") else y)


def splits_of(node):
    if "leaf_value" in node:
        return []
    return ([(node["split_feature"], node["threshold"])] + splits_of(node["left_child"])
            + splits_of(node["right_child"]))


def leaf_values_of(node):
    if "leaf_value" in node:
        return [node["leaf_value"]]
    return leaf_values_of(node["left_child"]) + leaf_values_of(node["right_child"])


# -- stand-in dumps ----------------------------------------------------------------------------

def split(feature, threshold, left, right, kind="<=", missing="None", default_left=True):
    return {"split_feature": feature, "threshold": threshold, "decision_type": kind,
            "default_left": default_left, "missing_type": missing, "internal_value": 0.0,
            "left_child": left, "right_child": right}


def leaf(value, **extra):
    return dict({"leaf_value": value, "leaf_count": 1}, **extra)


class StubBooster:
    def __init__(self, roots, shrinkage=0.1, **header):
        self.dump = dict({"num_tree_per_iteration": 1, "average_output": False}, **header)
        self.dump["tree_info"] = [{"tree_index": i, "shrinkage": shrinkage, "tree_structure": r}
                                  for i, r in enumerate(roots)]

    def dump_model(self):
        return copy.deepcopy(self.dump)


class StubModel:
    def __init__(self, booster):
        self.booster_ = booster


def flatten(roots, **header):
    return reader(StubModel(StubBooster(roots, **header)), 13)._leaf_flatting()


DEPTH_TWO = split(3, 0.5, split(5, -1.0, leaf(1.0), leaf(2.0)), leaf(3.0))


# -- trained models ----------------------------------------------------------------------------

def test_records_reproduce_the_raw_score(fitted, data):
    X = data[0]
    rng = np.random.default_rng(1)
    assert_reproduces(fitted, X)
    assert_reproduces(fitted, 3.0 * rng.normal(size=X.shape))


def rows_at_thresholds(model, X):
    """Three rows per split: the split's feature on, just below and just above the threshold."""
    booster = getattr(model, "estimator_", model).booster_
    cuts = [c for tree in booster.dump_model()["tree_info"]
            for c in splits_of(tree["tree_structure"])]
    rows = np.repeat(X[:1], 3 * len(cuts), axis=0)
    for i, (feature, cut) in enumerate(cuts):
        for k, x in enumerate((cut, np.nextafter(cut, -INF), np.nextafter(cut, INF))):
            rows[3 * i + k, feature] = x
    return rows


def test_rows_on_and_next_to_thresholds(fitted, data):
    assert_reproduces(fitted, rows_at_thresholds(fitted, data[0]))


def test_records_take_the_dumped_leaf_values_unscaled(data):
    X, y, _ = data
    model = library("regressor", learning_rate=0.3).fit(X, y)
    trees = model.booster_.dump_model()["tree_info"]
    assert {tree["shrinkage"] for tree in trees[1:]} == {0.3}
    dumped = [v for tree in trees for v in leaf_values_of(tree["tree_structure"])]
    records, _ = assert_reproduces(model, X)
    assert [r["values"] for r in records] == dumped


def test_a_booster_reads_as_its_model(data):
    X, y, _ = data
    model = library("regressor").fit(X, y)
    assert reader(model.booster_)._leaf_flatting() == reader(model)._leaf_flatting()
    assert_reproduces(model.booster_, X)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_trees_without_a_split_make_the_intercept(data, kind):
    X, y, label = data
    target = label if kind == "classifier" else y
    model = library(kind, min_child_samples=len(X) + 1).fit(X, target)
    records, intercept = assert_reproduces(model, X)
    assert records == []
    roots = [t["tree_structure"] for t in model.booster_.dump_model()["tree_info"]]
    assert intercept == pytest.approx(sum(r["leaf_value"] for r in roots))


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_a_random_forest_is_read_as_the_mean_of_its_trees(data, kind):
    X, y, label = data
    model = library(kind, boosting_type="rf", subsample=0.6, subsample_freq=1, n_estimators=12)
    model.fit(X, label if kind == "classifier" else y)
    # the booster's raw score sums the trees; its prediction transforms their mean
    mean = raw(model, X) / 12
    assert_reproduces(model, X, expected=mean)
    if kind == "classifier":
        np.testing.assert_allclose(1 / (1 + np.exp(-mean)), model.predict_proba(X)[:, 1],
                                   rtol=1e-6)


def test_repeated_reads_are_equal(fitted):
    one = reader(fitted)
    assert one._leaf_flatting() == one._leaf_flatting()


# -- the dump, on stand-ins --------------------------------------------------------------------

def test_a_tree_of_depth_two():
    records, intercept = flatten([DEPTH_TWO])
    assert records == [
        {"splits": {"f3": {"upper": 0.5, "lower": -INF}, "f5": {"upper": -1.0, "lower": -INF}},
         "values": 1.0},
        {"splits": {"f3": {"upper": 0.5, "lower": -INF}, "f5": {"upper": INF, "lower": -1.0}},
         "values": 2.0},
        {"splits": {"f3": {"upper": INF, "lower": 0.5}}, "values": 3.0},
    ]
    assert intercept == 0.0


def test_single_leaf_trees_anywhere_go_to_the_intercept():
    records, intercept = flatten([leaf(0.25), DEPTH_TWO, leaf(-1.0), split(12, 2.0, leaf(4.0),
                                                                          leaf(5.0))])
    assert [r["values"] for r in records] == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert records[3]["splits"] == {"f12": {"upper": 2.0, "lower": -INF}}
    assert intercept == pytest.approx(-0.75)


def test_an_empty_dump():
    assert flatten([]) == ([], 0.0)


@pytest.mark.parametrize("threshold, default_left", [(0.5, True), (-0.5, False)])
def test_zero_as_missing_agreeing_with_the_threshold_is_read(threshold, default_left):
    root = split(0, threshold, leaf(1.0), leaf(2.0), missing="Zero", default_left=default_left)
    records, _ = flatten([root])
    assert [r["values"] for r in records] == [1.0, 2.0]


@pytest.mark.parametrize("roots, header, message", [
    ([split(2, 1.0, leaf(1.0), leaf(2.0), kind="==")], {}, "categorical feature 2"),
    ([split(4, 1.0, leaf(1.0), leaf(2.0), kind="<")], {}, "decision type '<'"),
    ([split(1, 0.0, leaf(1.0), leaf(2.0, leaf_const=0.0, leaf_coeff=[1.0], leaf_features=[1]))],
     {}, "linear leaves"),
    ([leaf(1.0, leaf_const=0.0, leaf_coeff=[], leaf_features=[])], {}, "linear leaves"),
    ([DEPTH_TWO], {"num_tree_per_iteration": 3}, "3 trees per boosting round"),
    ([split(0, 0.5, leaf(1.0), leaf(2.0), missing="Zero", default_left=False)], {},
     "sends zero"),
    ([split(0, -0.5, leaf(1.0), leaf(2.0), missing="Zero", default_left=True)], {},
     "sends zero"),
])
def test_unreadable_dumps_fail_clearly(roots, header, message):
    with pytest.raises(ValueError, match=message):
        flatten(roots, **header)


@pytest.mark.parametrize("build", [
    lambda X, y, t: library("classifier").fit(X, np.arange(len(X)) % 3),
    lambda X, y, t: library("regressor", linear_tree=True).fit(X, y),
    lambda X, y, t: library("regressor").fit(
        np.column_stack([np.arange(len(X)) % 4, X[:, 1:]]),
        y + 3.0 * (np.arange(len(X)) % 4 == 2), categorical_feature=[0]),
])
def test_trained_models_that_cannot_be_read(data, build):
    with pytest.raises(ValueError):
        reader(build(*data))._leaf_flatting()


def test_a_model_without_a_booster_is_refused():
    with pytest.raises(ValueError, match="fitted LightGBM model"):
        reader(object())._leaf_flatting()


# -- effects, through the engine ---------------------------------------------------------------

def test_fitted_effects_on_and_next_to_thresholds(fitted, data):
    X = data[0]
    rows = rows_at_thresholds(fitted, X)
    np.testing.assert_allclose(reader(fitted).fit(X).predict(rows), raw(fitted, rows),
                               rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("n_features, main, pair", [(6, 0, (1, 2)), (12, 0, (9, 10))])
def test_effects_reproduce_the_model_and_find_the_planted_terms(kind, n_features, main, pair):
    X, y, label = planted(n_features, main, pair)
    model = MODELS[kind]().fit(X, label if kind == "classifier" else y)
    fitted = reader(model, n_features).fit(X)
    assert_planted_terms(fitted, X, raw(model, X), main, pair)
