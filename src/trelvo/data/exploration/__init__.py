"""Exploratory analyses of one, two and three features, correlation and embeddings."""
