"""Built-in gradient-boosting models around scikit-learn's classic gradient boosting.

The interpretation members come from the second base,
``FANOVATreeInterpretBase``; the wrappers add only their constructor and
``get_params``.
"""

from __future__ import annotations

from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

from trelvo.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from trelvo.models.wrappers.sklearn import TrSKLearnClassifier, TrSKLearnRegressor
from trelvo.utils.typecheck import check_types

__all__ = ["TrAdditivetreesRegressor", "TrAdditivetreesClassifier"]


def _ensemble_params(model, deep):
    params = {"name": model.name}
    params.update(model.estimator.get_params(deep=deep))
    return params


class TrAdditivetreesRegressor(TrSKLearnRegressor, FANOVATreeInterpretBase):
    """Gradient-boosting regressor (one regression tree per boosting stage).

    Parameters
    ----------
    name : str or None, default None
        The model's name.
    *args, **kwargs
        Passed to scikit-learn's ``GradientBoostingRegressor`` (``max_depth``,
        ``n_estimators``, ...); unset ones keep scikit-learn's defaults.
        The model is interpreted (``interpret``) only with trees of depth two at
        most: pass ``max_depth=2`` (scikit-learn's default is 3).
    """

    @check_types
    def __init__(self, name: str = None, *args, **kwargs):
        estimator = GradientBoostingRegressor(*args, **dict(kwargs))
        super().__init__(name=name, estimator=estimator)

    def get_params(self, deep=True):
        """``name`` and the ensemble's own parameters (``max_depth`` among them)."""
        return _ensemble_params(self, deep)


class TrAdditivetreesClassifier(TrSKLearnClassifier, FANOVATreeInterpretBase):
    """Gradient-boosting binary classifier (one regression tree per boosting stage).

    Parameters
    ----------
    name : str or None, default None
        The model's name.
    *args, **kwargs
        Passed to scikit-learn's ``GradientBoostingClassifier`` (``max_depth``,
        ``n_estimators``, ...); unset ones keep scikit-learn's defaults.
        The model is interpreted (``interpret``) only with trees of depth two at
        most: pass ``max_depth=2`` (scikit-learn's default is 3).
    """

    @check_types
    def __init__(self, name: str = None, *args, **kwargs):
        estimator = GradientBoostingClassifier(*args, **dict(kwargs))
        super().__init__(name=name, estimator=estimator)

    def get_params(self, deep=True):
        """``name`` and the ensemble's own parameters (``max_depth`` among them)."""
        return _ensemble_params(self, deep)
