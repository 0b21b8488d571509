"""Custom widgets of the dashboard.

The table widgets are re-exported here, where the panels import them; the
input widgets (``.inputs``), the panel container (``.container``) and the file
input (``.upload_widgets``) are imported from their own modules.

Importing the package makes the browser's messages for every dashboard widget
built afterwards go to the kernel's main shell, in the order they were sent
(see ``._main_shell``).
"""

from ._main_shell import keep_dashboard_widgets_on_main_shell

from .table import (TrelvoDatasetTable, TrelvoRegisterDataTable, TrelvoRegisteredDataTable, TrelvoRegisteredTable,
                    TrelvoRegisterTable, TrelvoRowSelectableTable, TrelvoSelectDatasetTable, TrelvoSimpleTable)

__all__ = [
    "TrelvoSimpleTable", "TrelvoRowSelectableTable", "TrelvoRegisterTable", "TrelvoRegisteredTable",
    "TrelvoSelectDatasetTable", "TrelvoDatasetTable", "TrelvoRegisterDataTable", "TrelvoRegisteredDataTable",
]
from .registry_widget import RegistryWidget  # noqa: E402  (the registry panel's drill-down table)

__all__ += ["RegistryWidget"]

keep_dashboard_widgets_on_main_shell()
