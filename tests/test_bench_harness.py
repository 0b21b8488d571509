"""The benchmarks' timers: every call timed with the garbage collector on, after a
collection, its pauses measured so that the collector-off figure can be shown beside."""

import gc
import json
import sys
import time
import weakref
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "benchmarks"))

import _harness  # noqa: E402
from _harness import Seconds  # noqa: E402


class _Cycle:
    pass


@pytest.fixture
def collector_off():
    """The collector switched off around the test, as a caller of the timers may have it."""
    was = gc.isenabled()
    gc.disable()
    yield
    if was:
        gc.enable()


def _timers():
    return {
        "best_time": lambda funcs: [_harness.best_time(f, 2) for f in funcs],
        "alternating_times": lambda funcs: _harness.alternating_times(funcs, 2),
        "best_of_alternating": lambda funcs: _harness.best_of_alternating(funcs, 2),
        "paired_ratio": lambda funcs: _harness.paired_ratio(funcs, 2),
    }


@pytest.mark.parametrize("timer", sorted(_timers()))
def test_each_call_runs_with_the_collector_on_after_a_collection(timer, collector_off):
    seen, left = [], []

    def call():
        # the cycle the previous call left behind is gone before this one starts
        seen.append((gc.isenabled(), all(ref() is None for ref in left)))
        cycle = _Cycle()
        cycle.self = cycle
        left.append(weakref.ref(cycle))

    _timers()[timer]([call, call])
    assert len(seen) >= 4
    assert seen == [(True, True)] * len(seen)
    assert not gc.isenabled()  # the caller's state is put back


def test_collector_pauses_are_left_out_of_the_off_figure():
    def collecting():
        time.sleep(0.01)
        gc.collect()

    on, _ = _harness.timed(collecting)
    assert isinstance(on, Seconds)
    assert 0.01 <= on.off < float(on)

    quiet, _ = _harness.timed(lambda: None)  # nothing allocated, so nothing collected
    assert quiet.off == float(quiet)


def test_figures_reckoned_from_times_carry_the_off_figure():
    ours, theirs = Seconds(3.0, 2.0), Seconds(2.0, 2.0)
    assert (ours / theirs, (ours / theirs).off) == (1.5, 1.0)
    assert ((ours - theirs) * 1000).off == 0.0
    assert (1 + ours).off == 3.0 and (6 / ours).off == 3.0
    # the best and the median of times take the collector-off figures' own best and median
    best = _harness.best_of([ours, theirs])
    assert (best, best.off) == (2.0, 2.0)
    best = _harness.best_of([Seconds(3.0, 1.0), theirs])
    assert (best, best.off) == (2.0, 1.0)
    middle = _harness.median_of([Seconds(1.0, 9.0), Seconds(2.0, 1.0), Seconds(3.0, 2.0)])
    assert (middle, middle.off) == (2.0, 2.0)
    assert sum([ours, theirs]).off == 4.0
    assert (ours / Seconds(1.0, 0.0)).off != (ours / Seconds(1.0, 0.0)).off  # nan, no error


@pytest.mark.parametrize("value, shown", [
    (Seconds(1.26, 0.79), "1.26x (collector off: 0.79x)"),
    (Seconds(1.26, 1.2612), "1.26x"),  # the same at the digits printed
    (1.26, "1.26x"),
])
def test_target_shows_the_off_figure_beside_where_it_differs(value, shown, tmp_path, monkeypatch,
                                                             capsys):
    results = tmp_path / "results.jsonl"
    monkeypatch.setenv(_harness.RESULTS_ENV, str(results))
    assert _harness.target("ratio", value, "<=", 1.5, "x") is True
    assert f"ratio: {shown} (<= 1.5x) -> met" in capsys.readouterr().out
    entry = json.loads(results.read_text())
    assert entry["measured"] == shown and entry["met"] is True
    # the verdict is the collector-on figure's
    assert _harness.target("ratio", Seconds(1.6, 1.0), "<=", 1.5, "x") is False


class _Library:
    """Stands in for the library an explainer calls: ``fit`` calls ``predict`` inside."""

    def __init__(self):
        time.sleep(0.01)

    def fit(self):
        time.sleep(0.02)
        return self.predict() + 1

    def predict(self):
        time.sleep(0.01)
        return 1


def test_overhead_is_the_time_outside_the_watched_calls():
    original_fit, original_predict = _Library.fit, _Library.predict

    def explainer():
        time.sleep(0.03)  # the package's own work
        return _Library().fit()

    overhead = _harness.Overhead(explainer, [(_Library, "__init__"), (_Library, "fit"),
                                             (_Library, "predict")], lambda: _Library().fit())
    _harness.paired_ratio([overhead, overhead.reference], 2)
    assert len(overhead.runs) == 2
    outside, inside, wall = overhead.runs[0]
    assert outside >= 0.03 and inside >= 0.04
    assert abs(float(wall) - float(outside) - float(inside)) < 1e-9
    assert overhead.share() == _harness.median_of([o / i for o, i, _ in overhead.runs])
    with _harness.time_inside([(_Library, "__init__"), (_Library, "fit"),
                               (_Library, "predict")]) as clock:
        explainer()
    assert clock.calls == 2  # predict inside fit counts once
    # the library is put back as it was, its inherited names included
    assert _Library.fit is original_fit and _Library.predict is original_predict
    assert "__init__" in vars(_Library) and "__call__" not in vars(_Library)


def test_overhead_refuses_a_run_without_a_watched_call():
    overhead = _harness.Overhead(lambda: None, [(_Library, "fit")], lambda: None)
    with pytest.raises(RuntimeError, match="no call of _Library.fit"):
        overhead()
    with pytest.raises(RuntimeError, match="no call of _Library.fit"):
        overhead.reference()


def _fit_once():
    return _Library().fit()


def _fit_twice():
    _Library().fit()
    return _Library().fit()


@pytest.mark.parametrize("package, met", [(_fit_once, True), (_fit_twice, False)])
def test_overhead_targets_miss_a_run_that_calls_the_library_more_than_the_reference(
        package, met, tmp_path, monkeypatch, capsys):
    # twice the library calls read as time inside: the share alone would not tell
    results = tmp_path / "results.jsonl"
    monkeypatch.setenv(_harness.RESULTS_ENV, str(results))
    places = [(_Library, "__init__"), (_Library, "fit"), (_Library, "predict")]
    overhead = _harness.Overhead(package, places, _fit_once)
    _harness.paired_ratio([overhead, overhead.reference], 2)
    assert overhead.targets("explainer", "explainer's own time", 1000.0) is met
    share, calls = [json.loads(line) for line in results.read_text().splitlines()]
    assert share["met"] is True
    assert calls["met"] is met
    assert calls["measured"] == "%d (the reference: 2)" % (2 if met else 4)
    assert ("-> met" if met else "-> MISSED") in capsys.readouterr().out.splitlines()[-1]


def test_overhead_counts_the_reference_at_its_own_names(tmp_path, monkeypatch):
    # the direct route calls the library by another name (a function its module imported)
    monkeypatch.setenv(_harness.RESULTS_ENV, str(tmp_path / "results.jsonl"))
    module = sys.modules[__name__]
    overhead = _harness.Overhead(lambda: _Library().predict(), [(_Library, "predict")],
                                 lambda: module._fit_once(), [(module, "_fit_once")])
    with pytest.raises(RuntimeError, match="not timed beside its reference"):
        overhead.targets("explainer", "explainer's own time", 1000.0)
    _harness.alternating_times([overhead, overhead.reference], 2)
    assert overhead.calls == [1, 1] and overhead.reference.calls == [1, 1]
    assert overhead.targets("explainer", "explainer's own time", 1000.0) is True
    assert module._fit_once is _fit_once  # put back


def test_watching_an_inherited_method_leaves_the_class_as_it_was():
    class Child(_Library):
        pass

    with _harness.time_inside([(Child, "predict")]) as clock:
        assert Child().predict() == 1
    assert clock.calls == 1 and clock.seconds >= 0.01
    assert "predict" not in vars(Child) and Child.predict is _Library.predict
