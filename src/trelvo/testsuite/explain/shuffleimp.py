"""Permutation feature importance: the mean drop of a model's score when a feature is shuffled."""

from typing import Optional

import figvane as mc
import numpy as np
import pandas as pd
from sklearn.inspection import permutation_importance
from sklearn.utils import check_random_state

from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.arg_checks import check_binary_target
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["PFIExplainer"]

TITLE = "Permutation Feature Importance"


class PFIExplainer(TestBase):
    """Global feature importance by permutation of one feature at a time."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_shuffleimp"

    @staticmethod
    def _visualize(feature_names, feature_importance):
        """Horizontal bar chart of the importances, in the order given (the last bar on top)."""
        chart = mc.barplot(x=feature_names, y=feature_importance, orient="horizontal")
        chart.set_title(TITLE)
        chart.set_tooltip(precision=4)
        return chart.render()

    @check_types
    def run(self, dataset: str = "test", sample_size: Optional[int] = 5000, n_repeats=10,
            random_state=0):
        """Permutation feature importance of every feature.

        Each feature's importance is the mean, over ``n_repeats`` random
        permutations of its column, of the drop of the model's own score
        (``model.score``: R2 for regression, accuracy for classification).
        Negative means (a shuffle that helps on average) are clipped to 0; the
        importances are not normalised.

        Parameters
        ----------
        dataset : str, default="test"
            The partition to evaluate on: "main", "train", "test" or another
            partition of the data set.
        sample_size : int or None, default=5000
            The largest number of rows used, at least 1; a larger partition is
            subsampled without replacement. None uses every row.
        n_repeats : int, default=10
            The number of permutations per feature, handed to scikit-learn's
            ``permutation_importance``.
        random_state : int, default=0
            The seed of every random draw: the row subsample (drawn first) and
            then the permutations. numpy's process-wide generator is not used.

        Returns
        -------
        ValidationResult
            - key: "explain_shuffleimp"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: {"Name": the feature names, "Importance": the clipped mean
              importances}, in data set order
            - table: a data frame of the columns "Name" and "Importance", one
              row per feature in data set order
            - options: a horizontal bar chart "Permutation Feature Importance",
              features in ascending order of importance (the largest last)

        Raises
        ------
        TypeError
            ``dataset`` not a str, or ``sample_size`` neither an int nor None;
            nothing is read.
        ValueError
            ``sample_size`` below 1, or a partition without target. Errors of
            ``get_X_y_data`` and of ``permutation_importance`` (a bad
            ``n_repeats`` or ``random_state``, a model that cannot be scored)
            reach the caller unchanged.

        Examples
        --------
        >>> result = ts.explain_shuffleimp(sample_size=1000, n_repeats=5)
        >>> result.table.sort_values("Importance", ascending=False)
        """
        inputs = {"dataset": dataset, "n_repeats": n_repeats, "random_state": random_state,
                  "sample_size": sample_size}
        if sample_size is not None and sample_size < 1:
            raise ValueError("sample_size must be at least 1 or None, got %d." % sample_size)
        check_binary_target(self.dataset, "Permutation feature importance")
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        if y is None:
            raise ValueError("Permutation importance needs the target; set it on the data set "
                             "first.")
        n_samples = X.shape[0]
        rng = check_random_state(random_state)
        if sample_size is not None and n_samples > sample_size:
            rows = rng.choice(n_samples, sample_size, replace=False)
        else:
            rows = np.arange(n_samples)
        pfi = permutation_importance(estimator=self.model, X=X[rows], y=np.asarray(y)[rows].ravel(),
                                     n_repeats=n_repeats, random_state=random_state)
        names = np.array(self.dataset.feature_names)
        importance = np.clip(np.asarray(pfi.importances_mean, dtype=float), 0, np.inf)
        order = np.argsort(importance, kind="stable")
        options = self._visualize(names[order], importance[order])
        value = {"Name": names, "Importance": importance}
        table = pd.DataFrame(value)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)
