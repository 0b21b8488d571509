"""The XGBoost reader: leaf records from the booster's node table, plus the base score."""

import json
import math

import numpy as np
import pandas as pd
import pytest
import xgboost

from trelvo.models.xgb_models import TrXGBClassifier, TrXGBRegressor
from trelvo.testsuite.interpret.fanova.tree_constant.extractor import xgboost as xgb_reader
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.xgboost import (InterpretXGBoot,
                                                                               base_margin)

from .tree_helpers import assert_planted_terms, planted_rows as planted, records_margin

INF = math.inf




def reader(model, n_features=6):
    names = ["x%d" % j for j in range(n_features)]
    return InterpretXGBoot(model=model, feature_names=names,
                           feature_types=["numerical"] * n_features)


def margin(model, X):
    estimator = getattr(model, "estimator_", model)
    return np.asarray(estimator.predict(X, output_margin=True), dtype=float)


def assert_reproduces(model, X):
    one = reader(model, X.shape[1])
    assert not one.RIGHT_INCLUDE and one.FLOAT32
    records, intercept = one._leaf_flatting()
    rounded = np.asarray(X, dtype=np.float32).astype(float)  # as the booster compares
    np.testing.assert_allclose(records_margin(records, intercept, rounded, one.RIGHT_INCLUDE),
                               margin(model, X), rtol=1e-5, atol=1e-5)


def rows_at_splits(model, X):
    """One row per split of the model, with the split's feature set to the split value."""
    table = model.get_booster().trees_to_dataframe()
    splits = table.loc[table["Feature"] != "Leaf", ["Feature", "Split"]]
    rows = np.repeat(X[:1], len(splits), axis=0)
    for i, (feature, cut) in enumerate(splits.itertuples(index=False)):
        rows[i, int(feature[1:])] = float(np.float32(cut))
    return rows


def library(kind, **kwargs):
    cls = xgboost.XGBClassifier if kind == "classifier" else xgboost.XGBRegressor
    return cls(n_estimators=30, max_depth=2, n_jobs=2, random_state=0, **kwargs)


MODELS = {
    "regressor": lambda: TrXGBRegressor(n_estimators=30, learning_rate=0.3),
    "classifier": lambda: TrXGBClassifier(n_estimators=30, learning_rate=0.3),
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


# -- stand-in boosters -----------------------------------------------------------------------

class StubBooster:
    """Answers the reader's booster calls from a list of node rows."""

    def __init__(self, rows, feature_names=None, base_score="[0E0]",
                 objective="reg:squarederror", num_class="0", num_target="1", kind="gbtree"):
        # rows: (tree, node, feature, split, yes node, no node, gain)
        table = []
        for tree, node, feature, split, yes, no, gain in rows:
            table.append({"Tree": tree, "Node": node, "ID": "%d-%d" % (tree, node),
                          "Feature": feature, "Split": split,
                          "Yes": None if yes is None else "%d-%d" % (tree, yes),
                          "No": None if no is None else "%d-%d" % (tree, no),
                          "Missing": None if no is None else "%d-%d" % (tree, no),
                          "Gain": gain, "Cover": 1.0, "Category": np.nan})
        columns = ["Tree", "Node", "ID", "Feature", "Split", "Yes", "No", "Missing", "Gain",
                   "Cover", "Category"]
        self.table = pd.DataFrame(table, columns=columns)
        self.feature_names = feature_names
        self.config = {"learner": {
            "learner_model_param": {"base_score": base_score, "num_class": num_class,
                                    "num_target": num_target},
            "objective": {"name": objective}, "gradient_booster": {"name": kind}}}

    def trees_to_dataframe(self):
        return self.table.copy()

    def save_config(self):
        return json.dumps(self.config)

    def attr(self, key):
        return None  # trained without early stopping


class StubModel:
    def __init__(self, booster):
        self.booster = booster

    def get_booster(self):
        return self.booster


def flatten(rows, **kwargs):
    return reader(StubModel(StubBooster(rows, **kwargs)), 13)._leaf_flatting()


def leaf(tree, node, gain):
    return (tree, node, "Leaf", np.nan, None, None, gain)


# a stump, a tree of depth two and then a stump on f1 (table positions 8-10), a single-leaf
# tree last; tree 2 is missing, as if pruned away
EXAMPLE = ([(0, 0, "f0", 1.0, 1, 2, 9.0), leaf(0, 1, 1.0), leaf(0, 2, 2.0),
            (1, 0, "f2", 0.0, 1, 2, 9.0), (1, 1, "f2", -1.0, 3, 4, 9.0), leaf(1, 2, 3.0),
            leaf(1, 3, 4.0), leaf(1, 4, 5.0),
            (3, 0, "f1", 0.5, 1, 2, 7.5), leaf(3, 1, 0.2), leaf(3, 2, -0.1), leaf(4, 0, 0.05)])


# -- trained models ----------------------------------------------------------------------------

def test_records_reproduce_the_margin(fitted, data):
    X = data[0]
    rng = np.random.default_rng(1)
    wide = (3.0 * rng.normal(size=X.shape)).astype(np.float32).astype(float)
    assert_reproduces(fitted, X)
    assert_reproduces(fitted, wide)


def test_records_hold_the_node_table_values(fitted, data):
    booster = fitted.get_booster()
    table = booster.trees_to_dataframe()
    leaves = set(table.loc[table["Feature"] == "Leaf", "Gain"].tolist())
    cuts = set(table.loc[table["Feature"] != "Leaf", "Split"].to_numpy(dtype=float)
               .astype(np.float32).astype(float).tolist())
    records, _ = reader(fitted)._leaf_flatting()
    assert records
    for record in records:
        assert list(record) == ["splits", "values"]
        assert record["values"] in leaves
        assert 1 <= len(record["splits"]) <= 2
        for key, bounds in record["splits"].items():
            assert key[0] == "f" and 0 <= int(key[1:]) < data[0].shape[1]
            assert list(bounds) == ["upper", "lower"]
            assert bounds["upper"] in cuts or bounds["upper"] == INF
            assert bounds["lower"] in cuts or bounds["lower"] == -INF


@pytest.mark.parametrize("objective, target, base_score, link", [
    ("reg:squarederror", "y", 0.75, lambda s: s),
    ("reg:absoluteerror", "y", None, lambda s: s),
    ("reg:pseudohubererror", "y", -0.5, lambda s: s),
    ("binary:logistic", "label", 0.3, lambda s: math.log(s / (1 - s))),
    ("reg:logistic", "label", None, lambda s: math.log(s / (1 - s))),
    ("binary:logitraw", "label", 0.3, lambda s: s),
    ("count:poisson", "count", 2.0, math.log),
    ("reg:gamma", "positive", None, math.log),
    ("reg:tweedie", "positive", 1.5, math.log),
])
def test_the_base_score_enters_once_on_the_margin_scale(data, objective, target, base_score,
                                                        link):
    X, y, label = data
    targets = {"y": y, "label": label, "count": np.round(np.exp(y / 2)),
               "positive": np.exp(y / 3)}
    extra = {} if base_score is None else {"base_score": base_score}
    model = library("regressor", objective=objective, **extra).fit(X, targets[target])
    assert_reproduces(model, X)
    booster = model.get_booster()
    stored = float(json.loads(booster.save_config())["learner"]["learner_model_param"]
                   ["base_score"].strip("[]"))
    assert base_margin(booster) == pytest.approx(link(stored), rel=1e-6, abs=1e-7)
    if base_score is not None:
        assert stored == pytest.approx(base_score, rel=1e-6)


def test_feature_names_of_the_booster_give_the_indexes(data):
    X, y, _ = data
    columns = ["b", "a", "c", "e", "d", "f"]
    frame = pd.DataFrame(X, columns=columns)
    model = library("regressor").fit(frame, y)
    assert model.get_booster().feature_names == columns
    records, intercept = reader(model)._leaf_flatting()
    assert {int(key[1:]) for r in records for key in r["splits"]} >= {0, 1, 2}
    np.testing.assert_allclose(records_margin(records, intercept, X, right_include=False),
                               margin(model, frame), rtol=1e-5, atol=1e-5)


def test_values_at_a_split_go_right(fitted, data):
    assert_reproduces(fitted, rows_at_splits(fitted, data[0]))


def test_repeated_reads_are_equal_and_leave_the_model_alone(fitted):
    before = fitted.get_booster().trees_to_dataframe()
    one = reader(fitted)
    assert one._leaf_flatting() == one._leaf_flatting()
    pd.testing.assert_frame_equal(fitted.get_booster().trees_to_dataframe(), before)


def test_a_booster_is_read_through_the_model_it_came_from(data):
    X, _, label = data
    model = TrXGBClassifier(n_estimators=10).fit(X, label)
    assert (reader(model)._leaf_flatting()
            == reader(model.estimator_)._leaf_flatting())


# -- the node table, on stand-in boosters ------------------------------------------------------

def test_worked_example_tree_mapping(monkeypatch):
    seen = []

    def spy(tree, node_id, rule, lr):
        seen.append((tree, node_id, rule, lr))
        return []

    monkeypatch.setattr(xgb_reader, "search_nodes", spy)
    _, intercept = flatten(EXAMPLE)
    assert [s[1:] for s in seen] == [(0, {}, 1.0)] * 3
    assert len({id(s[2]) for s in seen}) == 3
    tree = seen[2][0]
    assert list(tree) == ["value", "feature", "threshold", "children_left", "children_right"]
    np.testing.assert_allclose(tree["value"], [7.5, 0.2, -0.1])
    assert list(tree["feature"]) == [1, -2, -2]
    np.testing.assert_array_equal(tree["threshold"], [0.5, -2.0, -2.0])
    assert list(tree["children_left"]) == [1, -2, -2]
    assert list(tree["children_right"]) == [2, -2, -2]
    # children of the second tree count from its own root, at table position 3
    assert list(seen[1][0]["children_left"]) == [1, 3, -2, -2, -2]
    assert list(seen[1][0]["children_right"]) == [2, 4, -2, -2, -2]
    assert intercept == pytest.approx(0.05)


def test_worked_example_records():
    records, intercept = flatten(EXAMPLE, base_score="[2.5E-1]")
    assert [r["values"] for r in records] == [1.0, 2.0, 4.0, 5.0, 3.0, 0.2, -0.1]
    assert records[2]["splits"] == {"f2": {"upper": -1.0, "lower": -INF}}
    assert records[5]["splits"] == {"f1": {"upper": 0.5, "lower": -INF}}
    assert records[6]["splits"] == {"f1": {"upper": INF, "lower": 0.5}}
    assert intercept == pytest.approx(0.05 + 0.25)


def test_pruned_node_numbers_get_dense_positions():
    rows = [(0, 0, "f4", 0.0, 1, 6, 1.0), (0, 1, "f3", 2.0, 9, 12, 1.0), leaf(0, 6, 30.0),
            leaf(0, 9, 10.0), leaf(0, 12, 20.0)]
    records, _ = flatten(rows)
    assert [r["values"] for r in records] == [10.0, 20.0, 30.0]
    assert records[1]["splits"] == {"f4": {"upper": 0.0, "lower": -INF},
                                    "f3": {"upper": INF, "lower": 2.0}}


@pytest.mark.parametrize("names, feature, index", [
    (None, "f12", 12), (None, "f0", 0), (["a", "b"], "b", 1), (["a", "b", "b"], "b", 1),
])
def test_split_feature_index(names, feature, index):
    records, _ = flatten([(0, 0, feature, 0.0, 1, 2, 1.0), leaf(0, 1, 1.0), leaf(0, 2, 2.0)],
                         feature_names=names)
    assert [list(r["splits"]) for r in records] == [["f%d" % index]] * 2


@pytest.mark.parametrize("rows, intercept", [
    ([leaf(0, 0, 0.5), leaf(1, 0, -0.25)], 0.25),
    ([], 0.0),
])
def test_single_leaf_trees_make_the_intercept(monkeypatch, rows, intercept):
    monkeypatch.setattr(xgb_reader, "search_nodes", lambda **kw: pytest.fail("searched"))
    records, got = flatten(rows, base_score="[1E0]")
    assert records == []
    assert got == pytest.approx(intercept + 1.0)
    assert isinstance(got, float)


def test_trees_with_splits_add_nothing_to_the_intercept():
    _, intercept = flatten(EXAMPLE[:8])
    assert intercept == 0.0


@pytest.mark.parametrize("kwargs, rows, message", [
    ({"num_class": "3", "base_score": "[0E0,0E0,0E0]"}, EXAMPLE, "3 outputs"),
    ({"num_target": "2", "base_score": "[0E0,0E0]"}, EXAMPLE, "2 outputs"),
    ({"base_score": "[0E0,1E0]"}, EXAMPLE, "2 base scores"),
    ({"kind": "dart"}, EXAMPLE, "dart"),
    ({}, [(0, 0, "f0", np.nan, 1, 2, 1.0), leaf(0, 1, 1.0), leaf(0, 2, 2.0)], "categorical"),
    ({"feature_names": ["a"]}, [(0, 0, "z", 0.0, 1, 2, 1.0), leaf(0, 1, 1.0), leaf(0, 2, 2.0)],
     "'z' is not among"),
    ({}, [(0, 0, "z", 0.0, 1, 2, 1.0), leaf(0, 1, 1.0), leaf(0, 2, 2.0)], "'z' is not of the"),
    ({}, [(0, 0, "f0", 0.0, 1, 5, 1.0), leaf(0, 1, 1.0), leaf(0, 2, 2.0)], "'0-5'"),
    ({}, [(0, 1, "f0", 0.0, 2, 3, 1.0), leaf(0, 2, 1.0), leaf(0, 3, 2.0)], "no root"),
    ({}, [(0, 0, "f0", 0.0, 1, 2, 1.0), leaf(1, 0, 1.0), leaf(0, 1, 1.0), leaf(0, 2, 2.0)],
     "rows together"),
    ({}, [leaf(0, 1, 1.0), (0, 0, "f0", 0.0, 1, 2, 1.0), leaf(0, 2, 2.0)], "root first"),
])
def test_unreadable_boosters_fail_clearly(kwargs, rows, message):
    with pytest.raises(ValueError, match=message):
        flatten(rows, **kwargs)


@pytest.mark.parametrize("build", [
    lambda X, y, label: library("classifier").fit(X, np.arange(len(X)) % 3),
    lambda X, y, label: library("regressor", booster="dart").fit(X, y),
    lambda X, y, label: library("regressor").fit(X, np.column_stack([y, -y])),
])
def test_trained_boosters_that_cannot_be_read(data, build):
    with pytest.raises(ValueError):
        reader(build(*data))._leaf_flatting()


# -- effects, through the engine ---------------------------------------------------------------

def test_fitted_effects_send_split_values_right(fitted, data):
    X = data[0]
    rows = rows_at_splits(fitted, X)
    np.testing.assert_allclose(reader(fitted).fit(X).predict(rows), margin(fitted, rows),
                               rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("n_features, main, pair", [(6, 0, (1, 2)), (12, 0, (9, 10))])
def test_effects_reproduce_the_model_and_find_the_planted_terms(kind, n_features, main, pair):
    X, y, label = planted(n_features, main, pair)
    model = MODELS[kind]().fit(X, label if kind == "classifier" else y)
    fitted = reader(model, n_features).fit(X)
    assert_planted_terms(fitted, X, margin(model, X), main, pair)


@pytest.mark.parametrize("scale", [1.0, 10.0, 300.0])
def test_float64_inputs_fall_on_the_boosters_side_of_every_split(data, scale):
    """Inputs that are not float32 numbers are rounded as the booster rounds them, also
    within a float32 step of a split."""
    X = data[0]
    rng = np.random.default_rng(5)
    wide = scale * rng.normal(size=(4000, X.shape[1]))
    model = MODELS["regressor"]().fit(wide, wide[:, 0] + (wide[:, 1] > 0) * wide[:, 2])
    near = rows_at_splits(model, wide)
    near = np.concatenate([near, np.nextafter(near, np.inf), np.nextafter(near, -np.inf)])
    for rows in (wide, near):
        np.testing.assert_allclose(reader(model, X.shape[1]).fit(wide).predict(rows),
                                   margin(model, rows), rtol=1e-5, atol=1e-5 * scale)


def test_early_stopping_reads_the_trees_the_model_predicts_with(data):
    X, y, _ = data
    model = xgboost.XGBRegressor(n_estimators=200, max_depth=2, learning_rate=0.5,
                                 early_stopping_rounds=3, random_state=0)
    model.fit(X[:1000], y[:1000], eval_set=[(X[1000:], y[1000:] + 5 * np.sin(X[1000:, 3]))],
              verbose=False)
    assert model.best_iteration < 199
    np.testing.assert_allclose(reader(model, X.shape[1]).fit(X).predict(X),
                               model.predict(X, output_margin=True), rtol=1e-5, atol=1e-5)


# -- purification on values that sit on the splits ---------------------------------------------

def two_decimal_rows(n=3000, seed=0):
    """Two-decimal values (as coordinates are often stored): the booster's float32 splits
    are such values, which as float64 numbers lie on the other side of them."""
    rng = np.random.default_rng(seed)
    X = np.round(rng.uniform(0, 1, size=(n, 3)), 2)
    signal = X[:, 0] + 2.0 * (X[:, 0] > 0.3) * (X[:, 1] > 0.55) - X[:, 1] * X[:, 2]
    return X, signal + rng.normal(scale=0.1, size=n), (signal > np.median(signal)).astype(int)


def cell_of(x, edges):
    """The interval of each value as the booster sends it: left when float32(x) < split."""
    return (np.float32(x)[:, None] >= edges.astype(np.float32)[None, :]).sum(axis=1) - 1


@pytest.mark.parametrize("kind", ["library-regressor", "library-classifier"])
def test_purified_effects_are_centred_on_the_rows_the_booster_sees(kind):
    X, y, label = two_decimal_rows()
    model = MODELS[kind]().fit(X, label if kind.endswith("classifier") else y)
    table = model.get_booster().trees_to_dataframe()
    splits = np.float32(table.loc[table["Feature"] != "Leaf", "Split"].to_numpy())
    assert np.isin(np.float32(X), splits).mean() > 0.2  # many rows sit exactly on a split

    raw = reader(model, 3)
    raw.purification = False
    raw.fit(X)
    fitted = reader(model, 3)
    fitted.tolerance = 1e-12
    fitted.fit(X)
    sample = fitted._sample(X)
    # purification moves values between effects, never changes their sum: the margin
    np.testing.assert_allclose(fitted.predict(X), raw.predict(X), rtol=0, atol=1e-9)
    np.testing.assert_allclose(fitted.predict(X), margin(model, X), rtol=1e-5, atol=1e-5)

    effects = fitted.predict_effects(sample)
    mains, pairs = fitted.effects_["main_effect"], fitted.effects_["interaction"]
    assert len(pairs) == 3
    np.testing.assert_allclose(effects[:, :len(mains)].mean(axis=0), 0.0, atol=1e-9)
    for k, entry in enumerate(pairs.values()):
        value = effects[:, len(mains) + k]
        i1, i2 = (cell_of(sample[:, j], entry[key])
                  for j, key in zip(entry["fidx"], ("splits1", "splits2")))
        # the evaluator puts each row in the cell the booster's rule gives
        np.testing.assert_array_equal(value, entry["values"][i1, i2])
        for index in (i1, i2):  # weighted row means, then column means
            counts = np.bincount(index)
            sums = np.bincount(index, weights=value)
            np.testing.assert_allclose(sums[counts > 0] / counts[counts > 0], 0.0, atol=1e-9)
