"""trelvo: build, test, explain and register machine-learning models on tabular data."""

__version__ = "0.1.0"

__all__ = ["__version__"]
