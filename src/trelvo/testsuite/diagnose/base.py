"""The diagnose dispatcher: one table from suite method name to diagnostic test."""

from trelvo.testsuite.base import TestDispatcher, check_test_partitions
from trelvo.testsuite.diagnose.accuracy import AccuracyTable
from trelvo.testsuite.diagnose.equity_cutoffs import EquityCutoffs
from trelvo.testsuite.diagnose.equity_rebin import EquityRebin
from trelvo.testsuite.diagnose.error_explainer import ErrorExplainer
from trelvo.testsuite.diagnose.error_groups import ErrorGroupsTest
from trelvo.testsuite.diagnose.fairness import FairnessTest
from trelvo.testsuite.diagnose.reliability import ReliabilityTest
from trelvo.testsuite.diagnose.residual import ResidualAnalysis
from trelvo.testsuite.diagnose.resilience import ResilienceTest
from trelvo.testsuite.diagnose.robustness import RobustnessTest
from trelvo.testsuite.diagnose.segment_equity import SegmentEquity
from trelvo.testsuite.diagnose.segment_gap import SegmentGap
from trelvo.testsuite.diagnose.segment_interval import SegmentInterval
from trelvo.testsuite.diagnose.segment_noise import SegmentNoise
from trelvo.testsuite.diagnose.segment_score import SegmentScore

__all__ = ["Diagnoser"]


class Diagnoser(TestDispatcher):
    """Runs the single-model diagnostics; built with ``(dataset, model)``."""

    tests = {
        "diagnose_accuracy_table": AccuracyTable,
        "diagnose_residual_analysis": ResidualAnalysis,
        "diagnose_error_explainer": ErrorExplainer,
        "diagnose_error_groups": ErrorGroupsTest,
        "diagnose_robustness": RobustnessTest,
        "diagnose_reliability": ReliabilityTest,
        "diagnose_resilience": ResilienceTest,
        "diagnose_segment_score": SegmentScore,
        "diagnose_segment_gap": SegmentGap,
        "diagnose_segment_interval": SegmentInterval,
        "diagnose_segment_noise": SegmentNoise,
        "diagnose_segment_equity": SegmentEquity,
        "diagnose_fairness": FairnessTest,
        "diagnose_equity_cutoffs": EquityCutoffs,
        "diagnose_equity_rebin": EquityRebin,
    }


def _diagnose_error_explainer(self, xgb_kwargs=None, **kwargs):
    # The suite collects the residual model's settings into one dict; the test
    # takes them as keywords again.
    test = ErrorExplainer(self.dataset, self.model)
    check_test_partitions(test, "diagnose_error_explainer", kwargs)
    return test.run(**kwargs, **(xgb_kwargs or {}))


_diagnose_error_explainer.__name__ = _diagnose_error_explainer.__qualname__ = \
    "diagnose_error_explainer"
_diagnose_error_explainer.__doc__ = ErrorExplainer.run.__doc__
Diagnoser.diagnose_error_explainer = _diagnose_error_explainer
