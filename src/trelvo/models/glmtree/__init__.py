"""The neural tree model."""
