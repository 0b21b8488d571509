"""The data set object ``FrameStore``: construction, entry points, pipeline, saved steps."""

import ast
import inspect
import os
import re
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

from trelvo.data import base as base_module
from trelvo.data.data_tests.shift_check import ShiftCheckTest
from trelvo.data.exploration.duovar import Duovar
from trelvo.data.exploration.explore_assoc import ExploreAssoc
from trelvo.data.exploration.explore_axes import ExploreAxes
from trelvo.data.exploration.explore_manifold import ExploreManifold
from trelvo.data.exploration.solovar import Solovar
from trelvo.data.exploration.summary import DataSummary
from trelvo.data.exploration.trivar import Trivar
from trelvo.data.feature_selection.boostshuffle import FeatureSelectBoostshuffle
from trelvo.data.feature_selection.condindep import FeatureSelectCondindep
from trelvo.data.feature_selection.corr import FeatureSelectCORR
from trelvo.data.frame_store import FrameStore
from trelvo.data.outlier_detection.clusterscore import ODClusterscore
from trelvo.data.outlier_detection.cut_ensemble import ODCutEnsemble
from trelvo.data.outlier_detection.eigenscore import ODPCA
from trelvo.data.preprocessing.base import Preprocessing
from trelvo.data.preprocessing.binning import NumericalBinning
from trelvo.data.preprocessing.encoding import CategoricalEncoding
from trelvo.data.preprocessing.gap_filling import DataImputation
from trelvo.data.preprocessing.scaling import NumericalScaling
from trelvo.data.subsampling.random import SubsampleRandom
from trelvo.data.utils.loading import load_builtin_data
from trelvo.utils.results import ValidationResult

N_ROWS = 300  # rows of the built-in data set that the tests load


@pytest.fixture(scope="module")
def _module_mlflow_home(tmp_path_factory):
    return str(tmp_path_factory.mktemp("mlflow_home"))


@pytest.fixture(autouse=True)
def _isolated_mlflow_home(_module_mlflow_home, monkeypatch):
    """One temporary MLflow home for this module: a new store costs seconds to create."""
    monkeypatch.setenv("MLFLOW_HOME", _module_mlflow_home)


@pytest.fixture(scope="module")
def credit_rows():
    return load_builtin_data("SimuCredit")


@pytest.fixture
def credit(credit_rows):
    """The first rows of the built-in SimuCredit data, split 75/25."""
    ds = FrameStore()
    ds.load_dataframe(credit_rows.iloc[:N_ROWS])
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture
def fake_umap(monkeypatch):
    """A stand-in for the embedding library (its first call compiles for tens of seconds)."""
    calls = []

    class UMAP:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

        def fit_transform(self, matrix):
            calls.append(self.kwargs)
            return matrix[:, :self.kwargs["n_components"]]

    module = types.ModuleType("umap")
    module.UMAP = UMAP
    monkeypatch.setitem(sys.modules, "umap", module)
    return calls


class Recorder:
    """Stands in for a helper: records every call and returns one result object."""

    def __init__(self):
        self.calls = []
        self.result = object()

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return operation


def _replace(ds, member):
    recorder = Recorder()
    setattr(ds, "_FrameStore__" + member, recorder)
    return recorder


# -- construction --------------------------------------------------------------------

def test_construction_defaults_and_members():
    ds = FrameStore()
    assert ds.name == "dataset" and ds.experiment_name == "default" and ds.data is None
    same = FrameStore("credit", "exp")
    assert (same.name, same.experiment_name) == ("credit", "exp")
    assert vars(FrameStore(name="credit", experiment_name="exp")).keys() == vars(same).keys()
    assert ds.mlflow_client is not None
    assert ds.plot == ds.solovar
    preprocessor = ds.get_preprocessor()
    assert isinstance(preprocessor, Preprocessing) and preprocessor.dataset is ds
    assert preprocessor is ds.get_preprocessor()
    other = FrameStore()
    assert other.get_preprocessor() is not preprocessor
    helpers = ["explorer", "preprocessing", "feature_selection", "outlier_detection",
               "subsampling", "data_testing"]
    for member in helpers:
        mine, theirs = (getattr(d, "_FrameStore__" + member) for d in (ds, other))
        assert mine.dataset is ds and mine is not theirs
    assert isinstance(ds._FrameStore__data_testing, ShiftCheckTest)
    assert ds._FrameStore__data_testing.key == "shift_check"


class _Subclass(str):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ((_Subclass("x"),), {}, "Argument 'name' has incorrect type (expected str, got _Subclass)"),
    ((1, 2), {}, "Argument 'name'"),
    ((), {"experiment_name": None}, "Argument 'experiment_name'"),
])
def test_construction_refuses_wrong_types_before_anything(monkeypatch, args, kwargs, message):
    def never(*_, **__):
        raise AssertionError("the base was initialised")

    monkeypatch.setattr(base_module.DataSetBase, "__init__", never)
    with pytest.raises(TypeError) as caught:
        FrameStore(*args, **kwargs)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("args, kwargs, error", [
    (("a", "b", "c"), {}, TypeError),
    ((), {"label": "x"}, TypeError),
    (("a",), {"name": "b"}, TypeError),
    (("a/b",), {}, ValueError),  # the base's rule for names
])
def test_construction_binding_and_base_errors(args, kwargs, error):
    with pytest.raises(error):
        FrameStore(*args, **kwargs)


DOCUMENTED = [
    ("summary", DataSummary), ("solovar", Solovar), ("duovar", Duovar), ("trivar", Trivar),
    ("explore_assoc", ExploreAssoc), ("explore_axes", ExploreAxes),
    ("explore_manifold", ExploreManifold), ("impute_missing", DataImputation),
    ("scale_numerical", NumericalScaling), ("bin_numerical", NumericalBinning),
    ("encode_categorical", CategoricalEncoding), ("feature_select_corr", FeatureSelectCORR),
    ("feature_select_boostshuffle", FeatureSelectBoostshuffle),
    ("feature_select_condindep", FeatureSelectCondindep),
    ("detect_outlier_eigenscore", ODPCA), ("detect_outlier_cut_ensemble", ODCutEnsemble),
    ("detect_outlier_clusterscore", ODClusterscore), ("subsample_random", SubsampleRandom),
    ("shift_check_test", ShiftCheckTest),
]


# Entry points whose arguments differ from their analysis' run: what their
# documentation says in place of the run's. Without a sample_method there is
# neither its parameter nor the error that it alone brings.
NO_SAMPLE_METHOD = [
    ('        sample_method : str, default "random"\n'
     '            How a sample is drawn; "random" is the only method.\n', ""),
    ('        ValueError\n'
     '            A sample is needed with a ``sample_method`` other than "random".\n', ""),
]
REWORDED = {
    "duovar": NO_SAMPLE_METHOD,
    "trivar": NO_SAMPLE_METHOD,
    "explore_manifold": [("        n_components : int, default 3\n",
                          "        n_components : int, default 2\n")],
}


def test_documentation():
    for method, analysis in DOCUMENTED:
        run_doc = analysis.run.__doc__
        for old, new in REWORDED.get(method, []):
            assert run_doc.count(old) == 1, method
            run_doc = run_doc.replace(old, new)
        assert getattr(FrameStore, method).__doc__ == run_doc, method
        assert getattr(FrameStore, method).__doc__
    for method in ("duovar", "trivar"):
        doc = getattr(FrameStore, method).__doc__
        assert "sample_method" not in doc and doc.index("Raises\n") < doc.index("ValueError")
    summaries = {"get_preprocessor": "Get preprocessor.",
                 "reset_preprocess": "Remove all previous preprocess steps.",
                 "preprocess": "Preprocess the internal raw data and extra data based on "
                               "existing settings.",
                 "transform": "Convert raw data to preprocessed data.",
                 "inverse_transform": "Convert preprocessed data to raw data.",
                 "_preprocess_data": "Preprocess raw data and extra raw data (if exist).",
                 "save_preprocessing": "Save the preprocessing steps to file.",
                 "load_preprocessing": "Load preprocessing steps from a saved file."}
    for method, line in summaries.items():
        assert getattr(FrameStore, method).__doc__.startswith(line), method
    assert "The raw data, e.g., ds.raw_data" in FrameStore.transform.__doc__
    assert "pd.DataFrame of raw data" in FrameStore.inverse_transform.__doc__
    assert 'ds.load_preprocessing("path/to/preprocessing.pkl")' in \
        FrameStore.load_preprocessing.__doc__
    assert FrameStore.__doc__ is None and FrameStore.__init__.__doc__ is None


@pytest.mark.parametrize("method", [m for m, _ in DOCUMENTED])
def test_documented_arguments_and_defaults_are_those_of_the_entry_point(method):
    entry = getattr(FrameStore, method)
    params = inspect.signature(entry).parameters
    doc = entry.__doc__
    section = doc[doc.index("Parameters\n"):]
    section = section[:min([section.index(h) for h in ("Returns\n", "Raises\n", "Notes\n")
                            if h in section] or [len(section)])]
    documented = re.findall(r"^ {8}(\w+) : (.*)$", section, re.M)
    assert documented, method
    for name, rest in documented:
        assert name in params, (method, name)
        stated = re.search(r"\bdefault (.+)$", rest)
        if stated and stated.group(1) not in ("np.nan",):
            value = ast.literal_eval(stated.group(1))
            assert value == params[name].default and type(value) is type(
                params[name].default), (method, name)


# -- analysis entry points -------------------------------------------------------------

# entry point, its call, the analysis, its result key, every keyword that must reach `run`.
ENTRY_POINTS = [
    ("summary", {}, DataSummary, "data_summary", {"dataset": "main"}),
    ("solovar", {"feature": "Savings"}, Solovar, "data_solovar",
     {"feature": "Savings", "dataset": "main", "plot_type": "density", "bins": 10,
      "sample_size": None, "random_state": 0}),
    ("duovar", {"feature_x": "Savings", "feature_y": "HomeLoan"}, Duovar, "data_duovar",
     {"feature_x": "Savings", "feature_y": "HomeLoan", "feature_color": None, "dataset": "main",
      "sample_size": None, "smoother_order": None, "random_state": 0}),
    ("trivar", {"feature_x": "Savings", "feature_y": "HomeLoan", "feature_z": "Utilization"},
     Trivar, "data_trivar",
     {"feature_x": "Savings", "feature_y": "HomeLoan", "feature_z": "Utilization",
      "feature_color": None, "dataset": "main", "sample_size": 1000, "random_state": 0}),
    ("explore_assoc", {}, ExploreAssoc, "data_explore_assoc",
     {"features": None, "dataset": "main", "method": "pearson", "sample_size": None,
      "random_state": 0}),
    ("explore_axes", {}, ExploreAxes, "data_explore_axes",
     {"features": None, "n_components": None, "dataset": "main", "sample_size": None,
      "categorical_encoding": "ordinal", "random_state": 0}),
    ("explore_manifold", {}, ExploreManifold, "data_explore_manifold",
     {"features": None, "n_neighbors": 15, "n_components": 2, "metric": "euclidean",
      "dataset": "main", "sample_size": None, "categorical_encoding": "ordinal",
      "random_state": 0}),
    ("feature_select_corr", {}, FeatureSelectCORR, "data_fs_corr",
     {"dataset": "train", "method": "pearson", "threshold": 0.2, "random_state": 0}),
    ("feature_select_boostshuffle", {"n_repeats": 2}, FeatureSelectBoostshuffle,
     "data_fs_boostshuffle",
     {"dataset": "train", "n_repeats": 2, "threshold": 0.1, "random_state": 0}),
    ("feature_select_condindep", {}, FeatureSelectCondindep, "data_fs_condindep",
     {"dataset": "train", "threshold": 1e-6, "n_fourier": 25, "n_fourier2": 5,
      "n_forwards": 2, "random_state": 0}),
    ("detect_outlier_eigenscore", {}, ODPCA, "data_outlier_eigenscore",
     {"dataset": "main", "threshold": 0.99, "cumulative_variance_threshold": 0.9,
      "method": "mahalanobis", "sparse_eigenscore": False, "alpha": 1.0, "random_state": 0}),
    ("detect_outlier_cut_ensemble", {"n_estimators": 20}, ODCutEnsemble,
     "data_outlier_cutensemble", {"dataset": "main", "threshold": 0.99, "n_estimators": 20}),
    ("detect_outlier_clusterscore", {"n_clusters": 3}, ODClusterscore,
     "data_outlier_clusterscore",
     {"dataset": "main", "threshold": 0.99, "method": "kmeans", "n_clusters": 3,
      "cluster_threshold": 0.1, "use_weights": False, "random_state": 0}),
    ("subsample_random", {}, SubsampleRandom, "data_subsample_random",
     {"dataset": "main", "sample_size": 0.2, "shuffle": True, "stratify": None,
      "random_state": 0}),
    ("shift_check_test", {}, ShiftCheckTest, "shift_check",
     {"dataset1": "train", "dataset2": "test", "sample_idx1": None, "sample_idx2": None,
      "name1": None, "name2": None, "distance_metric": "PSI", "psi_method": "uniform",
      "psi_bins": 10}),
]

MEMBERS = {"summary": "explorer", "solovar": "explorer", "duovar": "explorer",
           "trivar": "explorer", "explore_assoc": "explorer", "explore_axes": "explorer",
           "explore_manifold": "explorer", "feature_select_corr": "feature_selection",
           "feature_select_boostshuffle": "feature_selection",
           "feature_select_condindep": "feature_selection",
           "detect_outlier_eigenscore": "outlier_detection",
           "detect_outlier_cut_ensemble": "outlier_detection",
           "detect_outlier_clusterscore": "outlier_detection",
           "subsample_random": "subsampling", "shift_check_test": "data_testing"}


@pytest.mark.parametrize("entry, call, analysis, key, expected", ENTRY_POINTS,
                         ids=[case[0] for case in ENTRY_POINTS])
def test_entry_point_reaches_the_real_analysis(monkeypatch, credit, fake_umap, entry, call,
                                               analysis, key, expected):
    seen = []
    original = analysis.run

    def spy(self, *args, **kwargs):
        result = original(self, *args, **kwargs)
        seen.append((self, args, kwargs, result))
        return result

    monkeypatch.setattr(analysis, "run", spy)
    result = getattr(credit, entry)(**call)

    ((instance, args, kwargs, returned),) = seen
    assert instance.dataset is credit and args == ()
    assert kwargs == expected and list(kwargs) == list(expected)
    assert result is returned
    assert isinstance(result, ValidationResult) and result.key == key
    if entry == "explore_manifold":
        assert fake_umap[0]["n_components"] == 2
        assert list(result.table.columns) == ["D1", "D2"]


@pytest.mark.parametrize("entry, call, analysis, key, expected", ENTRY_POINTS,
                         ids=[case[0] for case in ENTRY_POINTS])
def test_entry_point_forwards_by_keyword_and_returns_unchanged(credit, entry, call, analysis, key,
                                                               expected):
    member = MEMBERS[entry]
    recorder = _replace(credit, member)
    result = getattr(credit, entry)(**call)
    operation = "run" if entry == "shift_check_test" else entry
    assert recorder.calls == [(operation, (), expected)]
    assert result is recorder.result


def test_positional_values_bind_in_order_and_floats_are_converted(credit):
    explorer = _replace(credit, "explorer")
    selection = _replace(credit, "feature_selection")
    subsampling = _replace(credit, "subsampling")
    outliers = _replace(credit, "outlier_detection")

    credit.duovar("a", "b", "c")
    credit.feature_select_corr("test", "kendall", 1, 5)
    credit.subsample_random("main", "half", "no", None, 1)
    credit.detect_outlier_eigenscore(sparse_eigenscore="yes", alpha=np.float32(2))

    assert explorer.calls[0][2]["feature_color"] == "c"
    kwargs = selection.calls[0][2]
    assert kwargs == {"dataset": "test", "method": "kendall", "threshold": 1.0,
                      "random_state": 5}
    assert type(kwargs["threshold"]) is float
    assert subsampling.calls[0][2]["sample_size"] == "half"  # unchecked, untouched
    assert outliers.calls[0][2]["sparse_eigenscore"] == "yes"
    assert type(outliers.calls[0][2]["alpha"]) is float


@pytest.mark.parametrize("entry, args, kwargs, message", [
    ("solovar", (), {"feature": "x", "bins": True}, "'bins' has incorrect type (expected int, "
                                                    "got bool)"),
    ("solovar", (), {"feature": "x", "bins": np.int64(3)}, "'bins'"),
    ("trivar", ("a", "b", "c"), {"sample_size": None}, "'sample_size'"),
    ("summary", (), {"dataset": None}, "'dataset'"),
    ("summary", (np.str_("main"),), {}, "'dataset'"),
    ("subsample_random", (), {"stratify": 1}, "'stratify'"),
    ("explore_manifold", (), {"n_components": 2.0}, "'n_components'"),
    ("shift_check_test", (), {"psi_bins": "10"}, "'psi_bins'"),
    ("shift_check_test", (), {"name1": 1}, "'name1'"),
    ("feature_select_corr", (), {"dataset": None, "threshold": "high"}, "'threshold'"),
    ("detect_outlier_clusterscore", (), {"method": 1, "cluster_threshold": None},
     "'cluster_threshold'"),
    ("summary", ("main", "train"), {}, "positional"),
    ("solovar", (), {}, "feature"),
    ("shift_check_test", (), {"data_info": {}}, "data_info"),
])
def test_wrong_arguments_reach_nothing(credit, entry, args, kwargs, message):
    recorder = _replace(credit, MEMBERS[entry])
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        getattr(credit, entry)(*args, **kwargs)
    assert recorder.calls == []


@pytest.mark.parametrize("entry", [e for e, *_ in ENTRY_POINTS if e != "summary"])
def test_random_state_none_is_refused(credit, entry):
    call = next(c for e, c, *_ in ENTRY_POINTS if e == entry)
    if entry == "detect_outlier_cut_ensemble":
        call = dict(call, n_estimators=None)  # it has no random_state
        name = "n_estimators"
    elif entry == "shift_check_test":
        call, name = {"psi_bins": None}, "psi_bins"
    else:
        call, name = dict(call, random_state=None), "random_state"
    recorder = _replace(credit, MEMBERS[entry])
    with pytest.raises(TypeError, match="'%s'" % name):
        getattr(credit, entry)(**call)
    assert recorder.calls == []


def test_sample_size_none_is_accepted_where_declared_optional(credit):
    recorder = _replace(credit, "explorer")
    credit.solovar("x", sample_size=None)
    credit.duovar("x", "y", sample_size=None)
    credit.explore_assoc(sample_size=None)
    credit.explore_axes(sample_size=None)
    credit.explore_manifold(sample_size=None)
    assert [kwargs["sample_size"] for _, _, kwargs in recorder.calls] == [None] * 5


def test_shift_check_between_named_samples(credit):
    with pytest.raises(ValueError, match="name1 and name2 should be different."):
        credit.shift_check_test(dataset1="main", dataset2="main")
    result = credit.shift_check_test(dataset1="main", dataset2="main", name1="all", name2="again")
    assert set(result.value["Distance_Scores"]) == set(credit.feature_names) | {"Approved"}

    data_info = {"dataset1": "train", "dataset2": "test", "sample_idx1": np.arange(20),
                 "sample_idx2": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], "name1": "first", "name2": "rest"}
    result = credit.shift_check_test(**data_info, distance_metric="KS")
    assert result.inputs["distance_metric"] == "KS" and result.inputs["name1"] == "first"
    assert list(result.value["Distance_Scores"]) != []


# -- preprocessing pipeline --------------------------------------------------------------

STEPS = [
    ("impute_missing", {"features": None, "dataset": "main", "method": "mean",
                        "fill_value": None, "special_values": None, "add_indicators": True}),
    ("scale_numerical", {"features": None, "dataset": "main", "method": "minmax",
                         "minmax_range": (0, 1), "n_quantiles": 1000}),
    ("bin_numerical", {"features": None, "dataset": "main", "method": "uniform", "bins": 10}),
    ("encode_categorical", {"features": None, "dataset": "main", "method": "ordinal",
                            "target": None}),
]


@pytest.mark.parametrize("step, expected", STEPS, ids=[s for s, _ in STEPS])
def test_step_methods_forward_every_keyword_and_return_none(credit, step, expected):
    recorder = _replace(credit, "preprocessing")
    assert getattr(credit, step)() is None
    ((name, args, kwargs),) = recorder.calls
    assert name == step and args == ()
    if step == "impute_missing":
        assert list(kwargs) == ["features", "dataset", "method", "fill_value", "missing_values",
                                "special_values", "add_indicators"]
        assert np.isnan(kwargs.pop("missing_values"))
    assert kwargs == expected


@pytest.mark.parametrize("step, kwargs, name", [
    ("scale_numerical", {"minmax_range": [0, 1]}, "minmax_range"),
    ("scale_numerical", {"n_quantiles": 500.0}, "n_quantiles"),
    ("impute_missing", {"dataset": None}, "dataset"),
    ("bin_numerical", {"method": np.str_("uniform")}, "method"),
    ("encode_categorical", {"target": 1}, "target"),
])
def test_step_methods_refuse_wrong_types(credit, step, kwargs, name):
    recorder = _replace(credit, "preprocessing")
    with pytest.raises(TypeError, match="'%s'" % name):
        getattr(credit, step)(**kwargs)
    assert recorder.calls == []


def test_step_methods_accept_none_where_allowed(credit):
    recorder = _replace(credit, "preprocessing")
    credit.scale_numerical(minmax_range=None)
    credit.encode_categorical(target=None)
    assert recorder.calls[0][2]["minmax_range"] is None
    assert recorder.calls[1][2]["target"] is None


def test_preprocess_order_with_extra_data(credit, credit_rows):
    credit.set_raw_extra_data("first", credit_rows.iloc[N_ROWS:N_ROWS + 5])
    credit.set_raw_extra_data("second", credit_rows.iloc[N_ROWS + 5:N_ROWS + 9])
    recorder = Recorder()
    recorder.transform = lambda data: (recorder.calls.append(("transform", (data,), {}))
                                       or data.copy())
    credit._FrameStore__preprocessing = recorder

    assert credit.preprocess() is None

    (name, (raw,), kwargs), *converted = recorder.calls
    assert name == "preprocess" and kwargs == {} and raw.equals(credit.raw_data)
    assert [c[0] for c in converted] == ["transform", "transform"]
    assert converted[0][1][0] is credit.raw_extra_data["first"]
    assert converted[1][1][0] is credit.raw_extra_data["second"]
    recorder.calls.clear()
    credit.reset_preprocess()
    assert recorder.calls == [("reset", (), {})]


def _queue(ds):
    ds.impute_missing(features=["Savings"], add_indicators=False)
    ds.scale_numerical(features=["Savings", "HomeLoan"], method="standardize")
    ds.bin_numerical(features="Utilization", bins=4)
    ds.encode_categorical(features=["Ethnicity"], method="onehot")


def test_preprocess_converts_main_and_extra_data_and_reset_restores_them(credit, credit_rows):
    holdout = credit_rows.iloc[N_ROWS:N_ROWS + 20]
    credit.set_raw_extra_data("holdout", holdout)
    _queue(credit)
    assert credit.data.equals(credit.raw_data)  # queued steps change nothing yet

    credit.preprocess()

    data = credit.data
    assert "Ethnicity" not in data.columns and "Ethnicity_0" in data.columns
    assert data["Savings"].mean() == pytest.approx(0.0, abs=1e-9)
    assert set(data["Utilization"]) <= {0.0, 1.0, 2.0, 3.0}
    pd.testing.assert_frame_equal(credit.extra_data["holdout"].reset_index(drop=True),
                                  credit.transform(holdout).reset_index(drop=True))
    X, _, _ = credit.get_X_y_data(dataset="holdout")
    assert X.shape == (20, len(credit.feature_names))
    assert credit.protected_feature_names == [] and credit.target_feature_name == "Approved"

    credit.reset_preprocess()
    assert credit.data.equals(credit.raw_data)
    assert credit.extra_data["holdout"].equals(credit.raw_extra_data["holdout"])
    assert credit.get_preprocessor().steps == []


def test_a_failing_step_leaves_data_and_steps(credit):
    _queue(credit)
    credit.preprocess()
    before = credit.data.copy()
    credit.impute_missing(features=["Gender"], method="constant")  # no fill_value
    steps = credit.get_preprocessor().steps
    with pytest.raises(ValueError, match="fill_value"):
        credit.preprocess()
    assert credit.data.equals(before)
    assert repr(credit.get_preprocessor().steps) == repr(steps)
    with pytest.raises(ValueError, match="Binning method"):
        credit.bin_numerical(method="kmeans")
    assert repr(credit.get_preprocessor().steps) == repr(steps)


def test_transform_and_inverse_transform(credit, credit_rows):
    _queue(credit)
    credit.preprocess()
    new = credit_rows.iloc[N_ROWS:N_ROWS + 10].copy()
    new.iloc[3, new.columns.get_loc("Savings")] = np.nan

    converted = credit.transform(new)

    assert list(converted.index) == list(new.index)
    assert list(converted.columns) == list(credit.data.columns)
    assert converted["Savings"].notna().all()
    restored = credit.inverse_transform(credit.data)
    assert list(restored.columns) == list(credit.raw_data.columns)
    np.testing.assert_allclose(restored["HomeLoan"], credit.raw_data["HomeLoan"])
    assert restored["Ethnicity"].tolist() == credit.raw_data["Ethnicity"].tolist()


# -- saving and loading fitted preprocessing -----------------------------------------------

@pytest.fixture
def run_id(credit):
    client = credit.mlflow_client
    experiment = client.create_experiment("preprocessing-%s" % os.urandom(4).hex())
    return client.create_run(experiment).info.run_id


def _artifacts(ds, run_id):
    return [a.path for a in ds.mlflow_client.list_artifacts(run_id)]


def test_saved_pipeline_gives_the_same_frame_on_new_rows(credit, credit_rows, run_id, tmp_path):
    _queue(credit)
    credit.preprocess()
    new = credit_rows.iloc[N_ROWS:N_ROWS + 25]
    before = credit.transform(new)

    credit.save_preprocessing(str(tmp_path / "credit_steps"), run_id)

    assert os.path.exists(tmp_path / "credit_steps.pkl")
    assert _artifacts(credit, run_id) == ["credit_steps.pkl"]
    fresh = FrameStore()  # holds no data at all
    assert fresh.load_preprocessing(str(tmp_path / "credit_steps.pkl")) is None
    pd.testing.assert_frame_equal(fresh.transform(new), before)
    pd.testing.assert_frame_equal(fresh.inverse_transform(before), credit.inverse_transform(before))

    credit.reset_preprocess()
    credit.load_preprocessing(tmp_path / "credit_steps.pkl")
    assert credit.data.equals(credit.raw_data)  # loading converts nothing
    pd.testing.assert_frame_equal(credit.transform(new), before)


def test_default_file_name_and_extension(credit, run_id, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    credit.save_preprocessing(None, run_id)
    credit.save_preprocessing(str(tmp_path / "named.pkl"), run_id)
    credit.save_preprocessing(tmp_path / "sub_path", run_id)
    assert sorted(os.listdir(tmp_path)) == ["dataset.pkl", "named.pkl", "sub_path.pkl"]
    assert sorted(_artifacts(credit, run_id)) == ["dataset.pkl", "named.pkl", "sub_path.pkl"]


@pytest.mark.parametrize("unsafe", ["../outside", "a/b", "a\\b", "..", "."])
def test_default_file_name_stays_in_the_working_folder(credit, run_id, tmp_path, monkeypatch,
                                                       unsafe):
    class Renamed(FrameStore):
        name = property(lambda self: unsafe)

    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    ds = Renamed()
    with pytest.raises(ValueError, match="cannot name a file"):
        ds.save_preprocessing(None, run_id)
    assert list(tmp_path.rglob("*.pkl")) == []


@pytest.mark.parametrize("args, message", [
    ((None, None), "'run_id'"),
    (("steps", 3), "'run_id'"),
    ((3, "run"), "'path_or_buf'"),
    ((b"steps", "run"), "'path_or_buf'"),
    (("steps",), "run_id"),
    ((), "path_or_buf"),
])
def test_save_refuses_bad_arguments_before_writing(credit, tmp_path, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=message):
        credit.save_preprocessing(*args)
    assert os.listdir(tmp_path) == []


def test_an_unknown_run_fails_after_the_file_is_written(credit, tmp_path):
    with pytest.raises(Exception):
        credit.save_preprocessing(str(tmp_path / "steps"), "no-such-run")
    assert os.listdir(tmp_path) == ["steps.pkl"]


def test_load_errors_pass_through(credit, tmp_path):
    with pytest.raises(FileNotFoundError):
        credit.load_preprocessing(str(tmp_path / "missing.pkl"))


# -- the package root ------------------------------------------------------------------

def test_package_root_exports_the_data_set_lazily():
    code = (
        "import sys, trelvo\n"
        "heavy = [m for m in ('pandas', 'sklearn', 'mlflow', 'trelvo.data.frame_store')"
        " if m in sys.modules]\n"
        "assert heavy == [], heavy\n"
        "from trelvo import DataSet\n"
        "from trelvo.data.frame_store import FrameStore\n"
        "assert DataSet is FrameStore and trelvo.DataSet is FrameStore\n"
        "assert 'DataSet' in dir(trelvo)\n"
        "try:\n"
        "    trelvo.NoSuchName\n"
        "except AttributeError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('no AttributeError')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_first_data_set_loads_no_learning_library_and_opens_no_store(tmp_path):
    home = tmp_path / "home"
    code = (
        "import os, sys\n"
        "from trelvo import DataSet\n"
        "ds = DataSet()\n"
        "heavy = ('mlflow', 'umap', 'xgboost', 'lightgbm', 'catboost', 'torch', 'numba',\n"
        "         'sklearn.ensemble', 'sklearn.cluster', 'sklearn.mixture',\n"
        "         'sklearn.decomposition', 'sklearn.inspection', 'pyarrow.parquet',\n"
        "         'sklearn.preprocessing', 'figvane', 'urllib.request')\n"
        "loaded = [m for m in heavy if m in sys.modules]\n"
        "assert loaded == [], loaded\n"
        "assert not os.path.exists(os.environ['MLFLOW_HOME'])\n"
        "ds.mlflow_client.search_experiments()\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True,
                   env=dict(os.environ, MLFLOW_HOME=str(home)))
    assert (home / "trelvo.db").exists()
