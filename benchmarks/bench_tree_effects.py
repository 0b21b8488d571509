"""Tree effect kernels beside the numpy routes they replace.

(a) Accumulation: 2,000 random depth-2 trees over 10 features, thresholds
on a grid of 255 values per feature (as histogram-based boosting places
them). Each tree's four leaves become leaf records: a pair record when a
child splits on another feature than the root (about 90% of them), a main
record otherwise, 8,000 records in all. The cells of a feature are cut at
every threshold the ensemble uses on it (about 230 intervals, so a pair has
about 54,000 cells). Ours: the records grouped by effect (a stable sort),
then one ``effect_accumulate_main`` or ``effect_accumulate_pair`` call per
effect. Against: the numpy loop ``acc[lb1:ub1, lb2:ub2] += value`` over the
records in order.

(b) Evaluation: 10 main and 45 pair effects, constant per cell, about 100
boundaries per feature, on 100,000 rows. Ours: one ``effect_eval`` call.
Against: ``np.searchsorted`` on each of an effect's columns, the cell
numbers, ``np.take`` of the cell values and NaN masking, effect by effect.
Two tables: every effect cutting a feature at the feature's boundaries
(the kernel then searches each column once per row, for all effects), and
every effect with boundaries of its own (one search per effect and column,
as numpy does).

Results are asserted equal, bit for bit, before timing. numpy runs these
routes on one thread; ours runs on one thread and on all
(``TRELVO_NUM_THREADS``), both printed with their ratios to numpy.

Run: .venv-bench/bin/python benchmarks/bench_tree_effects.py
"""

import numpy as np

from trelvo import _core

from _harness import all_threads, best_time, print_threads, threads

N_FEATURES, N_TREES, GRID = 10, 2_000, 255
N_ROWS, N_BOUNDARIES = 100_000, 100


# -- (a) accumulation ---------------------------------------------------------

def make_records(seed=0):
    """Leaf records (effect, lb1, ub1, lb2, ub2, value) of random depth-2 trees, and each feature's intervals."""
    rng = np.random.default_rng(seed)
    grid = np.linspace(-3.0, 3.0, GRID)
    root_f = rng.integers(0, N_FEATURES, N_TREES)
    child_f = rng.integers(0, N_FEATURES, (N_TREES, 2))
    same = rng.random((N_TREES, 2)) < 0.1
    child_f[same] = np.repeat(root_f[:, None], 2, axis=1)[same]
    child_f[~same & (child_f == root_f[:, None])] += 1
    child_f %= N_FEATURES
    root_t = grid[rng.integers(0, GRID, N_TREES)]
    child_t = grid[rng.integers(0, GRID, (N_TREES, 2))]
    bounds = []
    for f in range(N_FEATURES):
        used = np.concatenate([root_t[root_f == f], child_t[child_f == f]])
        bounds.append(np.concatenate([[-np.inf], np.unique(used), [np.inf]]))

    def position(f, t):
        return int(np.searchsorted(bounds[f], t))  # x <= t: the intervals [0, position)

    records = []
    for tree in range(N_TREES):
        f, t = root_f[tree], root_t[tree]
        pr, m = position(f, t), len(bounds[f]) - 1
        for side, (lo, hi) in enumerate([(0, pr), (pr, m)]):
            g, s = child_f[tree, side], child_t[tree, side]
            pc, mg = position(g, s), len(bounds[g]) - 1
            for clo, chi in [(0, pc), (pc, mg)]:
                value = rng.normal()
                if g == f:
                    a, b = max(lo, clo), min(hi, chi)
                    records.append(((f, -1), a, max(a, b), 0, 1, value))
                elif f < g:
                    records.append(((f, g), lo, hi, clo, chi, value))
                else:
                    records.append(((g, f), clo, chi, lo, hi, value))
    return records, bounds


def as_arrays(records):
    keys = [r[0] for r in records]
    effects = sorted(set(keys))
    code = {k: i for i, k in enumerate(effects)}
    effect = np.array([code[k] for k in keys], dtype=np.int64)
    ends = np.array([r[1:5] for r in records], dtype=np.int64)
    values = np.array([[r[5]] for r in records])
    return effects, effect, ends, values


def numpy_accumulate(records, bounds):
    acc = {}
    for (f, g), lb1, ub1, lb2, ub2, value in records:
        if (f, g) not in acc:
            acc[(f, g)] = np.zeros((len(bounds[f]) - 1, len(bounds[g]) - 1 if g >= 0 else 1, 1))
        acc[(f, g)][lb1:ub1, lb2:ub2] += value
    return acc


def ours_accumulate(effects, effect, ends, values, bounds):
    order = np.argsort(effect, kind="stable")
    starts = np.searchsorted(effect[order], np.arange(len(effects) + 1))
    acc = {}
    for i, (f, g) in enumerate(effects):
        rows = order[starts[i]:starts[i + 1]]
        e, v = ends[rows], values[rows]
        if g < 0:
            acc[(f, g)] = _core.effect_accumulate_main(len(bounds[f]) - 1, e[:, 0].copy(), e[:, 1].copy(), v)[:, None]
        else:
            acc[(f, g)] = _core.effect_accumulate_pair(len(bounds[f]) - 1, len(bounds[g]) - 1, e[:, 0].copy(),
                                                       e[:, 1].copy(), e[:, 2].copy(), e[:, 3].copy(), v)
    return acc


# -- (b) evaluation -----------------------------------------------------------

def make_table(shared, seed=1):
    rng = np.random.default_rng(seed)

    def boundaries():
        inner = np.unique(np.round(rng.normal(size=N_BOUNDARIES + 20), 3))
        inner = np.sort(rng.choice(inner, N_BOUNDARIES - 2, replace=False))
        return np.concatenate([[-np.inf], inner, [np.inf]])

    per_feature = [boundaries() for _ in range(N_FEATURES)]
    pick = (lambda f: per_feature[f]) if shared else (lambda f: boundaries())
    effects = [(f, -1, pick(f), np.empty(0)) for f in range(N_FEATURES)]
    effects += [(f, g, pick(f), pick(g)) for f in range(N_FEATURES) for g in range(f + 1, N_FEATURES)]
    effects = [(f, g, b1, b2, rng.normal(size=(len(b1) - 1) * (len(b2) - 1 if g >= 0 else 1)))
               for f, g, b1, b2 in effects]
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    X[rng.random(X.shape) < 0.01] = np.nan
    return X, effects


def pack(effects):
    def concat(parts):
        return np.concatenate(parts), np.concatenate([[0], np.cumsum([len(p) for p in parts])]).astype(np.int64)

    f1 = np.array([e[0] for e in effects], dtype=np.int64)
    f2 = np.array([e[1] for e in effects], dtype=np.int64)
    return (f1, f2, *concat([e[2] for e in effects]), *concat([e[3] for e in effects]),
            *concat([e[4] for e in effects]))


def numpy_eval(X, effects):
    out = np.empty((len(X), len(effects)))
    for e, (f, g, b1, b2, params) in enumerate(effects):
        x1 = X[:, f]
        cell = np.clip(np.searchsorted(b1, x1, side="left") - 1, 0, len(b1) - 2)
        missing = np.isnan(x1)
        if g >= 0:
            x2 = X[:, g]
            cell = cell * (len(b2) - 1) + np.clip(np.searchsorted(b2, x2, side="left") - 1, 0, len(b2) - 2)
            missing |= np.isnan(x2)
        out[:, e] = np.where(missing, np.nan, np.take(params, cell))
    return out


def report(label, ref, mine):
    for t in sorted(mine):
        print(f"    {label}: threads={t:<3} ours {mine[t] * 1e3:8.2f} ms   numpy {ref * 1e3:8.2f} ms"
              f"   ratio {ref / mine[t]:7.1f}x")


def main():
    print_threads()
    counts = sorted({1, all_threads()})

    records, bounds = make_records()
    effects, effect, ends, values = as_arrays(records)
    n_pair = sum(r[0][1] >= 0 for r in records)
    want = numpy_accumulate(records, bounds)
    got = ours_accumulate(effects, effect, ends, values, bounds)
    assert want.keys() == got.keys()
    for key in want:
        np.testing.assert_array_equal(got[key].view(np.uint64), want[key].view(np.uint64))
    print(f"(a) accumulate: {N_TREES} depth-2 trees, {len(records)} leaf records ({n_pair} pair), "
          f"{len(effects)} effects, {np.mean([len(b) - 1 for b in bounds]):.0f} intervals per feature")
    with threads(1):
        ref, _ = best_time(lambda: numpy_accumulate(records, bounds))
    mine = {}
    for t in counts:
        with threads(t):
            mine[t], _ = best_time(lambda: ours_accumulate(effects, effect, ends, values, bounds))
    report("accumulate", ref, mine)

    print(f"(b) effect_eval: {N_FEATURES} main + {N_FEATURES * (N_FEATURES - 1) // 2} pair effects, constant, "
          f"{N_BOUNDARIES} boundaries per feature, {N_ROWS} rows")
    for shared, label in [(True, "shared boundaries"), (False, "own boundaries")]:
        X, table = make_table(shared)
        args = pack(table)
        want = numpy_eval(X, table)
        got = _core.effect_eval(X, *args, False, True, False)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        np.testing.assert_array_equal(got.view(np.uint64)[~np.isnan(want)], want.view(np.uint64)[~np.isnan(want)])
        with threads(1):
            ref, _ = best_time(lambda: numpy_eval(X, table))
        mine = {}
        for t in counts:
            with threads(t):
                mine[t], _ = best_time(lambda: _core.effect_eval(X, *args, False, True, False))
        report(label, ref, mine)


if __name__ == "__main__":
    main()
