"""Input widgets of the dashboard: a number field, a range slider and two multiple-choice comboboxes.

Each widget is a Vue-template widget whose synchronised traits are bound by a
constant template. A change made in the browser calls the widget's
``vue_change_func`` with the new value; ``on_event("change", func)`` makes that
call ``func(widget, "change", value)``, ``clean_event()`` silences it again,
and ``hide()``/``show()`` add and remove " d-none" in ``class_``.

The page sends the change event at once, but the new value travels separately
and may come later; the installed handler therefore takes the value the event
carries into the widget's value trait first, so ``func`` (and everything after
it) reads the value the user chose, not the one before it.

The number field's template calls "input($event)" on every keystroke and a
chip's close mark calls "remove(item)"; neither reaches the kernel. The first
is a no-op in the browser; the second takes the item out of the chosen values
and reports the change like any other.
"""

from __future__ import annotations

import ipyvuetify as v
import traitlets

from trelvo.dashboard.custom_widgets._visibility import Hideable

__all__ = ["TrelvoNumberField", "TrelvoRangeSlider", "TrelvoChipSelect", "TrelvoMultiSelect"]


def _adopt(widget, data) -> None:
    """Make `data`, the value a change event carries, the widget's value.

    The page already shows it, so nothing is sent back; a value the trait
    cannot hold is left to the handler, which sees it as `data`.
    """
    name = widget._value_trait
    if getattr(widget, name) == data:
        return
    # The same lock the widget takes while it applies state from the page.
    held = widget._property_lock
    widget._property_lock = {**held, name: data}
    try:
        setattr(widget, name, data)
    except traitlets.TraitError:
        pass
    finally:
        widget._property_lock = held


def _install_handler(widget, event, func) -> None:
    if event != "change":
        raise ValueError(f"{type(widget).__name__} reports only the event 'change', not {event!r}.")

    def handler(data):
        _adopt(widget, data)
        func(widget, event, data)

    widget.vue_change_func = handler


def _drop_handler(widget) -> None:
    def handler(data):
        return None

    widget.vue_change_func = handler


class _ChangeEvents(Hideable):
    """The kernel side shared by the input widgets: the change event, and hiding."""

    # The trait that holds the value the change event reports.
    _value_trait = "v_model"

    def vue_change_func(self, data):
        """The browser's change; does nothing until `on_event` installs a handler."""

    def on_event(self, event, func):
        """Call `func(widget, "change", value)` on every later change ("change" is the only event)."""
        _install_handler(self, event, func)

    def clean_event(self):
        """Drop the handler that `on_event` installed."""
        _drop_handler(self)


# Browser-side methods for the two template calls that have no kernel member.
_NUMBER_FIELD_METHODS = "{ input(value) {} }"
_CHIP_SELECT_METHODS = """{
  remove(item) {
    const chosen = Array.isArray(this.v_model) ? this.v_model : [];
    const at = chosen.indexOf(item);
    if (at < 0) { return; }
    const rest = chosen.slice(0, at).concat(chosen.slice(at + 1));
    this.v_model = rest;
    this.change_func(rest);
  }
}"""

_NUMBER_FIELD_TEMPLATE = (
    '<v-text-field :label="label" :class="class_" :style="style_" :outlined="outlined" :dense="dense"'
    ' :hide-details="hide_details" type="number" v-model="v_model" :disabled="disabled"'
    ' :min="min" :max="max" :step="step" @input="input($event)" @change="change_func(v_model)">'
    '</v-text-field>'
)

_RANGE_SLIDER_TEMPLATE = """
<template>
  <v-range-slider :label="label" :class="class_" :style="style_" :hide-details="hide_details" v-model="v_model"
                  :dense="dense" :disabled="disabled" :max="max" :min="min" :step="step"
                  @change="change_func(v_model)">
    <template v-slot:prepend>
      <v-text-field v-model.number="v_model[0]" density="compact" style="width: 70px" type="number"
                    variant="outlined" :step="step" hide-details single-line></v-text-field>
    </template>
    <template v-slot:append>
      <v-text-field v-model.number="v_model[1]" style="width: 70px" type="number" :step="step"
                    variant="outlined" hide-details single-line></v-text-field>
    </template>
  </v-range-slider>
</template>
"""

_CAPTION = 'class="text-grey grey--text text-caption align-self-center"'

_CHIP_SELECT_TEMPLATE = f"""
<template>
  <v-combobox v-model="v_model" :items="items" :label="label" :class="class_" :outlined="outlined" :dense="dense"
              :hide-details="hide_details" variant="solo" :disabled="disabled" chips clearable multiple
              @change="change_func(v_model)">
    <template v-slot:selection="{{ attrs, item, index, select, selected }}">
      <v-chip v-if="index< max_display" v-bind="attrs" :model-value="selected" :input-value="selected"
              color="primary" small closable close @click="select" @click:close="remove(item)">
        <strong>{{{{ item }}}}</strong>&nbsp;
      </v-chip>
      <span v-if="index === max_display" {_CAPTION}>(+{{{{v_model.length - max_display }}}} others)</span>
    </template>
  </v-combobox>
</template>
"""

_MULTI_SELECT_TEMPLATE = f"""
<template>
  <v-combobox @change="change_func(v_models)" v-model="v_models" :items="items" :label="label" :class="class_"
              :outlined="outlined" :dense="dense" :disabled="disabled" :hide-details="hide_details"
              variant="solo" clearable="clearable" multiple>
    <template v-slot:selection="{{ attrs, item, index, select, selected }}">
      <container>
        <span v-if="index< max_display && String(item).length>max_text_length" {_CAPTION}>&nbsp;{{{{ String(item).slice(0,max_text_length) }}}}...&nbsp;</span>
        <span v-if="index< max_display && String(item).length<=max_text_length" {_CAPTION}>&nbsp;{{{{ item }}}}&nbsp;</span>
        <span v-if="index === max_display" {_CAPTION}>(+{{{{v_models.length - max_display }}}})</span>
      </container>
    </template>
  </v-combobox>
</template>
"""


class TrelvoNumberField(_ChangeEvents, v.VuetifyTemplate):
    """A number field; `v_model` is its text, reported on each change."""

    label = traitlets.Unicode().tag(sync=True)
    v_model = traitlets.Unicode().tag(sync=True)
    min = traitlets.Any().tag(sync=True)
    max = traitlets.Any().tag(sync=True)
    step = traitlets.Float(0.1).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode().tag(sync=True)
    style_ = traitlets.Unicode().tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _NUMBER_FIELD_TEMPLATE

    @traitlets.default("methods")
    def _methods(self):
        return _NUMBER_FIELD_METHODS


class TrelvoRangeSlider(_ChangeEvents, v.VuetifyTemplate):
    """A range slider with a number box at each end; `v_model` is [low, high], reported when a drag ends."""

    label = traitlets.Unicode().tag(sync=True)
    v_model = traitlets.List().tag(sync=True)
    min = traitlets.Float(0).tag(sync=True)
    max = traitlets.Float(1).tag(sync=True)
    step = traitlets.Float(0.1).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode().tag(sync=True)
    style_ = traitlets.Unicode().tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _RANGE_SLIDER_TEMPLATE


class TrelvoChipSelect(_ChangeEvents, v.VuetifyTemplate):
    """Several values chosen from `items`, the first `max_display` shown as chips; `v_model` is the list."""

    label = traitlets.Unicode().tag(sync=True)
    v_model = traitlets.Any().tag(sync=True)
    items = traitlets.List().tag(sync=True)
    max_display = traitlets.Int(6).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode().tag(sync=True)
    style_ = traitlets.Unicode().tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _CHIP_SELECT_TEMPLATE

    @traitlets.default("methods")
    def _methods(self):
        return _CHIP_SELECT_METHODS


class TrelvoMultiSelect(_ChangeEvents, v.VuetifyTemplate):
    """Several values chosen from `items`, shown as captions cut at `max_text_length`; `v_models` is the list."""

    _value_trait = "v_models"

    label = traitlets.Unicode().tag(sync=True)
    v_models = traitlets.Any().tag(sync=True)
    items = traitlets.List().tag(sync=True)
    max_display = traitlets.Int(6).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    max_text_length = traitlets.Int(8).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)
    clearable = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode().tag(sync=True)
    style_ = traitlets.Unicode().tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _MULTI_SELECT_TEMPLATE
