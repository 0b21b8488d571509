"""A feature named twice counts once.

A slicing request that names the same feature twice is the one-feature
request for it; a partial-dependence pair of one feature is its main effect;
a repeated name among the features to perturb is perturbed once, at its first
place. Each call must give the numbers of the call without the repeat, and
its ``inputs`` keep what the caller passed.

The mixture-of-experts reports keep the two names as given: a pair of one
feature has no overlay of the experts' curves, and no expert holds its
averaged effect "x0 & x0".
"""

import numpy as np
import pandas as pd
import pytest

import trelvo
from trelvo.models import TrMoERegressor, TrXGBRegressor

N = 300
GROUPS = {"g": {"feature": "g", "protected": "A", "reference": "B"}}


@pytest.fixture(scope="module")
def pair():
    """A regression on x0 (noisy above 0.3, where the model is weakest) and x1, with a
    boosted model and a mixture of experts."""
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"x0": rng.uniform(-1, 1, N), "x1": rng.normal(size=N),
                       "g": rng.choice(["A", "B"], N)})
    noise = np.where(df["x0"] > 0.3, 1.0, 0.1) * rng.normal(size=N)
    df["y"] = df["x0"] + 0.5 * df["x1"] + noise
    ds = trelvo.DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_protected_features(["g"])
    ds.set_active_features(["x0", "x1"])
    ds.set_random_split(test_ratio=0.5, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    moe = TrMoERegressor(n_clusters=2, cluster_features=["x0"], feature_names=["x0", "x1"],
                         n_estimators=5)
    return ds, {"xgb": TrXGBRegressor(n_estimators=10, max_depth=2).fit(X, y.ravel()),
                "moe": moe.fit(X, y.ravel())}


def _tables(table):
    if isinstance(table, dict):
        return {key: _tables(item) for key, item in table.items()}
    if isinstance(table, list):
        return [_tables(item) for item in table]
    return table


def _assert_same(got, expected):
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            _assert_same(got[key], expected[key])
    elif isinstance(expected, list):
        assert len(got) == len(expected)
        for one, other in zip(got, expected):
            _assert_same(one, other)
    else:
        pd.testing.assert_frame_equal(got, expected)


# (suite method, other arguments, argument that repeats, repeated value, value without repeat)
CASES = [
    (method, extra, "features", ("x0", "x0"), "x0")
    for method, extra in [
        ("diagnose_segment_score", {}), ("diagnose_segment_gap", {}),
        ("diagnose_segment_interval", {}), ("diagnose_segment_noise", {"n_repeats": 2}),
        ("diagnose_segment_equity", {"group_config": GROUPS}),
        ("explain_depcurve", {"grid_resolution": 5}),
        ("interpret_effects", {"grid_size": 5}),
    ]
] + [
    (method, extra, "perturb_features", ("x1", "x0", "x1"), ("x1", "x0"))
    for method, extra in [
        ("diagnose_robustness", {"n_repeats": 2}), ("compare_robustness", {"n_repeats": 2}),
        ("diagnose_error_groups", {"response_type": "abs_residual_perturb", "n_repeats": 2,
                                   "n_clusters": 3, "rf_n_estimators": 10}),
        ("compare_error_groups", {"response_type": "abs_residual_perturb", "n_repeats": 2,
                                  "n_clusters": 3, "rf_n_estimators": 10}),
        ("diagnose_segment_noise", {"features": "x0", "n_repeats": 2}),
        ("compare_segment_noise", {"features": "x0", "n_repeats": 2}),
    ]
]


@pytest.mark.parametrize("method, extra, name, repeated, single", CASES,
                         ids=["%s-%s-%s" % (case[0], case[2], case[1].get("model", "xgb"))
                              for case in CASES])
def test_a_repeated_feature_counts_once(pair, mlflow_store, method, extra, name, repeated,
                                        single):
    ds, models = pair
    extra = dict(extra)
    model = models[extra.pop("model", "xgb")]

    def call(value):
        suite = (trelvo.AuditBench(ds, models=[model]) if method.startswith("compare_")
                 else trelvo.AuditBench(ds, model))
        return getattr(suite, method)(**{name: value}, **extra)

    got, expected = call(repeated), call(single)
    _assert_same(_tables(got.table), _tables(expected.table))
    assert got.inputs[name] == repeated


def test_the_mixture_effects_keep_a_repeated_name(pair, mlflow_store):
    ds, models = pair
    suite = trelvo.AuditBench(ds, models["moe"])
    got = suite.interpret_effects(features=("x0", "x0"), grid_size=5)
    single = suite.interpret_effects(features="x0", grid_size=5)
    experts = list(models["moe"].estimators_)
    assert list(got.options) == experts and list(single.options) == experts + ["all"]
    _assert_same(_tables(got.table), _tables(single.table))
    with pytest.raises(ValueError, match="^This effect does not exist.$"):
        suite.interpret_effects_expertmix_average(features=("x0", "x0"), grid_size=5)
