"""The interpret methods of the test suite: forwarding, declared types, gate, documentation."""

import inspect

import pytest

from trelvo.exceptions import EmptyModel
from trelvo.testsuite import audit_bench
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.testsuite.interpret.base import REPORTS
from trelvo.testsuite.interpret.expertmix import InterpretMoeFANOVA
from trelvo.testsuite.interpret.fanova.base import InterpretFANOVA
from trelvo.testsuite.interpret.fanova.overall_imp import GlobalFeatureImportance
from trelvo.testsuite.interpret.fanova.pointwise_imp import LocalFeatureImportance
from trelvo.testsuite.interpret.fanova.pointwise_linear import LocalLinearFeatureImportance
from trelvo.testsuite.interpret.linfit.base import InterpretLinfit
from trelvo.testsuite.interpret.skelvane.base import InterpretReLUDNN
from trelvo.testsuite.interpret.splittree import InterpretSplittree

pytestmark = pytest.mark.usefixtures("mlflow_store")



class _Model:
    """A stand-in model: the suite asks only that it can predict."""

    def predict(self, X):
        raise AssertionError("the forwarding tests never predict")


DS, MODEL = object(), _Model()

SOURCES = {
    "get_main_effects": InterpretFANOVA.get_main_effects,
    "get_interactions": InterpretFANOVA.get_interactions,
    "interpret_effects": InterpretFANOVA.run_effects,
    "interpret_ei": InterpretFANOVA.run_ei,
    "interpret_local_ei": InterpretFANOVA.run_local_ei,
    "interpret_coef": InterpretLinfit.run_coef,
    "interpret_fi": GlobalFeatureImportance.run_fi,
    "interpret_pointwise_imp": LocalFeatureImportance.run_pointwise_imp,
    "interpret_pointwise_linear": LocalLinearFeatureImportance.run_pointwise_linear,
    "interpret_llm_summary": InterpretReLUDNN.run_llm_summary,
    "interpret_llm_pc": InterpretReLUDNN.run_llm_pc,
    "interpret_textmodel_lens": InterpretReLUDNN.run_textmodel_lens,
    "interpret_llm_violin": InterpretReLUDNN.run_llm_violin,
    "interpret_global_tree": InterpretSplittree.run_global_tree,
    "interpret_local_tree": InterpretSplittree.run_local_tree,
    "interpret_local_expertmix_weights": InterpretMoeFANOVA.run_local_expertmix_weights,
    "interpret_effects_expertmix_average": InterpretMoeFANOVA.run_effects_expertmix_average,
    "interpret_expertmix_cluster_analysis": InterpretMoeFANOVA.run_cluster_analysis,
}


class Recorder:
    def __init__(self, dataset, model):
        self.args, self.calls = (dataset, model), []

    def __getattr__(self, name):
        def method(*args, **kwargs):
            assert not args
            self.calls.append((name, kwargs))
            return ("result of", name)

        return method


@pytest.fixture
def recorders(monkeypatch):
    built = []

    def build(dataset, model):
        built.append(Recorder(dataset, model))
        return built[-1]

    monkeypatch.setattr(audit_bench, "Interpreter", build)
    return built


@pytest.fixture
def suite(recorders):
    return AuditBench(DS, MODEL, name="suite")


def test_every_report_has_a_suite_method_in_the_same_order():
    methods = [name for name in vars(AuditBench) if name in REPORTS]
    assert methods == list(REPORTS) == list(SOURCES)


@pytest.mark.parametrize("method, args, kwargs, expected", [
    ("get_main_effects", (), {}, {}),
    ("get_interactions", (), {}, {}),
    ("interpret_effects", (), {}, {"dataset": "test", "features": None, "grid_size": 200}),
    ("interpret_effects", (["a", "b"],), {}, {"dataset": "test", "features": ["a", "b"],
                                              "grid_size": 200}),
    ("interpret_ei", (), {}, {"dataset": "test"}),
    ("interpret_local_ei", (), {"sample_index": -1}, {"dataset": "test", "sample_index": -1}),
    ("interpret_coef", (("a",),), {}, {"features": ("a",)}),
    ("interpret_fi", ("train",), {}, {"dataset": "train"}),
    ("interpret_pointwise_imp", ("train", 3), {}, {"centered": True, "dataset": "train",
                                                   "sample_index": 3}),
    ("interpret_pointwise_linear", (), {"centered": 0}, {"centered": 0, "dataset": "test",
                                                         "sample_index": 0}),
    ("interpret_llm_summary", (), {}, {"dataset": "test"}),
    ("interpret_llm_pc", (), {"dataset": "main"}, {"dataset": "main"}),
    ("interpret_textmodel_lens", (), {}, {"dataset": "test", "feature": None}),
    ("interpret_llm_violin", ("x1",), {}, {"dataset": "test", "feature": "x1"}),
    ("interpret_global_tree", (), {}, {}),
    ("interpret_local_tree", (), {"sample_index": 5}, {"dataset": "test", "sample_index": 5}),
    ("interpret_local_expertmix_weights", (), {"sample_index": 5},
     {"dataset": "test", "sample_index": 5}),
    ("interpret_effects_expertmix_average", (["a", "b"],), {},
     {"dataset": "test", "features": ["a", "b"], "grid_size": 100, "random_state": 0,
      "sample_size": 5000}),
    ("interpret_expertmix_cluster_analysis", (), {"metric": None},
     {"dataset": "test", "metric": None}),
])
def test_keywords_are_forwarded_in_alphabetical_order(suite, recorders, method, args, kwargs,
                                                      expected):
    features = args[0] if method.startswith("interpret_effects") and args else None
    assert getattr(suite, method)(*args, **kwargs) == ("result of", method)
    name, forwarded = recorders[-1].calls[-1]
    assert name == method and forwarded == expected and list(forwarded) == sorted(forwarded)
    if method == "interpret_effects" and features is not None:
        assert forwarded["features"] is not features  # normalised: an equal copy
    elif features is not None:
        assert forwarded["features"] is features  # the expert average normalises nothing


@pytest.mark.parametrize("method, kwargs, name, expected, got", [
    ("interpret_effects", {"grid_size": 200.0}, "grid_size", "int", "float"),
    ("interpret_effects", {"grid_size": True}, "grid_size", "int", "bool"),
    ("interpret_fi", {"dataset": None}, "dataset", "str", "NoneType"),
    ("interpret_ei", {"dataset": None}, "dataset", "str", "NoneType"),
    ("interpret_local_ei", {"dataset": None}, "dataset", "str", "NoneType"),
    ("interpret_textmodel_lens", {"feature": 3}, "feature", "str", "int"),
    ("interpret_local_tree", {"sample_index": True}, "sample_index", "int", "bool"),
    ("interpret_llm_summary", {"dataset": None}, "dataset", "str", "NoneType"),
    ("interpret_effects_expertmix_average", {"features": "a", "sample_size": None},
     "sample_size", "int", "NoneType"),
    ("interpret_local_expertmix_weights", {"sample_index": 1.0}, "sample_index", "int",
     "float"),
])
def test_type_errors_come_before_the_gate(recorders, method, kwargs, name, expected, got):
    suite = AuditBench(DS, None, name="suite")
    with pytest.raises(TypeError) as err:
        getattr(suite, method)(**kwargs)
    assert str(err.value) == ("Argument '%s' has incorrect type (expected %s, got %s)"
                              % (name, expected, got))


@pytest.mark.parametrize("method, args, kwargs", [
    ("get_main_effects", (1,), {}),
    ("get_interactions", (), {"dataset": "test"}),
    ("interpret_global_tree", (), {"dataset": "test"}),
    ("interpret_textmodel_lens", (), {"nllms": 3}),
    ("interpret_effects_expertmix_average", (), {}),
])
def test_bad_calls_are_binding_errors(suite, recorders, method, args, kwargs):
    with pytest.raises(TypeError):
        getattr(suite, method)(*args, **kwargs)
    assert not recorders[-1].calls


def test_the_gate_refuses_a_suite_without_a_model(recorders):
    suite = AuditBench(DS, None, name="suite")
    for method in REPORTS:
        required = {"features": "a"} if method == "interpret_effects_expertmix_average" else {}
        with pytest.raises(EmptyModel):
            getattr(suite, method)(**required)
    assert not recorders


@pytest.mark.parametrize("method", list(SOURCES))
def test_documentation_is_that_of_the_report(method):
    assert getattr(AuditBench, method).__doc__ == SOURCES[method].__doc__
    assert SOURCES[method].__doc__


@pytest.mark.parametrize("method", [m for m in SOURCES if m.startswith("interpret")])
def test_parameters_and_defaults_are_those_of_the_report(method):
    def params(func):
        return {name: p.default for name, p in inspect.signature(func).parameters.items()
                if name != "self"}

    suite, report = params(getattr(AuditBench, method)), params(SOURCES[method])
    if method == "interpret_textmodel_lens":
        assert report.pop("nllms") == 30 and report.pop("feature") is inspect.Parameter.empty
        assert suite.pop("feature") is None
    assert suite == report
