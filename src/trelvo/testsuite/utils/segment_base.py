"""The base of the slicing tests: segments of one or two features, scored and ranked.

A slicing test cuts one partition of the data set into segments (the bins of
a numerical or date feature, the listed categories of a categorical one, or
the cells of two features), scores a metric on every segment with a scoring
function of its own, flags the segments whose score is no better than a
threshold as weak and ranks them weakest first.

Every segment is described by a segment row, a dict whose keys come in a
fixed order: "Feature", "Segment" (or "Feature1", "Segment1", "Feature2",
"Segment2" for a cell), "Size", the metric's name, "Sample_ID",
"Sample_Dataset", "Segment_Info", "Threshold" and, once ranked, "Weak".

The segments are found by the engine: each sample's segment code is computed
once per feature (``trelvo._core.segment_index`` over the inner bin edges, a
hash lookup for categories), the rows are grouped by one stable counting sort
of the codes (``trelvo._core.group_segments``) and a scoring function that
offers ``score_segments`` scores every segment in one call. Any other scoring
function is called once per non-empty segment through ``_evaluate_segment``.
A value that is none of the listed categories belongs to no segment, in one
feature as in two.
"""

import contextlib
from typing import List, Tuple, Union

import numpy as np
import pandas as pd

import figvane
from trelvo import _core
from trelvo.data.frame_store import FrameStore
from trelvo.models.base import ModelBase
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.partition_reads import PartitionColumns
from trelvo.utils.constants import CATEGORICAL, DATE, NUMERICAL
from trelvo.utils.threads import thread_count
from trelvo.utils.typecheck import type_error

__all__ = ["SlicingTestBase"]

_DETAIL_KEYS = ("Sample_ID", "Sample_Dataset", "Segment_Info")
_ONE_FEATURE_LAYOUT = [[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]
_TWO_FEATURE_LAYOUT = [[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]]


# -- arguments ------------------------------------------------------------------------------

def _check_text(name, value):
    """``value`` must be None or exactly a str."""
    if value is not None and type(value) is not str:
        raise type_error(name, "str", value)


def _check_grid_size(grid_size):
    if type(grid_size) is not int:
        raise type_error("grid_size", "int", grid_size)


# -- segment codes --------------------------------------------------------------------------

def _bin_labels(edges, is_date):
    """The label of every bin of ``edges``: "[lower, upper)", the last bin closed with "]"."""
    if is_date:
        texts = [format(str(e), ">.10") for e in edges]
    else:
        texts = [format(e, "0.2f") for e in edges]
    k = len(edges) - 1
    return ["[%s, %s%s" % (texts[i], texts[i + 1], ")" if i < k - 1 else "]") for i in range(k)]


def _date_ints(values):
    """Datetimes as signed 64-bit nanoseconds since 1970 (UTC); a missing date is the minimum."""
    converted = pd.to_datetime(pd.Series(np.asarray(values).ravel()))
    if getattr(converted.dt, "tz", None) is not None:
        converted = converted.dt.tz_convert("UTC").dt.tz_localize(None)
    return np.ascontiguousarray(converted.to_numpy(dtype="datetime64[ns]").view(np.int64))


def _bin_codes(column, edges, is_date):
    """Bin number of every value: the count of inner edges at or below it."""
    if is_date:
        values = _date_ints(column)
        inner = _date_ints(np.asarray(edges)[1:-1])
    else:
        values = np.ascontiguousarray(column, dtype=np.float64)
        inner = np.ascontiguousarray(np.asarray(edges, dtype=np.float64)[1:-1])
    if np.any(inner[1:] < inner[:-1]):
        raise ValueError("bins must be monotonically increasing or decreasing")
    return _core.segment_index(values, inner, thread_count())


def _column_reader(X):
    """The function giving column ``position`` of the partition ``X``.

    ``X`` is the data matrix (an array or a data frame, converted once here)
    or a ``PartitionColumns`` holding only the columns sliced.
    """
    if isinstance(X, PartitionColumns):
        return X.column
    matrix = np.asarray(X)
    return lambda position: matrix[:, position]


def _is_missing(value):
    try:
        return bool(value != value)
    except (TypeError, ValueError):
        return False


def _category_codes(column, categories):
    """Position of every value among ``categories``; -1 for a value none of them equals.

    A category listed twice takes its later position; a missing category
    matches no value.
    """
    last = {}
    for position, category in enumerate(categories):
        if not _is_missing(category):
            last[category] = position
    if not last:
        return np.full(len(column), -1, dtype=np.int64)
    keys = pd.Index(list(last), dtype=object)
    found = keys.get_indexer(pd.Index(np.asarray(column, dtype=object).ravel(), dtype=object))
    positions = np.append(np.fromiter(last.values(), dtype=np.int64, count=len(last)), -1)
    return positions[found]


class _Segmentation:
    """One feature cut into segments: codes, labels and what the rows record."""

    def __init__(self, column, feature, feature_type, bins):
        self.feature = feature
        self.feature_type = feature_type
        if feature_type == CATEGORICAL:
            self.categories = list(bins)
            self.codes = _category_codes(column, self.categories)
            self.size = len(self.categories)
            self.edges = None
        elif feature_type in (NUMERICAL, DATE):
            self.edges = bins
            self.size = max(len(bins) - 1, 0)
            self.codes = (_bin_codes(column, bins, feature_type == DATE) if self.size
                          else np.zeros(0, dtype=np.int64))
            self.labels = _bin_labels(bins, feature_type == DATE)
        else:
            raise ValueError("Slicing supports numerical, categorical and date features; "
                             "%r is %r." % (feature, feature_type))
        if self.size == 0:
            raise ValueError("The feature %r has no segment to evaluate: it needs at least two "
                             "bin edges or one category." % (feature,))

    def bin_info(self, i):
        return {"type": self.feature_type, "lower": self.edges[i], "upper": self.edges[i + 1]}

    def text_ticks(self):
        if self.edges is None:
            return np.array(self.categories).astype(str).tolist()
        return self.labels


# -- the base class -------------------------------------------------------------------------

class SlicingTestBase(TestBase):

    def __init__(self, dataset: FrameStore,
                 model: Union[ModelBase, Tuple[ModelBase], List[ModelBase]]):
        super().__init__(dataset=dataset, model=model)

    # -- charts of one model --------------------------------------------------------------

    @staticmethod
    def _visualize_1D_categorical(scores, ticks, counts, feature_name, name, threshold=None,
                                  metric: str = None):
        _check_text("metric", metric)
        upper = figvane.barplot(x=ticks, y=scores, orient="vertical")
        upper.set_yaxis(axis_name=metric)
        upper.xAxis[0].show = False
        upper.yAxis[0].axisLine = {"show": False}
        if threshold is not None:
            upper.add_hline(threshold, line_type="dashed", color="red")
        upper.set_tooltip(precision=4)
        lower = SlicingTestBase._count_panel(ticks, counts, feature_name, split_number=2)
        layout = figvane.SubPlots([upper, lower], subplots_grid=[10, 10],
                                  subplots_position=_ONE_FEATURE_LAYOUT)
        layout.set_title(name)
        return layout.render()

    @staticmethod
    def _visualize_1D_numerical(scores, ticks, counts, feature_name, name, grid_size: int = 1000,
                                threshold=None, metric: str = None):
        _check_text("metric", metric)
        _check_grid_size(grid_size)
        grid, step = SlicingTestBase._steps(len(scores), grid_size)
        upper = figvane.lineplot(grid, np.asarray(scores)[step])
        upper.set_xaxis(lim=[0, 1])
        upper.set_yaxis(axis_name=metric)
        upper.xAxis[0].show = False
        upper.yAxis[0].axisLine = {"show": False}
        if threshold is not None:
            upper.add_hline(threshold, line_type="dashed", color="red")
        upper.set_tooltip(precision=4)
        lower = SlicingTestBase._count_panel(ticks, counts, feature_name, split_number=2)
        layout = figvane.SubPlots([upper, lower], subplots_grid=[10, 10],
                                  subplots_position=_ONE_FEATURE_LAYOUT)
        layout.set_title(name)
        return layout.render()

    @staticmethod
    def _visualize_2D(scores, ticks, counts, feature_names, name, map_range=None,
                      metric: str = None):
        _check_text("metric", metric)
        figure = figvane.Figure()
        heat = figvane.heatmap(data=scores)
        heat.set_visualmap(color=list(figvane.plot.config.DEFAULT_SQUENCIAL_PALETTE) + ["#eeeeee"],
                           calculable=True)
        figure.add(heat)
        figure.xAxis[0].show = False
        figure.yAxis[0].show = False
        figure.set_visualmap(calculable=True, map_range=map_range)
        figure.set_tooltip(precision=4)
        below = figvane.barplot(x=ticks[0], y=counts[0], orient="vertical", bar_width="100%")
        below.set_xaxis(axis_name=feature_names[0], axis_label_rotate=20)
        below.yAxis[0].show = False
        below.set_tooltip(precision=0)
        left = figvane.barplot(x=ticks[1], y=counts[1], orient="horizontal", bar_width="100%")
        left.set_yaxis(axis_name=feature_names[1], name_location="start", name_gap=5)
        left.xAxis[0].show = False
        left.set_tooltip(precision=0)
        layout = figvane.SubPlots([figure, left, below], subplots_grid=[10, 10],
                                  subplots_position=_TWO_FEATURE_LAYOUT)
        layout.set_title("%s with Metric %s" % (name, metric))
        return layout.render()

    # -- charts of several models ---------------------------------------------------------

    @staticmethod
    def _visualize_1D_categorical_multi(scores, ticks, counts, labels, feature_name, name,
                                        threshold=None, metric: str = None):
        _check_text("metric", metric)
        xs, ys, names = [], [], []
        for key, values in scores.items():
            label = labels[key]
            xs.append(ticks)
            ys.append(values)
            names.append(label)
        upper = figvane.barplot(x=np.array(xs).ravel(), y=np.array(ys).ravel(),
                                label=np.array(names).ravel(), orient="vertical")
        upper.set_yaxis(axis_name=metric)
        upper.xAxis[0].show = False
        upper.yAxis[0].axisLine = {"show": False}
        upper.set_tooltip(precision=4)
        if threshold is not None:
            upper.add_hline(threshold, line_type="dashed", color="red")
        return SlicingTestBase._multi_layout(upper, ticks, counts, feature_name, name)

    @staticmethod
    def _visualize_1D_numerical_multi(scores, ticks, counts, labels, feature_name, name,
                                      grid_size: int = 1000, threshold=None, metric: str = None):
        _check_text("metric", metric)
        _check_grid_size(grid_size)
        xs, ys, names = [], [], []
        for key, values in scores.items():
            label = np.asarray(labels[key])
            grid, step = SlicingTestBase._steps(len(values), grid_size)
            xs.append(grid)
            ys.append(np.asarray(values)[step])
            names.append(label[step])
        upper = figvane.lineplot(np.concatenate(xs) if xs else np.zeros(0),
                                 np.concatenate(ys) if ys else np.zeros(0),
                                 label=np.concatenate(names) if names else np.zeros(0))
        upper.set_xaxis(lim=[0, 1])
        upper.set_yaxis(axis_name=metric)
        upper.xAxis[0].show = False
        upper.yAxis[0].axisLine = {"show": False}
        upper.set_tooltip(precision=4)
        if threshold is not None:
            upper.add_hline(threshold, line_type="dashed", color="red")
        return SlicingTestBase._multi_layout(upper, ticks, counts, feature_name, name)

    # -- scoring and ranking --------------------------------------------------------------

    @staticmethod
    def _evaluate_segment(score_func, sample_idx, **score_func_kwargs):
        count = sample_idx.shape[0]
        if count > 0:
            return count, score_func(sample_idx, **score_func_kwargs)
        return count, np.nan

    def _eval_1D_categorical(self, X, dataset, features, features_idx, bins_dict, metric,
                             threshold, score_func, name: str = None, **score_func_kwargs):
        _check_text("name", name)
        feature = features[0]
        segments, offsets, order = self._grouping(
            X, (feature,), lambda: _Segmentation(_column_reader(X)(features_idx[0]), feature,
                                                 CATEGORICAL, bins_dict[feature]))
        sizes, scores = self._score_segments(segments.codes, segments.size, offsets, order,
                                             score_func, score_func_kwargs)
        rows = []
        last = {}
        for position, category in enumerate(segments.categories):
            if not _is_missing(category):
                last[category] = position
        for category in segments.categories:
            s = None if _is_missing(category) else last[category]
            idx = order[offsets[s]:offsets[s + 1]] if s is not None else order[:0]
            rows.append({
                "Feature": feature,
                "Segment": category,
                "Size": int(idx.shape[0]),
                metric: scores[s] if s is not None else np.nan,
                "Sample_ID": idx,
                "Sample_Dataset": dataset,
                "Segment_Info": {feature: category},
                "Threshold": threshold,
            })
        options = self._visualize_1D_categorical(
            scores=np.array([row[metric] for row in rows], dtype=float),
            ticks=np.array([row["Segment"] for row in rows]).astype(str),
            counts=np.array([row["Size"] for row in rows]),
            threshold=threshold, feature_name=feature,
            name=self.name if name is None else name, metric=metric)
        return rows, options

    def _eval_1D_numerical(self, X, dataset, features, features_idx, bins_dict, metric,
                           threshold, score_func, name: str = None, **score_func_kwargs):
        _check_text("name", name)
        feature = features[0]
        feature_type = self.dataset.all_feature_types[features_idx[0]]

        def build():
            segments = _Segmentation(_column_reader(X)(features_idx[0]), feature,
                                     DATE if feature_type == DATE else NUMERICAL,
                                     bins_dict[feature])
            segments.feature_type = feature_type
            return segments

        segments, offsets, order = self._grouping(X, (feature,), build)
        sizes, scores = self._score_segments(segments.codes, segments.size, offsets, order,
                                             score_func, score_func_kwargs)
        rows = []
        for i in range(segments.size):
            rows.append({
                "Feature": feature,
                "Segment": segments.labels[i],
                "Size": int(sizes[i]),
                metric: scores[i],
                "Sample_ID": order[offsets[i]:offsets[i + 1]],
                "Sample_Dataset": dataset,
                "Segment_Info": {feature: segments.bin_info(i)},
                "Threshold": threshold,
            })
        options = self._visualize_1D_numerical(
            scores=np.asarray(scores, dtype=float), ticks=np.array(segments.labels),
            counts=np.asarray(sizes), threshold=threshold, feature_name=feature,
            name=self.name if name is None else name, metric=metric)
        return rows, options

    def _eval_2D(self, X, dataset, features, features_idx, bins_dict, metric, threshold,
                 score_sign, score_func, name: str = None, **score_func_kwargs):
        _check_text("name", name)
        types = self.dataset.all_feature_types

        def build():
            column = _column_reader(X)
            first, second = (
                _Segmentation(column(features_idx[k]), features[k], types[features_idx[k]],
                              bins_dict[features[k]])
                for k in (0, 1))
            n1, n2 = first.size, second.size
            if n1 * n2 >= 2 ** 62:
                raise ValueError("Too many cells: %d x %d." % (n1, n2))
            codes = np.where((first.codes >= 0) & (second.codes >= 0),
                             first.codes * n2 + second.codes, -1)
            return first, second, codes

        (first, second, codes), offsets, order = self._grouping(
            X, tuple(features[:2]), build, codes_of=lambda built: (built[2], built[0].size
                                                                  * built[1].size))
        n1, n2 = first.size, second.size
        sizes, flat_scores = self._score_segments(codes, n1 * n2, offsets, order, score_func,
                                                  score_func_kwargs)
        ticks1, ticks2 = first.text_ticks(), second.text_ticks()
        rows = []
        for i in range(n1):
            for j in range(n2):
                s = i * n2 + j
                info = {}
                for segments, k in ((first, i), (second, j)):
                    if segments.edges is None:
                        info[segments.feature] = {"type": CATEGORICAL, "value": k}
                    else:
                        info[segments.feature] = segments.bin_info(k)
                rows.append({
                    "Feature1": features[0],
                    "Segment1": ticks1[i],
                    "Feature2": features[1],
                    "Segment2": ticks2[j],
                    "Size": int(sizes[s]),
                    metric: flat_scores[s],
                    "Sample_ID": order[offsets[s]:offsets[s + 1]],
                    "Sample_Dataset": dataset,
                    "Segment_Info": info,
                    "Threshold": threshold,
                })
        scores = np.asarray(flat_scores, dtype=float).reshape(n1, n2)
        if threshold is None:
            map_range = None
        elif score_sign > 0:
            map_range = [np.nanmin(scores) - 0.1, threshold]
        else:
            map_range = [threshold, np.nanmax(scores) + 0.1]
        counts = [np.bincount(segments.codes[segments.codes >= 0],
                              minlength=segments.size).astype(float)
                  for segments in (first, second)]
        options = self._visualize_2D(scores=scores, ticks=[ticks1, ticks2], counts=counts,
                                     map_range=map_range, feature_names=features,
                                     name=self.name if name is None else name, metric=metric)
        return rows, options

    @staticmethod
    def _mark_weak(res_value, score_sign, threshold, score_key):
        """Set every row's "Weak": its score is no better than ``threshold`` (None: every row)."""
        for row in res_value:
            weak = True
            if threshold is not None:
                weak = row[score_key] * score_sign <= threshold * score_sign
            row["Weak"] = True if weak else False

    @staticmethod
    def _identify_segment(res_value, score_sign, threshold, score_key):
        SlicingTestBase._mark_weak(res_value, score_sign, threshold, score_key)
        # the table holds no row details: they are left out before the frame is built
        table = pd.DataFrame([{key: v for key, v in row.items() if key not in _DETAIL_KEYS}
                              for row in res_value])
        if score_key not in table.columns:
            return table
        return table.sort_values(score_key, ascending=score_sign > 0, na_position="last",
                                 kind="stable")

    def _run(self, X, dataset, features, bins_dict, metric, threshold, score_sign, score_func,
             with_table=True, **score_func_kwargs):
        """``(rows, table, options)`` of one slicing; ``with_table=False``: the rows are
        marked weak but no table is built (None in its place)."""
        features = list(dict.fromkeys(features))
        names = self.dataset.all_feature_names
        features_idx = [names.index(name) for name in features if name is not None]
        arguments = dict(X=X, dataset=dataset, features=features, features_idx=features_idx,
                         bins_dict=bins_dict, metric=metric, threshold=threshold,
                         score_func=score_func)
        if len(features) == 1:
            feature_type = self.dataset.all_feature_types[features_idx[0]]
            if feature_type == CATEGORICAL:
                evaluate = self._eval_1D_categorical
            elif feature_type == NUMERICAL or feature_type == DATE:
                evaluate = self._eval_1D_numerical
            else:
                raise ValueError("Slicing supports numerical, categorical and date features; "
                                 "%r is %r." % (features[0], feature_type))
            res_value, options = evaluate(**arguments, **score_func_kwargs)
        elif len(features) == 2:
            res_value, options = self._eval_2D(**arguments, score_sign=score_sign,
                                               **score_func_kwargs)
        else:
            raise ValueError("Slicing takes one or two features; got %d." % len(features))
        if not with_table:
            self._mark_weak(res_value, score_sign, threshold, metric)
            return res_value, None, options
        res_table = self._identify_segment(res_value=res_value, score_sign=score_sign,
                                           threshold=threshold, score_key=metric)
        return res_value, res_table, options

    # -- shared pieces --------------------------------------------------------------------

    def _grouping(self, X, features, build, codes_of=None):
        """The segmentation of ``features`` and its grouping ``(built, offsets, order)``.

        ``build()`` makes the segmentation; ``codes_of(built)`` gives its
        ``(codes, n_groups)`` (by default the ``codes`` and ``size`` of a
        one-feature segmentation). Inside ``_sharing_segments`` a segmentation
        of the same features of the same ``X`` is made and grouped only once,
        so the rows of every caller share one order array.
        """
        cache = getattr(self, "_segment_cache", None)
        source = getattr(self, "_segment_source", None)
        key = (id(X) if source is None else source, features)
        if cache is not None and key in cache:
            return cache[key]
        built = build()
        codes, n_groups = (built.codes, built.size) if codes_of is None else codes_of(built)
        offsets, order = _core.group_segments(np.ascontiguousarray(codes, dtype=np.int64),
                                              n_groups)
        if cache is not None:
            cache[key] = (built, offsets, order)
        return built, offsets, order

    @contextlib.contextmanager
    def _sharing_segments(self, cache=None, source=None):
        """Within the block, every evaluation of one ``X`` shares its segmentations.

        ``cache`` (a dict) can be handed from one test object to the next;
        ``source`` then names the rows the evaluations read (e.g. a
        partition's name), in place of the identity of ``X``, so that runs
        that read the same rows anew share the segmentation of the same bins.
        """
        if cache is None and getattr(self, "_segment_cache", None) is not None:
            yield  # already sharing: an enclosing block keeps the cache
            return
        self._segment_cache = {} if cache is None else cache
        self._segment_source = source
        try:
            yield
        finally:
            del self._segment_cache
            del self._segment_source

    def _score_segments(self, codes, n_groups, offsets, order, score_func, score_func_kwargs):
        """Score every segment of a grouping.

        Returns ``(sizes, scores)``. The rows of segment s are
        ``order[offsets[s]:offsets[s + 1]]``, ascending. A scoring function
        with ``score_segments`` scores all segments in one call; any other is
        called once per non-empty segment. Empty segments score NaN.
        """
        if "sample_idx" in score_func_kwargs:
            raise TypeError("_evaluate_segment() got multiple values for argument 'sample_idx'")
        sizes = np.diff(offsets)
        batch = getattr(score_func, "score_segments", None)
        if batch is not None:
            scores = np.array(batch(codes=codes, n_groups=n_groups, offsets=offsets, order=order,
                                    **score_func_kwargs), dtype=float)
            scores[sizes == 0] = np.nan
        else:
            scores = [self._evaluate_segment(score_func=score_func,
                                             sample_idx=order[offsets[s]:offsets[s + 1]],
                                             **score_func_kwargs)[1]
                      for s in range(n_groups)]
        return sizes, scores

    @staticmethod
    def _steps(n, grid_size):
        """The grid over [0, 1] and each point's step among ``n`` equal steps."""
        grid = np.linspace(0, 1, grid_size)
        edges = np.linspace(0, 1, n + 1)[1:-1]
        return grid, np.digitize(grid, bins=edges, right=False)

    @staticmethod
    def _count_panel(ticks, counts, feature_name, split_number=None):
        panel = figvane.barplot(x=ticks, y=counts, orient="vertical")
        panel.set_xaxis(axis_name=feature_name, axis_label_rotate=20)
        if split_number is None:
            panel.set_yaxis(axis_name="Counts")
        else:
            panel.set_yaxis(axis_name="Counts", split_number=split_number)
        panel.set_tooltip(precision=0)
        return panel

    @staticmethod
    def _multi_layout(upper, ticks, counts, feature_name, name):
        lower = SlicingTestBase._count_panel(ticks, counts, feature_name)
        layout = figvane.SubPlots([upper, lower], subplots_grid=[10, 10],
                                  subplots_position=_ONE_FEATURE_LAYOUT)
        layout.set_title(name)
        layout.set_legend()
        layout.set_grid(contain_label=False, right="20%")
        return layout.render()
