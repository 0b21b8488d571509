"""Leaf-index Hamming kernels beside scikit-learn's pairwise_distances.

Residual clustering compares the forest leaf ids of every row with those of
a subsample (n x m distances) and assigns rows to their nearest medoid.
A user would compute both with ``pairwise_distances(..., metric="hamming")``
(followed by ``argmin`` for the assignment). This script times both ways in
one run, checks that the results are identical, and prints times, ratios and
the peak memory each way adds (measured in a fresh child process).

Run: .venv/bin/python benchmarks/bench_leaf_hamming.py
"""

import sys

import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import pairwise_distances

from trelvo import _core

from _harness import best_time, peak_extra_mb, print_threads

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


def compare_matrix(label, a, b):
    b = np.ascontiguousarray(b)
    ours, d_ours = best_time(lambda: _core.leaf_hamming(a, b))
    ref, d_ref = best_time(lambda: pairwise_distances(a, b, metric="hamming"), repeats=1)
    par, _ = best_time(lambda: pairwise_distances(a, b, metric="hamming", n_jobs=-1), repeats=1)
    same = np.array_equal(d_ours, d_ref)
    print(f"  {label:<34} ours {ours:7.3f} s   sklearn {ref:7.3f} s   x{ref / ours:6.1f}"
          f"   (sklearn n_jobs=-1 {par:6.3f} s, x{par / ours:5.1f})   identical: {same}")
    return same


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
    ours, (idx, dist) = best_time(lambda: _core.nearest_rows(a, centers))

    def reference():
        d = pairwise_distances(a, centers, metric="hamming")
        i = d.argmin(axis=1)
        return i, d[np.arange(len(d)), i]

    ref, (ridx, rdist) = best_time(reference, repeats=1)
    same = np.array_equal(idx, ridx) and np.array_equal(dist, rdist)
    ok &= same
    print(f"  ours {ours:7.4f} s   pairwise_distances+argmin {ref:7.3f} s   x{ref / ours:6.1f}   identical: {same}")
    ours_mb = peak_mb("_core.nearest_rows(a, b)", N_ASSIGN, K, 40)
    ref_mb = peak_mb("pairwise_distances(a, b, metric='hamming').argmin(1)", N_ASSIGN, K, 40)
    print(f"  peak extra memory: ours {ours_mb:.1f} MiB (outputs {N_ASSIGN * 16 / 2**20:.1f} MiB), "
          f"sklearn {ref_mb:.1f} MiB")

    if not ok:
        sys.exit("results differ from the reference")


if __name__ == "__main__":
    main()
