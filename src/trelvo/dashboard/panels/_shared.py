"""What the model panels share: the model type select, the forms and the leaderboard."""

from __future__ import annotations

import math
import warnings

import ipyvuetify as v
import numpy as np
import pandas as pd

from trelvo.dashboard.panels.config import MODEL_NAME_DICT, MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.constants import REGRESSION

# Metrics a leaderboard shows, each as a train and a test column.
KEPT_METRICS = ("MSE", "MAE", "AUC", "ACC")
PARAM_HEADERS = ["Parameter", "Value"]
# The column that marks, once a registered model does not take the data set's features,
# each row of a board as matching the data set or not; rows that do not match have no score.
MATCH_COLUMN = "Features"
MATCHING = "Match the data set"
NOT_MATCHING = "Do not match the data set"
# Settings of the model forms that offer the data set's features.
_MONOTONE_KEYS = ("mono_increasing_list", "mono_decreasing_list")


def model_type_select() -> v.Select:
    """The "Model Type" select: the general model names, "XGBoost" chosen."""
    return v.Select(label="Model Type", items=list(MODEL_NAME_GENERAL.values()),
                    v_model="XGBoost", required=True, dense=True, outlined=True,
                    hide_details=True, class_="trelvo-model-type-select")


def model_class(model_type: str, task_type: str) -> str:
    """The model class name of a model type ("xgboost", ...) for a task type."""
    regressor, classifier = MODEL_NAME_DICT[model_type]
    return regressor if task_type == REGRESSION else classifier


def offer_monotone_features(feature_names) -> None:
    """Let the monotone-constraint settings of the model forms offer ``feature_names``."""
    for params in MODEL_PARAM_DICT.values():
        for key in _MONOTONE_KEYS:
            if key in params:
                params[key]["info"] = list(feature_names)


def read_param_defaults(model_param_dict, render) -> None:
    """Give every parameter descriptor its "output" (its default read by ``render``) and a
    "label" (its key, unless it has one)."""
    for params in model_param_dict.values():
        for key, descriptor in params.items():
            descriptor["output"] = render(descriptor["default"], descriptor["type"])
            if "label" not in descriptor:
                descriptor["label"] = key


def registered_name(name) -> str:
    """A loaded model's registered name: its name without the last "-" and the version after it.

    A name without "-" carries no version and is kept as it is.
    """
    parts = str(name).split("-")
    return "-".join(parts[:-1]) if len(parts) > 1 else str(name)


def rounded(frame: pd.DataFrame) -> pd.DataFrame:
    """A copy of ``frame`` with every numeric (not boolean) column rounded to 4 decimal places."""
    frame = frame.copy()
    for column in frame.columns:
        if pd.api.types.is_numeric_dtype(frame[column]) \
                and not pd.api.types.is_bool_dtype(frame[column]):
            frame[column] = frame[column].round(4)
    return frame


def board_cell(value):
    """A leaderboard cell as the browser can hold it: plain Python values, NaN as none."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    return value


def board_rows(frame: pd.DataFrame) -> list:
    """The rows of ``frame`` as lists of cells."""
    return [[board_cell(value) for value in row] for row in frame.itertuples(index=False)]


def board_records(frame: pd.DataFrame) -> list:
    """The rows of ``frame`` as records: column name (as text) -> cell."""
    columns = [str(column) for column in frame.columns]
    return [dict(zip(columns, row)) for row in board_rows(frame)]


def leaderboard(ds, models) -> pd.DataFrame:
    """The leaderboard of ``models`` on ``ds`` from the test suite's accuracy comparison.

    One row per model ("Model": its registered name), a train and a test column
    per kept metric; regression boards are sorted by ascending test MSE,
    classification boards by descending test AUC, missing scores last and ties
    in the order the models were given.
    """
    suite = AuditBench(ds, models=list(models))
    value = suite.compare_accuracy_table(train_dataset="train", test_dataset="test",
                                         metric=None).value
    rows, columns = [], ["Model"]
    for model_name, metrics in value.items():
        columns = ["Model"]
        row = [registered_name(model_name)]
        for metric, scores in metrics.items():
            if metric in KEPT_METRICS:
                row.extend([scores["train"], scores["test"]])
                columns.extend(["train " + metric, "test " + metric])
        rows.append(row)
    board = pd.DataFrame(rows, columns=columns)
    if "test MSE" in board.columns:
        board = board.sort_values("test MSE", ascending=True, na_position="last", kind="stable")
    elif "test AUC" in board.columns:
        board = board.sort_values("test AUC", ascending=False, na_position="last", kind="stable")
    return board.reset_index(drop=True)


def param_table(model, descriptors) -> dict:
    """The parameter dialog table of ``model``: [key, text of value] for each described key."""
    rows = []
    if descriptors is not None:
        rows = [[key, str(value)] for key, value in model.get_params().items()
                if key in descriptors]
    return {"desserts": rows, "headers": list(PARAM_HEADERS)}


def load_marked_version(zoo, name: str, version: int):
    """Load a version that the panel may show for another data set's features: the panel
    marks such versions itself, so the roster's warning about them is not repeated."""
    from trelvo.models.model_roster import OtherFeaturesWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", OtherFeaturesWarning)
        return zoo.load_registered_model(name=name, version=version)

class RegisteredBoard:
    """The registered-model leaderboard of a panel's data set, for a ``BasePanel`` subclass.

    The panel sets ``model_param_dict`` (model class name -> parameter descriptors).
    """

    def _registered_versions(self, check_workspace: bool = True) -> dict:
        """Registered name -> the version registered for the panel's data set, in listing order.

        With ``check_workspace``, nothing is listed for a data set the workspace does not hold.
        The names of the versions that do not take the data set's features (it was processed
        again since) are kept in ``unmatched_models``.
        """
        self.unmatched_models = set()
        if self.ds.data is None or not self.ds.name:
            return {}
        if check_workspace and self.ds.name not in self._workspace_datasets():
            return {}
        found = self._registered_for(self.ds.name)
        self.unmatched_models = {name for name, (_, matches) in found.items() if not matches}
        return {name: version for name, (version, _) in found.items()}

    def _load_registered_models(self, check_workspace: bool = True) -> dict:
        """Registered name -> the loaded version that the leaderboard ranks."""
        return {name: load_marked_version(self.model_zoo, name, version)
                for name, version in self._registered_versions(check_workspace).items()}

    def _get_leaderboard(self, model_list) -> pd.DataFrame:
        return leaderboard(self.ds, model_list)

    def _get_registered_leaderboard(self, models=None) -> pd.DataFrame:
        """The leaderboard of the models registered for the panel's data set (and the workspace).

        Models that do not take the data set's features are not scored: they stand last,
        without scores, marked in ``MATCH_COLUMN``.
        """
        if models is None:
            models = self._load_registered_models()
        if not models:
            return pd.DataFrame()
        unmatched = [name for name in models if name in getattr(self, "unmatched_models", ())]
        scored = [model for name, model in models.items() if name not in unmatched]
        board = self._get_leaderboard(scored) if scored else pd.DataFrame(columns=["Model"])
        if not unmatched:
            return board
        board[MATCH_COLUMN] = MATCHING
        rows = pd.DataFrame({"Model": unmatched, MATCH_COLUMN: NOT_MATCHING})
        board = pd.concat([board, rows], ignore_index=True)
        columns = ["Model", MATCH_COLUMN] + [c for c in board.columns
                                             if c not in ("Model", MATCH_COLUMN)]
        return board[columns]

    def _get_registered_model_params(self, models=None) -> dict:
        """Registered name -> the parameter table of the version that the leaderboard ranks."""
        if models is None:
            models = self._load_registered_models()
        return {name: param_table(model, self.model_param_dict.get(type(model).__name__))
                for name, model in models.items()}
