"""Readers of trees with linear leaves."""
