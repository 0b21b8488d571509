"""The interpret dispatcher: one table from suite method name to interpretation.

Building it never looks at the model: a model that cannot be interpreted
fails only when an interpretation is run on it.
"""

from trelvo.testsuite.base import TestDispatcher

__all__ = ["Interpreter"]


class Interpreter(TestDispatcher):
    """Runs the interpretations of inherently interpretable models; built with ``(dataset, model)``."""

    tests = {}
