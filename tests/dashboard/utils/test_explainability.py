"""The explanation engine of the explainability panel, on a data set with a planted signal.

y = 2a - b + noise: "a" is the strongest feature, "c" plays no part.
"""

import numpy as np
import pandas as pd
import pytest

from figvane.render.local_server.utils import dispatch_event, get_event
from trelvo.dashboard.utils.explainability import NO_EFFECT_TEXT, Explainability
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet, TrMoERegressor, TrSplittreeRegressor
from trelvo.testsuite.audit_bench import AuditBench

from ...figvane.named_bars import assert_every_bar_named

SIZE = (460, 345)


pytestmark = pytest.mark.usefixtures("module_store")


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.normal(size=(120, 3)), columns=["a", "b", "c"])
    frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=120)
    ds = FrameStore(name="planted")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def fitted(model, ds, name):
    model.fit(ds.train_x, ds.train_y.ravel())
    model.name = name
    return model


@pytest.fixture(scope="module")
def models(dataset):
    ds = dataset
    return {
        "linear": fitted(TrElasticNet(feature_names=ds.feature_names,
                                      feature_types=ds.feature_types, alpha=0.01), ds, "lin"),
        "tree": fitted(TrSplittreeRegressor(max_depth=3), ds, "tree"),
        "moe": fitted(TrMoERegressor(n_clusters=2, cluster_features=["c"],
                                     feature_names=ds.feature_names, n_estimators=10), ds, "moe"),
    }


def engine(dataset, model):
    return Explainability(AuditBench(dataset, model=model), model_name=type(model).__name__)


def test_engine_keeps_the_suite_and_reads_the_model_class(dataset, models):
    suite = AuditBench(dataset, model=models["tree"])
    assert Explainability(suite).ts is suite
    assert Explainability(suite).model_name == "TrSplittreeRegressor"


@pytest.mark.parametrize("method, importance_title", [
    ("interpret_overall_imp", "Feature Importance"),
    ("explain_overall_imp", "Permutation Feature Importance"),
])
def test_importance_finds_the_planted_feature_and_links_its_effect(dataset, models, method,
                                                                   importance_title):
    explain = engine(dataset, models["linear"])
    result = getattr(explain, method)(link_id="link-1", dataset="test", figsize=SIZE)
    options = result.options
    assert options["title"]["text"] == importance_title
    assert options["series"][0]["x_value"][-1] == "a" and options["figsize"] == {
        "width": 460, "height": 345}
    assert options["series"][0]["data"][-1]["itemStyle"]["color"] == "#ff7f0e"
    event = options["event"]
    assert event["type"] == "click" and event["link_id"] == "link-1"
    assert get_event(event["event_id"])["link_id"] == "link-1"
    markup = dispatch_event(event["event_id"], {"selected": "b"})
    assert "data-fv-chart-id=\"link-1\"" in markup  # drawn into the area of the linked chart


@pytest.fixture(scope="module")
def wide_model():
    """A linear model of 64 inputs: "a" and "city_boston" lead, the others weigh less and less."""
    rng = np.random.default_rng(2)
    names = ["a", "city_boston"] + ["x%02d" % i for i in range(62)]
    frame = pd.DataFrame(rng.normal(size=(160, 64)), columns=names)
    frame["y"] = frame.to_numpy() @ np.r_[3.0, 2.0, np.linspace(1.0, 0.02, 62)]
    ds = FrameStore(name="wide")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    model = TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types, alpha=0.001)
    return ds, fitted(model, ds, "wide-lin")


@pytest.mark.parametrize("method, column", [("interpret_overall_imp", "Score"),
                                            ("explain_overall_imp", "Importance")])
def test_importance_of_sixty_four_inputs_names_every_bar_drawn(wide_model, method, column):
    ds, model = wide_model
    result = getattr(engine(ds, model), method)(link_id="wide", dataset="test", figsize=SIZE)
    options = result.options
    assert_every_bar_named(options, result.value["Name"], result.value[column])
    assert options["yAxis"][0]["data"][-2:] == ["city_boston", "a"]
    assert options["series"][0]["x_value"][-1] == "a" and options["event"]["link_id"] == "wide"


@pytest.mark.parametrize("method, feature_keyword", [
    ("interpret_global_effect", "defalut_feature"),
    ("explain_gloabl_effect", "default_feature"),
])
def test_effect_chart_carries_the_link_and_defaults_to_the_strongest_feature(
        dataset, models, method, feature_keyword):
    explain = engine(dataset, models["linear"])
    chosen = getattr(explain, method)(chart_id="link-2", dataset="test", figsize=SIZE,
                                      **{feature_keyword: "b"})
    assert chosen.options["chart_id"] == chosen.options["link_id"] == "link-2"
    assert chosen.inputs["feature"] == "b"
    strongest = getattr(explain, method)(dataset="test")
    assert strongest.inputs["feature"] == "a"


def test_decision_tree_draws_its_tree_and_path_and_has_no_effects(dataset, models):
    explain = engine(dataset, models["tree"])
    tree = explain.interpret_overall_imp(link_id="t", dataset="test", figsize=SIZE)
    assert "event" not in tree.options or tree.options["event"] is None
    assert tree.options["series"][0]["type"] == "tree"
    assert explain.interpret_global_effect(defalut_feature="a").options is None
    path = explain.interpret_pointwise_imp(dataset="test", sample_idx="2", figsize=SIZE)
    assert path.inputs["sample_idx"] == 2 and path.options["series"][0]["type"] == "tree"
    assert explain.interpret_local_ei(dataset="test", sample_idx=2) is None


def test_a_mixture_shows_the_expert_chosen(dataset, models):
    explain = engine(dataset, models["moe"])
    suite = explain.ts
    per_expert = suite.interpret_pointwise_imp(dataset="test", sample_index=3).options
    for index, expert in enumerate(per_expert):
        chart = explain.interpret_pointwise_imp(dataset="test", model_idx=index, sample_idx=3)
        assert chart.options["series"][0]["data"] == per_expert[expert]["series"][0]["data"]
    with pytest.raises(ValueError, match="model_idx 2 is out of range: the model has 2 experts"):
        explain.interpret_overall_imp(dataset="test", model_idx=2)


def test_local_explanations_of_one_sample(dataset, models):
    explain = engine(dataset, models["linear"])
    for method in ("interpret_pointwise_imp", "interpret_local_ei", "explain_local_lime",
                   "explain_local_shap"):
        result = getattr(explain, method)(dataset="test", sample_idx=0, figsize=SIZE)
        assert result.options["figsize"] == {"width": 460, "height": 345}, method
        assert result.inputs["sample_idx"] == 0


@pytest.mark.parametrize("value, error", [
    (-1, ValueError), ("-1", ValueError), ("1.5", ValueError), (True, TypeError),
    (1.0, TypeError),
])
def test_bad_indices_are_refused(dataset, models, value, error):
    explain = engine(dataset, models["linear"])
    with pytest.raises(error, match="sample_idx"):
        explain.explain_local_lime(dataset="test", sample_idx=value)


def test_no_effect_view_is_plain_text(dataset, models, monkeypatch):
    explain = engine(dataset, models["linear"])
    result = explain.interpret_overall_imp(link_id="n", dataset="test")
    monkeypatch.setattr(explain, "interpret_global_effect",
                        lambda **kwargs: type("R", (), {"options": None})())
    markup = dispatch_event(result.options["event"]["event_id"], {"selected": "<b>"})
    assert NO_EFFECT_TEXT in markup and "<b>" not in markup.replace(
        '<div class="trelvo-no-effect">', "")


def test_a_relu_network_is_read_through_its_local_linear_models(dataset):
    from sklearn.neural_network import MLPRegressor

    from trelvo.models import TrSKLearnRegressor

    network = fitted(TrSKLearnRegressor(estimator=MLPRegressor(hidden_layer_sizes=(8,),
                                                               max_iter=200, random_state=0)),
                     dataset, "net")
    explain = engine(dataset, network)
    suite = explain.ts
    lens = explain.interpret_global_effect(chart_id="r", dataset="test", defalut_feature="a")
    assert lens.options["chart_id"] == "r"
    assert lens.options["series"] == suite.interpret_textmodel_lens(
        feature="a", dataset="test").options["series"]
    local = explain.interpret_pointwise_imp(dataset="test", sample_idx=1)
    assert local.options["series"][0]["data"] == suite.interpret_pointwise_linear(
        dataset="test", sample_index=1).options["series"][0]["data"]
    assert explain.interpret_local_ei(dataset="test", sample_idx=1) is None
