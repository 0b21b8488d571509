"""The slicing robustness test finds the region where the model is fragile under input noise."""

import numpy as np
import pandas as pd
import pytest

from trelvo.exceptions import InvalidArgument
from trelvo.testsuite.diagnose.robustness import RobustnessTest
from trelvo.testsuite.diagnose.segment_noise import SegmentNoise
from trelvo.testsuite.diagnose.segment_score import SegmentScore
from trelvo.testsuite.utils.score_utils import get_scorer_funcs

from .conftest import SignalClassifier, SignalModel, half_split

FAST = {"n_repeats": 3, "bins": 4}


def _fragile_signal(X):
    """The linear signal plus a fast wave in a where a > 0.5: tiny moves of a flip it there."""
    a = np.asarray(X[:, 0], dtype=float)
    return SignalModel._signal(X) + np.where(a > 0.5, 3 * np.sin(40 * a), 0.0)


class FragileModel(SignalModel):
    name = "fragile"
    _signal = staticmethod(_fragile_signal)


class FragileClassifier(SignalClassifier):
    name = "fragile-classifier"
    _signal = staticmethod(_fragile_signal)


class CountingModel(FragileModel):
    def __init__(self):
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return super().predict(X)


def fragile_data(classification=False, n=1000, weights=False):
    """Features a, b and a target the fragile model fits well, split half and half."""
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n)})
    signal = _fragile_signal(df.to_numpy())
    if classification:
        df["y"] = (signal + 0.3 * rng.normal(size=n) > 0).astype(int)
    else:
        df["y"] = signal + 0.1 * rng.normal(size=n)
    if weights:
        df["w"] = rng.uniform(0.2, 3, n)
    ds = half_split(df, classification)
    if weights:
        ds.set_sample_weight("w")
        ds.set_active_features(["a", "b"])
    return ds


@pytest.fixture(scope="module")
def regression():
    return fragile_data(), FragileModel()


@pytest.fixture(scope="module")
def classification():
    return fragile_data(classification=True), FragileClassifier()


def _in_region(row):
    return row["Segment_Info"]["a"]["lower"] > 0.4


@pytest.mark.parametrize("task, metric", [("regression", None), ("regression", "MAE"),
                                          ("regression", "R2"), ("classification", None),
                                          ("classification", "ACC")])
def test_the_fragile_region_is_weak_and_ranks_first(request, task, metric):
    ds, model = request.getfixturevalue(task)
    result = SegmentNoise(ds, model).run(features="a", metric=metric, **FAST)
    rows, table = result.value, result.table
    assert result.key == "diagnose_segment_noise" and len(rows) == 4
    top = rows[table.index[0]]
    assert _in_region(top) and top["Weak"]
    assert sum(r["Weak"] for r in rows) < 4
    assert sum(r["Size"] for r in rows) == ds.get_X_y_data(dataset="test")[0].shape[0]
    # without noise the same region is as good as the rest
    clean = SegmentNoise(ds, model).run(features="a", metric=metric, noise_levels=0, **FAST)
    key = table.columns[3]
    sign = 1 if key in ("R2", "ACC", "AUC") else -1
    assert sign * clean.value[3][key] > sign * top[key]


@pytest.mark.parametrize("perturb_features, perturb_method", [(None, "normal"), ("b", "normal"),
                                                              (("a", "b", "a"), "quantile")])
def test_scores_are_the_mean_over_repeats_of_the_perturbed_metric(perturb_features,
                                                                  perturb_method):
    ds = fragile_data(weights=True, n=400)
    model = FragileModel()
    X, y, w = ds.get_X_y_data(dataset="test")
    result = SegmentNoise(ds, model).run(features="a", n_repeats=3, bins=3, noise_levels=[0.2],
                                         perturb_features=perturb_features,
                                         perturb_method=perturb_method, random_state=7)
    names = ["a", "b"] if perturb_features is None else list(dict.fromkeys(
        [perturb_features] if isinstance(perturb_features, str) else perturb_features))
    robustness = RobustnessTest(ds, model)
    perturbed = [model.predict(robustness._perturb(X, names, perturb_method, 0.2, 7 + i))
                 for i in range(3)]
    scorer = get_scorer_funcs(model, "MSE")[1]
    y = y.ravel()
    whole = np.mean([scorer(y, p, w) for p in perturbed])
    for row in result.value:
        idx = row["Sample_ID"]
        expected = np.mean([scorer(y[idx], p[idx], w[idx]) for p in perturbed])
        assert row["MSE"] == pytest.approx(expected, rel=1e-9)
        assert row["Threshold"] == pytest.approx(whole, rel=1e-9)


def test_no_noise_gives_the_slicing_accuracy_scores():
    ds = fragile_data(weights=True, n=400)
    noise = SegmentNoise(ds, FragileModel()).run(features=("a", "b"), bins=3, n_repeats=2,
                                                 noise_levels=0.0)
    score = SegmentScore(ds, FragileModel()).run(features=("a", "b"), bins=3)
    assert [r["MSE"] for r in noise.value] == pytest.approx([r["MSE"] for r in score.value],
                                                            nan_ok=True)
    assert noise.value[0]["Threshold"] == pytest.approx(score.value[0]["Threshold"])


def test_the_model_is_called_once_per_repeat():
    ds = fragile_data(n=400)
    model = CountingModel()
    SegmentNoise(ds, model).run(n_repeats=4, bins=3)  # a batch of two features
    assert model.calls == 4


def test_two_features_give_cells_whose_weakest_lie_in_the_region(regression):
    ds, model = regression
    result = SegmentNoise(ds, model).run(features=("a", "b"), **FAST)
    assert len(result.value) == 16
    assert list(result.table.columns[:4]) == ["Feature1", "Segment1", "Feature2", "Segment2"]
    assert _in_region(result.value[result.table.index[0]])
    assert result.options["series"][0]["type"] == "heatmap"


def test_a_batch_slices_every_feature_in_turn(regression):
    ds, model = regression
    result = SegmentNoise(ds, model).run(**FAST)
    assert [r["Feature"] for r in result.value] == ["a"] * 4 + ["b"] * 4
    assert set(result.options) == {"a", "b"} and sorted(result.table.index) == list(range(8))
    top = result.value[result.table.index[0]]
    assert top["Feature"] == "a" and _in_region(top)
    listed = SegmentNoise(ds, model).run(features=(("a",), ("b",)), **FAST)
    assert [r["MSE"] for r in listed.value] == [r["MSE"] for r in result.value]


def test_the_seed_fixes_the_result(classification):
    ds, model = classification
    first, again, other = (SegmentNoise(ds, model).run(features="a", random_state=seed, **FAST)
                           for seed in (5, 5, 6))
    assert [r["AUC"] for r in first.value] == [r["AUC"] for r in again.value]
    assert first.table.index.tolist() == again.table.index.tolist()
    assert [r["AUC"] for r in first.value] != [r["AUC"] for r in other.value]


def test_a_given_threshold_is_kept(regression):
    ds, model = regression
    result = SegmentNoise(ds, model).run(features="a", threshold=1, **FAST)
    assert all(r["Threshold"] == 1 and r["Weak"] == (r["MSE"] >= 1) for r in result.value)
    assert result.inputs["threshold"] == 1 and result.inputs["noise_levels"] == 0.1


@pytest.mark.parametrize("kwargs, error, match", [
    ({"features": "nope"}, InvalidArgument, None),
    ({"features": ("a", ("b",))}, ValueError, "mixes"),
    ({"metric": "AUC"}, ValueError, "Unknown metric"),
    ({"method": "magic"}, ValueError, "method"),
    ({"threshold": "1"}, TypeError, "threshold"),
    ({"noise_levels": (0.1, 0.2)}, ValueError, "single noise level"),
    ({"noise_levels": []}, ValueError, "single noise level"),
    ({"noise_levels": -0.1}, ValueError, "at least 0"),
    ({"noise_levels": float("nan")}, ValueError, "finite"),
    ({"noise_levels": "0.1"}, TypeError, "noise_levels"),
    ({"noise_levels": True}, TypeError, "noise_levels"),
    ({"n_repeats": 0}, ValueError, "n_repeats"),
    ({"n_repeats": 2.0}, TypeError, "n_repeats"),
    ({"random_state": -1}, ValueError, "random_state"),
    ({"random_state": np.int64(1)}, TypeError, "random_state"),
    ({"perturb_method": "uniform"}, ValueError, "perturb_method"),
    ({"perturb_features": "zz"}, ValueError, "zz"),
    ({"perturb_features": ()}, ValueError, "no feature"),
    ({"perturb_features": 3}, TypeError, "perturb_features"),
    ({"dataset": None}, TypeError, "dataset"),
])
def test_bad_arguments(kwargs, error, match):
    model = CountingModel()
    with pytest.raises(error, match=match):
        SegmentNoise(fragile_data(n=100), model).run(**kwargs)
    assert model.calls == 0
