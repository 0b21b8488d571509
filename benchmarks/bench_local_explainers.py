"""Local explainers of one prediction on a boosted model.

SHAP: ``SHAPExplainer.run`` with a sampled background of 500 rows (the default) against the
same Kernel SHAP call made directly (the same background and seed): the
explainer adds only reading the data, its bookkeeping and the chart.

LIME: ``LIMEExplainer.run`` against the direct ``LimeTabularExplainer`` build
and ``explain_instance`` call on the same partition and seed. That call takes
about 10 ms, so the explainer's fixed cost (reading the partition and the
chart) is a visible share of it.

Target for both: at most 5% more than the direct call. Each line also gives
the time of reading the partitions the explainer reads, a fixed part of its
overhead.

Each side's time is the best of alternating runs in this process; both sides
must give the same numbers.
"""

import time

import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingRegressor

from _harness import print_threads, target
from trelvo import DataSet
from trelvo.testsuite.explain.lime import LIMEExplainer
from trelvo.testsuite.explain.shap import SHAPExplainer

N_ROWS, N_FEATURES, N_TREES = 2_000, 8, 100
BACKGROUND = 500
TARGET = 1.05
REPEATS = 5
LIME_REPEATS = 30  # a round takes about 20 ms; more rounds steady the best time


def make_data_set():
    """Twice N_ROWS rows, split half and half."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2 * N_ROWS, N_FEATURES))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] + rng.normal(scale=0.3, size=2 * N_ROWS)
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FEATURES)])
    frame["y"] = y
    ds = DataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = GradientBoostingRegressor(n_estimators=N_TREES, max_depth=3, random_state=0)
    model.fit(X, y.ravel())
    model.name = "gb-%d" % N_TREES
    return ds, model


def best_of_alternating(funcs, repeats=REPEATS):
    """Best wall time of each callable over `repeats` alternating rounds, and the last results."""
    best = [float("inf")] * len(funcs)
    outs = [None] * len(funcs)
    for _ in range(repeats):
        for k, func in enumerate(funcs):
            start = time.perf_counter()
            outs[k] = func()
            best[k] = min(best[k], time.perf_counter() - start)
    return best, outs


def report(name, ours, direct, read, what):
    ratio = ours / direct
    print("%s: explainer %.4f s; direct library call %.4f s; ratio %.3f (%+.1f ms; reading the "
          "data alone %.1f ms) (%s)"
          % (name, ours, direct, ratio, (ours - direct) * 1e3, read * 1e3, what))
    target("%s explainer / direct library call" % name, ratio, "<=", TARGET, "x", 3)


def bench_shap(ds, model):
    import shap

    X = ds.get_X_y_data(dataset="test")[0]
    B = ds.get_X_y_data(dataset="train")[0]

    def direct():
        np.random.seed(0)
        background = shap.maskers.Independent(B, max_samples=BACKGROUND).data
        explainer = shap.KernelExplainer(model=model.predict, data=background)
        np.random.seed(0)
        return explainer.shap_values(X[0], silent=True)

    explainer = SHAPExplainer(ds, model)

    def read():
        return ds.get_X_y_data(dataset="test"), ds.get_X_y_data(dataset="train")

    (ours, plain, reading), (result, values, _) = best_of_alternating([
        lambda: explainer.run(baseline_sample_size=BACKGROUND), direct, read])
    np.testing.assert_allclose(result.value["Effect"], values, rtol=1e-12)
    report("SHAP", ours, plain, reading,
           "%d features, %d background rows" % (N_FEATURES, BACKGROUND))


def bench_lime(ds, model):
    from lime.lime_tabular import LimeTabularExplainer

    X = ds.get_X_y_data(dataset="test")[0]

    def direct():
        explainer = LimeTabularExplainer(X, mode="regression", feature_names=ds.feature_names,
                                         discretize_continuous=False, categorical_features=[],
                                         random_state=0, verbose=False)
        return explainer.explain_instance(X[0], model.predict).local_exp[1], explainer.scaler

    explainer = LIMEExplainer(ds, model)
    (ours, plain, reading), (result, (pairs, scaler), _) = best_of_alternating([
        explainer.run, direct, lambda: ds.get_X_y_data(dataset="test")], repeats=LIME_REPEATS)
    coef = np.zeros(N_FEATURES)
    for j, w in pairs:
        coef[j] = w / scaler.scale_[j]
    np.testing.assert_allclose(result.value["Coefficient"], coef, rtol=1e-12)
    report("LIME", ours, plain, reading,
           "%d features, %d rows, 5000 perturbations" % (N_FEATURES, X.shape[0]))


def main():
    print_threads()
    ds, model = make_data_set()
    bench_shap(ds, model)
    bench_lime(ds, model)


if __name__ == "__main__":
    main()
