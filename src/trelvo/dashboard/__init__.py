"""The notebook dashboard: workspace, panels and report page."""
