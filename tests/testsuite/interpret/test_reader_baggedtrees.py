"""The random-forest readers: every tree searched with the weight one over the forest size."""

from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from trelvo.models.forest_models import TrBaggedtreesClassifier, TrBaggedtreesRegressor
from trelvo.testsuite.interpret.fanova.tree_constant.extractor import baggedtrees
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.baggedtrees import (
    InterpretRF, InterpretRFClassifier, InterpretRFRegressor)

from .tree_helpers import assert_planted_terms, planted_rows as planted, records_margin


READERS = {"regressor": InterpretRFRegressor, "classifier": InterpretRFClassifier}

MODELS = {
    "regressor": lambda n_estimators=20, **kw: TrBaggedtreesRegressor(
        n_estimators=n_estimators, **kw),
    "classifier": lambda n_estimators=20, **kw: TrBaggedtreesClassifier(
        n_estimators=n_estimators, **kw),
    "library-regressor": lambda n_estimators=20, **kw: RandomForestRegressor(
        n_estimators=n_estimators, max_depth=2, random_state=0, **kw),
    "library-classifier": lambda n_estimators=20, **kw: RandomForestClassifier(
        n_estimators=n_estimators, max_depth=2, random_state=0, **kw),
}




def kind_of(name):
    return "classifier" if name.endswith("classifier") else "regressor"


def reader(kind, model, n_features):
    names = ["x%d" % j for j in range(n_features)]
    return READERS[kind](model=model, feature_names=names,
                         feature_types=["numerical"] * n_features)


def model_output(kind, model, X):
    return model.predict_proba(X)[:, 1] if kind == "classifier" else model.predict(X)


@pytest.fixture(scope="module")
def data():
    return planted()


@pytest.fixture(scope="module", params=sorted(MODELS))
def fitted(request, data):
    X, y, label = data
    kind = kind_of(request.param)
    return kind, MODELS[request.param]().fit(X, label if kind == "classifier" else y)


def stub_tree(value, feature=(-2,), threshold=(-2.0,), left=(-1,), right=(-1,)):
    return SimpleNamespace(tree_=SimpleNamespace(
        value=np.asarray(value, dtype=float), feature=np.asarray(feature),
        threshold=np.asarray(threshold, dtype=float), children_left=np.asarray(left),
        children_right=np.asarray(right)))


# a root split on feature 0 at 0.0 and its two leaves
SPLIT = dict(feature=(0, -2, -2), threshold=(0.0, -2.0, -2.0), left=(1, -1, -1),
             right=(2, -1, -1))


@pytest.fixture
def searches(monkeypatch):
    """The keyword arguments of every node search; each returns one marker record."""
    calls = []

    def record(**kwargs):
        calls.append(kwargs)
        return [{"splits": {}, "values": len(calls)}]

    monkeypatch.setattr(baggedtrees, "search_nodes", record)
    return calls


# -- trained forests ------------------------------------------------------------------------

def test_records_reproduce_the_forest(fitted, data):
    kind, model = fitted
    X = data[0]
    records, intercept = reader(kind, model, X.shape[1])._leaf_flatting()
    assert intercept == 0 and type(intercept) is int
    np.testing.assert_allclose(records_margin(records, intercept, X, right_include=True),
                               model_output(kind, model, X), rtol=1e-5, atol=1e-5)


def test_repeated_reads_are_equal(fitted, data):
    kind, model = fitted
    one = reader(kind, model, data[0].shape[1])
    assert one._leaf_flatting() == one._leaf_flatting()


@pytest.mark.parametrize("kind", sorted(READERS))
def test_single_leaf_trees_are_searched_from_the_root(kind, data):
    X = data[0]
    target = np.ones(len(X), dtype=int) if kind == "classifier" else np.full(len(X), 3.0)
    if kind == "classifier":
        target[:7] = 0  # both classes, but too few rows in leaves of their own
    model = MODELS[kind](min_samples_leaf=len(X)).fit(X, target)
    records, intercept = reader(kind, model, X.shape[1])._leaf_flatting()
    assert len(records) == 20 and all(r["splits"] == {} for r in records)
    assert intercept == 0 and type(intercept) is int
    assert sum(r["values"] for r in records) == pytest.approx(
        model_output(kind, model, X[:1])[0])


# -- what is handed to the node search --------------------------------------------------------

@pytest.mark.parametrize("kind", sorted(READERS))
@pytest.mark.parametrize("n_trees", [1, 4])
def test_every_tree_is_searched_in_order_with_its_weight(searches, kind, n_trees):
    trees = [stub_tree([[[30.0, 10.0]]]) for _ in range(n_trees)]
    records, intercept = reader(kind, SimpleNamespace(estimators_=trees), 3)._leaf_flatting()
    assert [r["values"] for r in records] == list(range(1, n_trees + 1))
    assert intercept == 0 and type(intercept) is int
    for call, est in zip(searches, trees):
        assert set(call) == {"tree", "node_id", "rule", "lr"}
        assert call["node_id"] == 0 and call["rule"] == {}
        assert type(call["lr"]) is float and call["lr"] == 1.0 / n_trees
        assert list(call["tree"]) == ["value", "feature", "threshold", "children_left",
                                      "children_right"]
        for key, name in (("feature", "feature"), ("threshold", "threshold"),
                          ("children_left", "children_left"),
                          ("children_right", "children_right")):
            assert call["tree"][key] is getattr(est.tree_, name)
    assert len({id(call["rule"]) for call in searches}) == n_trees


def test_the_regressor_hands_over_the_stored_values(searches):
    est = stub_tree([[[1.5]], [[0.5]], [[2.5]]], **SPLIT)
    reader("regressor", SimpleNamespace(estimators_=[est]), 1)._leaf_flatting()
    assert searches[0]["tree"]["value"] is est.tree_.value


@pytest.mark.parametrize("value, structure, shares", [
    ([[[30.0, 10.0]]], {}, [0.25]),  # counts; a single-leaf tree
    ([[[0.6, 0.4]], [[1.0, 0.0]], [[0.2, 0.8]]], SPLIT, [0.4, 0.0, 0.8]),  # shares already
])
def test_the_classifier_hands_over_class_one_shares(searches, value, structure, shares):
    est = stub_tree(value, **structure)
    reader("classifier", SimpleNamespace(estimators_=[est]), 1)._leaf_flatting()
    handed = searches[0]["tree"]["value"]
    assert handed.shape == (len(value),)
    np.testing.assert_allclose(handed, shares)


@pytest.mark.parametrize("kind", sorted(READERS))
def test_leaf_values_are_weighted(kind):
    value = ([[[3.0, 1.0]], [[1.0, 3.0]], [[2.0, 0.0]]] if kind == "classifier"
             else [[[2.0]], [[4.0]], [[8.0]]])
    est = stub_tree(value, **dict(SPLIT, feature=(1, -2, -2), threshold=(0.5, -2.0, -2.0)))
    records, _ = reader(kind, SimpleNamespace(estimators_=[est] * 4), 2)._leaf_flatting()
    expected = [0.75 / 4, 0.0] if kind == "classifier" else [1.0, 2.0]
    assert [r["values"] for r in records[:2]] == pytest.approx(expected)
    assert records[0]["splits"] == {"f1": {"upper": 0.5, "lower": -np.inf}}
    assert records[1]["splits"] == {"f1": {"upper": np.inf, "lower": 0.5}}


@pytest.mark.parametrize("kind", sorted(READERS))
def test_a_forest_without_trees(searches, kind):
    records, intercept = reader(kind, SimpleNamespace(estimators_=[]), 3)._leaf_flatting()
    assert records == [] and intercept == 0 and type(intercept) is int
    assert searches == []


@pytest.mark.parametrize("model", [TrBaggedtreesRegressor(), RandomForestClassifier()])
def test_an_unfitted_forest_fails(model):
    with pytest.raises(AttributeError):
        reader("classifier", model, 3)._leaf_flatting()


def test_a_multi_output_forest_fails(data):
    X, y, _ = data
    model = RandomForestRegressor(n_estimators=2, max_depth=2, random_state=0)
    model.fit(X, np.column_stack([y, -y]))
    with pytest.raises(ValueError, match="single-output"):
        reader("regressor", model, X.shape[1])._leaf_flatting()


def test_both_readers_share_the_forest_base():
    assert issubclass(InterpretRFRegressor, InterpretRF)
    assert issubclass(InterpretRFClassifier, InterpretRF)
    assert (InterpretRF.RIGHT_INCLUDE, InterpretRF.FLOAT32) == (True, True)
    one = InterpretRFClassifier(model=None, feature_names=["a"], feature_types=["numerical"])
    assert (one.purification, one.tolerance, one.sample_size) == (True, 0.001, 1000)


# -- effects, through the engine ------------------------------------------------------------

@pytest.mark.parametrize("kind", sorted(READERS))
@pytest.mark.parametrize("n_features, main, pair", [(6, 0, (1, 2)), (12, 0, (9, 10))])
def test_effects_reproduce_the_forest_and_find_the_planted_terms(kind, n_features, main, pair):
    X, y, label = planted(n_features, main, pair)
    # Two candidate features per split, so that many trees grow from the pair's
    # features; the trees that grow from the main feature and split the pair on
    # one side only add small spurious pairs, which enough trees outweigh.
    model = MODELS[kind](n_estimators=300, max_features=2)
    model.fit(X, label if kind == "classifier" else y)
    fitted = reader(kind, model, n_features).fit(X)
    assert_planted_terms(fitted, X, model_output(kind, model, X), main, pair)
