import logging

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.explain.shap import SHAPExplainer, _class_one

from ...figvane.named_bars import assert_every_bar_named
from .local_models import (WEIGHTS, InteractionModel, LinearModel, TaskOverride, bar_values,
                           chart_labels, linear_dataset)


@pytest.fixture(scope="module")
def linear_regression():
    return linear_dataset(), LinearModel()


@pytest.fixture(scope="module")
def linear_classification():
    return linear_dataset(classification=True), LinearModel(WEIGHTS / 4)


@pytest.fixture(scope="module")
def sampled_kernel():
    """Twelve features: more coalitions than the kernel's default budget, so it samples them."""
    return linear_dataset(np.ones(12), n=60), InteractionModel()


def _split(ds, name):
    return ds.get_X_y_data(dataset=name)[0]


def test_module_quietens_the_library_logger():
    assert logging.getLogger("shap").level == logging.WARNING


@pytest.mark.parametrize("kwargs", [
    {},
    {"sample_index": -1, "baseline_sample_index": 3},
    {"dataset": "train", "sample_index": 5, "baseline_dataset": "train"},
    {"baseline_dataset": "test", "baseline_sample_size": 20, "random_state": 4},
])
def test_linear_model_gives_its_coefficients_times_centred_inputs(linear_regression, kwargs):
    import shap

    ds, model = linear_regression
    result = SHAPExplainer(ds, model).run(**kwargs)
    x = _split(ds, kwargs.get("dataset", "test"))[kwargs.get("sample_index", 0)]
    B = _split(ds, kwargs.get("baseline_dataset", "train"))
    if "baseline_sample_index" in kwargs:
        reference = B[kwargs["baseline_sample_index"]]
    else:
        size = kwargs.get("baseline_sample_size", 500)
        if size >= B.shape[0]:
            reference = B.mean(axis=0)  # a small partition is the whole background
        else:
            reference = shap.maskers.Independent(B, max_samples=size).data.mean(axis=0)
            assert not np.allclose(reference, B.mean(axis=0))
    value = result.value
    assert list(value) == ["Name", "Value", "Effect"] and list(value["Name"]) == ds.feature_names
    np.testing.assert_array_equal(value["Value"], x)
    np.testing.assert_allclose(value["Effect"], WEIGHTS * (x - reference), rtol=1e-6, atol=1e-9)
    assert list(result.table.columns) == ["Name", "Value", "Effect"]
    assert list(result.table.index) == [0, 1, 2]
    np.testing.assert_array_equal(result.table["Effect"], value["Effect"])
    assert result.key == "explain_shap" and result.model == "linear" and result.data == ds.name
    defaults = {"baseline_dataset": "train", "baseline_sample_index": None,
                "baseline_sample_size": 500, "dataset": "test", "random_state": 0,
                "sample_index": 0}
    assert result.inputs == {**defaults, **kwargs} and list(result.inputs) == sorted(defaults)


def test_classification_explains_the_class_one_probability(linear_classification):
    ds, model = linear_classification
    result = SHAPExplainer(ds, model).run(sample_index=3)
    x, B = _split(ds, "test")[3], _split(ds, "train")
    effect = result.value["Effect"]
    p1 = model.predict_proba(np.vstack([x, B]))[:, 1]
    # the contributions add up to P(class 1 | x) minus its mean over the background
    assert effect.sum() == pytest.approx(p1[0] - p1[1:].mean(), abs=1e-9)
    assert effect.shape == (3,) and effect.dtype == float


def test_chart_puts_the_largest_magnitude_last_even_when_negative(linear_regression):
    ds, model = linear_regression
    X = _split(ds, "test")
    centred = WEIGHTS * (X - _split(ds, "train").mean(axis=0))
    # a sample whose largest contribution is negative
    row = int(np.flatnonzero(centred[np.arange(len(X)), np.abs(centred).argmax(axis=1)] < 0)[0])
    result = SHAPExplainer(ds, model).run(sample_index=row)
    effect = result.value["Effect"]
    order = np.argsort(np.abs(effect))
    assert effect[order[-1]] < 0
    options = result.options
    assert "chart_id" in options and options["tooltip"]["precision"] == 4
    assert chart_labels(options) == list(result.value["Name"][order])
    np.testing.assert_allclose(bar_values(options), effect[order])
    assert [s["type"] for s in options["series"]] == ["bar"]
    assert list(result.table["Name"]) == ds.feature_names


def test_sixty_four_contributions_are_each_named_the_largest_on_top():
    weights = np.linspace(0.1, 3.0, 64) * np.where(np.arange(64) % 2, 1, -1)
    result = SHAPExplainer(linear_dataset(weights, n=60), LinearModel(weights)).run(sample_index=3)
    assert_every_bar_named(result.options, result.value["Name"], result.value["Effect"])


@pytest.mark.parametrize("background", [{"baseline_sample_index": 2},
                                        {"baseline_sample_size": 8}])
def test_the_seed_makes_the_sampled_kernel_deterministic(sampled_kernel, background):
    ds, model = sampled_kernel
    first = SHAPExplainer(ds, model).run(random_state=5, **background)
    np.random.random(100)  # the process-wide generator moves on between the runs
    again = SHAPExplainer(ds, model).run(random_state=5, **background)
    other = SHAPExplainer(ds, model).run(random_state=6, **background)
    np.testing.assert_array_equal(first.value["Effect"], again.value["Effect"])
    pd.testing.assert_frame_equal(first.table, again.table)
    assert bar_values(first.options) == bar_values(again.options)
    assert not np.array_equal(first.value["Effect"], other.value["Effect"])
    # a seed changes the kernel's estimate, not the background it is measured against
    assert first.value["Effect"].sum() == pytest.approx(other.value["Effect"].sum())


@pytest.mark.parametrize("values, expected", [
    ([np.array([-1.0, -2.0, -3.0]), np.array([1.0, 2.0, 3.0])], [1.0, 2.0, 3.0]),
    (np.array([[-1.0, 1.0], [-2.0, 2.0], [-3.0, 3.0]]), [1.0, 2.0, 3.0]),
    (np.array([[-1.0, -2.0, -3.0], [1.0, 2.0, 3.0]]), [1.0, 2.0, 3.0]),
])
def test_class_one_is_picked_from_either_layout(values, expected):
    np.testing.assert_array_equal(_class_one(values, 3), expected)


@pytest.mark.parametrize("kwargs, name", [
    ({"dataset": 0}, "dataset"),
    ({"sample_index": None}, "sample_index"),
    ({"sample_index": True}, "sample_index"),
    ({"sample_index": np.int64(1)}, "sample_index"),
    ({"sample_index": 1.0}, "sample_index"),
    ({"baseline_dataset": None}, "baseline_dataset"),
    ({"baseline_sample_index": np.int32(3)}, "baseline_sample_index"),
    ({"baseline_sample_index": False}, "baseline_sample_index"),
    ({"baseline_sample_size": 10.0}, "baseline_sample_size"),
    ({"baseline_sample_size": None}, "baseline_sample_size"),
    ({"random_state": np.int64(0)}, "random_state"),
])
def test_argument_types_are_checked(linear_regression, kwargs, name):
    ds, model = linear_regression
    with pytest.raises(TypeError, match="'%s'" % name):
        SHAPExplainer(ds, model).run(**kwargs)


def test_bad_indices_split_and_task_type(linear_regression):
    ds, model = linear_regression
    n_test, n_train = _split(ds, "test").shape[0], _split(ds, "train").shape[0]
    with pytest.raises(IndexError):
        SHAPExplainer(ds, model).run(sample_index=n_test)
    with pytest.raises(IndexError):
        SHAPExplainer(ds, model).run(baseline_sample_index=n_train)
    with pytest.raises(ValueError, match="no-such-split"):
        SHAPExplainer(ds, model).run(baseline_dataset="no-such-split")
    with pytest.raises(ValueError, match="task types"):
        SHAPExplainer(TaskOverride(ds, "Ranking"), model).run(baseline_sample_index=0)


@pytest.mark.parametrize("kwargs, reads", [
    ({}, ["test", "train"]),
    ({"dataset": "train", "baseline_dataset": "train", "baseline_sample_size": 20}, ["train"]),
    ({"baseline_dataset": "test", "baseline_sample_index": 2}, ["test"]),
])
def test_each_partition_is_read_once(linear_regression, monkeypatch, kwargs, reads):
    ds, model = linear_regression
    seen, read = [], ds.get_X_y_data

    def counting(dataset="main"):
        seen.append(dataset)
        return read(dataset=dataset)

    monkeypatch.setattr(ds, "get_X_y_data", counting)
    result = SHAPExplainer(ds, model).run(**kwargs)
    assert seen == reads
    # the shared partition still gives the sample's own row and the true contributions
    x = _split(ds, kwargs.get("dataset", "test"))[0]
    np.testing.assert_array_equal(result.value["Value"], x)


class SumModel:
    """Predicts the plain sum of its inputs: each feature's Shapley value is its centred value."""

    name = "sum"

    def predict(self, X):
        return np.asarray(X, dtype=float).sum(axis=1)


@pytest.mark.parametrize("n_features, kwargs", [
    (12, {}),
    (12, {"baseline_sample_index": 4}),
    (15, {"sample_index": 7, "random_state": 3}),
])
def test_every_feature_of_a_wide_additive_model_gets_its_contribution(n_features, kwargs):
    # more than ten features: none of them may be dropped to a contribution of 0
    ds = linear_dataset(np.ones(n_features), n=60)
    result = SHAPExplainer(ds, SumModel()).run(**kwargs)
    x = _split(ds, "test")[kwargs.get("sample_index", 0)]
    B = _split(ds, "train")
    reference = B[kwargs["baseline_sample_index"]] if "baseline_sample_index" in kwargs \
        else B.mean(axis=0)
    expected = x - reference
    assert np.all(np.abs(expected) > 1e-3)
    np.testing.assert_allclose(result.value["Effect"], expected, rtol=0, atol=1e-9)


@pytest.mark.parametrize("n_features, background", [
    (11, {"baseline_sample_size": 8}),
    (11, {"baseline_sample_index": 1}),
    (7, {}),
])
def test_enumerated_coalitions_give_the_exact_shapley_values(n_features, background):
    import shap

    # up to eleven features the kernel enumerates every coalition: its values are exact
    ds = linear_dataset(np.ones(n_features), n=60)
    model = InteractionModel()
    result = SHAPExplainer(ds, model).run(sample_index=2, **background)
    x, B = _split(ds, "test")[2], _split(ds, "train")
    if "baseline_sample_index" in background:
        reference = B[[background["baseline_sample_index"]]]
    else:
        np.random.seed(0)
        reference = shap.maskers.Independent(
            B, max_samples=background.get("baseline_sample_size", 500)).data
    exact = shap.explainers.Exact(model.predict, shap.maskers.Independent(reference,
                                                                          max_samples=len(reference)))
    expected = exact(x[None, :]).values[0]
    np.testing.assert_allclose(result.value["Effect"], expected, rtol=1e-7, atol=1e-9)
