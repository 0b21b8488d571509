import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from trelvo.data.base import DataSetBase
from trelvo.data.data_tests import shift_check
from trelvo.data.data_tests.shift_check import ShiftCheckTest
from trelvo.testsuite.utils.divergence_utils import get_data_distance


@pytest.fixture(scope="module")
def bike():
    ds = DataSetBase(name="bike")
    ds.load("BikeSharing")
    return ds


@pytest.fixture
def small():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"num": rng.normal(size=60), "cat": rng.choice(["a", "b"], 60),
                          "y": rng.normal(size=60)})
    ds = DataSetBase(name="small")
    ds.load_dataframe(frame)
    return ds


class CountingDataset:
    """Records the partitions read; serves a 4-row block with a distinct target per row."""

    name = "counting"
    feature_names = ["f0", "f1"]
    feature_types = ["numerical", "numerical"]
    target_feature_name = "t"
    target_feature_type = "numerical"

    def __init__(self):
        self.reads = []

    def get_X_y_data(self, dataset="main"):
        self.reads.append(dataset)
        X = np.arange(8.0).reshape(4, 2) + (100 if dataset == "test" else 0)
        return X, (X[:, :1] * 10), None


@pytest.fixture
def captured(monkeypatch):
    """The keywords of the distance call, which answers with fixed values."""
    calls = []

    def fake(**kwargs):
        calls.append(kwargs)
        return {"f0": 0.5}, {"summary": {"chart_id": "s"}, "density": {}}

    monkeypatch.setattr(shift_check, "get_data_distance", fake)
    return calls


def year_positions(ds):
    X, _, _ = ds.get_X_y_data(dataset="main")
    yr = X[:, ds.feature_names.index("yr")]
    return np.flatnonzero(yr == 0), np.flatnonzero(yr == 1)


def test_planted_drift_between_years_is_found(bike):
    first, second = year_positions(bike)
    drift = ShiftCheckTest(bike).run(dataset1="main", dataset2="main", sample_idx1=first,
                                     sample_idx2=second, name1="yr 0", name2="yr 1")
    no_drift = ShiftCheckTest(bike).run()
    scores, base = drift.value["Distance_Scores"], no_drift.value["Distance_Scores"]
    # the shifted columns, and only those, move well beyond a random split's noise
    for name in ("yr", "temp", "atemp", "hum", "cnt"):
        assert scores[name] > 0.05 and scores[name] > 10 * base[name]
    for name in ("hr", "weekday", "windspeed", "holiday"):
        assert scores[name] < 0.01
    assert list(scores)[:3] == ["yr", "hum", "cnt"]
    assert list(scores.values()) == sorted(scores.values(), reverse=True)
    table = drift.table
    assert table.columns.tolist() == ["Distance_Scores"] and table.index.tolist() == list(scores)
    np.testing.assert_array_equal(table["Distance_Scores"].to_numpy(), list(scores.values()))
    legend = drift.options["density"]["temp"]["legend"]["data"]
    assert [str(label) for label in legend] == ["yr 0", "yr 1"]


def test_default_call_compares_train_with_test(bike):
    result = ShiftCheckTest(bike).run(distance_metric="KS")
    assert (result.key, result.data, result.model, result.func) == ("shift_check", "bike", None, None)
    assert result.inputs == {"dataset1": "train", "dataset2": "test", "distance_metric": "KS",
                             "name1": None, "name2": None, "psi_bins": 10, "psi_method": "uniform",
                             "sample_idx1": None, "sample_idx2": None}
    assert list(result.inputs) == sorted(result.inputs)
    columns = bike.feature_names + ["cnt"]
    assert sorted(result.value["Distance_Scores"]) == sorted(columns)
    assert list(result.options) == ["summary", "density"]
    assert list(result.options["density"]) == columns  # the target last
    assert result.options["summary"]["title"]["text"] == "KS"
    legend = result.options["density"]["season"]["legend"]["data"]
    assert [str(label) for label in legend] == ["train", "test"]
    assert result.get_figure_names()[:2] == ["summary", ("density", "season")]


def test_samples_rows_and_names(captured):
    ds = CountingDataset()
    result = ShiftCheckTest(ds).run(dataset1="train", dataset2="test", sample_idx1=[2, 0, 0],
                                    sample_idx2=np.array([3]), name2="other", psi_bins=4)
    assert ds.reads == ["train", "test"]
    (call,) = captured
    np.testing.assert_array_equal(call["X"], [[4, 5, 40], [0, 1, 0], [0, 1, 0]])
    np.testing.assert_array_equal(call["Y"], [[106, 107, 1060]])
    assert call["x_name"] == "train" and call["y_name"] == "other"
    assert call["feature_names"] == ["f0", "f1", "t"]
    assert call["feature_types"] == ["numerical"] * 3
    assert (call["distance_metric"], call["psi_method"], call["psi_bins"]) == ("PSI", "uniform", 4)
    assert "top_n" not in call
    assert ds.feature_names == ["f0", "f1"]  # the data set's lists are not extended
    assert result.inputs["name1"] is None and result.value == {"Distance_Scores": {"f0": 0.5}}

    whole = ShiftCheckTest(ds).run(name1="a", name2="b")
    assert captured[1]["X"].shape == (4, 3) and captured[1]["Y"].shape == (4, 3)
    assert whole.options == {"summary": {"chart_id": "s"}, "density": {}}


@pytest.mark.parametrize("kwargs", [
    {"dataset1": "test", "dataset2": "test"},
    {"dataset1": "main", "dataset2": "main", "sample_idx1": [0], "sample_idx2": [1]},
    {"name1": "test"},
    {"name1": "x", "name2": "x"},
    {"dataset1": "train", "name2": "train"},
])
def test_equal_names_refused_before_reading(kwargs, captured):
    ds = CountingDataset()
    with pytest.raises(ValueError) as err:
        ShiftCheckTest(ds).run(**kwargs)
    assert str(err.value) == "name1 and name2 should be different."
    assert ds.reads == [] and captured == []


@pytest.mark.parametrize("kwargs, given", [
    ({"sample_idx1": [0, 1]}, "sample_idx1"),
    ({"sample_idx2": [0, 1]}, "sample_idx2"),
])
def test_one_position_list_alone_refused(kwargs, given, captured):
    ds = CountingDataset()
    with pytest.raises(ValueError, match="%s is given but" % given):
        ShiftCheckTest(ds).run(**kwargs)
    assert ds.reads == []


@pytest.mark.parametrize("kwargs, message", [
    ({"psi_bins": True}, "Argument 'psi_bins' has incorrect type (expected int, got bool)"),
    ({"psi_bins": np.int64(10)}, "Argument 'psi_bins' has incorrect type (expected int, got int64)"),
    ({"name1": 3}, "Argument 'name1' has incorrect type (expected str, got int)"),
    ({"dataset1": None}, "Argument 'dataset1' has incorrect type (expected str, got NoneType)"),
    ({"distance_metric": ["PSI"]},
     "Argument 'distance_metric' has incorrect type (expected str, got list)"),
    ({"psi_method": 1}, "Argument 'psi_method' has incorrect type (expected str, got int)"),
])
def test_argument_types(kwargs, message):
    ds = CountingDataset()
    with pytest.raises(TypeError) as err:
        ShiftCheckTest(ds).run(**kwargs)
    assert str(err.value) == message and ds.reads == []


def test_constructor_and_failures_leave_the_data_set_alone(small):
    test = ShiftCheckTest(dataset=small)
    assert vars(test) == {"dataset": small, "key": "shift_check"}
    before = small.to_df().copy(), list(small.feature_names), small.train_idx.copy()
    with pytest.raises(ValueError, match="Distance metric `JS` is not supported."):
        test.run(distance_metric="JS")
    with pytest.raises(IndexError):
        test.run(sample_idx1=[0], sample_idx2=[10_000])
    with pytest.raises(ValueError):
        test.run(dataset1="nowhere")
    result = test.run(dataset1="main", sample_idx1=[0, 1, 2], sample_idx2=[0, 1, 2])
    assert list(result.value["Distance_Scores"]) != []
    pd.testing.assert_frame_equal(small.to_df(), before[0])
    assert small.feature_names == before[1]
    np.testing.assert_array_equal(small.train_idx, before[2])
    assert vars(test) == {"dataset": small, "key": "shift_check"}


# ---------------------------------------------------------------- frames with text columns

def frame_with(kind, n=300, seed=5):
    """Two halves of ``n`` rows; the second shifts "shifted" and, with text, tilts "tilted".

    With text, "city" misses some values (None and NaN).
    """
    rng = np.random.default_rng(seed)
    second = np.arange(2 * n) >= n
    frame = pd.DataFrame({"num": rng.exponential(size=2 * n),
                          "shifted": rng.normal(size=2 * n) + 0.8 * second,
                          "ties": rng.integers(0, 10, 2 * n),
                          "few": rng.integers(0, 3, 2 * n),
                          "gaps": rng.normal(size=2 * n),
                          "flag": rng.random(2 * n) < 0.4})
    frame.loc[rng.random(2 * n) < 0.1, "gaps"] = np.nan
    if kind == "text":
        frame["city"] = rng.choice(np.array(["oslo", "rome", "lima", None, np.nan], dtype=object), 2 * n,
                                   p=[0.3, 0.3, 0.3, 0.05, 0.05])
        frame["tilted"] = np.where(rng.random(2 * n) < 0.2 + 0.5 * second, "c", rng.choice(["a", "b"], 2 * n))
    frame["y"] = frame["num"] + rng.normal(size=2 * n)
    if kind == "text target":
        frame["y"] = np.where(frame["y"] > 1, "high", "low")
    ds = DataSetBase(name=kind)
    ds.load_dataframe(frame)
    ds.set_train_idx(np.arange(n))
    ds.set_test_idx(np.arange(n, 2 * n))
    return ds, frame.iloc[:n], frame.iloc[n:]


def without_ids(options):
    if isinstance(options, dict):
        return {k: without_ids(v) for k, v in options.items() if k != "chart_id"}
    if isinstance(options, list):
        return [without_ids(v) for v in options]
    return options


def test_ks_on_a_frame_with_text_equals_the_plain_scipy_loop(monkeypatch):
    ds, first, second = frame_with("text")
    monkeypatch.setattr(DataSetBase, "get_X_y_data", None)    # no matrix: column by column only
    result = ShiftCheckTest(ds).run(distance_metric="KS")
    scores = result.value["Distance_Scores"]
    assert sorted(scores) == sorted(first.columns)
    for column in first.columns:
        x, y = first[column].to_numpy(), second[column].to_numpy()
        want = ks_2samp(x[pd.notna(x)], y[pd.notna(y)]).statistic
        assert scores[column] == want, column                  # bit-identical
    assert set(list(scores)[:2]) == {"shifted", "tilted"}      # the planted drift leads
    assert result.options["density"]["city"]["yAxis"][0]["name"] == "Percentage"


def untitled(charts):
    """The charts without their ids and titles (a title shows the distance)."""
    return {name: {k: v for k, v in without_ids(chart).items() if k != "title"} for name, chart in charts.items()}


@pytest.mark.parametrize("kind", ["numeric", "text", "text target"])
@pytest.mark.parametrize("metric, method", [("PSI", "uniform"), ("PSI", "quantile"), ("WD1", "uniform"),
                                            ("KS", "uniform")])
def test_column_by_column_gives_the_results_of_the_stacked_matrix(kind, metric, method, monkeypatch):
    # the charts, the text columns and KS as on the stacked matrix; a numeric
    # column is measured on its codes, as in the frame of the numeric columns alone
    ds, first, second = frame_with(kind)
    names, types = ds.feature_names + [ds.target_feature_name], ds.feature_types + [ds.target_feature_type]
    stacked = [np.hstack(ds.get_X_y_data(dataset=part)[:2]) for part in ("train", "test")]
    want_scores, want_options = get_data_distance(
        *stacked, x_name="train", y_name="test", feature_names=names, feature_types=types,
        distance_metric=metric, psi_method=method)
    numeric = [c for c in names if pd.api.types.is_numeric_dtype(first[c])]
    numeric_scores, _ = get_data_distance(first[numeric], second[numeric], feature_names=numeric,
                                          distance_metric=metric, psi_method=method)
    if metric != "KS":
        want_scores.update(numeric_scores)
    monkeypatch.setattr(DataSetBase, "get_X_y_data", None)
    result = ShiftCheckTest(ds).run(distance_metric=metric, psi_method=method)
    scores = result.value["Distance_Scores"]
    assert scores == want_scores and list(scores.values()) == sorted(want_scores.values(), reverse=True)
    assert untitled(result.options["density"]) == untitled(want_options["density"])
    for name, chart in result.options["density"].items():
        assert chart["title"]["text"] == "Density Comparison (%s = %s)" % (metric, format(scores[name], "0.4f"))
    if kind == "text":
        bars = result.options["density"]["city"]["xAxis"][0]["data"]
        assert bars == ["lima", "oslo", "rome", "nan"]          # missing values last


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_nullable_integers_beside_text_are_measured_as_floats(metric):
    # one count column twice, as "Int64" and as float64, shifted in the test half
    rng = np.random.default_rng(2)
    visits = rng.integers(0, 8, 400) + np.where(np.arange(400) >= 200, 2.0, 0.0)
    visits[rng.random(400) < 0.15] = np.nan
    frame = pd.DataFrame({"visits": pd.Series(visits).astype("Int64"), "as_float": visits,
                          "city": rng.choice(["oslo", "rome"], 400), "y": rng.normal(size=400)})
    ds = DataSetBase(name="nullable")
    ds.load_dataframe(frame)
    ds.set_train_idx(np.arange(200))
    ds.set_test_idx(np.arange(200, 400))
    result = ShiftCheckTest(ds).run(distance_metric=metric)
    scores, charts = result.value["Distance_Scores"], result.options["density"]
    assert scores["visits"] == scores["as_float"] and set(list(scores)[:2]) == {"visits", "as_float"}
    assert charts["visits"]["series"] == charts["as_float"]["series"]


def test_the_documentation_says_psi_and_wd1_are_measured_on_ranks():
    from trelvo.data.frame_store import FrameStore

    for doc in (ShiftCheckTest.run.__doc__, FrameStore.shift_check_test.__doc__):
        text = " ".join(doc.split())
        assert "PSI and WD1 are computed on the ranks of the pooled values" in text
        assert "scale-free and robust to outliers" in text


@pytest.mark.parametrize("metric", ["PSI", "WD1"])
def test_psi_and_wd1_are_scale_free_and_robust_to_outliers(metric):
    # what the documentation promises: a monotone change of scale, or the
    # largest value pushed far out, leaves the distance as it is
    from trelvo.testsuite.utils.divergence_utils import _calculate_distance_metric

    rng = np.random.default_rng(4)
    x, y = rng.lognormal(size=300), rng.lognormal(mean=0.4, size=250)
    base = _calculate_distance_metric(x, y, metric)[0]
    assert base > 0
    assert _calculate_distance_metric(np.log(x), np.log(y), metric)[0] == pytest.approx(base, abs=1e-12)
    far = y.copy()
    far[np.argmax(far)] = max(x.max(), y.max()) * 1e6
    assert _calculate_distance_metric(x, far, metric)[0] == pytest.approx(base, abs=1e-12)
