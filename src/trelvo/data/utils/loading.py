"""The built-in data sets shipped with the package.

``BUILTIN_DATASETS`` names them; ``load_builtin_data(name)`` reads one into a
new data frame. The files are ``<name>.csv`` in the folder ``dataset`` next to
this module's folder (``data/utils`` -> ``data/dataset``); each holds at most
``MAX_BUILTIN_ROWS`` data rows, and a larger file counts as damaged.
"""

from __future__ import annotations

import os

import pandas as pd

from trelvo.exceptions import CorruptedBuiltInDataset
from trelvo.utils.typecheck import check_types

__all__ = ["BUILTIN_DATASETS", "load_builtin_data"]

BUILTIN_DATASETS = ["BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"]

MAX_BUILTIN_ROWS = 50000


def _dataset_folder() -> str:
    data_folder = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return str(data_folder) + "/dataset/"


@check_types
def load_builtin_data(name: str):
    """Read the built-in data set ``name`` (one of ``BUILTIN_DATASETS``) into a new frame.

    Raises RuntimeError for a name that is not listed (names compare exactly,
    case included) and CorruptedBuiltInDataset for a file with more rows than
    a built-in data set may hold. Nothing is cached: every call reads the file.
    """
    folder = _dataset_folder()
    if name not in BUILTIN_DATASETS:
        raise RuntimeError("The specified data does not exist.")
    # pandas reads UTF-8 by default, which is how the files are written.
    frame = pd.read_csv(folder + name + ".csv")
    if frame.shape[0] > MAX_BUILTIN_ROWS:
        raise CorruptedBuiltInDataset("Invalid data shape.")
    return frame
