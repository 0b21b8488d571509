"""The click transport of linked charts, kernel side: what it takes, what it refuses, what it draws."""

import ipywidgets
import pytest

import figvane as mc
from figvane.render.local_server import utils as fv_events
from trelvo.dashboard.custom_widgets.chart_events import ChartEvents, clean_click


@pytest.fixture
def linked():
    """A bar chart registered for clicks under the link id "view", and the calls of its handler."""
    calls = []

    def handler(click, info):
        calls.append((click, info))
        return "<div class='linked'>%d</div>" % len(calls)

    chart = mc.barplot(x=["a", "b"], y=[1, 2])
    info = {"anything": 1}
    event_id = chart.set_event(type_="click", func=handler, link_id="view", additional_info=info)
    return event_id, calls, info, chart


def click(event_id, **entries):
    return {"event_id": event_id, "type": "click", "selected": "a", "series_name": None,
            "data_index": 0, "click_id": None, **entries}


def html_of(view):
    (record,) = view.output.outputs
    assert record["output_type"] == "display_data"
    return record["data"]["text/html"]


@pytest.mark.parametrize("data", [
    None, [], "click", {"selected": "a"},                        # not a dict, or no event id
    {"event_id": ""}, {"event_id": 7}, {"event_id": "x" * 201},
    {"event_id": "e", "type": "mouseover"},
    {"event_id": "e", "selected": {"toString": "alert(1)"}},
    {"event_id": "e", "selected": ["a"]}, {"event_id": "e", "selected": "a" * 1001},
    {"event_id": "e", "series_name": 3},
    {"event_id": "e", "data_index": -1}, {"event_id": "e", "data_index": "0"},
    {"event_id": "e", "data_index": True}, {"event_id": "e", "data_index": 1.5},
    {"event_id": "e", "click_id": 12},
])
def test_malformed_click_reports_are_refused(data):
    with pytest.raises(ValueError):
        clean_click(data)


def test_a_click_report_keeps_only_its_known_entries():
    cleaned = clean_click({"event_id": "e", "selected": "a", "data_index": 2.0, "extra": "<script>",
                           "__proto__": {"x": 1}})
    assert cleaned == {"event_id": "e", "selected": "a", "series_name": None, "data_index": 2,
                       "click_id": None}


def test_a_click_of_a_chart_with_the_views_link_id_runs_its_handler_and_draws_its_html(linked):
    event_id, calls, info, _ = linked
    view = ChartEvents(link_id="view")
    assert view.handle_click(click(event_id, selected="b", data_index=1, extra="dropped"))
    assert calls == [({"selected": "b", "series_name": None, "data_index": 1}, info)]
    assert html_of(view) == "<div class='linked'>1</div>"
    assert fv_events.get_resource(event_id)["selected"] == "b"


def test_the_browser_reaches_the_widget_through_its_chart_event_method(linked):
    event_id, calls, _, _ = linked
    view = ChartEvents(link_id="view")
    assert "chart_event" in view.events
    view.vue_chart_event(click(event_id))
    assert len(calls) == 1


@pytest.mark.parametrize("make_view, send", [
    (lambda: ChartEvents(link_id="other"), lambda e: click(e)),            # another link
    (lambda: ChartEvents(), lambda e: click(e)),                           # linked to nothing
    (lambda: ChartEvents(link_id="view"), lambda e: click("fv-event-unknown")),
    (lambda: ChartEvents(link_id="view"), lambda e: click(e, selected=None, data_index="x")),
])
def test_clicks_of_charts_that_are_not_linked_or_not_registered_are_ignored(linked, make_view, send):
    event_id, calls, _, _ = linked
    view = make_view()
    assert view.handle_click(send(event_id)) is False
    assert calls == [] and view.output.outputs == ()


def test_watched_charts_are_linked_by_their_event_id(linked):
    event_id, calls, _, chart = linked
    view = ChartEvents()
    assert view.watch(chart.render()) == event_id
    assert view.watch(chart) == event_id and view.event_ids == [event_id]
    assert view.handle_click(click(event_id))
    view.unwatch(event_id)
    assert view.event_ids == [] and not view.handle_click(click(event_id, click_id="2"))
    assert len(calls) == 1


@pytest.mark.parametrize("chart, error", [
    ("fv-event-never-registered", ValueError),
    ({"chart_id": "c", "event": None}, ValueError),
    (mc.barplot(x=["a"], y=[1]), ValueError),
    (42, TypeError),
])
def test_watching_a_chart_without_a_registration_is_refused(chart, error):
    with pytest.raises(error):
        ChartEvents().watch(chart)


def test_a_click_given_twice_is_handled_once(linked):
    event_id, calls, _, _ = linked
    view = ChartEvents(link_id="view")
    assert view.handle_click(click(event_id, click_id="c1"))
    assert not view.handle_click(click(event_id, click_id="c1"))
    assert view.handle_click(click(event_id, click_id="c2"))
    assert len(calls) == 2


def test_the_selection_reaches_the_handler_as_data_only(linked):
    event_id, calls, _, _ = linked
    hostile = "__import__('os').system('echo pwned') {{ constructor }} <img src=x onerror=alert(1)>"
    view = ChartEvents(link_id="view")
    view.handle_click(click(event_id, selected=hostile))
    assert calls[0][0]["selected"] == hostile


@pytest.mark.parametrize("result, message", [
    (KeyError("no such column"), "KeyError"),
    (b"<div></div>", "returns HTML text or None"),
])
def test_a_failing_handler_is_reported_as_text_in_the_view(result, message):
    def handler(click, info):
        if isinstance(result, Exception):
            raise result
        return result

    chart = mc.barplot(x=["a"], y=[1])
    event_id = chart.set_event(func=handler, link_id="broken")
    view = ChartEvents(link_id="broken")
    view.show_html("<p>earlier</p>")
    assert view.handle_click(click(event_id))
    (record,) = view.output.outputs
    assert record["output_type"] == "stream" and message in record["text"]
    assert view.last_error is not None


def test_a_handler_returning_none_leaves_the_view_as_it_was():
    chart = mc.barplot(x=["a"], y=[1])
    event_id = chart.set_event(func=lambda click, info: None, link_id="quiet")
    view = ChartEvents(link_id="quiet")
    view.show_html("<p>kept</p>")
    assert view.handle_click(click(event_id))
    assert html_of(view) == "<p>kept</p>"


def test_the_view_shows_a_given_output_area_or_only_listens():
    area = ipywidgets.Output()
    assert ChartEvents(output=area).output is area
    assert isinstance(ChartEvents().output, ipywidgets.Output)
    with pytest.raises(Exception):
        ChartEvents(link_id="")


def test_the_template_puts_no_text_into_markup_and_listens_to_figvane_clicks():
    template = ChartEvents().template
    assert "v-html" not in template and "innerHTML" not in template
    assert 'addEventListener("figvane:event"' in template
    assert 'removeEventListener("figvane:event"' in template
