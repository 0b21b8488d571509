"""Global and local explanations of one model, as the linked charts of the explainability panel.

``Explainability(ts, model_name=...)`` works on the data set and model of the
test suite ``ts`` (an ``AuditBench``) and calls the suite's interpret and
explain methods; it computes nothing itself. Two families of operations:

- inherent interpretation (``interpret_*``), through the model's own
  interpreter: the feature importance (a decision tree draws its tree), the
  main effect of one feature, one sample's feature contributions (a decision
  tree draws the sample's path, a ReLU network its local linear model) and its
  local effect importance. For a mixture of experts, ``model_idx`` picks the
  expert whose report is shown;
- post-hoc explanation (``explain_*``), for any model: permutation feature
  importance, the partial dependence of one feature, and LIME and SHAP of one
  sample.

Every operation returns a ``ValidationResult`` whose ``options`` is one chart
configuration of figvane, sized by ``figsize`` (width, height in pixels; the
width may be a CSS text such as "99%"). An importance chart is linked to the
effect chart, whose feature (the most important one, the last bar) is
coloured apart: a click on a bar (reported through the dashboard's click
transport, ``ChartEvents``) computes the effect chart of that bar's feature,
which the click handler returns as HTML. The click registration carries the
``link_id`` given, and the effect chart is drawn with that id as its chart id.
"""

from __future__ import annotations

import html
from typing import Optional, Union

import figvane
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["Explainability", "DECISION_TREES", "EXPERT_MIXTURES", "NO_EFFECT_TEXT"]

DECISION_TREES = ("TrSplittreeRegressor", "TrSplittreeClassifier")
EXPERT_MIXTURES = ("TrMoERegressor", "TrMoEClassifier")

#: What a linked view shows when the interpreter has no effect chart for the clicked feature.
NO_EFFECT_TEXT = "No llm for this feature"

# The bar of the feature whose effect is shown first (the most important one, drawn last).
_SHOWN_BAR = "#ff7f0e"


def _index(value, name: str) -> int:
    """A row or expert index given as an int or a text of digits; at least 0."""
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, got bool" % name)
    if isinstance(value, str):
        text = value.strip()
        if not text.isdigit():
            raise ValueError("%s must be a whole number of at least 0, got %r" % (name, value))
        return int(text)
    if not isinstance(value, int):
        raise TypeError("%s must be an integer, got %s" % (name, type(value).__name__))
    if value < 0:
        raise ValueError("%s must be at least 0, got %d" % (name, value))
    return value


def _size(options: dict, figsize) -> None:
    if figsize is not None:
        width, height = list(figsize)[:2]
        options["figsize"] = {"width": width, "height": height}


class Explainability:
    """Explanations and interpretations of the model of a test suite, as linked charts.

    Parameters
    ----------
    ts : AuditBench
        The test suite whose data set and model are explained; kept as ``ts``.
    model_name : str, default None
        The class name of the model, which decides the inherent reports (decision
        trees, mixtures of experts); None takes that of the suite's model.
    """

    @check_types
    def __init__(self, ts: AuditBench, model_name: Optional[str] = None):
        self.ts = ts
        model = ts.get_model()
        self.model_name = model_name if model_name is not None else type(model).__name__

    # -- what the model is ----------------------------------------------------------------

    def _is_tree(self) -> bool:
        return self.model_name in DECISION_TREES

    def _is_mixture(self) -> bool:
        return self.model_name in EXPERT_MIXTURES

    def _is_relu_network(self) -> bool:
        from trelvo.testsuite.interpret.skelvane.base import is_relu_network

        return is_relu_network(self.ts.get_model())

    def _expert(self, result: ValidationResult, model_idx: int) -> ValidationResult:
        """The report of expert ``model_idx`` (in the model's expert order) of a per-expert result."""
        experts = list(result.options)
        if model_idx >= len(experts):
            raise ValueError("model_idx %d is out of range: the model has %d experts (0 to %d)."
                             % (model_idx, len(experts), len(experts) - 1))
        expert = experts[model_idx]
        inputs = dict(result.inputs or {}, model_idx=model_idx)
        pick = (lambda part: part.get(expert) if isinstance(part, dict) else part)
        return ValidationResult(key=result.key, data=result.data, model=result.model, inputs=inputs,
                                value=pick(result.value), table=pick(result.table),
                                options=result.options[expert])

    def _chart(self, result: ValidationResult, key: str, figsize, **inputs) -> ValidationResult:
        options = result.options
        if not isinstance(options, dict) or "chart_id" not in options:
            raise ValueError("The report %s gave no single chart to show." % result.key)
        _size(options, figsize)
        return ValidationResult(key=key, data=result.data, model=result.model,
                                inputs=dict(inputs), value=result.value, table=result.table,
                                options=options)

    def _link(self, result: ValidationResult, link_id, effect):
        """Register the clicks on the importance bars: a click draws ``effect(feature)``."""

        def linked_view(js_input, py_input):
            feature = js_input.get("selected") if isinstance(js_input, dict) else None
            if not feature:
                return None
            feature = str(feature)
            chart = effect(feature).options
            if chart is None:
                return ('<div class="trelvo-no-effect">%s</div>'
                        % html.escape(NO_EFFECT_TEXT))
            return figvane.figvane_plot(chart, return_html=True, silent=True)

        from figvane.render.local_server.utils import register_event

        options = result.options
        event_id = register_event(type_="click", func=linked_view, link_id=link_id,
                                  additional_info=None, chart_id=options.get("chart_id"))
        options["event"] = {"type": "click", "event_id": event_id, "link_id": link_id}
        bars = options["series"][0]["data"]
        if bars:
            bars[-1].setdefault("itemStyle", {})["color"] = _SHOWN_BAR
        return result

    @staticmethod
    def _effect_id(result: ValidationResult, chart_id) -> ValidationResult:
        if result.options is not None:
            result.options["chart_id"] = chart_id
            result.options["link_id"] = chart_id
        return result

    # -- global, inherent ---------------------------------------------------------------

    @check_types
    def interpret_overall_imp(self, link_id: Optional[str] = None, dataset: str = "test",
                              model_idx: Union[int, str] = 0, figsize: Optional[tuple] = None):
        """Feature importance of the model's own interpretation, linked to its effect charts.

        A decision tree gives its tree chart, which is not linked. A mixture of
        experts gives the importance of expert ``model_idx``.
        """
        model_idx = _index(model_idx, "model_idx")
        inputs = {"dataset": dataset, "model_idx": model_idx}
        if self._is_tree():
            return self._chart(self.ts.interpret_global_tree(), "interpret_overall_imp", figsize,
                               **inputs)
        result = self.ts.interpret_fi(dataset=dataset)
        if self._is_mixture():
            result = self._expert(result, model_idx)
        result = self._chart(result, "interpret_overall_imp", figsize, **inputs)
        return self._link(result, link_id, lambda feature: self.interpret_global_effect(
            chart_id=link_id, model_idx=model_idx, dataset=dataset, defalut_feature=feature,
            figsize=figsize))

    @check_types
    def interpret_global_effect(self, chart_id: Optional[str] = None, model_idx: Union[int, str] = 0,
                                dataset: str = "test", defalut_feature: Optional[str] = None,
                                figsize: Optional[tuple] = None):
        """The main effect of one feature in the model's own interpretation.

        ``defalut_feature`` None takes the most important feature. A ReLU network
        shows the feature across its local linear models; a decision tree has no
        effect chart. Without a chart, the result's ``options`` is None.
        """
        model_idx = _index(model_idx, "model_idx")
        if defalut_feature is None:
            defalut_feature = self._most_important(dataset, model_idx)
        inputs = {"dataset": dataset, "model_idx": model_idx, "feature": defalut_feature}
        if self._is_tree():
            ts = self.ts
            return ValidationResult(key="interpret_global_effect", data=ts.get_dataset().name,
                                    model=ts.get_model().name, inputs=inputs, options=None)
        if self._is_relu_network():
            result = self.ts.interpret_textmodel_lens(feature=defalut_feature, dataset=dataset)
            if result.options is None:
                return ValidationResult(key="interpret_global_effect", data=result.data,
                                        model=result.model, inputs=inputs, value=result.value,
                                        options=None)
        else:
            result = self.ts.interpret_effects(features=defalut_feature, dataset=dataset)
            if self._is_mixture():
                result = self._expert(result, model_idx)
        result = self._chart(result, "interpret_global_effect", figsize, **inputs)
        return self._effect_id(result, chart_id)

    def _most_important(self, dataset, model_idx) -> str:
        result = self.ts.interpret_fi(dataset=dataset)
        if self._is_mixture():
            result = self._expert(result, model_idx)
        return str(result.options["series"][0]["x_value"][-1])

    # -- global, post hoc ---------------------------------------------------------------

    @check_types
    def explain_overall_imp(self, link_id: Optional[str] = None, dataset: str = "test",
                            figsize: Optional[tuple] = None):
        """Permutation feature importance, linked to the partial dependence charts."""
        result = self._chart(self.ts.explain_shuffleimp(dataset=dataset), "explain_overall_imp",
                             figsize, dataset=dataset)
        return self._link(result, link_id, lambda feature: self.explain_gloabl_effect(
            default_feature=feature, chart_id=link_id, dataset=dataset, figsize=figsize))

    @check_types
    def explain_gloabl_effect(self, default_feature: Optional[str] = None,
                              chart_id: Optional[str] = None, dataset: str = "test",
                              figsize: Optional[tuple] = None):
        """Partial dependence of the model on one feature (None: the most important one)."""
        if default_feature is None:
            importance = self.ts.explain_shuffleimp(dataset=dataset)
            default_feature = str(importance.options["series"][0]["x_value"][-1])
        result = self._chart(self.ts.explain_depcurve(features=default_feature, dataset=dataset),
                             "explain_global_effect", figsize, dataset=dataset,
                             feature=default_feature)
        return self._effect_id(result, chart_id)

    # -- local, inherent ------------------------------------------------------------------

    @check_types
    def interpret_pointwise_imp(self, dataset: str = "test", model_idx: Union[int, str] = 0,
                                sample_idx: Union[int, str] = 0, figsize: Optional[tuple] = None):
        """One sample's feature contributions in the model's own interpretation.

        A decision tree gives the sample's path through the tree, a ReLU network
        its local linear model, a mixture of experts the contributions of expert
        ``model_idx``.
        """
        model_idx = _index(model_idx, "model_idx")
        sample = _index(sample_idx, "sample_idx")
        inputs = {"dataset": dataset, "model_idx": model_idx, "sample_idx": sample}
        if self._is_tree():
            result = self.ts.interpret_local_tree(dataset=dataset, sample_index=sample)
        elif self._is_relu_network():
            result = self.ts.interpret_pointwise_linear(dataset=dataset, sample_index=sample)
        else:
            result = self.ts.interpret_pointwise_imp(dataset=dataset, sample_index=sample)
            if self._is_mixture():
                result = self._expert(result, model_idx)
        return self._chart(result, "interpret_pointwise_imp", figsize, **inputs)

    @check_types
    def interpret_local_ei(self, dataset: str = "test", model_idx: Union[int, str] = 0,
                           sample_idx: Union[int, str] = 0, figsize: Optional[tuple] = None):
        """One sample's local effect importance; None for models without effects (trees, ReLU
        networks)."""
        model_idx = _index(model_idx, "model_idx")
        sample = _index(sample_idx, "sample_idx")
        if self._is_tree() or self._is_relu_network():
            return None
        result = self.ts.interpret_local_ei(dataset=dataset, sample_index=sample)
        if self._is_mixture():
            result = self._expert(result, model_idx)
        return self._chart(result, "interpret_local_ei", figsize, dataset=dataset,
                           model_idx=model_idx, sample_idx=sample)

    # -- local, post hoc ------------------------------------------------------------------

    @check_types
    def explain_local_lime(self, dataset: str = "test", sample_idx: Union[int, str] = 0,
                           figsize: Optional[tuple] = None):
        """LIME explanation of one sample."""
        sample = _index(sample_idx, "sample_idx")
        return self._chart(self.ts.explain_lime(dataset=dataset, sample_index=sample),
                           "explain_local_lime", figsize, dataset=dataset, sample_idx=sample)

    @check_types
    def explain_local_shap(self, dataset: str = "test", sample_idx: Union[int, str] = 0,
                           figsize: Optional[tuple] = None):
        """SHAP explanation of one sample."""
        sample = _index(sample_idx, "sample_idx")
        return self._chart(self.ts.explain_shap(dataset=dataset, sample_index=sample),
                           "explain_local_shap", figsize, dataset=dataset, sample_idx=sample)
