"""Widget builders shared by the dashboard panels.

Every builder makes plain ipyvuetify widgets. Names, values and messages reach
the page only as widget children strings and trait values, never as markup, so
a data set or model name is always shown as the text it is.

- ``get_param_widget`` / ``get_param_tune_widget``: the setting widgets (each
  with ``show()`` and ``hide()``);
- ``register_btn_popup``: the register button with its name dialog;
- ``custom_widgets_container``: the box of a panel's own header widgets;
- ``type_change_radio``: the feature-type switch of a data set;
- ``custom_snackbar``: a snackbar, shown by setting ``v_model`` true;
- ``ConfirmDialog``: the confirmation asked before anything is deleted.

Click handlers that the panel framework runs show a success snackbar when they
end without error; ``success_message`` sets the text (or turns it off with
``None``) for one handler.
"""

from __future__ import annotations

import contextlib
import contextvars
from typing import Optional

import ipyvuetify as v
import traitlets

from trelvo.dashboard.custom_widgets._visibility import Hideable
from trelvo.utils.typecheck import check_types

__all__ = [
    "ConfirmDialog", "FeatureTypeSwitch", "RegisterPopup", "SettingMultiSelect", "SettingSelect",
    "SettingTextField", "TuneValuesField", "convert_value", "current_register_name",
    "custom_snackbar", "custom_widgets_container", "get_param_tune_widget", "get_param_widget",
    "join_names",
    "register_btn_popup", "register_name", "success_message", "type_change_radio",
]

# Attribute of a handler that holds its success text (a text, a callable giving
# one, or None for no snackbar); read by the panel framework's guard.
SUCCESS_ATTR = "_trelvo_success"

# The feature types a user may give a column (the ones the data set accepts).
FEATURE_TYPE_CHOICES = ("numerical", "categorical", "mixed")

_NONE_TEXT = "None"


def success_message(text):
    """Mark a handler with the snackbar text shown when it succeeds (None: no snackbar)."""
    def mark(func):
        setattr(func, SUCCESS_ATTR, text)
        return func
    return mark


# -- value conversion ----------------------------------------------------------------


def _is_none_text(value) -> bool:
    return value is None or (isinstance(value, str) and value.strip() == _NONE_TEXT)


def convert_value(value, value_type):
    """Read a setting value (often a text such as "0.01" or "None") as ``value_type``.

    ``None`` and the text "None" give None, except for the list type, which
    gives a list (empty for no value). ``bool`` reads True/False and their texts,
    ``int`` refuses a fractional number, and any other type is applied to the
    value. A value that cannot be read raises ``ValueError`` naming the type.
    """
    if value_type is list:
        if _is_none_text(value) or value == "":
            return []
        if isinstance(value, (list, tuple)):
            return list(value)
        return [value]
    if _is_none_text(value):
        return None
    if value_type is bool:
        if isinstance(value, bool):
            return value
        text = str(value).strip().lower()
        if text in ("true", "1"):
            return True
        if text in ("false", "0"):
            return False
        raise ValueError("%r is not a yes/no value (True or False)." % (value,))
    if value_type is int:
        if isinstance(value, bool):
            raise ValueError("%r is not an integer." % (value,))
        if isinstance(value, int):
            return value
        try:
            number = float(str(value).strip()) if not isinstance(value, float) else value
        except ValueError:
            raise ValueError("%r is not an integer." % (value,)) from None
        if number != number or number in (float("inf"), float("-inf")) or number != int(number):
            raise ValueError("%r is not an integer." % (value,))
        return int(number)
    if value_type is float:
        try:
            number = float(value.strip() if isinstance(value, str) else value)
        except (TypeError, ValueError):
            raise ValueError("%r is not a number." % (value,)) from None
        return number
    if value_type is str:
        return value if isinstance(value, str) else str(value)
    try:
        return value_type(value)
    except (TypeError, ValueError) as exc:
        name = getattr(value_type, "__name__", str(value_type))
        raise ValueError("%r cannot be read as %s: %s" % (value, name, exc)) from None


# -- setting widgets -------------------------------------------------------------------


class SettingSelect(Hideable, v.Select):
    """A one-choice setting."""


class SettingMultiSelect(Hideable, v.Select):
    """A several-choice setting; ``v_models`` mirrors ``v_model`` (the list of chosen items)."""

    v_models = traitlets.Any(None)

    def __init__(self, **kwargs):
        chosen = kwargs.pop("v_models", None)
        kwargs.setdefault("multiple", True)
        if chosen is not None:
            kwargs["v_model"] = list(chosen)
        kwargs.setdefault("v_model", [])
        super().__init__(**kwargs)
        self.v_models = self.v_model

    @traitlets.observe("v_models")
    def _copy_to_v_model(self, change):
        value = list(change["new"]) if isinstance(change["new"], (list, tuple)) else change["new"]
        if self.v_model != value:
            self.v_model = value

    @traitlets.observe("v_model")
    def _copy_to_v_models(self, change):
        if self.v_models != change["new"]:
            self.v_models = change["new"]


class SettingTextField(Hideable, v.TextField):
    """A number or free-text setting; its value is the text typed."""


class TuneValuesField(SettingTextField):
    """The candidate values of one tuned parameter, typed as a comma-separated text."""

    def __init__(self, value_type=str, **kwargs):
        super().__init__(**kwargs)
        self.value_type = value_type

    def values(self) -> list:
        """The candidates in the order typed, each read as the parameter's type."""
        parts = [part.strip() for part in (self.v_model or "").split(",")]
        return [convert_value(part, self.value_type) for part in parts if part]


def _choice_value(default, items):
    if default in items:
        return default
    text = _NONE_TEXT if default is None else str(default)
    return text if text in items else default


@check_types
def get_param_widget(label, default, type, info=None, hide_details=True, class_: str = "",
                     disabled: bool = False):
    """The widget of one setting; its ``v_model`` holds the user's value.

    A ``list`` type gives a several-choice select over ``info``; a list of
    choices gives a one-choice select; any other setting (numbers with
    ``info`` = {"step", "min", "max"}, free text) a text field, which shows a
    default of none as "None". Every widget has ``show()`` and ``hide()``.
    """
    common = dict(label=str(label), dense=True, outlined=True, hide_details=hide_details,
                  class_=class_, disabled=bool(disabled))
    if type is list:
        items = list(info) if isinstance(info, (list, tuple)) else []
        chosen = convert_value(default, list)
        return SettingMultiSelect(items=items, v_model=chosen, chips=True, small_chips=True,
                                  deletable_chips=True, **common)
    if type is bool and not isinstance(info, (list, tuple)):
        info = ["True", "False"]
    if isinstance(info, (list, tuple)):
        items = list(info)
        return SettingSelect(items=items, v_model=_choice_value(default, items), **common)
    text = _NONE_TEXT if default is None else str(default)
    field = SettingTextField(v_model=text, **common)
    if isinstance(info, dict) and {"min", "max"} <= set(info):
        field.hint = "From %s to %s" % (info["min"], info["max"]) + (
            ", step %s" % info["step"] if "step" in info else "")
    return field


@check_types
def get_param_tune_widget(param_value, param_type, param_widget_info=None):
    """The widget that holds the candidate values of one parameter for a search.

    Choices (a list ``param_widget_info``, or the list type) give a several-choice
    select whose ``v_model`` is the list of candidates, starting with
    ``param_value``; numbers and text give a ``TuneValuesField`` whose
    ``values()`` reads the comma-separated candidates as ``param_type``.
    """
    if param_type is list or isinstance(param_widget_info, (list, tuple)):
        items = list(param_widget_info) if isinstance(param_widget_info, (list, tuple)) else []
        start = convert_value(param_value, list) if param_type is list else [
            _choice_value(param_value, items)]
        return SettingMultiSelect(items=items, v_model=[x for x in start if x in items],
                                  dense=True, outlined=True, hide_details=True, chips=True,
                                  small_chips=True, deletable_chips=True)
    text = _NONE_TEXT if param_value is None else str(param_value)
    return TuneValuesField(value_type=param_type, v_model=text, dense=True, outlined=True,
                           hide_details="auto", hint="Values to try, separated by commas")


# -- register button -------------------------------------------------------------------

_REGISTER_NAME = contextvars.ContextVar("trelvo_register_name", default=None)


def current_register_name() -> Optional[str]:
    """The name the user typed in the register dialog that is being confirmed, else None."""
    return _REGISTER_NAME.get()


@contextlib.contextmanager
def register_name(name: Optional[str]):
    """Within the block, ``current_register_name()`` gives ``name``."""
    token = _REGISTER_NAME.set(name)
    try:
        yield
    finally:
        _REGISTER_NAME.reset(token)


class RegisterPopup(v.Html):
    """The register button and its dialog; ``button``, ``dialog``, ``name_field`` and
    ``confirm`` (the dialog's Register) are its parts, ``note`` the refusal note beside the
    button (a panel ties it to ``button`` and ``confirm``). ``check``, when set, is called
    at a press of the button before the dialog opens: what it raises stops the dialog."""


@check_types
def register_btn_popup(experiment: str, register_func):
    """The register button: it asks for a register name, then calls ``register_func()``.

    ``experiment`` is the workspace name shown in the dialog. While
    ``register_func`` runs, ``current_register_name()`` gives the typed name
    (None when the field was left empty).
    """
    if not callable(register_func):
        raise TypeError("register_func must be callable, got %s" % type(register_func).__name__)
    name_field = v.TextField(label="Register name", v_model="", dense=True, outlined=True,
                             hide_details="auto", class_="mt-4",
                             hint="Left empty, the result's own key is used")
    cancel = v.Btn(text=True, children=["Cancel"], class_="trelvo-register-cancel")
    confirm = v.Btn(color="primary", children=["Register"], class_="trelvo-register-confirm")
    dialog = v.Dialog(v_model=False, max_width="520", children=[v.Card(children=[
        v.CardTitle(children=["Register result"]),
        v.CardText(children=[
            v.Html(tag="div", children=["The result on view is registered with experiment ",
                                        v.Html(tag="strong", children=[experiment]), "."]),
            name_field,
        ]),
        v.CardActions(children=[v.Spacer(), cancel, confirm]),
    ])])
    button = v.Btn(color="primary", small=True, class_="trelvo-register-btn ma-1",
                   children=["Register"])

    @success_message(None)
    def open_dialog(widget, event, data):
        if popup.check is not None:
            popup.check()
        name_field.v_model = ""
        dialog.v_model = True

    @success_message(None)
    def close_dialog(widget, event, data):
        dialog.v_model = False

    @success_message("Result registered")
    def register(widget, event, data):
        dialog.v_model = False
        typed = (name_field.v_model or "").strip()
        with register_name(typed or None):
            register_func()

    button.on_event("click", open_dialog)
    cancel.on_event("click", close_dialog)
    confirm.on_event("click", register)
    note = RefusalNote()
    note.class_ = "trelvo-refusal my-1 ml-2"
    popup = RegisterPopup(tag="div", class_="d-inline-flex align-center flex-wrap",
                          children=[button, dialog, note])
    popup.button, popup.dialog, popup.name_field = button, dialog, name_field
    popup.confirm, popup.note, popup.check = confirm, note, None
    return popup


@check_types
def custom_widgets_container(widgets: list):
    """A box holding ``widgets`` in order; the navigator shows it beside the selects."""
    return v.Html(tag="div", class_="d-flex align-center flex-wrap", children=list(widgets))


# -- feature-type switch -----------------------------------------------------------------


class FeatureTypeSwitch(v.Html):
    """The "Feature Types" button and dialog; ``radio_groups`` maps a column to its radio group."""


def type_change_radio(ds, type_change_func):
    """The feature-type switch of data set ``ds``.

    One radio group per column (its ``name`` is the column); when the user picks
    another type, ``type_change_func(widget, "change", new_type)`` is called with
    that group as ``widget``.
    """
    if not callable(type_change_func):
        raise TypeError("type_change_func must be callable, got %s"
                        % type(type_change_func).__name__)
    if ds.data is None:
        names, types = [], []
    else:
        names, types = list(ds.all_feature_names), list(ds.all_feature_types)
    groups, rows = {}, []
    for name, type_ in zip(names, types):
        group = v.RadioGroup(name=str(name), v_model=type_, row=True, dense=True,
                             hide_details=True, class_="mt-0 pt-0",
                             children=[v.Radio(label=t, value=t) for t in FEATURE_TYPE_CHOICES])
        group.on_event("change", type_change_func)
        groups[name] = group
        rows.append(v.Html(tag="div", class_="d-flex align-center py-1", children=[
            v.Html(tag="div", class_="text-truncate pr-4", style_="width: 40%", children=[str(name)]),
            group]))
    close = v.Btn(text=True, children=["Close"])
    dialog = v.Dialog(v_model=False, scrollable=True, max_width="720", children=[v.Card(children=[
        v.CardTitle(children=["Feature types"]),
        v.CardText(style_="max-height: 480px", children=rows),
        v.CardActions(children=[v.Spacer(), close]),
    ])])
    button = v.Btn(small=True, outlined=True, color="primary", class_="ma-1",
                   disabled=not names, children=["Feature Types"])

    @success_message(None)
    def open_dialog(widget, event, data):
        dialog.v_model = True

    @success_message(None)
    def close_dialog(widget, event, data):
        dialog.v_model = False

    button.on_event("click", open_dialog)
    close.on_event("click", close_dialog)
    switch = FeatureTypeSwitch(tag="div", class_="d-inline-block", children=[button, dialog])
    switch.button, switch.dialog, switch.radio_groups = button, dialog, groups
    return switch


# -- snackbar and confirmation ---------------------------------------------------------------


@check_types
def custom_snackbar(text: str, color: str = "success", absolute: bool = True, left: bool = False,
                    timeout: int = 3000):
    """A snackbar holding ``text``; ``v_model`` true shows it, false hides it.

    The page hides it ``timeout`` milliseconds after showing it; ``timeout=0`` leaves it
    shown until ``v_model`` is set false. A negative timeout would hide it at once in the
    page, so it is refused.
    """
    if timeout < 0:
        raise ValueError("timeout must be 0 (shown until hidden) or a number of milliseconds, "
                         "got %r" % timeout)
    return v.Snackbar(v_model=False, children=[text], color=color, absolute=bool(absolute),
                      left=bool(left), right=not left, timeout=timeout)


_INTO_VIEW_TEMPLATE = """
<template>
  <span class="trelvo-into-view" style="display: none"></span>
</template>
<script>
module.exports = {
  mounted() {
    this.bring();
  },
  watch: {
    shown() {
      this.bring();
    },
  },
  methods: {
    bring() {
      this.$nextTick(() => {
        const note = this.$el && this.$el.closest('.trelvo-refusal');
        if (note && note.offsetParent !== null) {
          note.scrollIntoView({block: 'nearest', inline: 'nearest'});
        }
      });
    },
  },
};
</script>
"""


class _IntoView(v.VuetifyTemplate):
    """Draws nothing; scrolls the note it stands in wholly into view (as little as needed,
    through every scroll area around it) when it is mounted and each time ``shown`` grows."""

    shown = traitlets.Int(0).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _INTO_VIEW_TEMPLATE


# A flex item as wide as its place at most, whose text breaks anywhere rather than overflow.
_NOTE_STYLE = "min-width: 0; max-width: 100%; overflow-wrap: anywhere"


class RefusalNote(v.Alert):
    """Why the control beside it refused what it was given, in the user's words.

    Hidden until ``refuse(text)``; ``clear()`` hides it again. A panel ties it to its
    controls with ``BasePanel.refusals_beside``. A note that shows is brought wholly into
    view: a scroll area around it does not cut it off. It keeps to the width of the place
    it is given, its lines broken wherever needed (long names, addresses), so that a long
    message beside a form neither widens the form's row nor pushes its fields out of view.
    """

    def __init__(self, **kwargs):
        kwargs.setdefault("style_", _NOTE_STYLE)
        super().__init__(type="error", dense=True, text=True, dismissible=True, v_model=False,
                         class_="trelvo-refusal my-1", children=[], **kwargs)
        self._into_view = _IntoView()

    @property
    def message(self) -> str:
        """The refusal on view ("" when none is)."""
        return str(self.children[0]) if self.v_model and self.children else ""

    def refuse(self, text: str) -> None:
        self.children = [str(text), self._into_view]
        self.v_model = True
        self._into_view.shown += 1

    def clear(self) -> None:
        self.v_model = False
        self.children = []


def join_names(value) -> str:
    """One text for a name or a list of names (joined with ", ")."""
    if isinstance(value, (list, tuple)):
        return ", ".join(str(x) for x in value)
    return str(value)


class ConfirmDialog(v.Dialog):
    """Asks before a deletion: it names what is deleted and what else the deletion resets.

    ``ask(item, resets, on_confirm)`` opens it; "Delete" closes it and calls
    ``on_confirm()``, "Cancel" (or closing it any other way) calls nothing.
    ``ask_to_replace`` asks the same way before something is replaced, with its
    own title, lines and button, and calls ``on_cancel()`` when the user declines.
    """

    def __init__(self, **kwargs):
        self.title = v.CardTitle(children=["Confirm deletion"])
        self.message = v.CardText(class_="trelvo-confirm-text", children=[])
        self.cancel_button = v.Btn(text=True, class_="trelvo-confirm-cancel", children=["Cancel"])
        self.confirm_button = v.Btn(color="error", class_="trelvo-confirm-delete",
                                    children=["Delete"])
        kwargs.setdefault("max_width", "560")
        super().__init__(v_model=False, children=[v.Card(class_="trelvo-confirm", children=[
            self.title, self.message,
            v.CardActions(children=[v.Spacer(), self.cancel_button, self.confirm_button])])],
            **kwargs)
        self._action = None
        self._on_cancel = None
        self.cancel_button.on_event("click", self._cancel)
        self.confirm_button.on_event("click", self._confirm)

    @traitlets.observe("v_model")
    def _closed(self, change):
        if not change["new"]:
            # (also called while the dialog is being built, before its attributes exist)
            pending = getattr(self, "_action", None) is not None
            declined = getattr(self, "_on_cancel", None) if pending else None
            self._action = None
            self._on_cancel = None
            if declined is not None:
                declined()

    @property
    def pending(self) -> bool:
        """Whether a deletion is waiting for the user's answer."""
        return self._action is not None

    def ask(self, item, resets=None, on_confirm=None, title: Optional[str] = None):
        """Open the dialog for deleting ``item``; ``resets`` names what the deletion also resets."""
        if on_confirm is not None and not callable(on_confirm):
            raise TypeError("on_confirm must be callable, got %s" % type(on_confirm).__name__)
        item_text = join_names(item)
        self._on_cancel = None
        self.confirm_button.children = ["Delete"]
        self.title.children = [title or "Delete " + item_text + "?"]
        lines = [v.Html(tag="p", class_="mb-2", children=[
            "This permanently deletes ", v.Html(tag="strong", children=[item_text]), "."])]
        if resets:
            lines.append(v.Html(tag="p", class_="mb-2", children=[
                "It also resets ", v.Html(tag="strong", children=[join_names(resets)]), "."]))
        lines.append(v.Html(tag="p", class_="mb-0", children=["This cannot be undone."]))
        self.message.children = lines
        self.v_model = True
        self._action = on_confirm

    def ask_to_replace(self, title: str, lines, on_confirm, on_cancel=None,
                       confirm_label: str = "Replace"):
        """Open the dialog before a replacement: ``lines`` are its paragraphs (texts);
        ``confirm_label`` names the button that calls ``on_confirm()``; declining calls
        ``on_cancel()`` when given."""
        for func, what in ((on_confirm, "on_confirm"), (on_cancel, "on_cancel")):
            if func is not None and not callable(func):
                raise TypeError("%s must be callable, got %s" % (what, type(func).__name__))
        self.title.children = [str(title)]
        texts = [str(line) for line in lines]
        self.message.children = [
            v.Html(tag="p", class_="mb-0" if number == len(texts) - 1 else "mb-2",
                   children=[text]) for number, text in enumerate(texts)]
        self.confirm_button.children = [str(confirm_label)]
        self.v_model = True
        self._action = on_confirm
        self._on_cancel = on_cancel

    @success_message(None)
    def _cancel(self, widget=None, event=None, data=None):
        # Closing forgets the action and calls on_cancel.
        self.v_model = False

    @success_message(None)
    def _confirm(self, widget=None, event=None, data=None):
        action = self._action
        self._action = None
        self._on_cancel = None
        self.v_model = False
        if action is not None:
            action()
