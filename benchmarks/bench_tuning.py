"""Hyper-parameter tuners beside the bare searches they wrap.

One regression data set of 50,000 rows and 8 features, a decision tree
(wrapped as a package model), 5 folds, the metric MSE, one job everywhere
(numpy's BLAS and OpenMP pools capped to one thread).

- Grid: ``ModelTuneFullgrid.run`` over a 24-point grid (max_depth x
  min_samples_leaf) against a bare ``GridSearchCV(refit=False)`` fitted on the
  same arrays with the same scorer. The tuner adds the data read, the ranked
  table, the two box plots (2 parameters x 1 metric) and the parallel chart.
  Target: at most 5% + 0.5 s over the bare search, taken in each of three
  alternating rounds against that round's bare search; the round in the
  middle by that measure counts.
- Optuna: ``ModelTuneOptuna.run`` with a seeded TPE sampler and 30 trials
  against a plain Optuna study with the same sampler and seed whose objective
  calls ``cross_validate``; both propose the same settings (checked), so both
  make the same 150 fits. Target: at most 10% over the plain study.
- Swarm: on its own smaller case (Friedman's first problem, 1,000 training
  rows, 10 features; a tree tuned over max_depth 1-12, min_samples_leaf 1-60
  and max_features 0.2-1.0), ``ModelTunePSO.run`` with 10 particles and 10
  iterations (it scores positions and personal bests: 200 candidates)
  against the swarm library's ``GlobalBestPSO`` with the same coefficients
  and 20 iterations of 10 particles (positions only: 200 candidates too),
  whose objective decodes a position alike and calls ``cross_val_score``.
  The two swarms visit different settings, and a deep tree on all features
  costs more to fit than a shallow one, so the time ratio mixes the searches'
  overhead with the cost of what they visit; ``cross_val_score`` over the
  very settings ``ModelTunePSO`` scored isolates the overhead. Also the best
  cross-validated MSE each finds with the same number of fits, for 3 seeds.

Each part is a function returning its figures, so that other tuners can be
added beside them; ``main`` runs them all and prints the ratios.

Run: .venv-bench/bin/python benchmarks/bench_tuning.py
"""

import numpy as np
import optuna
import pandas as pd
import scipy.stats as st
from sklearn.base import clone
from sklearn.datasets import make_friedman1
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score, cross_validate
from sklearn.tree import DecisionTreeRegressor

import trelvo
from trelvo.models import TrSKLearnRegressor
from trelvo.models.tune.fullgrid import ModelTuneFullgrid
from trelvo.models.tune.optuna import ModelTuneOptuna
from trelvo.models.tune import swarmtune
from trelvo.models.tune.swarmtune import ModelTunePSO
from trelvo.models.tune.utils import METRIC_DICT

from _harness import REPEATS, alternating_times, best_of_alternating, best_time, target, threads

N_ROWS, N_FEATURES, N_FOLDS = 50_000, 8, 5
GRID = {"max_depth": [2, 3, 4, 5, 6, 8], "min_samples_leaf": [1, 10, 50, 200]}  # 24 points
N_TRIALS, SEED = 30, 0
GRID_TARGET = (1.05, 0.5)   # ratio, plus seconds
OPTUNA_TARGET = 1.10
SWARM_ROWS, SWARM_PARTICLES, SWARM_ITER, SWARM_SEEDS = 2_000, 10, 10, (0, 1, 2)
SWARM_BOUNDS = {"max_depth": (1, 12), "min_samples_leaf": (1, 60), "max_features": (0.2, 1.0)}
SWARM_TYPES = {"max_depth": "int", "min_samples_leaf": "int"}


def make_case(seed=0):
    """A data set of N_ROWS rows (all in "main") and the model to tune."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    df = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FEATURES)])
    df["y"] = np.sin(2 * X[:, 0]) + X[:, 1] * (X[:, 2] > 0) + 0.5 * rng.normal(size=N_ROWS)
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type("Regression")
    model = TrSKLearnRegressor(DecisionTreeRegressor(random_state=0), name="tree")
    return ds, model


def folds():
    return KFold(n_splits=N_FOLDS)


def bench_fullgrid(ds, model):
    """(tuner seconds, bare search seconds) of the 24-point grid, from the round whose tuner
    time stands in the middle of the rounds against the target's limit."""
    X, y, _ = ds.get_X_y_data(dataset="main")
    y = y.ravel()

    def bare():
        return GridSearchCV(model, GRID, scoring={"MSE": METRIC_DICT["MSE"]}, cv=folds(), refit=False,
                            n_jobs=1).fit(X, y).cv_results_

    def tuner():
        return ModelTuneFullgrid(ds, model).run(GRID, dataset="main", metric="MSE", cv=folds(), n_jobs=1)

    # A round is two runs of some 25 s each, over which this machine's speed can move by
    # tens of percent; the two runs of one round see nearly the same one.
    (tuner_times, bare_times), (result, ref) = alternating_times([tuner, bare], REPEATS)
    assert np.allclose(result.value["mean_test_MSE"], ref["mean_test_MSE"])
    ratio, extra = GRID_TARGET
    rounds = sorted(zip(tuner_times, bare_times), key=lambda pair: pair[0] / (pair[1] * ratio + extra))
    return rounds[len(rounds) // 2]


def bench_optuna(ds, model):
    """(tuner seconds, plain study seconds) of the 30 seeded TPE trials; checks both fitted the same settings."""
    X, y, _ = ds.get_X_y_data(dataset="main")
    y = y.ravel()
    scorer = METRIC_DICT["MSE"]

    def plain():
        def objective(trial):
            params = {"max_depth": trial.suggest_int("max_depth", 2, 8),
                      "min_samples_leaf": trial.suggest_categorical("min_samples_leaf", [1, 10, 50, 200])}
            scores = cross_validate(clone(model).set_params(**params), X, y, scoring=scorer, cv=folds(), n_jobs=1)
            return float(np.mean(scores["test_score"]))

        study = optuna.create_study(direction="maximize", sampler=optuna.samplers.TPESampler(seed=SEED))
        study.optimize(objective, n_trials=N_TRIALS)
        return [t.params for t in study.trials]

    def tuner():
        return ModelTuneOptuna(ds, model).run(
            {"max_depth": st.randint(2, 9), "min_samples_leaf": [1, 10, 50, 200]}, dataset="main",
            n_iter=N_TRIALS, sampler="tpe", sampler_args={"seed": SEED}, metric="MSE", cv=folds(), n_jobs=1)

    (t_tuner, t_plain), (result, settings) = best_of_alternating([tuner, plain], REPEATS)
    assert result.value["params"] == settings, "the two studies proposed different settings"
    return t_tuner, t_plain


def make_swarm_case(seed=0):
    """Friedman's first problem, split half and half into "train" and "test", and the model to tune."""
    X, y = make_friedman1(n_samples=SWARM_ROWS, n_features=10, noise=1.0, random_state=seed)
    df = pd.DataFrame(X, columns=["x%d" % j for j in range(10)])
    df["y"] = y
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds, TrSKLearnRegressor(DecisionTreeRegressor(random_state=0), name="tree")


def bench_swarm(ds, model):
    """Figures of ModelTunePSO against GlobalBestPSO with a cross_val_score objective, at 200 candidates each.

    Returns a dict: "tuner", "library" and "replay" seconds (the last: cross_val_score over the settings
    the tuner scored), "candidates" (per search) and "best", a list of (seed, tuner MSE, library MSE).
    """
    from pyswarms.single import GlobalBestPSO

    X, y, w = ds.get_X_y_data(dataset="train")
    y = y.ravel()
    fit_params = {} if w is None else {"sample_weight": w}
    lower = np.array([b[0] for b in SWARM_BOUNDS.values()], dtype=float)
    upper = np.array([b[1] for b in SWARM_BOUNDS.values()], dtype=float)

    def cv_mse(params):
        scores = cross_val_score(clone(model).set_params(**params), X, y, cv=folds(), scoring=METRIC_DICT["MSE"],
                                 params=fit_params)
        return -float(np.mean(scores))

    def tuner(seed):
        result = ModelTunePSO(ds, model).run(SWARM_BOUNDS, param_types=SWARM_TYPES, n_iter=SWARM_ITER,
                                             n_particles=SWARM_PARTICLES, metric="MSE", cv=folds(), random_state=seed)
        return float(result.table["MSE"].iloc[0]), list(result.value["params"])

    def library(seed):
        scored = []

        def objective(positions):
            settings = [{name: (int(np.rint(v)) if name in SWARM_TYPES else float(v))
                         for name, v in zip(SWARM_BOUNDS, row)} for row in np.clip(positions, lower, upper)]
            scored.extend(settings)
            return np.array([cv_mse(p) for p in settings])

        np.random.seed(seed)
        with swarmtune._swarm_library_logging():  # keeps its report.log and root handlers out of this process
            optimizer = GlobalBestPSO(n_particles=SWARM_PARTICLES, dimensions=len(SWARM_BOUNDS),
                                      options={"c1": 0.3, "c2": 0.5, "w": 0.9}, bounds=(lower, upper))
        best_cost, _ = optimizer.optimize(objective, iters=2 * SWARM_ITER, verbose=False)
        return float(best_cost), scored

    t_tuner, (_, settings) = best_time(lambda: tuner(SEED))
    t_library, (_, visited) = best_time(lambda: library(SEED))
    t_replay, _ = best_time(lambda: [cv_mse(p) for p in settings])
    assert len(settings) == len(visited) == 2 * SWARM_ITER * SWARM_PARTICLES
    best = [(seed, tuner(seed)[0], library(seed)[0]) for seed in SWARM_SEEDS]
    return {"tuner": t_tuner, "library": t_library, "replay": t_replay, "candidates": len(settings), "best": best}


def main():
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    ds, model = make_case()
    print(f"{N_ROWS:,} rows x {N_FEATURES} features, {N_FOLDS} folds, decision tree, MSE, one job")
    with threads(1):
        t_tuner, t_bare = bench_fullgrid(ds, model)
        ratio, extra = GRID_TARGET
        limit = t_bare * ratio + extra
        print(f"grid ({len(GRID['max_depth']) * len(GRID['min_samples_leaf'])} points, the middle of "
              f"{REPEATS} alternating rounds): ModelTuneFullgrid {t_tuner:.2f} s, bare GridSearchCV {t_bare:.2f} s, "
              f"ratio {t_tuner / t_bare:.3f}, overhead {t_tuner - t_bare:+.2f} s")
        target(f"grid tuner, at most the bare search x {ratio} + {extra} s", t_tuner, "<=", limit, "s")
        t_tuner, t_plain = bench_optuna(ds, model)
        print(f"optuna ({N_TRIALS} TPE trials): ModelTuneOptuna {t_tuner:.2f} s, plain study {t_plain:.2f} s")
        target("Optuna tuner / plain study", t_tuner / t_plain, "<=", OPTUNA_TARGET, "x", 3)
        swarm = bench_swarm(*make_swarm_case())
        print(f"swarm ({SWARM_PARTICLES} particles, {swarm['candidates']} candidates, "
              f"{swarm['candidates'] * N_FOLDS} fits each; {SWARM_ROWS // 2:,} rows): "
              f"ModelTunePSO {swarm['tuner']:.2f} s, GlobalBestPSO {swarm['library']:.2f} s, "
              f"ratio {swarm['tuner'] / swarm['library']:.3f}; cross_val_score over the tuner's settings "
              f"{swarm['replay']:.2f} s, ratio {swarm['tuner'] / swarm['replay']:.3f}")
        for seed, ours, theirs in swarm["best"]:
            print(f"  best cross-validated MSE, seed {seed}: ModelTunePSO {ours:.4f}, GlobalBestPSO {theirs:.4f}")


if __name__ == "__main__":
    main()
