"""The data processing panel: table, editors, handlers and the processing run, on real data sets."""

import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest

from trelvo.dashboard.custom_widgets.process import DataProcessWidget
from trelvo.dashboard.panels import prep_panel as prep_module
from trelvo.dashboard.panels.prep_panel import PrepPanel
from trelvo.data.frame_store import FrameStore

from .panel_stubs import LinkWorkspace as Workspace

OPS = ["imputation", "binning", "encoding", "scaling"]


# -- an isolated MLflow store, one per module ---------------------------------------------------

pytestmark = pytest.mark.usefixtures("module_store")


def frame(n_rows=80, seed=0):
    """Columns categorical, numerical (with gaps), numerical weight, categorical, numerical target."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({
        "colour": rng.choice(["red", "green", "blue"], n_rows),
        "size": rng.normal(10, 2, n_rows),
        "weight": rng.uniform(1, 2, n_rows),
        "shape": rng.choice(["round", "square"], n_rows),
        "price": rng.normal(size=n_rows),
    })
    data.loc[::5, "size"] = np.nan
    return data


def dataset(name="raw", data=None):
    ds = FrameStore(name=name)
    ds.load_dataframe(frame() if data is None else data)
    return ds


@pytest.fixture
def panel():
    ws = Workspace(dataset())
    p = PrepPanel(ws)
    p.show_panel()
    return p


def names(rows):
    return [row["name"] for row in rows]


# -- building ----------------------------------------------------------------------------------

def test_tab_headers_settings_and_callbacks():
    p = PrepPanel(Workspace(dataset()))
    record = p.switch_dict["processing"]
    assert list(p.switch_dict) == ["processing"]
    assert list(record) == ["panel_func", "update_func", "output_area", "latest_result",
                            "display_name"]
    assert record["panel_func"] == p._processing_panel and record["update_func"] is None
    assert record["output_area"] == [] and record["display_name"] == "Processing"
    assert p.settings == {"imputation": [], "binning": [], "encoding": [], "scaling": []}
    assert p.dp.headers == [
        {"text": "Feature", "align": "start", "value": "name"},
        {"text": "Type", "value": "type"},
        {"text": "Unique", "value": "unique"},
        {"text": "Missing", "value": "missing"},
        {"text": "Imputation", "value": "imputation", "sortable": False},
        {"text": "Binning", "value": "binning", "sortable": False},
        {"text": "Encoding", "value": "encoding", "sortable": False},
        {"text": "Scaling", "value": "scaling", "sortable": False}]
    for editor in (p.dp.impute_widget, p.dp.binning_widget, p.dp.encoding_widget,
                   p.dp.scaling_widget):
        assert editor.parent_set_func == p._set_preprocess_ and editor.features == []
    other = p.dp.other_setting_widget
    assert other.parent_process_func == p._process_ and other.parent_split_func == p._split_
    assert p.dp.handle_select_feature_func == p._select_features_
    assert p.dp.handle_change_feature_type == p._change_feature_type_
    assert p.dp.update_table_func == p._update_table_
    assert p.error_list == [] and p.dp.rows == [] and not hasattr(p, "active_features")


def test_param_dict_of_the_wrong_type_is_refused():
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        PrepPanel(Workspace(dataset()), False, "settings")


def test_construction_forgets_earlier_preprocessing_of_its_own_copy():
    ds = dataset()
    ds.encode_categorical(features=["colour"], method="onehot")
    ds.preprocess()
    assert "colour" not in ds.data.columns
    p = PrepPanel(Workspace(ds))
    assert p.ds is not ds
    assert list(p.ds.data.columns) == list(frame().columns)
    # The workspace's data set is the user's: the panel leaves it as it was.
    assert "colour" not in ds.data.columns


def test_empty_data_set_shows_alerts_and_an_empty_table():
    p = PrepPanel(Workspace(FrameStore(name="empty")))
    assert len(p.error_list) == 1
    p.show_panel()
    assert p.whole_panel.children[1].children[0].children == p.error_list
    assert p.dp.rows == [] and p.dp.other_setting_widget.disabled


def test_showing_the_tab_twice_keeps_one_table():
    p = PrepPanel(Workspace(dataset()))
    p._processing_panel()
    p._processing_panel()
    assert p.switch_dict["processing"]["output_area"] == [p.dp]


# -- the table ---------------------------------------------------------------------------------

def test_rows_follow_the_data_set_order_with_summary_figures(panel):
    rows = panel.dp.rows
    assert names(rows) == ["colour", "size", "weight", "shape", "price"]
    assert [row["type"] for row in rows] == ["categorical", "numerical", "numerical",
                                             "categorical", "numerical"]
    size = rows[1]
    assert list(size) == ["name", "missing", "unique", "type"] + OPS
    assert size["missing"] == 16 and all(size[op] == "-" for op in OPS)
    assert rows[0]["unique"] == 3
    assert panel.summary_table.index.tolist() == list(range(5))
    assert panel.summary_table.to_dict(orient="records") == panel.dp.used_rows == rows


@pytest.mark.parametrize("excludes, expected", [
    ([None], ["colour", "size", "weight", "shape", "price"]),
    (["weight"], ["colour", "size", "shape", "price"]),
    (["nothing"], ["colour", "size", "weight", "shape", "price"]),
])
def test_excluded_rows(panel, excludes, expected):
    assert names(panel._generate_summary_table_(excludes=excludes)) == expected
    assert panel.summary_table["name"].tolist() == expected


def test_the_shared_default_is_never_changed(panel):
    default = PrepPanel._generate_summary_table_.__defaults__[0]
    panel._generate_summary_table_()
    assert default == []


@pytest.mark.parametrize("target_type, task", [("numerical", "Regression"),
                                               ("categorical", "Classification")])
def test_roles_follow_the_last_column(target_type, task):
    data = frame()
    if target_type == "categorical":
        data["price"] = np.where(data["price"] > 0, "high", "low")
    p = PrepPanel(Workspace(dataset(data=data)))
    p.show_panel()
    dp = p.dp
    assert dp.target_features == ["colour", "size", "weight", "shape", "price"]
    assert dp.sample_weights == ["colour", "size", "weight", "shape"]
    assert (dp.target_feature, dp.task_type, dp.sample_weight) == ("price", task, None)
    assert dp.settings == {"target_feature": "price", "task_type": task, "sample_weight": None,
                           "protected_features": []}
    assert dp.processing == "init"


def test_register_name_is_the_registered_name_with_md():
    ds = dataset(name="prep-registered")
    ds.register(name="prep-registered", override=True)
    p = PrepPanel(Workspace(ds))
    p.show_panel()
    assert p.dataset_select.v_model == "prep-registered"
    assert p.dp.other_setting_widget.register_name == "prep-registered_md"


def test_register_name_falls_back_to_the_data_sets_own_name():
    # Not registered: the select maps to no registered name.
    p = PrepPanel(Workspace(dataset(name="unlisted")))
    p.show_panel()
    assert p.get_registered_data_name(p.dataset_select.v_model) is None
    assert p.dp.other_setting_widget.register_name == "unlisted_md"


def test_choosing_a_data_set_empties_the_editors(panel):
    panel._select_features_(panel.dp.used_rows[:2])
    assert not panel.dp.other_setting_widget.disabled
    panel._select_dataset_()
    for editor in (panel.dp.impute_widget, panel.dp.binning_widget, panel.dp.encoding_widget,
                   panel.dp.scaling_widget):
        assert editor.features == []
    assert panel.dp.other_setting_widget.disabled


def test_a_select_change_to_another_registered_data_set_reloads_it(panel):
    other = dataset(name="prep-other", data=frame().drop(columns=["shape"]))
    other.register(name="prep-other", override=True)
    panel.dataset_select.fire_event("change", "prep-other")
    assert panel.last_error is None
    assert panel.ds.name == "prep-other"
    assert names(panel.dp.rows) == ["colour", "size", "weight", "price"]
    assert panel.dp.other_setting_widget.register_name == "prep-other_md"


def test_a_select_change_to_no_registered_data_set_keeps_it_and_rebuilds(panel):
    panel._set_preprocess_("imputation", {"size": "Mean"})
    ds = panel.ds
    panel.dataset_select.fire_event("change", "")
    assert panel.last_error is None and panel.ds is ds
    assert all(row["imputation"] == "-" for row in panel.dp.used_rows)


# -- selection and operations ------------------------------------------------------------------

def test_selection_goes_to_the_editors_by_type(panel):
    rows = panel.dp.used_rows
    date_row = dict(rows[0], name="when", type="date")
    chosen = [rows[0], rows[1], date_row]
    panel._select_features_(chosen)
    dp = panel.dp
    assert dp.impute_widget.features is chosen and dp.scaling_widget.features is chosen
    assert names(dp.binning_widget.features) == ["size"]
    assert names(dp.encoding_widget.features) == ["colour"]
    assert panel.active_features == ["colour", "size", "when", "price"]
    assert not dp.other_setting_widget.disabled and dp.processing == "init"


def test_empty_selection_keeps_the_roles_and_disables_the_run(panel):
    panel.dp.sample_weight = "weight"
    panel._select_features_([])
    assert panel.active_features == ["price", "weight"]
    assert panel.dp.other_setting_widget.disabled


@pytest.mark.parametrize("target_type", ["categorical", "numerical"])
def test_a_categorical_target_is_never_one_hot_encoded_or_scaled(target_type):
    data = frame()
    if target_type == "categorical":
        data["price"] = np.where(data["price"] > 0, "high", "low")
    p = PrepPanel(Workspace(dataset(data=data)))
    p.show_panel()
    for ops_type, value in [("encoding", "Onehot"), ("scaling", "Standardize"),
                            ("imputation", "Most_frequent")]:
        p._set_preprocess_(ops_type, {"price": value, "colour": value})
    target = p.summary_table.set_index("name").loc["price"]
    if target_type == "categorical":
        assert (target["encoding"], target["scaling"]) == ("-", "-")
    else:
        assert (target["encoding"], target["scaling"]) == ("Onehot", "Standardize")
    assert target["imputation"] == "Most_frequent"
    colour = p.summary_table.set_index("name").loc["colour"]
    assert (colour["encoding"], colour["scaling"]) == ("Onehot", "Standardize")
    assert p.dp.used_rows == p.summary_table.to_dict(orient="records")
    p._set_preprocess_("encoding", {"price": "Ordinal"})
    assert p.summary_table.set_index("name").loc["price", "encoding"] == "Ordinal"


def note(editor) -> str:
    return " ".join(str(part) for part in editor.message.children)


def test_an_editor_note_names_only_the_features_the_run_will_treat_so():
    # The heading box ticks the categorical target too; it is never one-hot encoded or scaled.
    data = frame()
    data["price"] = np.where(data["price"] > 0, "high", "low")
    p = PrepPanel(Workspace(dataset(data=data)))
    p.show_panel()
    dp = p.dp
    dp.table.vue_select_all(True)
    assert "price" in names(dp.encoding_widget.features)
    for editor, method, text, expected in [
        (dp.encoding_widget, "Onehot", "Onehot", "colour, shape"),
        (dp.scaling_widget, "Standardize", "Standardize", "colour, size, weight, shape"),
        (dp.encoding_widget, "Ordinal", "Ordinal", "colour, shape, price"),
    ]:
        editor.method_select.fire_event("change", method)
        editor.apply_btn.fire_event("click", None)
        assert p.last_error is None
        assert note(editor) == "%s: %s for %s" % (editor.title, text, expected)
        table = p.summary_table.set_index("name")[editor.ops_type]
        listed = expected.split(", ")
        assert sorted(table.index[table == text]) == sorted(listed)
    dp.encoding_widget.feature_select.v_model = ["price"]
    dp.encoding_widget.method_select.fire_event("change", "Onehot")
    dp.encoding_widget.apply_btn.fire_event("click", None)
    assert note(dp.encoding_widget) == "Encoding: Onehot for none of the chosen features"
    assert p.summary_table.set_index("name").loc["price", "encoding"] == "Ordinal"


def test_editor_apply_lands_in_the_table_and_a_type_change_resets_it(panel):
    dp = panel.dp
    dp.table.vue_select_rows(["size", "colour"])
    dp.binning_widget.apply_btn.fire_event("click", None)
    assert panel.last_error is None
    assert panel.summary_table.set_index("name").loc["size", "binning"] == "Uniform: 10"
    dp.table.vue_change_type({"name": "size", "type": "categorical"})
    assert panel.ds.all_feature_types[1] == "categorical"
    assert all(row["binning"] == "-" for row in dp.used_rows)
    assert names(dp.encoding_widget.features) == ["size", "colour"]


def test_buttons_turned_off_by_a_handler_stay_off_after_the_guard(panel):
    dp = panel.dp
    dp.table.vue_select_rows(["size"])          # guarded: the panel's handlers are adopted
    assert not dp.other_setting_widget.open_btn.disabled
    assert not dp.binning_widget.apply_btn.disabled
    dp.table.vue_select_rows([])
    assert panel.last_error is None
    assert dp.other_setting_widget.open_btn.disabled
    assert dp.binning_widget.apply_btn.disabled and dp.impute_widget.apply_btn.disabled


def test_set_preprocess_with_no_settings_changes_nothing(panel):
    before = panel.summary_table.copy()
    with pytest.raises(AttributeError):
        panel._set_preprocess_("imputation", None)
    pd.testing.assert_frame_equal(panel.summary_table, before)


def test_a_sample_weight_leaves_the_table(panel):
    panel.dp.weight_select.fire_event("change", "weight")
    assert panel.last_error is None
    assert names(panel.dp.used_rows) == ["colour", "size", "shape", "price"]
    assert "weight" in names(panel.dp.rows)
    assert panel.summary_table["name"].tolist() == names(panel.dp.used_rows)


def test_protected_features_are_offered_among_the_roles(panel):
    dp = panel.dp
    assert dp.protected_select.items == ["colour", "size", "weight", "shape"]
    dp.protected_select.fire_event("change", ["shape", "colour"])
    assert panel.last_error is None
    # Kept in the order of the columns, and in the run settings.
    assert dp.protected_features == ["colour", "shape"]
    assert dp.settings["protected_features"] == ["colour", "shape"]
    # A column that takes the weight or the target role is no longer protected.
    dp.weight_select.fire_event("change", "shape")
    assert dp.protected_features == ["colour"] and "shape" not in dp.protected_select.items
    dp.target_select.fire_event("change", "colour")
    assert dp.protected_features == [] and dp.settings["protected_features"] == []
    assert dp.protected_select.v_model == []


@pytest.mark.parametrize("choice", [["price"], ["nothing"], "colour"])
def test_a_choice_that_cannot_be_protected_is_refused(panel, choice):
    dp = panel.dp
    dp.protected_select.fire_event("change", ["size"])
    dp.protected_select.fire_event("change", choice)
    assert isinstance(panel.last_error, ValueError)
    assert dp.protected_features == ["size"] and dp.protected_select.v_model == ["size"]


def test_the_loaded_data_sets_protected_features_stay_chosen():
    ds = dataset()
    ds.set_protected_features(["shape", "colour"])
    p = PrepPanel(Workspace(ds))
    p.show_panel()
    assert p.dp.protected_features == ["colour", "shape"]


def test_protected_features_are_set_in_the_run_and_registered(panel):
    dp = panel.dp
    dp.protected_select.fire_event("change", ["colour", "shape"])
    dp.table.vue_select_rows(["size", "weight"])
    name = "prep-%s" % uuid.uuid4().hex[:8]
    panel._split_({"split": {"ratio": "0.25", "random_state": "1"}, "register": {"name": name}})
    assert panel.ds.protected_feature_names == ["colour", "shape"]
    loaded = FrameStore()
    loaded.load_registered_data(name + "_exp1")
    assert loaded.protected_feature_names == ["colour", "shape"]
    # Protected columns need not be model inputs: the protected data reads them from the raw data.
    assert loaded.feature_names == ["size", "weight"]
    assert loaded.get_protected_data("test").shape == (20, 2)
    settings = loaded.col_schema.tags["preprocessing"]["global_settings"]
    assert settings["protected_features"] == ["colour", "shape"]
    # Cleared again: the next run has none.
    dp.protected_select.fire_event("change", [])
    panel._split_({})
    assert panel.ds.protected_feature_names == []


# -- the processing run ------------------------------------------------------------------------

@pytest.mark.parametrize("cell, method, parameter", [
    ("Mean", "mean", None),
    ("MeDiAn", "median", None),
    ("Constant: 0", "constant", "0"),
    ("Constant:", "constant", ""),
    ("most frequent", "most frequent", None),
    ("most frequent: x", "mostfrequent", "x"),
    ("Minmax: [0, 1]", "minmax", "[0,1]"),
    ("Uniform: 5: 7", "uniform", "5"),
])
def test_cells_are_parsed(cell, method, parameter):
    assert prep_module._parse_cell(cell) == (method, parameter)


class Recorder:
    """Records the data set's operation calls and forwards them."""

    def __init__(self, ds, monkeypatch):
        self.calls = []
        for name in ("reset_preprocess", "impute_missing", "bin_numerical", "encode_categorical",
                     "scale_numerical", "preprocess", "set_active_samples", "set_random_split",
                     "register"):
            monkeypatch.setattr(ds, name, self._recording(name, getattr(ds, name)))

    def _recording(self, name, method):
        def call(*args, **kwargs):
            self.calls.append((name, kwargs))
            return method(*args, **kwargs)
        return call

    def named(self, name):
        return [kwargs for called, kwargs in self.calls if called == name]


@pytest.mark.parametrize("column, cell, call, kwargs", [
    ("imputation", "Constant: 0", "impute_missing",
     {"features": ["size"], "method": "constant", "fill_value": "0"}),
    ("imputation", "Median", "impute_missing",
     {"features": ["size"], "method": "median", "fill_value": None}),
    ("binning", "Quantile: 4", "bin_numerical",
     {"features": ["size"], "method": "quantile", "bins": 4}),
    ("encoding", "Onehot", "encode_categorical", {"features": ["size"], "method": "onehot"}),
    ("scaling", "Minmax: [ 0 , 2 ]", "scale_numerical",
     {"features": ["size"], "method": "minmax", "minmax_range": (0, 2)}),
    ("scaling", "Standardize", "scale_numerical",
     {"features": ["size"], "method": "standardize", "minmax_range": None}),
])
def test_each_cell_becomes_one_data_set_call(panel, monkeypatch, column, cell, call, kwargs):
    if column == "encoding":
        panel.dp.table.vue_change_type({"name": "size", "type": "categorical"})
    panel._select_features_(panel.dp.used_rows[:2])
    panel._set_preprocess_(column, {"size": cell})
    recorder = Recorder(panel.ds, monkeypatch)
    panel._split_({})
    assert recorder.named(call) == [kwargs]
    assert panel.dp.status == "success"


def test_operations_are_queued_feature_by_feature(panel, monkeypatch):
    panel._select_features_(panel.dp.used_rows[:2])
    panel._set_preprocess_("scaling", {"size": "Standardize"})
    panel._set_preprocess_("imputation", {"size": "Mean", "colour": "Most_frequent"})
    panel._set_preprocess_("encoding", {"colour": "Ordinal"})
    recorder = Recorder(panel.ds, monkeypatch)
    panel._split_({})
    ops = [(name, kwargs["features"][0]) for name, kwargs in recorder.calls
           if "features" in kwargs]
    assert ops == [("impute_missing", "colour"), ("encode_categorical", "colour"),
                   ("impute_missing", "size"), ("scale_numerical", "size")]
    assert [name for name, _ in recorder.calls][0] == "reset_preprocess"
    assert panel.ds.data["size"].isna().sum() == 0


def test_a_table_without_operations_only_resets_sets_roles_and_preprocesses(panel, monkeypatch):
    panel._select_features_(panel.dp.used_rows[:2])
    recorder = Recorder(panel.ds, monkeypatch)
    settings = {}
    panel._split_(settings)
    assert [name for name, _ in recorder.calls] == ["reset_preprocess", "set_active_samples",
                                                    "preprocess"]
    assert settings == {"target_feature": "price", "task_type": "Regression",
                        "sample_weight": None, "protected_features": [],
                        "active": ["colour", "size", "price"]}
    assert panel.ds.feature_names == ["colour", "size"]
    assert panel.dp.status == "success"


def test_columns_made_from_columns_left_out_stay_out_of_the_model(panel):
    # Operations chosen for size and shape stay in the table when they are left out of the
    # features again: their columns are processed, but what they add is no model input.
    panel.dp.table.vue_select_rows(["size", "shape"])
    panel._set_preprocess_("imputation", {"size": "Mean"})
    panel._set_preprocess_("encoding", {"shape": "Onehot"})
    panel.dp.protected_select.fire_event("change", ["size", "shape"])
    panel.dp.table.vue_select_rows(["colour", "weight"])
    panel._split_({})
    ds = panel.ds
    assert ds.feature_names == ["colour", "weight"]
    assert {"size_missing_nan", "shape_round", "shape_square"} <= set(ds.all_feature_names)
    assert ds.data["size"].notna().all()
    assert panel.dp.status == "success"


def test_a_second_run_starts_from_the_raw_data(panel):
    panel._select_features_(panel.dp.used_rows[:2])
    panel._set_preprocess_("encoding", {"colour": "Onehot"})
    panel._split_({})
    panel._split_({})
    assert [c for c in panel.ds.data.columns if c.startswith("colour")] == [
        "colour_blue", "colour_green", "colour_red"]


def test_sample_split_and_register(panel):
    panel.dp.weight_select.fire_event("change", "weight")
    panel.dp.table.vue_select_rows(["colour", "size"])
    panel._set_preprocess_("imputation", {"size": "Mean"})
    panel.dp.other_setting_widget.dialog = True
    name = "prep-%s" % uuid.uuid4().hex[:8]
    settings = {"sample": {"method": "Random", "ratio": "0.5", "random_state": "0"},
                "split": {"ratio": "0.25", "random_state": "1"},
                "register": {"name": name}}
    panel._split_(settings)
    ds, dp = panel.ds, panel.dp
    assert dp.status == "success" and dp.other_setting_widget.dialog is False
    assert len(ds.active_sample_idx) == 40
    assert ds.splitted and len(ds.test_idx) == 20
    assert ds.sample_weight_name == "weight" and ds.target_feature_name == "price"
    registered = "%s_exp1" % name
    assert panel.experiment.links == [("unlink", registered, True), ("link", registered, True)]
    loaded = FrameStore()
    loaded.load_registered_data(registered)
    tags = loaded.col_schema.tags["preprocessing"]
    features = tags["features"]
    assert names(features) == ["colour", "size", "shape", "price", "weight"]
    assert features[1]["imputation"] == "Mean"
    # Figures of the processed, sampled data: 40 active rows.
    assert features[-1] == {"name": "weight", "missing": 0, "unique": 40, "type": "numerical",
                            "imputation": "-", "binning": "-", "encoding": "-", "scaling": "-"}
    assert tags["global_settings"]["active"] == ["colour", "size", "price", "weight"]
    assert tags["global_settings"]["sample_weight"] == "weight"
    assert loaded.data["size"].isna().sum() == 0


def test_register_without_weight_describes_only_the_table(panel):
    panel._select_features_(panel.dp.used_rows[:1])
    name = "prep-%s" % uuid.uuid4().hex[:8]
    panel._split_({"register": {"name": name}})
    panel._split_({"register": {"name": name}})      # replaces the first one
    loaded = FrameStore()
    loaded.load_registered_data(name + "_exp1")
    assert names(loaded.col_schema.tags["preprocessing"]["features"]) == names(
        panel.dp.used_rows)


def test_a_run_leaves_the_workspaces_data_set_as_loaded():
    ws = Workspace(dataset())
    raw = ws.ds
    before = raw.data.copy()
    p = PrepPanel(ws)
    p.show_panel()
    p._select_features_(p.dp.used_rows[:3])
    p._set_preprocess_("scaling", {"size": "Standardize", "weight": "Minmax: [0, 1]"})
    p._set_preprocess_("encoding", {"colour": "Onehot"})
    p._split_({"sample": {"method": "Random", "ratio": "0.5", "random_state": "0"},
               "split": {"ratio": "0.25", "random_state": "1"}})
    # The panel's data set is processed ...
    assert abs(p.ds.data["size"].mean()) < 1e-9
    assert p.ds.data["weight"].max() == pytest.approx(1.0)
    assert len(p.ds.active_sample_idx) == 40
    # ... the workspace's is the one it loaded: raw values, every row, all columns.
    assert raw.data is not p.ds.data
    pd.testing.assert_frame_equal(raw.data, before)
    assert len(raw.active_sample_idx) == 80 and not raw.splitted
    assert raw.feature_names == ["colour", "size", "weight", "shape"]


def test_the_summary_panel_shows_the_raw_values_after_a_run():
    from trelvo.dashboard.panels.profile_panel import ProfilePanel

    ws = Workspace(dataset())
    p = PrepPanel(ws)
    p.show_panel()
    p._select_features_(p.dp.used_rows[:3])
    p._set_preprocess_("scaling", {"size": "Standardize"})
    p._split_({})
    summary = ProfilePanel(ws)
    summary.show_panel()
    numerical = summary.ds.summary().table["numerical"]
    raw = frame()["size"]
    assert summary.ds is ws.ds
    assert numerical.loc["size", "mean"] == pytest.approx(raw.mean())


def test_each_run_samples_from_the_rows_as_loaded():
    data = frame(n_rows=400)
    p = PrepPanel(Workspace(dataset(data=data)))
    p.show_panel()
    p._select_features_(p.dp.used_rows[:2])
    sizes = []
    for seed in (0, 1, 2):
        p._split_({"sample": {"method": "Random", "ratio": "0.5", "random_state": str(seed)}})
        sizes.append(len(p.ds.active_sample_idx))
    assert sizes == [200, 200, 200]
    # A run without sampling has every row again.
    p._split_({})
    assert len(p.ds.active_sample_idx) == 400


def test_runs_start_from_the_active_samples_of_a_loaded_data_set():
    stored = dataset(name="prep-half-%s" % uuid.uuid4().hex[:8], data=frame(n_rows=200))
    stored.set_active_samples(sample_idx=np.arange(100))
    stored.register(name=stored.name, override=True)
    p = PrepPanel(Workspace(dataset()))
    p.show_panel()
    p.load_experiment_data(name=stored.name)
    p._select_dataset_()
    p._select_features_(p.dp.used_rows[:2])
    for _ in range(2):
        p._split_({"sample": {"method": "Random", "ratio": "0.5", "random_state": "0"}})
        active = p.ds.active_sample_idx
        assert len(active) == 50 and active.max() < 100
    p._split_({})
    assert p.ds.active_sample_idx.tolist() == list(range(100))


def test_process_does_nothing(panel):
    before = panel.summary_table.copy()
    assert panel._process_() is None
    pd.testing.assert_frame_equal(panel.summary_table, before)


# -- failures ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name, message", [
    ("a/b", "may not contain '/'"),
    ("a,b", "may not contain ',' or ':'"),
    ("a:b", "may not contain ',' or ':'"),
])
def test_a_register_name_that_cannot_be_used_is_refused_in_the_run_dialog(panel, monkeypatch,
                                                                          name, message):
    dp = panel.dp
    dp.table.vue_select_rows(["size"])
    other = dp.other_setting_widget
    other.dialog = True
    other.register_field.v_model = name
    recorder = Recorder(panel.ds, monkeypatch)
    other.run_btn.fire_event("click", None)
    # Beside "Run", in its own words; the dialog stays open and nothing was processed.
    assert isinstance(panel.last_error, ValueError)
    assert message in panel.run_note.message and not panel.run_note.message.startswith("Value")
    assert panel.run_note in other.dialog_widget.children[0].children
    assert other.dialog is True and recorder.calls == [] and panel.experiment.links == []
    messages = panel.whole_panel.children[0].children[-2].children
    assert not [w for w in messages if "trelvo-error" in (w.class_ or "")]
    other.register_check.v_model = False
    other.run_btn.fire_event("click", None)
    assert dp.status == "success" and panel.run_note.message == ""


def test_a_failing_run_sets_the_failure_status_and_shows_an_alert(panel):
    dp = panel.dp
    dp.table.vue_select_rows(["size"])
    panel._set_preprocess_("binning", {"size": "Uniform"})      # no bin count
    other = dp.other_setting_widget
    other.run_btn.fire_event("click", None)
    assert isinstance(panel.last_error, TypeError)
    assert dp.status == "failure"
    messages = panel.whole_panel.children[0].children[-2].children
    alerts = [w for w in messages if isinstance(w, v.Alert) and w.type == "error"]
    assert len(alerts) == 1 and alerts[0].children[0].startswith("TypeError")
    with pytest.raises(TypeError):
        panel._split_({})
    assert dp.status == "failure"


def test_a_failure_after_processing_started_does_not_stay_processing(panel, monkeypatch):
    panel._select_features_(panel.dp.used_rows[:2])
    statuses = []
    panel.dp.observe(lambda change: statuses.append(change["new"]), names="status")

    def broken(**kwargs):
        raise RuntimeError("store unavailable")

    monkeypatch.setattr(panel.ds, "register", broken)
    with pytest.raises(RuntimeError, match="store unavailable"):
        panel._split_({"register": {"name": "broken"}})
    assert statuses == ["processing", "failure"]
    assert panel.experiment.links == []


@pytest.mark.parametrize("settings", [
    {"sample": {"method": "Stratified", "ratio": 0.5, "random_state": 0}},
    {"sample": {"method": "Random", "ratio": 0, "random_state": 0}},
    {"sample": {"method": "Random", "ratio": 1.01, "random_state": 0}},
    {"sample": {"method": "Random", "ratio": 0.5, "random_state": "seed"}},
    {"split": {"ratio": 0.2, "random_state": 0}, "sample": {"method": "Random", "ratio": 2,
                                                            "random_state": 0}},
])
def test_bad_sampling_settings_are_refused_before_anything_changes(panel, monkeypatch, settings):
    panel._select_features_(panel.dp.used_rows[:2])
    panel._set_preprocess_("encoding", {"colour": "Onehot"})
    panel._split_({})
    columns = list(panel.ds.data.columns)
    recorder = Recorder(panel.ds, monkeypatch)
    with pytest.raises(ValueError):
        panel._split_(settings)
    assert recorder.calls == []
    assert list(panel.ds.data.columns) == columns
    # Refused before it started: the settings are untouched and the last run's status stands.
    assert "active" not in settings and panel.dp.status == "success"


def test_run_arguments_are_counted(panel):
    with pytest.raises(TypeError):
        panel._split_()
    with pytest.raises(TypeError):
        panel._process_(1)
    with pytest.raises(TypeError):
        panel._generate_summary_table_([], [])


# -- the opener --------------------------------------------------------------------------------

def _walk(widget):
    yield widget
    for child in getattr(widget, "children", []) or []:
        if hasattr(child, "children") or isinstance(child, v.VuetifyWidget):
            yield from _walk(child)


def test_the_workspace_opens_the_panel_on_its_data_set():
    from trelvo.dashboard.experiment import Experiment

    exp = Experiment("prep-%s" % uuid.uuid4().hex[:8])
    exp.data_load("Demo-BikeShare")
    root = exp.data_process()
    dp = next(w for w in _walk(root) if isinstance(w, DataProcessWidget))
    assert names(dp.rows)[-1] == "cnt" and dp.task_type == "Regression"
    assert dp.other_setting_widget.register_name == "Demo-BikeShare_md"
    select = next(w for w in _walk(root) if isinstance(w, v.Select)
                  and "trelvo-dataset-select" in (w.class_ or ""))
    assert select.disabled is True
    assert exp.data_process() is not root
