from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import trelvo
from trelvo.models import TrXGBClassifier, TrXGBRegressor
from trelvo.testsuite.diagnose.robustness import RobustnessTest

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


# -- fixtures ----------------------------------------------------------------------

def plain_test(names=("a", "b", "c"), types=("numerical", "numerical", "categorical")):
    """A test on a stand-in data set: the perturbers read only the two name lists."""
    dataset = SimpleNamespace(feature_names=list(names), feature_types=list(types))
    return RobustnessTest(dataset, model=None)


def matrix(n=40, seed=0):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.normal(size=n), 10 * rng.normal(size=n),
                            rng.integers(0, 3, n).astype(float)])


def frame(n=100, classification=False):
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                       "c": rng.integers(0, 3, n)})
    signal = df["a"] + 0.5 * df["c"] + rng.normal(scale=0.1, size=n)
    df["y"] = (signal > signal.median()).astype(int) if classification else signal
    return df


def build(classification=False):
    ds = trelvo.DataSet()
    ds.load_dataframe(frame(classification=classification))
    ds.set_target("y")
    ds.set_task_type("Classification" if classification else "Regression")
    ds.set_feature_type("c", "categorical")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    cls = TrXGBClassifier if classification else TrXGBRegressor
    model = cls(n_estimators=5, max_depth=2)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model.fit(X, y.ravel())
    return ds, model


@pytest.fixture(scope="module")
def regression():
    return build()


@pytest.fixture(scope="module")
def classification():
    return build(classification=True)


# -- column perturbers --------------------------------------------------------------

PERTURBERS = [RobustnessTest._perturb_normal, RobustnessTest._perturb_quantile,
              RobustnessTest._perturb_categorical]


@pytest.mark.parametrize("perturber", PERTURBERS)
def test_perturbers_are_reproducible_in_place_and_seed_dependent(perturber):
    X = matrix()
    first = perturber(X.copy(), 0, 0.5, random_state=7)
    again = perturber(X.copy(), 0, 0.5, random_state=7)
    other = perturber(X.copy(), 0, 0.5, random_state=8)
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(first[:, 0], other[:, 0])
    np.testing.assert_array_equal(first[:, 1:], X[:, 1:])  # only the chosen column moves
    given = X.copy()
    assert perturber(given, 0, 0.5) is given


@pytest.mark.parametrize("perturber", PERTURBERS)
def test_noise_level_zero_changes_nothing(perturber):
    X = matrix()
    np.testing.assert_array_equal(perturber(X.copy(), 0, 0, random_state=3), X)


def test_normal_noise_follows_its_definition():
    X = matrix()
    out = RobustnessTest._perturb_normal(X.copy(), 1, 0.3, random_state=5)
    scale = 0.3 * np.nanstd(X[:, 1], ddof=1)
    expected = X[:, 1] + np.random.default_rng(5).normal(0, scale, size=(len(X), 1)).ravel()
    np.testing.assert_allclose(out[:, 1], expected)


@pytest.mark.parametrize("column", [
    [np.nan, np.nan, np.nan, np.nan],  # nothing present
    [np.nan, 2.0, np.nan, np.nan],     # a single present value
    [3.0, 3.0, np.nan, 3.0],           # no spread
], ids=["all-missing", "one-present", "constant"])
def test_normal_leaves_columns_without_spread_unchanged(column):
    X = np.array(column)[:, None]
    with np.errstate(all="raise"):
        out = RobustnessTest._perturb_normal(X.copy(), 0, 1.0, random_state=0)
    np.testing.assert_array_equal(out, X)  # missing values stay missing, nothing turns NaN


def test_normal_keeps_missing_values_missing():
    X = matrix()
    X[[2, 5], 0] = np.nan
    out = RobustnessTest._perturb_normal(X.copy(), 0, 1.0)
    assert np.isnan(out[[2, 5], 0]).all()
    assert np.isfinite(np.delete(out[:, 0], [2, 5])).all()


def test_quantile_draws_only_values_of_the_column_and_keeps_constants():
    X = matrix()
    out = RobustnessTest._perturb_quantile(X.copy(), 0, 0.4, random_state=1)
    assert set(out[:, 0]) <= set(X[:, 0])
    const = np.full((10, 1), 4.0)
    np.testing.assert_array_equal(RobustnessTest._perturb_quantile(const.copy(), 0, 1.0), const)


def test_quantile_shift_is_bounded_in_rank():
    X = matrix(n=200)
    out = RobustnessTest._perturb_quantile(X.copy(), 0, 0.1, random_state=2)
    rank = {v: r for r, v in enumerate(np.sort(X[:, 0]))}
    moves = np.array([abs(rank[a] - rank[b]) for a, b in zip(X[:, 0], out[:, 0])])
    assert moves.max() <= 0.1 * 200 / 2 + 1
    assert moves.max() > 0


def test_quantile_gives_missing_values_the_top_ranks():
    X = np.arange(20, dtype=float)[:, None]
    X[:3, 0] = np.nan
    out = RobustnessTest._perturb_quantile(X.copy(), 0, 0.0)
    np.testing.assert_array_equal(np.isnan(out[:, 0]), np.isnan(X[:, 0]))
    shifted = RobustnessTest._perturb_quantile(X.copy(), 0, 1.0, random_state=0)
    assert np.isnan(shifted[:, 0]).sum() >= 1
    assert set(shifted[~np.isnan(shifted[:, 0]), 0]) <= set(X[3:, 0])


def test_categorical_level_is_capped_at_one():
    X = matrix()
    capped = RobustnessTest._perturb_categorical(X.copy(), 2, 2.5, random_state=4)
    one = RobustnessTest._perturb_categorical(X.copy(), 2, 1.0, random_state=4)
    np.testing.assert_array_equal(capped, one)
    assert set(capped[:, 2]) <= set(X[:, 2])


# -- feature-set perturbation and repeats -----------------------------------------------

def test_perturb_copies_and_dispatches_by_type():
    test = plain_test(names=("a", "b", "c", "d"), types=("numerical", "numerical", "categorical", "date"))
    X = np.column_stack([matrix(), np.arange(40.0)])
    before = X.copy()
    out = test._perturb(X, ["a", "b", "c", "d"], "normal", 0.5, random_state=1)
    np.testing.assert_array_equal(X, before)
    assert not np.array_equal(out[:, 2], X[:, 2])  # categorical re-drawn
    np.testing.assert_array_equal(out[:, 3], X[:, 3])  # other types never change
    # one seed for every feature: the normal draws are proportional to the spreads
    ratio = np.nanstd(X[:, 1], ddof=1) / np.nanstd(X[:, 0], ddof=1)
    np.testing.assert_allclose(out[:, 1] - X[:, 1], (out[:, 0] - X[:, 0]) * ratio)
    # an unknown method leaves numerical columns alone and still perturbs categorical ones
    odd = test._perturb(X, ["a", "c"], "uniform", 0.5, random_state=1)
    np.testing.assert_array_equal(odd[:, 0], X[:, 0])
    np.testing.assert_array_equal(odd[:, 2], out[:, 2])
    with pytest.raises(ValueError):
        test._perturb(X, ["a", "zz"], "normal", 0.5)
    np.testing.assert_array_equal(X, before)


def test_repeats_use_consecutive_seeds():
    test = plain_test()
    X = matrix()
    before = X.copy()
    predict = lambda Z: Z.sum(axis=1)  # noqa: E731
    out = test._repeat_perturb_pred(X, predict, n_repeats=4, perturb_method="quantile",
                                    noise_level=0.3, random_state=5)
    assert out.shape == (40, 4)
    for i in range(4):
        single = test._repeat_perturb_pred(X, predict, n_repeats=1, perturb_method="quantile",
                                           noise_level=0.3, random_state=5 + i)
        np.testing.assert_array_equal(out[:, i], single[:, 0])
    np.testing.assert_array_equal(out, test._repeat_perturb_pred(
        X, predict, n_repeats=4, perturb_method="quantile", noise_level=0.3, random_state=5))
    np.testing.assert_array_equal(X, before)


def test_repeat_feature_selection():
    test = plain_test()
    X = matrix()
    identity = lambda Z: Z  # noqa: E731
    only_b = test._repeat_perturb_pred(X, identity, n_repeats=2, perturb_features="b", noise_level=1.0)
    assert only_b.shape == (3, 40, 2)
    np.testing.assert_array_equal(only_b[0], np.repeat(X[:, :1], 2, axis=1))
    assert not np.array_equal(only_b[1, :, 0], X[:, 1])
    every = test._repeat_perturb_pred(X, identity, n_repeats=1, noise_level=1.0)
    assert all(not np.array_equal(every[k, :, 0], X[:, k]) for k in range(3))


def test_zero_repeats_never_predict():
    def fail(Z):
        raise AssertionError("predicted")
    out = plain_test()._repeat_perturb_pred(matrix(), fail, n_repeats=0)
    assert out.shape == (0,)


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"n_repeats": True}, "n_repeats", "int", "bool"),
    ({"n_repeats": 10.0}, "n_repeats", "int", "float"),
    ({"random_state": np.int64(1)}, "random_state", "int", "int64"),
    ({"perturb_method": None}, "perturb_method", "str", "NoneType"),
])
def test_repeat_argument_types(kwargs, name, expected, got):
    with pytest.raises(TypeError) as err:
        plain_test()._repeat_perturb_pred(matrix(), lambda Z: Z[:, 0], **kwargs)
    assert str(err.value) == TYPE_MSG.format(name, expected, got)


# -- the run ----------------------------------------------------------------------------

def test_run_defaults(regression):
    ds, model = regression
    result = RobustnessTest(ds, model).run()
    assert result.key == "diagnose_robustness"
    assert (result.data, result.model) == (ds.name, model.name)
    assert result.inputs == {"dataset": "test", "metric": None, "n_repeats": 10, "noise_levels": 0.1,
                             "perturb_features": None, "perturb_method": "normal",
                             "random_state": 0, "threshold": 0.1}
    assert list(result.inputs) == sorted(result.inputs)
    table = result.table
    assert table.shape == (10, 2) and list(table.columns) == [0.0, 0.1]
    assert (table.index.name, table.columns.name) == ("Repeats", "Noise Level")
    X, y, _ = ds.get_X_y_data(dataset="test")
    baseline = np.mean((model.predict(X) - y.ravel()) ** 2)
    np.testing.assert_allclose(table[0.0], baseline)
    assert list(result.value) == [0.1]
    entry = result.value[0.1]
    assert list(entry) == ["score", "data_info"]
    assert list(entry["score"]) == ["Pred %d" % i for i in range(10)]
    assert all(isinstance(v, list) and len(v) == 50 for v in entry["score"].values())
    np.testing.assert_allclose(table[0.1][3], np.mean((np.array(entry["score"]["Pred 3"]) - y.ravel()) ** 2))
    info = entry["data_info"]
    assert list(info) == ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]
    assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == (
        "test", "test", "Non-robust", "Remaining")
    assert len(info["sample_idx1"]) == 5
    assert all(type(i) is int for i in info["sample_idx1"] + info["sample_idx2"])
    # the split runs in descending order of the mean change
    preds = np.column_stack([entry["score"]["Pred %d" % i] for i in range(10)])
    gaps = np.abs(preds - model.predict(X)[:, None]).mean(axis=1)
    order = info["sample_idx1"] + info["sample_idx2"]
    assert sorted(order) == list(range(50))
    assert np.all(np.diff(gaps[order]) <= 1e-12)
    # the run is reproducible
    again = RobustnessTest(ds, model).run()
    assert again.value == result.value
    pd.testing.assert_frame_equal(again.table, result.table)


def test_data_info_feeds_the_drift_test(regression):
    ds, model = regression
    info = RobustnessTest(ds, model).run(n_repeats=2, threshold=0.3).value[0.1]["data_info"]
    drift = ds.shift_check_test(**info)
    assert set(ds.feature_names) <= set(drift.table.index)


@pytest.mark.parametrize("levels, columns, keys", [
    ((0.1, 0.2), [0.0, 0.1, 0.2], [0.1, 0.2]),
    ((0.3, 0.1), [0.0, 0.3, 0.1], [0.3, 0.1]),
    (1, [0.0, 1.0], [1]),
    (np.int64(2), [0.0, 2.0], [np.int64(2)]),
    ((), [0.0], []),
    ((0.2, 0.2), [0.0, 0.2, 0.2], [0.2]),
])
def test_run_noise_levels(regression, levels, columns, keys):
    ds, model = regression
    result = RobustnessTest(ds, model).run(n_repeats=2, noise_levels=levels)
    assert list(result.table.columns) == columns
    assert list(result.value) == keys and all(type(a) is type(b) for a, b in zip(result.value, keys))
    assert result.inputs["noise_levels"] is levels
    series = result.options["series"][0]["data"]
    assert result.options["xAxis"][0]["data"] == sorted({"%s" % float(c) for c in columns}, key=float)
    assert len(series) == len(set(columns))
    if len(columns) == 3 and columns[1] == columns[2]:
        np.testing.assert_array_equal(result.table.iloc[:, 1], result.table.iloc[:, 2])


def test_noise_levels_scale_the_normal_noise(regression):
    ds, model = regression
    test = RobustnessTest(ds, model)
    X, _, _ = ds.get_X_y_data(dataset="test")
    a = test._perturb(X, ["a"], "normal", 0.1, random_state=0)
    b = test._perturb(X, ["a"], "normal", 0.3, random_state=0)
    np.testing.assert_allclose(b[:, 0] - X[:, 0], 3 * (a[:, 0] - X[:, 0]))


@pytest.mark.parametrize("threshold, n_weak", [(0, 0), (1, 100), (2.5, 100), (0.29, 28), (-0.2, 0)])
def test_run_threshold_split(regression, threshold, n_weak):
    ds, model = regression
    result = RobustnessTest(ds, model).run(dataset="main", n_repeats=1, threshold=threshold)
    info = result.value[0.1]["data_info"]
    assert len(info["sample_idx1"]) == n_weak
    assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(100))
    assert result.inputs["threshold"] == float(threshold) and type(result.inputs["threshold"]) is float


def test_run_feature_selection(regression):
    ds, model = regression
    test = RobustnessTest(ds, model)
    chosen = ("b", "a", "b")
    seen = []
    original = test._repeat_perturb_pred

    def spy(**kwargs):
        seen.append(kwargs["perturb_features"])
        return original(**kwargs)
    test._repeat_perturb_pred = spy
    result = test.run(n_repeats=1, perturb_features=chosen)
    assert seen == [["b", "a"]] and result.inputs["perturb_features"] is chosen
    # a feature the model ignores moves no prediction: zero noise keeps everything equal
    zero = RobustnessTest(ds, model).run(n_repeats=2, perturb_features="c", noise_levels=0)
    X, _, _ = ds.get_X_y_data(dataset="test")
    assert zero.value[0]["score"]["Pred 1"] == model.predict(X).tolist()


def test_run_unknown_feature_fails_before_predicting(regression):
    ds, model = regression

    class Refusing:
        name = model.name

        def predict(self, X):
            raise AssertionError("predicted")
    with pytest.raises(ValueError):
        RobustnessTest(ds, Refusing()).run(perturb_features=["a", "nope"])


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"n_repeats": True}, "n_repeats", "int", "bool"),
    ({"random_state": np.int64(0)}, "random_state", "int", "int64"),
    ({"dataset": None}, "dataset", "str", "NoneType"),
    ({"metric": 1}, "metric", "str", "int"),
    ({"perturb_method": None}, "perturb_method", "str", "NoneType"),
])
def test_run_argument_types(regression, kwargs, name, expected, got):
    ds, model = regression
    with pytest.raises(TypeError) as err:
        RobustnessTest(ds, model).run(**kwargs)
    assert str(err.value) == TYPE_MSG.format(name, expected, got)


def test_run_rejects_bad_values(regression):
    ds, model = regression
    with pytest.raises(ValueError, match="n_repeats must be at least 1"):
        RobustnessTest(ds, model).run(n_repeats=0)
    with pytest.raises(ValueError, match="Invalid metric name encountered."):
        RobustnessTest(ds, model).run(metric="mse")
    with pytest.raises(TypeError):
        RobustnessTest(ds, model).run(threshold="high")
    with pytest.raises(TypeError):
        RobustnessTest(ds)


def test_run_classification_metrics(classification):
    ds, model = classification
    auc = RobustnessTest(ds, model).run(n_repeats=2)
    assert auc.options["yAxis"][0]["name"] == "AUC"
    assert 0.5 < auc.table[0.0][0] <= 1.0
    probabilities = np.array(auc.value[0.1]["score"]["Pred 0"])
    assert ((probabilities >= 0) & (probabilities <= 1)).all()
    acc = RobustnessTest(ds, model).run(metric="ACC", n_repeats=4, noise_levels=1.0)
    labels = np.array([acc.value[1.0]["score"]["Pred %d" % i] for i in range(4)])
    assert set(np.unique(labels)) <= {0, 1}


def test_chart():
    options = RobustnessTest._visualize_robustness(
        scores=[1.0, 1.0, 2.0, 3.0], noise_levels=[0.0, 0.0, 0.5, 0.5], metric="MAE")
    assert options["title"]["text"] == "Perturbed Model Performance"
    assert options["xAxis"][0]["name"] == "Level of Perturbation"
    assert options["xAxis"][0]["type"] == "category"
    assert (options["yAxis"][0]["name"], options["yAxis"][0]["type"]) == ("MAE", "value")
    assert options["series"][0]["type"] == "boxplot"
