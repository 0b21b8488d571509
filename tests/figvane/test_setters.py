"""Setters and mutable attributes change the chart in place and reach the render."""

import copy
import pickle

import numpy as np
import pytest

import figvane as mc
from figvane.render.local_server import utils as events


@pytest.fixture
def bars():
    return mc.barplot(x=["a", "b", "c"], y=[3, 1, 2])


def test_setters_return_nothing_and_change_the_chart(bars):
    assert bars.set_title("T", fontsize=15) is None
    assert bars.set_tooltip(precision=4) is None
    opt = bars.render()
    assert opt["title"]["text"] == "T" and opt["title"]["textStyle"]["fontSize"] == 15
    assert opt["tooltip"]["precision"] == 4


@pytest.mark.parametrize("kwargs, expected", [
    ({"axis_name": "Importance"}, {"name": "Importance"}),
    ({"axis_name": None}, {"name": None}),
    ({"lim": (-0.05, 1.05)}, {"min": -0.05, "max": 1.05}),
    ({"lim": [0, None]}, {"min": 0, "max": None}),
    ({"axis_type": "value"}, {"type": "value"}),
    ({"show": False}, {"show": False}),
    ({"split_number": 2}, {"splitNumber": 2}),
    ({"name_location": "start", "name_gap": 5}, {"nameLocation": "start", "nameGap": 5}),
    ({"data": np.array(["x1", "x2"])}, {"type": "category", "data": ["x1", "x2"]}),
])
def test_axis_setters(kwargs, expected):
    chart = mc.lineplot([0, 1], [1, 2])
    chart.set_yaxis(**kwargs)
    axis = chart.render()["yAxis"][0]
    assert {k: axis.get(k) for k in expected} == expected


def test_axis_name_can_be_given_positionally_and_rotation_reaches_axis_label(bars):
    bars.set_xaxis("Steps", axis_label_rotate=45, data=["a long category label", "b", "c"])
    axis = bars.render()["xAxis"][0]
    assert axis["name"] == "Steps" and axis["axisLabel"]["rotate"] == 45
    assert axis["nameGap"] > 30  # rotated labels push the name outwards


def test_axis_objects_are_mutable_through_attributes(bars):
    bars.xAxis[0].show = False
    bars.yAxis[0].axisLine = {"show": False}
    bars.xAxis[0].splitNumber = 3
    opt = bars.render()
    assert opt["xAxis"][0]["show"] is False and opt["xAxis"][0]["splitNumber"] == 3
    assert opt["yAxis"][0]["axisLine"] == {"show": False}
    with pytest.raises(AttributeError):
        bars.xAxis[0].no_such_entry


def test_bar_items_take_styles_before_render(bars):
    bars.series[0].data[0]["itemStyle"]["color"] = "#ff7f0e"
    assert bars.render()["series"][0]["data"][0]["itemStyle"] == {"color": "#ff7f0e"}


def test_chart_objects_copy_and_pickle(bars):
    bars.yAxis[0].axisLine = {"show": False}
    for clone in (copy.deepcopy(bars), pickle.loads(pickle.dumps(bars))):
        assert clone.render() == bars.render()
        clone.xAxis[0].show = False
        assert bars.render()["xAxis"][0]["show"] is True


def test_legend_shows_series_names_and_title(bars):
    chart = mc.lineplot([0, 1, 0, 1], [1, 2, 3, 4], label=["m1", "m1", "m2", "m2"])
    assert chart.render()["legend"]["show"] is False
    chart.set_legend(title="Model")
    opt = chart.render()
    assert opt["legend"]["show"] is True and opt["legend"]["data"] == ["m1", "m2"]
    assert opt["graphic"][0]["style"]["text"] == "Model"


def test_visualmap_settings():
    chart = mc.heatmap([[0.0, 1.0], [2.0, 4.0]])
    chart.set_visualmap(color=["#000000", "#ffffff"], calculable=True, map_range=(-1, 5))
    vm = chart.render()["visualMap"]
    assert vm["inRange"]["color"] == ["#000000", "#ffffff"] and vm["calculable"] is True
    assert (vm["min"], vm["max"]) == (-1, 5)
    chart.set_visualmap(map_range=None, title="score", precision=3)
    vm = chart.render()["visualMap"]
    assert (vm["min"], vm["max"]) == (0.0, 4.0) and vm["precision"] == 3
    assert vm["text"][0] == "score"
    assert not any(k.startswith("_") for k in vm)


def test_visualmap_on_a_plain_chart_is_created_on_demand(bars):
    assert bars.render()["visualMap"] is None
    bars.set_visualmap(map_min=0, map_max=3)
    assert bars.render()["visualMap"]["max"] == 3


def test_toolbox_and_popup(bars):
    assert bars.render()["toolbox"]["popup"] is True
    bars.set_toolbox(tool_list=["saveAsImage", "restore"], popup=False)
    tb = bars.render()["toolbox"]
    assert set(tb["feature"]) == {"saveAsImage", "restore"} and tb["popup"] is False
    with pytest.raises(ValueError, match="dataView"):
        bars.set_toolbox(tool_list=["dataView"])


@pytest.mark.parametrize("figsize, expected", [
    ((8, 6), {"width": 800, "height": 600}),
    ((8, 4.5), {"width": 800, "height": 450.0}),
    (("99%", 4), {"width": "99%", "height": 400}),
])
def test_figsize_is_in_hundreds_of_pixels(bars, figsize, expected):
    bars.set_figsize(figsize)
    assert bars.render()["figsize"] == expected
    assert mc.Figure(figsize=figsize).render()["figsize"] == expected


def test_grid_settings(bars):
    bars.set_grid(contain_label=True, right="20%", left=10)
    grid = bars.render()["grid"]
    assert grid["containLabel"] is True and grid["right"] == "20%" and grid["left"] == 10


@pytest.mark.parametrize("method, axis_key, value", [("add_hline", "yAxis", 0.5), ("add_vline", "xAxis", 2)])
def test_reference_lines_come_after_the_data_series(method, axis_key, value):
    chart = mc.barplot(x=["a", "b"], y=[1, 2], orient="horizontal" if axis_key == "xAxis" else "vertical")
    getattr(chart, method)(value, line_type="dashed", color="red")
    opt = chart.render()
    bar, ref = opt["series"]
    assert bar["type"] == "bar"
    assert ref["markLine"]["data"] == [{axis_key: value}]
    assert ref["markLine"]["lineStyle"]["type"] == "dashed" and ref["markLine"]["lineStyle"]["color"] == "red"
    assert opt["legend"]["data"] == []  # reference lines get no legend entry
    assert [s.type for s in chart.series] == ["bar"]  # and are not data series of the chart


def test_reference_line_keywords_and_checks():
    chart = mc.barplot(x=["a"], y=[1])
    chart.add_hline(y=0.3, line_type="dotted", color="red")
    chart.add_hline(np.nan)  # nothing to draw
    assert len(chart.render()["series"]) == 2
    with pytest.raises(ValueError, match="line_type"):
        chart.add_hline(1, line_type="wavy")


def test_figure_adopts_the_axes_of_its_first_chart_and_keeps_their_precision():
    fig = mc.Figure()
    fig.add(mc.heatmap([[1, 2], [3, 4]], row_names=["r1", "r2"]))
    fig.xAxis[0].show = False
    fig.set_visualmap(calculable=True, map_range=None)
    opt = fig.render()
    assert opt["xAxis"][0]["type"] == "category" and opt["xAxis"][0]["data"] == ["r1", "r2"]
    assert opt["xAxis"][0]["show"] is False
    assert opt["visualMap"]["calculable"] is True and opt["visualMap"]["max"] == 4.0
    assert opt["series"][0]["type"] == "heatmap"


def test_add_with_second_y_axis_puts_the_added_series_on_the_right():
    fairness = mc.lineplot(x=[0.1, 0.2], y=[0.9, 0.8], label="AIR", symbol="circle")
    fairness.set_yaxis(axis_name="AIR", axis_type="value")
    perf = mc.lineplot(x=[0.1, 0.2], y=[0.7, 0.75], label="ACC", symbol="circle")
    perf.set_yaxis(axis_name="ACC", axis_type="value")
    perf.set_tooltip(precision=2)
    fairness.add(perf, yaxis_idx=1)
    fairness.set_legend()
    opt = fairness.render()
    assert [a["name"] for a in opt["yAxis"]] == ["AIR", "ACC"] and opt["yAxis"][1]["position"] == "right"
    assert [s.get("yAxisIndex", 0) for s in opt["series"]] == [0, 1]
    assert opt["series"][1]["tooltip"]["precision"] == 2
    assert opt["legend"]["data"] == ["AIR", "ACC"]
    # A later precision on the combined chart applies to every series.
    fairness.set_tooltip(precision=4)
    assert "precision" not in fairness.render()["series"][1]["tooltip"]


def test_add_refuses_non_cartesian_charts():
    with pytest.raises(TypeError):
        mc.Figure().add(mc.scatter3Dplot(x=[1], y=[1], z=[1]))


def test_set_event_records_the_registration_and_dispatch_updates_the_state():
    chart = mc.barplot(x=["age", "income"], y=[0.2, 0.1])
    seen = []
    info = {"figsize": (5, 4), "link_id": "link-1"}

    def on_click(js_input, py_input):
        seen.append((js_input, py_input))
        return "<p>linked</p>"

    event_id = chart.set_event(type_="click", event_id=None, func=on_click, link_id="link-1", additional_info=info)
    opt = chart.render()
    assert opt["event"] == {"type": "click", "event_id": event_id, "link_id": "link-1"}
    assert "selected" not in events.get_resource(event_id)
    assert events.dispatch_event(event_id, {"selected": "income"}) == "<p>linked</p>"
    assert seen == [({"selected": "income"}, info)]
    assert events.get_resource(event_id)["selected"] == "income"
    assert events.get_resource("never-registered") == {}
    with pytest.raises(KeyError):
        events.dispatch_event("never-registered", {})


def test_event_registry_is_bounded(monkeypatch):
    monkeypatch.setattr(events, "MAX_EVENTS", 3)
    ids = [events.register_event(event_id=f"e{i}") for i in range(5)]
    assert [events.get_event(i) is not None for i in ids] == [False, False, True, True, True]
