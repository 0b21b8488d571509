"""Fairness and performance over a sweep of cut-offs, beside the literal loop; the fairness test beside fairlearn.

Cut-off sweep: ``EquityCutoffs.run`` on 1,000,000 rows (the "main"
partition), three feature groups (a 0/1 feature, an age range, two of four
regions), AIR and accuracy, at 20 and at 200 cut-offs. Against the literal
route: the same probabilities and groups, then for each cut-off the 0/1
decisions, ``calculate_metric`` per group and ``safe_accuracy_score``.
Results are asserted equal (1e-12 relative) before timing. Targets: the sweep
alone 20x the literal loop at 20 cut-offs, 100x at 200; the whole ``run()``
at least half of the speed-up over the whole literal route that their shared
fixed part allows. That bound, the literal route's time over the fixed part's
(reading the data, the model's probabilities, the groups), is the most any
call that pays that part can gain; it is printed beside the target.

The headline is the vectorised route a user would write instead of that
loop: the same inputs, one sort of the probabilities, cumulative sums of
every group side's weights and of the correct decisions, read at each
cut-off's position (``numpy_sweep``, equal to 1e-9 relative). It is printed
for the whole call (shared inputs plus the numpy sweep) and for the sweep
alone. Then three timings against the literal loop:

* the whole call on both sides (the data, the model's probabilities, the
  groups built the same way on both sides; ours also renders the three
  charts), with the time of that shared part and the ratio it caps, half of
  which is the target; the shared part and ``run()`` are timed in
  alternating rounds;
* the sweep alone: ``EquityCutoffs._evaluate`` (the sums of every group side
  at every cut-off from one ``_core.cutoff_counts`` call, the metrics built
  from them) against the literal loop, both given the same probabilities and
  group weights;
* ``_core.cutoff_counts`` alone on the eight weight rows of the sweep
  (memberships, as bytes).

Fairness test: ``FairnessTest.run`` on 1,000,000 rows, two feature groups,
AIR, recorded beside fairlearn's ``MetricFrame`` of ``selection_rate`` by
the same groups (one frame per group, the ratio of the protected side's
rate to the reference side's), asserted equal first. The fairness test also
runs the KS test and draws the ECDF of both sides of each group, which
fairlearn does not, so this is a record, not a like-for-like race.

The literal and fairlearn routes run on one thread; ours on one thread and
on all (``TRELVO_NUM_THREADS``), both printed.

Run: .venv-bench/bin/python benchmarks/bench_equity_cutoffs.py
"""

import warnings

import numpy as np
import pandas as pd
from fairlearn.metrics import MetricFrame, selection_rate

from trelvo import DataSet, _core
from trelvo.testsuite.diagnose.equity_cutoffs import EquityCutoffs, _sweep
from trelvo.testsuite.diagnose.fairness import FairnessTest
from trelvo.testsuite.utils.equity_utils import calculate_metric, dataset_groups
from trelvo.testsuite.utils.score_utils import get_scorer_funcs, safe_accuracy_score

from _harness import all_threads, best_time, print_threads, target, threads

N_ROWS = 1_000_000
SWEEPS = {20: 20.0, 200: 100.0}  # number of cut-offs: target speed-up of the sweep alone
RUN_SHARE = 0.5  # run(): at least this share of the speed-up the shared fixed part allows
RUN_ROUNDS = 7  # alternating rounds of the fixed part and run(); the best of each counts
GROUPS = {
    "gender": {"feature": "gender", "protected": 0, "reference": 1},
    "age": {"feature": "age", "protected": {"upper": 40},
            "reference": {"lower": 40, "lower_inclusive": True}},
    "region": {"feature": "region", "protected": "north", "reference": "south"},
}
FAIRNESS_GROUPS = {name: GROUPS[name] for name in ("gender", "region")}


class Model:
    """Scores x + 1.2 * gender - 0.6: the side gender == 0 is approved less often."""

    name = "bench-model"

    @staticmethod
    def _score(X):
        return np.asarray(X[:, 0], dtype=float) + 1.2 * np.asarray(X[:, 1], dtype=float) - 0.6

    def predict(self, X):
        return (self._score(X) > 0).astype(float)

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-2 * self._score(X)))
        return np.column_stack([1 - p, p])


def make_data_set(seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x": rng.normal(size=N_ROWS), "gender": rng.integers(0, 2, N_ROWS),
                          "age": rng.uniform(18, 80, N_ROWS),
                          "region": rng.choice(["north", "south", "east", "west"], N_ROWS)})
    score = frame["x"] + 1.2 * frame["gender"] - 0.6
    frame["y"] = (score + rng.normal(size=N_ROWS) > 0).astype(int)
    ds = DataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_protected_features(["gender", "age", "region"])
    ds.set_active_features(["x", "gender"])
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def ours_sweep(ds, model, n_cutoffs):
    return EquityCutoffs(ds, model).run(group_config=GROUPS, dataset="main", metric="AIR",
                                        performance_metric="ACC", proba_cutoff=n_cutoffs).value


def sweep_inputs(ds, model):
    """What both routes compute before the sweep: labels, weights, probabilities, groups.

    The groups are built as ``run`` builds them (from the typed protected
    columns), so that both routes pay the same for everything but the sweep.
    """
    X, y, sample_weight = ds.get_X_y_data(dataset="main")
    proba = np.asarray(model.predict_proba(X))[:, 1].astype(float)
    groups = dataset_groups(ds, "main", GROUPS)
    return np.asarray(y).ravel(), sample_weight, proba, groups


def literal_loop(y, sample_weight, proba, groups, n_cutoffs):
    """Decisions, calculate_metric per group and the scorer, cut-off by cut-off."""
    value = {}
    for cutoff in np.linspace(0, 1, n_cutoffs + 2)[1:-1]:
        d = (proba > cutoff).astype(int)
        fairness = {name: calculate_metric(metric="AIR", y=y, prediction=d, protected=entry["protected"],
                                           reference=entry["reference"], favorable_label=1)
                    for name, entry in groups.items()}
        value[cutoff] = {"Performance": {"ACC": safe_accuracy_score(y, d, sample_weight=sample_weight)},
                         "Fairness": fairness}
    return value


def numpy_sweep(y, sample_weight, proba, groups, n_cutoffs):
    """The vectorised route a user writes: one sort, cumulative sums, one lookup per cut-off.

    The rows are sorted by probability once; the decisions at a cut-off are the
    rows above it, a prefix of that order, so every group side's approved weight
    and the weight of correct decisions come from one matrix of cumulative sums
    read at the position ``searchsorted`` gives for each cut-off.
    """
    cutoffs = np.linspace(0, 1, n_cutoffs + 2)[1:-1]
    order = np.argsort(-proba)
    above = np.searchsorted(-proba[order], -cutoffs, side="left")  # rows with proba > cut-off
    w = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight, dtype=float)
    labels = np.asarray(y, dtype=float)
    sides = [np.asarray(entry[side], dtype=float) for entry in groups.values()
             for side in ("protected", "reference")]
    rows = np.vstack([w * labels, w * (1 - labels)] + sides)
    totals = rows.sum(axis=1)
    sums = np.zeros((len(rows), len(proba) + 1))
    np.cumsum(rows[:, order], axis=1, out=sums[:, 1:])
    approved = sums[:, above]  # (rows, cut-offs): weight decided positive
    accuracy = (approved[0] + totals[1] - approved[1]) / w.sum()
    fairness = {}
    with np.errstate(divide="ignore", invalid="ignore"):
        for k, name in enumerate(groups):
            rates = [approved[2 + 2 * k + s] / totals[2 + 2 * k + s] if totals[2 + 2 * k + s] > 0
                     else np.full(len(cutoffs), np.nan) for s in (0, 1)]
            fairness[name] = np.where(rates[1] > 0, rates[0] / rates[1], np.nan)
    return {cutoff: {"Performance": {"ACC": accuracy[k]},
                     "Fairness": {name: fairness[name][k] for name in groups}}
            for k, cutoff in enumerate(cutoffs)}


def literal_sweep(ds, model, n_cutoffs):
    return literal_loop(*sweep_inputs(ds, model), n_cutoffs)


def ours_loop(y, sample_weight, proba, groups, n_cutoffs, score_func):
    return EquityCutoffs._evaluate(_sweep(n_cutoffs), proba, y, sample_weight, groups, "AIR", "ACC", 1,
                                   score_func)


def weight_rows(y, sample_weight, groups):
    """The weight rows the sweep sums: both sides of every group, ones, the sample weights.

    Memberships (0 and 1 only) go to the engine as bytes, as the sweep passes them.
    """
    rows = [np.asarray(entry[side], dtype=float) for entry in groups.values()
            for side in ("protected", "reference")]
    rows += [np.ones(len(y)), np.ones(len(y)) if sample_weight is None else sample_weight]
    matrix = np.vstack(rows)
    return matrix.astype(np.uint8) if bool(np.all((matrix == 0) | (matrix == 1))) else matrix


def assert_same_sweep(got, want, rtol=1e-12):
    assert list(got) == list(want)
    for cutoff, entry in want.items():
        np.testing.assert_allclose(got[cutoff]["Performance"]["ACC"], entry["Performance"]["ACC"],
                                   rtol=rtol)
        np.testing.assert_allclose(list(got[cutoff]["Fairness"].values()), list(entry["Fairness"].values()),
                                   rtol=rtol)


def ours_fairness(ds, model):
    return FairnessTest(ds, model).run(group_config=FAIRNESS_GROUPS, dataset="main", metric="AIR").table


def fairlearn_fairness(ds, model):
    """Selection rate of each side by fairlearn, protected over reference, per group."""
    X, y, _ = ds.get_X_y_data(dataset="main")
    y = np.asarray(y).ravel()
    prediction = np.asarray(model.predict(X)).ravel()
    protected = pd.DataFrame(ds.get_protected_data(dataset="main"), columns=ds.protected_feature_names)
    out = {}
    for name, entry in FAIRNESS_GROUPS.items():
        column = protected[entry["feature"]].to_numpy()
        frame = MetricFrame(metrics=selection_rate, y_true=y, y_pred=prediction, sensitive_features=column)
        rates = frame.by_group
        out[name] = rates[entry["protected"]] / rates[entry["reference"]]
    return out


def report(name, ref_name, ref_time, mine, goal=None):
    """One line per thread count; with `goal` (a speed-up), each line's ratio is reported as a target."""
    for t, secs in mine.items():
        print(f"  {name:<30} threads={t:<2} ours {secs * 1e3:9.1f} ms   {ref_name} {ref_time * 1e3:9.1f} ms"
              f"   ratio {ref_time / secs:7.1f}x")
        if goal is not None:
            target(f"{name}, {goal[0]} cut-offs, {t} thread(s), speed-up", ref_time / secs, ">=", goal[1], "x", 1)


def fixed_and_run(ds, model, n_cutoffs, counts, rounds=RUN_ROUNDS):
    """Best times of the shared fixed part (one thread) and of ``run()`` on each thread count.

    They are timed in alternating rounds, so that the load of a shared machine
    falls on both alike: the target compares the two.
    """
    fixed, mine = float("inf"), {t: float("inf") for t in counts}
    for _ in range(rounds):
        with threads(1):
            fixed = min(fixed, best_time(lambda: sweep_inputs(ds, model), repeats=1)[0])
        for t in counts:
            with threads(t):
                mine[t] = min(mine[t], best_time(lambda: ours_sweep(ds, model, n_cutoffs), repeats=1)[0])
    return fixed, mine


def timed_by_threads(func, counts, repeats=3):
    mine = {}
    for t in counts:
        with threads(t):
            mine[t], _ = best_time(func, repeats=repeats)
    return mine


def main():
    warnings.simplefilter("ignore")
    print_threads()
    ds, model = make_data_set(), Model()
    counts = sorted({1, all_threads()})
    y, sample_weight, proba, groups = sweep_inputs(ds, model)
    score_func = get_scorer_funcs(model, "ACC")[1]
    rows = weight_rows(y, sample_weight, groups)
    labels = y.astype(float)

    for n_cutoffs, speedup in SWEEPS.items():
        want = literal_loop(y, sample_weight, proba, groups, n_cutoffs)
        assert_same_sweep(ours_sweep(ds, model, n_cutoffs), want)
        assert_same_sweep(ours_loop(y, sample_weight, proba, groups, n_cutoffs, score_func), want)
        assert_same_sweep(numpy_sweep(y, sample_weight, proba, groups, n_cutoffs), want, rtol=1e-9)
        with threads(1):
            numpy_time, _ = best_time(lambda: numpy_sweep(y, sample_weight, proba, groups, n_cutoffs),
                                      repeats=3)
            literal_time, _ = best_time(lambda: literal_sweep(ds, model, n_cutoffs), repeats=1)
            loop_time, _ = best_time(lambda: literal_loop(y, sample_weight, proba, groups, n_cutoffs),
                                     repeats=1)
        fixed_time, run_times = fixed_and_run(ds, model, n_cutoffs, counts)
        loop_times = timed_by_threads(
            lambda: ours_loop(y, sample_weight, proba, groups, n_cutoffs, score_func), counts, repeats=5)
        cutoffs = np.asarray(_sweep(n_cutoffs), dtype=float)
        kernel_times = timed_by_threads(lambda: _core.cutoff_counts(proba, labels, rows, cutoffs), counts,
                                        repeats=5)
        print(f"EquityCutoffs: {N_ROWS} rows, {len(GROUPS)} groups, AIR + ACC, {n_cutoffs} cut-offs "
              "(literal loop on 1 thread)")
        report("run() vs numpy route", "numpy", fixed_time + numpy_time, run_times)
        report("sweep alone vs numpy sweep", "numpy", numpy_time, loop_times)
        bound = literal_time / fixed_time
        report("run() vs literal route", "literal", literal_time, run_times)
        print(f"  {'shared fixed part':<30} {fixed_time * 1e3:9.1f} ms (data, probabilities, groups): "
              f"no run() can beat the literal route by more than {bound:.1f}x")
        for t, secs in run_times.items():
            target(f"run() vs literal route, {n_cutoffs} cut-offs, {t} thread(s), speed-up "
                   f"(bound {bound:.1f}x, its fixed part {fixed_time * 1e3:.0f} ms)",
                   literal_time / secs, ">=", RUN_SHARE * bound, "x", 1)
        report("sweep alone vs literal loop", "literal", loop_time, loop_times, (n_cutoffs, speedup))
        report(f"cutoff_counts ({len(rows)} rows) vs loop", "literal", loop_time, kernel_times)

    got, want = ours_fairness(ds, model), fairlearn_fairness(ds, model)
    for name in FAIRNESS_GROUPS:
        np.testing.assert_allclose(got.loc["AIR", name], want[name], rtol=1e-12)
    with threads(1):
        fairlearn_time, _ = best_time(lambda: fairlearn_fairness(ds, model))
    mine = timed_by_threads(lambda: ours_fairness(ds, model), counts)
    print(f"FairnessTest.run: {N_ROWS} rows, {len(FAIRNESS_GROUPS)} groups, AIR (with KS tests and ECDF charts; "
          "fairlearn on 1 thread)")
    report("vs fairlearn MetricFrame", "fairlearn", fairlearn_time, mine)


if __name__ == "__main__":
    main()
