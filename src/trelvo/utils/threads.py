"""The number of worker threads the package uses, and the pools it applies to.

One value for everything the package starts: the engine kernels, torch, the
BLAS and OpenMP pools of numpy, scipy and scikit-learn, and the joblib work of
the helper models its tests fit. It is the ``TRELVO_NUM_THREADS`` environment
variable when that is set (a positive integer; anything else raises
``ValueError``), otherwise the number of CPUs this process may run on (its
affinity mask, as ``os.sched_getaffinity`` reports it), not the machine's core
count: under ``taskset`` or a container's CPU set the package starts no more
threads than it has CPUs. The variable is read on every call, so a change takes
effect at the next call.

``package_threads`` applies the count to the BLAS/OpenMP pools and to torch
for the duration of a block; ``torch_threads`` applies it to torch only.
"""

from __future__ import annotations

import functools
import sys
import threading
from contextlib import contextmanager

from trelvo import _core

__all__ = ["ENV_VAR", "thread_count", "torch_threads", "package_threads", "with_torch_threads",
           "limit_pools"]

ENV_VAR = "TRELVO_NUM_THREADS"


def thread_count() -> int:
    """The thread count of the package: ``TRELVO_NUM_THREADS``, else the CPUs this process may use.

    Raises ``ValueError`` when ``TRELVO_NUM_THREADS`` is set to anything but a
    positive integer (``"0"``, ``"-1"``, ``"abc"``); a blank value counts as unset.
    """
    return int(_core.default_thread_count())


@contextmanager
def torch_threads(n_threads: int | None = None):
    """Run torch's intra-op pool on ``n_threads`` (default ``thread_count()``) inside the block.

    The count torch had before is put back on leaving, also when the block
    raises. Yields the count in force.
    """
    import torch

    n = thread_count() if n_threads is None else int(n_threads)
    before = torch.get_num_threads()
    if before != n:
        torch.set_num_threads(n)
    try:
        yield n
    finally:
        if torch.get_num_threads() != before:
            torch.set_num_threads(before)


def with_torch_threads(method):
    """Decorate a function so that it runs inside ``torch_threads()``."""

    @functools.wraps(method)
    def wrapper(*args, **kwargs):
        with torch_threads():
            return method(*args, **kwargs)

    return wrapper


# threadpoolctl finds the BLAS/OpenMP pools by walking every shared object
# loaded in the process, a few milliseconds each time. The controller it builds
# is kept and built anew only once the loaded objects have changed.
_controller_lock = threading.Lock()
_controller = None
_controller_stamp = 0


def _pool_controller():
    global _controller, _controller_stamp
    from threadpoolctl import ThreadpoolController

    stamp = _core.loaded_objects_stamp()
    with _controller_lock:
        if _controller is None or stamp == 0 or stamp != _controller_stamp:
            _controller = ThreadpoolController()
            _controller_stamp = stamp
        return _controller


def limit_pools(limits: int, user_api: str | None = None):
    """threadpoolctl's ``threadpool_limits(limits, user_api)`` for the pools loaded now.

    A context manager: the pools' counts are put back on leaving.
    """
    return _pool_controller().limit(limits=limits, user_api=user_api)


@contextmanager
def package_threads(n_threads: int | None = None):
    """Run the BLAS and OpenMP pools, and torch when it is loaded, on ``n_threads`` inside the block.

    ``n_threads`` defaults to ``thread_count()``. The pools are capped through
    threadpoolctl (those of the libraries loaded by then); limits set
    inside the block, such as one thread for a small helper fit, take
    precedence there. Everything is put back on leaving. Yields the count.
    """
    n = thread_count() if n_threads is None else int(n_threads)
    with limit_pools(n):
        if "torch" in sys.modules:
            with torch_threads(n):
                yield n
        else:
            yield n
