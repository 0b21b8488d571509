import numpy as np
import pandas as pd
import pytest

from trelvo.data.outlier_detection.clusterscore import ODClusterscore


def groups_frame(sizes, spread=0.05, seed=0):
    """Tight groups of the given sizes around far-apart centres on a line."""
    rng = np.random.default_rng(seed)
    centres = np.repeat(np.arange(len(sizes)) * 10.0, sizes)
    n = centres.size
    return pd.DataFrame({"x1": centres + spread * rng.normal(size=n),
                         "x2": -centres + spread * rng.normal(size=n), "y": rng.normal(size=n)})


class LabelColumn:
    """A stand-in clustering whose label of a row is its first column."""

    def predict(self, Y):
        return Y[:, 0].astype(int)


def identity(data):
    return np.asarray(data, dtype=np.float64)


def test_score_function_rules():
    centres = np.array([[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [20.0, 0.0, 0.0], [30.0, 0.0, 0.0]])
    # labels 0 and 1 large, 2 small, 3 carried no fitted row
    kwargs = dict(transform=identity, model=LabelColumn(), small_cluster_labels=[2],
                  large_cluster_labels=[0, 1], cluster_centers=centres,
                  cluster_sizes={0: 50, 1: 40, 2: 3})
    rows = np.array([[0, 3.0, 4.0],     # large: 5 from its own centre (0, 0, 0)
                     [1, 0.0, 0.0],     # large: 9 from its own centre (10, 0, 0)
                     [2, 0.0, 0.0],     # small: 2 from the nearest large centre (0, 0, 0)
                     [3, 0.0, 0.0],     # a cluster without fitted rows: 0
                     [0, 0.0, 0.0]])    # on the centre of its large cluster: 0
    plain = ODClusterscore._wrapper_func(use_weights=False, **kwargs)(rows)
    np.testing.assert_allclose(plain, [5.0, 9.0, 2.0, 0.0, 0.0])
    weighted_func = ODClusterscore._wrapper_func(use_weights=True, **kwargs)
    np.testing.assert_allclose(weighted_func(rows), plain * [50, 40, 3, 0, 50])
    weighted_func.use_weights = 0  # tested for truth at every call
    np.testing.assert_allclose(weighted_func(rows), plain)


def test_score_function_without_large_cluster_is_clear():
    func = ODClusterscore._wrapper_func(identity, LabelColumn(), [0], [], np.zeros((1, 2)), {0: 5}, False)
    with pytest.raises(ValueError, match="No cluster is large"):
        func(np.zeros((3, 2)))


@pytest.mark.parametrize("sizes, small_is_large", [([90, 10], False), ([89, 11], True)])
def test_share_must_exceed_cluster_threshold(sizes, small_is_large, make_ds):
    ds = make_ds(groups_frame(sizes))
    result = ODClusterscore(ds).run(n_clusters=2)
    func = result.func
    labels = func.model.predict(func.transform(ds.get_X_y_data()[0]))
    big, little = int(np.bincount(labels).argmax()), int(np.bincount(labels).argmin())
    assert func.cluster_sizes == {big: sizes[0], little: sizes[1]}
    if small_is_large:
        assert (func.large_cluster_labels, func.small_cluster_labels) == ([0, 1], [])
    else:
        assert (func.large_cluster_labels, func.small_cluster_labels) == ([big], [little])
    S = func.transform(ds.get_X_y_data()[0])
    scores = func(ds.get_X_y_data()[0])
    own = np.linalg.norm(S - func.cluster_centers[labels], axis=1)
    to_big = np.linalg.norm(S - func.cluster_centers[big], axis=1)
    expected = np.where(labels == big, own, own if small_is_large else to_big)
    np.testing.assert_allclose(scores, expected)


@pytest.mark.parametrize("kwargs", [{"cluster_threshold": 1.0}, {"cluster_threshold": 2}])
def test_no_large_cluster_is_a_clear_error(kwargs, make_ds):
    ds = make_ds(groups_frame([40, 30, 30]))
    with pytest.raises(ValueError, match="No cluster holds a share of the rows above cluster_threshold"):
        ODClusterscore(ds).run(n_clusters=3, **kwargs)


def test_ten_equal_clusters_have_no_large_one(make_ds):
    ds = make_ds(groups_frame([10] * 10))
    with pytest.raises(ValueError, match=r"cluster_threshold=0\.1 \(the largest holds 0\.1\)"):
        ODClusterscore(ds).run()


def test_non_positive_threshold_makes_every_cluster_large(planted_ds):
    func = ODClusterscore(planted_ds).run(cluster_threshold=0.0).func
    X = planted_ds.get_X_y_data()[0]
    S = func.transform(X)
    labels = func.model.predict(S)
    assert func.small_cluster_labels == [] and func.large_cluster_labels == sorted(set(labels))
    np.testing.assert_allclose(func(X), np.linalg.norm(S - func.model.cluster_centers_[labels], axis=1))


@pytest.mark.parametrize("method, centres", [("kmeans", "cluster_centers_"), ("gmm", "means_")])
def test_weights_seed_and_centres(method, centres, planted_ds):
    X = planted_ds.get_X_y_data()[0]
    plain = ODClusterscore(planted_ds).run(method=method, n_clusters=4, random_state=3)
    again = ODClusterscore(planted_ds).run(method=method, n_clusters=4, random_state=3)
    weighted = ODClusterscore(planted_ds).run(method=method, n_clusters=4, random_state=3,
                                              use_weights="yes")
    assert weighted.inputs["use_weights"] == "yes"
    assert plain.func.cluster_centers is getattr(plain.func.model, centres)
    np.testing.assert_array_equal(plain.func(X), again.func(X))
    pd.testing.assert_frame_equal(plain.table["outliers"], again.table["outliers"])
    labels = plain.func.model.predict(plain.func.transform(X))
    sizes = np.array([plain.func.cluster_sizes[label] for label in labels])
    np.testing.assert_allclose(weighted.func(X), plain.func(X) * sizes)


@pytest.mark.parametrize("method", ["KMeans", "dbscan", ""])
def test_unknown_method_refused_before_reading(method, unreadable):
    with pytest.raises(ValueError) as err:
        ODClusterscore(unreadable).run(method=method)
    assert repr(method) in str(err.value) and "'kmeans', 'gmm'" in str(err.value)
