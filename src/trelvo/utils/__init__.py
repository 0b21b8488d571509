"""Shared utilities: results, argument checks, constants and helpers."""
