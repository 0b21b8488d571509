"""Value checks of test arguments, run on entry before any work.

The types are enforced by ``check_types``; these functions refuse values of
the right type that would give wrong numbers or fail deep inside a test.
Each raises ``ValueError`` (``TypeError`` for a value of the wrong kind inside
a container) whose message names the argument and shows what was given.
"""

from __future__ import annotations

import math
import numbers
import os

import numpy as np

__all__ = [
    "check_open_unit", "check_finite", "check_non_negative", "check_at_least", "check_choice",
    "check_unique", "check_positions", "check_binary_target", "check_rows", "check_target_present",
    "check_sample_index", "check_noise_levels", "check_square_matrix_fits", "available_memory",
]


def check_open_unit(name: str, value) -> None:
    """``value`` lies strictly between 0 and 1."""
    if not (0.0 < value < 1.0):
        raise ValueError("%s must lie strictly between 0 and 1, got %r." % (name, value))


def check_finite(name: str, value) -> None:
    """``value`` is a finite number."""
    if not math.isfinite(value):
        raise ValueError("%s must be a finite number, got %r." % (name, value))


def check_non_negative(name: str, value) -> None:
    """``value`` is a finite number of at least 0."""
    if not (math.isfinite(value) and value >= 0):
        raise ValueError("%s must be a finite number of at least 0, got %r." % (name, value))


def check_at_least(name: str, value: int, lowest: int = 1) -> None:
    """``value`` is at least ``lowest``."""
    if value < lowest:
        raise ValueError("%s must be at least %d, got %r." % (name, lowest, value))


def check_choice(name: str, value, choices) -> None:
    """``value`` is one of ``choices``."""
    if value not in choices:
        raise ValueError("Unknown %s %r; expected one of %s."
                         % (name, value, ", ".join(repr(choice) for choice in choices)))


def check_unique(name: str, names) -> None:
    """No name of ``names`` repeats; the message shows the first one that does."""
    seen = set()
    for item in names:
        if item in seen:
            raise ValueError("%s names %r more than once." % (name, item))
        seen.add(item)


def check_positions(name: str, positions) -> None:
    """``positions`` holds no negative row position (they would count from the end)."""
    values = np.asarray(positions).ravel()
    if values.size and values.dtype.kind in "iuf" and values.min() < 0:
        raise ValueError("%s holds the negative position %r; row positions start at 0."
                         % (name, values[values < 0][0].item()))


def check_binary_target(dataset, test: str) -> None:
    """A classification target of ``dataset`` has at most two classes."""
    from trelvo.utils.constants import CLASSIFICATION

    if dataset.task_type != CLASSIFICATION:
        return
    classes = _target_classes(dataset)
    if len(classes) > 2:
        raise ValueError("%s supports binary classification only; the target %r has %d classes."
                         % (test, dataset.target_feature_name, len(classes)))


def _target_classes(dataset):
    """The distinct present values of the target over the whole data set."""
    # the target column alone: the feature matrix is not built for this check
    _, y = dataset._partition_target(dataset="main")
    if y is None:
        return set()
    return set(y.dropna().unique().tolist())


def check_rows(dataset: str, n_rows: int, what: str, least: int = 1, reason: str = "") -> None:
    """The partition ``dataset`` has the ``least`` rows that ``what`` needs.

    The message names the partition, its rows and the least needed, and adds
    ``reason`` (why that many, if given) after them: a purpose ("to ...")
    follows the count directly, any other reason after a comma.
    """
    if n_rows >= least:
        return
    held = {0: "no rows", 1: "1 row"}.get(n_rows, "%d rows" % n_rows)
    needed = "at least one" if least == 1 else "at least %d rows" % least
    if reason:
        needed += (" " if reason.startswith("to ") else ", ") + reason
    raise ValueError("The partition %r has %s; %s needs %s." % (dataset, held, what, needed))


def check_target_present(dataset: str, target: str, n_missing: int, what: str) -> None:
    """The target column ``target`` of the partition ``dataset`` has a value in every row."""
    if n_missing:
        raise ValueError("The target %r of the partition %r holds %d missing %s; %s needs a "
                         "target value in every row."
                         % (target, dataset, n_missing, "value" if n_missing == 1 else "values",
                            what))


def check_sample_index(dataset: str, n_rows: int, sample_index: int,
                       name: str = "sample_index") -> None:
    """``sample_index`` is a row of the partition ``dataset`` of ``n_rows`` rows.

    Negative positions count from the end, as in Python. A position outside
    the rows raises ``IndexError``, saying the partition and its size.
    """
    if not (-n_rows <= sample_index < n_rows):
        rows = ("it has no rows" if n_rows == 0 else
                "it has %d rows (positions 0 to %d)" % (n_rows, n_rows - 1))
        raise IndexError("%s %d is outside the partition %r: %s."
                         % (name, sample_index, dataset, rows))


def check_noise_levels(name: str, levels) -> None:
    """Every noise level is a finite number of at least 0."""
    for level in levels:
        if isinstance(level, (bool, np.bool_)) or not isinstance(level, numbers.Real):
            raise TypeError("%s must hold numbers, got %r (%s)."
                            % (name, level, type(level).__name__))
        check_non_negative(name, float(level))


def available_memory() -> int:
    """The bytes of memory this machine has free: MemAvailable, else the free pages."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return -1


def check_square_matrix_fits(name: str, m: int, itemsize: int = 8) -> None:
    """An ``m`` x ``m`` matrix of ``itemsize``-byte numbers fits in the free memory.

    When the free memory cannot be read, nothing is refused.
    """
    free = available_memory()
    if free < 0 or m * m * itemsize <= free:
        return
    largest = math.isqrt(free // itemsize)
    raise ValueError("%s %d needs a %d x %d distance matrix of %.1f GB, more than the %.1f GB of "
                     "memory free; the largest size that fits is %d."
                     % (name, m, m, m, m * m * itemsize / 1e9, free / 1e9, largest))
