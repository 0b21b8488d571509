"""Timing and peak-memory helpers shared by the benchmark scripts.

A benchmark run as ``.venv/bin/python benchmarks/bench_x.py`` has this
directory on ``sys.path``, so it imports these with ``from _harness import ...``.
"""

import contextlib
import os
import subprocess
import sys
import textwrap
import time

REPEATS = 3


def best_time(func, repeats=REPEATS):
    """Best wall time of `repeats` calls of `func` in seconds, and the last call's result."""
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = func()
        best = min(best, time.perf_counter() - start)
    return best, out


def all_threads():
    """The thread count the engine uses by default (``TRELVO_NUM_THREADS``, else the CPUs the process may run on)."""
    from trelvo import _core

    return int(_core.default_thread_count())


def print_threads():
    """The thread count the engine uses by default, and the variable that sets it."""
    print(f"threads: {all_threads()} (TRELVO_NUM_THREADS={os.environ.get('TRELVO_NUM_THREADS')})")


@contextlib.contextmanager
def threads(n):
    """Run everything inside on `n` threads: the engine and numpy's BLAS/OpenMP pools.

    The engine reads ``TRELVO_NUM_THREADS`` on every call, so setting it here
    also reaches kernels called deep inside the package; threadpoolctl caps the
    BLAS and OpenMP pools that numpy, scipy and scikit-learn use (those loaded
    by then: import them first). Both are put back on leaving.
    """
    from threadpoolctl import threadpool_limits

    old = os.environ.get("TRELVO_NUM_THREADS")
    os.environ["TRELVO_NUM_THREADS"] = str(n)
    try:
        with threadpool_limits(limits=n):
            yield
    finally:
        if old is None:
            del os.environ["TRELVO_NUM_THREADS"]
        else:
            os.environ["TRELVO_NUM_THREADS"] = old


# A child process runs the setup code (imports and inputs), then reports how far
# one call raises the peak resident size above the resident size before it. The
# child reads its own peak from /proc (VmHWM, reset through clear_refs):
# ru_maxrss would start at the parent's size, since it is inherited across fork.
# Where /proc cannot be written, ru_maxrss is the fallback.
CHILD = textwrap.dedent("""
    import gc, resource, sys

    def status_kib(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])

    {setup}
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset the peak to the current resident size
        before, peak = status_kib("VmRSS"), lambda: status_kib("VmHWM")
    except OSError:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = {call}
    print((peak() - before) / 1024.0)
""")


def peak_extra_mb(setup, call, *args):
    """Peak memory (MiB) that evaluating `call` adds in a fresh child process.

    `setup` is the code run first (at top level, so its names are visible to
    `call`); `args` reach the child as ``sys.argv[1:]``, as strings.
    """
    code = CHILD.format(setup=textwrap.dedent(setup).strip(), call=call)
    res = subprocess.run([sys.executable, "-c", code, *map(str, args)],
                         check=True, capture_output=True, text=True)
    return float(res.stdout.strip())
