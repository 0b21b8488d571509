"""The number of worker threads the package uses.

One value for the engine kernels and for the scikit-learn and joblib work the
package starts itself: the ``TRELVO_NUM_THREADS`` environment variable when it
is a positive integer, otherwise every hardware thread. The variable is read
on every call, so a change takes effect at the next call.
"""

from __future__ import annotations

from trelvo import _core

__all__ = ["thread_count"]


def thread_count() -> int:
    """The thread count of the package (``TRELVO_NUM_THREADS``, default all cores)."""
    return int(_core.default_thread_count())
