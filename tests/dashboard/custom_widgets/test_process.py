"""The processing widgets: operation editors, the split and sampling editor and the processing table."""

import pytest

from trelvo.dashboard.custom_widgets.process import (BinningWidget, DataProcessWidget, EncodingWidget,
                                                     ImputationWidget, ScalingWidget,
                                                     SplitAndSampleWidget, check_run_settings)

ROWS = [
    {"name": "c", "missing": 0, "unique": 3, "type": "categorical", "imputation": "-",
     "binning": "-", "encoding": "-", "scaling": "-"},
    {"name": "a", "missing": 2, "unique": 9, "type": "numerical", "imputation": "-",
     "binning": "-", "encoding": "-", "scaling": "-"},
    {"name": "y", "missing": 0, "unique": 10, "type": "numerical", "imputation": "-",
     "binning": "-", "encoding": "-", "scaling": "-"},
]


def editor_with(cls, method, **params):
    editor = cls(features=list(ROWS), disabled=False)
    calls = []
    editor.parent_set_func = lambda ops_type, settings: calls.append((ops_type, settings))
    editor.method_select.fire_event("change", method)
    for key, value in params.items():
        editor.param_widgets[key].v_model = value
    return editor, calls


# -- operation editors -------------------------------------------------------------------------

@pytest.mark.parametrize("cls, method, params, text", [
    (ImputationWidget, "Mean", {}, "Mean"),
    (ImputationWidget, "Most_frequent", {}, "Most_frequent"),
    (ImputationWidget, "Constant", {"fill_value": "0"}, "Constant: 0"),
    (ImputationWidget, "None", {}, "-"),
    (BinningWidget, "Uniform", {"bins": "5"}, "Uniform: 5"),
    (BinningWidget, "Quantile", {"bins": 4}, "Quantile: 4"),
    (EncodingWidget, "Onehot", {}, "Onehot"),
    (EncodingWidget, "Ordinal", {}, "Ordinal"),
    (ScalingWidget, "Minmax", {"low": "-1", "high": "2"}, "Minmax: [-1, 2]"),
    (ScalingWidget, "Standardize", {}, "Standardize"),
    (ScalingWidget, "Log1p", {}, "Log1p"),
])
def test_apply_reports_the_operation_text_for_the_chosen_features(cls, method, params, text):
    editor, calls = editor_with(cls, method, **params)
    editor.feature_select.v_model = ["y", "c"]
    editor.apply_btn.fire_event("click", None)
    # In table order, whatever order the chips were chosen in.
    assert calls == [(cls.ops_type, {"c": text, "y": text})]


@pytest.mark.parametrize("taken, listed", [
    (None, "c, y"), (["y"], "y"), ([], "none of the chosen features")])
def test_the_note_lists_the_features_the_table_took(taken, listed):
    editor = EncodingWidget(features=list(ROWS))
    editor.parent_set_func = lambda ops_type, settings: taken
    editor.method_select.fire_event("change", "Onehot")
    editor.feature_select.v_model = ["y", "c"]
    editor.apply_btn.fire_event("click", None)
    assert editor.message.children == ["Encoding: Onehot for %s" % listed]


@pytest.mark.parametrize("cls, method, params, message", [
    (BinningWidget, "Uniform", {"bins": "1"}, "at least 2"),
    (BinningWidget, "Uniform", {"bins": "2.5"}, "whole number"),
    (BinningWidget, "Quantile", {"bins": ""}, "whole number"),
    (ImputationWidget, "Constant", {"fill_value": " "}, "fill value"),
    (ImputationWidget, "Constant", {"fill_value": "a b"}, "spaces or colons"),
    (ImputationWidget, "Constant", {"fill_value": "a:b"}, "spaces or colons"),
    (ScalingWidget, "Minmax", {"low": "1", "high": "1"}, "below the high end"),
    (ScalingWidget, "Minmax", {"low": "0.5", "high": "1"}, "whole number"),
])
def test_bad_parameters_are_refused_and_nothing_is_reported(cls, method, params, message):
    editor, calls = editor_with(cls, method, **params)
    with pytest.raises(ValueError, match=message):
        editor._apply(None, "click", None)
    assert calls == []


def test_editor_offers_its_features_and_is_off_without_them():
    editor = BinningWidget(features=[], disabled=False)
    assert editor.feature_select.items == [] and editor.apply_btn.disabled
    editor.features = [ROWS[1]]
    assert editor.feature_select.items == ["a"] and editor.feature_select.v_model == ["a"]
    assert not editor.apply_btn.disabled and not editor.method_select.disabled
    editor.disabled = True
    assert editor.apply_btn.disabled and editor.feature_select.disabled


def test_parameter_fields_follow_the_method():
    editor = ScalingWidget(features=list(ROWS))
    low = editor.param_widgets["low"]
    assert "d-none" not in low.class_          # Minmax, the first method
    editor.method_select.fire_event("change", "Standardize")
    assert "d-none" in low.class_
    editor.method_select.fire_event("change", "Minmax")
    assert "d-none" not in low.class_
    with pytest.raises(ValueError, match="not offered"):
        editor._method_changed(None, "change", "Robust")


@pytest.mark.parametrize("case", ["no callback", "no features chosen", "unknown feature",
                                  "disabled"])
def test_apply_refusals(case):
    editor, calls = editor_with(EncodingWidget, "Onehot")
    if case == "no callback":
        editor.parent_set_func = None
        with pytest.raises(TypeError, match="parent_set_func is not set"):
            editor._apply(None, "click", None)
        return
    if case == "no features chosen":
        editor.feature_select.v_model = []
    elif case == "unknown feature":
        editor.feature_select.v_model = ["zzz"]
    else:
        editor.disabled = True
    with pytest.raises(ValueError):
        editor._apply(None, "click", None)
    assert calls == []


# -- run settings ------------------------------------------------------------------------------

@pytest.mark.parametrize("settings", [
    {},
    {"sample": {"method": "Random", "ratio": 1, "random_state": 0}},
    {"sample": {"method": "Random", "ratio": "0.25", "random_state": "3"}},
    {"split": {"ratio": 0.2, "random_state": 0}, "register": {"name": "x_md"}},
])
def test_good_run_settings_pass(settings):
    check_run_settings(settings)


@pytest.mark.parametrize("settings, error, message", [
    ({"sample": {"method": "Stratified", "ratio": 0.5, "random_state": 0}}, ValueError,
     "Sampling method 'Stratified' is not supported"),
    ({"sample": {"ratio": 0.5, "random_state": 0}}, ValueError, "Sampling method None"),
    ({"sample": {"method": "Random", "ratio": 0, "random_state": 0}}, ValueError, r"\(0, 1\]"),
    ({"sample": {"method": "Random", "ratio": 1.5, "random_state": 0}}, ValueError, r"\(0, 1\]"),
    ({"sample": {"method": "Random", "ratio": "half", "random_state": 0}}, ValueError,
     "must be a number"),
    ({"sample": {"method": "Random", "ratio": float("nan"), "random_state": 0}}, ValueError,
     "must be a number"),
    ({"sample": {"method": "Random", "ratio": 0.5, "random_state": "x"}}, ValueError,
     "whole number"),
    ({"sample": {"method": "Random", "ratio": 0.5, "random_state": -1}}, ValueError, "2\\*\\*32"),
    ({"split": {"ratio": 1, "random_state": 0}}, ValueError, "strictly between 0 and 1"),
    ({"register": {"name": "  "}}, ValueError, "Type a name"),
    ({"sample": "Random"}, TypeError, "'sample' settings must be a dict"),
    (None, TypeError, "must be a dict"),
])
def test_bad_run_settings_are_refused(settings, error, message):
    with pytest.raises(error, match=message):
        check_run_settings(settings)


# -- split and sampling editor ---------------------------------------------------------------

@pytest.fixture
def runner():
    widget = SplitAndSampleWidget()
    calls = []
    widget.parent_process_func = lambda: calls.append("process")
    widget.parent_split_func = lambda settings: calls.append(("split", settings))
    widget.disabled = False
    widget.register_name = "raw_md"
    return widget, calls


def test_run_passes_the_dialog_settings(runner):
    widget, calls = runner
    assert widget.register_field.v_model == "raw_md"
    widget.open_btn.fire_event("click", None)
    assert widget.dialog and widget.dialog_widget.v_model
    widget.sample_check.v_model = True
    widget.sample_ratio.v_model = "0.3"
    widget.split_seed.v_model = "7"
    widget.run_btn.fire_event("click", None)
    expected = {"sample": {"method": "Random", "ratio": 0.3, "random_state": 0},
                "split": {"ratio": 0.2, "random_state": 7},
                "register": {"name": "raw_md"}}
    assert calls == ["process", ("split", expected)]
    assert widget.other_settings is calls[1][1]


def test_unchecked_groups_are_left_out(runner):
    widget, calls = runner
    assert widget.sample_ratio.disabled and not widget.split_ratio.disabled
    widget.split_check.v_model = False
    widget.register_check.v_model = False
    assert widget.split_ratio.disabled and widget.register_field.disabled
    widget._run(None, "click", None)
    assert calls == ["process", ("split", {})]


@pytest.mark.parametrize("field, value", [("sample_ratio", "1.5"), ("sample_ratio", "0"),
                                          ("split_ratio", "1"), ("register_field", "")])
def test_run_refuses_bad_settings_before_calling_anything(runner, field, value):
    widget, calls = runner
    widget.sample_check.v_model = True
    getattr(widget, field).v_model = value
    with pytest.raises(ValueError):
        widget._run(None, "click", None)
    assert calls == []


def test_disabled_editor_neither_opens_nor_runs(runner):
    widget, calls = runner
    widget.dialog = True
    widget.disabled = True
    assert widget.open_btn.disabled and not widget.dialog and not widget.dialog_widget.v_model
    with pytest.raises(ValueError, match="Select at least one feature"):
        widget._open(None, "click", None)
    with pytest.raises(ValueError, match="Select at least one feature"):
        widget._run(None, "click", None)
    assert calls == []


def test_dialog_closed_in_the_page_clears_the_flag(runner):
    widget, _ = runner
    widget.dialog = True
    widget.dialog_widget.v_model = False
    assert widget.dialog is False


# -- processing table --------------------------------------------------------------------------

@pytest.fixture
def table():
    dp = DataProcessWidget(headers=[{"text": "Feature", "value": "name"}], rows=[])
    log = []
    dp.handle_select_feature_func = lambda rows: log.append(("select", rows))
    dp.handle_change_feature_type = lambda row, type_: log.append(("type", row, type_))
    dp.update_table_func = lambda: log.append("update")
    dp.rows = list(ROWS)
    dp.used_rows = list(ROWS)
    dp.target_features = ["c", "a", "y"]
    dp.sample_weights = ["c", "a"]
    dp.target_feature = "y"
    dp.task_type = "Regression"
    return dp, log


def test_template_calls_only_its_events(calls_resolve, table):
    dp, _ = table
    calls_resolve(dp.table)


def test_selection_reports_the_tables_own_rows(table):
    dp, log = table
    dp.table.vue_select_rows(["y", "c"])
    assert log == [("select", [ROWS[2], ROWS[0]])]
    assert log[0][1][0] is ROWS[2]
    assert dp.table.selected_rows == [ROWS[2], ROWS[0]]


def test_the_heading_box_selects_every_row_on_every_page(table, read_template):
    dp, log = table
    # More rows than a page of the table holds.
    rows = [dict(ROWS[1], name="f%02d" % i) for i in range(23)]
    dp.rows = dp.used_rows = rows
    dp.table.vue_select_rows(["f03"])
    log.clear()
    dp.table.vue_select_all(True)
    assert log == [("select", rows)] and dp.table.selected_rows == rows
    dp.table.vue_select_all(False)
    assert log[-1] == ("select", []) and dp.table.selected_rows == []
    with pytest.raises(ValueError, match="true or false"):
        dp.table.vue_select_all("all")
    assert log[-1] == ("select", [])
    # The page's heading box is the table's own, which calls the kernel.
    reader = read_template(dp.table.template)
    assert ("template", "v-slot:header.data-table-select", None) in reader.attributes
    assert "pick_all" in reader.calls and "select_all" in dp.table.events


@pytest.mark.parametrize("data", [["zzz"], "c", [{"name": "c"}]])
def test_forged_selection_is_refused(table, data):
    dp, log = table
    with pytest.raises(ValueError):
        dp.table.vue_select_rows(data)
    assert log == []


def test_type_change_reports_row_and_type_then_the_selection(table):
    dp, log = table
    dp.table.vue_select_rows(["a"])
    log.clear()
    dp.table.vue_change_type({"name": "a", "type": "categorical"})
    assert log == [("type", ROWS[1], "categorical"), ("select", [ROWS[1]])]
    with pytest.raises(ValueError, match="not offered"):
        dp.table.vue_change_type({"name": "a", "type": "date"})


def test_target_type_change_moves_the_task_type(table):
    dp, _ = table
    dp.table.vue_change_type({"name": "y", "type": "categorical"})
    assert dp.task_type == "Classification"
    assert dp.settings == {"target_feature": "y", "task_type": "Classification",
                           "sample_weight": None, "protected_features": []}


def test_target_and_task_choices(table):
    dp, log = table
    dp.target_select.fire_event("change", "c")
    assert (dp.target_feature, dp.task_type) == ("c", "Classification")
    assert dp.settings == {"target_feature": "c", "task_type": "Classification",
                           "sample_weight": None, "protected_features": []}
    assert log == [("select", [])]
    dp.task_select.fire_event("change", "Regression")
    assert dp.settings["task_type"] == "Regression"
    with pytest.raises(ValueError):
        dp._target_changed(None, "change", "zzz")
    with pytest.raises(ValueError):
        dp._task_changed(None, "change", "Ranking")
    assert dp.target_feature == "c" and dp.task_type == "Regression"


def test_sample_weight_choice_refreshes_the_table_and_drops_it_from_the_selection(table):
    dp, log = table
    dp.table.vue_select_rows(["c", "a"])
    log.clear()

    def refresh():
        log.append("update")
        dp.used_rows = [row for row in ROWS if row["name"] != dp.sample_weight]

    dp.update_table_func = refresh
    dp.weight_select.fire_event("change", "a")
    assert dp.sample_weight == "a" and dp.settings["sample_weight"] == "a"
    assert log == ["update", ("select", [ROWS[0]])]
    dp.weight_select.fire_event("change", None)
    assert dp.sample_weight is None
    with pytest.raises(ValueError, match="different columns"):
        dp.target_feature = "c"
        dp._weight_changed(None, "change", "c")
    with pytest.raises(ValueError, match="cannot be the sample weight"):
        dp._weight_changed(None, "change", "y")


@pytest.mark.parametrize("status, text", [("processing", "Processing ..."),
                                          ("success", "Processing finished"),
                                          ("failure", "Processing failed"), ("", None)])
def test_status_is_shown(table, status, text):
    dp, _ = table
    dp.status = "x"
    dp.status = status
    shown = [w.children[0] for w in dp.status_area.children if getattr(w, "tag", None) == "span"]
    assert shown == ([text] if text else [])


def test_unconnected_table_refuses_events():
    dp = DataProcessWidget(rows=[])
    dp.used_rows = list(ROWS)
    with pytest.raises(TypeError, match="handle_select_feature_func is not set"):
        dp.table.vue_select_rows(["a"])
