"""What every whole-model comparison shares: one single-model run per model, joined by name."""

import inspect

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.compare.accuracy import CompareAccuracyTable
from trelvo.testsuite.compare.error_groups import CompareErrorGroups
from trelvo.testsuite.compare.fairness import CompareFairness
from trelvo.testsuite.compare.reliability import CompareReliability
from trelvo.testsuite.compare.resilience import CompareResilience
from trelvo.testsuite.compare.robustness import CompareRobustness
from trelvo.testsuite.diagnose.accuracy import AccuracyTable
from trelvo.testsuite.diagnose.error_groups import ErrorGroupsTest
from trelvo.testsuite.diagnose.fairness import FairnessTest
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.resilience import ResilienceTest
from trelvo.testsuite.diagnose.robustness import RobustnessTest

from .conftest import Counting

GROUPS = {"gender": {"feature": "gender", "protected": 0, "reference": 1}}

# comparison, its single-model twin, the data fixture, quick settings
CASES = [
    (CompareAccuracyTable, AccuracyTable, "regression", {}),
    (CompareResilience, ResilienceTest, "regression", {}),
    (CompareRobustness, RobustnessTest, "regression", {"n_repeats": 3, "noise_levels": (0.1, 0.2)}),
    (CompareReliability, ReliabilityTest, "regression", {}),
    (CompareErrorGroups, ErrorGroupsTest, "regression", {"n_clusters": 4, "rf_n_estimators": 20}),
    (CompareFairness, FairnessTest, "disparity", {"group_config": GROUPS}),
]
IDS = [case[0].__name__ for case in CASES]

# the run signatures: parameter names and defaults, in order
SIGNATURES = {
    CompareAccuracyTable: [("train_dataset", "train"), ("test_dataset", "test"), ("metric", None)],
    CompareResilience: [("dataset", "test"), ("metric", None), ("method", "worst-sample"),
                        ("alphas", None), ("n_clusters", 10), ("random_state", 0)],
    CompareRobustness: [("dataset", "test"), ("metric", None), ("n_repeats", 10),
                        ("perturb_features", None), ("perturb_method", "normal"),
                        ("noise_levels", 0.1), ("random_state", 0)],
    CompareReliability: [("train_dataset", "test"), ("test_dataset", "test"), ("test_size", 0.5),
                         ("alpha", 0.1), ("max_depth", 5), ("random_state", 0)],
    CompareErrorGroups: [("dataset", "test"), ("response_type", "abs_residual"), ("metric", None),
                         ("n_clusters", 10), ("cluster_method", "pam"), ("sample_size", 2000),
                         ("rf_n_estimators", 100), ("rf_max_depth", 5), ("random_state", 0),
                         ("n_repeats", 10), ("perturb_features", None),
                         ("perturb_method", "normal"), ("noise_level", 0.1), ("alpha", 0.1)],
    CompareFairness: [("group_config", inspect.Parameter.empty), ("favorable_label", 1),
                      ("dataset", "test"), ("metric", None), ("threshold", None)],
}


@pytest.mark.parametrize("compare", list(SIGNATURES), ids=IDS)
def test_run_signatures(compare):
    parameters = list(inspect.signature(compare.run).parameters.values())[1:]
    assert [(p.name, p.default) for p in parameters] == SIGNATURES[compare]
    for section in ("Parameters", "Returns", "Raises", "Examples"):
        assert "\n        %s\n        ---" % section in compare.run.__doc__


@pytest.mark.parametrize("compare, twin, data, kwargs", CASES, ids=IDS)
def test_result_holds_each_single_model_result_under_its_name(request, compare, twin, data,
                                                              kwargs):
    ds, models = request.getfixturevalue(data)
    result = compare(ds, models).run(**kwargs)
    names = [m.name for m in models]
    assert result.key == "compare_" + twin(ds, models[0]).key[len("diagnose_"):]
    assert (result.data, result.model, list(result.value)) == (ds.name, names, names)
    assert result.inputs == {**{name: default for name, default in SIGNATURES[compare]}, **kwargs}
    assert list(result.inputs) == sorted(result.inputs)
    assert result.table.columns.get_level_values(0).unique().tolist() == names
    for name, model in zip(names, models):
        single = twin(ds, model).run(**kwargs)
        assert list(result.value[name]) == list(single.value)
        block = result.table[name].loc[single.table.index, single.table.columns]
        pd.testing.assert_frame_equal(block, single.table, check_names=False,
                                      check_dtype=False)


@pytest.mark.parametrize("compare, twin, data, kwargs", CASES, ids=IDS)
def test_two_models_of_one_name_are_refused_before_any_prediction(request, compare, twin, data,
                                                                  kwargs):
    ds, models = request.getfixturevalue(data)
    twins = [Counting(models[0], "same"), Counting(models[1], "same")]
    with pytest.raises(ValueError, match="both named 'same'"):
        compare(ds, twins).run(**kwargs)
    assert [m.calls for m in twins] == [0, 0]
    with pytest.raises(ValueError, match="at least one model"):
        compare(ds, []).run(**kwargs)


@pytest.mark.parametrize("compare, kwargs, message", [
    (CompareAccuracyTable, {"train_dataset": None}, "'train_dataset' .*expected str, got NoneType"),
    (CompareAccuracyTable, {"test_dataset": 1}, "'test_dataset' .*expected str, got int"),
    (CompareResilience, {"alphas": [0.1, 0.5]}, "'alphas' .*expected tuple, got list"),
    (CompareResilience, {"n_clusters": True}, "'n_clusters' .*expected int, got bool"),
    (CompareResilience, {"method": None}, "'method' .*expected str, got NoneType"),
    (CompareRobustness, {"n_repeats": np.int64(3)}, "'n_repeats' .*expected int, got int64"),
    (CompareRobustness, {"metric": 1}, "'metric' .*expected str, got int"),
    (CompareRobustness, {"threshold": 0.2}, "unexpected keyword argument 'threshold'"),
    (CompareReliability, {"test_size": "0.5"}, "'test_size' .*expected float, got str"),
    (CompareReliability, {"max_depth": True}, "'max_depth' .*expected int, got bool"),
    (CompareReliability, {"width_threshold": 0.1}, "unexpected keyword argument 'width_threshold'"),
    (CompareErrorGroups, {"alpha": None}, "'alpha' .*expected float, got NoneType"),
    (CompareErrorGroups, {"metric": ("MSE",)}, "'metric' .*expected str, got tuple"),
    (CompareErrorGroups, {"sample_size": True}, "'sample_size' .*expected int, got bool"),
    (CompareFairness, {"group_config": GROUPS, "favorable_label": True},
     "'favorable_label' .*expected int, got bool"),
    (CompareFairness, {"group_config": GROUPS, "dataset": None}, "'dataset' .*expected str"),
    (CompareFairness, {}, "missing a required argument: 'group_config'"),
])
def test_wrong_arguments_are_refused_before_any_prediction(regression, compare, kwargs, message):
    ds, models = regression
    counted = [Counting(m, m.name) for m in models]
    with pytest.raises(TypeError, match=message):
        compare(ds, counted).run(**kwargs)
    assert [m.calls for m in counted] == [0, 0]


def test_number_arguments_are_recorded_as_floats(regression):
    ds, models = regression
    result = CompareErrorGroups(ds, models).run(alpha=1, n_clusters=3, rf_n_estimators=10)
    assert type(result.inputs["alpha"]) is float and result.inputs["alpha"] == 1.0
