"""Readers of trees with constant leaves."""
