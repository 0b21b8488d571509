import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.exploration import explore_assoc
from trelvo.data.exploration.explore_assoc import ExploreAssoc

N_ROWS = 40


@pytest.fixture
def ds():
    rng = np.random.default_rng(0)
    x = rng.normal(size=N_ROWS)
    twin = 2 * x + 1
    twin[4] = np.nan
    frame = pd.DataFrame({
        "x": x,
        "twin": twin,
        "noise": rng.normal(size=N_ROWS),
        "mix": ([1, "u"] * N_ROWS)[:N_ROWS],
        "grp": np.where(x > 0, "hi", "lo"),
        "flat": np.ones(N_ROWS),
        "y": (x > 0).astype(int),
    })
    frame.loc[7, "mix"] = None
    data = DataSetBase(name="assoc")
    data.load_dataframe(frame)
    data.set_feature_type("flat", "numerical")
    return data


@pytest.fixture
def spies(monkeypatch):
    """Records the calls of the cleaning and correlation helpers; both keep working."""
    calls = {"clean": [], "corr": []}
    real_clean, real_corr = explore_assoc.clean_nan_inf, explore_assoc.calculate_corr

    def clean(rows, **kwargs):
        out = real_clean(rows, **kwargs)
        calls["clean"].append((rows, kwargs, out))
        return out

    def corr(**kwargs):
        out = real_corr(**kwargs)
        calls["corr"].append((kwargs, out))
        return out

    monkeypatch.setattr(explore_assoc, "clean_nan_inf", clean)
    monkeypatch.setattr(explore_assoc, "calculate_corr", corr)
    return calls


def same_rows(a, b):
    """Equal object arrays, missing cells counting as equal."""
    return a.shape == b.shape and all(pd.isna(u) and pd.isna(v) or u == v for u, v in zip(a.ravel(), b.ravel()))


def axis_names(result):
    return result.options["xAxis"][0]["data"], result.options["yAxis"][0]["data"]


def test_every_column_by_default(ds, spies):
    result = ExploreAssoc(ds).run()
    kept = ["x", "twin", "noise", "grp", "flat", "y"]
    assert (result.key, result.data, result.model, result.value, result.func) == (
        "data_explore_assoc", "assoc", None, None, None)
    assert list(result.inputs.items()) == [("dataset", "main"), ("features", None), ("method", "pearson"),
                                           ("random_state", 0), ("sample_size", None)]
    assert list(result.table.index) == kept and list(result.table.columns) == kept
    assert axis_names(result) == (kept, kept)
    # The mixed column is left out of the matrix but still takes part in the cleaning.
    (rows, clean_kwargs, cleaned), = spies["clean"]
    assert clean_kwargs == {"clean_features": list(range(7))}
    assert rows.shape == (N_ROWS, 7) and cleaned.shape == (N_ROWS - 2, 7)
    (corr_kwargs, table), = spies["corr"]
    assert corr_kwargs["features"] == kept and corr_kwargs["method"] == "pearson"
    assert corr_kwargs["feature_names"] == ds.all_feature_names
    assert corr_kwargs["feature_types"] == ds.all_feature_types
    assert corr_kwargs["data"] is cleaned
    assert result.table is table


def test_planted_associations(ds):
    table = ExploreAssoc(ds).run().table
    assert table.loc["x", "twin"] == pytest.approx(1.0)
    assert abs(table.loc["x", "noise"]) < 0.5
    assert table.loc["grp", "y"] == pytest.approx(1.0)
    assert np.isnan(table.loc["flat", "x"])


def test_heat_map(ds):
    result = ExploreAssoc(ds).run(features=["twin", "x", "grp"])
    opts = result.options
    assert opts["title"]["text"] == "Correlation Heatmap"
    assert opts["tooltip"]["precision"] == 4
    assert opts["xAxis"][0]["axisLabel"]["rotate"] == 90
    cells = {(i, j): v for i, j, v in opts["series"][0]["data"]}
    values = result.table.to_numpy()
    assert cells == {(i, j): pytest.approx(values[i, j]) for i in range(3) for j in range(3)}


def test_order_and_repeats_follow_the_request(ds):
    result = ExploreAssoc(ds).run(features=("twin", "x", "twin"))
    assert list(result.table.index) == ["twin", "x", "twin"]
    assert list(result.table.columns) == ["twin", "x", "twin"]
    assert axis_names(result) == (["twin", "x", "twin"],) * 2


def test_a_string_is_one_feature_name(ds, spies):
    result = ExploreAssoc(ds).run(features="twin")
    assert list(result.table.index) == ["twin"]
    assert result.inputs["features"] == "twin"
    assert spies["clean"][0][1] == {"clean_features": [1]}
    # Not its characters, even where each character names a column.
    with pytest.raises(ValueError, match="'xy' is not a column"):
        ExploreAssoc(ds).run(features="xy")


def test_features_are_recorded_as_passed(ds):
    requested = ["x", "mix"]
    result = ExploreAssoc(ds).run(requested, method="spearman")
    assert result.inputs["features"] is requested
    assert requested == ["x", "mix"]
    assert list(result.table.index) == ["x"]


def test_method_is_passed_on(ds, spies):
    for method in ("pearson", "spearman", "kendall", "xicor"):
        ExploreAssoc(ds).run(features=["x", "twin"], method=method)
    assert [kw["method"] for kw, _ in spies["corr"]] == ["pearson", "spearman", "kendall", "xicor"]
    with pytest.raises(ValueError, match="Correlation method 'tau'"):
        ExploreAssoc(ds).run(method="tau")


@pytest.mark.parametrize("sample_size", [None, N_ROWS, N_ROWS + 1])
def test_no_sample_keeps_every_row_and_the_generator(ds, spies, sample_size):
    np.random.seed(11)
    state = np.random.get_state()
    ExploreAssoc(ds).run(sample_size=sample_size, random_state=3)
    after = np.random.get_state()
    np.testing.assert_array_equal(after[1], state[1])
    assert same_rows(spies["clean"][0][0], ds.get_data())


def test_sample_is_drawn_with_the_global_generator(ds, spies):
    ExploreAssoc(ds).run(sample_size=10, random_state=6)
    ExploreAssoc(ds).run(sample_size=10, random_state=6)
    np.random.seed(6)
    expected = ds.get_data()[np.random.choice(N_ROWS, 10, replace=False)]
    assert len(spies["clean"]) == 2
    assert all(same_rows(rows, expected) for rows, _, _ in spies["clean"])
    with pytest.raises(ValueError, match="sample_size must not be negative"):
        ExploreAssoc(ds).run(sample_size=-1)


@pytest.mark.parametrize("features, error", [(["x", "nope"], ValueError), (5, TypeError)])
def test_bad_features_fail_before_reading(ds, monkeypatch, features, error):
    reads = []
    monkeypatch.setattr(ds, "get_data", lambda **kw: reads.append(kw))
    with pytest.raises(error):
        ExploreAssoc(ds).run(features=features)
    assert reads == []


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"dataset": np.str_("main")}, "dataset", "str", "str_"),
    ({"method": None}, "method", "str", "NoneType"),
    ({"sample_size": 2.5}, "sample_size", "int", "float"),
    ({"random_state": True}, "random_state", "int", "bool"),
])
def test_argument_types(ds, kwargs, name, expected, got):
    with pytest.raises(TypeError) as err:
        ExploreAssoc(ds).run(**kwargs)
    assert str(err.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


def test_argument_binding(ds):
    with pytest.raises(TypeError):
        ExploreAssoc(ds).run(None, "main", "pearson", None, 0, "extra")
    with pytest.raises(TypeError):
        ExploreAssoc(ds).run(columns=["x"])
    assert vars(ExploreAssoc(ds)) == {"dataset": ds, "key": "data_explore_assoc"}


def test_rows_read_are_never_written(ds, read_only_rows):
    read_only_rows(ds)
    ExploreAssoc(ds).run(sample_size=30)


def test_failures_leave_the_data_set_alone(ds):
    frame, raw, types = ds.data.copy(), ds.raw_data.copy(), list(ds.all_feature_types)
    analysis = ExploreAssoc(ds)
    for call in (lambda: analysis.run(method="tau", sample_size=5),
                 lambda: analysis.run(features=["x", "nope"]),
                 lambda: analysis.run(dataset="nope")):
        with pytest.raises(ValueError):
            call()
    pd.testing.assert_frame_equal(ds.data, frame)
    pd.testing.assert_frame_equal(ds.raw_data, raw)
    assert ds.all_feature_types == types


def test_numpy_warning_state_is_left_alone(ds):
    # Under numpy's warning defaults, with warnings as errors: no module-level or
    # process-wide silencing, and no computation that warns.
    with np.errstate(divide="warn", over="warn", invalid="warn", under="ignore"):
        errstate, filters = np.geterr(), list(warnings.filters)
        importlib.reload(explore_assoc)  # module-level settings show up here
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for method in ("pearson", "spearman", "kendall", "xicor"):
                ExploreAssoc(ds).run(method=method)
        assert np.geterr() == errstate
        assert warnings.filters == filters
