"""The data set object and its metadata."""
