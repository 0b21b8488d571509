"""Energy distance kernel beside the scipy evaluations a user would write.

The energy distance 2*mean(Dxy) - mean(Dxx) - mean(Dyy) is defined on three
full Euclidean distance matrices. At n = m = 20000 those hold 1.2e9 doubles,
so the reference a user would run computes each mean with ``cdist`` over
row chunks. For a smaller sample the script also times the direct matrix
formula (``pairwise_distances`` and ``squareform(pdist(.))``). Results are
checked against each other, and the peak memory each way adds is measured in
a fresh child process.

Run: .venv/bin/python benchmarks/bench_energy.py
"""

import os
import sys

import numpy as np
from scipy.spatial.distance import cdist, pdist, squareform
from sklearn.metrics import pairwise_distances

from trelvo import _core

from _harness import best_time, peak_extra_mb, print_threads

N = M = 20_000
P = 10
N_SMALL = 4_000
CHUNK = 2_000


def mean_distance_chunked(u, v, chunk=CHUNK):
    total = 0.0
    for start in range(0, len(u), chunk):
        total += cdist(u[start:start + chunk], v).sum()
    return total / (len(u) * len(v))


def energy_chunked(x, y):
    return 2 * mean_distance_chunked(x, y) - mean_distance_chunked(x, x) - mean_distance_chunked(y, y)


def energy_matrices(x, y):
    return 2 * pairwise_distances(x, y).mean() - squareform(pdist(x)).mean() - squareform(pdist(y)).mean()


def samples(n, m, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, P)), rng.normal(loc=0.05, scale=1.1, size=(m, P))


# The child of peak_extra_mb imports this script for its inputs and the references.
CHILD_SETUP = f"""
    import numpy as np
    from scipy.spatial.distance import cdist, pdist, squareform
    from sklearn.metrics import pairwise_distances
    from trelvo import _core
    sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
    from bench_energy import energy_chunked, energy_matrices, samples

    x, y = samples(int(sys.argv[1]), int(sys.argv[2]))
"""


def relative_gap(ours, ref, x, y):
    # The result is a difference of means of size ~mean(Dxy), so the error is
    # measured against 2*mean(Dxy) + mean(Dxx) + mean(Dyy) ~ 4*mean(Dxy),
    # estimated on the first 1000 rows.
    scale = 4 * mean_distance_chunked(x[:1000], y[:1000])
    return abs(ours - ref) / scale


def main():
    print_threads()
    ok = True

    x, y = samples(N, M)
    print(f"\nenergy_distance  n=m={N}, p={P}")
    ours, e_ours = best_time(lambda: _core.energy_distance(x, y))
    one, e_one = best_time(lambda: _core.energy_distance(x, y, n_threads=1), repeats=1)
    ref, e_ref = best_time(lambda: energy_chunked(x, y), repeats=1)
    gap = relative_gap(e_ours, e_ref, x, y)
    ok &= gap < 1e-12 and e_one == e_ours
    print(f"  ours {ours:7.3f} s (1 thread {one:6.3f} s)   chunked cdist {ref:7.3f} s   x{ref / ours:6.1f}")
    print(f"  value ours {e_ours:.15g}   reference {e_ref:.15g}   gap/mean-scale {gap:.1e}"
          f"   1 thread == all threads: {e_one == e_ours}")

    xs, ys = samples(N_SMALL, N_SMALL, seed=1)
    print(f"\nenergy_distance  n=m={N_SMALL}, p={P}: also the direct matrix formula")
    ours_s, e_s = best_time(lambda: _core.energy_distance(xs, ys))
    chunk_s, e_cs = best_time(lambda: energy_chunked(xs, ys), repeats=1)
    mat_s, e_ms = best_time(lambda: energy_matrices(xs, ys), repeats=1)
    gaps = [relative_gap(e_s, r, xs, ys) for r in (e_cs, e_ms)]
    ok &= max(gaps) < 1e-12
    print(f"  ours {ours_s:7.4f} s   chunked cdist {chunk_s:6.3f} s (x{chunk_s / ours_s:5.1f})"
          f"   full matrices {mat_s:6.3f} s (x{mat_s / ours_s:5.1f})   max gap {max(gaps):.1e}")

    print("\n  peak extra memory of one call (MiB):")
    for n, calls in [(N, [("ours", "_core.energy_distance(x, y)"),
                          ("chunked cdist", "energy_chunked(x, y)")]),
                     (N_SMALL, [("ours", "_core.energy_distance(x, y)"),
                                ("chunked cdist", "energy_chunked(x, y)"),
                                ("full matrices", "energy_matrices(x, y)")])]:
        cells = "   ".join(f"{label} {peak_extra_mb(CHILD_SETUP, call, n, n):8.1f}" for label, call in calls)
        print(f"    n=m={n:<6} {cells}")

    if not ok:
        sys.exit("results differ from the reference")


if __name__ == "__main__":
    main()
