"""The drill-down table of the registry panel: ``RegistryWidget``.

A page of the table is drawn by assigning its traits:

- ``title``: the text above the table;
- ``breadcrumbs``: the trail of {"text", "disabled", "href"} dicts; a click on
  a crumb that is not disabled calls ``handle_go_back(text)``;
- ``headers``: column dicts {"text", "value"} (optionally "align" and
  "sortable"); a "value" names a row key or one of the action columns in
  ``ACTION_COLUMNS``, which show one button per row;
- ``items``: the row dicts. A row's "disable_detail", "disable_processing",
  "disable_model", "disable_testsuite" or "disable_delete" flag (missing means
  false) disables its button in the matching action column.

A click on a row's action button calls the matching callback attribute
(``handle_view_detail_item``, ``handle_view_processing_item``,
``handle_view_model_item``, ``handle_view_testsuite_item`` or
``handle_delete_item``) with the table's own row dict. The click is resolved in
the kernel: a row the table no longer holds, and a button that the row's flag
disables, are refused with ``ValueError`` before any callback runs, and so is a
click on the disabled (current) crumb.

Names and values reach the page only as text through the synchronised traits,
never as markup.
"""

from __future__ import annotations

import ipyvuetify as v
import traitlets

from trelvo.dashboard.custom_widgets.table import _as_sent

__all__ = ["RegistryWidget", "ACTION_COLUMNS"]

# action column -> (callback attribute, the row flag that disables it, icon, colour)
ACTION_COLUMNS = {
    "view_detail": ("handle_view_detail_item", "disable_detail", "mdi-magnify", "primary"),
    "view_processing": ("handle_view_processing_item", "disable_processing", "mdi-eye",
                        "primary"),
    "view_model": ("handle_view_model_item", "disable_model", "mdi-cube-outline", "primary"),
    "view_testsuite": ("handle_view_testsuite_item", "disable_testsuite",
                       "mdi-clipboard-list-outline", "primary"),
    "delete": ("handle_delete_item", "disable_delete", "mdi-delete", "red"),
}


def _action_slot(column: str) -> str:
    _, flag, icon, color = ACTION_COLUMNS[column]
    return f"""
      <template v-slot:item.{column}="{{ item }}">
        <v-btn icon small class="trelvo-registry-action trelvo-action-{column}" :disabled="!!item.{flag}"
               @click="row_action({{action: '{column}', index: item.__row, row: items[item.__row]}})">
          <v-icon small color="{color}">{icon}</v-icon>
        </v-btn>
      </template>"""


_TEMPLATE = """
<template>
  <div class="trelvo-registry" :class="class_" :style="style_">
    <div v-if="title" class="text-h6 px-2 pt-2 trelvo-registry-title">{{ title }}</div>
    <v-breadcrumbs v-if="breadcrumbs && breadcrumbs.length" :items="breadcrumbs"
                   class="px-2 py-1 trelvo-registry-crumbs">
      <template v-slot:item="{ item }">
        <li>
          <span v-if="item.disabled" class="text--disabled trelvo-crumb trelvo-crumb-current">{{ item.text }}</span>
          <a v-else class="trelvo-crumb trelvo-crumb-link" @click.prevent="go_back(item.text)">{{ item.text }}</a>
        </li>
      </template>
    </v-breadcrumbs>
    <v-data-table :headers="headers" :items="rows" item-key="__row" :items-per-page="10"
                  class="trelvo-registry-table">%s
    </v-data-table>
  </div>
</template>
<script>
module.exports = {
  computed: {
    rows() {
      return (this.items || []).map((item, i) => Object.assign({}, item, {__row: i}));
    },
  },
};
</script>
""" % "".join(_action_slot(column) for column in ACTION_COLUMNS)


class RegistryWidget(v.VuetifyTemplate):
    """A titled table with a breadcrumb trail and per-row action buttons, drawn page by page."""

    title = traitlets.Unicode("").tag(sync=True)
    headers = traitlets.List().tag(sync=True)
    items = traitlets.List().tag(sync=True)
    breadcrumbs = traitlets.List().tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    def __init__(self, **kwargs):
        self.handle_view_detail_item = None
        self.handle_view_processing_item = None
        self.handle_view_model_item = None
        self.handle_view_testsuite_item = None
        self.handle_delete_item = None
        self.handle_go_back = None
        super().__init__(**kwargs)
        # Instance attributes, so that a panel's guard can wrap them.
        self.vue_row_action = self._row_action
        self.vue_go_back = self._go_back

    @traitlets.default("template")
    def _template(self):
        return _TEMPLATE

    # The template's events; each instance holds its own (wrappable) copy.
    def vue_row_action(self, data=None):
        self._row_action(data)

    def vue_go_back(self, text=None):
        self._go_back(text)

    def _callback(self, name: str):
        func = getattr(self, name, None)
        if not callable(func):
            raise TypeError(f"RegistryWidget.{name} is not set: this page offers no such action.")
        return func

    def _row_action(self, data=None):
        """A click on an action button of a row: {"action", "index", "row"} from the browser."""
        if not isinstance(data, dict) or data.get("action") not in ACTION_COLUMNS:
            raise ValueError(f"Not a row action: {data!r}")
        attribute, flag, _, _ = ACTION_COLUMNS[data["action"]]
        index = data.get("index")
        rows = list(self.items)
        if type(index) is not int or not 0 <= index < len(rows) or (
                "row" in data and _as_sent(rows[index]) != _as_sent(data["row"])):
            raise ValueError("The clicked row is not one of this table's rows (the table changed "
                             "since it was drawn); nothing was done.")
        row = rows[index]
        if isinstance(row, dict) and row.get(flag):
            raise ValueError("This action is not available for this row; nothing was done.")
        self._callback(attribute)(row)

    def _go_back(self, text=None):
        """A click on a crumb; the current (disabled) crumb and unknown texts do nothing."""
        for crumb in self.breadcrumbs:
            if isinstance(crumb, dict) and crumb.get("text") == text:
                if crumb.get("disabled"):
                    return
                self._callback("handle_go_back")(text)
                return
        raise ValueError(f"{text!r} is not a crumb of this page; nothing was done.")

    # -- what a click does, for code that drives the table ------------------------------

    def click_action(self, column: str, index: int):
        """Act as a click on row ``index``'s button in the action column ``column``."""
        self.vue_row_action({"action": column, "index": index, "row": self.items[index]})

    def click_crumb(self, text: str):
        """Act as a click on the crumb ``text``."""
        self.vue_go_back(text)
