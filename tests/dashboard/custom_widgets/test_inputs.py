"""Input widgets in the kernel: traits, the change handler slot, hiding and the templates."""

import pytest
import traitlets

from trelvo.dashboard.custom_widgets import inputs as iw

ALL = [iw.TrelvoNumberField, iw.TrelvoRangeSlider, iw.TrelvoChipSelect, iw.TrelvoMultiSelect]

TRAITS = {
    iw.TrelvoNumberField: {"label": "", "v_model": "", "min": None, "max": None, "step": 0.1, "outlined": True,
                           "dense": True, "hide_details": True, "class_": "", "style_": "", "disabled": False},
    iw.TrelvoRangeSlider: {"label": "", "v_model": [], "min": 0.0, "max": 1.0, "step": 0.1, "hide_details": True,
                           "dense": True, "class_": "", "style_": "", "disabled": False},
    iw.TrelvoChipSelect: {"label": "", "v_model": None, "items": [], "max_display": 6, "hide_details": True,
                          "dense": True, "outlined": True, "class_": "", "style_": "", "disabled": False},
    iw.TrelvoMultiSelect: {"label": "", "v_models": None, "items": [], "max_display": 6, "hide_details": True,
                           "max_text_length": 8, "dense": True, "outlined": True, "clearable": True,
                           "class_": "", "style_": "", "disabled": False},
}


@pytest.mark.parametrize("cls", ALL)
def test_a_widget_built_without_keywords_has_the_documented_synchronised_traits(cls):
    widget = cls()
    assert {name: getattr(widget, name) for name in TRAITS[cls]} == TRAITS[cls]
    assert all(widget.trait_metadata(name, "sync") for name in TRAITS[cls])
    assert not any(widget.traits()[name].allow_none for name in TRAITS[cls] if TRAITS[cls][name] is not None)


@pytest.mark.parametrize("cls, name", [(iw.TrelvoRangeSlider, "outlined"), (iw.TrelvoNumberField, "items"),
                                       (iw.TrelvoChipSelect, "v_models"), (iw.TrelvoMultiSelect, "v_model")])
def test_each_widget_declares_only_its_own_traits(cls, name):
    assert not cls().has_trait(name)


@pytest.mark.parametrize("cls, name, value", [
    (iw.TrelvoNumberField, "v_model", 3), (iw.TrelvoNumberField, "step", "fine"),
    (iw.TrelvoRangeSlider, "min", None), (iw.TrelvoChipSelect, "max_display", 2.5),
    (iw.TrelvoMultiSelect, "items", None),
])
def test_values_of_the_wrong_kind_are_refused(cls, name, value):
    widget = cls()
    with pytest.raises(traitlets.TraitError):
        setattr(widget, name, value)


# ---- change handler ---------------------------------------------------------------

@pytest.mark.parametrize("cls, value", [
    (iw.TrelvoNumberField, "2.5"), (iw.TrelvoRangeSlider, [0.2, 0.7]),
    (iw.TrelvoChipSelect, ["a", "b"]), (iw.TrelvoMultiSelect, ["long name"]),
])
def test_on_event_change_calls_the_function_with_widget_event_and_value(cls, value):
    widget = cls()
    assert widget.vue_change_func(value) is None  # the class default does nothing
    calls = []
    widget.on_event("change", lambda *args: calls.append(args) or "dropped")
    assert widget.vue_change_func(value) is None
    assert calls == [(widget, "change", value)]
    widget.clean_event()
    widget.vue_change_func(value)
    assert calls == [(widget, "change", value)]


@pytest.mark.parametrize("cls, name, old, new", [
    (iw.TrelvoNumberField, "v_model", "3", "4.5"), (iw.TrelvoRangeSlider, "v_model", [0.2, 0.8], [0.2, 0.7]),
    (iw.TrelvoChipSelect, "v_model", ["a", "b"], ["b"]), (iw.TrelvoMultiSelect, "v_models", ["x"], ["x", "y"]),
])
def test_the_handler_reads_the_value_its_change_event_carries_before_the_page_sends_it(cls, name, old, new):
    # The page sends the change event at once and the value after it: the handler, and
    # whatever reads the widget later, see the new value, and none of it goes back to the page.
    widget = cls(**{name: old})
    sent = []
    widget.send_state = lambda key=None: sent.append(key)
    seen = []
    widget.on_event("change", lambda w, e, d: seen.append((getattr(w, name), d)))
    widget.vue_change_func(new)
    assert seen == [(new, new)] and getattr(widget, name) == new
    assert sent == []
    widget.set_state({name: new})  # the value itself, arriving later, changes nothing
    assert getattr(widget, name) == new and seen == [(new, new)]


def test_a_change_the_value_trait_cannot_hold_still_reaches_the_handler_and_keeps_the_value():
    widget = iw.TrelvoNumberField(v_model="3")
    seen = []
    widget.on_event("change", lambda w, e, d: seen.append((w.v_model, d)))
    widget.vue_change_func(4.5)
    assert seen == [("3", 4.5)]


def test_a_second_on_event_replaces_the_first_and_widgets_keep_their_own_handler():
    first, second, other = [], [], []
    widget, neighbour = iw.TrelvoChipSelect(), iw.TrelvoChipSelect()
    neighbour.on_event("change", lambda w, e, d: other.append(d))
    widget.on_event("change", lambda w, e, d: first.append(d))
    widget.on_event("change", lambda w, e, d: second.append(d))
    widget.vue_change_func(["x"])
    assert (first, second, other) == ([], [["x"]], [])
    neighbour.clean_event()
    widget.vue_change_func(["y"])
    assert second == [["x"], ["y"]]
    # the class default stays the do-nothing member
    assert iw.TrelvoChipSelect.vue_change_func(iw.TrelvoChipSelect(), ["z"]) is None


@pytest.mark.parametrize("event", ["click", "Change", "", None])
def test_other_events_install_nothing_and_are_refused(event):
    calls = []
    widget = iw.TrelvoNumberField()
    widget.on_event("change", lambda w, e, d: calls.append(d))
    with pytest.raises(ValueError, match="only the event 'change'"):
        widget.on_event(event, lambda w, e, d: calls.append(("wrong", d)))
    widget.vue_change_func("1")
    assert calls == ["1"]


@pytest.mark.parametrize("call, name", [
    (lambda w: w.on_event("change"), "on_event"), (lambda w: w.vue_change_func(), "vue_change_func"),
    (lambda w: w.clean_event(1), "clean_event"), (lambda w: w.hide(True), "hide"), (lambda w: w.show(1), "show"),
])
def test_wrong_argument_counts_name_the_operation(call, name):
    with pytest.raises(TypeError, match=name):
        call(iw.TrelvoRangeSlider())


def test_an_error_of_the_users_function_passes_out_and_leaves_the_handler_in_place():
    widget = iw.TrelvoMultiSelect(v_models=["a"])
    calls = []

    def handler(w, e, d):
        calls.append(d)
        raise KeyError("bad column")

    widget.on_event("change", handler)
    for _ in range(2):
        with pytest.raises(KeyError):
            widget.vue_change_func(["a"])
    assert calls == [["a"], ["a"]] and widget.v_models == ["a"]


# ---- hiding -----------------------------------------------------------------------

@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("start, hidden, shown", [
    ("", " d-none", ""),
    ("ml-2 mb-1", "ml-2 mb-1 d-none", "ml-2 mb-1"),
    ("d-none", "d-none d-none", "d-none"),              # no blank before it: not the marker
    ("a d-noneX b", "a d-noneX b", "aX b"),             # the marker begins a longer class name
    ("x d-none d-none", "x d-none d-none", "x"),
])
def test_hide_adds_the_marker_once_and_show_removes_every_occurrence(cls, start, hidden, shown):
    widget = cls(class_=start)
    widget.hide()
    widget.hide()
    assert widget.class_ == hidden
    widget.show()
    assert widget.class_ == shown


def test_show_on_a_widget_never_hidden_keeps_its_classes():
    widget = iw.TrelvoNumberField(class_="pa-2")
    widget.show()
    assert widget.class_ == "pa-2"


# ---- templates --------------------------------------------------------------------

@pytest.mark.parametrize("cls, root, wrapped", [
    (iw.TrelvoNumberField, "v-text-field", False), (iw.TrelvoRangeSlider, "v-range-slider", True),
    (iw.TrelvoChipSelect, "v-combobox", True), (iw.TrelvoMultiSelect, "v-combobox", True),
])
def test_each_template_draws_its_element_and_every_call_has_a_receiver(cls, root, wrapped, read_template,
                                                                       calls_resolve):
    reader = read_template(cls().template)
    assert reader.unbalanced == []
    assert reader.tags[0] == ("template" if wrapped else root)
    assert reader.tags[1 if wrapped else 0] == root
    assert "v-html" not in cls().template
    calls_resolve(cls())
    assert "change_func" in reader.calls


@pytest.mark.parametrize("cls, root, value_trait", [
    (iw.TrelvoNumberField, "v-text-field", "v_model"), (iw.TrelvoRangeSlider, "v-range-slider", "v_model"),
    (iw.TrelvoChipSelect, "v-combobox", "v_model"), (iw.TrelvoMultiSelect, "v-combobox", "v_models")])
def test_the_value_is_bound_both_ways_and_sent_with_the_change(cls, root, value_trait, read_template):
    attrs = read_template(cls().template).attributes
    assert (root, "v-model", value_trait) in attrs
    assert (root, "@change", f"change_func({value_trait})") in attrs


def test_the_range_boxes_edit_the_two_ends_as_numbers(read_template):
    attrs = read_template(iw.TrelvoRangeSlider().template).attributes
    boxes = [v for tag, n, v in attrs if tag == "v-text-field" and n.startswith("v-model")]
    assert boxes == ["v_model[0]", "v_model[1]"]


def test_setting_clearable_leaves_the_fixed_clear_control():
    assert iw.TrelvoMultiSelect(clearable=False).template == iw.TrelvoMultiSelect().template
    assert 'clearable="clearable"' in iw.TrelvoMultiSelect().template


def test_user_values_never_enter_a_template():
    evil = "</script><img src=x onerror=alert(1)>"
    for cls in ALL:
        kwargs = {"label": evil}
        if cls in (iw.TrelvoChipSelect, iw.TrelvoMultiSelect):
            kwargs["items"] = [evil]
        assert cls(**kwargs).template == cls().template
