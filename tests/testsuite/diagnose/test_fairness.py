"""The fairness test finds a planted disparity between groups."""

import copy

import numpy as np
import pytest

from trelvo.testsuite.audit_bench import AuditBench
from trelvo.testsuite.diagnose.fairness import FairnessTest
from trelvo.testsuite.utils.equity_utils import calculate_metric

from .conftest import BiasedModel, planted_disparity

GROUPS = {"gender": {"feature": "gender", "protected": 0, "reference": 1},
          "coin": {"feature": "coin", "protected": "heads", "reference": "tails"}}


@pytest.fixture(scope="module")
def classification():
    return planted_disparity(), BiasedModel()


@pytest.fixture(scope="module")
def regression():
    return planted_disparity(classification=False), BiasedModel(classification=False)


def test_the_planted_disparity_is_found_and_the_neutral_group_is_not(classification):
    ds, model = classification
    result = FairnessTest(ds, model).run(group_config=GROUPS, threshold=0.8)
    table = result.table
    assert table.index.tolist() == ["AIR"] and table.columns.tolist() == ["gender", "coin"]
    assert table.loc["AIR", "gender"] < 0.5  # the protected side is approved far less often
    assert 0.8 < table.loc["AIR", "coin"] < 1.25
    assert result.value["gender"]["distance"] > 0.4 > 0.15 > result.value["coin"]["distance"]
    assert list(result.options) == ["gender", "coin", "fairness"]
    assert result.inputs == {"dataset": "test", "favorable_label": 1, "group_config": GROUPS,
                             "metric": None, "threshold": 0.8}
    info = result.value["gender"]["data_info"]
    protected = ds.get_protected_data(dataset="test")[:, 0]
    assert info["sample_idx1"] == np.flatnonzero(protected == 0).tolist()
    assert info["sample_idx2"] == np.flatnonzero(protected == 1).tolist()
    assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == (
        "test", "test", "Protected", "Reference")
    title = result.options["gender"]["title"]["text"]
    assert title.startswith("KS = %0.4f; p = " % result.value["gender"]["distance"])
    assert title.endswith(" (gender)")
    bars = result.options["fairness"]
    assert [s["markLine"]["data"] for s in bars["series"] if "markLine" in s] == [[{"yAxis": 0.8}]]


def test_the_drift_test_can_compare_the_two_sides(classification):
    ds, model = classification
    info = FairnessTest(ds, model).run(group_config=GROUPS).value["gender"]["data_info"]
    drift = ds.shift_check_test(**info)
    assert drift.value["Distance_Scores"]["gender"] > 1


def test_regression_defaults_to_smd_with_the_sign_of_the_gap(regression):
    ds, model = regression
    result = FairnessTest(ds, model).run(group_config=GROUPS)
    assert result.table.index.tolist() == ["SMD"] and result.table.loc["SMD", "gender"] < -50
    flipped = FairnessTest(ds, model).run(group_config=GROUPS, favorable_label=0)
    assert flipped.table.loc["SMD", "gender"] == pytest.approx(-result.table.loc["SMD", "gender"])
    assert flipped.value["gender"]["distance"] == result.value["gender"]["distance"]
    assert flipped.options["gender"]["title"] == result.options["gender"]["title"]


@pytest.mark.parametrize("metric", ["PR", "RR", "SMD"])
def test_other_metrics_are_those_of_the_predicted_labels(classification, metric):
    ds, model = classification
    X, y, _ = ds.get_X_y_data(dataset="test")
    result = FairnessTest(ds, model).run(group_config=GROUPS, metric=metric)
    gender = ds.get_protected_data(dataset="test")[:, 0].astype(float)
    want = calculate_metric(metric=metric, y=y.ravel(), prediction=model.predict(X),
                            protected=(gender == 0).astype(float),
                            reference=(gender == 1).astype(float))
    assert result.table.loc[metric, "gender"] == pytest.approx(want)


def test_weight_groups_and_empty_sides(classification):
    ds, model = classification
    config = {"soft": {"by_weights": True, "protected": "w", "reference": "w"},
              "absent": {"feature": "coin", "protected": "edge", "reference": "tails"},
              "gender": GROUPS["gender"]}
    with pytest.warns(UserWarning, match="group 'absent': no row holds the protected value 'edge' "
                                         "of the column 'coin' \\(the test rows of 'coin' hold "):
        result = FairnessTest(ds, model).run(group_config=config)
    soft, absent = result.value["soft"], result.value["absent"]
    assert result.table.loc["AIR", "soft"] == pytest.approx(1.0)
    assert np.isnan(soft["distance"]) and "data_info" not in soft and "soft" not in result.options
    # a side without samples: no distance, a chart of the present side, the other groups kept
    assert np.isnan(result.table.loc["AIR", "absent"]) and np.isnan(absent["distance"])
    lines = [s["name"] for s in result.options["absent"]["series"] if s["type"] == "line"]
    assert lines == ["Reference"] and absent["data_info"]["sample_idx1"] == []
    assert result.table.loc["AIR", "gender"] < 0.5


def test_an_empty_configuration_gives_an_empty_table_and_the_summary_chart(classification):
    ds, model = classification
    result = FairnessTest(ds, model).run(group_config={})
    assert result.value == {} and result.table.shape == (1, 0) and list(result.options) == ["fairness"]


def test_the_callers_configuration_is_left_as_it_was(classification):
    ds, model = classification
    config = {"gender": GROUPS["gender"], "ranged": {"feature": "w", "protected": {"upper": 0.5},
                                                     "reference": {"lower": 0.5}}}
    before = copy.deepcopy(config)
    FairnessTest(ds, model).run(group_config=config)
    assert config == before


@pytest.mark.parametrize("kwargs, error", [
    ({"favorable_label": True}, TypeError),
    ({"dataset": None}, TypeError),
    ({"metric": ("AIR",)}, TypeError),
    ({"metric": "XYZ"}, ValueError),
    ({"group_config": {"fairness": GROUPS["gender"]}}, ValueError),
    ({"group_config": {"g": {"feature": "gender", "protected": {}, "reference": 1}}}, ValueError),
])
def test_bad_arguments(classification, kwargs, error):
    ds, model = classification
    arguments = {"group_config": GROUPS, **kwargs}
    with pytest.raises(error):
        FairnessTest(ds, model).run(**arguments)


@pytest.mark.usefixtures("mlflow_store")
def test_the_suite_runs_the_three_fairness_methods(classification):
    ds, model = classification
    ts = AuditBench(ds, model, name="fairness")
    config = copy.deepcopy(GROUPS)
    fairness = ts.diagnose_fairness(config)
    assert fairness.inputs["group_config"] == GROUPS and fairness.inputs["group_config"] is not config
    cutoffs = ts.diagnose_equity_cutoffs(config)
    assert len(cutoffs.value) == 20 and cutoffs.inputs["proba_cutoff"] is None
    rebin = ts.diagnose_equity_rebin(config, bins=3)
    assert list(rebin.value) == ["x"]
    for result in (fairness, cutoffs, rebin):
        ts.register(result.key, result)
        assert ts.load_registered_test(result.key)["key"] == result.key


def _fairness_numbers(method, result, group):
    """The fairness scores of ``group`` in the result of the suite's ``method``."""
    if method == "diagnose_fairness":
        return result.table.loc[["AIR"], group].to_numpy(dtype=float)
    if method == "diagnose_segment_equity":
        return result.table[group]["AIR"].to_numpy(dtype=float)
    return result.table["Fairness"][group].to_numpy(dtype=float)


@pytest.mark.parametrize("method, extra", [
    ("diagnose_fairness", {}), ("diagnose_equity_cutoffs", {}), ("diagnose_equity_rebin", {}),
    ("diagnose_segment_equity", {"features": "x"}),
])
def test_a_category_of_no_row_is_an_empty_side_and_the_run_goes_on(classification, mlflow_store,
                                                                    method, extra):
    ds, model = classification
    config = {"absent": {"feature": "coin", "protected": "edge", "reference": "tails"},
              "gender": GROUPS["gender"]}
    with pytest.warns(UserWarning, match="group 'absent': no row holds the protected value 'edge'"):
        result = getattr(AuditBench(ds, model), method)(group_config=config, **extra)
    assert np.isnan(_fairness_numbers(method, result, "absent")).all()
    gender = _fairness_numbers(method, result, "gender")
    assert np.isfinite(gender).any() and np.nanmin(gender) < 0.8  # the planted disparity
