"""The registry panel of the dashboard: ``CatalogPanel``.

A browser over the local MLflow store with two tabs, each drawn page by page
into one drill-down table (``RegistryWidget``):

- "DataSet": the registered data sets (newest first), the splits of one data
  set and a preview of a split's first rows, with an "Upload Data" dialog that
  registers a CSV file as a new data set or as an extra split of a registered
  one;
- "Experiment": the dashboard's workspaces with their raw data set, and per
  workspace its data splits, its processing steps, its registered models (with
  their parameters) and its registered test results.

Every page lists the store afresh. Deletions (a workspace, a model, a test
result, an extra split, a data set) ask first; the confirmation names the
workspaces that the deletion resets, and they are reset only once the deletion
itself succeeded. Registering a main data set resets the workspaces whose raw
data set carries its name, after the registration succeeded; each reset
workspace is reported by a line on standard output.

Built in a notebook cell with no arguments; display what ``show_panel()``
returns.
"""

from __future__ import annotations

import ast
import copy
import functools
import io
import json
import threading

import IPython
import ipyvuetify as v
import mlflow
import pandas as pd
from mlflow import MlflowClient

from trelvo.dashboard.custom_widgets.registry_widget import RegistryWidget
from trelvo.dashboard.custom_widgets.upload_widgets import TrelvoFileInput, upload_limit_bytes
from trelvo.dashboard.experiment import Experiment, delete_listed_model
from trelvo.dashboard.panels._shared import MATCH_COLUMN, MATCHING, NOT_MATCHING
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.component import custom_snackbar, success_message
from trelvo.dashboard.panels.config import MODEL_PARAM_DICT
from trelvo.data.frame_store import FrameStore
from trelvo.models.model_roster import registered_model_matches
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.constants import TRELVO_DATASET_TAG, WORKSPACE_TAGS
from trelvo.utils.helper import convert_timestamp_to_datetime
from trelvo.utils.mlflow import open_mlflow_store, store_write_errors
from trelvo.utils.registry import (delete_registered_model_, list_registered_models_,
                                   list_registered_tests_, load_registered_model_)
from trelvo.utils.typecheck import check_types

__all__ = ["CatalogPanel"]

DEMO_DATASETS = ("Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit")
# The splits every data set has; only the extra splits can be deleted.
BUILTIN_SPLITS = ("main", "train", "test")

NAME_CLASH = 'This name is registered before. Please check "Override" to register.'
REGISTERED = "Data Registered"

_NO_ENTRY = ("", "{}")
_CSV_SUFFIX = ".csv"


def _header(text, value, first=False):
    if first:
        return {"text": text, "align": "start", "sortable": False, "value": value}
    return {"text": text, "value": value}


def _crumb(text, disabled):
    href = "all" if text == "All" else text
    return {"text": text, "disabled": bool(disabled), "href": href}


def _records(frame: pd.DataFrame) -> list:
    """The rows of ``frame`` as plain JSON values (numbers, text, None for missing)."""
    return json.loads(frame.to_json(orient="records", date_format="iso"))


def _reset_line(workspace: str, dataset: str) -> str:
    return "Experiment " + workspace + " is reset because it is related to data " + dataset


def _shown_dataset(name, workspace: str) -> str:
    """A data set name as the test results page shows it: the workspace's own processed
    data set ("<raw>_md_<workspace>") as "<raw>_md"; every other name unchanged."""
    name = "" if name is None else str(name)
    suffix = "_md_" + workspace
    if name.endswith(suffix) and len(name) > len(suffix):
        return name[:-len(suffix)] + "_md"
    return name


def _on_main_thread(func):
    """Run ``func`` on the kernel's main thread: at once when called there, else as soon as
    that thread is free.

    Reading a file chosen in the browser needs the main thread; the front end may deliver
    widget events to another thread of the kernel, whose handler must then return first so
    that the file's chunks can come in.
    """
    if threading.current_thread() is threading.main_thread():
        return func()
    shell = IPython.get_ipython()
    loop = getattr(getattr(shell, "kernel", None), "io_loop", None)
    if loop is None:
        return func()
    loop.add_callback(func)
    return None


class CatalogPanel(BasePanel):
    """Panel for managing registry"""

    def __init__(self):
        experiment = Experiment(name=TRELVO_DATASET_TAG)
        super().__init__(experiment=experiment, panel_height=300)
        _, tracking_uri, _ = open_mlflow_store()
        mlflow.set_tracking_uri(tracking_uri)
        self.mlflow_client = MlflowClient()
        self.exp = None
        self.exp_dict = None
        self.exps = []
        self.dataset_list = []
        self.all_dataset_list = []
        self.fs_list = []
        self.models = []
        self.param_dict = {"datasets": {}, "experiments": {}}
        self.sort_out_param()
        self.switch_dict = {
            "datasets": {"panel_func": self._datasets_panel, "update_func": None,
                         "icon": "mdi-grid", "display_name": "DataSet", "output_area": [],
                         "latest_result": None},
            "experiments": {"panel_func": self._experiments_panel, "update_func": None,
                            "icon": "mdi-test-tube", "display_name": "Experiment",
                            "output_area": [], "latest_result": None},
        }
        self.exp_registry_widget = RegistryWidget(class_="trelvo-exp-registry")
        self.ds_registry_widget = RegistryWidget(class_="trelvo-ds-registry")
        # The upload form, built with the data set tab.
        self.register_btn = None
        self.data_type_select = None
        self.parent_dataset_wid = None
        self.register_name_wid = None
        self.override = None
        self.file_input_wid = None
        self.snackbar = None
        self.error_snackbar = None
        self.row_widgets = None
        self.popup_widget = None
        self._upload = None
        self._index_page_()
        self._dataset_page_()

    # -- frame ------------------------------------------------------------------------------

    def show_panel(self):
        """The whole panel, ready to be displayed."""
        navigator = self.navigator(title="Registry Hub", tab_area=True, select_list=[])
        self.panel_template(navigator)

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        self.selected_item.on_event("change", switch_btn)
        return self.whole_panel

    def _experiments_panel(self):
        if not self.switch_dict["experiments"]["output_area"]:
            self.switch_dict["experiments"]["output_area"] = [self.exp_registry_widget]
        self._index_page_()

    # -- experiment list ----------------------------------------------------------------------

    def _search_experiments(self):
        found, token = [], None
        while True:
            page = self.mlflow_client.search_experiments(page_token=token)
            found.extend(page)
            token = page.token
            if not token:
                return found

    def _get_experiments_(self):
        """Rebuild ``exps``: one record per dashboard workspace of the store."""
        self.exps = []
        for experiment in self._search_experiments():
            tags = dict(experiment.tags or {})
            if ("register_purpose" in tags or experiment.name in (TRELVO_DATASET_TAG, "Default")
                    or not any(tag in tags for tag in WORKSPACE_TAGS)):
                continue
            raw = tags.get("raw_dataset", "") or ""
            md = tags.get("md_datasets", "") or ""
            models = tags.get("models", "") or ""
            for tag in ("md_datasets", "raw_dataset", "models", "single_dataset"):
                tags.pop(tag, None)
            tests = list_registered_tests_(mlflow_client=self.mlflow_client,
                                           experiment_id=experiment.experiment_id)
            self.exps.append({
                "id": experiment.experiment_id,
                "name": experiment.name,
                "creation_time": convert_timestamp_to_datetime(experiment.creation_time),
                "last_update_time": convert_timestamp_to_datetime(experiment.last_update_time),
                "dataset": raw,
                "tags": str(tags),
                "disable_detail": raw == "",
                "disable_processing": md in _NO_ENTRY,
                "disable_model": models in _NO_ENTRY,
                "disable_testsuite": tests.shape[0] == 0,
            })

    def _index_page_(self):
        self._get_experiments_()
        table = self.exp_registry_widget
        table.headers = [_header("Name", "name", first=True),
                         _header("Last Update Time", "last_update_time"),
                         _header("DataSet", "dataset"),
                         _header("Detail", "view_detail"),
                         _header("Processing", "view_processing"),
                         _header("Model", "view_model"),
                         _header("Testsuite", "view_testsuite"),
                         _header("Delete", "delete")]
        table.items = self.exps
        table.handle_go_back = self._go_back_
        table.handle_view_detail_item = self._view_detail_
        table.handle_view_processing_item = self._view_processing_
        table.handle_view_model_item = self._view_model_
        table.handle_view_testsuite_item = self._view_testsuite_
        table.handle_delete_item = self._delete_experiment_
        table.breadcrumbs = []
        table.title = "Experiments"

    def _go_back_(self, page=None):
        if page == "All":
            self._index_page_()
        elif page == "DataSets":
            self._dataset_page_()
        else:
            for record in self.exps:
                if record["name"] == page:
                    self._view_model_(record)
                    return

    def _delete_experiment_(self, item=None):
        name = item["name"]

        def delete():
            Experiment(name=name).clear()
            for record in self.exps:
                if record["name"] == name:
                    self.mlflow_client.delete_experiment(record["id"])
                    break
            self._index_page_()

        self.confirm_delete("experiment " + name, resets=None, on_confirm=delete)

    def _workspaces_on(self, dataset_name: str) -> list:
        """Names of the listed workspaces whose raw data set is ``dataset_name``."""
        return [record["name"] for record in self.exps if record["dataset"] == dataset_name]

    def _reset_workspaces(self, names, dataset_name: str):
        """Clear the listed workspaces ``names`` that still work on ``dataset_name``."""
        ids = {record["name"]: record["id"] for record in self.exps}
        for name in names:
            experiment_id = ids[name]
            if self.mlflow_client.get_experiment(experiment_id).tags.get(
                    "raw_dataset") != dataset_name:
                continue
            # Unlinked first, so that opening the workspace does not load a data set
            # that may be gone.
            self.mlflow_client.set_experiment_tag(experiment_id, "raw_dataset", "")
            workspace = Experiment(name=name)
            workspace.clear()
            print(_reset_line(workspace.name, dataset_name))

    # -- data set tab: upload ---------------------------------------------------------------------

    def _datasets_panel(self):
        if self.switch_dict["datasets"]["output_area"]:
            return
        self._get_all_datasets()
        panel = self
        register_btn = v.Btn(color="primary", class_="mt-3 trelvo-register-data",
                             style_="width: 100%", children=["Register"], disabled=True)
        data_type_select = v.Select(class_="my-2 trelvo-data-type", required=True, dense=True,
                                    outlined=True, hide_details=True, v_model="Main",
                                    label="Data Type", items=["Main", "Extra"])
        tmp_list = [record["Name"] for record in self.all_dataset_list]
        parent_dataset_wid = v.Select(class_="my-2 trelvo-parent-dataset", required=True,
                                      dense=True, outlined=True, hide_details=True, v_model=None,
                                      label="Dataset", items=tmp_list)
        register_name_wid = v.TextField(label="Data Name", class_="trelvo-data-name",
                                        v_model="Dataset", required=True, hide_details=True,
                                        dense=True, outlined=True)
        override = v.Checkbox(label="Override", hide_details=True, dense=True, v_model=False,
                              class_="trelvo-override")
        file_input_wid = TrelvoFileInput(style_="width: 100%", loading=False, hide_details=True,
                                         multiple=False, accept=_CSV_SUFFIX,
                                         placeholder="Select a csv file",
                                         class_="trelvo-csv-input")
        self.register_btn, self.data_type_select = register_btn, data_type_select
        self.parent_dataset_wid, self.register_name_wid = parent_dataset_wid, register_name_wid
        self.override, self.file_input_wid = override, file_input_wid
        # The dialog's notices stay until the kernel hides them: a notice that the page closed
        # when its time was up could reach the kernel after a newer one was shown, and hide it.
        snackbar = custom_snackbar(REGISTERED, absolute=True, left=False, timeout=0)
        snackbar.class_ = "trelvo-registered-snackbar"
        error_snackbar = custom_snackbar(NAME_CLASH, color="error", absolute=True, left=False,
                                         timeout=0)
        error_snackbar.class_ = "trelvo-register-error"
        self.snackbar, self.error_snackbar = snackbar, error_snackbar

        def show_error(message):
            error_snackbar.children = [str(message)]
            snackbar.v_model = False
            error_snackbar.v_model = True

        @success_message(None)
        def register_data(widget=None, event=None, data=None):
            try:
                frame = panel._read_upload()
            except Exception as exc:
                show_error(exc)
                return
            name = register_name_wid.v_model
            parent = parent_dataset_wid.v_model
            try:
                dataset = FrameStore()
                if data_type_select.v_model == "Main":
                    dataset.load_dataframe(frame)
                    dataset.register(name=name, override=override.v_model)
                    panel._get_experiments_()
                    panel._reset_workspaces(panel._workspaces_on(name), name)
                else:
                    if not isinstance(parent, str) or not parent:
                        raise ValueError("Choose the data set that the extra data belongs to.")
                    dataset.load_registered_data(parent)
                    if name in dataset.get_data_list():
                        if name in BUILTIN_SPLITS:
                            raise ValueError("%r is a split of every data set; choose another "
                                             "name for the extra data." % name)
                        if not override.v_model:
                            raise ValueError(NAME_CLASH)
                        dataset.delete_extra_data(name)
                    dataset.set_raw_extra_data(data=frame, name=name)
                    dataset.register(name=parent, override=True)
                panel._get_all_datasets()
                panel.ds_registry_widget.items = panel.all_dataset_list
                error_snackbar.v_model = False
                snackbar.v_model = True
                parent_dataset_wid.items = [record["Name"] for record in panel.all_dataset_list]
            except Exception as exc:
                show_error(exc)

        register_btn.on_event("click", register_data)
        fix_widgets = [file_input_wid, data_type_select]
        initial = {"Main": [register_name_wid, override, register_btn],
                   "Extra": [parent_dataset_wid, register_name_wid, override, register_btn]}
        row_widgets = v.Col(style_="padding: 10px 24px 20px 24px;", children=fix_widgets,
                            class_="trelvo-upload-form")

        def observe_data_load(widget=None, event=None, data=None):
            if data == "Main":
                register_name_wid.label = "Data Name"
            elif data == "Extra":
                register_name_wid.label = "Extra Data Name"
            else:
                return
            row_widgets.children = fix_widgets + initial[data]

        def observe_upload(widget=None, event=None, data=None):
            if not data:
                panel._upload = None
                register_btn.disabled = True
                return
            first = data[0]
            register_btn.disabled = True
            version = file_input_wid.version

            def fetch():
                if file_input_wid.version != version:
                    return      # another selection came in meanwhile
                try:
                    panel._fetch_upload(first)
                except Exception as exc:
                    show_error(exc)
                    return
                file_name = str(first.get("name", ""))
                register_name_wid.v_model = file_name[:-4] if len(file_name) > 4 else ""
                register_btn.disabled = False
                error_snackbar.v_model = False

            _on_main_thread(fetch)

        observe_data_load(None, "change", "Main")
        data_type_select.on_event("change", observe_data_load)
        file_input_wid.on_event("change", observe_upload)
        self.row_widgets = row_widgets
        self._register_data, self._observe_data_load = register_data, observe_data_load
        self._observe_upload = observe_upload

        open_button = v.Btn(v_on="x.on", color="info", class_="my-1 trelvo-upload-open", dark=True,
                            children=["Upload Data"])
        close_button = v.Btn(text=True, class_="trelvo-upload-close", children=["Close"])
        self.popup_widget = v.Dialog(width="450px", v_model=False, v_slots=[{
            "name": "activator", "variable": "x", "children": open_button}], children=[
            v.Card(class_="trelvo-upload-dialog", children=[
                v.CardTitle(class_="headline gray lighten-2", primary_title=True,
                            children=["Upload Data"]),
                row_widgets,
                v.CardActions(children=[v.Spacer(), close_button])]),
            snackbar, error_snackbar])

        def dialog_closed(change):
            if not change["new"]:
                snackbar.v_model = error_snackbar.v_model = False

        self.popup_widget.observe(dialog_closed, names="v_model")

        @success_message(None)
        def close_upload(widget=None, event=None, data=None):
            self.popup_widget.v_model = False

        close_button.on_event("click", close_upload)
        card = v.Card(style_="padding: 20px", class_="trelvo-datasets-card",
                      children=[self.popup_widget, self.ds_registry_widget])
        self.switch_dict["datasets"]["output_area"] = [card]

    def _upload_refusal(self, entry):
        """Why the chosen file cannot be uploaded (a text), or None when it can be read."""
        name = entry.get("name") if isinstance(entry, dict) else None
        if not isinstance(name, str) or not name.lower().endswith(_CSV_SUFFIX):
            return "File %r is not a CSV file: only files named *.csv can be uploaded." % (name,)
        size = entry.get("size")
        limit = upload_limit_bytes(getattr(self.file_input_wid, "upload_limit_mb", None))
        if type(size) is not int or size < 0:
            return "The browser reported no size for file %r; choose it again." % name
        if size > limit:
            return "File %r is %.10g MB, above the upload limit of %.10g MB." % (
                name, size / 1e6, limit / 1e6)
        return None

    def _fetch_upload(self, entry):
        """Read the chosen file's bytes from the browser, once it passed the checks.

        The read happens while the selection changes: the browser answers a
        read only on the kernel's main shell, which handles selection changes
        (clicks may be handled elsewhere).
        """
        self._upload = None
        refusal = self._upload_refusal(entry)
        if refusal:
            raise ValueError(refusal)
        files = self.file_input_wid.get_files()
        if not files:
            raise ValueError("Choose a CSV file first.")
        self._upload = (str(entry.get("name")), files[0]["file_obj"].read())

    def _read_upload(self) -> pd.DataFrame:
        """The chosen CSV file as a data frame; ValueError with a readable message otherwise."""
        if self._upload is None:
            info = list(self.file_input_wid.file_info or [])
            refusal = self._upload_refusal(info[0]) if info else None
            raise ValueError(refusal or "Choose a CSV file first.")
        name, content = self._upload
        try:
            text = content.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise ValueError("File %r is not UTF-8 text (%s)." % (name, exc)) from None
        try:
            frame = pd.read_csv(io.StringIO(text))
        except (pd.errors.ParserError, pd.errors.EmptyDataError, ValueError) as exc:
            raise ValueError("File %r cannot be read as CSV: %s" % (name, exc)) from None
        return frame

    # -- data set tab: pages ------------------------------------------------------------------------

    def _get_all_datasets(self, splitted=False):
        self.all_dataset_list = []
        table = FrameStore().list_registered_data()
        table = table.sort_values("Updated Time", ascending=False)
        wanted = str(bool(splitted))
        for record, tags in zip(_records(table.drop(columns=["Tags"])), table["Tags"].tolist()):
            tags = tags if isinstance(tags, dict) else {}
            record["disable_detail"] = False
            if record["Name"] in DEMO_DATASETS:
                record["disable_delete"] = True
            if "splitted" in tags and tags["splitted"] != wanted:
                continue
            self.all_dataset_list.append(record)

    def _dataset_page_(self):
        self._get_all_datasets()
        table = self.ds_registry_widget
        table.headers = [_header("Name", "Name", first=True),
                         _header("Updated Time", "Updated Time"),
                         _header("Detail", "view_detail"),
                         _header("Delete", "delete")]
        table.items = self.all_dataset_list
        table.handle_go_back = self._go_back2_
        table.handle_view_detail_item = self._view_dataset_
        table.handle_delete_item = self._delete_dataset_
        table.breadcrumbs = []
        table.title = "DataSets"

    def _view_dataset_(self, dataset):
        self.dataset_name = dataset
        table = self.ds_registry_widget
        table.headers = [_header("Data", "Name", first=True),
                         _header("Sample Size", "sample_size"),
                         _header("Preview", "view_processing"),
                         _header("Delete", "delete")]
        table.items = self._get_data_splits(ds_name=dataset["Name"])
        table.breadcrumbs = [_crumb("All", False), _crumb(dataset["Name"], True)]
        table.handle_go_back = self._go_back2_
        table.handle_view_processing_item = self._view_perview_
        table.handle_delete_item = self._delete_detail_
        table.title = "Data Details"

    @check_types
    def _get_data_splits(self, ds_name: str):
        rows = []
        try:
            listing = FrameStore().list_registered_data(ds_name)
            splits = ast.literal_eval(listing.iloc[0]["Tags"]["data_splits"])
            for name, size in splits.items():
                rows.append({"Name": name, "sample_size": size,
                             "disable_delete": name in BUILTIN_SPLITS})
        except Exception:
            return []
        return rows

    def _view_perview_(self, dataset):
        ds = FrameStore()
        ds.load_registered_data(self.dataset_name["Name"])
        columns = list(ds.all_feature_names)
        table = self.ds_registry_widget
        table.headers = [{"text": str(name), "value": str(name)} for name in columns]
        frame = pd.DataFrame(ds.get_data(dataset=dataset["Name"]),
                             columns=[str(name) for name in columns])
        table.items = _records(frame.iloc[:10])
        table.breadcrumbs = [_crumb("All", False), _crumb(self.dataset_name["Name"], False),
                             _crumb(dataset["Name"], True)]
        table.handle_go_back = self._go_back2_
        table.title = "Preview"

    def _delete_detail_(self, detail):
        split = detail["Name"]
        owner = self.dataset_name["Name"]
        if split in BUILTIN_SPLITS:
            raise ValueError("The split %r belongs to every data set and cannot be deleted; "
                             "only extra data can." % split)

        def delete():
            ds = FrameStore()
            ds.load_registered_data(owner)
            if split not in ds.get_extra_data_list():
                raise ValueError("Data set %r has no extra data named %r." % (owner, split))
            ds.delete_extra_data(split)
            ds.register(name=owner, override=True)
            self._view_dataset_(self.dataset_name)

        self.confirm_delete("split %s of data set %s" % (split, owner), resets=None,
                            on_confirm=delete)

    def _delete_dataset_(self, dataset):
        name = dataset["Name"]
        if name in DEMO_DATASETS:
            raise ValueError("The demonstration data set %r cannot be deleted." % name)
        self._get_experiments_()
        related = self._workspaces_on(name)

        def delete():
            FrameStore().delete_registered_data(name)
            self._reset_workspaces(related, name)
            self._dataset_page_()
            if self.parent_dataset_wid is not None:
                self.parent_dataset_wid.items = [r["Name"] for r in self.all_dataset_list]

        resets = ["experiment " + workspace for workspace in related] or None
        self.confirm_delete("data set " + name, resets=resets, on_confirm=delete)

    def _go_back2_(self, page=None):
        if page == "All":
            self._dataset_page_()
        else:
            self._view_dataset_(self.dataset_name)

    # -- experiment pages ---------------------------------------------------------------------------

    @staticmethod
    def _processed_name(record) -> str:
        return record["dataset"] + "_md_" + record["name"]

    def _experiment_crumbs(self, *more):
        return [_crumb("All", False), _crumb(self.exp.name, not more)] + [
            _crumb(text, True) for text in more]

    def _view_detail_(self, exp):
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        table = self.exp_registry_widget
        table.headers = [_header("Data", "Name", first=True), _header("Sample Size", "sample_size")]
        name = exp["dataset"] if exp["disable_processing"] else self._processed_name(exp)
        table.items = self._get_data_splits(ds_name=name)
        table.breadcrumbs = self._experiment_crumbs()
        table.handle_go_back = self._go_back_
        table.title = "Data Details"

    def _view_processing_(self, exp):
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        rows = self._get_process_steps(exp)
        table = self.exp_registry_widget
        table.headers = [_header("Name", "name", first=True), _header("Type", "type"),
                         _header("Active", "active"), _header("Imputation", "imputation"),
                         _header("Binning", "binning"), _header("Encoding", "encoding"),
                         _header("Scaling", "scaling"), _header("Target", "target_feature"),
                         _header("Sample Weight", "sample_weight")]
        table.items = rows
        table.breadcrumbs = self._experiment_crumbs()
        table.handle_go_back = self._go_back_
        table.title = "Processing"

    def _get_process_steps(self, exp):
        ds = FrameStore()
        ds.load_registered_data(self._processed_name(exp))
        preprocessing = ds.col_schema.tags["preprocessing"]
        global_settings = preprocessing["global_settings"]
        features = copy.deepcopy(preprocessing["features"])
        active = global_settings["active"]
        rows = []
        for feature in features:
            feature.pop("missing", None)
            feature.pop("unique", None)
            name = feature.get("name")
            feature["active"] = "Yes" if name in active else "-"
            feature["sample_weight"] = ("Yes" if "sample_weight" in global_settings
                                        and name == global_settings["sample_weight"] else "-")
            feature["target_feature"] = ("Yes" if "target_feature" in global_settings
                                         and name == global_settings["target_feature"] else "-")
            rows.append(feature)
        return json.loads(json.dumps(rows, default=str))

    def _view_model_(self, exp):
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_dict = exp
        self.ds_name = self._processed_name(exp)
        self._get_models_()
        table = self.exp_registry_widget
        table.headers = [_header("Name", "Name", first=True), _header("Version", "Version"),
                         _header(MATCH_COLUMN, "features"),
                         _header("Parameters", "view_model"), _header("Delete", "delete")]
        table.items = self.models
        table.breadcrumbs = self._experiment_crumbs()
        table.handle_go_back = self._go_back_
        table.handle_view_model_item = self._view_parameter_
        table.handle_delete_item = self._delete_model_
        table.title = "Model"

    @staticmethod
    def _model_key(record) -> str:
        return "%s-%s" % (record["Name"], record.get("Version"))

    def _dataset_features(self, name):
        """The feature names of the registered data set ``name``; None when it cannot be read."""
        try:
            ds = FrameStore()
            ds.load_registered_data(name)
            return list(ds.feature_names)
        except Exception:  # the page still lists the models
            return None

    def _get_models_(self):
        self.models = []
        feature_names = self._dataset_features(self.ds_name)
        listing = list_registered_models_(mlflow_client=self.mlflow_client)
        for name in listing["Name"].tolist():
            versions = list_registered_models_(mlflow_client=self.mlflow_client, name=name)
            for record in _records(versions):
                tags = record.get("Tags")
                if isinstance(tags, dict) and tags.get("dataset") == self.ds_name:
                    # A model registered before the data set was processed again with other
                    # features cannot run on it: the page marks it.
                    matches = feature_names is None or registered_model_matches(
                        tags, feature_names, functools.partial(
                            self._loaded_model, record["Name"], record.get("Version")))
                    record["features"] = MATCHING if matches else NOT_MATCHING
                    self.models.append(record)
        self.params = self._get_registered_model_params()

    def _loaded_model(self, name, version):
        model, _ = load_registered_model_(name=name, version=version,
                                          mlflow_client=self.mlflow_client)
        return model

    def _get_registered_model_params(self):
        params = {}
        headers = [{"text": "Parameter", "value": "Parameter"}, {"text": "Value", "value": "Value"}]
        for record in self.models:
            rows = []
            try:
                model, _ = load_registered_model_(name=record["Name"],
                                                  version=record.get("Version"),
                                                  mlflow_client=self.mlflow_client)
                shown = MODEL_PARAM_DICT.get(type(model).__name__, {})
                for key, value in model.get_params().items():
                    if key in shown:
                        rows.append({"Parameter": key, "Value": str(value)})
            except Exception as exc:  # the other models still list
                rows = [{"Parameter": "(cannot be loaded)", "Value": str(exc)}]
            params[self._model_key(record)] = {"desserts": rows, "headers": headers}
        return params

    def _view_parameter_(self, model):
        page = self.params[self._model_key(model)]
        table = self.exp_registry_widget
        table.headers = page["headers"]
        table.items = page["desserts"]
        table.breadcrumbs = self._experiment_crumbs("%s (version %s)" % (
            model["Name"], model.get("Version")))
        table.handle_go_back = self._go_back_
        table.title = "Parameters"

    def _delete_model_(self, model):
        name, dataset = model["Name"], self.ds_name
        experiment_id = self.exp.experiment_id
        record = self.exp_dict

        def write_tag(key, value):
            with store_write_errors():
                self.mlflow_client.set_experiment_tag(experiment_id, key, value)

        def delete():
            delete_listed_model(
                self.mlflow_client.get_experiment(experiment_id).tags, write_tag,
                lambda: delete_registered_model_(mlflow_client=self.mlflow_client, name=name,
                                                 dataset=dataset),
                name, dataset)
            self._view_model_(record)

        self.confirm_delete("model %s of data set %s" % (name, dataset), resets=None,
                            on_confirm=delete)

    def _view_testsuite_(self, exp):
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_dict = exp
        self._get_testsuite_()
        table = self.exp_registry_widget
        table.headers = [_header("Name", "Name", first=True), _header("Update Time", "update_time"),
                         _header("DataSet", "dataset"), _header("Model", "model"),
                         _header("Data", "data"), _header("Delete", "delete")]
        table.items = self.fs_list
        table.breadcrumbs = self._experiment_crumbs()
        table.handle_go_back = self._go_back_
        table.handle_delete_item = self._delete_testsuite_
        table.title = "Testsuite"

    def _get_testsuite_(self):
        listing = list_registered_tests_(mlflow_client=self.mlflow_client,
                                         experiment_id=self.exp.experiment_id)
        self.fs_list = []
        for position in range(listing.shape[0]):
            row = listing.iloc[position]
            tags = row["Tags"] if isinstance(row["Tags"], dict) else {}
            record = {"ID": row["Id"], "Name": row["Name"], "update_time": row["Start Time"],
                      "dataset": _shown_dataset(tags.get("dataset"), self.exp.name),
                      "model": "" if tags.get("model") is None else str(tags["model"])}
            try:
                inputs = ast.literal_eval(tags.get("inputs", ""))
            except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
                inputs = None
            if isinstance(inputs, dict):
                if "dataset" in inputs:
                    record["data"] = inputs["dataset"]
                elif "test_dataset" in inputs:
                    record["data"] = inputs["test_dataset"]
            self.fs_list.append(json.loads(json.dumps(record, default=str)))

    def _delete_testsuite_(self, fs):
        name, run_id = fs["Name"], fs["ID"]
        suite_name = self.exp.name
        record = self.exp_dict

        def delete():
            AuditBench(name=suite_name).delete_registed_test(name=name, run_id=run_id)
            self._view_testsuite_(record)

        self.confirm_delete("test result %s of experiment %s" % (name, suite_name), resets=None,
                            on_confirm=delete)
