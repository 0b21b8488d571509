"""What every model comparison shares: the checked model names, the per-model runs and the joined tables.

A comparison runs one single-model test per model and keeps each model's
results under the model's name, so the names must tell the models apart: two
models of one name are refused before any model runs, rather than letting
the later one's results silently replace the earlier one's.
"""

import pandas as pd

__all__ = ["check_model_names", "run_each", "join_tables", "repeated"]


def check_model_names(models):
    """The names of the models to compare, in their order.

    Parameters
    ----------
    models : list or tuple
        The models to compare; each has a ``name`` (str).

    Returns
    -------
    list of str
        ``models[i].name`` for every model, in order.

    Raises
    ------
    TypeError
        ``models`` is not a list or tuple, or a model has no name of type str.
    ValueError
        ``models`` is empty, or two models share a name (the message names it).

    Examples
    --------
    >>> check_model_names([xgb, glm])
    ['XGB', 'GLM']
    """
    if not isinstance(models, (list, tuple)):
        raise TypeError("A comparison takes a list or tuple of models, got %s."
                        % type(models).__name__)
    if len(models) == 0:
        raise ValueError("A comparison needs at least one model; the list of models is empty.")
    names, seen = [], set()
    for position, model in enumerate(models):
        name = getattr(model, "name", None)
        if not isinstance(name, str):
            raise TypeError("Every model to compare needs a name of type str; the model at "
                            "position %d (%s) has %s." % (position, type(model).__name__,
                                                          "none" if name is None else
                                                          "a name of type %s" % type(name).__name__))
        if name in seen:
            raise ValueError("Two models to compare are both named %r; a comparison keeps the "
                             "results by model name, so give every model its own name." % name)
        seen.add(name)
        names.append(name)
    return names


def run_each(test_class, dataset, models, /, **run_kwargs):
    """Run ``test_class`` once per model with the same keywords; results by model name.

    The model names are checked first (``check_model_names``), so nothing runs
    when two models share a name. Each test is built as
    ``test_class(dataset=dataset, model=model)`` and run with ``run_kwargs``
    (the first three parameters are positional-only, so a test's own
    ``dataset`` keyword passes through).

    Returns
    -------
    dict
        Model name to that model's ``ValidationResult``, in the models' order.
    """
    names = check_model_names(models)
    return {name: test_class(dataset=dataset, model=model).run(**run_kwargs)
            for name, model in zip(names, models)}


def join_tables(tables):
    """The per-model tables side by side, the model names as the outer column level.

    Parameters
    ----------
    tables : dict
        Model name to that model's table: a data frame, or a dict of data frames
        (then joined key by key, each key over the models that have it).

    Returns
    -------
    pandas.DataFrame or dict of pandas.DataFrame
        ``pd.concat(frames, axis=1, keys=names)``; rows are the union of the
        per-model row labels, with NaN where a model has no row.

    Raises
    ------
    ValueError
        ``tables`` is empty.
    TypeError
        Some models hand a dict of tables and others a single table.
    """
    if not tables:
        raise ValueError("There is no table to join: no model was compared.")
    names = list(tables)
    nested = [isinstance(tables[name], dict) for name in names]
    if not any(nested):
        return pd.concat([tables[name] for name in names], axis=1, keys=names)
    if not all(nested):
        raise TypeError("The per-model tables cannot be joined: some models give a dict of "
                        "tables and others a single table.")
    keys = list(dict.fromkeys(key for name in names for key in tables[name]))
    joined = {}
    for key in keys:
        holders = [name for name in names if key in tables[name]]
        joined[key] = pd.concat([tables[name][key] for name in holders], axis=1, keys=holders)
    return joined


def repeated(names, counts):
    """Each name repeated ``counts[i]`` times, in order: the series labels of a chart."""
    return [name for name, count in zip(names, counts) for _ in range(count)]
