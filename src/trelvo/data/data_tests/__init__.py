"""Tests on the data, such as the drift test."""
