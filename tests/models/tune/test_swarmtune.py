import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import FitFailedWarning
from sklearn.model_selection import KFold

from trelvo.models.tune.swarmtune import ModelTunePSO, PSOSearchCV
from trelvo.utils.constants import REGRESSION

from .conftest import BEST_DEPTH, tree_model

W, C1, C2 = 0.9, 0.3, 0.5


class Planted(RegressorMixin, BaseEstimator):
    """Predicts the first column plus an offset that vanishes at a=0.3, b=0.7, max_depth=4, kind="b"."""

    def __init__(self, a=0.0, b=0.0, max_depth=1, kind="a", fail_below=None, name="planted"):
        self.a = a
        self.b = b
        self.max_depth = max_depth
        self.kind = kind
        self.fail_below = fail_below
        self.name = name

    def offset(self):
        return (np.sum((np.asarray(self.a) - 0.3) ** 2) + (self.b - 0.7) ** 2
                + 0.05 * (self.max_depth - 4) ** 2 + 0.5 * (self.kind != "b"))

    def fit(self, X, y, sample_weight=None):
        if self.fail_below is not None and self.b < self.fail_below:
            raise ValueError("planted failure")
        self.fitted_ = True
        return self

    def predict(self, X):
        return np.asarray(X, dtype=float)[:, 0] + self.offset()


def planted_cost(a, b):
    return Planted(a=a, b=b).offset() ** 2


def scorer(nan_below=None):
    """Negated MSE of a Planted model; NaN while the model's ``a`` lies below ``nan_below``."""

    def score(est, X, y):
        if nan_below is not None and est.a < nan_below:
            return np.nan
        return -float(np.mean((est.predict(X) - y) ** 2))

    score._sign = -1
    return score


@pytest.fixture(scope="module")
def data():
    y = np.random.RandomState(3).normal(size=40)
    return np.c_[y, np.zeros(40)], y


AB = {"a": (0.0, 1.0), "b": (0.0, 1.0)}


def search(bounds=AB, **kwargs):
    kwargs.setdefault("scoring", {"MSE": scorer()})
    kwargs.setdefault("refit", False)
    kwargs.setdefault("cv", KFold(2))
    return PSOSearchCV(Planted(), bounds, **kwargs)


def candidates(fitted):
    return [dict(p) for p in fitted.cv_results_["params"]]


# --- layout and decoding -------------------------------------------------------------------------

def test_layout_of_int_categorical_and_vector_parameters():
    s = search({"k": (1, 8), "kind": ["a", "b", "c"], "v": (np.zeros(3), np.ones(3))},
               param_types={"k": "int", "kind": "categorical"})
    assert s.dimensions == 5
    assert [list(i) for i in s.index_list] == [[0], [1], [2, 3, 4]]
    np.testing.assert_array_equal(s.bounds[0], [1, -0.5, 0, 0, 0])
    np.testing.assert_array_equal(s.bounds[1], [8, 2.5, 1, 1, 1])
    assert s.options == {"c1": C1, "c2": C2, "w": W}
    assert s.param_types == {"k": "int", "kind": "categorical"}


@pytest.mark.parametrize("bounds, types, coords, expected", [
    ({"k": (1, 8)}, {"k": "int"}, [2.5, 3.5, 7.9, 9.3, 0.2], [2, 4, 8, 8, 1]),
    ({"c": ["x", "y", "z"]}, {"c": "categorical"}, [-0.7, 0.5, 1.5, 2.5], ["x", "x", "z", "z"]),
    # the top of an even number of choices rounds (halves to even) one past the last index
    ({"c": ["x", "y"]}, {"c": "categorical"}, [1.5, 1.49, 0.51, 9.0], ["y", "y", "y", "y"]),
    ({"c": [None, 3, "s", True]}, {"c": "categorical"}, [3.5, -1.0, 1.2], [True, None, 3]),
    ({"f": (0.0, 2.0)}, None, [-1.0, 0.25, 2.5], [0.0, 0.25, 2.0]),
    ({"f": (np.array([0.0]), np.array([2.0]))}, {}, [0.5], [0.5]),
])
def test_decoding_of_scalar_parameters(bounds, types, coords, expected):
    s = search(bounds, param_types=types)
    decoded = [p[next(iter(bounds))] for p in s._get_params(np.array(coords)[:, None])]
    assert decoded == expected
    assert [type(v) for v in decoded] == [type(v) for v in expected]


def test_decoding_of_vector_parameters_clips_a_copy():
    s = search({"v": (np.zeros(3), np.array([1.0, 2.0, 3.0])), "k": (np.array([1, 1]), np.array([5, 5]))},
               param_types={"k": "int"})
    position = np.array([[-1.0, 1.5, 2.5, 0.4, 9.0]])
    (params,) = s._get_params(position)
    np.testing.assert_array_equal(params["v"], [0.0, 1.5, 2.5])
    np.testing.assert_array_equal(params["k"], [1, 5])
    assert params["k"].dtype.kind == "i"
    np.testing.assert_array_equal(position, [[-1.0, 1.5, 2.5, 0.4, 9.0]])


@pytest.mark.parametrize("bounds, types, error, match", [
    (None, None, TypeError, "param_bounds must be a dict"),
    ({"a": (1,)}, None, IndexError, "must be a pair"),
    ({"a": 3}, None, IndexError, "must be a pair"),
    ({"c": []}, {"c": "categorical"}, IndexError, "no choices"),
    ({"a": (2.0, 1.0)}, None, ValueError, "exceeds its upper bound"),
    ({"a": ("low", 1.0)}, None, ValueError, "must be a number or a numpy array"),
    ({"a": (np.zeros(2), np.ones(3))}, None, ValueError, "same number of elements"),
    ({"a": (0.0, np.inf)}, None, ValueError, "must be finite"),
])
def test_bad_ranges_fail_on_construction(bounds, types, error, match):
    with pytest.raises(error, match=match):
        search(bounds, param_types=types)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"param_types": {"a": "float"}}, KeyError, r"a.{1,3} has the type .{1,3}float"),
    ({"param_types": {"c": "int"}}, KeyError, r"c.{1,3}, which is not in param_bounds"),
    ({"n_iter": 0}, ValueError, "n_iter must be at least 1"),
    ({"n_particles": 0}, ValueError, "n_particles must be at least 1"),
    ({"scoring": None}, ValueError, "'scoring' parameter"),
    ({"scoring": {}}, ValueError, "empty dict"),
    ({"refit": True}, ValueError, "refit"),
])
def test_bad_settings_fail_before_any_candidate(data, kwargs, error, match):
    s = search(**kwargs)
    with pytest.raises(error, match=match):
        s.fit(*data)
    assert not hasattr(s, "cv_results_")


def test_layout_follows_set_params(data):
    s = search({"a": (0.0, 1.0)}, n_iter=2, n_particles=3)
    s.set_params(param_bounds={"a": (5, 9), "kind": ["a", "b"]}, param_types={"a": "int", "kind": "categorical"})
    s.fit(*data)
    assert s.dimensions == 2
    np.testing.assert_array_equal(s.bounds[0], [5, -0.5])
    params = candidates(s)
    assert all(5 <= p["a"] <= 9 and type(p["a"]) is int and p["kind"] in ("a", "b") for p in params)


# --- the search ----------------------------------------------------------------------------------

def reference_search(n_particles, n_iter, seed, lower, upper, cost):
    """The global-best swarm written out in numpy: the candidates it should propose, in order."""
    np.random.seed(seed)
    n, d = n_particles, len(lower)
    pos = np.random.uniform(low=np.tile(lower, (n, 1)), high=np.tile(upper, (n, 1)), size=(n, d))
    vel = np.random.random_sample(size=(n, d))
    pbest, best_pos, best_cost = pos.copy(), None, np.inf
    rows = []
    for _ in range(n_iter):
        costs = []
        for points in (pos, pbest):
            points = np.clip(points, lower, upper)
            rows.extend(points)
            c = np.array([cost(*p) for p in points])
            costs.append(np.where(np.isnan(c), np.inf, c))
        better = costs[0] < costs[1]
        pbest = np.where(better[:, None], pos, pbest)
        pbest_cost = np.where(better, costs[0], costs[1])
        if pbest_cost.min() < best_cost:
            best_cost, best_pos = pbest_cost.min(), pbest[np.argmin(pbest_cost)]
        cognitive = C1 * np.random.uniform(0, 1, (n, d)) * (pbest - pos)
        social = C2 * np.random.uniform(0, 1, (n, d)) * (0.0 if best_pos is None else best_pos - pos)
        vel = W * vel + cognitive + social
        pos = pos + vel
    return np.array(rows)


@pytest.mark.parametrize("nan_below", [None, 0.35, 2.0], ids=["finite", "some-nan", "all-nan"])
def test_swarm_matches_numpy_reference(data, nan_below):
    def cost(a, b):
        return np.nan if nan_below is not None and a < nan_below else planted_cost(a, b)

    s = search(n_iter=4, n_particles=6, random_state=7, scoring={"MSE": scorer(nan_below)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # ranking of NaN scores
        s.fit(*data)
    got = np.array([[p["a"], p["b"]] for p in candidates(s)])
    expected = reference_search(6, 4, 7, np.zeros(2), np.ones(2), cost)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    scores = -s.cv_results_["mean_test_MSE"]
    np.testing.assert_allclose(scores, [cost(*p) for p in got], rtol=1e-9)


def test_rows_per_iteration_and_reproducibility(data):
    first = search(n_iter=2, n_particles=5, random_state=11).fit(*data)
    np.random.seed(0)  # the search reseeds, so other draws in between do not matter
    np.random.rand(3)
    second = search(n_iter=2, n_particles=5, random_state=11).fit(*data)
    rows = candidates(first)
    assert len(rows) == 20
    assert rows[5:10] == rows[0:5]
    assert rows == candidates(second)
    np.testing.assert_array_equal(first.cv_results_["mean_test_MSE"], second.cv_results_["mean_test_MSE"])


PLANTED_BOUNDS = {"b": (0.0, 1.0), "max_depth": (1, 8), "kind": ["a", "b", "c"]}
PLANTED_TYPES = {"max_depth": "int", "kind": "categorical"}


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_swarm_finds_the_planted_optimum(data, seed):
    s = search(PLANTED_BOUNDS, param_types=PLANTED_TYPES, random_state=seed, refit="MSE")
    s.fit(*data)
    assert s.best_params_["max_depth"] == 4 and s.best_params_["kind"] == "b"
    assert abs(s.best_params_["b"] - 0.7) < 0.1
    assert s.best_estimator_.fitted_


@pytest.mark.parametrize("verbose", [0, 1])
def test_iteration_lines(data, capsys, verbose):
    search(n_iter=2, n_particles=2, verbose=verbose).fit(*data)
    lines = capsys.readouterr().out.splitlines()
    if not verbose:
        assert lines == []
    else:
        marks = [i for i, line in enumerate(lines) if line.startswith("PSO iteration")]
        assert [lines[i] for i in marks] == ["PSO iteration 0.", "PSO iteration 1."]
        assert marks[0] == 0 and len(lines) > marks[1] + 1  # each before that iteration's fits


# --- logging of the swarm library ----------------------------------------------------------------

LOGGING_SCRIPT = textwrap.dedent('''
    import io, logging, logging.config, os, sys
    scenario, keep_report = sys.argv[1], sys.argv[2] == "1"
    if keep_report:
        with open("report.log", "w") as f:
            f.write("kept\\n")
    root = logging.getLogger()
    file_handler = logging.FileHandler("mine.log", mode="w")
    stream = io.StringIO()
    root.addHandler(file_handler)
    root.addHandler(logging.StreamHandler(stream))
    root.setLevel(logging.WARNING)
    quiet, loud = logging.getLogger("app.quiet"), logging.getLogger("app.loud")
    quiet.disabled = True
    state = lambda: (list(root.handlers), root.level, quiet.disabled, loud.disabled)
    before = state()

    import numpy as np
    from sklearn.linear_model import Ridge
    from sklearn.metrics import get_scorer
    from trelvo.models.tune import swarmtune
    assert state() == before, state()

    if scenario == "search":
        X = np.random.RandomState(0).rand(30, 2)
        swarmtune.PSOSearchCV(Ridge(), {"alpha": (0.1, 1.0)}, scoring={"r2": get_scorer("r2")}, refit=False,
                              cv=2, n_iter=2, n_particles=2).fit(X, X[:, 0])
        from pyswarms.utils.reporter import Reporter
        with swarmtune._swarm_library_logging():
            Reporter()
    else:  # a reconfiguration the guard does not stop: the state is put back all the same
        with swarmtune._swarm_library_logging():
            logging.config.dictConfig({
                "version": 1, "disable_existing_loggers": True,
                "handlers": {"f": {"class": "logging.FileHandler", "filename": "report.log"}},
                "root": {"handlers": ["f"], "level": "INFO"}})
    assert state() == before, state()

    root.warning("still here")
    if scenario == "search":
        file_handler.flush()
        assert open("mine.log").read() == "still here\\n"  # the user's handlers were never closed
    assert stream.getvalue().endswith("still here\\n")
    if keep_report:
        assert open("report.log").read() == "kept\\n"
    else:
        assert not os.path.exists("report.log")
    print("ok")
''')


@pytest.mark.parametrize("scenario", ["search", "foreign"])
@pytest.mark.parametrize("keep_report", [False, True], ids=["no-report", "report-exists"])
def test_logging_set_up_survives_import_and_search(tmp_path, scenario, keep_report):
    done = subprocess.run([sys.executable, "-c", LOGGING_SCRIPT, scenario, str(int(keep_report))],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "ok"
    assert done.stderr == ""


# --- the tuner -----------------------------------------------------------------------------------

class PlantedData:
    """What the tuner reads of a data set: name, task type and the (X, y, weights) of a part."""

    name = "planted-data"

    def __init__(self, task_type=REGRESSION):
        self.task_type = task_type
        self.reads = []
        self.y = np.random.RandomState(3).normal(size=40)

    def get_X_y_data(self, dataset="train"):
        self.reads.append(dataset)
        return np.c_[self.y, np.zeros(40)], self.y[:, None], np.ones(40)


@pytest.fixture
def tuner():
    return ModelTunePSO(PlantedData(), Planted(name="planted-model"))


def test_tuner_finds_the_planted_optimum(tuner):
    result = tuner.run(PLANTED_BOUNDS, param_types=PLANTED_TYPES, metric="MSE", cv=KFold(2))
    best = result.table.iloc[0]
    assert best["max_depth"] == 4 and best["kind"] == "b" and abs(best["b"] - 0.7) < 0.1
    assert best["MSE_rank"] == 1 and best["MSE"] == result.table["MSE"].min() >= 0
    assert tuner.model.get_params() == Planted(name="planted-model").get_params()
    assert not hasattr(tuner.model, "fitted_")
    assert tuner.dataset.reads == ["train"]


@pytest.mark.parametrize("steps_case", ["regression", "classification"], indirect=True)
def test_tuner_finds_the_best_tree_depth_of_a_data_set(steps_case):
    ds, model = steps_case
    # the initial velocities all point upwards, so the swarm needs a few iterations to come down to depth 2
    result = ModelTunePSO(ds, model).run({"max_depth": (1, 6)}, param_types={"max_depth": "int"}, cv=2)
    assert result.table["max_depth"].iloc[0] == BEST_DEPTH
    assert list(result.options) == [("max_depth", "MSE" if ds.task_type == REGRESSION else "AUC"),
                                    "parallel"]


@pytest.mark.parametrize("metric, metrics", [(None, ["MSE"]), ("MSE", ["MSE"]), (("MAE", "MSE"), ["MAE", "MSE"])])
def test_tuner_result_layout(tuner, metric, metrics):
    bounds = {"b": (0.0, 1.0), "max_depth": (1, 8), "kind": ["a", "b", "c"], "a": (np.zeros(2), np.ones(2))}
    cv = KFold(2)
    result = tuner.run(bounds, param_types=PLANTED_TYPES, dataset="test", n_iter=2, n_particles=5,
                       metric=metric, cv=cv, random_state=4)
    assert (result.key, result.data, result.model, result.func) == (
        "model_tune_swarmtune", "planted-data", "planted-model", None)
    assert list(result.inputs.items()) == [
        ("cv", cv), ("dataset", "test"), ("error_score", np.nan), ("metric", metric), ("n_iter", 2), ("n_jobs", None),
        ("n_particles", 5), ("param_bounds", bounds), ("param_types", PLANTED_TYPES), ("random_state", 4)]
    assert result.inputs["param_bounds"] is bounds and tuner.dataset.reads == ["test"]
    table, value = result.table, result.value
    assert list(table.columns) == (["b", "max_depth", "kind", "a"] + metrics + [m + "_rank" for m in metrics]
                                   + ["mean_fit_time"])
    assert len(table) == 20 and sorted(table.index) == list(range(20))
    assert table[metrics[0] + "_rank"].is_monotonic_increasing
    for m in metrics:  # errors show positive, while the raw results keep the scorer's sign
        np.testing.assert_allclose(table[m], -value["mean_test_%s" % m][table.index])
        assert (table[m] > 0).all()
    assert isinstance(table["a"].iloc[0], np.ndarray)  # a vector parameter: a column but no box plots
    assert list(result.options) == [(p, m) for p in ("b", "max_depth", "kind") for m in metrics] + ["parallel"]
    assert all("chart_id" in chart for chart in result.options.values())
    assert result.options[("max_depth", metrics[0])]["title"]["text"] == "HPO (PSO Search)"


def test_tuner_hands_error_score_to_the_search(tuner):
    tuner.model.set_params(fail_below=0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the failed fits
        result = tuner.run({"b": (0.0, 1.0)}, n_iter=3, n_particles=6, cv=KFold(2))
    failed = result.table["b"] < 0.5
    assert failed.any() and result.table.loc[failed, "MSE"].isna().all()
    assert result.table["MSE"].iloc[0] == result.table["MSE"].min() and result.table["b"].iloc[0] >= 0.5
    with pytest.raises(ValueError, match="planted failure"):
        tuner.run({"b": (0.0, 1.0)}, n_iter=1, n_particles=6, cv=KFold(2), error_score="raise")


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"param_bounds": [("b", (0, 1))]}, "param_bounds", "dict", "list"),
    ({"param_types": [("b", "int")]}, "param_types", "dict", "list"),
    ({"dataset": 1}, "dataset", "str", "int"),
    ({"n_iter": 2.0}, "n_iter", "int", "float"),
    ({"n_iter": True}, "n_iter", "int", "bool"),
    ({"n_particles": np.int64(3)}, "n_particles", "int", "int64"),
    ({"n_jobs": "2"}, "n_jobs", "int", "str"),
    ({"random_state": None}, "random_state", "int", "NoneType"),
    ({"param_bounds": None, "dataset": None}, "param_bounds", "dict", "NoneType"),
])
def test_tuner_refuses_wrong_argument_types(tuner, kwargs, name, expected, got):
    kwargs = {"param_bounds": {"b": (0.0, 1.0)}, **kwargs}
    message = "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    with pytest.raises(TypeError) as caught:
        tuner.run(**kwargs)
    assert str(caught.value) == message
    assert tuner.dataset.reads == []


@pytest.mark.parametrize("task_type, metric, error", [
    (REGRESSION, "RMSE-ish", KeyError), (REGRESSION, ["MSE", "nope"], KeyError), ("Ranking", None, TypeError),
])
def test_tuner_metric_errors_come_before_the_data(task_type, metric, error):
    tuner = ModelTunePSO(PlantedData(task_type), Planted())
    with pytest.raises(error):
        tuner.run({"b": (0.0, 1.0)}, metric=metric)
    assert tuner.dataset.reads == []


# -- batches whose every fit fails -----------------------------------------------------------


def test_a_batch_whose_every_fit_fails_is_recorded_and_the_swarm_goes_on(data):
    # seed 2: the first two batches of two particles and the fourth have b < 0 only
    s = search(bounds={"b": (-1.0, 1.0)}, n_iter=3, n_particles=2, random_state=2)
    s.estimator.set_params(fail_below=0.0)
    with pytest.warns(FitFailedWarning, match="All the 4 fits of this batch failed.*planted failure"):
        s.fit(*data)
    res = s.cv_results_
    b = np.array([p["b"] for p in res["params"]])
    assert len(b) == 12
    failed = b < 0
    assert np.isnan(res["mean_test_MSE"].reshape(-1, 2)).all(axis=1).sum() == 3  # three whole batches
    assert np.isnan(res["mean_test_MSE"][failed]).all() and np.isfinite(res["mean_test_MSE"][~failed]).all()
    assert list(res["fit_error"][failed]) == ["ValueError: planted failure"] * failed.sum()
    assert all(reason is None for reason in res["fit_error"][~failed])
    assert res["rank_test_MSE"][failed].min() > res["rank_test_MSE"][~failed].max()  # failures rank last


def test_the_tuner_lists_failed_candidates_with_their_reason(tuner):
    tuner.model.set_params(fail_below=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the failed fits
        result = tuner.run({"b": (-1.0, 1.0)}, n_iter=3, n_particles=2, cv=KFold(2), random_state=2)
    table = result.table
    assert len(table) == 12 and table.columns[-1] == "fit_error"
    failed = table["b"] < 0
    assert table.loc[failed, "MSE"].isna().all() and table.loc[~failed, "MSE"].notna().all()
    assert (table.loc[failed, "fit_error"] == "ValueError: planted failure").all()
    assert table.loc[~failed, "fit_error"].isna().all() and not failed.iloc[0]


def test_a_search_in_which_every_fit_fails_names_the_first_reason(regression_steps):
    tuner = ModelTunePSO(regression_steps, tree_model(False))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the failed fits and their non-finite scores
        with pytest.raises(ValueError, match=r"Every fit of the particle-swarm search failed \(24 fits of 12 "
                                             r"candidates\); the first failure: .*'max_depth' parameter"):
            tuner.run({"max_depth": (-5, -1)}, param_types={"max_depth": "int"}, n_iter=2, n_particles=3, cv=2)


def test_other_searches_keep_the_frameworks_check(regression_steps):
    from sklearn.model_selection import GridSearchCV
    from sklearn.tree import DecisionTreeRegressor

    X, y, _ = regression_steps.get_X_y_data("train")
    with pytest.raises(ValueError, match="All the 2 fits failed"):
        GridSearchCV(DecisionTreeRegressor(), {"max_depth": [-1]}, cv=2).fit(X, y.ravel())
