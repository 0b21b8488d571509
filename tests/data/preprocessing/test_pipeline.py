"""The preprocessing pipeline ``Preprocessing`` with the real steps, on a base data set."""

import pickle

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.preprocessing.base import Preprocessing


def _frame(n=12):
    rng = np.random.RandomState(0)
    income = rng.uniform(10, 90, n).round(1)
    income[[2, 7]] = np.nan
    return pd.DataFrame({
        "income": income,
        "age": rng.randint(20, 60, n).astype(float),
        "region": (["north", "south", "east"] * n)[:n],
        "y": rng.randint(0, 2, n),
    })


@pytest.fixture
def ds():
    data = DataSetBase(name="toy")
    data.load_dataframe(_frame())
    return data


@pytest.fixture
def pipe(ds):
    return Preprocessing(dataset=ds)


def _queue_all(pipe):
    pipe.impute_missing(features=["income"], method="mean")
    pipe.scale_numerical(features=["income", "age"], method="minmax")
    pipe.encode_categorical(features="region", method="onehot")


def test_steps_are_fitted_in_order_each_on_the_output_before_it(ds, pipe):
    _queue_all(pipe)
    pipe.preprocess(ds.to_df())

    data = ds.data
    assert list(data.columns) == ["income", "income_missing_nan", "age", "region_east",
                                  "region_north", "region_south", "y"]
    # Scaling was fitted on the imputed income: no gap left, range exactly [0, 1].
    assert data["income"].notna().all()
    assert data["income"].min() == 0.0 and data["income"].max() == 1.0
    assert data["income_missing_nan"].tolist() == [int(i in (2, 7)) for i in range(12)]
    assert (data[["region_east", "region_north", "region_south"]].sum(axis=1) == 1).all()
    assert ds.raw_data.equals(_frame())  # the raw form is never touched
    assert [s for s, _ in pipe.steps] == ["impute_missing", "scale_numerical",
                                          "encode_categorical"]
    assert pipe.is_fitted() and all(s.dataset is ds for s in pipe.fitted_steps)
    # Columns that stay keep their role: the target is still the target.
    assert ds.target_feature_name == "y"


def test_queued_settings_hold_every_default_and_are_copies(pipe):
    features = ["income"]
    pipe.bin_numerical(features=features)
    features.append("age")
    ((name, settings),) = pipe.steps
    assert name == "bin_numerical"
    assert settings == {"features": ["income"], "dataset": "main", "method": "uniform",
                        "bins": 10}


@pytest.mark.parametrize("step, settings, error, message", [
    ("bin_numerical", {"method": "kmeans"}, ValueError, "Binning method 'kmeans'"),
    ("bin_numerical", {"bins": 1}, ValueError, "at least 2 bins"),
    ("bin_numerical", {"bins": 2.5}, TypeError, "'bins'"),
    ("encode_categorical", {"method": "hash"}, ValueError, "Encoding method 'hash'"),
    ("encode_categorical", {"method": "target"}, ValueError, "target column"),
    ("scale_numerical", {"unknown": 1}, TypeError, "unknown"),
])
def test_settings_refused_when_queued_leave_the_queue(pipe, step, settings, error, message):
    pipe.impute_missing()
    before = pipe.steps
    with pytest.raises(error, match=message):
        getattr(pipe, step)(**settings)
    assert pipe.steps == before


@pytest.mark.parametrize("failing", [
    lambda p: p.impute_missing(features=["income"], method="constant"),  # no fill_value
    lambda p: p.scale_numerical(features=["region"]),  # text cannot be scaled
    lambda p: p.encode_categorical(features=["region"], method="target", target="nothere"),
])
def test_a_failing_step_changes_nothing(ds, pipe, failing):
    pipe.scale_numerical(features=["age"])
    pipe.preprocess(ds.to_df())
    data_before, schema_before = ds.data.copy(), ds.col_schema.to_dict()
    fitted_before = pipe.fitted_steps
    failing(pipe)
    pipe.encode_categorical(features="region", method="onehot")
    steps_before = pipe.steps

    with pytest.raises((TypeError, ValueError)):
        pipe.preprocess(ds.to_df())

    assert ds.data.equals(data_before) and ds.col_schema.to_dict() == schema_before
    assert pipe.steps == steps_before
    assert [type(s) for s in pipe.fitted_steps] == [type(s) for s in fitted_before]
    assert all(a is b for a, b in zip(pipe.fitted_steps, fitted_before))


def test_a_step_may_fit_on_the_train_part(ds, pipe):
    ds.set_train_idx([0, 1, 3, 4])
    pipe.scale_numerical(features=["age"], dataset="train")
    pipe.preprocess(ds.to_df())
    fitted = ds.raw_data["age"].iloc[[0, 1, 3, 4]]
    expected = (ds.raw_data["age"] - fitted.min()) / (fitted.max() - fitted.min())
    np.testing.assert_allclose(ds.data["age"], expected)


def test_transform_converts_new_rows_like_the_main_data(ds, pipe):
    _queue_all(pipe)
    pipe.preprocess(ds.to_df())
    rows = ds.raw_data.iloc[[5, 2, 9]].set_axis(["a", "b", "c"])

    converted = pipe.transform(rows)

    expected = ds.data.iloc[[5, 2, 9]].set_axis(["a", "b", "c"])
    pd.testing.assert_frame_equal(converted, expected)
    assert rows.equals(ds.raw_data.iloc[[5, 2, 9]].set_axis(["a", "b", "c"]))  # input kept


def test_transform_keeps_absent_columns_absent_and_unknown_ones_at_the_end(ds, pipe):
    _queue_all(pipe)
    pipe.preprocess(ds.to_df())
    rows = ds.raw_data.iloc[:3].drop(columns=["y", "income"]).assign(note=["p", "q", "r"])

    converted = pipe.transform(rows)

    assert list(converted.columns) == ["age", "region_east", "region_north", "region_south",
                                       "note"]
    assert converted["note"].tolist() == ["p", "q", "r"]


def test_inverse_transform_undoes_what_can_be_undone(ds, pipe):
    _queue_all(pipe)
    pipe.preprocess(ds.to_df())

    restored = pipe.inverse_transform(ds.data)

    raw = ds.raw_data
    assert list(restored.columns) == list(raw.columns)  # the indicator column is gone
    np.testing.assert_allclose(restored["age"], raw["age"])
    assert restored["region"].tolist() == raw["region"].tolist()
    # Imputation is not undone: the gaps keep their fill value, the rest comes back.
    known = raw["income"].notna()
    np.testing.assert_allclose(restored["income"][known], raw["income"][known])
    np.testing.assert_allclose(restored["income"][~known], raw["income"].mean())


def test_transform_needs_the_queued_steps_fitted(ds, pipe):
    assert pipe.transform(ds.raw_data).equals(ds.raw_data)  # no step: a copy
    pipe.scale_numerical(features=["age"])
    with pytest.raises(ValueError, match="call preprocess"):
        pipe.transform(ds.raw_data)
    pipe.preprocess(ds.to_df())
    pipe.bin_numerical(features=["age"])
    with pytest.raises(ValueError, match="call preprocess"):
        pipe.inverse_transform(ds.data)
    with pytest.raises(TypeError, match="'data'"):
        pipe.transform(ds.raw_data.to_numpy())


def test_reset_drops_queued_and_fitted_steps(ds, pipe):
    _queue_all(pipe)
    pipe.preprocess(ds.to_df())
    pipe.reset()
    assert pipe.steps == [] and pipe.fitted_steps == [] and pipe.is_fitted()
    assert pipe.transform(ds.raw_data).equals(ds.raw_data)


def test_a_step_fitted_on_an_extra_data_set_sees_it_converted_so_far(ds, pipe):
    extra = _frame().assign(age=lambda f: f["age"] + 100)
    ds.set_raw_extra_data("later", extra)
    pipe.impute_missing(features=["income"])
    pipe.scale_numerical(features=["income", "age"], dataset="later")
    pipe.preprocess(ds.to_df())
    # Fitted on the extra data's age (100 higher), applied to the main data's.
    span = extra["age"].max() - extra["age"].min()
    np.testing.assert_allclose(ds.data["age"], (ds.raw_data["age"] - extra["age"].min()) / span)


def test_colliding_output_names_are_refused(ds, pipe):
    ds.load_dataframe(_frame().assign(region_east=1.0))
    pipe.encode_categorical(features="region", method="onehot")
    with pytest.raises(ValueError, match="region_east"):
        pipe.preprocess(ds.to_df())
    assert list(ds.data.columns) == list(ds.raw_data.columns)


def test_saved_steps_load_into_another_data_set(ds, pipe, tmp_path):
    _queue_all(pipe)
    pipe.preprocess(ds.to_df())
    pipe.bin_numerical(features=["age"])  # queued, not fitted: saved as such
    path = str(tmp_path / "steps.pkl")
    pipe.save(path)

    other = DataSetBase(name="empty")
    loaded = Preprocessing(dataset=other)
    loaded.load(path)

    assert repr(loaded.steps) == repr(pipe.steps)  # NaN settings compare unequal
    assert not loaded.is_fitted()
    assert all(s.dataset is other for s in loaded.fitted_steps)
    loaded.reset()
    loaded.load(tmp_path / "steps.pkl")  # a path object works as well
    assert len(loaded.fitted_steps) == 3


def test_loading_refuses_other_files_and_keeps_its_steps(pipe, tmp_path):
    pipe.impute_missing()
    before = pipe.steps
    for number, content in enumerate([{"format": "other"}, [1, 2], {"format": None}]):
        path = tmp_path / ("bad%d.pkl" % number)
        path.write_bytes(pickle.dumps(content))
        with pytest.raises(ValueError, match="does not hold saved preprocessing steps"):
            pipe.load(str(path))
    assert pipe.steps == before


def test_save_leaves_no_partial_file(pipe, tmp_path):
    pipe.impute_missing(special_values=[lambda v: v])  # a lambda cannot be pickled
    with pytest.raises(Exception):
        pipe.save(str(tmp_path / "steps.pkl"))
    assert list(tmp_path.iterdir()) == []
