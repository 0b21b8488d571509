"""The distribution-shift chart on data with a planted shift, and its drill-down click."""

import copy
import types

import numpy as np
import pandas as pd
import pytest

import figvane
from figvane.render.local_server import utils as fv_events
from trelvo.dashboard.utils.drift_pairs import DriftPairs
from trelvo.data.frame_store import FrameStore

SHIFTED = "x1"


def planted_store(n_features=3, n=600, seed=0):
    """Features x0.. and a target y = x0 + noise; the "worst" rows are those with x1 > 0.6.

    Selecting on x1 shifts x1 far more than any other column, so it is the top bar.
    """
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"x{i}": rng.normal(size=n) for i in range(n_features)})
    frame["y"] = frame["x0"] + 0.1 * rng.normal(size=n)
    ds = FrameStore(name="planted")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    X, _, _ = ds.get_X_y_data(dataset="test")
    column = ds.feature_names.index(SHIFTED)
    worst = np.flatnonzero(X[:, column] > 0.6)
    base = np.flatnonzero(X[:, column] <= 0.6)
    info = {"dataset1": "test", "dataset2": "test", "sample_idx1": worst, "sample_idx2": base}
    return ds, info


class Suite:
    """The one member of the test suite that the chart calls."""

    def __init__(self, dataset):
        self.dataset = dataset

    def get_dataset(self):
        return self.dataset


@pytest.fixture(scope="module")
def planted():
    return planted_store()


@pytest.fixture
def suite(planted):
    return Suite(planted[0])


@pytest.fixture
def info(planted):
    return copy.deepcopy(planted[1])


def bars(options):
    return options["series"][0]["data"]


def test_the_planted_column_is_the_top_bar_and_the_only_coloured_one(suite, info):
    result = DriftPairs(suite).drift_pairs(info)
    options = result.options
    assert options["xAxis"][0]["data"][0] == SHIFTED == result.value["features"][0]
    assert len(bars(options)) == 4  # three features and the target
    colours = [bar["itemStyle"].get("color") for bar in bars(options)]
    assert colours == ["#ff7f0e", None, None, None]
    assert options["title"]["text"] == "PSI (Worst vs. Base)"
    assert options["yAxis"][0]["name"] == "PSI"
    assert options["xAxis"][0]["axisLabel"]["rotate"] == 90
    assert options["figsize"] == {"width": 800, "height": 600}
    assert options["tooltip"]["precision"] == 4
    values = result.value["values"]
    assert values == sorted(values, reverse=True)
    assert result.key == ""
    assert (result.data, result.model, result.inputs, result.table, result.func) == (None,) * 5


def test_ten_bars_of_twenty_five_columns_but_every_distance_in_the_value():
    ds, info = planted_store(n_features=24, n=400, seed=1)
    result = DriftPairs(Suite(ds)).drift_pairs(info, distance_metric="KS")
    assert len(bars(result.options)) == 10
    assert len(result.value["features"]) == len(result.value["values"]) == 25
    assert sorted(result.value["features"]) == sorted(ds.feature_names + ["y"])
    assert result.value["features"][0] == SHIFTED
    assert result.options["xAxis"][0]["data"] == result.value["features"][:10]
    assert result.options["title"]["text"] == "KS (Worst vs. Base)"


def test_the_drift_test_sees_worst_and_base_and_data_info_stays_as_given(suite, info, monkeypatch):
    info.update(name1="mine", name2="theirs")
    given = copy.deepcopy(info)
    seen = []
    original = suite.dataset.shift_check_test

    def spy(**kwargs):
        seen.append(kwargs)
        return original(**kwargs)

    monkeypatch.setattr(suite.dataset, "shift_check_test", spy)
    DriftPairs(suite).drift_pairs(info, distance_metric="WD1")
    assert (seen[0]["name1"], seen[0]["name2"], seen[0]["distance_metric"]) == ("Worst", "Base", "WD1")
    assert set(seen[0]) == set(given) | {"distance_metric"}
    assert info.keys() == given.keys() and info["name1"] == "mine" and info["name2"] == "theirs"
    assert all(np.array_equal(info[k], given[k]) for k in ("sample_idx1", "sample_idx2"))


def test_the_drift_options_are_shared_and_replaced_by_the_next_call(suite, info):
    pairs = DriftPairs(suite)
    assert not hasattr(pairs, "options_all")
    extra = {"figsize": (500, 300), "link_id": "view"}
    pairs.drift_pairs(info, additional_info=extra)
    first = pairs.options_all
    assert extra["options"] is first and set(first) == {"summary", "density"}
    assert list(first["density"]) == suite.dataset.feature_names + ["y"]
    pairs.drift_pairs(info)
    assert pairs.options_all is not first and extra["options"] is first


def test_a_figsize_of_three_elements_sizes_the_chart_from_the_first_two(suite, info):
    result = DriftPairs(suite).drift_pairs(info, figsize=(5, 4, 99))
    assert result.options["figsize"] == {"width": 500, "height": 400}


@pytest.mark.parametrize("kwargs, argument", [
    ({"data_info": None}, "data_info"),
    ({"data_info": [("dataset1", "test")]}, "data_info"),
    ({"distance_metric": 1}, "distance_metric"),
    ({"figsize": [8, 6]}, "figsize"),
    ({"link_id": 3}, "link_id"),
    ({"additional_info": []}, "additional_info"),
])
def test_arguments_of_the_wrong_type_are_refused_before_anything_runs(suite, info, kwargs, argument,
                                                                      monkeypatch):
    monkeypatch.setattr(suite, "get_dataset", lambda: pytest.fail("the data set was read"))
    arguments = {"data_info": info, **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        DriftPairs(suite).drift_pairs(**arguments)


def test_errors_of_the_drift_test_reach_the_caller(suite, info):
    with pytest.raises(ValueError, match="Distance metric `JS` is not supported"):
        DriftPairs(suite).drift_pairs(info, distance_metric="JS")
    with pytest.raises(TypeError, match="distance_metric"):
        DriftPairs(suite).drift_pairs({**info, "distance_metric": "KS"})
    with pytest.raises(TypeError, match="unexpected keyword"):
        DriftPairs(suite).drift_pairs({**info, "bins": 3})


def test_numpy_error_settings_are_silenced_only_during_the_drift_test(suite, info):
    before = np.geterr()
    try:
        np.seterr(divide="raise", invalid="raise")
        DriftPairs(suite).drift_pairs(info)  # empty bins would raise under these settings
        assert np.geterr()["divide"] == "raise" and np.geterr()["invalid"] == "raise"
    finally:
        np.seterr(**before)


# -- the click -----------------------------------------------------------------------------

def registration(result):
    event = result.options["event"]
    entry = fv_events.get_event(event["event_id"])
    assert entry is not None and entry["type"] == "click"
    return event["event_id"], entry


def test_a_click_returns_the_html_of_the_clicked_columns_density(suite, info, monkeypatch):
    extra = {"figsize": (640, 360), "link_id": "density-view"}
    pairs = DriftPairs(suite)
    result = pairs.drift_pairs(info, link_id="density-view", additional_info=extra)
    event_id, entry = registration(result)
    assert result.options["event"]["link_id"] == entry["link_id"] == "density-view"
    assert entry["additional_info"] is extra
    untouched = copy.deepcopy(pairs.options_all["density"]["x0"])

    drawn = []
    real = figvane.render.utils.figvane_plot

    def spy(chart, return_html=False, silent=False):
        drawn.append((chart, return_html, silent))
        return real(chart, return_html=return_html, silent=silent)

    monkeypatch.setattr(figvane.render.utils, "figvane_plot", spy)
    html = fv_events.dispatch_event(event_id, {"selected": "x2"})
    chart = pairs.options_all["density"]["x2"]
    assert drawn == [(chart, True, True)]
    assert isinstance(html, str) and chart["chart_id"] in html and "figvane-chart" in html
    assert chart["legend"]["data"] == ["Worst", "Base"]
    assert chart["figsize"] == {"width": 640, "height": 360}
    assert chart["link_id"] == "density-view" and chart["auto_size"] is False
    assert pairs.options_all["density"]["x0"] == untouched
    assert fv_events.get_resource(event_id)["selected"] == "x2"


def test_without_additional_info_the_click_uses_the_bar_charts_size_and_link(suite, info):
    pairs = DriftPairs(suite)
    result = pairs.drift_pairs(info, figsize=(6, 4), link_id="view-1")
    event_id, entry = registration(result)
    assert entry["additional_info"]["options"] is pairs.options_all
    html = fv_events.dispatch_event(event_id, {"selected": SHIFTED})
    chart = pairs.options_all["density"][SHIFTED]
    assert chart["chart_id"] in html
    assert chart["figsize"] == {"width": 600, "height": 400} and chart["link_id"] == "view-1"


@pytest.mark.parametrize("click, extra", [
    ({}, {"figsize": (1, 1), "link_id": "a"}),
    ({"selected": "no such column"}, {"figsize": (1, 1), "link_id": "a"}),
    ({"selected": "x0"}, {"link_id": "a"}),
    ({"selected": "x0"}, {"figsize": (1, 1)}),
])
def test_a_lookup_that_finds_nothing_changes_no_chart(suite, info, click, extra):
    pairs = DriftPairs(suite)
    event_id, _ = registration(pairs.drift_pairs(info, additional_info=extra))
    before = copy.deepcopy(pairs.options_all["density"])
    with pytest.raises(KeyError):
        fv_events.dispatch_event(event_id, click)
    assert pairs.options_all["density"] == before


def test_each_call_registers_its_own_handler_with_its_own_record(suite, info):
    pairs = DriftPairs(suite)
    first, _ = registration(pairs.drift_pairs(info, additional_info={"figsize": (100, 100),
                                                                     "link_id": "one"}))
    first_options = pairs.options_all
    second, _ = registration(pairs.drift_pairs(info, additional_info={"figsize": (200, 200),
                                                                      "link_id": "two"}))
    assert first != second
    fv_events.dispatch_event(first, {"selected": "x0"})
    assert first_options["density"]["x0"]["link_id"] == "one"
    assert "link_id" not in pairs.options_all["density"]["x0"]


def test_the_suite_is_only_asked_for_its_data_set(planted):
    ds, info = planted
    calls = []
    suite = types.SimpleNamespace(get_dataset=lambda: calls.append("get_dataset") or ds)
    DriftPairs(ts=suite).drift_pairs(data_info=copy.deepcopy(info))
    assert calls == ["get_dataset"]
