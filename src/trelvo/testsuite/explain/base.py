"""The explain dispatcher: one table from suite method name to post-hoc explainer."""

from trelvo.testsuite.base import TestDispatcher
from trelvo.testsuite.explain.ale import ALEExplainer
from trelvo.testsuite.explain.depcurve import PDPExplainer
from trelvo.testsuite.explain.interplay import Interplays
from trelvo.testsuite.explain.lime import LIMEExplainer
from trelvo.testsuite.explain.shap import SHAPExplainer
from trelvo.testsuite.explain.shuffleimp import PFIExplainer

__all__ = ["Explainer"]


class Explainer(TestDispatcher):
    """Runs the post-hoc explanations; built with ``(dataset, model)``."""

    tests = {
        "explain_shuffleimp": PFIExplainer,
        "explain_interplay": Interplays,
        "explain_depcurve": PDPExplainer,
        "explain_ale": ALEExplainer,
        "explain_lime": LIMEExplainer,
        "explain_shap": SHAPExplainer,
    }
