"""Linear coefficient reports."""
