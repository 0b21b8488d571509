"""Per-library readers of linear-leaf tree ensembles."""
