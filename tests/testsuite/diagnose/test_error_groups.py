import itertools

import numpy as np
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import pairwise_distances

from trelvo import _core
from trelvo.testsuite.diagnose.error_groups import ErrorGroupsTest, KMedoids, _fit_threaded, _leaves

FAST = dict(n_clusters=4, rf_n_estimators=10, rf_max_depth=3)


@pytest.fixture(scope="module")
def regression(xgb_regression):
    return xgb_regression


@pytest.fixture(scope="module")
def classification(xgb_classification):
    return xgb_classification


# -- k-medoids against its definition ----------------------------------------------------

def total_cost(D, medoids):
    return D[:, medoids].min(axis=1).sum()


@pytest.mark.parametrize("seed", range(4))
def test_pam_reaches_a_swap_local_optimum(seed):
    rng = np.random.default_rng(seed)
    D = pairwise_distances(rng.integers(0, 4, (40, 6)), metric="hamming")
    km = KMedoids(n_clusters=3, method="pam").fit(D)
    med = km.medoid_indices_
    init = np.argpartition(D.sum(axis=1), 2)[:3]
    assert total_cost(D, med) <= total_cost(D, init) + 1e-12
    # no single swap improves the cost
    best = total_cost(D, med)
    for i, h in itertools.product(range(3), np.setdiff1d(np.arange(40), med)):
        trial = med.copy()
        trial[i] = h
        assert total_cost(D, trial) >= best - 1e-12
    np.testing.assert_array_equal(km.labels_, D[med].argmin(axis=0))
    np.testing.assert_array_equal(km.predict(D), D[:, med].argmin(axis=1))


def test_kmedoids_errors_and_alternate():
    D = pairwise_distances(np.arange(10).reshape(-1, 1).astype(float))
    with pytest.raises(ValueError, match="number of medoids"):
        KMedoids(n_clusters=11, method="pam").fit(D)
    with pytest.raises(ValueError, match="not supported"):
        KMedoids(n_clusters=2, method="other").fit(D)
    km = KMedoids(n_clusters=2, method="alternate").fit(D)
    assert sorted(km.labels_.tolist()).count(0) in (5,)


# -- responses ------------------------------------------------------------------------

def test_default_run_regression(regression):
    ds, model = regression
    res = ErrorGroupsTest(ds, model).run(**FAST)
    X, y, _ = ds.get_X_y_data(dataset="test")
    assert res.key == "diagnose_error_groups"
    assert res.inputs["metric"] is None and res.inputs["alpha"] == 0.1
    assert list(res.inputs) == sorted(res.inputs)
    v = res.value
    assert list(v) == ["feature_importance", "cluster_X", "cluster_y", "cluster_sample_weight",
                       "cluster_labels", "cluster_pred_func", "clusters"]
    assert sum(c["size"] for c in v["clusters"].values()) == len(X)
    for cid, c in v["clusters"].items():
        info = c["data_info"]
        assert info["name1"] == f"Cluster-{cid}" and info["name2"] == "Remaining"
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(len(X)))
    # residual table sorted descending, float sizes; MSE column
    assert list(res.table.columns) == ["MSE", "Size", "abs_residual"]
    assert res.table["abs_residual"].is_monotonic_decreasing
    assert list(res.options) == ["cluster_residual", "cluster_performance", "feature_importance"]


def test_planted_weak_region_among_worst_clusters(regression):
    ds, model = regression
    res = ErrorGroupsTest(ds, model).run(**FAST)
    X, _, _ = ds.get_X_y_data(dataset="test")
    worst = res.table.index[0]
    rows = res.value["clusters"][worst]["data_info"]["sample_idx1"]
    assert np.mean(X[rows, 0] > 0.5) > 0.5


def test_labels_match_full_matrix_and_pred_func_on_new_rows(regression):
    ds, model = regression
    res = ErrorGroupsTest(ds, model).run(sample_size=100, **FAST)
    v = res.value
    np.testing.assert_array_equal(v["cluster_pred_func"](v["cluster_X"]), v["cluster_labels"])
    Xtr, _, _ = ds.get_X_y_data(dataset="train")
    new = v["cluster_pred_func"](Xtr[:7])  # fewer rows than the subsample: still works
    assert new.shape == (7,) and set(new) <= set(range(4))


def test_get_pairwise_distances_full_matrix(regression):
    ds, model = regression
    X, y, _ = ds.get_X_y_data(dataset="test")
    rf = RandomForestRegressor(n_estimators=10, max_depth=3, random_state=0).fit(X, y.ravel())
    D = ErrorGroupsTest.get_pairwise_distances(rf, X)
    np.testing.assert_array_equal(D, pairwise_distances(rf.apply(X), metric="hamming"))
    sub = np.array([3, 1])
    np.testing.assert_array_equal(ErrorGroupsTest.get_pairwise_distances(rf, X, sub), D[:, sub])


def test_responses(regression, classification):
    ds, model = regression
    t = ErrorGroupsTest(ds, model)
    X, y, _ = ds.get_X_y_data(dataset="test")
    a = t.run(**FAST)
    s = t.run(response_type="sq_residual", **FAST)
    # same forest input order: squared cluster means cannot be compared; check response via table
    assert a.table.shape == s.table.shape
    p1 = t.run(response_type="abs_residual_perturb", n_repeats=1, random_state=0, **FAST)
    assert "abs_residual_perturb" in p1.table.columns
    pi = t.run(response_type="pi_width", **FAST)
    assert sum(c["size"] for c in pi.value["clusters"].values()) == len(X) // 2
    cds, cmodel = classification
    c = ErrorGroupsTest(cds, cmodel).run(response_type="pi_width", **FAST)
    assert list(c.table.columns)[0] == "AUC"


@pytest.mark.parametrize("metric", ["ACC", "F1"])
def test_pi_width_label_metric_refused(classification, metric):
    ds, model = classification
    with pytest.raises(ValueError, match="label metric"):
        ErrorGroupsTest(ds, model).run(response_type="pi_width", metric=metric, **FAST)


@pytest.mark.parametrize("kwargs", [{"n_clusters": True}, {"n_clusters": 10.0}, {"dataset": None}])
def test_entry_checks(regression, kwargs):
    ds, model = regression
    with pytest.raises(TypeError, match="incorrect type"):
        ErrorGroupsTest(ds, model).run(**kwargs)


def test_unknown_response_and_performance_order(regression):
    ds, model = regression
    with pytest.raises(ValueError):
        ErrorGroupsTest(ds, model).run(response_type="abs", **FAST)
    res = ErrorGroupsTest(ds, model).run(metric="R2", **FAST)
    assert res.table.columns[0] == "R2"


# -- the forest is fitted on the package's thread count ---------------------------------

def run_recording_forest(monkeypatch, ds, model):
    """Run the test; return the result, the fitted forest and its n_jobs during the fit."""
    seen = []
    original = RandomForestRegressor.fit

    def recording_fit(forest, *args, **kwargs):
        seen.append((forest, forest.n_jobs))
        return original(forest, *args, **kwargs)

    with monkeypatch.context() as patch:
        patch.setattr(RandomForestRegressor, "fit", recording_fit)
        res = ErrorGroupsTest(ds, model).run(**FAST)
    [(forest, n_jobs)] = seen
    return res, forest, n_jobs


def test_forest_fit_uses_the_thread_count_and_gives_the_one_thread_forest(regression, monkeypatch):
    ds, model = regression
    X, _, _ = ds.get_X_y_data(dataset="test")
    built = RandomForestRegressor(n_estimators=10, max_depth=3, random_state=0).get_params()
    runs = {}
    for threads in (None, "1", "3"):
        if threads is None:
            monkeypatch.delenv("TRELVO_NUM_THREADS", raising=False)
            expected = _core.default_thread_count()
        else:
            monkeypatch.setenv("TRELVO_NUM_THREADS", threads)
            expected = int(threads)
        res, forest, n_jobs = run_recording_forest(monkeypatch, ds, model)
        assert n_jobs == expected
        assert forest.get_params() == built           # n_jobs is back to the constructor's
        runs[threads] = (res, forest)
    one_res, one_forest = runs["1"]
    for res, forest in runs.values():
        np.testing.assert_array_equal(forest.apply(X), one_forest.apply(X))
        np.testing.assert_array_equal(res.value["cluster_labels"], one_res.value["cluster_labels"])
        np.testing.assert_array_equal(res.value["feature_importance"],
                                      one_res.value["feature_importance"])


def test_failed_fit_restores_n_jobs():
    forest = RandomForestRegressor(n_estimators=2, n_jobs=None)
    with pytest.raises(ValueError):
        _fit_threaded(forest, np.zeros((4, 1)), np.array([0.0, np.nan, 1.0, 2.0]))
    assert forest.n_jobs is None


@pytest.mark.parametrize("n_trees", [1, 2, 17, 40])
@pytest.mark.parametrize("threads", ["1", "3"])
def test_leaf_matrix_is_the_forests_own(n_trees, threads, monkeypatch):
    monkeypatch.setenv("TRELVO_NUM_THREADS", threads)
    rng = np.random.default_rng(n_trees)
    X = rng.normal(size=(300, 4))
    X[::7, 1] = np.nan                                       # the trees route missing values
    forest = RandomForestRegressor(n_estimators=n_trees, max_depth=5, random_state=0)
    forest.fit(X, np.nan_to_num(X[:, 1]) + X[:, 0] ** 2)
    leaves = _leaves(forest, np.asfortranarray(X))
    assert leaves.dtype == np.int32 and leaves.flags.c_contiguous
    np.testing.assert_array_equal(leaves, forest.apply(X))
    with pytest.raises(ValueError, match="features"):
        _leaves(forest, X[:, :3])                            # checked as the forest checks it


class OnlyApply:
    """A fitted model that offers nothing but ``apply``, no trees to read."""

    def __init__(self, leaves):
        self.leaves = leaves

    def apply(self, X):
        return self.leaves[: len(X)]


def _ensembles():
    from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
    from xgboost import XGBClassifier, XGBRegressor

    rng = np.random.default_rng(5)
    X = rng.normal(size=(120, 4))
    y = X[:, 0] + X[:, 1] ** 2
    classes = np.digitize(y, [0.0, 1.0])
    ids = rng.integers(0, 5, size=(120, 7)).tolist()  # a list of lists
    return X, {
        "forest": lambda: RandomForestRegressor(n_estimators=12, max_depth=4,
                                                random_state=0).fit(X, y),
        "boosting": lambda: GradientBoostingRegressor(n_estimators=9, max_depth=3,
                                                      random_state=0).fit(X, y),
        "boosting-3-classes": lambda: GradientBoostingClassifier(
            n_estimators=4, max_depth=2, random_state=0).fit(X, classes),
        "xgboost": lambda: XGBRegressor(n_estimators=8, max_depth=3, n_jobs=1).fit(X, y),
        "xgboost-one-tree": lambda: XGBRegressor(n_estimators=1, max_depth=3,
                                                 n_jobs=1).fit(X, y),
        "xgboost-3-classes": lambda: XGBClassifier(n_estimators=3, max_depth=2,
                                                   n_jobs=1).fit(X, classes),
        "only-apply": lambda: OnlyApply(ids),
    }


ENSEMBLES = ["forest", "boosting", "boosting-3-classes", "xgboost", "xgboost-one-tree",
             "xgboost-3-classes", "only-apply"]


@pytest.mark.parametrize("kind", ENSEMBLES)
def test_pairwise_distances_of_any_model_with_apply(kind):
    X, makers = _ensembles()
    model = makers[kind]()
    leaves = np.asarray(model.apply(X))
    # one column per tree: every tree of every stage and class
    leaves = leaves.reshape(len(X), -1)
    sub = np.array([7, 0, 99, 7, 31])
    np.testing.assert_array_equal(ErrorGroupsTest.get_pairwise_distances(model, X, sub),
                                  pairwise_distances(leaves, leaves[sub], metric="hamming"))
    np.testing.assert_array_equal(ErrorGroupsTest.get_pairwise_distances(model, X),
                                  pairwise_distances(leaves, metric="hamming"))
    # a single row: its own leaf vector, not one tree per leaf
    np.testing.assert_array_equal(ErrorGroupsTest.get_pairwise_distances(model, X[:1]), [[0.0]])


@pytest.mark.parametrize("leaves, expected", [
    (np.array([[0.5, 2.0], [0.25, 2.0], [0.5, 3.0]]), [[0, .5, .5], [.5, 0, 1], [.5, 1, 0]]),
    (np.array([[2**40, 1], [2**40 + 1, 1], [2**40, 1]]), [[0, .5, 0], [.5, 0, .5], [0, .5, 0]]),
    (np.array([[-2**31, 2**31 - 1], [-2**31, 0], [3, 2**31 - 1]]),
     [[0, .5, .5], [.5, 0, 1], [.5, 1, 0]]),
    (np.array([["a", "b"], ["a", "c"], ["b", "b"]]), [[0, .5, .5], [.5, 0, 1], [.5, 1, 0]]),
])
def test_leaf_ids_other_than_int32_keep_their_distances(leaves, expected):
    np.testing.assert_array_equal(ErrorGroupsTest.get_pairwise_distances(OnlyApply(leaves),
                                                                         np.zeros((3, 1))),
                                  expected)


def test_apply_without_a_leaf_vector_per_row_is_refused():
    with pytest.raises(ValueError, match=r"shape \(2, 3\) for 4 rows"):
        ErrorGroupsTest.get_pairwise_distances(OnlyApply(np.zeros((2, 3))), np.zeros((4, 1)))


# -- a text categorical feature --------------------------------------------------------------

def test_text_categorical_feature_clusters_its_planted_noise():
    """The noise is 20 times larger in category "r" of the text feature c."""
    import pandas as pd

    from trelvo.data.frame_store import FrameStore
    from trelvo.models import TrRegressor

    rng = np.random.default_rng(0)
    n = 1200
    frame = pd.DataFrame({"a": rng.uniform(-1, 1, n), "c": rng.choice(["p", "q", "r"], n)})
    frame["y"] = frame["a"] + np.where(frame["c"] == "r", 2.0, 0.1) * rng.normal(size=n)
    ds = FrameStore(name="noisy-category")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = TrRegressor(predict_function=lambda X: np.asarray(X[:, 0], dtype=float), name="knows-a")

    res = ErrorGroupsTest(ds, model).run(**FAST)
    X = res.value["cluster_X"]
    assert X.dtype == object and set(X[:, 1]) == {"p", "q", "r"}  # raw rows are reported
    worst = res.table.index[0]
    rows = res.value["clusters"][worst]["data_info"]["sample_idx1"]
    assert np.mean(X[rows, 1] == "r") > 0.9
    assert np.argmax(res.value["feature_importance"]) == 1
    # new raw rows, an unseen category and a missing one included
    new = X[:3].copy()
    new[1, 1], new[2, 1] = "unseen", None
    assert set(res.value["cluster_pred_func"](new)) <= set(range(4))
