"""Widgets shared by the model training and model tuning panels."""

from __future__ import annotations

import ipyvuetify as v

from trelvo.dashboard.panels.config import MODEL_NAME_GENERAL


def model_type_select() -> v.Select:
    """The "Model Type" select: the general model names, "XGBoost" chosen."""
    return v.Select(label="Model Type", items=list(MODEL_NAME_GENERAL.values()),
                    v_model="XGBoost", required=True, dense=True, outlined=True,
                    hide_details=True, class_="trelvo-model-type-select")
