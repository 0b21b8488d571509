"""The neural tree model: its network, trainer, monotonicity certificate and model classes.

The planted signal rises with x0 (y = 2 x0 + 0.5 sin(3 x0) - 1.5 x1 + x2^2,
slope along x0 at least 0.5) and falls with x1; x3 is noise. Hand-made
boosters (fitted, so never refitted) give networks with known splits, jumps
and slopes.
"""

import copy
import pickle
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.special import expit
from sklearn.base import (BaseEstimator, ClassifierMixin, RegressorMixin, clone,
                          is_classifier)
from sklearn.exceptions import NotFittedError

import trelvo.models as tm
from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor
from trelvo.models.glmtree import branchnet
from trelvo.models.glmtree.branchnet import (CERTIFY_SERIAL_SIZE, BoostGLMTreeModule, Branchnet,
                                             TrBranchnetClassifier, TrBranchnetRegressor,
                                             _blend_bounds, certificate_thread_count)
from trelvo.models.glmtree.glmtreeboost import TrGLMTreeBoostClassifier, TrGLMTreeBoostRegressor
from trelvo.models.utils import FastTensorDataLoader, get_torch_device, set_seed

NAMES = ["x0", "x1", "x2", "x3"]
# few stages, a fast learning rate and a short patience keep every fit to a second or two
FAST = dict(feature_names=NAMES, nn_lr=0.01, nn_max_epochs=40, nn_n_epoch_no_change=3,
            n_estimators=15)
MONO = dict(mono_increasing_list=["x0"], mono_decreasing_list=["x1"])
KINDS = [pytest.param(TrBranchnetRegressor, TrGLMTreeBoostRegressor, id="regressor"),
         pytest.param(TrBranchnetClassifier, TrGLMTreeBoostClassifier, id="classifier")]


@pytest.fixture(scope="module", autouse=True)
def one_torch_thread():
    """The networks are tiny: torch's thread pool only costs time on them."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def planted(n=300, seed=0, monotone=True):
    """(X, regression target, 0/1 labels); without ``monotone`` y is a bump in x0."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, 4))
    if monotone:
        signal = 2.0 * X[:, 0] + 0.5 * np.sin(3.0 * X[:, 0]) - 1.5 * X[:, 1] + X[:, 2] ** 2
    else:
        signal = 2.0 * np.cos(3.0 * X[:, 0]) - 1.5 * X[:, 1]
    y = signal + 0.1 * rng.normal(size=n)
    labels = (rng.random(n) < expit(2.0 * signal)).astype(int)
    return X, y, labels


def target(cls, y, labels):
    return labels if cls is TrBranchnetClassifier else y


@pytest.fixture(scope="module")
def data():
    return planted()


@pytest.fixture(scope="module")
def certified(data):
    """A regressor trained on the planted signal with both constraints (shared: read only)."""
    X, y, _ = data
    return TrBranchnetRegressor(**FAST, **MONO).fit(X, y)


# -- hand-made boosters -------------------------------------------------------------------------

class Leaf:
    def __init__(self, coef, intercept):
        self.coef_ = np.asarray(coef, dtype=float)
        self.intercept_ = np.asarray([intercept], dtype=float)


def split_stage(feature, threshold, upper, lower):
    """A stage splitting ``feature`` at ``threshold``; ``upper``/``lower``: (coef, intercept)."""
    return SimpleNamespace(
        tree_={1: {"feature": feature, "threshold": threshold},
               2: {"feature": None, "threshold": None}, 3: {"feature": None, "threshold": None}},
        leaf_estimators_={1: None, 2: Leaf(*upper), 3: Leaf(*lower)})


def linear_stage(coef, intercept):
    return SimpleNamespace(tree_={1: {"feature": None, "threshold": None}},
                           leaf_estimators_={1: Leaf(coef, intercept)})


class FittedRegressorBooster(TrGLMTreeBoostRegressor):
    def fit(self, X, y, sample_weight=None):
        raise AssertionError("a booster that was fitted when it was handed over is not refitted")


class FittedClassifierBooster(TrGLMTreeBoostClassifier):
    def fit(self, X, y, sample_weight=None):
        raise AssertionError("a booster that was fitted when it was handed over is not refitted")


def hand_booster(stages, rates, n_features, cls=FittedRegressorBooster):
    booster = cls()
    booster.estimators_ = list(stages)
    booster.learning_rates_ = list(rates)
    booster.n_features_in_ = n_features
    return booster


def hand_model(stages, rates=None, n=400, **settings):
    """A regressor on two features x0, x1 in [-1, 1], converted from ``stages`` and not trained."""
    rng = np.random.default_rng(1)
    X = rng.uniform(-1.0, 1.0, size=(n, 2))
    rates = [1.0] * len(stages) if rates is None else rates
    options = dict(feature_names=NAMES[:2], nn_max_epochs=0)
    options.update(settings)
    model = TrBranchnetRegressor(estimator=hand_booster(stages, rates, 2), **options)
    return model.fit(X, X[:, 0]), X


def sweep(model, X, feature, sign, n_rows=40, n_grid=150, tolerance=1e-5):
    """Drops of ``sign`` * prediction along ``feature`` on a grid of its training range.

    The grid holds every threshold of a split on the feature and points on
    both sides of it (at distances from 1e-6 to 1e-3 and in temperatures).
    Returns (share of the swept rows with a drop larger than ``tolerance``,
    the smallest step).
    """
    net = model.net_
    features = np.argmax(net.split_weight.numpy(), axis=0)
    thresholds = net.split_threshold.detach().numpy().astype(float)
    temperature = float(net.temperature)
    lo, hi = X[:, feature].min(), X[:, feature].max()
    points = [np.linspace(lo, hi, n_grid)]
    for t in thresholds[features == feature]:
        for d in (0.0, 1e-6, temperature, 2 * temperature, 4 * temperature, 10 * temperature,
                  1e-3):
            points.append([t - d, t + d])
    grid = np.unique(np.clip(np.concatenate([np.ravel(p) for p in points]), lo, hi))
    rows = X[:n_rows]
    Z = np.repeat(rows, len(grid), axis=0)
    Z[:, feature] = np.tile(grid, len(rows))
    values = sign * np.asarray(model.predict(Z), dtype=float).reshape(len(rows), len(grid))
    steps = np.diff(values, axis=1)
    return float(np.mean((steps < -tolerance).any(axis=1))), float(steps.min())


# -- the tensor helpers -------------------------------------------------------------------------

class TestTorchHelpers:
    @pytest.mark.parametrize("rows, batch_size, sizes", [
        (12, 50, [12]), (120, 50, [50, 50, 20]), (25, 200, [25]), (4, 1, [1, 1, 1, 1]),
        (0, 3, [])])
    def test_batches_cover_the_rows_in_order(self, rows, batch_size, sizes):
        x = torch.arange(rows * 2, dtype=torch.float32).reshape(rows, 2)
        w = torch.arange(rows, dtype=torch.float32)
        loader = FastTensorDataLoader(x, w, batch_size=batch_size)
        batches = list(loader)
        assert [len(b[0]) for b in batches] == sizes == [len(b[1]) for b in batches]
        assert len(loader) == len(sizes) and loader.dataset_len == rows
        assert loader.tensors[0] is x and loader.tensors[1] is w
        if rows:
            assert torch.equal(torch.cat([b[0] for b in batches]), x)

    def test_shuffling_keeps_rows_together_and_follows_the_seed(self):
        x = torch.arange(20, dtype=torch.float32).reshape(10, 2)
        y = x[:, 0] * 10
        orders = []
        for _ in range(2):
            set_seed(3)
            batches = list(FastTensorDataLoader(x, y, batch_size=4, shuffle=True))
            xs = torch.cat([b[0] for b in batches])
            assert torch.equal(torch.cat([b[1] for b in batches]), xs[:, 0] * 10)
            assert sorted(xs[:, 0].tolist()) == x[:, 0].tolist()
            orders.append(xs[:, 0].tolist())
        assert orders[0] == orders[1] != x[:, 0].tolist()

    @pytest.mark.parametrize("args, kwargs, error, message", [
        ((), {}, ValueError, "at least one tensor"),
        ((np.zeros(3),), {}, TypeError, "must be a torch tensor"),
        ((torch.zeros(3), torch.zeros(4)), {}, ValueError, "same number of rows"),
        ((torch.zeros(3),), {"batch_size": 0}, ValueError, "at least 1"),
        ((torch.zeros(3),), {"batch_size": 2.0}, TypeError, "batch_size must be an int"),
        ((torch.tensor(1.0),), {}, ValueError, "0-dim"),
    ])
    def test_loader_refuses_bad_input(self, args, kwargs, error, message):
        with pytest.raises(error, match=message):
            FastTensorDataLoader(*args, **kwargs)

    def test_devices(self):
        expected = "cuda" if torch.cuda.is_available() else "cpu"
        assert get_torch_device(None).type == expected
        assert get_torch_device("cpu") == torch.device("cpu")
        device = torch.device("cpu")
        assert get_torch_device(device) is device
        with pytest.raises(ValueError, match="Unknown torch device"):
            get_torch_device("tpu-ish")
        with pytest.raises(TypeError, match="device must be None"):
            get_torch_device(0.5)
        if not torch.cuda.is_available():
            with pytest.raises(ValueError, match="CUDA is not available"):
                get_torch_device("cuda")

    def test_seed(self):
        set_seed(5)
        first = torch.rand(3)
        set_seed(5)
        assert torch.equal(torch.rand(3), first)
        state = torch.get_rng_state()
        set_seed(None)
        assert torch.equal(torch.get_rng_state(), state)
        with pytest.raises(ValueError, match="non-negative"):
            set_seed(-1)
        with pytest.raises(TypeError, match="None or an int"):
            set_seed(1.5)


# -- the network --------------------------------------------------------------------------------

def two_stage_net(temperature=1e-4, mono_inc=(), mono_dec=()):
    """Stage 0 splits x0 at 0.2, stage 1 splits x1 at -0.5; rates 0.5 and 0.25."""
    coefs = [np.array([[1.0, -1.0], [2.0, 0.5]]), np.array([[0.0, 3.0], [1.0, 1.0]])]
    intercepts = [np.array([0.1, -0.2]), np.array([[1.0], [2.0]])]
    return BoostGLMTreeModule(2, 2, [0, 1], [0.2, -0.5], coefs, intercepts, [0.5, 0.25],
                              activation_func=torch.sigmoid, temperature=temperature,
                              mono_increasing_list=list(mono_inc),
                              mono_decreasing_list=list(mono_dec), device="cpu")


def reference_output(net, X):
    """The network's formula in float64 numpy."""
    f = np.argmax(net.split_weight.numpy(), axis=0)
    t = net.split_threshold.detach().numpy().astype(float)
    w, b = net.w.detach().numpy().astype(float), net.b.detach().numpy().astype(float)
    v = net.output_layer.weight.detach().numpy().astype(float).ravel()
    z = (X[:, f] - t) / float(net.temperature)
    leaves = np.clip(X @ w + b, net.min_pred.numpy(), net.max_pred.numpy())
    return (v * (expit(z) * leaves[:, 0::2] + expit(-z) * leaves[:, 1::2])).sum(axis=1)


class TestNetwork:
    def test_layout_and_parameters(self):
        net = two_stage_net()
        assert [name for name, _ in net.named_parameters()] == [
            "split_threshold", "w", "b", "output_layer.weight"]
        np.testing.assert_array_equal(net.split_weight.numpy(), [[1, 0], [0, 1]])
        np.testing.assert_allclose(net.w.detach().numpy(), [[1, -1, 0, 3], [2, 0.5, 1, 1]])
        np.testing.assert_allclose(net.b.detach().numpy(), [0.1, -0.2, 1.0, 2.0])
        np.testing.assert_allclose(net.output_layer.weight.detach().numpy(), [[0.5, 0.25]])
        assert all(p.dtype == torch.float32 for p in net.parameters())
        assert net.max_pred.dim() == 0 and torch.isinf(net.max_pred)
        assert not hasattr(net, "mono_loss")
        assert "split_weight" not in net.state_dict()

    def test_hard_far_from_thresholds_and_halfway_at_them(self):
        net = two_stage_net()
        X = np.array([[0.9, 0.3], [-0.7, -0.9], [0.2, 0.3], [0.5, -0.5]])
        out = net(torch.tensor(X, dtype=torch.float32)).detach().numpy().ravel()
        lin = X @ net.w.detach().numpy() + net.b.detach().numpy()
        np.testing.assert_allclose(out[0], 0.5 * lin[0, 0] + 0.25 * lin[0, 2], rtol=1e-5)
        np.testing.assert_allclose(out[1], 0.5 * lin[1, 1] + 0.25 * lin[1, 3], rtol=1e-5)
        # exactly at a threshold: the average of the stage's two leaves
        np.testing.assert_allclose(out[2], 0.5 * lin[2, :2].mean() + 0.25 * lin[2, 2], rtol=1e-5)
        np.testing.assert_allclose(out[3], 0.5 * lin[3, 0] + 0.25 * lin[3, 2:].mean(), rtol=1e-5)

    @settings(max_examples=40, deadline=None)
    @given(st.integers(1, 4), st.integers(1, 3), st.integers(0, 2 ** 31 - 1),
           st.sampled_from([1e-4, 0.05, 1.0]))
    def test_forward_matches_the_formula(self, n_estimators, n_features, seed, temperature):
        rng = np.random.default_rng(seed)
        coefs = [rng.normal(size=(n_features, 2)) for _ in range(n_estimators)]
        intercepts = [rng.normal(size=2) for _ in range(n_estimators)]
        net = BoostGLMTreeModule(n_features, n_estimators,
                                 rng.integers(0, n_features, n_estimators).tolist(),
                                 rng.uniform(-1, 1, n_estimators).tolist(), coefs, intercepts,
                                 rng.uniform(0.1, 1, n_estimators).tolist(), torch.sigmoid,
                                 temperature, [], [], "cpu")
        X = rng.uniform(-1, 1, size=(30, n_features)).astype(np.float32).astype(float)
        out = net(torch.tensor(X, dtype=torch.float32)).detach().numpy()
        assert out.shape == (30, 1)
        np.testing.assert_allclose(out.ravel(), reference_output(net, X), rtol=2e-4, atol=2e-4)

    @pytest.mark.parametrize("temperature", [1e-4, 1e-2, 1.0])
    def test_memberships_are_the_logistic_function_exactly(self, temperature):
        net, x = random_net(7, temperature)
        x = torch.cat([x, net.split_threshold.detach()[None, :3] + 1e-3])  # near thresholds too
        xb = (x @ net.split_weight - net.split_threshold) / net.temperature
        plain = torch.sigmoid(torch.stack([xb, -xb], dim=2)).reshape(x.shape[0], -1)
        assert torch.equal(net.get_segment_indicator(x).detach(), plain.detach())
        inputs = x.clone()
        grad = torch.autograd.grad(net(inputs).sum(), inputs)[0]
        plain_net = copy.deepcopy(net)
        plain_net.activation_func = lambda z: torch.sigmoid(z)  # the activation, uncut
        inputs = x.clone()
        assert torch.equal(torch.autograd.grad(plain_net(inputs).sum(), inputs)[0], grad)

    def test_equal_leaves_make_a_stage_linear(self):
        coef = np.array([[2.0, 2.0], [-1.0, -1.0]])
        net = BoostGLMTreeModule(2, 1, [0], [0.0], [coef], [np.array([0.5, 0.5])], [1.0],
                                 torch.sigmoid, 1e-4, [], [], "cpu")
        X = np.array([[0.0, 1.0], [1e-5, 2.0], [-3.0, 0.0]])
        out = net(torch.tensor(X, dtype=torch.float32)).detach().numpy().ravel()
        np.testing.assert_allclose(out, 2 * X[:, 0] - X[:, 1] + 0.5, rtol=1e-6)

    def test_recorded_range_clamps_the_leaves(self):
        net = two_stage_net()
        X = torch.tensor([[0.9, 0.3], [0.8, 0.1]], dtype=torch.float32)
        net.update_pred_minmax(X)
        assert net.max_pred.shape == (4,) == net.min_pred.shape
        # every row is above both thresholds: the lower leaves' ranges are (about) zero
        np.testing.assert_allclose(net.max_pred.numpy()[[1, 3]], 0.0, atol=1e-6)
        far = np.array([[5.0, 5.0]])
        out = float(net(torch.tensor(far, dtype=torch.float32)).detach())
        np.testing.assert_allclose(out, reference_output(net, far)[0], rtol=1e-5)
        assert out < float(two_stage_net()(torch.tensor(far, dtype=torch.float32)).detach())

    @pytest.mark.parametrize("seed, temperature, clamp", [
        (0, 1e-4, False), (1, 1e-2, False), (2, 1e-4, True), (3, 1.0, True)])
    def test_forward_is_the_membership_form_bit_for_bit(self, seed, temperature, clamp):
        # the forward pass takes the two leaves of a stage apart; its outputs and the
        # gradients of the parameters and inputs are exactly those of the (N, 2E) form
        net, x = random_net(seed, temperature)
        x = torch.cat([x, net.split_threshold.detach()[None, :3] + 1e-5])  # near thresholds
        if clamp:
            net.update_pred_minmax(x[:40] * 0.5)

        def membership_form(inputs):
            linear = torch.clip(inputs @ net.w + net.b, net.min_pred, net.max_pred)
            stages = (linear * net.get_segment_indicator(inputs)).reshape(
                -1, net.n_estimators, 2)
            return net.output_layer(torch.sum(stages, dim=2))

        results = []
        for forward in (membership_form, net):
            inputs = x.clone().requires_grad_()
            out = forward(inputs)
            grads = torch.autograd.grad((out ** 2).sum(), [inputs, *net.parameters()])
            results.append((out.detach(), grads))
        (out_a, grads_a), (out_b, grads_b) = results
        assert torch.equal(out_a, out_b)
        assert all(torch.equal(a, b) for a, b in zip(grads_a, grads_b))

    def test_forward_without_monotonicity(self):
        net = two_stage_net(mono_inc=[0])
        x = torch.zeros((3, 2))
        net(x)
        assert x.requires_grad
        assert net.mono_loss.dim() == 0 and float(net.mono_loss.detach()) == 0.0
        assert net.mono_loss.requires_grad
        assert float(net.get_mono_loss(x, None, monotonicity=False).detach()) == 0.0


def slope_net(mono_inc=(0,), mono_dec=()):
    """d output / d x0 = -2 where x0 > 0 (far from 0) and 0 where x0 < 0; x1 has slope 1."""
    coef = np.array([[-2.0, 0.0], [1.0, 1.0]])
    return BoostGLMTreeModule(2, 1, [0], [0.0], [coef], [np.zeros(2)], [1.0], torch.sigmoid,
                              1e-4, list(mono_inc), list(mono_dec), "cpu")


class TestMonotonicityLoss:
    @pytest.mark.parametrize("weights, expected", [
        (None, 2.0 / 5), (torch.tensor([3.0, 1, 1, 1, 1]), 6.0 / 5), (torch.zeros(5), 0.0),
        (torch.tensor([2.0]), 4.0 / 5)])
    def test_mean_of_wrongly_signed_derivatives(self, weights, expected):
        net = slope_net()
        x = torch.tensor([[0.5, 0.0]] + [[-0.5, 0.0]] * 4)
        net(x, monotonicity=True, sample_weight=weights)
        np.testing.assert_allclose(float(net.mono_loss), expected, rtol=1e-6)
        assert net.mono_loss.requires_grad  # a penalty that trains the network

    @pytest.mark.parametrize("inc, dec, expected", [
        ((), (), 0.0),           # the gradient is taken, no feature is constrained
        ((1,), (), 0.0),         # slope 1 on x1 is allowed
        ((), (1,), 1.0),         # ... but not for a decreasing x1
        ((0,), (0,), 2.0 / 5),   # both ways: any slope costs its size
        ((0, 1), (), 1.0 / 5),   # two features: the mean over rows and features
    ])
    def test_groups_and_lists(self, inc, dec, expected):
        net = slope_net(inc, dec)
        net(torch.tensor([[0.5, 0.0]] + [[-0.5, 0.0]] * 4), monotonicity=True)
        np.testing.assert_allclose(float(net.mono_loss), expected, rtol=1e-6)


def random_net(seed, temperature, n_features=3, n_estimators=8, inc=(0,), dec=(1,)):
    """A network with random splits (several on each feature) and random leaves."""
    rng = np.random.default_rng(seed)
    net = BoostGLMTreeModule(n_features, n_estimators,
                             (np.arange(n_estimators) % n_features).tolist(),
                             rng.uniform(-0.8, 0.8, n_estimators).tolist(),
                             [rng.normal(size=(n_features, 2)) for _ in range(n_estimators)],
                             [rng.normal(size=2) for _ in range(n_estimators)],
                             rng.uniform(0.1, 1, n_estimators).tolist(), torch.sigmoid,
                             temperature, list(inc), list(dec), "cpu")
    x = torch.tensor(rng.uniform(-1, 1, size=(300, n_features)), dtype=torch.float32)
    return net, x


class TestWrittenOutSlopes:
    """The training loop's penalty: slopes written out instead of a second-order pass."""

    @pytest.mark.parametrize("seed, temperature, clamp", [
        (0, 0.05, False), (1, 1e-3, False), (2, 1.0, False), (3, 0.05, True), (4, 0.5, True)])
    def test_slopes_are_the_autograd_gradient(self, seed, temperature, clamp):
        net, x = random_net(seed, temperature)
        if clamp:
            net.update_pred_minmax(x[:10])
            linear = (x @ net.w + net.b).detach()
            assert bool(((linear > net.max_pred) | (linear < net.min_pred)).any())
        inputs = x.clone()
        grad = torch.autograd.grad(net(inputs).sum(), inputs)[0]
        features = [0, 2, 1, 0]  # any order, with repeats
        slopes = net.input_slopes(x, features).detach()
        np.testing.assert_allclose(slopes.numpy(), grad[:, features].numpy(), rtol=1e-4,
                                   atol=1e-5 * float(grad.abs().max()))

    @pytest.mark.parametrize("inc, dec", [((0,), (1,)), ((0, 2), ()), ((), (1, 2)), ((0,), (0,))])
    @pytest.mark.parametrize("weighted", [False, True])
    def test_penalty_and_its_gradient_are_the_mono_loss(self, inc, dec, weighted):
        net, x = random_net(5, 0.05, inc=inc, dec=dec)
        weights = torch.linspace(0.0, 2.0, x.shape[0]) if weighted else None
        net(x.clone(), monotonicity=True, sample_weight=weights)
        expected = net.mono_loss
        expected_grads = torch.autograd.grad(expected, list(net.parameters()))
        n = x.shape[0]
        row_weights = torch.full((n,), 1.0 / n) if weights is None else weights / n
        penalty = net.slope_penalty(x, list(inc) + list(dec), len(inc), row_weights)
        grads = torch.autograd.grad(penalty, list(net.parameters()))
        assert float(expected.detach()) > 0
        np.testing.assert_allclose(float(penalty.detach()), float(expected.detach()), rtol=1e-5)
        for got, want in zip(grads, expected_grads):
            np.testing.assert_allclose(got.numpy(), want.numpy(), rtol=1e-4,
                                       atol=1e-6 * float(want.abs().max()))

    def test_penalty_without_violations_is_zero(self):
        net = slope_net(mono_inc=(), mono_dec=(0,))  # slopes -2 and 0 along x0: allowed
        x = torch.tensor([[0.5, 0.0]] + [[-0.5, 0.0]] * 4)
        penalty = net.slope_penalty(x, [0], 0, torch.full((5,), 0.2))
        assert float(penalty) == 0.0 and penalty.dim() == 0

    @pytest.mark.parametrize("inc, dec", [(["x0"], ["x1"]), (["x0", "x1"], []), ([], ["x0"])])
    def test_parameter_check_penalty_of_all_constraints_at_once(self, inc, dec):
        stages = [split_stage(0, 0.3, ([1.0, 0.4], -0.5), ([0.8, 0.0], 0.0)),
                  split_stage(1, -0.2, ([0.3, -1.0], 0.2), ([0.0, -0.5], 0.0)),
                  linear_stage([0.6, -0.3], 0.1),
                  split_stage(0, 2.0, ([1.0, 0.0], -0.1), ([0.5, 0.0], 0.0)),  # outside the box
                  split_stage(0, -0.6, ([0.2, 0.1], 0.3), ([1.5, 0.0], 0.0))]
        model, _ = hand_model(stages, rates=[0.5, 1.0, 0.7, 0.3, 0.9], nn_temperature=0.01,
                              mono_increasing_list=inc, mono_decreasing_list=dec)
        params = list(model.net_.parameters())
        expected = None  # the per-constraint terms, added one by one
        for _, _, slope_margin, jumps, inside, blend in model._mono_terms(double=False):
            term = torch.relu(blend - slope_margin) + torch.sum(torch.relu(-jumps[inside]))
            expected = term if expected is None else expected + term
        penalty = model._exact_mono_penalty()
        assert float(expected.detach()) > 0
        np.testing.assert_allclose(float(penalty.detach()), float(expected.detach()), rtol=1e-6)
        for got, want in zip(torch.autograd.grad(penalty, params),
                             torch.autograd.grad(expected, params)):
            np.testing.assert_allclose(got.numpy(), want.numpy(), rtol=1e-6, atol=1e-7)


# -- the trainer's set-up -----------------------------------------------------------------------

class TestSetUp:
    def test_fitted_state(self, data):
        X, y, _ = data
        names = list(NAMES)
        model = TrBranchnetRegressor(feature_names=names, nn_max_epochs=0, n_estimators=5,
                                     reg_mono=0.0, mono_increasing_list=["x2"],
                                     mono_decreasing_list=["x0", "x2"], nn_batch_size=500)
        model.fit(X, y)
        names.append("extra")
        assert model.feature_names_ == NAMES
        np.testing.assert_allclose(model.min_value_.numpy(), X.min(axis=0).astype(np.float32))
        assert model.monotonicity_ is False  # reg_mono 0 switches the penalty off ...
        # ... but the positions still reach the network
        assert model.mono_increasing_list_index_ == [2] == model.net_.mono_increasing_list
        assert model.mono_decreasing_list_index_ == [0, 2]
        assert model.training_generator_.batch_size == 240  # fewer training rows than 500
        assert model.validation_generator_.batch_size == 5000
        assert model.training_generator_.shuffle and not model.validation_generator_.shuffle
        assert model.training_generator_.tensors[1].dtype == torch.float32
        assert model.n_estimators_ == len(model.estimator.estimators_) == model.net_.n_estimators
        assert (model.best_loss_, model.no_improved_count_) == (np.inf, 0)
        assert model.train_epoch_loss_ == [] == model.valid_epoch_loss_

    @pytest.mark.parametrize("settings, expected", [
        (dict(mono_increasing_list=["x0"], reg_mono=0.1), True),
        (dict(mono_increasing_list=["x0"], reg_mono=0.0), False),
        (dict(reg_mono=5.0), False),
        (dict(mono_decreasing_list=("x1",), reg_mono=1e-3), True),
    ])
    def test_penalty_switch(self, data, settings, expected):
        X, y, _ = data
        model = TrBranchnetRegressor(feature_names=NAMES, nn_max_epochs=0, n_estimators=3,
                                     **settings).fit(X, y)
        assert model.monotonicity_ is expected

    def test_default_names_and_bad_monotone_names(self, data):
        X, y, _ = data
        model = TrBranchnetRegressor(nn_max_epochs=0, n_estimators=3).fit(X[:, :3], y)
        assert model.feature_names_ == ["X0", "X1", "X2"]
        for settings, message in [(dict(mono_increasing_list=["x9"]), "'x9', which is not"),
                                  (dict(mono_decreasing_list="x0"), "list or tuple")]:
            model = TrBranchnetRegressor(feature_names=NAMES, **settings)
            with pytest.raises((ValueError, TypeError), match=message):
                model.fit(X, y)
            assert not hasattr(model.estimator, "estimators_")  # before stage 1

    def test_conversion_of_stages(self):
        stages = [linear_stage([1.0, 2.0], 0.5),
                  split_stage(1, 0.25, ([3.0, 4.0], 1.0), ([5.0, 6.0], 2.0))]
        booster = hand_booster(stages, [1.0, 0.3, 0.7], 2)
        X = np.random.default_rng(0).uniform(-1, 1, size=(50, 2))
        model = TrBranchnetRegressor(estimator=booster, nn_max_epochs=0).fit(X, X[:, 0])
        assert model.split_feature_indice_list_ == [0, 1]
        assert model.split_threshold_list_ == [0.0, 0.25]
        np.testing.assert_array_equal(model.coefs_list_[0], [[1, 1], [2, 2]])
        np.testing.assert_array_equal(model.coefs_list_[1], [[3, 5], [4, 6]])
        np.testing.assert_array_equal(model.intercepts_list_[1], [[1.0], [2.0]])
        assert model.lr_list_ == [1.0, 0.3]  # only as many rates as stages
        # the converted network starts from the booster's hard predictions
        far = np.array([[0.3, 0.9], [-0.2, -0.8]])
        expected = (far @ [1, 2] + 0.5) + 0.3 * np.where(far[:, 1] > 0.25, far @ [3, 4] + 1,
                                                          far @ [5, 6] + 2)
        np.testing.assert_allclose(model.predict(far), expected, rtol=1e-5)

    @pytest.mark.parametrize("stage, message", [
        (SimpleNamespace(tree_={1: {}, 2: {}, 3: {}, 4: {}, 5: {}}, leaf_estimators_={}),
         "has 5 nodes"),
        (SimpleNamespace(tree_={1: {"feature": 0, "threshold": 0.0}, 2: {}, 3: {}},
                         leaf_estimators_={1: None, 2: Leaf([1, 1], 0), 3: None}),
         "has 1 leaf models"),
        (linear_stage([1.0, 2.0, 3.0], 0.0), "have 3 coefficients"),
    ])
    def test_unconvertible_boosters(self, stage, message):
        booster = hand_booster([stage], [1.0], 2)
        with pytest.raises(ValueError, match=message):
            TrBranchnetRegressor(estimator=booster, nn_max_epochs=0).fit(np.zeros((20, 2)),
                                                                        np.zeros(20))


# -- the training loop --------------------------------------------------------------------------

class TestTraining:
    def test_messages(self, data, capsys):
        X, y, _ = data
        TrBranchnetRegressor(feature_names=NAMES, n_estimators=3, nn_max_epochs=0,
                             verbose=True).fit(X, y)
        out = capsys.readouterr().out.splitlines()
        assert out[0] == "#### TrBranchnet Training Stage 1: Train TrGLMTreeBoost ####"
        assert out[-3] == "#### TrBranchnet Training Stage 2: Fine-tuning via Gradient Descent ####"
        assert out[-2].startswith("Initial training and validation loss: ")
        assert out[-1] == "Training is terminated as max_epoch is reached."
        model, _ = hand_model([linear_stage([1.0, 0.0], 0.0)], verbose=True, nn_max_epochs=2,
                              nn_lr=0.01, mono_increasing_list=["x0"])
        out = capsys.readouterr().out.splitlines()
        assert out[0] == "#### #### TrBranchnet Training Stage 1: Use Fitted TrGLMTreeBoost ####"
        assert out[3].startswith("Epoch 0: Train loss ") and ", Monotonicity loss " in out[3]
        assert out[4].startswith("Epoch 1: ")
        TrBranchnetRegressor(feature_names=NAMES, n_estimators=3, nn_max_epochs=2).fit(X, y)
        assert capsys.readouterr().out == ""

    def test_early_stop_without_constraints(self, data):
        X, y, _ = data
        model = TrBranchnetRegressor(feature_names=NAMES, n_estimators=3, nn_lr=0.0,
                                     nn_max_epochs=10, nn_n_epoch_no_change=2).fit(X, y)
        # a learning rate of 0 never improves: epoch 0 sets the best, epochs 1-3 do not
        assert len(model.valid_epoch_loss_) == 4 == len(model.train_epoch_loss_)
        assert model.no_improved_count_ == 3
        assert model.best_loss_ == model.valid_epoch_loss_[0]

    def test_escalation_changes_the_fitted_weight_only(self):
        # a drop at x0 = 0.3 that a learning rate of 0 never repairs: every check fails
        stages = [split_stage(0, 0.3, ([1.0, 0.0], -0.5), ([1.0, 0.0], 0.0))]
        with pytest.warns(UserWarning, match="without a monotonicity certificate"):
            model, X = hand_model(stages, mono_increasing_list=["x0"], nn_lr=0.0,
                                  nn_max_epochs=4, nn_n_epoch_no_change=0)
        assert len(model.valid_epoch_loss_) == 4  # the stop never came
        assert model.reg_mono == 0.1
        np.testing.assert_allclose(model.reg_mono_, 0.1 * 1.2 ** 3)
        assert model.get_params()["reg_mono"] == 0.1
        first = model.predict(X)
        with pytest.warns(UserWarning, match="without a monotonicity certificate"):
            model.fit(X, X[:, 0])  # the same data again: the same model, the same escalation
        np.testing.assert_allclose(model.reg_mono_, 0.1 * 1.2 ** 3)
        np.testing.assert_array_equal(model.predict(X), first)

    def test_escalation_is_capped(self):
        stages = [split_stage(0, 0.3, ([1.0, 0.0], -0.5), ([1.0, 0.0], 0.0))]
        with pytest.warns(UserWarning, match="reg_mono_ reached 100000"):
            model, _ = hand_model(stages, mono_increasing_list=["x0"], nn_lr=0.0,
                                  nn_max_epochs=3, nn_n_epoch_no_change=0, reg_mono=90000.0)
        assert model.reg_mono_ == 100000.0 and model.reg_mono == 90000.0

    def test_training_repairs_a_drop_that_only_the_parameter_check_sees(self):
        # the target drops by 0.5 at x0 = 0.35, and so does the network; random points and
        # batch rows never come within a few temperatures of the threshold
        stages = [split_stage(0, 0.35, ([1.0, 0.0], -0.5), ([1.0, 0.0], 0.0))]
        model, X = hand_model(stages, nn_temperature=1e-6, mono_increasing_list=["x0"])
        assert not model.certify_mono()
        model.set_params(nn_lr=0.01, nn_max_epochs=300, nn_n_epoch_no_change=2)
        model.fit(X, X[:, 0] - 0.5 * (X[:, 0] > 0.35))
        assert model.certify_mono()
        assert model._exact_mono_report()[0]["min_jump"] >= 0
        assert len(model.valid_epoch_loss_) < 300  # stopped once certified
        share, _ = sweep(model, X, 0, 1.0)
        assert share == 0.0

    @pytest.mark.parametrize("random_state", [0, 2, 3, 50])
    def test_random_points_of_each_batch_follow_its_seed(self, monkeypatch, random_state):
        """Batch b of epoch e draws its points from a generator seeded random_state * e + b;
        with random_state 0 every epoch draws the points of the first."""
        drawn = []
        penalty = BoostGLMTreeModule.slope_penalty

        def recording(net, inputs, *args):
            drawn.append(inputs[-60:].clone())
            return penalty(net, inputs, *args)

        monkeypatch.setattr(BoostGLMTreeModule, "slope_penalty", recording)
        model, X = hand_model([linear_stage([1.0, 0.5], 0.0)], mono_increasing_list=["x0"],
                              nn_lr=0.0, nn_max_epochs=4, nn_n_epoch_no_change=10,
                              nn_batch_size=64, mono_sample_size=60, random_state=random_state)
        n_batches = model.training_generator_.n_batches
        assert n_batches == 5 and len(drawn) == 4 * n_batches
        low, high = X.min(axis=0), X.max(axis=0)
        for k, points in enumerate(drawn):
            epoch, batch_no = divmod(k, n_batches)
            rng = np.random.default_rng(random_state * epoch + batch_no)
            expected = torch.tensor(rng.uniform(np.float32(low), np.float32(high),
                                                size=(60, 2)), dtype=torch.float32)
            assert torch.equal(points, expected), (epoch, batch_no)
        if random_state == 0:
            assert all(torch.equal(drawn[k], drawn[k % n_batches]) for k in range(len(drawn)))

    # a drop of 0.5 at x0 = 0.3 that a learning rate of 0 never repairs; x1 is flat
    DROP = [split_stage(0, 0.3, ([1.0, 0.0], -0.5), ([1.0, 0.0], 0.0))]

    @pytest.mark.parametrize("patience, checked", [(0, "every epoch"), (10, "never")])
    def test_a_fit_that_ends_uncertified_warns_naming_the_constraint(self, patience, checked):
        with pytest.warns(UserWarning) as record:
            model, _ = hand_model(self.DROP, mono_increasing_list=["x0"],
                                  mono_decreasing_list=["x1"], nn_lr=0.0, nn_max_epochs=3,
                                  nn_n_epoch_no_change=patience)
        assert len(model.valid_epoch_loss_) == 3 and not model.certify_mono()
        messages = [str(w.message) for w in record if "certificate" in str(w.message)]
        assert len(messages) == 1
        message = messages[0]
        assert "'x0' (increasing)" in message and "'x1'" not in message
        assert "3 epochs" in message and "nn_max_epochs" in message and "reg_mono" in message
        assert record[0].filename == __file__  # pointed at the caller

    @pytest.mark.parametrize("settings", [
        dict(nn_lr=0.0, nn_max_epochs=3, nn_n_epoch_no_change=10),  # runs out, certified
        dict(nn_lr=0.0, nn_max_epochs=5, nn_n_epoch_no_change=0),   # stops, certified
        dict(nn_lr=0.0, nn_max_epochs=0)])                          # no epoch
    def test_a_certified_fit_does_not_warn(self, settings):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            model, _ = hand_model([linear_stage([1.0, -0.5], 0.0)], mono_increasing_list=["x0"],
                                  mono_decreasing_list=["x1"], **settings)
        assert model.certify_mono()

    def test_an_uncertified_fit_without_epochs_or_constraints_does_not_warn(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            untrained, _ = hand_model(self.DROP, mono_increasing_list=["x0"], nn_max_epochs=0)
            free, _ = hand_model(self.DROP, nn_lr=0.0, nn_max_epochs=3)
        assert not untrained.certify_mono()
        assert len(free.valid_epoch_loss_) == 3

    def test_refit_gives_the_same_model(self, data):
        X, y, _ = data
        model = TrBranchnetRegressor(**FAST, **MONO).fit(X, y)
        first, booster_first = model.predict(X), model.estimator.raw_predict(X)
        losses = list(model.valid_epoch_loss_)
        model.fit(X, y)
        np.testing.assert_array_equal(model.predict(X), first)
        np.testing.assert_array_equal(model.estimator.raw_predict(X), booster_first)
        assert model.valid_epoch_loss_ == losses


# -- monotonicity certificate -------------------------------------------------------------------

HINGE = [split_stage(0, 0.0, ([0.0, 0.0], 0.0), ([1.0, 0.0], 0.0))]   # x0 below 0, flat above


class TestCertificate:
    def test_planted_signal_is_certified_and_never_drops(self, certified, data):
        X = data[0]
        assert certified.certify_mono()
        report = certified._exact_mono_report()
        assert [(r["feature"], r["direction"], r["certified"]) for r in report] == [
            ("x0", "increasing", True), ("x1", "decreasing", True)]
        assert certified.get_mono_loss(X) == 0.0
        for feature, sign in ((0, 1.0), (1, -1.0)):
            share, smallest = sweep(certified, X, feature, sign)
            assert share == 0.0, (feature, smallest)

    def test_unconstrained_bump_is_reported(self):
        X, y, _ = planted(monotone=False)
        model = TrBranchnetRegressor(**FAST, reg_mono=0.0, mono_increasing_list=["x0"])
        model.fit(X, y)
        assert model.monotonicity_ is False
        assert not model.certify_mono()
        assert not model._exact_mono_report()[0]["certified"]
        share, _ = sweep(model, X, 0, 1.0)
        assert share > 0.5

    @pytest.mark.parametrize("stages, feature, direction, certified", [
        # slope 1 in x0 and a drop of 0.5 at x0 = 0.3
        ([split_stage(0, 0.3, ([1.0, 0.0], -0.5), ([1.0, 0.0], 0.0))], 0, "increasing", False),
        # the same with a rise: certified
        ([split_stage(0, 0.3, ([1.0, 0.0], 0.5), ([1.0, 0.0], 0.0))], 0, "increasing", True),
        # a rise whose size depends on x1: at x1 = -1 it is 0.5 - 0.8 < 0
        ([split_stage(0, 0.3, ([1.0, 0.8], 0.5), ([1.0, 0.0], 0.0))], 0, "increasing", False),
        # decreasing x1: slopes -1 and a fall at x1 = 0 ...
        ([split_stage(1, 0.0, ([0.0, -1.0], -0.2), ([0.0, -1.0], 0.0))], 1, "decreasing", True),
        # ... but a rise there is a violation
        ([split_stage(1, 0.0, ([0.0, -1.0], 0.2), ([0.0, -1.0], 0.0))], 1, "decreasing", False),
        # a split on another feature changes slopes only: 0.6 - 0.4 along x0 stays positive
        ([linear_stage([0.6, 0.0], 0.0), split_stage(1, 0.0, ([-0.4, 0.0], 1.0),
                                                     ([0.0, 0.0], 0.0))], 0, "increasing", True),
        ([linear_stage([0.3, 0.0], 0.0), split_stage(1, 0.0, ([-0.4, 0.0], 1.0),
                                                     ([0.0, 0.0], 0.0))], 0, "increasing", False),
        # a continuous kink: no jump, but the soft blend dips just above the threshold
        (HINGE, 0, "increasing", False),
    ])
    def test_parameter_check(self, stages, feature, direction, certified):
        settings = ({"mono_increasing_list": [NAMES[feature]]} if direction == "increasing"
                    else {"mono_decreasing_list": [NAMES[feature]]})
        model, X = hand_model(stages, nn_temperature=1e-6 if stages is not HINGE else 0.05,
                              **settings)
        assert model.certify_mono() is certified
        assert model._exact_mono_report()[0]["certified"] is certified
        share, _ = sweep(model, X, feature, 1.0 if direction == "increasing" else -1.0,
                         tolerance=1e-7)
        if certified:
            assert share == 0.0
        else:
            assert share > 0.0  # every refusal here is a real drop of the network

    def test_a_drop_that_random_points_miss_is_not_certified(self):
        stages = [split_stage(0, 0.35, ([1.0, 0.0], -0.5), ([1.0, 0.0], 0.0))]
        model, X = hand_model(stages, nn_temperature=1e-6, mono_increasing_list=["x0"])
        rng = np.random.default_rng(model.random_state)
        points = rng.uniform(X.min(axis=0), X.max(axis=0), size=(10000, 2))
        assert np.abs(points[:, 0] - 0.35).min() > 2e-5  # 20 temperatures off: all miss it
        assert model.get_mono_loss(points) == 0.0  # the sampled check alone would pass
        assert model.certify_mono() is False
        assert model._exact_mono_report()[0]["min_jump"] == pytest.approx(-0.5)

    def test_hinge_dips_between_sweep_points(self):
        model, X = hand_model(HINGE, nn_temperature=0.05, mono_increasing_list=["x0"])
        report = model._exact_mono_report()[0]
        assert report["min_jump"] == pytest.approx(0.0, abs=1e-7)
        assert report["blend_bound"] > report["slope_margin"] == 0.0
        u = np.linspace(0.0, 10.0, 201)
        rows = np.column_stack([0.05 * u, np.zeros_like(u)])
        assert np.min(np.diff(model.predict(rows))) < 0

    def test_mono_loss_over_rows(self):
        model, X = hand_model([split_stage(0, 0.0, ([-2.0, 0.0], 0.0), ([0.0, 0.0], 0.0))],
                              mono_increasing_list=["x0"], nn_batch_size=3)
        x = np.array([[0.5, 0.0], [-0.5, 0.0], [-0.5, 0.1], [-0.6, 0.0], [-0.7, 0.0]])
        assert model.get_mono_loss(x) == pytest.approx(2.0 / 5, rel=1e-6)
        assert model.get_mono_loss(x.ravel()) == pytest.approx(2.0 / 5, rel=1e-6)
        weights = torch.tensor([3.0, 1.0, 1.0, 1.0, 1.0])
        assert model.get_mono_loss(x, weights) == pytest.approx(6.0 / 5, rel=1e-6)
        assert model.get_mono_loss(x[1:]) == 0.0
        with pytest.raises(ValueError):
            model.get_mono_loss(np.zeros(3))
        assert not model.net_.training

    def test_no_constraints_is_certified(self, data):
        X, y, _ = data
        model = TrBranchnetRegressor(feature_names=NAMES, n_estimators=3,
                                     nn_max_epochs=0).fit(X, y)
        assert model.certify_mono() is True and model._exact_mono_report() == []

    @settings(max_examples=300, deadline=None)
    @given(st.floats(-50, 50), st.floats(-20, 20), st.floats(-40, 40), st.floats(0.01, 80))
    def test_blend_bound_is_a_bound(self, alpha, beta, u_lo, width):
        u_hi = u_lo + width
        inside = u_lo <= 0.0 <= u_hi
        if inside and alpha < 0:
            alpha = -alpha  # a negative jump inside the box fails the check by itself
        u = np.concatenate([np.linspace(u_lo, u_hi, 20001), [u_lo, u_hi]])
        s = expit(u)
        dip = max(0.0, float(np.max(-np.minimum(0.0, s * (1 - s) * (alpha + beta * u)))))
        bound = float(_blend_bounds(*(torch.tensor(v, dtype=torch.float64)
                                      for v in (alpha, beta, u_lo, u_hi)),
                                    torch.tensor(inside)))
        assert bound >= dip - 1e-12


class TestCertificateThreads:
    """The certificate's small batches run on one thread; large ones on the package's count."""

    @pytest.mark.parametrize("batch_rows, stages, package, expected", [
        (5000, 11, "4", 1),          # the default points through a small network
        (200, 500, "4", 1),
        (CERTIFY_SERIAL_SIZE // 100 - 1, 100, "4", 1),
        (CERTIFY_SERIAL_SIZE // 100, 100, "4", 4),
        (CERTIFY_SERIAL_SIZE, 1, "3", 3),
    ])
    def test_rule(self, batch_rows, stages, package, expected, monkeypatch):
        monkeypatch.setenv("TRELVO_NUM_THREADS", package)
        assert certificate_thread_count(batch_rows, stages) == expected

    @staticmethod
    def _torch_threads_seen(monkeypatch):
        seen = []
        original = Branchnet._mono_loss

        def recording(self, *args, **kwargs):
            seen.append(torch.get_num_threads())
            return original(self, *args, **kwargs)

        monkeypatch.setattr(Branchnet, "_mono_loss", recording)
        return seen

    @pytest.mark.parametrize("serial_size, expected", [(CERTIFY_SERIAL_SIZE, 1), (0, 4)])
    def test_certify_mono_runs_on_the_rule_s_count(self, serial_size, expected, monkeypatch):
        model, _ = hand_model(TestTraining.DROP, mono_increasing_list=["x0"], nn_max_epochs=0,
                              nn_batch_size=5000)
        monkeypatch.setenv("TRELVO_NUM_THREADS", "4")
        monkeypatch.setattr(branchnet, "CERTIFY_SERIAL_SIZE", serial_size)
        seen = self._torch_threads_seen(monkeypatch)
        spied = []
        original = Branchnet._failed_constraints
        monkeypatch.setattr(Branchnet, "_failed_constraints", lambda self, n: (
            spied.append(torch.get_num_threads()), original(self, n))[1])
        before = torch.get_num_threads()
        model.certify_mono()
        model._uncertified_constraints()
        assert seen == [expected] and spied == [expected]
        assert torch.get_num_threads() == before  # put back
        # the loss read on its own still runs on the package's count
        model.get_mono_loss(np.zeros((10, 2)))
        assert seen[-1] == 4

    @pytest.mark.parametrize("kind", ["certified", "parameter check fails", "points fail"])
    def test_the_certificate_is_the_same_on_one_and_four_threads(self, kind, certified,
                                                                  monkeypatch):
        if kind == "certified":
            model = certified
        else:
            stages = (TestTraining.DROP if kind == "parameter check fails"
                      else [linear_stage([-1.0, 0.5], 0.0)])
            model, _ = hand_model(stages, mono_increasing_list=["x0"], nn_max_epochs=0,
                                  nn_batch_size=5000)
        monkeypatch.setattr(branchnet, "CERTIFY_SERIAL_SIZE", 0)  # four threads really run
        seen = self._torch_threads_seen(monkeypatch)
        results = []
        for package in ("1", "4"):
            monkeypatch.setenv("TRELVO_NUM_THREADS", package)
            results.append((model.certify_mono(), model._uncertified_constraints()))
        assert seen == [1, 4]
        assert results[0] == results[1]
        assert results[0][0] is (kind == "certified")


# -- the model classes --------------------------------------------------------------------------

class TestModelClasses:
    def test_defaults(self):
        model = TrBranchnetRegressor()
        assert model.name is None
        booster = model.estimator
        assert type(booster) is TrGLMTreeBoostRegressor
        assert (booster.max_depth, booster.val_ratio, booster.verbose, booster.random_state) == (
            1, 0.2, False, 0)
        assert (model.nn_temperature, model.nn_lr, model.nn_max_epochs, model.nn_batch_size,
                model.nn_n_epoch_no_change, model.reg_mono, model.mono_sample_size) == (
            0.0001, 0.0001, 200, 200, 10, 0.1, 1000)
        assert model.mono_increasing_list == () == model.mono_decreasing_list
        assert isinstance(model.loss_fn, torch.nn.MSELoss) and model.loss_fn.reduction == "none"
        assert isinstance(TrBranchnetClassifier().loss_fn, torch.nn.BCEWithLogitsLoss)
        assert model.device == get_torch_device(None)

    def test_positions(self):
        assert TrBranchnetRegressor("m", None, 0.3).val_ratio == 0.3
        classifier = TrBranchnetClassifier("m", None, 0.3)
        assert classifier.feature_names == 0.3 and classifier.val_ratio == 0.2
        with pytest.raises(TypeError):
            TrBranchnetRegressor(*([None] * 17))

    @pytest.mark.parametrize("cls, booster_cls", KINDS)
    def test_booster_construction(self, cls, booster_cls):
        model = cls(n_estimators=7, learning_rate=0.5, val_ratio=0.3, random_state=4)
        assert (model.estimator.n_estimators, model.estimator.learning_rate) == (7, 0.5)
        assert (model.estimator.val_ratio, model.estimator.random_state) == (0.3, 4)
        assert not hasattr(model, "n_estimators")  # extra keywords are the booster's only
        given = booster_cls(n_estimators=3)
        model = cls(estimator=given, n_estimators=99, val_ratio=0.4)
        assert model.estimator is given and given.n_estimators == 3 and given.val_ratio == 0.2
        with pytest.raises(TypeError):
            cls(max_depth=3)
        with pytest.raises(TypeError, match="unexpected keyword"):
            cls(not_a_setting=1)
        other = TrGLMTreeBoostRegressor if booster_cls is TrGLMTreeBoostClassifier else \
            TrGLMTreeBoostClassifier
        with pytest.raises(ValueError, match="estimator must be an instance of %s."
                           % booster_cls.__name__):
            cls(estimator=other())
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            cls(name=5)

    @pytest.mark.parametrize("cls, booster_cls", KINDS)
    def test_bases_and_tags(self, cls, booster_cls):
        mixin, base = ((RegressorMixin, ModelBaseRegressor) if cls is TrBranchnetRegressor
                       else (ClassifierMixin, ModelBaseClassifier))
        model = cls()
        assert isinstance(model, (mixin, Branchnet, BaseEstimator, base))
        mro = type(model).__mro__
        assert mro.index(mixin) < mro.index(Branchnet) < mro.index(base)
        assert cls.interpret is Branchnet.interpret and cls.fit is Branchnet.fit
        tags = model._more_tags()
        assert tags["_xfail_checks"] == {"check_sample_weights_invariance":
                                         "zero sample_weight is not equivalent to removing samples"}
        tags["_xfail_checks"].clear()
        assert model._more_tags()["_xfail_checks"]
        assert ("binary_only" in tags) is (cls is TrBranchnetClassifier)
        if cls is TrBranchnetClassifier:
            assert model.__sklearn_tags__().classifier_tags.multi_class is False
        assert getattr(tm, cls.__name__) is cls

    def test_get_params(self):
        model = TrBranchnetRegressor(n_estimators=7, random_state=2)
        params = model.get_params()
        assert list(params)[:16] == ["name", "estimator", "val_ratio", "verbose", "device",
                                     "random_state", "nn_temperature", "nn_lr", "nn_max_epochs",
                                     "nn_n_epoch_no_change", "nn_batch_size", "feature_names",
                                     "reg_mono", "mono_sample_size", "mono_increasing_list",
                                     "mono_decreasing_list"]
        assert params["device"] == model.device and params["n_estimators"] == 7
        assert params["max_depth"] == 1 and params["estimator"] is model.estimator
        assert model.get_params(deep=False) == params
        assert params is not model.get_params()

    def test_set_params(self):
        model = TrBranchnetRegressor()
        assert model.set_params() is model
        assert model.set_params(random_state=3, nn_lr=0.01, n_estimators=9, reg_mono=1.0,
                                mono_increasing_list=["x0"]) is model
        params = model.get_params()
        assert (params["random_state"], params["nn_lr"], params["reg_mono"]) == (3, 0.01, 1.0)
        assert params["mono_increasing_list"] == ["x0"] and model.reg_mono == 1.0
        # the booster the model built follows its shared settings; others go to it alone
        assert model.estimator.random_state == 3 and model.estimator.n_estimators == 9
        assert not hasattr(model, "n_estimators")
        given = TrGLMTreeBoostRegressor()
        model.set_params(estimator=given, random_state=5, val_ratio=0.3)
        assert model.estimator is given and given.random_state == 0 and given.val_ratio == 0.2
        assert (model.random_state, model.val_ratio) == (5, 0.3)
        with pytest.raises(ValueError):
            model.set_params(not_a_setting=1)

    def test_set_params_matches_the_constructor(self, data):
        X, y, _ = data
        built = TrBranchnetRegressor(**FAST, random_state=3, val_ratio=0.3).fit(X, y)
        tuned = TrBranchnetRegressor(**FAST).set_params(random_state=3, val_ratio=0.3).fit(X, y)
        np.testing.assert_array_equal(tuned.predict(X), built.predict(X))

    @pytest.mark.parametrize("cls, booster_cls", KINDS)
    def test_clone_trains_like_its_original(self, cls, booster_cls, data):
        X, y, labels = data
        model = cls(**FAST, **MONO).set_params(random_state=3, reg_mono=0.5)
        copy_ = clone(model)
        assert copy_.get_params()["random_state"] == 3 and copy_.reg_mono == 0.5
        assert copy_.estimator is not model.estimator
        model.fit(X, target(cls, y, labels))
        copy_.fit(X, target(cls, y, labels))
        out = "predict" if cls is TrBranchnetRegressor else "predict_proba"
        np.testing.assert_array_equal(getattr(copy_, out)(X), getattr(model, out)(X))
        # a clone of the copy: its booster is still its own
        assert clone(copy_).set_params(random_state=8).estimator.random_state == 8

    def test_stage_one_is_refitted_unless_given_fitted(self, data):
        X, y, _ = data
        model = TrBranchnetRegressor(feature_names=None, n_estimators=3, nn_max_epochs=0)
        model.fit(X, y)
        stages = model.estimator.estimators_
        model.fit(X[:, :3], y)  # other data: a new stage one, also of another width
        assert model.estimator.n_features_in_ == 3 and model.estimator.estimators_ is not stages
        model.fit(X, -y)  # the same width, other targets: refitted as well
        np.testing.assert_array_equal(
            model.estimator.raw_predict(X),
            TrGLMTreeBoostRegressor(max_depth=1, n_estimators=3).fit(X, -y).raw_predict(X))
        # a booster handed over unfitted is fitted by every fit as well
        given = TrGLMTreeBoostRegressor(max_depth=1, n_estimators=3)
        model = TrBranchnetRegressor(estimator=given, nn_max_epochs=0).fit(X, y)
        assert given.n_features_in_ == 4
        model.fit(X[:, :2], y)
        assert given.n_features_in_ == 2

    def test_fitted_booster_is_kept_and_checked(self, data):
        X, y, _ = data
        booster = hand_booster([linear_stage([1.0, 0.0], 0.0)], [1.0], 2)
        model = TrBranchnetRegressor(estimator=booster, nn_max_epochs=0).fit(X[:, :2], y)
        model.fit(X[:, :2], y)  # the hand booster raises if it is refitted
        with pytest.raises(ValueError, match="trained on 2 features, but X has 4"):
            model.fit(X, y)
        fitted = TrGLMTreeBoostRegressor(max_depth=1, n_estimators=3).fit(X, y)
        stages = fitted.estimators_
        model = TrBranchnetRegressor().set_params(estimator=fitted, nn_max_epochs=0)
        model.fit(X, -y)
        assert fitted.estimators_ is stages

    @pytest.mark.parametrize("cls, booster_cls", KINDS)
    def test_pickle_leaves_out_the_loaders(self, cls, booster_cls, data, tmp_path):
        X, y, labels = data
        model = cls(**FAST, **MONO).fit(X, target(cls, y, labels))
        model.certify_mono()  # the network's last penalty then carries a graph
        restored = pickle.loads(pickle.dumps(model))
        assert "training_generator_" not in restored.__dict__
        assert "validation_generator_" not in restored.__dict__
        assert "training_generator_" in model.__dict__  # the original keeps them
        out = "predict" if cls is TrBranchnetRegressor else "predict_proba"
        np.testing.assert_array_equal(getattr(restored, out)(X), getattr(model, out)(X))
        assert restored.certify_mono() == model.certify_mono()
        model.save(tmp_path / "model.pkl")
        with open(tmp_path / "model.pkl", "rb") as handle:
            np.testing.assert_array_equal(getattr(pickle.load(handle), out)(X),
                                          getattr(model, out)(X))
        np.testing.assert_array_equal(getattr(copy.deepcopy(model), out)(X),
                                      getattr(model, out)(X))

    def test_predictions(self, certified, data):
        X = data[0]
        pred = certified.predict(X)
        assert pred.dtype == np.float32 and pred.shape == (len(X),)
        np.testing.assert_array_equal(certified.predict(X.astype(np.float32)), pred)
        big = np.tile(X, (8, 1))  # several prediction batches
        np.testing.assert_array_equal(certified.predict(big), np.tile(pred, 8))
        out = certified.get_aggregate_output(torch.tensor(X, dtype=torch.float32))
        assert out.shape == (len(X), 1) and not out.requires_grad
        np.testing.assert_array_equal(out.numpy().ravel(), pred)
        assert not certified.net_.training
        assert 0.0 <= certified.get_sparsity(X) <= 1.0
        with pytest.raises(ValueError):
            certified.predict(X[0])
        nan = X[:3].copy()
        nan[0, 0] = np.nan
        with pytest.raises(ValueError):
            certified.predict(nan)
        with pytest.raises(ValueError, match="X has 3 features"):
            certified.predict(X[:, :3])
        with pytest.raises(NotFittedError):
            TrBranchnetRegressor().predict(X)
        with pytest.raises(ValueError):
            TrBranchnetRegressor().predict(X[0])  # bad input fails before the fitted check

    def test_classifier(self, data):
        X, _, labels = data
        model = TrBranchnetClassifier(**FAST, **MONO).fit(X, labels)
        proba = model.predict_proba(X)
        assert proba.shape == (len(X), 2) and proba.dtype == np.float32
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-6)
        np.testing.assert_allclose(proba[:, 1], expit(model.decision_function(X)), rtol=1e-5)
        assert set(np.unique(model.predict(X))) <= {0, 1}
        assert model.score(X, labels) > 0.7
        with pytest.raises(ValueError, match="labels 0 and 1"):
            TrBranchnetClassifier(**FAST).fit(X, labels + 1)

    def test_probabilities_of_decision_values(self, monkeypatch):
        model = TrBranchnetClassifier()
        monkeypatch.setattr(model, "_decision_function",
                            lambda X: np.array([0.0, 2.0, -2.0, 1000.0, -1000.0], np.float32))
        np.testing.assert_allclose(model._predict_proba(None), [
            [0.5, 0.5], [0.1192, 0.8808], [0.8808, 0.1192], [0, 1], [1, 0]], atol=1e-4)


# -- data frames to predict ---------------------------------------------------------------------

def _prediction_entry_points(model, y):
    """name -> function of X, for every way the model predicts (score included)."""
    names = [name for name in ("predict", "predict_proba", "decision_function")
             if hasattr(model, name)]
    points = {name: getattr(model, name) for name in names}
    points["score"] = lambda X: model.score(X, y)
    return points


@pytest.fixture(scope="module", params=[TrBranchnetRegressor, TrBranchnetClassifier],
                ids=["regressor", "classifier"])
def fitted_on_a_frame(request, data):
    """(model fitted on a frame of columns x0..x3, the frame, its target): one of each class."""
    cls = request.param
    X, y, labels = data
    frame = pd.DataFrame(X, columns=NAMES)
    return cls(**FAST).fit(frame, target(cls, y, labels)), frame, target(cls, y, labels)


class TestFramesToPredict:
    @pytest.mark.parametrize("change", [
        pytest.param(lambda frame: frame[["x1", "x0", "x2", "x3"]], id="reordered"),
        pytest.param(lambda frame: frame[NAMES[::-1]], id="reversed"),
        pytest.param(lambda frame: frame.rename(columns={"x2": "debt"}), id="renamed")])
    def test_a_frame_whose_columns_are_not_the_fit_s_is_refused(self, fitted_on_a_frame,
                                                                change):
        model, frame, y = fitted_on_a_frame
        np.testing.assert_array_equal(model.feature_names_in_, NAMES)
        points = _prediction_entry_points(model, y)
        assert len(points) == (4 if is_classifier(model) else 2)
        for name, point in points.items():
            with pytest.raises(ValueError, match="^The feature names should match those that "
                                                 "were passed during fit"):
                point(change(frame))

    def test_arrays_and_frames_in_the_fit_s_order_read_as_before(self, fitted_on_a_frame):
        model, frame, y = fitted_on_a_frame
        X = frame.to_numpy()
        # what the network gives on the rows by position, as every prediction did before
        raw = model.get_aggregate_output(X.astype(np.float32)).numpy().ravel()
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # an array for a frame's model: not a word
            for given in (frame, X, X.astype(np.float32), frame.astype(np.float32)):
                out = model.decision_function(given) if is_classifier(model) else \
                    model.predict(given)
                np.testing.assert_array_equal(out, raw)
                for point in _prediction_entry_points(model, y).values():
                    np.testing.assert_array_equal(point(given), point(X))
        # the check stays with the model when it is saved and loaded
        with pytest.raises(ValueError, match="feature names should match"):
            pickle.loads(pickle.dumps(model)).predict(frame[NAMES[::-1]])

    def test_a_model_fitted_on_an_array_reads_any_frame_by_position(self, certified, data):
        X = data[0]
        renamed = pd.DataFrame(X, columns=["d", "c", "b", "a"])
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            np.testing.assert_array_equal(certified.predict(renamed), certified.predict(X))
        with pytest.raises(ValueError, match="X has 3 features"):
            certified.predict(renamed.iloc[:, :3])
