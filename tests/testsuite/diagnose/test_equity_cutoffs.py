"""Fairness and performance over a sweep of decision cut-offs."""

import numpy as np
import pandas as pd
import pytest

from trelvo import _core
from trelvo.testsuite.diagnose.equity_cutoffs import EquityCutoffs, _counts
from trelvo.testsuite.utils import cutoff_kernels
from trelvo.testsuite.utils.equity_utils import calculate_metric
from trelvo.testsuite.utils.score_utils import get_scorer_funcs

from .conftest import BiasedModel, planted_disparity

GROUPS = {"gender": {"feature": "gender", "protected": 0, "reference": 1},
          "coin": {"feature": "coin", "protected": "heads", "reference": "tails"}}


@pytest.fixture(scope="module")
def classification():
    return planted_disparity(), BiasedModel()


def literal(ds, model, sweep, groups, metric, performance_metric, favorable_label=1):
    """Decisions, ``calculate_metric`` per group and the scorer, cut-off by cut-off."""
    X, y, w = ds.get_X_y_data(dataset="test")
    y = y.ravel()
    proba = model.predict_proba(X)[:, 1]
    protected = pd.DataFrame(ds.get_protected_data(dataset="test"),
                             columns=ds.protected_feature_names)
    scorer = get_scorer_funcs(model, performance_metric)[1]
    out = []
    for c in sweep:
        d = (proba > c).astype(int)
        fairness = []
        for entry in groups.values():
            column = protected[entry["feature"]] if "feature" in entry else None
            p = (column == entry["protected"]).astype(float).to_numpy()
            r = (column == entry["reference"]).astype(float).to_numpy()
            fairness.append(calculate_metric(metric=metric, y=y, prediction=d, protected=p,
                                             reference=r, favorable_label=favorable_label))
        out.append((fairness, scorer(y=y, prediction=d, sample_weight=w)))
    return out


def test_lowering_the_cut_off_narrows_the_planted_disparity(classification):
    ds, model = classification
    result = EquityCutoffs(ds, model).run(group_config=GROUPS)
    air = result.table["Fairness"]["gender"]
    sweep = np.arange(1, 21) / 21
    np.testing.assert_allclose(list(result.value), sweep)
    assert result.table["Fairness"].index.name == result.table["Performance"].index.name == "Threshold"
    assert result.table["Performance"].columns.tolist() == ["ACC"]
    assert air.iloc[len(air) // 2] < 0.5 < 0.75 < air.iloc[0]  # most are approved at 1/21
    assert result.inputs["metric"] is None and result.inputs["performance_metric"] is None
    chart = result.options["gender"]
    lines = [s for s in chart["series"] if s["type"] == "line"]
    assert [s["name"] for s in lines] == ["AIR", "ACC"]
    assert [s.get("yAxisIndex", 0) for s in lines] == [0, 1]
    assert [axis["name"] for axis in chart["yAxis"]] == ["AIR", "ACC"]
    assert chart["title"]["text"] == "gender" and chart["xAxis"][0]["name"] == "Cut-off Value"
    assert [p[0] for p in lines[0]["data"]] == pytest.approx(sweep.tolist())


@pytest.mark.parametrize("metric", ["AIR", "SMD", "PR", "RR"])
@pytest.mark.parametrize("performance_metric", ["ACC", "AUC", "F1", "LogLoss", "Brier", "MSE",
                                                "MAE", "R2"])
@pytest.mark.parametrize("favorable_label", [0, 1])
def test_values_equal_the_metrics_of_the_decisions(classification, metric, performance_metric,
                                                   favorable_label):
    ds, model = classification
    sweep = (-0.1, 0.02, 0.3, 0.5, 0.9, 1.0)
    result = EquityCutoffs(ds, model).run(group_config=GROUPS, metric=metric,
                                          performance_metric=performance_metric,
                                          favorable_label=favorable_label, proba_cutoff=sweep)
    want = literal(ds, model, sweep, GROUPS, metric, performance_metric, favorable_label)
    for (fairness, score), entry in zip(want, result.value.values()):
        np.testing.assert_allclose(list(entry["Fairness"].values()), fairness, rtol=1e-12)
        np.testing.assert_allclose(entry["Performance"][performance_metric], score, rtol=1e-12)


def test_weights_change_the_scores_only_and_weight_groups_are_exact():
    ds = planted_disparity(seed=2)
    weighted = planted_disparity(seed=2, sample_weight=True)
    config = {"soft": {"by_weights": True, "protected": "w", "reference": "w"}, **GROUPS}
    model = BiasedModel()
    plain = EquityCutoffs(ds, model).run(group_config=GROUPS, proba_cutoff=5)
    heavy = EquityCutoffs(weighted, model).run(group_config=config, proba_cutoff=5)
    pd.testing.assert_frame_equal(plain.table["Fairness"], heavy.table["Fairness"][list(GROUPS)])
    assert not np.allclose(plain.table["Performance"], heavy.table["Performance"])
    X, y, sw = weighted.get_X_y_data(dataset="test")
    proba = model.predict_proba(X)[:, 1]
    w = weighted.get_protected_data(dataset="test")[:, 2].astype(float)
    for c, entry in heavy.value.items():
        d = (proba > c).astype(int)
        assert entry["Fairness"]["soft"] == pytest.approx(
            calculate_metric(metric="AIR", y=y.ravel(), prediction=d, protected=w, reference=w),
            rel=1e-12)
        assert entry["Performance"]["ACC"] == pytest.approx(np.average(d == y.ravel(), weights=sw),
                                                            rel=1e-12)


@pytest.mark.parametrize("proba_cutoff, expected", [
    (None, np.arange(1, 21) / 21),
    (1, [0.5]),
    (True, [0.5]),
    ((0.7, 0.3), [0.7, 0.3]),
    ((0.7, 0.3, 0.7), [0.7, 0.3]),       # a repeated cut-off is evaluated once, at its first place
    ([0.25, 0.75], [0.25, 0.75]),
])
def test_the_sweep(classification, proba_cutoff, expected):
    ds, model = classification
    result = EquityCutoffs(ds, model).run(group_config=GROUPS, proba_cutoff=proba_cutoff)
    np.testing.assert_allclose(list(result.value), expected)
    line = [s for s in result.options["gender"]["series"] if s["type"] == "line"][0]
    assert len(line["data"]) == len(expected)
    assert result.inputs["proba_cutoff"] is proba_cutoff


def test_decisions_at_and_beyond_the_ends(classification):
    ds, model = classification
    X, _, _ = ds.get_X_y_data(dataset="test")
    proba = model.predict_proba(X)[:, 1]
    at = float(proba[0])
    result = EquityCutoffs(ds, model).run(group_config=GROUPS, proba_cutoff=(-1.0, at, 2.0))
    acc = [entry["Performance"]["ACC"] for entry in result.value.values()]
    _, y, _ = ds.get_X_y_data(dataset="test")
    assert acc[0] == pytest.approx(np.mean(y.ravel() == 1))   # everyone decided 1
    assert acc[2] == pytest.approx(np.mean(y.ravel() == 0))   # everyone decided 0
    d = cutoff_kernels.decisions(proba, at)
    assert d[0] == 0  # a probability equal to the cut-off decides 0


def test_no_groups_still_scores_every_cut_off(classification):
    ds, model = classification
    result = EquityCutoffs(ds, model).run(group_config={}, proba_cutoff=3)
    assert result.options == {} and result.table["Fairness"].shape == (3, 0)
    assert result.table["Performance"].shape == (3, 1)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"favorable_label": True}, TypeError, "favorable_label"),
    ({"dataset": None}, TypeError, "dataset"),
    ({"performance_metric": "XYZ"}, ValueError, "Invalid metric name encountered."),
    ({"proba_cutoff": 0}, ValueError, "proba_cutoff"),
    ({"proba_cutoff": ()}, ValueError, "proba_cutoff"),
    ({"proba_cutoff": 0.5}, TypeError, "proba_cutoff"),
    ({"proba_cutoff": ("a",)}, TypeError, "cut-off"),
])
def test_bad_arguments(classification, kwargs, error, message):
    ds, model = classification
    with pytest.raises(error, match=message):
        EquityCutoffs(ds, model).run(group_config=GROUPS, **kwargs)


def test_regression_is_refused_after_the_metric_is_resolved():
    ds = planted_disparity(classification=False)
    model = BiasedModel(classification=False)
    with pytest.raises(ValueError, match="^This test is only used for binary classification tasks.$"):
        EquityCutoffs(ds, model).run(group_config=GROUPS)
    with pytest.raises(ValueError, match="Invalid metric name"):
        EquityCutoffs(ds, model).run(group_config=GROUPS, performance_metric="XYZ")


@pytest.mark.parametrize("weights", [
    "gender",   # 0/1 weights: summed as memberships
    "w",        # fractional weights: summed as floats beside the memberships
    "holes",    # a missing weight: every cut-off scored on its decisions
])
def test_weight_groups_of_every_kind_beside_feature_groups(weights):
    from .conftest import half_split

    rng = np.random.default_rng(4)
    n = 600
    df = pd.DataFrame({"x": rng.normal(size=n), "gender": rng.integers(0, 2, n),
                       "coin": rng.choice(["heads", "tails", None], n), "w": rng.uniform(0, 1, n)})
    df["holes"] = np.where(np.arange(n) == 5, np.nan, df["w"])
    df["y"] = (df["x"] + 1.5 * df["gender"] - 0.75 + rng.normal(size=n) > 0).astype(int)
    df["sw"] = rng.uniform(0.1, 3, n)
    ds = half_split(df, True)
    ds.set_sample_weight("sw")
    ds.set_protected_features(["gender", "coin", "w", "holes"])
    ds.set_active_features(["x", "gender"])
    model = BiasedModel()
    config = {**GROUPS, "soft": {"by_weights": True, "protected": weights, "reference": "gender"}}
    result = EquityCutoffs(ds, model).run(group_config=config, proba_cutoff=9)
    X, y, sw = ds.get_X_y_data(dataset="test")
    y = y.ravel()
    proba = model.predict_proba(X)[:, 1]
    protected = pd.DataFrame(ds.get_protected_data(dataset="test"), columns=ds.protected_feature_names)
    soft = protected[weights].to_numpy(dtype=float)
    gender = protected["gender"].to_numpy(dtype=float)
    for c, entry in result.value.items():
        d = (proba > c).astype(int)
        want = {"gender": calculate_metric("AIR", y, d, (gender == 0).astype(float),
                                           (gender == 1).astype(float)),
                "coin": calculate_metric("AIR", y, d, (protected["coin"] == "heads").to_numpy(float),
                                         (protected["coin"] == "tails").to_numpy(float)),
                "soft": calculate_metric("AIR", y, d, soft, gender)}
        for name, value in want.items():
            # memberships count exactly: the very value of the metric
            if name != "soft":
                assert entry["Fairness"][name] == value
            np.testing.assert_allclose(entry["Fairness"][name], value, rtol=1e-12)
        assert entry["Performance"]["ACC"] == pytest.approx(np.average(d == y, weights=sw), rel=1e-12)


def test_rows_of_ones_are_counted_once_and_given_to_each():
    rng = np.random.default_rng(2)
    proba, y = rng.uniform(size=300), rng.integers(0, 2, 300).astype(float)
    member = (rng.uniform(size=300) > 0.4).astype(float)
    cutoffs = np.array([0.2, 0.5, 0.8])
    counts, whole = _counts(proba, y, [None, member, None], [True, True, True], cutoffs)
    want = _core.cutoff_counts(proba, y, np.vstack([np.ones(300), member, np.ones(300)]).astype(np.uint8),
                               cutoffs, 1)
    np.testing.assert_array_equal(counts, want)
    assert whole == [True, True, True]
