"""Subsampling of data sets."""
