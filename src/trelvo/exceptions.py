"""Exceptions for the states that callers of the package handle."""

__all__ = [
    "TrelvoError",
    "EmptyDataset",
    "EmptyModel",
    "ComparisonNotEnable",
    "CorruptedBuiltInDataset",
    "InvalidArgument",
    "ModelNotSupported",
]


class TrelvoError(Exception):
    """Base of the package's exceptions; each is built from one message."""

    def __init__(self, message: str = ""):
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class EmptyDataset(TrelvoError):
    """An operation needs a data set and none is set."""


class EmptyModel(TrelvoError):
    """An operation needs a model and none is set."""


class ComparisonNotEnable(TrelvoError):
    """A comparison was requested on a suite that holds a single model."""


class CorruptedBuiltInDataset(TrelvoError):
    """A built-in data file is missing or cannot be read."""


class InvalidArgument(TrelvoError):
    """An argument has an allowed type but an unusable value."""


class ModelNotSupported(TrelvoError):
    """The model does not support the requested operation."""
