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


def _column_name(dataset, given, setting: str) -> str:
    """``given``, or when it is None the data set's own ``setting`` (a column name).

    ValueError when neither names a column.
    """
    if given is not None:
        return given
    if getattr(dataset, setting) is None:
        raise ValueError("%s is not specified and dataset also does not set %s" % (setting, setting))
    return getattr(dataset, setting)


def _stored_column(dataset, X, column: str, what: str):
    """(table of the first sample equal to X, position of ``column``).

    ValueError naming ``what`` when no sample of the data set equals X.
    """
    request = pd.DataFrame(X)
    for data_name in dataset.get_data_list():
        features = dataset.get_X_y_data(dataset=data_name)[0]
        if not request.equals(pd.DataFrame(features)):
            continue
        table = dataset.get_data(dataset=data_name, active_sample=True, active_feature=False)
        return table, dataset.all_feature_names.index(column)
    raise ValueError("%s for this X not available." % what)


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
        self.prediction_name = _column_name(dataset, prediction_name, "prediction_name")
        self.is_fitted_ = True

    def _predict(self, X):
        table, position = _stored_column(self.dataset, X, self.prediction_name, "Prediction")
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
        self.prediction_proba_name = _column_name(dataset, prediction_proba_name,
                                                  "prediction_proba_name")
        self.is_fitted_ = True
        # An array, not a list: scikit-learn's scorers and partial dependence look
        # the positive class up in ``classes_`` element by element.
        self.classes_ = np.array([0, 1])

    def _predict_proba(self, X):
        table, position = _stored_column(self.dataset, X, self.prediction_proba_name,
                                         "Prediction proba")
        p = table[:, [position]]
        return np.hstack([1 - p, p])
