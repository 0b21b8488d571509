"""The neural tree model: a boosted GLM tree of depth one, refined as a network.

Training has two stages. Stage 1 fits a boosted GLM tree of depth one
(``TrGLMTreeBoostRegressor`` / ``TrGLMTreeBoostClassifier``): every stage
splits once and fits a linear model in each of its two leaves. Stage 2 turns
it into ``BoostGLMTreeModule``, a network in which every split is soft (a
sigmoid of the distance to the threshold over a small temperature), and
fine-tunes thresholds, leaf models and stage weights with Adam and early
stopping.

Monotone constraints (``mono_increasing_list``, ``mono_decreasing_list``) add
a penalty on input gradients of the wrong sign, weighted by ``reg_mono_``
(which starts at ``reg_mono`` and grows by 20 % whenever training would stop
without a certificate). ``certify_mono`` gives the certificate: the sampled
gradient check on random points of the training box, and a check read off
the network's parameters that holds for every point of the box (the slopes
along each constrained feature, every jump at a split on it, and the soft
splits' blending all have the required sign). Only a network that passes
both is certified.

``TrBranchnetRegressor`` and ``TrBranchnetClassifier`` (binary) are the model
classes. Their effects (``interpret``) are those of the network with its
splits made hard (x_f <= t goes to the lower leaf), which equals the
network's output except within a few temperatures of a threshold.
"""

from __future__ import annotations

import warnings
from copy import deepcopy
from typing import Optional

import numpy as np
import torch
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.model_selection import train_test_split
from sklearn.utils.extmath import softmax
from sklearn.utils.validation import check_is_fitted

from ..base import ModelBaseClassifier, ModelBaseRegressor
from ..utils import FastTensorDataLoader, get_torch_device, set_seed
from ..wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from .glmtreeboost import TrGLMTreeBoostClassifier, TrGLMTreeBoostRegressor
from ...utils.threads import thread_count, torch_threads, with_torch_threads
from ...utils.typecheck import check_types

__all__ = ["BoostGLMTreeModule", "Branchnet", "TrBranchnetRegressor", "TrBranchnetClassifier"]


# Beyond this distance to a threshold, in temperatures, the float32 logistic function is
# exactly 0 or 1.
_SIGMOID_FLAT = 120.0

# The certificate's points go through the network in batches of nn_batch_size rows, each
# pass a few dozen small torch operations on (rows, stages) tensors, where a team of threads
# mostly waits for its slowest member. Below this many rows x stages in a batch the
# certificate runs on one thread: on four cores, 10,000 points in batches of 5,000 through
# 11 stages took 1.6x as long on four threads as on one, and 1.5x as long beside one busy
# process per core; from 1 to 5 million four threads were up to twice as fast alone but up
# to a third slower beside busy processes; from 7 million on they were faster both ways.
CERTIFY_SERIAL_SIZE = 8_000_000


def certificate_thread_count(batch_rows: int, n_stages: int) -> int:
    """The thread count of the monotonicity certificate whose batches hold ``batch_rows``
    rows through ``n_stages`` stages: 1 below ``CERTIFY_SERIAL_SIZE`` rows x stages, else the
    package's count (``TRELVO_NUM_THREADS``, else the CPUs the process may run on)."""
    if int(batch_rows) * int(n_stages) < CERTIFY_SERIAL_SIZE:
        return 1
    return thread_count()


class BoostGLMTreeModule(torch.nn.Module):
    """A depth-one boosted GLM tree with soft splits, as a torch network.

    output(x) = sum_j v_j [act(z_j) clip(x w_2j + b_2j) + act(-z_j) clip(x w_2j+1 + b_2j+1)]
    with z_j = (x_f(j) - t_j) / temperature; column 2j is the leaf above the
    threshold, column 2j+1 the one below. Thresholds ``split_threshold``,
    leaf coefficients ``w`` (F, 2E), intercepts ``b`` (2E) and the stage
    weights ``output_layer.weight`` (1, E) are trained; ``split_weight``
    (the one-hot split features), ``temperature`` and the leaf output range
    ``min_pred``/``max_pred`` are plain tensors. Every tensor is float32 on
    ``device``.

    Calling the network returns the raw output (N, 1) and leaves the batch's
    monotonicity penalty in ``mono_loss``.
    """

    def __init__(self, n_features, n_estimators, split_feature_indice_list, split_threshold_list,
                 coefs_list, intercepts_list, lr_list, activation_func, temperature,
                 mono_increasing_list, mono_decreasing_list, device):
        super().__init__()
        self.n_features = n_features
        self.n_estimators = n_estimators
        self.activation_func = activation_func
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.max_pred = torch.tensor(np.inf, dtype=torch.float, device=device)
        self.min_pred = torch.tensor(-np.inf, dtype=torch.float, device=device)
        self.split_weight = torch.zeros((n_features, n_estimators), dtype=torch.float,
                                        device=device)
        self.split_weight[np.asarray(split_feature_indice_list, dtype=np.int64),
                          np.arange(n_estimators)] = 1.0
        self.split_threshold = torch.nn.Parameter(torch.tensor(
            np.asarray(split_threshold_list, dtype=np.float64), dtype=torch.float,
            device=device))
        self.w = torch.nn.Parameter(torch.tensor(
            np.hstack([np.asarray(c, dtype=np.float64) for c in coefs_list]),
            dtype=torch.float, device=device))
        self.b = torch.nn.Parameter(torch.tensor(
            np.vstack([np.ravel(np.asarray(i, dtype=np.float64)) for i in intercepts_list]).ravel(),
            dtype=torch.float, device=device))
        self.temperature = torch.tensor(temperature, dtype=torch.float, device=device)
        self.output_layer = torch.nn.Linear(n_estimators, 1, bias=False, device=device)
        self.output_layer.weight.data = torch.tensor(
            np.asarray(lr_list, dtype=np.float64), dtype=torch.float,
            device=device).reshape(1, n_estimators)

    def get_segment_indicator(self, inputs):
        """Soft leaf memberships (N, 2E): column 2j act(z_j), column 2j+1 act(-z_j)."""
        xb = torch.matmul(inputs, self.split_weight) - self.split_threshold
        xb_temperature = xb / self.temperature
        stacked = torch.stack([xb_temperature, -xb_temperature], dim=2)
        return self._activation(stacked).reshape(-1, 2 * self.n_estimators)

    def _activation(self, z):
        """``activation_func`` of ``z``. The logistic function is taken of ``z`` cut to
        [-120, 120], which gives the same float32 values and gradients (beyond that it is
        exactly 0 or 1, with a zero gradient) and spares its slow path for the huge
        arguments that a small temperature makes."""
        if self.activation_func is torch.sigmoid:
            return torch.sigmoid(torch.clamp(z, -_SIGMOID_FLAT, _SIGMOID_FLAT))
        return self.activation_func(z)

    def update_pred_minmax(self, inputs):
        """Record, per leaf column, the range of the membership-weighted leaf predictions on
        ``inputs``; later passes clamp every leaf prediction to it."""
        segment_indicator = self.get_segment_indicator(inputs)
        local_linear_output = torch.matmul(inputs, self.w) + self.b
        glmtree_output = (local_linear_output * segment_indicator).detach()
        self.max_pred.data = torch.max(glmtree_output, dim=0).values
        self.min_pred.data = torch.min(glmtree_output, dim=0).values

    def get_mono_loss(self, inputs, outputs=None, monotonicity=False, sample_weight=None):
        """Mean magnitude of the wrongly signed input gradients of the constrained features.

        Zero (and nothing computed) unless ``monotonicity``; the result carries
        a gradient graph, so it can be trained on. With ``sample_weight`` each
        row's violations are multiplied by its weight (the mean still divides
        by rows times features).
        """
        mono_loss = torch.tensor(0.0, requires_grad=True)
        if not monotonicity:
            return mono_loss
        grad = torch.autograd.grad(outputs=torch.sum(outputs), inputs=inputs,
                                   create_graph=True)[0]
        relu = torch.nn.ReLU()
        if sample_weight is not None:
            sw = sample_weight.reshape(-1, 1)
            if len(self.mono_increasing_list) > 0:
                mono_loss = mono_loss + torch.mean(
                    relu(-grad[:, self.mono_increasing_list]) * sw)
            if len(self.mono_decreasing_list) > 0:
                mono_loss = mono_loss + torch.mean(
                    relu(grad[:, self.mono_decreasing_list]) * sw)
        else:
            if len(self.mono_increasing_list) > 0:
                mono_loss = mono_loss + torch.mean(relu(-grad[:, self.mono_increasing_list]))
            if len(self.mono_decreasing_list) > 0:
                mono_loss = mono_loss + torch.mean(relu(grad[:, self.mono_decreasing_list]))
        return mono_loss

    def _memberships(self, inputs):
        """The memberships (N, E) of each stage's upper and lower leaf."""
        xb_temperature = (torch.matmul(inputs, self.split_weight) - self.split_threshold) \
            / self.temperature
        if self.activation_func is torch.sigmoid:  # cut once for both halves
            xb_temperature = torch.clamp(xb_temperature, -_SIGMOID_FLAT, _SIGMOID_FLAT)
        return self.activation_func(xb_temperature), self.activation_func(-xb_temperature)

    def forward(self, inputs, monotonicity=False, sample_weight=None):
        """Raw output (N, 1) of the float32 leaf tensor ``inputs`` (N, F); sets ``mono_loss``."""
        inputs.requires_grad = True
        # the memberships of the two leaves of each stage are taken apart rather than
        # stacked and interleaved, and the leaf predictions are clamped only to a recorded
        # (finite) range: the same values and gradients as the (N, 2E) form, at a fraction
        # of the cost on small batches
        upper, lower = self._memberships(inputs)
        local_linear_output = torch.matmul(inputs, self.w) + self.b
        if bool(torch.isfinite(self.min_pred).any() or torch.isfinite(self.max_pred).any()):
            local_linear_output = torch.clip(local_linear_output, self.min_pred, self.max_pred)
        leaves = local_linear_output.reshape(-1, self.n_estimators, 2)
        glmtree_output = leaves[:, :, 0] * upper + leaves[:, :, 1] * lower
        outputs = self.output_layer(glmtree_output)
        self.mono_loss = self.get_mono_loss(inputs, outputs, monotonicity, sample_weight)
        return outputs

    def input_slopes(self, inputs, features):
        """The partial derivatives (N, K) of the raw output along the columns ``features``.

        Written out rather than taken by autograd, so a penalty on them costs
        one ordinary backward pass instead of a second-order one: each leaf
        adds its slope times its stage weight and its membership (nothing
        where its prediction is clamped), and each split on the feature adds
        act(z) act(-z) / T times the difference of its two leaves'
        predictions, the derivative of the logistic activation (the one the
        trainer uses) in the form that stays accurate far from the threshold.
        """
        n_estimators = self.n_estimators
        upper, lower = self._memberships(inputs)
        v = self.output_layer.weight.reshape(-1)
        w_upper, w_lower = self.w[:, 0::2], self.w[:, 1::2]
        b_upper, b_lower = self.b[0::2], self.b[1::2]
        if bool(torch.isfinite(self.min_pred).any() or torch.isfinite(self.max_pred).any()):
            linear = torch.matmul(inputs, self.w) + self.b
            inside = ((linear >= self.min_pred) & (linear <= self.max_pred)).reshape(
                -1, n_estimators, 2)
            leaves = torch.clip(linear, self.min_pred, self.max_pred).reshape(-1, n_estimators, 2)
            difference = leaves[:, :, 0] - leaves[:, :, 1]
            upper_slope, lower_slope = upper * inside[:, :, 0], lower * inside[:, :, 1]
        else:
            difference = torch.matmul(inputs, w_upper - w_lower) + (b_upper - b_lower)
            upper_slope, lower_slope = upper, lower
        # leaf slopes, weighted by membership and stage weight
        slopes = (torch.matmul(upper_slope, v[:, None] * w_upper[features].T)
                  + torch.matmul(lower_slope, v[:, None] * w_lower[features].T))
        # soft splits on the feature: act(z) act(-z) / T (upper - lower leaf) * v
        return slopes + torch.matmul(upper * lower * difference,
                                     (v / self.temperature)[:, None]
                                     * self.split_weight[features].T)

    def slope_penalty(self, inputs, features, n_increasing, row_weights):
        """The monotonicity penalty of ``get_mono_loss``, from the slopes of ``input_slopes``.

        ``features`` lists the increasing features first (``n_increasing`` of
        them), then the decreasing ones. The result is the sum over rows of
        ``row_weights`` times the row's wrongly signed slopes, averaged within
        each group and added over the groups: with weights w / N it is the
        weighted form of ``get_mono_loss``, with 1 / N the unweighted one.
        Rows without a wrongly signed slope add nothing to the penalty nor to
        its gradient, so they are found first without a gradient graph, and
        only the others are differentiated.
        """
        groups = ((n_increasing, -1.0, slice(0, n_increasing)),
                  (len(features) - n_increasing, 1.0, slice(n_increasing, None)))
        with torch.no_grad():
            slopes = self.input_slopes(inputs, features)
            wrong = torch.zeros(slopes.shape[0], dtype=torch.bool, device=slopes.device)
            for count, sign, columns in groups:
                if count:
                    wrong |= (sign * slopes[:, columns] > 0).any(dim=1)
            rows = torch.nonzero(wrong).ravel()
        penalty = torch.zeros((), dtype=inputs.dtype, device=inputs.device)
        if rows.numel() == 0:
            return penalty
        slopes = self.input_slopes(inputs[rows], features)
        weights = row_weights.reshape(-1)[rows]
        for count, sign, columns in groups:
            if count:
                penalty = penalty + torch.sum(
                    torch.relu(sign * slopes[:, columns]).sum(dim=1) * weights) / count
        return penalty

    def __getstate__(self):
        # the last penalty may hold the gradient graph of its batch: keep only its value
        state = super().__getstate__()
        loss = state.get("mono_loss")
        if torch.is_tensor(loss):
            state["mono_loss"] = loss.detach().clone()
        return state


# The largest value of u * sigmoid'(u) over u >= 0 (0.22387 at u = 1.5434), rounded up.
_MAX_U_DSIGMOID = 0.2239
# Largest monotonicity penalty weight that escalation reaches.
_MAX_REG_MONO = 100000.0
# Bytes of random monotonicity points kept for seeds that come back in later epochs.
_POINT_CACHE_BYTES = 256 * 2 ** 20
# While the parameter check passes, it is evaluated in training every this many batches.
_EXACT_EVERY = 4
# Fitted state that is not kept in a pickle: the loaders hold the training data.
_UNPICKLED = ("training_generator_", "validation_generator_")


# Settings that are the model's own, whatever the booster reports.
_OWN_PARAMS = ("name", "estimator", "val_ratio", "verbose", "device", "random_state",
               "nn_temperature", "nn_lr", "nn_max_epochs", "nn_n_epoch_no_change",
               "nn_batch_size", "feature_names", "reg_mono", "mono_sample_size",
               "mono_increasing_list", "mono_decreasing_list")
# Own settings that a booster the model built itself was built with.
_SHARED_PARAMS = ("val_ratio", "verbose", "random_state")


def _blend_bounds(alpha, beta, u_lo, u_hi, inside):
    """Upper bounds of -min(0, sigmoid'(u) (alpha + beta u)) over u in [u_lo, u_hi], elementwise.

    u = (x_k - t) / T is the distance to a threshold in temperatures and
    alpha + beta u (alpha = jump / T, beta the slope of the leaf difference
    along x_k) the lowest leaf difference there, so sigmoid'(u) (alpha +
    beta u) bounds the blending term of the split from below. A split whose
    threshold is inside the box (``inside``, 0 in [u_lo, u_hi]) with a
    negative jump gets 0: its jump fails the check anyway.
    """
    value_lo, value_hi = alpha + beta * u_lo, alpha + beta * u_hi
    nonneg = (value_lo >= 0) & (value_hi >= 0)
    size = beta.abs()
    # threshold inside, alpha >= 0: the factor is negative only from u0 = alpha / |beta| on,
    # on one side, where z sigmoid'(z + u0) <= min(C, exp(-1 - u0)) with z = |u| - u0
    u0 = torch.where(size > 0, alpha / torch.where(size > 0, size, 1.0), torch.inf)
    within = size * torch.clamp(torch.exp(-1.0 - u0), max=_MAX_U_DSIGMOID)
    within = torch.where(alpha >= 0, within, 0.0)
    # threshold outside: on the part [p, q] of the box where the factor is negative it is
    # at least its value at an end, and sigmoid' is largest at the end of [p, q] nearest 0
    root = -alpha / torch.where(beta != 0, beta, 1.0)
    p = torch.where(beta < 0, torch.maximum(u_lo, root), u_lo)
    q = torch.where(beta > 0, torch.minimum(u_hi, root), u_hi)
    nearest = torch.minimum(p.abs(), q.abs())
    e = torch.exp(-nearest)
    outside = torch.maximum(-value_lo, -value_hi) * e / (1.0 + e) ** 2
    return torch.where(nonneg, 0.0, torch.where(inside, within, outside))


class _MonoPoints:
    """The random monotonicity points of each training batch.

    The points of batch ``b`` in epoch ``e`` come from a fresh generator seeded
    ``random_state * e + b`` (unseeded when ``random_state`` is None): a uniform
    draw of ``size`` rows between ``low`` and ``high``, per feature. A seed can
    come back in a later epoch (with ``random_state`` 0 every epoch repeats the
    seeds of the first); the points of such a seed are drawn once and kept, within
    ``_POINT_CACHE_BYTES``, and let go once no later epoch can use it.
    """

    def __init__(self, low, high, size, random_state, n_batches, n_epochs, device):
        self.low, self.high = low, high
        self.shape = (int(size), len(low))
        self.random_state = random_state
        self.n_batches, self.n_epochs = n_batches, n_epochs
        self.device = device
        self.kept = {}
        self.kept_bytes = 0
        self.epoch = 0

    def _comes_back(self, seed, epoch) -> bool:
        """Whether a batch of a later epoch has this seed."""
        r = self.random_state
        if r == 0:
            return epoch + 1 < self.n_epochs
        later = min(seed // r, self.n_epochs - 1)  # the last epoch that can draw it
        return later > epoch and seed - r * later < self.n_batches

    def draw(self, epoch, batch_no):
        """The points of batch ``batch_no`` of ``epoch``: a float32 tensor on the device."""
        if self.random_state is None:
            return self._uniform(None)
        if epoch != self.epoch:
            self.epoch = epoch
            if self.random_state > 0:  # seeds below r * epoch never come back
                for seed in [s for s in self.kept if s < self.random_state * epoch]:
                    self.kept_bytes -= self.kept.pop(seed).nbytes
        seed = self.random_state * epoch + batch_no
        points = self.kept.get(seed)
        if points is None:
            points = self._uniform(seed)
            if (self._comes_back(seed, epoch)
                    and self.kept_bytes + points.nbytes <= _POINT_CACHE_BYTES):
                self.kept[seed] = points
                self.kept_bytes += points.nbytes
        return points

    def _uniform(self, seed):
        rng = np.random.default_rng(seed)
        return torch.tensor(rng.uniform(self.low, self.high, size=self.shape),
                            dtype=torch.float32, device=self.device)


def _is_fitted(estimator) -> bool:
    try:
        check_is_fitted(estimator)
    except Exception:
        return False
    return True


class Branchnet(BaseEstimator, FANOVATreeInterpretBase):
    """Trainer of the neural tree model: stage 1 (the booster), conversion and fine-tuning.

    The regressor and classifier classes derive from it; it is not meant to
    be used on its own. ``interpret(dataset)`` and ``extract_model_info``
    come from the functional-ANOVA tree interpretation base.
    """

    def __init__(self, loss_fn, estimator, feature_names, nn_temperature, nn_lr, nn_max_epochs,
                 nn_n_epoch_no_change, nn_batch_size, reg_mono, mono_sample_size,
                 mono_increasing_list, mono_decreasing_list, val_ratio, verbose, device,
                 random_state):
        super().__init__()
        self.loss_fn = loss_fn
        self.estimator = estimator
        self.feature_names = feature_names
        self.nn_temperature = nn_temperature
        self.nn_lr = nn_lr
        self.nn_batch_size = nn_batch_size
        self.reg_mono = reg_mono
        self.mono_sample_size = mono_sample_size
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.nn_max_epochs = nn_max_epochs
        self.nn_n_epoch_no_change = nn_n_epoch_no_change
        self.val_ratio = val_ratio
        self.verbose = verbose
        self.device = get_torch_device(device)
        self.random_state = random_state
        # A booster that is fitted when it is handed over is kept as it is; any
        # other one is fitted afresh by every fit.
        self._reuse_estimator = _is_fitted(estimator)

    # -- losses and early stopping -----------------------------------------------------

    def _weighted_loss(self, x, y, w) -> float:
        pred = self.get_aggregate_output(x)
        losses = self.loss_fn(pred.ravel(), y.ravel())
        return torch.mean(losses * w.ravel()).detach().cpu().item()

    def _evaluate(self):
        """The validation loss of the current network (mean of loss times weight)."""
        return self._weighted_loss(*self.validation_generator_.tensors)

    # -- fit set-up ----------------------------------------------------------------------

    def _monotone_positions(self, names, which):
        listed = getattr(self, which)
        if isinstance(listed, str) or not hasattr(listed, "__iter__"):
            raise TypeError("%s must be a list or tuple of feature names, got %s."
                            % (which, type(listed).__name__))
        positions = []
        for name in listed:
            if name not in names:
                raise ValueError("%s names the feature %r, which is not among the feature "
                                 "names %s." % (which, name, names))
            positions.append(names.index(name))
        return positions

    def _stage_one(self, X, y, sample_weight):
        """Fit the booster on all rows, or keep the fitted one the model was given."""
        estimator = self.estimator
        if self.__dict__.get("_reuse_estimator", False) and _is_fitted(estimator):
            if self.verbose:
                print("#### #### TrBranchnet Training Stage 1: Use Fitted TrGLMTreeBoost ####")
            fitted_width = getattr(estimator, "n_features_in_", None)
            if fitted_width is not None and int(fitted_width) != X.shape[1]:
                raise ValueError(
                    "The fitted stage-one booster given as estimator was trained on %d features, "
                    "but X has %d. Give a booster fitted on these features, or an unfitted one."
                    % (int(fitted_width), X.shape[1]))
            return
        if self.verbose:
            print("#### TrBranchnet Training Stage 1: Train TrGLMTreeBoost ####")
        estimator.fit(X, y, sample_weight)

    def _convert_booster(self):
        """The per-stage split features, thresholds, leaf coefficients and intercepts."""
        estimator = self.estimator
        self.coefs_list_ = []
        self.intercepts_list_ = []
        self.split_threshold_list_ = []
        self.split_feature_indice_list_ = []
        self.n_estimators_ = len(estimator.estimators_)
        self.lr_list_ = estimator.learning_rates_[:self.n_estimators_]
        width = self.n_features_in_
        for number, tree in enumerate(estimator.estimators_):
            nodes = tree.tree_
            leaves = [model for model in tree.leaf_estimators_.values() if model is not None]
            if len(nodes) == 3:
                if len(leaves) != 2:
                    raise ValueError("Stage %d of the booster splits but has %d leaf models; "
                                     "a split stage needs two." % (number, len(leaves)))
                feature = int(nodes[1]["feature"])
                threshold = float(nodes[1]["threshold"])
            elif len(nodes) == 1:
                model = tree.leaf_estimators_.get(1)
                if model is None:
                    raise ValueError("Stage %d of the booster has no leaf model at its root."
                                     % number)
                leaves = [model, model]
                feature, threshold = 0, 0.0
            else:
                raise ValueError("Stage %d of the booster has %d nodes; only trees of depth one "
                                 "(one or three nodes) can be converted." % (number, len(nodes)))
            coefs = np.vstack([np.ravel(m.coef_) for m in leaves]).T
            if coefs.shape[0] != width:
                raise ValueError("The leaf models of stage %d have %d coefficients; the data has "
                                 "%d features." % (number, coefs.shape[0], width))
            self.split_feature_indice_list_.append(feature)
            self.split_threshold_list_.append(threshold)
            self.coefs_list_.append(coefs)
            self.intercepts_list_.append(np.vstack([np.ravel(m.intercept_) for m in leaves]))

    def _init_fit(self, X, y, sample_weight=None):
        """Validate the data, run stage 1, split off validation rows, build the loaders and the
        network, and reset the early-stopping state."""
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        if self.feature_names is None:
            self.feature_names_ = ["X" + str(j) for j in range(self.n_features_in_)]
        else:
            self.feature_names_ = deepcopy(list(self.feature_names))
        device = self.device
        self.min_value_ = torch.tensor(np.min(X, axis=0), dtype=torch.float32, device=device)
        self.max_value_ = torch.tensor(np.max(X, axis=0), dtype=torch.float32, device=device)
        increasing = self._monotone_positions(self.feature_names_, "mono_increasing_list")
        decreasing = self._monotone_positions(self.feature_names_, "mono_decreasing_list")
        self.monotonicity_ = bool(increasing or decreasing) and self.reg_mono > 0
        self.mono_increasing_list_index_ = increasing
        self.mono_decreasing_list_index_ = decreasing

        self._stage_one(X, y, sample_weight)

        tr_x, val_x, tr_y, val_y, tr_w, val_w = train_test_split(
            X, y, sample_weight, test_size=self.val_ratio, random_state=self.random_state)
        batch_size = min(tr_x.shape[0], self.nn_batch_size)

        def tensor(a):
            return torch.tensor(a, dtype=torch.float32, device=device)

        self.training_generator_ = FastTensorDataLoader(
            tensor(tr_x), tensor(tr_y), tensor(tr_w), batch_size=batch_size, shuffle=True)
        self.validation_generator_ = FastTensorDataLoader(
            tensor(val_x), tensor(val_y), tensor(val_w), batch_size=self.nn_batch_size * 10,
            shuffle=False)

        set_seed(self.random_state)
        self._convert_booster()
        self.net_ = BoostGLMTreeModule(
            self.n_features_in_, self.n_estimators_, self.split_feature_indice_list_,
            self.split_threshold_list_, self.coefs_list_, self.intercepts_list_, self.lr_list_,
            activation_func=torch.sigmoid, temperature=self.nn_temperature,
            mono_increasing_list=self.mono_increasing_list_index_,
            mono_decreasing_list=self.mono_decreasing_list_index_, device=device)

        self.best_loss_ = np.inf
        self.no_improved_count_ = 0
        self.train_epoch_loss_ = []
        self.valid_epoch_loss_ = []
        # the penalty weight of this fit; escalation raises it, never the setting
        self.reg_mono_ = self.reg_mono

    def _check_improvement(self):
        """A strictly lower validation loss becomes the best one; otherwise the count grows."""
        loss = self.valid_epoch_loss_[-1]
        if self.best_loss_ > loss:
            self.best_loss_ = loss
            self.no_improved_count_ = 0
        else:
            self.no_improved_count_ += 1

    # -- monotonicity ----------------------------------------------------------------------

    @with_torch_threads
    def get_mono_loss(self, x, sample_weight=None):
        """The network's monotonicity loss averaged over the rows of ``x`` (a float).

        ``x`` is anything numeric whose size is a multiple of the feature
        count; ``sample_weight`` None or one weight per row.
        """
        return self._mono_loss(x, sample_weight)

    def _mono_loss(self, x, sample_weight=None):
        mono_loss = 0.0
        self.net_.eval()
        if torch.is_tensor(x):
            x = x.detach().cpu().numpy()
        xx = torch.tensor(np.asarray(x).reshape(-1, self.n_features_in_).astype(np.float32),
                          device=self.device)
        batch_size = int(min(self.nn_batch_size, xx.shape[0]))
        if sample_weight is None:
            loader = FastTensorDataLoader(xx, batch_size=batch_size, shuffle=False)
        else:
            if not torch.is_tensor(sample_weight):
                sample_weight = torch.tensor(np.asarray(sample_weight, dtype=np.float32))
            loader = FastTensorDataLoader(xx, sample_weight.to(self.device).reshape(-1),
                                          batch_size=batch_size, shuffle=False)
        for batch in loader:
            batch_xx = batch[0]
            weights = batch[1] if sample_weight is not None else None
            self.net_(batch_xx, sample_weight=weights, monotonicity=True)
            mono_loss += batch_xx.shape[0] * self.net_.mono_loss.detach().cpu().item()
        return mono_loss / loader.dataset_len

    def certify_mono(self, n_samples=10000):
        """Whether the network is certified monotone in its constrained features.

        Two checks run. The sampled one draws ``n_samples`` points uniformly
        from the box of the training features (seeded by ``random_state``)
        and requires a zero monotonicity loss on them. The exact one reads
        the network's parameters and holds for every point of the box (see
        ``_exact_mono_report``). The model is certified only when both pass.
        Torch runs on ``certificate_thread_count`` threads for the batches'
        size: one unless the batches are large.
        """
        with torch_threads(self._certificate_threads(n_samples)):
            mono_loss = self._mono_loss(self._certificate_points(n_samples))
            sampled = mono_loss <= 0
            return bool(sampled and self._exact_mono_ok())

    def _certificate_threads(self, n_samples):
        return certificate_thread_count(min(int(self.nn_batch_size), int(n_samples)),
                                        self.net_.n_estimators)

    def _certificate_points(self, n_samples):
        rng = np.random.default_rng(self.random_state)
        return rng.uniform(self.min_value_.cpu().numpy(), self.max_value_.cpu().numpy(),
                           size=(n_samples, self.n_features_in_))

    def _uncertified_constraints(self, n_samples=10000):
        """(feature name, direction) of every constraint that fails the certificate: a
        wrongly signed derivative on one of ``certify_mono``'s points, or the parameter
        check of the feature. On the certificate's threads."""
        with torch_threads(self._certificate_threads(n_samples)):
            return self._failed_constraints(n_samples)

    def _failed_constraints(self, n_samples):
        net = self.net_
        net.eval()
        increasing = [int(k) for k in net.mono_increasing_list]
        decreasing = [int(k) for k in net.mono_decreasing_list]
        features = increasing + decreasing
        signs = torch.tensor([1.0] * len(increasing) + [-1.0] * len(decreasing),
                             device=self.device)
        wrong = torch.zeros(len(features), dtype=torch.bool, device=self.device)
        points = torch.tensor(self._certificate_points(n_samples), dtype=torch.float32,
                              device=self.device)
        for batch in FastTensorDataLoader(points, batch_size=self.nn_batch_size,
                                          shuffle=False):
            inputs = batch[0].clone()
            inputs.requires_grad = True
            grad = torch.autograd.grad(net(inputs).sum(), inputs)[0]
            wrong |= (signs * grad[:, features] < 0).any(dim=0)
        failed = {item["index"] for item in self._exact_mono_report() if not item["certified"]}
        names = self.feature_names_
        found = [(names[k], "increasing" if signs[i] > 0 else "decreasing")
                 for i, k in enumerate(features) if bool(wrong[i]) or k in failed]
        if not found:  # the certificate failed on the whole; name every constraint
            found = [(names[k], "increasing" if signs[i] > 0 else "decreasing")
                     for i, k in enumerate(features)]
        return found

    def _warn_uncertified(self, n_epochs):
        constraints = self._uncertified_constraints()
        listed = ", ".join("'%s' (%s)" % item for item in constraints)
        warnings.warn(
            "Training ended after %d epochs without a monotonicity certificate: the "
            "constraint%s on %s %s not certified (the penalty weight reg_mono_ reached %g). "
            "More epochs (nn_max_epochs) or a larger reg_mono usually help."
            % (n_epochs, "s" if len(constraints) > 1 else "", listed,
               "were" if len(constraints) > 1 else "was", self.reg_mono_),
            UserWarning, stacklevel=4)

    def _exact_mono_ok(self) -> bool:
        return all(item["certified"] for item in self._exact_mono_report())

    def _mono_terms(self, double):
        """Per constraint, the quantities of the parameter check of monotonicity.

        For a feature k that must increase (s = +1) or decrease (s = -1), the
        derivative of s * output along x_k is, at every point of the training
        box, at least ``slope_margin - blend_bound``:

        * ``slope_margin`` is the sum over the stages of the smaller of
          s v_j w_k,2j and s v_j w_k,2j+1 (a soft split blends the slopes of
          its two leaves, a hard one takes one of them);
        * the stages that split on k add sigmoid'(z_j) / T * s v_j d_j(x),
          d_j the difference of the upper and the lower leaf; ``blend_bound``
          bounds how far below 0 that can go, given that d_j is at least
          ``jumps[j]`` + s v_j (w_k,2j - w_k,2j+1) (x_k - t_j) over the box.

        ``jumps`` are those splits' jumps s v_j d_j at their thresholds, at
        their lowest over the other features in the box; ``inside`` marks the
        thresholds inside the box. Computed in float64 on copies of the
        parameters when ``double``, else on the parameters themselves (so
        that a penalty built from them trains the network).

        Yields (k, s, slope_margin, jumps, inside, blend_bound), tensors.
        """
        net = self.net_
        constraints = ([(int(k), 1.0) for k in net.mono_increasing_list]
                       + [(int(k), -1.0) for k in net.mono_decreasing_list])
        if not constraints:
            return
        w, b = net.w, net.b
        t, v = net.split_threshold, net.output_layer.weight.reshape(-1)
        lo, hi, temperature = self.min_value_, self.max_value_, net.temperature
        if double:
            w, b, t, v, lo, hi, temperature = (x.detach().double() for x in
                                                (w, b, t, v, lo, hi, temperature))
        features = torch.argmax(net.split_weight, dim=0).cpu().numpy()
        for k, sign in constraints:
            slopes = sign * v[:, None] * w[k].reshape(-1, 2)
            slope_margin = torch.sum(torch.min(slopes, dim=1).values)
            js = np.flatnonzero(features == k)
            if js.size == 0:
                empty = slope_margin.new_zeros(0)
                yield k, sign, slope_margin, empty, empty.bool(), slope_margin.new_zeros(())
                continue
            index = torch.as_tensor(js, device=w.device)
            tj = t[index]
            c = sign * v[index] * (w[:, 2 * index] - w[:, 2 * index + 1])  # (F, J)
            c0 = sign * v[index] * (b[2 * index] - b[2 * index + 1])
            others = torch.minimum(c * lo[:, None], c * hi[:, None])
            others = torch.cat([others[:k], others[k + 1:]]).sum(dim=0)
            jumps = c0 + c[k] * tj + others
            inside = (tj >= lo[k]) & (tj <= hi[k])
            with torch.no_grad():
                blend = _blend_bounds(jumps.detach() / temperature, c[k].detach(),
                                      (lo[k] - tj.detach()) / temperature,
                                      (hi[k] - tj.detach()) / temperature, inside)
            yield k, sign, slope_margin, jumps, inside, blend.sum()

    def _exact_mono_report(self):
        """The parameter check of monotonicity over the training box, one entry per constraint.

        Each entry holds the feature (name and position), its direction,
        ``slope_margin``, ``blend_bound`` and ``min_jump`` (see
        ``_mono_terms``; ``min_jump`` is None when no split on the feature
        lies inside the box), and ``certified``: no jump inside the box is
        negative and ``slope_margin`` covers ``blend_bound``, so the
        derivative along the feature has the required sign everywhere in the
        box, for the soft network and for its hard-split form alike. A
        network whose leaves are clamped to a recorded range, or whose
        activation is not the logistic function, is not certified.
        """
        net = self.net_
        clamped = bool(torch.isfinite(net.min_pred).any() or torch.isfinite(net.max_pred).any())
        logistic = net.activation_func is torch.sigmoid
        names = getattr(self, "feature_names_", None)
        report = []
        for k, sign, slope_margin, jumps, inside, blend in self._mono_terms(double=True):
            inner = jumps[inside]
            min_jump = float(inner.min()) if inner.numel() else None
            margin, bound = float(slope_margin), float(blend)
            certified = (logistic and not clamped and (min_jump is None or min_jump >= 0)
                         and margin - bound >= 0)
            report.append({"feature": names[k] if names is not None else k, "index": k,
                           "direction": "increasing" if sign > 0 else "decreasing",
                           "slope_margin": margin, "blend_bound": bound, "min_jump": min_jump,
                           "certified": bool(certified)})
        return report

    def _exact_mono_penalty(self, plan=None):
        """A penalty, differentiable in the parameters, that is zero once the parameter check
        passes: the negative part of every jump inside the box and of every slope margin
        (less its blending bound).

        The terms of ``_mono_terms`` for all constraints at once; ``plan`` is
        ``_exact_penalty_plan()``, which depends only on the split features and
        the box, so a training loop makes it once. None without constraints.
        """
        if plan is None:
            plan = self._exact_penalty_plan()
        if plan is None:
            return None
        return self._exact_penalty_and_blend(plan)[0]

    def _exact_penalty_and_blend(self, plan, blend=None):
        """(``_exact_mono_penalty``, the blending bounds it used). The bounds are constants of
        the penalty, not trained through: given ``blend``, that one is used."""
        features, sign, on_feature, others = plan
        net = self.net_
        n_features, n_estimators = net.w.shape[0], net.n_estimators
        w = net.w.reshape(n_features, n_estimators, 2)
        b = net.b.reshape(n_estimators, 2)
        t, v = net.split_threshold, net.output_layer.weight.reshape(-1)
        lo, hi, temperature = self.min_value_, self.max_value_, net.temperature
        sv = sign[:, None] * v[None, :]  # (K, E)
        slope_margin = torch.sum(torch.min(sv[:, :, None] * w[features], dim=2).values, dim=1)
        c = sv[:, None, :] * (w[:, :, 0] - w[:, :, 1])[None]  # (K, F, E)
        rest = torch.minimum(c * lo[None, :, None], c * hi[None, :, None])
        rest = torch.sum(torch.where(others[:, :, None], rest, 0.0), dim=1)
        c_k = c[torch.arange(len(features)), features]  # (K, E)
        jumps = sv * (b[:, 0] - b[:, 1]) + c_k * t + rest
        lo_k, hi_k = lo[features][:, None], hi[features][:, None]
        inside = on_feature & (t >= lo_k) & (t <= hi_k)
        if blend is None:
            with torch.no_grad():
                tj = t.detach()
                blend = _blend_bounds(jumps.detach() / temperature, c_k.detach(),
                                      (lo_k - tj) / temperature, (hi_k - tj) / temperature,
                                      inside)
                blend = torch.sum(torch.where(on_feature, blend, 0.0), dim=1)
        return (torch.sum(torch.relu(blend - slope_margin))
                + torch.sum(torch.where(inside, torch.relu(-jumps), 0.0))), blend

    def _exact_penalty_plan(self):
        """(constrained features, their signs, the stages that split on each, the other
        features of each) for ``_exact_mono_penalty``; None without constraints."""
        net = self.net_
        ks = [int(k) for k in net.mono_increasing_list] + [int(k) for k in net.mono_decreasing_list]
        if not ks:
            return None
        device = net.w.device
        features = torch.tensor(ks, dtype=torch.long, device=device)
        sign = torch.tensor([1.0] * len(net.mono_increasing_list)
                            + [-1.0] * len(net.mono_decreasing_list),
                            dtype=net.w.dtype, device=device)
        split_features = torch.argmax(net.split_weight, dim=0)
        on_feature = split_features[None, :] == features[:, None]  # (K, E)
        others = torch.arange(net.w.shape[0], device=device)[None, :] != features[:, None]
        return features, sign, on_feature, others

    # -- training ----------------------------------------------------------------------

    @with_torch_threads
    def fit(self, X, y, sample_weight=None):
        """Fit stage 1 (unless a fitted booster was given), convert it into the network and
        fine-tune the network; returns the model.

        With monotone constraints, a fit whose epochs run out before the network is
        certified (``certify_mono``) warns with a ``UserWarning`` that names the
        constraints left uncertified.
        """
        self._init_fit(X, y, sample_weight)
        optimizer = torch.optim.Adam(self.net_.parameters(), lr=self.nn_lr)
        if self.verbose:
            train_loss = self._weighted_loss(*self.training_generator_.tensors)
            val_loss = self._weighted_loss(*self.validation_generator_.tensors)
            print("#### TrBranchnet Training Stage 2: Fine-tuning via Gradient Descent ####")
            print("Initial training and validation loss: "
                  + format(np.round(train_loss, 4), "0.4f") + " and "
                  + format(np.round(val_loss, 4), "0.4f"))
        low = self.min_value_.cpu().numpy()
        high = self.max_value_.cpu().numpy()
        columns = self.mono_increasing_list_index_ + self.mono_decreasing_list_index_
        n_increasing = len(self.mono_increasing_list_index_)
        n_batches = self.training_generator_.n_batches
        plan = self._exact_penalty_plan() if self.monotonicity_ else None
        points = _MonoPoints(low, high, self.mono_sample_size, self.random_state, n_batches,
                             self.nn_max_epochs, self.device)
        stopped = False
        certified = None  # the certificate of the network as the last epoch left it
        for epoch in range(self.nn_max_epochs):
            self.net_.train()
            accumulated_size = 0.0
            accumulated_loss = 0.0
            mono_loss_reg = None
            exact_active = False
            for batch_no, batch in enumerate(self.training_generator_):
                optimizer.zero_grad(set_to_none=True)
                batch_x = batch[0].to(self.device)
                batch_y = batch[1].to(self.device).ravel()
                batch_w = batch[2].to(self.device).ravel()
                if self.monotonicity_:
                    # the penalty of the batch (weighted) and of its random points, from
                    # slopes written out: one pass for both
                    rows = batch_x.shape[0]
                    pred = self.net_(batch_x).ravel()
                    sample = points.draw(epoch, batch_no)
                    # the batch's penalty is weighted by its rows' weights, the points' is not
                    row_weights = torch.cat([batch_w / rows,
                                             torch.full((sample.shape[0],), 1.0 / sample.shape[0],
                                                        device=self.device)])
                    mono_loss_reg = self.reg_mono_ * self.net_.slope_penalty(
                        torch.cat([batch_x.detach(), sample]), columns, n_increasing, row_weights)
                    # random points seldom fall within a few temperatures of a threshold,
                    # where a drop shows: the parameter check's own terms are penalised too.
                    # Once the check passes they and their gradient are 0, so they are then
                    # evaluated only every _EXACT_EVERY batches, until the check fails again;
                    # their blending bounds (constants of the penalty) are renewed as often.
                    if plan is not None and (exact_active or batch_no % _EXACT_EVERY == 0):
                        exact, blend = self._exact_penalty_and_blend(
                            plan, None if batch_no % _EXACT_EVERY == 0 else blend)
                        exact_active = bool(exact.detach() > 0)
                        if exact_active:
                            mono_loss_reg = mono_loss_reg + self.reg_mono_ * exact
                else:
                    pred = self.net_(batch_x, sample_weight=batch_w).ravel()
                loss = torch.mean(self.loss_fn(pred, batch_y) * batch_w)
                # one backward pass: the gradients of the loss and of the penalty add up
                (loss if mono_loss_reg is None else loss + mono_loss_reg).backward()
                optimizer.step()
                accumulated_size += batch_x.shape[0]
                accumulated_loss += loss.detach().cpu().item() * batch_x.shape[0]
            val_loss = self._evaluate()
            train_loss = accumulated_loss / accumulated_size
            self.train_epoch_loss_.append(train_loss)
            self.valid_epoch_loss_.append(val_loss)
            self._check_improvement()
            if self.verbose:
                line = ("Epoch " + format(epoch, "d") + ": Train loss "
                        + format(train_loss, "0.4f") + ", Validation loss "
                        + format(val_loss, "0.4f"))
                if self.monotonicity_ and mono_loss_reg is not None:
                    line += ", Monotonicity loss " + format(
                        mono_loss_reg.detach().cpu().item(), "0.4f")
                print(line)
            certified = None
            if self.no_improved_count_ > self.nn_n_epoch_no_change:
                certified = self.certify_mono() if self.monotonicity_ else True
                if certified:
                    stopped = True
                    if self.verbose:
                        print("Training is terminated as validation loss stops decreasing.")
                    break
                self.reg_mono_ = min(self.reg_mono_ * 1.2, _MAX_REG_MONO)
        if not stopped and self.verbose:
            print("Training is terminated as max_epoch is reached.")
        if (not stopped and self.monotonicity_ and self.valid_epoch_loss_
                and not (self.certify_mono() if certified is None else certified)):
            self._warn_uncertified(len(self.valid_epoch_loss_))
        return self

    # -- network output --------------------------------------------------------------------

    @with_torch_threads
    @torch.no_grad()
    def get_aggregate_output(self, X):
        """The network's raw output (n, 1) on ``X`` (a float32 tensor on the model's device,
        or a numpy array), in batches of at most ten training batches, without gradients."""
        outputs = []
        self.net_.eval()
        if torch.is_tensor(X):
            x = X
        else:
            x = torch.from_numpy(X.astype(np.float32)).to(self.device)
        batch_size = int(np.minimum(self.nn_batch_size * 10, X.shape[0]))
        loader = FastTensorDataLoader(x, batch_size=batch_size, shuffle=False)
        for batch in loader:
            outputs.append(self.net_(batch[0]).detach())
        return torch.vstack(outputs)

    def _raw_output(self, X):
        """The network's output on the rows of ``X`` as a 1-D float32 array.

        X is checked first, as by every model of the package: the fit's number
        of columns, and a data frame must name the fit's columns in the fit's
        order when the model was fitted on one (a frame is not read by
        position against the fit's names). Arrays, and frames for a model
        fitted on an array, are read by position without a warning.
        """
        X = self._validate_prediction_columns(X, warn_unnamed=False)
        check_is_fitted(self)
        return self.get_aggregate_output(X).detach().cpu().numpy().ravel()

    def get_sparsity(self, x):
        """The share of the soft leaf memberships on ``x`` that are exactly 0 or 1."""
        self.net_.eval()
        inputs = torch.tensor(x, dtype=torch.float).to(self.device)
        segment_indicator = self.net_.get_segment_indicator(inputs).cpu().detach().numpy()
        return np.mean((segment_indicator == 0) | (segment_indicator == 1))

    # -- settings ----------------------------------------------------------------------------


    def get_params(self, deep=True):
        """The model's sixteen settings, then the booster's other settings.

        Parameters
        ----------
        deep : bool, default True
            Accepted for scikit-learn; the result is the same.

        Returns
        -------
        dict
            Setting name -> value. On a name that the booster reports too
            (``val_ratio``, ``verbose``, ``random_state``) the model's own
            value is given.
        """
        params = {}
        for key in _OWN_PARAMS:
            try:
                params[key] = getattr(self, key)
            except AttributeError:
                params[key] = None
        for key, value in self.estimator.get_params().items():
            if key not in params:
                params[key] = value
        return params

    def set_params(self, **params):
        """Set settings: the model's own on the model, every other one on the booster.

        A booster that the model built itself also receives ``val_ratio``,
        ``verbose`` and ``random_state``, which it was built with. A new
        ``estimator`` is used as given; it is refitted by every ``fit``
        unless it is fitted already. Returns the model.
        """
        for key, value in params.items():
            if key in _OWN_PARAMS:
                setattr(self, key, value)
                if key == "estimator":
                    self._owns_estimator = False
                    self._reuse_estimator = _is_fitted(value)
                elif key in _SHARED_PARAMS and self.__dict__.get("_owns_estimator", False):
                    self.estimator.set_params(**{key: value})
            else:
                self.estimator.set_params(**{key: value})
        return self

    # -- copies ------------------------------------------------------------------------------

    def __sklearn_clone__(self):
        new = super().__sklearn_clone__()
        # a booster the model built itself stays the model's own in the copy
        if "_owns_estimator" in self.__dict__:
            new._owns_estimator = self._owns_estimator
        return new

    def __getstate__(self):
        state = dict(super().__getstate__())
        for key in _UNPICKLED:
            state.pop(key, None)
        return state


_DOC = """
    The model first fits a depth-1 boosted GLM tree ({booster}), converts it
    to an equivalent neural network with soft splits and fine-tunes the
    network's parameters (thresholds, leaf models and stage weights) by
    gradient descent with early stopping. It supports monotonicity
    constraints and interpretation through feature effects.

    Parameters
    ----------
    name : str or None, default None
        The model's name.
    estimator : {booster} or None, default None
        The stage-1 booster. None: a new one with max_depth 1, val_ratio,
        verbose, random_state and the extra keywords. A booster that is fitted
        when it is given is used as it is (its feature count must match the
        data); any other booster is fitted by every ``fit``.
    val_ratio : float, default 0.2
        Share of the rows held out for validation (and given to a booster
        built here).
    verbose : bool, default False
        Print the training progress.
    device : str, torch.device or None, default None
        The torch device; None: CUDA when available, else the CPU.
    random_state : int or None, default 0
        Seed of the validation split, the network's initialisation, the
        shuffling and the monotonicity points.
    feature_names : list of str or None, default None
        Names of the columns (None: X0, X1, ...); the monotone lists use them.
    nn_temperature : float, default 0.0001
        Temperature of the soft splits.
    nn_lr : float, default 0.0001
        Learning rate of the fine-tuning (Adam).
    nn_max_epochs : int, default 200
        Most epochs of fine-tuning.
    nn_n_epoch_no_change : int, default 10
        Patience: epochs without a lower validation loss before training
        stops (once certified, when there are constraints).
    nn_batch_size : int, default 200
        Largest training batch; predictions run in batches ten times larger.
    reg_mono : float, default 0.1
        Starting weight of the monotonicity penalty; 0 or less switches the
        constraints off in training.
    mono_sample_size : int, default 1000
        Random points per batch on which the penalty is evaluated.
    mono_increasing_list, mono_decreasing_list : tuple or list of str, default ()
        Names of the features along which the output must not decrease /
        not increase.
    **kwargs
        Further parameters of {booster}, used when the booster is built here.

    Attributes
    ----------
    net_ : BoostGLMTreeModule
        The internal torch network.
    reg_mono_ : float
        The penalty weight the last fit ended with.
    """


class TrBranchnetRegressor(RegressorMixin, Branchnet, ModelBaseRegressor):
    """A neural network-based regression model that combines GLM trees with monotonicity constraints.
    """

    @check_types
    def __init__(self, name: Optional[str] = None, estimator: TrGLMTreeBoostRegressor = None,
                 val_ratio=0.2, verbose=False, device=None, random_state=0, feature_names=None,
                 nn_temperature=0.0001, nn_lr=0.0001, nn_max_epochs=200, nn_n_epoch_no_change=10,
                 nn_batch_size=200, reg_mono=0.1, mono_sample_size=1000, mono_increasing_list=(),
                 mono_decreasing_list=(), **kwargs):
        self.name = name
        owned = estimator is None
        if owned:
            estimator = TrGLMTreeBoostRegressor(max_depth=1, val_ratio=val_ratio, verbose=verbose,
                                                random_state=random_state, **kwargs)
        elif not isinstance(estimator, TrGLMTreeBoostRegressor):
            raise ValueError("estimator must be an instance of TrGLMTreeBoostRegressor.")
        super().__init__(estimator=estimator, loss_fn=torch.nn.MSELoss(reduction="none"),
                         feature_names=feature_names, nn_temperature=nn_temperature,
                         nn_lr=nn_lr, nn_max_epochs=nn_max_epochs,
                         nn_n_epoch_no_change=nn_n_epoch_no_change, nn_batch_size=nn_batch_size,
                         reg_mono=reg_mono, mono_sample_size=mono_sample_size,
                         mono_increasing_list=mono_increasing_list,
                         mono_decreasing_list=mono_decreasing_list, val_ratio=val_ratio,
                         verbose=verbose, device=device, random_state=random_state)
        self._owns_estimator = owned

    def _more_tags(self):
        """Internal function: scikit-learn tags that skip some estimator checks."""
        return {"_xfail_checks": {"check_sample_weights_invariance":
                                  "zero sample_weight is not equivalent to removing samples"}}

    def _predict(self, X):
        """The predictions.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        numpy array of shape (n_samples,), float32
        """
        return self._raw_output(X)


class TrBranchnetClassifier(ClassifierMixin, Branchnet, ModelBaseClassifier):
    """A neural network-based classification model that combines GLM trees with monotonicity constraints.
    """

    @check_types
    def __init__(self, name: Optional[str] = None, estimator: TrGLMTreeBoostClassifier = None,
                 feature_names=None, val_ratio=0.2, verbose=False, device=None, random_state=0,
                 nn_temperature=0.0001, nn_lr=0.0001, nn_max_epochs=200, nn_n_epoch_no_change=10,
                 nn_batch_size=200, reg_mono=0.1, mono_sample_size=1000, mono_increasing_list=(),
                 mono_decreasing_list=(), **kwargs):
        self.name = name
        owned = estimator is None
        if owned:
            estimator = TrGLMTreeBoostClassifier(max_depth=1, val_ratio=val_ratio,
                                                 verbose=verbose, random_state=random_state,
                                                 **kwargs)
        elif not isinstance(estimator, TrGLMTreeBoostClassifier):
            raise ValueError("estimator must be an instance of TrGLMTreeBoostClassifier.")
        super().__init__(estimator=estimator, loss_fn=torch.nn.BCEWithLogitsLoss(reduction="none"),
                         feature_names=feature_names, nn_temperature=nn_temperature,
                         nn_lr=nn_lr, nn_max_epochs=nn_max_epochs,
                         nn_n_epoch_no_change=nn_n_epoch_no_change, nn_batch_size=nn_batch_size,
                         reg_mono=reg_mono, mono_sample_size=mono_sample_size,
                         mono_increasing_list=mono_increasing_list,
                         mono_decreasing_list=mono_decreasing_list, val_ratio=val_ratio,
                         verbose=verbose, device=device, random_state=random_state)
        self._owns_estimator = owned

    def _more_tags(self):
        """Internal function: scikit-learn tags that skip some estimator checks."""
        return {"binary_only": True,
                "_xfail_checks": {"check_sample_weights_invariance":
                                  "zero sample_weight is not equivalent to removing samples"}}

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = not self._more_tags()["binary_only"]
        return tags

    def _decision_function(self, X):
        """The raw decision values: the log-odds of class 1.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        numpy array of shape (n_samples,), float32
        """
        return self._raw_output(X)

    def _predict_proba(self, X):
        """The probabilities of class 0 and class 1.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        numpy array of shape (n_samples, 2), float32
        """
        pred = self._decision_function(X)
        pred_proba = softmax(np.vstack([-pred, pred]).T / 2, copy=False)
        return pred_proba


TrBranchnetRegressor.__doc__ += _DOC.format(booster="TrGLMTreeBoostRegressor")
TrBranchnetClassifier.__doc__ += _DOC.format(booster="TrGLMTreeBoostClassifier")
