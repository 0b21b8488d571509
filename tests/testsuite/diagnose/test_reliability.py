import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from trelvo.data.frame_store import FrameStore
from trelvo.models import TrClassifier, TrRegressor, TrXGBClassifier, TrXGBRegressor
from trelvo.testsuite.diagnose.reliability import ReliabilityTest


class StubDataset:
    """Serves fixed partitions and records which ones were read."""

    name = "stub"

    def __init__(self, parts, task_type="Regression"):
        self.parts = parts
        self.task_type = task_type
        self.reads = []

    def get_X_y_data(self, dataset="main"):
        self.reads.append(dataset)
        X, y = self.parts[dataset]
        return X, y, None


class StubModel:
    """Predicts the first feature (regression) or its clip into [0, 1] as P(class 1)."""

    name = "stub-model"

    def __init__(self):
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return X[:, 0].copy()

    def predict_proba(self, X):
        self.calls += 1
        p = np.clip(X[:, 0], 0, 1)
        return np.column_stack([1 - p, p])


def regression_part(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 2))
    y = (X[:, 0] + rng.normal(scale=0.3, size=n) * (1 + np.abs(X[:, 1]))).reshape(-1, 1)
    return X, y


def classification_part(n, seed=0):
    rng = np.random.default_rng(seed)
    p = rng.uniform(size=n)
    X = np.column_stack([p, rng.normal(size=n)])
    y = (rng.uniform(size=n) < p).astype(float).reshape(-1, 1)
    return X, y


# -- contract: inputs record and entry checks ----------------------------------------------

def test_defaults_recorded_in_order_and_result_fields():
    ds, model = StubDataset({"test": regression_part(40)}), StubModel()
    test = ReliabilityTest(ds, model)
    result = test.run()
    assert test.key == result.key == "diagnose_reliability"
    assert (result.data, result.model, result.func) == ("stub", "stub-model", None)
    assert list(result.inputs.items()) == [
        ("alpha", 0.1), ("max_depth", 5), ("random_state", 0), ("test_dataset", "test"),
        ("test_size", 0.5), ("train_dataset", "test"), ("width_threshold", 0.1)]
    assert list(result.value) == ["interval", "data_info"]
    assert list(result.value["interval"]) == ["X", "y", "sample_idx", "Prediction", "Coverage", "Width"]
    assert list(result.value["data_info"]) == ["dataset1", "dataset2", "sample_idx1", "sample_idx2",
                                               "name1", "name2"]
    assert list(result.table.columns) == ["Avg.Width", "Avg.Coverage"]
    assert list(result.table.index) == [0]
    assert all(result.table.dtypes == float)
    assert model.calls == 1  # one prediction for the whole partition
    assert ds.reads == ["test"]


def test_float_arguments_are_converted():
    result = ReliabilityTest(StubDataset({"test": regression_part(40)}), StubModel()).run(
        alpha=np.float32(0.5), width_threshold=0)
    assert type(result.inputs["alpha"]) is float and result.inputs["alpha"] == 0.5
    assert type(result.inputs["width_threshold"]) is float
    assert result.value["data_info"]["sample_idx1"] == []


@pytest.mark.parametrize("kwargs", [{"max_depth": True}, {"random_state": None},
                                    {"train_dataset": None}, {"test_dataset": 1},
                                    {"random_state": np.int64(0)}, {"alpha": "0.1"}])
def test_wrong_types_refused_before_reading(kwargs):
    ds = StubDataset({"test": regression_part(40)})
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % next(iter(kwargs))):
        ReliabilityTest(ds, StubModel()).run(**kwargs)
    assert ds.reads == []


def test_unknown_task_type_and_refused_split_size():
    with pytest.raises(ValueError, match="task types"):
        ReliabilityTest(StubDataset({"test": regression_part(40)}, "Ranking"), StubModel()).run()
    with pytest.raises(ValueError):
        ReliabilityTest(StubDataset({"test": regression_part(40)}), StubModel()).run(test_size=1)


# -- the run: split, unreliable marks, data_info -------------------------------------------

def test_one_partition_is_split_with_the_seed():
    X, y = regression_part(11)
    result = ReliabilityTest(StubDataset({"test": (X, y)}), StubModel()).run()
    _, expected = train_test_split(np.arange(11), test_size=0.5, random_state=0)
    interval = result.value["interval"]
    assert interval["sample_idx"] == expected.tolist() and len(expected) == 6
    assert interval["X"] == X[expected].tolist()
    assert interval["y"] == y[expected].tolist()
    assert interval["Prediction"] == X[expected, 0].tolist()


def test_two_partitions_evaluate_every_test_row():
    parts = {"train": regression_part(60, seed=1), "test": regression_part(25, seed=2)}
    ds = StubDataset(parts)
    first = ReliabilityTest(ds, StubModel()).run(train_dataset="train", test_size=0.9)
    assert ds.reads == ["train", "test"]
    assert first.inputs["test_size"] == 0.9
    assert first.value["interval"]["sample_idx"] == list(range(25))
    info = first.value["data_info"]
    assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == (
        "test", "test", "Unreliable", "Remaining")
    second = ReliabilityTest(ds, StubModel()).run(train_dataset="train")
    assert second.value == first.value  # same seeds, same result


@pytest.mark.parametrize("n_rows, threshold, n_unreliable", [
    (25, 0.1, 2), (9, 0.1, 0), (9, 1.0, 9), (9, 3.0, 9)])
def test_widest_intervals_are_unreliable(n_rows, threshold, n_unreliable):
    parts = {"train": regression_part(60, seed=1), "test": regression_part(n_rows, seed=2)}
    result = ReliabilityTest(StubDataset(parts), StubModel()).run(
        train_dataset="train", width_threshold=threshold)
    info, width = result.value["data_info"], np.array(result.value["interval"]["Width"])
    assert len(info["sample_idx1"]) == n_unreliable
    assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(n_rows))
    ordered = width[info["sample_idx1"] + info["sample_idx2"]]
    assert np.all(np.diff(ordered) <= 0)  # widest first
    assert result.table["Avg.Width"][0] == pytest.approx(width.mean())


def test_unreliable_positions_are_partition_positions():
    result = ReliabilityTest(StubDataset({"test": regression_part(80)}), StubModel()).run()
    interval, info = result.value["interval"], result.value["data_info"]
    width = dict(zip(interval["sample_idx"], interval["Width"]))
    assert len(info["sample_idx1"]) == 4
    assert min(width[i] for i in info["sample_idx1"]) >= max(width[i] for i in info["sample_idx2"])
    assert sorted(info["sample_idx1"] + info["sample_idx2"]) == sorted(interval["sample_idx"])


def test_crossed_interval_has_zero_width_and_is_not_ranked_wide(monkeypatch):
    class Fixed:
        def __init__(self, values):
            self.values = np.asarray(values, dtype=float)

        def predict(self, X):
            return self.values[: X.shape[0]]

    # rows 0 and 1: the band (-2, 2) and (-1, 1); row 2: the bounds cross (low 3, high -3)
    model_qr = {"low": {"quantile": 0.05, "sign": -1, "model": Fixed([-2, -1, 3])},
                "high": {"quantile": 0.95, "sign": 1, "model": Fixed([2, 1, -3])}}
    monkeypatch.setattr(ReliabilityTest, "_run_regressor",
                        staticmethod(lambda **kwargs: (model_qr, np.float64(0.0))))
    X = np.zeros((3, 2))
    y = np.array([[0.0], [5.0], [0.0]])
    parts = {"train": (X, y), "test": (X, y)}
    result = ReliabilityTest(StubDataset(parts), StubModel()).run(
        train_dataset="train", width_threshold=0.34)
    interval, info = result.value["interval"], result.value["data_info"]
    assert interval["Width"] == [4.0, 2.0, 0.0]
    assert interval["Coverage"] == [True, False, False]
    assert info["sample_idx1"] == [0] and info["sample_idx2"] == [1, 2]
    assert result.table["Avg.Coverage"][0] == pytest.approx(1 / 3)


def test_classification_marks_empty_and_double_sets():
    parts = {"train": classification_part(200, seed=1), "test": classification_part(50, seed=2)}
    result = ReliabilityTest(StubDataset(parts, "Classification"), StubModel()).run(
        train_dataset="train", width_threshold=0.9, max_depth=1, random_state=7)
    other = ReliabilityTest(StubDataset(parts, "Classification"), StubModel()).run(
        train_dataset="train")
    assert result.value == other.value  # width_threshold, max_depth, random_state unused
    interval, info = result.value["interval"], result.value["data_info"]
    width = np.array(interval["Width"])
    assert all(isinstance(w, int) for w in interval["Width"])
    assert info["sample_idx1"] == np.flatnonzero(width != 1).tolist()
    assert info["sample_idx2"] == np.flatnonzero(width == 1).tolist()
    assert interval["Prediction"] == np.clip(parts["test"][0][:, 0], 0, 1).tolist()
    assert result.options["series"][0]["name"] == "Calib Curve"


# -- regression calibration ----------------------------------------------------------------

def conformal_scores(model_qr, calibration):
    X, residuals = calibration
    low, high = ReliabilityTest.predict_interval_regressor(model_qr, X)
    return np.maximum(low - residuals, residuals - high)


def calibration_half(X, y, prediction, random_state):
    _, val_idx = train_test_split(np.arange(X.shape[0]), test_size=0.5, random_state=random_state)
    return X[val_idx], (np.ravel(y) - np.ravel(prediction))[val_idx]


@pytest.mark.parametrize("n_rows, alpha, level", [
    (200, 0.1, 0.9 * 101 / 100), (20, 0.05, 1.0), (20, 1.0, 0.0), (11, 0.1, 0.9 * 7 / 6)])
def test_regression_calibration_level(n_rows, alpha, level):
    X, y = regression_part(n_rows, seed=3)
    prediction = X[:, 0]
    model_qr, qval = ReliabilityTest._run_regressor(X=X, y=y, prediction=prediction, alpha=alpha,
                                                    max_depth=3, random_state=4)
    assert list(model_qr) == ["low", "high"]
    assert (model_qr["low"]["quantile"], model_qr["low"]["sign"]) == (alpha * 0.5, -1)
    assert (model_qr["high"]["quantile"], model_qr["high"]["sign"]) == (1 - alpha * 0.5, 1)
    for entry in model_qr.values():
        params = entry["model"].get_params()
        assert (params["loss"], params["quantile"], params["max_depth"], params["random_state"]) == (
            "quantile", entry["quantile"], 3, 4)
    calibration = calibration_half(X, y, prediction, 4)
    assert calibration[0].shape[0] == n_rows - n_rows // 2
    scores = conformal_scores(model_qr, calibration)
    assert qval == pytest.approx(np.quantile(scores, min(level, 1.0)))


def test_regression_calibration_checks_and_reproducibility():
    X, y = regression_part(30)
    with pytest.raises(TypeError, match="Argument 'max_depth'"):
        ReliabilityTest._run_regressor(X=X, y=y, prediction=X[:, 0], max_depth=2.0)
    with pytest.raises(TypeError, match="Argument 'random_state'"):
        ReliabilityTest._run_regressor(X, y, X[:, 0], 0.1, 5, True)
    first = ReliabilityTest._run_regressor(X, y, X[:, 0], random_state=5)
    second = ReliabilityTest._run_regressor(X, y, X[:, 0], random_state=5)
    assert first[1] == second[1]
    with pytest.raises(ValueError):
        ReliabilityTest._run_regressor(X[:1], y[:1], X[:1, 0])


def test_eval_regressor_bounds_are_inclusive():
    class Const:
        def __init__(self, value):
            self.value = value

        def predict(self, X):
            return np.full(X.shape[0], self.value)

    model_qr = {"low": {"model": Const(-1.0)}, "high": {"model": Const(1.0)}}
    X = np.zeros((4, 1))
    prediction = np.array([0.0, 0.0, 0.0, 10.0])
    y = np.array([[1.5], [-1.5], [1.6], [0.0]])
    low, high, cov, width = ReliabilityTest._eval_regressor(model_qr, np.float64(0.5), X, y, prediction)
    assert low.tolist() == [-1.5, -1.5, -1.5, 8.5] and high.tolist() == [1.5, 1.5, 1.5, 11.5]
    assert cov.tolist() == [True, True, False, False] and cov.dtype == bool
    assert width.tolist() == [3.0, 3.0, 3.0, 3.0]
    # a correction below minus half the band makes the bounds cross: nothing is covered
    low, high, cov, width = ReliabilityTest._eval_regressor(model_qr, -1.5, X, y, prediction)
    assert np.all(low > high) and not cov.any() and width.tolist() == [0.0] * 4
    assert ReliabilityTest.predict_interval_regressor(model_qr, X)[0].tolist() == [-1.0] * 4
    with pytest.raises(AttributeError):
        ReliabilityTest._eval_regressor(None, 0.0, X, y, prediction)
    with pytest.raises(KeyError):
        ReliabilityTest.predict_interval_regressor({"low": {}}, X)


# -- classification sets -------------------------------------------------------------------

@pytest.mark.parametrize("quantile, probability, expected", [
    (0.5, 0.5, {0, 1}), (0.3, 0.3, {0}), (0.25, 0.75, {1}), (0.2, 0.5, set()),
    (0.6, 0.45, {0, 1}), (0.0, 1.0, {1})])
def test_prediction_sets(quantile, probability, expected):
    assert ReliabilityTest.predict_interval_classifier(quantile, np.array([probability])) == [expected]


def test_classifier_threshold_and_evaluation():
    y = np.array([[1.0], [0.0], [1.0], [0.0], [1.0]])
    p = np.array([0.9, 0.2, 0.6, 0.7, 0.1])
    scores = np.abs(y.ravel() - p)
    assert ReliabilityTest._run_classifier(y=y, prediction=p) == pytest.approx(np.quantile(scores, 0.9))
    assert ReliabilityTest._run_classifier(y, p, 1) == pytest.approx(scores.min())
    with pytest.raises(ValueError):
        ReliabilityTest._run_classifier(y, p, alpha=1.5)
    with pytest.raises(TypeError, match="Argument 'alpha'"):
        ReliabilityTest._run_classifier(y, p, alpha="0.1")
    sets, cov, width = ReliabilityTest._eval_classifier(
        0.45, np.array([[1.0], [0.0], [1.0], [0.0]]), np.array([0.9, 0.5, 0.2, 0.8]))
    assert sets == [{1}, set(), {0}, {1}]
    assert cov.tolist() == [True, False, False, False]
    assert width.tolist() == [1, 0, 1, 1] and width.dtype.kind == "i"
    sets, cov, width = ReliabilityTest._eval_classifier(0.6, np.array([1, 0]), np.array([0.5, 0.5]))
    assert sets == [{0, 1}, {0, 1}] and cov.tolist() == [True, True] and width.tolist() == [2, 2]
    with pytest.raises(IndexError):
        ReliabilityTest._eval_classifier(0.45, np.array([2]), np.array([0.9]))


# -- charts --------------------------------------------------------------------------------

def test_interval_chart():
    options = ReliabilityTest._visualize_prediction_interval(
        y=np.array([[3.0], [1.0], [2.0]]), pred=np.array([1.0, 2.0, 3.0]),
        low=np.array([0.0, 1.0, 2.0]), high=np.array([2.0, 3.0, 4.0]))
    assert [s["name"] for s in options["series"]] == ["Pred", "Low", "High"]
    assert options["series"][0]["data"] == [[1.0, 2.0], [2.0, 3.0], [3.0, 1.0]]
    assert options["series"][1]["data"] == [[1.0, 1.0], [2.0, 2.0], [3.0, 0.0]]
    assert options["title"]["text"] == "Reliability Test" and options["legend"]["show"]
    assert options["tooltip"]["show"] is False
    assert options["xAxis"][0]["name"] == "Actual Response"
    assert options["yAxis"][0]["name"] == "Prediction Values"
    assert "min" not in options["xAxis"][0]


def test_prediction_set_chart():
    y = np.array([0, 1, 1, 0, 1])
    pred = np.array([0.1, 0.9, 0.5, 0.4, 0.95])
    options = ReliabilityTest._visualize_prediction_set(
        y=y, pred=pred, prediction_sets=[{0}, [1, 1], (1, 0), set(), {1}])
    curve, *groups = options["series"]
    assert curve["name"] == "Calib Curve" and curve["type"] == "line"
    xs = [point[0] for point in curve["data"]]
    assert xs == sorted(xs) and len(xs) <= 10
    by_name = {s["name"]: s["data"] for s in groups}
    assert by_name == {"Pred Set: {0}": [[0.1, 0.0]], "Pred Set: {1}": [[0.9, 1.0], [0.95, 1.0]],
                       "Pred Set: {0, 1}": [[0.5, 1.0]], "Pred Set: {}": [[0.4, 0.0]]}
    assert options["xAxis"][0]["name"] == "Predicted Probability"
    assert options["yAxis"][0]["name"] == "Probability of Being Grounded"
    assert (options["xAxis"][0]["min"], options["yAxis"][0]["max"]) == (-0.05, 1.05)
    assert options["tooltip"]["precision"] == 4 and options["title"]["text"] == "Reliability Test"
    with pytest.raises(KeyError):
        ReliabilityTest._visualize_prediction_set(y=y[:1], pred=pred[:1], prediction_sets=[{2}])


# -- built-in data: coverage and the hand-over to the drift test ---------------------------

def small_builtin(name, target, task_type, n_rows):
    full = FrameStore(name=name)
    full.load(name)
    ds = FrameStore(name=name + "-small")
    ds.load_dataframe(full.to_df().sample(n_rows, random_state=0).reset_index(drop=True))
    ds.set_target(target)
    ds.set_task_type(task_type)
    ds.set_random_split(test_ratio=0.6, random_state=0)
    return ds


@pytest.fixture(scope="module")
def bike():
    ds = small_builtin("BikeSharing", "cnt", "Regression", 2000)
    X, y, _ = ds.get_X_y_data(dataset="train")
    return ds, TrXGBRegressor(n_estimators=30, max_depth=3).fit(X, y.ravel())


@pytest.fixture(scope="module")
def credit():
    ds = small_builtin("SimuCredit", "Approved", "Classification", 2000)
    X, y, _ = ds.get_X_y_data(dataset="train")
    return ds, TrXGBClassifier(n_estimators=30, max_depth=3).fit(X, y.ravel())


@pytest.mark.parametrize("alpha", [0.1, 0.3])
def test_regression_coverage_near_target_and_drift_handover(bike, alpha):
    ds, model = bike
    result = ReliabilityTest(ds, model).run(alpha=alpha, max_depth=3)
    assert result.table["Avg.Coverage"][0] == pytest.approx(1 - alpha, abs=0.06)
    info = result.value["data_info"]
    assert len(info["sample_idx1"]) == int(0.1 * len(result.value["interval"]["sample_idx"]))
    drift = ds.shift_check_test(**info)
    assert drift.key == "shift_check" and len(drift.table) == len(ds.feature_names) + 1
    assert (drift.inputs["sample_idx1"], drift.inputs["name2"]) == (info["sample_idx1"], "Remaining")
    X, _, _ = ds.get_X_y_data(dataset="test")
    assert max(info["sample_idx1"] + info["sample_idx2"]) < X.shape[0]


def test_classification_coverage_near_target_and_drift_handover(credit):
    ds, model = credit
    # calibrated on held-out rows: the model's own training rows would be optimistic
    result = ReliabilityTest(ds, model).run(alpha=0.1)
    assert result.table["Avg.Coverage"][0] == pytest.approx(0.9, abs=0.06)
    info = result.value["data_info"]
    assert info["sample_idx1"] and info["sample_idx2"]
    drift = ds.shift_check_test(**info)
    assert drift.key == "shift_check" and drift.inputs["sample_idx2"] == info["sample_idx2"]


# -- a text categorical feature ------------------------------------------------------------

def noisy_category(classification=False, n=1200, categories=("p", "q", "r"), seed=0):
    """Features a (number) and c (text); the noise is 20 times larger in category "r"."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.uniform(-1, 1, n), "c": rng.choice(list(categories), n)})
    noise = np.where(frame["c"] == "r", 2.0, 0.1) * rng.normal(size=n)
    signal = frame["a"] + noise
    frame["y"] = (signal > 0).astype(int) if classification else signal
    ds = FrameStore(name="noisy-category")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification" if classification else "Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def first_feature(X):
    return np.asarray(X[:, 0], dtype=float)


def first_feature_proba(X):
    p = 1 / (1 + np.exp(-4 * first_feature(X)))
    return np.column_stack([1 - p, p])


@pytest.fixture(scope="module")
def text_regression():
    return noisy_category(), TrRegressor(predict_function=first_feature, name="knows-a")


def test_the_noisy_category_is_the_unreliable_one(text_regression):
    ds, model = text_regression
    assert ds.feature_types == ["numerical", "categorical"]
    result = ReliabilityTest(ds, model).run(width_threshold=0.2)
    X, _, _ = ds.get_X_y_data(dataset="test")
    unreliable = result.value["data_info"]["sample_idx1"]
    assert len(unreliable) > 50 and np.mean(X[unreliable, 1] == "r") > 0.95
    assert result.value["interval"]["X"][0][1] in ("p", "q", "r")  # the rows as they are stored
    assert result.table["Avg.Coverage"][0] == pytest.approx(0.9, abs=0.06)


def text_part(n, categories, seed):
    rng = np.random.default_rng(seed)
    X = np.empty((n, 2), dtype=object)
    X[:, 0] = rng.uniform(-1, 1, n)
    X[:, 1] = rng.choice(list(categories), n)
    y = (X[:, 0].astype(float) + rng.normal(scale=0.1, size=n)).reshape(-1, 1)
    return X, y


def test_a_category_unseen_in_calibration_gets_finite_intervals():
    parts = {"train": text_part(300, ("p", "q"), seed=1),
             "test": text_part(100, ("p", "z"), seed=2)}
    ds = StubDataset(parts)
    ds.feature_types = ["numerical", "categorical"]
    result = ReliabilityTest(ds, StubModel()).run(train_dataset="train")
    width = np.asarray(result.value["interval"]["Width"])
    assert width.shape == (100,) and np.isfinite(width).all() and (width > 0).all()
    assert result.value["interval"]["X"] == parts["test"][0].tolist()


def test_text_features_reach_classifiers_unchanged():
    ds = noisy_category(classification=True, n=600)
    model = TrClassifier(predict_proba_function=first_feature_proba)
    result = ReliabilityTest(ds, model).run()
    interval = result.value["interval"]
    assert {row[1] for row in interval["X"]} == {"p", "q", "r"}
    assert set(interval["Width"]) <= {0, 1, 2}
