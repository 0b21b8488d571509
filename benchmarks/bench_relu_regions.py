"""Activation regions and local linear models of a ReLU network, beside numpy.

A network of 20 features, hidden layers (64, 32) and one output, random
normal weights scaled by 1 / sqrt(fan_in), biases of scale 0.1, on 200,000
rows. Ours: ``_core.relu_regions``. Against, the route a user writes with
numpy: the forward pass with matmuls, the patterns as the concatenated
``pre-activation > 0`` booleans, ``np.unique(patterns, axis=0,
return_index=True, return_inverse=True, return_counts=True)`` renumbered by
first occurrence, and the local models by a vectorised masked composition
over all regions at once (backward from the output). Two inputs:

* normal rows: almost every row has a pattern of its own;
* the same number of rows drawn from 2,000 distinct rows: many rows per
  region, so most rows meet their pattern in the hash table.

Results are asserted equal (regions, first rows and counts exactly, models
to 1e-12 relative) before timing. The numpy route is timed on one thread and
on all (numpy's BLAS pools); ours on one thread and on all
(``TRELVO_NUM_THREADS``), every route and count in alternating rounds. Target:
10x the faster numpy time.

Run: .venv-bench/bin/python benchmarks/bench_relu_regions.py
"""

import numpy as np

from trelvo import _core

from _harness import all_threads, best_of_alternating, print_threads, target, threads

N_ROWS, N_FEATURES, HIDDEN = 200_000, 20, (64, 32)
TARGET = 10.0
ROUNDS = 3  # alternating rounds of every route and thread count; the best of each counts


def make_net(seed=0):
    rng = np.random.default_rng(seed)
    sizes = (N_FEATURES, *HIDDEN, 1)
    weights = [rng.normal(size=(a, b)) / np.sqrt(a) for a, b in zip(sizes[:-1], sizes[1:])]
    biases = [0.1 * rng.normal(size=b) for b in sizes[1:]]
    return weights, biases


def make_inputs(seed=1):
    rng = np.random.default_rng(seed)
    normal = rng.normal(size=(N_ROWS, N_FEATURES))
    pool = rng.normal(size=(2_000, N_FEATURES))
    repeated = pool[rng.integers(0, len(pool), N_ROWS)]
    return {"normal rows": normal, "rows from 2,000 distinct": repeated}


def numpy_regions(X, weights, biases):
    masks, a = [], X
    for w, b in zip(weights[:-1], biases[:-1]):
        z = a @ w + b
        masks.append(z > 0)
        a = np.where(masks[-1], z, 0.0)
    patterns = np.concatenate(masks, axis=1)
    unique, first, inverse, counts = np.unique(patterns, axis=0, return_index=True, return_inverse=True,
                                               return_counts=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    unique = unique[order]
    grad = np.tile(weights[-1][:, 0], (len(order), 1))
    bias = np.full(len(order), biases[-1][0])
    stop = patterns.shape[1]
    for w, b in zip(weights[-2::-1], biases[-2::-1]):
        masked = unique[:, stop - w.shape[1]:stop] * grad
        stop -= w.shape[1]
        bias += masked @ b
        grad = masked @ w.T
    return rank[inverse.reshape(-1)], first[order], counts[order], bias, grad


def check_equal(ours, ref):
    for got, want in zip(ours[:3], ref[:3]):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(ours[3:], ref[3:]):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())


def main():
    print_threads()
    weights, biases = make_net()
    counts = sorted({1, all_threads()})
    print(f"relu_regions: {N_ROWS} rows, {N_FEATURES} features, hidden layers {HIDDEN}, one output")
    for label, X in make_inputs().items():
        ours = _core.relu_regions(X, weights, biases)
        check_equal(ours, numpy_regions(X, weights, biases))
        # both routes at every thread count in alternating rounds: the target sets ours on
        # one thread beside numpy at its best, which a drift of the machine's speed between
        # two blocks of timings would move
        def on(t, func):
            def call():
                with threads(t):
                    return func()
            return call

        calls = [on(t, lambda: numpy_regions(X, weights, biases)) for t in counts] + \
            [on(t, lambda: _core.relu_regions(X, weights, biases)) for t in counts]
        times, _ = best_of_alternating(calls, repeats=ROUNDS)
        ref = dict(zip(counts, times[:len(counts)]))
        mine = dict(zip(counts, times[len(counts):]))
        best_ref = min(ref.values())
        print(f"  {label}: {len(ours[1])} regions")
        for t in counts:
            print(f"    threads={t:<3} ours {mine[t] * 1e3:8.1f} ms   numpy {ref[t] * 1e3:8.1f} ms"
                  f"   ratio {ref[t] / mine[t]:6.1f}x")
            target(f"{label}, {t} thread(s): speed-up over the fastest numpy", best_ref / mine[t], ">=",
                   TARGET, "x", 1)


if __name__ == "__main__":
    main()
