"""The data processing panel: per-feature imputation, binning, encoding and scaling,
then sampling, the train/test split and registration of the processed data set."""

import copy
from typing import Optional

import pandas as pd

from trelvo.dashboard.experiment import _check_dataset_name
from trelvo.dashboard.panels import component
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.custom_widgets.process import (ImputationWidget, BinningWidget, ScalingWidget,
                                                     SplitAndSampleWidget, EncodingWidget,
                                                     DataProcessWidget, check_run_settings)
from trelvo.data.subsampling.base import SubSampling
from trelvo.utils.registry import check_registry_name
from trelvo.utils.typecheck import check_types

__all__ = ["PrepPanel"]

_OPERATIONS = ("imputation", "binning", "encoding", "scaling")
_NO_OPERATION = "-"


def _parse_cell(cell):
    """The method (lower case) and the parameter text (None without a colon) of a cell."""
    method = cell.lower()
    parameter = None
    if ":" in method:
        pieces = cell.replace(" ", "").split(":")
        method = pieces[0].lower()
        parameter = pieces[1]
    return method, parameter


def _summary_parts(ds):
    """The table rows of every feature that the summary lists, numerical ones first, indexed
    by name, with no operation chosen."""
    parts = []
    for kind in ("numerical", "categorical"):
        part = ds.summary().table[kind][["missing", "unique"]].copy()
        part["type"] = kind
        for column in _OPERATIONS:
            part[column] = _NO_OPERATION
        parts.append(part)
    return pd.concat(parts)


class PrepPanel(BasePanel):
    """Panel for data processing"""

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable,
                         param_dict=param_dict)
        # The runs change the data set they work on: the panel works on its own copy, so
        # that the workspace's data set, which the other panels draw, stays as loaded.
        self.ds = copy.deepcopy(self.ds)
        self._loaded_samples = None
        self._keep_loaded_samples()
        self.get_dataset_select()
        if self.ds.data is not None:
            # A data set without data has nothing to reset; the loading alerts tell why.
            self.ds.reset_preprocess()
        self.switch_dict = {
            "processing": {"panel_func": self._processing_panel,
                           "update_func": None,
                           "output_area": [],
                           "latest_result": None,
                           "display_name": "Processing"}}
        self.settings = {"imputation": [], "binning": [], "encoding": [], "scaling": []}
        impute_widget = ImputationWidget(features=[], disabled=False)
        binning_widget = BinningWidget(features=[], disabled=False)
        scaling_widget = ScalingWidget(features=[], disabled=False)
        encoding_widget = EncodingWidget(features=[], disabled=False)
        other_setting_widget = SplitAndSampleWidget()
        headers = [
            {"text": "Feature", "align": "start", "value": "name"},
            {"text": "Type", "value": "type"},
            {"text": "Unique", "value": "unique"},
            {"text": "Missing", "value": "missing"},
            {"text": "Imputation", "value": "imputation", "sortable": False},
            {"text": "Binning", "value": "binning", "sortable": False},
            {"text": "Encoding", "value": "encoding", "sortable": False},
            {"text": "Scaling", "value": "scaling", "sortable": False},
        ]
        self.dp = DataProcessWidget(headers=headers, rows=[], impute_widget=impute_widget,
                                    binning_widget=binning_widget,
                                    encoding_widget=encoding_widget,
                                    scaling_widget=scaling_widget,
                                    other_setting_widget=other_setting_widget,
                                    target_features=[])
        self.dp.impute_widget.parent_set_func = self._set_preprocess_
        self.dp.binning_widget.parent_set_func = self._set_preprocess_
        self.dp.scaling_widget.parent_set_func = self._set_preprocess_
        self.dp.encoding_widget.parent_set_func = self._set_preprocess_
        self.dp.other_setting_widget.parent_process_func = self._process_
        self.dp.other_setting_widget.parent_split_func = self._split_
        self.dp.handle_select_feature_func = self._select_features_
        self.dp.handle_change_feature_type = self._change_feature_type_
        self.dp.update_table_func = self._update_table_
        # What a run refuses shows in the run dialog, above its buttons; once the run has
        # closed the dialog, beside the run's status, where its failure shows.
        run_dialog = self.dp.other_setting_widget
        self.run_note = self.refusals_beside(component.RefusalNote(), run_dialog.run_btn,
                                             fallback=self.dp.status_note)
        self.refusals_beside(self.dp.status_note, self.confirm_dialog.confirm_button)
        card = run_dialog.dialog_widget.children[0]
        card.children = list(card.children[:-1]) + [self.run_note] + list(card.children[-1:])
        self.error_list = self.get_loading_error()

    def _keep_loaded_samples(self):
        """Remember the active samples of the data set as loaded: every run starts from them."""
        if self.ds.data is None:
            self._loaded_samples = None
        else:
            active = self.ds.active_sample_idx
            self._loaded_samples = None if len(active) == self.ds.shape[0] else active

    def load_experiment_data(self, name: str):
        super().load_experiment_data(name=name)
        self._keep_loaded_samples()

    def _processing_panel(self):
        record = self.switch_dict["processing"]
        if not record["output_area"]:
            record["output_area"] = [self.dp]

    def _select_dataset_(self):
        dp = self.dp
        dp.target_features = self.ds.all_feature_names
        dp.sample_weights = self.ds.all_feature_names[:-1]
        dp.target_feature = self.ds.all_feature_names[-1]
        target_type = self.ds.all_feature_types[self.ds.all_feature_names.index(dp.target_feature)]
        dp.task_type = "Regression" if target_type == "numerical" else "Classification"
        dp.sample_weight = None
        # Protected features are columns of the raw data; those the data set has stay chosen.
        raw_columns = set(self.ds.raw_data.columns)
        dp.protected_options = [name for name in self.ds.all_feature_names
                                if name in raw_columns]
        dp.protected_features = [name for name in dp.protected_options
                                 if name in self.ds.protected_feature_names
                                 and name != dp.target_feature]
        dp.rows = self._generate_summary_table_()
        dp.used_rows = self._generate_summary_table_(excludes=[dp.sample_weight])
        dp.settings = {"target_feature": dp.target_feature, "task_type": dp.task_type,
                       "sample_weight": dp.sample_weight,
                       "protected_features": list(dp.protected_features)}
        dp.processing = "init"
        dp.impute_widget.features = []
        dp.binning_widget.features = []
        dp.encoding_widget.features = []
        dp.scaling_widget.features = []
        dp.other_setting_widget.disabled = True
        name = self.get_registered_data_name(self.dataset_select.v_model)
        if name is None:
            # The select names no registered data set: propose the data set's own name.
            name = self.ds.name
        dp.other_setting_widget.register_name = str(name) + "_md"

    def _change_feature_type_(self, feature, type_):
        self.ds.set_feature_type(feature["name"], type_)
        self.dp.rows = self._generate_summary_table_()
        self.dp.used_rows = self._generate_summary_table_(excludes=[self.dp.sample_weight])

    def _update_table_(self):
        self.dp.rows = self._generate_summary_table_()
        self.dp.used_rows = self._generate_summary_table_(excludes=[self.dp.sample_weight])

    def _select_features_(self, features):
        self.active_features = []
        nfeatures = []
        cfeatures = []
        for row in features:
            self.active_features.append(row["name"])
            if row["type"] == "numerical":
                nfeatures.append(row)
            elif row["type"] == "categorical":
                cfeatures.append(row)
        self.active_features.append(self.dp.target_feature)
        if self.dp.sample_weight is not None:
            self.active_features.append(self.dp.sample_weight)
        self.dp.processing = "init"
        self.dp.impute_widget.features = features
        self.dp.binning_widget.features = nfeatures
        self.dp.encoding_widget.features = cfeatures
        self.dp.scaling_widget.features = features
        self.dp.other_setting_widget.disabled = not len(features) > 0

    def _set_preprocess_(self, ops_type, settings):
        """Write the operation cells of ``settings`` into the table; returns the names written.

        A categorical target is never one-hot encoded or scaled: its cells stay.
        """
        table = self.summary_table
        written = []
        for feature_name, ops_value in settings.items():
            if (feature_name == self.dp.target_feature
                    and table.loc[table["name"] == feature_name, "type"].iloc[0] == "categorical"
                    and (ops_value == "Onehot" or ops_type == "scaling")):
                continue
            table.loc[table["name"] == feature_name, ops_type] = ops_value
            written.append(feature_name)
        self.dp.used_rows = table.to_dict(orient="records")
        return written

    def _process_(self):
        pass

    def _split_(self, other_settings):
        # Settings that cannot run are refused before the data set is touched.
        check_run_settings(other_settings)
        if isinstance(other_settings.get("register"), dict):
            # The name is checked before the dialog closes, so that its refusal is seen there.
            full_name = "%s_%s" % (other_settings["register"].get("name"), self.experiment.name)
            check_registry_name(full_name)
            _check_dataset_name(full_name)
        try:
            ds, dp = self.ds, self.dp
            ds.reset_preprocess()
            # Sampling draws from the active samples: start again from those as loaded.
            ds.set_active_samples(sample_idx=self._loaded_samples)
            ds.set_active_features(self.active_features)
            ds.set_task_type(dp.task_type)
            ds.set_target(dp.target_feature)
            if dp.sample_weight is not None:
                ds.set_sample_weight(dp.sample_weight)
            ds.set_protected_features(list(dp.protected_features))
            for record in self.summary_table.to_dict(orient="records"):
                name = record["name"]
                for column in _OPERATIONS:
                    cell = record[column]
                    if cell == _NO_OPERATION:
                        continue
                    method, value = _parse_cell(cell)
                    if column == "imputation":
                        ds.impute_missing(features=[name], method=method, fill_value=value)
                    elif column == "binning":
                        ds.bin_numerical(features=[name], method=method, bins=int(value))
                    elif column == "encoding":
                        ds.encode_categorical(features=[name], method=method)
                    else:
                        minmax_range = None
                        if value is not None:
                            pieces = value.strip("][").split(",")
                            minmax_range = (int(pieces[0]), int(pieces[1]))
                        ds.scale_numerical(features=[name], method=method,
                                           minmax_range=minmax_range)
            ds.preprocess()
            dp.other_setting_widget.dialog = False
            dp.status = "processing"
            for key, value in dp.settings.items():
                other_settings[key] = value
            other_settings["active"] = self.active_features
            if "sample" in other_settings:
                sampler = SubSampling(ds)
                sample = other_settings["sample"]
                if sample["method"] == "Random":
                    result = sampler.subsample_random(
                        dataset="main", sample_size=float(sample["ratio"]),
                        random_state=int(sample["random_state"]))
                    sample_idx = result.value["sample_idx"]
                else:
                    raise ValueError("Sampling method %r is not supported." % (sample["method"],))
                ds.set_active_samples(sample_idx=sample_idx)
            if "split" in other_settings:
                ds.set_random_split(test_ratio=float(other_settings["split"]["ratio"]),
                                    random_state=int(other_settings["split"]["random_state"]))
            if "register" in other_settings:
                weight_names = [name for name in ds.all_feature_names if name == dp.sample_weight]
                weight_rows = _summary_parts(ds).loc[weight_names].reset_index()
                description = pd.concat([self.summary_table, weight_rows])
                tags = {"preprocessing": {"features": description.to_dict(orient="records"),
                                          "global_settings": other_settings}}
                name = other_settings["register"]["name"] + "_" + str(self.experiment.name)
                left = self._models_left_behind(name)
                if left:
                    self._ask_to_replace(name, tags, left)
                    return
                self._register_processed(name, tags)
            dp.status = "success"
        except Exception as exc:
            # A run that stops never stays "processing"; why it stopped shows beside it.
            self.dp.failed(exc)
            raise

    def _register_processed(self, name, tags):
        self.ds.register(name=name, tags=tags, override=True)
        self.experiment.unlink_dataset(name=name, md=True)
        self.experiment.link_dataset(name=name, md=True)

    def _models_left_behind(self, name) -> list:
        """The models registered for data set ``name`` that would not take the features of
        the processed data set registered in its place."""
        if name not in self._registered_datasets():
            return []
        found = self._registered_for(name, feature_names=list(self.ds.feature_names))
        return [model for model, (_, matches) in found.items() if not matches]

    def _ask_to_replace(self, name, tags, left):
        """Register over ``name`` only once the user agrees to leave the models ``left`` behind."""
        dp = self.dp
        count = len(left)
        models = "%d model%s" % (count, "" if count == 1 else "s")
        lines = [
            "The processed data set %s is registered with %s trained on other features: %s."
            % (name, models, ", ".join(left)),
            "Replacing it leaves %s behind: %s stay%s registered, marked as not matching the "
            "data set, and the test, comparison, weakness, explainability and fairness panels "
            "no longer offer %s." % (models, "it" if count == 1 else "they",
                                     "s" if count == 1 else "", "it" if count == 1 else "them"),
            "Cancel keeps the registered data set; this run's processing stays in the panel."]

        def replace():
            try:
                self._register_processed(name, tags)
            except Exception as exc:
                dp.failed(exc)
                raise
            dp.status = "success"

        def keep():
            dp.status = "cancelled"

        dp.status = "confirm"
        self._suppress_success = True
        self.confirm_dialog.ask_to_replace(
            "Replace processed data set %s?" % name, lines,
            on_confirm=self.guard(replace, success="Processing finished"),
            on_cancel=keep)

    def _generate_summary_table_(self, excludes=[]):  # noqa: B006 - one shared default, never changed
        names = [name for name in self.ds.all_feature_names if name not in excludes]
        self.summary_table = _summary_parts(self.ds).loc[names].reset_index()
        return self.summary_table.to_dict(orient="records")

    def show_panel(self):
        panel = self

        def connect_data(widget, event, data):
            panel.load_chosen_data(data)
            panel.initialize_panel()
            panel._select_dataset_()

        # The data set select is shown: picking another registered data set reloads the table.
        navigator = self.navigator(title="Data Processing", select_list=[self.dataset_select],
                                   tab_area=False, custom_widgets=[])
        self.panel_template(navigator)
        self.initialize_panel()
        if self.error_list:
            self.whole_panel.children[1].children[0].children = self.error_list
        else:
            connect_data(None, None, None)
        self.dataset_select.on_event("change", connect_data)
        return self.whole_panel
