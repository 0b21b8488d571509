"""Accumulated local effects: how a model's response moves along one feature or a pair of features.

Unlike partial dependence, which averages the response over rows pushed to
every grid value, accumulated local effects only move each row across the
bin it lies in and average those local differences, so that correlated
features do not push rows into regions the data never visits.

* Numerical feature: the grid is the feature's quantile edges, taken at
  values of the feature (at most ``grid_resolution`` bins, none empty).
  Every row is predicted at the lower and upper edge of its bin, the
  differences are averaged per bin, summed up along the grid and centred so
  that their count-weighted mean over the rows is 0.
* Categorical feature: the categories in descending order of frequency form
  the grid; the differences between adjacent categories are averaged over
  the rows of both, summed up and centred the same way.
* Pair of numerical features: on the two-dimensional grid of their edges,
  every row's four-corner difference of its cell is averaged per cell,
  summed up along both axes, and the two main effects this contains are
  removed before centring, which leaves the pure second-order effect.
"""

from typing import Optional

import figvane as mc
import numpy as np
import pandas as pd

from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.score_utils import get_predict_func
from trelvo.utils.constants import CATEGORICAL
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["ALEExplainer", "numerical_ale", "categorical_ale", "second_order_ale"]

TITLE = "Accumulated Local Effects"
PAIR_SEPARATOR = " & "


# -- kernels: each takes the rows, the column position(s) and a prediction function -----------

def _quantile_edges(x: np.ndarray, grid_resolution: int) -> np.ndarray:
    """The distinct quantile edges of ``x`` for ``grid_resolution`` bins.

    Edges are values of ``x`` (the lower order statistic at each quantile),
    so that every bin (edges[k], edges[k + 1]] holds at least the row at its
    upper edge and none is empty, however many ties ``x`` has.
    """
    return np.unique(np.quantile(x, np.linspace(0, 1, grid_resolution + 1), method="lower"))


def _bin_codes(x: np.ndarray, edges: np.ndarray) -> np.ndarray:
    """The bin of every value: bin k holds (edges[k], edges[k + 1]]; bin 0 holds edges[0] too."""
    return np.clip(np.searchsorted(edges, x, side="left") - 1, 0, edges.size - 2)


def _numeric_column(X, fidx: int, name: str) -> np.ndarray:
    try:
        return np.asarray(X[:, fidx], dtype=float)
    except (TypeError, ValueError) as exc:
        raise ValueError("Feature %r is not numerical; set its type to categorical to explain "
                         "it by categories." % name) from exc


def _with_column(X, rows: np.ndarray, fidx: int, values) -> np.ndarray:
    """A copy of ``X[rows]`` with column ``fidx`` set to ``values``."""
    out = np.array(X[rows], copy=True)
    out[:, fidx] = values
    return out


def numerical_ale(X, fidx: int, predict, grid_resolution: int, name: str = "feature"):
    """First-order ALE of the numerical column ``fidx`` of ``X``.

    Rows whose value is missing are left out. Returns (grid, effect, count):
    the ``K + 1`` bin edges, the centred accumulated effect at each edge and
    the number of rows of each of the ``K`` bins. A column with one distinct
    value gives the single grid point with effect 0.
    """
    x = _numeric_column(X, fidx, name)
    rows = np.flatnonzero(~np.isnan(x))
    if rows.size == 0:
        raise ValueError("Feature %r has no values to explain." % name)
    x = x[rows]
    edges = _quantile_edges(x, grid_resolution)
    if edges.size < 2:
        return edges, np.zeros(1), np.array([rows.size])
    codes = _bin_codes(x, edges)
    n_bins = edges.size - 1
    response = predict(np.concatenate([_with_column(X, rows, fidx, edges[codes]),
                                       _with_column(X, rows, fidx, edges[codes + 1])]))
    diff = response[rows.size:] - response[:rows.size]
    count = np.bincount(codes, minlength=n_bins)
    step = np.bincount(codes, weights=diff, minlength=n_bins) / np.maximum(count, 1)
    effect = np.concatenate([[0.0], np.cumsum(step)])
    # the mean over the rows of the effect, each row at the middle of its bin
    centre = np.sum(count * (effect[:-1] + effect[1:]) / 2) / rows.size
    return edges, effect - centre, count


def _frequency_order(column: np.ndarray):
    """(categories by descending frequency, code of every row, counts); ties in first-seen order."""
    codes, categories = pd.factorize(pd.Series(column, dtype=object), use_na_sentinel=False)
    count = np.bincount(codes, minlength=len(categories))
    order = np.argsort(-count, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    return np.asarray(categories, dtype=object)[order], rank[codes], count[order]


def categorical_ale(X, fidx: int, predict):
    """First-order ALE of the categorical column ``fidx`` of ``X``.

    Categories are ordered by descending frequency. The step from category k
    to k + 1 is the mean, over the rows of both, of the response with the
    feature set to k + 1 minus the response with it set to k (each row is
    predicted as it is and moved one category up and one down). Returns
    (categories, effect, count): the centred accumulated effect of each
    category, whose count-weighted mean is 0.
    """
    categories, codes, count = _frequency_order(np.asarray(X[:, fidx], dtype=object))
    n_cat = categories.size
    if n_cat < 2:
        return categories, np.zeros(n_cat), count
    up = np.flatnonzero(codes < n_cat - 1)
    down = np.flatnonzero(codes > 0)
    n_rows = codes.size
    response = predict(np.concatenate([
        np.asarray(X),
        _with_column(X, up, fidx, categories[codes[up] + 1]),
        _with_column(X, down, fidx, categories[codes[down] - 1])]))
    own, moved_up, moved_down = np.split(response, [n_rows, n_rows + up.size])
    # step k collects rows of k moved up and rows of k + 1 moved down
    total = (np.bincount(codes[up], weights=moved_up - own[up], minlength=n_cat - 1)
             + np.bincount(codes[down] - 1, weights=own[down] - moved_down, minlength=n_cat - 1))
    step = total[:n_cat - 1] / (count[:-1] + count[1:])
    effect = np.concatenate([[0.0], np.cumsum(step)])
    return categories, effect - np.sum(count * effect) / n_rows, count


def _fill_empty_cells(delta: np.ndarray, count: np.ndarray) -> np.ndarray:
    """Each empty cell takes the mean difference of the nearest non-empty cell (in bin steps)."""
    empty = count == 0
    if not empty.any() or empty.all():
        return delta
    scale = np.array(delta.shape, dtype=float)
    full_idx = np.argwhere(~empty) / scale
    empty_idx = np.argwhere(empty)
    dist = (((empty_idx / scale)[:, None, :] - full_idx[None, :, :]) ** 2).sum(axis=2)
    nearest = np.argwhere(~empty)[np.argmin(dist, axis=1)]
    out = delta.copy()
    out[empty_idx[:, 0], empty_idx[:, 1]] = delta[nearest[:, 0], nearest[:, 1]]
    return out


def second_order_ale(X, fidx, predict, grid_resolution: int, names=("feature 1", "feature 2")):
    """Second-order ALE of the numerical columns ``fidx = (j1, j2)`` of ``X``.

    Rows missing either value are left out. Every row is predicted at the
    four corners of its cell of the two edge grids; the mean four-corner
    difference of each cell (an empty cell takes its nearest non-empty
    neighbour's) is summed up along both axes, the main effects of the two
    features held in that sum are removed and the rest is centred so that its
    count-weighted mean over the cells is 0. Returns (grid1, grid2, effect,
    count): effect has one row per edge of the first feature and one column
    per edge of the second; count holds the rows of each cell.
    """
    j1, j2 = fidx
    x1, x2 = _numeric_column(X, j1, names[0]), _numeric_column(X, j2, names[1])
    rows = np.flatnonzero(~(np.isnan(x1) | np.isnan(x2)))
    if rows.size == 0:
        raise ValueError("Features %r and %r have no rows with both values." % tuple(names))
    x1, x2 = x1[rows], x2[rows]
    e1, e2 = _quantile_edges(x1, grid_resolution), _quantile_edges(x2, grid_resolution)
    if e1.size < 2 or e2.size < 2:
        return e1, e2, np.zeros((e1.size, e2.size)), np.full((max(e1.size - 1, 1),
                                                                max(e2.size - 1, 1)), rows.size)
    k1, k2 = _bin_codes(x1, e1), _bin_codes(x2, e2)
    n1, n2 = e1.size - 1, e2.size - 1
    corners = []
    for a, b in ((1, 1), (0, 1), (1, 0), (0, 0)):
        block = np.array(X[rows], copy=True)
        block[:, j1] = e1[k1 + a]
        block[:, j2] = e2[k2 + b]
        corners.append(block)
    hh, lh, hl, ll = np.split(predict(np.concatenate(corners)), 4)
    cell = k1 * n2 + k2
    count = np.bincount(cell, minlength=n1 * n2).reshape(n1, n2)
    delta = (np.bincount(cell, weights=hh - lh - hl + ll, minlength=n1 * n2).reshape(n1, n2)
             / np.maximum(count, 1))
    delta = _fill_empty_cells(delta, count)
    acc = np.zeros((n1 + 1, n2 + 1))
    acc[1:, 1:] = np.cumsum(np.cumsum(delta, axis=0), axis=1)
    # main effect of feature 1 held in acc: per bin of feature 1, the count-weighted mean
    # over the cells of the step across it (averaged over the cell's two sides)
    step1 = (acc[1:, :-1] - acc[:-1, :-1] + acc[1:, 1:] - acc[:-1, 1:]) / 2
    step2 = (acc[:-1, 1:] - acc[:-1, :-1] + acc[1:, 1:] - acc[1:, :-1]) / 2
    main1 = np.concatenate([[0.0], np.cumsum((count * step1).sum(axis=1)
                                             / np.maximum(count.sum(axis=1), 1))])
    main2 = np.concatenate([[0.0], np.cumsum((count * step2).sum(axis=0)
                                             / np.maximum(count.sum(axis=0), 1))])
    effect = acc - main1[:, None] - main2[None, :]
    middle = (effect[:-1, :-1] + effect[1:, :-1] + effect[:-1, 1:] + effect[1:, 1:]) / 4
    return e1, e2, effect - np.sum(count * middle) / rows.size, count


def _labels(values) -> list:
    """Text labels of grid values: numbers with four significant digits, anything else as text."""
    out = []
    for v in values:
        if isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool):
            out.append("%.4g" % v)
        else:
            out.append(str(v))
    return out


class ALEExplainer(TestBase):
    """Accumulated local effects of one feature, a pair of features, or a batch of them."""

    reads_target = False  # the effects come from the features and the model alone

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_ale"

    # -- feature selection --------------------------------------------------------------------

    def _group(self, names) -> list:
        """One effect's names in data set order, checked: one or two distinct feature names."""
        feature_names = self.dataset.feature_names
        if len(names) not in (1, 2):
            raise ValueError("An effect holds one or two feature names, got %d: %r."
                             % (len(names), list(names)))
        for fn in names:
            if not isinstance(fn, str) or fn not in feature_names:
                raise ValueError("Unknown feature %r; choose among %s." % (fn, feature_names))
        if len(set(names)) != len(names):
            raise ValueError("An interaction needs two different features, got %r." % list(names))
        return sorted(names, key=feature_names.index)

    def _effect_groups(self, features):
        """(groups of names, batch flag) of the ``features`` argument."""
        feature_names = self.dataset.feature_names
        if features is None:
            return [[fn] for fn in feature_names], True
        if isinstance(features, str):
            return [self._group([features])], False
        if not isinstance(features, (tuple, list)) or len(features) == 0:
            raise ValueError("features must be None, a feature name, a tuple of one or two "
                             "names, or a sequence of such tuples; got %r." % (features,))
        if all(isinstance(fn, str) for fn in features):
            return [self._group(list(features))], False
        groups = []
        for item in features:
            if not isinstance(item, (tuple, list)) or len(item) == 0:
                raise ValueError("Each item of a batch must be a tuple or list of one or two "
                                 "feature names; got %r." % (item,))
            groups.append(self._group(list(item)))
        return groups, True

    # -- one effect ---------------------------------------------------------------------------

    def _run(self, X, names, predict, grid_resolution):
        """(value record, table, chart configuration) of one effect."""
        feature_names, feature_types = self.dataset.feature_names, self.dataset.feature_types
        idx = [feature_names.index(fn) for fn in names]
        categorical = [feature_types[i] == CATEGORICAL for i in idx]
        if len(names) == 1:
            name, fidx = names[0], idx[0]
            if categorical[0]:
                grid, effect, count = categorical_ale(X, fidx, predict)
                chart = mc.barplot(x=_labels(grid), y=effect)
                kind = "categorical"
            else:
                grid, effect, count = numerical_ale(X, fidx, predict, grid_resolution, name)
                chart = mc.lineplot(x=grid, y=effect, symbol="circle")
                kind = "numerical"
            chart.set_xaxis(axis_name=name)
            chart.yAxis[0].axisLine = {"show": False}
            record = {"type": kind, "Value": grid, "Effect": effect, "Count": count}
            table = pd.DataFrame({"Value": grid, "Effect": effect})
        else:
            if any(categorical):
                raise ValueError("The second-order effect needs two numerical features; %r is "
                                 "categorical." % names[categorical.index(True)])
            g1, g2, effect, count = second_order_ale(X, idx, predict, grid_resolution, names)
            chart = mc.heatmap(data=effect, row_names=_labels(g1), col_names=_labels(g2))
            chart.set_xaxis(axis_name=names[0])
            chart.set_yaxis(axis_name=names[1])
            record = {"type": "interaction", "Value": [g1, g2], "Effect": effect, "Count": count}
            table = pd.DataFrame({names[0]: np.repeat(g1, g2.size), names[1]: np.tile(g2, g1.size),
                                  "Effect": effect.ravel()})
        chart.set_tooltip(precision=4)
        chart.set_title(TITLE)
        return record, table, chart.render()

    # -- run ----------------------------------------------------------------------------------

    @check_types
    def run(self, features=None, dataset: str = "test", sample_size: Optional[int] = 5000,
            grid_resolution: int = 20, response_method: str = "auto", random_state: int = 0):
        """Accumulated local effects (ALE) of features and pairs of features.

        A numerical feature is cut into at most ``grid_resolution`` quantile
        bins; every row is predicted at its bin's two edges and the mean
        difference of each bin is summed up along the edges, then centred so
        that the mean effect over the rows is 0. A categorical feature steps
        through its categories in descending order of frequency. A pair of
        numerical features gets the second-order effect on the grid of both
        features' edges, with the two main effects removed. Effects are in the
        units of the model's response.

        Parameters
        ----------
        features : str, tuple, list or None, default=None
            A feature name (its main effect); a tuple or list of one or two
            names (a main effect, or the interaction of the two, ordered as in
            the data set); a sequence of such tuples or lists (a batch, one
            effect per item). None is the batch of every feature's main effect.
        dataset : str, default="test"
            The partition to read: "main", "train", "test" or another
            partition of the data set.
        sample_size : int or None, default=5000
            The largest number of rows used, at least 1; a larger partition is
            subsampled without replacement. None uses every row.
        grid_resolution : int, default=20
            The number of quantile bins of a numerical feature, at least 1
            (repeated quantiles merge bins).
        response_method : str, default="auto"
            The response of a classifier: "auto" or "predict_proba" (the
            class-1 probability) or "decision_function" (its log-odds).
            Regression uses the prediction.
        random_state : int, default=0
            The seed of the row subsample (a numpy Generator of its own;
            numpy's process-wide generator is not touched). Nothing else is
            random.

        Returns
        -------
        ValidationResult
            - key: "explain_ale"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: per effect name (the feature's name; "a & b" for a pair)
              a dict with "type" ("numerical", "categorical" or
              "interaction"), "Value" (the grid: the bin edges or the
              categories; for a pair the list of both edge grids), "Effect"
              (the centred effect at each grid point; a pair: one row per edge
              of the first feature, one column per edge of the second) and
              "Count" (rows per bin, category or cell)
            - table: a tidy data frame of the effect: columns "Value" and
              "Effect" for a main effect, the two feature names and "Effect"
              for a pair; a dict of them by effect name for a batch
            - options: a line chart (numerical), bar chart (categorical) or
              heat map (pair); a dict of them by effect name for a batch

        Raises
        ------
        TypeError
            An argument of the wrong type; nothing is read.
        ValueError
            An unknown feature name, a group of more than two names, a batch
            item that is not a tuple or list, a pair with a categorical
            feature, ``sample_size`` or ``grid_resolution`` below 1, a
            numerical feature whose values are not numbers, or an unknown
            ``response_method``.

        Examples
        --------
        >>> result = ts.explain_ale(features="age")
        >>> result.table
        >>> ts.explain_ale(features=("age", "income")).plot()
        """
        inputs = {"dataset": dataset, "features": features, "grid_resolution": grid_resolution,
                  "random_state": random_state, "response_method": response_method,
                  "sample_size": sample_size}
        if sample_size is not None and sample_size < 1:
            raise ValueError("sample_size must be at least 1 or None, got %d." % sample_size)
        if grid_resolution < 1:
            raise ValueError("grid_resolution must be at least 1, got %d." % grid_resolution)
        groups, batch = self._effect_groups(features)
        predict = get_predict_func(self.model, self.dataset.task_type,
                                   response_method=response_method)

        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        n_samples = X.shape[0]
        if n_samples == 0:
            raise ValueError("The partition %r has no rows." % dataset)
        if sample_size is not None and n_samples > sample_size:
            rows = np.sort(np.random.default_rng(random_state).choice(
                n_samples, sample_size, replace=False))
            X = X[rows]

        value, table, options = {}, {}, {}
        for names in groups:
            effect_name = PAIR_SEPARATOR.join(names)
            value[effect_name], table[effect_name], options[effect_name] = self._run(
                X, names, predict, grid_resolution)
        if not batch:
            table, options = table[effect_name], options[effect_name]
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)
