"""Diagnostic tests."""
