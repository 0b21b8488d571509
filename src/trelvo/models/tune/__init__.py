"""Hyper-parameter tuners."""
