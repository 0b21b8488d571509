"""LIME explanation of one prediction: a local surrogate linear model around one sample."""

import figvane as mc
import numpy as np
import pandas as pd

from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.arg_checks import check_binary_target, check_sample_index
from trelvo.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["LIMEExplainer"]

TASK_TYPE_MESSAGE = ("The LIME explainer handles the task types 'Regression' and "
                     "'Classification', got %r.")


class LIMEExplainer(TestBase):
    """Explain one sample's prediction by a local surrogate linear model."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_lime"

    def partition_needs(self, arguments):
        """No need to check first: the target is not read, and the run checks ``sample_index``
        against the partition's rows."""
        return {}

    @staticmethod
    def _visualize(names, contributions, values, coefs):
        """Bar-and-stem chart: contribution bars, coefficient stems, the sample value on each bar.

        The inputs are already in chart order (the last bar on top). Each stem's
        category position is replaced by its bar's label, so that the stems
        stand at their bars whatever order the category axis is drawn in.
        """
        chart = mc.barstemplot(x=names, y=contributions, value=values, stem_value=coefs)
        labels = None
        for series in chart.series:
            if series["type"] == "bar":
                labels = series["x_value"]
            elif series["type"] == "line":
                for point in series["data"][:2]:
                    point[1] = labels[int(point[1])]
        chart.set_tooltip(precision=4)
        return chart.render()

    @check_types
    def run(self, dataset: str = "test", sample_index: int = 0, centered=True,
            random_state: int = 0):
        """Explain one prediction by LIME's local surrogate linear model.

        The split is both the surrogate's training data and the source of the
        explained sample. Numerical features are perturbed on their own scale
        (no discretisation); features of the categorical type are perturbed
        as categories and enter the surrogate as the indicator of being equal
        to the sample's value. Every feature that is not categorical is
        treated as numerical by the sampler. At most ten features are
        explained (LIME's default); the others get coefficient 0. The
        surrogate's weights, fitted on standardised features, are divided by
        the feature's standard deviation, so that the coefficients are per
        unit of the feature itself. For classification the explained output
        is the probability of class 1.

        Parameters
        ----------
        dataset : str, default="test"
            The partition to explain in: "main", "train", "test" or another
            partition of the data set.
        sample_index : int, default=0
            The row position of the explained sample in that partition; a
            negative position counts from the end.
        centered : bool, default=True
            Whether the values that the coefficients multiply are centred: a
            non-categorical feature's value minus the partition's mean, and for
            a categorical feature 1 minus the share of rows equal to the
            sample's value. Not centred: the raw value, and 1 for a
            categorical feature.
        random_state : int, default=0
            The seed of LIME's perturbation sampling, the one random draw of
            the call; the same seed on the same partition, sample and model
            gives the same result. numpy's process-wide generator is not used.

        Returns
        -------
        ValidationResult
            - key: "explain_lime"
            - data: the data set's name
            - model: the model's name
            - inputs: the arguments of the call
            - value: {"Name": the feature names, "Value": the sample's values
              (never centred), "Contribution": coefficient times the (centred)
              value, "Coefficient": the surrogate's coefficient per unit of the
              feature}, arrays in data set order
            - table: a data frame of those four columns, one row per feature in
              data set order
            - options: a bar-and-stem chart of the contributions (bars, with
              the sample's value written on each) and the coefficients
              (stems), features in ascending order of absolute contribution
              (the largest last)

        Raises
        ------
        TypeError
            ``dataset`` not a str, or ``sample_index`` or ``random_state`` not
            an int (a bool or a numpy integer included); nothing is read.
        IndexError
            ``sample_index`` outside the partition's rows.
        ValueError
            A data set whose task type is neither regression nor
            classification.

        Examples
        --------
        >>> result = ts.explain_lime(dataset="test", sample_index=3)
        >>> result.table
        """
        from lime.lime_tabular import LimeTabularExplainer

        inputs = {"centered": centered, "dataset": dataset, "random_state": random_state,
                  "sample_index": sample_index}
        check_binary_target(self.dataset, "LIME")
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        check_sample_index(dataset, X.shape[0], sample_index)
        task_type = self.dataset.task_type
        mode, predict_func = None, None
        if task_type == REGRESSION:
            mode, predict_func = "regression", self.model.predict
        elif task_type == CLASSIFICATION:
            mode, predict_func = "classification", self.model.predict_proba

        sample = X[sample_index]
        feature_names = self.dataset.feature_names
        feature_types = self.dataset.feature_types
        categorical_features = [feature_names.index(name)
                                for name, ftype in zip(feature_names, feature_types)
                                if ftype == CATEGORICAL]
        if mode is None:
            raise ValueError(TASK_TYPE_MESSAGE % (task_type,))

        explainer = LimeTabularExplainer(X, mode=mode, feature_names=feature_names,
                                         discretize_continuous=False,
                                         categorical_features=categorical_features,
                                         random_state=random_state, verbose=False)
        explanation = explainer.explain_instance(sample, predict_func)
        pairs = explanation.local_exp[1]

        n_features = len(feature_names)
        coef = np.zeros(n_features)
        positions = [pair[0] for pair in pairs]
        weights = [pair[1] for pair in pairs]
        for pos, weight in zip(positions, weights):
            coef[pos] = weight / explainer.scaler.scale_[pos]

        feature_value_lime = np.array(sample, dtype=float, copy=True)
        # LIME samples every feature outside ``categorical_features`` as a number,
        # so those follow the numerical rule whatever their declared type.
        categorical_set = set(categorical_features)
        for i in range(n_features):
            if i not in categorical_set:
                if centered:
                    feature_value_lime[i] = sample[i] - explainer.scaler.mean_[i]
            elif centered:
                feature_value_lime[i] = 1 - np.mean((X[:, i] - sample[i]) == 0)
            else:
                feature_value_lime[i] = 1
        feature_contribution = coef * feature_value_lime

        names = np.array(feature_names)
        sort_index = np.argsort(np.abs(feature_contribution))
        options = self._visualize(names=names[sort_index].tolist(),
                                  contributions=feature_contribution[sort_index],
                                  values=np.asarray(sample)[sort_index],
                                  coefs=coef[sort_index])

        value = {"Name": names, "Value": np.array(sample, copy=True),
                 "Contribution": feature_contribution, "Coefficient": coef}
        table = pd.DataFrame(value)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)
