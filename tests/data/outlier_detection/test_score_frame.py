"""The run shape the three outlier detectors share."""

import inspect

import numpy as np
import pandas as pd
import pytest

from trelvo.data.outlier_detection.clusterscore import ODClusterscore
from trelvo.data.outlier_detection.cut_ensemble import ODCutEnsemble
from trelvo.data.outlier_detection.eigenscore import ODPCA

# (class, key, extra arguments for a run, inputs record of a default run)
DETECTORS = [
    pytest.param(ODCutEnsemble, "data_outlier_cutensemble", {},
                 {"dataset": "main", "n_estimators": 100, "threshold": 0.99}, id="cut_ensemble"),
    pytest.param(ODClusterscore, "data_outlier_clusterscore", {},
                 {"cluster_threshold": 0.1, "dataset": "main", "method": "kmeans", "n_clusters": 10,
                  "random_state": 0, "threshold": 0.99, "use_weights": False}, id="kmeans"),
    pytest.param(ODClusterscore, "data_outlier_clusterscore", {"method": "gmm", "n_clusters": 3},
                 None, id="gmm"),
    pytest.param(ODPCA, "data_outlier_eigenscore", {},
                 {"alpha": 1.0, "cumulative_variance_threshold": 0.9, "dataset": "main",
                  "method": "mahalanobis", "random_state": 0, "sparse_eigenscore": False,
                  "threshold": 0.99}, id="mahalanobis"),
    pytest.param(ODPCA, "data_outlier_eigenscore", {"method": "reconst_error"}, None, id="reconst"),
    pytest.param(ODPCA, "data_outlier_eigenscore", {"sparse_eigenscore": True, "alpha": 0.1},
                 None, id="sparse"),
]


def all_scores(result, ds, partition="main"):
    X, _, _ = ds.get_X_y_data(dataset=partition)
    return X, result.func(X)


@pytest.mark.parametrize("cls, key, kwargs, default_inputs", DETECTORS)
def test_result_shape(cls, key, kwargs, default_inputs, planted_ds):
    detector = cls(planted_ds)
    assert vars(detector) == {"dataset": planted_ds, "key": key}
    result = detector.run(**kwargs)
    assert (result.key, result.data, result.model, result.value) == (key, "planted", None, None)
    if default_inputs is not None:
        assert result.inputs == default_inputs
        assert list(result.inputs) == sorted(result.inputs)
    assert list(result.table) == ["outliers", "non-outliers"]
    assert vars(detector) == {"dataset": planted_ds, "key": key}  # nothing stored on the detector

    func = result.func
    assert func.__name__ == "decision_function"
    assert list(inspect.signature(func).parameters) == ["data"]
    X, scores = all_scores(result, planted_ds)
    assert scores.dtype == np.float64 and scores.shape == (X.shape[0],)
    np.testing.assert_array_equal(func(data=X), scores)

    # the tables are the partition's raw rows split at the cut-off, each row once
    cutoff = np.quantile(scores, 0.99)
    outliers, others = result.table["outliers"], result.table["non-outliers"]
    assert outliers.index.tolist() == np.flatnonzero(scores > cutoff).tolist()
    assert others.index.tolist() == np.flatnonzero(scores <= cutoff).tolist()
    for table in (outliers, others):
        assert table.columns.tolist() == planted_ds.feature_names
        pd.testing.assert_frame_equal(
            table, pd.DataFrame(X[table.index], columns=planted_ds.feature_names, index=table.index))
    assert set(outliers["kind"]) <= {"u", "v"}  # raw categories, not their encoding


# The reconstruction score looks for rows off the data's structure, not far out
# along it; its planted rows are in its own tests.
FAR_OUT = [p for p in DETECTORS if p.id != "reconst"]


@pytest.mark.parametrize("cls, key, kwargs, default_inputs", FAR_OUT)
def test_planted_outliers_score_highest(cls, key, kwargs, default_inputs, planted_ds, planted):
    _, positions = planted
    result = cls(planted_ds).run(threshold=0.98, **kwargs)
    _, scores = all_scores(result, planted_ds)
    assert sorted(np.argsort(scores)[-len(positions):].tolist()) == positions
    assert set(positions) <= set(result.table["outliers"].index)


@pytest.mark.parametrize("cls", [ODCutEnsemble, ODClusterscore, ODPCA])
def test_default_threshold_flags_one_percent(cls, make_ds, planted):
    frame_of, _ = planted
    ds = make_ds(frame_of(n=1000, seed=3))
    result = cls(ds).run()
    _, scores = all_scores(result, ds)
    if cls is not ODCutEnsemble:  # only the forest's scores may tie
        assert np.unique(scores).size == 1000
    n_out = len(result.table["outliers"])
    assert n_out + len(result.table["non-outliers"]) == 1000
    if np.unique(scores).size == 1000:
        assert n_out == 10
    else:
        assert n_out <= 10


@pytest.mark.parametrize("cls", [ODCutEnsemble, ODClusterscore, ODPCA])
def test_extreme_thresholds(cls, planted_ds):
    none = cls(planted_ds).run(threshold=1)
    assert none.inputs["threshold"] == 1.0 and type(none.inputs["threshold"]) is float
    assert none.table["outliers"].shape == (0, len(planted_ds.feature_names))
    assert none.table["outliers"].columns.tolist() == planted_ds.feature_names

    every = cls(planted_ds).run(threshold=0)
    _, scores = all_scores(every, planted_ds)
    at_minimum = np.flatnonzero(scores == scores.min())
    assert sorted(every.table["non-outliers"].index) == at_minimum.tolist()


@pytest.mark.parametrize("cls", [ODCutEnsemble, ODClusterscore, ODPCA])
def test_partition_positions_and_chart(cls, planted_ds):
    result = cls(planted_ds).run(dataset="test")
    X, scores = all_scores(result, planted_ds, "test")
    table = pd.concat([result.table["outliers"], result.table["non-outliers"]]).sort_index()
    assert table.index.tolist() == list(range(X.shape[0]))  # positions in the partition

    options = result.options
    assert "chart_id" in options
    assert options["title"]["text"] == "Score Distribution"
    assert options["xAxis"][0]["name"] == "Outlier Scores"
    assert options["yAxis"][0]["name"] == "Counts"
    assert options["yAxis"][0]["axisLine"] == {"show": False}
    assert options["tooltip"]["precision"] == 4
    lines = [s["markLine"] for s in options["series"] if "markLine" in s]
    assert len(lines) == 1 and lines[0]["lineStyle"]["color"] == "red"
    assert lines[0]["lineStyle"]["type"] == "dashed"
    assert lines[0]["data"][0]["xAxis"] == pytest.approx(np.quantile(scores, 0.99))


@pytest.mark.parametrize("cls, kwargs, message", [
    (ODCutEnsemble, {"dataset": 0}, "Argument 'dataset' has incorrect type (expected str, got int)"),
    (ODCutEnsemble, {"n_estimators": 100.0},
     "Argument 'n_estimators' has incorrect type (expected int, got float)"),
    (ODCutEnsemble, {"n_estimators": True},
     "Argument 'n_estimators' has incorrect type (expected int, got bool)"),
    (ODClusterscore, {"n_clusters": np.int64(3)},
     "Argument 'n_clusters' has incorrect type (expected int, got int64)"),
    (ODClusterscore, {"method": None}, "Argument 'method' has incorrect type (expected str, got NoneType)"),
    (ODClusterscore, {"cluster_threshold": "0.1"},
     "Argument 'cluster_threshold' has incorrect type (expected float, got str)"),
    (ODPCA, {"random_state": 0.0}, "Argument 'random_state' has incorrect type (expected int, got float)"),
    (ODPCA, {"threshold": "high"}, "Argument 'threshold' has incorrect type (expected float, got str)"),
])
def test_argument_types_checked_before_reading(cls, kwargs, message, unreadable):
    with pytest.raises(TypeError) as err:
        cls(unreadable).run(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("cls, kwargs, error", [
    (ODCutEnsemble, {"threshold": 1.5}, ValueError),
    (ODCutEnsemble, {"dataset": "nowhere"}, ValueError),
    (ODCutEnsemble, {"n_estimators": 0}, ValueError),
    (ODClusterscore, {"cluster_threshold": 1.0}, ValueError),
    (ODClusterscore, {"threshold": -0.1}, ValueError),
    (ODPCA, {"cumulative_variance_threshold": 1.5}, IndexError),
    (ODPCA, {"method": "Mahalanobis"}, ValueError),
])
def test_failed_run_changes_nothing(cls, kwargs, error, planted_ds, state_of, assert_unchanged):
    before = state_of(planted_ds)
    with pytest.raises(error):
        cls(planted_ds).run(**kwargs)
    assert_unchanged(before, state_of(planted_ds))
    cls(planted_ds).run()
    assert_unchanged(before, state_of(planted_ds))


@pytest.mark.parametrize("cls", [ODCutEnsemble, ODClusterscore, ODPCA])
def test_numpy_error_settings_left_alone(cls, planted_ds):
    before = np.geterr()
    cls(planted_ds).run()
    assert np.geterr() == before
