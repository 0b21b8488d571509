"""The mixture-of-experts interpreter: per-expert reports, averaged effects, gating weights
and cluster analysis, on recording stand-ins, on a mixture assembled from fitted parts and
on the package's mixture models."""

from unittest import mock

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import mean_squared_error, r2_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from trelvo.exceptions import InvalidArgument
from trelvo.models import TrMoEClassifier, TrMoERegressor, TrXGBRegressor
from trelvo.testsuite.interpret import expertmix
from trelvo.testsuite.interpret.base import REPORTS, Interpreter
from trelvo.testsuite.interpret.expertmix import InterpretMoeFANOVA
from trelvo.utils.constants import CATEGORICAL, MIXED, NUMERICAL
from trelvo.utils.results import ValidationResult

from ..diagnose.conftest import half_split
from .stubs import StubData

FEATURES = ["x1", "x2", "g"]
SLOPES = {"low": 2.0, "high": -3.0}  # y = 2 x1 where g < 0, y = -3 x1 + 1 where g > 0


# -- stand-ins -------------------------------------------------------------------------------

class RecordingInterpreter:
    """An expert interpreter whose reports record their keywords and return tagged results."""

    def __init__(self, tag, mains=("x1", "x2", "g"), pairs=(), effects=None, grids=None):
        self.tag = tag
        self.mains, self.pairs = list(mains), list(pairs)
        self.effects = effects or {}
        self.grids = grids or {}
        self.calls = []

    def _result(self, report, kwargs, value=None):
        self.calls.append((report, kwargs))
        value = {"tag": self.tag, "report": report} if value is None else value
        return ValidationResult(key="expert-" + report, value=value,
                                table=pd.DataFrame({"tag": [self.tag]}),
                                options={"chart_id": "%s-%s" % (self.tag, report)})

    def run_ei(self, **kwargs):
        return self._result("run_ei", kwargs)

    def run_fi(self, **kwargs):
        return self._result("run_fi", kwargs)

    def run_pointwise_imp(self, **kwargs):
        return self._result("run_pointwise_imp", kwargs)

    def run_local_ei(self, **kwargs):
        return self._result("run_local_ei", kwargs)

    def get_main_effects(self):
        return list(self.mains)

    def get_interactions(self):
        return list(self.pairs)

    def run_effects(self, features, dataset, grid_size):
        name = " & ".join(features)
        if len(features) == 1:
            grid = self.grids.get(features[0], np.linspace(0.0, 1.0, 4))
            effect = self.effects.get(name, grid * (1.0 + len(self.tag)))
        else:
            grid = [self.grids.get(f, np.linspace(0.0, 1.0, 3)) for f in features]
            effect = self.effects.get(name, np.add.outer(grid[0], 10 * grid[1]))
        return self._result("run_effects", {"features": features, "dataset": dataset,
                                            "grid_size": grid_size},
                            value={"Value": grid, "Effect": effect, "Details": {}})


class RecordingExpert:
    def __init__(self, interpreter):
        self.interpreter = interpreter
        self.seen = []

    def interpret(self, dataset):
        self.seen.append(dataset)
        return self.interpreter


class LinearGate:
    """A binary gate: P(expert) = sigmoid(X @ coef + intercept), zero where ``zero(X)`` holds."""

    def __init__(self, coef, intercept=0.0, zero=None):
        self.coef, self.intercept, self.zero = np.asarray(coef, dtype=float), intercept, zero
        self.inputs = []

    def predict_proba(self, X):
        X = np.asarray(X, dtype=float)
        self.inputs.append(X.shape)
        p = 1.0 / (1.0 + np.exp(-(X @ self.coef + self.intercept)))
        if self.zero is not None:
            p = np.where(self.zero(X), 0.0, p)
        return np.column_stack([1.0 - p, p])


class StubMixture:
    """A mixture of recording experts with the given gates on columns ``cluster_idx``."""

    name = "stub-mixture"

    def __init__(self, interpreters, gates=None, cluster_idx=(2,)):
        self.estimators_ = {key: RecordingExpert(i) for key, i in interpreters.items()}
        self.pr_estimators_ = gates
        self.cluster_features_index_ = np.asarray(cluster_idx)


def planted_regimes(n=800, seed=0, classification=False):
    """x1, x2 and the gating feature g, which is in [-1, -0.3] or [0.3, 1]; y = 2 x1 where
    g < 0 and -3 x1 + 1 where g > 0 (for a classifier: the sign of that minus its median)."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x1": rng.uniform(-1, 1, n), "x2": rng.normal(size=n),
                       "g": rng.choice([-1.0, 1.0], n) * rng.uniform(0.3, 1.0, n)})
    signal = np.where(df["g"] < 0, 2.0 * df["x1"], -3.0 * df["x1"] + 1.0)
    signal = signal + 0.01 * rng.normal(size=n)
    df["y"] = (signal > np.median(signal)).astype(int) if classification else signal
    return half_split(df, classification)


class AssembledMixture:
    """A mixture assembled from fitted parts: k-means on the standardised cluster features,
    one logistic gate per cluster on the raw cluster features, one XGBoost expert per cluster."""

    name = "assembled-mixture"

    def __init__(self, ds, cluster_features=("g",), n_clusters=2):
        X, y = ds.train_x, ds.train_y.ravel()
        self.cluster_features_index_ = np.array([ds.feature_names.index(f)
                                                 for f in cluster_features])
        X_cluster = X[:, self.cluster_features_index_]
        self.scaler_ = StandardScaler().fit(X_cluster)
        kmeans = KMeans(n_clusters=n_clusters, n_init=10, random_state=0)
        kmeans.fit(self.scaler_.transform(X_cluster))
        self.n_clusters = n_clusters
        self.centroids_scaled_ = kmeans.cluster_centers_
        self.centroids_ = self.scaler_.inverse_transform(kmeans.cluster_centers_)
        self.estimators_, self.pr_estimators_ = {}, {}
        for k in range(n_clusters):
            rows = kmeans.labels_ == k
            self.estimators_[k] = TrXGBRegressor(n_estimators=100, learning_rate=0.3,
                                                 name="Expert %d" % k).fit(X[rows], y[rows])
            self.pr_estimators_[k] = make_pipeline(StandardScaler(), LogisticRegression(C=100.0))
            self.pr_estimators_[k].fit(X_cluster, rows.astype(int))

    def get_pr_weight(self, X):
        X_cluster = np.asarray(X)[:, self.cluster_features_index_]
        P = np.column_stack([gate.predict_proba(X_cluster)[:, -1]
                             for gate in self.pr_estimators_.values()])
        return P / P.sum(axis=1, keepdims=True), ["Expert %d" % k for k in self.pr_estimators_]

    def predict(self, X):
        weights, _ = self.get_pr_weight(X)
        return sum(weights[:, k] * expert.predict(X) for k, expert in self.estimators_.items())


def stub_data(n=12, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, (n, 3))
    y = X[:, 0].reshape(-1, 1)
    return StubData({"test": (X, y), "train": (X[::-1].copy(), y[::-1].copy())}, FEATURES)


def recording_mixture(ids=("a", "b"), gates=None, **kwargs):
    return StubMixture({key: RecordingInterpreter(str(key), **kwargs) for key in ids},
                       gates=gates)


def interpreters_of(model):
    return [expert.interpreter for expert in model.estimators_.values()]


@pytest.fixture(scope="module")
def regimes():
    return planted_regimes()


@pytest.fixture(scope="module")
def assembled(regimes):
    return regimes, AssembledMixture(regimes)


@pytest.fixture(scope="module")
def moe(regimes):
    model = TrMoERegressor(n_clusters=2, cluster_features=["g"], feature_names=FEATURES,
                           n_estimators=100, learning_rate=0.3)
    return regimes, model.fit(regimes.train_x, regimes.train_y.ravel())


def suite_call(ds, model, method, **kwargs):
    """The suite's interpretation ``method``: through the dispatcher for the package's
    mixtures, on the interpreter directly for the assembled one (the dispatcher knows the
    mixtures by class name)."""
    if type(model).__name__ in ("TrMoERegressor", "TrMoEClassifier"):
        return getattr(Interpreter(ds, model), method)(**kwargs)
    return getattr(InterpretMoeFANOVA(ds, model), REPORTS[method])(**kwargs)


def regime_of_cluster(model):
    """{cluster number: "low" or "high"}, by the sign of the centre's g."""
    g = list(model.cluster_features_index_).index(FEATURES.index("g"))
    return {k: "low" if model.centroids_[k][g] < 0 else "high" for k in range(model.n_clusters)}


# -- construction and the per-expert reports -------------------------------------------------

def test_each_expert_is_interpreted_once_and_results_follow_the_experts_order():
    ds = stub_data()
    model = recording_mixture(ids=("B", "A"))
    interp = InterpretMoeFANOVA(ds, model)
    for expert in model.estimators_.values():
        assert expert.seen == [ds]
    for _ in range(2):
        result = interp.run_ei()
        assert list(result.value) == list(result.table) == list(result.options) == ["B", "A"]
    assert [expert.seen for expert in model.estimators_.values()] == [[ds], [ds]]


def test_a_model_without_experts_is_refused():
    model = recording_mixture()
    model.estimators_ = None
    with pytest.raises(AttributeError, match="estimators_ is None"):
        InterpretMoeFANOVA(stub_data(), model)


PER_EXPERT = [
    ("run_ei", {}, "interpret_ei", {"dataset": "test"}),
    ("run_ei", {"dataset": "train"}, "interpret_ei", {"dataset": "train"}),
    ("run_fi", {}, "interpret_fi", {"dataset": "test"}),
    ("run_pointwise_imp", {}, "interpret_pointwise_imp",
     {"centered": True, "dataset": "test", "sample_index": 0}),
    ("run_pointwise_imp", {"sample_index": 3, "centered": False, "dataset": "train"},
     "interpret_pointwise_imp", {"centered": False, "dataset": "train", "sample_index": 3}),
    ("run_local_ei", {"sample_index": -1}, "interpret_local_ei",
     {"dataset": "test", "sample_index": -1}),
]


@pytest.mark.parametrize("report, kwargs, key, passed", PER_EXPERT)
def test_per_expert_reports_pass_the_arguments_and_regroup_by_expert(report, kwargs, key, passed):
    ds = stub_data()
    model = recording_mixture(ids=(1, 0))
    result = getattr(InterpretMoeFANOVA(ds, model), report)(**kwargs)
    assert (result.key, result.data, result.model) == (key, "stub-data", "stub-mixture")
    assert result.inputs == passed and list(result.inputs) == sorted(passed)
    for expert_id, interpreter in zip((1, 0), interpreters_of(model)):
        assert interpreter.calls == [(report, passed)]
        assert result.value[expert_id] == {"tag": str(expert_id), "report": report}
        assert result.table[expert_id]["tag"].tolist() == [str(expert_id)]
        assert result.options[expert_id]["chart_id"] == "%d-%s" % (expert_id, report)
    assert result.func is None


@pytest.mark.parametrize("report, kwargs", [
    ("run_ei", {"dataset": None}),
    ("run_fi", {"dataset": 1}),
    ("run_pointwise_imp", {"sample_index": True}),
    ("run_pointwise_imp", {"dataset": b"test"}),
    ("run_local_ei", {"dataset": None}),
    ("run_local_ei", {"sample_index": np.int64(1)}),
    ("run_effects", {"features": "x1", "grid_size": 10.0}),
    ("run_effects", {"features": "x1", "dataset": None}),
    ("run_effects_expertmix_average", {"features": "x1", "sample_size": True}),
    ("run_effects_expertmix_average", {"features": "x1", "random_state": np.int64(0)}),
    ("run_effects_expertmix_average", {"features": "x1", "grid_size": None}),
    ("run_local_expertmix_weights", {"sample_index": True}),
    ("run_local_expertmix_weights", {"dataset": None}),
    ("run_cluster_analysis", {"metric": 1}),
    ("run_cluster_analysis", {"dataset": None}),
])
def test_wrong_argument_types_are_refused_before_any_work(report, kwargs):
    ds = stub_data()
    model = recording_mixture()
    interp = InterpretMoeFANOVA(ds, model)
    name = [key for key in kwargs if key != "features"][0]
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        getattr(interp, report)(**kwargs)
    assert ds.reads == []
    assert all(interpreter.calls == [] for interpreter in interpreters_of(model))


def test_per_expert_reports_hold_each_experts_own_results(assembled):
    ds, model = assembled
    interp = InterpretMoeFANOVA(ds, model)
    fi, ei = interp.run_fi(dataset="train"), interp.run_ei()
    for expert_id, expert in model.estimators_.items():
        own = expert.interpret(ds)
        np.testing.assert_array_equal(fi.value[expert_id]["Score"],
                                      own.run_fi(dataset="train").value["Score"])
        np.testing.assert_array_equal(ei.value[expert_id]["Importance"],
                                      own.run_ei().value["Importance"])
        assert fi.options[expert_id]["title"]["text"] == "Feature Importance"


def test_each_experts_local_effect_importance_names_values_and_importance(assembled):
    ds, model = assembled
    local = InterpretMoeFANOVA(ds, model).run_local_ei(dataset="test", sample_index=4)
    row = ds.get_X_y_data(dataset="test")[0][4]
    position = {name: j for j, name in enumerate(ds.feature_names)}
    for expert_id, expert in model.estimators_.items():
        value, table = local.value[expert_id], local.table[expert_id]
        assert list(value) == ["Name", "Importance", "Values"]
        expected = [row[position[name]] if " & " not in name
                    else [row[position[part]] for part in name.split(" & ")]
                    for name in value["Name"]]
        assert value["Values"] == expected and any(" & " in n for n in value["Name"])
        # the expert's margin: its intercept plus the local importances
        np.testing.assert_allclose(expert.trelvo_intercept_ + np.sum(value["Importance"]),
                                   expert.predict(row[None, :]), rtol=1e-5, atol=1e-5)
        assert list(table.columns) == ["Name", "Values", "Importance"]
        assert table["Values"].tolist() == expected


# -- effect curves per expert ----------------------------------------------------------------

def test_one_feature_as_a_name_or_a_tuple_makes_the_same_calls_and_the_overlay():
    results = {}
    for features in ("x2", ("x2",)):
        model = recording_mixture()
        results[features] = InterpretMoeFANOVA(stub_data(), model).run_effects(features=features)
        for interpreter in interpreters_of(model):
            assert interpreter.calls == [("run_effects", {"features": ("x2",), "dataset": "test",
                                                          "grid_size": 100})]
    for features, result in results.items():
        assert result.key == "interpret_effects"
        assert result.inputs == {"dataset": "test", "features": features, "grid_size": 100}
        assert list(result.options) == ["a", "b", "all"]


def test_a_pair_reaches_the_experts_in_column_order_without_an_overlay():
    model = recording_mixture()
    result = InterpretMoeFANOVA(stub_data(), model).run_effects(features=("g", "x1"),
                                                                dataset="train", grid_size=7)
    for interpreter in interpreters_of(model):
        assert interpreter.calls == [("run_effects", {"features": ("x1", "g"),
                                                      "dataset": "train", "grid_size": 7})]
    assert list(result.options) == ["a", "b"]
    assert result.inputs["features"] == ("g", "x1")


def test_a_name_given_twice_is_a_pair_for_the_experts_without_an_overlay():
    model = recording_mixture()
    result = InterpretMoeFANOVA(stub_data(), model).run_effects(features=("x2", "x2"))
    for interpreter in interpreters_of(model):
        assert interpreter.calls == [("run_effects", {"features": ("x2", "x2"),
                                                      "dataset": "test", "grid_size": 100})]
    assert list(result.options) == ["a", "b"]


def test_the_overlay_draws_one_line_per_expert():
    grid = np.linspace(-1, 1, 4)
    effects = {"B": grid ** 2, "A": -grid}
    model = StubMixture({key: RecordingInterpreter(key, effects={"x1": e}, grids={"x1": grid})
                         for key, e in effects.items()})
    chart = InterpretMoeFANOVA(stub_data(), model).run_effects(features="x1").options["all"]
    assert [s["name"] for s in chart["series"]] == ["B", "A"]
    for series, effect in zip(chart["series"], effects.values()):
        assert series["type"] == "line"
        np.testing.assert_allclose(np.array(series["data"]), np.column_stack([grid, effect]))
    assert chart["title"]["text"] == chart["xAxis"][0]["name"] == "x1"
    assert chart["tooltip"]["precision"] == 4 and chart["legend"]["show"] is True


@pytest.mark.parametrize("features, error", [
    ("nope", InvalidArgument),
    (["x1"], InvalidArgument),
    (("x1", "x2", "g"), InvalidArgument),
    ((1,), InvalidArgument),
    ((), InvalidArgument),
    (None, TypeError),
    ((("x1",),), ValueError),
])
@pytest.mark.parametrize("report", ["run_effects", "run_effects_expertmix_average"])
def test_invalid_features_are_refused_before_any_expert_runs(report, features, error):
    ds = stub_data()
    model = recording_mixture(gates={})
    with pytest.raises(error):
        getattr(InterpretMoeFANOVA(ds, model), report)(features=features)
    assert all(interpreter.calls == [] for interpreter in interpreters_of(model))
    assert ds.reads == []


def test_a_model_with_no_experts_gives_empty_reports():
    interp = InterpretMoeFANOVA(stub_data(), StubMixture({}))
    for report in ("run_ei", "run_fi", "run_pointwise_imp", "run_local_ei"):
        result = getattr(interp, report)()
        assert result.value == result.table == result.options == {}
    result = interp.run_effects(features="x1")
    assert result.value == result.table == {}
    assert list(result.options) == ["all"] and result.options["all"]["series"] == []


# -- the chart builders ----------------------------------------------------------------------

@pytest.mark.parametrize("feature_type, series_type", [(NUMERICAL, "line"), (CATEGORICAL, "bar")])
def test_the_one_feature_chart(feature_type, series_type):
    ticks, scores = np.array([[1.0], [2.0], [3.0]]), np.array([[0.5], [-0.5], [2.0]])
    chart = InterpretMoeFANOVA._visualize_main_effects(scores, ticks, "x1", feature_type)
    series = chart["series"][0]
    assert series["type"] == series_type
    if feature_type == NUMERICAL:
        np.testing.assert_allclose(series["data"], np.column_stack([ticks, scores]))
    else:
        assert [item["value"][1] for item in series["data"]] == [0.5, -0.5, 2.0]
        assert chart["xAxis"][0]["type"] == "category"  # vertical bars
    assert chart["xAxis"][0]["show"] is False
    assert chart["yAxis"][0]["axisLine"] == {"show": False}
    assert chart["title"]["text"] == chart["xAxis"][0]["name"] == "x1"
    assert chart["tooltip"]["precision"] == 4


def test_the_overlay_leaves_out_experts_without_scores_and_copes_with_none_at_all():
    scores = {0: np.array([1.0, 2.0]), 1: None, 2: np.array([3.0, 4.0])}
    ticks = {0: np.array([0.0, 1.0]), 2: np.array([0.0, 1.0])}
    labels = {0: np.array([0, 0]), 2: np.array([2, 2])}
    chart = InterpretMoeFANOVA._visualize_main_effects_multi(scores, ticks, labels, "x1",
                                                             CATEGORICAL)
    assert [s["name"] for s in chart["series"]] == ["0", "2"]
    assert all(s["type"] == "bar" for s in chart["series"])
    empty = InterpretMoeFANOVA._visualize_main_effects_multi({0: None}, {}, {}, "x1", NUMERICAL)
    assert empty["series"] == [] and empty["title"]["text"] == "x1"
    assert empty["legend"]["show"] is True


@pytest.mark.parametrize("builder, args", [
    ("_visualize_main_effects", ([1.0], [1.0], "x1", MIXED)),
    ("_visualize_main_effects_multi", ({}, {}, {}, "x1", MIXED)),
])
def test_chart_builders_refuse_feature_types_without_a_chart(builder, args):
    with pytest.raises(InvalidArgument, match="numerical or categorical"):
        getattr(InterpretMoeFANOVA, builder)(*args)


def test_the_heat_map_puts_row_i_at_x_position_i_with_ascending_labels():
    outputs = np.arange(6.0).reshape(2, 3)
    chart = InterpretMoeFANOVA._visualize_interactions("a & b", ("a", "b"), outputs,
                                                       [0.0, 1.0, 10.0, 30.0])
    assert chart["series"][0]["data"] == [[i, j, outputs[i, j]] for i in range(2)
                                          for j in range(3)]
    assert chart["xAxis"][0]["data"] == ["0", "1"]
    assert chart["yAxis"][0]["data"] == ["10", "20", "30"]
    assert (chart["xAxis"][0]["name"], chart["yAxis"][0]["name"]) == ("a", "b")
    assert chart["title"]["text"] == "a & b" and chart["tooltip"]["precision"] == 4
    assert chart["xAxis"][0]["show"] is True and chart["yAxis"][0]["show"] is True


# -- gating-weighted average effects ---------------------------------------------------------

def per_cell_average(XX, cluster_idx, gates, features_idx, grids, effects):
    """The average effect cell by cell: the gates called on the sample at every grid point,
    rows whose probabilities sum to zero left out of that point's mean.

    Returns (average, whether any row was left out), or None when a grid point keeps no row.
    """
    XX = np.array(XX, dtype=float, copy=True)
    shape = tuple(len(grid) for grid in grids)
    out = np.zeros(shape)
    left_out = False
    for cell in np.ndindex(*shape):
        for axis, fidx in enumerate(features_idx):
            XX[:, fidx] = grids[axis][cell[axis]]
        X_cluster = XX[:, cluster_idx]
        P = np.column_stack([gate.predict_proba(X_cluster)[:, -1] for gate in gates])
        sums = P.sum(axis=1)
        keep = sums > 0
        if not keep.any():
            return None
        left_out = left_out or not keep.all()
        weight = (P[keep] / sums[keep, None]).mean(axis=0)
        effect = [0.0 if e is None else float(np.ravel(e[cell])[0]) for e in effects]
        out[cell] = np.average(effect, weights=weight)
    return out, left_out


def effect_mixture(X, grids, effects, gates, cluster_idx):
    """Data of rows X and a mixture whose expert k has effect ``effects[k]`` (None: not held)."""
    names = ["f%d" % i for i in range(X.shape[1])]
    ds = StubData({"test": (X, X[:, :1])}, names)
    interpreters = {}
    for k, effect in enumerate(effects):
        held = {} if effect is None else {"effect": effect}
        interpreters[k] = EffectInterpreter(held, grids)
    model = StubMixture(interpreters, gates=dict(enumerate(gates)), cluster_idx=cluster_idx)
    return ds, model


class EffectInterpreter:
    """An expert that holds one effect (of the features its grids name), or none."""

    def __init__(self, held, grids):
        self.held, self.grids = held, grids
        self.calls = []

    def get_main_effects(self):
        return [next(iter(self.grids))] if self.held and len(self.grids) == 1 else []

    def get_interactions(self):
        return [" & ".join(self.grids)] if self.held and len(self.grids) == 2 else []

    def run_effects(self, features, dataset, grid_size):
        self.calls.append(features)
        grid = list(self.grids.values())
        value = {"Value": grid[0] if len(grid) == 1 else grid, "Effect": self.held["effect"]}
        return ValidationResult(key="interpret_effect", value=value)


@st.composite
def mixtures(draw):
    n_features = draw(st.integers(2, 4))
    n_rows = draw(st.integers(1, 25))
    X = draw(st.lists(st.lists(st.floats(-2, 2), min_size=n_features, max_size=n_features),
                      min_size=n_rows, max_size=n_rows))
    X = np.array(X, dtype=float)
    cluster_idx = draw(st.lists(st.integers(0, n_features - 1), min_size=1, max_size=3,
                                unique=True))
    pair = draw(st.booleans())
    features_idx = sorted(draw(st.lists(st.integers(0, n_features - 1), min_size=1 + pair,
                                        max_size=1 + pair, unique=True)))
    grids = [np.sort(np.array(draw(st.lists(st.floats(-2, 2), min_size=1, max_size=5,
                                            unique=True)))) for _ in features_idx]
    shape = tuple(len(grid) for grid in grids)
    n_gates = draw(st.integers(1, 4))
    effects = []
    for _ in range(n_gates):
        held = draw(st.booleans()) or not effects or all(e is None for e in effects)
        effects.append(draw(st.lists(st.floats(-5, 5), min_size=int(np.prod(shape)),
                                     max_size=int(np.prod(shape)))) if held else None)
    effects = [None if e is None else np.array(e).reshape(shape) for e in effects]
    cut = draw(st.floats(-2.5, 2.5))
    gates = []
    for _ in range(n_gates):
        coef = draw(st.lists(st.floats(-3, 3), min_size=len(cluster_idx),
                             max_size=len(cluster_idx)))
        # Every gate gives 0 where the first gating column exceeds ``cut``.
        gates.append(LinearGate(coef, draw(st.floats(-1, 1)), zero=lambda Z, c=cut: Z[:, 0] > c))
    sample_size = draw(st.integers(1, 30))
    gate_rows = draw(st.integers(1, 60))
    return X, cluster_idx, features_idx, grids, effects, gates, sample_size, gate_rows


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=mixtures(), random_state=st.integers(0, 2**32 - 1))
def test_the_average_matches_the_per_cell_reference(case, random_state):
    X, cluster_idx, features_idx, grids, effects, gates, sample_size, gate_rows = case
    X_before = X.copy()
    names = ["f%d" % i for i in range(X.shape[1])]
    ds, model = effect_mixture(X, {names[i]: g for i, g in zip(features_idx, grids)}, effects,
                               gates, cluster_idx)
    features = tuple(names[i] for i in features_idx)
    if X.shape[0] > sample_size:
        np.random.seed(random_state)
        subidx = np.random.choice(X.shape[0], sample_size, replace=False)
    else:
        subidx = np.arange(X.shape[0])
    expected = per_cell_average(X[subidx], cluster_idx, gates, features_idx, grids, effects)
    interp = InterpretMoeFANOVA(ds, model)
    with mock.patch.object(expertmix, "_GATE_ROWS", gate_rows):
        if expected is None:
            with pytest.raises(ValueError, match="sum to zero"):
                interp.run_effects_expertmix_average(features=features, sample_size=sample_size,
                                                     random_state=random_state)
            return
        result = interp.run_effects_expertmix_average(features=features[::-1],
                                                      sample_size=sample_size,
                                                      random_state=random_state)
    np.testing.assert_array_equal(X, X_before)  # the caller's rows are not written to
    expected, left_out = expected
    np.testing.assert_allclose(result.value["Effect"], expected, rtol=1e-12, atol=1e-12)
    assert ("Message" in result.value) == left_out
    assert result.value["Effect"].shape == tuple(len(grid) for grid in grids)


def gating_case(n=30, seed=1):
    """Rows of three features and three gates on columns 0 and 2 (x1 and g)."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, (n, 3))
    gates = [LinearGate([1.0, -1.0]), LinearGate([-2.0, 0.5], 0.3), LinearGate([0.2, 1.5])]
    return X, gates


@pytest.mark.parametrize("features, gate_calls", [
    (("x1", "g"), 5),   # both feed the gates: one call per grid row of x1
    (("g", "x1"), 5),   # given the other way round: the same
    (("x1", "x2"), 1),  # x2 feeds no gate, the weights vary along x1 only: one call
    (("x2",), 1),       # no gating feature: the weights are computed once
    (("g",), 1),        # one gating feature: every grid point in one call
])
def test_gate_calls_per_grid_row_and_once_without_gating_features(features, gate_calls):
    X, gates = gating_case()
    grids = {"x1": np.linspace(-1, 1, 5), "x2": np.linspace(-1, 1, 4), "g": np.linspace(0, 1, 6)}
    ordered = [f for f in FEATURES if f in features]
    shape = tuple(len(grids[f]) for f in ordered)
    interpreter = EffectInterpreter({"effect": np.ones(shape)}, {f: grids[f] for f in ordered})
    ds = StubData({"test": (X, X[:, :1])}, FEATURES)
    model = StubMixture({0: interpreter, 1: interpreter, 2: interpreter},
                        gates=dict(enumerate(gates)), cluster_idx=(0, 2))
    with mock.patch.object(expertmix, "_GATE_ROWS", len(X) * len(grids["g"])):
        InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features=features)
    for gate in gates:
        assert len(gate.inputs) == gate_calls


def test_the_pair_table_and_heat_map_follow_the_ascending_grids_in_column_order():
    X, gates = gating_case()
    grids = {"x1": np.linspace(-1, 1, 5), "g": np.linspace(0, 1, 3)}
    effects = [np.add.outer(grids["x1"], 10 * grids["g"]), None, -np.ones((5, 3))]
    ds = StubData({"test": (X, X[:, :1])}, FEATURES)
    model = StubMixture({k: EffectInterpreter({} if e is None else {"effect": e}, grids)
                         for k, e in enumerate(effects)}, gates=dict(enumerate(gates)),
                        cluster_idx=(0, 2))
    result = InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features=("g", "x1"),
                                                                          grid_size=9)
    expected, _ = per_cell_average(X, [0, 2], gates, [0, 2], [grids["x1"], grids["g"]],
                                   effects)
    assert result.key == "interpret_effects_expertmix_average"
    assert result.inputs == {"dataset": "test", "features": ("g", "x1"), "grid_size": 9,
                             "random_state": 0, "sample_size": 5000}
    assert list(result.inputs) == ["dataset", "features", "grid_size", "random_state",
                                   "sample_size"]
    np.testing.assert_allclose(result.value["Effect"], expected, rtol=1e-12)
    np.testing.assert_array_equal(result.value["Value"][0], grids["x1"])
    table = result.table
    assert (table.index.name, table.columns.name) == ("x1", "g")
    np.testing.assert_array_equal(table.index, grids["x1"])
    np.testing.assert_array_equal(table.columns, grids["g"])
    np.testing.assert_allclose(table.to_numpy(), expected, rtol=1e-12)
    chart = result.options
    assert chart["title"]["text"] == "x1 & g"
    assert (chart["xAxis"][0]["name"], chart["yAxis"][0]["name"]) == ("x1", "g")
    np.testing.assert_allclose([float(t) for t in chart["xAxis"][0]["data"]], grids["x1"])
    np.testing.assert_allclose([float(t) for t in chart["yAxis"][0]["data"]], grids["g"])
    cells = {(i, j): v for i, j, v in chart["series"][0]["data"]}
    for (i, j), v in cells.items():
        assert v == pytest.approx(expected[i, j], rel=1e-12)
    # The held pair contributes with its weight, the expert without it 0 with its own.
    assert not np.allclose(expected, effects[0])


def test_the_average_heat_map_is_labelled_with_uneven_grids():
    X, gates = gating_case()
    # category levels 0, 1, 5 and an uneven numerical grid: no even range labels them
    grids = {"x1": np.array([-1.0, -0.9, 1.0]), "g": np.array([0.0, 1.0, 5.0])}
    effects = [np.add.outer(grids["x1"], grids["g"]), -np.ones((3, 3)), np.ones((3, 3))]
    ds = StubData({"test": (X, X[:, :1])}, FEATURES)
    model = StubMixture({k: EffectInterpreter({"effect": e}, grids)
                         for k, e in enumerate(effects)}, gates=dict(enumerate(gates)),
                        cluster_idx=(0, 2))
    result = InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features=("x1", "g"))
    chart = result.options
    assert chart["xAxis"][0]["data"] == ["-1", "-0.9", "1"]
    assert chart["yAxis"][0]["data"] == ["0", "1", "5"]
    assert list(result.table.columns) == [0.0, 1.0, 5.0]


def test_rows_whose_probabilities_sum_to_zero_are_left_out_and_counted():
    X, gates = gating_case()
    zero = X[:, 2] > 0.5  # by g, which the grid of x1 leaves as it is: zero at every point
    for gate in gates:
        gate.zero = lambda Z: np.isin(Z[:, 1], X[zero, 2])
    grids = {"x1": np.linspace(-1, 1, 4)}
    interpreters = {k: EffectInterpreter({"effect": grids["x1"] * (k + 1)}, grids)
                    for k in range(3)}
    ds = StubData({"test": (X, X[:, :1])}, FEATURES)
    model = StubMixture(interpreters, gates=dict(enumerate(gates)), cluster_idx=(0, 2))
    result = InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features="x1")
    expected, _ = per_cell_average(X[~zero], [0, 2], gates, [0], [grids["x1"]],
                                   [grids["x1"] * (k + 1) for k in range(3)])
    np.testing.assert_allclose(result.value["Effect"], expected, rtol=1e-12)
    assert np.all(np.isfinite(result.value["Effect"]))
    assert result.value["Message"] == (
        "%d of the %d sampled rows have gate probabilities that sum to zero at 4 of the 4 grid "
        "points; they are left out of the gating weights there." % (zero.sum(), len(X)))
    assert list(result.table.columns) == ["Value", "Effect"]

    for gate in gates:
        gate.zero = lambda Z: np.ones(len(Z), dtype=bool)
    with pytest.raises(ValueError, match="sum to zero"):
        InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features="x1")


def test_a_full_sample_has_no_message():
    X, gates = gating_case()
    grids = {"g": np.linspace(0, 1, 3)}
    ds = StubData({"test": (X, X[:, :1])}, FEATURES)
    model = StubMixture({k: EffectInterpreter({"effect": grids["g"]}, grids) for k in range(3)},
                        gates=dict(enumerate(gates)), cluster_idx=(0, 2))
    result = InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features="g")
    assert list(result.value) == ["Value", "Effect"]
    # Every expert holds the same curve: any weights average to it.
    np.testing.assert_allclose(result.value["Effect"], grids["g"], rtol=1e-12, atol=1e-15)


def test_sampling_reseeds_numpys_generator_only_when_the_split_is_larger():
    X, gates = gating_case(n=30)
    grids = {"x1": np.linspace(-1, 1, 3)}
    ds = StubData({"test": (X, X[:, :1])}, FEATURES)
    model = StubMixture({k: EffectInterpreter({"effect": grids["x1"]}, grids) for k in range(3)},
                        gates=dict(enumerate(gates)), cluster_idx=(0, 2))
    interp = InterpretMoeFANOVA(ds, model)
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    interp.run_effects_expertmix_average(features="x1", sample_size=30, random_state=7)
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    assert gates[0].inputs[-1] == (30 * 3, 2)

    first = interp.run_effects_expertmix_average(features="x1", sample_size=29, random_state=7)
    after = np.random.get_state()[1].copy()
    np.random.seed(7)
    np.random.choice(30, 29, replace=False)
    np.testing.assert_array_equal(after, np.random.get_state()[1])
    assert gates[0].inputs[-1] == (29 * 3, 2)
    second = interp.run_effects_expertmix_average(features="x1", sample_size=29, random_state=7)
    np.testing.assert_array_equal(first.value["Effect"], second.value["Effect"])


def test_an_effect_that_no_expert_holds_is_refused_before_reading_data():
    ds = stub_data()
    model = recording_mixture(pairs=["x1 & x2"], gates={})
    interp = InterpretMoeFANOVA(ds, model)
    with pytest.raises(ValueError, match="This effect does not exist."):
        interp.run_effects_expertmix_average(features=("x1", "g"))
    assert ds.reads == []
    with pytest.raises(ValueError, match="This effect does not exist."):
        InterpretMoeFANOVA(ds, StubMixture({}, gates={})).run_effects_expertmix_average("x1")
    # a name given twice asks for "x1 & x1", which no expert holds, not for the main effect
    model = recording_mixture(gates={})
    with pytest.raises(ValueError, match="^This effect does not exist.$"):
        InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features=("x1", "x1"))
    assert ds.reads == [] and all(i.calls == [] for i in interpreters_of(model))


def test_gates_and_experts_must_pair_up():
    X, gates = gating_case()
    grids = {"x1": np.linspace(-1, 1, 3)}
    ds = StubData({"test": (X, X[:, :1])}, FEATURES)
    model = StubMixture({k: EffectInterpreter({"effect": grids["x1"]}, grids) for k in range(2)},
                        gates=dict(enumerate(gates)), cluster_idx=(0, 2))
    with pytest.raises(ValueError, match="3 gates for 2 experts"):
        InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features="x1")
    model.pr_estimators_ = None
    with pytest.raises(AttributeError, match="pr_estimators_ is None"):
        InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features="x1")
    assert ds.reads == []


def test_a_categorical_feature_gets_one_bar_per_category():
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.uniform(size=20), rng.integers(0, 3, 20).astype(float),
                         rng.uniform(size=20)])
    grids = {"x2": np.array([0.0, 1.0, 2.0])}
    ds = StubData({"test": (X, X[:, :1])}, FEATURES, [NUMERICAL, CATEGORICAL, NUMERICAL])
    model = StubMixture({0: EffectInterpreter({"effect": [[1.0], [2.0], [4.0]]}, grids)},
                        gates={0: LinearGate([1.0])}, cluster_idx=(2,))
    result = InterpretMoeFANOVA(ds, model).run_effects_expertmix_average(features="x2")
    np.testing.assert_allclose(result.value["Effect"], [1.0, 2.0, 4.0])  # one expert: weight 1
    assert result.options["series"][0]["type"] == "bar"
    assert len(result.table) == 3


# -- local expert weights --------------------------------------------------------------------

class WeightModel:
    name = "weights"

    def __init__(self):
        self.seen = []

    def get_pr_weight(self, X):
        self.seen.append(np.array(X))
        w = np.array([[0.25, 0.75]]) if X[0, 0] > 0 else np.array([[0.9, 0.1]])
        return w, ["Expert 0", "Expert 1"]


@pytest.mark.parametrize("kwargs, title, row", [
    ({}, "Weights for test Data with Index 0", 0),
    ({"dataset": "train", "sample_index": -1}, "Weights for train Data with Index -1", -1),
])
def test_local_weights_of_one_sample(kwargs, title, row):
    ds = stub_data()
    model = WeightModel()
    model.estimators_ = {}
    result = InterpretMoeFANOVA(ds, model).run_local_expertmix_weights(**kwargs)
    X = ds.splits[kwargs.get("dataset", "test")][0]
    np.testing.assert_array_equal(model.seen[0], X[[row]])
    weights, _ = model.get_pr_weight(X[[row]])
    assert result.key == "interpret_local_expertmix_weights"
    assert result.inputs == {"dataset": kwargs.get("dataset", "test"),
                             "sample_index": kwargs.get("sample_index", 0)}
    assert list(result.value) == ["name", "weight", "feature_name", "feature_value"]
    assert result.value["name"] == ["Expert 0", "Expert 1"]
    np.testing.assert_array_equal(result.value["weight"], weights.ravel())
    np.testing.assert_array_equal(result.value["feature_value"], X[row])
    assert result.value["feature_name"] == FEATURES
    assert result.table is None
    chart = result.options
    assert chart["title"]["text"] == title
    assert [item["value"] for item in chart["series"][0]["data"]] == [
        ["Expert 0", weights[0, 0]], ["Expert 1", weights[0, 1]]]
    assert (chart["xAxis"][0]["name"], chart["yAxis"][0]["name"]) == ("Cluster ID", "Weights")
    assert chart["tooltip"]["precision"] == 4


def test_local_weights_outside_the_split_raise_an_index_error():
    model = WeightModel()
    model.estimators_ = {}
    with pytest.raises(IndexError):
        InterpretMoeFANOVA(stub_data(n=5), model).run_local_expertmix_weights(sample_index=5)


# -- cluster analysis ------------------------------------------------------------------------

class IdentityScaler:
    def transform(self, X):
        return np.asarray(X, dtype=float)


class GeometryModel:
    """Clusters by the distance of column 0 to ``centres``; predicts 2 * column 0 (a
    regressor), or P(class 1) = column 2 (a classifier)."""

    name = "geometry"

    def __init__(self, centres):
        self.estimators_ = {}
        self.cluster_features_index_ = [0]
        self.scaler_ = IdentityScaler()
        self.centroids_scaled_ = np.asarray(centres, dtype=float).reshape(-1, 1)
        self.centroids_ = self.centroids_scaled_ * 10
        self.n_clusters = len(centres)

    def predict(self, X):
        return 2.0 * np.asarray(X)[:, 0]

    def predict_proba(self, X):
        p = np.asarray(X)[:, 2]
        return np.column_stack([1 - p, p])


class WeightedData(StubData):
    def __init__(self, X, y, weights=None, task_type="Regression"):
        super().__init__({"test": (X, y)}, FEATURES)
        self.weights, self.task_type = weights, task_type

    def get_X_y_data(self, dataset="test"):
        X, y, _ = super().get_X_y_data(dataset)
        return X, y, self.weights


def geometry_data(weights=False, task_type="Regression"):
    # Column 0 puts rows 0-2 near centre 0, rows 3-5 near centre 1; row 6 lies exactly half
    # way between centres 1 and 2; nothing is near centre 3.
    x0 = np.array([0.0, 0.1, -0.1, 1.0, 1.1, 0.9, 1.5])
    y = np.array([0.0, 0.5, -0.1, 2.0, 2.0, 1.0, 3.5]).reshape(-1, 1)
    p = np.array([0.2, 0.8, 0.4, 0.3, 0.6, 0.9, 0.5])
    if task_type == "Classification":
        y = np.array([0, 1, 0, 1, 1, 1, 1]).reshape(-1, 1)  # cluster 1 (rows 3-6) is all class 1
    X = np.column_stack([x0, np.zeros(7), p])
    w = np.array([1.0, 2.0, 3.0, 1.0, 0.5, 2.0, 4.0]) if weights else None
    return WeightedData(X, y, w, task_type)


def bar_series(chart):
    """The score bars and the size bars of the cluster chart."""
    return [s for s in chart["series"] if s["type"] == "bar"]


def bar_labels(result):
    """The cluster labels of the score bars, in drawn order."""
    return [item["name"] for item in bar_series(result.options["cluster_performance"])[0]["data"]]


def test_cluster_analysis_assigns_rows_to_the_nearest_centre_and_scores_each_cluster():
    ds = geometry_data(weights=True)
    model = GeometryModel([0.0, 1.0, 2.0, 50.0])
    result = InterpretMoeFANOVA(ds, model).run_cluster_analysis()
    X, y, w = ds.get_X_y_data()
    prediction = 2.0 * X[:, 0]
    members = {0: [0, 1, 2], 1: [3, 4, 5, 6], 2: [], 3: []}  # the tie at row 6 goes to 1
    assert result.key == "interpret_cluster_analysis"
    assert result.inputs == {"dataset": "test", "metric": None}
    assert list(result.value) == [0, 1, 2, 3]
    for k, rows in members.items():
        record = result.value[k]
        assert list(record) == ["score", "size", "center", "data_info"]
        assert record["size"] == len(rows) and type(record["size"]) is int
        np.testing.assert_array_equal(record["center"], model.centroids_[k])
        assert record["data_info"] == {
            "dataset1": "test", "dataset2": "test", "sample_idx1": rows,
            "sample_idx2": [i for i in range(7) if i not in rows],
            "name1": "Cluster-%d" % k, "name2": "Remaining"}
        if rows:
            assert record["score"] == pytest.approx(
                mean_squared_error(y[rows, 0], prediction[rows], sample_weight=w[rows]))
        else:
            assert np.isnan(record["score"])
    table = result.table
    assert list(table.columns) == ["MSE", "Size"] and list(table.index) == [0, 1, 2, 3]
    assert table["Size"].tolist() == [3.0, 4.0, 0.0, 0.0] and table["Size"].dtype == float

    chart = result.options["cluster_performance"]
    assert chart["title"]["text"] == "Cluster Performance"
    up, down = bar_series(chart)
    # Lower is better: the clusters without a score first, then the largest error first.
    assert result.value[1]["score"] > result.value[0]["score"]
    labels = [item["name"] for item in up["data"]]
    assert labels == ["3", "2", "1", "0"]
    assert [item["name"] for item in down["data"]] == labels
    assert [item["value"][1] for item in down["data"]] == [0.0, 0.0, 4.0, 3.0]
    overall = mean_squared_error(y[:, 0], prediction, sample_weight=w)
    lines = [s for s in chart["series"] if s.get("markLine")]
    assert lines[0]["markLine"]["data"] == [{"yAxis": pytest.approx(overall)}]
    assert lines[0]["markLine"]["lineStyle"]["type"] == "dashed"
    assert lines[0]["markLine"]["lineStyle"]["color"] == "red"


def test_cluster_analysis_lists_the_worst_cluster_first_whichever_way_is_better():
    ds = geometry_data()
    model = GeometryModel([0.0, 1.0, 50.0])
    for metric, higher_better in (("R2", True), ("MAE", False)):
        result = InterpretMoeFANOVA(ds, model).run_cluster_analysis(metric=metric)
        assert result.inputs["metric"] == metric
        labels = bar_labels(result)
        s = [result.value[k]["score"] for k in (0, 1)]
        if higher_better:
            assert labels == ["%d" % k for k in np.argsort(s)] + ["2"]  # no score: last
        else:
            assert labels == ["2"] + ["%d" % k for k in np.argsort(s)[::-1]]  # no score: first
    r2 = InterpretMoeFANOVA(ds, model).run_cluster_analysis(metric="R2").value[0]["score"]
    X, y, _ = ds.get_X_y_data()
    assert r2 == pytest.approx(r2_score(y[:3, 0], 2.0 * X[:3, 0]))


def test_one_cluster_scores_as_the_whole_split():
    ds = geometry_data(weights=True)
    result = InterpretMoeFANOVA(ds, GeometryModel([0.3])).run_cluster_analysis(metric="MSE")
    chart = result.options["cluster_performance"]
    line = [s for s in chart["series"] if s.get("markLine")][0]
    assert result.value[0]["data_info"]["sample_idx2"] == []
    assert result.value[0]["score"] == pytest.approx(line["markLine"]["data"][0]["yAxis"])


@pytest.mark.filterwarnings("ignore:Only one class is present")
def test_a_classification_cluster_of_one_class_has_no_auc():
    ds = geometry_data(task_type="Classification")
    result = InterpretMoeFANOVA(ds, GeometryModel([0.0, 1.0])).run_cluster_analysis()
    assert list(result.table.columns) == ["AUC", "Size"]
    assert np.isnan(result.value[1]["score"]) and result.value[1]["size"] == 4
    assert result.value[0]["score"] == 1.0  # rows 0-2: p .2 .8 .4 for the classes 0 1 0
    labels = bar_labels(result)
    assert labels == ["0", "1"]  # higher is better: the cluster without a score last


def test_an_unknown_metric_name_is_refused():
    with pytest.raises(ValueError, match="Invalid metric name encountered."):
        InterpretMoeFANOVA(geometry_data(), GeometryModel([0.0])).run_cluster_analysis(
            metric="mse")


# -- the package's mixture models and the assembled one, end to end ---------------------------

@pytest.mark.parametrize("fixture", ["assembled", "moe"])
def test_each_expert_carries_its_regimes_slope_and_the_clusters_split_the_regimes(fixture,
                                                                                   request):
    ds, model = request.getfixturevalue(fixture)
    regime = regime_of_cluster(model)
    assert sorted(regime.values()) == ["high", "low"]
    effects = suite_call(ds, model, "interpret_effects", features="x1", grid_size=50)
    for k, value in effects.value.items():
        slope = np.polyfit(value["Value"], np.ravel(value["Effect"]), 1)[0]
        assert slope == pytest.approx(SLOPES[regime[k]], abs=0.15)

    analysis = suite_call(ds, model, "interpret_expertmix_cluster_analysis")
    X, y, _ = ds.get_X_y_data(dataset="test")
    for k, record in analysis.value.items():
        rows = record["data_info"]["sample_idx1"]
        sign = -1 if regime[k] == "low" else 1
        assert np.all(np.sign(X[rows, 2]) == sign)
        assert record["score"] < 0.05  # each regime is fitted well
    assert sum(record["size"] for record in analysis.value.values()) == len(X)


@pytest.mark.parametrize("fixture", ["assembled", "moe"])
def test_a_row_deep_in_a_regime_is_weighted_to_its_expert(fixture, request):
    ds, model = request.getfixturevalue(fixture)
    regime = regime_of_cluster(model)
    X, _, _ = ds.get_X_y_data(dataset="test")
    for side, index in (("low", int(np.argmin(X[:, 2]))), ("high", int(np.argmax(X[:, 2])))):
        result = suite_call(ds, model, "interpret_local_expertmix_weights", sample_index=index)
        own = [k for k, r in regime.items() if r == side][0]
        assert result.value["weight"][own] > 0.9
        assert result.value["weight"].sum() == pytest.approx(1.0)


@pytest.mark.parametrize("fixture", ["assembled", "moe"])
def test_the_average_effect_of_a_non_gating_feature_blends_the_experts_by_mean_weight(
        fixture, request):
    ds, model = request.getfixturevalue(fixture)
    result = suite_call(ds, model, "interpret_effects_expertmix_average", features="x1",
                        grid_size=30)
    X, _, _ = ds.get_X_y_data(dataset="test")
    weights = model.get_pr_weight(X=X)[0].mean(axis=0)
    effects = InterpretMoeFANOVA(ds, model).run_effects(features="x1", grid_size=30).value
    blended = sum(weights[k] * np.ravel(effects[k]["Effect"]) for k in effects)
    np.testing.assert_allclose(result.value["Effect"], blended, rtol=1e-9, atol=1e-12)
    assert "Message" not in result.value

    # Along the gating feature g the weights follow the model's own gates.
    pair = suite_call(ds, model, "interpret_effects_expertmix_average", features=("g", "x1"),
                      grid_size=8)
    assert pair.table.index.name == "x1" and pair.table.columns.name == "g"
    grids = pair.value["Value"]
    assert all(np.all(np.diff(grid) > 0) for grid in grids)
    own = InterpretMoeFANOVA(ds, model).run_effects(features=("x1", "g"), grid_size=8).value
    expected, left_out = per_cell_average(
        X, list(model.cluster_features_index_), list(model.pr_estimators_.values()), [0, 2],
        grids, [np.asarray(own[k]["Effect"]) for k in own])
    np.testing.assert_allclose(pair.value["Effect"], expected, rtol=1e-12, atol=1e-14)
    assert not left_out


def test_the_classifier_mixture_is_analysed_by_auc():
    ds = planted_regimes(classification=True)
    model = TrMoEClassifier(n_clusters=2, cluster_features=["g"], feature_names=FEATURES,
                            n_estimators=50).fit(ds.train_x, ds.train_y.ravel())
    result = Interpreter(ds, model).interpret_expertmix_cluster_analysis()
    assert list(result.table.columns) == ["AUC", "Size"]
    assert all(record["score"] > 0.9 for record in result.value.values())
    weights = Interpreter(ds, model).interpret_local_expertmix_weights(dataset="train")
    assert weights.value["name"] == ["Expert 0", "Expert 1"]


def test_the_suite_runs_the_mixture_reports(moe, mlflow_store):
    from trelvo.testsuite.audit_bench import AuditBench

    ds, model = moe
    ts = AuditBench(ds, model, name="moe-suite")
    analysis = ts.interpret_expertmix_cluster_analysis(metric="MAE")
    assert analysis.key == "interpret_cluster_analysis"
    assert list(analysis.table.columns) == ["MAE", "Size"]
    assert analysis.get_figure_names() == ["cluster_performance"]
    average = ts.interpret_effects_expertmix_average(features=("g", "x1"), grid_size=5)
    assert average.table.shape == (5, 5) and average.inputs["features"] == ("g", "x1")
    effects = ts.interpret_effects(features="x1")
    assert list(effects.options) == [0, 1, "all"]
    weights = ts.interpret_local_expertmix_weights(sample_index=-1)
    assert weights.options["title"]["text"] == "Weights for test Data with Index -1"
