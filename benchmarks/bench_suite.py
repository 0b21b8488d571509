"""The test suite's own costs against what a user would otherwise run.

(a) Forwarding: ``ts.diagnose_reliability()`` against ``ReliabilityTest(ds, m).run()``
    on 10,000 rows, on one thread, in 60 alternating rounds. The target is the
    suite's own time, measured inside each of its runs: the dispatched test
    (its build and ``run``) is timed as the suite makes it, and the rest of the
    run may be at most 2% of it (the median over the runs), the share that a
    bound of 1.02x on the ratio allows; the median ratio of a round's two
    runs, which spreads by a few percent on a shared machine, is printed as a
    record. The test's build and run are counted in both sides' runs: the suite
    must make as many as the direct call. Also the bare cost of one forwarded
    call, with a dispatcher that does nothing.
(b) Registry: registering and loading back a result with a 20,000 x 8 table
    (two-level columns, some NaN) and 10 charts, against plain MLflow
    (``log_dict`` into a new run, ``load_dict``, ``pd.DataFrame``), the median over
    alternating rounds of the ratio of a round's two runs, target <= 1.5x.

Every run is timed with the garbage collector on, after a collection (see
``_harness``).
(c) Report: ``export_report`` of 30 registered results: time, page size, and
    that the chart library is in the page once.
(d) Import: ``import trelvo.testsuite.audit_bench`` after scikit-learn, in fresh
    interpreters (target <= 1 s more), and which heavy libraries it loads. The
    two snippets run in alternating rounds, so that a load that comes and goes
    falls on both alike, every module read from its compiled bytecode, the
    package's as the libraries' (``_harness.import_env``).

Run with ``.venv-bench/bin/python benchmarks/bench_suite.py [--threads N]``.
Everything uses a temporary MLflow home.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from _harness import (Overhead, all_threads, best_of_alternating, check, import_env, paired_ratio,
                      target, threads)

FORWARD_TARGET, REGISTRY_TARGET, IMPORT_TARGET = 1.02, 1.5, 1.0
FORWARD_ROUNDS = 60  # a round takes about half a second
REGISTRY_ROUNDS = 10
HEAVY = ("shap", "lime", "torch", "optuna", "mlflow")


def make_data_set(n_rows=10_000, n_features=8):
    from trelvo import DataSet

    rng = np.random.default_rng(0)
    X = rng.normal(size=(n_rows, n_features))
    y = X[:, 0] + np.sin(X[:, 1]) + rng.normal(scale=0.2 + (X[:, 2] > 1), size=n_rows)
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(n_features)])
    frame["y"] = y
    ds = DataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def bench_forwarding(repeats):
    from trelvo.models import TrXGBRegressor
    from trelvo.testsuite import audit_bench
    from trelvo.testsuite.audit_bench import AuditBench
    from trelvo.testsuite.diagnose.reliability import ReliabilityTest

    ds = make_data_set()
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = TrXGBRegressor(max_depth=3, n_estimators=50).fit(X, y.ravel())
    ts = AuditBench(ds, model, name="bench_forwarding")

    # The two sides are the same half second of small fits and differ by well under
    # a millisecond; from one run to the next either side moves by several percent
    # with the machine's speed (more on many threads, where one stalled thread holds
    # up each fit's team), so the ratio is taken within each round, on one thread.
    # So the target is the suite's own time inside each of its runs, the dispatched
    # test's build and run timed as the suite makes them.
    overhead = Overhead(lambda: ts.diagnose_reliability(),
                        [(ReliabilityTest, "__init__"), (ReliabilityTest, "run")],
                        lambda: ReliabilityTest(ds, model).run())
    with threads(1):
        ratio, (suite_best, direct_best), _ = paired_ratio([overhead, overhead.reference],
                                                           repeats)
    print("(a) diagnose_reliability on %d rows, one thread, %d alternating rounds: median ratio "
          "of a round's two runs %.3f, a record (fastest: suite %.3f s, test.run %.3f s)"
          % (ds.get_X_y_data("test")[0].shape[0] * 2, repeats, ratio, suite_best, direct_best))
    print("    the suite's own time inside each run: median %.2f ms outside the dispatched "
          "test's build and run (%.3f s)" % (1e3 * overhead.median_outside(),
                                             overhead.median_inside()))
    overhead.targets("suite's diagnose_reliability",
                     "suite's diagnose_reliability: own time / the dispatched test's (inside "
                     "each run, median of %d)" % len(overhead.runs),
                     100 * (FORWARD_TARGET - 1), 3)

    class Idle:
        def __init__(self, dataset, model):
            pass

        def diagnose_reliability(self, **kwargs):
            return kwargs

    original = audit_bench.Diagnoser
    audit_bench.Diagnoser = Idle
    try:
        idle = AuditBench(ds, model, name="bench_forwarding")
        calls = 20_000
        start = time.perf_counter()
        for _ in range(calls):
            idle.diagnose_reliability(alpha=0.2)
        per_call = (time.perf_counter() - start) / calls
    finally:
        audit_bench.Diagnoser = original
    print("    one forwarded call (checks, gate, keyword set) with an idle dispatcher: %.1f us, "
          "i.e. a ratio of %.5f on this test" % (per_call * 1e6, 1 + per_call / direct_best))


def big_result():
    import figvane as mc
    from trelvo.utils.results import ValidationResult

    rng = np.random.default_rng(1)
    values = rng.normal(size=(20_000, 8))
    values[rng.random(values.shape) < 0.01] = np.nan
    columns = pd.MultiIndex.from_product([["train", "test"], ["MSE", "MAE", "R2", "Size"]])
    table = pd.DataFrame(values, columns=columns)
    charts = {}
    for k in range(10):
        x = np.arange(1000, dtype=float)
        chart = mc.lineplot(x=x, y=np.cumsum(rng.normal(size=1000)))
        chart.set_title("chart %d" % k)
        charts["chart_%d" % k] = chart.render()
    return ValidationResult(key="bench_table", data="bench", model="m",
                            inputs={"alpha": 0.1}, value={"rows": 20_000}, table=table,
                            options=charts)


def bench_registry(repeats):
    import mlflow
    from mlflow import MlflowClient
    from trelvo.testsuite.audit_bench import AuditBench

    result = big_result()
    ts = AuditBench(name="bench_registry")
    client = MlflowClient()
    reference_experiment = mlflow.create_experiment("bench_registry_reference")

    def ours():
        ts.register("big", result)
        return ts.load_registered_test("big")

    def reference():
        run = client.create_run(reference_experiment, run_name="big")
        client.log_dict(run.info.run_id, {"table": result.table.to_dict("split"),
                                          "options": result.options}, "big.json")
        client.set_terminated(run.info.run_id)
        stored = mlflow.artifacts.load_dict(run.info.artifact_uri + "/big.json")["table"]
        return pd.DataFrame(stored["data"], index=stored["index"],
                            columns=pd.MultiIndex.from_tuples(stored["columns"]))

    # Each side builds and drops a few hundred thousand objects; a collection before
    # each run keeps one side's garbage from being collected in the other's time,
    # and each pays for its own, the collector on.
    ratio, (ours_best, reference_best), (loaded, _) = paired_ratio([ours, reference], repeats)
    assert loaded["table"].shape == (20_000, 8)
    print("(b) register + load, 20000 x 8 table (two-level columns) and 10 charts, %d alternating "
          "rounds: median ratio of a round's two runs %.2f (fastest: suite %.3f s, MLflow log_dict "
          "+ load_dict + DataFrame %.3f s)" % (repeats, ratio, ours_best, reference_best))
    target("register + load / plain MLflow", ratio, "<=", REGISTRY_TARGET, "x")


def bench_report(tmp):
    import figvane as mc
    from trelvo.testsuite.audit_bench import AuditBench
    from trelvo.utils.results import ValidationResult

    ts = AuditBench(name="bench_report")
    rng = np.random.default_rng(2)
    for k in range(30):
        table = pd.DataFrame(rng.normal(size=(20, 4)), columns=["MSE", "MAE", "R2", "Size"])
        bars = mc.barplot(x=["a", "b", "c"], y=rng.random(3).tolist()).render()
        line = mc.lineplot(x=np.arange(200.0), y=rng.normal(size=200)).render()
        ts.register("result_%02d" % k, ValidationResult(
            key="bench", data="bench", model="m", inputs={"k": k}, table=table,
            options={"bars": bars, "line": line}))
    path = os.path.join(tmp, "report.html")
    start = time.perf_counter()
    ts.export_report(path)
    seconds = time.perf_counter() - start
    page = open(path, encoding="utf-8").read()
    library = page.count('typeof window.echarts === "undefined"')
    print("(c) export_report of 30 results (60 charts): %.3f s, page %.2f MB, chart library "
          "embedded %d time(s)" % (seconds, len(page.encode("utf-8")) / 1e6, library))
    check("report embeds the chart library once", library == 1, "%d time(s)" % library)


def bench_import(repeats, env):
    snippets = ("import sklearn", "import sklearn; import trelvo.testsuite.audit_bench")
    for code in snippets:  # writes the bytecode the timed runs read
        subprocess.run([sys.executable, "-c", code], check=True, env=env, capture_output=True)
    (base, suite), _ = best_of_alternating(
        [lambda code=code: subprocess.run([sys.executable, "-c", code], check=True, env=env)
         for code in snippets], repeats)
    probe = subprocess.run(
        [sys.executable, "-c", "import sys, sklearn, trelvo.testsuite.audit_bench; "
         "print(' '.join(m for m in %r if m in sys.modules))" % (HEAVY,)],
        check=True, env=env, capture_output=True, text=True).stdout.split()
    extra = suite - base
    print("(d) import trelvo.testsuite.audit_bench after sklearn: +%.2f s (sklearn alone %.2f s, "
          "best of %d); heavy libraries loaded: %s" % (extra, base, repeats, ", ".join(probe) or "none"))
    target("suite import beyond sklearn's", extra, "<=", IMPORT_TARGET, "s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=all_threads())
    parser.add_argument("--repeats", type=int, default=5)
    options = parser.parse_args()
    os.environ.setdefault("MLFLOW_ENABLE_ARTIFACTS_PROGRESS_BAR", "false")
    with tempfile.TemporaryDirectory(prefix="bench_suite_") as tmp:
        os.environ["MLFLOW_HOME"] = os.path.join(tmp, "mlflow")
        print("threads: %d (both sides of every ratio run on the same count)" % options.threads)
        with threads(options.threads):
            bench_forwarding(max(options.repeats, FORWARD_ROUNDS))
            bench_registry(max(options.repeats, REGISTRY_ROUNDS))
            bench_report(tmp)
        bench_import(options.repeats, import_env(os.path.join(tmp, "bytecode")))


if __name__ == "__main__":
    main()
