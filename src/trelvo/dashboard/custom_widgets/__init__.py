"""Custom widgets of the dashboard.

The table widgets are re-exported here, where the panels import them; the
input widgets (``.inputs``), the panel container (``.container``) and the file
input (``.upload_widgets``) are imported from their own modules.
"""

from .table import (TrelvoDatasetTable, TrelvoRegisterDataTable, TrelvoRegisteredDataTable, TrelvoRegisteredTable,
                    TrelvoRegisterTable, TrelvoRowSelectableTable, TrelvoSelectDatasetTable, TrelvoSimpleTable)

__all__ = [
    "TrelvoSimpleTable", "TrelvoRowSelectableTable", "TrelvoRegisterTable", "TrelvoRegisteredTable",
    "TrelvoSelectDatasetTable", "TrelvoDatasetTable", "TrelvoRegisterDataTable", "TrelvoRegisteredDataTable",
]
from .registry_widget import RegistryWidget  # noqa: E402  (the registry panel's drill-down table)

__all__ += ["RegistryWidget"]
