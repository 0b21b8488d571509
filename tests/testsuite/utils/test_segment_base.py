"""Segments of one and two features: codes, rows, ranking and charts."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

NAMES = ["num", "cat", "day", "mix", "num2"]
TYPES = [NUMERICAL, CATEGORICAL, DATE, MIXED, NUMERICAL]


class MeanOf:
    """Scores a segment by the mean of ``values`` on its rows and records every call."""

    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)
        self.calls = []

    def __call__(self, sample_idx, **kwargs):
        self.calls.append((np.asarray(sample_idx).copy(), kwargs))
        return float(self.values[sample_idx].mean())


class BatchMeanOf(MeanOf):
    """The same scores, every segment in one call."""

    def score_segments(self, codes, n_groups, offsets, order, **kwargs):
        self.calls.append(("batch", kwargs))
        sums = np.bincount(np.asarray(codes)[codes >= 0], weights=self.values[codes >= 0],
                           minlength=n_groups)
        with np.errstate(invalid="ignore"):
            return sums / np.diff(offsets)


def slicer(name="Slicing Test"):
    test = SlicingTestBase(SimpleNamespace(all_feature_names=NAMES, all_feature_types=TYPES),
                           model=None)
    test.name = name
    return test


def frame(**columns):
    """An object matrix with the columns of NAMES; unnamed columns hold zeros."""
    n = len(next(iter(columns.values())))
    X = np.zeros((n, len(NAMES)), dtype=object)
    for name, values in columns.items():
        X[:, NAMES.index(name)] = list(values)
    return X


def run(X, features, bins, score_func, threshold=0.5, score_sign=1, metric="MSE", **kw):
    return slicer()._run(X=X, dataset="test", features=features, bins_dict=bins, metric=metric,
                         threshold=threshold, score_sign=score_sign, score_func=score_func, **kw)


# -- one numerical or date feature -----------------------------------------------------------

def test_numerical_bins_hold_values_outside_the_edges_and_nan_in_the_last_bin():
    values = [-5, 0.5, 1, 1.5, 2, 3, 10, np.nan]
    score = MeanOf(np.arange(8))
    rows, table, _ = run(frame(num=values), ["num"], {"num": np.array([0, 1, 2, 3.0])}, score)
    assert [r["Segment"] for r in rows] == ["[0.00, 1.00)", "[1.00, 2.00)", "[2.00, 3.00]"]
    assert [r["Sample_ID"].tolist() for r in rows] == [[0, 1], [2, 3], [4, 5, 6, 7]]
    assert [r["Size"] for r in rows] == [2, 2, 4]
    assert [r["MSE"] for r in rows] == [0.5, 2.5, 5.5]
    assert rows[0]["Segment_Info"] == {"num": {"type": NUMERICAL, "lower": 0, "upper": 1}}
    assert list(rows[0]) == ["Feature", "Segment", "Size", "MSE", "Sample_ID", "Sample_Dataset",
                             "Segment_Info", "Threshold", "Weak"]
    assert list(table.columns) == ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]


def test_two_edges_make_one_closed_bin_holding_every_sample():
    rows, _, _ = run(frame(num=[-1, 0.5, np.nan, 7]), ["num"], {"num": np.array([0.0, 1.0])},
                     MeanOf(np.ones(4)))
    assert len(rows) == 1 and rows[0]["Segment"] == "[0.00, 1.00]"
    assert rows[0]["Sample_ID"].tolist() == [0, 1, 2, 3]


def test_an_empty_bin_is_not_scored_is_never_weak_and_ranks_last_either_way():
    X = frame(num=[0.1, 0.2, 2.5, 2.6])
    for sign in (1, -1):
        score = MeanOf([1, 1, 5, 5])
        rows, table, _ = run(X, ["num"], {"num": np.array([0, 1, 2, 3.0])}, score,
                             threshold=3, score_sign=sign)
        assert rows[1]["Size"] == 0 and np.isnan(rows[1]["MSE"]) and rows[1]["Sample_ID"].size == 0
        assert rows[1]["Weak"] is False
        assert table.index[-1] == 1
        assert len(score.calls) == 2  # the empty bin never reaches the scoring function


def test_date_bins_label_the_calendar_date_and_put_missing_dates_first():
    days = pd.to_datetime(["2020-02-01", None, "2020-05-03", "2020-08-01"])
    edges = pd.to_datetime(["2020-01-01 00:00", "2020-04-01 12:30", "2020-07-01 00:00"]).to_numpy()
    rows, _, _ = run(frame(day=days), ["day"], {"day": edges}, MeanOf(range(4)))
    assert [r["Segment"] for r in rows] == ["[2020-01-01, 2020-04-01)", "[2020-04-01, 2020-07-01]"]
    assert [r["Sample_ID"].tolist() for r in rows] == [[0, 1], [2, 3]]
    assert rows[0]["Segment_Info"]["day"]["type"] == DATE


@pytest.mark.parametrize("features", [["num", "num"], ("num",)])
def test_a_feature_named_twice_is_a_one_feature_request(features):
    rows, _, _ = run(frame(num=[0.5, 1.5]), features, {"num": np.array([0, 1, 2.0])},
                     MeanOf([0, 1]))
    assert [r["Feature"] for r in rows] == ["num", "num"]


# -- one categorical feature -----------------------------------------------------------------

def test_categories_keep_their_values_and_the_chart_gets_their_texts():
    score = MeanOf([1, 2, 3, 4])
    rows, _, options = run(frame(cat=[1, 2, 2, 9]), ["cat"], {"cat": [1, 2]}, score)
    assert [r["Segment"] for r in rows] == [1, 2]
    assert [r["Sample_ID"].tolist() for r in rows] == [[0], [1, 2]]  # 9 is listed nowhere
    assert rows[1]["Segment_Info"] == {"cat": 2}
    assert options["xAxis"][1]["data"] == ["1", "2"]


def test_categories_listed_twice_or_missing_or_absent():
    score = MeanOf([1, 2, 3, 4])
    rows, _, _ = run(frame(cat=["a", "b", "a", np.nan]), ["cat"],
                     {"cat": ["a", "b", "a", np.nan, "z"]}, score)
    sizes = [r["Size"] for r in rows]
    assert sizes == [2, 1, 2, 0, 0]  # a NaN category matches nothing, "z" never occurs
    assert rows[0]["Sample_ID"].tolist() == rows[2]["Sample_ID"].tolist() == [0, 2]
    assert np.isnan(rows[3]["MSE"]) and np.isnan(rows[4]["MSE"])


# -- two features ----------------------------------------------------------------------------

def test_cells_of_two_numerical_features_in_row_major_order():
    X = frame(num=[-1, 0.5, 2, 5, np.nan, 1.5], num2=[5, 15, 25, 25, 25, 0])
    score = MeanOf(range(6))
    rows, table, options = run(X, ["num", "num2"], {"num": np.array([0, 1, 2.0]),
                                                    "num2": np.array([0, 10, 20, 30.0])}, score)
    assert [(r["Segment1"], r["Segment2"]) for r in rows] == [
        (a, b) for a in ("[0.00, 1.00)", "[1.00, 2.00]")
        for b in ("[0.00, 10.00)", "[10.00, 20.00)", "[20.00, 30.00]")]
    assert [r["Sample_ID"].tolist() for r in rows] == [[0], [1], [], [5], [], [2, 3, 4]]
    assert rows[2]["Size"] == 0 and np.isnan(rows[2]["MSE"])
    assert rows[5]["Segment_Info"] == {"num": {"type": NUMERICAL, "lower": 1.0, "upper": 2.0},
                                       "num2": {"type": NUMERICAL, "lower": 20.0, "upper": 30.0}}
    assert list(table.columns) == ["Feature1", "Segment1", "Feature2", "Segment2", "Size", "MSE",
                                   "Threshold", "Weak"]
    heat = next(s for s in options["series"] if s["type"] == "heatmap")
    assert len(heat["data"]) == 6
    # every sample lies in exactly one cell: the bars count the sizes of a feature's cells
    _, left, below = options["series"]
    assert [d["value"][1] for d in below["data"]] == [2, 4]
    assert [d["value"][0] for d in left["data"]] == [2, 1, 3]
    assert options["title"]["text"] == "Slicing Test with Metric MSE"


def test_cells_of_a_category_and_bins_carry_the_category_position():
    X = frame(cat=["p", "q", "q", "x"], num=[0.5, 1.5, 2.5, 0.5])
    score = MeanOf(range(4))
    rows, _, _ = run(X, ["cat", "num"], {"cat": ["p", "q"], "num": np.array([0, 1, 2, 3.0])},
                     score)
    assert len(rows) == 6
    assert rows[0]["Segment_Info"] == {"cat": {"type": CATEGORICAL, "value": 0},
                                       "num": {"type": NUMERICAL, "lower": 0.0, "upper": 1.0}}
    assert rows[4]["Segment_Info"]["cat"] == {"type": CATEGORICAL, "value": 1}
    # the unlisted "x" belongs to no cell
    assert sum(r["Size"] for r in rows) == 3


def test_two_categorical_features_cross_every_pair_and_duplicates_fill_the_later_one():
    test = slicer()
    test.dataset.all_feature_types = [NUMERICAL, CATEGORICAL, DATE, MIXED, CATEGORICAL]
    rows, _, _ = test._run(X=frame(cat=[1, 1, 2], num2=[0, 1, 1]), dataset="test",
                           features=["cat", "num2"], bins_dict={"cat": [1, 2, 1], "num2": [0, 1]},
                           metric="MSE", threshold=None, score_sign=1, score_func=MeanOf(range(3)))
    assert [(r["Segment1"], r["Segment2"]) for r in rows] == [
        ("1", "0"), ("1", "1"), ("2", "0"), ("2", "1"), ("1", "0"), ("1", "1")]
    assert [r["Size"] for r in rows] == [0, 0, 0, 1, 1, 1]  # the earlier "1" keeps no sample


@pytest.mark.parametrize("sign, threshold, scores, expected", [
    (1, 0.7, [0.5, 0.9, 0.6, 0.8], [0.4, 0.7]),
    (-1, 0.2, [0.1, 0.9, 0.3, 0.5], [0.2, 1.0]),
    (1, 0, [0.5, 0.9, 0.6, 0.8], [0.4, 0]),
    (1, None, [0.5, 0.9, 0.6, 0.8], None),
])
def test_heat_map_colour_range_follows_the_threshold(sign, threshold, scores, expected, monkeypatch):
    seen = {}
    original = SlicingTestBase._visualize_2D

    def spy(**kwargs):
        seen.update(kwargs)
        return original(**kwargs)

    monkeypatch.setattr(SlicingTestBase, "_visualize_2D", staticmethod(spy))
    X = frame(num=[0.5, 0.5, 1.5, 1.5], num2=[5, 15, 5, 15])
    run(X, ["num", "num2"], {"num": np.array([0, 1, 2.0]), "num2": np.array([0, 10, 20.0])},
        MeanOf(scores), threshold=threshold, score_sign=sign)
    if expected is None:
        assert seen["map_range"] is None
    else:
        np.testing.assert_allclose(seen["map_range"], expected)
    assert seen["scores"].shape == (2, 2)


# -- ranking ---------------------------------------------------------------------------------

def rows_with(scores):
    return [{"Feature": "f", "Segment": str(i), "Size": 1, "AUC": s, "Sample_ID": np.array([i]),
             "Sample_Dataset": "test", "Segment_Info": {}, "Threshold": 0.6}
            for i, s in enumerate(scores)]


@pytest.mark.parametrize("sign, order, weak", [(1, [1, 2, 0], [False, True, False]),
                                               (-1, [0, 2, 1], [True, False, True])])
def test_identify_segment_flags_and_ranks(sign, order, weak):
    rows = rows_with([0.9, 0.5, 0.7])
    table = SlicingTestBase._identify_segment(rows, sign, 0.6, "AUC")
    assert table.index.tolist() == order
    assert [r["Weak"] for r in rows] == weak
    assert table.loc[[0, 1, 2], "Weak"].tolist() == weak


@pytest.mark.parametrize("threshold, weak", [
    (0.5, [False, True, False, False]),   # equal to the threshold is weak
    (None, [True, True, True, True]),     # no threshold: every segment, NaN included
    (np.nan, [False, False, False, False]),
])
def test_threshold_edge_cases(threshold, weak):
    rows = rows_with([0.9, 0.5, 0.7, np.nan])
    for sign in (1, -1):
        table = SlicingTestBase._identify_segment(rows, sign, threshold, "AUC")
        got = [r["Weak"] for r in rows]
        assert got == (weak if threshold != 0.5 or sign == 1 else [True, True, True, False])
        assert table.index[-1] == 3


def test_rows_without_a_table_are_the_rows_of_a_full_run():
    """``with_table=False`` marks the same rows weak and builds no table."""
    values = [-5, 0.5, 1, 1.5, 2, 3, 10, np.nan]
    bins = {"num": np.array([0, 1, 2, 3.0])}
    full, table, _ = run(frame(num=values), ["num"], bins, MeanOf(np.arange(8)), threshold=2.5)
    bare, none, _ = run(frame(num=values), ["num"], bins, MeanOf(np.arange(8)), threshold=2.5,
                        with_table=False)
    assert none is None and table is not None
    assert [r["Weak"] for r in bare] == [r["Weak"] for r in full] == [True, True, False]
    assert [{k: v for k, v in r.items() if k != "Sample_ID"} for r in bare] == \
        [{k: v for k, v in r.items() if k != "Sample_ID"} for r in full]


def test_identify_segment_of_no_rows_is_an_empty_table():
    assert SlicingTestBase._identify_segment([], 1, 0.5, "AUC").empty


# -- scoring calls ---------------------------------------------------------------------------

def test_evaluate_segment():
    score = MeanOf([0, 0, 0, 4, 0, 6])
    assert SlicingTestBase._evaluate_segment(score, np.array([3, 5])) == (2, 5.0)
    count, value = SlicingTestBase._evaluate_segment(score, np.array([], dtype=int))
    assert count == 0 and np.isnan(value) and len(score.calls) == 1


def test_name_titles_the_chart_and_other_keywords_reach_the_scorer():
    score = MeanOf(range(3))
    _, _, options = run(frame(num=[0.5, 1.5, 1.6]), ["num"], {"num": np.array([0, 1, 2.0])},
                        score, name="Custom", extra=7)
    assert options["title"]["text"] == "Custom"
    assert [kw for _, kw in score.calls] == [{"extra": 7}, {"extra": 7}]
    _, _, options = run(frame(num=[0.5]), ["num"], {"num": np.array([0, 1.0])}, MeanOf([1]))
    assert options["title"]["text"] == "Slicing Test"


def test_a_batch_scorer_gives_the_per_segment_scores_in_one_call():
    rng = np.random.default_rng(3)
    X = frame(num=rng.uniform(0, 3, 50), cat=rng.choice(list("abc"), 50))
    values = rng.normal(size=50)
    bins = {"num": np.array([0, 1, 2, 3.0]), "cat": ["a", "b", "z"]}
    for features in (["num"], ["cat"], ["num", "cat"]):
        single, _, _ = run(X, features, bins, MeanOf(values))
        batch_scorer = BatchMeanOf(values)
        batch, _, _ = run(X, features, bins, batch_scorer, extra=1)
        assert batch_scorer.calls == [("batch", {"extra": 1})]
        np.testing.assert_allclose([r["MSE"] for r in batch], [r["MSE"] for r in single])
        assert [r["Sample_ID"].tolist() for r in batch] == [r["Sample_ID"].tolist() for r in single]


@pytest.mark.parametrize("features, bins, error", [
    (["mix"], {"mix": [1]}, ValueError),
    (["num", "cat", "num2"], {}, ValueError),
    ([], {}, ValueError),
    (["nope"], {}, ValueError),
    (["num"], {"num": np.array([1.0])}, ValueError),      # one edge: no bin
    (["num"], {}, KeyError),
])
def test_requests_without_an_evaluation_fail(features, bins, error):
    with pytest.raises(error):
        run(frame(num=[1.0]), features, bins, MeanOf([1]))


def test_errors_of_the_scorer_and_bad_names_pass_through():
    def failing(sample_idx):
        raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError):
        run(frame(num=[0.5]), ["num"], {"num": np.array([0, 1.0])}, failing)
    with pytest.raises(TypeError, match="name"):
        run(frame(num=[0.5]), ["num"], {"num": np.array([0, 1.0])}, MeanOf([1]), name=3)
    with pytest.raises(TypeError, match="sample_idx"):
        run(frame(num=[0.5]), ["num"], {"num": np.array([0, 1.0])}, MeanOf([1]), sample_idx=[0])


# -- charts ----------------------------------------------------------------------------------

def line_data(options):
    return [s["data"] for s in options["series"] if s["type"] == "line" and "markLine" not in s]


def reference_lines(options):
    return [s["markLine"]["data"] for s in options["series"] if "markLine" in s]


@pytest.mark.parametrize("n, grid_size, expected", [
    (1, 5, [0, 0, 0, 0, 0]),
    (3, 7, [0, 0, 1, 1, 2, 2, 2]),
    (4, 2, [0, 3]),
    (3, 1, [0]),
])
def test_numerical_chart_steps_over_equal_widths(n, grid_size, expected):
    scores = np.arange(n, dtype=float) * 10
    options = SlicingTestBase._visualize_1D_numerical(
        scores=scores, ticks=[str(i) for i in range(n)], counts=[1] * n, feature_name="f",
        name="T", grid_size=grid_size, threshold=None, metric="MSE")
    (line,) = line_data(options)
    assert [y for _, y in line] == [10.0 * i for i in expected]
    assert reference_lines(options) == []


def test_default_grid_breaks_at_the_thirds():
    options = SlicingTestBase._visualize_1D_numerical(
        scores=np.array([1.0, 2.0, np.nan]), ticks=["a", "b", "c"], counts=[1, 2, 0],
        feature_name="f", name="T", threshold=0, metric="MSE")
    (line,) = line_data(options)
    assert len(line) == 1000
    for x, y in line:
        want = 1.0 if x < 1 / 3 else 2.0 if x < 2 / 3 else np.nan
        assert y == want or (np.isnan(want) and (y is None or np.isnan(y)))
    assert reference_lines(options) == [[{"yAxis": 0}]]
    assert options["yAxis"][1]["name"] == "Counts" and options["xAxis"][1]["name"] == "f"


@pytest.mark.parametrize("kwargs", [{"metric": np.str_("MSE")}, {"grid_size": True},
                                    {"grid_size": 1000.0}, {"grid_size": np.int64(10)},
                                    {"grid_size": None}, {"metric": 3}])
def test_chart_argument_types(kwargs):
    base = dict(scores=np.array([1.0]), ticks=["a"], counts=[1], feature_name="f", name="T")
    with pytest.raises(TypeError):
        SlicingTestBase._visualize_1D_numerical(**base, **kwargs)
    with pytest.raises(TypeError):
        SlicingTestBase._visualize_1D_numerical_multi(
            scores={"m": np.array([1.0])}, ticks=["a"], counts=[1], labels={"m": np.array(["m"])},
            feature_name="f", name="T", **kwargs)


def test_two_feature_chart_titles_with_the_metric():
    options = SlicingTestBase._visualize_2D(
        scores=np.array([[1.0, np.nan]]), ticks=[["a"], ["x", "y"]], counts=[[3], [1, 2]],
        feature_names=["f1", "f2"], name="T", map_range=None, metric=None)
    assert options["title"]["text"] == "T with Metric None"


def test_multi_model_bars_repeat_the_ticks_per_model():
    options = SlicingTestBase._visualize_1D_categorical_multi(
        scores={"m1": np.array([0.1, 0.2]), "m2": np.array([0.3, np.nan])}, ticks=["a", "b"],
        counts=[5, 6], labels={"m1": np.array(["m1", "m1"]), "m2": np.array(["m2", "m2"])},
        feature_name="f", name="T", threshold=0, metric="AUC")
    bars = [s for s in options["series"] if s["type"] == "bar" and s.get("name") in ("m1", "m2")]
    assert [s["name"] for s in bars] == ["m1", "m2"]
    assert reference_lines(options) == [[{"yAxis": 0}]]
    assert options["legend"]["data"] == ["m1", "m2"]
    with pytest.raises(KeyError):
        SlicingTestBase._visualize_1D_categorical_multi(
            scores={"m1": np.array([0.1])}, ticks=["a"], counts=[1], labels={}, feature_name="f",
            name="T")


def test_multi_model_lines_step_over_their_own_segments():
    options = SlicingTestBase._visualize_1D_numerical_multi(
        scores={"m1": np.array([1.0]), "m2": np.array([1.0, 2.0, 3.0, 4.0])}, ticks=["a"],
        counts=[1], labels={"m1": np.array(["m1"]), "m2": np.array(["m2"] * 4)},
        feature_name="f", name="T", grid_size=5)
    lines = {s["name"]: [y for _, y in s["data"]] for s in options["series"] if s["type"] == "line"}
    assert lines == {"m1": [1.0] * 5, "m2": [1.0, 2.0, 3.0, 4.0, 4.0]}
