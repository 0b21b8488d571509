"""The panel widget builders: value reading, setting widgets, header widgets and dialogs."""

import ipyvuetify as v
import pytest

from trelvo.dashboard.panels import component

from .panel_stubs import StubData


@pytest.mark.parametrize("value, value_type, expected", [
    ("5", int, 5),
    ("5.0", int, 5),
    (7, int, 7),
    ("0.01", float, 0.01),
    (3, float, 3.0),
    ("None", int, None),
    (None, float, None),
    (" None ", str, None),
    ("Random", str, "Random"),
    (12, str, "12"),
    ("False", bool, False),
    ("true", bool, True),
    (["a", "b"], list, ["a", "b"]),
    (("a",), list, ["a"]),
    ("None", list, []),
    ("a", list, ["a"]),
])
def test_values_are_read_as_their_setting_type(value, value_type, expected):
    result = component.convert_value(value, value_type)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value, value_type", [
    ("2.5", int), ("abc", int), (True, int), ("nan", int), ("x", float), ("maybe", bool),
])
def test_unreadable_values_are_refused(value, value_type):
    with pytest.raises(ValueError, match="not"):
        component.convert_value(value, value_type)


@pytest.mark.parametrize("kwargs, kind, value", [
    ({"default": "Random", "type": str, "info": ["Random", "None"]}, component.SettingSelect, "Random"),
    ({"default": "2", "type": int, "info": ["1", "2", "3"]}, component.SettingSelect, "2"),
    ({"default": 2, "type": int, "info": ["1", "2", "3"]}, component.SettingSelect, "2"),
    ({"default": "0.1", "type": float, "info": {"step": 0.1, "min": 0, "max": 1}},
     component.SettingTextField, "0.1"),
    ({"default": None, "type": int, "info": {"step": 1, "min": 1, "max": 9}},
     component.SettingTextField, "None"),
    ({"default": ["a"], "type": list, "info": ["a", "b"]}, component.SettingMultiSelect, ["a"]),
    ({"default": True, "type": bool}, component.SettingSelect, "True"),
])
def test_setting_widgets_by_type_and_choices(kwargs, kind, value):
    widget = component.get_param_widget(label="Setting", hide_details=True, class_="my-2", **kwargs)
    assert type(widget) is kind and widget.v_model == value and widget.label == "Setting"
    widget.hide()
    widget.hide()
    assert widget.class_ == "my-2 d-none"
    widget.show()
    assert widget.class_ == "my-2"


@pytest.mark.parametrize("kwargs", [{"default": "a", "type": str, "info": ["a"]},
                                    {"default": "1", "type": int, "info": {"step": 1}}])
def test_a_setting_widget_without_classes_hides_and_shows(kwargs):
    widget = component.get_param_widget(label="Setting", **kwargs)
    widget.class_ = None
    widget.hide()
    assert widget.class_ == " d-none"
    widget.show()
    assert widget.class_ == ""


def test_a_number_field_tells_its_range():
    widget = component.get_param_widget(label="Bins", default="5", type=int,
                                        info={"step": 1, "min": 1, "max": 30})
    assert widget.hint == "From 1 to 30, step 1"


def test_the_several_choice_select_mirrors_its_choice():
    select = component.SettingMultiSelect(items=["a", "b", "c"], v_models=["b"])
    assert select.v_model == ["b"] and select.multiple
    select.v_model = ["a", "c"]
    assert select.v_models == ["a", "c"]
    select.v_models = []
    assert select.v_model == []


@pytest.mark.parametrize("value, value_type, info, kind, candidates", [
    ("0.1", float, {"step": 0.1, "min": 0, "max": 1}, component.TuneValuesField, [0.1]),
    ("gini", str, ["gini", "entropy"], component.SettingMultiSelect, ["gini"]),
    (["x"], list, ["x", "y"], component.SettingMultiSelect, ["x"]),
])
def test_tune_widgets_hold_the_candidates(value, value_type, info, kind, candidates):
    widget = component.get_param_tune_widget(param_value=value, param_type=value_type,
                                             param_widget_info=info)
    assert type(widget) is kind
    got = widget.values() if kind is component.TuneValuesField else widget.v_model
    assert got == candidates


def test_typed_tune_values_are_read_in_order():
    widget = component.get_param_tune_widget(param_value="3", param_type=int,
                                             param_widget_info={"step": 1, "min": 1, "max": 9})
    widget.v_model = "3, 5,, 8 "
    assert widget.values() == [3, 5, 8]
    widget.v_model = "3, five"
    with pytest.raises(ValueError, match="'five' is not an integer"):
        widget.values()


def test_the_feature_type_switch_reports_the_column_and_its_new_type():
    calls = []
    switch = component.type_change_radio(ds=StubData(),
                                         type_change_func=lambda w, e, d: calls.append((w.name, d)))
    assert sorted(switch.radio_groups) == ["x", "y"]
    group = switch.radio_groups["y"]
    assert group.v_model == "categorical"
    assert [r.value for r in group.children] == ["numerical", "categorical", "mixed"]
    group.fire_event("change", "numerical")
    assert calls == [("y", "numerical")]
    switch.button.fire_event("click", {})
    assert switch.dialog.v_model is True


def test_the_feature_type_switch_of_an_empty_data_set_is_disabled():
    switch = component.type_change_radio(ds=StubData(rows=None), type_change_func=lambda *a: None)
    assert switch.radio_groups == {} and switch.button.disabled


def test_builders_refuse_what_they_cannot_call():
    with pytest.raises(TypeError, match="register_func must be callable"):
        component.register_btn_popup(experiment="ws", register_func=None)
    with pytest.raises(TypeError, match="Argument 'experiment' has incorrect type"):
        component.register_btn_popup(experiment=None, register_func=lambda: None)
    with pytest.raises(TypeError, match="type_change_func must be callable"):
        component.type_change_radio(ds=StubData(), type_change_func="no")
    with pytest.raises(TypeError, match="Argument 'widgets' has incorrect type"):
        component.custom_widgets_container(v.Btn())


def test_snackbar_and_container():
    bar = component.custom_snackbar("Model Registered", color="error", left=True)
    assert bar.children == ["Model Registered"] and bar.v_model is False
    assert bar.left and not bar.right and bar.absolute and bar.color == "error"
    buttons = [v.Btn(), v.Btn()]
    assert component.custom_widgets_container(buttons).children == buttons


def test_a_snackbar_stays_until_hidden_only_with_timeout_zero():
    assert component.custom_snackbar("kept", timeout=0).timeout == 0
    # the page would hide it as soon as it shows
    with pytest.raises(ValueError, match="timeout must be 0"):
        component.custom_snackbar("gone", timeout=-1)


def test_the_register_name_holds_only_inside_its_block():
    assert component.current_register_name() is None
    with component.register_name("first"):
        with component.register_name("second"):
            assert component.current_register_name() == "second"
        assert component.current_register_name() == "first"
    assert component.current_register_name() is None


def test_a_confirm_dialog_keeps_names_as_text():
    dialog = component.ConfirmDialog()
    name = "</script><img src=x onerror=alert(1)>"
    confirmed = []
    dialog.ask(name, on_confirm=lambda: confirmed.append(1))
    strong = dialog.message.children[0].children[1]
    assert strong.tag == "strong" and strong.children == [name]
    assert len(dialog.message.children) == 2, "nothing else is reset"
    dialog.confirm_button.fire_event("click", {})
    assert confirmed == [1] and not dialog.pending
