"""Conditional-independence feature selection: tests, searches and the run on a data set."""

import copy
import warnings

import numpy as np
import pandas as pd
import pytest
from momentchi2 import hbe, lpb4
from scipy.spatial import distance_matrix

from trelvo.data.base import DataSetBase
from trelvo.data.feature_selection import condindep as module
from trelvo.data.feature_selection.condindep import FeatureSelectCondindep as FS

PLANTED = ["x0", "x1"]  # the informative features of the planted data sets (conftest)

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"


# -- a plain numpy/scipy evaluation of the two tests, step by step ------------------------------

def ref_normalize(x):
    std = np.std(x, axis=0)
    std[std == 0] = 1
    return (x - np.mean(x, axis=0)) / std


def ref_rff(x, n_fourier, sigma, seed):
    sigma = 1 if sigma == 0 else sigma
    rng = np.random.default_rng(seed)
    w = rng.normal(0, 1, size=(n_fourier, x.shape[1])) * (1 / sigma)
    b = rng.uniform(0, 1, size=n_fourier) * 2 * np.pi
    return np.sqrt(2) * np.cos(x @ w.T + b)


def ref_width(a, r1):
    return float(np.median(distance_matrix(a[:r1], a[:r1])[np.tril_indices(r1, -1)]))


def ref_pvalue(res_x, res_y, stat, r):
    xi, yi = np.meshgrid(np.arange(res_x.shape[1]), np.arange(res_y.shape[1]))
    res = res_x[:, xi.flatten()] * res_y[:, yi.flatten()]
    eig = np.sort(np.linalg.eigh(1 / r * res.T @ res)[0])[::-1]
    eig = eig[eig > 0]
    try:
        pval = 1 - lpb4(eig, stat)
    except Exception:
        pval = 1 - hbe(eig, stat)
    return (0 if pval < 0 else pval), stat


def ref_rit(x, y, q=5, seed=0):
    r = x.shape[0]
    r1 = min(r, 500)
    x, y = np.asarray(x, float).reshape(-1, 1), np.asarray(y, float).reshape(-1, 1)
    if not np.var(x) > 0 or not np.var(y) > 0:
        return 1, 0
    x, y = ref_normalize(x), ref_normalize(y)
    fx = ref_normalize(ref_rff(x, q, ref_width(x, r1), seed))
    fy = ref_normalize(ref_rff(y, q, ref_width(y, r1), seed))
    cxy = np.cov(np.hstack([fx, fy]), rowvar=False)[:q, q:]
    return ref_pvalue(fx - fx.mean(0), fy - fy.mean(0), r * np.sum(cxy ** 2), r)


def ref_condindep(x, y, z=None, f=25, q=5, seed=0):
    r = x.shape[0]
    r1 = min(r, 500)
    x, y = np.asarray(x, float).reshape(-1, 1), np.asarray(y, float).reshape(-1, 1)
    if z is None:
        return ref_rit(x, y, q, seed)
    z = np.asarray(z, float)
    with np.errstate(invalid="ignore"):
        z = z[:, np.std(z, axis=0) > 0]
    if z.shape[1] == 0:
        return ref_rit(x, y, seed=seed)
    if not np.var(x) > 0 or not np.var(y) > 0:
        return 1, 0
    x, y, z = ref_normalize(x), ref_normalize(y), ref_normalize(z)
    y = np.hstack([y, z])
    fz = ref_normalize(ref_rff(z, f, ref_width(z, r1), seed))
    fx = ref_normalize(ref_rff(x, q, ref_width(x, r1), seed))
    fy = ref_normalize(ref_rff(y, q, ref_width(y, r1), seed))
    cxy = np.cov(np.hstack([fx, fy]), rowvar=False)[:q, q:]
    czz = np.cov(fz, rowvar=False)
    cxz = np.cov(np.hstack([fx, fz]), rowvar=False)[:q, q:]
    czy = np.cov(np.hstack([fz, fy]), rowvar=False)[:f, f:]
    i_czz = np.linalg.pinv(czz + 1e-10 * np.eye(f))
    z_i_czz = fz @ i_czz
    cxy_z = cxy - cxz @ (i_czz @ czy)
    return ref_pvalue(fx - z_i_czz @ cxz.T, fy - z_i_czz @ czy, r * np.sum(cxy_z ** 2), r)


def assert_same_test(got, want):
    assert got[1] == pytest.approx(want[1], rel=1e-9, abs=1e-12)
    assert got[0] == pytest.approx(want[0], rel=1e-7, abs=1e-12)


def sample(n=300, seed=0):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(n, 3))
    x = z[:, [0]] + 0.5 * rng.normal(size=(n, 1))
    y = np.sin(x[:, 0]) + z[:, 1] + 0.5 * rng.normal(size=n)
    return x, y, z


# -- building blocks -------------------------------------------------------------------------------

def test_frame():
    ds = object()
    fs = FS(ds)
    assert fs.key == "data_fs_condindep" and fs.dataset is ds
    assert vars(fs) == {"dataset": ds, "key": "data_fs_condindep"}
    assert FS.fbedk.__doc__.startswith("Feature selection based on CONDINDEP and FBEDk.")
    assert FS.run.__doc__.startswith("Performs feature selection using CONDINDEP and FBEDk")


def test_normalize():
    x = np.array([[1.0, 5.0], [3.0, 5.0]])
    out = FS.normalize(x)
    np.testing.assert_array_equal(out, [[-1.0, 0.0], [1.0, 0.0]])  # constant column -> zeros
    np.testing.assert_array_equal(x, [[1.0, 5.0], [3.0, 5.0]])     # input untouched
    with pytest.raises(TypeError):
        FS.normalize(np.array([1.0, 3.0]))


def test_random_fourier_features():
    x = np.random.default_rng(1).normal(size=(40, 2))
    got = FS.random_fourier_features(x, n_fourier=7, sigma=2.0, random_state=3)
    rng = np.random.default_rng(3)  # weights first, then phases, from one generator
    w = rng.normal(size=(7, 2)) / 2.0
    b = rng.uniform(size=7) * 2 * np.pi
    np.testing.assert_allclose(got, np.sqrt(2) * np.cos(x @ w.T + b), rtol=1e-14)
    np.testing.assert_array_equal(FS.random_fourier_features(x, 7, 0, 3),
                                  FS.random_fourier_features(x, 7, 1, 3))
    np.testing.assert_array_equal(got, FS.random_fourier_features(x, 7, 2.0, 3))
    assert not np.array_equal(FS.random_fourier_features(x, 7), FS.random_fourier_features(x, 7))
    assert FS.random_fourier_features(x, n_fourier=0).shape == (40, 0)
    one = FS.random_fourier_features(x[:, :1], n_fourier=5, random_state=0)
    assert one.shape == (40, 5) and np.all(np.abs(one) <= np.sqrt(2))


# -- the tests against the plain evaluation ----------------------------------------------------------

@pytest.mark.filterwarnings("ignore:Pathological case")  # momentchi2 with fewer than 4 weights
@pytest.mark.parametrize("n, seed, q", [(300, 0, 5), (600, 1, 5), (499, 2, 3), (500, 3, 1)])
def test_rit_matches_plain_evaluation(n, seed, q):
    x, y, _ = sample(n, seed)
    got = FS.rit(x, y, n_fourier2=q, random_state=seed)
    assert_same_test(got, ref_rit(x, y, q, seed))
    assert FS.rit(x, y, n_fourier2=q, random_state=seed) == got  # deterministic
    assert FS.rit(x, y, n_fourier2=q, random_state=seed + 7)[1] != got[1]


@pytest.mark.parametrize("n, columns, f, q", [
    (300, [0], 25, 5),
    (300, [0, 1, 2], 10, 4),
    (600, [1, 2], 25, 5),   # widths from the first 500 rows only
    (499, [2], 8, 5),
])
def test_condindep_matches_plain_evaluation(n, columns, f, q):
    x, y, z = sample(n)
    got = FS.condindep(x, y, z[:, columns], n_fourier=f, n_fourier2=q, random_state=4)
    assert isinstance(got[0], (float, int)) and isinstance(got[1], float)
    assert_same_test(got, ref_condindep(x, y, z[:, columns], f, q, 4))


def test_widths_use_the_leading_500_rows_only():
    x, y, z = sample(600)
    x2, z2 = x.copy(), z.copy()
    x2[550], z2[550] = 40.0, -40.0
    # Only the standardisation sees row 550; the plain evaluation agrees.
    assert_same_test(FS.condindep(x2, y, z2), ref_condindep(x2, y, z2))
    assert FS.condindep(x2, y, z2) != FS.condindep(x, y, z)


def test_unconditional_cases_delegate_to_rit():
    x, y, z = sample()
    assert FS.condindep(x, y) == FS.rit(x, y)
    assert FS.condindep(x, y, None, n_fourier2=3) == FS.rit(x, y, n_fourier2=3)
    empty = np.zeros((len(y), 0))
    constant = np.ones((len(y), 2))
    assert FS.condindep(x, y, empty, n_fourier2=3) == FS.rit(x, y)  # rit's own 5 features
    assert FS.condindep(x, y, constant, n_fourier2=3) == FS.rit(x, y)
    with_nan = np.column_stack([z[:, 0], z[:, 1]])
    with_nan[5, 0] = np.nan
    assert FS.condindep(x, y, with_nan) == FS.condindep(x, y, z[:, [1]])
    with_inf = z[:, :2].copy()
    with_inf[0, 1] = np.inf
    assert FS.condindep(x, y, with_inf) == FS.condindep(x, y, z[:, [0]])


@pytest.mark.parametrize("case", ["constant x", "constant y", "nan x", "nan y", "one sample"])
@pytest.mark.parametrize("conditional", [False, True])
def test_degenerate_variables_skip_the_test(case, conditional):
    x, y, z = sample()
    if case == "constant x":
        x = np.full_like(x, 2.0)
    elif case == "constant y":
        y = np.full_like(y, 2.0)
    elif case == "nan x":
        x = x.copy()
        x[3] = np.nan
    elif case == "nan y":
        y = y.copy()
        y[3] = np.nan
    else:
        x, y, z = x[:1], y[:1], z[:1]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # answered, not warned about
        got = FS.condindep(x, y, z) if conditional else FS.rit(x, y)
    assert got == (1, 0) and type(got[0]) is int and type(got[1]) is int


def test_dependence_is_detected_and_independence_is_not():
    rng = np.random.default_rng(8)
    x = rng.normal(size=(400, 1))
    assert FS.rit(x, x)[0] < 1e-6
    assert FS.rit(x, rng.normal(size=400))[0] > 1e-3
    z = rng.normal(size=(400, 1))
    y = z[:, 0] + 0.1 * rng.normal(size=400)
    assert FS.condindep(z + 0.1 * rng.normal(size=(400, 1)), y)[0] < 1e-6   # dependent ...
    assert FS.condindep(z + 0.1 * rng.normal(size=(400, 1)), y, z)[0] > 1e-6  # ... but not given z


def test_pvalue_approximations(monkeypatch):
    x, y, z = sample()
    calls = []

    def failing(weights, value):
        calls.append(len(weights))
        raise ZeroDivisionError("approximation failed")

    monkeypatch.setattr(module, "lpb4", lambda w, v: 0.25)
    assert FS.condindep(x, y, z)[0] == pytest.approx(0.75)
    monkeypatch.setattr(module, "lpb4", lambda w, v: 1.5)  # above 1: cut to 0
    assert FS.rit(x, y)[0] == 0
    monkeypatch.setattr(module, "lpb4", failing)
    pval, stat = FS.rit(x, y)
    assert len(calls) == 1 and 0 < calls[0] <= 25  # at most n_fourier2 ** 2 weights
    assert pval == pytest.approx(ref_rit(x, y)[0], rel=1e-7)  # from hbe
    # The installed four-moment approximation works on this numpy: no fallback.
    monkeypatch.setattr(module, "lpb4", lpb4)
    monkeypatch.setattr(module, "hbe", failing)
    calls.clear()
    real_pval, real_stat = FS.rit(x, y)
    assert calls == [] and real_stat == stat and 0 <= real_pval <= 1

    def hbe_failing(weights, value):
        raise ArithmeticError("hbe failed too")

    monkeypatch.setattr(module, "hbe", hbe_failing)
    monkeypatch.setattr(module, "lpb4", failing)
    with pytest.raises(ArithmeticError, match="hbe failed too"):
        FS.condindep(x, y, z)


def test_bad_inputs_raise():
    x, y, z = sample()
    with pytest.raises(ValueError, match="same number of samples"):
        FS.rit(x, y[:-1])
    with pytest.raises(ValueError, match="same number of samples"):
        FS.condindep(x, y[:-1], z[:-1])
    with pytest.raises(AttributeError):
        FS.rit(list(x[:, 0]), y)


def test_numpy_error_state_is_left_alone():
    x, y, z = sample()
    z = z.copy()
    z[:, 0], z[0, 1] = 1.0, np.inf
    before = np.geterr()
    with np.errstate(all="raise"):
        FS.condindep(x, y, z)  # the tests' own arithmetic does not raise
        with pytest.raises(FloatingPointError):
            np.float64(1.0) / 0.0  # the caller's setting still holds around them
    assert np.geterr() == before


# -- the searches ----------------------------------------------------------------------------------

class FakeTests:
    """Stands in for condindep: p-values and statistics by (column, conditioning set)."""

    def __init__(self, table, default=(0.5, 0.0)):
        self.table, self.default, self.calls = table, default, []

    def __call__(self, x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
        column = int(round(x[0, 0]))  # column j of the fake data holds j everywhere
        given = tuple(int(round(v)) for v in z[0]) if z is not None and z.shape[1] else ()
        self.calls.append((column, given, n_fourier, n_fourier2, random_state))
        return self.table.get((column, given), self.default)


@pytest.fixture
def fake(monkeypatch):
    def install(table, default=(0.5, 0.0)):
        tests = FakeTests(table, default)
        monkeypatch.setattr(FS, "condindep", staticmethod(tests))
        return tests
    return install


X5 = np.tile(np.arange(5.0), (4, 1))  # column j is j
Y5 = np.zeros(4)


def test_forward_adds_the_largest_statistic_and_drops_early(fake):
    tests = fake({(0, ()): (0.01, 5.0), (1, ()): (0.001, 9.0), (2, ()): (0.02, 1.0),
                  (3, ()): (0.5, 0.0),
                  (0, (1,)): (0.01, 3.0), (2, (1,)): (0.2, 1.0),
                  })
    selected = []
    out, logs = FS.forward(X5, Y5, selected, n_fourier=7, n_fourier2=3, threshold=0.01,
                           random_state=9)
    assert out is selected and selected == [1, 0]
    assert [log["selected"] for log in logs] == [[1], [1, 0]]
    assert list(logs[0]) == ["selected", "p-value", "statistic"]
    np.testing.assert_array_equal(logs[0]["p-value"], [0.01, 0.001, 0.02, 0.5, 0.5])
    np.testing.assert_array_equal(logs[1]["p-value"], [0.01, np.nan, np.nan, np.nan, np.nan])
    np.testing.assert_array_equal(logs[1]["statistic"], [3.0, np.nan, np.nan, np.nan, np.nan])
    # 2 failed in the first iteration (0.02 > 0.01) and was never tested again;
    # the second iteration conditioned on the selected column.
    assert [c[:2] for c in tests.calls] == [(0, ()), (1, ()), (2, ()), (3, ()), (4, ()), (0, (1,))]
    assert {c[2:] for c in tests.calls} == {(7, 3, 9)}


def test_forward_edge_cases(fake):
    fake({})
    out, logs = FS.forward(X5, Y5, [0, 1, 2, 3, 4])  # nothing left to test
    assert out == [0, 1, 2, 3, 4] and logs == []
    out, logs = FS.forward(X5, Y5, [2])  # nothing passes
    assert out == [2] and logs == []
    fake({(3, ()): (np.nan, 1.0), (4, ()): (0.3, 0.0)})
    assert FS.forward(X5, Y5, [], threshold=0.3)[0] == [4]  # equal passes, NaN never does


def test_forward_conditions_on_sorted_selection_and_threshold_above_all(fake):
    tests = fake({}, default=(0.0, 1.0))
    out, logs = FS.forward(X5[:, :4], Y5, [3, 1], threshold=1.0)
    assert sorted(out[2:]) == [0, 2] and len(logs) == 2
    assert tests.calls[0][1] == (1, 3)


def test_forward_k_repeats_until_a_pass_adds_nothing(fake):
    tests = fake({(0, ()): (0.001, 2.0), (1, ()): (0.001, 1.0), (3, ()): (0.001, 0.5),
                  (1, (0,)): (0.5, 0.0), (3, (0,)): (0.001, 4.0), (1, (0, 3)): (0.001, 1.0)})
    selected, logs = FS.forward_k(X5, Y5, n_forwards=5, threshold=0.01)
    # Pass 1 adds 0, then 3 (1 fails given 0 and is dropped); pass 2 starts
    # over from every unselected column given (0, 3) and adds 1; pass 3 adds
    # nothing and ends the search.
    assert selected == [0, 3, 1]
    assert [log["selected"] for log in logs] == [[0], [0, 3], [0, 3, 1]]
    assert [c[1] for c in tests.calls[-2:]] == [(0, 1, 3)] * 2  # pass 3 tested 2 and 4
    assert FS.forward_k(X5, Y5, n_forwards=1, threshold=0.01)[0] == [0, 3]
    assert FS.forward_k(X5, Y5, n_forwards=0) == ([], [])
    assert FS.forward_k(X5, Y5, n_forwards=-1) == ([], [])
    tests = fake({})
    assert FS.forward_k(X5, Y5, n_forwards=3) == ([], [])
    assert len(tests.calls) == 5  # one unproductive pass, then the search stops


def test_backward_prunes_last_added_first(fake):
    tests = fake({(4, (0, 2)): (0.02, 1.0), (0, (2,)): (0.03, 3.0), (2, ()): (0.01, 2.0)})
    selected = [2, 0, 4]
    out, logs = FS.backward(X5, Y5, selected, threshold=0.01)
    assert out is selected and selected == [2]
    assert [c[:2] for c in tests.calls] == [(4, (0, 2)), (0, (2,)), (2, ())]
    assert [log["selected"] for log in logs] == [[2, 0], [2]]
    np.testing.assert_array_equal(logs[0]["p-value"], [np.nan] * 4 + [0.02])
    np.testing.assert_array_equal(logs[1]["statistic"], [3.0] + [np.nan] * 4)
    fake({(1, ()): (np.nan, 0.0)})
    assert FS.backward(X5, Y5, [1], threshold=0.01) == ([1], [])  # NaN is never removed


def test_fbedk_joins_forward_and_backward_logs(fake):
    fake({(0, ()): (0.001, 2.0), (1, ()): (0.001, 1.0), (1, (0,)): (0.001, 1.0),
          (0, (1,)): (0.5, 0.0)})
    selected, logs = FS.fbedk(X5[:, :2], Y5, n_forwards=2, threshold=0.01)
    assert selected == [1]
    assert [log["selected"] for log in logs] == [[0], [0, 1], [1]]
    assert FS.fbedk(X5, Y5, n_forwards=0) == ([], [])


def test_forward_steps_equal_separate_tests():
    # Within a step the target/conditioning side is shared; each candidate's
    # result is exactly what condindep gives it on its own.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(250, 5))
    x[:, 4] = 1.0
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.2 * rng.normal(size=250)
    selected, logs = FS.forward(x, y, [], n_fourier=10, n_fourier2=4, threshold=0.05,
                                random_state=2)
    assert selected and logs
    before = []
    for log in logs:
        for j in range(5):
            if not np.isnan(log["p-value"][j]):
                pval, stat = FS.condindep(x[:, [j]], y, x[:, sorted(before)], n_fourier=10,
                                          n_fourier2=4, random_state=2)
                assert (log["p-value"][j], log["statistic"][j]) == (pval, stat)
        before = log["selected"]


# -- the run on a data set -------------------------------------------------------------------------

def test_run_selects_the_planted_features(planted_ds, unchanged):
    with unchanged(planted_ds):
        result = FS(planted_ds).run()
    assert sorted(result.value["selected"]) == PLANTED
    assert result.key == "data_fs_condindep" and result.data == "planted"
    assert result.model is None and result.func is None
    assert list(result.inputs.items()) == [("dataset", "train"), ("n_forwards", 2),
                                           ("n_fourier", 25), ("n_fourier2", 5),
                                           ("random_state", 0), ("threshold", 1e-6)]
    assert list(result.value) == ["step_logs", "selected"]
    logs = result.value["step_logs"]
    table = result.table
    assert table.shape == (6, len(logs)) and list(table.index) == list(planted_ds.feature_names)
    assert table.index.name == "Names" and table.columns.name == "Steps"
    assert list(table.columns) == list(range(len(logs)))
    assert set(table.to_numpy().ravel()) <= {"Selected", "Candidate", "Pruned"}
    assert (table[len(logs) - 1] == "Selected").sum() == 2
    assert "chart_id" in result.options and result.options["title"]["text"] == \
        "Feature Selection (CONDINDEP)"


@pytest.mark.filterwarnings("error")
def test_constant_feature_is_pruned_without_warnings(planted_frame):
    frame = planted_frame(n=400)
    frame.insert(3, "const", 1.0)
    frame.loc[5, "x4"] = np.inf
    ds = DataSetBase(name="with_constant")
    ds.load_dataframe(frame)
    before = np.geterr()
    result = FS(ds).run(dataset="main")
    assert np.geterr() == before
    assert "const" not in result.value["selected"] and "x4" not in result.value["selected"]
    assert set(result.table.loc["const"]) == {"Pruned"}


def test_run_on_bike_sharing(bike_ds):
    selected = FS(bike_ds).run().value["selected"]
    # hour, temperature and year carry most of the signal; wind speed none, and
    # the feels-like temperature nothing once temp is known.
    assert {"hr", "temp", "yr"} <= set(selected)
    assert not {"windspeed", "atemp"} & set(selected)
    assert set(selected) <= {"yr", "hr", "workingday", "temp", "weathersit", "hum", "season", "mnth"}


def test_run_passes_its_arguments_and_reads_the_partition(planted_ds, monkeypatch):
    seen = {}

    def fake_fbedk(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        seen.update(shape=x.shape, dtype=x.dtype, y=y.shape, n_forwards=n_forwards,
                    n_fourier=n_fourier, n_fourier2=n_fourier2, threshold=threshold,
                    random_state=random_state)
        return [], []

    monkeypatch.setattr(FS, "fbedk", staticmethod(fake_fbedk))
    result = FS(planted_ds).run("test", 1, 7, 3, 4, 11)
    assert seen == {"shape": (200, 6), "dtype": np.float64, "y": (200,), "n_forwards": 4,
                    "n_fourier": 7, "n_fourier2": 3, "threshold": 1.0, "random_state": 11}
    assert result.inputs["threshold"] == 1.0 and type(result.inputs["threshold"]) is float
    # Nothing selected: no step, one row per feature and no step column.
    assert result.value == {"step_logs": [], "selected": []}
    assert result.table.shape == (6, 0) and list(result.table.index) == planted_ds.feature_names
    assert "chart_id" in result.options


def test_status_table_and_chart_codes(planted_ds, monkeypatch):
    nan = np.nan
    logs = [  # forward: 3 then 0; backward removes 3
        {"selected": [3], "p-value": np.array([1e-7, 0.5, nan, 1e-9, 1e-6, 2e-6]),
         "statistic": np.zeros(6)},
        {"selected": [3, 0], "p-value": np.array([1e-8, nan, nan, nan, 1e-3, nan]),
         "statistic": np.zeros(6)},
        {"selected": [0], "p-value": np.array([nan, nan, nan, 0.2, nan, nan]),
         "statistic": np.zeros(6)},
    ]
    monkeypatch.setattr(FS, "fbedk", staticmethod(lambda x, y, **kw: ([0], copy.deepcopy(logs))))
    result = FS(planted_ds).run()
    assert result.value["selected"] == ["x0"]
    expected = pd.DataFrame(
        [["Candidate", "Selected", "Selected"],
         ["Pruned", "Pruned", "Pruned"],
         ["Pruned", "Pruned", "Pruned"],
         ["Selected", "Selected", "Pruned"],
         ["Candidate", "Pruned", "Pruned"],   # a p-value equal to the threshold is a candidate
         ["Pruned", "Pruned", "Pruned"]],
        index=pd.Index(planted_ds.feature_names, name="Names"),
        columns=pd.RangeIndex(3, name="Steps"), dtype=object)
    pd.testing.assert_frame_equal(result.table, expected)
    # The heat map holds the codes: Selected -1, Candidate 0, Pruned 1, one row per step.
    cells = {(i, j): v for i, j, v in result.options["series"][0]["data"]}
    codes = {"Selected": -1, "Candidate": 0, "Pruned": 1}
    assert cells == {(step, feature): codes[expected.iloc[feature, step]]
                     for step in range(3) for feature in range(6)}
    assert result.options["yAxis"][0]["data"] == planted_ds.feature_names


@pytest.mark.parametrize("kwargs, name, expected, given", [
    ({"n_forwards": True}, "n_forwards", "int", "bool"),
    ({"random_state": np.int64(0)}, "random_state", "int", "int64"),
    ({"dataset": None}, "dataset", "str", "NoneType"),
    ({"n_fourier": 2.0}, "n_fourier", "int", "float"),
    ({"threshold": "0.1"}, "threshold", "float", "str"),
])
def test_run_refuses_wrong_types(planted_ds, kwargs, name, expected, given):
    with pytest.raises(TypeError) as err:
        FS(planted_ds).run(**kwargs)
    assert str(err.value) == TYPE_MESSAGE % (name, expected, given)


def test_failed_runs_leave_the_data_set_unchanged(planted_ds, unchanged, monkeypatch):
    with unchanged(planted_ds):
        with pytest.raises(ValueError, match="Unknown data set"):
            FS(planted_ds).run(dataset="validation")
        monkeypatch.setattr(module, "lpb4", lambda w, v: 1 / 0)
        monkeypatch.setattr(module, "hbe", lambda w, v: 1 / 0)
        with pytest.raises(ZeroDivisionError):
            FS(planted_ds).run()


def test_run_without_target_is_refused(planted_ds):
    planted_ds.set_target(None)
    with pytest.raises(ValueError, match="no target"):
        FS(planted_ds).run()
