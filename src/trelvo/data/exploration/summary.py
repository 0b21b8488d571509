"""The data summary: an overview of one sample and a summary row per column.

``DataSummary(dataset).run(dataset="main")`` describes the active rows of one
sample of a data set with the column statistics of
``trelvo.data.utils.statistics``: one overview row for the whole sample, one
row per numerical column and one row per categorical column. Mixed and date
columns are listed with the categorical ones, their values counted as text,
so that every column of the data set has exactly one summary row.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from trelvo.data.utils.statistics import analyze_categorical, analyze_numerical, analyze_overview
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["DataSummary"]

_NUMERICAL_COLUMNS = ["type", "missing", "inf", "unique", "mean", "std", "min", "25%", "median",
                      "75%", "max"]
_CATEGORICAL_COLUMNS = ["type", "missing", "unique", "top1", "top1-counts", "top2", "top2-counts",
                        "top3", "top3-counts"]


def _as_text(values: np.ndarray) -> np.ndarray:
    """Values as their text form, missing cells kept missing (for mixed and date columns)."""
    series = pd.Series(values, dtype=object)
    text = series.astype(str)
    return text.where(series.notna(), None).to_numpy(dtype=object)


def _table(rows: list, columns: list) -> pd.DataFrame:
    frame = pd.DataFrame(rows, columns=["name"] + columns)
    return frame.set_index("name")


class DataSummary:
    """Summary tables of one sample of a data set."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_summary"

    @check_types
    def run(self, dataset: str = "main"):
        """Summarise one sample of the data set.

        Parameters
        ----------
        dataset : str, default "main"
            The sample to summarise: "main", "train", "test" or the name of an
            extra data set. Only its active rows are counted.

        Returns
        -------
        ValidationResult
            - key: "data_summary"
            - data: name of the data set
            - inputs: {"dataset": ...}
            - value: {"overview": the figures of the whole sample,
              "numerical": column name -> its figures, "categorical": column
              name -> its figures (categories, counts and shares included)}
            - table: a dict of three data frames:

              - "summary": one row with the overview figures ("samples",
                "features", the number of columns of each type, "duplicated",
                the missing and infinite cells with their shares);
              - "numerical": one row per numerical column, indexed by the
                column name (index name "name"), with "type", "missing",
                "inf", "unique", "mean", "std", "min", "25%", "median", "75%"
                and "max" (statistics over the present, finite values);
              - "categorical": one row per categorical column, and per mixed
                or date column with its values counted as text, indexed the
                same way, with "type" (the column's own type), "missing",
                "unique" and the three most frequent categories "top1",
                "top2", "top3" with their counts ("top1-counts", ...); a
                column with fewer categories has missing cells there.

        Raises
        ------
        TypeError
            When ``dataset`` is not a str.
        ValueError
            For a sample name that the data set does not know.
        """
        data = self.dataset.get_data(dataset=dataset)
        names = list(self.dataset.all_feature_names)
        types = list(self.dataset.all_feature_types)
        frame = pd.DataFrame(data, columns=names)
        overview = analyze_overview(frame, feature_types=types)

        numerical, categorical = {}, {}
        numerical_rows, categorical_rows = [], []
        for position, (name, kind) in enumerate(zip(names, types)):
            values = data[:, position]
            if kind == NUMERICAL:
                figures = analyze_numerical(name, pd.to_numeric(pd.Series(values, dtype=object),
                                                                errors="coerce").to_numpy(
                    dtype=np.float64, na_value=np.nan))
                numerical[name] = figures
                numerical_rows.append([name] + [figures[c] for c in _NUMERICAL_COLUMNS])
                continue
            try:
                figures = analyze_categorical(name, values if kind == CATEGORICAL
                                              else _as_text(values))
            except TypeError:  # categories that cannot be ordered together
                figures = analyze_categorical(name, _as_text(values))
            figures["type"] = kind
            categorical[name] = figures
            categorical_rows.append([name] + [figures.get(c, np.nan)
                                              for c in _CATEGORICAL_COLUMNS])

        table = {
            "summary": pd.DataFrame([overview], dtype=object),
            "numerical": _table(numerical_rows, _NUMERICAL_COLUMNS),
            "categorical": _table(categorical_rows, _CATEGORICAL_COLUMNS),
        }
        value = {"overview": overview, "numerical": numerical, "categorical": categorical}
        return ValidationResult(key=self.key, data=self.dataset.name, inputs={"dataset": dataset},
                                value=value, table=table)
