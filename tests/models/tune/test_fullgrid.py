"""The grid-search tuner and what every tuner shares: scorers, result assembly, parallel chart."""

import numpy as np
import pytest
import scipy.stats as st
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV
from sklearn.utils.validation import check_is_fitted

from trelvo.models.tune.fullgrid import ModelTuneFullgrid
from trelvo.models.tune.utils import (METRIC_DICT, assemble_tuning_result, categorical_params,
                                      searched_param_names, visualize_parallel_plot)
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

from .conftest import BEST_DEPTH, DEPTHS, UNEQUAL_FOLDS, StubDataSet, scale_model, tree_model

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.FitFailedWarning",
                                        "ignore:One or more of the test scores are non-finite:UserWarning")

TYPE_MESSAGE = r"Argument '%s' has incorrect type \(expected %s, got %s\)"


@pytest.mark.parametrize("steps_case, metric", [("regression", "MSE"), ("classification", "AUC")],
                         indirect=["steps_case"])
def test_the_grid_finds_the_planted_depth_with_the_default_metric(steps_case, metric):
    ds, model = steps_case
    result = ModelTuneFullgrid(ds, model).run(param_grid={"max_depth": DEPTHS})
    table = result.table
    assert list(table.columns) == ["max_depth", metric, metric + "_rank", "Time"]
    assert table["max_depth"].iloc[0] == BEST_DEPTH and table.index[0] == DEPTHS.index(BEST_DEPTH)
    assert table[metric + "_rank"].iloc[0] == 1 and table[metric + "_rank"].is_monotonic_increasing
    # The table shows the metric itself; the search results keep the scorer's sign.
    sign = -1 if metric == "MSE" else 1
    assert np.allclose(result.value["mean_test_%s" % metric][table.index] * sign, table[metric])
    assert (table[metric] > 0).all() and result.inputs["metric"] is None
    with pytest.raises(NotFittedError):  # only clones are fitted
        check_is_fitted(model.estimator)


GRID = {"max_depth": [3, 1, 2], "splitter": ["random", "best"]}


@pytest.fixture(scope="module")
def two_metric_result(regression_steps):
    return ModelTuneFullgrid(regression_steps, tree_model(False)).run(GRID, metric=["MSE", "R2"], cv=3)


def test_the_result_holds_the_search_results_the_ranked_table_and_the_charts(regression_steps, two_metric_result):
    result = two_metric_result
    assert (result.key, result.data, result.model, result.func) == ("model_tune_fullgrid", regression_steps.name,
                                                                    "tree", None)
    assert list(result.inputs) == ["cv", "dataset", "error_score", "metric", "n_jobs", "param_grid"]
    assert result.inputs["param_grid"] is GRID and result.inputs["cv"] == 3 and np.isnan(result.inputs["error_score"])
    # The same numbers as a bare grid search on the training part.
    X, y, _ = regression_steps.get_X_y_data("train")
    bare = GridSearchCV(tree_model(False), GRID, scoring={"MSE": "neg_mean_squared_error", "R2": "r2"}, cv=3,
                        refit=False).fit(X, y.ravel())
    for key in ("mean_test_MSE", "mean_test_R2", "rank_test_MSE"):
        assert np.allclose(result.value[key], bare.cv_results_[key])
    table = result.table
    assert list(table.columns) == ["max_depth", "splitter", "MSE", "R2", "MSE_rank", "R2_rank", "Time"]
    assert len(table) == 6 and sorted(table.index) == list(range(6))
    assert table.index[0] == int(np.argmin(-result.value["mean_test_MSE"]))  # sorted by the first metric only
    assert table["MSE_rank"].is_monotonic_increasing
    assert np.allclose(table["R2"], result.value["mean_test_R2"][table.index])
    assert np.allclose(table["Time"], result.value["mean_fit_time"][table.index])
    assert list(result.options) == [("max_depth", "MSE"), ("max_depth", "R2"), ("splitter", "MSE"),
                                    ("splitter", "R2"), "parallel"]


@pytest.mark.parametrize("pair, categories", [(("max_depth", "MSE"), ["1", "2", "3"]),
                                              (("splitter", "R2"), ["best", "random"])])
def test_box_plots_show_each_metric_over_each_parameter(two_metric_result, pair, categories):
    box = two_metric_result.options[pair]
    assert box["title"]["text"] == "HPO (Grid Search)" and box["tooltip"]["precision"] == 4
    assert (box["xAxis"][0]["name"], box["yAxis"][0]["name"]) == pair
    assert box["xAxis"][0]["data"] == categories and box["series"][0]["type"] == "boxplot"
    medians = [b[2] for b in box["series"][0]["data"]]
    values = two_metric_result.table
    assert np.allclose(medians, [values.loc[values[pair[0]].astype(str) == c, pair[1]].median() for c in categories])


def test_the_parallel_chart_has_an_axis_per_parameter_and_metric(two_metric_result):
    chart = two_metric_result.options["parallel"]
    axes = [(a["name"], a["type"], a.get("data")) for a in chart["parallelAxis"]]
    assert axes == [("Index", "value", None), ("max_depth", "value", None),
                    ("splitter", "category", ["random", "best"]),  # the grid's order of the strings
                    ("MSE", "value", None), ("R2", "value", None)]
    lines = chart["series"][0]["data"]
    best = two_metric_result.table.index[0]
    assert len(lines) == 6 and lines[-1]["name"] == "Candidate %d" % best  # the best line on top
    assert lines[-1]["value"][0] == best
    assert np.isclose(lines[-1]["value"][3], two_metric_result.table["MSE"].iloc[0])  # a positive error
    vm = chart["visualMap"]
    assert vm["dimension"] == 3 and vm["inRange"]["color"][0] == "#a50026"  # low errors at the hot end


@pytest.mark.parametrize("metric", ["MSE", ["MSE"], ("MSE",)])
def test_a_metric_name_is_a_one_name_list(regression_steps, metric):
    result = ModelTuneFullgrid(regression_steps, tree_model(False)).run({"max_depth": [1, 2]}, metric=metric, cv=2)
    assert list(result.table.columns) == ["max_depth", "MSE", "MSE_rank", "Time"]
    assert result.inputs["metric"] is metric and list(result.options) == [("max_depth", "MSE"), "parallel"]


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"param_grid": [{"max_depth": [1]}]}, "param_grid", "dict", "list"),
    ({"param_grid": [{"max_depth": [1]}], "dataset": 1}, "param_grid", "dict", "list"),  # signature order
    ({"dataset": 1}, "dataset", "str", "int"),
    ({"n_jobs": True}, "n_jobs", "int", "bool"),
    ({"n_jobs": np.int64(1)}, "n_jobs", "int", "int64"),
    ({"n_jobs": 1.0}, "n_jobs", "int", "float"),
])
def test_typed_arguments_are_refused_before_anything_runs(kwargs, name, expected, got):
    ds = StubDataSet()
    kwargs = {"param_grid": {"max_depth": [1]}, **kwargs}
    with pytest.raises(TypeError, match=TYPE_MESSAGE % (name, expected, got)):
        ModelTuneFullgrid(ds, tree_model(False)).run(**kwargs)
    assert ds.reads == 0


@pytest.mark.parametrize("ds, metric, error, message, reads", [
    (StubDataSet(), "RMSE", KeyError, "Unknown metric 'RMSE'", 0),
    (StubDataSet(), ["MSE", "Accuracy"], KeyError, "Unknown metric 'Accuracy'", 0),
    (StubDataSet(task_type="Ranking"), None, TypeError, "No default metric", 0),
    (StubDataSet(values=(np.zeros((4, 1)), np.zeros((4, 1)))), "MSE", ValueError, "not enough values", 1),
])
def test_bad_metrics_and_data_fail_with_clear_errors(ds, metric, error, message, reads):
    with pytest.raises(error, match=message):
        ModelTuneFullgrid(ds, tree_model(False)).run({"max_depth": [1]}, metric=metric)
    assert ds.reads == reads


@pytest.mark.parametrize("error_score, failed_split", [(np.nan, np.nan), (-100.0, -100.0)])
def test_error_score_reaches_the_search(line_data, error_score, failed_split):
    # Training on 100 rows fails (the second fold); on 150 rows it works.
    result = ModelTuneFullgrid(line_data, scale_model()).run(
        {"fail_below": [120], "scale": [1.5]}, dataset="main", cv=UNEQUAL_FOLDS, error_score=error_score)
    value = result.value
    assert value["split0_test_MSE"][0] == pytest.approx(0.0)
    assert np.array_equal(value["split1_test_MSE"], [failed_split], equal_nan=True)
    assert np.array_equal(result.table["MSE"], [-(failed_split / 2)], equal_nan=True)
    assert result.inputs["error_score"] is error_score


def test_error_score_raise_passes_the_fit_error_on(line_data):
    with pytest.raises(ValueError, match="ScaleModel needs at least 120 rows"):
        ModelTuneFullgrid(line_data, scale_model()).run({"fail_below": [120]}, dataset="main", cv=UNEQUAL_FOLDS,
                                                        error_score="raise")


def test_a_setting_that_always_fails_ranks_last_and_the_others_are_scored(regression_steps):
    result = ModelTuneFullgrid(regression_steps, tree_model(False)).run({"max_depth": [0, 2]}, cv=3)
    table = result.table
    assert list(table.index) == [1, 0] and np.isnan(table["MSE"].loc[0]) and table["MSE_rank"].tolist() == [1, 2]
    line = result.options["parallel"]["series"][0]["data"][0]  # drawn first, in grey, cut before the metric
    assert line["name"] == "Candidate 0" and line["value"][-1] is None and "lineStyle" in line


# -- what the tuners share ------------------------------------------------------------------------


def test_metric_dict_scores_every_metric_of_the_package_alike(regression_steps, classification_steps):
    assert list(METRIC_DICT) == REGRESSION_METRICS + CLASSIFICATION_METRICS
    for names, ds, classification in ((REGRESSION_METRICS, regression_steps, False),
                                      (CLASSIFICATION_METRICS, classification_steps, True)):
        X, y, _ = ds.get_X_y_data("test")
        X_train, y_train, _ = ds.get_X_y_data("train")
        model = tree_model(classification).fit(X_train, y_train.ravel())
        for name in names:
            sign, metric, predict = get_scorer_funcs(model, name)
            scorer = METRIC_DICT[name]
            assert scorer._sign == sign
            assert scorer(model, X, y.ravel()) * scorer._sign == pytest.approx(metric(y.ravel(), predict(X)))


@pytest.mark.parametrize("space, categorical", [
    (["a", "b"], True), (("a",), True), ([None], True), ([], True), (["a", None], True),
    ([True, False], False), ([None, 1, 2], False), ([1.5, "a"], False), ([np.int64(1), "a"], False),
    (np.array(["a", "b"]), False), (st.uniform(0, 1), False), ((np.zeros(2), np.ones(2)), True),
])
def test_categorical_parameters_hold_no_numbers(space, categorical):
    out = categorical_params({"p": space, "q": [1, 2]})
    assert list(out) == (["p"] if categorical else [])
    if categorical:
        assert out["p"] is space


def test_searched_parameter_names_keep_underscores_and_skip_other_columns():
    result = {"param_max_depth": np.ma.MaskedArray([1, 2]), "param_w": np.zeros((2, 2)),
              "param_other": np.ma.MaskedArray([1, 2]), "params": [{}, {}], "mean_test_MSE": np.zeros(2)}
    assert searched_param_names(result, {"w": None, "max_depth": None}) == ["max_depth"]


@pytest.fixture(scope="module")
def vector_search(line_data):
    """A grid search whose "scale" values are vectors, as a particle swarm proposes them."""
    X, y, _ = line_data.get_X_y_data("train")
    scales = [np.array([1.0, 1.0]), np.array([0.5, 1.0]), np.array([0.25, 0.5])]  # sums 2, 1.5, 0.75
    return GridSearchCV(scale_model(), {"scale": scales, "fail_below": [0]}, scoring={"MSE": METRIC_DICT["MSE"]},
                        cv=2, refit=False).fit(X, y.ravel()).cv_results_


def test_a_searched_vector_parameter_keeps_its_column_but_gets_no_charts(vector_search):
    space = {"scale": (np.zeros(2), np.ones(2)), "fail_below": [0, 1000]}
    result = assemble_tuning_result(vector_search, param_space=space, metric_list=("MSE",),
                                    scoring={"MSE": METRIC_DICT["MSE"]}, key="model_tune_swarmtune",
                                    title="HPO (PSO Search)", data="d", model="m", inputs={"x": 1},
                                    params_from_results=True)
    assert list(result.table.columns) == ["fail_below", "scale", "MSE", "MSE_rank", "mean_fit_time"]
    assert list(result.table.index) == [1, 0, 2] and np.array_equal(result.table["scale"].iloc[0], [0.5, 1.0])
    assert list(result.options) == [("fail_below", "MSE"), "parallel"]
    assert result.options[("fail_below", "MSE")]["title"]["text"] == "HPO (PSO Search)"
    assert [a["name"] for a in result.options["parallel"]["parallelAxis"]] == ["Index", "fail_below", "MSE"]
    assert (result.key, result.data, result.model, result.inputs) == ("model_tune_swarmtune", "d", "m", {"x": 1})


def test_parallel_chart_reads_masked_parameters_and_unknown_metrics():
    result = {"param_depth": np.ma.MaskedArray([None, 3, 5], dtype=object),
              "param_kind": np.ma.MaskedArray(["x", "y", "x"], mask=[False, False, True], dtype=object),
              "params": [{}, {}, {}], "mean_test_MSE": np.array([-2.0, -1.0, np.nan]),
              "mean_test_custom": np.array([0.1, 0.2, 0.3])}
    chart = visualize_parallel_plot(result, {"kind": ["y", "x"]}, ["MSE", "custom"], index=False)
    axes = [(a["name"], a["type"], a.get("data")) for a in chart["parallelAxis"]]
    assert axes == [("depth", "category", ["3", "5", "None"]), ("kind", "category", ["y", "x", "None"]),
                    ("MSE", "value", None), ("custom", "value", None)]
    # Drawn worst first: the NaN score, then MSE 2, then MSE 1; an unknown metric keeps its sign.
    assert [line["value"] for line in chart["series"][0]["data"]] == [
        [1, 2, None, 0.3], [2, 1, 2.0, 0.1], [0, 0, 1.0, 0.2]]
    assert chart["title"]["text"] == "HPO (Parallel Coordinates)"
