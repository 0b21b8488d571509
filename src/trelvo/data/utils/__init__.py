"""Column statistics, type checks and the built-in data loader."""
