import pickle
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import ElasticNet, LogisticRegression
from sklearn.model_selection import GridSearchCV

from trelvo.models.base import ModelBase
from trelvo.models.wrappers.builtin.linfit import (
    TrElasticNet,
    TrLinfitBase,
    TrLogisticRegression,
    wrapper_func,
)
from trelvo.utils.constants import CATEGORICAL, NUMERICAL

NAMES = ["num", "cat", "other"]
TYPES = [NUMERICAL, CATEGORICAL, NUMERICAL]
INTERPRETER_MODULE = "trelvo.testsuite.interpret.linfit.base"


@pytest.fixture
def mixed():
    """Raw inputs with a categorical middle column, a regression and a 0/1 target."""
    rng = np.random.default_rng(0)
    n = 80
    X = np.empty((n, 3), dtype=object)
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = rng.choice(["a", "b", "c"], size=n)
    X[:, 2] = rng.normal(size=n)
    signal = 2.0 * X[:, 0].astype(float) + 1.5 * (X[:, 1] == "b") - (X[:, 1] == "c")
    y = signal + 0.1 * rng.normal(size=n)
    labels = (signal + 0.3 * rng.normal(size=n) > np.median(signal)).astype(int)
    return X, y, labels


@pytest.fixture
def clashing():
    """A categorical feature "x" whose categories include 0 and 1 beside a numerical "x_1".

    The category column "x_1" and the numerical feature "x_1" share a name and
    "x_1" starts with "x": effects must follow the feature, not the name.
    """
    rng = np.random.default_rng(1)
    n = 120
    x = rng.choice([-1, 0, 1], size=n)
    x1 = rng.normal(size=n)
    z = rng.normal(size=n)
    X = np.empty((n, 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = x, x1, z
    y = 3.0 * (x == 0) - 2.0 * (x == 1) + 1.5 * x1 - 0.5 * z + 0.05 * rng.normal(size=n)
    labels = (y > np.median(y)).astype(int)
    return X, y, labels, ["x", "x_1", "z"], [CATEGORICAL, NUMERICAL, NUMERICAL]


def _base(names, types, n_features):
    base = TrLinfitBase(feature_names=names, feature_types=types)
    base.n_features_in_ = n_features
    return base


# ---------------------------------------------------------------- encoding


def test_numerical_features_pass_through_unchanged():
    X = np.arange(12, dtype=float).reshape(4, 3)
    base = _base(None, None, 3)
    table, names_out, categories = base._encode_categorical(X)
    assert base.feature_names_ == ["X0", "X1", "X2"]
    assert base.feature_types_ == [NUMERICAL] * 3
    assert names_out == [["X0"], ["X1"], ["X2"]] and categories == [None, None, None]
    assert [entry["fidx"] for entry in table.values()] == [0, 1, 2]
    assert all(type(entry["fidx"]) is int and entry["encoder"] is None for entry in table.values())
    encoded = wrapper_func(table)(X)
    assert list(encoded.columns) == ["X0", "X1", "X2"]
    np.testing.assert_array_equal(encoded.to_numpy(), X)


def test_categorical_block_reference_and_unseen_categories():
    X = np.array([[1.0, "a", "b"], [2.0, "b", "c"], [3.0, "c", "a"]], dtype=object)
    base = _base(None, [NUMERICAL, CATEGORICAL, "unknown type"], 3)
    table, names_out, categories = base._encode_categorical(X)
    # order of the triple: table, encoded names, categories
    assert names_out == [["X0"], ["X1_a", "X1_b", "X1_c"], ["X2"]]
    assert categories == [None, ["a", "b", "c"], None]
    assert table["X1"]["feature_names_out"] == ["X1_a", "X1_b", "X1_c"]
    assert table["X2"]["encoder"] is None  # any type but "categorical" is numerical

    new = np.array([[5.0, "a", "q"], [6.0, "b", "q"], [7.0, "c", "q"], [8.0, "d", "q"]],
                   dtype=object)
    encoded = wrapper_func(table)(new)
    assert list(encoded.columns) == ["X0", "X1_a", "X1_b", "X1_c", "X2"]
    block = encoded[["X1_a", "X1_b", "X1_c"]].to_numpy()
    np.testing.assert_array_equal(block, [[0, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0]])
    assert block.dtype == float


def test_single_category_gives_one_zero_column():
    X = np.array([["only"], ["only"]], dtype=object)
    table, names_out, categories = _base(["c"], [CATEGORICAL], 1)._encode_categorical(X)
    assert names_out == [["c_only"]] and categories == [["only"]]
    np.testing.assert_array_equal(wrapper_func(table)(X).to_numpy(), [[0.0], [0.0]])


def test_names_and_types_are_paired_up_to_the_shorter_list(mixed):
    X, y, _ = mixed
    model = TrElasticNet(feature_names=NAMES, feature_types=TYPES[:2], alpha=0.01).fit(X, y)
    assert list(model.encoders_) == ["num", "cat"]
    assert model.coef_.shape == (4,)
    model.extract_model_info(X)
    assert list(model.trelvo_effects_["main_effect"]) == ["num", "cat"]
    assert model.main_effect_mean_.shape == (3,) and model.main_effect_mean_[2] == 0.0


def test_repeated_feature_names_are_refused(mixed):
    X, y, _ = mixed
    model = TrElasticNet(feature_names=["a", "b", "a"])
    with pytest.raises(ValueError, match="Feature names must be unique; repeated: a"):
        model.fit(X, y)


def test_fit_copies_the_lists_and_refit_takes_the_new_ones(mixed):
    X, y, _ = mixed
    names, ftypes = list(NAMES), list(TYPES)
    model = TrElasticNet(feature_names=names, feature_types=ftypes, alpha=0.01).fit(X, y)
    names[0] = "renamed"
    ftypes[1] = NUMERICAL
    assert model.feature_names_ == NAMES and model.feature_types_ == TYPES
    X_num = X.copy()
    X_num[:, 1] = np.arange(len(X), dtype=float)
    model.fit(X_num, y)
    assert model.feature_names_ == ["renamed", "cat", "other"]
    assert model.categories_list_ == [None, None, None] and model.coef_.shape == (3,)


def test_prediction_encodes_without_warnings(mixed):
    X, y, labels = mixed
    regressor = TrElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=0.01).fit(X, y)
    classifier = TrLogisticRegression(feature_names=NAMES, feature_types=TYPES).fit(X, labels)
    unseen = X[:3].copy()
    unseen[:, 1] = "zzz"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        regressor.predict(unseen)
        classifier.predict_proba(unseen)


# ---------------------------------------------------------------- effects


@pytest.mark.parametrize("cls", [TrElasticNet, TrLogisticRegression])
def test_effects_add_up_to_the_linear_predictor(clashing, cls, target_of):
    X, y, labels, names, ftypes = clashing
    kwargs = {"alpha": 0.001} if cls is TrElasticNet else {"C": 100.0}
    model = cls(feature_names=names, feature_types=ftypes, **kwargs).fit(X, target_of(cls, y, labels))
    assert model.feature_names_out_list_ == [["x_-1", "x_0", "x_1"], ["x_1"], ["z"]]
    assert np.all(model.coef_[1:] != 0)  # the reference column is constant
    effects = [model.predict_effect(i, X) for i in range(3)]
    predictor = model.predict(X) if cls is TrElasticNet else model.decision_function(X)
    np.testing.assert_allclose(sum(effects) + model.intercept_[0], predictor, atol=1e-10)

    x, x1, z = (X[:, i].astype(float) for i in range(3))
    np.testing.assert_allclose(effects[1], model.coef_[3] * x1)  # numerical "x_1" alone
    np.testing.assert_allclose(effects[2], model.coef_[4] * z)
    expected_x = np.select([x == 0, x == 1], [model.coef_[1], model.coef_[2]], 0.0)
    np.testing.assert_allclose(effects[0], expected_x)
    np.testing.assert_allclose(model.predict_effect(fidx=[0, 2], X=X), effects[0] + effects[2])


def test_predict_effect_of_a_column_without_feature_is_zero(mixed):
    X, y, _ = mixed
    model = TrElasticNet(feature_names=NAMES[:2], feature_types=TYPES[:2], alpha=0.01).fit(X, y)
    np.testing.assert_array_equal(model.predict_effect(2, X), np.zeros(len(X)))
    np.testing.assert_array_equal(model.predict_effect([], X), np.zeros(len(X)))
    np.testing.assert_allclose(model.predict_effect(-3, X), model.predict_effect(0, X))
    with pytest.raises(IndexError):
        model.predict_effect(3, X)


def test_extract_model_info_builds_the_effect_table(mixed):
    X, y, _ = mixed
    model = TrElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=0.01).fit(X, y)
    assert model.extract_model_info(X) is None
    effects = model.trelvo_effects_
    assert list(effects) == ["main_effect"]
    main = effects["main_effect"]
    assert list(main) == NAMES
    assert list(main["cat"]) == ["fidx", "type", "categories", "coefs", "feature_names_out"]
    assert {k: v for k, v in main["num"].items() if k != "coefs"} == \
        {"fidx": [0], "type": NUMERICAL, "categories": None, "feature_names_out": ["num"]}
    np.testing.assert_array_equal(main["num"]["coefs"], model.coef_[:1])
    assert main["cat"]["fidx"] == [1] and main["cat"]["type"] == CATEGORICAL
    assert main["cat"]["categories"] == ["a", "b", "c"]
    assert main["cat"]["feature_names_out"] == ["cat_a", "cat_b", "cat_c"]
    np.testing.assert_array_equal(main["cat"]["coefs"], model.coef_[1:4])
    np.testing.assert_array_equal(main["other"]["coefs"], model.coef_[4:])
    means = [model.predict_effect(i, X).mean() for i in range(3)]
    np.testing.assert_allclose(model.main_effect_mean_, means)

    # the reference category's coefficient never moves a contribution
    model.coef_[1] = 1e6
    np.testing.assert_allclose(model.predict_effect(1, X).mean(), means[1])


def test_unfitted_model_has_no_effects_or_predictions(mixed):
    X, _, _ = mixed
    model = TrElasticNet()
    for call in (lambda: model.predict(X), lambda: model.predict_effect(0, X),
                 lambda: model.extract_model_info(X)):
        with pytest.raises(AttributeError):
            call()
    with pytest.raises(AttributeError):
        TrLogisticRegression().predict_proba(X)


class _Recorder:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


def test_interpret_extracts_then_builds_the_interpreter(mixed, monkeypatch):
    X, y, _ = mixed
    module = types.ModuleType(INTERPRETER_MODULE)
    module.InterpretLinfit = _Recorder
    monkeypatch.setitem(sys.modules, INTERPRETER_MODULE, module)
    dataset = types.SimpleNamespace(train_x=X[:10])
    model = TrElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=0.01).fit(X, y)
    result = model.interpret(dataset)
    assert isinstance(result, _Recorder)
    assert result.kwargs["model"] is model and result.kwargs["dataset"] is dataset
    expected = model.predict_effect(0, X[:10]).mean()
    assert model.main_effect_mean_[0] == pytest.approx(expected)


def test_interpret_without_the_interpreter_fails_at_call_time(mixed, monkeypatch):
    X, y, _ = mixed
    monkeypatch.setitem(sys.modules, INTERPRETER_MODULE, None)
    model = TrElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=0.01).fit(X, y)
    with pytest.raises(ImportError):
        model.interpret(types.SimpleNamespace(train_x=X))
    assert list(model.trelvo_effects_["main_effect"]) == NAMES


# ---------------------------------------------------------------- construction and parameters


@pytest.mark.parametrize("cls, estimator_cls", [(TrElasticNet, ElasticNet),
                                                (TrLogisticRegression, LogisticRegression)])
def test_defaults_and_positional_estimator_argument(cls, estimator_cls):
    model = cls()
    assert isinstance(model, ModelBase)
    assert model.name is None and model.feature_names is None and model.feature_types is None
    assert type(model.estimator) is estimator_cls
    assert model.estimator.get_params() == estimator_cls().get_params()
    first = 0.25 if cls is TrElasticNet else "l1"
    model = cls("m", None, None, first)
    key = "alpha" if cls is TrElasticNet else "penalty"
    assert model.name == "m" and model.estimator.get_params()[key] == first


class _Text(str):
    pass


@pytest.mark.parametrize("cls", [TrElasticNet, TrLogisticRegression])
@pytest.mark.parametrize("value, got", [(1, "int"), (["m"], "list"), (_Text("m"), "_Text")])
def test_name_must_be_a_plain_string(cls, value, got, type_message):
    with pytest.raises(TypeError) as err:
        cls(name=value)
    assert str(err.value) == type_message("name", "str", got)


@pytest.mark.parametrize("cls", [TrElasticNet, TrLogisticRegression])
def test_estimator_refuses_unknown_arguments(cls):
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        cls(no_such_setting=1)


@pytest.mark.parametrize("cls", [TrElasticNet, TrLogisticRegression])
def test_get_params_set_params_and_clone_keep_every_setting(cls):
    model = cls("lin", list(NAMES), list(TYPES), tol=1e-3)
    params = model.get_params()
    assert params["name"] == "lin" and params["feature_names"] == NAMES
    assert params["feature_types"] == TYPES and "estimator" not in params
    assert {k: v for k, v in params.items() if k not in ("name", "feature_names", "feature_types")} \
        == model.estimator.get_params()
    assert model.get_params(deep=False) == params

    assert model.set_params(name="renamed", feature_names=["p", "q", "r"],
                            feature_types=[NUMERICAL] * 3, max_iter=50) is model
    assert (model.name, model.feature_names, model.feature_types) == \
        ("renamed", ["p", "q", "r"], [NUMERICAL] * 3)
    assert model.estimator.max_iter == 50

    copy = clone(model)
    assert type(copy) is cls and copy.get_params() == model.get_params()
    assert copy.feature_names is not model.feature_names
    assert copy.estimator is not model.estimator
    rebuilt = cls(**model.get_params())
    assert rebuilt.get_params() == model.get_params()
    with pytest.raises(ValueError):
        model.set_params(no_such_setting=1)


# ---------------------------------------------------------------- fitting and predictions


@pytest.mark.parametrize("cls", [TrElasticNet, TrLogisticRegression])
def test_fit_stores_flat_coefficients_and_intercept(mixed, cls, target_of):
    X, y, labels = mixed
    model = cls("m", NAMES, TYPES)
    assert model.fit(X, target_of(cls, y, labels)) is model
    assert model.n_features_in_ == 3
    assert model.coef_.shape == (5,) and model.intercept_.shape == (1,)
    # the estimator sees every encoded column but the category's reference column "cat_a"
    np.testing.assert_array_equal(model.estimator_columns_, [0, 2, 3, 4])
    assert model.estimator.n_features_in_ == 4
    np.testing.assert_array_equal(model.coef_, np.insert(np.ravel(model.estimator.coef_), 1, 0.0))
    np.testing.assert_array_equal(model.intercept_, np.ravel(model.estimator.intercept_))


def test_intercept_without_fit_intercept_is_one_zero(mixed):
    X, y, _ = mixed
    model = TrElasticNet(fit_intercept=False).fit(X[:, [0, 2]].astype(float), y)
    np.testing.assert_array_equal(model.intercept_, [0.0])


def test_refit_replaces_the_fitted_state(mixed):
    X, y, _ = mixed
    model = TrElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=0.01).fit(X, y)
    first = model.encoders_
    other = X[:, [0, 2]].astype(float)
    model.feature_names = model.feature_types = None
    model.fit(other, -y)
    assert model.encoders_ is not first and list(model.encoders_) == ["X0", "X1"]
    assert model.coef_.shape == (2,) and model.categories_list_ == [None, None]


def test_sample_weights_reach_the_estimator(mixed):
    X, y, _ = mixed
    weights = np.r_[np.ones(40), np.zeros(40)]
    weighted = TrElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=0.01)
    weighted.fit(X, y, sample_weight=weights)
    direct = ElasticNet(alpha=0.01).fit(wrapper_func(weighted.encoders_)(X), y, sample_weight=weights)
    np.testing.assert_allclose(weighted.coef_, direct.coef_)
    plain = TrElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=0.01).fit(X, y)
    assert not np.allclose(plain.coef_, weighted.coef_)


def test_type_error_of_the_estimator_fit_reaches_the_caller(mixed):
    X, y, _ = mixed

    class Strict:
        calls = 0

        def fit(self, X, y):
            Strict.calls += 1
            return self

    model = TrElasticNet()
    model.estimator = Strict()
    with pytest.raises(TypeError):
        model.fit(X[:, [0]].astype(float), y)
    assert Strict.calls == 0  # no second attempt without the weights


def test_logistic_probabilities_labels_and_scores(mixed):
    X, _, labels = mixed
    coded = np.where(labels == 1, 7, 3)
    model = TrLogisticRegression(feature_names=NAMES, feature_types=TYPES).fit(X, coded)
    proba = model.predict_proba(X)
    assert proba.shape == (len(X), 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.classes_, [3, 7])
    np.testing.assert_array_equal(model.predict(X), np.where(proba[:, 1] > 0.5, 7, 3))
    np.testing.assert_allclose(model.decision_function(X), np.log(proba[:, 1] / proba[:, 0]))
    assert model.coef_.ndim == 1 and model.estimator.coef_.ndim == 2


def _newton_optimum(design, y, weights):
    """The weighted maximum-likelihood logistic fit (intercept first) by Newton steps."""
    design = np.column_stack([np.ones(len(y)), design])
    beta = np.zeros(design.shape[1])
    for _ in range(100):
        p = 1.0 / (1.0 + np.exp(-design @ beta))
        step = np.linalg.solve((design * (weights * p * (1 - p))[:, None]).T @ design,
                               design.T @ (weights * (y - p)))
        beta += step
        if np.abs(step).max() < 1e-14:
            break
    return beta


@pytest.fixture
def unpenalised():
    """A categorical feature of four levels beside two numerical ones of very different scales."""
    rng = np.random.default_rng(3)
    n = 400
    X = np.empty((n, 3), dtype=object)
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = rng.choice(["a", "b", "c", "d"], size=n)
    X[:, 2] = rng.normal(size=n) * 30 + 100
    level = np.select([X[:, 1] == "b", X[:, 1] == "c", X[:, 1] == "d"], [1.0, -0.7, 0.4], 0.0)
    score = 0.8 * X[:, 0].astype(float) + level - 0.03 * (X[:, 2].astype(float) - 100) + 0.2
    labels = (rng.random(n) < 1 / (1 + np.exp(-score))).astype(int)
    return X, labels, rng.uniform(0.5, 2.0, size=n)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("settings", [{"solver": "newton-cholesky", "tol": 1e-8},
                                      {"solver": "newton-cg", "tol": 1e-10}])
def test_unpenalised_logistic_fit_is_the_maximum_likelihood_optimum(unpenalised, weighted,
                                                                    settings):
    import warnings as _warnings

    X, labels, weights = unpenalised
    weights = weights if weighted else np.ones(len(labels))
    model = TrLogisticRegression(feature_names=NAMES, feature_types=TYPES, penalty=None,
                                 **settings)
    with _warnings.catch_warnings():
        # a singular design would make the Newton solver fall back to another one, warning
        _warnings.simplefilter("error")
        model.fit(X, labels, sample_weight=weights if weighted else None)
    encoded = wrapper_func(model.encoders_)(X).to_numpy(dtype=float)
    kept = [0, 2, 3, 4, 5]  # all but the reference level "cat_a"
    optimum = _newton_optimum(encoded[:, kept], labels, weights)
    np.testing.assert_allclose(model.intercept_, optimum[:1], rtol=0, atol=1e-6)
    np.testing.assert_allclose(model.coef_[kept], optimum[1:], rtol=0, atol=1e-6)
    # the reference level keeps its row in the coefficients, at 0
    assert model.coef_.shape == (6,) and model.coef_[1] == 0.0
    model.extract_model_info(X)
    np.testing.assert_array_equal(model.trelvo_effects_["main_effect"]["cat"]["coefs"],
                                  model.coef_[1:5])
    np.testing.assert_allclose(model.decision_function(X),
                               optimum[0] + encoded[:, kept] @ optimum[1:], atol=1e-5)


@pytest.mark.parametrize("cls", [TrElasticNet, TrLogisticRegression])
def test_a_model_fitted_on_every_encoded_column_still_predicts(mixed, cls, target_of):
    """Models saved before the reference columns were left out hold an estimator of all."""
    X, y, labels = mixed
    target = target_of(cls, y, labels)
    model = cls("m", NAMES, TYPES).fit(X, target)
    model.estimator.fit(wrapper_func(model.encoders_)(X), target)
    del model.estimator_columns_
    expected = model.estimator.predict(wrapper_func(model.encoders_)(X))
    np.testing.assert_array_equal(model.predict(X), expected)


def test_only_reference_columns_are_all_kept():
    X = np.array([["a"], ["a"], ["a"], ["a"]], dtype=object)
    model = TrLogisticRegression(feature_names=["c"], feature_types=[CATEGORICAL])
    model.fit(X, np.array([0, 1, 0, 1]))
    np.testing.assert_array_equal(model.estimator_columns_, [0])
    np.testing.assert_array_equal(model.coef_, [0.0])
    np.testing.assert_allclose(model.predict_proba(X)[:, 1], 0.5)


# ---------------------------------------------------------------- persistence and tuning


@pytest.mark.parametrize("cls", [TrElasticNet, TrLogisticRegression])
def test_save_and_unpickle_give_the_same_model(mixed, cls, tmp_path, target_of):
    X, y, labels = mixed
    model = cls("lin", NAMES, TYPES).fit(X, target_of(cls, y, labels))
    path = tmp_path / "lin.pkl"
    model.save(str(path))
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    assert type(restored) is cls and restored.get_params() == model.get_params()
    np.testing.assert_allclose(restored.predict(X), model.predict(X))
    np.testing.assert_allclose(restored.predict_effect(1, X), model.predict_effect(1, X))


@pytest.mark.parametrize("cls, grid, scoring", [
    (TrElasticNet, {"alpha": [1.0, 0.01]}, None),
    (TrLogisticRegression, {"C": [0.001, 1.0]}, "neg_log_loss"),
])
def test_grid_search_tunes_a_faithful_copy(mixed, cls, grid, scoring, target_of):
    X, y, labels = mixed
    model = cls("lin", NAMES, TYPES)
    search = GridSearchCV(model, grid, cv=3, scoring=scoring).fit(X, target_of(cls, y, labels))
    best = search.best_estimator_
    assert type(best) is cls and best is not model
    assert (best.name, best.feature_names, best.feature_types) == ("lin", NAMES, TYPES)
    assert best.categories_list_[1] == ["a", "b", "c"]
    assert search.best_params_ == {list(grid)[0]: list(grid.values())[0][1]}
    assert not hasattr(model, "coef_")


def test_fit_takes_a_target_column_without_warning():
    import warnings

    import numpy as np

    from trelvo.models.wrappers.builtin.linfit import TrLogisticRegression

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 2))
    y = (X[:, :1] > 0).astype(int)  # one column, two-dimensional
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = TrLogisticRegression().fit(X, y)
    assert np.array_equal(model.predict(X), TrLogisticRegression().fit(X, y.ravel()).predict(X))


@pytest.mark.parametrize("target, named", [
    (np.arange(80) % 3, "[2.0]"),
    ((np.arange(80) % 3).astype(float).reshape(-1, 1), "[2.0]"),
    (list(np.arange(80) % 3 - 1), "[-1.0]"),
    (np.arange(80) % 4, "[2.0, 3.0]"),
    (np.array(["low", "mid", "high", "mid"] * 20), "['high', 'low', 'mid']"),
], ids=["three labels", "a target column", "a list with -1", "four labels", "text"])
def test_a_target_of_more_than_two_labels_is_refused_before_anything_is_fitted(mixed, target, named):
    X, _, _ = mixed
    model = TrLogisticRegression(feature_names=NAMES, feature_types=TYPES)
    with pytest.raises(ValueError) as caught:
        model.fit(X, target)
    assert str(caught.value) == ("A binary classifier is trained on the labels 0 and 1; got also %s."
                                 % named)
    for fitted in ("n_features_in_", "encoders_", "coef_", "intercept_"):
        assert fitted not in vars(model)
    assert not hasattr(model.estimator, "coef_")
