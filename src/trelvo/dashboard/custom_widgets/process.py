"""Processing widgets of the data processing panel.

``DataProcessWidget`` is the processing table: one row per column of the data
set (name, type, "unique", "missing" and the four operation cells), the
choice of target, task type, sample weight and protected features, the four
operation editors and the split and sampling editor.

The operation editors (``ImputationWidget``, ``BinningWidget``,
``EncodingWidget``, ``ScalingWidget``) offer the rows given to them as
``features``; "Apply" reports the chosen operation for the chosen features as
``parent_set_func(ops_type, {feature name: operation text})``, which may return
the names it took (the editor's note lists those; None: all). An operation
text is a method name, optionally followed by a colon and its parameter:
"Mean", "Constant: 0", "Uniform: 10", "Onehot", "Minmax: [0, 1]"; "-" means
no operation.

``SplitAndSampleWidget`` opens a dialog with the sampling, train/test split and
registration settings; "Run" checks them and calls ``parent_process_func()``
and then ``parent_split_func(other_settings)`` with the run settings
{"sample": {"method", "ratio", "random_state"}, "split": {"ratio",
"random_state"}, "register": {"name"}}, each group present only when chosen.

Every widget is built from ipyvuetify widgets and one constant template; names
and values reach the page as text only. Callbacks are plain attributes that the
panel assigns; an event that arrives while one is unset raises ``TypeError``.
"""

from __future__ import annotations

import math

import ipyvuetify as v
import traitlets

from trelvo.dashboard.custom_widgets._callbacks import assigned
from trelvo.dashboard.custom_widgets._visibility import Hideable
from trelvo.dashboard.panels.component import RefusalNote, success_message

__all__ = [
    "BinningWidget", "DataProcessWidget", "EncodingWidget", "ImputationWidget", "ScalingWidget",
    "SplitAndSampleWidget", "check_run_settings", "NO_OPERATION", "FEATURE_TYPES",
    "SAMPLING_METHODS",
]

NO_OPERATION = "-"
# The method entry of an editor that clears the operation cells.
_NONE_METHOD = "None"
FEATURE_TYPES = ("numerical", "categorical")
SAMPLING_METHODS = ("Random",)
TASK_TYPES = ("Regression", "Classification")


class _Field(Hideable, v.TextField):
    """A parameter field of an operation editor, shown only for the methods that take it."""


def _keep_off(button, off) -> None:
    """Keep ``button`` disabled while ``off()`` holds, whoever enables it (the panel's guard
    enables every button it disabled once a handler ends)."""
    def enforce(change):
        if not change["new"] and off():
            button.disabled = True

    button.observe(enforce, names="disabled")


def _row_names(rows) -> list:
    return [row["name"] for row in rows or [] if isinstance(row, dict) and "name" in row]


def _number_field(label: str, value, class_: str):
    return _Field(label=label, v_model=str(value), type="number", dense=True, outlined=True,
                       hide_details="auto", class_=class_, style_="max-width: 140px")


def _integer(text, label: str) -> int:
    """``text`` read as a whole number; ValueError naming ``label`` otherwise."""
    if isinstance(text, bool):
        raise ValueError("%s must be a whole number, got %r." % (label, text))
    if isinstance(text, int):
        return text
    if isinstance(text, float) and text.is_integer():
        return int(text)
    try:
        return int(str(text).strip())
    except ValueError:
        raise ValueError("%s must be a whole number, got %r." % (label, text)) from None


def _ratio(text, label: str) -> float:
    if isinstance(text, bool):
        raise ValueError("%s must be a number, got %r." % (label, text))
    try:
        value = float(str(text).strip()) if isinstance(text, str) else float(text)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number, got %r." % (label, text)) from None
    if math.isnan(value):
        raise ValueError("%s must be a number, got %r." % (label, text))
    return value


def check_run_settings(other_settings) -> None:
    """Check the run settings that the split and sampling editor passes.

    Refuses, with ``ValueError`` (``TypeError`` for a settings object that is
    not a dict), a sampling method other than "Random", a sample ratio outside
    (0, 1], a test ratio outside (0, 1), a random state that is not a whole
    number in 0..2**32-1 and an empty register name. Nothing is changed.
    """
    if not isinstance(other_settings, dict):
        raise TypeError("The run settings must be a dict, got %s." % type(other_settings).__name__)
    for group in ("sample", "split", "register"):
        if group in other_settings and not isinstance(other_settings[group], dict):
            raise TypeError("The %r settings must be a dict, got %s."
                            % (group, type(other_settings[group]).__name__))
    sample = other_settings.get("sample")
    if sample is not None:
        method = sample.get("method")
        if method not in SAMPLING_METHODS:
            raise ValueError("Sampling method %r is not supported; choose %s."
                             % (method, " or ".join(repr(m) for m in SAMPLING_METHODS)))
        ratio = _ratio(sample.get("ratio"), "The sample ratio")
        if not 0.0 < ratio <= 1.0:
            raise ValueError("The sample ratio must lie in (0, 1], got %r." % (sample.get("ratio"),))
        _random_state(sample.get("random_state"))
    split = other_settings.get("split")
    if split is not None:
        ratio = _ratio(split.get("ratio"), "The test ratio")
        if not 0.0 < ratio < 1.0:
            raise ValueError("The test ratio must lie strictly between 0 and 1, got %r."
                             % (split.get("ratio"),))
        _random_state(split.get("random_state"))
    register = other_settings.get("register")
    if register is not None:
        name = register.get("name")
        if not isinstance(name, str) or not name.strip():
            raise ValueError("Type a name to register the processed data set under.")


def _random_state(value) -> int:
    state = _integer(value, "The random state")
    if not 0 <= state < 2 ** 32:
        raise ValueError("The random state must lie in 0..2**32-1, got %r." % (value,))
    return state


# ---- operation editors ------------------------------------------------------------------


class _OperationWidget(v.Html):
    """An editor of one operation column: features, method, parameters and "Apply"."""

    features = traitlets.List()
    disabled = traitlets.Bool(False)

    ops_type = ""
    title = ""
    methods: tuple = ()

    def __init__(self, features=None, disabled=False, **kwargs):
        self.parent_set_func = None
        self.feature_select = v.Select(label="Features", items=[], v_model=[], multiple=True,
                                       chips=True, small_chips=True, dense=True, outlined=True,
                                       hide_details=True, class_="trelvo-ops-features mb-2")
        self.method_select = v.Select(label="Method", items=list(self.methods),
                                      v_model=self.methods[0], dense=True, outlined=True,
                                      hide_details=True, class_="trelvo-ops-method mb-2")
        self.param_widgets = self._param_widgets()
        self.apply_btn = v.Btn(children=["Apply"], small=True, color="primary", depressed=True,
                               class_="trelvo-ops-apply")
        self.message = v.Html(tag="div", class_="trelvo-ops-message caption", children=[])
        card = v.Card(outlined=True, class_="pa-2", children=[
            v.Html(tag="div", class_="subtitle-2 mb-2", children=[self.title]),
            self.feature_select, self.method_select,
            v.Html(tag="div", class_="d-flex flex-wrap mb-2", style_="gap: 8px",
                   children=list(self.param_widgets.values())),
            self.apply_btn, self.message])
        super().__init__(tag="div", class_="trelvo-ops-editor trelvo-ops-%s" % self.ops_type,
                         children=[card], **kwargs)
        self.observe(self._on_features, names="features")
        self.observe(self._on_disabled, names="disabled")
        self.features = [] if features is None else features
        self.disabled = bool(disabled)
        self._on_features()
        self._method_changed(None, None, self.method_select.v_model)
        self.method_select.on_event("change", self._method_changed)
        self.apply_btn.on_event("click", self._apply)
        _keep_off(self.apply_btn, self._off)

    # -- to be refined by the editors ---------------------------------------------------

    def _param_widgets(self) -> dict:
        return {}

    def _param_methods(self) -> dict:
        """Parameter widget key -> the methods that use it."""
        return {}

    def _parameter(self, method: str):
        """The text after the colon for ``method``, or None for a method without one."""
        return None

    # -- behaviour ----------------------------------------------------------------------

    def _on_features(self, change=None):
        names = _row_names(self.features)
        self.feature_select.items = names
        self.feature_select.v_model = list(names)
        self.message.children = []
        self._on_disabled()

    def _off(self) -> bool:
        return bool(self.disabled) or not self.features

    def _on_disabled(self, change=None):
        off = self._off()
        for widget in [self.feature_select, self.method_select, self.apply_btn,
                       *self.param_widgets.values()]:
            widget.disabled = off

    def _method_changed(self, widget, event, data):
        if data not in self.methods:
            raise ValueError("Method %r is not offered for the %s; choose one of %s."
                             % (data, self.title.lower(), ", ".join(self.methods)))
        if self.method_select.v_model != data:
            self.method_select.v_model = data
        for key, widget_ in self.param_widgets.items():
            if data in self._param_methods().get(key, ()):
                widget_.show()
            else:
                widget_.hide()

    def operation_text(self) -> str:
        """The cell text of the chosen method and parameters ("-" for no operation)."""
        method = self.method_select.v_model
        if method not in self.methods:
            raise ValueError("Choose a method for the %s." % self.title.lower())
        if method == _NONE_METHOD:
            return NO_OPERATION
        parameter = self._parameter(method)
        return method if parameter is None else "%s: %s" % (method, parameter)

    def _chosen(self) -> list:
        names = _row_names(self.features)
        chosen = list(self.feature_select.v_model or [])
        unknown = [name for name in chosen if name not in names]
        if unknown:
            raise ValueError("Not features of this editor: %s." % ", ".join(map(str, unknown)))
        if not chosen:
            raise ValueError("Choose at least one feature for the %s." % self.title.lower())
        return [name for name in names if name in chosen]

    @success_message(None)
    def _apply(self, widget, event, data):
        if self.disabled:
            raise ValueError("The %s editor is disabled." % self.title.lower())
        chosen = self._chosen()
        text = self.operation_text()
        func = assigned(self, "parent_set_func")
        written = func(self.ops_type, {name: text for name in chosen})
        # The note names the features the run will treat so: those the table took.
        if written is not None:
            chosen = [name for name in chosen if name in set(written)]
        listed = ", ".join(chosen) if chosen else "none of the chosen features"
        self.message.children = ["%s: %s for %s" % (self.title, text, listed)]


class ImputationWidget(_OperationWidget):
    """The imputation editor: "Mean", "Median", "Most_frequent" or "Constant: <value>"."""

    ops_type = "imputation"
    title = "Imputation"
    methods = ("Mean", "Median", "Most_frequent", "Constant", _NONE_METHOD)

    def _param_widgets(self):
        return {"fill_value": _Field(label="Fill value", v_model="0", dense=True, outlined=True,
                                     hide_details="auto", class_="trelvo-ops-fill",
                                     style_="max-width: 160px")}

    def _param_methods(self):
        return {"fill_value": ("Constant",)}

    def _parameter(self, method):
        if method != "Constant":
            return None
        value = str(self.param_widgets["fill_value"].v_model or "")
        if not value.strip():
            raise ValueError("Type the fill value of the constant imputation.")
        if any(ch.isspace() for ch in value) or ":" in value:
            raise ValueError("The fill value cannot hold spaces or colons, got %r." % value)
        return value


class BinningWidget(_OperationWidget):
    """The binning editor of numerical features: "Uniform: <bins>" or "Quantile: <bins>"."""

    ops_type = "binning"
    title = "Binning"
    methods = ("Uniform", "Quantile", _NONE_METHOD)

    def _param_widgets(self):
        return {"bins": _number_field("Bins", 10, "trelvo-ops-bins")}

    def _param_methods(self):
        return {"bins": ("Uniform", "Quantile")}

    def _parameter(self, method):
        bins = _integer(self.param_widgets["bins"].v_model, "The number of bins")
        if bins < 2:
            raise ValueError("The number of bins must be at least 2, got %d." % bins)
        return str(bins)


class EncodingWidget(_OperationWidget):
    """The encoding editor of categorical features: "Ordinal" or "Onehot"."""

    ops_type = "encoding"
    title = "Encoding"
    methods = ("Ordinal", "Onehot", _NONE_METHOD)


class ScalingWidget(_OperationWidget):
    """The scaling editor: "Minmax: [low, high]", "Standardize", "Quantile", "Log1p", "Square"."""

    ops_type = "scaling"
    title = "Scaling"
    methods = ("Minmax", "Standardize", "Quantile", "Log1p", "Square", _NONE_METHOD)

    def _param_widgets(self):
        return {"low": _number_field("Range low", 0, "trelvo-ops-low"),
                "high": _number_field("Range high", 1, "trelvo-ops-high")}

    def _param_methods(self):
        return {"low": ("Minmax",), "high": ("Minmax",)}

    def _parameter(self, method):
        if method != "Minmax":
            return None
        low = _integer(self.param_widgets["low"].v_model, "The low end of the range")
        high = _integer(self.param_widgets["high"].v_model, "The high end of the range")
        if low >= high:
            raise ValueError("The low end of the range must be below the high end, got [%d, %d]."
                             % (low, high))
        return "[%d, %d]" % (low, high)


# ---- split and sampling editor ----------------------------------------------------------


class SplitAndSampleWidget(v.Html):
    """The "Process" button and its dialog of sampling, split and registration settings."""

    disabled = traitlets.Bool(True)
    register_name = traitlets.Unicode("")
    dialog = traitlets.Bool(False)

    def __init__(self, **kwargs):
        self.parent_process_func = None
        self.parent_split_func = None
        self.other_settings = None
        self.open_btn = v.Btn(children=["Process"], color="primary", depressed=True,
                              disabled=True, class_="trelvo-process-open")
        self.sample_check = v.Checkbox(label="Sample the data", v_model=False, dense=True,
                                       hide_details=True, class_="trelvo-sample-check")
        self.sample_method = v.Select(label="Sampling method", items=list(SAMPLING_METHODS),
                                      v_model=SAMPLING_METHODS[0], dense=True, outlined=True,
                                      hide_details=True, class_="trelvo-sample-method",
                                      style_="max-width: 180px")
        self.sample_ratio = _number_field("Sample ratio", 0.5, "trelvo-sample-ratio")
        self.sample_seed = _number_field("Random state", 0, "trelvo-sample-seed")
        self.split_check = v.Checkbox(label="Train/test split", v_model=True, dense=True,
                                      hide_details=True, class_="trelvo-split-check")
        self.split_ratio = _number_field("Test ratio", 0.2, "trelvo-split-ratio")
        self.split_seed = _number_field("Random state", 0, "trelvo-split-seed")
        self.register_check = v.Checkbox(label="Register the processed data set", v_model=True,
                                         dense=True, hide_details=True,
                                         class_="trelvo-register-check")
        self.register_field = v.TextField(label="Register name", v_model="", dense=True,
                                          outlined=True, hide_details="auto",
                                          class_="trelvo-register-name")
        self.run_btn = v.Btn(children=["Run"], color="primary", depressed=True,
                             class_="trelvo-process-run")
        self.cancel_btn = v.Btn(children=["Cancel"], text=True, class_="trelvo-process-cancel")

        def row(*widgets):
            return v.Html(tag="div", class_="d-flex flex-wrap align-center mt-3 mb-4",
                          style_="gap: 8px", children=list(widgets))

        self.dialog_widget = v.Dialog(v_model=False, max_width=560, children=[
            v.Card(class_="trelvo-process-dialog", children=[
                v.CardTitle(children=["Processing settings"]),
                v.CardText(children=[
                    self.sample_check, row(self.sample_method, self.sample_ratio, self.sample_seed),
                    self.split_check, row(self.split_ratio, self.split_seed),
                    self.register_check, row(self.register_field)]),
                v.CardActions(children=[v.Spacer(), self.cancel_btn, self.run_btn])])])
        super().__init__(tag="div", class_="trelvo-split-sample",
                         children=[self.open_btn, self.dialog_widget], **kwargs)
        self.observe(self._on_disabled, names="disabled")
        self.observe(self._on_dialog, names="dialog")
        self.observe(self._on_register_name, names="register_name")
        self.dialog_widget.observe(self._on_dialog_closed, names="v_model")
        self._groups = {self.sample_check: [self.sample_method, self.sample_ratio, self.sample_seed],
                        self.split_check: [self.split_ratio, self.split_seed],
                        self.register_check: [self.register_field]}
        for check in self._groups:
            check.observe(self._on_group_check, names="v_model")
        self._on_group_check()
        self._on_disabled()
        self.open_btn.on_event("click", self._open)
        self.cancel_btn.on_event("click", self._cancel)
        self.run_btn.on_event("click", self._run)
        _keep_off(self.open_btn, lambda: bool(self.disabled))

    def _on_disabled(self, change=None):
        self.open_btn.disabled = bool(self.disabled)
        if self.disabled:
            self.dialog = False

    def _on_group_check(self, change=None):
        # The fields of a group that is not chosen are off.
        for check, fields in self._groups.items():
            for field in fields:
                field.disabled = not check.v_model

    def _on_dialog(self, change=None):
        self.dialog_widget.v_model = bool(self.dialog)

    def _on_dialog_closed(self, change):
        # Closed in the browser (outside click, Escape).
        if not change["new"] and self.dialog:
            self.dialog = False

    def _on_register_name(self, change=None):
        self.register_field.v_model = self.register_name

    @success_message(None)
    def _open(self, widget, event, data):
        if self.disabled:
            raise ValueError("Select at least one feature before processing.")
        self.dialog = True

    @success_message(None)
    def _cancel(self, widget, event, data):
        self.dialog = False

    def settings(self) -> dict:
        """The run settings of the dialog as it stands, checked."""
        settings = {}
        if self.sample_check.v_model:
            settings["sample"] = {"method": self.sample_method.v_model,
                                  "ratio": _ratio(self.sample_ratio.v_model, "The sample ratio"),
                                  "random_state": _integer(self.sample_seed.v_model,
                                                           "The random state")}
        if self.split_check.v_model:
            settings["split"] = {"ratio": _ratio(self.split_ratio.v_model, "The test ratio"),
                                 "random_state": _integer(self.split_seed.v_model,
                                                          "The random state")}
        if self.register_check.v_model:
            settings["register"] = {"name": str(self.register_field.v_model or "").strip()}
        check_run_settings(settings)
        return settings

    @success_message(lambda: "Processing finished")
    def _run(self, widget, event, data):
        if self.disabled:
            raise ValueError("Select at least one feature before processing.")
        settings = self.settings()
        process = assigned(self, "parent_process_func")
        split = assigned(self, "parent_split_func")
        self.other_settings = settings
        process()
        split(self.other_settings)


# ---- processing table -------------------------------------------------------------------

_TABLE_TEMPLATE = """
<template>
  <v-data-table
    class="trelvo-process-table"
    dense
    show-select
    item-key="name"
    :headers="headers"
    :items="items"
    :value="shown"
    :items-per-page="10"
    :footer-props="{'items-per-page-options': [10, 20, 50, -1]}"
    @input="picked"
  >
    <template v-slot:header.data-table-select>
      <v-simple-checkbox
        class="v-data-table__checkbox trelvo-select-all"
        :value="all_picked"
        :indeterminate="some_picked"
        :disabled="!items.length"
        @input="pick_all"
      ></v-simple-checkbox>
    </template>
    <template v-slot:item.type="{ item }">
      <v-select
        class="trelvo-type-select"
        dense
        hide-details
        :items="type_options"
        :value="item.type"
        style="max-width: 140px"
        @change="change_type({name: item.name, type: $event})"
      ></v-select>
    </template>
  </v-data-table>
</template>
<script>
module.exports = {
  data() {
    return {shown: [], sent: []};
  },
  created() {
    this.shown = this.selected_rows;
  },
  computed: {
    picked_count() {
      const shown = new Set(this.names(this.shown));
      return this.names(this.items).filter(function (name) { return shown.has(name); }).length;
    },
    all_picked() {
      return this.items.length > 0 && this.picked_count === this.items.length;
    },
    some_picked() {
      return this.picked_count > 0 && !this.all_picked;
    },
  },
  watch: {
    selected_rows(rows) {
      const names = this.names(rows);
      const at = this.sent.findIndex(function (sent) { return this.same(sent, names); }, this);
      if (at >= 0) {
        this.sent.splice(0, at + 1);
        if (this.sent.length) { return; }
      } else {
        this.sent = [];
      }
      this.shown = rows;
    },
  },
  methods: {
    names(rows) {
      return (rows || []).map(function (row) { return row.name; });
    },
    same(a, b) {
      const x = a.slice().sort(), y = b.slice().sort();
      return x.length === y.length && x.every(function (name, i) { return name === y[i]; });
    },
    picked(rows) {
      const names = this.names(rows);
      if (this.same(names, this.names(this.shown))) { return; }
      this.shown = rows;
      this.sent.push(names);
      this.select_rows(names);
    },
    pick_all(value) {
      // Every row of the table, on every page, or none.
      const rows = value ? this.items.slice() : [];
      if (this.same(this.names(rows), this.names(this.shown))) { return; }
      this.shown = rows;
      this.sent.push(this.names(rows));
      this.select_all(Boolean(value));
    },
  },
};
</script>
"""


class _ProcessTable(v.VuetifyTemplate):
    """The rows of the processing table with row selection and a type select per row.

    The page reports the rows the user ticks, and only those: the selection the
    kernel sends back is shown unless newer ticks are still on their way, so an
    answer to an older tick neither undoes a newer one nor comes back as a tick.
    The heading's box ticks every row of the table, on every page, or none; it
    shows as ticked only while every row is, and as partly ticked while some are.
    """

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List().tag(sync=True)
    selected_rows = traitlets.List().tag(sync=True)
    type_options = traitlets.List(list(FEATURE_TYPES)).tag(sync=True)

    # The owner installs its handlers of these page events on each table.
    def vue_select_rows(self, data):
        """The names of the rows selected in the page."""
        raise TypeError("This table is not connected to a processing widget.")

    def vue_select_all(self, data):
        """True: every row of the table is selected, on every page; false: none is."""
        raise TypeError("This table is not connected to a processing widget.")

    def vue_change_type(self, data):
        """{"name": feature, "type": new type}, chosen in a row's type select."""
        raise TypeError("This table is not connected to a processing widget.")

    @traitlets.default("template")
    def _template(self):
        return _TABLE_TEMPLATE


class DataProcessWidget(v.Html):
    """The processing table with its role choices, operation editors and run editor."""

    headers = traitlets.List()
    rows = traitlets.List()
    used_rows = traitlets.List()
    target_features = traitlets.List()
    sample_weights = traitlets.List()
    target_feature = traitlets.Any(None, allow_none=True)
    task_type = traitlets.Unicode("Regression")
    sample_weight = traitlets.Any(None, allow_none=True)
    # The columns that may be protected, and those chosen, in the order of the columns.
    protected_options = traitlets.List()
    protected_features = traitlets.List()
    settings = traitlets.Any(None, allow_none=True)
    processing = traitlets.Unicode("init")
    status = traitlets.Unicode("")

    def __init__(self, headers=None, rows=None, impute_widget=None, binning_widget=None,
                 encoding_widget=None, scaling_widget=None, other_setting_widget=None,
                 target_features=None, **kwargs):
        self.handle_select_feature_func = None
        self.handle_change_feature_type = None
        self.update_table_func = None
        self.impute_widget = impute_widget if impute_widget is not None else ImputationWidget()
        self.binning_widget = binning_widget if binning_widget is not None else BinningWidget()
        self.encoding_widget = encoding_widget if encoding_widget is not None else EncodingWidget()
        self.scaling_widget = scaling_widget if scaling_widget is not None else ScalingWidget()
        self.other_setting_widget = (other_setting_widget if other_setting_widget is not None
                                     else SplitAndSampleWidget())
        self.selected_names = []
        self.table = _ProcessTable()
        self.target_select = v.Select(label="Target", items=[], v_model=None, dense=True,
                                      outlined=True, hide_details=True,
                                      class_="trelvo-target-select", style_="max-width: 240px")
        self.task_select = v.Select(label="Task Type", items=list(TASK_TYPES),
                                    v_model=TASK_TYPES[0], dense=True, outlined=True,
                                    hide_details=True, class_="trelvo-task-select",
                                    style_="max-width: 200px")
        self.weight_select = v.Select(label="Sample Weight", items=[], v_model=None,
                                      clearable=True, dense=True, outlined=True,
                                      hide_details=True, class_="trelvo-weight-select",
                                      style_="max-width: 240px")
        self.protected_select = v.Select(label="Protected Features", items=[], v_model=[],
                                         multiple=True, chips=True, small_chips=True,
                                         deletable_chips=True, dense=True, outlined=True,
                                         hide_details=True, class_="trelvo-protected-select",
                                         style_="min-width: 240px; max-width: 480px")
        # Why the last run failed, beside its status; it goes when the status changes.
        self.status_note = RefusalNote()
        self.status_note.class_ = "trelvo-refusal trelvo-status-reason my-0 ml-2"
        self.status_area = v.Html(tag="div", class_="trelvo-process-status d-flex align-center",
                                  style_="min-width: 0; flex: 1 1 auto", children=[])
        editors = [self.impute_widget, self.binning_widget, self.encoding_widget,
                   self.scaling_widget]
        super().__init__(tag="div", class_="trelvo-data-process", children=[
            v.Html(tag="div", class_="d-flex flex-wrap align-center px-1 py-2",
                   style_="gap: 12px", children=[self.target_select, self.task_select,
                                                 self.weight_select, self.protected_select]),
            self.table,
            v.Row(class_="mt-2", children=[
                v.Col(cols=12, sm=6, lg=3, class_="pa-1", children=[editor])
                for editor in editors]),
            v.Html(tag="div", class_="d-flex align-center px-1 py-2", style_="gap: 12px",
                   children=[self.other_setting_widget, self.status_area])], **kwargs)
        for name in ("headers", "used_rows", "target_features", "sample_weights",
                     "target_feature", "task_type", "sample_weight", "status",
                     "protected_options", "protected_features"):
            self.observe(self._sync_view, names=name)
        self.observe(self._on_status, names="status")
        self.headers = [] if headers is None else headers
        self.rows = [] if rows is None else rows
        self.target_features = [] if target_features is None else target_features
        self._sync_view()
        self.table.vue_select_rows = self._select_rows
        self.table.vue_select_all = self._select_all
        self.table.vue_change_type = self._change_type
        self.target_select.on_event("change", self._target_changed)
        self.task_select.on_event("change", self._task_changed)
        self.weight_select.on_event("change", self._weight_changed)
        self.protected_select.on_event("change", self._protected_changed)

    # -- view ---------------------------------------------------------------------------

    def _sync_view(self, change=None):
        self.table.headers = list(self.headers)
        self.table.items = list(self.used_rows)
        names = _row_names(self.used_rows)
        self.selected_names = [name for name in self.selected_names if name in names]
        self.table.selected_rows = [row for row in self.used_rows
                                    if row.get("name") in self.selected_names]
        self.target_select.items = list(self.target_features)
        self.target_select.v_model = self.target_feature
        self.task_select.v_model = self.task_type
        self.weight_select.items = list(self.sample_weights)
        self.weight_select.v_model = self.sample_weight
        self.protected_select.items = self._protectable()
        self.protected_select.v_model = list(self.protected_features)
        text = {"processing": "Processing ...", "success": "Processing finished",
                "failure": "Processing failed",
                "confirm": "Processed: waiting for the answer to replace the registered data set",
                "cancelled": "Processed, not registered: the registered data set was kept",
                }.get(self.status)
        children = []
        if self.status == "processing":
            children.append(v.ProgressCircular(indeterminate=True, size=18, width=2,
                                               color="primary", class_="mr-2"))
        if text:
            children.append(v.Html(tag="span", class_="trelvo-status-%s" % self.status,
                                   style_="white-space: nowrap", children=[text]))
        self.status_area.children = children + [self.status_note]

    def _on_status(self, change):
        if change["new"] != "failure":
            self.status_note.clear()

    def failed(self, exc) -> None:
        """The run stopped on ``exc``: "Processing failed", and beside it why, in the
        error's own words."""
        self.status = "failure"
        self.status_note.refuse(str(exc) or type(exc).__name__)

    def _row(self, name):
        for row in self.used_rows:
            if isinstance(row, dict) and row.get("name") == name:
                return row
        raise ValueError("%r is not a row of the processing table (the table may have changed "
                         "since it was drawn); nothing was done." % (name,))

    def _report_selection(self):
        rows = [self._row(name) for name in self.selected_names
                if name in _row_names(self.used_rows)]
        self.selected_names = _row_names(rows)
        self.table.selected_rows = list(rows)
        assigned(self, "handle_select_feature_func")(rows)

    def _protectable(self) -> list:
        """The columns offered as protected: every one but the target and the sample weight."""
        return [name for name in self.protected_options
                if name not in (self.target_feature, self.sample_weight)]

    def _keep_protectable(self):
        """Drop from the protected features a column that took the target or weight role."""
        offered = self._protectable()
        kept = [name for name in self.protected_features if name in offered]
        if kept != list(self.protected_features):
            self.protected_features = kept

    def _update_settings(self):
        self.settings = {"target_feature": self.target_feature, "task_type": self.task_type,
                         "sample_weight": self.sample_weight,
                         "protected_features": list(self.protected_features)}

    # -- events from the page -------------------------------------------------------------

    @success_message(None)
    def _select_rows(self, data):
        if not isinstance(data, list):
            raise ValueError("A selection is a list of feature names, got %r." % (data,))
        rows = [self._row(name) for name in data]
        self.selected_names = _row_names(rows)
        self.table.selected_rows = list(rows)
        assigned(self, "handle_select_feature_func")(rows)

    @success_message(None)
    def _select_all(self, data):
        if not isinstance(data, bool):
            raise ValueError("Selecting every row takes true or false, got %r." % (data,))
        self._select_rows([row.get("name") for row in self.used_rows
                           if isinstance(row, dict)] if data else [])

    @success_message(None)
    def _change_type(self, data):
        if not isinstance(data, dict):
            raise ValueError("A type change names a feature and its type, got %r." % (data,))
        row = self._row(data.get("name"))
        new_type = data.get("type")
        if new_type not in FEATURE_TYPES:
            raise ValueError("Feature type %r is not offered; choose %s."
                             % (new_type, " or ".join(FEATURE_TYPES)))
        if row.get("type") == new_type:
            return
        assigned(self, "handle_change_feature_type")(row, new_type)
        if self.target_feature == row.get("name"):
            self.task_type = "Regression" if new_type == "numerical" else "Classification"
            self._update_settings()
        self._report_selection()

    @success_message(None)
    def _target_changed(self, widget, event, data):
        if data not in self.target_features:
            self.target_select.v_model = self.target_feature
            raise ValueError("%r is not a column of the data set." % (data,))
        if data is not None and data == self.sample_weight:
            self.target_select.v_model = self.target_feature
            raise ValueError("The target and the sample weight must be different columns.")
        self.target_feature = data
        self._keep_protectable()
        types = {row.get("name"): row.get("type") for row in self.rows if isinstance(row, dict)}
        self.task_type = "Regression" if types.get(data) == "numerical" else "Classification"
        self._update_settings()
        self._report_selection()

    @success_message(None)
    def _task_changed(self, widget, event, data):
        if data not in TASK_TYPES:
            self.task_select.v_model = self.task_type
            raise ValueError("The task type must be %s, got %r." % (" or ".join(TASK_TYPES), data))
        self.task_type = data
        self._update_settings()

    @success_message(None)
    def _weight_changed(self, widget, event, data):
        if data is not None and data not in self.sample_weights:
            self.weight_select.v_model = self.sample_weight
            raise ValueError("%r cannot be the sample weight." % (data,))
        if data is not None and data == self.target_feature:
            self.weight_select.v_model = self.sample_weight
            raise ValueError("The target and the sample weight must be different columns.")
        self.sample_weight = data
        self._keep_protectable()
        self._update_settings()
        assigned(self, "update_table_func")()
        self._report_selection()

    @success_message(None)
    def _protected_changed(self, widget, event, data):
        offered = self._protectable()
        chosen = [] if data is None else data
        if not isinstance(chosen, list) or any(name not in offered for name in chosen):
            self.protected_select.v_model = list(self.protected_features)
            unknown = chosen if not isinstance(chosen, list) else [
                name for name in chosen if name not in offered]
            raise ValueError("Not columns that can be protected: %r (the target and the sample "
                             "weight cannot be)." % (unknown,))
        self.protected_features = [name for name in offered if name in chosen]
        self._update_settings()
