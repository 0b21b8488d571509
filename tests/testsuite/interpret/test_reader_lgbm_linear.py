"""The reader of LightGBM linear trees: the node walk, the flattening and the effects."""

import math
from types import SimpleNamespace

import lightgbm
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from sklearn.exceptions import NotFittedError

from trelvo.models.glmtree.glmtreeboost import TrGLMTreeBoostClassifier, TrGLMTreeBoostRegressor
from trelvo.models.lgbm_models import TrLGBMClassifier, TrLGBMRegressor
from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME
from trelvo.testsuite.interpret.fanova.forest_reader import InterpretEnsembleTree
from trelvo.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import (
    InterpretBGLMTree)
from trelvo.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear
from trelvo.testsuite.interpret.fanova.tree_linear.utils import search_nodes_lgbm

from .tree_helpers import records_margin

MAIN, PAIR = EFFECT_NAME[1], EFFECT_NAME[2]
INF = math.inf
N_FEATURES = 12
NAMES = ["x%d" % j for j in range(N_FEATURES)]
TYPES = ["numerical"] * N_FEATURES


# -- hand-made dumps ----------------------------------------------------------------------------

def leaf(const, features=(), coeff=(), value=None):
    return {"leaf_value": const if value is None else value, "leaf_const": const,
            "leaf_features": list(features), "leaf_coeff": list(coeff)}


def split(feature, threshold, left, right, decision="<="):
    return {"split_feature": feature, "threshold": threshold, "decision_type": decision,
            "left_child": left, "right_child": right}


# root x0 <= 1; left x2 <= -0.5; right a leaf on x0
DEPTH2 = split(0, 1.0,
               split(2, -0.5, leaf(0.1, [0, 2], [0.5, -1.0], value=9.0), leaf(0.2, [2], [2.0])),
               leaf(-0.3, [0], [0.25]))


def ranges(record):
    return {key: (b["lower"], b["upper"]) for key, b in record["splits"].items()}


class TestSearchNodes:
    def test_depth_two_tree(self):
        records = search_nodes_lgbm(DEPTH2, rule={}, lr=0.1, n_features=4)
        assert [ranges(r) for r in records] == [
            {"f0": (-INF, 1.0), "f2": (-INF, -0.5)},
            {"f0": (-INF, 1.0), "f2": (-0.5, INF)},
            {"f0": (1.0, INF)}]
        # the dumped values already carry the shrinkage: lr is not applied again
        np.testing.assert_array_equal(records[0]["coef"], [0.5, 0, -1.0, 0])
        np.testing.assert_array_equal(records[1]["coef"], [0, 0, 2.0, 0])
        np.testing.assert_array_equal(records[2]["coef"], [0.25, 0, 0, 0])
        # a linear leaf's constant is "leaf_const", not the fall-back "leaf_value"
        assert [r["intercept"] for r in records] == [0.1, 0.2, -0.3]

    def test_repeated_feature_narrows_its_range(self):
        tree = split(0, 1.0, split(0, -1.0, leaf(1.0), leaf(2.0)), leaf(3.0))
        records = search_nodes_lgbm(tree, rule={}, lr=1.0, n_features=1)
        assert [ranges(r) for r in records] == [{"f0": (-INF, -1.0)}, {"f0": (-1.0, 1.0)},
                                                {"f0": (1.0, INF)}]

    def test_starting_rule_is_kept_and_not_changed(self):
        rule = {"f1": {"lower": 0.0, "upper": 5.0}}
        records = search_nodes_lgbm(split(1, 2.0, leaf(1.0), leaf(2.0)), rule=rule, lr=1.0,
                                    n_features=2)
        assert [ranges(r) for r in records] == [{"f1": (0.0, 2.0)}, {"f1": (2.0, 5.0)}]
        assert rule == {"f1": {"lower": 0.0, "upper": 5.0}}

    @pytest.mark.parametrize("node, intercept", [
        ({"leaf_value": 3.0, "leaf_const": 3.0, "leaf_features": [], "leaf_coeff": []}, 3.0),
        ({"leaf_value": -1.5}, -1.5),  # a tree with constant leaves
    ])
    def test_single_leaf_tree(self, node, intercept):
        [record] = search_nodes_lgbm(node, rule={}, lr=1.0, n_features=3)
        assert record["splits"] == {}
        assert record["intercept"] == intercept
        np.testing.assert_array_equal(record["coef"], np.zeros(3))

    @pytest.mark.parametrize("tree, n_features, message", [
        (split(0, 1.0, leaf(0.0), leaf(1.0), decision="=="), 2, "numerical splits"),
        (split(5, 1.0, leaf(0.0), leaf(1.0)), 2, "splits on feature 5"),
        (split(0, 1.0, leaf(0.0, [4], [1.0]), leaf(1.0)), 2, "uses feature 4"),
        (split(0, 1.0, leaf(0.0, [0], [1.0, 2.0]), leaf(1.0)), 2, "2 coefficients"),
        (split(0, 1.0, {"leaf_value": 0.0, "leaf_features": [0], "leaf_coeff": [1.0]},
               leaf(1.0)), 2, "no constant"),
        (leaf(0.0), None, "n_features"),
    ])
    def test_bad_trees_are_refused(self, tree, n_features, message):
        with pytest.raises(ValueError, match=message):
            search_nodes_lgbm(tree, rule={}, lr=1.0, n_features=n_features)


# -- flattening -------------------------------------------------------------------------------

def dumped(*trees, **extra):
    dump = {"num_tree_per_iteration": 1, "average_output": False, "max_feature_idx": 3,
            "tree_info": [{"tree_structure": t, "shrinkage": 0.1} for t in trees]}
    dump.update(extra)
    return dump


class FakeBooster:
    def __init__(self, dump):
        self.dump = dump

    def dump_model(self):
        return self.dump


def flattened(dump, through_booster=True):
    booster = FakeBooster(dump)
    model = SimpleNamespace(booster_=booster) if through_booster else booster
    reader = InterpretLGBMLinear(model=model, feature_names=NAMES[:4], feature_types=TYPES[:4])
    reader.n_features_in_ = 4
    return reader._leaf_flatting()


class TestLeafFlatting:
    def test_no_trees(self):
        records, intercept = flattened(dumped())
        assert records == [] and intercept == 0 and type(intercept) is int

    @pytest.mark.parametrize("through_booster", [True, False])
    def test_records_follow_tree_order(self, through_booster):
        three = split(1, 0.0, leaf(1.0, [1], [0.5]), split(3, 2.0, leaf(2.0), leaf(3.0)))
        records, intercept = flattened(dumped(three, DEPTH2), through_booster)
        assert [r["intercept"] for r in records] == [1.0, 2.0, 3.0, 0.1, 0.2, -0.3]
        assert intercept == 0 and type(intercept) is int

    def test_single_leaf_trees_go_to_the_intercept(self):
        records, intercept = flattened(dumped(leaf(0.5), DEPTH2, leaf(-0.125)))
        assert len(records) == 3 and all(r["splits"] for r in records)
        assert intercept == 0.375

    @pytest.mark.parametrize("dump, message", [
        (dumped(leaf(0.5, [1], [2.0])), "single leaf with a linear model on features \\[1\\]"),
        (dumped(split(0, 1.0, leaf(0.0, [2], [1.0]), leaf(1.0))),
         "slopes on features \\[2\\] it does not split on"),
        (dumped(DEPTH2, num_tree_per_iteration=3), "3 trees per round"),
        (dumped(DEPTH2, average_output=True), "averages its trees"),
        (dumped(DEPTH2, max_feature_idx=6), "trained on 7 features; the data has 4"),
    ])
    def test_unreadable_models_are_refused(self, dump, message):
        with pytest.raises(ValueError, match=message):
            flattened(dump)

    def test_constructor_takes_no_tolerance(self):
        with pytest.raises(TypeError):
            InterpretLGBMLinear(model=None, feature_names=NAMES, feature_types=TYPES,
                                tolerance=1e-3)


# -- rearrangement into effects -----------------------------------------------------------------

def record(coef, intercept, **splits):
    """A leaf record on features given as f<j>=(lower, upper); coef maps j to its slope."""
    full = np.zeros(N_FEATURES)
    for j, value in coef.items():
        full[j] = value
    return {"splits": {key: {"lower": lo, "upper": up} for key, (lo, up) in splits.items()},
            "coef": full, "intercept": intercept}


def rearranged(records):
    reader = InterpretLGBMLinear(model=None, feature_names=NAMES, feature_types=TYPES)
    reader.effects_ = {MAIN: {}, PAIR: {}, "kept": "as it was"}
    reader.leaf_nodes_ = records
    assert reader._leaf_rearrangement() is None
    return reader.effects_


def reference(records):
    """The effects by the plain loop: every leaf adds to acc[lb:ub] in record order."""
    groups = {}
    for r in records:
        groups.setdefault(tuple(sorted(int(k[1:]) for k in r["splits"])), []).append(r)
    out = {MAIN: {}, PAIR: {}}
    for key, members in sorted(groups.items()):
        grids = []
        for j in key:
            bounds = [(m["splits"]["f%d" % j]["lower"], m["splits"]["f%d" % j]["upper"])
                      for m in members]
            edges = np.unique(np.hstack([np.ravel(bounds), [-np.inf, np.inf]]))
            grids.append((edges, [(np.where(edges == lo)[0][0], np.where(edges == up)[0][0])
                                  for lo, up in bounds]))
        shape = tuple(len(edges) - 1 for edges, _ in grids)
        acc = [np.zeros(shape) for _ in range(len(key) + 1)]
        for i, m in enumerate(members):
            block = tuple(slice(*grid[1][i]) for grid in grids)
            for channel, j in enumerate(key):
                acc[channel][block] += m["coef"][j]
            acc[-1][block] += m["intercept"]
        if len(key) == 1:
            out[MAIN][NAMES[key[0]]] = {"fidx": list(key), "splits": grids[0][0], "coef": acc[0],
                                        "intercept": acc[1]}
        else:
            out[PAIR][NAMES[key[0]] + " & " + NAMES[key[1]]] = {
                "fidx": list(key), "splits1": grids[0][0], "splits2": grids[1][0],
                "coef1": acc[0], "coef2": acc[1], "intercept": acc[2]}
    return out


def assert_same_effects(got, want):
    for group in (MAIN, PAIR):
        assert list(got[group]) == list(want[group])
        for name, entry in want[group].items():
            assert list(got[group][name]) == list(entry)
            for key, value in entry.items():
                np.testing.assert_array_equal(got[group][name][key], value, err_msg=key)


CASES = {
    "one depth-1 tree": (
        [record({3: 1.0}, 0.5, f3=(-INF, 0.2)), record({3: -2.0}, 1.5, f3=(0.2, INF))],
        {MAIN: {"x3": {"fidx": [3], "splits": [-INF, 0.2, INF], "coef": [1.0, -2.0],
                       "intercept": [0.5, 1.5]}}, PAIR: {}}),
    "two depth-1 trees": (
        [record({0: 1.0}, 1.0, f0=(-INF, -1.0)), record({0: 2.0}, 2.0, f0=(-1.0, INF)),
         record({0: 10.0}, 10.0, f0=(-INF, 1.0)), record({0: 20.0}, 20.0, f0=(1.0, INF))],
        {MAIN: {"x0": {"fidx": [0], "splits": [-INF, -1.0, 1.0, INF], "coef": [11.0, 12.0, 22.0],
                       "intercept": [11.0, 12.0, 22.0]}}, PAIR: {}}),
    "shared threshold once": (
        [record({0: 1.0}, 0.0, f0=(-INF, 0.0)), record({0: 2.0}, 0.0, f0=(0.0, INF)),
         record({0: 4.0}, 0.0, f0=(-INF, 0.0)), record({0: 8.0}, 0.0, f0=(0.0, INF))],
        {MAIN: {"x0": {"fidx": [0], "splits": [-INF, 0.0, INF], "coef": [5.0, 10.0],
                       "intercept": [0.0, 0.0]}}, PAIR: {}}),
    "root j, left k, right j again": (
        [record({1: 1.0, 4: 2.0}, 1.0, f1=(-INF, 0.0), f4=(-INF, 3.0)),
         record({1: 3.0, 4: 4.0}, 2.0, f1=(-INF, 0.0), f4=(3.0, INF)),
         record({1: 5.0}, 3.0, f1=(0.0, 1.0)), record({1: 6.0}, 4.0, f1=(1.0, INF))],
        {MAIN: {"x1": {"fidx": [1], "splits": [-INF, 0.0, 1.0, INF], "coef": [0.0, 5.0, 6.0],
                       "intercept": [0.0, 3.0, 4.0]}},
         PAIR: {"x1 & x4": {"fidx": [1, 4], "splits1": [-INF, 0.0, INF],
                            "splits2": [-INF, 3.0, INF], "coef1": [[1.0, 3.0], [0.0, 0.0]],
                            "coef2": [[2.0, 4.0], [0.0, 0.0]],
                            "intercept": [[1.0, 2.0], [0.0, 0.0]]}}}),
    "pair in either split order, by feature index": (
        [{"splits": {"f10": {"lower": -INF, "upper": 0.0}, "f9": {"lower": -INF, "upper": 1.0}},
          "coef": np.eye(N_FEATURES)[10] * 2 + np.eye(N_FEATURES)[9], "intercept": 1.0},
         record({9: 4.0, 10: 8.0}, 2.0, f9=(1.0, INF), f10=(-INF, INF))],
        {MAIN: {},
         PAIR: {"x9 & x10": {"fidx": [9, 10], "splits1": [-INF, 1.0, INF],
                             "splits2": [-INF, 0.0, INF], "coef1": [[1.0, 0.0], [4.0, 4.0]],
                             "coef2": [[2.0, 0.0], [8.0, 8.0]],
                             "intercept": [[1.0, 0.0], [2.0, 2.0]]}}}),
    "empty range adds nothing": (
        [record({2: 1.0}, 1.0, f2=(0.5, 0.5)), record({2: 2.0}, 3.0, f2=(0.5, INF))],
        {MAIN: {"x2": {"fidx": [2], "splits": [-INF, 0.5, INF], "coef": [0.0, 2.0],
                       "intercept": [0.0, 3.0]}}, PAIR: {}}),
}


class TestLeafRearrangement:
    @pytest.mark.parametrize("records, want", list(CASES.values()), ids=list(CASES))
    def test_cases(self, records, want):
        effects = rearranged(records)
        assert effects["kept"] == "as it was"
        want = {group: {name: {key: np.asarray(v, dtype=float) if key != "fidx" else v
                               for key, v in entry.items()} for name, entry in entries.items()}
                for group, entries in want.items()}
        assert_same_effects(effects, want)
        for group in (MAIN, PAIR):
            for entry in effects[group].values():
                assert all(np.asarray(entry[k]).dtype == np.float64 for k in entry if k != "fidx")

    def test_no_leaves_leaves_effects_alone(self):
        reader = InterpretLGBMLinear(model=None, feature_names=NAMES, feature_types=TYPES)
        reader.effects_ = {"kept": 1}
        reader.leaf_nodes_ = []
        assert reader._leaf_rearrangement() is None
        assert reader.effects_ == {"kept": 1}

    @pytest.mark.parametrize("records, message", [
        ([record({}, 1.0, f0=(-INF, 0.0)),
          record({}, 1.0, f0=(-INF, 0.0), f1=(0.0, INF), f2=(-INF, 1.0))],
         "splits on 3 features \\(0, 1, 2\\)"),
        ([record({}, 1.0)], "no split feature"),
        ([record({}, 1.0, f0=(math.nan, 0.0))], "not numbers"),
    ])
    def test_bad_records_are_refused_and_change_nothing(self, records, message):
        reader = InterpretLGBMLinear(model=None, feature_names=NAMES, feature_types=TYPES)
        reader.effects_ = {MAIN: {"old": 1}, PAIR: {}}
        reader.leaf_nodes_ = records
        with pytest.raises(ValueError, match=message):
            reader._leaf_rearrangement()
        assert reader.effects_ == {MAIN: {"old": 1}, PAIR: {}}

    @settings(max_examples=60, deadline=None)
    @given(st.lists(st.tuples(
        st.sampled_from([(0,), (5,), (0, 5), (5, 11)]),
        st.lists(st.sampled_from([-1.5, -0.25, 0.0, 0.75, 2.0]), min_size=4, max_size=4),
        st.lists(st.floats(-10, 10, allow_nan=False), min_size=3, max_size=3)),
        min_size=1, max_size=25))
    def test_sums_match_the_plain_loop_bit_for_bit(self, leaves):
        records = []
        for features, cuts, numbers in leaves:
            splits = {}
            for position, j in enumerate(features):
                lo, up = sorted(cuts[2 * position:2 * position + 2])
                splits["f%d" % j] = (-INF if lo == -1.5 else lo, INF if up == 2.0 else up)
            coef = {j: numbers[position] for position, j in enumerate(features)}
            records.append(record(coef, numbers[2], **splits))
        assert_same_effects(rearranged(records), reference(records))


# -- LightGBM models ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(3000, N_FEATURES))
    X[:, 1] = 1.0  # a constant column: the model's inner feature numbering skips it
    signal = 2 * np.sign(X[:, 0]) + 1.5 * (X[:, 9] > 0) * (X[:, 10] > 0)
    y_reg = signal + 0.1 * rng.normal(size=len(X))
    # log-odds with a planted main effect and interaction of similar size
    logit = np.sign(X[:, 0]) + 2 * (X[:, 9] > 0) * (X[:, 10] > 0) - 0.5
    y_clf = (logit + rng.logistic(size=len(X)) > 0).astype(int)
    return X, y_reg, y_clf


MODELS = {
    "wrapped regressor": (TrLGBMRegressor, "y_reg"),
    "wrapped classifier": (TrLGBMClassifier, "y_clf"),
    "library regressor": (lightgbm.LGBMRegressor, "y_reg"),
    "library classifier": (lightgbm.LGBMClassifier, "y_clf"),
}


@pytest.fixture(scope="module", params=list(MODELS), ids=list(MODELS))
def fitted(request, data):
    cls, target = MODELS[request.param]
    X, y_reg, y_clf = data
    y = y_reg if target == "y_reg" else y_clf
    if cls in (TrLGBMRegressor, TrLGBMClassifier):
        model = cls(n_estimators=40, max_depth=2, linear_trees=True)
    else:
        model = cls(n_estimators=40, max_depth=2, num_leaves=4, linear_tree=True, verbose=-1,
                    deterministic=True, force_row_wise=True, n_jobs=2)
    model.fit(X, y)
    margin = model.booster_.predict(X, raw_score=True)
    return model, margin


def test_records_reproduce_the_raw_margin(data, fitted):
    X = data[0]
    model, margin = fitted
    reader = InterpretLGBMLinear(model=model, feature_names=NAMES, feature_types=TYPES)
    reader.n_features_in_ = X.shape[1]
    records, intercept = reader._leaf_flatting()
    assert any(np.any(r["coef"] != 0) for r in records)  # the leaves are linear
    np.testing.assert_allclose(records_margin(records, intercept, X, right_include=True,
                                              linear=True), margin, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("purification", [True, False])
def test_effects_reproduce_the_model(data, fitted, purification):
    X = data[0]
    model, margin = fitted
    reader = InterpretLGBMLinear(model=model, feature_names=NAMES, feature_types=TYPES,
                                 purification=purification).fit(X)
    np.testing.assert_allclose(reader.predict(X), margin, rtol=1e-5, atol=1e-5)
    assert "x9 & x10" in reader.effects_[PAIR]
    for name, entry in reader.effects_[PAIR].items():
        j1, j2 = entry["fidx"]
        assert j1 < j2 and name == "x%d & x%d" % (j1, j2)
    effects = reader.predict_effects(X)
    names = list(reader.effects_[MAIN]) + list(reader.effects_[PAIR])
    np.testing.assert_array_equal(reader._predict_effect(X, [10, 9]),
                                  effects[:, names.index("x9 & x10")])
    if purification:
        spread = dict(zip(names, effects.var(axis=0)))
        mains = {n: v for n, v in spread.items() if " & " not in n}
        pairs = {n: v for n, v in spread.items() if " & " in n}
        assert max(mains, key=mains.get) == "x0"
        assert max(pairs, key=pairs.get) == "x9 & x10"


# -- boosted GLM trees ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def boosters():
    """A boosted GLM tree regressor and classifier on a kink in x0 and an x0-x9 interaction."""
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, size=(2000, N_FEATURES))
    signal = 1.5 * X[:, 0] + 2 * np.maximum(X[:, 0], 0) * X[:, 9] - X[:, 1]
    y = signal + 0.05 * rng.normal(size=len(X))
    labels = (rng.random(len(X)) < 1 / (1 + np.exp(-2 * signal))).astype(int)
    return X, {"regressor": TrGLMTreeBoostRegressor(n_estimators=20).fit(X, y),
               "classifier": TrGLMTreeBoostClassifier(n_estimators=20).fit(X, labels)}


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("purification", [False, True])
def test_boosted_glm_tree_effects_reproduce_the_raw_prediction(boosters, kind, purification):
    X, models = boosters
    model = models[kind]
    unwrapper = InterpretEnsembleTree(model, NAMES, TYPES, purification=purification)
    assert isinstance(unwrapper.__unp__, InterpretBGLMTree)
    reader = unwrapper.__unp__.fit(X)
    rows = np.random.default_rng(4).uniform(-1, 1, size=(500, N_FEATURES))
    np.testing.assert_allclose(reader.predict(rows), model.raw_predict(rows), rtol=1e-9,
                               atol=1e-9)
    # the planted interaction is found among the pairs
    assert "x0 & x9" in reader.effects_[PAIR]


def test_boosted_glm_tree_reader_refusals(boosters):
    X, models = boosters
    reader = InterpretBGLMTree(model=TrGLMTreeBoostRegressor(), feature_names=NAMES,
                               feature_types=TYPES)
    with pytest.raises(NotFittedError, match="fit it first"):
        reader.fit(X)
    reader = InterpretBGLMTree(model=models["regressor"], feature_names=NAMES[:3],
                               feature_types=TYPES[:3])
    with pytest.raises(ValueError, match="coefficients"):
        reader.fit(X[:, :3])
    with pytest.raises(TypeError):
        InterpretBGLMTree(model=models["regressor"], feature_names=NAMES, feature_types=TYPES,
                          tolerance=1e-3)
