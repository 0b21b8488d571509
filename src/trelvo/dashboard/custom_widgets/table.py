"""Table widgets of the dashboard.

Two families of Vue-template widgets:

- simple tables (Vuetify's ``v-simple-table``): ``headers`` is the list of
  heading texts and ``desserts`` the rows, each a list of cell values;
  ``TrelvoSimpleTable`` only displays, ``TrelvoRowSelectableTable`` reports
  clicks on rows, ``TrelvoRegisterTable`` and ``TrelvoRegisteredTable`` add a
  parameter dialog and a register (delete) button to every row;
- data tables (Vuetify's ``v-data-table``, five rows a page): ``headers`` are
  column descriptors {"text", "value"} and ``items`` row records;
  ``TrelvoSelectDatasetTable`` and ``TrelvoDatasetTable`` report selections and
  delete clicks, ``TrelvoRegisterDataTable`` and ``TrelvoRegisteredDataTable``
  are sorted by a chosen column and report register (delete) clicks.

Every template is a constant: cell values, headings and names reach the page as
text through synchronised traits and ``{{ }}`` interpolation, never as markup.

A click that carries a row is resolved in the kernel: the callback receives the
table's own row (the element of ``desserts`` or ``items`` that equals what the
browser sent), and a row the table does not hold, a click on a disabled
button, or a delete click on a row whose key is listed in ``undeletable`` is
refused with ``ValueError`` before any callback runs.
"""

from __future__ import annotations

import json
import warnings

import ipyvuetify as v
import traitlets
from jupyter_client.session import json_packer

from trelvo.dashboard.custom_widgets._callbacks import assigned
from trelvo.dashboard.custom_widgets._visibility import Hideable

__all__ = [
    "TrelvoSimpleTable", "TrelvoRowSelectableTable", "TrelvoRegisterTable", "TrelvoRegisteredTable",
    "TrelvoSelectDatasetTable", "TrelvoDatasetTable", "TrelvoRegisterDataTable", "TrelvoRegisteredDataTable",
]


# ---- shared kernel-side behaviour ---------------------------------------------------

def _as_sent(value):
    """`value` as the browser holds it: what the widget layer's JSON round trip makes of it."""
    with warnings.catch_warnings():
        # The widget layer falls back to a cleaned copy (NaN as text, tuples as
        # lists) with a deprecation warning; do the same, quietly.
        warnings.simplefilter("ignore")
        return json.loads(json_packer(value))


def _own_row(rows, sent):
    """The element of `rows` that the browser's `sent` stands for; ValueError when there is none."""
    wanted = _as_sent(sent)
    for row in rows or []:
        if _as_sent(row) == wanted:
            return row
    raise ValueError("The clicked row is not one of this table's rows (the table may have changed since "
                     "it was drawn); nothing was done.")


def _row_position(rows, data) -> int:
    """`data` checked as a position in `rows`."""
    count = len(rows or [])
    if type(data) is not int or not 0 <= data < count:
        raise ValueError(f"The clicked row position {data!r} is not a row of this table "
                         f"(it has {count} rows); nothing was done.")
    return data


def _refuse_undeletable(table, key) -> None:
    if _as_sent(key) in _as_sent(list(table.undeletable)):
        raise ValueError(f"The row {key!r} cannot be deleted.")


def _record_key(record, name: str):
    return record.get(name) if isinstance(record, dict) else None


def _install_click(table, member: str, func, resolve) -> None:
    """Store on `table` (this object only) a `member` that resolves the click's data and calls `func`."""
    def click_func(data):
        func(resolve(data))

    setattr(table, member, click_func)


def _delete_record(table, item) -> None:
    handler = assigned(table, "handle_delete_item")
    record = _own_row(table.items, item)
    _refuse_undeletable(table, _record_key(record, "name"))
    handler(record)


# ---- template pieces --------------------------------------------------------------

def _param_dialog(key: str) -> str:
    """The per-row dialog with the parameters of the model whose `key` (a template expression) names it.

    `param_dialog` holds the key of the row whose dialog is open (none while
    all are closed); the dialog's "Close" button, Escape and a click outside
    it close it.
    """
    entry = f"(item_to_edit[{key}] || {{}})"
    return f"""
            <v-dialog width="500px" :value="param_dialog !== null && param_dialog === {key}"
                      @input="open => {{ param_dialog = open ? {key} : null; }}">
              <template v-slot:activator="{{ on, attrs }}">
                <v-btn icon class="mx-2" v-bind="attrs" v-on="on">
                  <v-icon color="blue">mdi-file-document-box-search-outline</v-icon>
                </v-btn>
              </template>
              <v-card>
                <v-card-title class="text-h5 grey lighten-2" style="padding-left: 10px">Model Parameters:</v-card-title>
                <v-divider></v-divider>
                <v-simple-table :key="{key}" :class="class_" :style="style_">
                  <template v-slot:default>
                    <thead>
                      <tr>
                        <th v-for="(header, h) in ({entry}.headers || [])" :key="h" class="text-left">{{{{ header }}}}</th>
                      </tr>
                    </thead>
                    <tbody>
                      <tr v-for="(prow, p) in ({entry}.desserts || [])" :key="p">
                        <td v-for="(pcell, q) in prow" :key="q">{{{{ pcell }}}}</td>
                      </tr>
                    </tbody>
                  </template>
                </v-simple-table>
                <v-card-actions>
                  <v-spacer></v-spacer>
                  <v-btn text class="trelvo-param-close" @click="param_dialog = null">Close</v-btn>
                </v-card-actions>
              </v-card>
            </v-dialog>"""


_HEAD_CELLS = """<th v-for="(header, h) in headers" :key="h" class="text-left">{{ header }}</th>"""
_ROW_CELLS = """<td v-for="(cell, c) in row" :key="c">{{ cell }}</td>"""

_SIMPLE_TEMPLATE = f"""
<template>
  <v-simple-table :dense="dense" :class="class_" :style="style_">
    <template v-slot:default>
      <thead>
        <tr>
          {_HEAD_CELLS}
        </tr>
      </thead>
      <tbody>
        <tr v-for="(row, r) in desserts" :key="r">
          {_ROW_CELLS}
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>
"""

_ROW_SELECTABLE_TEMPLATE = f"""
<template>
  <v-simple-table :class="class_" :style="style_" :fixed-header="fixed_header"
                  :height="height || undefined">
    <template v-slot:default>
      <thead>
        <tr>
          {_HEAD_CELLS}
        </tr>
      </thead>
      <tbody>
        <tr v-for="(row, r) in desserts" :key="r" :class="{{ selected: r === selected_idx }}" @click="click_row(r)">
          <td v-for="(cell, c) in row" :key="c" class="simple-row" style="height: 40px !important">{{{{ cell }}}}</td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>
"""


def _model_table_template(last_header: str, button: str) -> str:
    return f"""
<template>
  <v-simple-table :class="class_" :style="style_">
    <template v-slot:default>
      <thead>
        <tr>
          {_HEAD_CELLS}
          <th>Parameters</th>
          <th>{last_header}</th>
        </tr>
      </thead>
      <tbody>
        <tr v-for="(row, r) in desserts" :key="r">
          {_ROW_CELLS}
          <td>{_param_dialog("row[0]")}
          </td>
          <td>
            {button}
          </td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>
"""


_REGISTER_TEMPLATE = _model_table_template("Register", """<v-btn icon class="mx-0" :disabled="disable_click" @click="click_btn(row)">
              <v-icon color="blue">mdi-file-edit-outline</v-icon>
            </v-btn>""")

_REGISTERED_TEMPLATE = _model_table_template("Delete", """<v-btn icon class="mx-0" :disabled="undeletable.includes(row[0])" @click="click_btn(row)">
              <v-icon color="red">mdi-delete</v-icon>
            </v-btn>""")

_DELETE_SLOT = """
    <template v-slot:item.delete="{ item }">
      <v-icon color="red" :disabled="undeletable.includes(item.name)" @click="delete_item(item)">mdi-delete</v-icon>
    </template>"""

_SELECT_DATASET_TEMPLATE = f"""
<template>
  <v-data-table :headers="headers" :items="items || []" :items-per-page="5" :class="class_" :style="style_"
                show-select single-select item-key="name" :value="selected"
                @item-selected="select_dataset($event)">{_DELETE_SLOT}
  </v-data-table>
</template>
"""

_DATASET_TEMPLATE = f"""
<template>
  <v-data-table :headers="headers" :items="items || []" :items-per-page="5" :class="class_" :style="style_"
                item-key="name">{_DELETE_SLOT}
  </v-data-table>
</template>
"""

_SORTED_TABLE = """<v-data-table :headers="headers" :items="items || []" :items-per-page="5" :class="class_" :style="style_"
                :sort-desc="sort_asc" :sort-by="sort_metric">"""

_REGISTER_DATA_TEMPLATE = f"""
<template>
  {_SORTED_TABLE}
    <template v-slot:item.register="{{ item }}">
      <v-icon :disabled="disable_btn" color="blue" @click="click_btn(item)">mdi-file-edit-outline</v-icon>
    </template>
  </v-data-table>
</template>
"""

_REGISTERED_DATA_TEMPLATE = f"""
<template>
  {_SORTED_TABLE}
    <template v-slot:item.param="{{ item }}">{_param_dialog("item.Model")}
    </template>
    <template v-slot:item.delete="{{ item }}">
      <v-icon :disabled="disable_btn || undeletable.includes(item.Model)" color="red" @click="click_btn(item)">mdi-delete</v-icon>
    </template>
  </v-data-table>
</template>
"""


# ---- simple tables ------------------------------------------------------------------

class TrelvoSimpleTable(v.VuetifyTemplate):
    """A plain table: one heading cell per element of `headers`, one row per element of `desserts`."""

    v_model = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    dense = traitlets.Bool(False).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _SIMPLE_TEMPLATE


class TrelvoRowSelectableTable(v.VuetifyTemplate):
    """A simple table whose rows report clicks; the row at `selected_idx` carries the class "selected".

    With a `height` (a CSS length such as "360px") the table scrolls in a box
    of that height, both ways, and `fixed_header` keeps the headings in view
    while its rows scroll. Without one it is as tall as its rows and scrolls
    only sideways.
    """

    v_model = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    selected_idx = traitlets.Int(0).tag(sync=True)
    fixed_header = traitlets.Bool(False).tag(sync=True)
    height = traitlets.Unicode("").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    def vue_click_row(self, data):
        """A click on the row at position `data`; does nothing until `on_click` installs a callback."""

    def on_click(self, func):
        """From now on a click on a row calls `func(position)`, the row's position in `desserts` from 0.

        The table never moves the highlight itself: the callback assigns
        `selected_idx`. A later call replaces `func`.
        """
        _install_click(self, "vue_click_row", func, lambda data: _row_position(self.desserts, data))

    @traitlets.default("template")
    def _template(self):
        return _ROW_SELECTABLE_TEMPLATE


class TrelvoRegisterTable(Hideable, v.VuetifyTemplate):
    """Trained models: per row a parameter dialog (from `item_to_edit`) and a register button."""

    v_model = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    open_edit_dialog = traitlets.Bool(False).tag(sync=True)
    item_to_edit = traitlets.Dict().tag(sync=True)
    param_dialog = traitlets.Any(None, allow_none=True).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    disable_click = traitlets.Bool(False).tag(sync=True)

    def vue_click_btn(self, data):
        """A click on a row's register button; does nothing until `on_click` installs a callback."""

    def on_click(self, func):
        """From now on a click on a row's register button calls `func(row)` with the table's own row.

        Refused (ValueError, `func` not called): a row that is not in
        `desserts`, and any click while `disable_click` is true.
        """
        def resolve(data):
            if self.disable_click:
                raise ValueError("The register buttons of this table are disabled; nothing was done.")
            return _own_row(self.desserts, data)

        _install_click(self, "vue_click_btn", func, resolve)

    @traitlets.default("template")
    def _template(self):
        return _REGISTER_TEMPLATE


class TrelvoRegisteredTable(Hideable, v.VuetifyTemplate):
    """Registered models: per row a parameter dialog and a delete button.

    `undeletable` lists the keys (first cells) of rows that may not be deleted:
    their delete buttons are disabled and a click on one is refused.
    """

    v_model = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    open_edit_dialog = traitlets.Bool(False).tag(sync=True)
    item_to_edit = traitlets.Dict().tag(sync=True)
    param_dialog = traitlets.Any(None, allow_none=True).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    undeletable = traitlets.List().tag(sync=True)

    def vue_click_btn(self, data):
        """A click on a row's delete button; does nothing until `on_click` installs a callback."""

    def on_click(self, func):
        """From now on a click on a row's delete button calls `func(row)` with the table's own row.

        Refused (ValueError, `func` not called): a row that is not in
        `desserts`, and a row whose first cell is listed in `undeletable`.
        """
        def resolve(data):
            row = _own_row(self.desserts, data)
            _refuse_undeletable(self, row[0] if isinstance(row, (list, tuple)) and row else None)
            return row

        _install_click(self, "vue_click_btn", func, resolve)

    @traitlets.default("template")
    def _template(self):
        return _REGISTERED_TEMPLATE


# ---- data tables --------------------------------------------------------------------

class TrelvoSelectDatasetTable(v.VuetifyTemplate):
    """Data sets (records identified by "name"): one selectable row at a time and a delete icon per row.

    Assign `handle_select_dataset_func` and `handle_delete_item` (functions of one
    argument) before the table receives events. The select handler gets
    {"item": the table's own record, "value": its new selection state}; the
    delete handler the table's own record. Records that the table does not
    hold, and delete clicks on records whose "name" is listed in
    `undeletable`, are refused with ValueError.
    """

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    undeletable = traitlets.List().tag(sync=True)

    handle_delete_item = None
    handle_select_dataset_func = None

    def vue_select_dataset(self, ds=None):
        """The selection of a row changed; calls `handle_select_dataset_func` with the resolved payload."""
        handler = assigned(self, "handle_select_dataset_func")
        if ds is not None:
            if not isinstance(ds, dict) or "item" not in ds:
                raise ValueError(f"A selection event carries {{'item': ..., 'value': ...}}, got {ds!r}.")
            ds = {"item": _own_row(self.items, ds["item"]), "value": bool(ds.get("value"))}
        handler(ds)

    def vue_delete_item(self, item=None):
        """A click on a row's delete icon; calls `handle_delete_item` with the table's own record."""
        _delete_record(self, item)

    @traitlets.default("template")
    def _template(self):
        return _SELECT_DATASET_TEMPLATE


class TrelvoDatasetTable(v.VuetifyTemplate):
    """Data sets (records identified by "name") with a delete icon per row.

    Assign `handle_delete_item` (a function of one argument) before the table
    receives events; it gets the table's own record. Records that the table
    does not hold, and records whose "name" is listed in `undeletable`, are
    refused with ValueError.
    """

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    undeletable = traitlets.List().tag(sync=True)

    handle_delete_item = None

    def vue_delete_item(self, item=None):
        """A click on a row's delete icon; calls `handle_delete_item` with the table's own record."""
        _delete_record(self, item)

    @traitlets.default("template")
    def _template(self):
        return _DATASET_TEMPLATE


class TrelvoRegisterDataTable(v.VuetifyTemplate):
    """Records sorted by the column `sort_metric` (descending while `sort_asc` is true), a register icon per row."""

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    sort_metric = traitlets.Unicode("").tag(sync=True)
    sort_asc = traitlets.Bool(True).tag(sync=True)
    disable_btn = traitlets.Bool(False).tag(sync=True)

    def vue_click_btn(self, data):
        """A click on a row's register icon; does nothing until `on_click` installs a callback."""

    def on_click(self, func):
        """From now on a click on a row's register icon calls `func(record)` with the table's own record.

        Refused (ValueError, `func` not called): a record that is not in
        `items`, and any click while `disable_btn` is true.
        """
        def resolve(data):
            if self.disable_btn:
                raise ValueError("The register icons of this table are disabled; nothing was done.")
            return _own_row(self.items, data)

        _install_click(self, "vue_click_btn", func, resolve)

    @traitlets.default("template")
    def _template(self):
        return _REGISTER_DATA_TEMPLATE


class TrelvoRegisteredDataTable(v.VuetifyTemplate):
    """Registered models as records, sorted like `TrelvoRegisterDataTable`, with a parameter dialog and a delete icon.

    The dialog of a row shows the `item_to_edit` entry under the record's
    "Model"; `undeletable` lists the "Model" values whose rows may not be
    deleted (their icons are disabled and clicks on them refused).
    """

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    sort_metric = traitlets.Unicode("").tag(sync=True)
    sort_asc = traitlets.Bool(True).tag(sync=True)
    disable_btn = traitlets.Bool(False).tag(sync=True)
    open_edit_dialog = traitlets.Bool(False).tag(sync=True)
    item_to_edit = traitlets.Dict().tag(sync=True)
    param_dialog = traitlets.Any(None, allow_none=True).tag(sync=True)
    undeletable = traitlets.List().tag(sync=True)

    def vue_click_btn(self, data):
        """A click on a row's delete icon; does nothing until `on_click` installs a callback."""

    def on_click(self, func):
        """From now on a click on a row's delete icon calls `func(record)` with the table's own record.

        Refused (ValueError, `func` not called): a record that is not in
        `items`, any click while `disable_btn` is true, and a record whose
        "Model" is listed in `undeletable`.
        """
        def resolve(data):
            if self.disable_btn:
                raise ValueError("The delete icons of this table are disabled; nothing was done.")
            record = _own_row(self.items, data)
            _refuse_undeletable(self, _record_key(record, "Model"))
            return record

        _install_click(self, "vue_click_btn", func, resolve)

    @traitlets.default("template")
    def _template(self):
        return _REGISTERED_DATA_TEMPLATE
