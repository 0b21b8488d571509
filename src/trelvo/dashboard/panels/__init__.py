"""Dashboard panels and their stylesheet."""
