"""The distribution-shift chart: the most shifted columns between two samples, with drill-down.

``DriftPairs(ts).drift_pairs(data_info)`` runs the drift test of the suite's
data set on the two samples that `data_info` describes (the first named
"Worst", the second "Base"), and returns the bar chart of the ten columns that
moved most, the largest first and coloured. A click on a bar shows the density
comparison of that column, which the drift test has already built: the chart's
click handler returns its HTML, and a ``ChartEvents`` widget with the same
link id draws it (``trelvo.dashboard.custom_widgets.chart_events``).
"""

from __future__ import annotations

import copy
from typing import Optional

import numpy as np

import figvane
from figvane.plot.base import figsize_entry
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["DriftPairs"]

_FIRST = "Worst"
_SECOND = "Base"
_MAX_BARS = 10
_TOP_COLOR = "#ff7f0e"


def _density_size(figsize) -> tuple:
    """(width, height) in pixels of a chart of `figsize` (hundreds of pixels, or CSS texts)."""
    entry = figsize_entry(tuple(figsize)[:2])
    return entry["width"], entry["height"]


class DriftPairs:
    """Column-by-column distribution shift between two samples of the suite's data set.

    Parameters
    ----------
    ts : AuditBench
        The test suite; the samples are drawn from its current data set.
    """

    def __init__(self, ts):
        self.ts = ts

    @check_types
    def drift_pairs(self, data_info: dict, distance_metric: str = "PSI", figsize: tuple = (8, 6),
                    link_id: Optional[str] = None, additional_info: Optional[dict] = None):
        """Bar chart of the most shifted columns, worst sample against base sample.

        Parameters
        ----------
        data_info : dict
            Keywords of the data set's ``shift_check_test`` that select the two
            samples: "dataset1", "dataset2", "sample_idx1", "sample_idx2";
            "name1" and "name2" are replaced by "Worst" and "Base" (the dict
            itself is not changed).
        distance_metric : {"PSI", "WD1", "KS"}, default "PSI"
            The distance of each column; it also titles the chart.
        figsize : tuple, default (8, 6)
            Width and height of the bar chart, in hundreds of pixels.
        link_id : str, default None
            The link id of the click registration: the ``ChartEvents`` widget
            with this link id shows the density chart of a clicked bar.
        additional_info : dict, default None
            What the click handler receives: "figsize" (width and height of the
            density chart, in pixels) and "link_id". It is changed in place:
            "options" is set to the drift test's charts. None gives a new dict
            with the bar chart's size and `link_id`.

        Returns
        -------
        ValidationResult
            ``value`` is {"features": every column, "values": its distance},
            the largest distance first; ``options`` the bar chart of at most
            ten columns, which carries the click registration under "event".

        Notes
        -----
        Division by zero and invalid operations are not reported by numpy
        while the drift test runs: empty bins of the distances are expected
        here. numpy's error settings of the process are left as they were.
        """
        info = copy.deepcopy(data_info)
        info["name1"] = _FIRST
        info["name2"] = _SECOND
        with np.errstate(divide="ignore", invalid="ignore"):
            drift = self.ts.get_dataset().shift_check_test(distance_metric=distance_metric,
                                                           **info)
        options_all = drift.options

        scores = drift.value["Distance_Scores"]
        value = {"features": list(scores.keys()), "values": list(scores.values())}

        fig = figvane.barplot(x=value["features"][:_MAX_BARS], y=value["values"][:_MAX_BARS])
        fig.set_title(distance_metric + " (Worst vs. Base)")
        fig.set_yaxis(axis_name=distance_metric)
        fig.set_xaxis(axis_label_rotate=90)
        fig.series[0].data[0]["itemStyle"]["color"] = _TOP_COLOR
        fig.set_figsize(figsize=(figsize[0], figsize[1]))
        fig.set_tooltip(precision=4)

        def plot_dist_shift(js_input, py_input):
            """HTML of the density comparison of the clicked column (js_input["selected"])."""
            options = py_input["options"]
            size = py_input["figsize"]
            target = py_input["link_id"]
            column = js_input["selected"]
            chart = options["density"][column]
            chart["legend"]["data"] = [_FIRST, _SECOND]
            chart["figsize"] = {"width": size[0], "height": size[1]}
            chart["link_id"] = target
            chart["auto_size"] = False
            return figvane.render.utils.figvane_plot(chart, return_html=True, silent=True)

        if additional_info is None:
            additional_info = {"figsize": _density_size(figsize), "link_id": link_id}
        additional_info["options"] = options_all
        self.options_all = options_all
        fig.set_event(type_="click", event_id=None, func=plot_dist_shift, link_id=link_id,
                      additional_info=additional_info)
        return ValidationResult(key="", value=value, options=fig.render())
