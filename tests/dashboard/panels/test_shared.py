"""The leaderboard pieces shared by the model training and model leaderboard panels."""

import math
import types

import pandas as pd
import pytest

from trelvo.dashboard.panels import _shared
from trelvo.dashboard.panels._shared import (RegisteredBoard, leaderboard, param_table,
                                             registered_name, rounded)
from trelvo.dashboard.panels.base import BasePanel

from .panel_stubs import PlantedSuite, StubData, StubWorkspace, StubZoo

MODELS = [types.SimpleNamespace(name=n) for n in ["a-b-1", "c-2", "d-e-3"]]


@pytest.mark.parametrize("name, expected", [("a-b-1", "a-b"), ("m-12", "m"), ("plain", "plain"),
                                            ("x--3", "x-")])
def test_the_registered_name_drops_only_the_version(name, expected):
    assert registered_name(name) == expected


@pytest.mark.parametrize("metric, scores, extra, order, columns", [
    # ascending test MSE, a missing score last
    ("MSE", [0.3, math.nan, 0.1], (), ["d-e", "a-b", "c"], ["train MSE", "test MSE"]),
    ("MSE", [0.3, None, 0.1], ("MAE",), ["d-e", "a-b", "c"],
     ["train MSE", "test MSE", "train MAE", "test MAE"]),
    # descending test AUC, a missing score last
    ("AUC", [0.3, math.nan, 0.1], ("ACC",), ["a-b", "d-e", "c"],
     ["train AUC", "test AUC", "train ACC", "test ACC"]),
    # ties keep the order the models came in
    ("AUC", [0.5, 0.5, 0.5], (), ["a-b", "c", "d-e"], ["train AUC", "test AUC"]),
    # neither a kept metric nor R2: the models as given
    ("R2x", [0.3, math.nan, 0.1], (), ["a-b", "c", "d-e"], []),
])
def test_the_leaderboard_ranks_by_the_test_score(monkeypatch, metric, scores, extra, order,
                                                  columns):
    monkeypatch.setattr(_shared, "AuditBench", PlantedSuite.scoring(metric, scores, extra))
    board = leaderboard(StubData(), MODELS)
    assert board["Model"].tolist() == order
    assert list(board.columns) == ["Model"] + columns
    assert list(board.index) == [0, 1, 2]
    if scores[1] is None or math.isnan(scores[1]):
        if columns:
            assert math.isnan(board.loc[board["Model"] == "c", "test " + metric].iloc[0])


def test_rounding_leaves_text_and_flags_alone():
    frame = pd.DataFrame({"Model": ["m"], "score": [0.123456], "count": [3], "flag": [True]})
    result = rounded(frame)
    assert result.to_dict("records") == [{"Model": "m", "score": 0.1235, "count": 3,
                                          "flag": True}]
    assert frame["score"].iloc[0] == 0.123456  # the frame given is not changed


def test_the_parameter_table_shows_the_described_keys_as_text():
    model = types.SimpleNamespace(get_params=lambda: {"alpha": 0.5, "l1_ratio": None, "x": 1})
    assert param_table(model, {"alpha": {}, "l1_ratio": {}}) == {
        "desserts": [["alpha", "0.5"], ["l1_ratio", "None"]], "headers": ["Parameter", "Value"]}
    assert param_table(model, None)["desserts"] == []


class Board(RegisteredBoard, BasePanel):
    model_param_dict = {}


def board(tags=None, data_name="raw", rows=3):
    zoo = StubZoo({"here": [(3, "raw"), (2, "other"), (1, "raw")],
                   "there": [(1, "other")],
                   "both": [(2, "other"), (1, "raw")]})
    ws = StubWorkspace(ds=StubData(name=data_name, rows=rows), zoo=zoo, tags=tags)
    return Board(experiment=ws), zoo


@pytest.mark.parametrize("tags, check, expected", [
    (None, True, {"both": 1, "here": 3}),
    ({"raw_dataset": "elsewhere", "md_datasets": "raw"}, True, {"both": 1, "here": 3}),
    ({"raw_dataset": "elsewhere", "md_datasets": ""}, True, {}),
    ({"raw_dataset": "elsewhere"}, False, {"both": 1, "here": 3}),
])
def test_the_board_lists_the_first_version_of_the_data_set_held_by_the_workspace(tags, check,
                                                                                 expected):
    panel, zoo = board(tags)
    assert panel._registered_versions(check_workspace=check) == expected
    loaded = panel._load_registered_models(check_workspace=check)
    assert {name: model.name for name, model in loaded.items()} == \
        {name: "%s-%s" % (name, version) for name, version in expected.items()}
    assert sorted(zoo.loads) == sorted(expected.items())


def test_a_board_without_data_lists_and_loads_nothing():
    panel, zoo = board(rows=None)
    assert panel._registered_versions() == {} and panel._get_registered_leaderboard().empty
    assert zoo.loads == []
