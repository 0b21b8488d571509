"""Wrappers that give estimators and prediction functions one contract."""
