"""Profiles of piecewise-linear networks."""
