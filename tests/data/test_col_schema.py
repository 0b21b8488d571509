import json
import os
import subprocess
import sys
import textwrap
from collections import OrderedDict
from pathlib import Path

import numpy as np
import pytest

from trelvo.data.col_schema import DataColSchema, Feature
from trelvo.utils.constants import (CATEGORICAL, CLASSIFICATION, DATE, MIXED, NUMERICAL,
                                    REGRESSION)
from trelvo.utils.helper import NumpyEncoder

ROLES = ("target", "sample_weight", "prediction", "prediction_proba")
FLAGS = ("active",) + ROLES
SETTERS = {
    "target": "set_target_feature",
    "sample_weight": "set_sample_weight",
    "prediction": "set_prediction",
    "prediction_proba": "set_prediction_proba",
}
NAME_PROPS = {
    "target": "target_feature_name",
    "sample_weight": "sample_weight_name",
    "prediction": "prediction_name",
    "prediction_proba": "prediction_proba_name",
}


def type_message(name, expected, got):
    return "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


def conflict_message(held, new):
    return ("This feature is already assigned to be %s.Please reset %s to be None or another "
            "feature before setting it as %s feature." % (held, held, new))


def record(id, name, type=NUMERICAL, **flags):
    out = {"id": id, "name": name, "type": type, "active": True}
    out.update({role: False for role in ROLES})
    out.update(flags)
    return out


def flags_of(feature):
    return {flag: feature.to_dict()[flag] for flag in FLAGS}


def write_json(path, document):
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(document, handle, cls=NumpyEncoder, ensure_ascii=False)
    return path


class StrSub(str):
    pass


@pytest.fixture
def schema():
    """Columns a (numerical), b (categorical), w (numerical) and target y (numerical)."""
    return DataColSchema(feature_names=["a", "b", "w", "y"],
                         feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL, NUMERICAL])


# ---------------------------------------------------------------------------
# Feature
# ---------------------------------------------------------------------------

class TestFeatureConstruction:
    def test_defaults_and_dict_form(self):
        f = Feature(0, "age", NUMERICAL)
        assert f.is_active() is True
        assert f.is_feature() is True and f.is_numerical() is True
        assert not any(getattr(f, "is_" + role)() for role in ROLES)
        d = f.to_dict()
        assert list(d) == ["id", "name", "type", "active", "target", "sample_weight",
                           "prediction", "prediction_proba"]
        assert list(d.values()) == [0, "age", NUMERICAL, True, False, False, False, False]

    def test_dict_form_is_new_and_rebuilds_the_record(self):
        f = Feature(3, "x", CATEGORICAL, active=False, target=True, prediction=True)
        assert f.to_dict(light=False) == f.to_dict() == f.to_dict(False)
        assert f.to_dict() is not f.to_dict()
        assert Feature(**f.to_dict()).to_dict() == f.to_dict()

    def test_light_is_tested_for_truth(self):
        class NoTruth:
            def __bool__(self):
                raise RuntimeError("no truth value")

        with pytest.raises(RuntimeError, match="no truth value"):
            Feature(0, "a", NUMERICAL).to_dict(NoTruth())

    def test_keyword_construction(self):
        f = Feature(name="n", type=MIXED, id=7, sample_weight=True)
        assert (f.id, f.name, f.type, f.is_sample_weight()) == (7, "n", MIXED, True)

    @pytest.mark.parametrize("args, name, expected, got", [
        ((True, "a", NUMERICAL), "id", "int", "bool"),
        ((None, "a", NUMERICAL), "id", "int", "NoneType"),
        ((np.int64(0), "a", NUMERICAL), "id", "int", "int64"),
        ((0.0, "a", NUMERICAL), "id", "int", "float"),
        ((0, None, NUMERICAL), "name", "str", "NoneType"),
        ((0, StrSub("a"), NUMERICAL), "name", "str", "StrSub"),
        ((0, 1, NUMERICAL), "name", "str", "int"),
        ((0, "a", None), "type", "str", "NoneType"),
        ((0, "a", np.str_(NUMERICAL)), "type", "str", "str_"),
        # checked in the order id, name, type
        ((None, None, None), "id", "int", "NoneType"),
        ((0, None, None), "name", "str", "NoneType"),
    ])
    def test_wrong_types_are_refused(self, args, name, expected, got):
        with pytest.raises(TypeError) as err:
            Feature(*args)
        assert str(err.value) == type_message(name, expected, got)

    @pytest.mark.parametrize("args, kwargs", [
        ((0, "a"), {}),
        ((0, "a", NUMERICAL, True, False, False, False, False, "extra"), {}),
        ((0, "a", NUMERICAL), {"colour": "red"}),
        ((0, "a", NUMERICAL), {"id": 1}),
    ])
    def test_wrong_arguments_are_refused(self, args, kwargs):
        with pytest.raises(TypeError):
            Feature(*args, **kwargs)

    def test_flags_are_stored_as_given(self):
        f = Feature(0, "a", NUMERICAL, active=0, target="no")
        assert f.is_active() == 0 and type(f.is_active()) is int
        assert f.to_dict()["active"] == 0 and f.to_dict()["target"] == "no"
        assert f.is_feature() is False

    @pytest.mark.parametrize("flags, expected", [
        ({"active": 1}, True),
        ({"active": 1, "target": 0, "prediction": 0}, True),
        ({"active": 1, "prediction_proba": 1}, False),
        ({"active": None}, False),
    ])
    def test_is_feature_always_gives_a_bool(self, flags, expected):
        assert Feature(0, "a", NUMERICAL, **flags).is_feature() is expected

    def test_identity_fields_are_read_only(self):
        f = Feature(0, "a", NUMERICAL)
        for field, value in (("id", 1), ("name", "b"), ("type", CATEGORICAL)):
            with pytest.raises(AttributeError):
                setattr(f, field, value)
        assert (f.id, f.name, f.type) == (0, "a", NUMERICAL)

    def test_records_have_no_equality_of_their_own(self):
        assert Feature(0, "a", NUMERICAL) != Feature(0, "a", NUMERICAL)


class TestFeatureType:
    @pytest.mark.parametrize("value, predicate", [
        (NUMERICAL, "is_numerical"), (CATEGORICAL, "is_categorical"), (MIXED, "is_mixed"),
    ])
    def test_accepted_types(self, value, predicate):
        f = Feature(0, "d", DATE)
        f.set_type(value)
        assert f.type == value
        for other in ("is_numerical", "is_categorical", "is_mixed"):
            assert getattr(f, other)() is (other == predicate)

    def test_any_string_at_construction_answers_no_type(self):
        f = Feature(0, "d", DATE)
        assert (f.is_numerical(), f.is_categorical(), f.is_mixed()) == (False, False, False)
        assert Feature(0, "x", NUMERICAL.upper() + "!").is_numerical() is False

    @pytest.mark.parametrize("value", [DATE, "", NUMERICAL + " "])
    def test_other_strings_are_refused_and_type_kept(self, value):
        f = Feature(0, "a", CATEGORICAL)
        with pytest.raises(ValueError) as err:
            f.set_type(value)
        assert str(err.value) == "Invalid feature type, must be numerical or categorical"
        assert f.type == CATEGORICAL

    @pytest.mark.parametrize("value, got", [(5, "int"), (None, "NoneType"),
                                            (StrSub(NUMERICAL), "StrSub")])
    def test_non_strings_are_refused(self, value, got):
        f = Feature(0, "a", CATEGORICAL)
        with pytest.raises(TypeError) as err:
            f.set_type(value)
        assert str(err.value) == type_message("type_value", "str", got)
        assert f.type == CATEGORICAL


class TestFeatureMutators:
    @pytest.mark.parametrize("start, calls, expected", [
        ({"active": False}, ["set_as_target"], {"active": True, "target": True}),
        ({}, ["set_as_target", "remove_as_target"], {"active": True}),
        ({"target": True}, ["deactivate"], {"active": False, "target": True}),
        ({}, ["set_as_target", "set_as_prediction"],
         {"active": True, "target": True, "prediction": True}),
        ({"active": False, "target": True, "sample_weight": True, "prediction": True,
          "prediction_proba": True}, ["remove_all_tags"], {"active": False}),
        ({"active": False}, ["set_as_sample_weight"], {"active": True, "sample_weight": True}),
        ({"active": False}, ["set_as_prediction"], {"active": True, "prediction": True}),
        ({"active": False}, ["set_as_prediction_proba"],
         {"active": True, "prediction_proba": True}),
        ({"active": False, "sample_weight": True}, ["remove_as_sample_weight"],
         {"active": False}),
        ({"active": False, "prediction": True}, ["remove_as_prediction"], {"active": False}),
        ({"active": False, "prediction_proba": True}, ["remove_as_prediction_proba"],
         {"active": False}),
        ({"active": 0}, ["activate"], {"active": True}),
        ({"active": 1}, ["deactivate", "activate", "deactivate"], {"active": False}),
    ])
    def test_mutators_touch_only_their_fields(self, start, calls, expected):
        f = Feature(0, "a", NUMERICAL, **start)
        for call in calls:
            assert getattr(f, call)() is None
        want = {flag: False for flag in FLAGS}
        want.update(expected)
        assert flags_of(f) == want
        assert (f.id, f.name, f.type) == (0, "a", NUMERICAL)

    def test_mutators_store_booleans(self):
        f = Feature(0, "a", NUMERICAL, active=0, target=1)
        f.remove_as_target()
        f.activate()
        assert f.is_active() is True and f.is_target() is False

    @pytest.mark.parametrize("method", ["set_as_target", "activate", "remove_all_tags",
                                        "is_feature", "is_active"])
    def test_methods_take_no_arguments(self, method):
        with pytest.raises(TypeError):
            getattr(Feature(0, "a", NUMERICAL), method)(True)


# ---------------------------------------------------------------------------
# DataColSchema: construction and views
# ---------------------------------------------------------------------------

class TestSchemaFromNames:
    def test_basic_layout(self):
        s = DataColSchema(feature_names=["a", "b", "y"],
                          feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL])
        assert [s.get_feature(n).id for n in ("a", "b", "y")] == [0, 1, 2]
        assert s.target_feature_name == "y" and s.has_target()
        assert s.task_type == REGRESSION and s.is_regression() and not s.is_classification()
        assert s.feature_names == ["a", "b"]
        assert s.feature_indices == [0, 1]
        assert s.feature_types == [NUMERICAL, CATEGORICAL]
        assert s.target_feature_index == 2 and s.target_feature_type == NUMERICAL
        assert s.all_feature_names == ["a", "b", "y"]
        assert s.all_feature_types == [NUMERICAL, CATEGORICAL, NUMERICAL]
        assert s.version == 1
        assert s.get_feature("y").is_target() and s.get_feature("y").is_active()

    @pytest.mark.parametrize("last_type, task_arg, expected", [
        (NUMERICAL, CLASSIFICATION, REGRESSION),
        (CATEGORICAL, REGRESSION, CLASSIFICATION),
        (CATEGORICAL, None, CLASSIFICATION),
        (MIXED, REGRESSION, REGRESSION),
        (MIXED, None, None),
        (DATE, "custom", "custom"),
    ])
    def test_task_type_follows_last_type(self, last_type, task_arg, expected):
        s = DataColSchema(feature_names=["a", "y"], feature_types=[NUMERICAL, last_type],
                          task_type=task_arg)
        assert s.task_type == expected
        assert s.is_classification() is (expected == CLASSIFICATION)

    def test_positional_arguments_in_order(self):
        s = DataColSchema("n", "d", None, ["a", "y"], [NUMERICAL, CATEGORICAL], {"k": 1},
                          [0], [1], [2], [3], [4], None, 5)
        assert (s.name, s.description, s.tags, s.version) == ("n", "d", {"k": 1}, 5)
        assert (s.raw_train_idx, s.raw_test_idx, s.inactive_sample_idx,
                s.inactive_sample_idx_train, s.inactive_sample_idx_test) == (
            [0], [1], [2], [3], [4])
        assert s.task_type == CLASSIFICATION

    def test_index_and_tags_are_stored_as_given(self):
        idx, tags = np.arange(5), {"a": [1]}
        s = DataColSchema(feature_names=["y"], feature_types=[NUMERICAL], train_idx=idx,
                          tags=tags, inactive_sample_idx_test=(1, 2))
        assert s.raw_train_idx is idx and s.tags is tags
        assert s.inactive_sample_idx_test == (1, 2)

    @pytest.mark.parametrize("kwargs, name", [
        ({}, "feature_names"),
        ({"feature_names": ["a"]}, "feature_types"),
        ({"feature_types": [NUMERICAL]}, "feature_names"),
    ])
    def test_missing_lists_are_refused(self, kwargs, name):
        with pytest.raises(TypeError) as err:
            DataColSchema(**kwargs)
        assert str(err.value) == type_message(name, "list", "NoneType")

    def test_empty_lists_cannot_make_a_schema(self):
        with pytest.raises(IndexError):
            DataColSchema(feature_names=[], feature_types=[])

    def test_repeated_name(self):
        s = DataColSchema(feature_names=["a", "b", "a", "y"],
                          feature_types=[NUMERICAL, NUMERICAL, CATEGORICAL, NUMERICAL])
        assert s.all_feature_names == ["a", "b", "y"]
        assert (s.get_feature("a").id, s.get_feature("a").type) == (2, CATEGORICAL)

    def test_short_type_list_fails_on_the_target(self):
        with pytest.raises(ValueError, match="^Invalid feature name$"):
            DataColSchema(feature_names=["a", "b", "y"], feature_types=[NUMERICAL, NUMERICAL])

    def test_longer_type_list_is_cut(self):
        s = DataColSchema(feature_names=["a", "y"],
                          feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL])
        assert s.all_feature_names == ["a", "y"] and s.task_type == CLASSIFICATION

    def test_last_name_none_leaves_no_target(self):
        s = DataColSchema(feature_names=["a", None], feature_types=[NUMERICAL, NUMERICAL],
                          task_type="given")
        assert not s.has_target() and s.target_feature_name is None
        assert s.task_type == "given"
        assert s.all_feature_names == ["a", None]
        assert s.get_feature("a").is_feature()

    def test_names_that_are_not_strings(self):
        s = DataColSchema(feature_names=[1, 2.5, "y"], feature_types=[NUMERICAL, MIXED, 3])
        assert s.all_feature_names == [1, 2.5, "y"]
        assert [f.name for f in s.features.values()] == ["1", "2.5", "y"]
        assert s.features[1].type == NUMERICAL and s.get_feature("y").type == "3"
        with pytest.raises(TypeError) as err:
            s.get_feature(1)
        assert str(err.value) == type_message("name", "str", "int")

    def test_last_name_refused_by_target_setter(self):
        with pytest.raises(TypeError) as err:
            DataColSchema(feature_names=["a", 2], feature_types=[NUMERICAL, NUMERICAL])
        assert str(err.value) == type_message("feature", "str", "int")

    def test_features_take_precedence_but_lists_are_checked(self):
        s = DataColSchema(features={"z": record(0, "z")}, feature_names=["a", "y"],
                          feature_types=[NUMERICAL, NUMERICAL])
        assert s.all_feature_names == ["z"] and not s.has_target()
        with pytest.raises(TypeError, match="feature_names"):
            DataColSchema(features={}, feature_names="ay")


class TestSchemaArgumentTypes:
    @pytest.mark.parametrize("kwargs, name, expected, got", [
        ({"name": 1}, "name", "str", "int"),
        ({"name": StrSub("n")}, "name", "str", "StrSub"),
        ({"description": b"d"}, "description", "str", "bytes"),
        ({"features": [("a", record(0, "a"))]}, "features", "dict", "list"),
        ({"features": OrderedDict()}, "features", "dict", "OrderedDict"),
        ({"feature_names": ("a",)}, "feature_names", "list", "tuple"),
        ({"feature_names": ["a"], "feature_types": NUMERICAL}, "feature_types", "list", "str"),
        ({"tags": OrderedDict()}, "tags", "dict", "OrderedDict"),
        ({"task_type": 1}, "task_type", "str", "int"),
        ({"version": True}, "version", "int", "bool"),
        ({"version": 1.0}, "version", "int", "float"),
        ({"version": np.int32(1)}, "version", "int", "int32"),
    ])
    def test_refused(self, kwargs, name, expected, got):
        with pytest.raises(TypeError) as err:
            DataColSchema(**kwargs)
        assert str(err.value) == type_message(name, expected, got)

    def test_none_is_accepted_for_version(self):
        s = DataColSchema(feature_names=["y"], feature_types=[NUMERICAL], version=None)
        assert s.version is None

    @pytest.mark.parametrize("args, kwargs", [
        ((None,) * 14, {}),
        ((), {"feature_names": ["y"], "feature_types": [NUMERICAL], "colour": 1}),
    ])
    def test_wrong_arguments(self, args, kwargs):
        with pytest.raises(TypeError):
            DataColSchema(*args, **kwargs)


class TestSchemaFromDict:
    def test_roles_are_taken_from_flags(self):
        features = {
            "a": record(0, "a", CATEGORICAL, active=False),
            "w": record(1, "w", sample_weight=True),
            "p": record(2, "p", prediction=True),
            "q": record(3, "q", prediction_proba=True),
            "y": record(4, "y", CATEGORICAL, target=True),
        }
        s = DataColSchema(features=features, task_type=REGRESSION)
        assert (s.target_feature_name, s.sample_weight_name, s.prediction_name,
                s.prediction_proba_name) == ("y", "w", "p", "q")
        assert s.has_sample_weight() and s.has_prediction() and s.has_prediction_proba()
        # the task type is the stored keyword, not derived from the target
        assert s.task_type == REGRESSION
        assert s.sample_weight_index == 1 and s.target_feature_index == 4
        assert s.feature_names == [] and not s.has_features()
        assert s.features_to_dict() == features

    def test_records_become_new_features(self):
        features = {"a": record(5, "a", active=0)}
        s = DataColSchema(features=features)
        f = s.get_feature("a")
        assert isinstance(f, Feature) and f.id == 5 and f.is_active() == 0
        features["a"]["id"] = 9
        assert s.get_feature("a").id == 5

    def test_last_flagged_record_wins(self):
        s = DataColSchema(features={"y1": record(0, "y1", target=True),
                                    "y2": record(1, "y2", target=True)})
        assert s.target_feature_name == "y2"
        assert s.get_feature("y1").is_target() and s.get_feature("y2").is_target()

    def test_key_differs_from_record_name(self):
        s = DataColSchema(features={"key": record(0, "inner")})
        assert s.get_feature("key").name == "inner"
        with pytest.raises(ValueError, match="^Invalid feature name$"):
            s.get_feature("inner")

    @pytest.mark.parametrize("role", ROLES)
    def test_missing_role_key(self, role):
        rec = record(0, "a")
        del rec[role]
        with pytest.raises(KeyError, match=role):
            DataColSchema(features={"a": rec})

    @pytest.mark.parametrize("change", [
        {"colour": "red"},
        {"id": None},
        {"id": True},
        {"name": 3},
        {"type": None},
    ])
    def test_bad_records(self, change):
        rec = record(0, "a")
        rec.update(change)
        with pytest.raises(TypeError):
            DataColSchema(features={"a": rec})

    @pytest.mark.parametrize("field", ["id", "name", "type"])
    def test_record_without_identity_field(self, field):
        rec = record(0, "a")
        del rec[field]
        with pytest.raises(TypeError):
            DataColSchema(features={"a": rec})

    def test_empty_features(self):
        s = DataColSchema(features={}, task_type=CLASSIFICATION)
        for view in ("all_feature_names", "all_feature_types", "feature_names",
                     "feature_types", "feature_indices", "feature_names_numerical",
                     "feature_names_categorical", "feature_names_mixed"):
            assert getattr(s, view) == []
        assert not s.has_target() and not s.has_features()
        assert s.task_type == CLASSIFICATION

    def test_non_string_role_holder_fails_the_result_check(self):
        s = DataColSchema(features={7: record(0, "7", target=True)})
        with pytest.raises(TypeError, match=r"expected str, got int"):
            s.target_feature_name


class TestSchemaViews:
    @pytest.fixture
    def mixed_schema(self):
        return DataColSchema(features={
            "n1": record(0, "n1", NUMERICAL),
            "c1": record(1, "c1", CATEGORICAL),
            "m1": record(2, "m1", MIXED),
            "d1": record(3, "d1", DATE),
            "off": record(4, "off", NUMERICAL, active=False),
            "w": record(5, "w", NUMERICAL, sample_weight=True),
            "p": record(6, "p", CATEGORICAL, prediction=True),
            "q": record(7, "q", MIXED, prediction_proba=True),
            "y": record(8, "y", NUMERICAL, target=True),
        })

    def test_lists(self, mixed_schema):
        s = mixed_schema
        assert s.feature_names == ["n1", "c1", "m1", "d1"]
        assert s.feature_types == [NUMERICAL, CATEGORICAL, MIXED, DATE]
        assert s.feature_indices == [0, 1, 2, 3]
        assert s.feature_names_numerical == ["n1"]
        assert s.feature_names_categorical == ["c1"]
        assert s.feature_names_mixed == ["m1"]
        assert s.all_feature_names == ["n1", "c1", "m1", "d1", "off", "w", "p", "q", "y"]
        assert len(s.all_feature_types) == 9

    def test_lists_are_new_and_follow_changes(self, mixed_schema):
        s = mixed_schema
        names = s.feature_names
        names.append("junk")
        assert s.feature_names == ["n1", "c1", "m1", "d1"]
        s.get_feature("off").activate()
        assert s.feature_names_numerical == ["n1", "off"]

    def test_get_feature_is_live(self, schema):
        schema.get_feature("a").deactivate()
        assert schema.feature_names == ["b", "w"]
        assert schema.get_feature("a") is schema.features["a"]

    def test_features_dict_is_live(self, schema):
        schema.features["new"] = Feature(9, "new", MIXED)
        assert schema.feature_names_mixed == ["new"]
        assert schema.get_feature("new").id == 9
        assert schema.all_feature_names[-1] == "new"

    @pytest.mark.parametrize("value, error", [
        ("nope", ValueError), ("A", ValueError), (1, TypeError), (None, TypeError),
        (np.str_("a"), TypeError),
    ])
    def test_lookup_failures(self, schema, value, error):
        with pytest.raises(error):
            schema.get_feature(value)
        with pytest.raises(error):
            schema._validate_feature_name_(value)

    def test_validate_name(self, schema):
        assert schema._validate_feature_name_("a") is None
        with pytest.raises(ValueError) as err:
            schema._validate_feature_name_("zz")
        assert str(err.value) == "Invalid feature name"

    def test_missing_roles(self, schema):
        schema.set_target_feature(None)
        assert schema.sample_weight_index is None
        assert schema.sample_weight_name is None
        for prop in ("target_feature_index", "target_feature_type"):
            with pytest.raises(TypeError) as err:
                getattr(schema, prop)
            assert str(err.value) == type_message("name", "str", "NoneType")

    def test_no_task_type(self):
        s = DataColSchema(features={})
        assert s.task_type is None
        assert s.is_regression() is False and s.is_classification() is False


# ---------------------------------------------------------------------------
# DataColSchema: setters
# ---------------------------------------------------------------------------

class TestPlainSetters:
    @pytest.mark.parametrize("method, prop, value", [
        ("set_name", "name", "credit"),
        ("set_version", "version", 4),
        ("set_description", "description", "a description"),
        ("set_tags", "tags", {"nested": {"x": [1]}}),
        ("set_task_type", "task_type", "anything"),
        ("set_train_idx", "raw_train_idx", np.arange(3)),
        ("set_test_idx", "raw_test_idx", [4, 5]),
        ("set_inactive_sample_idx", "inactive_sample_idx", (1,)),
        ("set_inactive_sample_idx_train", "inactive_sample_idx_train", np.array([], int)),
        ("set_inactive_sample_idx_test", "inactive_sample_idx_test", [9]),
        ("set_train_idx", "raw_train_idx", None),
    ])
    def test_stored_as_given(self, schema, method, prop, value):
        before = schema.to_dict()
        assert getattr(schema, method)(value) is None
        assert getattr(schema, prop) is value
        after = schema.to_dict()
        changed = {k for k in before if not _same(before[k], after[k])}
        assert changed <= {prop.replace("raw_", "")}

    @pytest.mark.parametrize("method, value, name, expected, got", [
        ("set_name", None, "name", "str", "NoneType"),
        ("set_version", True, "version", "int", "bool"),
        ("set_version", None, "version", "int", "NoneType"),
        ("set_description", 3, "description", "str", "int"),
        ("set_tags", OrderedDict(), "tags", "dict", "OrderedDict"),
        ("set_tags", None, "tags", "dict", "NoneType"),
        ("set_task_type", None, "task", "str", "NoneType"),
    ])
    def test_refused(self, schema, method, value, name, expected, got):
        before = schema.to_dict()
        with pytest.raises(TypeError) as err:
            getattr(schema, method)(value)
        assert str(err.value) == type_message(name, expected, got)
        assert schema.to_dict() == before

    def test_task_type_setter_does_not_touch_columns(self, schema):
        schema.set_task_type(CLASSIFICATION)
        assert schema.is_classification() and schema.target_feature_name == "y"


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return a is b
    return a == b


class TestTargetSetter:
    @pytest.mark.parametrize("new_type, expected", [
        (NUMERICAL, REGRESSION), (CATEGORICAL, CLASSIFICATION), (MIXED, "before"),
        (DATE, "before"),
    ])
    def test_moving_the_target(self, new_type, expected):
        s = DataColSchema(features={"x": record(0, "x", target=True),
                                    "z": record(1, "z", new_type, active=False)},
                          task_type="before")
        s.set_target_feature("z")
        assert not s.get_feature("x").is_target() and s.get_feature("x").is_active()
        assert s.get_feature("z").is_target() and s.get_feature("z").is_active() is True
        assert s.target_feature_name == "z" and s.task_type == expected
        assert s.feature_names == ["x"]

    def test_same_name_keeps_target(self, schema):
        schema.set_target_feature("y")
        assert schema.target_feature_name == "y" and schema.get_feature("y").is_target()

    def test_none_empties_target(self, schema):
        schema.set_target_feature(None)
        assert not schema.has_target() and schema.target_feature_name is None
        assert not schema.get_feature("y").is_target()
        assert schema.task_type == REGRESSION
        assert "y" in schema.feature_names

    @pytest.mark.parametrize("value, got", [(1, "int"), (np.str_("y"), "str_"),
                                            (["y"], "list")])
    def test_refused_argument(self, schema, value, got):
        with pytest.raises(TypeError) as err:
            schema.set_target_feature(value)
        assert str(err.value) == type_message("feature", "str", got)
        assert schema.target_feature_name == "y"

    def test_argument_is_required(self, schema):
        with pytest.raises(TypeError):
            schema.set_target_feature()
        with pytest.raises(TypeError):
            schema.set_target_feature("a", "b")


class TestRoleRefusals:
    """A refused role setter leaves every role as it was."""

    @pytest.mark.parametrize("new, held", [
        (new, held) for new in ROLES for held in ROLES if held != new
    ])
    def test_conflict_message_and_nothing_changes(self, new, held):
        s = DataColSchema(features={"old": record(0, "old", **{new: True}),
                                    "c": record(1, "c", active=False, **{held: True})},
                          task_type="kept")
        before = s.to_dict()
        with pytest.raises(ValueError) as err:
            getattr(s, SETTERS[new])("c")
        assert str(err.value) == conflict_message(held, new)
        assert s.to_dict() == before
        assert getattr(s, NAME_PROPS[new]) == "old"
        assert getattr(s, NAME_PROPS[held]) == "c"

    @pytest.mark.parametrize("new, flags, held", [
        ("target", {"prediction": True, "sample_weight": True}, "prediction"),
        ("target", {"prediction_proba": True, "sample_weight": True}, "prediction_proba"),
        ("sample_weight", {"target": True, "prediction_proba": True}, "prediction_proba"),
        ("prediction", {"target": True, "sample_weight": True}, "sample_weight"),
        ("prediction", {"target": True, "prediction_proba": True}, "prediction_proba"),
        ("prediction_proba", {"sample_weight": True, "prediction": True}, "prediction"),
        ("prediction_proba", {"target": True, "sample_weight": True}, "sample_weight"),
    ])
    def test_first_conflict_in_order_decides(self, new, flags, held):
        s = DataColSchema(features={"c": record(0, "c", **flags)})
        with pytest.raises(ValueError) as err:
            getattr(s, SETTERS[new])("c")
        assert str(err.value) == conflict_message(held, new)

    def test_target_on_sample_weight_column(self, schema):
        schema.set_sample_weight("w")
        with pytest.raises(ValueError) as err:
            schema.set_target_feature("w")
        assert str(err.value) == conflict_message("sample_weight", "target")
        assert schema.has_target() and schema.target_feature_name == "y"
        assert schema.get_feature("y").is_target()
        assert schema.sample_weight_name == "w" and schema.get_feature("w").is_sample_weight()
        assert not schema.get_feature("w").is_target()

    @pytest.mark.parametrize("role", ROLES)
    def test_unknown_name_keeps_holder(self, role):
        s = DataColSchema(features={"h": record(0, "h", **{role: True})})
        with pytest.raises(ValueError) as err:
            getattr(s, SETTERS[role])("missing")
        assert str(err.value) == "Invalid feature name"
        assert getattr(s, NAME_PROPS[role]) == "h"
        assert getattr(s.get_feature("h"), "is_" + role)()

    def test_double_role_column_keeps_its_role_when_refused(self):
        s = DataColSchema(features={"c": record(0, "c", target=True, sample_weight=True)})
        with pytest.raises(ValueError):
            s.set_target_feature("c")
        assert s.target_feature_name == "c" and s.get_feature("c").is_target()


class TestOtherRoleSetters:
    @pytest.mark.parametrize("role", ["sample_weight", "prediction", "prediction_proba"])
    def test_moving_a_role(self, schema, role):
        setter, prop = getattr(schema, SETTERS[role]), NAME_PROPS[role]
        schema.get_feature("b").deactivate()
        setter("w")
        assert getattr(schema, prop) == "w"
        assert schema.feature_names == ["a"]
        setter("b")
        w, b = schema.get_feature("w"), schema.get_feature("b")
        assert not getattr(w, "is_" + role)() and w.is_active() and w.is_feature()
        assert getattr(b, "is_" + role)() and b.is_active() is True and not b.is_feature()
        assert getattr(schema, prop) == "b"
        assert schema.feature_names == ["a", "w"]
        assert schema.task_type == REGRESSION
        setter(None)
        assert getattr(schema, prop) is None and not getattr(b, "is_" + role)()
        assert b.is_active() is True

    def test_sample_weight_index_follows(self, schema):
        schema.set_sample_weight("w")
        assert schema.has_sample_weight() and schema.sample_weight_index == 2
        schema.set_sample_weight(None)
        assert not schema.has_sample_weight() and schema.sample_weight_index is None

    def test_roles_never_change_task_type(self):
        s = DataColSchema(features={"c": record(0, "c", CATEGORICAL),
                                    "n": record(1, "n", NUMERICAL)}, task_type="t")
        s.set_prediction("c")
        s.set_prediction_proba("n")
        assert s.task_type == "t"
        s.set_prediction(None)
        s.set_sample_weight("c")
        assert s.task_type == "t"

    def test_dict_built_duplicate_flag_keeps_earlier_flag(self):
        s = DataColSchema(features={"y1": record(0, "y1", target=True),
                                    "y2": record(1, "y2", target=True),
                                    "z": record(2, "z")})
        s.set_target_feature("z")
        assert not s.get_feature("y2").is_target()
        assert s.get_feature("y1").is_target()
        assert s.target_feature_name == "z"

    def test_holder_removed_from_live_dict_can_be_released(self, schema):
        del schema.features["y"]
        schema.set_target_feature(None)
        assert not schema.has_target()
        schema.set_target_feature("a")
        assert schema.target_feature_name == "a"


class TestActivity:
    def test_set_active_features(self, schema):
        schema.set_active_features(["a", "ghost"])
        assert [schema.get_feature(n).is_active() for n in ("a", "b", "w", "y")] == [
            True, False, False, False]
        assert schema.target_feature_name == "y" and schema.has_target()
        assert schema.get_feature("y").is_target()
        assert schema.feature_names == ["a"]
        schema.set_active_features(["b", "y"])
        assert schema.feature_names == ["b"] and schema.get_feature("y").is_active()

    @pytest.mark.parametrize("value, got", [(("a",), "tuple"), ("a", "str"),
                                            (None, "NoneType"), ({"a"}, "set")])
    def test_set_active_features_needs_a_list(self, schema, value, got):
        schema.get_feature("b").deactivate()
        with pytest.raises(TypeError) as err:
            schema.set_active_features(value)
        assert str(err.value) == type_message("features", "list", got)
        assert schema.feature_names == ["a", "w"]

    @pytest.mark.parametrize("features", [["a", "ghost"], ("a",)])
    def test_set_inactive_features(self, schema, features):
        schema.get_feature("w").deactivate()
        schema.set_inactive_features(features)
        assert [schema.get_feature(n).is_active() for n in ("a", "b", "w", "y")] == [
            False, True, True, True]

    def test_empty_list_activates_all(self, schema):
        schema.set_active_features([])
        schema.set_inactive_features([])
        assert all(f.is_active() for f in schema.features.values())

    @pytest.mark.parametrize("listed, message", [
        (["a", "y"], "Cannot set target feature as inactive features"),
        (["a", "w"], "Cannot set sample_weight feature as inactive features"),
        (["w", "y"], "Cannot set target feature as inactive features"),
    ])
    def test_inactive_refusals_change_nothing(self, schema, listed, message):
        schema.set_sample_weight("w")
        schema.get_feature("b").deactivate()
        before = schema.to_dict()
        with pytest.raises(RuntimeError) as err:
            schema.set_inactive_features(listed)
        assert str(err.value) == message
        assert schema.to_dict() == before

    def test_prediction_columns_may_be_inactive(self, schema):
        schema.set_prediction("a")
        schema.set_prediction_proba("b")
        schema.set_inactive_features(["a", "b"])
        assert not schema.get_feature("a").is_active()
        assert schema.get_feature("a").is_prediction() and schema.prediction_name == "a"

    def test_without_roles_nothing_is_protected(self):
        s = DataColSchema(features={"a": record(0, "a"), "b": record(1, "b")})
        s.set_inactive_features(["a"])
        assert s.feature_names == ["b"]

    @pytest.mark.parametrize("value", ["ab", b"ab"])
    def test_set_inactive_features_refuses_a_bare_name(self, value):
        s = DataColSchema(features={"a": record(0, "a"), "b": record(1, "b"),
                                    "ab": record(2, "ab")})
        with pytest.raises(TypeError, match="'features'"):
            s.set_inactive_features(value)
        assert s.feature_names == ["a", "b", "ab"]


class TestFeatureTypeSetter:
    def test_target_type_change_keeps_task_type(self, schema):
        schema.set_feature_type("y", CATEGORICAL)
        assert schema.target_feature_type == CATEGORICAL
        assert schema.task_type == REGRESSION
        assert schema.get_feature("y").is_target()

    def test_changes_typed_lists(self, schema):
        schema.set_feature_type("a", MIXED)
        assert schema.feature_names_mixed == ["a"]
        assert schema.feature_names_numerical == ["w"]

    @pytest.mark.parametrize("feature, feature_type, error, message", [
        ("ghost", CATEGORICAL, ValueError, "Invalid feature name"),
        ("a", DATE, ValueError, "Invalid feature type, must be numerical or categorical"),
        (1, CATEGORICAL, TypeError, type_message("feature", "str", "int")),
        ("a", None, TypeError, type_message("feature_type", "str", "NoneType")),
    ])
    def test_refusals(self, schema, feature, feature_type, error, message):
        with pytest.raises(error) as err:
            schema.set_feature_type(feature, feature_type)
        assert str(err.value) == message
        assert schema.get_feature("a").type == NUMERICAL


class TestHasFeatures:
    @pytest.mark.parametrize("features, expected", [
        ({"y": record(0, "y", target=True)}, False),
        ({"a": record(0, "a", active=False), "y": record(1, "y", target=True)}, False),
        ({"w": record(0, "w", sample_weight=True), "p": record(1, "p", prediction=True),
          "q": record(2, "q", prediction_proba=True)}, False),
        ({"a": record(0, "a", active=False), "b": record(1, "b")}, True),
    ])
    def test_has_features(self, features, expected):
        assert DataColSchema(features=features).has_features() is expected


# ---------------------------------------------------------------------------
# DataColSchema: dict and JSON form
# ---------------------------------------------------------------------------

def _round_trip_cases():
    plain = DataColSchema(feature_names=["a", "b", "y"],
                          feature_types=[NUMERICAL, CATEGORICAL, CATEGORICAL])

    full = DataColSchema(name="credit", description="loans", tags={"k": [1, {"n": None}]},
                         feature_names=["a", "b", "w", "p", "y"],
                         feature_types=[NUMERICAL, MIXED, NUMERICAL, NUMERICAL, NUMERICAL],
                         train_idx=[0, 1, 2], test_idx=[3], inactive_sample_idx=[2],
                         inactive_sample_idx_train=[], inactive_sample_idx_test=None,
                         version=3)
    full.set_sample_weight("w")
    full.set_prediction("p")
    full.set_active_features(["a", "w", "p", "y"])
    full.set_feature_type("a", MIXED)

    mixed_last = DataColSchema(feature_names=["a", "m"], feature_types=[NUMERICAL, MIXED],
                               task_type=CLASSIFICATION, version=None)

    non_ascii = DataColSchema(name="données", feature_names=["âge", "ville", "résultat"],
                              feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL],
                              description="σ ≥ 0 — ✓", tags={"ключ": "值"})

    empty = DataColSchema(features={})
    return {"plain": plain, "full": full, "mixed_last": mixed_last, "non_ascii": non_ascii,
            "empty": empty}


_CASES = _round_trip_cases()


class TestDictForm:
    def test_layout(self, schema):
        idx, tags = [0, 1], {"t": 1}
        schema.set_train_idx(idx)
        schema.set_tags(tags)
        schema.set_inactive_features(["a"])
        d = schema.to_dict()
        assert list(d) == ["name", "description", "tags", "version", "features",
                           "feature_names", "feature_types", "train_idx", "test_idx",
                           "inactive_sample_idx", "inactive_sample_idx_train",
                           "inactive_sample_idx_test", "task_type"]
        assert d["tags"] is tags and d["train_idx"] is idx
        assert d["feature_names"] == ["a", "b", "w", "y"]
        assert d["feature_types"] == [NUMERICAL, CATEGORICAL, NUMERICAL, NUMERICAL]
        assert list(d["features"]) == ["a", "b", "w", "y"]
        assert d["features"]["a"]["active"] is False
        assert d["features"]["y"]["target"] is True
        assert d["task_type"] == REGRESSION and d["version"] == 1
        assert not any(k.endswith("_feature") for k in d)

    def test_features_part_is_new(self, schema):
        first = schema.features_to_dict()
        first["a"]["active"] = False
        first["zz"] = {}
        assert schema.features_to_dict()["a"]["active"] is True
        assert "zz" not in schema.features_to_dict()
        assert schema.to_dict()["features"] == schema.features_to_dict()

    def test_numpy_indices_are_not_converted(self, schema):
        idx = np.arange(4)
        schema.set_test_idx(idx)
        assert schema.to_dict()["test_idx"] is idx

    @pytest.mark.parametrize("case", sorted(_CASES))
    def test_constructor_rebuilds_from_dict(self, case):
        s = _CASES[case]
        assert DataColSchema(**s.to_dict()).to_dict() == s.to_dict()


class TestJson:
    @pytest.mark.parametrize("case", sorted(_CASES))
    def test_round_trip(self, tmp_path, case):
        s = _CASES[case]
        path = write_json(tmp_path / "schema.json", s.to_dict())
        back = DataColSchema.from_json(path)
        assert type(back) is DataColSchema
        assert back.to_dict() == s.to_dict()

    def test_restored_roles_and_activity(self, tmp_path):
        s = _CASES["full"]
        back = DataColSchema.from_json(str(write_json(tmp_path / "s.json", s.to_dict())))
        assert back.target_feature_name == "y"
        assert back.target_feature_index == s.target_feature_index == 4
        assert back.task_type == s.task_type == REGRESSION
        assert back.sample_weight_name == "w" and back.prediction_name == "p"
        assert not back.get_feature("b").is_active()
        assert "b" in back.all_feature_names and back.feature_names == ["a"]

    def test_mixed_target_keeps_stored_task_type(self, tmp_path):
        back = DataColSchema.from_json(
            write_json(tmp_path / "s.json", _CASES["mixed_last"].to_dict()))
        assert back.target_feature_name == "m" and back.task_type == CLASSIFICATION

    def test_numpy_indices_come_back_as_lists(self, tmp_path):
        s = DataColSchema(feature_names=["a", "y"], feature_types=[NUMERICAL, NUMERICAL],
                          train_idx=np.array([0, 2, 5]), test_idx=np.arange(2, dtype=np.int32),
                          inactive_sample_idx=np.array([], dtype=int))
        back = DataColSchema.from_json(write_json(tmp_path / "s.json", s.to_dict()))
        assert back.raw_train_idx == [0, 2, 5] and type(back.raw_train_idx) is list
        assert back.raw_test_idx == [0, 1]
        assert back.inactive_sample_idx == []

    @pytest.mark.parametrize("features", [None, "missing"])
    def test_document_without_features(self, tmp_path, features):
        doc = _CASES["plain"].to_dict()
        doc["feature_types"][-1] = NUMERICAL
        doc["task_type"] = CLASSIFICATION
        if features is None:
            doc["features"] = None
        else:
            del doc["features"]
        back = DataColSchema.from_json(write_json(tmp_path / "s.json", doc))
        assert back.target_feature_name == "y" and back.task_type == REGRESSION
        assert back.feature_names == ["a", "b"]

    def test_array_of_pairs_is_read_like_an_object(self, tmp_path):
        doc = [["feature_names", ["a", "y"]], ["feature_types", [NUMERICAL, CATEGORICAL]]]
        back = DataColSchema.from_json(write_json(tmp_path / "s.json", doc))
        assert back.all_feature_names == ["a", "y"] and back.task_type == CLASSIFICATION

    def test_subclass_reads_into_the_schema_class(self, tmp_path):
        class Sub(DataColSchema):
            pass

        path = write_json(tmp_path / "s.json", _CASES["plain"].to_dict())
        assert type(Sub.from_json(path)) is DataColSchema

    @pytest.mark.parametrize("content, error", [
        ("null", TypeError),
        ("5", TypeError),
        ('"text"', ValueError),
        ("{not json", json.JSONDecodeError),
        ("", json.JSONDecodeError),
    ])
    def test_malformed_documents(self, tmp_path, content, error):
        path = tmp_path / "bad.json"
        path.write_text(content, encoding="utf-8")
        with pytest.raises(error):
            DataColSchema.from_json(path)

    @pytest.mark.parametrize("change, match", [
        ({"colour": "blue"}, "colour"),
        ({"version": 1.0}, type_message("version", "int", "float")),
        ({"name": 3}, type_message("name", "str", "int")),
        ({"feature_names": {"a": 1}}, type_message("feature_names", "list", "dict")),
        ({"features": {"a": {"id": 0, "name": "a", "type": NUMERICAL}}}, "sample_weight"),
        ({"features": {"a": dict(record(0, "a"), id="0")}}, type_message("id", "int", "str")),
    ])
    def test_bad_values(self, tmp_path, change, match):
        doc = _CASES["plain"].to_dict()
        doc.update(change)
        with pytest.raises((TypeError, KeyError)) as err:
            DataColSchema.from_json(write_json(tmp_path / "s.json", doc))
        assert match in str(err.value)

    def test_missing_file(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            DataColSchema.from_json(tmp_path / "absent.json")

    def test_reads_utf8_whatever_the_locale(self, tmp_path):
        path = write_json(tmp_path / "s.json", _CASES["non_ascii"].to_dict())
        script = textwrap.dedent("""
            import locale, sys
            if locale.getencoding().lower().replace("-", "") in ("utf8",):
                sys.exit(77)
            from trelvo.data.col_schema import DataColSchema
            s = DataColSchema.from_json(sys.argv[1])
            assert s.name == "donn\\u00e9es", ascii(s.name)
            assert s.target_feature_name == "r\\u00e9sultat"
            assert s.tags == {"\\u043a\\u043b\\u044e\\u0447": "\\u503c"}
        """)
        env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
        done = subprocess.run([sys.executable, "-c", script, str(path)], env=env,
                              capture_output=True, text=True, encoding="utf-8")
        if done.returncode == 77:
            pytest.skip("cannot get a non-UTF-8 locale here")
        assert done.returncode == 0, done.stderr


class TestHtml:
    def test_html_shows_columns_escaped_and_changes_nothing(self):
        s = DataColSchema(name="<b>n</b>", feature_names=["a&b", "y"],
                          feature_types=[NUMERICAL, CATEGORICAL], train_idx=np.arange(3))
        before = s.to_dict()
        out = s._repr_html_()
        assert isinstance(out, str)
        assert "&lt;b&gt;n&lt;/b&gt;" in out and "<b>n</b>" not in out
        assert "a&amp;b" in out and "target" in out
        assert s.to_dict().keys() == before.keys()
        assert s.features_to_dict() == before["features"]

    def test_html_of_empty_schema(self):
        assert "<table>" in DataColSchema(features={})._repr_html_()
