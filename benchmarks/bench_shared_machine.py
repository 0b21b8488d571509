"""Work on a shared machine: slowdown beside busy processes on the same cores.

The reliability test, the residual cluster test and the monotone neural tree
(a short fit and its certificate) run on 100,000 rows, each in a fresh process
pinned to the same CORES cores: first alone, then beside one busy process per
core (a Python loop that never sleeps, pinned to that core, as another user's
job would be). With one competitor per core the work gets half of each core,
so it should take about twice as long; the target is at most 3x. Quiet and loaded
runs take turns, ROUNDS of each, and the best of each counts.
``certify_mono`` is also timed (CERTIFY_CALLS calls, some 0.7 s) on one thread and on the
package's count, alone and loaded.

Every run is bounded: a loaded process that takes longer than TIMEOUT_FACTOR
times the quiet one (at least MIN_TIMEOUT seconds) is stopped and counted as
missed. The whole benchmark takes a few minutes.

Run: .venv-bench/bin/python benchmarks/bench_shared_machine.py
(``BENCH_CORES=2,3`` picks the cores; by default the last four of this
process's CPUs). Other work on the machine, outside these cores' competitors,
shows as noise in both columns: the load average is printed.
"""

import gc
import json
import os
import subprocess
import sys
import time

from _harness import check, target

N_ROWS, N_FEATURES = 100_000, 8
TARGET_SLOWDOWN = 3.0
TIMEOUT_FACTOR, MIN_TIMEOUT = 4.0, 30.0
# quiet and loaded runs take turns: the machine's own speed drifts over a minute (by up to 1.7x
# between two quiet runs here), which one run of each would read as the slowdown; the reliability
# test's quiet runs took 3.7 s and 5.4 s in two runs of this benchmark, and two rounds read 2.5x
# and 3.2x
ROUNDS = 3
CERTIFY_CALLS = 100  # about 0.7 s on one thread: a job of a few time slices moved by 1.5x between runs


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


def neural_work(name):
    import numpy as np
    from trelvo.models import TrBranchnetRegressor

    _, frame = make_data_set()
    X, y = frame.drop(columns="y").to_numpy(), frame["y"].to_numpy()
    settings = dict(feature_names=list(frame.columns[:-1]), n_estimators=10, nn_max_epochs=1,
                    nn_batch_size=5000, mono_increasing_list=["x0"], random_state=0)
    if name == "neural tree":
        return lambda: TrBranchnetRegressor(**settings).fit(X, y)
    model = TrBranchnetRegressor(**dict(settings, nn_max_epochs=1)).fit(X[:20_000], y[:20_000])

    def certify():
        # one call takes tens of milliseconds when it runs as it should: time a batch of them
        return [model.certify_mono() for _ in range(CERTIFY_CALLS)]
    return certify


def child(name):
    work = neural_work(name) if name.startswith(("neural", "certify")) else suite_work(name)
    gc.collect()  # the set-up's garbage is not the work's; the collector stays on during it
    start = time.perf_counter()
    work()
    print(json.dumps({"seconds": time.perf_counter() - start}))


# -- the parent: quiet and loaded runs -----------------------------------------------------------

def run_child(name, cores, env, timeout):
    """(seconds of the timed work, seconds of the whole process) in a fresh process pinned to
    ``cores``; (None, None) when the process ran past ``timeout`` seconds."""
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
    return json.loads(out.strip().splitlines()[-1])["seconds"], time.perf_counter() - start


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


def measure(name, cores, env):
    """The best quiet and loaded times of ROUNDS rounds, each a quiet run and a loaded one
    (None for the loaded time when a loaded run was stopped), and the loaded runs' bound."""
    quiet = loaded = float("inf")
    timeout = None
    for _ in range(ROUNDS):
        seconds, process = run_child(name, cores, env, timeout=None)
        quiet = min(quiet, seconds)
        if timeout is None:
            # the bound covers the whole process (imports and data too), as the first quiet one took it
            timeout = max(MIN_TIMEOUT, TIMEOUT_FACTOR * process)
        competitors = start_competitors(cores)
        try:
            seconds, _ = run_child(name, cores, env, timeout=timeout)
        finally:
            stop_competitors(competitors)
        if seconds is None:
            return quiet, None, timeout
        loaded = min(loaded, seconds)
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
    for threads in (1, len(cores)):
        label = "certify_mono x%d, %d thread%s" % (CERTIFY_CALLS, threads, "s" if threads > 1 else "")
        verdicts.append(report(label, *measure("certify_mono", cores,
                                               dict(env, TRELVO_NUM_THREADS=str(threads)))))
    print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("overall: %s" % ("holds" if all(verdicts) else "MISSED"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
