"""The CatBoost reader: leaf records decoded from the oblivious trees' leaf indexes."""

import math

import catboost
import numpy as np
import pytest

from trelvo.models.catboost_models import TrCatBoostClassifier, TrCatBoostRegressor
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost

from .tree_helpers import assert_planted_terms, planted_rows as planted, records_margin





def reader(model, n_features):
    names = ["x%d" % j for j in range(n_features)]
    return InterpretCATBoost(model=model, feature_names=names,
                             feature_types=["numerical"] * n_features)


def raw_margin(model, X):
    estimator = getattr(model, "estimator_", model)
    return estimator.predict(X, prediction_type="RawFormulaVal")


MODELS = {
    "regressor": lambda: TrCatBoostRegressor(n_estimators=30),
    "classifier": lambda: TrCatBoostClassifier(n_estimators=30),
    "library-regressor": lambda: catboost.CatBoostRegressor(
        iterations=30, depth=2, silent=True, allow_writing_files=False, thread_count=2),
    "library-classifier": lambda: catboost.CatBoostClassifier(
        iterations=30, depth=2, silent=True, allow_writing_files=False, thread_count=2),
}


@pytest.fixture(scope="module")
def data():
    return planted()


@pytest.fixture(scope="module", params=sorted(MODELS))
def fitted(request, data):
    X, y, label = data
    target = label if request.param.endswith("classifier") else y
    return MODELS[request.param]().fit(X, target)


class StubCatBoost:
    """Answers the reader's model calls from plain lists."""

    class _Object:
        def __init__(self, counts):
            self.counts = counts

        def _get_tree_leaf_counts(self):
            return np.array(self.counts)

    def __init__(self, trees, borders, scale=1.0, bias=0.0):
        # trees: [(split descriptions, leaf values)]
        self.trees = trees
        self.borders = borders
        self.scale, self.bias = scale, bias
        self._object = self._Object([len(values) for _, values in trees])
        self.tree_count_ = len(trees)

    def get_leaf_values(self):
        return np.array([v for _, values in self.trees for v in values], dtype=float)

    def _get_tree_splits(self, tree_idx, pool):
        assert pool is None
        return list(self.trees[tree_idx][0])

    def get_borders(self):
        return self.borders

    def get_scale_and_bias(self):
        return self.scale, self.bias


def flatten(model):
    return reader(model, 13)._leaf_flatting()


# -- trained models -------------------------------------------------------------------------

def test_records_reproduce_the_raw_score(fitted, data):
    X = data[0]
    records, intercept = reader(fitted, X.shape[1])._leaf_flatting()
    np.testing.assert_allclose(records_margin(records, intercept, X, right_include=True),
                               raw_margin(fitted, X), rtol=1e-5, atol=1e-5)


def test_records_use_the_feature_borders_and_stored_leaf_values(fitted, data):
    records, _ = reader(fitted, data[0].shape[1])._leaf_flatting()
    borders = fitted.get_borders()
    stored = set(np.asarray(fitted.get_leaf_values()).tolist())
    assert records
    for record in records:
        assert list(record) == ["splits", "values"]
        assert record["values"] in stored
        for key, bounds in record["splits"].items():
            assert key[0] == "f" and key[1:].isdigit()
            assert list(bounds) == ["upper", "lower"]
            for side, open_end in (("upper", math.inf), ("lower", -math.inf)):
                assert bounds[side] == open_end or bounds[side] in borders[int(key[1:])]


@pytest.mark.parametrize("scale, bias", [(1.0, 0.75), (2.5, -1.25)])
def test_scale_and_bias_enter_once(data, scale, bias):
    X, y, _ = data
    model = catboost.CatBoostRegressor(iterations=10, depth=2, silent=True,
                                       allow_writing_files=False, thread_count=2).fit(X, y)
    model.set_scale_and_bias(scale, bias)
    records, intercept = reader(model, X.shape[1])._leaf_flatting()
    np.testing.assert_allclose(records_margin(records, intercept, X, right_include=True),
                               raw_margin(model, X), rtol=1e-5, atol=1e-5)
    # no tree of this model is a single leaf: the intercept is the bias alone
    assert intercept == pytest.approx(bias)


def test_repeated_reads_are_equal(fitted, data):
    one = reader(fitted, data[0].shape[1])
    assert one._leaf_flatting() == one._leaf_flatting()


# -- decoding, on stand-in models -------------------------------------------------------------

def test_worked_example_two_features():
    model = StubCatBoost([(["3, bin=0.5", "5, bin=1.5"], [10.0, 11.0, 12.0, 13.0])],
                         {3: [0.5], 5: [1.5]})
    records, intercept = flatten(model)
    inf = math.inf
    assert records == [
        {"splits": {"f3": {"upper": 0.5, "lower": -inf}, "f5": {"upper": 1.5, "lower": -inf}},
         "values": 10.0},
        {"splits": {"f3": {"upper": inf, "lower": 0.5}, "f5": {"upper": 1.5, "lower": -inf}},
         "values": 11.0},
        {"splits": {"f3": {"upper": 0.5, "lower": -inf}, "f5": {"upper": inf, "lower": 1.5}},
         "values": 12.0},
        {"splits": {"f3": {"upper": inf, "lower": 0.5}, "f5": {"upper": inf, "lower": 1.5}},
         "values": 13.0},
    ]
    assert all(list(r["splits"]) == ["f3", "f5"] for r in records)
    assert intercept == 0


def test_two_splits_on_one_feature_drop_the_empty_leaf():
    model = StubCatBoost([(["3, bin=1", "3, bin=2"], [1.0, 2.0, 4.0, 8.0])], {3: [1.0, 2.0]})
    records, intercept = flatten(model)
    assert records == [
        {"splits": {"f3": {"upper": 1.0, "lower": -math.inf}}, "values": 1.0},
        {"splits": {"f3": {"upper": 2.0, "lower": 1.0}}, "values": 2.0},
        {"splits": {"f3": {"upper": math.inf, "lower": 2.0}}, "values": 8.0},
    ]
    assert intercept == 0


def test_a_leaf_with_equal_bounds_is_kept():
    model = StubCatBoost([(["0, bin=1", "0, bin=1"], [1.0, 2.0, 4.0, 8.0])], {0: [1.0]})
    records, _ = flatten(model)
    assert [r["values"] for r in records] == [1.0, 2.0, 4.0, 8.0]
    assert records[1]["splits"]["f0"] == {"upper": 1.0, "lower": 1.0}
    assert records[2]["splits"]["f0"] == {"upper": 1.0, "lower": 1.0}


@pytest.mark.parametrize("printed, borders, exact", [
    ("1.2", [1.25, 2.5], 1.25),
    ("1.5", [1.0, 2.0], 1.0),  # halfway: the earlier border
    ("0.333333", [0.1, 1.0 / 3.0], 1.0 / 3.0),
])
def test_printed_border_is_replaced_by_the_nearest_exact_one(printed, borders, exact):
    model = StubCatBoost([(["12, bin=" + printed], [-1.0, 1.0])], {12: borders})
    records, _ = flatten(model)
    assert [list(r["splits"]) for r in records] == [["f12"], ["f12"]]
    assert records[0]["splits"]["f12"]["upper"] == exact
    assert records[1]["splits"]["f12"]["lower"] == exact


def test_single_leaf_trees_and_bias_go_to_the_intercept():
    model = StubCatBoost([([], [0.25]), (["1, bin=0"], [-1.0, 1.0]), ([], [0.5])],
                         {1: [0.0]}, bias=2.0)
    records, intercept = flatten(model)
    assert [r["values"] for r in records] == [-1.0, 1.0]
    assert intercept == pytest.approx(2.75)


@pytest.mark.parametrize("bias, expected", [(0.0, 0.0), (1.5, 1.5), ([0.5], 0.5)])
def test_a_model_without_trees(bias, expected):
    records, intercept = flatten(StubCatBoost([], {}, bias=bias))
    assert records == []
    assert intercept == expected


def test_scale_multiplies_leaf_values_not_the_bias():
    model = StubCatBoost([([], [0.25]), (["1, bin=0"], [-1.0, 3.0])], {1: [0.0]},
                         scale=2.0, bias=1.0)
    records, intercept = flatten(model)
    assert [r["values"] for r in records] == [-2.0, 6.0]
    assert intercept == pytest.approx(1.5)


def test_trees_come_in_order_with_leaves_ascending():
    model = StubCatBoost([(["0, bin=0"], [1.0, 2.0]), (["1, bin=0", "2, bin=0"],
                                                      [3.0, 4.0, 5.0, 6.0])],
                         {0: [0.0], 1: [0.0], 2: [0.0]})
    records, _ = flatten(model)
    assert [r["values"] for r in records] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    # leaf 1 of the second tree: above split 0's border, below split 1's
    assert records[3]["splits"] == {"f1": {"upper": math.inf, "lower": 0.0},
                                    "f2": {"upper": 0.0, "lower": -math.inf}}


@pytest.mark.parametrize("trees, borders, bias, error", [
    ([(["0; 0.5"], [1.0, 2.0])], {0: [0.5]}, 0.0, IndexError),
    ([(["a, bin=0.5"], [1.0, 2.0])], {0: [0.5]}, 0.0, ValueError),
    ([(["0, bin=x"], [1.0, 2.0])], {0: [0.5]}, 0.0, ValueError),
    ([(["4, bin=0.5"], [1.0, 2.0])], {0: [0.5]}, 0.0, KeyError),
    ([(["0, bin=0.5"], [1.0, 2.0])], {0: []}, 0.0, ValueError),
    ([(["0, bin=0.5", "0, bin=0.5"], [1.0, 2.0])], {0: [0.5]}, 0.0, IndexError),
    ([(["0, bin=0.5"], [1.0, 2.0])], {0: [0.5]}, [0.0, 1.0], ValueError),
])
def test_malformed_models_fail(trees, borders, bias, error):
    with pytest.raises(error):
        flatten(StubCatBoost(trees, borders, bias=bias))


def test_the_multi_output_error_names_the_outputs():
    with pytest.raises(ValueError, match="3 outputs; only single-output"):
        flatten(StubCatBoost([], {}, bias=[0.0, 1.0, 2.0]))


# -- effects, through the engine ------------------------------------------------------------

@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("n_features, main, pair", [(6, 0, (1, 2)), (12, 0, (9, 10))])
def test_effects_reproduce_the_model_and_find_the_planted_terms(kind, n_features, main, pair):
    X, y, label = planted(n_features, main, pair)
    model = MODELS[kind]().fit(X, label if kind == "classifier" else y)
    fitted = reader(model, n_features).fit(X)
    assert_planted_terms(fitted, X, raw_margin(model, X), main, pair)
