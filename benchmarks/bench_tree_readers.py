"""Reading boosted trees into leaf records, beside the libraries' own model exports.

Two models on 5,000 rows of 10 normal features, with a planted main effect
and a planted interaction:

* XGBoost, 2,000 trees of depth 2: ``InterpretXGBoot._leaf_flatting()``
  (which calls ``trees_to_dataframe()`` itself) against
  ``trees_to_dataframe()`` alone. Target: at most 3x.
* LightGBM, 1,000 trees of depth 2 (4 leaves): ``InterpretLGBM._leaf_flatting()``
  (which calls ``dump_model()`` itself) against ``dump_model()`` alone.
  Target: at most 3x.

Before timing, the records plus the intercept are checked against the
model's raw output on the rows. Best of three runs each.

Run: .venv-bench/bin/python benchmarks/bench_tree_readers.py
"""

import numpy as np

from _harness import best_time, target

N_ROWS, N_FEATURES = 5_000, 10
N_XGB_TREES, N_LGBM_TREES = 2_000, 1_000
TARGET = 3.0


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_FEATURES)).astype(np.float32).astype(float)
    y = (2 * np.sign(X[:, 0]) + 1.5 * (X[:, 1] > 0) * (X[:, 2] > 0)
         + 0.3 * rng.normal(size=N_ROWS))
    return X, y


def records_margin(records, intercept, X, right_include):
    total = np.full(X.shape[0], float(intercept))
    for record in records:
        hit = np.ones(X.shape[0], dtype=bool)
        for key, bounds in record["splits"].items():
            x = X[:, int(key[1:])]
            if right_include:
                hit &= (x > bounds["lower"]) & (x <= bounds["upper"])
            else:
                hit &= (x >= bounds["lower"]) & (x < bounds["upper"])
        total[hit] += record["values"]
    return total


def report(label, reader, export, raw, X):
    records, intercept = reader._leaf_flatting()
    got = records_margin(records, intercept, X, reader.RIGHT_INCLUDE)
    np.testing.assert_allclose(got, raw, rtol=1e-5, atol=1e-4)
    t_export, _ = best_time(export)
    t_reader, _ = best_time(reader._leaf_flatting)
    ratio = t_reader / t_export
    print(f"{label}: {len(records)} records; export {t_export * 1e3:.1f} ms, reader "
          f"{t_reader * 1e3:.1f} ms")
    target(f"{label}: reader / the model's export", ratio, "<=", TARGET, "x")
    return ratio


def bench_xgboost(X, y):
    import xgboost

    from trelvo.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot

    model = xgboost.XGBRegressor(n_estimators=N_XGB_TREES, max_depth=2, learning_rate=0.05,
                                 n_jobs=2, random_state=0).fit(X, y)
    booster = model.get_booster()
    names = ["x%d" % j for j in range(N_FEATURES)]
    reader = InterpretXGBoot(model=model, feature_names=names,
                             feature_types=["numerical"] * N_FEATURES)
    return report(f"XGBoost, {N_XGB_TREES} trees", reader, booster.trees_to_dataframe,
                  model.predict(X, output_margin=True), X)


def bench_lightgbm(X, y):
    import lightgbm

    from trelvo.testsuite.interpret.fanova.tree_constant.extractor.lightgbm import InterpretLGBM

    model = lightgbm.LGBMRegressor(n_estimators=N_LGBM_TREES, max_depth=2, num_leaves=4,
                                   learning_rate=0.05, n_jobs=2, random_state=0,
                                   verbose=-1).fit(X, y)
    names = ["x%d" % j for j in range(N_FEATURES)]
    reader = InterpretLGBM(model=model, feature_names=names,
                           feature_types=["numerical"] * N_FEATURES)
    return report(f"LightGBM, {N_LGBM_TREES} trees", reader, model.booster_.dump_model,
                  model.predict(X, raw_score=True), X)


def main():
    X, y = make_data()
    ratios = [bench_xgboost(X, y), bench_lightgbm(X, y)]
    if max(ratios) > TARGET:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
