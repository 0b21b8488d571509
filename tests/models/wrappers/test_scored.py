import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.inspection import permutation_importance
from sklearn.model_selection import GridSearchCV, PredefinedSplit
from sklearn.utils.validation import check_is_fitted

from trelvo.data.base import DataSetBase
from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor
from trelvo.models.wrappers.scored import TrScoredClassifier, TrScoredRegressor


def _frame(n=12, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    frame["y"] = 2 * frame["a"] + 0.1 * rng.normal(size=n)
    frame["pred"] = 2 * frame["a"]
    frame["other_pred"] = -frame["pred"]
    frame["label"] = (frame["a"] > 0).astype(int)
    frame["proba"] = 1 / (1 + np.exp(-4 * frame["a"]))
    return frame


@pytest.fixture
def frame():
    return _frame()


@pytest.fixture
def dataset(frame):
    ds = DataSetBase()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_prediction("pred")
    ds.set_prediction_proba("proba")
    ds.set_random_split(test_ratio=0.25, random_state=3)
    return ds


@pytest.fixture
def bare_dataset(frame):
    ds = DataSetBase()
    ds.load_dataframe(frame[["a", "b", "y"]])
    ds.set_target("y")
    return ds


def _column(ds, name, rows):
    return ds.to_df(raw_data=False)[name].to_numpy()[rows]


# -- construction -------------------------------------------------------------------------

def test_the_column_comes_from_the_data_set_unless_one_is_given(dataset):
    reg = TrScoredRegressor(dataset)
    assert (reg.prediction_name, reg.name, reg.dataset) == ("pred", None, dataset)
    assert TrScoredRegressor(dataset, prediction_name="other_pred").prediction_name == "other_pred"
    clf = TrScoredClassifier(dataset, name="c")
    assert (clf.prediction_proba_name, clf.name) == ("proba", "c")
    assert isinstance(reg, ModelBaseRegressor) and is_regressor(reg)
    assert isinstance(clf, ModelBaseClassifier) and is_classifier(clf)


def test_both_are_fitted_from_construction(dataset):
    reg, clf = TrScoredRegressor(dataset), TrScoredClassifier(dataset)
    assert reg.is_fitted_ is True and clf.is_fitted_ is True
    assert clf.classes_.tolist() == [0, 1]
    check_is_fitted(reg)
    check_is_fitted(clf)


@pytest.mark.parametrize("cls, message", [
    (TrScoredRegressor,
     "prediction_name is not specified and dataset also does not set prediction_name"),
    (TrScoredClassifier,
     "prediction_proba_name is not specified and dataset also does not set "
     "prediction_proba_name"),
])
def test_without_a_column_and_without_the_role_construction_fails(cls, message, bare_dataset):
    with pytest.raises(ValueError) as info:
        cls(bare_dataset)
    assert str(info.value) == message


@pytest.mark.parametrize("cls, kwargs, argument, got", [
    (TrScoredRegressor, {"name": 1}, "name", "int"),
    (TrScoredRegressor, {"prediction_name": np.str_("pred")}, "prediction_name", "str_"),
    (TrScoredClassifier, {"prediction_proba_name": 0.5, "name": 1}, "prediction_proba_name",
     "float"),
])
def test_names_must_be_exactly_str(cls, kwargs, argument, got, dataset):
    with pytest.raises(TypeError) as info:
        cls(dataset, **kwargs)
    assert str(info.value) == ("Argument '%s' has incorrect type (expected str, got %s)"
                               % (argument, got))


def test_the_column_name_is_fixed_at_construction(dataset):
    model = TrScoredRegressor(dataset)
    dataset.set_prediction("other_pred")
    assert model.prediction_name == "pred"
    np.testing.assert_array_equal(model.predict(dataset.test_x),
                                  _column(dataset, "pred", dataset.test_idx))


# -- answers ---------------------------------------------------------------------------------

@pytest.mark.parametrize("sample", ["main", "train", "test"])
def test_a_sample_of_the_data_set_gets_its_stored_column(sample, dataset):
    X = dataset.get_X_y_data(dataset=sample)[0]
    rows = {"main": np.arange(dataset.shape[0]), "train": dataset.train_idx,
            "test": dataset.test_idx}[sample]
    prediction = TrScoredRegressor(dataset).predict(X)
    assert prediction.shape == (len(rows),)
    np.testing.assert_array_equal(prediction, _column(dataset, "pred", rows))

    proba = TrScoredClassifier(dataset).predict_proba(X)
    stored = _column(dataset, "proba", rows)
    np.testing.assert_array_equal(proba, np.c_[1 - stored, stored])


def test_the_first_equal_sample_answers(dataset, frame):
    test_rows = frame.iloc[dataset.test_idx].copy()
    test_rows["pred"] = 100.0                     # same features, other stored values
    dataset.set_raw_extra_data("copy_of_test", test_rows.reset_index(drop=True))
    model = TrScoredRegressor(dataset)
    np.testing.assert_array_equal(model.predict(dataset.test_x),
                                  _column(dataset, "pred", dataset.test_idx))


@pytest.mark.parametrize("change", [
    lambda X: X[:-1],                            # a row fewer
    lambda X: X[::-1],                           # rows in another order
    lambda X: np.rint(X * 100).astype(int),      # another column type
    lambda X: pd.DataFrame(X, columns=["c%d" % i for i in range(X.shape[1])]),  # labels
])
def test_any_other_matrix_is_refused(change, dataset):
    X = change(dataset.test_x)
    with pytest.raises(ValueError, match=r"^Prediction for this X not available\.$"):
        TrScoredRegressor(dataset).predict(X)
    with pytest.raises(ValueError, match=r"^Prediction proba for this X not available\.$"):
        TrScoredClassifier(dataset).predict_proba(X)


def test_probabilities_become_two_columns_and_labels():
    frame = pd.DataFrame({"a": [1.0, 2.0], "p": [0.25, 1.0], "t": [0, 1]})
    ds = DataSetBase()
    ds.load_dataframe(frame)
    ds.set_target("t")
    ds.set_prediction_proba("p")
    model = TrScoredClassifier(ds)
    X = ds.get_X_y_data()[0]
    assert model.predict_proba(X).tolist() == [[0.75, 0.25], [0.0, 1.0]]
    assert model.predict(X).tolist() == [0, 1]


def test_a_column_the_data_set_does_not_have_fails_at_the_first_match(dataset):
    model = TrScoredRegressor(dataset, prediction_name="missing")
    with pytest.raises(ValueError, match="'missing' is not in list"):
        model.predict(dataset.test_x)


def test_answers_follow_the_current_data_set(dataset):
    model = TrScoredRegressor(dataset)
    X = dataset.test_x
    dataset.set_active_samples(np.setdiff1d(np.arange(dataset.shape[0]), dataset.test_idx[:1]))
    with pytest.raises(ValueError, match="not available"):
        model.predict(X)
    np.testing.assert_array_equal(model.predict(dataset.test_x),
                                  _column(dataset, "pred", dataset.test_idx[1:]))


def test_perturbed_inputs_have_no_stored_answer(dataset):
    model = TrScoredRegressor(dataset)
    X, y, _ = dataset.get_X_y_data(dataset="test")
    with pytest.raises(ValueError, match="Prediction for this X not available."):
        permutation_importance(model, X, y.ravel(), n_repeats=1, random_state=0)


# -- contract and scikit-learn tools ------------------------------------------------------

def test_fit_leaves_the_model_unchanged(dataset):
    model = TrScoredRegressor(dataset, name="s")
    before = dict(vars(model))
    X, y, _ = dataset.get_X_y_data(dataset="train")
    assert model.fit(X, y) is model
    assert vars(model) == before


def test_parameters_come_from_the_constructor(dataset):
    model = TrScoredClassifier(dataset, name="c")
    assert model.get_params() == {"dataset": dataset, "prediction_proba_name": "proba",
                                  "name": "c"}
    assert model.set_params(name="d") is model and model.name == "d"


@pytest.mark.parametrize("cls", [TrScoredRegressor, TrScoredClassifier])
def test_clone_and_unpickling_give_models_with_the_same_answers(cls, dataset, tmp_path):
    model = cls(dataset, name="s")
    path = tmp_path / "s.pkl"
    model.save(str(path))
    with open(path, "rb") as handle:
        restored = pickle.load(handle)
    for other in (clone(model), restored):
        assert type(other) is cls and other.name == "s"
        np.testing.assert_array_equal(other.predict(dataset.test_x), model.predict(dataset.test_x))


@pytest.mark.parametrize("cls, scoring, target", [(TrScoredRegressor, None, "y"),
                                                  (TrScoredClassifier, "roc_auc", "label")])
def test_grid_search_scores_the_stored_answers_on_the_test_split(cls, scoring, target, dataset):
    X = dataset.get_X_y_data()[0]
    y = dataset.to_df(raw_data=False)[target].to_numpy()
    folds = np.full(len(y), -1)
    folds[dataset.test_idx] = 0
    search = GridSearchCV(cls(dataset), {"name": ["first", "second"]},
                          cv=PredefinedSplit(folds), scoring=scoring).fit(X, y)
    assert np.isfinite(search.cv_results_["mean_test_score"]).all()
    assert search.best_estimator_.name == "first"
