"""The interpreter of functional-ANOVA models.

A functional-ANOVA model writes its prediction (in margin units for a
classifier) as an intercept plus main effects of single features and pairwise
interactions. It describes them in ``trelvo_effects_`` — "main_effect", keyed by
feature name, and "interaction", keyed by "<first> & <second>" in the data
set's column order, each entry holding "fidx", the effect's column positions —
and evaluates them with ``predict_effect(fidx=..., X=...)``: one value per row,
``fidx`` one position for a main effect, the two ascending positions for an
interaction.

``InterpretFANOVA`` serves every such model. Each effect is evaluated once per
call, on all rows at once by the model itself; nothing loops over rows here.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import figvane as mc
from trelvo.testsuite.interpret.fanova.anova_terms import AnovaTerms
from trelvo.testsuite.interpret.fanova.overall_effect_imp import GlobalEffectImportance
from trelvo.testsuite.interpret.fanova.overall_imp import GlobalFeatureImportance
from trelvo.testsuite.interpret.fanova.pointwise_imp import LocalFeatureImportance, prediction_title
from trelvo.testsuite.utils.arg_checks import check_sample_index
from trelvo.utils.constants import CLASSIFICATION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["InterpretFANOVA", "predict_rows", "shares"]

PAIR_JOIN = " & "


def predict_rows(model, task_type, X) -> np.ndarray:
    """The model's prediction of every row of ``X``: the class-1 probability for a classifier."""
    if task_type == CLASSIFICATION:
        return np.asarray(model.predict_proba(X))[:, 1]
    return np.ravel(model.predict(X))


def shares(values) -> np.ndarray:
    """``values`` divided by their sum; all zeros when the sum is zero or not finite."""
    values = np.asarray(values, dtype=float)
    total = values.sum()
    if not np.isfinite(total) or total <= 0:
        return np.zeros_like(values)
    return values / total


def _plain(value):
    """A feature value as a plain Python number or text, as stored results keep it."""
    return value.item() if isinstance(value, np.generic) else value


def _spread(values) -> float:
    """Variance of one effect over the rows, rows whose effect is missing left out."""
    values = np.asarray(values, dtype=float)
    finite = np.isfinite(values)
    if not finite.all():
        values = values[finite]
    return float(np.var(values)) if values.size else 0.0


class InterpretFANOVA(GlobalFeatureImportance, GlobalEffectImportance, AnovaTerms,
                      LocalFeatureImportance):
    """Effects, importances and local contributions of a functional-ANOVA model.

    Parameters
    ----------
    model : model object
        A fitted model with ``trelvo_effects_`` and ``predict_effect``.
    dataset : DataSet
        The data set whose splits are interpreted.
    """

    def __init__(self, model, dataset):
        self.model = model
        self.dataset = dataset

    # -- the model's effects -------------------------------------------------------------

    def _effect_table(self, kind):
        return (getattr(self.model, "trelvo_effects_", None) or {}).get(kind) or {}

    def _main_positions(self):
        """(name, column position) of every main effect, in the model's order."""
        names = list(self.dataset.feature_names)
        out = []
        for name, entry in self._effect_table("main_effect").items():
            fidx = entry.get("fidx") if isinstance(entry, dict) else None
            position = int(np.ravel(fidx)[0]) if fidx is not None else names.index(name)
            out.append((name, position))
        return out

    def _pair_positions(self):
        """(name, [first, second] column positions) of every interaction, in the model's order."""
        names = list(self.dataset.feature_names)
        out = []
        for name, entry in self._effect_table("interaction").items():
            fidx = entry.get("fidx") if isinstance(entry, dict) else None
            if fidx is None:
                fidx = [names.index(part) for part in name.split(PAIR_JOIN)]
            out.append((name, sorted(int(i) for i in np.ravel(fidx))))
        return out

    def get_main_effects(self):
        """The names of the model's main effects: one feature name each, in the model's order.

        Returns
        -------
        list of str
        """
        return [name for name, _ in self._main_positions()]

    def get_interactions(self):
        """The names of the model's pairwise interactions, "<first> & <second>", in the model's order.

        The first feature of a pair is the one that comes first in the data set.

        Returns
        -------
        list of str
        """
        return [name for name, _ in self._pair_positions()]

    def _each_effect(self, X):
        """(effect name, its value on every row of X) pairs, main effects first, then interactions."""
        for name, position in self._main_positions():
            yield name, np.ravel(self.model.predict_effect(fidx=position, X=X)).astype(float)
        for name, positions in self._pair_positions():
            yield name, np.ravel(self.model.predict_effect(fidx=positions, X=X)).astype(float)

    def _effect_values(self, X):
        """{effect name: its value on every row of X}, main effects first, then interactions."""
        return dict(self._each_effect(X))

    # -- hooks of the reports ------------------------------------------------------------

    def calculate_ei(self, X):
        """Effect importance: each effect's variance over the rows of ``X``, as shares of their sum.

        Returns (effect names as an array, importances), main effects first.
        """
        # One effect at a time: over many rows the effects held together would take
        # rows x effects floats.
        names, spreads = [], []
        for name, value in self._each_effect(X):
            names.append(name)
            spreads.append(_spread(value))
        return np.array(names, dtype=object), shares(spreads)

    def calculate_fi(self, X):
        """Feature importance: the variance of the feature's main effect plus half of that of
        each interaction it is in, as shares of their sum, in the data set's feature order.
        """
        names = list(self.dataset.feature_names)
        raw = np.zeros(len(names))
        for name, position in self._main_positions():
            raw[position] += _spread(self.model.predict_effect(fidx=position, X=X))
        for name, positions in self._pair_positions():
            half = 0.5 * _spread(self.model.predict_effect(fidx=positions, X=X))
            for position in positions:
                raw[position] += half
        return names, shares(raw)

    def predict_main_effect(self, X):
        """Main effect of every feature on every row of ``X`` (rows x features; 0 without one)."""
        X = np.asarray(X)
        out = np.zeros((X.shape[0], self.dataset.n_features))
        for name, position in self._main_positions():
            out[:, position] = np.ravel(self.model.predict_effect(fidx=position, X=X))
        return out

    def calculate_pointwise_imp(self, X):
        """Contributions of one sample (a 1-D row): each feature's main effect plus half of
        each of its interactions, so that the intercept plus the contributions give the
        model's margin. Returns (feature names, contributions, the model's prediction).
        """
        row = np.asarray(X).reshape(1, -1)
        names = list(self.dataset.feature_names)
        scores = np.zeros(len(names))
        for name, position in self._main_positions():
            scores[position] += float(np.ravel(self.model.predict_effect(fidx=position, X=row))[0])
        for name, positions in self._pair_positions():
            half = 0.5 * float(np.ravel(self.model.predict_effect(fidx=positions, X=row))[0])
            for position in positions:
                scores[position] += half
        prediction = predict_rows(self.model, self.dataset.task_type, row)
        return names, scores, prediction

    # -- local effect importance ---------------------------------------------------------

    @check_types
    def run_local_ei(self, dataset: str = "test", sample_index: int = 0):
        """Contribution of every effect of the model to one sample's prediction.

        Each main effect and pairwise interaction is evaluated at the sample;
        the intercept plus these contributions is the model's prediction (in
        margin units for a classifier). The chart lists the effects by
        ascending absolute contribution, the largest last, and its title gives
        the prediction and the actual target.

        Parameters
        ----------
        dataset : str, default "test"
            The split the sample comes from: "main", "train", "test" or the
            name of an extra split.
        sample_index : int, default 0
            Row position of the sample in that split; negative counts from
            the end.

        Returns
        -------
        ValidationResult
            key "interpret_local_ei"; value {"Name": effect names,
            "Importance": their contributions, "Values": the sample's value of
            a main effect's feature, or the list of the two values of an
            interaction's features}, main effects first; table with the
            columns "Name", "Values" and "Importance", one row per effect;
            options a horizontal bar chart.
        """
        inputs = {"dataset": dataset, "sample_index": sample_index}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        check_sample_index(dataset, np.shape(X)[0], sample_index)
        row = np.asarray(X)[sample_index].reshape(1, -1)
        target = np.ravel(y)[sample_index] if y is not None else np.nan
        values = self._effect_values(row)
        names = list(values)
        effects = np.array([float(v[0]) for v in values.values()])
        features = [_plain(row[0, position]) for _, position in self._main_positions()]
        features += [[_plain(row[0, position]) for position in positions]
                     for _, positions in self._pair_positions()]
        prediction = predict_rows(self.model, self.dataset.task_type, row)

        order = np.argsort(np.abs(effects), kind="stable")
        chart = mc.barplot(x=np.asarray(names, dtype=object)[order].tolist(), y=effects[order],
                           orient="horizontal")
        chart.set_title(prediction_title(prediction, target))
        chart.set_xaxis(axis_name="Contribution")
        chart.set_tooltip(precision=4)
        value = {"Name": names, "Importance": effects, "Values": features}
        table = pd.DataFrame({"Name": names, "Values": pd.Series(features, dtype=object),
                              "Importance": effects})
        return ValidationResult(key="interpret_local_ei", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=value,
                                table=table, options=chart.render())
