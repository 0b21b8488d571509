"""The test suite: diagnostics, comparisons, explanations and interpretations."""
