"""Leaf-index Hamming kernels beside scikit-learn's pairwise_distances.

Residual clustering compares the forest leaf ids of every row with those of
a subsample (n x m distances) and assigns rows to their nearest medoid.
A user would compute both with ``pairwise_distances(..., metric="hamming")``
(followed by ``argmin`` for the assignment). This script times both ways in
one run on the same number of threads (one, then all: the kernel's
``n_threads`` against ``pairwise_distances``' ``n_jobs``), checks that the
results are identical, and prints times, ratios and the peak memory each way
adds (measured in a fresh child process).

Run: .venv-bench/bin/python benchmarks/bench_leaf_hamming.py
"""

import sys

import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import pairwise_distances

from trelvo import _core

from _harness import all_threads, best_time, peak_extra_mb, print_threads, threads

N, M, T = 20_000, 2_000, 100
N_ASSIGN, K = 100_000, 10


def forest_leaves(n_rows, max_depth, seed=0):
    """Leaf ids of a fitted forest, as residual clustering produces them."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, 8))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=n_rows)
    rf = RandomForestRegressor(n_estimators=T, max_depth=max_depth, random_state=seed, n_jobs=-1)
    # apply() returns int64 in Fortran order; the kernel takes C-ordered int32.
    return np.ascontiguousarray(rf.fit(X, y).apply(X), dtype=np.int32)


def random_leaves(n_rows, high, seed=1):
    return np.random.default_rng(seed).integers(0, high, (n_rows, T), dtype=np.int32)


# The child of peak_extra_mb builds a (n x t ids below `high`) and b (its first
# m rows). Inputs are created in their final dtype so that setup leaves no
# temporaries behind.
CHILD_SETUP = """
    import numpy as np
    from sklearn.metrics import pairwise_distances
    from trelvo import _core

    n, m, t, high = map(int, sys.argv[1:5])
    a = np.random.default_rng(1).integers(0, high, (n, t), dtype=np.int32)
    b = a[:m].copy()
"""


def peak_mb(call, n, m, high):
    return peak_extra_mb(CHILD_SETUP, call, n, m, T, high)


def thread_counts():
    return [1] if all_threads() == 1 else [1, all_threads()]


def compare(label, ours_call, ref_call, same_results, ref_name="sklearn"):
    """Ours and the reference on 1 thread and on all; True when every result is identical."""
    print(f"  {label}")
    same, times = True, {}
    for n in thread_counts():
        with threads(n):
            ours, got = best_time(lambda: ours_call(n))
            ref, want = best_time(lambda: ref_call(n), repeats=1)
        same &= same_results(got, want)
        times[n] = ours, ref
        print(f"    {n} thread(s)  ours {ours:7.3f} s   {ref_name} (n_jobs={n}) {ref:7.3f} s"
              f"   x{ref / ours:6.1f}")
    if len(times) > 1:
        every = max(times)
        print(f"    ours on {every} threads against {ref_name} on its default one thread: "
              f"x{times[1][1] / times[every][0]:6.1f}")
    print(f"    identical: {same}")
    return same


def compare_matrix(label, a, b):
    b = np.ascontiguousarray(b)
    return compare(label, lambda n: _core.leaf_hamming(a, b, n),
                   lambda n: pairwise_distances(a, b, metric="hamming", n_jobs=n), np.array_equal)


def main():
    print_threads()
    ok = True

    print(f"\nleaf_hamming  n={N}, m={M}, T={T}  (output {N * M * 8 / 2**20:.0f} MiB float64)")
    leaves = forest_leaves(N, max_depth=5)
    sub = np.random.default_rng(0).choice(N, M, replace=False)
    ok &= compare_matrix("forest ids, max_depth=5 (8-bit)", leaves, leaves[sub])
    wide = random_leaves(N, 40_000)
    ok &= compare_matrix("ids spanning 40000 (16-bit)", wide, wide[sub])
    full = random_leaves(N, 2**31 - 1)
    ok &= compare_matrix("ids spanning 2^31 (raw int32)", full, full[sub])

    print("\n  peak extra memory of one call (MiB; the output alone is "
          f"{N * M * 8 / 2**20:.0f}):")
    for high, label in [(40, "8-bit"), (40_000, "16-bit"), (2**31 - 1, "int32")]:
        ours = peak_mb("_core.leaf_hamming(a, b)", N, M, high)
        ref = peak_mb("pairwise_distances(a, b, metric='hamming')", N, M, high)
        print(f"    {label:<7} ours {ours:7.1f}   sklearn {ref:7.1f}")

    print(f"\nnearest_rows  n={N_ASSIGN}, k={K}, T={T}")
    a = forest_leaves(N_ASSIGN, max_depth=5)
    centers = a[np.random.default_rng(2).choice(N_ASSIGN, K, replace=False)].copy()

    def reference(n):
        d = pairwise_distances(a, centers, metric="hamming", n_jobs=n)
        i = d.argmin(axis=1)
        return i, d[np.arange(len(d)), i]

    ok &= compare("nearest centre", lambda n: _core.nearest_rows(a, centers, n), reference,
                  lambda got, want: all(np.array_equal(g, w) for g, w in zip(got, want)),
                  "pairwise_distances + argmin")
    ours_mb = peak_mb("_core.nearest_rows(a, b)", N_ASSIGN, K, 40)
    ref_mb = peak_mb("pairwise_distances(a, b, metric='hamming').argmin(1)", N_ASSIGN, K, 40)
    print(f"  peak extra memory: ours {ours_mb:.1f} MiB (outputs {N_ASSIGN * 16 / 2**20:.1f} MiB), "
          f"sklearn {ref_mb:.1f} MiB")

    if not ok:
        sys.exit("results differ from the reference")


if __name__ == "__main__":
    main()
