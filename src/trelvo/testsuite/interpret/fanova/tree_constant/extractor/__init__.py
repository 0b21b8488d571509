"""Per-library readers of constant-leaf tree ensembles."""
