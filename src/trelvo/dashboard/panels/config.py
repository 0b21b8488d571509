"""Model types offered by the dashboard, their classes and their parameter forms.

- ``MODEL_NAME_GENERAL``: model-type key -> display name;
- ``MODEL_NAME_DICT``: model-type key -> [regression class name, classification class name];
- ``MODEL_DICT``: class name -> model class, imported when first looked up, so
  that loading this module loads no learning library;
- ``MODEL_PARAM_DICT``: class name -> parameter key -> descriptor {"default",
  "type", "info", "label"}. Numeric defaults are texts ("100", "0.1"); "info" is
  {"step", "min", "max"} for a number and the list of choices for a choice;
  "None" means no value. The monotone-capable classes (XGBoost, LightGBM and
  the mixture of experts) end with the two feature lists "mono_increasing_list"
  and "mono_decreasing_list", whose choices the panels fill with the data
  set's features.
"""

from __future__ import annotations

import importlib
from collections.abc import Mapping

__all__ = ["MODEL_NAME_GENERAL", "MODEL_NAME_DICT", "MODEL_DICT", "MODEL_PARAM_DICT"]

MODEL_NAME_GENERAL = {
    "glm": "GLM",
    "tree": "Decision Tree",
    "gbm": "Gradient Boosting",
    "xgboost": "XGBoost",
    "lgbm": "LightGBM",
    "catboost": "CatBoost",
    "rf": "Random Forest",
    "moe": "Mixture of Experts",
    "glmtreeboost": "GLM Tree Boosting",
    "branchnet": "Branchnet",
}

MODEL_NAME_DICT = {
    "glm": ["TrElasticNet", "TrLogisticRegression"],
    "tree": ["TrSplittreeRegressor", "TrSplittreeClassifier"],
    "gbm": ["TrAdditivetreesRegressor", "TrAdditivetreesClassifier"],
    "xgboost": ["TrXGBRegressor", "TrXGBClassifier"],
    "lgbm": ["TrLGBMRegressor", "TrLGBMClassifier"],
    "catboost": ["TrCatBoostRegressor", "TrCatBoostClassifier"],
    "rf": ["TrBaggedtreesRegressor", "TrBaggedtreesClassifier"],
    "moe": ["TrMoERegressor", "TrMoEClassifier"],
    "glmtreeboost": ["TrGLMTreeBoostRegressor", "TrGLMTreeBoostClassifier"],
    "branchnet": ["TrBranchnetRegressor", "TrBranchnetClassifier"],
}


class _ModelClasses(Mapping):
    """Class name -> class of ``trelvo.models``, imported on first lookup."""

    def __init__(self, names):
        self._names = tuple(names)

    def __getitem__(self, name):
        if name not in self._names:
            raise KeyError(name)
        return getattr(importlib.import_module("trelvo.models"), name)

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    def __repr__(self):
        return "MODEL_DICT(%s)" % ", ".join(self._names)


MODEL_DICT = _ModelClasses(name for pair in MODEL_NAME_DICT.values() for name in pair)


def _int(default, low, high, label=None):
    entry = {"default": default, "type": int, "info": {"step": 1, "min": low, "max": high}}
    if label:
        entry["label"] = label
    return entry


def _float(default, low, high, step, label=None):
    entry = {"default": default, "type": float, "info": {"step": step, "min": low, "max": high}}
    if label:
        entry["label"] = label
    return entry


def _choice(default, choices, label=None):
    entry = {"default": default, "type": str, "info": list(choices)}
    if label:
        entry["label"] = label
    return entry


def _features(label):
    return {"default": [], "type": list, "info": [], "label": label}


def _monotone():
    return {"mono_increasing_list": _features("Monotone Increasing Features"),
            "mono_decreasing_list": _features("Monotone Decreasing Features")}


def _boosting(depth="2"):
    return {
        "n_estimators": _int("100", 1, 5000, "Num of Estimators"),
        "max_depth": _int(depth, 1, 16, "Max Depth"),
        "learning_rate": _float("0.1", 0.0001, 1, 0.0001, "Learning Rate"),
    }


def _xgb():
    return {
        **_boosting(),
        "subsample": _float("1.0", 0.05, 1, 0.05, "Subsample"),
        "colsample_bytree": _float("1.0", 0.05, 1, 0.05, "Column Sample by Tree"),
        "min_child_weight": _float("1.0", 0, 1000, 0.1, "Min Child Weight"),
        "reg_alpha": _float("0.0", 0, 1000, 0.01, "L1 Regularization"),
        "reg_lambda": _float("1.0", 0, 1000, 0.01, "L2 Regularization"),
        "gamma": _float("0.0", 0, 1000, 0.01, "Min Split Loss"),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
        **_monotone(),
    }


def _lgbm():
    return {
        **_boosting(),
        "num_leaves": _int("None", 2, 4096, "Num of Leaves"),
        "subsample": _float("1.0", 0.05, 1, 0.05, "Subsample"),
        "subsample_freq": _int("0", 0, 100, "Subsample Frequency"),
        "colsample_bytree": _float("1.0", 0.05, 1, 0.05, "Column Sample by Tree"),
        "min_child_samples": _int("20", 1, 10000, "Min Child Samples"),
        "reg_alpha": _float("0.0", 0, 1000, 0.01, "L1 Regularization"),
        "reg_lambda": _float("0.0", 0, 1000, 0.01, "L2 Regularization"),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
        **_monotone(),
    }


def _catboost():
    return {
        **_boosting(),
        "l2_leaf_reg": _float("3.0", 0, 1000, 0.1, "L2 Leaf Regularization"),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
    }


def _forest():
    return {
        "n_estimators": _int("100", 1, 5000, "Num of Estimators"),
        "max_depth": _int("2", 1, 64, "Max Depth"),
        "min_samples_split": _int("2", 2, 10000, "Min Samples Split"),
        "min_samples_leaf": _int("1", 1, 10000, "Min Samples Leaf"),
        "max_features": _float("1.0", 0.01, 1, 0.01, "Max Features"),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
    }


def _moe():
    return {
        "n_clusters": _int("2", 1, 20, "Num of Experts"),
        **_boosting(),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
        **_monotone(),
    }


def _tree(criteria):
    return {
        "max_depth": _int("None", 1, 64, "Max Depth"),
        "criterion": _choice(criteria[0], criteria, "Criterion"),
        "min_samples_split": _int("2", 2, 10000, "Min Samples Split"),
        "min_samples_leaf": _int("1", 1, 10000, "Min Samples Leaf"),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
    }


def _gbm():
    return {
        **_boosting(depth="3"),
        "subsample": _float("1.0", 0.05, 1, 0.05, "Subsample"),
        "min_samples_leaf": _int("1", 1, 10000, "Min Samples Leaf"),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
    }


def _glmtreeboost():
    return {
        **_boosting(depth="1"),
        "reg_lambda": _float("1.0", 0, 1000, 0.01, "L2 Regularization"),
        "n_bins": _int("32", 2, 256, "Num of Bins"),
        "min_samples_leaf": _int("20", 1, 10000, "Min Samples Leaf"),
        "val_ratio": _float("0.2", 0.05, 0.5, 0.05, "Validation Ratio"),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
    }


def _branchnet():
    # The network's boosted GLM tree keeps depth 1; the other boosting settings reach it.
    return {
        "n_estimators": _int("100", 1, 5000, "Num of Estimators"),
        "learning_rate": _float("0.1", 0.0001, 1, 0.0001, "Learning Rate"),
        "nn_max_epochs": _int("200", 1, 10000, "Max Epochs"),
        "nn_lr": _float("0.0001", 0.000001, 1, 0.000001, "Network Learning Rate"),
        "nn_batch_size": _int("200", 1, 100000, "Batch Size"),
        "reg_mono": _float("0.1", 0, 1000, 0.01, "Monotonicity Penalty"),
        "val_ratio": _float("0.2", 0.05, 0.5, 0.05, "Validation Ratio"),
        "random_state": _int("0", 0, 2 ** 31 - 1, "Random State"),
        **_monotone(),
    }


MODEL_PARAM_DICT = {
    "TrElasticNet": {
        "alpha": _float("1.0", 0, 1000, 0.0001, "Alpha"),
        "l1_ratio": _float("0.5", 0, 1, 0.01, "L1 Ratio"),
        "max_iter": _int("1000", 1, 100000, "Max Iterations"),
        "tol": _float("0.0001", 0, 1, 0.0001, "Tolerance"),
    },
    "TrLogisticRegression": {
        "C": _float("1.0", 0.0001, 10000, 0.0001, "Inverse Regularization"),
        "penalty": _choice("l2", ["l2", "l1", "None"], "Penalty"),
        "solver": _choice("lbfgs", ["lbfgs", "liblinear", "saga"], "Solver"),
        "max_iter": _int("100", 1, 100000, "Max Iterations"),
    },
    "TrSplittreeRegressor": _tree(["squared_error", "friedman_mse", "absolute_error"]),
    "TrSplittreeClassifier": _tree(["gini", "entropy", "log_loss"]),
    "TrAdditivetreesRegressor": _gbm(),
    "TrAdditivetreesClassifier": _gbm(),
    "TrXGBRegressor": _xgb(),
    "TrXGBClassifier": _xgb(),
    "TrLGBMRegressor": _lgbm(),
    "TrLGBMClassifier": _lgbm(),
    "TrCatBoostRegressor": _catboost(),
    "TrCatBoostClassifier": _catboost(),
    "TrBaggedtreesRegressor": _forest(),
    "TrBaggedtreesClassifier": _forest(),
    "TrMoERegressor": _moe(),
    "TrMoEClassifier": _moe(),
    "TrGLMTreeBoostRegressor": _glmtreeboost(),
    "TrGLMTreeBoostClassifier": _glmtreeboost(),
    "TrBranchnetRegressor": _branchnet(),
    "TrBranchnetClassifier": _branchnet(),
}
