"""Effect curves of a functional-ANOVA model: main effects and pairwise interactions on grids."""

import warnings

import numpy as np
import pandas as pd

import figvane as mc
from trelvo.exceptions import InvalidArgument
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.param_guard import validate_features
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["AnovaTerms", "grid_labels"]

PAIR_JOIN = " & "


def _unsupported_type(feature_name, feature_type):
    """Why ``feature_name`` gets no effect curve, or None when its type has a grid."""
    if feature_type == NUMERICAL or feature_type == CATEGORICAL:
        return None
    return ("Feature '%s' has type %s; effect curves need a numerical or categorical feature."
            % (feature_name, feature_type))


def grid_labels(grid) -> list:
    """Heat-map axis labels: the grid values themselves, as short text (a grid of
    categories or of uneven steps is not an even range)."""
    values = np.asarray(grid)
    if values.dtype.kind in "biuf":
        return ["%.4g" % v for v in values]
    return [str(v) for v in values]


def _grid(column, feature_name, feature_type, grid_size):
    """The grid of one feature: evenly spaced over its range, or its sorted categories."""
    if feature_type == NUMERICAL:
        return np.linspace(column.min(), column.max(), grid_size)
    if feature_type == CATEGORICAL:
        return np.unique(column)
    raise InvalidArgument(_unsupported_type(feature_name, feature_type))


def _importance(name, effect_names, effect_importance):
    """The importance of effect ``name`` among the hook's names."""
    names = np.asarray(effect_names).tolist()
    if name not in names:
        raise ValueError("The model has the effect '%s', but calculate_ei gives no importance "
                         "for it; its effects are %s." % (name, names))
    return effect_importance[names.index(name)]


def _title(name, importance) -> str:
    return "%s (%s %%)" % (name, format(importance * 100, "0.1f"))


class AnovaTerms:
    """Effect curves and interaction maps of a functional-ANOVA model.

    Mixed into an interpreter that provides ``dataset``, ``model`` (with
    ``trelvo_effects_``, ``predict_effect`` and ``name``) and the hook
    ``calculate_ei`` of the effect importance report.
    """

    @check_types
    def run_effects(self, features=None, dataset: str = "test", grid_size: int = 200):
        """Main effects and pairwise interactions of the model, evaluated on grids.

        Each effect is evaluated by the model on synthetic rows that vary only
        the effect's own features (all other features zero). A numerical
        feature gets a line over ``grid_size`` evenly spaced values from its
        minimum to its maximum in the split, a categorical feature bars over
        its categories, and a pair a heat map over both grids. Each title
        gives the effect's importance share in percent. An effect the model
        does not have is all zeros, with importance 0.

        Parameters
        ----------
        features : str or tuple, default None
            What to report:

            - None: the main effect of every feature (a batch);
            - a feature name, or a tuple of one or two names: one effect; a
              pair is an interaction, ordered as the data set's columns
              whatever order is given;
            - a tuple of one-name tuples, such as (("a",), ("b",)): a batch of
              the main effects of those names.

            In a batch, features that are neither numerical nor categorical
            have no grid: they are left out, named in the result's ``skipped``
            and reported with a warning.
        dataset : str, default "test"
            The split to read: "main", "train", "test" or the name of an extra
            data set.
        grid_size : int, default 200
            The number of grid points of a numerical feature.

        Returns
        -------
        ValidationResult
            - key: "interpret_effect"
            - data: the data set's name
            - model: the model's name
            - inputs: {"dataset", "features", "grid_size"} as given
            - value: {"Value": grid, "Effect": effect per grid value,
              "Details": the model's main effects}; for a pair "Value" is the
              list of both grids, "Effect" a matrix whose entry [i][j] belongs
              to the i-th value of the first grid and the j-th of the second,
              and "Details" the model's interactions; a list of such dicts for
              a batch
            - table: a data frame with the columns "Value" and "Effect", or
              for a pair the matrix with the first grid as its index and the
              second as its columns; a list of them for a batch
            - options: the chart; for a batch a dict of charts keyed by
              feature name
            - skipped: {feature name: why it has no curve}, empty unless a
              batch left features out

        Raises
        ------
        TypeError
            ``dataset`` is not a str or ``grid_size`` not an int; nothing is
            read.
        InvalidArgument
            An unknown feature name, more than two names, a selection that is
            neither one effect nor a batch (an empty tuple, names mixed with
            one-name tuples), or one effect of a feature that is neither
            numerical nor categorical.
        ValueError
            A negative ``grid_size``.

        Examples
        --------
        >>> result = ts.interpret_effects(features="age")
        >>> result.plot()
        >>> result = ts.interpret_effects(features=("age", "income"))
        >>> result.table
        """
        inputs = {"dataset": dataset, "features": features, "grid_size": grid_size}
        feature_names = self.dataset.feature_names
        validate_features(features=features, feature_names=feature_names)
        if features is None:
            features = tuple((name,) for name in feature_names)
        elif isinstance(features, str):
            features = (features,)
        features = tuple(dict.fromkeys(features))
        feature_types = self.dataset.feature_types

        def reason(name):
            return _unsupported_type(name, feature_types[feature_names.index(name)])

        if features and all(isinstance(item, str) for item in features):
            single = True
            for name in features:
                if reason(name) is not None:
                    raise InvalidArgument(reason(name))
        elif features and all(isinstance(item, tuple) for item in features):
            single = False
            skipped = {item[0]: reason(item[0]) for item in features if reason(item[0]) is not None}
        elif not features:
            raise InvalidArgument("features is an empty tuple; give one or two feature names, or "
                                  "one-name tuples for a batch of main effects.")
        else:
            raise InvalidArgument("features %r mixes feature names with one-name tuples; give one "
                                  "or two feature names (one effect), or only one-name tuples "
                                  "(a batch of main effects)." % (features,))

        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        effect_names, effect_importance = self.calculate_ei(X)
        if single:
            skipped = {}
            features_idx = sorted(feature_names.index(name) for name in features)
            value, table, options = self._run(
                X=X, features=[feature_names[i] for i in features_idx], features_idx=features_idx,
                effect_importance=effect_importance, effect_names=effect_names,
                grid_size=grid_size)
        else:
            for text in skipped.values():
                warnings.warn(text, stacklevel=2)
            value, table, options = [], [], {}
            for (name,) in features:
                if name in skipped:
                    continue
                one_value, one_table, options[name] = self._run(
                    X=X, features=[name], features_idx=[feature_names.index(name)],
                    effect_importance=effect_importance, effect_names=effect_names,
                    grid_size=grid_size)
                value.append(one_value)
                table.append(one_table)
        result = ValidationResult(key="interpret_effect", data=self.dataset.name,
                                  model=self.model.name, inputs=inputs, value=value, table=table,
                                  options=options)
        result.skipped = skipped
        return result

    def _run(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        """(value dict, table, chart configuration) of one main effect or one interaction."""
        n_features = self.dataset.n_features
        if len(features) == 1:
            fidx, feature_name = features_idx[0], features[0]
            feature_type = self.dataset.feature_types[fidx]
            main_effect = self.model.trelvo_effects_.get("main_effect", {})
            res_xvalue = _grid(X[:, fidx], feature_name, feature_type, grid_size)
            if feature_name in main_effect:
                importance = _importance(feature_name, effect_names, effect_importance)
                pseudo_input = np.zeros((len(res_xvalue), n_features))
                pseudo_input[:, fidx] = res_xvalue
                res_effect = self.model.predict_effect(fidx=fidx, X=pseudo_input)
            else:
                importance = 0.0
                res_effect = np.zeros(len(res_xvalue))
            options = self._visualize_main_effects(feature_name=feature_name,
                                                   feature_type=feature_type, inputs=res_xvalue,
                                                   outputs=res_effect, importance=importance)
            value = {"Value": res_xvalue, "Effect": res_effect, "Details": main_effect}
            table = pd.DataFrame({"Value": res_xvalue, "Effect": res_effect})
            return value, table, options

        name = features[0] + PAIR_JOIN + features[1]
        interaction = self.model.trelvo_effects_.get("interaction", {})
        feature_types = self.dataset.feature_types
        res_xvalue = _grid(X[:, features_idx[0]], features[0], feature_types[features_idx[0]],
                           grid_size)
        res_yvalue = _grid(X[:, features_idx[1]], features[1], feature_types[features_idx[1]],
                           grid_size)
        nx, ny = len(res_xvalue), len(res_yvalue)
        if name in interaction:
            importance = _importance(name, effect_names, effect_importance)
            # Row i * ny + j holds (x_i, y_j): the reshape below gives entry [i][j].
            mesh_x, mesh_y = np.meshgrid(res_xvalue, res_yvalue, indexing="ij")
            pseudo_input = np.zeros((nx * ny, n_features))
            pseudo_input[:, features_idx] = np.column_stack([mesh_x.ravel(), mesh_y.ravel()])
            res_effect = np.asarray(
                self.model.predict_effect(fidx=features_idx, X=pseudo_input)).reshape(nx, ny)
        else:
            importance = 0.0
            res_effect = np.zeros((nx, ny))
        extent = [np.min(res_xvalue), np.max(res_xvalue), np.min(res_yvalue), np.max(res_yvalue)]
        options = self._visualize_interactions(name=name, feature_names=features,
                                               outputs=res_effect, extent=extent,
                                               importance=importance,
                                               grids=(res_xvalue, res_yvalue))
        value = {"Value": [res_xvalue, res_yvalue], "Effect": res_effect, "Details": interaction}
        table = (pd.DataFrame(res_effect, index=res_xvalue, columns=res_yvalue)
                 .rename_axis(features[0]).rename_axis(features[1], axis="columns"))
        return value, table, options

    @staticmethod
    def _visualize_main_effects(feature_name, feature_type, inputs, outputs, importance) -> dict:
        """A line over a numerical grid, or bars over the categories, titled with the share."""
        if feature_type == CATEGORICAL:
            chart = mc.barplot(np.asarray(inputs).astype(str).tolist(), y=outputs)
        elif feature_type == NUMERICAL:
            chart = mc.lineplot(inputs, y=outputs)
        else:
            raise InvalidArgument(_unsupported_type(feature_name, feature_type))
        chart.set_title(_title(feature_name, importance))
        chart.set_tooltip(precision=4)
        return chart.render()

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent, importance,
                                grids=None) -> dict:
        """A heat map of the effect matrix: the first feature along x, the second along y.

        The axes are labelled with ``grids`` (the two grids) when given, else
        evenly over ``extent``.
        """
        if grids is not None:
            chart = mc.heatmap(outputs, row_names=grid_labels(grids[0]),
                               col_names=grid_labels(grids[1]))
        else:
            chart = mc.heatmap(outputs, extent=extent)
        chart.set_title(_title(name, importance))
        chart.set_xaxis(axis_name=feature_names[0])
        chart.set_yaxis(axis_name=feature_names[1])
        chart.set_tooltip(precision=4)
        return chart.render()
