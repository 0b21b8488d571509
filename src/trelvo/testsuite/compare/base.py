"""The compare dispatcher: one table from suite method name to model comparison."""

from trelvo.testsuite.base import TestDispatcher
from trelvo.testsuite.compare.accuracy import CompareAccuracyTable
from trelvo.testsuite.compare.error_groups import CompareErrorGroups
from trelvo.testsuite.compare.fairness import CompareFairness
from trelvo.testsuite.compare.reliability import CompareReliability
from trelvo.testsuite.compare.resilience import CompareResilience
from trelvo.testsuite.compare.robustness import CompareRobustness
from trelvo.testsuite.compare.segment_equity import CompareSegmentEquity
from trelvo.testsuite.compare.segment_gap import CompareSegmentGap
from trelvo.testsuite.compare.segment_interval import CompareSegmentInterval
from trelvo.testsuite.compare.segment_noise import CompareSegmentNoise
from trelvo.testsuite.compare.segment_score import CompareSegmentScore

__all__ = ["Comparer"]


class Comparer(TestDispatcher):
    """Runs the comparisons; built with ``(dataset, models)``, the list of models to compare.

    Each comparison test is built with the data set and that list.
    """

    tests = {
        "compare_accuracy_table": CompareAccuracyTable,
        "compare_robustness": CompareRobustness,
        "compare_reliability": CompareReliability,
        "compare_resilience": CompareResilience,
        "compare_error_groups": CompareErrorGroups,
        "compare_fairness": CompareFairness,
        "compare_segment_score": CompareSegmentScore,
        "compare_segment_gap": CompareSegmentGap,
        "compare_segment_interval": CompareSegmentInterval,
        "compare_segment_noise": CompareSegmentNoise,
        "compare_segment_equity": CompareSegmentEquity,
    }

    def __init__(self, dataset, models):
        super().__init__(dataset, models)
