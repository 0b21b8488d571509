"""Feature selection by the permutation importance of a boosted-tree model."""

import importlib

import numpy as np
import pandas as pd

from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["FeatureSelectBoostshuffle"]

NO_POSITIVE_IMPORTANCE = ("No feature has a positive permutation importance: shuffling any one "
                          "feature does not lower the model's score, so no feature is selected.")

# Module attributes loaded on first use: XGBoost and scikit-learn's inspection
# module take a noticeable time to import.
_LAZY = {
    "TrXGBRegressor": "trelvo.models.xgb_models",
    "TrXGBClassifier": "trelvo.models.xgb_models",
    "permutation_importance": "sklearn.inspection",
}


def __getattr__(name):
    if name not in _LAZY:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module(_LAZY[name]), name)
    globals()[name] = value
    return value


def _lazy(name):
    """The module attribute ``name``, loaded on first use."""
    return globals()[name] if name in globals() else __getattr__(name)


def _model_inputs(X):
    """``X`` as numbers for the boosted-tree model, one column per feature.

    A matrix of numbers is used as it is. A matrix holding text (a text
    categorical feature) has each text column replaced by its category codes,
    as the residual cluster test prepares the inputs of its proximity forest,
    so that shuffling a column still shuffles one feature.
    """
    if np.asarray(X).dtype.kind in "biuf":
        return X
    from trelvo.testsuite.diagnose.error_groups import _forest_inputs

    return _forest_inputs(X)[0]


class FeatureSelectBoostshuffle:
    """Feature selection by the permutation importance of an XGBoost model (depth-2 trees)."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_boostshuffle"

    @check_types
    def run(self, dataset: str = "train", n_repeats: int = 10, threshold: float = 0.1,
            random_state: int = 0):
        """Select features by their share of the permutation importance of a boosted-tree model.

        An XGBoost model with trees of depth 2 (500 trees; a regressor or a
        binary classifier by the data set's task type) is fitted on the
        partition, and scikit-learn's ``permutation_importance`` measures how
        much the model's own score on the same rows drops when each feature is
        shuffled. The mean drops, with negative ones counted as 0, are turned
        into shares of their total, and every feature whose share exceeds
        ``threshold`` is selected. A text categorical feature enters the model
        as its category codes, one column per feature.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="train"
            The partition to fit and measure on.
        n_repeats : int, default=10
            How many times each feature is shuffled.
        threshold : float, default=0.1
            The share of the total importance that a feature must exceed to be
            selected (a share equal to it is not selected).
        random_state : int, default=0
            Seed of the shuffles.

        Returns
        -------
        ValidationResult
            - key: "data_fs_boostshuffle"
            - data: Name of the dataset used
            - inputs: Input parameters
            - value: Dictionary containing:

              - "selected": Names of the selected features, in the data set's
                feature order
              - "message": Present only when no feature has a positive mean
                importance: the shares are then all 0, nothing is selected,
                and this says why

            - table: The features with their normalised importance ("Name",
              "Importance", "Selected"), most important first; the row labels
              are the features' positions in the data set's feature order
            - options: A horizontal bar chart of the shares (least important
              at the top of the list, first bar) with the threshold as a
              dashed vertical line
        """
        import figvane as mc

        inputs = {"dataset": dataset, "n_repeats": n_repeats, "random_state": random_state,
                  "threshold": threshold}
        task_type = self.dataset.task_type
        if task_type == REGRESSION:
            model = _lazy("TrXGBRegressor")(max_depth=2, n_estimators=500)
        elif task_type == CLASSIFICATION:
            model = _lazy("TrXGBClassifier")(max_depth=2, n_estimators=500)
        else:
            raise ValueError("The task type of the data set must be %r or %r to fit a model, got %r."
                             % (REGRESSION, CLASSIFICATION, task_type))
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        if y is None:
            raise ValueError("The data set has no target; set one with set_target() before "
                             "selecting features.")
        X = _model_inputs(X)
        model.fit(X, y)
        importance = _lazy("permutation_importance")(estimator=model, X=X, y=np.ravel(y),
                                                     n_repeats=n_repeats,
                                                     random_state=random_state)

        clipped = np.clip(importance.importances_mean, 0, None)
        total = clipped.sum()
        message = None
        if total > 0:
            shares = clipped / total
            chosen = shares > threshold
        else:
            # Nothing to share out: report zero shares and select nothing.
            shares = np.zeros_like(clipped, dtype=np.float64)
            chosen = np.zeros(shares.shape, dtype=bool)
            message = NO_POSITIVE_IMPORTANCE

        names = list(self.dataset.feature_names)
        selected = [name for name, keep in zip(names, chosen) if keep]
        table = pd.DataFrame({"Name": names, "Importance": shares, "Selected": chosen})
        # A stable sort: features of equal importance keep the data set's order.
        table = table.sort_values("Importance", ascending=False, kind="mergesort")

        chart = mc.barplot(x=table["Name"].tolist()[::-1], y=table["Importance"].tolist()[::-1],
                           orient="horizontal")
        chart.add_vline(threshold, line_type="dashed", color="red")
        chart.set_tooltip(precision=4)
        chart.set_title("Feature Selection (XGB-PFI)")
        options = chart.render()

        value = {"selected": selected}
        if message is not None:
            value["message"] = message
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                value=value, options=options)
