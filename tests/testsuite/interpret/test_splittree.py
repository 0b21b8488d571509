"""The decision-tree interpreter: structure, importances and decision paths on planted trees."""

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

import trelvo
from figvane.plot.tree import HIGHLIGHT_COLOR
from trelvo.models import TrSplittreeClassifier, TrSplittreeRegressor
from trelvo.testsuite.interpret import splittree
from trelvo.testsuite.interpret.splittree import InterpretSplittree

from ..diagnose.conftest import half_split

KINDS = ["regressor", "classifier"]
MODELS = {"regressor": TrSplittreeRegressor, "classifier": TrSplittreeClassifier}


def dataset_of(df, classification, split=True):
    if split:
        return half_split(df, classification)
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type("Classification" if classification else "Regression")
    return ds


def fitted(kind, ds, split="train", **params):
    X, y, _ = ds.get_X_y_data(dataset=split)
    model = MODELS[kind]("tree", random_state=0, **params).fit(X, y.ravel())
    return model, InterpretSplittree(model=model, dataset=ds)


def predictions(model, X):
    if isinstance(model, TrSplittreeClassifier):
        return model.estimator.predict_proba(X)[:, 1]
    return model.estimator.predict(X)


def path_to_leaf(estimator, row):
    """The nodes from the root to the leaf that the tree's own ``apply`` gives the row."""
    tree = estimator.tree_
    parent = {c: p for p in range(tree.node_count) for c in (tree.children_left[p], tree.children_right[p]) if c >= 0}
    path = [int(estimator.apply(np.reshape(row, (1, -1)))[0])]
    while path[-1] in parent:
        path.append(parent[path[-1]])
    return path[::-1]


def tree_items(options):
    """{node id: (chart item, parent item)} of every node the chart draws."""
    out, stack = {}, [(options["series"][0]["data"][0], None)]
    while stack:
        item, parent = stack.pop()
        out[item["nodeId"]] = (item, parent)
        stack.extend((child, item) for child in item["children"])
    return out


# -- a tree small enough to follow by hand ---------------------------------------------
#
# Four groups of four rows, (a, b) in {0, 1}^2. Regression targets 0, 2, 10, 14 per group;
# class-1 counts 0, 1, 3, 4 of 4. Both trees split on a at the root, then on b:
#
#              0: a <= 0.5
#          /               \
#     1: b <= 0.5        4: b <= 0.5
#      /      \            /      \
#     2        3          5        6

GROUPS = [(0, 0), (0, 1), (1, 0), (1, 1)]
HAND_VALUES = {"regressor": [6.5, 1.0, 0.0, 2.0, 12.0, 10.0, 14.0],
               "classifier": [0.5, 0.125, 0.0, 0.25, 0.875, 0.75, 1.0]}
HAND_PATHS = {(0, 0): [0, 1, 2], (0, 1): [0, 1, 3], (1, 0): [0, 4, 5], (1, 1): [0, 4, 6]}


def hand_frame(kind):
    rows = []
    for g, (a, b) in enumerate(GROUPS):
        for k in range(4):
            y = [0.0, 2.0, 10.0, 14.0][g] if kind == "regressor" else int(k < [0, 1, 3, 4][g])
            rows.append({"a": float(a), "b": float(b), "y": y})
    return pd.DataFrame(rows)


@pytest.fixture(scope="module", params=KINDS)
def hand(request):
    ds = dataset_of(hand_frame(request.param), request.param == "classifier", split=False)
    model, interpreter = fitted(request.param, ds, split="main", max_depth=2)
    return request.param, ds, model, interpreter


def test_node_table_of_the_hand_tree(hand):
    kind, ds, model, interpreter = hand
    result = interpreter.run_global_tree()
    assert (result.key, result.data, result.model, result.inputs) == ("interpret_global_tree", ds.name, "tree", {})
    table = result.table
    assert list(table.columns) == ["Node", "Depth", "Parent", "Feature", "Threshold", "Left", "Right",
                                   "Samples", "Value", "Impurity", "Leaf"]
    assert table["Node"].tolist() == list(range(7))
    assert table["Depth"].tolist() == [0, 1, 2, 2, 1, 2, 2]
    assert table["Parent"].tolist() == [-1, 0, 1, 1, 0, 4, 4]
    assert table["Feature"].tolist() == ["a", "b", None, None, "b", None, None]
    np.testing.assert_allclose(table["Threshold"], [0.5, 0.5, np.nan, np.nan, 0.5, np.nan, np.nan])
    assert table["Left"].tolist() == [1, 2, -1, -1, 5, -1, -1]
    assert table["Right"].tolist() == [4, 3, -1, -1, 6, -1, -1]
    assert table["Samples"].tolist() == [16, 8, 4, 4, 8, 4, 4]
    np.testing.assert_allclose(table["Value"], HAND_VALUES[kind])
    assert table["Leaf"].tolist() == [False, False, True, True, False, True, True]
    np.testing.assert_array_equal(result.value["Value"], table["Value"])

    opt = result.options
    assert opt["title"]["text"] == "Decision Tree" and "subtext" not in opt["title"]
    items = tree_items(opt)
    assert sorted(items) == list(range(7))
    assert [items[n][0]["name"] for n in (0, 1, 4)] == ["a <= 0.5", "b <= 0.5", "b <= 0.5"]
    assert items[6][0]["name"] == "%.4f" % HAND_VALUES[kind][6]
    assert items[4][0]["tooltipLines"][:3] == ["Node 4 (depth 1)", "Split: b <= 0.5000", "Samples: 8"]
    assert "Value: %.4f" % HAND_VALUES[kind][4] in items[4][0]["tooltipLines"]
    assert {n: None if p is None else p["nodeId"] for n, (_, p) in items.items()} == \
        {0: None, 1: 0, 2: 1, 3: 1, 4: 0, 5: 4, 6: 4}


@pytest.mark.parametrize("group", GROUPS)
def test_hand_paths_and_contributions(hand, group):
    kind, ds, model, interpreter = hand
    v = HAND_VALUES[kind]
    path = HAND_PATHS[group]
    expected = [v[path[1]] - v[path[0]], v[path[2]] - v[path[1]]]  # a splits the root, b the next node
    row = np.array(group, dtype=float)
    names, contributions, prediction = interpreter.calculate_pointwise_imp(X=row)
    assert names == ["a", "b"]
    np.testing.assert_allclose(contributions, expected)
    assert prediction == v[path[2]]
    np.testing.assert_allclose(interpreter.predict_main_effect(row.reshape(1, -1)), [expected])
    assert path_to_leaf(model.estimator, row) == path

    sample_index = GROUPS.index(group) * 4 + 1
    local = interpreter.run_local_tree(dataset="main", sample_index=sample_index)
    assert local.value["path"].tolist() == path
    assert local.value["features"] == ["a", "b"]
    assert local.value["directions"] == ["<=" if group[0] == 0 else ">", "<=" if group[1] == 0 else ">"]
    np.testing.assert_allclose(local.value["changes"], expected)
    np.testing.assert_allclose(local.value["values"], [v[n] for n in path])
    assert local.value["root_value"] == v[0] and local.value["prediction"] == v[path[2]]
    table = local.table
    assert list(table.columns) == ["Node", "Feature", "Threshold", "Sample value", "Direction", "Value", "Change"]
    assert table["Node"].tolist() == path and table["Feature"].tolist() == ["a", "b", None]
    np.testing.assert_allclose(table["Sample value"], [group[0], group[1], np.nan])
    np.testing.assert_allclose(table["Change"], expected + [np.nan])


# -- planted step: y jumps where Utilization passes 0.6 ----------------------------------

def step_frame(kind, n=600, nan_share=0.0, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"noise1": rng.normal(size=n), "Utilization": rng.uniform(size=n),
                       "noise2": rng.normal(size=n)})
    high = df["Utilization"] > 0.6
    if kind == "regressor":
        df["y"] = 3.0 * high + 0.3 * df["noise1"] + 0.1 * rng.normal(size=n)
    else:
        df["y"] = np.where(rng.uniform(size=n) < 0.1, ~high, high).astype(int)
    if nan_share:
        df.loc[rng.uniform(size=n) < nan_share, "noise1"] = np.nan
    return df


@pytest.fixture(scope="module", params=[(kind, nan_share) for kind in KINDS for nan_share in (0.0, 0.2)],
                ids=lambda p: p[0] + ("-missing" if p[1] else ""))
def step(request):
    """max_depth 5 trees on the step data; the "-missing" ones miss a fifth of noise1 (in training too)."""
    kind, nan_share = request.param
    ds = dataset_of(step_frame(kind, nan_share=nan_share), kind == "classifier")
    model, interpreter = fitted(kind, ds, max_depth=5)
    return kind, ds, model, interpreter


def test_the_step_feature_is_the_root_split_and_the_most_important(step):
    kind, ds, model, interpreter = step
    nodes = interpreter.run_global_tree().value
    assert nodes["Feature"][0] == "Utilization" and abs(nodes["Threshold"][0] - 0.6) < 0.05
    result = interpreter.run_fi()
    assert result.key == "interpret_fi" and result.inputs == {"dataset": "test"}
    assert list(result.value["Name"]) == ["noise1", "Utilization", "noise2"]
    np.testing.assert_array_equal(result.value["Score"], model.estimator.feature_importances_)
    assert np.argmax(result.value["Score"]) == 1
    assert result.options["yAxis"][0]["data"][-1] == "Utilization"  # largest bar last


def test_contributions_add_up_to_every_prediction(step):
    kind, ds, model, interpreter = step
    X, _, _ = ds.get_X_y_data(dataset="test")
    contributions = interpreter.predict_main_effect(X)
    root = interpreter.run_global_tree().value["Value"][0]
    np.testing.assert_allclose(root + contributions.sum(axis=1), predictions(model, X), rtol=0, atol=1e-12)
    rows = [0, 7, len(X) - 1] + np.flatnonzero(np.isnan(X[:, 0]))[:3].tolist()
    for i in rows:
        names, row_contributions, prediction = interpreter.calculate_pointwise_imp(X=X[i])
        np.testing.assert_allclose(row_contributions, contributions[i], rtol=0, atol=1e-12)
        assert prediction == predictions(model, X[i:i + 1])[0]
        # Only the features that the path splits on get a contribution.
        local = interpreter.run_local_tree(sample_index=i)
        assert local.value["path"].tolist() == path_to_leaf(model.estimator, X[i])
        for j, name in enumerate(names):
            changes = [c for f, c in zip(local.value["features"], local.value["changes"]) if f == name]
            assert contributions[i, j] == pytest.approx(sum(changes), abs=1e-12)


@pytest.mark.parametrize("centered", [True, False])
def test_pointwise_importance_through_the_mixin(step, centered):
    kind, ds, model, interpreter = step
    X, y, _ = ds.get_X_y_data(dataset="test")
    result = interpreter.run_pointwise_imp(sample_index=-2, centered=centered)
    assert result.key == "interpret_fi_local"
    expected = interpreter.calculate_pointwise_imp(X=X[-2])[1]
    if centered:
        expected = expected - interpreter.predict_main_effect(X).mean(axis=0)
    np.testing.assert_allclose(result.value["Importance"], expected, rtol=0, atol=1e-12)
    assert result.options["title"]["text"].startswith("Predicted: %.4f" % predictions(model, X[-2:-1])[0])


def test_local_tree_highlights_the_path_of_the_sample(step):
    kind, ds, model, interpreter = step
    X, y, _ = ds.get_X_y_data(dataset="test")
    result = interpreter.run_local_tree(sample_index=-1)
    assert result.key == "interpret_local_tree" and result.inputs == {"dataset": "test", "sample_index": -1}
    path = result.value["path"].tolist()
    assert path == path_to_leaf(model.estimator, X[-1])
    assert len(result.table) == len(path)
    items = tree_items(result.options)
    marked = {n for n, (item, _) in items.items() if item["itemStyle"].get("color") == HIGHLIGHT_COLOR}
    assert marked == set(path)
    thick = {n for n, (item, _) in items.items() if item["lineStyle"].get("color") == HIGHLIGHT_COLOR}
    assert thick == set(path[1:])
    title = result.options["title"]
    assert title["text"] == "Decision path of sample %d" % (len(X) - 1)
    assert title["subtext"] == "Predicted: %.4f | Actual: %.4f" % (result.value["prediction"], y[-1, 0])


def test_a_deep_tree_is_drawn_to_a_bounded_depth(step):
    kind, ds, _, _ = step
    model, interpreter = fitted(kind, ds)  # grown until its leaves are pure
    result = interpreter.run_global_tree()
    depth = int(result.table["Depth"].max())
    assert depth > splittree.CHART_DEPTH
    assert len(result.table) == model.estimator.tree_.node_count
    drawn = tree_items(result.options)
    assert set(drawn) == set(result.table["Node"][result.table["Depth"] <= splittree.CHART_DEPTH])
    assert result.options["title"]["subtext"].startswith("%d of %d levels drawn" % (splittree.CHART_DEPTH, depth))
    assert result.options["series"][0]["initialTreeDepth"] == splittree.INITIAL_DEPTH
    # A decision path is drawn to its leaf, with the other child of every node on it.
    X, _, _ = ds.get_X_y_data(dataset="test")
    depths = result.table["Depth"].to_numpy()
    deepest = int(np.argmax(depths[model.estimator.apply(X)]))
    local = interpreter.run_local_tree(sample_index=deepest)
    path = local.value["path"]
    assert len(path) - 1 > splittree.CHART_DEPTH
    tree = model.estimator.tree_
    siblings = set(tree.children_left[path[:-1]]) | set(tree.children_right[path[:-1]])
    drawn = set(tree_items(local.options))
    assert drawn == set(np.flatnonzero(depths <= splittree.CHART_DEPTH)) | set(path) | siblings
    items = tree_items(local.options)
    assert all(items[n][0].get("collapsed") is False for n in path[:-1])


@pytest.mark.parametrize("nan_target, direction", [("low", "missing (left)"), ("high", "missing (right)"),
                                                    ("only", "missing (right)"), (None, None)])
def test_missing_values_follow_the_tree(nan_target, direction):
    """noise1 is the only feature; missing values in training go where their targets belong.

    With "only", y is 1 exactly where noise1 is missing: the tree splits the
    missing values from all others.
    """
    rng = np.random.default_rng(3)
    n = 300
    x = rng.uniform(size=n)
    y = (x > 0.3) * 1.0 if nan_target != "only" else np.zeros(n)
    df = pd.DataFrame({"noise1": x, "y": y})
    if nan_target is not None:
        missing = rng.uniform(size=n) < 0.2
        df.loc[missing, "noise1"] = np.nan
        df.loc[missing, "y"] = 0.0 if nan_target == "low" else 1.0
    ds = dataset_of(df, False, split=False)
    model, interpreter = fitted("regressor", ds, split="main", max_depth=1)
    test = pd.DataFrame({"noise1": [np.nan, 0.1, 0.9], "y": [0.0, 0.0, 1.0]})
    ds.set_raw_extra_data("probe", test)
    result = interpreter.run_local_tree(dataset="probe", sample_index=0)
    row = np.array([[np.nan]])
    assert result.value["path"].tolist() == path_to_leaf(model.estimator, row)
    assert result.value["prediction"] == model.estimator.predict(row)[0]
    went_left = result.value["path"][1] == 1
    assert result.value["directions"] == ["missing (left)" if went_left else "missing (right)"]
    if direction is not None:
        assert result.value["directions"] == [direction]
    else:  # nothing missing in training: the child with more samples
        samples = model.estimator.tree_.n_node_samples
        assert went_left == (samples[1] > samples[2])
    assert interpreter.predict_main_effect(test[["noise1"]].to_numpy()).sum(axis=1)[0] == \
        result.value["prediction"] - result.value["root_value"]
    root_label = tree_items(interpreter.run_global_tree().options)[0][0]["name"]
    assert root_label == ("noise1 not missing" if nan_target == "only" else
                          "noise1 <= %.4g" % model.estimator.tree_.threshold[0])


@pytest.mark.parametrize("kwargs, got", [
    ({"sample_index": True}, ("sample_index", "int", "bool")),
    ({"sample_index": np.int64(0)}, ("sample_index", "int", "int64")),
    ({"sample_index": 0.0}, ("sample_index", "int", "float")),
    ({"dataset": None}, ("dataset", "str", "NoneType")),
])
def test_local_tree_argument_types(hand, kwargs, got):
    _, ds, _, interpreter = hand
    with pytest.raises(TypeError) as err:
        interpreter.run_local_tree(**kwargs)
    assert str(err.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % got


@pytest.mark.parametrize("sample_index, ok", [(-16, True), (15, True), (16, False), (-17, False)])
def test_local_tree_index_range(hand, sample_index, ok):
    _, _, _, interpreter = hand
    if ok:
        result = interpreter.run_local_tree(dataset="main", sample_index=sample_index)
        assert result.options["title"]["text"] == "Decision path of sample %d" % (sample_index % 16)
    else:
        with pytest.raises(IndexError):
            interpreter.run_local_tree(dataset="main", sample_index=sample_index)


def test_models_hand_out_the_interpreter_and_bad_setups_are_refused(hand):
    kind, ds, model, interpreter = hand
    built = model.interpret(ds)
    assert type(built) is InterpretSplittree and built.model is model and built.dataset is ds
    with pytest.raises(ValueError, match="1-D row"):
        interpreter.calculate_pointwise_imp(X=np.zeros((1, 2)))
    with pytest.raises(NotFittedError):
        InterpretSplittree(model=MODELS[kind](), dataset=ds).run_global_tree()
    other = dataset_of(step_frame(kind), kind == "classifier")
    with pytest.raises(ValueError, match="fitted on 2 features, the data set has 3"):
        InterpretSplittree(model=model, dataset=other).calculate_fi(None)
    one_class = TrSplittreeClassifier().fit(np.zeros((4, 2)), np.ones(4, dtype=int))
    with pytest.raises(ValueError, match="two classes"):
        InterpretSplittree(model=one_class, dataset=ds).predict_main_effect(np.zeros((1, 2)))
