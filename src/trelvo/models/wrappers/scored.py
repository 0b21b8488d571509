"""Models of predictions that were computed elsewhere and stored in a data set.

``TrScoredRegressor`` answers predictions from a stored prediction column,
``TrScoredClassifier`` class probabilities from a stored probability column
(the probability of class 1). They answer only for feature matrices that the
data set itself holds: a request is compared with the data set's samples
("main", "train", "test", then its extra data sets) and the stored column of
the first equal one is returned. The data set is kept by reference and read
at every request, so the answers follow its current contents.

Both are fitted once built; ``fit`` (from the model base) leaves them unchanged.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.base import ClassifierMixin, RegressorMixin

from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor
from trelvo.utils.typecheck import check_types

__all__ = ["TrScoredRegressor", "TrScoredClassifier"]


def _stored_column(dataset, X, column: str):
    """(table of the first sample equal to X, position of ``column``), or None."""
    request = pd.DataFrame(X)
    for data_name in dataset.get_data_list():
        features = dataset.get_X_y_data(dataset=data_name)[0]
        if not request.equals(pd.DataFrame(features)):
            continue
        table = dataset.get_data(dataset=data_name, active_sample=True, active_feature=False)
        return table, dataset.all_feature_names.index(column)
    return None


class TrScoredRegressor(RegressorMixin, ModelBaseRegressor):
    """A regression model of stored predictions.

    Parameters
    ----------
    dataset : data set object
        The data set that holds the predictions as a column.
    prediction_name : str or None, default None
        The column of the predictions; None takes the data set's prediction
        column.
    name : str or None, default None
        The model's name.
    """

    @check_types
    def __init__(self, dataset, prediction_name: str = None, name: str = None):
        self.name = name
        self.dataset = dataset
        if prediction_name is not None:
            self.prediction_name = prediction_name
        elif dataset.prediction_name is None:
            raise ValueError("prediction_name is not specified and dataset also does not set "
                             "prediction_name")
        else:
            self.prediction_name = dataset.prediction_name
        self.is_fitted_ = True

    def _predict(self, X):
        found = _stored_column(self.dataset, X, self.prediction_name)
        if found is None:
            raise ValueError("Prediction for this X not available.")
        table, position = found
        return table[:, position]


class TrScoredClassifier(ClassifierMixin, ModelBaseClassifier):
    """A binary classification model of stored probabilities of class 1.

    Parameters
    ----------
    dataset : data set object
        The data set that holds the probabilities as a column.
    prediction_proba_name : str or None, default None
        The column of the probabilities of class 1; None takes the data set's
        prediction-probability column.
    name : str or None, default None
        The model's name.
    """

    @check_types
    def __init__(self, dataset, prediction_proba_name: str = None, name: str = None):
        self.name = name
        self.dataset = dataset
        if prediction_proba_name is not None:
            self.prediction_proba_name = prediction_proba_name
        elif dataset.prediction_proba_name is None:
            raise ValueError("prediction_proba_name is not specified and dataset also does not "
                             "set prediction_proba_name")
        else:
            self.prediction_proba_name = dataset.prediction_proba_name
        self.is_fitted_ = True
        # An array, not a list: scikit-learn's scorers and partial dependence look
        # the positive class up in ``classes_`` element by element.
        self.classes_ = np.array([0, 1])

    def _predict_proba(self, X):
        found = _stored_column(self.dataset, X, self.prediction_proba_name)
        if found is None:
            raise ValueError("Prediction proba for this X not available.")
        table, position = found
        p = table[:, [position]]
        return np.hstack([1 - p, p])
