"""The gradient-boosting readers: each stage's tree, the learning rate and the initial score."""

import math

import numpy as np
import pytest
from sklearn.dummy import DummyRegressor
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

from trelvo.models.wrappers.builtin.additivetrees import (TrAdditivetreesClassifier,
                                                           TrAdditivetreesRegressor)
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.additivetrees import (
    InterpretGBDTClassifier, InterpretGBDTRegressor)

from .tree_helpers import assert_planted_terms, records_margin



def planted(n_features=6, main=0, pair=(1, 2), n=1500, seed=0):
    """Rows and both targets: a main effect of ``main`` and an interaction of ``pair``."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_features))
    y = (2.0 * np.sign(X[:, main]) + 1.5 * (X[:, pair[0]] > 0) * (X[:, pair[1]] > 0)
         + rng.normal(scale=0.1, size=n))
    # the labels' log-odds: a weaker main effect, so that the trees also split on the pair
    logit = np.sign(X[:, main]) + 2.5 * (X[:, pair[0]] > 0) * (X[:, pair[1]] > 0) - 0.6
    label = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit))).astype(int)
    return X, y, label


def reader(model, n_features=6):
    kind = "classifier" if isinstance(getattr(model, "estimator", model),
                                      GradientBoostingClassifier) else "regressor"
    cls = InterpretGBDTClassifier if kind == "classifier" else InterpretGBDTRegressor
    names = ["x%d" % j for j in range(n_features)]
    return cls(model=model, feature_names=names, feature_types=["numerical"] * n_features)


def raw(model, X):
    estimator = getattr(model, "estimator", model)
    if isinstance(estimator, GradientBoostingClassifier):
        return estimator.decision_function(X)
    return estimator.predict(X)


def as_float32(X):
    return np.asarray(X, dtype=np.float32).astype(float)


def assert_reproduces(model, X):
    one = reader(model, X.shape[1])
    assert one.FLOAT32 and one.RIGHT_INCLUDE
    records, intercept = one._leaf_flatting()
    # the trees compare inputs rounded to float32
    got = records_margin(records, intercept, as_float32(X), one.RIGHT_INCLUDE)
    np.testing.assert_allclose(got, raw(model, X), rtol=1e-5, atol=1e-5)
    return records, intercept


SMALL = {"n_estimators": 30, "max_depth": 2, "learning_rate": 0.3, "random_state": 0}
MODELS = {
    "regressor": lambda: TrAdditivetreesRegressor(**SMALL),
    "classifier": lambda: TrAdditivetreesClassifier(**SMALL),
    "library-regressor": lambda: GradientBoostingRegressor(**SMALL),
    "library-classifier": lambda: GradientBoostingClassifier(**SMALL),
}


@pytest.fixture(scope="module")
def data():
    return planted()


@pytest.fixture(scope="module", params=sorted(MODELS))
def fitted(request, data):
    X, y, label = data
    return MODELS[request.param]().fit(X, label if request.param.endswith("classifier") else y)


def thresholds_of(model):
    estimator = getattr(model, "estimator", model)
    cuts = []
    for stage in estimator.estimators_[:, 0]:
        nodes = stage.tree_
        inner = nodes.children_left >= 0
        cuts.extend(zip(nodes.feature[inner].tolist(), nodes.threshold[inner].tolist()))
    return cuts


# -- trained models ----------------------------------------------------------------------------

def test_records_reproduce_the_raw_prediction(fitted, data):
    X = data[0]
    rng = np.random.default_rng(1)
    assert_reproduces(fitted, X)
    assert_reproduces(fitted, 3.0 * rng.normal(size=X.shape))


def rows_at_thresholds(model, X):
    """Three rows per split: the split's feature on, just below and just above the threshold."""
    cuts = thresholds_of(model)
    rows = np.repeat(X[:1], 3 * len(cuts), axis=0)
    for i, (feature, cut) in enumerate(cuts):
        for k, x in enumerate((cut, np.nextafter(cut, -math.inf), np.nextafter(cut, math.inf))):
            rows[3 * i + k, feature] = x
    return rows


def test_rows_on_and_next_to_thresholds(fitted, data):
    # some of these rows fall on the other side once rounded to float32, as the trees see them
    assert_reproduces(fitted, rows_at_thresholds(fitted, data[0]))


def test_records_are_the_weighted_leaf_values(fitted):
    estimator = getattr(fitted, "estimator", fitted)
    lr = estimator.learning_rate
    leaves = {lr * float(v) for stage in estimator.estimators_[:, 0]
              for v, left in zip(np.ravel(stage.tree_.value), stage.tree_.children_left)
              if left < 0}
    cuts = {cut for _, cut in thresholds_of(fitted)}
    records, _ = reader(fitted)._leaf_flatting()
    assert records
    for record in records:
        assert list(record) == ["splits", "values"]
        assert record["values"] in leaves
        assert 1 <= len(record["splits"]) <= 2
        for bounds in record["splits"].values():
            assert bounds["upper"] in cuts or bounds["upper"] == math.inf
            assert bounds["lower"] in cuts or bounds["lower"] == -math.inf


@pytest.mark.parametrize("cls, kwargs, target", [
    (GradientBoostingRegressor, {"loss": "absolute_error"}, "y"),
    (GradientBoostingRegressor, {"loss": "huber", "learning_rate": 0.3}, "y"),
    (GradientBoostingRegressor, {"loss": "quantile", "alpha": 0.8}, "y"),
    (GradientBoostingRegressor, {"init": "zero"}, "y"),
    (GradientBoostingRegressor, {"init": DummyRegressor(strategy="constant", constant=3.0)}, "y"),
    (GradientBoostingRegressor, {"subsample": 0.5, "n_iter_no_change": 3}, "y"),
    (GradientBoostingClassifier, {"loss": "exponential"}, "label"),
    (GradientBoostingClassifier, {"init": "zero", "learning_rate": 0.5}, "label"),
])
def test_losses_and_initial_scores(data, cls, kwargs, target):
    X, y, label = data
    model = cls(n_estimators=20, max_depth=2, random_state=0, **kwargs)
    model.fit(X, label if target == "label" else y)
    assert_reproduces(model, X)


@pytest.mark.parametrize("cls, target, start", [
    (GradientBoostingRegressor, "y", lambda y: float(np.mean(y))),
    (GradientBoostingClassifier, "label", lambda t: math.log(np.mean(t) / (1 - np.mean(t)))),
])
def test_single_leaf_stages_make_the_intercept(data, cls, target, start):
    X, y, label = data
    values = label if target == "label" else y
    model = cls(n_estimators=5, max_depth=2, min_samples_split=len(X) + 1).fit(X, values)
    records, intercept = assert_reproduces(model, X)
    assert records == []
    leaves = sum(float(np.ravel(s.tree_.value)[0]) for s in model.estimators_[:, 0])
    assert intercept == pytest.approx(start(values) + model.learning_rate * leaves)


def test_repeated_reads_are_equal(fitted):
    one = reader(fitted)
    assert one._leaf_flatting() == one._leaf_flatting()


# -- refusals ----------------------------------------------------------------------------------

@pytest.mark.parametrize("build, error, message", [
    (lambda X, y, t: GradientBoostingClassifier(n_estimators=3).fit(X, np.arange(len(X)) % 3),
     ValueError, "3 trees per boosting stage"),
    (lambda X, y, t: GradientBoostingRegressor(n_estimators=3, init=LinearRegression()).fit(X, y),
     ValueError, "LinearRegression"),
    (lambda X, y, t: GradientBoostingRegressor(n_estimators=3), NotFittedError, "not fitted"),
    (lambda X, y, t: TrAdditivetreesRegressor(n_estimators=3), NotFittedError, "not fitted"),
])
def test_unreadable_models_fail_clearly(data, build, error, message):
    model = build(*data)
    cls = (InterpretGBDTClassifier
           if isinstance(getattr(model, "estimator", model), GradientBoostingClassifier)
           else InterpretGBDTRegressor)
    with pytest.raises(error, match=message):
        cls(model=model, feature_names=["x%d" % j for j in range(6)],
            feature_types=["numerical"] * 6)._leaf_flatting()


@pytest.mark.parametrize("cls, model", [
    (InterpretGBDTRegressor, GradientBoostingClassifier()),
    (InterpretGBDTClassifier, GradientBoostingRegressor()),
    (InterpretGBDTRegressor, object()),
])
def test_the_wrong_kind_of_model_is_refused(cls, model):
    with pytest.raises(ValueError, match="Expected a scikit-learn Gradient"):
        cls(model=model, feature_names=["a"], feature_types=["numerical"])._leaf_flatting()


# -- effects, through the engine ---------------------------------------------------------------

def test_fitted_effects_on_and_next_to_thresholds(fitted, data):
    X = data[0]
    rows = rows_at_thresholds(fitted, X)
    np.testing.assert_allclose(reader(fitted).fit(X).predict(rows), raw(fitted, rows),
                               rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("n_features, main, pair", [(6, 0, (1, 2)), (12, 0, (9, 10))])
def test_effects_reproduce_the_model_and_find_the_planted_terms(kind, n_features, main, pair):
    X, y, label = planted(n_features, main, pair)
    model = MODELS[kind]().fit(X, label if kind == "classifier" else y)
    fitted = reader(model, n_features).fit(X)
    assert_planted_terms(fitted, X, raw(model, X), main, pair)
