"""The panel container in the kernel: traits, the two browser events and the template."""

import ipywidgets
import pytest
import traitlets

from trelvo.dashboard.custom_widgets.container import PanelContainerWidget

DEFAULTS = {"title": "Panel", "menus": [], "settings": [], "active_menu": 0, "navigator_height": "600px",
            "open_snackbar": False, "status": "init", "show_dataset_selection": True, "datasets": [],
            "selected_dataset": None, "disable_dataset_selection": False, "right_widget": None,
            "logo_widget": None}
NULLABLE = ["title", "active_menu", "navigator_height", "open_snackbar", "status", "show_dataset_selection",
            "selected_dataset", "disable_dataset_selection", "right_widget", "logo_widget"]


def panel(**traits):
    widget = PanelContainerWidget(**traits)
    widget.seen = []
    widget.handle_select_dataset_func = lambda name: widget.seen.append(("dataset", name))
    widget.handle_switch_tab = lambda idx: widget.seen.append(("tab", idx))
    return widget


def test_a_new_container_shows_the_default_frame():
    widget = PanelContainerWidget()
    assert {name: getattr(widget, name) for name in DEFAULTS} == DEFAULTS
    assert all(widget.trait_metadata(name, "sync") for name in DEFAULTS)
    assert widget.handle_select_dataset_func is None and widget.handle_switch_tab is None


@pytest.mark.parametrize("name", NULLABLE)
def test_single_value_traits_accept_none(name):
    widget = PanelContainerWidget()
    setattr(widget, name, None)
    assert getattr(widget, name) is None


@pytest.mark.parametrize("name", ["menus", "settings", "datasets"])
def test_list_traits_refuse_none(name):
    with pytest.raises(traitlets.TraitError):
        PanelContainerWidget(**{name: None})


def test_the_shown_widgets_travel_as_widget_references():
    content, logo = ipywidgets.HTML("content"), ipywidgets.HTML("logo")
    state = PanelContainerWidget(right_widget=content, logo_widget=logo).get_state()
    assert state["right_widget"] == "IPY_MODEL_" + content.model_id
    assert state["logo_widget"] == "IPY_MODEL_" + logo.model_id


@pytest.mark.parametrize("call, expected", [
    (lambda w: w.vue_select_dataset("credit"), ("dataset", "credit")),
    (lambda w: w.vue_select_dataset(dataset="bikes"), ("dataset", "bikes")),
    (lambda w: w.vue_select_dataset(), ("dataset", None)),
    (lambda w: w.vue_click_menu(2), ("tab", 2)),
    (lambda w: w.vue_click_menu(menu_idx=0), ("tab", 0)),
])
def test_browser_events_reach_their_handlers(call, expected):
    widget = panel(datasets=["credit", "bikes"], menus=[{"icon": "mdi-a", "text": t} for t in "abc"])
    assert call(widget) is None
    assert widget.seen == [expected]


@pytest.mark.parametrize("call, message", [
    (lambda w: w.vue_select_dataset("not offered"), "not one of the data sets"),
    (lambda w: w.vue_select_dataset(["credit"]), "not one of the data sets"),
    (lambda w: w.vue_click_menu(3), "not an entry"),
    (lambda w: w.vue_click_menu(-1), "not an entry"),
    (lambda w: w.vue_click_menu(True), "not an entry"),
    (lambda w: w.vue_click_menu("1"), "not an entry"),
])
def test_choices_the_panel_does_not_offer_are_refused(call, message):
    widget = panel(datasets=["credit"], menus=[{"icon": "mdi-a", "text": t} for t in "abc"])
    with pytest.raises(ValueError, match=message):
        call(widget)
    assert widget.seen == []


@pytest.mark.parametrize("call, name", [(lambda w: w.vue_select_dataset("a"), "handle_select_dataset_func"),
                                        (lambda w: w.vue_click_menu(0), "handle_switch_tab")])
def test_an_event_before_its_handler_is_set_fails_and_changes_nothing(call, name):
    widget = PanelContainerWidget(datasets=["a"], menus=[{"icon": "i", "text": "t"}], selected_dataset="a")
    with pytest.raises(TypeError, match=name):
        call(widget)
    assert widget.selected_dataset == "a" and widget.active_menu == 0


@pytest.mark.parametrize("call", [lambda w: w.vue_click_menu(), lambda w: w.vue_select_dataset("a", "b")])
def test_wrong_argument_counts_are_argument_errors(call):
    with pytest.raises(TypeError, match="vue_"):
        call(panel(datasets=["a", "b"]))


def test_an_error_of_a_handler_passes_out():
    widget = PanelContainerWidget(menus=[{"icon": "i", "text": "t"}])

    def fail(idx):
        raise LookupError("no such tab")

    widget.handle_switch_tab = fail
    with pytest.raises(LookupError):
        widget.vue_click_menu(0)


def test_the_template_is_constant_binds_the_frame_and_calls_only_its_events(read_template, calls_resolve):
    evil = "</script><img src=x onerror=alert(1)>"
    widget = panel(title=evil, datasets=[evil], menus=[{"icon": evil, "text": evil}])
    assert widget.template == PanelContainerWidget().template
    assert "v-html" not in widget.template and "onerror" not in widget.template
    reader = read_template(widget.template)
    assert reader.unbalanced == [] and reader.tags[:3] == ["template", "v-card", "v-navigation-drawer"]
    assert reader.calls == {"select_dataset", "click_menu"}
    calls_resolve(widget)
    attrs = reader.attributes
    assert ("v-card", ":height", "navigator_height") in attrs
    assert ("v-select", "@change", "select_dataset(selected_dataset)") in attrs
    assert ("v-list-item-group", "v-model", "active_menu") in attrs
    assert ("div", "v-if", "settings.length") in attrs
