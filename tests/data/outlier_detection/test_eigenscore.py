import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA, SparsePCA

from trelvo.data.outlier_detection.eigenscore import ODPCA, _retained_components
from trelvo.models.xgb_models import TrXGBRegressor

OFF_STRUCTURE = [5, 77, 160]


def latent_frame(n=1000, p=3, seed=0, planted=True):
    """Columns that follow one latent factor; with ``planted``, three rows break the pattern.

    The planted rows sit at the centre of the factor, where the rebuild from
    the factor's score cannot single them out.
    """
    rng = np.random.default_rng(seed)
    t = rng.uniform(-2, 2, size=n)
    frame = pd.DataFrame({"x%d" % j: t + 0.1 * rng.normal(size=n) for j in range(p)})
    if planted:
        frame.loc[OFF_STRUCTURE[0], ["x0", "x1", "x2"]] = [1.5, -1.5, 0.0]
        frame.loc[OFF_STRUCTURE[1], ["x0", "x1", "x2"]] = [-1.5, 0.0, 1.5]
        frame.loc[OFF_STRUCTURE[2], ["x0", "x1", "x2"]] = [0.0, 1.5, -1.5]
    frame["y"] = rng.normal(size=n)
    return frame


def test_mahalanobis_score_and_retained_components(planted_ds):
    result = ODPCA(planted_ds).run(random_state=4)
    func = result.func
    X = planted_ds.get_X_y_data()[0]
    S = func.transform(X)
    Z = PCA(random_state=4).fit_transform(S)
    v = Z.var(axis=0)
    k = int(np.argmax(np.cumsum(v) / v.sum() >= 0.9)) + 1
    assert 1 < k < Z.shape[1]
    assert func.n_selected_components == k
    np.testing.assert_allclose(func.explained_variance, v)
    np.testing.assert_allclose(func(X), np.sum(Z[:, :k] ** 2 / v[:k], axis=1), rtol=1e-8)
    assert isinstance(func.model, PCA) and func.model.random_state == 4


@pytest.mark.parametrize("threshold, expected_k", [(0.0, 1), (-3, 1), (1e-9, 1), (1.0, 3)])
def test_cumulative_threshold(threshold, expected_k, make_ds):
    ds = make_ds(latent_frame(planted=False))
    result = ODPCA(ds).run(cumulative_variance_threshold=threshold)
    assert result.func.n_selected_components == expected_k
    assert result.inputs["cumulative_variance_threshold"] == float(threshold)


def test_whole_variance_reached_despite_rounding():
    scores = np.random.default_rng(15).normal(size=(40, 12))
    v = scores.var(axis=0)
    assert np.cumsum(v)[-1] / v.sum() < 1.0  # the running share falls short by rounding
    variances, k = _retained_components(scores, 1.0)
    assert k == 12
    np.testing.assert_array_equal(variances, v)


def test_whole_variance_with_one_hot_columns(planted_ds):
    # one-hot columns leave a direction without variance; a threshold of 1 still works
    X = planted_ds.get_X_y_data()[0]
    for method in ("mahalanobis", "reconst_error"):
        func = ODPCA(planted_ds).run(cumulative_variance_threshold=1.0, method=method).func
        assert np.all(np.isfinite(func(X)))


@pytest.mark.filterwarnings("ignore:invalid value encountered in divide:RuntimeWarning")
@pytest.mark.parametrize("frame, message", [
    (latent_frame(), "all components together carry a share of 1"),
    (pd.DataFrame({"a": [1.0] * 20, "b": [2.0] * 20, "y": np.arange(20.0)}),
     "the component scores have no variance"),
])
def test_unreachable_cumulative_threshold(frame, message, make_ds):
    threshold = 1.5 if "share" in message else 0.9
    with pytest.raises(IndexError, match=message):
        ODPCA(make_ds(frame)).run(cumulative_variance_threshold=threshold)


def test_sparse_decomposition_and_alpha(planted_ds):
    X = planted_ds.get_X_y_data()[0]
    sparse = ODPCA(planted_ds).run(sparse_eigenscore=1, alpha=2, random_state=5)
    assert isinstance(sparse.func.model, SparsePCA)
    assert (sparse.func.model.alpha, sparse.func.model.random_state) == (2.0, 5)
    assert sparse.inputs["alpha"] == 2.0 and sparse.inputs["sparse_eigenscore"] == 1
    plain = ODPCA(planted_ds).run(alpha=7)
    assert plain.inputs["alpha"] == 7.0 and isinstance(plain.func.model, PCA)
    np.testing.assert_allclose(plain.func(X), ODPCA(planted_ds).run().func(X))


def test_reconstruction_finds_rows_off_the_structure(make_ds):
    ds = make_ds(latent_frame())
    result = ODPCA(ds).run(method="reconst_error", threshold=0.997)
    func = result.func
    assert func.n_selected_components == 1
    xgb = func.xgbmodel
    assert isinstance(xgb, TrXGBRegressor) and (xgb.max_depth, xgb.n_estimators) == (2, 500)
    assert func.model_recon.get_params() == PCA().get_params()
    X = ds.get_X_y_data()[0]
    scores = func(X)
    assert sorted(np.argsort(scores)[-3:].tolist()) == OFF_STRUCTURE
    assert sorted(result.table["outliers"].index) == OFF_STRUCTURE
    # the Mahalanobis score of the leading component does not see them
    assert not set(OFF_STRUCTURE) <= set(ODPCA(ds).run(threshold=0.98).table["outliers"].index)


def test_reconstruction_of_a_single_feature(make_ds):
    ds = make_ds(latent_frame(p=1, planted=False))
    func = ODPCA(ds).run(method="reconst_error").func
    scores = func(ds.get_X_y_data()[0])
    assert scores.shape == (1000,) and np.all(np.isfinite(scores))


@pytest.mark.parametrize("method", ["Mahalanobis", "reconst", "pca"])
def test_unknown_method_refused_before_reading(method, unreadable):
    with pytest.raises(ValueError) as err:
        ODPCA(unreadable).run(method=method)
    assert repr(method) in str(err.value) and "'mahalanobis', 'reconst_error'" in str(err.value)
