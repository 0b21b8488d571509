"""The interpret dispatcher: one table from suite method name to interpreter report.

Building it never looks at the model: a model that cannot be interpreted
fails only when an interpretation is run on it. Each call builds the
interpreter anew — ``model.interpret(dataset)`` for the package's
interpretable models, ``InterpretReLUDNN`` for a wrapped ReLU network,
``InterpretMoeFANOVA`` for a mixture of experts — and
runs the report of the table on it with the call's keywords, once the
partition the report reads has what ``PARTITION_NEEDS`` asks of it.
"""

from trelvo.exceptions import ModelNotSupported
from trelvo.testsuite.base import PartitionNeed, TestDispatcher, check_partitions, run_arguments

__all__ = ["Interpreter", "REPORTS"]

# Suite method -> the interpreter's report.
REPORTS = {
    "get_main_effects": "get_main_effects",
    "get_interactions": "get_interactions",
    "interpret_effects": "run_effects",
    "interpret_ei": "run_ei",
    "interpret_local_ei": "run_local_ei",
    "interpret_coef": "run_coef",
    "interpret_fi": "run_fi",
    "interpret_pointwise_imp": "run_pointwise_imp",
    "interpret_pointwise_linear": "run_pointwise_linear",
    "interpret_llm_summary": "run_llm_summary",
    "interpret_llm_pc": "run_llm_pc",
    "interpret_textmodel_lens": "run_textmodel_lens",
    "interpret_llm_violin": "run_llm_violin",
    "interpret_global_tree": "run_global_tree",
    "interpret_local_tree": "run_local_tree",
    "interpret_local_expertmix_weights": "run_local_expertmix_weights",
    "interpret_effects_expertmix_average": "run_effects_expertmix_average",
    "interpret_expertmix_cluster_analysis": "run_cluster_analysis",
}

# Suite method -> what its report needs of the partition it reads (its "dataset"),
# for the reports that fail without rows or read the target there; the others
# read the features alone, or one sample that ``sample_index`` names.
PARTITION_NEEDS = {
    "interpret_effects": PartitionNeed(rows=1, target=False),
    "interpret_effects_expertmix_average": PartitionNeed(rows=1, target=False),
    "interpret_llm_summary": PartitionNeed(rows=0, target=True),
    "interpret_expertmix_cluster_analysis": PartitionNeed(rows=1, target=True),
}

_EXPERT_MIXTURES = ("TrMoERegressor", "TrMoEClassifier")


def _model_label(model) -> str:
    name = getattr(model, "name", None)
    kind = type(model).__name__
    return "%s (%s)" % (name, kind) if name is not None else kind


class Interpreter(TestDispatcher):
    """Runs the interpretations of inherently interpretable models; built with ``(dataset, model)``."""

    tests = {}

    def interpreter(self):
        """The interpreter of the bound model on the bound data set, built anew."""
        from trelvo.testsuite.interpret.skelvane.base import InterpretReLUDNN, is_relu_network

        if type(self.model).__name__ in _EXPERT_MIXTURES:
            from trelvo.testsuite.interpret.expertmix import InterpretMoeFANOVA

            return InterpretMoeFANOVA(self.dataset, self.model)
        if is_relu_network(self.model):
            return InterpretReLUDNN(model=self.model, dataset=self.dataset)
        interpret = getattr(type(self.model), "interpret", None)
        if interpret is None:
            raise ModelNotSupported(
                "The model %s is not inherently interpretable; the explain methods of the "
                "test suite explain any model." % _model_label(self.model))
        return self.model.interpret(self.dataset)

    def _report(self, method):
        interpreter = self.interpreter()
        report = getattr(interpreter, REPORTS[method], None)
        if report is None:
            raise ModelNotSupported("%s is not available for the model %s."
                                    % (method, _model_label(self.model)))
        return interpreter, report

    def interpret_textmodel_lens(self, dataset="test", feature=None):
        """Profile of one feature across the local linear models; None takes the most important one."""
        interpreter, report = self._report("interpret_textmodel_lens")
        if feature is None:
            X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
            names, importance = interpreter.calculate_fi(X)
            feature = names[max(range(len(names)), key=lambda k: importance[k])]
        return report(dataset=dataset, feature=feature)


def _dispatch(method):
    def call(self, **kwargs):
        _, report = self._report(method)
        need = PARTITION_NEEDS.get(method)
        arguments = run_arguments(report, kwargs) if need is not None else None
        if arguments is not None and isinstance(arguments.get("dataset"), str):
            check_partitions(self.dataset, {arguments["dataset"]: need}, method)
        return report(**kwargs)

    call.__name__ = call.__qualname__ = method
    return call


for _method in REPORTS:
    if not hasattr(Interpreter, _method):
        setattr(Interpreter, _method, _dispatch(_method))
