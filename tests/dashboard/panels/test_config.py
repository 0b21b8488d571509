"""The model-type tables of the dashboard and the parameter forms of each class."""

import runpy
import subprocess
import sys

import pytest

from trelvo.dashboard.panels import component
from trelvo.dashboard.panels.config import (MODEL_DICT, MODEL_NAME_DICT, MODEL_NAME_GENERAL,
                                            MODEL_PARAM_DICT)

MONOTONE = {"TrXGBRegressor", "TrXGBClassifier", "TrLGBMRegressor", "TrLGBMClassifier",
            "TrMoERegressor", "TrMoEClassifier"}


def test_the_tables_agree():
    assert "XGBoost" in MODEL_NAME_GENERAL.values()
    assert set(MODEL_NAME_DICT) == set(MODEL_NAME_GENERAL)
    classes = [name for pair in MODEL_NAME_DICT.values() for name in pair]
    assert all(pair[0].endswith("Regressor") or pair[0] == "TrElasticNet"
               for pair in MODEL_NAME_DICT.values())
    assert sorted(MODEL_DICT) == sorted(classes) == sorted(MODEL_PARAM_DICT)


def test_loading_the_tables_loads_no_learning_library():
    code = ("import sys, trelvo.dashboard.panels.config as c; "
            "print(sorted(m for m in ('xgboost', 'lightgbm', 'catboost', 'torch') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_an_unknown_class_is_a_key_error():
    with pytest.raises(KeyError):
        MODEL_DICT["TrNothing"]


def shipped_param_tables():
    """The parameter tables as the configuration module defines them.

    Training panels write their data set's feature names and rendered
    defaults into the shared tables, and other tests in this process may have
    built one, so the module's source is run afresh for the tables as shipped.
    """
    return runpy.run_module("trelvo.dashboard.panels.config")["MODEL_PARAM_DICT"]


@pytest.mark.parametrize("class_name", sorted(MODEL_PARAM_DICT))
def test_every_form_builds_its_class(class_name):
    table = shipped_param_tables()[class_name]
    arguments = {}
    for key, desc in table.items():
        assert {"default", "type", "info"} <= set(desc), key
        widget = component.get_param_widget(label=desc.get("label", key), default=desc["default"],
                                            type=desc["type"], info=desc["info"])
        value = component.convert_value(widget.v_model, desc["type"])
        if desc["type"] is list:
            assert value == [] and desc["info"] == []
            if class_name not in MONOTONE:
                arguments[key] = value
            continue
        if isinstance(desc["info"], dict) and value is not None:
            assert desc["info"]["min"] <= value <= desc["info"]["max"], key
        arguments[key] = value
    if class_name in MONOTONE:
        assert list(table)[-2:] == ["mono_increasing_list", "mono_decreasing_list"]
    model = MODEL_DICT[class_name](**arguments)
    params = model.get_params()
    assert {key: params[key] for key in arguments} == arguments
    assert type(model).__name__ == class_name
