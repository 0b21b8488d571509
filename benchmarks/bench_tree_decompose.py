"""Decomposing a boosted model's predictions into main effects and pairwise interactions.

A 500-tree depth-two XGBoost regressor on 10 features, 100,000 rows. Ours: read
the trees into effects (``extract_model_info``, once) and evaluate every effect
on every row (``predict_effects``, engine kernel). References that give a
per-row decomposition reproducing the margin: XGBoost's own
``Booster.predict(..., pred_interactions=True)`` and shap's
``TreeExplainer.shap_interaction_values`` (run on 5,000 rows and scaled to
100,000: it is linear in the rows). Target: at least 20x faster than both.
Each call is timed once, with the garbage collector on after a collection.
"""

import numpy as np
import xgboost

from _harness import print_threads, target, timed
from trelvo.models import TrXGBRegressor

N_ROWS, N_FEATURES, N_TREES = 100_000, 10, 500
SHAP_ROWS = 5_000
TARGET = 20.0


def main():
    print_threads()
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    y = (np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * (X[:, 3] > 0) + X[:, 4] * (X[:, 5] > 0)
         + 0.1 * rng.normal(size=N_ROWS))
    model = TrXGBRegressor(n_estimators=N_TREES, max_depth=2, n_jobs=8).fit(X, y)
    margin = model.predict(X)
    names = ["x%d" % j for j in range(N_FEATURES)]

    read, _ = timed(lambda: model.extract_model_info(X, feature_names=names))
    evaluate, parts = timed(lambda: model.fanova_reader_.predict_effects(X))
    ours = read + evaluate
    err = np.max(np.abs(parts.sum(axis=1) + model.trelvo_intercept_ - margin))
    print(f"ours: read {read:.3f} s + evaluate {parts.shape[1]} effects {evaluate:.3f} s = "
          f"{ours:.3f} s (max |sum - margin| {err:.2e})")

    booster = model.get_booster()
    xgb_time, inter = timed(lambda: booster.predict(xgboost.DMatrix(X), pred_interactions=True))
    print(f"Booster.predict(pred_interactions=True): {xgb_time:.3f} s "
          f"(max |sum - margin| {np.max(np.abs(inter.sum(axis=(1, 2)) - margin)):.2e})")
    target("speed-up over Booster.predict(pred_interactions)", xgb_time / ours, ">=", TARGET, "x", 1)

    try:
        import shap
    except ImportError:
        print("shap is not installed here (make bench-env); its comparison is skipped")
        return
    explainer = shap.TreeExplainer(model.estimator_)
    shap_time, values = timed(lambda: explainer.shap_interaction_values(X[:SHAP_ROWS]))
    shap_time = shap_time * N_ROWS / SHAP_ROWS
    total = values.sum(axis=(1, 2)) + explainer.expected_value
    print(f"shap interaction values: {shap_time:.1f} s scaled to {N_ROWS:,} rows "
          f"(max |sum - margin| {np.max(np.abs(total - margin[:SHAP_ROWS])):.2e})")
    target("speed-up over shap interaction values", shap_time / ours, ">=", TARGET, "x", 1)


if __name__ == "__main__":
    main()
