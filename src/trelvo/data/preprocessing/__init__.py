"""Imputation, scaling and the other preprocessing steps."""
