"""The monotone neural tree model beside gradient boosting with monotone constraints.

20,000 rows of 6 uniform features (16,000 to train, 4,000 to test); the
target rises with x0 and falls with x1, with a non-linear part, an
interaction of two free features and noise:

    y = 2 x0 + 0.5 sin(3 x0) - 1.5 x1 - 0.5 x1^3 + x2^2 + x3 x4 + 0.3 noise

Models, each told that x0 is increasing and x1 decreasing:

* ``TrBranchnetRegressor`` (neural tree: stage 1 a boosted GLM tree of depth
  one, then the network fine-tuned with the monotonicity penalty), with its
  certificate; the same model without constraints as a reference;
* LightGBM (``monotone_constraints``), XGBoost (``monotone_constraints``) and
  scikit-learn's ``HistGradientBoostingRegressor`` (``monotonic_cst``).

Reported: test MSE, fit time (one fit each), whether the neural tree is
certified, and the violations found by sweeps. A sweep takes 200 test rows
and moves one constrained feature over its training range: 200 even steps
plus every split threshold of the model on that feature and points on both
sides of it (1e-6, 1e-4 and 1e-3 of the range away, and for the network 1,
2, 4 and 10 temperatures). A row violates the constraint when a step goes the
wrong way by more than 1e-5 times the largest prediction (the network works
in float32); the violation rate is the share of swept rows that do. Goal: 0
violations on every certified model.

Everything runs on one thread (torch, LightGBM, XGBoost, and the BLAS/OpenMP
pools), or on ``--threads N``.

Targets for the monotone fit (default settings), checked at the end: at most
10 times the unconstrained fit of the same network (CPU time), certified with
0 violations, and a test MSE within 2 % of the one measured before the
training loop was made faster (``MSE_BEFORE``). Times are given as wall and
CPU seconds: on a machine shared with other work the wall time grows with the
load, while the ratios of fits timed in the same run move little. The
monotone fit's own time is printed as a record, beside what its epochs would
take at the cost of an unpenalised epoch; it is no verdict, since an absolute
time speaks for the machine as much as for the model. The ratio to LightGBM's
monotone fit of the same rows is printed for reference. The one-off import
that torch's first optimiser triggers is paid before the fits, so that it
does not fall on whichever fit comes first. The unconstrained fit is timed
twice, right before the monotone fit and after the others, and the ratio
takes the mean of the two: the monotone fit takes about a minute, over which
this machine's speed can move by half (its epochs cost 0.48 CPU s in one run
where the same penalised epochs of the fit right after it cost 0.31 s).

Run: .venv/bin/python benchmarks/bench_branchnet.py [--threads N] [--quick]
"""

import argparse
import sys
import time

import numpy as np

N_ROWS, N_TEST, N_FEATURES = 20_000, 4_000, 6
SWEEP_ROWS, SWEEP_GRID = 200, 200
INCREASING, DECREASING = 0, 1
RELATIVE_TOLERANCE = 1e-5
# Test MSE of the monotone fit (default settings) before the training loop was made faster,
# and the targets of that fit.
MSE_BEFORE = 0.0977
MAX_RATIO, MAX_MSE_CHANGE = 10.0, 0.02


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(N_ROWS, N_FEATURES))
    y = (2 * X[:, 0] + 0.5 * np.sin(3 * X[:, 0]) - 1.5 * X[:, 1] - 0.5 * X[:, 1] ** 3
         + X[:, 2] ** 2 + X[:, 3] * X[:, 4] + 0.3 * rng.normal(size=N_ROWS))
    return X[N_TEST:], y[N_TEST:], X[:N_TEST], y[:N_TEST]


def constraints():
    cst = [0] * N_FEATURES
    cst[INCREASING], cst[DECREASING] = 1, -1
    return cst


# -- thresholds of every model on a feature ---------------------------------------------------------

def thresholds_branchnet(model, feature):
    net = model.net_
    features = np.argmax(net.split_weight.numpy(), axis=0)
    return net.split_threshold.detach().numpy().astype(float)[features == feature]


def thresholds_lightgbm(model, feature):
    found = []

    def walk(node):
        if "split_feature" in node:
            if node["split_feature"] == feature:
                found.append(float(node["threshold"]))
            walk(node["left_child"])
            walk(node["right_child"])

    for tree in model.booster_.dump_model()["tree_info"]:
        walk(tree["tree_structure"])
    return np.array(found)


def thresholds_xgboost(model, feature):
    table = model.get_booster().trees_to_dataframe()
    return table.loc[table["Feature"] == "f%d" % feature, "Split"].to_numpy(dtype=float)


def thresholds_hgb(model, feature):
    found = []
    for predictors in model._predictors:
        nodes = predictors[0].nodes
        split = (~nodes["is_leaf"].astype(bool)) & (nodes["feature_idx"] == feature)
        found.extend(nodes["num_threshold"][split].tolist())
    return np.array(found)


# -- the sweeps -----------------------------------------------------------------------------------

def sweep(predict, thresholds, X_train, X_rows, feature, sign, extra_offsets=()):
    """(share of rows with a wrong-way step, the largest wrong-way step, grid size)."""
    lo, hi = X_train[:, feature].min(), X_train[:, feature].max()
    span = hi - lo
    offsets = [0.0, 1e-6 * span, 1e-4 * span, 1e-3 * span, *extra_offsets]
    points = [np.linspace(lo, hi, SWEEP_GRID)]
    t = np.unique(thresholds)
    for d in offsets:
        points += [t - d, t + d]
    grid = np.unique(np.clip(np.concatenate(points), lo, hi))
    Z = np.repeat(X_rows, len(grid), axis=0)
    Z[:, feature] = np.tile(grid, len(X_rows))
    values = sign * np.asarray(predict(Z), dtype=float).reshape(len(X_rows), len(grid))
    tolerance = RELATIVE_TOLERANCE * max(1.0, float(np.abs(values).max()))
    steps = np.diff(values, axis=1)
    bad = (steps < -tolerance).any(axis=1)
    return float(bad.mean()), float(max(0.0, -steps.min())), len(grid)


def evaluate(name, model, fit_seconds, thresholds, data, extra_offsets=(), certified="-"):
    """Print the model's row; returns (violation rate, test MSE)."""
    X_train, y_train, X_test, y_test = data
    mse = float(np.mean((model.predict(X_test) - y_test) ** 2))
    rows = X_test[:SWEEP_ROWS]
    results = []
    for feature, sign in ((INCREASING, 1.0), (DECREASING, -1.0)):
        share, worst, size = sweep(model.predict, thresholds(model, feature), X_train, rows,
                                   feature, sign, extra_offsets)
        results.append((share, worst, size))
    rate = np.mean([r[0] for r in results])
    wall, cpu = fit_seconds
    print("%-28s %8.4f %7.1f %7.1f %10s   %6.1f%% (x0 %5.1f%%, x1 %5.1f%%)  %9.2e  %5d/%5d"
          % (name, mse, wall, cpu, certified, 100 * rate, 100 * results[0][0],
             100 * results[1][0], max(r[1] for r in results), results[0][2], results[1][2]))
    return rate, mse


def timed_fit(model, X, y):
    """(wall seconds, CPU seconds of this process) of one fit, the garbage collector on after
    a collection."""
    from _harness import collector_on

    with collector_on():
        start, start_cpu = time.perf_counter(), time.process_time()
        model.fit(X, y)
        return time.perf_counter() - start, time.process_time() - start_cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--quick", action="store_true",
                        help="fewer epochs for the neural trees (a smoke run)")
    args = parser.parse_args()

    import lightgbm
    import torch
    import xgboost
    from sklearn.ensemble import HistGradientBoostingRegressor

    from trelvo.models import TrBranchnetRegressor

    from _harness import check, target, threads

    torch.set_num_threads(args.threads)
    torch.optim.Adam([torch.nn.Parameter(torch.zeros(1))])  # the one-off import, paid here
    data = make_data()
    X_train, y_train = data[0], data[1]
    names = ["x%d" % j for j in range(N_FEATURES)]
    epochs = 20 if args.quick else 200
    print("rows: %d train, %d test; threads: %d; sweeps: %d rows per constrained feature"
          % (len(X_train), len(data[2]), args.threads, SWEEP_ROWS))
    print("%-28s %8s %7s %7s %10s   %-30s  %9s  %11s" % (
        "model", "test MSE", "fit s", "CPU s", "certified", "violation rate (rows)", "worst",
        "grid x0/x1"))
    certified_rates = []
    fits = {}
    with threads(args.threads):
        # the unconstrained fit once before the monotone one (timed only; the row below is the one after)
        free_before = timed_fit(TrBranchnetRegressor(feature_names=names, nn_max_epochs=epochs),
                                X_train, y_train)
        for label, settings in (
                ("neural tree, monotone", dict(mono_increasing_list=["x0"],
                                               mono_decreasing_list=["x1"])),
                ("neural tree, lr 1e-3", dict(mono_increasing_list=["x0"],
                                              mono_decreasing_list=["x1"], nn_lr=1e-3)),
                ("neural tree, unconstrained", dict())):
            model = TrBranchnetRegressor(feature_names=names, nn_max_epochs=epochs, **settings)
            seconds = timed_fit(model, X_train, y_train)
            temperature = float(model.net_.temperature)
            is_certified = model.certify_mono() if settings else None
            rate, mse = evaluate(label, model, seconds, thresholds_branchnet, data,
                                 extra_offsets=[temperature * k for k in (1, 2, 4, 10)],
                                 certified={True: "yes", False: "no", None: "-"}[is_certified])
            epochs_run = len(model.valid_epoch_loss_)
            print("    %d epochs (%.3f CPU s each), reg_mono_ %.4g, %d stages" % (
                epochs_run, seconds[1] / max(1, epochs_run), model.reg_mono_,
                model.n_estimators_))
            if is_certified:
                certified_rates.append(rate)
            fits[label] = dict(seconds=seconds, mse=mse, rate=rate, certified=is_certified,
                               epochs=epochs_run)

        model = lightgbm.LGBMRegressor(n_estimators=300, learning_rate=0.05, num_leaves=15,
                                       monotone_constraints=constraints(),
                                       monotone_constraints_method="advanced",
                                       n_jobs=args.threads, verbose=-1, random_state=0)
        lightgbm_seconds = timed_fit(model, X_train, y_train)
        evaluate("LightGBM", model, lightgbm_seconds, thresholds_lightgbm, data)
        model = xgboost.XGBRegressor(n_estimators=300, learning_rate=0.05, max_depth=4,
                                     monotone_constraints=tuple(constraints()),
                                     n_jobs=args.threads, random_state=0)
        evaluate("XGBoost", model, timed_fit(model, X_train, y_train), thresholds_xgboost, data)
        model = HistGradientBoostingRegressor(max_iter=300, learning_rate=0.05,
                                              monotonic_cst=constraints(), random_state=0)
        evaluate("HistGradientBoosting", model, timed_fit(model, X_train, y_train),
                 thresholds_hgb, data)
    if certified_rates:
        print("certified neural trees with violations: %d of %d (goal: 0)"
              % (sum(rate > 0 for rate in certified_rates), len(certified_rates)))

    mono, free = fits["neural tree, monotone"], fits["neural tree, unconstrained"]
    free_wall = (free_before[0] + free["seconds"][0]) / 2
    free_cpu = (free_before[1] + free["seconds"][1]) / 2
    wall_ratio, cpu_ratio = mono["seconds"][0] / free_wall, mono["seconds"][1] / free_cpu
    print("unconstrained fit before the monotone one %.1f s wall, %.1f s CPU; after the others "
          "%.1f s, %.1f s" % (free_before[0], free_before[1], *free["seconds"]))
    print("monotone fit / unconstrained fit (the mean of the two): %.1fx wall, %.1fx CPU "
          "(target <= %.0fx)" % (wall_ratio, cpu_ratio, MAX_RATIO))
    print("monotone fit: %.1f s wall, %.1f s CPU on %d thread(s) (a record, no target)"
          % (mono["seconds"][0], mono["seconds"][1], args.threads))
    # the epochs the stopping rule runs, at the cost of an epoch without the penalty: what
    # the monotone fit would take if its penalty cost nothing
    free_epoch = free_cpu / max(1, free["epochs"])
    print("monotone fit: %d epochs x %.3f CPU s; without the penalty's cost %d x %.3f = %.1f s"
          % (mono["epochs"], mono["seconds"][1] / max(1, mono["epochs"]), mono["epochs"],
             free_epoch, mono["epochs"] * free_epoch))
    print("monotone fit / LightGBM's monotone fit: %.0fx wall, %.0fx CPU (reference)"
          % (mono["seconds"][0] / lightgbm_seconds[0], mono["seconds"][1] / lightgbm_seconds[1]))
    change = mono["mse"] / MSE_BEFORE - 1
    print("monotone test MSE %.4f, %+.1f%% against %.4f before (target within %.0f%%)"
          % (mono["mse"], 100 * change, MSE_BEFORE, 100 * MAX_MSE_CHANGE))
    if args.quick:
        print("verdicts: none in a --quick run (fewer epochs)")
        return 0
    print("verdicts:")
    ok = [target("monotone / unconstrained fit, CPU", cpu_ratio, "<=", MAX_RATIO, "x", 1)]
    ok.append(check("monotone fit certified, 0 violations in the sweeps",
                    mono["certified"] is True and mono["rate"] == 0,
                    "certified %s, violation rate %.2f%%" % ("yes" if mono["certified"] else "no",
                                                             100 * mono["rate"])))
    ok.append(target("monotone test MSE against before", 100 * change, "within",
                     (-100 * MAX_MSE_CHANGE, 100 * MAX_MSE_CHANGE), "%", 1))
    return 0 if all(ok) else 1


if __name__ == "__main__":
    sys.exit(main())
