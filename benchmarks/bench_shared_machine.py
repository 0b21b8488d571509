"""Work on a shared machine: slowdown beside busy processes on the same cores.

The reliability test, the residual cluster test and the monotone neural tree
(a short fit and its certificate) run on 100,000 rows, each in a fresh process
pinned to the same CORES cores: first alone, then beside one busy process per
core (a Python loop that never sleeps, pinned to that core, as another user's
job would be). With one competitor per core the work gets half of each core,
so it should take about twice as long; the target is at most 3x. Quiet and loaded
runs take turns, ROUNDS of each, and the best of each counts.
``certify_mono`` is also timed (CERTIFY_CALLS calls, some 0.7 s) with the package's count set
to the cores' number, alone and loaded; its batches (5,000 rows through the network's stages)
are below ``CERTIFY_SERIAL_SIZE`` rows x stages, so the certificate's thread rule
(``certificate_thread_count``) runs it on one thread, and the line names the threads it ran on.

Where the rule splits, a certificate of one batch of exactly ``CERTIFY_SERIAL_SIZE`` rows x
stages (the smallest the rule gives the package's count) runs with the count set to the
cores' number and set to one, in alternating rounds of the same process, alone and then
beside the busy processes: the speed-up of the cores' number of threads over one is the median
of the rounds' ratios, and the target is at least 1x (the threads are not slower), in both.

Every run is bounded: a loaded process that takes longer than TIMEOUT_FACTOR
times the quiet one (at least MIN_TIMEOUT seconds) is stopped and counted as
missed. The whole benchmark takes about seven minutes on four cores.

Run: .venv-bench/bin/python benchmarks/bench_shared_machine.py
(``BENCH_CORES=2,3`` picks the cores; by default the last four of this
process's CPUs). Other work on the machine, outside these cores' competitors,
shows as noise in both columns: the load average is printed.
"""

import gc
import json
import math
import os
import subprocess
import sys
import time

from _harness import check, paired_ratio, target, timed

N_ROWS, N_FEATURES = 100_000, 8
TARGET_SLOWDOWN = 3.0
TIMEOUT_FACTOR, MIN_TIMEOUT = 4.0, 30.0
# quiet and loaded runs take turns: the machine's own speed drifts over a minute (by up to 1.7x
# between two quiet runs here), which one run of each would read as the slowdown; the reliability
# test's quiet runs took 3.7 s and 5.4 s in two runs of this benchmark, and two rounds read 2.5x
# and 3.2x
ROUNDS = 3
CERTIFY_CALLS = 100  # about 0.7 s on one thread: a job of a few time slices moved by 1.5x between runs
# the certificate at the threshold: some 0.5 s a call alone; one warm-up call of each count
# (the first pays for the batch's memory), then SPLIT_ROUNDS rounds of one call of each
SPLIT_ROUNDS = 6
TARGET_SPLIT_SPEEDUP = 1.0


def pick_cores():
    if os.environ.get("BENCH_CORES"):
        return sorted(int(c) for c in os.environ["BENCH_CORES"].split(","))
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[-min(4, len(cpus)):]


# -- the work, run in a child process ------------------------------------------------------------

def make_data_set():
    import numpy as np
    import pandas as pd
    from trelvo import DataSet

    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(N_ROWS, N_FEATURES))
    y = (2 * X[:, 0] + np.sin(3 * X[:, 1]) - X[:, 2] * X[:, 3]
         + rng.normal(scale=0.2 + 0.5 * (X[:, 4] > 0.5), size=N_ROWS))
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FEATURES)])
    frame["y"] = y
    ds = DataSet(name="shared")
    ds.load_dataframe(frame)
    ds.set_target("y")
    # the tests below read the "test" part: all 100,000 rows are in it
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds, frame


def suite_work(name):
    from trelvo.models import TrXGBRegressor
    from trelvo import AuditBench

    ds, _ = make_data_set()
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = TrXGBRegressor(max_depth=3, n_estimators=50, n_jobs=1).fit(X, y.ravel())
    # the tests read the whole data set
    suite = AuditBench(dataset=ds, model=model)
    if name == "reliability":
        return lambda: suite.diagnose_reliability(train_dataset="main", test_dataset="main")
    # 30 trees rather than the default 100 keep the benchmark to minutes on a busy machine
    return lambda: suite.diagnose_error_groups(dataset="main", rf_n_estimators=30)


def neural_tree(fitted):
    """The neural tree's fit on all rows (not ``fitted``), or a model fitted on 20,000 of them."""
    from trelvo.models import TrBranchnetRegressor

    _, frame = make_data_set()
    X, y = frame.drop(columns="y").to_numpy(), frame["y"].to_numpy()
    settings = dict(feature_names=list(frame.columns[:-1]), n_estimators=10, nn_max_epochs=1,
                    nn_batch_size=5000, mono_increasing_list=["x0"], random_state=0)
    if not fitted:
        return lambda: TrBranchnetRegressor(**settings).fit(X, y)
    return TrBranchnetRegressor(**settings).fit(X[:20_000], y[:20_000])


def certificate_threads_seen(model):
    """The torch thread counts the certificate of ``model`` ran on, for each setting of the
    package's count: a dict (setting, "" when unset) -> set of counts, that grows with each
    batch. The batches go through ``_mono_loss``, inside the certificate's thread setting."""
    import torch
    from trelvo.utils.threads import ENV_VAR

    seen = {}
    mono_loss = model._mono_loss

    def watched(*args, **kwargs):
        seen.setdefault(os.environ.get(ENV_VAR, ""), set()).add(torch.get_num_threads())
        return mono_loss(*args, **kwargs)
    model._mono_loss = watched
    return seen


def certify_at_the_split(n_threads):
    """One certificate of a batch of CERTIFY_SERIAL_SIZE rows x stages, with the package's
    count set to ``n_threads`` and to 1 in alternating rounds; what ``child`` prints."""
    from trelvo.models.glmtree.branchnet import CERTIFY_SERIAL_SIZE, certificate_thread_count
    from trelvo.utils.threads import ENV_VAR

    model = neural_tree(fitted=True)
    stages = model.net_.n_estimators
    rows = math.ceil(CERTIFY_SERIAL_SIZE / stages)
    model.set_params(nn_batch_size=rows)
    seen = certificate_threads_seen(model)

    def on(count):
        def call():
            os.environ[ENV_VAR] = str(count)
            return model.certify_mono(n_samples=rows)
        return call

    one, many = on(1), on(n_threads)
    for call in (one, many):
        timed(call)  # warm-up: the first call of a batch this size pays for its memory
    ratio, (best_one, best_many), _ = paired_ratio([one, many], SPLIT_ROUNDS)
    os.environ[ENV_VAR] = str(n_threads)
    return {"seconds": float(best_many), "one": float(best_one), "speedup": float(ratio),
            "rows": rows, "stages": stages, "threshold": CERTIFY_SERIAL_SIZE,
            "rule": certificate_thread_count(rows, stages),
            "threads": {k: sorted(v) for k, v in seen.items()}}


def child(name):
    if name.startswith("certify at the split"):
        print(json.dumps(certify_at_the_split(int(name.rsplit(" ", 1)[1]))))
        return
    model = None
    if name == "certify_mono":
        model = neural_tree(fitted=True)
        seen = certificate_threads_seen(model)

        def work():
            # one call takes tens of milliseconds when it runs as it should: time a batch of them
            return [model.certify_mono() for _ in range(CERTIFY_CALLS)]
    elif name == "neural tree":
        work = neural_tree(fitted=False)
    else:
        work = suite_work(name)
    gc.collect()  # the set-up's garbage is not the work's; the collector stays on during it
    start = time.perf_counter()
    work()
    out = {"seconds": time.perf_counter() - start}
    if model is not None:
        out.update(threads=sorted(set().union(*seen.values())), rows=int(model.nn_batch_size),
                   stages=int(model.net_.n_estimators))
    print(json.dumps(out))


# -- the parent: quiet and loaded runs -----------------------------------------------------------

def run_child(name, cores, env, timeout):
    """(what the child reports, seconds of the whole process) for a fresh process pinned to
    ``cores``; (None, None) when the process ran past ``timeout`` seconds. The child reports
    "seconds", the time of the timed work, and whatever else its work tells."""
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, __file__, "--child", name], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None, None
    if proc.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (name, err))
    return json.loads(out.strip().splitlines()[-1]), time.perf_counter() - start


def start_competitors(cores):
    """One busy Python process pinned to each core."""
    procs = []
    for core in cores:
        procs.append(subprocess.Popen(
            [sys.executable, "-c", "while True: pass"],
            preexec_fn=lambda core=core: os.sched_setaffinity(0, {core})))
    time.sleep(0.5)
    return procs


def stop_competitors(procs):
    for proc in procs:
        proc.kill()
    for proc in procs:
        proc.wait()


def loaded_run(name, cores, env, timeout):
    """``run_child`` beside one busy process per core."""
    competitors = start_competitors(cores)
    try:
        return run_child(name, cores, env, timeout=timeout)
    finally:
        stop_competitors(competitors)


def bound(process):
    """The loaded runs' bound: it covers the whole process (imports and data too), as the
    first quiet one took it."""
    return max(MIN_TIMEOUT, TIMEOUT_FACTOR * process)


def measure(name, cores, env, reports=None):
    """The best quiet and loaded times of ROUNDS rounds, each a quiet run and a loaded one
    (None for the loaded time when a loaded run was stopped), and the loaded runs' bound.
    Each run's report is appended to ``reports`` when given."""
    quiet = loaded = float("inf")
    timeout = None
    for _ in range(ROUNDS):
        out, process = run_child(name, cores, env, timeout=None)
        quiet = min(quiet, out["seconds"])
        if reports is not None:
            reports.append(out)
        if timeout is None:
            timeout = bound(process)
        out, _ = loaded_run(name, cores, env, timeout)
        if out is None:
            return quiet, None, timeout
        if reports is not None:
            reports.append(out)
        loaded = min(loaded, out["seconds"])
    return quiet, loaded, timeout


def report(label, quiet, loaded, timeout):
    if loaded is None:
        print("%-34s alone %7.2f s   beside busy: stopped after %.0f s (%.0fx the quiet process)"
              % (label, quiet, timeout, TIMEOUT_FACTOR))
        return check("%s: slowdown beside busy at most %.0fx" % (label, TARGET_SLOWDOWN), False,
                     "stopped after %.0f s" % timeout)
    slowdown = loaded / quiet
    print("%-34s alone %7.2f s   beside busy %7.2f s   slowdown %5.2fx"
          % (label, quiet, loaded, slowdown))
    return target("%s: slowdown beside busy" % label, slowdown, "<=", TARGET_SLOWDOWN, "x")


def threads_label(threads):
    return "%d thread%s" % (threads, "" if threads == 1 else "s")


def certify_label(reports, setting):
    """What the small certificate's line says: its batches, the setting, the threads it ran on
    (as the runs saw them)."""
    seen = sorted({t for out in reports for t in out["threads"]})
    ran = threads_label(seen[0]) if len(seen) == 1 else "%s threads" % " or ".join(map(str, seen))
    return ("certify_mono x%d (%s x %d stages a batch), %d threads set, %s by the rule"
            % (CERTIFY_CALLS, format(reports[0]["rows"], ","), reports[0]["stages"], setting, ran))


def split_verdicts(cores, env):
    """The certificate at CERTIFY_SERIAL_SIZE rows x stages: the speed-up of the cores' count of
    threads over one, alone and beside busy."""
    n = len(cores)
    name = "certify at the split %d" % n
    quiet, process = run_child(name, cores, env, timeout=None)
    loaded, _ = loaded_run(name, cores, env, bound(process))
    what = "certify_mono at %s rows x stages" % format(quiet["threshold"], ",")
    runs = [("alone", quiet), ("beside busy", loaded)]
    seen = {}
    for kind, out in runs:
        if out is None:
            print("certificate at the split, %-11s  stopped after %.0f s" % (kind, bound(process)))
            continue
        print("certificate at the split, %-11s  1 thread %6.2f s   %d threads %6.2f s   speed-up "
              "%5.2fx (median of %d rounds)" % (kind, out["one"], n, out["seconds"],
                                                 out["speedup"], SPLIT_ROUNDS))
        for setting, threads in out["threads"].items():
            seen.setdefault(int(setting), set()).update(threads)
    # the figures are the rule's two sides only if the certificate ran on the counts set
    verdicts = [check("%s (%s x %d stages a batch): run on the threads set"
                      % (what, format(quiet["rows"], ","), quiet["stages"]),
                      quiet["rule"] == n and seen == {1: {1}, n: {n}},
                      "; ".join("set %d, ran on %s" % (k, " or ".join(map(str, sorted(v))))
                                for k, v in sorted(seen.items()))
                      + " (the rule: %d)" % quiet["rule"])]
    for kind, out in runs:
        if out is None:
            verdicts.append(check("%s, %d threads over 1, %s: speed-up" % (what, n, kind), False,
                                  "stopped after %.0f s" % bound(process)))
        else:
            verdicts.append(target("%s, %d threads over 1, %s: speed-up" % (what, n, kind),
                                   out["speedup"], ">=", TARGET_SPLIT_SPEEDUP, "x"))
    return verdicts


def main():
    cores = pick_cores()
    env = dict(os.environ)
    env.pop("TRELVO_NUM_THREADS", None)
    print("cores %s (%d), package threads from the affinity; %d busy processes in the loaded runs"
          % (",".join(map(str, cores)), len(cores), len(cores)))
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("%d rows x %d features" % (N_ROWS, N_FEATURES))
    verdicts = []
    for name in ("reliability", "residual clusters", "neural tree"):
        verdicts.append(report(name, *measure(name, cores, env)))
    reports = []
    times = measure("certify_mono", cores, dict(env, TRELVO_NUM_THREADS=str(len(cores))), reports)
    verdicts.append(report(certify_label(reports, len(cores)), *times))
    if len(cores) > 1:
        verdicts.extend(split_verdicts(cores, env))
    else:
        print("certificate at the split: one core, no thread count to set against one")
    print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("overall: %s" % ("holds" if all(verdicts) else "MISSED"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
