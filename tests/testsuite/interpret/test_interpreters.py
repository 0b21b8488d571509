"""The interpreters of linear, functional-ANOVA and ReLU models, on planted structure."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPClassifier, MLPRegressor

from trelvo.exceptions import ModelNotSupported
from trelvo.models import TrElasticNet, TrLogisticRegression
from trelvo.models.wrappers.sklearn import TrSKLearnClassifier, TrSKLearnRegressor
from trelvo.testsuite.interpret.base import Interpreter
from trelvo.testsuite.interpret.fanova.base import InterpretFANOVA
from trelvo.testsuite.interpret.linfit.base import InterpretLinfit
from trelvo.testsuite.interpret.skelvane.base import InterpretReLUDNN

from ..diagnose.conftest import half_split

COEFS = {"x0": 2.0, "x1": -3.0}
LEVELS = {0: 0.0, 1: 1.5, 2: -1.0}  # the planted effect of each category of g


def planted_linear(n=300, seed=0, categorical=True, classification=False):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x0": rng.normal(1.0, 1.0, n), "x1": rng.uniform(-2, 2, n)})
    signal = 2.0 * df["x0"] - 3.0 * df["x1"] + 0.25
    if categorical:
        df["g"] = rng.integers(0, 3, n)
        signal = signal + df["g"].map(LEVELS)
    df["y"] = (signal > np.median(signal)).astype(int) if classification else signal
    ds = half_split(df, classification)
    if categorical:
        ds.set_feature_type("g", "categorical")
    return ds


def fitted_elastic_net(ds):
    model = TrElasticNet(name="enet", feature_names=ds.feature_names,
                         feature_types=ds.feature_types, alpha=1e-9, l1_ratio=0.5,
                         max_iter=100000, tol=1e-12)
    return model.fit(ds.train_x, ds.train_y)


@pytest.fixture(scope="module")
def linear():
    ds = planted_linear()
    return ds, fitted_elastic_net(ds)


def test_linear_model_reports_its_planted_coefficients_exactly(linear):
    ds, model = linear
    result = Interpreter(ds, model).interpret_coef(features=None)
    table = result.table
    assert table["Name"].tolist() == ["x0", "x1", "g_0.0", "g_1.0", "g_2.0"]
    np.testing.assert_array_equal(table["Coefficients"].to_numpy(), model.coef_)
    planted = [2.0, -3.0, 0.0, 1.5, -1.0]
    np.testing.assert_allclose(table["Coefficients"].to_numpy(), planted, atol=1e-6)
    assert Interpreter(ds, model).get_main_effects() == ["x0", "x1", "g"]
    assert Interpreter(ds, model).get_interactions() == []


def test_linear_importances_are_the_shares_of_the_effect_variances(linear):
    ds, model = linear
    X, _, _ = ds.get_X_y_data("test")
    X = X.astype(float)
    spread = np.array([np.var(model.coef_[0] * X[:, 0]), np.var(model.coef_[1] * X[:, 1]),
                       np.var(model.coef_[2:][X[:, 2].astype(int)])])
    expected = spread / spread.sum()
    fi = Interpreter(ds, model).interpret_fi(dataset="test")
    ei = Interpreter(ds, model).interpret_ei(dataset="test")
    assert fi.value["Name"] == ["x0", "x1", "g"]
    np.testing.assert_allclose(fi.value["Score"], expected, rtol=1e-12)
    np.testing.assert_allclose(ei.value["Importance"], expected, rtol=1e-12)
    assert list(ei.value["Name"]) == ["x0", "x1", "g"]


@pytest.mark.parametrize("centered", [False, True])
def test_linear_local_contributions_sum_to_the_prediction(linear, centered):
    ds, model = linear
    X, y, _ = ds.get_X_y_data("test")
    row = X[3].astype(float)
    raw = np.array([model.coef_[0] * row[0], model.coef_[1] * row[1],
                    model.coef_[2 + int(row[2])]])
    assert np.isclose(raw.sum() + model.intercept_[0], model.predict(X[[3]])[0])
    result = Interpreter(ds, model).interpret_pointwise_imp(dataset="test", sample_index=3,
                                                            centered=centered)
    expected = raw
    if centered:
        expected = raw - InterpretLinfit(model=model, dataset=ds).predict_main_effect(X).mean(0)
    np.testing.assert_allclose(result.value["Importance"], expected, rtol=1e-12, atol=1e-12)
    local = Interpreter(ds, model).interpret_local_ei(dataset="test", sample_index=3)
    assert list(local.value) == ["Name", "Importance", "Values"]
    np.testing.assert_allclose(local.value["Importance"], raw, rtol=1e-12)
    assert local.value["Values"] == [X[3, 0], X[3, 1], X[3, 2]]
    assert local.key == "interpret_local_ei"
    assert list(local.table.columns) == ["Name", "Values", "Importance"]
    assert local.table["Name"].tolist() == ["x0", "x1", "g"]
    assert local.table["Values"].tolist() == local.value["Values"]
    np.testing.assert_array_equal(local.table["Importance"], local.value["Importance"])
    assert local.options["title"]["text"] == "Predicted: %.4f | Actual: %.4f" % (
        model.predict(X[[3]])[0], y[3, 0])


def test_linear_effect_curve_is_the_coefficient_line(linear):
    ds, model = linear
    result = Interpreter(ds, model).interpret_effects(features="x1", dataset="test", grid_size=5)
    grid = np.asarray(result.value["Value"], dtype=float)
    np.testing.assert_allclose(result.value["Effect"], model.coef_[1] * grid, rtol=1e-12)
    pair = Interpreter(ds, model).interpret_effects(features=("x1", "x0"), dataset="test",
                                                    grid_size=4)
    assert not np.any(pair.value["Effect"])  # a linear model has no interaction


def test_local_linear_view_of_a_linear_model():
    ds = planted_linear(categorical=False)
    model = fitted_elastic_net(ds)
    X, _, _ = ds.get_X_y_data("test")
    result = Interpreter(ds, model).interpret_pointwise_linear(dataset="test", sample_index=-1,
                                                               centered=True)
    np.testing.assert_array_equal(result.value["Coefficients"], model.coef_)
    np.testing.assert_allclose(result.value["Importance"],
                               model.coef_ * (X[-1] - X.mean(axis=0)), rtol=1e-12)
    ds_cat, model_cat = planted_linear(), None
    model_cat = fitted_elastic_net(ds_cat)
    with pytest.raises(ModelNotSupported, match="'g' is categorical"):
        Interpreter(ds_cat, model_cat).interpret_pointwise_linear(dataset="test", sample_index=0,
                                                                  centered=True)


def test_logistic_model_contributions_are_on_the_log_odds_scale():
    ds = planted_linear(classification=True)
    model = TrLogisticRegression(name="logit", feature_names=ds.feature_names,
                                 feature_types=ds.feature_types, C=10.0, max_iter=1000)
    model.fit(ds.train_x, ds.train_y)
    X, _, _ = ds.get_X_y_data("test")
    result = Interpreter(ds, model).interpret_pointwise_imp(dataset="test", sample_index=0,
                                                            centered=False)
    margin = np.sum(result.value["Importance"]) + model.intercept_[0]
    np.testing.assert_allclose(margin, model.decision_function(X[[0]])[0], rtol=1e-10)
    coefs = Interpreter(ds, model).interpret_coef(features=("x1",)).table
    assert coefs["Name"].tolist() == ["x1"] and coefs["Coefficients"].iloc[0] < 0


# -- a functional-ANOVA model with an interaction --------------------------------------

class AdditiveModel:
    """f = x0^2 + sin(x2) + x0 * x1 (interaction) + 1; x3 plays no part."""

    name = "additive"
    trelvo_effects_ = {"main_effect": {"x0": {"fidx": [0]}, "x2": {"fidx": [2]}},
                       "interaction": {"x0 & x1": {"fidx": [0, 1]}}}

    def predict_effect(self, fidx, X):
        X = np.asarray(X, dtype=float)
        if fidx == [0, 1]:
            return X[:, 0] * X[:, 1]
        return {0: X[:, 0] ** 2, 2: np.sin(X[:, 2])}[fidx]

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        return X[:, 0] ** 2 + np.sin(X[:, 2]) + X[:, 0] * X[:, 1] + 1.0


@pytest.fixture(scope="module")
def additive():
    rng = np.random.default_rng(1)
    df = pd.DataFrame(rng.uniform(-1, 1, size=(200, 4)), columns=["x0", "x1", "x2", "x3"])
    df["y"] = AdditiveModel().predict(df.to_numpy())
    ds = half_split(df, False)
    return ds, InterpretFANOVA(model=AdditiveModel(), dataset=ds)


def test_fanova_importances_share_each_interaction_half_and_half(additive):
    ds, host = additive
    X, _, _ = ds.get_X_y_data("test")
    v0, v2, v01 = np.var(X[:, 0] ** 2), np.var(np.sin(X[:, 2])), np.var(X[:, 0] * X[:, 1])
    names, ei = host.calculate_ei(X)
    assert list(names) == ["x0", "x2", "x0 & x1"]
    np.testing.assert_allclose(ei, np.array([v0, v2, v01]) / (v0 + v2 + v01))
    names, fi = host.calculate_fi(X)
    raw = np.array([v0 + v01 / 2, v01 / 2, v2, 0.0])
    assert names == ["x0", "x1", "x2", "x3"]
    np.testing.assert_allclose(fi, raw / raw.sum())


class ManyEffects:
    """Ten main effects, x_j * (j + 1), with every effect missing on the first row."""

    name = "many"
    trelvo_effects_ = {"main_effect": {"x%d" % j: {"fidx": [j]} for j in range(10)},
                       "interaction": {}}

    def predict_effect(self, fidx, X):
        out = X[:, fidx] * (fidx + 1.0)
        out[0] = np.nan
        return out


def test_fanova_effect_importance_holds_one_effect_at_a_time():
    import tracemalloc

    X = np.random.default_rng(2).normal(size=(200_000, 10))
    columns = type("Columns", (), {"feature_names": ["x%d" % j for j in range(10)],
                                   "n_features": 10})()
    host = InterpretFANOVA(model=ManyEffects(), dataset=columns)
    tracemalloc.start()
    try:
        names, ei = host.calculate_ei(X)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    raw = np.var(X[1:], axis=0) * np.arange(1, 11) ** 2
    assert list(names) == ["x%d" % j for j in range(10)]
    np.testing.assert_allclose(ei, raw / raw.sum())
    # each effect is 1.6 MB; all ten held together would take 16 MB
    assert peak < 4 * X[:, 0].nbytes


def test_fanova_pointwise_contributions_and_main_effects(additive):
    ds, host = additive
    X, _, _ = ds.get_X_y_data("test")
    names, scores, prediction = host.calculate_pointwise_imp(X[5])
    x = X[5]
    half = x[0] * x[1] / 2
    np.testing.assert_allclose(scores, [x[0] ** 2 + half, half, np.sin(x[2]), 0.0])
    np.testing.assert_allclose(scores.sum() + 1.0, prediction)
    main = host.predict_main_effect(X)
    np.testing.assert_allclose(main[:, 1], 0.0)
    np.testing.assert_allclose(main[:, 2], np.sin(X[:, 2]))
    assert host.get_interactions() == ["x0 & x1"]


# -- ReLU networks ---------------------------------------------------------------------

def hinge_network(classifier=False):
    """One hidden layer of two units: relu(x0) and relu(-x0); output relu(x0) + 3 relu(-x0) + 0.5.

    The planted local linear models: slope 1 for x0 > 0 and slope -3 for x0 < 0, and
    x1 plays no part.
    """
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 2))
    y = (X[:, 0] > 0).astype(int) if classifier else X[:, 0]
    net = (MLPClassifier if classifier else MLPRegressor)(hidden_layer_sizes=(2,), max_iter=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        net.fit(X, y)
    net.coefs_ = [np.array([[1.0, -1.0], [0.0, 0.0]]), np.array([[1.0], [3.0]])]
    net.intercepts_ = [np.zeros(2), np.array([0.5])]
    return (TrSKLearnClassifier if classifier else TrSKLearnRegressor)(net, name="hinge")


@pytest.fixture(scope="module")
def hinge():
    rng = np.random.default_rng(2)
    x0 = np.concatenate([rng.uniform(0.1, 2, 140), rng.uniform(-2, -0.1, 60)])
    df = pd.DataFrame({"x0": x0, "x1": rng.normal(size=200)})
    df["y"] = np.where(df["x0"] > 0, df["x0"], -3 * df["x0"]) + 0.5
    return half_split(df, False), hinge_network()


def test_relu_network_regions_are_the_planted_hinge(hinge):
    ds, model = hinge
    X, y, _ = ds.get_X_y_data("test")
    host = InterpretReLUDNN(model=model, dataset=ds)
    n, bias_weight, rows, counts, ymean, ystd = host.get_llm_statistics(X, y)
    positive = X[:, 0] > 0
    assert n == 2 and counts.tolist() == sorted([positive.sum(), (~positive).sum()],
                                                reverse=True)
    first = positive[rows[0][0]]  # the larger region comes first
    assert np.all(positive[rows[0]] == first) and np.all(positive[rows[1]] != first)
    slopes = {True: [0.5, 1.0, 0.0], False: [0.5, -3.0, 0.0]}
    np.testing.assert_allclose(bias_weight[0], slopes[bool(first)])
    np.testing.assert_allclose(bias_weight[1], slopes[not first])
    assert sorted(np.concatenate(rows).tolist()) == list(range(len(X)))
    np.testing.assert_allclose(ymean[0], np.mean(y[rows[0]]))
    np.testing.assert_allclose(ystd[1], np.std(y[rows[1]]))


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_relu_local_linear_models_reproduce_the_network(hinge):
    """Bias plus weights times x is the network's output on every row, for a fitted net too."""
    ds, _ = hinge
    X, y, _ = ds.get_X_y_data("train")
    net = MLPRegressor(hidden_layer_sizes=(8, 4), max_iter=300, random_state=0).fit(X, y.ravel())
    model = TrSKLearnRegressor(net, name="mlp")
    host = InterpretReLUDNN(model=model, dataset=ds)
    n, bias_weight, rows, counts, _, _ = host.get_llm_statistics(X, y)
    assert counts.sum() == len(X) and np.all(np.diff(counts) <= 0)
    for k in range(n):
        local = bias_weight[k, 0] + X[rows[k]] @ bias_weight[k, 1:]
        np.testing.assert_allclose(local, net.predict(X[rows[k]]), rtol=1e-9, atol=1e-12)
    names, scores, coefs, prediction = host.calculate_pointwise_linear(X[0])
    np.testing.assert_allclose(coefs @ X[0] + bias_weight[[k for k in range(n) if 0 in rows[k]][0],
                                                          0], net.predict(X[[0]]))


def test_relu_classifier_local_models_are_on_the_log_odds_scale():
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"x0": rng.normal(size=120), "x1": rng.normal(size=120)})
    df["y"] = (df["x0"] > 0).astype(int)
    ds = half_split(df, True)
    model = hinge_network(classifier=True)
    X, y, _ = ds.get_X_y_data("test")
    names, scores, coefs, prediction = InterpretReLUDNN(model=model, dataset=ds) \
        .calculate_pointwise_linear(X[0])
    logit = 0.5 + coefs @ X[0]
    np.testing.assert_allclose(1 / (1 + np.exp(-logit)), prediction)


def test_relu_reports_through_the_dispatcher(hinge):
    ds, model = hinge
    interpreter = Interpreter(ds, model)
    summary = interpreter.interpret_llm_summary(dataset="test")
    assert summary.key == "interpret_llm_summary"
    assert summary.table.columns.tolist() == ["LLM", "Count", "Response Mean", "Response Std",
                                              "Bias", "x0", "x1"]
    pc = interpreter.interpret_llm_pc(dataset="test")
    assert pc.table.shape == (2, 2) and pc.key == "interpret_llm_pc"
    lens = interpreter.interpret_textmodel_lens(dataset="test", feature=None)
    assert lens.key == "textmodel_lens" and lens.value["feature"] == "x0"  # the most important
    fi = interpreter.interpret_fi(dataset="test")
    assert fi.value["Name"][int(np.argmax(fi.value["Score"]))] == "x0"
    assert fi.value["Score"][1] == 0.0
    violin = interpreter.interpret_llm_violin(dataset="test", feature=None)
    X, _, _ = ds.get_X_y_data("test")
    assert sorted(set(violin.value["x0"])) == [-3.0, 1.0] and len(violin.value["x0"]) == len(X)
    one = interpreter.interpret_llm_violin(dataset="test", feature="x1")
    assert list(one.value) == ["x1"]
    local = interpreter.interpret_pointwise_linear(dataset="test", sample_index=0, centered=False)
    assert local.value["Coefficients"][0] in (1.0, -3.0)


@pytest.mark.parametrize("estimator, message", [
    (MLPRegressor(activation="tanh"), "not inherently interpretable"),
    (MLPRegressor(), "not fitted"),
])
def test_networks_the_interpreter_cannot_read(hinge, estimator, message):
    ds, _ = hinge
    with pytest.raises(ModelNotSupported, match=message):
        Interpreter(ds, TrSKLearnRegressor(estimator, name="net")).interpret_llm_summary(
            dataset="test")


def test_reports_a_model_cannot_serve(linear, hinge):
    ds, model = linear
    with pytest.raises(ModelNotSupported, match="interpret_llm_summary is not available"):
        Interpreter(ds, model).interpret_llm_summary(dataset="test")
    hds, net = hinge
    with pytest.raises(ModelNotSupported, match="interpret_coef is not available"):
        Interpreter(hds, net).interpret_coef(features=None)


def test_decision_tree_reports_through_the_suite(mlflow_store):
    from trelvo import AuditBench
    from trelvo.models import TrSplittreeRegressor

    ds = planted_linear(categorical=False)
    model = TrSplittreeRegressor(name="tree", max_depth=3).fit(ds.train_x, ds.train_y)
    ts = AuditBench(ds, model, name="tree-suite")
    tree = ts.interpret_global_tree()
    assert tree.key == "interpret_global_tree" and len(tree.table) == model.estimator.tree_.node_count
    local = ts.interpret_local_tree(sample_index=2)
    X, _, _ = ds.get_X_y_data("test")
    assert np.isclose(local.value["prediction"], model.predict(X[[2]])[0])
    fi = ts.interpret_fi()
    np.testing.assert_array_equal(fi.value["Score"], model.estimator.feature_importances_)
    with pytest.raises(ModelNotSupported, match="interpret_coef is not available"):
        ts.interpret_coef()


def coded_and_text_target():
    """One classification data set with its target coded 0/1 and the same data with "no"/"yes"."""
    coded = planted_linear(categorical=False, classification=True)
    raw = coded.raw_data
    raw["y"] = np.where(raw["y"] == 1, "yes", "no")
    return coded, half_split(raw, classification=True)


@pytest.mark.parametrize("cls", ["TrXGBClassifier", "TrLGBMClassifier", "TrCatBoostClassifier",
                                 "TrAdditivetreesClassifier"])
def test_boosted_models_of_a_text_target_read_like_their_zero_one_coding(mlflow_store, cls):
    import trelvo.models
    from trelvo import AuditBench

    coded, text = coded_and_text_target()
    reports = {}
    for ds in (coded, text):
        model = getattr(trelvo.models, cls)(n_estimators=30, max_depth=2)
        model.fit(ds.train_x, ds.train_y.ravel())
        ts = AuditBench(ds, model, name="text-%s" % cls)
        reports[ds is text] = [ts.interpret_local_ei(sample_index=4),
                               ts.interpret_pointwise_imp(sample_index=4),
                               ts.interpret_effects(features="x0")]
    label = text.get_X_y_data("test")[1][4, 0]
    for ours, theirs in zip(reports[True], reports[False]):
        pd.testing.assert_frame_equal(ours.table, theirs.table)
    for ours, theirs in zip(reports[True][:2], reports[False][:2]):
        predicted = theirs.options["title"]["text"].split(" | ")[0]
        assert ours.options["title"]["text"] == "%s | Actual: %s" % (predicted, label)


def test_decision_tree_path_of_a_text_target_reads_like_its_zero_one_coding(mlflow_store):
    from trelvo import AuditBench
    from trelvo.models import TrSplittreeClassifier

    coded, text = coded_and_text_target()
    reports = {}
    for ds in (coded, text):
        model = TrSplittreeClassifier(max_depth=3, random_state=0).fit(ds.train_x, ds.train_y.ravel())
        reports[ds is text] = AuditBench(ds, model, name="tree-text").interpret_local_tree(sample_index=4)
    label = text.get_X_y_data("test")[1][4, 0]
    ours, theirs = reports[True], reports[False]
    pd.testing.assert_frame_equal(ours.table, theirs.table)
    assert ours.value["actual"] == label and theirs.value["actual"] == float(label == "yes")
    predicted = theirs.options["title"]["subtext"].split(" | ")[0]
    assert ours.options["title"]["subtext"] == "%s | Actual: %s" % (predicted, label)
