"""Partial dependence of a model's response on one feature or a pair of features."""

from typing import Optional

import numpy as np
import pandas as pd
from scipy.stats.mstats import mquantiles
from sklearn.base import is_classifier
from sklearn.inspection import partial_dependence

import figvane as mc
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.arg_checks import check_binary_target, check_rows
from trelvo.utils.constants import CATEGORICAL, CLASSIFICATION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["PDPExplainer", "sample_rows", "ensure_classes", "average_dependence"]

TITLE = "Partial Dependence Plot"


def sample_rows(n_rows: int, sample_size, random_state: int) -> np.ndarray:
    """Row positions of the evaluation sample of a partition of ``n_rows`` rows.

    With ``sample_size`` set and smaller than ``n_rows``, numpy's process-wide
    generator is seeded with ``random_state`` and ``sample_size`` distinct
    positions are drawn without replacement, kept in the drawn order.
    Otherwise every position in order, and the generator is left alone.
    """
    if sample_size is not None and sample_size < 1:
        raise ValueError("sample_size must be at least 1 or None, got %d." % sample_size)
    if sample_size is not None and n_rows > sample_size:
        np.random.seed(random_state)
        return np.random.choice(n_rows, sample_size, replace=False)
    return np.arange(n_rows)


def ensure_classes(dataset, model, y) -> None:
    """Give a classifier without ``classes_`` the sorted distinct targets ``y``, in place.

    Missing target values are no class.
    """
    if dataset.task_type == CLASSIFICATION and not hasattr(model, "classes_"):
        y = np.ravel(y)
        model.classes_ = np.unique(y[~pd.isna(y)])


def _grid_labels(grid) -> list:
    """Axis labels of a heat map: the grid values themselves, as short text."""
    values = np.asarray(grid)
    if values.dtype.kind in "biuf":
        return ["%.4g" % v for v in values]
    return [str(v) for v in values]


_CURVE_COLUMNS = pd.Index(["Value", "Effect"], dtype=object)


def _present_grids(X, features_idx, features, categorical, percentiles, grid_resolution,
                   every=False):
    """Grids built from the present values of the effect's features that have missing ones.

    A feature without missing values is left to the partial-dependence
    computation (no entry), unless ``every`` asks for the grid of every
    feature. For a feature with missing values the grid follows
    the computation's own rule on the values that are present: the distinct
    values of a categorical feature or of one with fewer of them than
    ``grid_resolution``, otherwise ``grid_resolution`` evenly spaced points
    between the ``percentiles`` of the values. Returns {position: grid}.
    """
    grids = {}
    for position, name in zip(features_idx, features):
        column = X[:, position]
        missing = pd.isna(column)
        if not missing.any() and not every:
            continue
        present = column[~missing]
        if present.shape[0] == 0:
            raise ValueError("The feature %r has no present values in these rows; partial "
                             "dependence needs at least one." % name)
        if present.dtype == object:
            try:
                present = present.astype(np.float64)
            except (TypeError, ValueError):
                pass
        uniques = np.unique(present)
        if position in (categorical or ()) or uniques.shape[0] < grid_resolution:
            grids[position] = uniques
            continue
        low, high = mquantiles(present, prob=percentiles, axis=0)
        if np.allclose(low, high):
            raise ValueError("percentiles are too close to each other, unable to build the grid "
                             "of %r. Please choose percentiles that are further apart." % name)
        grids[position] = np.linspace(low, high, num=grid_resolution, endpoint=True)
    return grids


def average_dependence(model, X, features_idx, features, categorical, percentiles,
                       grid_resolution, response_method, custom_values=None, **options):
    """``partial_dependence`` of ``model`` averaged over the rows of ``X``.

    ``features`` are the names of the positions ``features_idx``. scikit-learn's
    brute method takes the two rows of a two-row sample for the two classes of
    a binary classifier and fails reshaping them. A classifier's two rows are
    therefore passed twice, which leaves every average as it is, with the grids
    built from the two rows themselves (duplicated rows would move the
    percentiles of a grid between them).
    """
    custom_values = dict(custom_values or {})
    if X.shape[0] == 2 and is_classifier(model):
        grids = _present_grids(X, features_idx, features, categorical, percentiles,
                               grid_resolution, every=True)
        custom_values = {**grids, **custom_values}
        X = np.concatenate([X, X])
    extra = {"custom_values": custom_values} if custom_values else {}
    return partial_dependence(model, X=X, features=list(features_idx),
                              categorical_features=categorical or None,
                              percentiles=percentiles, grid_resolution=grid_resolution,
                              response_method=response_method, kind="average",
                              **extra, **options)


def _curve_table(grid, effect) -> pd.DataFrame:
    """The "Value" and "Effect" columns of a curve.

    Two float columns go in as one block, with the column labels built once
    (each table gets its own copy of them); other grids (category texts) are
    built column by column.
    """
    if grid.dtype == np.float64 and effect.dtype == np.float64:
        return pd.DataFrame(np.vstack((grid, effect)).T, index=pd.RangeIndex(grid.shape[0]),
                            columns=_CURVE_COLUMNS.copy())
    return pd.DataFrame({"Value": grid, "Effect": effect})


class PDPExplainer(TestBase):
    """Partial dependence curves (one feature) and maps (two features) of any model."""

    reads_target = False  # the target gives at most the class labels (``ensure_classes``)

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_depcurve"

    @check_types
    def run(self, features=None, dataset: str = "test", sample_size: Optional[int] = 5000,
            percentiles: tuple = (0, 1), grid_resolution: int = 20,
            response_method: str = "auto", random_state: int = 0):
        """Partial dependence of the model's response on one or two features.

        For every point of a grid of feature values the model's response is
        averaged over the sampled rows with the feature (or both features) set
        to that point. A numerical feature gets a line, a categorical feature
        bars over its categories (the categories themselves are its grid), and
        a pair a heat map whose axes are labelled with the two grids.

        Parameters
        ----------
        features : str, tuple or list, default None
            What to explain:

            - None: the main effect of every feature (a batch);
            - a feature name, or a tuple/list of one or two feature names: one
              effect; a pair is an interaction, ordered as the data set's
              columns whatever order is given, and a pair that names one
              feature twice is that feature's main effect;
            - a sequence of groups, each a tuple or list whose first element is
              a feature name: a batch of the main effects of those first names
              (further names in a group are ignored).
        dataset : str, default "test"
            The partition to read: "main", "train", "test" or an extra data set.
        sample_size : int, default 5000
            The largest number of rows used, at least 1; None uses every row.
        percentiles : tuple, default (0, 1)
            Lower and upper fraction of each numerical feature's sampled values
            that bound its grid; (0, 1) spans the minimum to the maximum.
            Grids are built from the values that are present: a missing value
            is never a grid point.
        grid_resolution : int, default 20
            The number of grid points of a numerical feature (fewer when it has
            fewer distinct values).
        response_method : str, default "auto"
            The response of a classifier: "auto", "predict_proba" or
            "decision_function"; a regressor takes only "auto".
        random_state : int, default 0
            The seed of numpy's process-wide generator for the row sample; it
            is used (and the generator reseeded) only when the partition has
            more rows than ``sample_size``.

        Returns
        -------
        ValidationResult
            - key: "explain_depcurve"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: {"Value": grid, "Effect": averaged responses}; for a pair
              "Value" is the list of both grids and "Effect" a matrix with one
              row per grid value of the first feature; a list of such dicts
              for a batch
            - table: a data frame with the columns "Value" and "Effect", or
              for a pair the matrix with the first grid as its index and the
              second as its columns; a list of them for a batch
            - options: the chart; for a batch a dict of charts keyed by
              feature name

        Raises
        ------
        TypeError
            An argument of the wrong type; nothing is read.
        ValueError
            An unknown feature name, a batch item that is not a tuple or list
            starting with a feature name, an effect of no or of more than two
            features, or a ``sample_size`` below 1. The partial-dependence
            computation raises for a ``response_method`` that the model cannot
            serve and for ``percentiles`` or ``grid_resolution`` it refuses.

        Examples
        --------
        >>> result = ts.explain_depcurve(features="age")
        >>> result.table
        >>> result = ts.explain_depcurve(features=("age", "income"))
        >>> result.plot()
        """
        inputs = {"dataset": dataset, "features": features, "grid_resolution": grid_resolution,
                  "percentiles": percentiles, "random_state": random_state,
                  "response_method": response_method, "sample_size": sample_size}
        feature_names = list(self.dataset.feature_names)
        if features is None:
            features = [(name,) for name in feature_names]
        elif isinstance(features, str):
            features = [features]
        elif not isinstance(features, (tuple, list)):
            raise ValueError("features must be None, a feature name, a tuple or list of feature "
                             "names, or a sequence of such groups; got %s."
                             % type(features).__name__)

        check_binary_target(self.dataset, "Partial dependence")
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        check_rows(dataset, X.shape[0], "partial dependence")
        rows = sample_rows(X.shape[0], sample_size, random_state)
        if rows.shape[0] < X.shape[0]:
            X = X[rows]
        ensure_classes(self.dataset, self.model, y)
        feature_types = list(self.dataset.feature_types)

        def is_name(item):
            return isinstance(item, str) and item in feature_names

        settings = {"feature_types": feature_types,
                    "categorical": [i for i, kind in enumerate(feature_types) if kind == CATEGORICAL],
                    "percentiles": percentiles, "grid_resolution": grid_resolution,
                    "response_method": response_method}
        if all(is_name(item) for item in features):
            # a feature named twice is one feature: its main effect, not a map against itself
            features_idx = sorted({feature_names.index(item) for item in features})
            value, table, options = self._run(
                X=X, features=[feature_names[i] for i in features_idx],
                features_idx=features_idx, **settings)
        elif all(isinstance(item, (tuple, list)) and len(item) > 0 and is_name(item[0])
                 for item in features):
            value, table, options = [], [], {}
            for item in features:
                name = item[0]
                one_value, one_table, options[name] = self._run(
                    X=X, features=[name], features_idx=[feature_names.index(name)], **settings)
                value.append(one_value)
                table.append(one_table)
        else:
            unknown = [item for item in features
                       if not is_name(item) and not (isinstance(item, (tuple, list)) and item
                                                     and is_name(item[0]))]
            raise ValueError("Invalid features %r: give feature names of the data set (one "
                             "effect) or tuples/lists that start with a feature name (a batch); "
                             "%r is neither. Feature names: %s."
                             % (features, unknown[0] if unknown else features, feature_names))
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)

    def _run(self, X, features, features_idx, feature_types, categorical, percentiles,
             grid_resolution, response_method):
        """(value record, table, chart configuration) of one effect.

        ``feature_types`` are the data set's, ``categorical`` the positions of
        its categorical features.
        """
        if len(features_idx) not in (1, 2):
            raise ValueError("An effect needs one or two features, got %d: %r."
                             % (len(features_idx), list(features)))
        # A missing value is no point of the grid: features with missing values
        # get their grids from the values that are present.
        present = _present_grids(X, features_idx, features, categorical, percentiles,
                                 grid_resolution)
        result = average_dependence(self.model, X, features_idx, features, categorical,
                                    percentiles, grid_resolution, response_method,
                                    custom_values=present)
        grids = result["grid_values"] if "grid_values" in result else result["values"]
        effect = result["average"][0]

        if len(features_idx) == 1:
            grid = grids[0]
            if feature_types[features_idx[0]] == CATEGORICAL:
                chart = mc.barplot(x=np.asarray(grid).astype(str), y=effect)
            else:
                chart = mc.lineplot(x=grid, y=effect)
            chart.set_xaxis(axis_name=features[0])
            chart.yAxis[0]["axisLine"] = {"show": False}
            value = {"Value": grid, "Effect": effect}
            table = _curve_table(grid, effect)
        else:
            gx, gy = grids[0], grids[1]
            chart = mc.heatmap(data=effect, row_names=_grid_labels(gx),
                               col_names=_grid_labels(gy))
            chart.set_xaxis(axis_name=features[0])
            chart.set_yaxis(axis_name=features[1])
            value = {"Value": [gx, gy], "Effect": effect}
            table = pd.DataFrame(effect, index=pd.Index(gx, name=features[0]),
                                 columns=pd.Index(gy, name=features[1]))
        chart.set_tooltip(precision=4)
        chart.set_title(TITLE)
        return value, table, chart.render()
