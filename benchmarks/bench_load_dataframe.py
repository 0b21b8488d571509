"""Loading a data frame into a data set, at growing row counts.

``DataSet().load_dataframe(frame)`` on 20 float columns at 10,000, 100,000
and 1,000,000 rows: the best wall time of five loads, the time per million
rows (flat when the load grows linearly with its rows), and the peak memory
that one load adds in a fresh process, against the frame's own size. The data
set keeps two forms of the data (raw and preprocessed), so twice the frame is
what it must hold at least, plus its row bookkeeping: the active mask, the
train and test positions and the shuffled order they are drawn from (about
24 bytes a row).

Targets: 1,000,000 x 20 loaded in at most 3 s, the time per row at 1,000,000
rows at most 1.5x that at 100,000 (linear), and the peak at most 2x the frame
plus the row bookkeeping.

The loads are timed on memory already paged in: the allocator keeps what a
load frees (glibc told to map no block apart and to trim nothing), so the
best of five loads pays for no page faults at either size. Paging in fresh
memory costs what the kernel asks at that moment: on one machine a load of
1,000,000 rows on fresh pages took 0.24 s in one run and 0.44 s in another,
after other benchmarks had filled the page cache, while one of 100,000 rows
took 0.025 s in both, and the time per row compared the kernel's states
rather than the load's growth.

Run with ``.venv/bin/python benchmarks/bench_load_dataframe.py``.
"""

import ctypes
import os
import sys
import tempfile

import numpy as np
import pandas as pd

from _harness import best_of_alternating, peak_extra_mb, target

ROWS = [10_000, 100_000, 1_000_000]
N_COLUMNS = 20
TIME_TARGET = 3.0     # seconds at 1,000,000 rows
LINEAR_TARGET = 1.5   # time per row at 1M over time per row at 100k
MEMORY_TARGET = 2.0   # peak added memory over the frame's size, besides the row bookkeeping
ROW_BYTES = 24        # active mask, train/test positions, shuffled order
LOAD_REPEATS = 5      # timed loads at each size; the best counts

SETUP = """
import sys
import numpy as np, pandas as pd
from trelvo import DataSet
n = int(sys.argv[1])
frame = pd.DataFrame(np.random.default_rng(0).normal(size=(n, %d)),
                     columns=["x%%d" %% i for i in range(%d)])
ds = DataSet()
""" % (N_COLUMNS, N_COLUMNS)


def frame_of(n):
    rng = np.random.default_rng(0)
    return pd.DataFrame(rng.normal(size=(n, N_COLUMNS)),
                        columns=["x%d" % i for i in range(N_COLUMNS)])


M_TRIM_THRESHOLD, M_MMAP_MAX = -1, -4  # glibc's mallopt parameters


def keep_freed_memory():
    """Have glibc serve every block from its heap and keep what is freed; False without glibc."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        return bool(libc.mallopt(M_MMAP_MAX, 0)) and bool(libc.mallopt(M_TRIM_THRESHOLD, 2 ** 31 - 1))
    except (OSError, AttributeError):
        return False


def main():
    from trelvo import DataSet
    print("freed memory kept for the next load: %s" % keep_freed_memory())

    per_million = {}
    ok = True
    print("%10s %10s %14s %12s %12s" % ("rows", "load s", "s per 1M rows", "frame MiB",
                                       "peak/frame"))
    for n in ROWS:
        frame = frame_of(n)
        # garbage is collected before each load, so the memory of the one before is free
        (seconds,), _ = best_of_alternating([lambda: DataSet().load_dataframe(frame)], LOAD_REPEATS)
        per_million[n] = seconds / n * 1e6
        frame_mb = frame.memory_usage(index=True).sum() / 2 ** 20
        peak = peak_extra_mb(SETUP, "ds.load_dataframe(frame)", n)
        print("%10d %10.3f %14.3f %12.1f %12.2f" % (n, seconds, per_million[n], frame_mb,
                                                   peak / frame_mb))
        if n == ROWS[-1]:
            bookkeeping_mb = n * ROW_BYTES / 2 ** 20
            ratio = (peak - bookkeeping_mb) / frame_mb
            print("1,000,000 rows: %.2f s, peak %.2fx the frame besides %.0f MiB of row bookkeeping"
                  % (seconds, ratio, bookkeeping_mb))
            ok &= target("load of 1,000,000 x 20", seconds, "<=", TIME_TARGET, "s")
            ok &= target("peak over the frame, besides row bookkeeping", ratio, "<=", MEMORY_TARGET, "x")
    growth = per_million[ROWS[-1]] / per_million[ROWS[-2]]
    ok &= target("time per row, 1M over 100k rows", growth, "<=", LINEAR_TARGET, "x")
    return 0 if ok else 1


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="bench_load_") as home:
        os.environ["MLFLOW_HOME"] = os.path.join(home, "mlflow")
        sys.exit(main())
