"""Heat maps of a matrix."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import config
from ._data import labels, point_table
from .base import Node
from .chart import Chart
from .utils import auto_round_num, format_number

# Cell values are written into cells of matrices up to this many cells.
_LABEL_CELLS = 100


def _axis_labels(n: int, names: Any, span: Any) -> list[str]:
    if names is not None:
        out = labels(names)
        if len(out) != n:
            raise ValueError(f"Expected {n} names, got {len(out)}.")
        return out
    if span is not None:
        ticks = np.linspace(float(span[0]), float(span[1]), n) if n > 1 else np.asarray([float(span[0])])
        precision = auto_round_num(ticks)
        return [format_number(t, precision) for t in ticks]
    return [str(i) for i in range(n)]


def heatmap(data: Any = None, extent: Any = None, row_names: Any = None, col_names: Any = None,
            chart_id: str | None = None, figsize: Any = None) -> Chart:
    """One coloured cell per entry of a 2-D matrix.

    Row i of the matrix is drawn at position i of the x axis and column j at
    position j of the y axis (first at the bottom). The axis labels are
    `row_names` and `col_names`, or, with `extent` = [x min, x max, y min, y max],
    evenly spaced values over those ranges, or else the positions. Missing values
    leave their cell empty. The colour scale spans the finite values.
    """
    matrix = np.asarray(data, dtype=float)
    if matrix.ndim == 1:
        matrix = matrix.reshape(1, -1)
    if matrix.ndim != 2:
        raise ValueError(f"heatmap needs a 2-D matrix, got {matrix.ndim} dimensions.")
    if extent is not None and len(extent) != 4:
        raise ValueError("extent must be [x min, x max, y min, y max].")
    n_rows, n_cols = matrix.shape
    chart = Chart("category", "category")
    chart._trigger = "item"
    chart.tooltip["trigger"] = "item"
    chart.tooltip.pop("axisPointer", None)
    chart.xAxis[0]["data"] = _axis_labels(n_rows, row_names, None if extent is None else extent[0:2])
    chart.yAxis[0]["data"] = _axis_labels(n_cols, col_names, None if extent is None else extent[2:4])
    chart.xAxis[0]["splitArea"] = Node(show=False)
    chart.grid["right"] = 90
    row_of, col_of = np.divmod(np.arange(n_rows * n_cols), n_cols)
    cells = point_table(row_of, col_of, matrix.ravel())
    series = Node(type="heatmap", name=None, data=cells, emphasis=Node(itemStyle=Node(borderColor="#333", borderWidth=1)),
                  tooltip=Node(heatmap=True))
    if 0 < matrix.size <= _LABEL_CELLS:
        series["label"] = Node(show=True, fontSize=10, fvFormatter="heatmap_value", precision=2)
    chart.series.append(series)
    finite = matrix[np.isfinite(matrix)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if low == high:
        low, high = low - 0.5, high + 0.5
    vm = chart._ensure_visualmap()
    vm.update(min=low, max=high, _data_min=low, _data_max=high,
              inRange=Node(color=list(config.DEFAULT_SQUENCIAL_PALETTE)), precision=auto_round_num(finite))
    if chart_id is not None:
        chart.chart_id = chart_id
    chart.set_figsize(figsize)
    return chart
