"""Column metadata of a data set.

``Feature`` is the record of one column: its position, name, feature type,
whether it is in use, and which of four roles it plays (target, sample weight,
stored prediction, stored prediction probability).

``DataColSchema`` is the ordered record of all columns of one data set together
with its descriptive fields, task type, train/test split and inactive rows. It
keeps the schema's role fields (a column name per role) and the role flags of
each ``Feature`` in step, and has a plain dict / JSON form whose keys are its
constructor's keyword names.
"""

import html
import json
from typing import Optional

from trelvo.utils.constants import (CATEGORICAL, CLASSIFICATION, MIXED, NUMERICAL,
                                    REGRESSION)
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["Feature", "DataColSchema"]

_INVALID_TYPE = "Invalid feature type, must be numerical or categorical"
_INVALID_NAME = "Invalid feature name"
_ROLE_CONFLICT = ("This feature is already assigned to be {held}.Please reset {held} to be "
                  "None or another feature before setting it as {new} feature.")

# Per role: the Feature methods that set, clear and test it.
_ROLE_METHODS = {
    "target": ("set_as_target", "remove_as_target", "is_target"),
    "sample_weight": ("set_as_sample_weight", "remove_as_sample_weight", "is_sample_weight"),
    "prediction": ("set_as_prediction", "remove_as_prediction", "is_prediction"),
    "prediction_proba": ("set_as_prediction_proba", "remove_as_prediction_proba",
                         "is_prediction_proba"),
}

# Per role: the other roles a column is tested for before it receives this one,
# in the order of the tests (the first one held decides the message).
_ROLE_CONFLICTS = {
    "target": ("prediction", "prediction_proba", "sample_weight"),
    "sample_weight": ("prediction", "prediction_proba", "target"),
    "prediction": ("sample_weight", "prediction_proba", "target"),
    "prediction_proba": ("prediction", "sample_weight", "target"),
}

# Per role: the (name-mangled) schema field that holds the column name.
_ROLE_FIELDS = {
    "target": "_DataColSchema__target_feature",
    "sample_weight": "_DataColSchema__sample_weight_feature",
    "prediction": "_DataColSchema__prediction_feature",
    "prediction_proba": "_DataColSchema__prediction_proba_feature",
}


class Feature:
    """The record of one column of a data set.

    Parameters
    ----------
    id : int
        The column's position in the data, counted from 0.
    name : str
        The column name.
    type : str
        The feature type, as a rule ``NUMERICAL``, ``CATEGORICAL`` or ``MIXED``.
    active : bool, default True
        Whether the column is in use.
    target, sample_weight, prediction, prediction_proba : bool, default False
        The role flags. They are stored as given; the mutators store True or False.
    """

    @check_types
    def __init__(self, id: int, name: str, type: str, active: bool = True,
                 target: bool = False, sample_weight: bool = False,
                 prediction: bool = False, prediction_proba: bool = False):
        self.__id = id
        self.__name = name
        self.__type = type
        self.__active = active
        self.__target = target
        self.__sample_weight = sample_weight
        self.__prediction = prediction
        self.__prediction_proba = prediction_proba

    # -- read-only fields -------------------------------------------------------

    @property
    def id(self):
        """The column's position in the data."""
        return self.__id

    @property
    def name(self):
        """The column name."""
        return self.__name

    @property
    def type(self):
        """The feature type; changed only through ``set_type``."""
        return self.__type

    # -- predicates -------------------------------------------------------------

    def is_active(self):
        return self.__active

    def is_target(self):
        return self.__target

    def is_sample_weight(self):
        return self.__sample_weight

    def is_prediction(self):
        return self.__prediction

    def is_prediction_proba(self):
        return self.__prediction_proba

    def is_feature(self):
        """True when the column is a model input: active and without any role."""
        if not self.is_active():
            return False
        if self.is_target():
            return False
        if self.is_prediction_proba():
            return False
        if self.is_prediction():
            return False
        if self.is_sample_weight():
            return False
        return True

    def is_numerical(self):
        return self.__type == NUMERICAL

    def is_categorical(self):
        return self.__type == CATEGORICAL

    def is_mixed(self):
        return self.__type == MIXED

    # -- mutators ---------------------------------------------------------------

    def set_as_target(self):
        self.__active = True
        self.__target = True

    def remove_as_target(self):
        self.__target = False

    def set_as_sample_weight(self):
        self.__active = True
        self.__sample_weight = True

    def remove_as_sample_weight(self):
        self.__sample_weight = False

    def set_as_prediction(self):
        self.__active = True
        self.__prediction = True

    def remove_as_prediction(self):
        self.__prediction = False

    def set_as_prediction_proba(self):
        self.__active = True
        self.__prediction_proba = True

    def remove_as_prediction_proba(self):
        self.__prediction_proba = False

    def remove_all_tags(self):
        """Clear the four roles; the activity is kept."""
        self.__target = False
        self.__sample_weight = False
        self.__prediction = False
        self.__prediction_proba = False

    def activate(self):
        self.__active = True

    def deactivate(self):
        """Take the column out of use; its roles stay."""
        self.__active = False

    @check_types
    def set_type(self, type_value: str):
        """Set the feature type to ``NUMERICAL``, ``CATEGORICAL`` or ``MIXED``."""
        if type_value != NUMERICAL and type_value != CATEGORICAL and type_value != MIXED:
            raise ValueError(_INVALID_TYPE)
        self.__type = type_value

    # -- dict form --------------------------------------------------------------

    def to_dict(self, light: bool = True):
        """The record as a dict keyed by the constructor's keyword names.

        ``light`` is accepted for symmetry with the schema; the light and the full
        form are currently the same.
        """
        bool(light)  # evaluated like any flag; a bad object fails here
        return {
            "id": self.__id,
            "name": self.__name,
            "type": self.__type,
            "active": self.__active,
            "target": self.__target,
            "sample_weight": self.__sample_weight,
            "prediction": self.__prediction,
            "prediction_proba": self.__prediction_proba,
        }


class DataColSchema:
    """The ordered column record of one data set.

    Built either from ``features`` (a dict of column name to a ``Feature.to_dict``
    record, the stored form) or, when ``features`` is None, from ``feature_names``
    and ``feature_types``; in the latter case the last name becomes the target and
    the task type follows its type.
    """

    @check_types
    def __init__(self, name: str = None, description: str = None, features: dict = None,
                 feature_names: list = None, feature_types: list = None, tags: dict = None,
                 train_idx=None, test_idx=None, inactive_sample_idx=None,
                 inactive_sample_idx_train=None, inactive_sample_idx_test=None,
                 task_type: str = None, version: Optional[int] = 1):
        self.__name = name
        self.__description = description
        self.__tags = tags
        self.__version = version
        self.__raw_train_idx = train_idx
        self.__raw_test_idx = test_idx
        self.__inactive_sample_idx = inactive_sample_idx
        self.__inactive_sample_idx_train = inactive_sample_idx_train
        self.__inactive_sample_idx_test = inactive_sample_idx_test
        self.__task_type = task_type
        if type(features) is dict:
            self._init_from_dict(features)
        else:
            self._init_from_scratch(feature_names, feature_types)

    # -- builders ---------------------------------------------------------------

    def __reset_columns(self):
        self.__features = {}
        self.__target_feature = None
        self.__sample_weight_feature = None
        self.__prediction_feature = None
        self.__prediction_proba_feature = None

    @check_types
    def _init_from_dict(self, features: dict):
        """Build the columns from stored records; the role fields come from the flags."""
        self.__reset_columns()
        for key, record in features.items():
            if record["sample_weight"]:
                self.__sample_weight_feature = key
            if record["target"]:
                self.__target_feature = key
            if record["prediction"]:
                self.__prediction_feature = key
            if record["prediction_proba"]:
                self.__prediction_proba_feature = key
            self.__features[key] = Feature(**record)

    @check_types
    def _init_from_scratch(self, feature_names: list, feature_types: list):
        """Build the columns from names and types; the last name becomes the target."""
        self.__reset_columns()
        for i, (col, col_type) in enumerate(zip(feature_names, feature_types)):
            self.__features[col] = Feature(id=i, name=str(col), type=str(col_type))
        self.set_target_feature(feature_names[-1])

    # -- lookup and task type ---------------------------------------------------

    @check_types
    def _validate_feature_name_(self, feature_name: str):
        if feature_name not in self.all_feature_names:
            raise ValueError(_INVALID_NAME)

    @check_types
    def get_feature(self, name: str) -> Feature:
        """The stored ``Feature`` of column ``name`` (the live object)."""
        self._validate_feature_name_(name)
        return self.__features[name]

    def is_regression(self):
        return self.__task_type == REGRESSION

    def is_classification(self):
        return self.__task_type == CLASSIFICATION

    # -- stored fields ----------------------------------------------------------

    @property
    def name(self):
        return self.__name

    @property
    def version(self):
        return self.__version

    @property
    def description(self):
        return self.__description

    @property
    def tags(self):
        return self.__tags

    @property
    def task_type(self):
        return self.__task_type

    @property
    def features(self):
        """The column dict itself, column name to ``Feature``."""
        return self.__features

    @property
    def raw_train_idx(self):
        return self.__raw_train_idx

    @property
    def raw_test_idx(self):
        return self.__raw_test_idx

    @property
    def inactive_sample_idx(self):
        return self.__inactive_sample_idx

    @property
    def inactive_sample_idx_train(self):
        return self.__inactive_sample_idx_train

    @property
    def inactive_sample_idx_test(self):
        return self.__inactive_sample_idx_test

    # -- derived views ----------------------------------------------------------

    @property
    def all_feature_names(self):
        """Every column name, whatever its role or activity."""
        return [key for key in self.__features]

    @property
    def all_feature_types(self):
        return [feature.type for feature in self.__features.values()]

    @property
    def feature_indices(self):
        """Ids of the columns that are model inputs."""
        return [feature.id for feature in self.__features.values() if feature.is_feature()]

    @property
    def feature_names(self):
        """Names of the columns that are model inputs."""
        return [key for key, feature in self.__features.items() if feature.is_feature()]

    @property
    def feature_types(self):
        return [feature.type for feature in self.__features.values() if feature.is_feature()]

    @property
    def feature_names_numerical(self):
        return [key for key, feature in self.__features.items()
                if feature.is_feature() and feature.is_numerical()]

    @property
    def feature_names_categorical(self):
        return [key for key, feature in self.__features.items()
                if feature.is_feature() and feature.is_categorical()]

    @property
    def feature_names_mixed(self):
        return [key for key, feature in self.__features.items()
                if feature.is_feature() and feature.is_mixed()]

    @property
    @check_types
    def target_feature_name(self) -> Optional[str]:
        return self.__target_feature

    @property
    @check_types
    def target_feature_index(self) -> Optional[int]:
        return self.get_feature(self.__target_feature).id

    @property
    @check_types
    def target_feature_type(self) -> Optional[str]:
        return self.get_feature(self.__target_feature).type

    @property
    @check_types
    def sample_weight_name(self) -> Optional[str]:
        return self.__sample_weight_feature

    @property
    @check_types
    def sample_weight_index(self) -> Optional[int]:
        if self.__sample_weight_feature is None:
            return None
        return self.get_feature(self.__sample_weight_feature).id

    @property
    @check_types
    def prediction_name(self) -> Optional[str]:
        return self.__prediction_feature

    @property
    @check_types
    def prediction_proba_name(self) -> Optional[str]:
        return self.__prediction_proba_feature

    # -- predicates -------------------------------------------------------------

    def has_features(self):
        """True when at least one column is active and holds no role."""
        return len(self.feature_indices) > 0

    def has_target(self):
        return self.__target_feature is not None

    def has_sample_weight(self):
        return self.__sample_weight_feature is not None

    def has_prediction(self):
        return self.__prediction_feature is not None

    def has_prediction_proba(self):
        return self.__prediction_proba_feature is not None

    # -- plain setters ----------------------------------------------------------

    @check_types
    def set_name(self, name: str):
        self.__name = name

    @check_types
    def set_version(self, version: int):
        self.__version = version

    @check_types
    def set_description(self, description: str):
        self.__description = description

    @check_types
    def set_tags(self, tags: dict):
        self.__tags = tags

    @check_types
    def set_task_type(self, task: str):
        self.__task_type = task

    def set_train_idx(self, train_idx):
        self.__raw_train_idx = train_idx

    def set_test_idx(self, test_idx):
        self.__raw_test_idx = test_idx

    def set_inactive_sample_idx(self, inactive_sample_idx):
        self.__inactive_sample_idx = inactive_sample_idx

    def set_inactive_sample_idx_train(self, inactive_sample_idx_train):
        self.__inactive_sample_idx_train = inactive_sample_idx_train

    def set_inactive_sample_idx_test(self, inactive_sample_idx_test):
        self.__inactive_sample_idx_test = inactive_sample_idx_test

    # -- activity ---------------------------------------------------------------

    @check_types
    def set_active_features(self, features: list):
        """Make the listed columns active and every other column inactive."""
        for key, feature in self.__features.items():
            if key in features:
                feature.activate()
            else:
                feature.deactivate()

    def set_inactive_features(self, features):
        """Make the listed columns inactive and every other column active.

        The target and the sample-weight column cannot be made inactive.
        """
        if isinstance(features, (str, bytes)):
            # A bare name would be matched as a substring of itself.
            raise type_error("features", "list or tuple", features)
        if self.__target_feature is not None and self.__target_feature in features:
            raise RuntimeError("Cannot set target feature as inactive features")
        if (self.__sample_weight_feature is not None
                and self.__sample_weight_feature in features):
            raise RuntimeError("Cannot set sample_weight feature as inactive features")
        for key, feature in self.__features.items():
            if key in features:
                feature.deactivate()
            else:
                feature.activate()

    # -- roles ------------------------------------------------------------------

    def __assign_role(self, role, feature):
        """Move ``role`` to column ``feature`` (or empty it for None).

        The new column is looked up and checked before the previous holder is
        released, so a refused call leaves the role where it was.
        """
        set_name, remove_name, _ = _ROLE_METHODS[role]
        field = _ROLE_FIELDS[role]
        column = None
        if feature is not None:
            column = self.get_feature(feature)
            for held in _ROLE_CONFLICTS[role]:
                if getattr(column, _ROLE_METHODS[held][2])():
                    raise ValueError(_ROLE_CONFLICT.format(held=held, new=role))

        previous = getattr(self, field)
        if previous is not None:
            # A holder that is no longer a column (removed through the live
            # ``features`` dict) has no flag left to clear.
            holder = self.__features.get(previous)
            if holder is not None:
                getattr(holder, remove_name)()
            setattr(self, field, None)

        if column is not None:
            getattr(column, set_name)()
            setattr(self, field, feature)
        return column

    @check_types
    def set_target_feature(self, feature: Optional[str]):
        """Make column ``feature`` the target (None: no target).

        A numerical target sets the task type to ``REGRESSION``, a categorical one
        to ``CLASSIFICATION``; any other type leaves the task type unchanged.
        """
        column = self.__assign_role("target", feature)
        if column is None:
            return
        if column.type == NUMERICAL:
            self.__task_type = REGRESSION
        elif column.type == CATEGORICAL:
            self.__task_type = CLASSIFICATION

    @check_types
    def set_sample_weight(self, feature: Optional[str]):
        """Make column ``feature`` the sample weight (None: no sample weight)."""
        self.__assign_role("sample_weight", feature)

    @check_types
    def set_prediction(self, feature: Optional[str]):
        """Make column ``feature`` the stored prediction (None: none)."""
        self.__assign_role("prediction", feature)

    @check_types
    def set_prediction_proba(self, feature: Optional[str]):
        """Make column ``feature`` the stored prediction probability (None: none)."""
        self.__assign_role("prediction_proba", feature)

    @check_types
    def set_feature_type(self, feature: str, feature_type: str):
        """Give column ``feature`` the type ``feature_type``; the task type is kept."""
        self.get_feature(feature).set_type(feature_type)

    # -- dict and JSON form -----------------------------------------------------

    def features_to_dict(self) -> dict:
        """Column name to ``Feature.to_dict()`` record, in column order."""
        out = {}
        for key, feature in self.__features.items():
            out[key] = feature.to_dict()
        return out

    def to_dict(self) -> dict:
        """The schema as a dict keyed by the constructor's keyword names."""
        return {
            "name": self.__name,
            "description": self.__description,
            "tags": self.__tags,
            "version": self.__version,
            "features": self.features_to_dict(),
            "feature_names": self.all_feature_names,
            "feature_types": self.all_feature_types,
            "train_idx": self.raw_train_idx,
            "test_idx": self.raw_test_idx,
            "inactive_sample_idx": self.inactive_sample_idx,
            "inactive_sample_idx_train": self.inactive_sample_idx_train,
            "inactive_sample_idx_test": self.inactive_sample_idx_test,
            "task_type": self.task_type,
        }

    @classmethod
    def from_json(cls, path):
        """Read a schema from the UTF-8 JSON document at ``path`` (str or Path)."""
        with open(path, "r", encoding="utf-8") as handle:
            content = json.load(handle)
        return DataColSchema(**dict(content))

    def _repr_html_(self):
        data = self.to_dict()
        def esc(value):
            return html.escape(str(value))

        def count(value):
            if value is None:
                return "None"
            try:
                return "%d rows" % len(value)
            except TypeError:
                return esc(value)

        summary = [
            ("Name", esc(data["name"])),
            ("Description", esc(data["description"])),
            ("Version", esc(data["version"])),
            ("Task type", esc(data["task_type"])),
            ("Tags", esc(data["tags"])),
            ("Train", count(data["train_idx"])),
            ("Test", count(data["test_idx"])),
            ("Inactive samples", count(data["inactive_sample_idx"])),
            ("Inactive train samples", count(data["inactive_sample_idx_train"])),
            ("Inactive test samples", count(data["inactive_sample_idx_test"])),
        ]
        parts = ["<div class='trelvo-col-schema'>", "<table>"]
        parts += ["<tr><th style='text-align:left'>%s</th><td>%s</td></tr>" % row
                  for row in summary]
        parts.append("</table>")
        head = ("Id", "Column", "Type", "Active", "Role")
        parts.append("<table><tr>%s</tr>" % "".join("<th>%s</th>" % h for h in head))
        for key, record in data["features"].items():
            roles = [role for role in _ROLE_METHODS if record[role]]
            cells = (record["id"], key, record["type"], record["active"], ", ".join(roles))
            parts.append("<tr>%s</tr>" % "".join("<td>%s</td>" % esc(c) for c in cells))
        parts.append("</table></div>")
        return "".join(parts)
