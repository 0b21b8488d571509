"""Metric, fairness and distance helpers and the slicing test base."""
