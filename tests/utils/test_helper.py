import json
import math

import numpy as np
import pytest

from trelvo import exceptions
from trelvo.utils import constants
from trelvo.utils.helper import (NumpyEncoder, add_docs, convert_timestamp_to_datetime,
                                 hash_list_dict, safe_execute)


def test_type_constants_are_plain_distinct_strings():
    values = [constants.NUMERICAL, constants.CATEGORICAL, constants.MIXED, constants.DATE,
              constants.REGRESSION, constants.CLASSIFICATION]
    assert all(type(v) is str for v in values)
    assert len(set(values)) == len(values)
    assert constants.REGRESSION_METRIC_DEFAULT in constants.REGRESSION_METRICS
    assert constants.CLASSIFICATION_METRIC_DEFAULT in constants.CLASSIFICATION_METRICS


@pytest.mark.parametrize("cls", [exceptions.EmptyDataset, exceptions.EmptyModel,
                                 exceptions.ComparisonNotEnable,
                                 exceptions.CorruptedBuiltInDataset,
                                 exceptions.InvalidArgument, exceptions.ModelNotSupported])
def test_exceptions_carry_their_one_message(cls):
    with pytest.raises(cls) as err:
        raise cls("the message")
    assert str(err.value) == "the message" and err.value.args == ("the message",)


def test_add_docs_keeps_behaviour_and_sets_documentation():
    class A:
        def run(self, x, y=2):
            """Original."""
            return x + y

        run = add_docs("Borrowed text.")(run)

    assert A().run(1) == 3 and A().run(x=1, y=5) == 6
    assert A.run.__doc__ == "Borrowed text."
    assert add_docs(None)(lambda: 1).__doc__ is None


def test_safe_execute_returns_default_on_failure_and_passes_results():
    @safe_execute(np.nan)
    def div(a, b=1):
        return a / b

    assert div(4, b=2) == 2
    assert math.isnan(div(1, 0))


def test_hash_list_dict_copies_containers_and_keeps_types():
    original = {"a": [1, (2, [3])], "b": None}
    out = hash_list_dict(original)
    assert out == original and out is not original
    out["a"][1][1].append(4)
    assert original["a"][1][1] == [3]
    assert type(out["a"][1]) is tuple
    assert hash_list_dict(None) is None and hash_list_dict("x") == "x"
    assert type(hash_list_dict(np.int64(3))) is int


def test_convert_timestamp_to_datetime_is_displayable():
    text = convert_timestamp_to_datetime(1_700_000_000_000)
    assert len(text) == 19 and text[4] == "-" and text[13] == ":"


def test_numpy_encoder_writes_plain_json():
    doc = {"a": np.arange(3), "b": np.float32(0.5), "c": np.int64(7), "d": np.bool_(True),
           "e": [np.nan, np.inf, 1.0], "f": np.array([[1.5, np.nan]])}
    text = json.dumps(doc, cls=NumpyEncoder)
    assert "NaN" not in text and "Infinity" not in text
    assert json.loads(text) == {"a": [0, 1, 2], "b": 0.5, "c": 7, "d": True,
                                "e": [None, None, 1.0], "f": [[1.5, None]]}


@pytest.mark.parametrize("array, expected", [
    (np.array([1.0, np.nan, -np.inf], dtype=np.float32), [1.0, None, None]),
    (np.array([[0.5, np.inf], [2.0, 3.0]]), [[0.5, None], [2.0, 3.0]]),
    (np.array([1, 2], dtype=np.uint8), [1, 2]),
    (np.array([True, False]), [True, False]),
    (np.array([1.0, "a", np.nan], dtype=object), [1.0, "a", None]),
    (np.array(["2024-01-02"], dtype="datetime64[D]"), ["2024-01-02"]),
    (np.array(np.nan), None),
])
def test_numpy_encoder_converts_arrays_whole(array, expected):
    assert json.loads(json.dumps({"a": array}, cls=NumpyEncoder)) == {"a": expected}


def test_numpy_encoder_never_rewrites_text_and_writes_strict_json_on_every_path(tmp_path):
    doc = {"labels": ["NaN", "Infinity", "nan"], "NaN": (float("nan"), 1), "x": float("inf")}
    expected = {"labels": ["NaN", "Infinity", "nan"], "NaN": [None, 1], "x": None}
    assert json.loads(json.dumps(doc, cls=NumpyEncoder)) == expected
    assert json.loads(json.dumps(doc, cls=NumpyEncoder, indent=2)) == expected
    path = tmp_path / "doc.json"
    with open(path, "w") as handle:
        json.dump(doc, handle, cls=NumpyEncoder)
    assert json.loads(path.read_text(), parse_constant=pytest.fail) == expected
    assert doc["x"] == float("inf")  # the document itself is left as it was
    with pytest.raises(TypeError):
        json.dumps({"f": len}, cls=NumpyEncoder)
