"""Conditional-independence feature selection beside the same search in numpy alone.

The selection (FBEDk over randomized conditional-independence tests, the
defaults of ``FeatureSelectCondindep.run``) runs on 5000 rows x 30 features
with planted structure. Two numpy/scipy evaluations of the same algorithm are
timed against it:

* "numpy, shared per step" (the reference): what a search step's candidates
  share (the target and conditioning sides) computed once per step, as the
  package does, with ``scipy.spatial.distance.pdist`` and ``numpy.median``
  for the kernel widths, ``numpy.cov`` for the covariance blocks and the
  n x q^2 product matrix for the null covariance;
* "numpy, each test alone": the same tests evaluated one by one exactly as
  the algorithm reads (shown beside the all-threads figure).

Ours and the reference run on one thread, then on all (the engine through
``TRELVO_NUM_THREADS``, numpy's BLAS through threadpoolctl). The numpy
reference is quicker on one thread than on all (its BLAS calls on small
matrices only pay for waking the pool), so each of our figures is compared
with the faster of the reference's two: the target is to be at least as fast
as the reference at its best. All runs must select the same features with the same steps;
statistics agree to within rounding (relative) and p-values to within an
absolute tolerance (see ``PVALUE_ATOL``). The engine kernels behind a test
are also timed one by one against their numpy/scipy references at the sizes
of one test (500 rows for the kernel widths, 5000 rows and 5 + 25 features).

Run: .venv-bench/bin/python benchmarks/bench_condindep.py
"""

import copy
import sys

import numpy as np
import pandas as pd
from momentchi2 import hbe, lpb4
from scipy.spatial.distance import pdist

from trelvo import _core
from trelvo.data.base import DataSetBase
from trelvo.data.feature_selection.condindep import FeatureSelectCondindep

from _harness import all_threads, best_time, print_threads, target, threads

N_ROWS, N_FEATURES = 5000, 30
THRESHOLD, N_FOURIER, N_FOURIER2, N_FORWARDS, SEED = 1e-6, 25, 5, 2, 0


def planted_data(n=N_ROWS, p=N_FEATURES, seed=0):
    """y depends on x0 ... x6; x7 and x8 are noisy mixtures of them; the rest is noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    x[:, 7] = x[:, 0] + 0.5 * rng.normal(size=n)
    x[:, 8] = x[:, 1] + x[:, 3] + 0.5 * rng.normal(size=n)
    y = (np.sin(2 * x[:, 0]) + x[:, 1] + 0.5 * x[:, 2] ** 2 + 0.7 * x[:, 3] + np.tanh(2 * x[:, 4])
         + 0.5 * x[:, 5] * x[:, 6] + 0.5 * rng.normal(size=n))
    frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(p)])
    frame["y"] = y
    return frame


# -- the algorithm in numpy/scipy alone --------------------------------------------------------

def normalize(x):
    std = np.std(x, axis=0)
    std[std == 0] = 1
    return (x - np.mean(x, axis=0)) / std


def rff(x, n_fourier, sigma, seed):
    if sigma == 0:
        sigma = 1
    rng = np.random.default_rng(seed)
    w = rng.normal(0, 1, size=(n_fourier, x.shape[1])) * (1 / sigma)
    b = rng.uniform(0, 1, size=n_fourier) * 2 * np.pi
    return np.sqrt(2) * np.cos(x @ w.T + b)


def width(a, r1):
    return float(np.median(pdist(a[:r1])))


def pvalue(res_x, res_y, stat, r):
    xi, yi = np.meshgrid(np.arange(res_x.shape[1]), np.arange(res_y.shape[1]))
    res = res_x[:, xi.flatten()] * res_y[:, yi.flatten()]
    eig = np.sort(np.linalg.eigh(1 / r * res.T @ res)[0])[::-1]
    eig = eig[eig > 0]
    try:
        pval = 1 - lpb4(eig, stat)
    except Exception:
        pval = 1 - hbe(eig, stat)
    return (0 if pval < 0 else pval), stat


def rit(x, y, q=5, seed=0):
    r = x.shape[0]
    r1 = min(r, 500)
    x, y = x.reshape(-1, 1), y.reshape(-1, 1)
    if not np.var(x) > 0 or not np.var(y) > 0:
        return 1, 0
    x, y = normalize(x), normalize(y)
    fx = normalize(rff(x, q, width(x, r1), seed))
    fy = normalize(rff(y, q, width(y, r1), seed))
    cxy = np.cov(np.hstack([fx, fy]), rowvar=False)[:q, q:]
    return pvalue(fx - fx.mean(0), fy - fy.mean(0), r * np.sum(cxy ** 2), r)


def condindep(x, y, z, f=25, q=5, seed=0):
    r = x.shape[0]
    r1 = min(r, 500)
    x, y = x.reshape(-1, 1), y.reshape(-1, 1)
    z = z[:, np.std(z, axis=0) > 0]
    if z.shape[1] == 0:
        return rit(x, y, seed=seed)
    if not np.var(x) > 0 or not np.var(y) > 0:
        return 1, 0
    x, y, z = normalize(x), normalize(y), normalize(z)
    y = np.hstack([y, z])
    fz = normalize(rff(z, f, width(z, r1), seed))
    fx = normalize(rff(x, q, width(x, r1), seed))
    fy = normalize(rff(y, q, width(y, r1), seed))
    cxy = np.cov(np.hstack([fx, fy]), rowvar=False)[:q, q:]
    czz = np.cov(fz, rowvar=False)
    cxz = np.cov(np.hstack([fx, fz]), rowvar=False)[:q, q:]
    czy = np.cov(np.hstack([fz, fy]), rowvar=False)[:f, f:]
    i_czz = np.linalg.pinv(czz + 1e-10 * np.eye(f))
    z_i_czz = fz @ i_czz
    cxy_z = cxy - cxz @ (i_czz @ czy)
    return pvalue(fx - z_i_czz @ cxz.T, fy - z_i_czz @ czy, r * np.sum(cxy_z ** 2), r)


def shared_step(y, z, f=25, q=5, seed=0):
    """A tester for one search step with the candidate-free side computed once (numpy only)."""
    r = y.shape[0]
    r1 = min(r, 500)
    y = y.reshape(-1, 1)
    z = z[:, np.std(z, axis=0) > 0]
    if z.shape[1] == 0:
        if not np.var(y) > 0:
            return lambda x: (1, 0)
        yn = normalize(y)
        fy = normalize(rff(yn, 5, width(yn, r1), seed))
        res_y = fy - fy.mean(0)

        def test_plain(x):
            x = x.reshape(-1, 1)
            if not np.var(x) > 0:
                return 1, 0
            x = normalize(x)
            fx = normalize(rff(x, 5, width(x, r1), seed))
            cxy = np.cov(np.hstack([fx, fy]), rowvar=False)[:5, 5:]
            return pvalue(fx - fx.mean(0), res_y, r * np.sum(cxy ** 2), r)
        return test_plain
    if not np.var(y) > 0:
        return lambda x: (1, 0)
    y, z = normalize(y), normalize(z)
    y = np.hstack([y, z])
    fz = normalize(rff(z, f, width(z, r1), seed))
    fy = normalize(rff(y, q, width(y, r1), seed))
    czz = np.cov(fz, rowvar=False)
    czy = np.cov(np.hstack([fz, fy]), rowvar=False)[:f, f:]
    i_czz = np.linalg.pinv(czz + 1e-10 * np.eye(f))
    z_i_czz = fz @ i_czz
    res_y = fy - z_i_czz @ czy
    i_czz_czy = i_czz @ czy
    fyz = np.hstack([fy, fz])

    def test(x):
        x = x.reshape(-1, 1)
        if not np.var(x) > 0:
            return 1, 0
        x = normalize(x)
        fx = normalize(rff(x, q, width(x, r1), seed))
        c = np.cov(np.hstack([fx, fyz]), rowvar=False)[:q, q:]
        cxy, cxz = c[:, :q], c[:, q:]
        cxy_z = cxy - cxz @ i_czz_czy
        return pvalue(fx - z_i_czz @ cxz.T, res_y, r * np.sum(cxy_z ** 2), r)
    return test


def forward(x, y, selected, tester):
    logs, p = [], x.shape[1]
    candidates = sorted(set(range(p)) - set(selected))
    while candidates:
        results = np.full((p, 3), np.nan)
        test = tester(x, y, sorted(selected))
        for j in candidates:
            results[j] = (j, *test(x[:, [j]]))
        pvals, stats = results[:, 1].copy(), results[:, 2].copy()
        kept = results[results[:, 1] <= THRESHOLD]
        if kept.shape[0] == 0:
            break
        kept = kept[np.argsort(kept[:, 2])][::-1]
        selected.append(int(kept[0, 0]))
        logs.append({"selected": copy.copy(selected), "p-value": pvals, "statistic": stats})
        candidates = [int(i) for i in kept[1:, 0]]
    return selected, logs


def fbedk(x, y, tester):
    selected, logs = [], []
    for _ in range(N_FORWARDS):
        new, new_logs = forward(x, y, list(selected), tester)
        logs.extend(new_logs)
        if len(new) == len(selected):
            break
        selected = new
    p = x.shape[1]
    for j in list(reversed(selected)):
        others = sorted(s for s in selected if s != j)
        pval, stat = condindep(x[:, [j]], y, x[:, others], N_FOURIER, N_FOURIER2, SEED)
        if pval > THRESHOLD:
            pvals, stats = np.full(p, np.nan), np.full(p, np.nan)
            pvals[j], stats[j] = pval, stat
            selected.remove(j)
            logs.append({"selected": copy.copy(selected), "p-value": pvals, "statistic": stats})
    return selected, logs


def each_test_alone(x, y, selected):
    z = x[:, selected]
    return lambda column: condindep(column, y, z, N_FOURIER, N_FOURIER2, SEED)


def shared_per_step(x, y, selected):
    return shared_step(y, x[:, selected], N_FOURIER, N_FOURIER2, SEED)


# -- comparison ----------------------------------------------------------------------------------

# Statistics are sums of squared covariances, evaluated from the same inputs in
# a different order: they agree to rounding (gaps near 1e-13 relative), so they
# are held to a tight relative tolerance. P-values are 1 - cdf of a moment-
# matched chi-square approximation: near 0 that subtraction leaves only about
# 1e-15 absolute precision (a p-value of 5e-15 in one evaluation can read 0 in
# the other), and the approximation amplifies the statistics' rounding, so they
# are held to an absolute tolerance, far below the selection threshold.
STAT_RTOL, PVALUE_ATOL = 1e-9, 1e-9


def log_gaps(a, b):
    """(same steps and selections, largest statistic gap (relative), largest p-value gap (absolute))."""
    if len(a) != len(b):
        return False, np.inf, np.inf
    stat_gap = p_gap = 0.0
    for la, lb in zip(a, b):
        if la["selected"] != lb["selected"]:
            return False, stat_gap, p_gap
        u_p, v_p, u_s, v_s = (np.asarray(la["p-value"], float), np.asarray(lb["p-value"], float),
                              np.asarray(la["statistic"], float), np.asarray(lb["statistic"], float))
        ok = ~np.isnan(v_p)
        if not (np.array_equal(np.isnan(u_p), ~ok) and np.array_equal(np.isnan(u_s), np.isnan(v_s))):
            return False, stat_gap, p_gap
        p_gap = max(p_gap, float(np.max(np.abs(u_p[ok] - v_p[ok]), initial=0.0)))
        rel = np.abs(u_s[ok] - v_s[ok]) / np.maximum(np.abs(v_s[ok]), 1.0)
        stat_gap = max(stat_gap, float(np.max(rel, initial=0.0)))
    return True, stat_gap, p_gap


def thread_counts():
    return [1] if all_threads() == 1 else [1, all_threads()]


def label(n):
    return f"{n} thread{'s' if n > 1 else ''}"


def kernel_lines():
    counts = thread_counts()
    rng = np.random.default_rng(1)
    print("\nkernels of one test (best of 20 calls each; ours and the reference on 1 and on all threads, "
          "the speed-up against the reference at its best)")

    def row(name, ours_call, ref_call, ref_name, gap_of):
        times = {}
        for n in counts:
            with threads(n):
                ours, got = best_time(lambda: ours_call(n), repeats=20)
                ref, want = best_time(ref_call, repeats=20)
            times[n] = ours, ref
        best_ref = min(ref for _, ref in times.values())
        lines = [f"    {label(n):<10} ours {ours * 1e3:7.2f} ms   {ref_name} {ref * 1e3:7.2f} ms"
                 f"   x{best_ref / ours:5.1f} against the reference's best ({best_ref * 1e3:.2f} ms)"
                 for n, (ours, ref) in times.items()]
        gap = gap_of(got, want)
        print(f"  {name}   relative gap {gap:.1e}")
        print("\n".join(lines))
        return gap

    ok = True
    for k in (1, 6):
        a = rng.normal(size=(500, k))
        ok &= row(f"median_pair_distance  500 x {k}", lambda n: _core.median_pair_distance(a, n),
                  lambda: float(np.median(pdist(a))), "pdist + median",
                  lambda got, want: abs(got - want) / want) < 1e-14
    n, q, f = N_ROWS, N_FOURIER2, N_FOURIER
    four_x = np.sqrt(2) * np.cos(rng.normal(size=(n, q)))
    f_yz, z_i_czz = rng.normal(size=(n, q + f)), rng.normal(size=(n, f)) / 5
    proj, res_y = rng.normal(size=(f, q)), rng.normal(size=(n, q))

    def numpy_statistics():
        f_x = normalize(four_x)
        c = np.cov(np.hstack([f_x, f_yz]), rowvar=False)[:q, q:]
        res_x = f_x - z_i_czz @ c[:, q:].T
        xi, yi = np.meshgrid(np.arange(q), np.arange(q))
        res = res_x[:, xi.flatten()] * res_y[:, yi.flatten()]
        return c[:, :q] - c[:, q:] @ proj, 1 / n * res.T @ res

    ok &= row(f"condindep_statistics  n={n}, q={q}, f={f}",
              lambda t: _core.condindep_statistics(four_x, f_yz, z_i_czz, proj, res_y, False, t),
              numpy_statistics, "numpy",
              lambda got, want: max(float(np.max(np.abs(g - w)) / np.max(np.abs(w)))
                                    for g, w in zip(got, want))) < 1e-12
    return ok


def main():
    print_threads()
    ok = kernel_lines()
    frame = planted_data()
    ds = DataSetBase(name="bench_condindep")
    ds.load_dataframe(frame)
    x, y, _ = ds.get_X_y_data(dataset="main")
    x, y = np.asarray(x, np.float64), np.asarray(y, np.float64).ravel()
    selector = FeatureSelectCondindep(ds)
    names = list(ds.feature_names)

    def ours_run():
        return selector.run(dataset="main", threshold=THRESHOLD, n_fourier=N_FOURIER,
                            n_fourier2=N_FOURIER2, n_forwards=N_FORWARDS, random_state=SEED).value

    print(f"\nconditional-independence selection  n={N_ROWS}, p={N_FEATURES}, threshold={THRESHOLD}, "
          f"n_fourier={N_FOURIER}, n_fourier2={N_FOURIER2}, n_forwards={N_FORWARDS}")
    print("  the engine and numpy's BLAS on 1 and on all threads; reference: numpy, shared per step, "
          "on the faster of the two")
    stat_gap = p_gap = 0.0
    same, every = True, all_threads()
    times = {}
    for n in thread_counts():
        with threads(n):
            ours, value = best_time(ours_run)
            shared, (sel, logs) = best_time(lambda: fbedk(x, y, shared_per_step), repeats=1)
            runs = [(sel, logs)]
            plain = None
            if n == every:
                plain, runs_plain = best_time(lambda: fbedk(x, y, each_test_alone), repeats=1)
                runs.append(runs_plain)
        for sel, logs in runs:
            agree, s_gap, gap = log_gaps(value["step_logs"], logs)
            same &= agree and value["selected"] == [names[i] for i in sel]
            stat_gap, p_gap = max(stat_gap, s_gap), max(p_gap, gap)
        times[n] = ours, shared, plain
    best_n = min(times, key=lambda n: times[n][1])
    best_ref = times[best_n][1]
    for n, (ours, shared, plain) in times.items():
        extra = "" if plain is None else f"   (numpy, each test alone {plain:7.3f} s)"
        print(f"  {label(n):<10} ours {ours:7.3f} s   numpy, shared per step {shared:7.3f} s{extra}")
    logs = value["step_logs"]
    print(f"  selected: {value['selected']}  ({len(logs)} steps)")
    logs_ok = stat_gap < STAT_RTOL and p_gap < PVALUE_ATOL
    print(f"  identical selections and steps: {same}   statistics agree to {stat_gap:.1e} relative "
          f"(tolerance {STAT_RTOL:.0e})   p-values to {p_gap:.1e} absolute (tolerance {PVALUE_ATOL:.0e}: "
          f"1 - cdf resolves p-values only to about 1e-15 absolute)")
    if not (ok and same and logs_ok):
        sys.exit("results differ from the numpy reference")
    print(f"  against the reference at its best ({label(best_n)}, {best_ref:.3f} s):")
    met = [target(f"ours on {label(n)} / numpy at its best, speed-up", best_ref / ours, ">=", 1.0, "x")
           for n, (ours, _, _) in times.items()]
    if not all(met):
        sys.exit("slower than the step-shared numpy version at its best")


if __name__ == "__main__":
    main()
