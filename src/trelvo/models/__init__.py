"""Model wrappers, the model zoo and tuning.

The model classes are exported here and loaded on first use: importing
``trelvo.models`` loads no learning library, and ``trelvo.models.TrXGBRegressor``
loads XGBoost (and only XGBoost) when it is first read.
"""

from __future__ import annotations

import importlib

# Public name -> module that defines it.
_EXPORTS = {
    "TrXGBRegressor": "trelvo.models.xgb_models",
    "TrXGBClassifier": "trelvo.models.xgb_models",
    "TrLGBMRegressor": "trelvo.models.lgbm_models",
    "TrLGBMClassifier": "trelvo.models.lgbm_models",
    "TrCatBoostRegressor": "trelvo.models.catboost_models",
    "TrCatBoostClassifier": "trelvo.models.catboost_models",
    "TrMoERegressor": "trelvo.models.expertmix_models",
    "TrMoEClassifier": "trelvo.models.expertmix_models",
    "TrBaggedtreesRegressor": "trelvo.models.forest_models",
    "TrBaggedtreesClassifier": "trelvo.models.forest_models",
    "TrSKLearnRegressor": "trelvo.models.wrappers.sklearn",
    "TrSKLearnClassifier": "trelvo.models.wrappers.sklearn",
    "TrRegressor": "trelvo.models.wrappers.arbitrary",
    "TrClassifier": "trelvo.models.wrappers.arbitrary",
    "TrScoredRegressor": "trelvo.models.wrappers.scored",
    "TrScoredClassifier": "trelvo.models.wrappers.scored",
    "TrElasticNet": "trelvo.models.wrappers.builtin.linfit",
    "TrLogisticRegression": "trelvo.models.wrappers.builtin.linfit",
    "TrSplittreeRegressor": "trelvo.models.wrappers.builtin.splittree",
    "TrSplittreeClassifier": "trelvo.models.wrappers.builtin.splittree",
    "TrAdditivetreesRegressor": "trelvo.models.wrappers.builtin.additivetrees",
    "TrAdditivetreesClassifier": "trelvo.models.wrappers.builtin.additivetrees",
    "TrBranchnetRegressor": "trelvo.models.glmtree.branchnet",
    "TrBranchnetClassifier": "trelvo.models.glmtree.branchnet",
    "TrGLMTreeBoostRegressor": "trelvo.models.glmtree.glmtreeboost",
    "TrGLMTreeBoostClassifier": "trelvo.models.glmtree.glmtreeboost",
}

__all__ = list(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
