import inspect

import mlflow
import pytest

from trelvo.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel
from trelvo.testsuite import audit_bench
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.testsuite.diagnose.base import Diagnoser


class Fake:
    """A dispatcher that records how it was built and called."""

    def __init__(self, registry, kind, dataset, model):
        self.kind, self.args, self.calls = kind, (dataset, model), []
        registry.setdefault(kind, []).append(self)

    def __getattr__(self, name):
        def method(*args, **kwargs):
            assert not args
            result = object()
            self.calls.append((name, kwargs, result))
            return result

        return method


@pytest.fixture
def built(monkeypatch):
    """Replace the four dispatchers by recording fakes; maps kind -> instances built."""
    registry = {}
    for kind in ("Explainer", "Diagnoser", "Interpreter", "Comparer"):
        monkeypatch.setattr(audit_bench, kind,
                            lambda d, m, kind=kind: Fake(registry, kind, d, m))
    return registry


class _Model:
    """A stand-in model: the suite asks only that it can predict."""

    def predict(self, X):
        raise AssertionError("not called")


DS, MODEL = object(), _Model()

pytestmark = pytest.mark.usefixtures("mlflow_store")


@pytest.fixture
def suite(built):
    return AuditBench(DS, MODEL, name="suite")


def last_call(built):
    name, kwargs, result = built["Diagnoser"][-1].calls[-1]
    assert list(kwargs) == sorted(kwargs)
    return name, kwargs, result


# -- forwarding --------------------------------------------------------------------------

@pytest.mark.parametrize("method, args, kwargs, expected", [
    ("diagnose_reliability", (), {},
     {"alpha": 0.1, "max_depth": 5, "random_state": 0, "test_dataset": "test", "test_size": 0.5,
      "train_dataset": "test", "width_threshold": 0.1}),
    ("diagnose_reliability", (), {"alpha": 1, "test_size": 1, "width_threshold": 0},
     {"alpha": 1.0, "test_size": 1.0, "width_threshold": 0.0}),
    ("diagnose_robustness", ("test", 0.2), {}, {"threshold": 0.2, "metric": None}),
    ("diagnose_robustness", (), {"threshold": 1}, {"threshold": 1.0}),
    ("diagnose_error_groups", (), {"alpha": 1, "metric": None},
     {"alpha": 1.0, "metric": None, "noise_level": 0.1, "response_type": "abs_residual"}),
    ("diagnose_accuracy_table", (), {},
     {"metric": None, "test_dataset": "test", "train_dataset": "train"}),
    ("diagnose_error_explainer", (), {"learning_rate": 0.1, "subsample": 0.8},
     {"dataset": "test", "max_depth": 2, "n_estimators": 100,
      "xgb_kwargs": {"learning_rate": 0.1, "subsample": 0.8}}),
    ("diagnose_error_explainer", ("train",), {"n_estimator": 50},
     {"dataset": "train", "n_estimators": 100, "xgb_kwargs": {"n_estimator": 50}}),
    ("diagnose_error_explainer", (), {"xgb_kwargs": {"a": 1}},
     {"xgb_kwargs": {"xgb_kwargs": {"a": 1}}}),
    ("diagnose_residual_analysis", ("x",), {"use_prediction": "yes"},
     {"features": "x", "use_prediction": "yes", "dataset": "test", "sample_size": 2000}),
    ("diagnose_resilience", (), {"metric": None},
     {"alphas": None, "method": "worst-sample", "n_clusters": 10, "random_state": 0}),
    ("diagnose_segment_score", (), {},
     {"bins": 10, "dataset": "test", "features": None, "method": "uniform", "metric": None,
      "n_estimators": 1000, "threshold": None}),
    ("diagnose_segment_score", ("X1", "test", "AUC", "quantile", 5), {"threshold": 1},
     {"features": "X1", "metric": "AUC", "method": "quantile", "bins": 5, "threshold": 1}),
    ("diagnose_segment_gap", ("X1",), {"threshold": "0"},
     {"features": "X1", "train_dataset": "train", "test_dataset": "test", "metric": None,
      "method": "uniform", "bins": 10, "n_estimators": 1000, "threshold": "0"}),
    ("diagnose_segment_interval", (), {"test_size": 1, "alpha": 0},
     {"test_size": 1.0, "alpha": 0.0, "train_dataset": "test", "test_dataset": "test",
      "metric": "width", "max_depth": 5, "random_state": 0}),
    ("diagnose_segment_noise", ("X1", "test", "quantile", 5), {"noise_levels": [0.2]},
     {"features": "X1", "method": "quantile", "bins": 5, "metric": None,
      "noise_levels": [0.2], "n_repeats": 10, "perturb_method": "normal"}),
    ("diagnose_segment_equity", ({},), {"features": ("X1",)},
     {"group_config": {}, "features": ("X1",), "favorable_label": 1, "dataset": "test",
      "metric": None, "bins": 10, "threshold": None}),
    ("diagnose_fairness", ({"g": {"feature": "g", "protected": 0, "reference": 1}},),
     {"threshold": "any"},
     {"group_config": {"g": {"feature": "g", "protected": 0, "reference": 1}},
      "favorable_label": 1, "dataset": "test", "metric": None, "threshold": "any"}),
    ("diagnose_equity_cutoffs", ({},), {"favorable_label": 0},
     {"favorable_label": 0, "metric": None, "performance_metric": None, "proba_cutoff": None}),
    ("diagnose_equity_rebin", ({},), {"binning_features": ("a",)},
     {"binning_features": ("a",), "binning_method": "uniform", "bins": 10, "metric": None}),
])
def test_keywords_are_forwarded_in_alphabetical_order_with_numbers_converted(
        suite, built, method, args, kwargs, expected):
    result = getattr(suite, method)(*args, **kwargs)
    name, forwarded, returned = last_call(built)
    assert name == method and result is returned
    params = list(inspect.signature(getattr(AuditBench, method)).parameters)[1:]
    assert list(forwarded) == sorted(params)
    for key, value in expected.items():
        assert forwarded[key] == value and type(forwarded[key]) is type(value)


def test_arguments_that_are_not_normalised_are_forwarded_as_the_objects_given(suite, built):
    features, levels = ["a", "b"], (0.1, 0.2)
    suite.diagnose_error_groups(perturb_features=features, noise_level=levels)
    _, forwarded, _ = last_call(built)
    assert forwarded["perturb_features"] is features and forwarded["noise_level"] is levels
    metrics, alphas = ["MSE", "R2"], (0.1, 0.2)
    suite.diagnose_accuracy_table(metric=metrics)
    assert last_call(built)[1]["metric"] is metrics
    suite.diagnose_resilience(alphas=alphas)
    assert last_call(built)[1]["alphas"] is alphas


def test_listed_parameters_pass_through_hash_list_dict_in_order(suite, built, monkeypatch):
    seen = []

    def normalise(value):
        seen.append(value)
        return ("normalised", len(seen))

    monkeypatch.setattr(audit_bench, "hash_list_dict", normalise)
    suite.diagnose_robustness(perturb_features=["a"], noise_levels=[0.1, 0.2])
    _, forwarded, _ = last_call(built)
    assert seen == [["a"], [0.1, 0.2]]
    assert forwarded["perturb_features"] == ("normalised", 1)
    assert forwarded["noise_levels"] == ("normalised", 2)
    seen.clear()
    suite.diagnose_robustness()
    assert seen == [None, 0.1]
    seen.clear()
    suite.diagnose_reliability()
    assert seen == []


def test_each_call_reaches_the_dispatcher_of_the_current_binding(suite, built):
    other = object()
    suite.set_dataset(other)
    suite.diagnose_reliability()
    assert built["Diagnoser"][-1].args == (other, MODEL)
    assert built["Diagnoser"][-1].calls and not built["Diagnoser"][0].calls


@pytest.mark.parametrize("method, kwargs, name, expected, got", [
    ("diagnose_robustness", {"threshold": "0.1"}, "threshold", "float", "str"),
    ("diagnose_robustness", {"dataset": None}, "dataset", "str", "NoneType"),
    ("diagnose_robustness", {"dataset": None, "threshold": "x"}, "threshold", "float", "str"),
    ("diagnose_robustness", {"n_repeats": True}, "n_repeats", "int", "bool"),
    ("diagnose_reliability", {"max_depth": 5.0}, "max_depth", "int", "float"),
    ("diagnose_reliability", {"alpha": None}, "alpha", "float", "NoneType"),
    ("diagnose_error_groups", {"n_clusters": 10.0}, "n_clusters", "int", "float"),
    ("diagnose_error_groups", {"metric": ("MSE",)}, "metric", "str", "tuple"),
    ("diagnose_error_groups", {"response_type": None}, "response_type", "str", "NoneType"),
    ("diagnose_accuracy_table", {"train_dataset": None}, "train_dataset", "str", "NoneType"),
    ("diagnose_residual_analysis", {"features": ["a"]}, "features", "str", "list"),
    ("diagnose_residual_analysis", {"sample_size": 2000.0}, "sample_size", "int", "float"),
    ("diagnose_residual_analysis", {"random_state": True}, "random_state", "int", "bool"),
    ("diagnose_resilience", {"alphas": [0.1, 0.2]}, "alphas", "tuple", "list"),
    ("diagnose_resilience", {"n_clusters": 10.0}, "n_clusters", "int", "float"),
    ("diagnose_segment_interval", {"metric": None}, "metric", "str", "NoneType"),
    ("diagnose_segment_noise", {"random_state": None}, "random_state", "int", "NoneType"),
    ("diagnose_fairness", {"group_config": {}, "favorable_label": True}, "favorable_label", "int",
     "bool"),
    ("diagnose_equity_cutoffs", {"group_config": {}, "metric": ("AIR",)}, "metric", "str",
     "tuple"),
    ("diagnose_equity_rebin", {"group_config": {}, "binning_method": None}, "binning_method",
     "str", "NoneType"),
])
def test_type_errors_come_before_the_gate(built, method, kwargs, name, expected, got):
    suite = AuditBench(DS, None, name="suite")  # the gate would raise EmptyModel
    with pytest.raises(TypeError) as err:
        getattr(suite, method)(**kwargs)
    assert str(err.value) == ("Argument '%s' has incorrect type (expected %s, got %s)"
                              % (name, expected, got))
    assert "Diagnoser" not in built


def test_binding_errors_are_ordinary_type_errors(suite, built):
    with pytest.raises(TypeError):
        suite.diagnose_reliability(unknown=1)
    with pytest.raises(TypeError):
        suite.diagnose_error_explainer("train", 50, 3, 7)
    with pytest.raises(TypeError):
        suite.diagnose_reliability(*range(8))
    suite.diagnose_reliability("train", "test", 0.3)
    _, forwarded, _ = last_call(built)
    assert (forwarded["train_dataset"], forwarded["test_size"]) == ("train", 0.3)


@pytest.mark.parametrize("method", sorted(Diagnoser.tests))
def test_documentation_is_the_tests_run_documentation(method):
    assert getattr(AuditBench, method).__doc__ == Diagnoser.tests[method].run.__doc__


# -- gates and binding --------------------------------------------------------------------

@pytest.mark.parametrize("dataset, model, error, message", [
    (None, None, EmptyDataset, audit_bench._EMPTY_DATASET),
    (None, MODEL, EmptyDataset, audit_bench._EMPTY_DATASET),
    (DS, None, EmptyModel, audit_bench._EMPTY_MODEL),
])
def test_validate_gate(built, dataset, model, error, message):
    suite = AuditBench(dataset, model, models=[MODEL], name="suite")
    for method in Diagnoser.tests:
        required = {name: {} for name, p in inspect.signature(getattr(AuditBench, method))
                    .parameters.items() if name != "self" and p.default is p.empty}
        with pytest.raises(error) as err:
            getattr(suite, method)(**required)
        assert str(err.value) == message
    assert "Diagnoser" not in built


def check_compare(suite):
    return suite._AuditBench__check_compare()


def test_dispatchers_follow_the_binding(built):
    suite = AuditBench(DS, MODEL, models=[MODEL], name="suite")
    assert sorted(built) == ["Comparer", "Diagnoser", "Explainer", "Interpreter"]
    assert built["Comparer"][0].args == (DS, [MODEL])
    other = object()
    suite.set_dataset(other)
    assert all(built[kind][-1].args[0] is other for kind in built)
    assert all(len(instances) == 2 for instances in built.values())

    compare_only = AuditBench(DS, models=[], name="suite")
    check_compare(compare_only)  # an empty list enables comparisons
    with pytest.raises(EmptyModel):
        compare_only.diagnose_reliability()

    no_data = AuditBench(models=[MODEL], name="suite")
    with pytest.raises(ComparisonNotEnable, match="compare_models"):
        check_compare(no_data)
    no_data.set_model(MODEL)
    assert no_data.get_model() is MODEL and no_data.get_dataset() is None
    no_data.set_dataset(DS)
    check_compare(no_data)


def test_unsetting_the_data_set_closes_every_gate(built):
    suite = AuditBench(DS, MODEL, models=[MODEL], name="suite")
    suite.set_dataset(None)
    assert suite.get_dataset() is None
    with pytest.raises(EmptyDataset):
        suite.diagnose_reliability()
    with pytest.raises(ComparisonNotEnable):
        check_compare(suite)
    single = AuditBench(DS, MODEL, name="suite")
    with pytest.raises(ComparisonNotEnable, match="compare_models"):
        check_compare(single)


# -- construction ----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"models": (MODEL,)}, "models", "list", "tuple"),
    ({"name": 3}, "name", "str", "int"),
])
def test_construction_checks_run_before_the_store_is_touched(monkeypatch, kwargs, name,
                                                              expected, got):
    def refuse():
        raise AssertionError("the store was contacted")

    monkeypatch.setattr(audit_bench, "open_mlflow_store", refuse)
    with pytest.raises(TypeError) as err:
        AuditBench(DS, MODEL, **kwargs)
    assert str(err.value) == ("Argument '%s' has incorrect type (expected %s, got %s)"
                              % (name, expected, got))


def test_experiments_by_name(built):
    default = AuditBench()
    assert default.name == default.experiment_name == "testsuite"
    assert built == {}
    again = AuditBench()
    assert again.experiment_id == default.experiment_id
    assert mlflow.get_experiment_by_name("testsuite").tags["type"] == audit_bench.TRELVO_TEST_TAG

    first, second = AuditBench(name=None), AuditBench(name=None)
    assert first.name is None
    assert first.experiment_name.startswith("testsuite-") and len(first.experiment_name) == 18
    assert first.experiment_id != second.experiment_id
    assert sorted(AuditBench.list()["Name"]) == sorted(
        ["testsuite", first.experiment_name, second.experiment_name])


@pytest.mark.parametrize("method", sorted(Diagnoser.tests))
def test_parameters_and_defaults_are_those_of_the_test(method):
    def params(func):
        return {name: p.default for name, p in inspect.signature(func).parameters.items()
                if name != "self"}

    suite, test = params(getattr(AuditBench, method)), params(Diagnoser.tests[method].run)
    if method == "diagnose_equity_cutoffs":
        # the suite forwards None, which the test reads as its default count of 20
        assert (suite.pop("proba_cutoff"), test.pop("proba_cutoff")) == (None, 20)
    assert suite == test
