"""Energy distance kernel beside the scipy evaluations a user would write.

The energy distance 2*mean(Dxy) - mean(Dxx) - mean(Dyy) is defined on three
full Euclidean distance matrices. At n = m = 20000 those hold 1.2e9 doubles,
so the reference a user would run computes each mean with ``cdist`` over
row chunks. For a smaller sample the script also times the direct matrix
formula (``pairwise_distances`` and ``squareform(pdist(.))``).

Ours and the references run on the same number of threads. On one thread the
kernel (``n_threads=1``) meets the single-threaded references (BLAS capped at
one thread). On all threads it meets the references given every thread where
they can use them: the ``cdist`` chunks spread over a pool of worker threads
(scipy releases the GIL inside ``cdist``), and ``pairwise_distances`` over
row chunks, whose dot-product expansion runs in BLAS on every thread, or the
full matrices with BLAS on every thread. Results are checked against each
other, and the peak memory each way adds is measured in a fresh child
process.

Run: .venv-bench/bin/python benchmarks/bench_energy.py
"""

import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.spatial.distance import cdist, pdist, squareform
from sklearn.metrics import pairwise_distances

from trelvo import _core

from _harness import all_threads, best_time, peak_extra_mb, print_threads, threads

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


def energy_threaded(x, y, n_threads):
    """energy_chunked with the cdist chunks spread over `n_threads` worker threads (same sums)."""
    with ThreadPoolExecutor(n_threads) as pool:
        def mean_distance(u, v):
            parts = pool.map(lambda start: cdist(u[start:start + CHUNK], v).sum(),
                             range(0, len(u), CHUNK))
            return sum(parts) / (len(u) * len(v))
        return 2 * mean_distance(x, y) - mean_distance(x, x) - mean_distance(y, y)


def energy_blas(x, y):
    """Chunked means with pairwise_distances, whose Euclidean distances run through BLAS."""
    def mean_distance(u, v):
        return sum(pairwise_distances(u[start:start + CHUNK], v).sum()
                   for start in range(0, len(u), CHUNK)) / (len(u) * len(v))
    return 2 * mean_distance(x, y) - mean_distance(x, x) - mean_distance(y, y)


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


# The dot-product expansion |x|^2 + |y|^2 - 2 x.y behind pairwise_distances loses
# digits on close pairs, so its means are held to a looser tolerance than the
# direct differences of cdist and of the kernel.
TOLERANCE = {"cdist": 1e-12, "blas": 1e-10}


def compare(x, y, full_matrices):
    """Time ours against the references on 1 thread and on all; True when the values agree."""
    ok, values, every = True, {}, all_threads()
    for n in ([1] if every == 1 else [1, every]):
        cdist_label = "chunked cdist" + (f" on {n} worker threads" if n > 1 else ", one thread")
        rows = [(cdist_label, "cdist", lambda: energy_threaded(x, y, n) if n > 1 else energy_chunked(x, y))]
        if full_matrices:
            rows.append((f"full matrices, BLAS on {n} thread(s)", "blas", lambda: energy_matrices(x, y)))
        elif n > 1:
            rows.append((f"chunked pairwise_distances, BLAS on {n} threads", "blas",
                         lambda: energy_blas(x, y)))
        with threads(n):
            ours, e_ours = best_time(lambda: _core.energy_distance(x, y, n_threads=n))
            values[n] = e_ours
            print(f"  {n} thread(s)  ours {ours:8.4f} s")
            for label, kind, call in rows:
                ref, e_ref = best_time(call, repeats=1)
                gap = relative_gap(e_ours, e_ref, x, y)
                ok &= gap < TOLERANCE[kind]
                print(f"      {label:<48} {ref:8.3f} s   x{ref / ours:6.1f}   gap/mean-scale {gap:.1e}")
    same = len(set(values.values())) == 1
    print(f"  value {values[every]:.15g}   1 thread == {every} threads: {same}")
    return ok and same


def main():
    print_threads()
    x, y = samples(N, M)
    print(f"\nenergy_distance  n=m={N}, p={P}  (ratios reference/ours on the same thread count)")
    ok = compare(x, y, full_matrices=False)
    xs, ys = samples(N_SMALL, N_SMALL, seed=1)
    print(f"\nenergy_distance  n=m={N_SMALL}, p={P}: also the direct matrix formula")
    ok &= compare(xs, ys, full_matrices=True)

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
