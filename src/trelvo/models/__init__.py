"""Model wrappers, the model zoo and tuning."""
