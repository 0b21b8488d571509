"""The Optuna search driver and tuner: suggestions, the study, samplers, results, failures."""

import subprocess
import sys

import numpy as np
import optuna
import pytest
import scipy.stats as st
from sklearn.tree import DecisionTreeRegressor

from trelvo.models.tune.optuna import MISSING_OPTUNA, ModelTuneOptuna, OptunaSearchCV
from trelvo.models.tune.utils import METRIC_DICT

from .conftest import BEST_DEPTH, DEPTHS, TRUE_SCALE, UNEQUAL_FOLDS, StubDataSet, scale_model, tree_model

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.FitFailedWarning",
                                        "ignore:One or more of the test scores are non-finite:UserWarning",
                                        "ignore::optuna.exceptions.ExperimentalWarning")

TYPE_MESSAGE = r"Argument '%s' has incorrect type \(expected %s, got %s\)"
MSE = {"MSE": METRIC_DICT["MSE"]}


@pytest.fixture(autouse=True)
def _quiet_optuna():
    level = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    yield
    optuna.logging.set_verbosity(level)


def tpe():
    return optuna.samplers.TPESampler(seed=0)


def search(estimator=None, space=None, sampler=None, **kwargs):
    kwargs = {"scoring": MSE, "refit": False, "cv": 3, **kwargs}
    return OptunaSearchCV(estimator if estimator is not None else DecisionTreeRegressor(random_state=0),
                          space if space is not None else {"max_depth": DEPTHS}, sampler or tpe(), **kwargs)


@pytest.fixture(scope="module")
def xy(regression_steps):
    X, y, _ = regression_steps.get_X_y_data("train")
    return X, y.ravel()


# -- the search driver --------------------------------------------------------------------------


class RecordingTrial:
    """Answers every suggestion with its low end (or first choice) and records the call."""

    def __init__(self):
        self.calls = []

    def suggest_categorical(self, name, choices):
        self.calls.append(("categorical", name, choices))
        return choices[0]

    def suggest_float(self, name, low, high):
        self.calls.append(("float", name, low, high))
        return low

    def suggest_int(self, name, low, high):
        self.calls.append(("int", name, low, high))
        return low


class Choices(list):
    pass


@pytest.mark.parametrize("space, kind, low, high", [
    (st.randint(1, 10), "int", 1, 9),
    (st.uniform(0.01, 0.2), "float", 0.010002, 0.209998),
    (st.norm(), "float", -4.2649, 4.2649),
    (st.norm, "float", -4.2649, 4.2649),  # a distribution itself, not frozen
])
def test_distributions_are_searched_between_their_outer_quantiles(space, kind, low, high):
    trial = RecordingTrial()
    search()._suggest_param(trial, "p", space)
    ((got_kind, name, got_low, got_high),) = trial.calls
    assert (got_kind, name) == (kind, "p")
    assert got_low == pytest.approx(low, abs=1e-4) and got_high == pytest.approx(high, abs=1e-4)


@pytest.mark.parametrize("space", [["a", "b"], [3, 1.5], Choices(["x"])])
def test_lists_are_offered_as_categorical_choices_in_their_order(space):
    trial = RecordingTrial()
    assert search()._suggest_param(trial, "p", space) == space[0]
    assert trial.calls == [("categorical", "p", space)] and trial.calls[0][2] is space


@pytest.mark.parametrize("space, text", [
    ((1, 10), "<class 'tuple'>"),
    (5, "<class 'int'>"),
    (optuna.distributions.IntDistribution(1, 3), "<class 'optuna.distributions.IntDistribution'>"),
])
def test_other_search_spaces_end_the_fit_in_the_first_trial(xy, space, text):
    driver = search(space={"max_depth": space})
    with pytest.raises(ValueError, match="^Unsupported parameter type for max_depth: %s$" % text):
        driver.fit(*xy)
    assert len(driver.study.trials) == 1


def test_each_trial_evaluates_one_setting_and_reports_the_first_metric(xy):
    driver = search(n_iter=5, scoring={"MSE": METRIC_DICT["MSE"], "R2": METRIC_DICT["R2"]})
    driver.fit(*xy)
    results = driver.cv_results_
    assert len(results["params"]) == 5 and len(driver.study.trials) == 5
    assert [t.params for t in driver.study.trials] == results["params"]
    assert [t.value for t in driver.study.trials] == pytest.approx(list(results["mean_test_MSE"]))
    best = int(np.argmax(results["mean_test_MSE"]))
    assert driver.best_params_ == results["params"][best] == driver.study.best_params
    assert driver.best_score_ == pytest.approx(results["mean_test_MSE"][best])
    first_study = driver.study
    driver.fit(*xy)
    assert driver.study is not first_study and len(driver.study.trials) == 5


def test_the_search_finds_the_planted_depth_and_seeds_numpy(xy):
    np.random.seed(7)
    expected = np.random.rand()
    driver = search(n_iter=15, random_state=7)
    driver.fit(*xy)
    assert np.random.rand() == expected  # nothing in the search draws from numpy's generator
    assert driver.best_params_ == {"max_depth": BEST_DEPTH}
    assert driver.get_params()["n_iter"] == 15 and driver.sampler is driver.get_params()["sampler"]


def test_a_fresh_driver_has_no_study_and_needs_a_scoring_dict(xy):
    driver = OptunaSearchCV(DecisionTreeRegressor(), {"max_depth": [1]}, tpe())
    assert (driver.study, driver.best_params_, driver.best_score_, driver.return_train_score) == (None, None, None,
                                                                                                 False)
    with pytest.raises(TypeError, match="needs scoring as a non-empty dict"):
        driver.fit(*xy)


def test_a_setting_that_always_fails_is_a_failed_trial_and_the_study_goes_on(xy):
    driver = search(space={"max_depth": [0, 2, 3]}, sampler=optuna.samplers.RandomSampler(seed=0), n_iter=10)
    driver.fit(*xy)
    trials = driver.study.trials
    failed = [t for t in trials if t.params["max_depth"] == 0]
    assert len(trials) == 10 and 0 < len(failed) < 10
    assert all(t.state == optuna.trial.TrialState.FAIL for t in failed)
    assert all(t.user_attrs["fit_error"].startswith("sklearn.utils._param_validation.InvalidParameterError")
               and "'max_depth' parameter" in t.user_attrs["fit_error"] for t in failed)
    # every trial is a candidate, the failed ones with NaN scores and their reason
    res = driver.cv_results_
    assert [p["max_depth"] for p in res["params"]] == [t.params["max_depth"] for t in trials]
    zero = np.array([p["max_depth"] == 0 for p in res["params"]])
    assert np.isnan(res["mean_test_MSE"][zero]).all() and np.isfinite(res["mean_test_MSE"][~zero]).all()
    assert list(res["fit_error"][zero]) == [t.user_attrs["fit_error"] for t in failed]
    assert all(reason is None for reason in res["fit_error"][~zero])
    assert driver.best_params_["max_depth"] == BEST_DEPTH


@pytest.mark.parametrize("space, n_iter", [({"max_depth": [0]}, 3), ({"max_depth": [2]}, 0)])
def test_a_search_without_a_completed_trial_raises(xy, space, n_iter):
    with pytest.raises(ValueError, match=r"No trial of the Optuna search completed \(%d trials run\)" % n_iter):
        search(space=space, n_iter=n_iter).fit(*xy)
    if n_iter:
        with pytest.raises(ValueError, match=r"The first failure: .*'max_depth' parameter .* Got 0 instead"):
            search(space=space, n_iter=n_iter).fit(*xy)


def test_the_hook_prints_and_evaluates_nothing_without_optuna(monkeypatch, capsys, xy):
    monkeypatch.setitem(sys.modules, "optuna", None)
    driver = search()
    with pytest.raises(IndexError):  # how the framework reports a search without candidates
        driver.fit(*xy)
    assert capsys.readouterr().out == MISSING_OPTUNA + "\n" and driver.study is None


def test_loading_the_module_does_not_import_optuna():
    code = ("import sys; sys.modules['optuna'] = None\n"
            "import trelvo.models.tune.optuna as m\n"
            "from sklearn.tree import DecisionTreeRegressor\n"
            "m.OptunaSearchCV(DecisionTreeRegressor(), {'max_depth': [1]}, None, scoring={})\n"
            "print(sys.modules['optuna'])")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "None"


# -- the tuner ----------------------------------------------------------------------------------


@pytest.mark.parametrize("steps_case, metric", [("regression", "MSE"), ("classification", "AUC")],
                         indirect=["steps_case"])
def test_the_tuner_finds_the_planted_depth(steps_case, metric):
    ds, model = steps_case
    result = ModelTuneOptuna(ds, model).run({"max_depth": DEPTHS}, n_iter=20, sampler_args={"seed": 0})
    table = result.table
    assert list(table.columns) == ["max_depth", metric, metric + "_rank", "mean_fit_time"]
    assert len(table) == 20 and sorted(table.index) == list(range(20))  # repeated settings included
    assert table["max_depth"].iloc[0] == BEST_DEPTH and table[metric + "_rank"].is_monotonic_increasing
    assert table[metric].iloc[0] > 0 and result.inputs["metric"] is None


def test_the_tuner_finds_the_planted_scale_of_a_continuous_parameter(line_data):
    result = ModelTuneOptuna(line_data, scale_model()).run({"scale": st.uniform(0, 4)}, n_iter=30,
                                                          sampler_args={"seed": 0})
    assert result.table["scale"].iloc[0] == pytest.approx(TRUE_SCALE, abs=0.1)
    assert result.table["MSE"].iloc[0] < 0.01


SPACE = {"splitter": ["random", "best"], "max_depth": [3, 1, 2], "min_samples_leaf": st.randint(1, 5)}


@pytest.fixture(scope="module")
def two_metric_result(regression_steps):
    return ModelTuneOptuna(regression_steps, tree_model(False)).run(
        SPACE, n_iter=8, sampler="random", sampler_args={"seed": 1}, metric=("MSE", "R2"), cv=3, random_state=3)


def test_the_result_holds_the_trials_the_ranked_table_and_the_charts(regression_steps, two_metric_result):
    result = two_metric_result
    assert (result.key, result.data, result.model, result.func) == ("model_tune_optuna", regression_steps.name,
                                                                    "tree", None)
    assert result.inputs["error_score"] is np.nan
    assert result.inputs == {"cv": 3, "dataset": "train", "error_score": np.nan, "metric": ("MSE", "R2"),
                             "n_iter": 8, "n_jobs": None, "param_distributions": SPACE, "random_state": 3,
                             "sampler": "random", "sampler_args": {"seed": 1}}
    assert list(result.inputs) == ["cv", "dataset", "error_score", "metric", "n_iter", "n_jobs",
                                   "param_distributions", "random_state", "sampler", "sampler_args"]
    table = result.table
    assert list(table.columns) == ["splitter", "max_depth", "min_samples_leaf", "MSE", "R2", "MSE_rank", "R2_rank",
                                   "mean_fit_time"]
    assert len(result.value["params"]) == 8 and table["MSE_rank"].is_monotonic_increasing
    assert np.allclose(table["MSE"], -result.value["mean_test_MSE"][table.index])
    assert list(result.options) == [(p, m) for p in ("splitter", "max_depth", "min_samples_leaf")
                                    for m in ("MSE", "R2")] + ["parallel"]
    box = result.options[("min_samples_leaf", "R2")]
    assert box["title"]["text"] == "HPO (Optuna Search)" and box["xAxis"][0]["name"] == "min_samples_leaf"
    axes = [(a["name"], a["type"], a.get("data")) for a in result.options["parallel"]["parallelAxis"]]
    assert axes == [("Index", "value", None), ("splitter", "category", ["random", "best"]),
                    ("max_depth", "value", None), ("min_samples_leaf", "value", None),
                    ("MSE", "value", None), ("R2", "value", None)]


SAMPLER_CASES = [
    ("grid", {"search_space": {"scale": [1.25, 1.5, 1.75]}}, "GridSampler"),
    ("random", {"seed": 0}, "RandomSampler"),
    ("tpe", {"seed": 0}, "TPESampler"),
    ("cma-es", {"seed": 0}, "CmaEsSampler"),
    ("gp", {"seed": 0}, "GPSampler"),
    ("qmc", {"seed": 0}, "QMCSampler"),
]


@pytest.fixture
def studies(monkeypatch):
    """The keyword arguments of every study created."""
    made = []
    create = optuna.create_study

    def recording(**kwargs):
        made.append(kwargs)
        return create(**kwargs)

    monkeypatch.setattr(optuna, "create_study", recording)
    return made


@pytest.mark.parametrize("name, args, class_name", SAMPLER_CASES)
def test_each_sampler_name_builds_its_sampler_from_the_arguments(line_data, studies, name, args, class_name):
    result = ModelTuneOptuna(line_data, scale_model()).run({"scale": st.uniform(1, 1)}, n_iter=3, sampler=name,
                                                          sampler_args=args, cv=2)
    (study,) = studies
    assert study["direction"] == "maximize" and type(study["sampler"]).__name__ == class_name
    assert len(result.table) == 3 and result.table["scale"].between(1, 2).all()


@pytest.mark.parametrize("name", ["TPE", "cmaes", "Random", ""])
def test_an_unknown_sampler_stops_the_run_after_the_data_is_read(studies, name):
    ds = StubDataSet()
    with pytest.raises(ValueError, match="Unknown sampler %r" % name):
        ModelTuneOptuna(ds, scale_model()).run({"scale": [1.0]}, sampler=name)
    assert ds.reads == 1 and studies == []


def test_a_sampler_refusing_its_arguments_raises_its_own_error():
    with pytest.raises(TypeError, match="nope"):
        ModelTuneOptuna(StubDataSet(), scale_model()).run({"scale": [1.0]}, sampler_args={"nope": 1})


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"param_distributions": [("max_depth", [1])]}, "param_distributions", "dict", "list"),
    ({"dataset": b"train"}, "dataset", "str", "bytes"),
    ({"n_iter": 10.0}, "n_iter", "int", "float"),
    ({"n_iter": 10.0, "random_state": None}, "n_iter", "int", "float"),  # signature order
    ({"sampler": None}, "sampler", "str", "NoneType"),
    ({"sampler_args": [("seed", 0)]}, "sampler_args", "dict", "list"),
    ({"n_jobs": np.int32(1)}, "n_jobs", "int", "int32"),
    ({"random_state": None}, "random_state", "int", "NoneType"),
    ({"random_state": True}, "random_state", "int", "bool"),
])
def test_typed_arguments_are_refused_before_optuna_is_imported(monkeypatch, capsys, kwargs, name, expected, got):
    monkeypatch.setitem(sys.modules, "optuna", None)
    ds = StubDataSet()
    kwargs = {"param_distributions": {"max_depth": [1]}, **kwargs}
    with pytest.raises(TypeError, match=TYPE_MESSAGE % (name, expected, got)):
        ModelTuneOptuna(ds, tree_model(False)).run(**kwargs)
    assert ds.reads == 0 and capsys.readouterr().out == ""


def test_without_optuna_the_tuner_prints_and_returns_nothing(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "optuna", None)
    ds = StubDataSet()
    assert ModelTuneOptuna(ds, tree_model(False)).run({"max_depth": [1]}, sampler="nope", metric="nope") is None
    assert capsys.readouterr().out == MISSING_OPTUNA + "\n" and ds.reads == 0
    assert MISSING_OPTUNA == 'This API requires optuna. Please run "pip install optuna" in terminal.'


@pytest.mark.parametrize("ds, metric, error, message", [
    (StubDataSet(), "RMSE", KeyError, "Unknown metric 'RMSE'"),
    (StubDataSet(task_type="Ranking"), None, TypeError, "No default metric"),
])
def test_bad_metrics_fail_before_the_data_is_read(ds, metric, error, message):
    with pytest.raises(error, match=message):
        ModelTuneOptuna(ds, tree_model(False)).run({"max_depth": [1]}, metric=metric)
    assert ds.reads == 0


def test_settings_that_always_fail_stay_rows_with_nan_scores_and_their_reason(regression_steps):
    result = ModelTuneOptuna(regression_steps, tree_model(False)).run(
        {"max_depth": [0, BEST_DEPTH, 5]}, n_iter=10, sampler="random", sampler_args={"seed": 0}, cv=3)
    table = result.table
    assert len(table) == 10 and table.columns[-1] == "fit_error"  # every trial is a row
    zero = table["max_depth"] == 0
    assert 0 < zero.sum() < 10
    assert table.loc[zero, "MSE"].isna().all() and table.loc[~zero, "MSE"].notna().all()
    assert table.loc[zero, "fit_error"].str.contains("'max_depth' parameter .* Got 0 instead").all()
    assert table.loc[~zero, "fit_error"].isna().all()
    assert table["max_depth"].iloc[0] == BEST_DEPTH and not zero.iloc[:(~zero).sum()].any()


def test_error_score_reaches_the_search(line_data):
    # Training on 100 rows fails (the second fold); on 150 rows it works.
    error_score = -100.0
    result = ModelTuneOptuna(line_data, scale_model()).run(
        {"fail_below": [120], "scale": [TRUE_SCALE]}, dataset="main", n_iter=2, cv=UNEQUAL_FOLDS,
        error_score=error_score)
    assert result.value["split1_test_MSE"].tolist() == [error_score] * 2
    assert result.table["MSE"].tolist() == [50.0] * 2 and result.inputs["error_score"] is error_score


@pytest.mark.parametrize("error_score, error, message", [
    (np.nan, ValueError, "No trial of the Optuna search completed"),   # every trial scores NaN
    ("raise", ValueError, "ScaleModel needs at least 120 rows"),
])
def test_failed_folds_with_nan_or_raise(line_data, error_score, error, message):
    with pytest.raises(error, match=message):
        ModelTuneOptuna(line_data, scale_model()).run({"fail_below": [120]}, dataset="main", n_iter=2,
                                                      cv=UNEQUAL_FOLDS, error_score=error_score)
