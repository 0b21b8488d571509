"""The role columns of a data set, as the preprocessing steps treat them.

A column that plays a role (the target, the sample weight, a prediction or a
prediction probability) is no model input. The steps leave such columns out
when they choose their columns by type (``features=None``); a role column
named explicitly is still processed, but no step replaces it by other columns
or makes a new column (an indicator) from it, so it keeps its role and never
turns into a model input.
"""

from __future__ import annotations

__all__ = ["role_columns", "refuse_split_role"]

# The data set's properties that name its role columns.
_ROLE_PROPERTIES = (
    ("target_feature_name", "target"),
    ("sample_weight_name", "sample weight"),
    ("prediction_name", "prediction"),
    ("prediction_proba_name", "prediction probability"),
)


def _roles(dataset) -> dict:
    """Role column name -> the role it plays (first role wins), in role order."""
    roles = {}
    for attribute, role in _ROLE_PROPERTIES:
        name = getattr(dataset, attribute, None)
        if name is not None and name not in roles:
            roles[name] = role
    return roles


def role_columns(dataset) -> list:
    """The names of the data set's role columns (target first)."""
    return list(_roles(dataset))


def refuse_split_role(dataset, chosen, what: str) -> None:
    """Refuse to replace a role column of ``dataset`` among ``chosen`` by other columns.

    ``what`` names the operation in the message, e.g. "One-hot encoding".
    """
    roles = _roles(dataset)
    for name in chosen:
        if name in roles:
            raise ValueError(
                "'%s' is the data set's %s column; %s would replace it by several model "
                "input columns and the data set would lose its %s. Leave it out of features "
                "(or use method='ordinal')." % (name, roles[name], what, roles[name]))
