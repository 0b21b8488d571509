"""Timing, peak-memory and target-reporting helpers shared by the benchmark scripts.

A benchmark run as ``.venv/bin/python benchmarks/bench_x.py`` has this
directory on ``sys.path``, so it imports these with ``from _harness import ...``.

Every target a benchmark checks goes through ``target`` (a figure against a
bound) or ``check`` (a condition that holds or not): both print the verdict
and, when ``TRELVO_BENCH_RESULTS`` names a file (``make bench`` sets it, one
file per benchmark), append one JSON line to it, which
``benchmarks/summary.py`` gathers into the table at the end of the run.

Every timer here runs each call with the garbage collector on, as users run,
after a collection, so that no call pays for the garbage another one left. The
collector's pauses during the call are measured as well: a time is a
``Seconds``, a float that carries in ``off`` the same time without those pauses
(the call's time with the collector off), and so does any figure reckoned from
such times with + - * /. ``target`` prints that figure beside the measured one
where the two differ, as a record; the verdict is the collector-on figure's.
"""

import contextlib
import functools
import gc
import json
import math
import os
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

REPEATS = 3
RESULTS_ENV = "TRELVO_BENCH_RESULTS"

# How each kind of bound compares a figure with its limit.
_GOALS = {
    "<=": lambda v, lim: v <= lim,
    "<": lambda v, lim: v < lim,
    ">=": lambda v, lim: v >= lim,
    ">": lambda v, lim: v > lim,
    "within": lambda v, lim: lim[0] <= v <= lim[1],
}


def _amount(value, unit, digits=None):
    text = f"{value:.4g}" if digits is None else f"{value:.{digits}f}"
    return text + unit if unit in ("x", "%", "") else f"{text} {unit}"


def _record(entry):
    path = os.environ.get(RESULTS_ENV)
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def target(what, value, goal, limit, unit="", digits=2):
    """Report whether the figure `value` meets its target; returns True when it does.

    `goal` is one of "<=", "<", ">=", ">" (against the number `limit`) or
    "within" (`limit` a (low, high) pair, both included); `unit` follows the
    figures ("x", "%", "s", "ms", "MB", ...); the figure is printed with
    `digits` decimals.
    A figure that is not a finite number misses. A figure reckoned from the
    timers' times (a ``Seconds``) shows its collector-off value beside it where
    that differs at the digits printed.
    """
    off = getattr(value, "off", None)
    value = float(value)
    met = math.isfinite(value) and bool(_GOALS[goal](value, limit))
    measured = _amount(value, unit, digits)
    if off is not None and _amount(off, unit, digits) != measured:
        measured += f" (collector off: {_amount(off, unit, digits)})"
    if goal == "within":
        wanted = f"{_amount(limit[0], '')}-{_amount(limit[1], unit)}"
    else:
        wanted = f"{goal} {_amount(limit, unit)}"
    print(f"  target: {what}: {measured} ({wanted}) -> {'met' if met else 'MISSED'}")
    _record({"target": what, "measured": measured, "wanted": wanted, "met": met})
    return met


def check(what, ok, measured=""):
    """Report a target that is a condition (`ok`), with what was seen as `measured`; returns `ok`."""
    ok = bool(ok)
    print(f"  target: {what}: {measured + ' ' if measured else ''}-> {'met' if ok else 'MISSED'}")
    _record({"target": what, "measured": measured, "wanted": "holds", "met": ok})
    return ok


def lab_python():
    """The interpreter of the environment JupyterLab is installed in.

    The benchmark environment loads the main environment's site-packages
    through a .pth file, but a server started with its own interpreter would
    look for lab extensions, settings schemas and server configuration under
    its own prefix, where there are none. The environment that holds the
    ``jupyterlab`` package is the first folder above it with a ``pyvenv.cfg``;
    without one (not a virtual environment) this interpreter is the answer.
    """
    import jupyterlab

    for folder in Path(jupyterlab.__file__).resolve().parents:
        if (folder / "pyvenv.cfg").is_file():
            python = folder / "bin" / "python"
            if python.exists() and folder != Path(sys.prefix).resolve():
                return str(python)
            break
    return sys.executable


class Seconds(float):
    """A figure measured with the garbage collector on (a wall time, or a figure reckoned
    from wall times), with ``off``: the same figure with the collector's pauses left out.

    + - * / between ``Seconds`` and plain numbers give a ``Seconds`` whose ``off`` is
    reckoned from the operands' ``off`` (a plain number is the same either way), so a
    ratio or a difference of times carries its collector-off counterpart along.
    """

    def __new__(cls, value, off=None):
        self = super().__new__(cls, value)
        self.off = float(value) if off is None else float(off)
        return self

    def __repr__(self):
        return f"Seconds({float(self)!r}, off={self.off!r})"

    def _apply(self, other, op):
        if not isinstance(other, (int, float)) or isinstance(other, bool):
            return NotImplemented
        other_off = getattr(other, "off", float(other))
        value = op(float(self), float(other))
        try:
            off = op(self.off, other_off)
        except ZeroDivisionError:
            off = math.nan
        return Seconds(value, off)

    def __add__(self, other):
        return self._apply(other, lambda a, b: a + b)

    def __radd__(self, other):
        return self._apply(other, lambda a, b: b + a)

    def __sub__(self, other):
        return self._apply(other, lambda a, b: a - b)

    def __rsub__(self, other):
        return self._apply(other, lambda a, b: b - a)

    def __mul__(self, other):
        return self._apply(other, lambda a, b: a * b)

    def __rmul__(self, other):
        return self._apply(other, lambda a, b: b * a)

    def __truediv__(self, other):
        return self._apply(other, lambda a, b: a / b)

    def __rtruediv__(self, other):
        return self._apply(other, lambda a, b: b / a)

    def __neg__(self):
        return Seconds(-float(self), -self.off)

    def __abs__(self):
        return Seconds(abs(float(self)), abs(self.off))


def best_of(times):
    """The least of `times` (``Seconds``), its collector-off figure the least of theirs."""
    return Seconds(min(float(t) for t in times), min(getattr(t, "off", float(t)) for t in times))


def median_of(values):
    """The median of `values` (``Seconds``), its collector-off figure the median of theirs."""
    return Seconds(statistics.median(float(v) for v in values),
                   statistics.median(getattr(v, "off", float(v)) for v in values))


class _Pauses:
    """A ``gc.callbacks`` entry that adds up the time the collections take."""

    def __init__(self):
        self.seconds, self.count, self._start = 0.0, 0, None

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
        elif self._start is not None:
            self.seconds += time.perf_counter() - self._start
            self.count += 1
            self._start = None


@contextlib.contextmanager
def collector_on():
    """Run the block with the garbage collector on, after a collection, and yield what
    measures its pauses in the block (``.seconds``, ``.count`` of collections).

    The collector's state is put back on leaving.
    """
    was_enabled = gc.isenabled()
    gc.collect()
    pauses = _Pauses()
    gc.enable()
    gc.callbacks.append(pauses)
    try:
        yield pauses
    finally:
        gc.callbacks.remove(pauses)
        if not was_enabled:
            gc.disable()


def timed(func):
    """One call of `func` timed with the collector on, after a collection
    (``collector_on``): its wall time, a ``Seconds``, and its result."""
    with collector_on() as pauses:
        start = time.perf_counter()
        out = func()
        wall = time.perf_counter() - start
    return Seconds(wall, wall - pauses.seconds), out


def best_time(func, repeats=REPEATS):
    """Best wall time of `repeats` calls of `func` in seconds (``timed``), and the last call's result."""
    times, out = [], None
    for _ in range(repeats):
        seconds, out = timed(func)
        times.append(seconds)
    return best_of(times), out


def alternating_times(funcs, repeats=REPEATS):
    """Wall times of each callable over `repeats` rounds that run them all in turn, and the
    last results: a list of `repeats` times per callable.

    Each callable leads one round in turn, so that a drift of the machine's load
    hits every side alike. Each call runs with the collector on, after a
    collection (``timed``): no call pays for another's garbage, and each pays
    for its own as a user's would.
    """
    times = [[] for _ in funcs]
    outs = [None] * len(funcs)
    for r in range(repeats):
        for k in [(r + i) % len(funcs) for i in range(len(funcs))]:
            seconds, outs[k] = timed(funcs[k])
            times[k].append(seconds)
    return times, outs


def best_of_alternating(funcs, repeats=REPEATS):
    """Best wall time of each callable over `repeats` alternating rounds
    (``alternating_times``), and the last results."""
    times, outs = alternating_times(funcs, repeats)
    return [best_of(t) for t in times], outs


def paired_ratio(funcs, repeats=REPEATS):
    """The median over alternating rounds of the first callable's time over the second's in
    the same round, each callable's best time, and the last results.

    For two sides that do the same heavy work: where the machine's speed moves by
    tens of percent over some seconds, each side's best time can come from another
    state of it, while the two runs of one round, next to each other, see nearly
    the same one. The two lead the rounds in turn, an even number of rounds
    (`repeats`, rounded up), so that neither runs first more often; any further
    callables (a part of the work timed for the record) run in alternating rounds
    of their own afterwards.
    """
    rounds = repeats + repeats % 2
    (first, second), pair_outs = alternating_times(funcs[:2], rounds)
    ratio = median_of([a / b for a, b in zip(first, second)])
    best = [best_of(first), best_of(second)]
    outs = list(pair_outs)
    if len(funcs) > 2:
        rest, rest_outs = best_of_alternating(funcs[2:], rounds)
        best += rest
        outs += rest_outs
    return ratio, best, outs


class _Inside:
    """The wall time spent inside the calls ``time_inside`` watches, and the collector's
    pauses inside and outside them."""

    def __init__(self):
        self.seconds, self.calls, self.depth = 0.0, 0, 0
        self.pauses_inside, self.pauses_outside, self._start = 0.0, 0.0, None

    def __call__(self, phase, info):  # a gc.callbacks entry
        if phase == "start":
            self._start = time.perf_counter()
        elif self._start is not None:
            pause = time.perf_counter() - self._start
            if self.depth:
                self.pauses_inside += pause
            else:
                self.pauses_outside += pause
            self._start = None


def _watched(original, clock):
    @functools.wraps(original)
    def call(*args, **kwargs):
        if clock.depth:  # a watched call inside another counts once
            return original(*args, **kwargs)
        clock.depth += 1
        start = time.perf_counter()
        try:
            return original(*args, **kwargs)
        finally:
            clock.seconds += time.perf_counter() - start
            clock.calls += 1
            clock.depth -= 1
    return call


@contextlib.contextmanager
def time_inside(places):
    """While in the block, add up the wall time spent inside the callables that `places`
    names, each an ``(owner, name)`` pair: a module's function (as the caller's module
    names it), a class's method (``__init__`` included). Yields the clock
    (``.seconds``, ``.calls``); the originals are put back on leaving.
    """
    clock = _Inside()
    saved = []
    try:
        for owner, name in places:
            saved.append((owner, name, name in vars(owner), getattr(owner, name)))
            setattr(owner, name, _watched(saved[-1][3], clock))
        gc.callbacks.append(clock)
        yield clock
    finally:
        if clock in gc.callbacks:
            gc.callbacks.remove(clock)
        for owner, name, own, original in reversed(saved):
            if own:
                setattr(owner, name, original)
            else:
                delattr(owner, name)


class _Counted:
    """A callable that runs `func` with the library calls that `places` names watched
    (``time_inside``) and keeps, in ``calls``, how many of them each run made."""

    def __init__(self, func, places):
        self.func, self.places, self.calls = func, list(places), []

    def _watched_run(self):
        with time_inside(self.places) as clock:
            start = time.perf_counter()
            out = self.func()
            wall = time.perf_counter() - start
        if not clock.calls:
            names = ", ".join(getattr(o, "__name__", str(o)) + "." + n for o, n in self.places)
            raise RuntimeError("no call of %s was made: the benchmark watches the wrong names"
                               % names)
        self.calls.append(clock.calls)
        return out, clock, wall

    def __call__(self):
        return self._watched_run()[0]


def _per_run(counts):
    low, high = min(counts), max(counts)
    return "%d" % low if low == high else "%d-%d" % (low, high)


class Overhead(_Counted):
    """A callable that runs `func` with the library calls that `places` names watched
    (``time_inside``) and keeps, for each run, the package's own time (the wall time
    outside those calls) and the time inside them.

    For a target on the package's overhead over the library calls it makes,
    measured within each run rather than against another run of the library
    calls, which this machine's speed moves by several percent: ``share()`` is
    the median over the runs of the time outside over the time inside, the
    ratio of the run to its library calls less one.

    That share cannot see library work the package adds (the same call made
    twice reads as time inside), so the watched calls are counted as well, and
    so are those of `reference`, the direct route to the same result:
    ``reference`` is that callable with its library calls watched at
    `reference_places` (by default `places`; the names the direct route calls
    them by where they differ), to be timed beside this one in the same
    rounds. ``targets`` reports the share and whether each run made as many
    watched calls as each run of the reference.
    """

    def __init__(self, func, places, reference, reference_places=None):
        super().__init__(func, places)
        self.runs = []
        self.reference = _Counted(reference, places if reference_places is None
                                  else reference_places)

    def __call__(self):
        out, clock, wall = self._watched_run()
        pauses = clock.pauses_inside + clock.pauses_outside
        outside = wall - clock.seconds
        self.runs.append((Seconds(outside, outside - clock.pauses_outside),
                          Seconds(clock.seconds, clock.seconds - clock.pauses_inside),
                          Seconds(wall, wall - pauses)))
        return out

    def share(self):
        """The median over the runs of the time outside the library calls over the time inside."""
        return median_of([outside / inside for outside, inside, _ in self.runs])

    def median_outside(self):
        """The median time outside the library calls, in seconds."""
        return median_of([outside for outside, _, _ in self.runs])

    def median_inside(self):
        """The median time inside the library calls, in seconds."""
        return median_of([inside for _, inside, _ in self.runs])

    def targets(self, name, what, limit, digits=2):
        """Report the share target `what` (``share()`` in percent at most `limit`) and the
        target that every run of `name` made as many watched library calls as every run of
        the reference; returns True when both are met.

        Raises ``RuntimeError`` when the package or the reference has not run.
        """
        if not self.calls or not self.reference.calls:
            raise RuntimeError("%s was not timed beside its reference: time both the Overhead "
                               "and its .reference in the same rounds" % name)
        share_met = target(what, 100 * self.share(), "<=", limit, "%", digits)
        counts = set(self.calls) | set(self.reference.calls)
        calls_met = check("%s's watched library calls per run: as many as the reference's" % name,
                          len(counts) == 1, "%s (the reference: %s)"
                          % (_per_run(self.calls), _per_run(self.reference.calls)))
        return share_met and calls_met


def import_env(folder, **variables):
    """The environment of child interpreters whose imports are timed: this one's, with
    `variables`, that keeps every module's compiled bytecode in `folder`.

    An installed library comes with its modules compiled, and any Python writes
    the bytecode of what it imports from source at the first import; where this
    environment turns that off (``PYTHONDONTWRITEBYTECODE``), a package installed
    from its source tree would be compiled anew in every child while its
    libraries were not. Here every module, the libraries' and the package's
    alike, is read from bytecode in `folder` (``PYTHONPYCACHEPREFIX``) once a
    first run of each snippet has written it: run each one once before timing.
    """
    env = dict(os.environ, PYTHONPYCACHEPREFIX=str(folder), **variables)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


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


def sine_data_set(n_rows, n_features, seed=0, name="bench"):
    """A regression data set of twice ``n_rows`` normal rows, split half and half.

    Its target is sin(x0) + x1 x2 + 0.5 x3 plus noise of scale 0.3; the test
    part holds ``n_rows`` rows.
    """
    import numpy as np
    import pandas as pd
    from trelvo import DataSet

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(2 * n_rows, n_features))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] + rng.normal(scale=0.3, size=2 * n_rows)
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(n_features)])
    frame["y"] = y
    ds = DataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds
