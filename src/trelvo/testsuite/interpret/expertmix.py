"""The interpreter of mixture-of-experts models.

A mixture of experts holds one functional-ANOVA expert per cluster of its
gating features and one binary gate per expert; the gates' probabilities,
normalised per row, weigh the experts. ``InterpretMoeFANOVA`` keeps one
interpreter per expert (what the expert's ``interpret(dataset)`` returns) and

* runs the experts' importance, local importance and effect reports and
  regroups their results by expert id (the keys of the model's
  ``estimators_``, in their order);
* averages one effect over the experts with the gating weights at every grid
  point (``run_effects_expertmix_average``);
* reports the gating weights of one sample (``run_local_expertmix_weights``);
* scores the model in each of its clusters against the whole split, with a
  drift-test hand-over per cluster (``run_cluster_analysis``).

The gates of the averaged effects see the sampled rows with the effect's
features set to a grid point's values. They are evaluated on many grid
points at once (up to ``_GATE_ROWS`` stacked rows per call), so a pair of
gating features costs about one gate call per grid row, not one per cell; when
no effect feature feeds the gates, the weights are computed once.
"""

from typing import Tuple, Union

import figvane as mc
import numpy as np
import pandas as pd
from sklearn.metrics.pairwise import pairwise_distances

from trelvo.exceptions import InvalidArgument
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.interpret.fanova.anova_terms import grid_labels
from trelvo.testsuite.utils.arg_checks import check_sample_index
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.utils.param_guard import validate_features
from trelvo.utils.constants import CATEGORICAL, NUMERICAL
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["InterpretMoeFANOVA"]

PAIR_JOIN = " & "

# The most rows stacked into one gate call of the averaged effects: with the
# default sample of 5,000 rows, one grid row of a 100 x 100 pair.
_GATE_ROWS = 500_000


def _unsupported_type(feature_name, feature_type) -> str:
    return ("Feature '%s' has type %s; effect charts need a numerical or categorical feature."
            % (feature_name, feature_type))


def _ordered_features(features, feature_names) -> tuple:
    """``features`` checked and put in the data set's column order, as a tuple of names.

    A name given twice stays twice: ("x1", "x1") is a pair, whose effect name
    "x1 & x1" no expert holds.
    """
    validate_features(features=features, feature_names=feature_names)
    if features is None:
        raise TypeError("features is None; give one feature name or a tuple of one or two "
                        "feature names.")
    if isinstance(features, str):
        features = (features,)
    if not features:
        raise InvalidArgument("features is an empty tuple; give one feature name or a tuple of "
                              "one or two feature names.")
    for entry in features:
        if not isinstance(entry, str):
            raise ValueError("features holds %r, which is not a feature name; give one feature "
                             "name or a tuple of one or two feature names." % (entry,))
    positions = sorted(feature_names.index(name) for name in features)
    return tuple(feature_names[i] for i in positions)


def _per_point(effect, shape, expert_id) -> np.ndarray:
    """One expert's effect as an array of ``shape``: one number per grid point (or cell)."""
    values = np.asarray(effect, dtype=float)
    if values.size != int(np.prod(shape)):
        raise ValueError("The effect of expert %r has %d values for a grid of shape %s; expected "
                         "one value per grid point." % (expert_id, values.size, shape))
    return values.reshape(shape)


def _cell_shape(grids, gating) -> tuple:
    """The shape of the weight table: a grid's length where its feature feeds a gate, else 1."""
    return tuple(len(grid) if feeds else 1 for grid, feeds in zip(grids, gating))


class InterpretMoeFANOVA(TestBase):
    """Interpretation of a mixture-of-experts model, expert by expert and as a whole.

    Parameters
    ----------
    dataset : DataSet
        The data set whose splits are interpreted.
    model : TrMoERegressor or TrMoEClassifier
        The fitted mixture of experts. Every expert's ``interpret(dataset)``
        is called once, here; the interpreters serve every later report.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.__interpreter = {}
        estimators = self.model.estimators_
        if estimators is None:
            raise AttributeError("The model %r has no experts (estimators_ is None); fit it "
                                 "first." % getattr(model, "name", None))
        for expert_id, expert in estimators.items():
            self.__interpreter[expert_id] = expert.interpret(dataset)

    # -- charts ----------------------------------------------------------------------------

    @staticmethod
    def _visualize_main_effects(scores, ticks, feature_name, feature_type):
        """One effect curve: a line over a numerical grid, vertical bars over categories."""
        x = np.ravel(ticks)
        y = np.ravel(scores)
        if feature_type == CATEGORICAL:
            chart = mc.barplot(x=x, y=y, orient="vertical")
        elif feature_type == NUMERICAL:
            chart = mc.lineplot(x, y)
        else:
            raise InvalidArgument(_unsupported_type(feature_name, feature_type))
        chart.xAxis[0].show = False
        chart.yAxis[0].axisLine = {"show": False}
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_name=feature_name)
        chart.set_title(feature_name)
        return chart.render()

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent, grids=None):
        """The heat map of an interaction: row i of ``outputs`` at the i-th x position,
        column j at the j-th y position counted from the bottom; the axes labelled with
        ``grids`` (the two grids) when given, else evenly over ``extent``."""
        if grids is not None:
            chart = mc.heatmap(outputs, row_names=grid_labels(grids[0]),
                               col_names=grid_labels(grids[1]))
        else:
            chart = mc.heatmap(outputs, extent=extent)
        chart.set_title(name)
        chart.set_xaxis(axis_name=feature_names[0])
        chart.set_yaxis(axis_name=feature_names[1])
        chart.set_tooltip(precision=4)
        return chart.render()

    @staticmethod
    def _visualize_main_effects_multi(scores, ticks, labels, feature_name, feature_type):
        """Every expert's curve of one feature on one chart, one series per label."""
        grids_x_all, grids_y_all, grids_label_all = [], [], []
        for key in scores:
            if scores[key] is None:
                continue
            grids_x_all.append(np.ravel(ticks[key]))
            grids_y_all.append(np.ravel(scores[key]))
            grids_label_all.append(np.ravel(labels[key]))
        x = np.concatenate(grids_x_all) if grids_x_all else np.zeros(0)
        y = np.concatenate(grids_y_all).astype(float) if grids_y_all else np.zeros(0)
        label = np.concatenate(grids_label_all) if grids_label_all else np.zeros(0)
        if feature_type == CATEGORICAL:
            chart = mc.barplot(x=x, y=y, label=label, orient="vertical")
        elif feature_type == NUMERICAL:
            chart = mc.lineplot(x, y, label=label)
        else:
            raise InvalidArgument(_unsupported_type(feature_name, feature_type))
        chart.xAxis[0].show = False
        chart.yAxis[0].axisLine = {"show": False}
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_name=feature_name)
        chart.set_title(feature_name)
        chart.set_legend()
        return chart.render()

    # -- per-expert reports ----------------------------------------------------------------

    def _per_expert(self, report, key, inputs):
        """Run ``report`` on every expert's interpreter with ``inputs`` and regroup by expert id."""
        value, table, options = {}, {}, {}
        for expert_id, interpreter in self.__interpreter.items():
            result = getattr(interpreter, report)(**dict(inputs))
            value[expert_id] = result.value
            table[expert_id] = result.table
            options[expert_id] = result.options
        return ValidationResult(key=key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)

    @check_types
    def run_ei(self, dataset: str = "test"):
        """Calculate effect importance metrics for the model.

        Runs the effect importance report of every expert on the split.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default "test"
            The data split to use.

        Returns
        -------
        ValidationResult
            The results for each model component:

            - key: "interpret_ei"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the input parameters
            - value: dict of ("<expert_id>", item) pairs; each item is the
              expert's {"Name": effect names, "Importance": importance scores}
            - table: dict of ("<expert_id>", item) pairs; each item is a data
              frame of the effect names and their importance
            - options: dict of charts, the figure names being "<expert_id>":
              a horizontal bar chart "Effect Importance" per expert; shown by
              ``results.plot()`` or ``results.plot(name="<expert_id>")``

        Raises
        ------
        TypeError
            ``dataset`` is not a str; no expert is called.

        Examples
        --------
        >>> result = ts.interpret_ei()
        >>> result.plot(name=0)
        """
        return self._per_expert("run_ei", "interpret_ei", {"dataset": dataset})

    @check_types
    def run_fi(self, dataset: str = "test"):
        """Calculate global feature importance metrics.

        Runs the feature importance report of every expert on the split.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default "test"
            The data split to use.

        Returns
        -------
        ValidationResult
            The results for each model component:

            - key: "interpret_fi"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the input parameters
            - value: dict of ("<expert_id>", item) pairs; each item is the
              expert's {"Name": feature names, "Score": importance scores}
            - table: dict of ("<expert_id>", item) pairs; each item is a data
              frame of the feature names and their scores
            - options: dict of charts, the figure names being "<expert_id>":
              a horizontal bar chart "Feature Importance" per expert; shown by
              ``results.plot()`` or ``results.plot(name="<expert_id>")``

        Raises
        ------
        TypeError
            ``dataset`` is not a str; no expert is called.

        Examples
        --------
        >>> result = ts.interpret_fi()
        >>> result.plot()
        """
        return self._per_expert("run_fi", "interpret_fi", {"dataset": dataset})

    @check_types
    def run_pointwise_imp(self, dataset: str = "test", sample_index: int = 0, centered=True):
        """Calculate feature importance metrics for a specific sample.

        Runs the local feature importance report of every expert on one sample.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default "test"
            The data split to use.
        sample_index : int, default 0
            The position of the sample in that split.
        centered : bool, default True
            Whether the experts centre the features by subtracting their means.

        Returns
        -------
        ValidationResult
            The results for each model component:

            - key: "interpret_pointwise_imp"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the input parameters
            - value: dict of ("<expert_id>", item) pairs; each item is the
              expert's {"Name": feature names, "Importance": contributions,
              "Values": the sample's feature values}
            - table: dict of ("<expert_id>", item) pairs; each item is a data
              frame of these three
            - options: dict of charts, the figure names being "<expert_id>":
              a bar-and-stem chart of the sample per expert; shown by
              ``results.plot()`` or ``results.plot(name="<expert_id>")``

        Raises
        ------
        TypeError
            ``dataset`` is not a str or ``sample_index`` not an int (a bool is
            refused); no expert is called.

        Examples
        --------
        >>> result = ts.interpret_pointwise_imp(sample_index=3)
        >>> result.plot()
        """
        inputs = {"centered": centered, "dataset": dataset, "sample_index": sample_index}
        return self._per_expert("run_pointwise_imp", "interpret_pointwise_imp", inputs)

    @check_types
    def run_local_ei(self, dataset: str = "test", sample_index: int = 0):
        """Calculate local effect importance for a specific sample.

        Runs the local effect importance report of every expert on one sample.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default "test"
            The data split to use.
        sample_index : int, default 0
            The position of the sample in that split.

        Returns
        -------
        ValidationResult
            The results for each model component:

            - key: "interpret_local_ei"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the input parameters
            - value: dict of ("<expert_id>", item) pairs; each item is the
              expert's local effect importance of the sample: {"Name": effect
              names, "Importance": their contributions, "Values": the sample's
              values of each effect's features}
            - table: dict of ("<expert_id>", item) pairs; each item is a data
              frame of the effect names, values and importance
            - options: dict of charts, the figure names being "<expert_id>":
              a horizontal bar chart per expert, the local effect importance
              along x and the effect names along y; shown by
              ``results.plot()`` or ``results.plot(name="<expert_id>")``

        Raises
        ------
        TypeError
            ``dataset`` is not a str or ``sample_index`` not an int (a bool is
            refused); no expert is called.

        Examples
        --------
        >>> result = ts.interpret_local_ei(sample_index=3)
        >>> result.plot()
        """
        inputs = {"dataset": dataset, "sample_index": sample_index}
        return self._per_expert("run_local_ei", "interpret_local_ei", inputs)

    @check_types
    def run_effects(self, features: Union[str, Tuple], dataset: str = "test",
                    grid_size: int = 100):
        """Analyze and visualize the relationship between features and model output.

        Runs the effect report of every expert: the main effect of one
        feature, or the interaction of two. A pair is put in the data set's
        column order, whatever order is given.

        Parameters
        ----------
        features : str or tuple
            One feature name, or a tuple of one or two names; two names ask
            for their interaction.
        dataset : {"main", "train", "test"}, default "test"
            The data split to use.
        grid_size : int, default 100
            The number of grid points of each effect curve.

        Returns
        -------
        ValidationResult
            The results for each model component:

            - key: "interpret_effects"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the input parameters
            - value: dict of ("<expert_id>", item) pairs; each item is the
              expert's {"Value": the grid, "Effect": the effect values,
              "Details": details}; for two features "Value" holds the two
              grids and "Effect" the matrix whose entry [i][j] belongs to the
              i-th value of the first grid and the j-th of the second
            - table: dict of ("<expert_id>", item) pairs; each item is a data
              frame with the columns "Value" and "Effect", or for two
              features the grid table with the features as row and column
              indices
            - options: dict of charts, the figure names being "<expert_id>"
              (a line chart, bar chart or heat map per expert) and, for one
              feature, "all": the curves of all experts on one chart; shown by
              ``results.plot()`` or ``results.plot(name=...)``

        Raises
        ------
        TypeError
            ``dataset`` is not a str or ``grid_size`` not an int; ``features``
            is None.
        InvalidArgument
            An unknown feature name, more than two names, a list, an empty
            tuple or an entry of a wrong type; a feature type without an
            effect chart.
        ValueError
            ``features`` holds a one-name tuple instead of a name.

        Examples
        --------
        >>> result = ts.interpret_effects(features="x1")
        >>> result.plot(name="all")
        """
        inputs = {"dataset": dataset, "features": features, "grid_size": grid_size}
        feature_names = self.dataset.feature_names
        features = _ordered_features(features, feature_names)
        value, table, options = {}, {}, {}
        scores, ticks, labels = {}, {}, {}
        for expert_id, interpreter in self.__interpreter.items():
            result = interpreter.run_effects(features=features, dataset=dataset,
                                             grid_size=grid_size)
            value[expert_id] = result.value
            table[expert_id] = result.table
            options[expert_id] = result.options
            ticks[expert_id] = result.value["Value"]
            scores[expert_id] = result.value["Effect"]
            labels[expert_id] = np.array([expert_id] * len(result.value["Effect"]))
        if len(features) == 1:
            feature_type = self.dataset.feature_types[feature_names.index(features[0])]
            options["all"] = self._visualize_main_effects_multi(
                scores=scores, ticks=ticks, labels=labels, feature_name=features[0],
                feature_type=feature_type)
        return ValidationResult(key="interpret_effects", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=value, table=table,
                                options=options)

    # -- gating-weighted average effects ---------------------------------------------------

    @check_types
    def run_effects_expertmix_average(self, features: Union[str, Tuple], dataset: str = "test",
                                      grid_size: int = 100, sample_size: int = 5000,
                                      random_state: int = 0):
        """Calculate the gating-weighted average of the experts' effects.

        Every expert that holds the effect reports it on its grid; at each
        grid point the experts' values are averaged with the gating weights
        there. The weight of an expert at a grid point is the mean, over a
        sample of the split's rows with the effect's features set to the grid
        point's values, of its gate's probability normalised per row (the
        experts' probabilities of a row summing to 1). An expert without the
        effect contributes 0 with its weight. A sampled row whose gate
        probabilities sum to zero at a grid point is left out of the mean
        there and counted in the result's "Message".

        Parameters
        ----------
        features : str or tuple
            One feature name (a main effect), or a tuple of one or two names
            (two: their interaction), in any order.
        dataset : {"main", "train", "test"}, default "test"
            The data split to use.
        grid_size : int, default 100
            The number of grid points of a numerical feature.
        sample_size : int, default 5000
            The largest number of rows used for the gating weights.
        random_state : int, default 0
            The seed of the row sample. When the split has more rows than
            ``sample_size``, numpy's global generator is seeded with it.

        Returns
        -------
        ValidationResult
            - key: "interpret_effects_expertmix_average"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the input parameters
            - value: {"Value": the grid, "Effect": the averaged effect}; for
              two features "Value" holds the two grids (in column order) and
              "Effect" the matrix whose entry [i][j] belongs to the i-th value
              of the first grid and the j-th of the second. When sampled rows
              were left out, "Message" says how many
            - table: for one feature a data frame with the columns "Value"
              and "Effect"; for two the matrix, the first grid as the index
              and the second as the columns
            - options: a line chart (numerical feature), a bar chart
              (categorical feature) or a heat map (two features, the first
              along x and the second along y, both ascending)

        Raises
        ------
        TypeError
            ``dataset`` is not a str, or ``grid_size``, ``sample_size`` or
            ``random_state`` not an int; ``features`` is None.
        InvalidArgument
            Invalid ``features`` (an unknown name, more than two names, a
            list, an empty tuple, an entry of a wrong type).
        ValueError
            "This effect does not exist." when no expert holds the effect; no
            sampled row has gate probabilities with a positive sum at some grid
            point; the model has another number of gates than experts.

        Examples
        --------
        >>> result = ts.interpret_effects_expertmix_average(features=("x1", "g"))
        >>> result.table
        """
        inputs = {"dataset": dataset, "features": features, "grid_size": grid_size,
                  "random_state": random_state, "sample_size": sample_size}
        feature_names = self.dataset.feature_names
        features = _ordered_features(features, feature_names)
        features_idx = [feature_names.index(name) for name in features]
        name = PAIR_JOIN.join(features)

        effect_all, value_all, existence = {}, None, False
        for expert_id, interpreter in self.__interpreter.items():
            effect_names = (list(interpreter.get_main_effects())
                            + list(interpreter.get_interactions()))
            if name in effect_names:
                result = interpreter.run_effects(features=features, dataset=dataset,
                                                 grid_size=grid_size)
                value_all = result.value["Value"]
                effect_all[expert_id] = result.value["Effect"]
                existence = True
            else:
                effect_all[expert_id] = None
        if not existence:
            raise ValueError("This effect does not exist.")
        gates = self.model.pr_estimators_
        if gates is None:
            raise AttributeError("The model %r has no gates (pr_estimators_ is None); fit it "
                                 "first." % self.model.name)
        if len(gates) != len(effect_all):
            raise ValueError("The model has %d gates for %d experts; every expert needs its gate."
                             % (len(gates), len(effect_all)))

        X = self.dataset.get_X_y_data(dataset=dataset)[0]
        X = np.asarray(X)
        n = X.shape[0]
        if n > sample_size:
            np.random.seed(random_state)
            subidx = np.random.choice(n, sample_size, replace=False)
        else:
            subidx = np.arange(n)
        XX = X[subidx]

        if len(features) == 1:
            grids = [np.asarray(value_all)]
        else:
            grids = [np.asarray(grid) for grid in value_all]
        grid_shape = tuple(len(grid) for grid in grids)
        weights, message = self._gating_weights(XX, features_idx, grids)
        effect = np.stack([np.zeros(grid_shape) if values is None
                           else _per_point(values, grid_shape, expert_id)
                           for expert_id, values in effect_all.items()], axis=-1)
        weights = np.broadcast_to(weights, effect.shape)
        avg_res_effect = np.multiply(effect, weights).sum(axis=-1) / weights.sum(axis=-1)

        if len(features) == 1:
            feature_type = self.dataset.feature_types[features_idx[0]]
            options = self._visualize_main_effects(scores=avg_res_effect, ticks=value_all,
                                                   feature_name=features[0],
                                                   feature_type=feature_type)
            res_value = {"Value": value_all, "Effect": avg_res_effect}
            res_table = pd.DataFrame(res_value)
        else:
            extent = [np.min(value_all[0]), np.max(value_all[0]),
                      np.min(value_all[1]), np.max(value_all[1])]
            options = self._visualize_interactions(name=name, feature_names=features,
                                                   outputs=avg_res_effect, extent=extent,
                                                   grids=value_all)
            res_value = {"Value": value_all, "Effect": avg_res_effect}
            res_table = (pd.DataFrame(avg_res_effect, index=value_all[0], columns=value_all[1])
                         .rename_axis(features[0]).rename_axis(features[1], axis="columns"))
        if message is not None:
            res_value["Message"] = message
        return ValidationResult(key="interpret_effects_expertmix_average", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=res_value,
                                table=res_table, options=options)

    def _gating_weights(self, XX, features_idx, grids):
        """The experts' gating weights at every grid point of the effect features.

        Returns (weights, message). ``weights`` has one axis per effect
        feature, as long as the feature's grid where the feature feeds a gate
        and of length 1 where it does not (the weights do not vary along it),
        then one entry per gate in the order of ``pr_estimators_``. The gates
        are called on up to ``_GATE_ROWS`` stacked rows at a time: the sampled
        rows once per grid point of a chunk. ``message`` counts the rows left
        out (their probabilities sum to zero), None when there are none.
        """
        gates = self.model.pr_estimators_
        n_gates = len(gates)
        cluster_idx = [int(i) for i in np.ravel(self.model.cluster_features_index_)]
        n_rows = XX.shape[0]
        if n_rows == 0:
            raise ValueError("The split has no rows to weigh the experts with.")
        # The gating columns that each effect feature fills.
        columns = [[pos for pos, col in enumerate(cluster_idx) if col == fidx]
                   for fidx in features_idx]
        gating = [bool(cols) for cols in columns]
        shape = _cell_shape(grids, gating)
        n_cells = int(np.prod(shape))

        base = XX[:, cluster_idx]
        weights = np.zeros((n_cells, n_gates))
        left_out = np.zeros(n_rows, dtype=bool)
        cells_with_left_out = np.zeros(n_cells, dtype=bool)
        chunk = max(1, _GATE_ROWS // n_rows)
        for start in range(0, n_cells, chunk):
            cells = np.arange(start, min(start + chunk, n_cells))
            n_chunk = len(cells)
            positions = np.unravel_index(cells, shape)
            # Stacked row r * n_chunk + c is sampled row r at the chunk's grid point c. The
            # matrix is filled column by column in column-major layout, the layout that
            # selecting the gating columns of the sampled rows gives: each gate then sees
            # its input laid out as it would for one grid point alone.
            stacked = np.empty((n_rows * n_chunk, base.shape[1]), dtype=base.dtype, order="F")
            for pos in range(base.shape[1]):
                stacked[:, pos] = np.repeat(base[:, pos], n_chunk)
            for axis, cols in enumerate(columns):
                for pos in cols:
                    stacked[:, pos] = np.tile(grids[axis][positions[axis]], n_rows)
            P = np.empty((n_gates, n_rows, n_chunk))
            for k, (_, gate) in enumerate(gates.items()):
                P[k] = np.asarray(gate.predict_proba(stacked))[:, -1].reshape(n_rows, n_chunk)
            # Each row's probabilities normalised to sum to 1; rows whose sum is zero are
            # left out of their grid point's mean.
            sums = P[0].copy()
            for k in range(1, n_gates):
                sums += P[k]
            keep = np.isfinite(sums) & (sums > 0)
            if keep.all():
                kept = np.full(n_chunk, n_rows)
                shares = P / sums
            else:
                kept = keep.sum(axis=0)
                if np.any(kept == 0):
                    raise ValueError("The gate probabilities of every sampled row sum to zero "
                                     "at a grid point; the experts cannot be weighed there.")
                shares = P / np.where(keep, sums, 1.0)
                shares[:, ~keep] = 0.0
                left_out |= ~keep.all(axis=1)
                cells_with_left_out[cells] = ~keep.all(axis=0)
            weights[cells] = (np.add.reduce(shares, axis=1) / kept).T

        message = None
        if left_out.any():
            affected = np.broadcast_to(cells_with_left_out.reshape(shape),
                                       tuple(len(grid) for grid in grids))
            message = ("%d of the %d sampled rows have gate probabilities that sum to zero at "
                       "%d of the %d grid points; they are left out of the gating weights there."
                       % (int(left_out.sum()), n_rows, int(affected.sum()), affected.size))
        return weights.reshape(shape + (n_gates,)), message

    # -- local expert weights --------------------------------------------------------------

    @check_types
    def run_local_expertmix_weights(self, dataset: str = "test", sample_index: int = 0):
        """Calculate and visualize expert weights for a specific sample.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default "test"
            The data split to use.
        sample_index : int, default 0
            The position of the sample in that split; negative counts from the
            end.

        Returns
        -------
        ValidationResult
            - key: "interpret_local_expertmix_weights"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the input parameters
            - value: the expert names, weights, feature names and values:
              {"name", "weight", "feature_name", "feature_value"}
            - options: a bar plot with the experts on the x-axis and their
              weights on the y-axis

        Raises
        ------
        TypeError
            ``dataset`` is not a str or ``sample_index`` not an int (a bool is
            refused).
        IndexError
            ``sample_index`` lies outside the split.

        Examples
        --------
        >>> result = ts.interpret_local_expertmix_weights(sample_index=3)
        >>> result.plot()
        """
        inputs = {"dataset": dataset, "sample_index": sample_index}
        X = np.asarray(self.dataset.get_X_y_data(dataset=dataset)[0])
        check_sample_index(dataset, X.shape[0], sample_index)
        feature_values = X[[sample_index]]
        weight, expert_name = self.model.get_pr_weight(X=feature_values)
        res_value = {"name": expert_name, "weight": np.ravel(weight),
                     "feature_name": self.dataset.feature_names,
                     "feature_value": np.ravel(feature_values)}
        chart = mc.barplot(x=expert_name, y=weight)
        chart.set_title("Weights for " + dataset + " Data with Index " + "%d" % sample_index)
        chart.set_xaxis(axis_name="Cluster ID")
        chart.set_yaxis(axis_name="Weights")
        chart.set_tooltip(precision=4)
        return ValidationResult(key="interpret_local_expertmix_weights", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=res_value,
                                options=chart.render())

    # -- cluster analysis ------------------------------------------------------------------

    @check_types
    def run_cluster_analysis(self, dataset: str = "test", metric: str = None):
        """Analyze and summarize characteristics of mixture-of-experts clusters.

        Every row of the split goes to the model's nearest cluster centre (in
        the scaled space of the clustering features; the lower cluster number
        on a tie). The model's predictions are scored on each cluster's rows
        and set against the score on all rows.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default "test"
            The data split to use.
        metric : str, default None
            The metric: "MSE", "MAE" or "R2" for regression; "ACC", "AUC",
            "F1", "LogLoss" or "Brier" for classification. None takes "MSE"
            for regression and "AUC" for classification.

        Returns
        -------
        ValidationResult
            - key: "interpret_cluster_analysis"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the input parameters
            - value: dict from the cluster number to {"score": the metric on
              the cluster's rows (NaN without rows), "size": the number of
              rows, "center": the cluster's centre, "data_info": the record
              for the data set's drift test, {"dataset1", "dataset2",
              "sample_idx1" (the cluster's rows), "sample_idx2" (the other
              rows), "name1" ("Cluster-<number>"), "name2" ("Remaining")}}
            - table: one row per cluster with the metric and "Size"
            - options: {"cluster_performance": Bar plot visualizing the
              performance scores of final MOE model against each cluster.}
              The worst cluster comes first; a dashed line marks the score on
              all rows, and the cluster sizes stand below.

        Raises
        ------
        TypeError
            ``dataset`` is not a str, ``metric`` neither a str nor None.
        ValueError
            "Invalid metric name encountered." for an unknown metric name.

        Examples
        --------
        >>> result = ts.interpret_expertmix_cluster_analysis(metric="MAE")
        >>> ts.diagnose_shift_check(**result.value[0]["data_info"])
        """
        inputs = {"dataset": dataset, "metric": metric}
        if metric is None:
            if self.dataset.task_type == REGRESSION:
                metric = self.REGRESSION_METRIC_DEFAULT
            elif self.dataset.task_type == CLASSIFICATION:
                metric = self.CLASSIFICATION_METRIC_DEFAULT
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        score_sign, score_func, predict_func = get_scorer_funcs(self.model, metric)
        prediction = predict_func(X)
        y = np.asarray(y)
        if y.ndim == 2 and y.shape[1] == 1:
            y = y[:, 0]
        average_score = score_func(y, prediction, sample_weight=sample_weight)

        X_cluster = np.asarray(X)[:, self.model.cluster_features_index_]
        X_cluster_scaled = self.model.scaler_.transform(X_cluster)
        distances = pairwise_distances(X_cluster_scaled, self.model.centroids_scaled_,
                                       metric="euclidean")
        cluster_labels = np.argmin(distances, axis=1)

        res_value = {}
        for cluster_id in range(self.model.n_clusters):
            in_cluster_idx = np.flatnonzero(cluster_labels == cluster_id)
            out_cluster_idx = np.flatnonzero(cluster_labels != cluster_id)
            if in_cluster_idx.size:
                weights = (None if sample_weight is None
                           else np.asarray(sample_weight)[in_cluster_idx])
                cluster_score = score_func(y[in_cluster_idx], prediction[in_cluster_idx],
                                           sample_weight=weights)
            else:
                cluster_score = np.nan
            data_info = {"dataset1": dataset, "dataset2": dataset,
                         "sample_idx1": [int(i) for i in in_cluster_idx],
                         "sample_idx2": [int(i) for i in out_cluster_idx],
                         "name1": "Cluster-%d" % cluster_id, "name2": "Remaining"}
            res_value[cluster_id] = {"score": cluster_score, "size": int(in_cluster_idx.size),
                                     "center": self.model.centroids_[cluster_id],
                                     "data_info": data_info}

        res_table = pd.DataFrame(
            {cluster_id: {metric: record["score"], "Size": record["size"]}
             for cluster_id, record in res_value.items()},
            index=[metric, "Size"], dtype=float).T
        scores = res_table[metric].to_numpy(dtype=float)
        argidx = np.argsort(scores) if score_sign > 0 else np.argsort(scores)[::-1]
        ticks = ["%d" % cluster_id for cluster_id in res_table.index[argidx]]

        options_up = mc.barplot(x=ticks, y=scores[argidx])
        options_up.set_tooltip(precision=4)
        options_up.set_xaxis(show=False)
        options_up.set_yaxis(axis_name=metric)
        options_up.add_hline(y=average_score, line_type="dashed", color="red")
        options_down = mc.barplot(x=ticks, y=res_table["Size"].to_numpy(dtype=float)[argidx])
        options_down.set_tooltip(precision=4)
        options_down.set_xaxis(axis_name="Cluster ID")
        options_down.set_yaxis(axis_name="Size")
        figure = mc.SubPlots([options_up, options_down], subplots_grid=[10, 10],
                             subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
        figure.set_title("Cluster Performance")
        options_all = {"cluster_performance": figure.render()}
        return ValidationResult(key="interpret_cluster_analysis", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=res_value,
                                table=res_table, options=options_all)
