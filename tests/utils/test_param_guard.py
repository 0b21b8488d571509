import numpy as np
import pytest

from trelvo.exceptions import InvalidArgument
from trelvo.utils.param_guard import validate_features

NAMES = ["a", "b", "c"]


class Name(str):
    pass


def unknown(name):
    return "Feature '%s' is not in the provided feature_names list." % name


SHAPE = "features must be a string, tuple, or None."
COUNT = "features tuple must contain 1 or 2 elements."


def invalid_element(text):
    return ("Invalid element %s in features tuple. Elements must be strings or "
            "single-element string tuples." % text)


@pytest.mark.parametrize("features", [
    None, "a", ("a",), (("a",),), ("a", "b"), (("a",), ("b",)), (("a",), ("b",), ("c",)),
    ("a", ("b",)), ("a", ("b",), "c", ("a",)), (), ("a", "a"),
])
def test_accepted(features):
    assert validate_features(features, NAMES) is None


@pytest.mark.parametrize("features, message", [
    ("z", unknown("z")),
    (("a", ("z",)), unknown("z")),
    (("a", "b", "z"), unknown("z")),          # names are tested before the count
    (("a", "b", "c"), COUNT),
    (("a", ("b",), "b", "c"), COUNT),
    (["a"], SHAPE),
    (123, SHAPE),
    ({"a": 1}, SHAPE),
    (("a", 123), "Invalid type int in features tuple."),
    (("a", None), "Invalid type NoneType in features tuple."),
    (("a", ["b"]), "Invalid type list in features tuple."),
    ((("a", "b"),), invalid_element("('a', 'b')")),
    (((1,),), invalid_element("(1,)")),
    (((),), invalid_element("()")),
])
def test_refused_with_message(features, message):
    with pytest.raises(InvalidArgument) as err:
        validate_features(features, NAMES)
    assert str(err.value) == message


def test_the_first_bad_element_decides():
    with pytest.raises(InvalidArgument, match="Invalid type int"):
        validate_features((1, "z"), NAMES)
    with pytest.raises(InvalidArgument, match=unknown("z")):
        validate_features(("z", 1), NAMES)


@pytest.mark.parametrize("feature_names, got", [
    (("a", "b"), "tuple"), (None, "NoneType"), (np.array(["a"]), "ndarray"),
    (type("Names", (list,), {})(["a"]), "Names"),
])
@pytest.mark.parametrize("features", ["a", None, 123])
def test_feature_names_must_be_exactly_a_list(feature_names, got, features):
    with pytest.raises(TypeError) as err:
        validate_features(features, feature_names)
    assert str(err.value) == (
        "Argument 'feature_names' has incorrect type (expected list, got %s)" % got)


@pytest.mark.parametrize("features", [Name("a"), (Name("a"),), ((Name("a"),),)])
def test_a_name_of_a_str_subclass_is_a_type_error(features):
    with pytest.raises(TypeError, match="expected str, got Name"):
        validate_features(features, NAMES)


def test_keywords_and_nothing_changes():
    names = list(NAMES)
    features = ("a", ("b",))
    assert validate_features(feature_names=names, features=features) is None
    assert names == NAMES and features == ("a", ("b",))


def test_membership_is_by_equality():
    # numpy strings compare equal to the names they hold
    assert validate_features("a", [np.str_("a")]) is None
