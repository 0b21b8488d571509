"""Where a model errs: its absolute residuals fitted by a shallow boosted model and interpreted."""

import numpy as np
import pandas as pd

import figvane as mc
from trelvo import DataSet
from trelvo.models import TrXGBRegressor
from trelvo.testsuite.base import TestBase
from trelvo.testsuite.utils.arg_checks import check_at_least
from trelvo.testsuite.interpret.fanova.base import InterpretFANOVA
from trelvo.testsuite.utils.score_utils import float_labels
from trelvo.utils.constants import CLASSIFICATION, REGRESSION
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["ErrorExplainer"]

RESIDUAL_NAME = "abs.res"
_OWN_SPLITS = ("main", "train", "test")


class ErrorExplainer(TestBase):
    """Residual interpretation: a depth-two boosted model of the absolute residuals."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_error_explainer"
        self.name = "Residual Interpretation"

    def _abs_residual(self, X, y):
        task_type = self.dataset.task_type
        if task_type == REGRESSION:
            prediction = self.model.predict(X)
        elif task_type == CLASSIFICATION:
            prediction = self.model.predict_proba(X)[:, 1]
        else:
            raise ValueError("The residuals need a regression or classification task, not %r."
                             % (task_type,))
        # text class labels as 1.0 (the greater label) and 0.0, as the scorers code them
        return np.abs(float_labels(np.ravel(y))[0] - np.ravel(prediction))

    @check_types
    def run(self, dataset: str = "test", n_estimators: int = 100, max_depth: int = 2,
            **xgb_kwargs):
        """Interpret the model's absolute residuals with a shallow boosted model.

        The absolute residual |y - prediction| of every sample of the split
        (for a classifier, against the class-1 probability) is fitted by an
        XGBoost regressor of depth two on the same features, weighted by the
        split's sample weights; that residual model is read into main effects
        and pairwise interactions, whose feature and effect importances show
        which features and which pairs the errors depend on. A new data set
        with the absolute residual as its target, and a test suite on it and
        the residual model, come back for further tests: its train split
        holds the rows the residual model was fitted on, its test split the
        other partition (train and test swap when ``dataset`` is "test"), so
        that its test diagnostics are out of sample.

        Parameters
        ----------
        dataset : str, default "test"
            The split whose residuals are modelled: "train" or "test" (or
            "main" or the name of an extra split).
        n_estimators : int, default 100
            The number of trees of the residual model.
        max_depth : int, default 2
            The depth of its trees (at most 2, so that it can be read into
            effects).
        **xgb_kwargs
            Further settings of the residual model (``TrXGBRegressor``).

        Returns
        -------
        ValidationResult
            - key: "diagnose_error_explainer"
            - data, model: the names of the data set and the model
            - inputs: {"dataset", "max_depth", "n_estimators", "xgb_kwargs"}
            - value: {"Model": the fitted residual model, "DataSet": the new
              data set, "TestSuite": the test suite on both, "Feature
              Importance": {"Name", "Importance"}, "Effect Importance":
              {"Name", "Importance"}}
            - options: {"feature_importance", "effect_importance"}: the two
              horizontal bar charts

        Examples
        --------
        >>> result = ts.diagnose_error_explainer()
        >>> result.value["Effect Importance"]
        >>> residual_suite = result.value["TestSuite"]
        >>> residual_suite.interpret_effects(features="x1")
        """
        inputs = {"dataset": dataset, "max_depth": max_depth, "n_estimators": n_estimators,
                  "xgb_kwargs": xgb_kwargs}
        check_at_least("n_estimators", n_estimators)
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        abs_residual = self._abs_residual(X, y)
        xgb_model = TrXGBRegressor(n_estimators=n_estimators, max_depth=max_depth, **xgb_kwargs)
        xgb_model.fit(X, abs_residual, sample_weight)
        xgb_model.extract_model_info(X=X, feature_names=self.dataset.feature_names,
                                     feature_types=self.dataset.feature_types)
        fanova = InterpretFANOVA(model=xgb_model, dataset=self.dataset)
        feature_names, feature_importance = fanova.calculate_fi(X=X)
        effect_names, effect_importance = fanova.calculate_ei(X=X)

        residual_name = self._residual_name()
        fitted, other = self._splits(dataset)
        xgb_ds = DataSet()
        train = self._load_data(data_name=fitted, residual_name=residual_name)
        test = self._load_data(data_name=other, residual_name=residual_name)
        data = pd.concat([train, test], axis=0)
        n_train, n_test = len(train), len(test)
        xgb_ds._set_raw_data(data)
        xgb_ds.set_train_idx(train_idx=np.arange(n_train))
        xgb_ds.set_test_idx(test_idx=np.arange(n_train, n_train + n_test))
        for data_name in self.dataset.get_data_list():
            if data_name in _OWN_SPLITS:
                continue
            df = self._load_data(data_name=data_name, residual_name=residual_name)
            xgb_ds.set_raw_extra_data(name=data_name, data=df)
        xgb_ds.set_target(residual_name)

        from trelvo import AuditBench

        xgb_ts = AuditBench(dataset=xgb_ds, model=xgb_model)
        res_value = {
            "Model": xgb_model,
            "DataSet": xgb_ds,
            "TestSuite": xgb_ts,
            "Feature Importance": {"Name": feature_names, "Importance": feature_importance},
            "Effect Importance": {"Name": effect_names, "Importance": effect_importance},
        }
        options_all = {}
        options_all["feature_importance"] = self._visualize(
            feature_names=feature_names, feature_importance=feature_importance,
            title="Feature Importance for Residual Model")
        options_all["effect_importance"] = self._visualize(
            feature_names=effect_names, feature_importance=effect_importance,
            title="Effect Importance for Residual Model")
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=res_value, options=options_all)

    @staticmethod
    def _splits(dataset):
        """(split for the new train part, split for its test part): the fitted rows first."""
        return ("test", "train") if dataset == "test" else ("train", "test")

    def _residual_name(self):
        names = set(self.dataset.feature_names)
        if RESIDUAL_NAME not in names:
            return RESIDUAL_NAME
        suffix = 1
        while "%s_%d" % (RESIDUAL_NAME, suffix) in names:
            suffix += 1
        return "%s_%d" % (RESIDUAL_NAME, suffix)

    def _load_data(self, data_name, residual_name):
        """The split's features and its absolute residuals, as one frame."""
        X, y, _ = self.dataset.get_X_y_data(dataset=data_name)
        abs_residual = self._abs_residual(X, y)
        features = pd.DataFrame(X, columns=self.dataset.feature_names)
        residual = pd.DataFrame(abs_residual.reshape(-1, 1), columns=[residual_name])
        return pd.concat([features, residual], axis=1)

    @staticmethod
    def _visualize(feature_names, feature_importance, title):
        order = np.argsort(np.abs(np.asarray(feature_importance, dtype=float)))
        names = np.asarray(feature_names, dtype=object)[order]
        values = np.asarray(feature_importance, dtype=float)[order]
        chart = mc.barplot(x=[str(n) for n in names], y=values, orient="horizontal")
        chart.set_title(title)
        chart.set_xaxis(axis_name="Importance")
        chart.set_tooltip(precision=4)
        return chart.render()
