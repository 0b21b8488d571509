"""Functional-ANOVA effect reports and tree readers."""
