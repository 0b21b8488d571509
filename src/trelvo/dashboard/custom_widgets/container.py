"""The frame of a dashboard panel: a card with a navigation drawer and a scrolling content area.

The drawer shows a logo widget and the title, optionally a data-set select, a
menu list and a settings entry; the content area shows `right_widget`. Its
creator assigns `handle_select_dataset_func` (called with the chosen data-set
name) and `handle_switch_tab` (called with the clicked menu entry's position)
before displaying it. A data-set name that is not among `datasets`, or a menu
position outside `menus`, is refused with ValueError before the handler runs.
"""

from __future__ import annotations

import ipyvuetify as v
import traitlets
from ipywidgets.widgets.widget import widget_serialization

from trelvo.dashboard.custom_widgets._callbacks import assigned

__all__ = ["PanelContainerWidget"]

_TEMPLATE = """
<template>
  <v-card :height="navigator_height" style="margin: 0px 1px 1px 1px;" class="m-1" color="#F4F4F4">
    <v-navigation-drawer absolute permanent left width="21%">
      <template v-slot:prepend>
        <v-list-item>
          <v-list-item-avatar>
            <jupyter-widget v-if="logo_widget" :widget="logo_widget"></jupyter-widget>
          </v-list-item-avatar>
          <v-list-item-content>
            <v-list-item-title>{{title}}</v-list-item-title>
          </v-list-item-content>
        </v-list-item>
      </template>
      <v-divider></v-divider>
      <div v-if="show_dataset_selection">
        <v-container class="pb-0">
          <v-subheader class="pl-0" style="height: 30px;">Dataset</v-subheader>
          <v-select :items="datasets" v-model="selected_dataset" label="Select Dataset"
                    :disabled="disable_dataset_selection" @change="select_dataset(selected_dataset)"
                    outlined dense class="m-0"></v-select>
        </v-container>
      </div>
      <div v-if="menus.length">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item-group v-model="active_menu" active-class color="primary">
            <v-list-item v-for="(menu, idx) in menus" :key="idx" @click="click_menu(idx)" link>
              <v-list-item-icon>
                <v-icon>{{menu.icon}}</v-icon>
              </v-list-item-icon>
              <v-list-item-content>
                <v-list-item-title>{{ menu.text }}</v-list-item-title>
              </v-list-item-content>
            </v-list-item>
          </v-list-item-group>
        </v-list>
      </div>
      <div v-if="settings.length">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item link>
            <v-list-item-icon>
              <v-icon>mdi-check</v-icon>
            </v-list-item-icon>
            <v-list-item-content>
              <v-list-item-title>title</v-list-item-title>
            </v-list-item-content>
          </v-list-item>
        </v-list>
      </div>
    </v-navigation-drawer>
    <div :style="{height: navigator_height, marginLeft: '21%', overflowY: 'scroll', padding: '5px'}">
      <jupyter-widget v-if="right_widget" :widget="right_widget"></jupyter-widget>
    </div>
  </v-card>
</template>
"""


class PanelContainerWidget(v.VuetifyTemplate):
    """A panel frame: drawer (logo, title, data-set select, menus, settings entry) and content area."""

    title = traitlets.Unicode("Panel", allow_none=True).tag(sync=True)
    menus = traitlets.List().tag(sync=True)
    settings = traitlets.List().tag(sync=True)
    active_menu = traitlets.Integer(0, allow_none=True).tag(sync=True)
    navigator_height = traitlets.Unicode("600px", allow_none=True).tag(sync=True)
    open_snackbar = traitlets.Bool(False, allow_none=True).tag(sync=True)
    status = traitlets.Unicode("init", allow_none=True).tag(sync=True)
    show_dataset_selection = traitlets.Bool(True, allow_none=True).tag(sync=True)
    datasets = traitlets.List().tag(sync=True)
    selected_dataset = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    disable_dataset_selection = traitlets.Bool(False, allow_none=True).tag(sync=True)
    right_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)
    logo_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)

    handle_select_dataset_func = None
    handle_switch_tab = None

    def vue_select_dataset(self, dataset=None):
        """The data-set select changed: calls `handle_select_dataset_func(dataset)`.

        `dataset` must be None or one of `datasets` (or the "value" of an entry given as a record).
        """
        handler = assigned(self, "handle_select_dataset_func")
        offered = [entry.get("value") if isinstance(entry, dict) else entry for entry in self.datasets]
        if dataset is not None and dataset not in offered:
            raise ValueError(f"{dataset!r} is not one of the data sets this panel offers; nothing was done.")
        handler(dataset)

    def vue_click_menu(self, menu_idx):
        """A click on a menu entry: calls `handle_switch_tab(menu_idx)`, the entry's position in `menus`."""
        handler = assigned(self, "handle_switch_tab")
        count = len(self.menus)
        if type(menu_idx) is not int or not 0 <= menu_idx < count:
            raise ValueError(f"Menu position {menu_idx!r} is not an entry of this panel "
                             f"(it has {count}); nothing was done.")
        handler(menu_idx)

    @traitlets.default("template")
    def _template(self):
        return _TEMPLATE
