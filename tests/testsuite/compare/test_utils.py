"""The shared comparison helpers: model names and joined tables."""

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.compare.utils import check_model_names, join_tables, repeated, run_each


class Named:
    def __init__(self, name):
        self.name = name


def test_names_come_back_in_model_order():
    assert check_model_names([Named("b"), Named("a"), Named("c")]) == ["b", "a", "c"]
    assert check_model_names((Named("only"),)) == ["only"]


@pytest.mark.parametrize("models, error, message", [
    ([Named("x"), Named("y"), Named("x")], ValueError, "both named 'x'"),
    ([], ValueError, "at least one model"),
    (Named("x"), TypeError, "list or tuple of models, got Named"),
    ({"x": Named("x")}, TypeError, "list or tuple of models, got dict"),
    ([Named("x"), object()], TypeError, "position 1 \\(object\\) has none"),
    ([Named(3)], TypeError, "position 0 \\(Named\\) has a name of type int"),
])
def test_models_that_cannot_be_told_apart_are_refused(models, error, message):
    with pytest.raises(error, match=message):
        check_model_names(models)


def test_run_each_checks_the_names_before_running_anything():
    runs = []

    class Probe:
        def __init__(self, dataset, model):
            self.dataset, self.model = dataset, model

        def run(self, **kwargs):
            runs.append((self.dataset, self.model.name, kwargs))
            return self.model.name

    # the test's own "dataset" keyword passes through next to the data set
    assert run_each(Probe, "ds", [Named("a"), Named("b")], dataset="test", k=1) == {"a": "a",
                                                                                 "b": "b"}
    assert runs == [("ds", "a", {"dataset": "test", "k": 1}), ("ds", "b", {"dataset": "test", "k": 1})]
    with pytest.raises(ValueError, match="'a'"):
        run_each(Probe, "ds", [Named("a"), Named("a")])
    assert len(runs) == 2


def test_frames_join_side_by_side_on_the_union_of_rows():
    first = pd.DataFrame({"MSE": [1.0, 2.0]}, index=["train", "test"])
    second = pd.DataFrame({"MSE": [3.0], "R2": [0.5]}, index=["test"])
    joined = join_tables({"m1": first, "m2": second})
    assert joined.columns.tolist() == [("m1", "MSE"), ("m2", "MSE"), ("m2", "R2")]
    assert joined.loc["test"].tolist() == [2.0, 3.0, 0.5]
    assert np.isnan(joined.loc["train", ("m2", "MSE")])


def test_dicts_of_frames_join_key_by_key():
    frame = pd.DataFrame({"v": [1.0]})
    joined = join_tables({"m1": {"A": frame, "B": frame * 2}, "m2": {"B": frame * 3}})
    assert list(joined) == ["A", "B"]
    assert joined["A"].columns.tolist() == [("m1", "v")]
    assert joined["B"].columns.tolist() == [("m1", "v"), ("m2", "v")]
    assert joined["B"].iloc[0].tolist() == [2.0, 3.0]


@pytest.mark.parametrize("tables, error", [
    ({}, ValueError),
    ({"m1": pd.DataFrame({"v": [1]}), "m2": {"A": pd.DataFrame({"v": [1]})}}, TypeError),
])
def test_tables_that_cannot_be_joined(tables, error):
    with pytest.raises(error):
        join_tables(tables)


def test_repeated_labels():
    assert repeated(["a", "b"], [2, 1]) == ["a", "a", "b"]
