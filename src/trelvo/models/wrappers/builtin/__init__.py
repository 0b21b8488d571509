"""Built-in linear, tree and boosting models."""
