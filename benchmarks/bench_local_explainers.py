"""Local explainers of one prediction on a boosted model.

SHAP: ``SHAPExplainer.run`` with a sampled background of 500 rows (the default) against the
same Kernel SHAP call made directly (the same background and seed): the
explainer adds only reading the data, its bookkeeping and the chart.

LIME: ``LIMEExplainer.run`` against the direct ``LimeTabularExplainer`` build
and ``explain_instance`` call on the same partition and seed.

Both are first timed on a small job, the 100-tree model of 8 features (a
direct call of some 10 ms for LIME, 60 ms for SHAP), where the explainer's
fixed cost (reading the partitions, its bookkeeping and the chart: a few
milliseconds) is printed apart, beside the time of reading the partitions
alone. The target, at most 5% more than the library calls, is measured on a job
of at least a second on one thread, where it speaks for the route rather than
for that fixed cost: SHAP on a 500-tree model with a background of the 2,000
training rows, LIME on a 2,000-tree model.

Each side's time is the best of alternating runs in this process, each run
with the garbage collector on after a collection; both sides must give the
same numbers. The target is the explainer's own time measured inside each of
its runs: the library calls the direct side makes (the background sample,
the kernel explainer's build and ``shap_values``; LIME's build and
``explain_instance``) are timed as the explainer makes them, and its own time,
the rest of the run, may be at most 5% of theirs (the median over the runs).
Two runs of the same calls spread by some 5% on this machine, so a ratio to
another run could not tell the explainer's cost from the machine's drift; that
ratio, the median over the rounds of a round's two runs, is printed as a
record. The time inside cannot show library work the explainer adds (a call
made twice), so the watched calls are counted on both sides in the same
rounds: each run must make as many as the direct side.
"""


import numpy as np
from sklearn.ensemble import GradientBoostingRegressor, HistGradientBoostingRegressor

from _harness import Overhead, paired_ratio, print_threads, sine_data_set, threads
from trelvo.testsuite.explain.lime import LIMEExplainer
from trelvo.testsuite.explain.shap import SHAPExplainer

N_ROWS, N_FEATURES, N_TREES = 2_000, 8, 100
BACKGROUND = 500
TARGET = 1.05
REPEATS = 5
LIME_REPEATS = 30  # a round takes about 20 ms; more rounds steady the best time
# the jobs of the targets: over a second on one thread
SHAP_JOB_TREES, SHAP_JOB_BACKGROUND, LIME_JOB_TREES, JOB_REPEATS = 500, 2_000, 2_000, 30


def make_data_set():
    """Twice N_ROWS rows, split half and half."""
    ds = sine_data_set(N_ROWS, N_FEATURES)
    model = fitted(ds, GradientBoostingRegressor(n_estimators=N_TREES, max_depth=3, random_state=0),
                   "gb-%d" % N_TREES)
    return ds, model



def fitted(ds, model, name):
    X, y, _ = ds.get_X_y_data(dataset="train")
    model.fit(X, y.ravel())
    model.name = name
    return model


def fixed_cost(name, _, ours, direct, read, overhead, what):
    """The small job: the explainer's fixed cost beside the direct call, no target."""
    print("%s, small job (%s): explainer %.4f s; direct library call %.4f s; ratio %.3f; fixed "
          "cost %+.1f ms (reading the data alone %.1f ms)"
          % (name, what, ours, direct, ours / direct, (ours - direct) * 1e3, read * 1e3))
    print("    its own time inside each run: median %.1f ms outside the library calls (%.1f%% of "
          "their %.4f s)" % (1e3 * overhead.median_outside(), 100 * overhead.share(),
                             overhead.median_inside()))


def report(name, ratio, ours, direct, read, overhead, what):
    print("%s, job of the target (%s, 1 thread, %d rounds): explainer %.3f s; direct library "
          "call %.3f s (best of each, %.3fx, %+.1f ms; reading the data alone %.1f ms); median "
          "ratio of a round's two runs %.3f (a record)"
          % (name, what, JOB_REPEATS, ours, direct, ours / direct, (ours - direct) * 1e3,
             read * 1e3, ratio))
    print("  its own time inside each run: median %.1f ms outside the library calls, %.3f s "
          "inside" % (1e3 * overhead.median_outside(), overhead.median_inside()))
    overhead.targets("%s explainer" % name,
                     "%s explainer's own time / its library calls' (a %.1f s job, inside each "
                     "run, median of %d)" % (name, direct, len(overhead.runs)),
                     100 * (TARGET - 1), 2)


def shap_times(ds, model, background, repeats):
    import shap

    X = ds.get_X_y_data(dataset="test")[0]
    B = ds.get_X_y_data(dataset="train")[0]

    def direct():
        np.random.seed(0)
        data = shap.maskers.Independent(B, max_samples=background).data
        explainer = shap.KernelExplainer(model=model.predict, data=data)
        np.random.seed(0)
        return explainer.shap_values(X[0], silent=True)

    explainer = SHAPExplainer(ds, model)

    def read():
        return ds.get_X_y_data(dataset="test"), ds.get_X_y_data(dataset="train")

    # the library calls the direct side makes, watched in the explainer's runs
    overhead = Overhead(lambda: explainer.run(baseline_sample_size=background),
                        [(shap.maskers.Independent, "__init__"),
                         (shap.KernelExplainer, "__init__"), (shap.KernelExplainer, "shap_values")],
                        direct)
    ratio, (ours, plain, reading), (result, values, _) = paired_ratio([
        overhead, overhead.reference, read], repeats=repeats)
    np.testing.assert_allclose(result.value["Effect"], values, rtol=1e-12)
    return ratio, ours, plain, reading, overhead


def bench_shap(ds, model):
    fixed_cost("SHAP", *shap_times(ds, model, BACKGROUND, REPEATS),
               "%d features, %d background rows" % (N_FEATURES, BACKGROUND))
    job = fitted(ds, GradientBoostingRegressor(n_estimators=SHAP_JOB_TREES, max_depth=3, random_state=0),
                 "gb-%d" % SHAP_JOB_TREES)
    with threads(1):
        times = shap_times(ds, job, SHAP_JOB_BACKGROUND, JOB_REPEATS)
    report("SHAP", *times, "%d-tree model, %d background rows" % (SHAP_JOB_TREES, SHAP_JOB_BACKGROUND))


def lime_times(ds, model, repeats):
    from lime.lime_tabular import LimeTabularExplainer

    X = ds.get_X_y_data(dataset="test")[0]

    def direct():
        explainer = LimeTabularExplainer(X, mode="regression", feature_names=ds.feature_names,
                                         discretize_continuous=False, categorical_features=[],
                                         random_state=0, verbose=False)
        return explainer.explain_instance(X[0], model.predict).local_exp[1], explainer.scaler

    explainer = LIMEExplainer(ds, model)
    overhead = Overhead(explainer.run, [(LimeTabularExplainer, "__init__"),
                                        (LimeTabularExplainer, "explain_instance")], direct)
    ratio, (ours, plain, reading), (result, (pairs, scaler), _) = paired_ratio([
        overhead, overhead.reference, lambda: ds.get_X_y_data(dataset="test")], repeats=repeats)
    coef = np.zeros(N_FEATURES)
    for j, w in pairs:
        coef[j] = w / scaler.scale_[j]
    np.testing.assert_allclose(result.value["Coefficient"], coef, rtol=1e-12)
    return ratio, ours, plain, reading, overhead


def bench_lime(ds, model):
    rows = ds.get_X_y_data(dataset="test")[0].shape[0]
    fixed_cost("LIME", *lime_times(ds, model, LIME_REPEATS),
               "%d features, %d rows, 5000 perturbations" % (N_FEATURES, rows))
    job = fitted(ds, HistGradientBoostingRegressor(max_iter=LIME_JOB_TREES, early_stopping=False,
                                                   random_state=0), "hgb-%d" % LIME_JOB_TREES)
    with threads(1):
        times = lime_times(ds, job, JOB_REPEATS)
    report("LIME", *times, "%d-tree model, 5000 perturbations" % LIME_JOB_TREES)


def main():
    print_threads()
    ds, model = make_data_set()
    bench_shap(ds, model)
    bench_lime(ds, model)


if __name__ == "__main__":
    main()
