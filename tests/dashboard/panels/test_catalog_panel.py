"""The registry panel on a temporary store: listings, pages, uploads and deletions."""

import ast
import io
import uuid

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from mlflow.entities import ViewType

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.catalog_panel import NAME_CLASH, REGISTERED, CatalogPanel
from trelvo.dashboard.panels.config import MODEL_PARAM_DICT
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster
from trelvo.utils.constants import TRELVO_DATASET_TAG
from trelvo.utils.results import ValidationResult

pytestmark = pytest.mark.usefixtures("workspace_store")

DEMOS = {"Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"}


def uid(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def frame(n_rows=30, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n_rows, 3)).round(4), columns=["a", "b", "c"])
    data["y"] = 2 * data["a"] - data["b"]
    return data


def register_dataset(name, data=None, tags=None, split=False):
    ds = FrameStore(name=name)
    ds.load_dataframe(frame() if data is None else data)
    ds.set_target("y")
    ds.set_task_type("Regression")
    if split:
        ds.set_random_split(test_ratio=0.25, random_state=0)
    ds.register(name=name, tags=tags)
    return ds


def workspace_on(dataset):
    ws = Experiment(uid("ws"))
    ws.data_load(dataset if isinstance(dataset, str) else dataset.name)
    return ws


def shown(tab=None):
    panel = CatalogPanel()
    panel.show_panel()
    if tab == "experiments":
        panel.selected_item.fire_event("change", 1)
    return panel


def confirm(panel):
    assert panel.confirm_dialog.pending
    panel.confirm_dialog.confirm_button.fire_event("click", {})
    assert panel.last_error is None, panel.last_error


def confirm_text(panel):
    def texts(widget):
        for child in getattr(widget, "children", []) or []:
            if isinstance(child, str):
                yield child
            else:
                yield from texts(child)
    return "".join(texts(panel.confirm_dialog.message))


def record(panel, name):
    return next(r for r in panel.exps if r["name"] == name)


def row_index(rows, key, value):
    return next(i for i, r in enumerate(rows) if r[key] == value)


# -- frame and experiment list -------------------------------------------------------------


def test_frame_tabs_and_the_experiment_tab_shown_twice():
    panel = CatalogPanel()
    assert panel.show_panel() is panel.whole_panel
    items = panel.selected_item.children
    assert [tab.children[-1] for tab in items] == ["DataSet", "Experiment"]
    assert [tab.children[0].children[0] for tab in items] == ["mdi-grid", "mdi-test-tube"]
    assert "Registry Hub" in panel.whole_panel.children[0].children[1].children
    assert MlflowClient().get_experiment_by_name(TRELVO_DATASET_TAG) is not None
    for _ in range(2):
        panel.selected_item.fire_event("change", 1)
        panel.selected_item.fire_event("change", 0)
    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["experiments"]["output_area"] == [panel.exp_registry_widget]
    assert panel.exp_registry_widget.items == panel.exps
    assert panel.last_error is None


def test_the_list_leaves_out_registries_its_own_workspace_and_foreign_experiments():
    client = MlflowClient()
    foreign = uid("foreign")
    client.create_experiment(foreign)
    registry = uid("zoo")
    client.create_experiment(registry, tags={"register_purpose": "True", "models": "{}"})
    odd = uid("odd")   # a workspace tag or two missing
    client.create_experiment(odd, tags={"raw_dataset": "x", "owner": "me"})
    fresh = Experiment(uid("ws")).name
    panel = CatalogPanel()
    names = [r["name"] for r in panel.exps]
    assert fresh in names and odd in names
    assert not {foreign, registry, TRELVO_DATASET_TAG, "Default"} & set(names)
    new = record(panel, fresh)
    assert (new["dataset"], new["disable_detail"], new["disable_processing"],
            new["disable_model"], new["disable_testsuite"]) == ("", True, True, True, True)
    assert record(panel, odd)["tags"] == "{'owner': 'me'}"
    assert record(panel, odd)["disable_processing"] and not record(panel, odd)["disable_detail"]
    for row in panel.exps:
        assert not {"md_datasets", "raw_dataset", "models", "single_dataset"} & set(
            ast.literal_eval(row["tags"]))


def test_a_workspace_with_only_a_raw_data_set_offers_only_its_details():
    ws = workspace_on(register_dataset(uid("raw")))
    client = MlflowClient()
    client.set_experiment_tag(ws.experiment_id, "md_datasets", "")
    panel = CatalogPanel()
    row = record(panel, ws.name)
    assert (row["disable_detail"], row["disable_processing"], row["disable_model"]) == (
        False, True, True)
    assert client.get_experiment(ws.experiment_id).tags["md_datasets"] == ""


def test_deleting_an_experiment_asks_then_removes_it_and_its_results():
    ws = workspace_on(register_dataset(uid("raw")))
    ws.register_testsuite("t1", ValidationResult("k", data="raw", model="m", inputs={}))
    panel = shown("experiments")
    table = panel.exp_registry_widget
    assert not record(panel, ws.name)["disable_testsuite"]
    table.click_action("delete", row_index(table.items, "name", ws.name))
    assert ws.name in [r["name"] for r in panel.exps]          # nothing yet
    assert "experiment " + ws.name in confirm_text(panel)
    confirm(panel)
    assert ws.name not in [r["name"] for r in table.items]
    assert MlflowClient().get_experiment(ws.experiment_id).lifecycle_stage == "deleted"
    assert ws.fs.list_registered_tests().shape[0] == 0


def test_crumbs_of_the_experiment_table():
    ws = workspace_on(register_dataset(uid("raw")))
    panel = shown("experiments")
    panel._view_detail_(record(panel, ws.name))
    assert panel.exp_registry_widget.breadcrumbs[-1] == {"text": ws.name, "disabled": True,
                                                         "href": ws.name}
    panel._go_back_("nobody")
    assert panel.exp_registry_widget.title == "Data Details"
    panel.exp_registry_widget.click_crumb("All")
    assert panel.exp_registry_widget.items == panel.exps
    assert panel.last_error is None


# -- upload ---------------------------------------------------------------------------------


class Upload:
    """Chooses a file in the panel's file input as the browser would, with its content."""

    def __init__(self, panel):
        self.panel = panel
        self.content = b""
        panel.file_input_wid.get_files = self.get_files

    def choose(self, name, content):
        self.content = content
        self.panel.file_input_wid.file_info = [{"name": name, "size": len(content),
                                                "lastModified": 0, "type": "text/csv"}]

    def get_files(self, timeout=30):
        return [dict(entry, file_obj=io.BytesIO(self.content))
                for entry in self.panel.file_input_wid.file_info]

    def register(self, name, kind="Main", parent=None, override=False):
        panel = self.panel
        panel.data_type_select.v_model = kind
        panel.data_type_select.fire_event("change", kind)
        panel.register_name_wid.v_model = name
        panel.parent_dataset_wid.v_model = parent
        panel.override.v_model = override
        panel.register_btn.fire_event("click", {})
        assert panel.last_error is None, panel.last_error

    @property
    def outcome(self):
        panel = self.panel
        if panel.snackbar.v_model and not panel.error_snackbar.v_model:
            return REGISTERED
        if panel.error_snackbar.v_model and not panel.snackbar.v_model:
            return panel.error_snackbar.children[0]
        return None


def csv(data):
    return data.to_csv(index=False).encode("utf-8")


@pytest.fixture
def upload():
    return Upload(shown())


def test_the_form_follows_the_data_type_and_keeps_its_values(upload):
    panel = upload.panel
    labels = lambda: [getattr(w, "label", None) or getattr(w, "placeholder", None)  # noqa: E731
                      for w in panel.row_widgets.children]
    assert labels() == ["Select a csv file", "Data Type", "Data Name", "Override", None]
    assert panel.register_btn.disabled
    panel.register_name_wid.v_model = "typed"
    panel.data_type_select.fire_event("change", "Extra")
    assert labels() == ["Select a csv file", "Data Type", "Dataset", "Extra Data Name",
                        "Override", None]
    panel.data_type_select.fire_event("change", "Main")
    assert panel.register_name_wid.label == "Data Name"
    assert panel.register_name_wid.v_model == "typed"
    tab = panel.switch_dict["datasets"]["output_area"]
    panel.selected_item.fire_event("change", 1)
    panel.selected_item.fire_event("change", 0)
    assert panel.switch_dict["datasets"]["output_area"] is tab


@pytest.mark.parametrize("file_name, name, enabled", [
    ("bike_data.csv", "bike_data", True),
    ("a.csv", "a", True),
    ("DATA.CSV", "DATA", True),
    ("data", "Dataset", False),         # not a CSV file: refused at once
    ("notes.txt", "Dataset", False),
])
def test_choosing_a_file_names_the_data_and_enables_register(upload, file_name, name, enabled):
    upload.choose(file_name, b"a,b\n1,2\n")
    assert upload.panel.register_name_wid.v_model == name
    assert upload.panel.register_btn.disabled is not enabled
    assert (upload.outcome is None) is enabled
    if enabled:
        upload.panel.register_name_wid.v_model = "kept"
        upload.panel.file_input_wid.file_info = []
        assert upload.panel.register_btn.disabled
        assert upload.panel.register_name_wid.v_model == "kept"


def test_a_file_over_the_size_limit_is_refused_before_it_is_read(upload):
    upload.panel.file_input_wid.upload_limit_mb = 0.001
    upload.choose("big.csv", b"x\n" + b"1\n" * 1000)
    assert upload.panel.register_btn.disabled
    assert "above the upload limit" in upload.outcome
    upload.content = None                       # reading it would fail differently
    upload.register(uid("big"))
    assert "above the upload limit" in upload.outcome


@pytest.mark.parametrize("content, message", [
    (b"a,b\n\xff\xfe,1\n", "is not UTF-8 text"),
    (b'a,b\n1,"2\n', "cannot be read as CSV"),
    (b"", "cannot be read as CSV"),
])
def test_an_unreadable_file_shows_its_error_and_registers_nothing(upload, content, message):
    name = uid("bad")
    upload.choose("bad.csv", content)
    upload.register(name)
    assert message in upload.outcome
    assert FrameStore().list_registered_data(name).shape[0] == 0


def test_a_main_upload_resets_the_workspaces_on_that_name_after_registering(upload, capsys):
    name = uid("bike_data")
    register_dataset(name)
    first, second = workspace_on(name), workspace_on(name)
    other = workspace_on(register_dataset(uid("other")))
    upload.choose(name + ".csv", csv(frame(12, seed=3)))
    upload.register(name)                       # no Override: the name is taken
    assert upload.outcome != REGISTERED and "override" in upload.outcome.lower()
    assert first.get_mlflow_experiment().tags["raw_dataset"] == name
    assert capsys.readouterr().out == ""
    upload.register(name, override=True)
    assert upload.outcome == REGISTERED
    out = capsys.readouterr().out.splitlines()
    expected = ["Experiment %s is reset because it is related to data %s" % (ws.name, name)
                for ws in (first, second)]
    order = [r["name"] for r in upload.panel.exps if r["name"] in (first.name, second.name)]
    assert out == [expected[(first.name, second.name).index(n)] for n in order]
    for ws in (first, second):
        assert ws.get_mlflow_experiment().tags["raw_dataset"] == ""
    assert other.get_mlflow_experiment().tags["raw_dataset"] != ""
    stored = FrameStore()
    stored.load_registered_data(name)
    assert stored.raw_data.shape[0] == 12
    assert name in upload.panel.parent_dataset_wid.items
    # a failure after a success swaps the snackbars back
    upload.choose("x.csv", b"\xff")
    upload.register(uid("x"))
    assert "UTF-8" in upload.outcome


def test_extra_uploads_add_replace_or_refuse_a_split(upload, capsys):
    parent = uid("parent")
    register_dataset(parent)
    workspace_on(parent)
    extra = csv(frame(7, seed=1))
    upload.choose("holdout.csv", extra)
    upload.register("holdout", kind="Extra", parent=parent)
    assert upload.outcome == REGISTERED
    sizes = dict((r["Name"], r["sample_size"]) for r in upload.panel._get_data_splits(parent))
    assert sizes["holdout"] == 7
    upload.choose("holdout.csv", csv(frame(5, seed=2)))
    upload.register("holdout", kind="Extra", parent=parent)
    assert upload.outcome == NAME_CLASH
    upload.register("train", kind="Extra", parent=parent, override=True)
    assert "choose another name" in upload.outcome
    upload.register("holdout", kind="Extra", parent=parent, override=True)
    assert upload.outcome == REGISTERED
    sizes = dict((r["Name"], r["sample_size"]) for r in upload.panel._get_data_splits(parent))
    assert sizes["holdout"] == 5 and sizes["main"] == 30
    assert capsys.readouterr().out == ""


# -- data set pages ----------------------------------------------------------------------------


def test_the_data_set_list_newest_first_with_demo_rows_protected():
    older, newer = uid("older"), uid("newer")
    register_dataset(older)
    register_dataset(newer)
    split = uid("split")
    register_dataset(split, split=True)
    panel = CatalogPanel()
    rows = panel.ds_registry_widget.items
    names = [r["Name"] for r in rows]
    assert names.index(newer) < names.index(older)
    assert split not in names                   # listed only as a split data set
    times = [r["Updated Time"] for r in rows]
    assert times == sorted(times, reverse=True)
    for row in rows:
        assert row["disable_detail"] is False
        assert row.get("disable_delete") is (True if row["Name"] in DEMOS else None)


def test_splits_page_preview_and_the_builtin_splits_that_cannot_go():
    name = uid("parts")
    ds = register_dataset(name, data=frame(14))
    ds.set_raw_extra_data(name="extra1", data=frame(4, seed=5))
    ds.register(name=name, override=True)
    panel = shown()
    table = panel.ds_registry_widget
    table.click_action("view_detail", row_index(table.items, "Name", name))
    assert table.title == "Data Details"
    assert [(r["Name"], r["disable_delete"]) for r in table.items] == [
        ("main", True), ("train", True), ("test", True), ("extra1", False)]
    table.click_action("delete", 1)             # "train": the button is disabled
    assert isinstance(panel.last_error, ValueError)
    panel.last_error = None
    with pytest.raises(ValueError, match="cannot be deleted"):
        panel._delete_detail_({"Name": "main", "sample_size": 14, "disable_delete": False})
    assert not panel.confirm_dialog.pending

    table.click_action("view_processing", 0)
    assert table.title == "Preview"
    assert [h["value"] for h in table.headers] == ["a", "b", "c", "y"]
    assert len(table.items) == 10 and all(list(r) == ["a", "b", "c", "y"] for r in table.items)
    assert table.items[0]["a"] == pytest.approx(frame(14).iloc[0]["a"])
    table.click_crumb(name)
    table.click_action("view_processing", 3)
    assert len(table.items) == 4
    table.click_crumb(name)

    table.click_action("delete", 3)
    assert "split extra1 of data set " + name in confirm_text(panel)
    confirm(panel)
    assert [r["Name"] for r in table.items] == ["main", "train", "test"]
    table.click_crumb("All")
    assert table.items == panel.all_dataset_list


@pytest.mark.parametrize("tags", [None, {"data_splits": "not a literal"}, {"data_splits": "[1]"}])
def test_unreadable_split_tags_give_an_empty_page(tags, monkeypatch):
    panel = CatalogPanel()
    listing = pd.DataFrame({"Name": ["x"], "Tags": [tags if tags is not None else {}]})
    monkeypatch.setattr(FrameStore, "list_registered_data", lambda self, name=None: listing)
    panel._view_dataset_({"Name": "x"})
    assert panel.ds_registry_widget.items == []
    assert panel.ds_registry_widget.title == "Data Details"
    assert panel._get_data_splits(ds_name=uid("unknown")) == []
    with pytest.raises(TypeError):
        panel._get_data_splits(ds_name=None)


def test_deleting_a_data_set_names_its_workspaces_and_resets_them_only_once_deleted(capsys):
    name = uid("doomed")
    register_dataset(name)
    first, second = workspace_on(name), workspace_on(name)
    panel = shown()
    table = panel.ds_registry_widget
    table.click_action("delete", row_index(table.items, "Name", name))
    text = confirm_text(panel)
    assert "data set " + name in text and first.name in text and second.name in text
    panel.confirm_dialog.cancel_button.fire_event("click", {})    # changed her mind
    assert first.get_mlflow_experiment().tags["raw_dataset"] == name
    assert FrameStore().list_registered_data(name).shape[0] == 1

    table.click_action("delete", row_index(table.items, "Name", name))
    confirm(panel)
    assert FrameStore().list_registered_data(name).shape[0] == 0
    assert name not in [r["Name"] for r in table.items]
    lines = capsys.readouterr().out.splitlines()
    assert sorted(lines) == sorted("Experiment %s is reset because it is related to data %s"
                                   % (ws.name, name) for ws in (first, second))
    for ws in (first, second):
        assert ws.get_mlflow_experiment().tags["raw_dataset"] == ""
    with pytest.raises(ValueError, match="cannot be deleted"):
        panel._delete_dataset_({"Name": "Demo-BikeShare"})


def test_a_failed_data_set_deletion_resets_no_workspace(monkeypatch):
    name = uid("kept")
    register_dataset(name)
    ws = workspace_on(name)
    panel = shown()

    def refuse(self, name):
        raise RuntimeError("store is read-only")

    monkeypatch.setattr(FrameStore, "delete_registered_data", refuse)
    panel.ds_registry_widget.click_action(
        "delete", row_index(panel.ds_registry_widget.items, "Name", name))
    panel.confirm_dialog.confirm_button.fire_event("click", {})
    assert "read-only" in str(panel.last_error)
    assert ws.get_mlflow_experiment().tags["raw_dataset"] == name


# -- experiment pages ---------------------------------------------------------------------------


PREPROCESSING = {"preprocessing": {
    "features": [
        {"name": "a", "type": "numerical", "missing": 0, "unique": 30, "imputation": "mean",
         "binning": None, "encoding": None, "scaling": "standardize", "extra": 1},
        {"name": "b", "type": "numerical", "missing": 0, "unique": 30, "active": "Yes"},
        {"name": "y", "type": "numerical", "missing": 0, "unique": 30},
    ],
    "global_settings": {"active": ["a", "y"], "target_feature": "y"},
}}


@pytest.fixture(scope="module")
def processed(_workspace_home):
    """A workspace with a processed data set, two models on it, one on its raw data set."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", _workspace_home)
        raw = register_dataset(uid("raw"))
        ws = workspace_on(raw)
        md = register_dataset(raw.name + "_md_" + ws.name, tags=PREPROCESSING, split=True)
        ws.link_dataset(md.name, md=True)
        for name, dataset in ((uid("m1"), md), (uid("m2"), md), (uid("onraw"), raw)):
            if dataset is raw:
                dataset.set_random_split(test_ratio=0.25, random_state=0)
            zoo = ModelRoster(dataset, experiment_name=dataset.name + ":" + ws.name)
            zoo.add_model(TrElasticNet(feature_names=dataset.feature_names,
                                       feature_types=dataset.feature_types, alpha=0.5), name=name)
            zoo.train(name)
            ws.register_model(name, modelzoo=zoo)
        return ws


def all_experiments():
    return len(MlflowClient().search_experiments(view_type=ViewType.ALL, max_results=50000))


def test_details_and_processing_pages_of_a_processed_workspace(processed):
    panel = shown("experiments")
    row = record(panel, processed.name)
    assert not row["disable_processing"] and not row["disable_model"]
    table = panel.exp_registry_widget
    table.click_action("view_detail", row_index(table.items, "name", processed.name))
    assert table.title == "Data Details"
    assert [r["Name"] for r in table.items] == ["main", "train", "test"]
    assert table.items[1]["sample_size"] < 30                        # the split processed set
    table.click_crumb("All")
    table.click_action("view_processing", row_index(table.items, "name", processed.name))
    assert table.title == "Processing"
    assert [h["value"] for h in table.headers] == [
        "name", "type", "active", "imputation", "binning", "encoding", "scaling",
        "target_feature", "sample_weight"]
    marks = {r["name"]: (r["active"], r["target_feature"], r["sample_weight"]) for r in table.items}
    assert marks == {"a": ("Yes", "-", "-"), "b": ("-", "-", "-"), "y": ("Yes", "Yes", "-")}
    assert table.items[0]["extra"] == 1 and table.items[0]["scaling"] == "standardize"
    assert not any("missing" in r or "unique" in r for r in table.items)
    assert table.breadcrumbs[-1]["disabled"] is True
    assert panel.last_error is None


def test_model_pages_list_the_processed_data_sets_models_without_new_experiments(processed):
    panel = shown("experiments")
    table = panel.exp_registry_widget
    before = all_experiments()
    table.click_action("view_model", row_index(table.items, "name", processed.name))
    assert panel.last_error is None
    assert all_experiments() == before
    names = sorted(r["Name"] for r in table.items)
    assert len(names) == 2 and all(n.startswith("m") for n in names)
    assert [h["value"] for h in table.headers] == ["Name", "Version", "features", "view_model",
                                                   "delete"]
    assert {r["features"] for r in table.items} == {"Match the data set"}
    table.click_action("view_model", 0)
    assert table.title == "Parameters"
    params = {r["Parameter"]: r["Value"] for r in table.items}
    assert params["alpha"] == "0.5"
    assert set(params) <= set(MODEL_PARAM_DICT["TrElasticNet"])
    assert [c["disabled"] for c in table.breadcrumbs] == [False, False, True]
    table.click_crumb(processed.name)
    assert table.title == "Model"

    doomed = table.items[0]["Name"]
    table.click_action("delete", 0)
    assert "model %s of data set %s" % (doomed, panel.ds_name) in confirm_text(panel)
    confirm(panel)
    assert doomed not in [r["Name"] for r in table.items] and len(table.items) == 1
    assert doomed not in processed.get_mlflow_experiment().tags["models"]
    assert all_experiments() == before


def test_test_results_page_shows_odd_rows_and_deletes_one_result(processed):
    ws = processed
    suite = ws.fs
    suite.register(name="r1", test_result=ValidationResult("k"), tags={
        "dataset": "raw_md_" + ws.name, "model": "m", "inputs": "{'dataset': 'train', "
                                                                "'test_dataset': 'test'}"})
    suite.register(name="r1", test_result=ValidationResult("k"), tags={
        "dataset": "X_md_" + ws.name + "0", "model": "m", "inputs": "{'test_dataset': 'test'}"})
    suite.register(name="odd", test_result=ValidationResult("k"), tags={"inputs": "f(x)"})
    panel = shown("experiments")
    table = panel.exp_registry_widget
    table.click_action("view_testsuite", row_index(table.items, "name", ws.name))
    assert table.title == "Testsuite"
    rows = table.items
    assert [r["Name"] for r in rows] == ["r1", "r1", "odd"]
    assert (rows[0]["dataset"], rows[0]["data"]) == ("raw_md", "train")
    assert (rows[1]["dataset"], rows[1]["data"]) == ("X_md_" + ws.name + "0", "test")
    assert rows[2]["dataset"] == "" and "data" not in rows[2]
    kept = rows[0]["ID"]
    table.click_action("delete", 1)
    confirm(panel)
    assert [r["ID"] for r in table.items if r["Name"] == "r1"] == [kept]


def test_a_file_that_cannot_be_fetched_keeps_register_disabled(upload):
    def broken(timeout=30):
        raise TimeoutError("the browser did not send the file")

    upload.panel.file_input_wid.get_files = broken
    upload.choose("late.csv", b"a\n1\n")
    assert upload.panel.register_btn.disabled
    assert "did not send" in upload.outcome


def test_a_selection_reported_off_the_main_thread_is_read_on_it(monkeypatch):
    import threading
    from types import SimpleNamespace

    from trelvo.dashboard.panels import catalog_panel

    scheduled, ran = [], []
    kernel = SimpleNamespace(io_loop=SimpleNamespace(add_callback=scheduled.append))
    monkeypatch.setattr(catalog_panel.IPython, "get_ipython", lambda: SimpleNamespace(kernel=kernel))
    worker = threading.Thread(target=catalog_panel._on_main_thread,
                              args=(lambda: ran.append(threading.current_thread()),))
    worker.start()
    worker.join()
    assert ran == [] and len(scheduled) == 1
    scheduled[0]()
    assert ran == [threading.main_thread()]
