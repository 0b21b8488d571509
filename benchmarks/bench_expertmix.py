"""Gating-weighted average interaction of a mixture of experts, beside the per-cell loop.

A mixture of 3 experts gated on the two features a and b; the interaction
"a & b" on a 100 x 100 grid (10,000 cells), weights from 5,000 sampled rows.
Ours: ``InterpretMoeFANOVA.run_effects_expertmix_average``, which stacks the
sampled rows of many grid points into one call of each gate (here one call
per grid row, 100 calls per gate). Against: the loop that writes one cell's
two values into the sampled rows, calls every gate on them, normalises the
probabilities per row and averages the experts' effects with the mean
weights, cell by cell (10,000 calls per gate). Both take the experts'
effects from the same reports. The results are asserted equal, bit for bit.

The headline is the vectorised route a user would write instead of that
loop: per value of the first feature, the sampled rows stacked once for all
values of the second, one call of each gate, a broadcast average
(``broadcast``, equal to 1e-12 relative). All run on one thread (numpy's BLAS
and OpenMP pools capped).

Run: .venv-bench/bin/python benchmarks/bench_expertmix.py
"""

import numpy as np
import pandas as pd

import trelvo
from trelvo.models import TrMoERegressor
from trelvo.testsuite.interpret.expertmix import InterpretMoeFANOVA

from _harness import best_time, threads

N_ROWS, GRID, N_GATES = 5_000, 100, 3


def make_case(seed=0):
    """A data set with a 5,000-row test split and a mixture gated on (a, b)."""
    rng = np.random.default_rng(seed)
    n = 2 * N_ROWS
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.uniform(-1, 1, n),
                       "c": rng.normal(size=n)})
    df["y"] = df["a"] * df["b"] + np.where(df["a"] > 0, df["c"], -df["c"]) \
        + 0.1 * rng.normal(size=n)
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = TrMoERegressor(n_clusters=N_GATES, cluster_features=["a", "b"],
                           feature_names=ds.feature_names, n_estimators=50)
    model.fit(ds.train_x, ds.train_y.ravel())
    return ds, model


def expert_effects(interpreters, features, grid_size):
    """Each expert's interaction effect on the grid (None where it has none), and the grid."""
    name = " & ".join(features)
    effects, grids = [], None
    for interpreter in interpreters.values():
        if name in interpreter.get_interactions():
            value = interpreter.run_effects(features=features, dataset="test",
                                            grid_size=grid_size).value
            grids = value["Value"]
            effects.append(np.asarray(value["Effect"], dtype=float))
        else:
            effects.append(None)
    return effects, grids


def per_cell(interpreters, ds, model, features, grid_size):
    """The average interaction computed cell by cell: every gate called once per cell."""
    names = ds.feature_names
    idx = [names.index(f) for f in features]
    effects, grids = expert_effects(interpreters, features, grid_size)
    X = ds.get_X_y_data(dataset="test")[0]
    XX = X.copy()  # the whole split: it has exactly N_ROWS rows, so no sample is drawn
    gates = model.pr_estimators_
    out = np.zeros((len(grids[0]), len(grids[1])))
    for i, v0 in enumerate(grids[0]):
        for j, v1 in enumerate(grids[1]):
            XX[:, idx[0]] = v0
            XX[:, idx[1]] = v1
            XX_cluster = XX[:, model.cluster_features_index_]
            P = np.zeros((XX.shape[0], len(gates)))
            for k, gate in enumerate(gates.values()):
                P[:, k] = gate.predict_proba(XX_cluster)[:, -1]
            P = P / P.sum(axis=1, keepdims=True)
            weight = P.mean(axis=0)
            effect = np.array([0.0 if e is None else e[i, j] for e in effects])
            out[i, j] = np.average(effect, weights=weight)
    return out


def broadcast(interpreters, ds, model, features, grid_size):
    """The vectorised route a user writes: one gate call per grid row, a broadcast average.

    For each value of the first feature, the sampled rows are stacked once for
    every value of the second (grid x rows), each gate is called once on that
    block, the probabilities are normalised per row and averaged per grid cell,
    and the experts' effects are averaged with those weights in one expression.
    """
    names = ds.feature_names
    idx = [names.index(f) for f in features]
    effects, grids = expert_effects(interpreters, features, grid_size)
    X = ds.get_X_y_data(dataset="test")[0]
    n, g1 = X.shape[0], len(grids[1])
    E = np.stack([np.zeros((len(grids[0]), g1)) if e is None else e for e in effects])
    gates = list(model.pr_estimators_.values())
    block = np.tile(X, (g1, 1))
    block[:, idx[1]] = np.repeat(np.asarray(grids[1], dtype=float), n)
    out = np.zeros((len(grids[0]), g1))
    for i, v0 in enumerate(grids[0]):
        block[:, idx[0]] = v0
        cluster = block[:, model.cluster_features_index_]
        P = np.column_stack([gate.predict_proba(cluster)[:, -1] for gate in gates])
        P = (P / P.sum(axis=1, keepdims=True)).reshape(g1, n, len(gates))
        weight = P.mean(axis=1)  # (grid of the second feature, gates)
        out[i] = (weight * E[:, i, :].T).sum(axis=1) / weight.sum(axis=1)
    return out


def main():
    ds, model = make_case()
    interp = InterpretMoeFANOVA(ds, model)
    interpreters = interp._InterpretMoeFANOVA__interpreter
    features = ("a", "b")
    assert ds.get_X_y_data(dataset="test")[0].shape[0] == N_ROWS

    def ours():
        return interp.run_effects_expertmix_average(features=features, dataset="test",
                                                    grid_size=GRID, sample_size=N_ROWS).value

    def reference():
        return per_cell(interpreters, ds, model, features, GRID)

    def vectorised():
        return broadcast(interpreters, ds, model, features, GRID)

    with threads(1):
        t_ours, value = best_time(ours)
        t_vec, vec = best_time(vectorised)
        t_ref, expected = best_time(reference, repeats=1)
    assert "Message" not in value
    assert value["Effect"].shape == (GRID, GRID)
    np.testing.assert_array_equal(value["Effect"], expected)
    np.testing.assert_allclose(vec, expected, rtol=1e-12, atol=1e-14)
    print(f"pair of gating features, grid {GRID} x {GRID}, {N_GATES} gates, {N_ROWS} rows")
    print(f"ours       {t_ours:8.3f} s")
    print(f"broadcast  {t_vec:8.3f} s   ratio {t_vec / t_ours:6.2f}x   (the headline)")
    print(f"per cell   {t_ref:8.3f} s   ratio {t_ref / t_ours:6.1f}x")


if __name__ == "__main__":
    main()
