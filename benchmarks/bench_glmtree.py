"""Boosted GLM trees of depth one: the split statistics kernel and the booster.

(a) ``glmtree_bin_stats`` inside a boosting run: the regressor fits 100
depth-one stages on 100,000 rows of 10 features with 32 bins (no held-out
share). Each stage's statistics are computed twice on the same inputs, by
the kernel and by the numpy route it replaces (``np.add.at`` of the per-row
products into every feature's bins), compared bit for bit, and handed to the
split search, which must pick the same split from either; the times of the
two routes are summed over the 100 stages. numpy's route runs on one
thread, ours on all (``TRELVO_NUM_THREADS``); a single call is also timed
on one thread. Target: >= 50x.

(b) The booster (100 depth-one stages, learning rate 0.1) against LightGBM's
linear trees (``LGBMRegressor(linear_tree=True)``, the same learning rate) on
100,000 rows of a piecewise-linear signal: y = 2 x0 + 3 x1 where x2 > 0.3 and
-x0 elsewhere, plus 0.5 x3 and noise, 10 features. Both train on all rows
with all threads; R2 on 50,000 test rows. A leaf of a LightGBM linear tree
fits its line on the features split on along its branch only, so one split
per tree is not the same fit (its R2 stays far below ours). LightGBM is raced
to our test R2 instead: for each leaf count of ``LGBM_LEAVES`` it trains up to
``LGBM_STAGES`` stages, its test R2 recorded after each, and takes the fewest
stages that reach ours; each setting that reaches it is timed on a fresh fit
without the test set, and the fastest is the rival (where none reaches our
R2, the setting of its best R2). The race sets depth-one GLM stages against
deeper trees, two model families, so the fit-time ratio it ends with is a
record, with no target; the booster's own work is held by (a).

Run: .venv-bench/bin/python benchmarks/bench_glmtree.py
"""

import time

import numpy as np
from lightgbm import LGBMRegressor
from sklearn.metrics import r2_score

import trelvo.models.glmtree.glmtreeboost as glmtreeboost
from trelvo import _core
from trelvo.models.glmtree.glmtreeboost import TrGLMTreeBoostRegressor

from _harness import all_threads, best_time, print_threads, target

N_ROWS, N_TEST, N_FEATURES, N_BINS, N_STAGES = 100_000, 50_000, 10, 32, 100
KERNEL_TARGET = 50.0
LGBM_LEAVES, LGBM_STAGES = (2, 4, 8, 16, 31, 63), 1000


def planted(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, N_FEATURES))
    y = np.where(X[:, 2] > 0.3, 2.0 * X[:, 0] + 3.0 * X[:, 1], -X[:, 0]) + 0.5 * X[:, 3]
    return X, y + 0.1 * rng.normal(size=n)


def numpy_bin_stats(X, codes, r, h, n_bins):
    """The statistics by np.add.at, feature by feature, from the per-row products."""
    n, p = X.shape
    d = p + 1
    iu0, iu1 = np.triu_indices(d)
    Z = np.hstack([X, np.ones((n, 1))])
    HZ = h[:, None] * Z
    terms_zz, terms_zr, terms_rr = HZ[:, iu0] * Z[:, iu1], HZ * r[:, None], (h * r) * r
    count = np.zeros((p, n_bins), np.int64)
    zz, zr, rr = np.zeros((p, n_bins, len(iu0))), np.zeros((p, n_bins, d)), np.zeros((p, n_bins))
    for j in range(p):
        np.add.at(count[j], codes[:, j], 1)
        np.add.at(zz[j], codes[:, j], terms_zz)
        np.add.at(zr[j], codes[:, j], terms_zr)
        np.add.at(rr[j], codes[:, j], terms_rr)
    return count, zz, zr, rr


class BothRoutes:
    """Stands in for the engine module inside the booster.

    Every statistics call runs the kernel and numpy's route on the same
    inputs, times both, checks that the statistics agree bit for bit and
    that the split search picks the same split from either, and hands the
    kernel's statistics back.
    """

    def __init__(self, n_bins):
        self.n_bins, self.ours, self.numpy, self.calls, self.splits = n_bins, 0.0, 0.0, 0, []

    def glmtree_bin_stats(self, X, codes, r, h, n_bins, n_threads=0):
        start = time.perf_counter()
        ours = _core.glmtree_bin_stats(X, codes, r, h, n_bins)
        middle = time.perf_counter()
        want = numpy_bin_stats(X, codes, r, h, n_bins)
        self.ours += middle - start
        self.numpy += time.perf_counter() - middle
        for g, w in zip(ours, want):
            assert g.dtype == w.dtype and g.shape == w.shape
            np.testing.assert_array_equal(g.view(np.uint64) if g.dtype.kind == "f" else g,
                                          w.view(np.uint64) if w.dtype.kind == "f" else w)
        n_edges = [n_bins - 1] * X.shape[1]
        chosen = [glmtreeboost._best_split(c, zz, zr, n_edges, 1.0, 20) for c, zz, zr, _ in (ours, want)]
        assert (chosen[0]["feature"], chosen[0]["edge"]) == (chosen[1]["feature"], chosen[1]["edge"])
        self.splits.append((chosen[0]["feature"], chosen[0]["edge"]))
        self.calls += 1
        if self.calls % 10 == 0:
            print(f"    {self.calls} stages checked", flush=True)
        return ours


def kernel_part(X, y):
    print(f"(a) glmtree_bin_stats: {N_ROWS} rows, {N_FEATURES} features, {N_BINS} bins, {N_STAGES} stages "
          f"(numpy's route takes a few minutes)")
    both = BothRoutes(N_BINS)
    glmtreeboost._core = both
    try:
        TrGLMTreeBoostRegressor(n_estimators=N_STAGES, n_bins=N_BINS, val_ratio=0.0,
                                n_iter_no_change=None).fit(X, y)
    finally:
        glmtreeboost._core = _core
    assert both.calls == N_STAGES
    print(f"    identical statistics (bit for bit) and split choices in all {N_STAGES} stages "
          f"({len(set(both.splits))} distinct splits)")
    # one call on a single thread, for scale
    codes = glmtreeboost._bin_codes(X, glmtreeboost._bin_edges(X, N_BINS))
    Xs = np.ascontiguousarray((X - X.mean(axis=0)) / X.std(axis=0))
    r, h = y - y.mean(), np.ones(len(y))
    single, _ = best_time(lambda: _core.glmtree_bin_stats(Xs, codes, r, h, N_BINS, n_threads=1))
    ratio = both.numpy / both.ours
    print(f"    per call: ours {both.ours / N_STAGES * 1e3:7.2f} ms (threads={all_threads()}), "
          f"{single * 1e3:7.2f} ms (threads=1); numpy {both.numpy / N_STAGES * 1e3:8.1f} ms")
    print(f"    {N_STAGES} stages: ours {both.ours:.2f} s, numpy {both.numpy:.1f} s, ratio {ratio:.0f}x"
          f" (single thread {both.numpy / N_STAGES / single:.0f}x)")
    target("glmtree_bin_stats speed-up over numpy, 100 stages", ratio, ">=", KERNEL_TARGET, "x", 0)


def lgbm_linear(leaves, stages):
    return LGBMRegressor(linear_tree=True, num_leaves=leaves, max_depth=1 if leaves == 2 else -1,
                         n_estimators=stages, learning_rate=0.1, n_jobs=all_threads(), verbose=-1)


def lgbm_race(X, y, X_test, y_test, goal):
    """``(leaves, stages, fit seconds, model, reached)``: LightGBM's linear trees raced to ``goal``.

    Each leaf count trains ``LGBM_STAGES`` stages once with the test R2 recorded
    after every stage; the fewest stages that reach ``goal`` make its setting.
    The settings that reach it are timed on fresh fits (best of 2) and the
    fastest is returned; without any, the setting of the best R2 seen.
    """
    def r2_metric(y_true, y_pred):
        return "r2", r2_score(y_true, y_pred), True

    reaching, best = [], (-np.inf, None, None)
    for leaves in LGBM_LEAVES:
        model = lgbm_linear(leaves, LGBM_STAGES).fit(X, y, eval_X=(X_test,), eval_y=(y_test,),
                                                      eval_metric=r2_metric)
        curve = np.asarray(model.evals_result_["valid_0"]["r2"])
        top = int(np.argmax(curve))
        first = np.flatnonzero(curve >= goal)
        stages = int(first[0]) + 1 if len(first) else None
        print(f"    LightGBM linear trees, {leaves:2d} leaves: best test R2 {curve[top]:.4f} at "
              f"{top + 1} stages; our R2 " + (f"reached at {stages} stages" if stages else "not reached"),
              flush=True)
        if stages is not None:
            reaching.append((leaves, stages))
        if curve[top] > best[0]:
            best = (curve[top], leaves, top + 1)
    candidates = reaching or [best[1:]]
    timed = []
    for leaves, stages in candidates:
        seconds, model = best_time(lambda: lgbm_linear(leaves, stages).fit(X, y), repeats=2)
        timed.append((seconds, leaves, stages, model))
    seconds, leaves, stages, model = min(timed, key=lambda entry: entry[0])
    return leaves, stages, seconds, model, bool(reaching)


def booster_part(X, y):
    X_test, y_test = planted(N_TEST, seed=1)
    print(f"(b) booster vs LightGBM's linear trees raced to our test R2: {N_ROWS} rows, "
          f"{N_FEATURES} features, learning rate 0.1, ours {N_STAGES} stages")
    ours_time, ours = best_time(lambda: TrGLMTreeBoostRegressor(
        n_estimators=N_STAGES, learning_rate=0.1, n_bins=N_BINS, val_ratio=0.0, n_iter_no_change=None).fit(X, y),
        repeats=2)
    assert len(ours.estimators_) == N_STAGES + 1
    ours_r2 = r2_score(y_test, ours.predict(X_test))
    one_split = lgbm_linear(2, N_STAGES).fit(X, y)
    print(f"    one split per tree, {N_STAGES} stages (not the same fit): LightGBM test R2 "
          f"{r2_score(y_test, one_split.predict(X_test)):.4f}")
    leaves, stages, lgbm_time, lgbm, reached = lgbm_race(X, y, X_test, y_test, ours_r2)
    lgbm_r2 = r2_score(y_test, lgbm.predict(X_test))
    print(f"    rival: {leaves} leaves, {stages} stages ("
          + ("the fastest setting that reaches our R2" if reached else "its best R2; ours never reached")
          + ")")
    print(f"    test R2: ours {ours_r2:.4f}, LightGBM {lgbm_r2:.4f}")
    print(f"    fit time (best of 2): ours {ours_time:.2f} s, LightGBM {lgbm_time:.2f} s, ratio "
          f"{ours_time / lgbm_time:.2f} (a record: no target)")


def main():
    print_threads()
    X, y = planted(N_ROWS, seed=0)
    kernel_part(X, y)
    booster_part(X, y)


if __name__ == "__main__":
    main()
