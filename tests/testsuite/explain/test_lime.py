import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.explain.lime import LIMEExplainer

from ..diagnose.conftest import half_split
from .local_models import (WEIGHTS, LinearModel, TaskOverride, bar_values, chart_labels,
                           linear_dataset)


@pytest.fixture(scope="module")
def linear_regression():
    return linear_dataset(), LinearModel()


@pytest.fixture(scope="module")
def linear_classification():
    return linear_dataset(classification=True), LinearModel(WEIGHTS / 4)


@pytest.fixture(scope="module")
def typed_features():
    """Numerical a; categorical c (codes 0-2) and k (one value only); mixed m. y = a + c + m."""
    rng = np.random.default_rng(3)
    n = 200
    df = pd.DataFrame({"a": rng.normal(size=n), "c": rng.integers(0, 3, n).astype(float),
                       "k": np.full(n, 4.0), "m": rng.uniform(0, 10, n)})
    df["y"] = df["a"] + df["c"] + df["m"]
    ds = half_split(df, classification=False)
    for name, ftype in [("c", "categorical"), ("k", "categorical"), ("m", "mixed")]:
        ds.set_feature_type(name, ftype)
    return ds, LinearModel([1.0, 1.0, 0.0, 1.0])


@pytest.mark.parametrize("sample_index", [0, 7, -1])
@pytest.mark.parametrize("centered", [True, False])
def test_linear_model_gives_its_coefficients_times_the_inputs(linear_regression, sample_index,
                                                             centered):
    ds, model = linear_regression
    result = LIMEExplainer(ds, model).run(sample_index=sample_index, centered=centered)
    X = ds.get_X_y_data(dataset="test")[0]
    x = X[sample_index]
    value = result.value
    assert list(value) == ["Name", "Value", "Contribution", "Coefficient"]
    assert list(value["Name"]) == ds.feature_names
    np.testing.assert_array_equal(value["Value"], x)
    np.testing.assert_allclose(value["Coefficient"], WEIGHTS, rtol=0.03)
    shift = X.mean(axis=0) if centered else 0.0
    np.testing.assert_allclose(value["Contribution"], WEIGHTS * (x - shift), rtol=0.03, atol=0.02)
    np.testing.assert_allclose(value["Contribution"], value["Coefficient"] * (x - shift))
    assert list(result.table.columns) == list(value) and list(result.table.index) == [0, 1, 2]
    np.testing.assert_array_equal(result.table["Contribution"], value["Contribution"])
    assert result.key == "explain_lime" and result.model == "linear" and result.data == ds.name
    assert result.inputs == {"centered": centered, "dataset": "test", "random_state": 0,
                             "sample_index": sample_index}
    assert list(result.inputs) == sorted(result.inputs)


def test_chart_orders_by_magnitude_and_stems_stand_at_their_bars(linear_regression):
    ds, model = linear_regression
    result = LIMEExplainer(ds, model).run(sample_index=4)
    value, options = result.value, result.options
    order = np.argsort(np.abs(value["Contribution"]))
    assert "chart_id" in options and options["tooltip"]["precision"] == 4
    assert chart_labels(options) == list(value["Name"][order])
    np.testing.assert_allclose(bar_values(options), value["Contribution"][order])
    stems = [s for s in options["series"] if s["type"] == "line"]
    assert [s["data"][0][1] for s in stems] == list(value["Name"][order])
    assert [s["data"][1][1] for s in stems] == list(value["Name"][order])
    np.testing.assert_allclose([s["data"][1][0] for s in stems], value["Coefficient"][order])
    # the value tables keep the data set's order
    assert list(result.table["Name"]) == ds.feature_names


def test_classification_explains_the_class_one_probability(linear_classification):
    ds, model = linear_classification
    result = LIMEExplainer(ds, model).run(dataset="train", sample_index=2)
    coef = result.value["Coefficient"]
    # class 0 would have every sign turned round
    assert np.all(np.sign(coef) == np.sign(WEIGHTS))
    # the sigmoid's slope scales every coefficient alike, and it is at most 1/4
    np.testing.assert_allclose(coef / coef[0], WEIGHTS / WEIGHTS[0], rtol=0.25)
    assert np.all(np.abs(coef) <= 0.25 * np.abs(model.weights) * 1.05)


def test_categorical_features_enter_as_indicators(typed_features):
    ds, model = typed_features
    X = ds.get_X_y_data(dataset="test")[0]
    centered = LIMEExplainer(ds, model).run(sample_index=5)
    raw = LIMEExplainer(ds, model).run(sample_index=5, centered=False)
    x = X[5]
    share_c = np.mean(X[:, 1] == x[1])
    for result, c_value, m_value in [(centered, 1 - share_c, x[3] - X[:, 3].mean()),
                                     (raw, 1.0, x[3])]:
        value = result.value
        np.testing.assert_array_equal(value["Value"], x)
        coef, contribution = value["Coefficient"], value["Contribution"]
        assert contribution[1] == pytest.approx(coef[1] * c_value)
        # a mixed feature is sampled as a number and so follows the numerical rule
        assert contribution[3] == pytest.approx(coef[3] * m_value)
        assert coef[3] == pytest.approx(1.0, rel=0.05)
    # a category that every row shares contributes nothing once centred
    assert centered.value["Contribution"][2] == 0
    assert raw.value["Contribution"][2] == raw.value["Coefficient"][2]


def test_features_beyond_the_explained_ten_get_zero():
    weights = np.r_[np.arange(1.0, 11.0), 1e-4, -1e-4]
    ds = linear_dataset(weights)
    result = LIMEExplainer(ds, LinearModel(weights)).run()
    coef, contribution = result.value["Coefficient"], result.value["Contribution"]
    assert np.count_nonzero(coef) == 10
    np.testing.assert_array_equal(coef[10:], 0)
    np.testing.assert_array_equal(contribution[10:], 0)
    np.testing.assert_array_equal(result.value["Value"], ds.get_X_y_data(dataset="test")[0][0])
    np.testing.assert_allclose(coef[:10], weights[:10], rtol=0.03)


def test_the_seed_fixes_the_perturbation_sample(typed_features):
    ds, model = typed_features
    first = LIMEExplainer(ds, model).run(sample_index=1, random_state=7)
    np.random.random(5)
    again = LIMEExplainer(ds, model).run(sample_index=1, random_state=7)
    other = LIMEExplainer(ds, model).run(sample_index=1, random_state=8)
    for key in first.value:
        np.testing.assert_array_equal(first.value[key], again.value[key])
    pd.testing.assert_frame_equal(first.table, again.table)
    assert chart_labels(first.options) == chart_labels(again.options)
    assert bar_values(first.options) == bar_values(again.options)
    assert not np.array_equal(first.value["Coefficient"], other.value["Coefficient"])


@pytest.mark.parametrize("kwargs, name", [
    ({"dataset": 1}, "dataset"),
    ({"dataset": None}, "dataset"),
    ({"sample_index": True}, "sample_index"),
    ({"sample_index": np.int64(0)}, "sample_index"),
    ({"sample_index": 0.0}, "sample_index"),
    ({"sample_index": None}, "sample_index"),
    ({"random_state": False}, "random_state"),
    ({"random_state": None}, "random_state"),
])
def test_argument_types_are_checked(linear_regression, kwargs, name):
    ds, model = linear_regression
    with pytest.raises(TypeError, match="'%s'" % name):
        LIMEExplainer(ds, model).run(**kwargs)


def test_bad_index_split_and_task_type(linear_regression):
    ds, model = linear_regression
    n_rows = ds.get_X_y_data(dataset="test")[0].shape[0]
    with pytest.raises(IndexError):
        LIMEExplainer(ds, model).run(sample_index=n_rows)
    with pytest.raises(ValueError, match="no-such-split"):
        LIMEExplainer(ds, model).run(dataset="no-such-split")
    with pytest.raises(ValueError, match="task types"):
        LIMEExplainer(TaskOverride(ds, "Ranking"), model).run()
    # the index is read before the task type is needed
    with pytest.raises(IndexError):
        LIMEExplainer(TaskOverride(ds, "Ranking"), model).run(sample_index=n_rows)
