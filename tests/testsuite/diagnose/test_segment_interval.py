"""The slicing reliability test finds the region where the target is noisiest."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from trelvo import _core
from trelvo.exceptions import InvalidArgument
from trelvo.models import TrRegressor
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.segment_interval import SegmentInterval, _SegmentMean

from .conftest import SignalClassifier, SignalModel, half_split, planted_weak_region





ARGUMENTS = ("train_dataset", "test_dataset", "test_size", "alpha", "max_depth", "random_state")


@pytest.fixture(scope="module")
def regression():
    return planted_weak_region(n=1200), SignalModel()


@pytest.fixture(scope="module")
def classification():
    return planted_weak_region(classification=True, n=1200), SignalClassifier()


def _in_region(row):
    return row["Segment_Info"]["a"]["lower"] > 0.5


def _reliability(ds, model, **kwargs):
    arguments = {name: kwargs[name] for name in ARGUMENTS if name in kwargs}
    return ReliabilityTest(ds, model).run(**arguments)


@pytest.mark.parametrize("task, metric, key", [("regression", "width", "Width"),
                                               ("regression", "coverage", "Coverage"),
                                               ("classification", "coverage", "Coverage")])
def test_the_noisy_region_is_the_least_reliable(request, task, metric, key):
    ds, model = request.getfixturevalue(task)
    result = SegmentInterval(ds, model).run(features="a", bins=5, metric=metric)
    rows, table = result.value, result.table
    assert result.key == "diagnose_segment_interval" and len(rows) == 5
    assert key in table.columns and table.columns[3] == key
    top = rows[table.index[0]]
    assert _in_region(top) and top["Weak"]
    others = [r[key] for r in rows if not _in_region(r)]
    assert (top[key] > 2 * max(others)) if key == "Width" else (top[key] < min(others))


@pytest.mark.parametrize("task, metric", [("regression", "width"), ("regression", "coverage"),
                                          ("classification", "width"),
                                          ("classification", "coverage")])
@pytest.mark.parametrize("datasets", [{}, {"train_dataset": "train", "test_dataset": "test"}])
def test_segments_hold_the_reliability_tests_rows(request, task, metric, datasets):
    ds, model = request.getfixturevalue(task)
    kwargs = dict(datasets, alpha=0.2, random_state=3)
    result = SegmentInterval(ds, model).run(features="a", bins=4, metric=metric, **kwargs)
    interval = _reliability(ds, model, **kwargs).value["interval"]
    values = np.asarray(interval["Width" if metric == "width" else "Coverage"], dtype=float)
    a = np.asarray(interval["X"])[:, 0]
    key = result.table.columns[3]
    assert sorted(np.concatenate([r["Sample_ID"] for r in result.value])) == list(range(len(a)))
    for row in result.value:
        idx, info = row["Sample_ID"], row["Segment_Info"]["a"]
        assert np.all((a[idx] >= info["lower"]) & (a[idx] <= info["upper"]))
        assert row[key] == pytest.approx(values[idx].mean())
        assert row["Sample_Dataset"] == "test"
    if task == "classification" and metric == "width":
        assert set(values) <= {0, 1, 2}
    threshold = values.mean() if metric == "width" else 0.8
    assert [r["Threshold"] for r in result.value] == pytest.approx([threshold] * 4)
    n_test = ds.get_X_y_data(dataset="test")[0].shape[0]
    assert len(a) == (n_test if datasets else n_test // 2)


def test_a_given_threshold_and_the_letter_case_of_the_metric(regression):
    ds, model = regression
    lower = SegmentInterval(ds, model).run(features="a", bins=4, metric="coverage", threshold=0.85)
    upper = SegmentInterval(ds, model).run(features="a", bins=4, metric="COVERAGE", threshold=0.85)
    assert [r["Coverage"] for r in lower.value] == [r["Coverage"] for r in upper.value]
    assert all(r["Weak"] == (r["Coverage"] <= 0.85) and r["Threshold"] == 0.85
               for r in lower.value)
    assert upper.inputs["metric"] == "COVERAGE"
    width = SegmentInterval(ds, model).run(features="a", bins=4, metric="Width", threshold=1)
    assert all(r["Weak"] == (r["Width"] >= 1) for r in width.value)


def test_two_features_and_a_batch(regression):
    ds, model = regression
    cells = SegmentInterval(ds, model).run(features=("a", "b"), bins=3)
    assert len(cells.value) == 9 and cells.options["series"][0]["type"] == "heatmap"
    assert list(cells.table.columns[:4]) == ["Feature1", "Segment1", "Feature2", "Segment2"]
    assert cells.value[cells.table.index[0]]["Segment_Info"]["a"]["lower"] > 0.3
    batch = SegmentInterval(ds, model).run(bins=3)
    assert [r["Feature"] for r in batch.value] == ["a"] * 3 + ["b"] * 3
    assert set(batch.options) == {"a", "b"} and sorted(batch.table.index) == list(range(6))
    top = batch.value[batch.table.index[0]]
    assert top["Feature"] == "a" and top["Segment_Info"]["a"]["lower"] > 0.3
    listed = SegmentInterval(ds, model).run(features=(("a",), ("b",)), bins=3)
    assert [r["Width"] for r in listed.value] == [r["Width"] for r in batch.value]


@pytest.mark.parametrize("method, bins", [("quantile", 5), ("auto-xgb1", 10),
                                          ("precompute", {"a": [-1, 0, 0.5, 1]})])
def test_binning_methods_find_the_region(regression, method, bins):
    ds, model = regression
    result = SegmentInterval(ds, model).run(features="a", method=method, bins=bins,
                                            n_estimators=30)
    top = result.value[result.table.index[0]]
    assert top["Segment_Info"]["a"]["lower"] >= 0.4 and top["Weak"]


def test_the_seed_fixes_the_result(regression):
    ds, model = regression
    first, again, other = (SegmentInterval(ds, model).run(features="a", bins=4, random_state=s)
                           for s in (1, 1, 2))
    assert [r["Width"] for r in first.value] == [r["Width"] for r in again.value]
    assert [list(r["Sample_ID"]) for r in first.value] == [list(r["Sample_ID"])
                                                           for r in again.value]
    assert [r["Width"] for r in first.value] != [r["Width"] for r in other.value]
    assert first.inputs["test_size"] == 0.5 and type(first.inputs["alpha"]) is float


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.integers(-1, 5), st.floats(-1e6, 1e6)), min_size=0, max_size=60),
       st.integers(1, 6))
def test_segment_means_match_numpy(pairs, n_groups):
    codes = np.array([c for c, _ in pairs], dtype=np.int64)
    values = np.array([v for _, v in pairs], dtype=float)
    offsets, order = _core.group_segments(codes, n_groups)
    got = _SegmentMean(values).score_segments(codes, n_groups, offsets, order)
    for s in range(n_groups):
        members = values[codes == s]
        if len(members):
            assert got[s] == pytest.approx(members.mean(), rel=1e-9, abs=1e-6)
            assert _SegmentMean(values)(order[offsets[s]:offsets[s + 1]]) == pytest.approx(got[s])
        else:
            assert np.isnan(got[s])


@pytest.mark.parametrize("kwargs, error, match", [
    ({"features": "nope"}, InvalidArgument, None),
    ({"metric": "MSE"}, ValueError, "width"),
    ({"metric": None}, TypeError, "metric"),
    ({"alpha": 1.5}, ValueError, "alpha"),
    ({"alpha": 0}, ValueError, "alpha"),
    ({"alpha": "0.1"}, TypeError, "alpha"),
    ({"test_size": 1.0}, ValueError, "test_size"),
    ({"max_depth": 2.0}, TypeError, "max_depth"),
    ({"random_state": True}, TypeError, "random_state"),
    ({"threshold": True}, TypeError, "threshold"),
    ({"method": "magic"}, ValueError, "method"),
    ({"bins": 0}, ValueError, "bins"),
    ({"test_dataset": None}, TypeError, "test_dataset"),
])
def test_bad_arguments(regression, kwargs, error, match):
    ds, model = regression
    with pytest.raises(error, match=match):
        SegmentInterval(ds, model).run(**kwargs)


def noisy_category(n=1200):
    """Features a (number) and c (text); the noise is 20 times larger in category "r"."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.uniform(-1, 1, n), "c": rng.choice(["p", "q", "r"], n)})
    frame["y"] = frame["a"] + np.where(frame["c"] == "r", 2.0, 0.1) * rng.normal(size=n)
    return half_split(frame, classification=False)


@pytest.mark.usefixtures("mlflow_store")
def test_the_suite_finds_the_noisy_text_category():
    ds = noisy_category()
    model = TrRegressor(predict_function=lambda X: np.asarray(X[:, 0], dtype=float), name="knows-a")
    ts = AuditBench(ds, model, name="text-category")
    by_category = ts.diagnose_segment_interval(features="c")
    top = by_category.value[by_category.table.index[0]]
    assert len(by_category.value) == 3 and top["Segment"] == "r" and top["Weak"]
    assert top["Width"] > 5 * max(r["Width"] for r in by_category.value if r["Segment"] != "r")
    by_a = ts.diagnose_segment_interval(features="a", bins=4, metric="coverage")
    assert len(by_a.value) == 4
