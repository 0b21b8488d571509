import pytest

from trelvo.testsuite.base import TestDispatcher
from trelvo.testsuite.compare.base import Comparer
from trelvo.testsuite.diagnose.base import Diagnoser
from trelvo.testsuite.explain.base import Explainer
from trelvo.testsuite.interpret.base import Interpreter


class Recorder:
    """A test that records how it was built and run."""

    runs = []

    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model

    def run(self, alpha=0.1, dataset="test"):
        """Recorder documentation."""
        out = object()
        Recorder.runs.append((self.dataset, self.model, alpha, dataset, out))
        return out


class Family(TestDispatcher):
    tests = {"diagnose_recorded": Recorder}


def test_a_row_is_a_method_that_builds_the_test_and_runs_it_with_keywords():
    Recorder.runs.clear()
    ds, model = object(), object()
    family = Family(ds, model)
    first = family.diagnose_recorded(alpha=0.5)
    second = family.diagnose_recorded(dataset="train")
    assert [run[:4] for run in Recorder.runs] == [(ds, model, 0.5, "test"),
                                                 (ds, model, 0.1, "train")]
    assert first is Recorder.runs[0][4] and second is Recorder.runs[1][4]
    assert Family.diagnose_recorded.__doc__ == Recorder.run.__doc__
    with pytest.raises(TypeError):
        family.diagnose_recorded(0.5)  # keywords only
    with pytest.raises(AttributeError):
        family.diagnose_unknown()


def test_the_diagnose_table_names_each_test_by_its_result_key():
    assert len(Diagnoser.tests) >= 3
    for name, test_class in Diagnoser.tests.items():
        assert test_class(None, None).key == name
        assert getattr(Diagnoser, name).__doc__ == test_class.run.__doc__


def test_comparer_builds_tests_on_the_list_of_models_itself():
    class Compared(Comparer):
        tests = {"compare_recorded": Recorder}

    Recorder.runs.clear()
    models = [object(), object()]
    Compared("ds", models).compare_recorded()
    assert Recorder.runs[0][1] is models


@pytest.mark.parametrize("dispatcher", [Explainer, Diagnoser, Interpreter, Comparer])
def test_construction_never_looks_at_the_binding(dispatcher):
    dispatcher("not a data set", "a model that cannot be interpreted")
