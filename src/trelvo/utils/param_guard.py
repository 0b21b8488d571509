"""Validation of the ``features`` argument that tests take.

``features`` names one column (a str), a slice or interaction of one or two
columns, or a batch of single columns (a tuple whose str elements are the one
or two columns and whose one-name tuples are single columns taken alone), or
is None. ``validate_features`` checks that shape and that every name is a
known column; it returns None or raises, and changes nothing.
"""

from __future__ import annotations

from trelvo.exceptions import InvalidArgument
from trelvo.utils.typecheck import check_types

__all__ = ["validate_features"]


@check_types
def validate_features(features, feature_names: list) -> None:
    """Check ``features`` against the admissible column names ``feature_names``.

    Accepted: None; a name; a tuple of names (at most two) and one-name tuples
    (any number), the empty tuple included. Every refusal raises
    InvalidArgument, except a names list that is not exactly a list and a name
    of a subclass of str, which raise TypeError.
    """

    @check_types
    def is_valid_feature(name: str) -> None:
        if name not in feature_names:
            raise InvalidArgument("Feature '" + name
                                  + "' is not in the provided feature_names list.")

    if features is None:
        return None
    if isinstance(features, str):
        is_valid_feature(features)
        return None
    if isinstance(features, tuple):
        plain_names = []
        for element in features:
            if isinstance(element, str):
                is_valid_feature(element)
                plain_names.append(element)
            elif isinstance(element, tuple):
                if len(element) == 1 and isinstance(element[0], str):
                    is_valid_feature(element[0])
                else:
                    raise InvalidArgument(
                        "Invalid element " + str(element) + " in features tuple. "
                        "Elements must be strings or single-element string tuples.")
            else:
                raise InvalidArgument("Invalid type " + type(element).__name__
                                      + " in features tuple.")
        if len(plain_names) > 2:
            raise InvalidArgument("features tuple must contain 1 or 2 elements.")
        return None
    raise InvalidArgument("features must be a string, tuple, or None.")
