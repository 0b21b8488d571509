"""Charts used by the dashboard."""
