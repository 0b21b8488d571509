"""The package's tree-ensemble models interpreted through the test suite."""

import numpy as np
import pandas as pd
import pytest

from trelvo import AuditBench
from trelvo.models import (TrBaggedtreesClassifier, TrBaggedtreesRegressor, TrCatBoostClassifier,
                           TrCatBoostRegressor, TrLGBMClassifier, TrLGBMRegressor,
                           TrXGBClassifier, TrXGBRegressor)
from trelvo.models.wrappers.builtin.additivetrees import (TrAdditivetreesClassifier,
                                                          TrAdditivetreesRegressor)

from ..diagnose.conftest import half_split

pytestmark = pytest.mark.usefixtures("mlflow_store")

N_FEATURES = 11  # more than ten, so that text order and column order differ


def planted(classification):
    """A main effect of x0 and an interaction of x9 and x10 (float32 numbers)."""
    rng = np.random.default_rng(7)
    X = rng.uniform(-1, 1, size=(1600, N_FEATURES)).astype(np.float32).astype(float)
    df = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FEATURES)])
    signal = 2.0 * np.sign(X[:, 0]) + 3.0 * (X[:, 9] > 0) * (X[:, 10] > 0)
    if classification:
        df["y"] = (rng.random(len(X)) < 1 / (1 + np.exp(-(signal - 1.5)))).astype(int)
    else:
        df["y"] = signal + 0.1 * rng.normal(size=len(X))
    return half_split(df, classification)


def raw(model, X, classification):
    """The scale the effects add up to: log-odds, or class-1 probability for a forest."""
    if not classification:
        return model.predict(X)
    if "Baggedtrees" in type(model).__name__:
        return model.predict_proba(X)[:, 1]
    return model.decision_function(X)


MODELS = [
    (TrXGBRegressor, dict(n_estimators=80, max_depth=2, learning_rate=0.3), False),
    (TrXGBClassifier, dict(n_estimators=80, max_depth=2, learning_rate=0.3), True),
    (TrLGBMRegressor, dict(n_estimators=80, max_depth=2, learning_rate=0.3), False),
    (TrLGBMClassifier, dict(n_estimators=80, max_depth=2, learning_rate=0.3), True),
    (TrLGBMRegressor, dict(n_estimators=60, max_depth=2, learning_rate=0.3,
                           linear_trees=True), False),
    (TrCatBoostRegressor, dict(n_estimators=80, max_depth=2, learning_rate=0.3), False),
    (TrCatBoostClassifier, dict(n_estimators=80, max_depth=2, learning_rate=0.3), True),
    (TrBaggedtreesRegressor, dict(n_estimators=200, max_depth=2, max_features=3), False),
    (TrAdditivetreesRegressor, dict(n_estimators=80, max_depth=2, learning_rate=0.3), False),
    (TrAdditivetreesClassifier, dict(n_estimators=80, max_depth=2, learning_rate=0.3), True),
]


@pytest.mark.parametrize("cls, settings, classification", MODELS,
                         ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_effects_add_up_to_the_model_and_show_the_planted_terms(cls, settings,
                                                                classification):
    ds = planted(classification)
    model = cls(**settings).fit(ds.train_x, ds.train_y.ravel())
    ts = AuditBench(ds, model, name="trees")
    ei = ts.interpret_ei()
    X, _, _ = ds.get_X_y_data("test")
    effects = model.trelvo_effects_
    total = np.full(len(X), model.trelvo_intercept_)
    for entry in list(effects["main_effect"].values()) + list(effects["interaction"].values()):
        total += model.predict_effect(fidx=entry["fidx"] if len(entry["fidx"]) > 1
                                      else entry["fidx"][0], X=X)
    np.testing.assert_allclose(total, raw(model, X, classification), rtol=1e-4, atol=1e-4)
    names, importance = list(ei.value["Name"]), np.asarray(ei.value["Importance"])
    mains = [k for k, n in enumerate(names) if " & " not in n]
    pairs = [k for k, n in enumerate(names) if " & " in n]
    assert names[max(mains, key=lambda k: importance[k])] == "x0"
    assert names[max(pairs, key=lambda k: importance[k])] == "x9 & x10"
    pair = ts.interpret_effects(features=("x10", "x9"), grid_size=5)
    assert pair.table.index.name == "x9" and pair.table.columns.name == "x10"
    local = ts.interpret_local_ei(sample_index=0)
    np.testing.assert_allclose(np.sum(local.value["Importance"]) + model.trelvo_intercept_,
                               raw(model, X[:1], classification), rtol=1e-4, atol=1e-4)
    # each effect's features' values in the sample: one for a main effect, two for a pair
    position = {name: j for j, name in enumerate(ds.feature_names)}
    expected = [X[0, position[name]] if " & " not in name
                else [X[0, position[part]] for part in name.split(" & ")]
                for name in local.value["Name"]]
    assert local.value["Values"] == expected and "x9 & x10" in local.value["Name"]
    assert list(local.table.columns) == ["Name", "Values", "Importance"]
    assert local.table["Values"].tolist() == expected


def test_a_deep_model_is_refused_when_interpreted():
    ds = planted(False)
    model = TrXGBRegressor(n_estimators=5, max_depth=3).fit(ds.train_x, ds.train_y.ravel())
    with pytest.raises(ValueError, match="Does not support max_depth > 2."):
        AuditBench(ds, model, name="deep").interpret_fi()
