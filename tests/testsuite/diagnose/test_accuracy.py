import json

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm

import trelvo
from trelvo.models import TrXGBClassifier, TrXGBRegressor
from trelvo.testsuite.diagnose.accuracy import AccuracyTable
from trelvo.testsuite.diagnose.residual import ResidualAnalysis
from trelvo.testsuite.diagnose.resilience import ResilienceTest
from trelvo.utils.helper import NumpyEncoder


def weighted(classification):
    """Noisy data with uneven sample weights and a deep model that memorises its train rows."""
    rng = np.random.default_rng(5)
    n = 300
    df = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.normal(size=n),
                       "w": rng.uniform(0.2, 3.0, n)})
    signal = df["a"] + rng.normal(size=n)
    df["y"] = (signal > 0).astype(int) if classification else signal
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_sample_weight("w")
    ds.set_task_type("Classification" if classification else "Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = (TrXGBClassifier if classification else TrXGBRegressor)(n_estimators=100, max_depth=6)
    X, y, w = ds.get_X_y_data(dataset="train")
    model.fit(X, y.ravel())
    return ds, model


@pytest.fixture(scope="module")
def regression():
    return weighted(False)


@pytest.fixture(scope="module")
def classification():
    return weighted(True)


def direct_scores(model, X, y, w, classification):
    y = y.ravel()
    if not classification:
        pred = model.predict(X)
        return {"MSE": skm.mean_squared_error(y, pred, sample_weight=w),
                "MAE": skm.mean_absolute_error(y, pred, sample_weight=w),
                "R2": skm.r2_score(y, pred, sample_weight=w)}
    label, proba = model.predict(X), model.predict_proba(X)[:, 1]
    return {"ACC": skm.accuracy_score(y, label, sample_weight=w),
            "AUC": skm.roc_auc_score(y, proba, sample_weight=w),
            "F1": skm.f1_score(y, label, sample_weight=w),
            "LogLoss": skm.log_loss(y, proba, sample_weight=w),
            "Brier": skm.brier_score_loss(y, proba, sample_weight=w)}


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_default_metrics_equal_weighted_scores_and_overfit_gap(request, task):
    ds, model = request.getfixturevalue(task)
    result = AccuracyTable(ds, model).run()
    expected = {p: direct_scores(model, *ds.get_X_y_data(dataset=p), task == "classification")
                for p in ("train", "test")}
    assert result.key == "diagnose_accuracy_table"
    assert result.inputs == {"metric": None, "test_dataset": "test", "train_dataset": "train"}
    assert list(result.value) == list(expected["train"])  # the task's metrics, in order
    for name, entry in result.value.items():
        assert list(entry) == ["train", "test", "GAP"]
        assert entry["train"] == pytest.approx(expected["train"][name])
        assert entry["test"] == pytest.approx(expected["test"][name])
        assert entry["GAP"] == pytest.approx(entry["test"] - entry["train"])
    assert list(result.table.index) == ["train", "test", "GAP"]
    assert list(result.table.columns) == list(result.value)
    assert result.table.loc["GAP", list(result.value)[0]] == result.value[list(result.value)[0]]["GAP"]
    # the memorising model is better on its train rows: losses grow, gains shrink on test
    better_on_train = {"MSE": 1, "MAE": 1, "R2": -1, "ACC": -1, "AUC": -1, "F1": -1,
                       "LogLoss": 1, "Brier": 1}
    for name, entry in result.value.items():
        assert np.sign(entry["GAP"]) == better_on_train[name]
    json.dumps({"value": result.value, "options": result.options}, cls=NumpyEncoder)


def test_chosen_metrics_order_and_chart(regression):
    ds, model = regression
    result = AccuracyTable(ds, model).run(train_dataset="main", metric=("R2", "MSE", "R2"))
    assert list(result.value) == ["R2", "MSE"] and list(result.table.columns) == ["R2", "MSE"]
    assert list(result.table.index) == ["main", "test", "GAP"]
    options = result.options
    assert options["xAxis"][0]["data"] == ["R2", "MSE"]
    assert [s["name"] for s in options["series"]] == ["main", "test"]
    assert [item["value"] for item in options["series"][1]["data"]] == [
        ["R2", pytest.approx(result.value["R2"]["test"])],
        ["MSE", pytest.approx(result.value["MSE"]["test"])]]
    single = AccuracyTable(ds, model).run(metric="MAE")
    assert list(single.value) == ["MAE"] and single.inputs["metric"] == "MAE"


def test_same_partition_scores_once_with_zero_gap(classification):
    ds, model = classification
    result = AccuracyTable(ds, model).run(train_dataset="test", test_dataset="test",
                                          metric=("AUC", "ACC"))
    for entry in result.value.values():
        assert list(entry) == ["test", "GAP"] and entry["GAP"] == 0.0
    assert list(result.table.index) == ["test", "GAP"]
    assert [s["name"] for s in result.options["series"]] == ["test"]


@pytest.mark.parametrize("metric", [["MSE", "R2"], ("MSE", "R2"), np.array(["MSE", "R2"]),
                                    ["MSE", "R2", "MSE"]])
def test_any_sequence_of_metric_names_through_the_suite(regression, metric):
    ds, model = regression
    want = AccuracyTable(ds, model).run(metric=("MSE", "R2")).table
    ts = trelvo.AuditBench(ds, model)
    pd.testing.assert_frame_equal(ts.diagnose_accuracy_table(metric=metric).table, want)
    compared = trelvo.AuditBench(ds, models=[model]).compare_accuracy_table(metric=metric)
    assert list(compared.options) == ["MSE", "R2"]
    for name in ("MSE", "R2"):
        assert compared.value[model.name][name] == pytest.approx(want[name].to_dict())


@pytest.mark.parametrize("kwargs, error, message", [
    ({"metric": "ACC"}, ValueError, r"Unknown metric 'ACC'.*\['MSE', 'MAE', 'R2'\]"),
    ({"metric": ("MSE", "RMSE")}, ValueError, "Unknown metric 'RMSE'"),
    ({"metric": ()}, ValueError, "at least one metric"),
    ({"metric": []}, ValueError, "at least one metric"),
    ({"metric": {"MSE"}}, TypeError, "Argument 'metric' has incorrect type"),
    ({"metric": b"MSE"}, TypeError, "Argument 'metric' has incorrect type"),
    ({"metric": np.array([["MSE"]])}, TypeError, "Argument 'metric' has incorrect type"),
    ({"metric": ("MSE", 1)}, TypeError, "Argument 'metric' has incorrect type"),
    ({"train_dataset": "holdout"}, ValueError, r"train_dataset must be one of \['main', 'train', 'test'\]"),
    ({"test_dataset": None}, TypeError, "Argument 'test_dataset' has incorrect type"),
])
def test_bad_arguments(regression, kwargs, error, message):
    ds, model = regression
    with pytest.raises(error, match=message):
        AccuracyTable(ds, model).run(**kwargs)


@pytest.mark.parametrize("test_class", [AccuracyTable, ResidualAnalysis, ResilienceTest])
def test_a_data_set_without_target_is_refused(regression, test_class):
    ds = trelvo.DataSet()
    ds.load_dataframe(pd.DataFrame({"a": np.arange(10.0), "b": np.arange(10.0)}))
    ds.set_target(None)
    with pytest.raises(ValueError, match="needs the target"):
        test_class(ds, regression[1]).run()
