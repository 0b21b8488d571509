"""The compare dispatcher: one table from suite method name to model comparison."""

from trelvo.testsuite.base import TestDispatcher

__all__ = ["Comparer"]


class Comparer(TestDispatcher):
    """Runs the comparisons; built with ``(dataset, models)``, the list of models to compare.

    Each comparison test is built with the data set and that list.
    """

    tests = {}

    def __init__(self, dataset, models):
        super().__init__(dataset, models)
