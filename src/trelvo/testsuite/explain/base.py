"""The explain dispatcher: one table from suite method name to post-hoc explainer."""

from trelvo.testsuite.base import TestDispatcher

__all__ = ["Explainer"]


class Explainer(TestDispatcher):
    """Runs the post-hoc explanations; built with ``(dataset, model)``."""

    tests = {}
