"""Kernel SHAP explanation of one prediction against a sampled or single-row background."""

import logging
from typing import Optional

import figvane as mc
import numpy as np
import pandas as pd

from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.arg_checks import check_binary_target, check_rows, check_sample_index
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["SHAPExplainer"]

TASK_TYPE_MESSAGE = ("The SHAP explainer handles the task types 'Regression' and "
                     "'Classification', got %r.")

logging.getLogger("shap").setLevel(logging.WARNING)


def _class_one(values, n_features):
    """The class-1 contributions out of a per-class result of ``shap_values``.

    The library has returned either a list of per-class vectors or an array
    of features by classes (older releases: classes by features).
    """
    if isinstance(values, list):
        return np.asarray(values[1], dtype=float).reshape(-1)
    values = np.asarray(values, dtype=float)
    if values.ndim == 2 and values.shape[0] == n_features:
        return values[:, 1]
    return values.reshape(-1, n_features)[1]


class SHAPExplainer(TestBase):
    """Explain one sample's prediction by Kernel SHAP contributions."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_shap"

    def partition_needs(self, arguments):
        """No need to check first: the target is not read, and the run checks the sample
        indices and the baseline's rows."""
        return {}

    @staticmethod
    def _visualize(names, effects, values):
        """Bar-and-stem chart of the contributions, the sample value written on each bar."""
        chart = mc.barstemplot(x=names, y=effects, value=values)
        chart.set_tooltip(precision=4)
        return chart.render()

    @check_types
    def run(self, dataset: str = "test", sample_index: int = 0, baseline_dataset: str = "train",
            baseline_sample_index: Optional[int] = None, baseline_sample_size: int = 500,
            random_state: int = 0):
        """Explain one prediction by its Kernel SHAP contributions.

        Each feature's contribution is its Shapley value for the model output
        of the sample, measured against a background: a sample of at most
        ``baseline_sample_size`` rows of ``baseline_dataset``, or the single
        row ``baseline_sample_index`` of it (baseline SHAP). The contributions
        add up to the sample's output minus the mean output over the
        background. Every feature is estimated (no feature is pre-selected
        and set to 0); up to eleven features every coalition is enumerated
        and the values are exact. For classification the explained output is
        the probability of class 1.

        Parameters
        ----------
        dataset : str, default="test"
            The partition that holds the explained sample: "main", "train",
            "test" or another partition of the data set.
        sample_index : int, default=0
            The row position of the explained sample in that partition; a
            negative position counts from the end.
        baseline_dataset : str, default="train"
            The partition the background is taken from; it may be ``dataset``.
        baseline_sample_index : int or None, default=None
            When given, the background is this one row of
            ``baseline_dataset``; None takes a sampled background.
        baseline_sample_size : int, default=500
            The largest number of background rows, used only when
            ``baseline_sample_index`` is None; a smaller partition is used whole.
        random_state : int, default=0
            The seed of numpy's process-wide generator, set before the
            background sample is drawn and again before the kernel samples
            its feature coalitions, in both background modes; the same seed
            gives the same background and the same contributions. Random
            draws made later in the process continue from that seed.

        Returns
        -------
        ValidationResult
            - key: "explain_shap"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: {"Name": the feature names, "Value": the sample's values,
              "Effect": the contributions}, arrays in data set order
            - table: a data frame of those three columns, one row per feature
              in data set order
            - options: a bar-and-stem chart of the contributions with the
              sample's value written on each bar, features in ascending order
              of absolute contribution (the largest last)

        Raises
        ------
        TypeError
            ``dataset`` or ``baseline_dataset`` not a str, ``sample_index`` or
            ``baseline_sample_size`` not an int, or ``baseline_sample_index``
            neither an int nor None (a bool or a numpy integer is refused
            everywhere); nothing is read.
        IndexError
            ``sample_index`` or ``baseline_sample_index`` outside its
            partition's rows.
        ValueError
            A data set whose task type is neither regression nor
            classification.

        Examples
        --------
        >>> result = ts.explain_shap(sample_index=3, baseline_sample_size=100)
        >>> result.table
        """
        import shap

        inputs = {"baseline_dataset": baseline_dataset,
                  "baseline_sample_index": baseline_sample_index,
                  "baseline_sample_size": baseline_sample_size, "dataset": dataset,
                  "random_state": random_state, "sample_index": sample_index}
        check_binary_target(self.dataset, "SHAP")
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        check_sample_index(dataset, X.shape[0], sample_index)
        sample = X[sample_index]
        n_features = X.shape[1]
        if baseline_dataset == dataset:
            B = X  # one partition read once; neither side is changed below
        else:
            B, _, _ = self.dataset.get_X_y_data(dataset=baseline_dataset)
        if baseline_sample_index is not None:
            check_sample_index(baseline_dataset, B.shape[0], baseline_sample_index,
                               "baseline_sample_index")
            background = B[baseline_sample_index]
        else:
            check_rows(baseline_dataset, B.shape[0], "the SHAP baseline")
            np.random.seed(random_state)
            background = shap.maskers.Independent(B, max_samples=baseline_sample_size).data
        background = np.asarray(background).reshape(-1, n_features)

        feature_names = np.array(self.dataset.feature_names)
        task_type = self.dataset.task_type
        if task_type == REGRESSION:
            predict_func = self.model.predict
        elif task_type == CLASSIFICATION:
            predict_func = self.model.predict_proba
        else:
            raise ValueError(TASK_TYPE_MESSAGE % (task_type,))

        explainer = shap.KernelExplainer(model=predict_func, data=background,
                                         feature_names=feature_names)
        # The kernel draws its feature coalitions from the process-wide generator.
        np.random.seed(random_state)
        # No feature selection before the regression: the library's default
        # keeps at most ten features and gives every other one exactly 0, even
        # when every coalition is enumerated.
        values = explainer.shap_values(sample, silent=True, l1_reg=False)
        if task_type == CLASSIFICATION:
            effects = _class_one(values, n_features)
        else:
            effects = np.asarray(values, dtype=float).reshape(-1)

        sort_index = np.argsort(np.abs(effects))
        options = self._visualize(names=feature_names[sort_index].tolist(),
                                  effects=effects[sort_index],
                                  values=np.asarray(sample)[sort_index])
        value = {"Name": feature_names, "Value": np.array(sample, copy=True), "Effect": effects}
        table = pd.DataFrame(value)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)
