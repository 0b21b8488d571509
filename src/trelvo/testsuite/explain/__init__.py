"""Post-hoc explainers."""
