"""Thread counts for the small helper models that diagnostic tests fit themselves.

The quantile models of the reliability test and the loss model of the
resilience test are gradient-boosted trees that OpenMP parallelises node by
node. On a few thousand rows each parallel region holds microseconds of work,
so a full thread pool mostly waits at its barriers, and on a busy machine a
fit on all threads takes hundreds of times longer than on one. Up to some
tens of thousands of rows four threads gain at most a fifth over one on a
quiet machine, while beside other busy processes every region waits for
its slowest thread to be scheduled again: the reliability test on 100,000
rows (quantile fits on 25,000) took 3x its quiet time on four threads there
and 2x on one. Below ``SERIAL_FIT_ROWS`` rows such a fit runs on one
thread; from there on it runs on the package's thread count
(``TRELVO_NUM_THREADS``, else the CPUs the process may run on).

These trees build every histogram of a feature on one thread and sum nothing
across threads, so the fitted model is the same on any number of threads.
"""

from __future__ import annotations

from contextlib import contextmanager

from trelvo.utils.threads import limit_pools, thread_count

__all__ = ["SERIAL_FIT_ROWS", "helper_thread_count", "helper_fit_threads"]

# Fits on fewer rows than this run on one thread (see benchmarks/bench_helper_threads.py).
SERIAL_FIT_ROWS = 50_000


def helper_thread_count(n_rows: int) -> int:
    """The thread count of a helper fit on ``n_rows`` rows: 1 when the data is small."""
    if n_rows < SERIAL_FIT_ROWS:
        return 1
    return thread_count()


@contextmanager
def helper_fit_threads(n_rows: int):
    """Limit the OpenMP pool to ``helper_thread_count(n_rows)`` inside the block.

    The limit replaces any limit set around the block and is put back on
    leaving, also when the block raises.
    """
    with limit_pools(limits=helper_thread_count(n_rows), user_api="openmp"):
        yield
