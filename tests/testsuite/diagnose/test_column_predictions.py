"""Every diagnostic gives the same result for a model whose outputs are (n, 1) columns."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from trelvo.models import TrSKLearnClassifier, TrSKLearnRegressor
from trelvo.testsuite.diagnose.error_groups import ErrorGroupsTest
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.robustness import RobustnessTest

GROUPS = dict(n_clusters=4, rf_n_estimators=10, rf_max_depth=3, n_repeats=2)
RESPONSES = ["abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb",
             "pi_width"]


def runs(metric):
    """Every diagnostic with its default metric and with ``metric``; every error-group response."""
    cases = [pytest.param(ReliabilityTest, {}, id="reliability"),
             pytest.param(RobustnessTest, {"n_repeats": 2}, id="robustness"),
             pytest.param(RobustnessTest, {"n_repeats": 2, "metric": metric},
                          id="robustness-" + metric),
             pytest.param(ErrorGroupsTest, dict(GROUPS, metric=metric),
                          id="error_groups-" + metric)]
    return cases + [pytest.param(ErrorGroupsTest, dict(GROUPS, response_type=r),
                                 id="error_groups-" + r) for r in RESPONSES]


class Reshaped:
    """A fitted model whose predictions (and class-1 probabilities) come in ``shape``."""

    def __init__(self, model, shape):
        self.model, self.shape, self.name = model, shape, model.name

    def predict(self, X):
        return np.reshape(self.model.predict(X), self.shape)

    def predict_proba(self, X):
        return np.reshape(self.model.predict_proba(X)[:, 1], self.shape)


@pytest.fixture(scope="module")
def column_regressor(regression_dataset):
    """A linear regression fitted on the (n, 1) target as the data set hands it out."""
    X, y, _ = regression_dataset.get_X_y_data(dataset="train")
    model = TrSKLearnRegressor(LinearRegression(), name="linear").fit(X, y)
    assert model.predict(X).shape == (len(X), 1)
    return model


@pytest.fixture(scope="module")
def classifier(classification_dataset):
    X, y, _ = classification_dataset.get_X_y_data(dataset="train")
    return TrSKLearnClassifier(LogisticRegression(), name="logistic").fit(X, y.ravel())


def comparable(result):
    value = dict(result.value)
    value.pop("cluster_pred_func", None)
    return result.table, value


def assert_same_result(got, expected):
    got_table, got_value = comparable(got)
    expected_table, expected_value = comparable(expected)
    pd.testing.assert_frame_equal(got_table, expected_table)
    np.testing.assert_equal(got_value, expected_value)


@pytest.mark.parametrize("test_class, kwargs", runs("MAE"))
def test_regressor_with_column_predictions(regression_dataset, column_regressor, test_class, kwargs):
    flat = Reshaped(column_regressor, (-1,))
    got = test_class(regression_dataset, column_regressor).run(**kwargs)
    assert_same_result(got, test_class(regression_dataset, flat).run(**kwargs))


@pytest.mark.parametrize("test_class, kwargs", runs("ACC"))
def test_classifier_with_column_outputs(classification_dataset, classifier, test_class, kwargs):
    """Labels from predict and class-1 probabilities from predict_proba, both as (n, 1)."""
    column = Reshaped(classifier, (-1, 1))
    got = test_class(classification_dataset, column).run(**kwargs)
    assert_same_result(got, test_class(classification_dataset, classifier).run(**kwargs))


def test_column_regressor_error_groups_find_the_planted_region(regression_dataset, column_regressor):
    res = ErrorGroupsTest(regression_dataset, column_regressor).run(**GROUPS)
    X, _, _ = regression_dataset.get_X_y_data(dataset="test")
    rows = res.value["clusters"][res.table.index[0]]["data_info"]["sample_idx1"]
    assert np.mean(X[rows, 0] > 0.5) > 0.5
