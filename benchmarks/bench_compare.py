"""Five models compared on the segments of one feature, 200,000 rows.

``CompareSegmentScore.run`` on a regression data set of 400,000 rows split half
and half (the test half, 200,000 rows, is sliced), 20 uniform bins of one
numerical feature, MSE, five fast linear models. The comparison bins the
feature once, from the first model's residuals, and the five single-model
runs share one segmentation of the subset: the segment codes and the
grouping are made once, not once per model (counted here and asserted).
The runs also share the subset's read, its bins and the first model's
prediction (made once for the binning and for its run). Printed: the run
time, the share of it spent in the models' predictions (wrapped to add up
their own time), the time of five separate single-model slicing runs with
the same bins, each reading, binning and grouping the subset itself (timed
in alternating rounds with the comparison, garbage collected before each
call and the collector on during it), and their ratio. Target: the comparison
at most 0.8 times the separate runs.

Run: .venv-bench/bin/python benchmarks/bench_compare.py
"""

import time

import numpy as np
import pandas as pd

import trelvo
from trelvo.testsuite.compare.segment_score import CompareSegmentScore
from trelvo.testsuite.diagnose.segment_score import SegmentScore
from trelvo.testsuite.utils import segment_base

from _harness import best_of_alternating, print_threads, target

N_ROWS, N_FEATURES, N_MODELS, N_BINS = 200_000, 10, 5, 20
TARGET_RATIO = 0.8  # comparison / separate runs, at most
# timed rounds of each, alternately; the best of each counts. A round takes some
# 0.2 s and the machine's speed moves between rounds, so there are many.
ROUNDS = 25
PREDICT_TIME = [0.0]


class Linear:
    """A fixed linear score of the features; adds its own time to PREDICT_TIME."""

    def __init__(self, name, weights):
        self.name = name
        self.weights = weights

    def predict(self, X):
        start = time.perf_counter()
        out = np.asarray(X, dtype=float) @ self.weights
        PREDICT_TIME[0] += time.perf_counter() - start
        return out


def build():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2 * N_ROWS, N_FEATURES))
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FEATURES)])
    frame["y"] = X @ np.linspace(1, 0.1, N_FEATURES) + rng.normal(size=2 * N_ROWS)
    ds = trelvo.DataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    models = [Linear("m%d" % k, np.linspace(1, 0.1, N_FEATURES) * (1 + 0.1 * k))
              for k in range(N_MODELS)]
    return ds, models


def main():
    print_threads()
    ds, models = build()
    built = []
    original = segment_base._Segmentation.__init__

    def counting(self, *args, **kwargs):
        built.append(args[1])
        original(self, *args, **kwargs)

    segment_base._Segmentation.__init__ = counting
    try:
        result = CompareSegmentScore(ds, models).run(features="x0", bins=N_BINS)
    finally:
        segment_base._Segmentation.__init__ = original
    assert built == ["x0"], built  # one segmentation for all five models

    def compare():
        return CompareSegmentScore(ds, models).run(features="x0", bins=N_BINS)

    bins = {"x0": np.asarray([r["Segment_Info"]["x0"]["lower"] for r in result.value["m0"]]
                             + [result.value["m0"][-1]["Segment_Info"]["x0"]["upper"]])}

    def separate():
        return [SegmentScore(ds, m).run(features="x0", method="precompute", bins=bins)
                for m in models]

    rows = separate()
    for model, res in zip(models, rows):
        np.testing.assert_allclose([r["MSE"] for r in res.value],
                                   [r["MSE"] for r in result.value[model.name]], rtol=1e-12)
    seconds, single = best_of_alternating([compare, separate], repeats=ROUNDS)[0]
    PREDICT_TIME[0] = 0.0
    compare()
    predict = PREDICT_TIME[0]
    ratio = seconds / single
    print(f"compare {N_MODELS} models on {N_ROWS} rows, one feature x {N_BINS} bins, MSE")
    print(f"  comparison run {seconds:.3f} s, model predictions {predict:.3f} s "
          f"({100 * predict / seconds:.1f}%)")
    print(f"  five separate single-model runs with the same bins {single:.3f} s")
    target("comparison / separate runs", ratio, "<=", TARGET_RATIO, "x")


if __name__ == "__main__":
    main()
