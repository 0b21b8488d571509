"""Weak segments of one model: where on the data it performs, generalises or holds up worst.

``WeaknessSlicing(dataset=ds, model=model)`` slices every feature of a data
split into segments through the test suite's slicing diagnostics and ranks
the segments weakest first, for one of four kinds of weakness:

- "performance": the model's metric on each segment (``diagnose_segment_score``);
- "overfit": the gap between the metric on the train split and on the
  split diagnosed (``diagnose_segment_gap``);
- "reliability": the width of the model's prediction intervals
  (``diagnose_segment_interval``);
- "robustness": the metric under small input perturbations
  (``diagnose_segment_noise``).

``slicing_diagnose`` keeps its result as ``result``: ``result.table`` holds one
row per segment, weakest first, with the column "Feature"; the index label of
a row is the segment's id. ``plot_marginal(feature, segment_id, figsize)``
draws the segments of that feature with the chosen one marked;
``plot_compare_marginal`` does the same for the target and the comparison
models of the last diagnosis, all scored on the same segments.

The suite is built on first use; it holds the data set and the models by
reference.
"""

from __future__ import annotations

import copy
from typing import List, Optional, Tuple

import pandas as pd

from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["WeaknessSlicing", "WEAKNESS_TYPES", "SLICE_METHODS"]

#: Weakness kind -> the suite's diagnosis and the comparison that scores several models.
_DIAGNOSES = {
    "performance": ("diagnose_segment_score", "compare_segment_score"),
    "overfit": ("diagnose_segment_gap", "compare_segment_gap"),
    "reliability": ("diagnose_segment_interval", "compare_segment_interval"),
    "robustness": ("diagnose_segment_noise", "compare_segment_noise"),
}
WEAKNESS_TYPES = tuple(_DIAGNOSES)
SLICE_METHODS = ("uniform", "quantile", "auto-xgb1")

_MARK_COLOR = "#d62728"
_RESULT_KEY = "weakness_slicing"
_SEGMENT_KEY = "weakness_slicing_segment"
_COMPARE_KEY = "weakness_slicing_compare"


def _chart_size(figsize) -> dict:
    """{"width", "height"} of a chart from a (width, height) pair in pixels."""
    if figsize is None:
        return None
    width, height = figsize
    for name, value in (("width", width), ("height", height)):
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value <= 0:
            raise ValueError("The chart %s must be a positive number of pixels, got %r."
                             % (name, value))
    return {"width": width, "height": height}


def _mark_segment(chart: dict, label: str, title: str):
    """Colour the bars of segment ``label`` in ``chart`` and name the segment under the title."""
    for series in chart.get("series") or []:
        if series.get("type") != "bar":
            continue
        for item in series.get("data") or []:
            if isinstance(item, dict) and str(item.get("name")) == label:
                style = dict(item.get("itemStyle") or {})
                style["color"] = _MARK_COLOR
                item["itemStyle"] = style
    heading = chart.get("title")
    if isinstance(heading, dict):
        heading["subtext"] = title
    else:
        chart["title"] = {"text": "", "subtext": title, "left": "center"}


class WeaknessSlicing:
    """Weak segments of a model on the splits of a data set, found by slicing its features.

    Parameters
    ----------
    dataset : FrameStore
        The data set; its splits are sliced.
    model : ModelBase
        The target model, the one whose weak segments are searched.
    """

    def __init__(self, dataset, model):
        if dataset is None or getattr(dataset, "data", None) is None:
            raise ValueError("The weakness slicing needs a data set that holds data.")
        if model is None:
            raise ValueError("The weakness slicing needs a target model.")
        self.dataset = dataset
        self.model = model
        self.result = None
        self._suite = None
        self._run = None  # the settings of the last diagnosis and its comparison models

    # -- the suites ----------------------------------------------------------------------------

    def _single_suite(self):
        if self._suite is None:
            from trelvo.testsuite.audit_bench import AuditBench

            self._suite = AuditBench(self.dataset, model=self.model)
        return self._suite

    def _calls(self, weakness: str, dataset: str, method: str, bins, performance_metric,
               random_state: int) -> dict:
        """The keywords that the suite's slicing call of ``weakness`` takes, features aside."""
        common = {"method": method, "bins": bins}
        if weakness == "performance":
            return dict(common, dataset=dataset, metric=performance_metric)
        if weakness == "overfit":
            return dict(common, train_dataset="train", test_dataset=dataset,
                        metric=performance_metric)
        if weakness == "reliability":
            return dict(common, train_dataset=dataset, test_dataset=dataset,
                        random_state=random_state)
        return dict(common, dataset=dataset, metric=performance_metric,
                    random_state=random_state)

    # -- diagnosis -------------------------------------------------------------------------------

    @check_types
    def slicing_diagnose(self, compared_models: Optional[List] = None, dataset: str = "test",
                         method: str = "uniform", features: Optional[Tuple] = None,
                         bins: int = 10, metric: str = "performance",
                         performance_metric: Optional[str] = None, random_state: int = 0):
        """Find the weak segments of the target model on one split.

        Parameters
        ----------
        compared_models : list of ModelBase, default None
            Models drawn beside the target in ``plot_compare_marginal``; they
            are scored on the target's segments. None or [] compares none.
        dataset : str, default "test"
            The split sliced. "overfit" compares the train split with it, so
            "train" itself is refused there.
        method : str, default "uniform"
            How numerical features are cut: "uniform", "quantile" or "auto-xgb1".
        features : tuple of str, default None
            The features sliced, each on its own; None slices every active feature.
        bins : int, default 10
            The largest number of segments of a numerical feature.
        metric : str, default "performance"
            The weakness: "performance", "overfit", "reliability" or "robustness".
        performance_metric : str, default None
            The score of "performance", "overfit" and "robustness" (None: the
            suite's default for the task); "reliability" scores interval widths.
        random_state : int, default 0
            Seed of the conformal split ("reliability") and of the perturbations
            ("robustness").

        Returns
        -------
        ValidationResult
            Kept as ``result``: ``table`` lists the segments weakest first
            ("Feature", "Segment", sizes, the score, "Threshold", "Weak"); the
            index label of a row is the segment id. ``value`` holds every
            segment's rows and bounds, ``options`` one chart per feature.
        """
        weakness = metric.lower()
        if weakness not in _DIAGNOSES:
            raise ValueError("Unknown weakness type %r: choose one of %s."
                             % (metric, ", ".join(WEAKNESS_TYPES)))
        method = method.lower()
        if method not in SLICE_METHODS:
            raise ValueError("Unknown slice method %r: choose one of %s."
                             % (method, ", ".join(SLICE_METHODS)))
        if bins < 1:
            raise ValueError("bins must be at least 1, got %d." % bins)
        if weakness == "overfit" and dataset == "train":
            raise ValueError('Overfit does not support data "train"')
        compared = list(compared_models or [])
        names = [str(getattr(m, "name", "")) for m in [self.model] + compared]
        if len(set(names)) != len(names):
            raise ValueError("The target and the comparison models need distinct names, got %s."
                             % ", ".join(names))
        if features is not None:
            features = tuple((name,) for name in dict.fromkeys(features))
        calls = self._calls(weakness, dataset, method, bins, performance_metric, random_state)
        suite = self._single_suite()
        diagnosis = getattr(suite, _DIAGNOSES[weakness][0])(features=features, **calls)
        table = diagnosis.table
        if not isinstance(table, pd.DataFrame) or "Feature" not in table.columns:
            raise ValueError("The slicing diagnosis gave no segment table.")
        inputs = {"compared_models": names[1:], "dataset": dataset, "method": method,
                  "features": features, "bins": bins, "metric": weakness,
                  "performance_metric": performance_metric, "random_state": random_state}
        result = ValidationResult(key=_RESULT_KEY, data=self.dataset.name,
                                  model=self.model.name, inputs=inputs, value=diagnosis.value,
                                  table=table, options=diagnosis.options)
        self.result = result
        self._run = {"weakness": weakness, "calls": calls, "compared": compared,
                     "compare_suite": None}
        return result

    # -- segment charts --------------------------------------------------------------------------

    def _segment(self, feature: str, segment_id):
        """The row of segment ``segment_id`` of the last diagnosis, checked against ``feature``."""
        if self.result is None:
            raise ValueError("Run slicing_diagnose first: there are no segments yet.")
        table = self.result.table
        if segment_id not in table.index:
            raise ValueError("There is no segment %r in the last diagnosis." % (segment_id,))
        row = table.loc[segment_id]
        if str(row["Feature"]) != feature:
            raise ValueError("Segment %r belongs to feature %r, not %r."
                             % (segment_id, row["Feature"], feature))
        return row

    def _feature_chart(self, feature: str) -> dict:
        options = self.result.options
        if isinstance(options, dict) and "chart_id" in options:
            return copy.deepcopy(options)
        if not isinstance(options, dict) or feature not in options:
            raise ValueError("The last diagnosis has no chart of feature %r." % feature)
        return copy.deepcopy(options[feature])

    def _segment_result(self, key, feature, segment_id, row, chart, model, figsize, table):
        label = str(row["Segment"])
        _mark_segment(chart, label, "Segment %s of %s" % (label, feature))
        size = _chart_size(figsize)
        if size is not None:
            chart["figsize"] = size
        inputs = {"feature": feature, "segment_id": segment_id, "figsize": figsize,
                  "diagnosis": dict(self.result.inputs)}
        value = {column: row[column] for column in row.index}
        return ValidationResult(key=key, data=self.dataset.name, model=model, inputs=inputs,
                                value=value, table=table, options=chart)

    @check_types
    def plot_marginal(self, feature: str, segment_id, figsize: Optional[Tuple] = None):
        """The chart of one segment: the target's scores over the segments of ``feature``.

        ``segment_id`` is a row's index label in ``result.table``; ``figsize``
        is (width, height) in pixels. The chosen segment's bars are marked
        and the segment is named under the title. Returns a ValidationResult
        whose ``options`` is the chart and ``table`` the segment's row.
        """
        row = self._segment(feature, segment_id)
        chart = self._feature_chart(feature)
        return self._segment_result(_SEGMENT_KEY, feature, segment_id, row, chart,
                                    self.model.name, figsize, row.to_frame().T)

    @check_types
    def plot_compare_marginal(self, feature: str, segment_id: int,
                              figsize: Optional[Tuple] = None):
        """The chart of one segment for the target and the comparison models of the last diagnosis.

        Every model is scored on the segments of ``feature`` (cut from the
        target's residuals); the chosen segment is marked as in
        ``plot_marginal``. ``table`` holds the models' segment tables side by side.
        """
        row = self._segment(feature, segment_id)
        run = self._run
        if not run["compared"]:
            raise ValueError("The last diagnosis has no comparison models: use plot_marginal.")
        if run["compare_suite"] is None:
            from trelvo.testsuite.audit_bench import AuditBench

            run["compare_suite"] = AuditBench(self.dataset, model=self.model,
                                              models=[self.model] + run["compared"])
        method = getattr(run["compare_suite"], _DIAGNOSES[run["weakness"]][1])
        compared = method(features=feature, **run["calls"])
        chart = copy.deepcopy(compared.options)
        if not isinstance(chart, dict) or "chart_id" not in chart:
            raise ValueError("The comparison gave no chart of feature %r." % feature)
        models = [self.model.name] + [m.name for m in run["compared"]]
        return self._segment_result(_COMPARE_KEY, feature, segment_id, row, chart, models,
                                    figsize, compared.table)
