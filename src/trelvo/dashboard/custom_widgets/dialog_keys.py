"""Keyboard focus for the dashboard's dialogs.

A dialog opened from a button inside a notebook output keeps the keyboard
focus on that button, so Escape (which a dialog hears only while the focus is
inside it) does nothing and Tab walks the notebook behind the overlay.
``DialogKeys`` draws nothing; once on a page it moves the focus into every
dialog that opens (the topmost one when several are open) unless the focus is
in it already. The dialog then closes on Escape, as it closes on a click
outside it, and reports its closing like any other change of its state.

Every panel's layout holds one; a page needs only one, and the others do
nothing.
"""

from __future__ import annotations

import ipyvuetify as v
import traitlets

__all__ = ["DialogKeys"]

_TEMPLATE = """
<template>
  <span class="trelvo-dialog-keys" style="display: none"></span>
</template>
<script>
module.exports = {
  mounted() {
    if (window.__trelvoDialogKeys) {
      return;
    }
    window.__trelvoDialogKeys = true;
    const layer = (el) => parseInt(window.getComputedStyle(el).zIndex, 10) || 0;
    const focusOpenDialog = () => {
      const open = Array.from(document.querySelectorAll('.v-dialog__content--active'));
      if (!open.length) {
        return;
      }
      const top = open.reduce((a, b) => (layer(b) >= layer(a) ? b : a));
      if (!top.contains(document.activeElement)) {
        top.focus({preventScroll: true});
      }
    };
    let pending = false;
    new MutationObserver(() => {
      if (!pending) {
        pending = true;
        window.requestAnimationFrame(() => {
          pending = false;
          focusOpenDialog();
        });
      }
    }).observe(document.body, {subtree: true, childList: true, attributes: true,
                               attributeFilter: ['class']});
  },
};
</script>
"""


class DialogKeys(v.VuetifyTemplate):
    """An invisible widget that gives the keyboard focus to the dialog that opens."""

    @traitlets.default("template")
    def _template(self):
        return _TEMPLATE
