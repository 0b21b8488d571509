"""Every tree reader on rows at and next to the model's own split values.

Inputs rounded to one decimal (as measurements are often stored) sit on the
splits that the libraries learn from them, and a float64 value and its
float32 rounding may lie on different sides of a split. Each reader must put
such rows where the library puts them: its records plus intercept, compared
as the reader declares (``FLOAT32``, ``RIGHT_INCLUDE``), and its fitted
effects give the library's raw output.
"""

import catboost
import lightgbm
import numpy as np
import pytest
import xgboost
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor,
                              RandomForestClassifier, RandomForestRegressor)

from trelvo.models.glmtree.glmtreeboost import TrGLMTreeBoostRegressor
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.additivetrees import (
    InterpretGBDTClassifier, InterpretGBDTRegressor)
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.baggedtrees import (
    InterpretRFClassifier, InterpretRFRegressor)
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.lightgbm import InterpretLGBM
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot
from trelvo.testsuite.interpret.fanova.tree_effects import as_compared
from trelvo.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import (
    InterpretBGLMTree)
from trelvo.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear

from .tree_helpers import records_margin

N_FEATURES = 8
NAMES = ["x%d" % j for j in range(N_FEATURES)]
TYPES = ["numerical"] * N_FEATURES
QUIET = dict(allow_writing_files=False, silent=True, thread_count=2, random_seed=0)
LGBM = dict(n_estimators=60, max_depth=2, num_leaves=4, verbose=-1, n_jobs=2,
            deterministic=True, force_row_wise=True)


def catboost_raw(model, X):
    return model.predict(X, prediction_type="RawFormulaVal")


def lightgbm_raw(model, X):
    return model.predict(X, raw_score=True)


def xgboost_raw(model, X):
    return model.predict(X, output_margin=True)


# (reader, model, target, the library's raw output, tolerance: XGBoost predicts in float32)
CASES = {
    "catboost-classifier": (InterpretCATBoost, lambda: catboost.CatBoostClassifier(
        iterations=60, depth=2, **QUIET), "label", catboost_raw, 1e-9),
    "catboost-regressor": (InterpretCATBoost, lambda: catboost.CatBoostRegressor(
        iterations=60, depth=2, **QUIET), "y", catboost_raw, 1e-9),
    "xgboost-classifier": (InterpretXGBoot, lambda: xgboost.XGBClassifier(
        n_estimators=60, max_depth=2, n_jobs=2, random_state=0), "label", xgboost_raw, 1e-5),
    "xgboost-regressor": (InterpretXGBoot, lambda: xgboost.XGBRegressor(
        n_estimators=60, max_depth=2, n_jobs=2, random_state=0), "y", xgboost_raw, 1e-5),
    "lightgbm-classifier": (InterpretLGBM, lambda: lightgbm.LGBMClassifier(**LGBM), "label",
                            lightgbm_raw, 1e-9),
    "lightgbm-regressor": (InterpretLGBM, lambda: lightgbm.LGBMRegressor(**LGBM), "y",
                           lightgbm_raw, 1e-9),
    "lightgbm-linear": (InterpretLGBMLinear, lambda: lightgbm.LGBMRegressor(
        linear_tree=True, **LGBM), "y", lightgbm_raw, 1e-9),
    "gradient-boosting-classifier": (InterpretGBDTClassifier, lambda: GradientBoostingClassifier(
        n_estimators=60, max_depth=2, random_state=0), "label",
        lambda m, X: m.decision_function(X), 1e-9),
    "gradient-boosting-regressor": (InterpretGBDTRegressor, lambda: GradientBoostingRegressor(
        n_estimators=60, max_depth=2, random_state=0), "y", lambda m, X: m.predict(X), 1e-9),
    "forest-classifier": (InterpretRFClassifier, lambda: RandomForestClassifier(
        n_estimators=30, max_depth=2, random_state=0), "label",
        lambda m, X: m.predict_proba(X)[:, 1], 1e-9),
    "forest-regressor": (InterpretRFRegressor, lambda: RandomForestRegressor(
        n_estimators=30, max_depth=2, random_state=0), "y", lambda m, X: m.predict(X), 1e-9),
    "glm-tree": (InterpretBGLMTree, lambda: TrGLMTreeBoostRegressor(
        max_depth=1, n_estimators=20, random_state=0), "y", lambda m, X: m.predict(X), 1e-9),
}


@pytest.fixture(scope="module")
def data():
    """The first eight breast-cancer features rounded to 0.1, the class and a regression
    target with a step on the third feature."""
    X, label = load_breast_cancer(return_X_y=True)
    X = np.round(X[:, :N_FEATURES], 1)
    y = X[:, 0] + X[:, 1] * (X[:, 2] > 80.0)
    return X, {"label": label, "y": y}


def split_values(records):
    """(feature, value) of every finite bound of the records."""
    return sorted({(int(key[1:]), value) for record in records
                   for key, bounds in record["splits"].items() for value in bounds.values()
                   if np.isfinite(value)})


def rows_next_to(cuts, X):
    """Five rows per split: its feature on the value, one float64 step and one float32
    step either side of it; the other features those of the first row."""
    rows = np.repeat(X[:1], 5 * len(cuts), axis=0)
    for i, (feature, value) in enumerate(cuts):
        single = np.float32(value)
        near = (value, np.nextafter(value, -np.inf), np.nextafter(value, np.inf),
                float(np.nextafter(single, np.float32(-np.inf))),
                float(np.nextafter(single, np.float32(np.inf))))
        rows[5 * i:5 * i + 5, feature] = near
    return rows


@pytest.mark.parametrize("case", sorted(CASES))
def test_rows_next_to_every_split_fall_where_the_library_puts_them(case, data):
    reader_class, make, target, raw, tolerance = CASES[case]
    X, targets = data
    model = make().fit(X, targets[target])
    fitted = reader_class(model=model, feature_names=NAMES, feature_types=TYPES).fit(X)
    leaves, intercept = fitted._leaf_flatting()
    cuts = split_values(leaves)
    assert len(cuts) >= 3
    rows = rows_next_to(cuts, X)
    expected = np.asarray(raw(model, rows), dtype=float)
    scale = tolerance * max(1.0, float(np.abs(expected).max()))
    records = records_margin(leaves, intercept, as_compared(rows, fitted.FLOAT32),
                             fitted.RIGHT_INCLUDE, linear=fitted.LINEAR)
    np.testing.assert_allclose(records, expected, rtol=0, atol=scale)
    np.testing.assert_allclose(fitted.predict(rows), expected, rtol=0, atol=scale)
    np.testing.assert_allclose(fitted.predict(X), np.asarray(raw(model, X), dtype=float),
                               rtol=0, atol=scale)

