"""The weak-segment engine on a data set with a planted weak region.

y = 2a - b, plus heavy noise where c < 0.2: a linear model is weakest in the
lowest bin of c, and nowhere else by far. The suite runs on a temporary
MLflow store.
"""

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from trelvo.dashboard.utils.weakness_slicing import WeaknessSlicing
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet


pytestmark = pytest.mark.usefixtures("module_store")


@pytest.fixture(autouse=True)
def _one_thread():
    # small data: one thread is quickest, also on a busy machine
    with threadpool_limits(1):
        yield


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(0)
    n = 400
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                          "c": rng.uniform(size=n)})
    noise = np.where(frame["c"] < 0.2, rng.normal(scale=6, size=n), 0.0)
    frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=n) + noise
    ds = FrameStore(name="weak-planted")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    models = []
    for name, alpha in (("tight", 0.01), ("loose", 1.0)):
        model = TrElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types,
                             alpha=alpha)
        model.fit(X, y)
        model.name = name
        models.append(model)
    return ds, models


@pytest.fixture
def engine(planted, module_store):
    ds, (tight, _) = planted
    return WeaknessSlicing(dataset=ds, model=tight)


@pytest.mark.parametrize("weakness, score", [("performance", "MSE"), ("robustness", "MSE")])
def test_the_planted_region_is_the_weakest_segment(engine, weakness, score):
    result = engine.slicing_diagnose(compared_models=[], dataset="test", method="uniform",
                                     features=None, bins=5, metric=weakness,
                                     performance_metric="MSE")
    assert engine.result is result
    table = result.table
    top = table.iloc[0]
    assert top["Feature"] == "c" and top["Weak"]
    assert table.loc[table.index[0], "Segment"].startswith("[0.0")
    # along c, the planted bin stands far out from the other bins
    along_c = table[table["Feature"] == "c"]
    assert along_c.index[0] == table.index[0]
    assert top[score] > 10 * along_c[score].iloc[1:].max()
    assert not along_c["Weak"].iloc[1:].any()
    assert set(table["Feature"]) == {"a", "b", "c"}
    assert result.inputs["metric"] == weakness


@pytest.mark.parametrize("weakness, method, columns", [
    ("Reliability", "Quantile", ["Width"]),
    ("Overfit", "uniform", ["train-MSE", "test-MSE", "GAP"]),
])
def test_the_other_weaknesses_rank_their_segments(engine, weakness, method, columns):
    result = engine.slicing_diagnose(dataset="test", method=method, bins=3, metric=weakness,
                                     performance_metric="MSE")
    table = result.table
    assert set(columns) <= set(table.columns) and set(table["Feature"]) == {"a", "b", "c"}
    assert result.inputs["metric"] == weakness.lower()


@pytest.mark.parametrize("kwargs, error, text", [
    ({"metric": "fairness"}, ValueError, "Unknown weakness type"),
    ({"method": "tree"}, ValueError, "Unknown slice method"),
    ({"bins": 0}, ValueError, "bins must be at least 1"),
    ({"bins": "5"}, TypeError, "bins"),
    ({"metric": "overfit", "dataset": "train"}, ValueError, 'does not support data "train"'),
])
def test_bad_requests_are_refused_before_anything_is_kept(engine, kwargs, error, text):
    with pytest.raises(error, match=text):
        engine.slicing_diagnose(**kwargs)
    assert engine.result is None


def test_a_segment_chart_marks_the_chosen_segment(engine):
    table = engine.slicing_diagnose(bins=5, performance_metric="MSE").table
    segment_id = table.index[0]
    chart = engine.plot_marginal(feature="c", segment_id=segment_id, figsize=(460, 345))
    options = chart.options
    assert options["figsize"] == {"width": 460, "height": 345}
    label = table.loc[segment_id, "Segment"]
    assert options["title"]["subtext"] == "Segment %s of c" % label
    marked = [item["name"] for series in options["series"] if series["type"] == "bar"
              for item in series["data"] if item.get("itemStyle", {}).get("color")]
    assert marked == [label]
    assert chart.table.index.tolist() == [segment_id]
    # the diagnosis' own charts are not touched
    assert "subtext" not in engine.result.options["c"]["title"]


def test_segment_charts_refuse_unknown_segments(engine):
    with pytest.raises(ValueError, match="slicing_diagnose first"):
        engine.plot_marginal(feature="c", segment_id=0)
    table = engine.slicing_diagnose(bins=5).table
    first = table.index[0]
    with pytest.raises(ValueError, match="belongs to feature"):
        engine.plot_marginal(feature="a", segment_id=first)
    with pytest.raises(ValueError, match="no segment"):
        engine.plot_marginal(feature="c", segment_id=10_000)
    with pytest.raises(ValueError, match="no comparison models"):
        engine.plot_compare_marginal(feature="c", segment_id=int(first))


def test_comparison_models_are_scored_on_the_same_segments(planted, engine):
    _, (tight, loose) = planted
    table = engine.slicing_diagnose(compared_models=[loose], bins=5, metric="performance",
                                    performance_metric="MSE").table
    first = int(table.index[0])
    chart = engine.plot_compare_marginal(feature="c", segment_id=first, figsize=(400, 300))
    assert chart.model == ["tight", "loose"]
    names = [series.get("name") for series in chart.options["series"]
             if series["type"] == "line"]
    assert names == ["tight", "loose"]
    segments = chart.table["tight"]["Segment"].tolist()
    assert table.loc[first, "Segment"] in segments
    assert chart.options["title"]["subtext"].startswith("Segment ")
    with pytest.raises(ValueError, match="distinct names"):
        engine.slicing_diagnose(compared_models=[tight])
